// Test helpers: a virtual X server for tests that need a display, and a
// runner for framework programs that checks that a run leaves no process
// and no System V segment or semaphore behind.
#pragma once

#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace harness {

// System V semaphore and shared-memory identifiers that exist now, with
// the process id of each segment's creator.
struct IpcSnapshot {
    std::set<int> semaphores;
    std::set<int> segments;
    std::map<int, pid_t> segmentCreators;
    static IpcSnapshot take();
};

// Runs a program in a process group of its own with standard output and
// error captured in one file.  The test process becomes a child subreaper,
// so processes orphaned by the program's death are reparented to it and can
// be seen and reaped here.  Whatever is left is killed on destruction.
class FamilyRun {
public:
    FamilyRun(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
    ~FamilyRun();
    FamilyRun(const FamilyRun &) = delete;
    FamilyRun &operator=(const FamilyRun &) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const;
    // Waits until the captured output contains text; false on timeout.
    bool waitForOutput(const std::string &text, double seconds) const;
    // Waits for the program itself to end; its wait status, or -1 on timeout.
    int waitExit(double seconds);
    void signal(int sig) const;
    // Signals every process of the program's process group at once.
    void signalGroup(int sig) const;
    // Processes of the program's process group that still exist (zombies
    // included, after reaping those that were reparented to us).
    std::vector<pid_t> survivors();
    // Semaphore sets made since the run started that belong to the run: sets
    // with the framework's owner mark whose family was created by the
    // program or a process seen in its group, or whose family set is gone
    // (no working family leaves such sets behind, so they count against
    // whoever looks).  Other programs' sets and other families' sets are
    // not the run's.
    std::set<int> ownSemaphores();
    // Segments made since the run started by the program or a process seen
    // in its group.
    std::set<int> ownSegments();
    // Waits up to the given time until no process of the family and none of
    // its System V objects remains.  Returns "" when nothing is left,
    // otherwise a description of what is.  With programMayRemain the program
    // itself may still run (it halted the framework and goes on).
    std::string leftovers(double seconds = 2.0, bool programMayRemain = false);

private:
    bool isMember(pid_t pid) const { return pid > 0 && members_.count(pid); }

    pid_t pid_ = -1;
    int status_ = -1;
    std::string outputPath_;
    IpcSnapshot before_;
    std::set<pid_t> members_; // every process ever seen in the program's group
};

// A fresh empty directory under /tmp, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A file's whole contents (empty when it cannot be read), and a file made
// to hold exactly the given bytes.
std::vector<uint8_t> readBytes(const std::string &path);
// A /proc file of a process that may end while it is read: what could be
// read, empty when the process is gone (reading then fails with ESRCH).
std::string readProcessFile(const std::string &path);
void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes);

// Makes a directory the working directory for the object's lifetime, then
// returns to the previous one.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string &path);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;
    bool entered() const { return entered_; }

private:
    std::string previous_;
    bool entered_ = false;
};

// Puts the framework's process-wide pointers and numbers that tests aim at
// records of their own (the root, configuration, sync and start-time records,
// device states, dial box, sensors, controller, window name, wall and eye)
// back to their state at program start, so that no test reads what an earlier
// one freed.
void resetFrameworkGlobals();

// A test that sets the framework's globals to records of its own: tear-down
// resets them.
class FrameworkGlobalsReset : public ::testing::Test {
protected:
    void TearDown() override { resetFrameworkGlobals(); }
};

// A root record with an IPC arena of its own, for tests of the records that
// live in the arena.  Tear-down removes every semaphore the test made and
// resets the framework's globals, which may point into the arena.
class ArenaTest : public FrameworkGlobalsReset {
protected:
    void SetUp() override { CAVEipcInit(&root, kArenaSize); }
    void TearDown() override
    {
        CAVEipcRemoveAll();
        CAVEipcCleanup(&root);
        FrameworkGlobalsReset::TearDown();
    }
    bool inArena(const void *p, size_t bytes) const
    {
        const char *c = static_cast<const char *>(p);
        return c >= root.Ipc->Base && c + bytes <= root.Ipc->Base + root.Ipc->Size;
    }

    static constexpr unsigned kArenaSize = 262144;
    CAVE_ROOT_ST root{};
};

// Configures the framework of this test program once, from defaults only:
// HOME and CAVE_HOME point to an empty folder kept for the program's life.
void configureFrameworkOnce();

// A System V key that no segment uses, from a range of this process's own,
// so that neither parallel tests nor a daemon of the machine are touched;
// each call gives another.
int unusedSegmentKey();

// Polls the condition every 5 ms until it holds (true) or the time is up
// (false).
template <typename Condition> bool eventually(Condition condition, double seconds = 5.0)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A time limit that is part of a behaviour (a cluster ends within 2 s of
// Escape), as the tests hold the program to it: the figure itself in a plain
// build, times KAVREL_TEST_TIME_SCALE where that is set.  A build with
// sanitizers runs every process several times slower and sets it.
double timeLimit(double seconds);

// Path of a program built with the tests.
std::string programPath(const std::string &name);
// Path of an example program.
std::string examplePath(const std::string &name);

// Runs a shell command; its standard output (standard error is dropped).
std::string shell(const std::string &command);

// Id of the first window of the X display whose title matches the pattern
// (as xdotool searches names), waiting up to the given time; 0 when none.
unsigned long findWindow(const std::string &display, const std::string &title, double seconds = 10.0);

// An RGB picture of a window's contents, rows from the top.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    bool empty() const { return width == 0; }
    // Colour at a column and a row counted from the top, as 0xRRGGBB.
    unsigned pixel(int x, int y) const;
};
Image captureWindow(const std::string &display, unsigned long window);

} // namespace harness
