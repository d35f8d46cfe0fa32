/*
 * Measures, in frames, how long an arrow key or a transfer-function edit takes to show in the
 * picture. Each measurement runs a test program under FamilyRun with a temporary home, waits for
 * it to end, and only then works out the result from the lines it printed. Key presses are timed
 * here with the same monotonic clock the program prints, which lets framesToPicture place a press
 * inside a frame. The palette viewer makes its own edits, so that measurement needs no clock and
 * compares neighbouring frames.
 */
#include "harness/latency.h"
#include "harness/harness.h"

#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <ctime>
#include <map>
#include <sstream>
#include <sys/wait.h>

namespace harness {

namespace {

// An event must reach the program this long before the frame ends to be
// read at that frame's end: the X server's hand-over, with room to spare.
constexpr double kDeliverySeconds = 0.02;

} // namespace

// Joins the two kinds of line by frame number; the map also puts the frames in ascending order. A
// frame with only one of its lines keeps a default (start 0.0 or red -1) and is dropped, which
// leaves a gap in the numbers that framesToPicture checks for.
std::vector<FrameRecord> parseFrameRecords(const std::string &output)
{
    std::map<int, FrameRecord> byNumber;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        int number, red;
        double start;
        if (std::sscanf(line.c_str(), "frame %d start %lf", &number, &start) == 2) {
            byNumber[number].number = number;
            byNumber[number].start = start;
        } else if (std::sscanf(line.c_str(), "drawn %d red %d", &number, &red) == 2) {
            byNumber[number].red = red;
        }
    }
    std::vector<FrameRecord> frames;
    for (const auto &entry : byNumber)
        if (entry.second.start > 0.0 && entry.second.red >= 0)
            frames.push_back(entry.second);
    return frames;
}

int framesToPicture(const std::vector<FrameRecord> &frames, const KeyPress &press)
{
    for (size_t k = 0; k + 1 < frames.size(); k++) {
        const FrameRecord &frame = frames[k];
        const FrameRecord &next = frames[k + 1];
        if (next.number != frame.number + 1 || press.sent < frame.start || press.sent >= next.start)
            continue;
        if (press.done + kDeliverySeconds >= next.start)
            return -1;
        // Every later frame is compared with the frame of the press, not with its neighbour, so
        // the first difference ends the search.
        for (size_t later = k + 1; later < frames.size(); later++) {
            if (frames[later].number != frames[later - 1].number + 1)
                return -1; // a frame is missing from the record
            if (frames[later].red != frame.red)
                return frames[later].number - frame.number;
        }
        return -1;
    }
    return -1;
}

namespace {

// The number of the latest frame that has begun, drawn or not.
int latestFrame(const FamilyRun &run)
{
    std::istringstream lines(run.output());
    // Stays -1 while no frame has begun, so waitForNextFrame then waits for frame 0.
    int latest = -1;
    for (std::string line; std::getline(lines, line);) {
        int number;
        if (std::sscanf(line.c_str(), "frame %d start", &number) == 1 && number > latest)
            latest = number;
    }
    return latest;
}

// Waits until a frame later than the latest one seen begins; false when
// none does within a few seconds.
bool waitForNextFrame(const FamilyRun &run)
{
    // The word after the number keeps a wait for frame 1 from being met by frame 12.
    int next = latestFrame(run) + 1;
    return run.waitForOutput("frame " + std::to_string(next) + " start", 5.0);
}

} // namespace

std::vector<int> measureKeyLatencies(const std::string &display, int presses, std::string *output)
{
    // Declared before the run so that it is destroyed after it: the program is gone before its
    // home is removed.
    TempDir home;
    FamilyRun run({programPath("latency_app")},
                  {"DISPLAY=" + display, "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
    unsigned long window = findWindow(display, "^0 simulator$");
    std::string xdotool = "DISPLAY=" + display + " xdotool ";
    std::vector<KeyPress> sent;
    if (window != 0 && run.waitForOutput("frame 3 start", 10.0)) {
        shell(xdotool + "windowfocus --sync " + std::to_string(window));
        // Waiting in the loop condition puts each press just after a frame start, leaving most of
        // the frame for delivery, and ends the presses early if frames stop coming.
        for (int i = 0; i < presses && waitForNextFrame(run); i++) {
            const char *key = i % 2 ? "Right" : "Left";
            KeyPress press;
            press.sent = monotonicSeconds();
            shell(xdotool + "keydown " + key);
            press.done = monotonicSeconds();
            sent.push_back(press);
            waitForNextFrame(run);
            waitForNextFrame(run);
            shell(xdotool + "keyup " + key);
            waitForNextFrame(run);
        }
        // Held for a frame: the snapshot sees only what is down between frames.
        shell(xdotool + "keydown Escape");
        waitForNextFrame(run);
        shell(xdotool + "keyup Escape");
    }
    int status = run.waitExit(10.0);
    if (output)
        *output = run.output();
    std::vector<int> latencies;
    // A timeout's status of -1 does not count as a normal exit, so it too returns the empty list.
    // A press that could not be measured is different: it keeps its place in the list as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return latencies;
    std::vector<FrameRecord> frames = parseFrameRecords(run.output());
    for (const KeyPress &press : sent)
        latencies.push_back(framesToPicture(frames, press));
    return latencies;
}

namespace {

struct PaletteFrame {
    int number;
    int left, right;
    unsigned long picture;
};

std::vector<PaletteFrame> parsePaletteFrames(const std::string &output)
{
    std::vector<PaletteFrame> frames;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        PaletteFrame f;
        // All four fields must be read, so a line cut short never yields a half-filled frame.
        if (std::sscanf(line.c_str(), "frame %d cursors %d %d picture %lu", &f.number, &f.left, &f.right,
                        &f.picture) == 4)
            frames.push_back(f);
    }
    return frames;
}

// The first frame of the palette viewer's first frames are its start-up.
constexpr int kSettledFrame = 5;

} // namespace

int transferFunctionEditToPicture(const std::string &display, bool *everyEditShown, std::string *output)
{
    TempDir home;
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before the viewer starts.
    std::ofstream(home.path() + "/.caverc") << "walls screen0\n"
                                              "walldisplay screen0 - window 128x128+0+0\n"
                                              "projectiondata screen0 both wall -1 0 -1 -1 2 -1 1 0 -1\n"
                                              "trackertype none\n"
                                              "defaulttrackerposition 0 1 0\n";
    chmod((home.path() + "/.caverc").c_str(), 0600);
    WorkingDirectory in(home.path());
    FamilyRun run({programPath("palette_viewer"), home.path() + "/vol.raw"},
                  {"DISPLAY=" + display, "HOME=" + home.path(), "CAVE_HOME=" + home.path()});
    int status = run.waitExit(60.0);
    if (output)
        *output = run.output();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !run.leftovers().empty())
        return -1;
    std::vector<PaletteFrame> frames = parsePaletteFrames(run.output());
    int edit = -1, shown = -1;
    bool allShown = true;
    for (size_t i = 1; i < frames.size(); i++) {
        const PaletteFrame &before = frames[i - 1], &now = frames[i];
        if (now.number <= kSettledFrame || now.number != before.number + 1)
            continue;
        bool edited = now.left != before.left || now.right != before.right;
        bool changed = now.picture != before.picture;
        if (edited && edit < 0)
            edit = now.number;
        if (changed && shown < 0)
            shown = now.number;
        // Only an edit without a change clears the flag; a change without an edit does not. It
        // therefore stays true when no edit was seen, and the return value must be checked as
        // well.
        allShown = allShown && (!edited || changed);
    }
    if (everyEditShown)
        *everyEditShown = allShown;
    // An edit in frame 10 first shown by frame 10's own picture gives 10 - 10 + 1 = 1; shown by
    // frame 11 it gives 2.
    return edit < 0 || shown < 0 ? -1 : shown - edit + 1;
}

double monotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

} // namespace harness
