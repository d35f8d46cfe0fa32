// What the colour lookup shader costs on this renderer, for a 256^3 volume:
// (1) a new transfer function through the shader's table (one 1 KB upload)
// against rebuilding the RGBA volume texture with the table baked in;
// (2) one frame of 80 blended slices, each covering a 1024x768 window,
// through the shader (linear and nearest) against the fixed-function RGBA
// texture;
// (3) the viewer's frame (80 slices cut to the turned volume box) from the
// baked colour texture against the fixed-function RGBA texture;
// (4) a table edit to the end of the first frame that shows it (the bake
// of the new colours and the frame from them), and one whole bake.
// Each figure is a median of alternating runs, since the X server, the
// renderer's threads and other work share the machine's cores.
//
// Uses the X display in DISPLAY, or starts a virtual server (Xvfb) for the
// run when there is none.
//
// For a check from outside, `bench_palette --outside WORK N` prepares the
// same scene (baked once), does WORK N times and nothing else, and exits;
// timing the whole process for N and for 0 gives the cost of one WORK:
//   bake          one whole bake of the 256^3 colour texture
//   baked-frame   one viewer frame from the baked texture
//   fixed-frame   one viewer frame from the fixed-function RGBA texture
//   edit          a new table and the first frame that shows it
#include "app/baker.h"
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
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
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
    CColourBaker baker;
    GLuint textures[2] = {0, 0}; // RGBA, indices
    std::vector<unsigned char> table; // the baker's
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
                scene->shader.Create(first.data()) && scene->baker.Create(scene->volume, kWholeTexture);
    });
    scene->table = first;
    scene->ready = built != 0;
    return scene->ready ? scene : nullptr;
}

// The scene, or null after marking the benchmark skipped.
Scene *sceneOrSkip(benchmark::State &state)
{
    Scene *s = prepareScene();
    if (!s)
        state.SkipWithError("no GL window, volume texture, shader or baker");
    return s;
}

// ---------------------------------------------------------------------------
// (1) A new table

void BM_NewTableLoadTableAgainstRebuild(benchmark::State &state)
{
    Scene *s = sceneOrSkip(state);
    if (!s)
        return;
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

// The volume's turn about y in the benchmark's view, and its scale.
constexpr float kTurnY = -20.0f;
const float kScale[3] = {0.5f, 0.5f, 0.5f};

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
    const float centre[3] = {0.0f, 0.0f, 0.0f};
    LoadSliceTextureMatrix(kScale, 0.0f, kTurnY, centre);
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
    Scene *s = sceneOrSkip(state);
    if (!s)
        return;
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

// ---------------------------------------------------------------------------
// (3) and (4): the viewer's frame and the bake

// The viewer's frame: the slices cut to the turned volume box.
void drawViewerSlices()
{
    float mapping[3][3];
    SliceTextureMapping(kScale, 0.0f, kTurnY, mapping);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    DrawSliceStack(kSlices, mapping);
}

// The viewer's frame from an RGBA texture, fixed-function, linear filter.
double viewerFrameFrom(GLuint texture)
{
    glEnable(GL_TEXTURE_3D);
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    const double ms = millisecondsOf(drawViewerSlices);
    glDisable(GL_TEXTURE_3D);
    return ms;
}

// One whole bake of the current table (every texel of this volume shows).
void bakeWhole(Scene &s)
{
    s.baker.Restart(kWholeTexture);
    s.baker.Continue(s.table.data(), kBakedTexelsPerFrame);
}

// A new table, from the edit to the end of the first frame that shows it:
// the bake of the new colours, then the frame from them.
double editFrame(Scene &s, const std::vector<unsigned char> &table)
{
    return millisecondsOf([&] {
        s.table = table;
        bakeWhole(s);
        viewerFrameFrom(s.baker.Texture());
    });
}

void BM_ViewerFrameBakedAgainstFixedFunction(benchmark::State &state)
{
    Scene *s = sceneOrSkip(state);
    if (!s)
        return;
    setUpSliceState();
    bakeWhole(*s);
    glFinish();
    viewerFrameFrom(s->textures[0]); // first use compiles the path's code
    viewerFrameFrom(s->baker.Texture());
    std::vector<double> fixed, baked;
    for (auto _ : state) {
        for (int round = 0; round < 21; round++) {
            fixed.push_back(viewerFrameFrom(s->textures[0]));
            baked.push_back(viewerFrameFrom(s->baker.Texture()));
        }
    }
    state.counters["fixed_rgba_ms"] = bench::median(fixed);
    state.counters["baked_ms"] = bench::median(baked);
    state.counters["baked_over_fixed_rate"] = bench::median(fixed) / std::max(bench::median(baked), 1e-9);
}
BENCHMARK(BM_ViewerFrameBakedAgainstFixedFunction)->Iterations(1)->Unit(benchmark::kSecond);

void BM_EditToFirstFrameAndBake(benchmark::State &state)
{
    Scene *s = sceneOrSkip(state);
    if (!s)
        return;
    setUpSliceState();
    const std::vector<unsigned char> tables[2] = {harness::scrambledTable(7), harness::scrambledTable(99)};
    bakeWhole(*s);
    viewerFrameFrom(s->baker.Texture());
    std::vector<double> steady, edits, wholeBakes;
    for (auto _ : state) {
        for (int round = 0; round < 5; round++) {
            wholeBakes.push_back(millisecondsOf([&] { bakeWhole(*s); }));
            steady.push_back(viewerFrameFrom(s->baker.Texture()));
            edits.push_back(editFrame(*s, tables[round % 2]));
        }
    }
    const double frame = std::max(bench::median(steady), 1e-9);
    state.counters["steady_frame_ms"] = bench::median(steady);
    state.counters["edit_to_picture_ms"] = bench::median(edits);
    state.counters["edit_in_frames"] = bench::median(edits) / frame;
    state.counters["whole_bake_ms"] = bench::median(wholeBakes);
}
BENCHMARK(BM_EditToFirstFrameAndBake)->Iterations(1)->Unit(benchmark::kSecond);

// The work of --outside, `count` times; false for an unknown name.
bool runOutside(const std::string &work, long count)
{
    Scene *s = prepareScene();
    if (!s) {
        std::fprintf(stderr, "no GL window, volume texture, shader or baker\n");
        return false;
    }
    setUpSliceState();
    bakeWhole(*s);
    glFinish();
    const std::vector<unsigned char> tables[2] = {harness::scrambledTable(7), harness::scrambledTable(99)};
    const struct {
        const char *name;
        std::function<void(long)> step;
    } works[] = {
        {"bake", [&](long) { bakeWhole(*s); }},
        {"baked-frame", [&](long) { viewerFrameFrom(s->baker.Texture()); }},
        {"fixed-frame", [&](long) { viewerFrameFrom(s->textures[0]); }},
        {"edit", [&](long i) { editFrame(*s, tables[i % 2]); }},
    };
    for (const auto &w : works) {
        if (work != w.name)
            continue;
        for (long i = 0; i < count; i++)
            w.step(i);
        glFinish();
        return true;
    }
    std::fprintf(stderr, "unknown work %s\n", work.c_str());
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--outside") == 0)
        return runOutside(argv[2], std::atol(argv[3])) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
