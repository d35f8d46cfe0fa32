// What the colour lookup shader costs on this renderer, for a 256^3 volume:
// (1) a new transfer function through the shader's table (one 1 KB upload)
// against rebuilding the RGBA volume texture with the table baked in;
// (2) one frame of 80 blended slices, each covering a 1024x768 window,
// through the shader (linear and nearest) against the fixed-function RGBA
// texture.  Each figure is a median of alternating runs, since the X server,
// the renderer's threads and other work share the machine's cores.
//
// Uses the X display in DISPLAY, or starts a virtual server (Xvfb) for the
// run when there is none.
#include "app/palette.h"
#include "app/slices.h"
#include "data/image3D.h"
#include "gl/glextensions.h"

#include "bench/common/measure.h"
#include "harness/glcontext.h"
#include "harness/tables.h"
#include "harness/xserver.h"

#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 768;
constexpr int kVolumeSide = 256;
constexpr int kSlices = 80;

double millisecondsOf(const std::function<void()> &work)
{
    Clock::time_point start = Clock::now();
    work();
    glFinish();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `work` with standard output sent to /dev/null: the texture builders
// print a line each time.
void quietly(const std::function<void()> &work)
{
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    work();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

// ---------------------------------------------------------------------------
// The volume, its two textures and the shader

struct Scene {
    std::unique_ptr<harness::GLContext> window;
    CImage3D volume;
    CPaletteShader shader;
    GLuint textures[2] = {0, 0}; // RGBA, indices
    bool ready = false;
};

Scene *scene = nullptr;

// Writes a 256^3 file of smoothly varying samples and loads it.
bool loadVolume(CImage3D &volume)
{
    char path[] = "/tmp/kavrel-bench-palette-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    std::vector<unsigned char> slice(kVolumeSide * kVolumeSide);
    bool written = true;
    for (int z = 0; z < kVolumeSide && written; z++) {
        for (int y = 0; y < kVolumeSide; y++)
            for (int x = 0; x < kVolumeSide; x++)
                slice[y * kVolumeSide + x] = static_cast<unsigned char>((x + 2 * y + 3 * z) / 3);
        written = write(fd, slice.data(), slice.size()) == static_cast<ssize_t>(slice.size());
    }
    close(fd);
    if (written)
        quietly([&] { volume.LoadRAW(path, kVolumeSide, kVolumeSide, kVolumeSide, true); });
    unlink(path);
    return written;
}

Scene *prepareScene()
{
    if (scene)
        return scene->ready ? scene : nullptr;
    scene = new Scene;
    std::string display = harness::displayForRun();
    if (display.empty())
        return nullptr;
    scene->window = std::make_unique<harness::GLContext>(display, kWindowWidth, kWindowHeight);
    if (!scene->window->current())
        return nullptr;
    loadExtensions(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS)));
    const std::vector<unsigned char> first = harness::scrambledTable(7);
    int built = 0;
    quietly([&] {
        built = loadVolume(scene->volume) && scene->volume.CreateTexture_TF(scene->textures, 0, first.data()) &&
                scene->volume.CreateTexture_TF_IndexTexture(scene->textures, 1, GL_LINEAR) &&
                scene->shader.Create(first.data());
    });
    scene->ready = built != 0;
    return scene->ready ? scene : nullptr;
}

// ---------------------------------------------------------------------------
// (1) A new table

void BM_NewTableLoadTableAgainstRebuild(benchmark::State &state)
{
    Scene *s = prepareScene();
    if (!s) {
        state.SkipWithError("no GL window, volume texture or shader");
        return;
    }
    const std::vector<unsigned char> tables[2] = {harness::scrambledTable(7), harness::scrambledTable(99)};
    std::vector<double> loads, rebuilds;
    for (auto _ : state) {
        for (int round = 0; round < 5; round++) {
            rebuilds.push_back(millisecondsOf([&] {
                quietly([&] { s->volume.CreateTexture_TF(s->textures, 0, tables[round % 2].data()); });
            }));
            for (int i = 0; i < 200; i++)
                loads.push_back(millisecondsOf([&] { s->shader.LoadTable(tables[i % 2].data()); }));
        }
    }
    state.counters["load_table_us"] = bench::median(loads) * 1000.0;
    state.counters["rebuild_ms"] = bench::median(rebuilds);
    state.counters["rebuild_over_load"] = bench::median(rebuilds) / std::max(bench::median(loads), 1e-9);
}
BENCHMARK(BM_NewTableLoadTableAgainstRebuild)->Iterations(1)->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------
// (2) Filling 80 slices

// The viewer's slice state: eye-linear texture coordinates mapped onto the
// volume (turned by 20 degrees) by its texture matrix, blending, alpha test;
// slices covering the window.
void setUpSliceState()
{
    glViewport(0, 0, kWindowWidth, kWindowHeight);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-1, 1, -1, 1, -2, 2);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const float scale[3] = {0.5f, 0.5f, 0.5f}, centre[3] = {0.0f, 0.0f, 0.0f};
    LoadSliceTextureMatrix(scale, 0.0f, -20.0f, centre);
    EnableRoomTextureCoordinates();
    glColor4f(1.0f, 1.0f, 1.0f, 0.5f);
    glEnable(GL_ALPHA_TEST);
    glAlphaFunc(GL_GREATER, 0.0f);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
}

// Whole squares, as the viewer draws them without cutting: every slice
// fills the window.
void drawSlices()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    DrawSliceStack(kSlices, nullptr);
}

double fixedFunctionFrame(Scene &s)
{
    glEnable(GL_TEXTURE_3D);
    glBindTexture(GL_TEXTURE_3D, s.textures[0]);
    const double ms = millisecondsOf(drawSlices);
    glDisable(GL_TEXTURE_3D);
    return ms;
}

double shaderFrame(Scene &s, GLenum filter)
{
    s.shader.Begin(s.textures[1], kVolumeSide, kVolumeSide, kVolumeSide, filter);
    const double ms = millisecondsOf(drawSlices);
    s.shader.End();
    return ms;
}

void BM_SliceFillShaderAgainstFixedFunction(benchmark::State &state)
{
    Scene *s = prepareScene();
    if (!s) {
        state.SkipWithError("no GL window, volume texture or shader");
        return;
    }
    setUpSliceState();
    fixedFunctionFrame(*s); // first use of each path compiles its code
    shaderFrame(*s, GL_LINEAR);
    shaderFrame(*s, GL_NEAREST);
    std::vector<double> fixed, linear, nearest;
    for (auto _ : state) {
        for (int round = 0; round < 5; round++) {
            fixed.push_back(fixedFunctionFrame(*s));
            linear.push_back(shaderFrame(*s, GL_LINEAR));
            nearest.push_back(shaderFrame(*s, GL_NEAREST));
        }
    }
    state.counters["fixed_rgba_ms"] = bench::median(fixed);
    state.counters["shader_linear_ms"] = bench::median(linear);
    state.counters["shader_nearest_ms"] = bench::median(nearest);
    state.counters["linear_over_fixed"] = bench::median(linear) / std::max(bench::median(fixed), 1e-9);
    state.counters["nearest_over_fixed"] = bench::median(nearest) / std::max(bench::median(fixed), 1e-9);
}
BENCHMARK(BM_SliceFillShaderAgainstFixedFunction)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
