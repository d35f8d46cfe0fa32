// Time of a whole configuration: defaults, a 200-line site file found through
// CAVE_HOME, post-processing and the brief printout (sent to /dev/null).
#include "cave/cave.config.h"
#include "cave/cave.root.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A site file of the given number of lines in the style of a multi-screen
// room: displays, viewports and projections of the screens, then tracking,
// network and room geometry lines, repeated until the count is reached.
std::string siteFile(int lines)
{
    const char *fixed[] = {
        "displaymode stereo",
        "units meters",
        "cavewidth 3 m",
        "caveheight 2.5 m",
        "origin 1.5 0 1.5 m",
        "interoculardistance 6.5 cm",
        "caverotate 0 1 0 15",
        "cavetranslate 0.1 0 0 m",
        "trackertype daemon",
        "controller daemon",
        "controllerbuttons LEFTMOUSE MIDDLEMOUSE RIGHTMOUSE",
        "controllervaluators MOUSEX 0 1279 MOUSEY 0 1023",
        "headsensoroffset 0 -0.3 0.1",
        "wandsensorrotation 1 0 0 -30",
        "network mcast",
        "networkaddress 224.2.2.2",
    };
    std::string text = "# generated room\nwalls";
    for (int screen = 0; screen < 8; screen++)
        text += " screen" + std::to_string(screen);
    text += "\n";
    int written = 2;
    for (int i = 0; written < lines; i++) {
        std::string wall = "screen" + std::to_string(i % 8);
        std::string line;
        switch (i % 4) {
        case 0:
            line = "walldisplay " + wall + " :0." + std::to_string(i % 8) + " window 640x480+0+0";
            break;
        case 1:
            line = "viewport " + wall + " both 0 639 0 479";
            break;
        case 2:
            line = "projectiondata " + wall + " both wall -1 0 -1 -1 2 -1 1 0 -1 m";
            break;
        default:
            line = fixed[(i / 4) % (sizeof fixed / sizeof fixed[0])];
        }
        text += line + "\n";
        written++;
    }
    return text;
}

std::string makeTempDir()
{
    char pattern[] = "/tmp/kavrel-bench-XXXXXX";
    return mkdtemp(pattern) ? pattern : "";
}

void BM_Configure(benchmark::State &state)
{
    std::string home = makeTempDir(), work = makeTempDir();
    mkdir((home + "/etc").c_str(), 0755);
    std::string site = home + "/etc/cave.config";
    FILE *file = fopen(site.c_str(), "w");
    if (!file) {
        state.SkipWithError("cannot write the site file");
        return;
    }
    fputs(siteFile(200).c_str(), file);
    fclose(file);
    setenv("CAVE_HOME", home.c_str(), 1);
    setenv("HOME", work.c_str(), 1);
    unsetenv("CAVEDEBUGCONFIG");
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(work.c_str()) != 0) {
        state.SkipWithError("cannot change directory");
        return;
    }

    // Every configuration prints; keep that off the benchmark's report.
    fflush(stderr);
    int savedStderr = dup(2);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    CAVE_CONFIG_ST config{};
    for (auto _ : state) {
        CAVEDebugConfig = 1; // the default: files named, brief printout
        CAVENear = 0.1f;
        CAVEFar = 100.0f;
        CAVEConfigurationInit(nullptr, nullptr, nullptr, &config);
        benchmark::DoNotOptimize(config.NumWalls);
        CAVEConfigFreeStrings(&config);
    }
    dup2(savedStderr, 2);
    close(savedStderr);
    close(devNull);

    if (chdir(cwd) != 0)
        state.SkipWithError("cannot return to the working directory");
    unlink(site.c_str());
    rmdir((home + "/etc").c_str());
    rmdir(home.c_str());
    rmdir(work.c_str());
}
BENCHMARK(BM_Configure)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
