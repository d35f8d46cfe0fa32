// Fuzzes the configuration reader: each input is the text of a configuration
// file, read into a freshly defaulted record, post-processed and printed in
// both forms with the printout discarded.
//
// Two things keep a run inside the fuzzer process:
// - CAVEConfigAllowCommands is cleared, so "exec", "setenv" and "putenv"
//   lines are skipped instead of running commands or changing the
//   environment;
// - a "walls" line naming an unknown wall ends the process by design
//   (CAVETerminate), so such lines are dropped from the input before it is
//   written out.
#include "cave/cave.config.h"
#include "cave/cave.root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string configPath;
FILE *discard = nullptr;
CAVE_CONFIG_ST config;

void removeConfigFile()
{
    unlink(configPath.c_str());
}

// True for a "walls" line with a word that names no wall.  The line is taken
// as the reader takes it: a carriage return at its end belongs to the line
// end, and its text ends at a zero byte.
bool namesUnknownWall(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    line.resize(strlen(line.c_str()));
    if (line.empty() || line[0] == '#')
        return false;
    char *cursor = line.data();
    const char *keyword = NextToken(&cursor);
    if (!keyword || CAVEConfigParseKeyword(keyword) != CAVEConfigParseKeyword("walls"))
        return false;
    for (char *word; (word = NextToken(&cursor));) {
        if (strcmp(word, "*") == 0)
            continue;
        word[strcspn(word, ":")] = '\0';
        if (CAVEWallID(word) == 0)
            return true;
    }
    return false;
}

// The input as file text, every line whole whatever its length, fatal lines
// dropped.
std::string configText(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string text;
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        if (!namesUnknownWall(line))
            text += line + "\n";
        start = end + 1;
    }
    return text;
}

bool writeConfigFile(const std::string &text)
{
    FILE *file = fopen(configPath.c_str(), "wb");
    if (!file)
        return false;
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return fclose(file) == 0 && written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/tmp/kavrel-fuzz-config-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0)
        abort();
    close(fd);
    configPath = pattern;
    atexit(removeConfigFile);
    discard = fopen("/dev/null", "w");
    if (!discard)
        abort();
    CAVEConfigAllowCommands = 0;
    return 0;
}

// Reads, post-processes and prints one configuration file of the given text.
void configureFrom(const std::string &text)
{
    if (!writeConfigFile(text))
        return;
    CAVEDebugConfig = 2; // report unknown words too
    CAVENear = 0.1f;
    CAVEFar = 100.0f;
    CAVEConfigSetDefaults(&config);
    CAVELoadConfigurationFile(configPath.c_str(), &config);
    CAVEConfigPostProcess(&config);
    CAVEPrintConfigurationBrief(&config);
    CAVEPrintConfiguration(&config);
    CAVEConfigFreeStrings(&config);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The framework prints through the stderr stream (the wall lookups of the
    // filter included); pointing the stream at /dev/null keeps file
    // descriptor 2 for sanitizer and fuzzer reports.
    FILE *savedStderr = stderr;
    stderr = discard;
    configureFrom(configText(data, size));
    stderr = savedStderr;
    return 0;
}
