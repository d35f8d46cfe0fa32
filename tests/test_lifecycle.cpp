// Lifecycle of the framework: configuration, start, callbacks and their
// hand-over at frame boundaries, the queries, the messages, and every way a
// process family can end without leaving anything behind.
#include "cave/cave.display.h"
#include "cave/cave.ipc.h"
#include "cave/cave.root.h"
#include "cave/cave.tracker.h"
#include "cave/cave.options.h"
#include "cave/cave.util.h"
#include "harness/child.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A writable array because the keyword list holds plain char pointers, which C++ does not let
// point at a string literal. The list ends with a null pointer, and the keyword stands in it with
// no wall name after it.
char wallsKeyword[] = "walls";
char *noWalls[] = {wallsKeyword, nullptr};

// Runs body in a forked process that configures its own framework, with
// standard error captured.  body returns "" on success or a description of
// the failure.  The process is given a time limit so that a hang fails.
struct ChildResult {
    // The raw waitpid status, not an exit code: read it with WIFEXITED and WEXITSTATUS, or compare
    // it with 0 for a normal end with code 0. It stays -1 when the pipes could not be made, which
    // is neither.
    int status = -1;
    std::string failure;
    std::string errors;
};

// The framework keeps its state in process-wide variables, so each body gets a process where
// nothing has been configured yet, and the test program itself stays unconfigured. The child sends
// the body's verdict through one pipe and its standard error through another; the parent reads
// both to their end and then collects the exit status.
ChildResult inFreshProcess(const std::function<std::string()> &body)
{
    // Made before the fork so that both processes know the path. The child leaves through _exit or
    // by a signal, so the destructor runs in the parent alone, after the child has been waited
    // for.
    harness::TempDir home;
    int failurePipe[2], errorPipe[2];
    if (pipe(failurePipe) != 0 || pipe(errorPipe) != 0)
        return {};
    // Fork copies unwritten stdio buffers. Without this flush, text the test program had pending
    // could come out a second time if the child ends through exit.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The default action of SIGALRM ends the process, so a hang shows as a status that is not
        // 0. A pending alarm is not inherited through fork: it limits this process, not the ones
        // the framework starts from it.
        alarm(20);
        close(failurePipe[0]);
        close(errorPipe[0]);
        // Processes that the framework forks later inherit this descriptor, so their messages are
        // captured as well. The parent's read loop therefore ends when the last of them has closed
        // its copy, not merely when this process ends.
        dup2(errorPipe[1], 2);
        // With both variables on a fresh directory, a .caverc in the real home of whoever runs the
        // tests is not the one picked up.
        setenv("CAVE_HOME", home.path().c_str(), 1);
        setenv("HOME", home.path().c_str(), 1);
        if (chdir(home.path().c_str()) != 0)
            _exit(3);
        // The text is written in one go and read only after standard error has reached its end, so
        // it has to fit into the pipe's buffer. A few lines of failure messages do.
        std::string failure = body();
        // A body that succeeds writes zero bytes, which returns 0 and not a negative value, so
        // success does not end up as exit code 4.
        if (write(failurePipe[1], failure.data(), failure.size()) < 0)
            _exit(4);
        // The process ends with _exit, which runs no exit handlers: stop the
        // framework the way an application would.
        if (CAVESync && CAVESync->Initialized)
            CAVEHalt();
        else
            CAVEipcRemoveAll();
        _exit(failure.empty() ? 0 : 1);
    }
    // The parent must give up its copies of the write ends. While it held one, read would not
    // report end of file and the loops below would wait forever.
    close(failurePipe[1]);
    close(errorPipe[1]);
    ChildResult result;
    char buffer[4096];
    ssize_t n;
    // Reading comes before waitpid: a child that prints more than the pipe holds blocks until
    // somebody reads, and a parent already waiting for its end would wait in vain.
    while ((n = read(errorPipe[0], buffer, sizeof buffer)) > 0)
        result.errors.append(buffer, static_cast<size_t>(n));
    while ((n = read(failurePipe[0], buffer, sizeof buffer)) > 0)
        result.failure.append(buffer, static_cast<size_t>(n));
    close(failurePipe[0]);
    close(errorPipe[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

// Gives an empty string or one line of text, so results can be joined with += and a body reports
// every check that failed, not just the first.
std::string check(bool condition, const std::string &what)
{
    return condition ? "" : what + "\n";
}

void configureWithoutWalls()
{
    CAVEConfigure(nullptr, nullptr, noWalls);
}

// For bodies that need frames to pass. Those that look only at records, options or semaphores stop
// at configureWithoutWalls and have no display process running beside them.
void startWithoutWalls()
{
    configureWithoutWalls();
    CAVEInit();
}

// Arguments a callback received, for checking that they arrive intact.
CAVEArg received[5];
// The words land in ordinary memory of the process that makes the call. A test can inspect them
// only after calling the record itself, as with CAVECallCallback; a call made in a display process
// would fill that process's own copy.
void recordArguments(CAVEArg a, CAVEArg b, CAVEArg c, CAVEArg d, CAVEArg e)
{
    CAVEArg args[5] = {a, b, c, d, e};
    std::copy(args, args + 5, received);
}
// Serves by its address: it differs from recordArguments, so a record that still held the earlier
// function would be noticed.
void otherCallback() {}

// Compares the function first and then the argument words in order, numbering them from 1 in the
// messages. Callers list all five words, zeros included, so a word left over from an earlier
// registration counts as a failure.
std::string recordHolds(const CAVE_CALLBACK_ST *record, CAVECALLBACK fn, std::initializer_list<CAVEArg> args)
{
    std::string failure = check(record->Function == fn, "callback function not stored");
    size_t k = 0;
    for (CAVEArg expected : args) {
        failure += check(record->Args[k] == expected, "argument word " + std::to_string(k + 1) + " wrong");
        k++;
    }
    return failure;
}

} // namespace

// ---------------------------------------------------------------------------
// Exit paths: whatever way the application ends, no framework process and no
// System V object of the run remains.

struct ExitPath {
    // Handed to family_app as its only argument; it selects how that program behaves and ends.
    const char *mode;
    int signal; // 0: the program ends by itself
    // Decides how expected is read: as an exit code when true, as the number of the terminating
    // signal when false.
    bool exitsNormally;
    int expected; // exit status, or the terminating signal
    bool toGroup = false; // the signal reaches every process, as Ctrl-C does
};

// Builds the name of the case, such as "exit_itself" or "wait_Interrupt_ToGroup". The last part
// keeps the two SIGINT and the two SIGTERM cases apart, because GoogleTest refuses duplicate names
// in one suite.
std::string describe(const ExitPath &path)
{
    return std::string(path.mode) + "_" + (path.signal ? strsignal(path.signal) : "itself") +
           (path.toGroup ? "_ToGroup" : "");
}

// GoogleTest finds this function through the namespace of its argument, so it must stay in the
// same namespace as the struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const ExitPath &path, std::ostream *os)
{
    *os << describe(path);
}

class ExitPathTest : public ::testing::TestWithParam<ExitPath> {};

// Starts the program, waits until it reports that it runs, sends the signal if the case has one,
// and checks how the program ended before looking for what it left. The order matters: a signal
// sent before "running" could strike during start-up, which is a different case.
TEST_P(ExitPathTest, LeavesNoProcessSegmentOrSemaphore)
{
    const ExitPath &path = GetParam();
    harness::TempDir home;
    harness::FamilyRun run({harness::programPath("family_app"), path.mode},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    // The "configure" mode is not expected to announce "running" or a dummy display process, so
    // waiting for that output would only use up the time limit.
    if (strcmp(path.mode, "configure") != 0) {
        ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
        EXPECT_NE(run.output().find("CAVE dummy display process started: PID="), std::string::npos);
    }
    if (path.signal && path.toGroup)
        run.signalGroup(path.signal);
    else if (path.signal)
        run.signal(path.signal);
    int status = run.waitExit(20);
    ASSERT_NE(status, -1) << "program did not end\n" << run.output();
    // For a signal case the application must really die of that signal, so that whoever waits for
    // it sees the true cause. Tidying up and then calling exit with some code would fail here.
    if (path.exitsNormally) {
        ASSERT_TRUE(WIFEXITED(status)) << run.output();
        EXPECT_EQ(WEXITSTATUS(status), path.expected);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << run.output();
        EXPECT_EQ(WTERMSIG(status), path.expected);
    }
    // Looked at after the application is gone, with some time allowed, since the other processes
    // of the family may need a moment to notice its end. The text is empty when nothing remains
    // and otherwise goes into the failure message.
    EXPECT_EQ(run.leftovers(2.0), "") << run.output();
    EXPECT_EQ(run.output().find("ended unexpectedly"), std::string::npos) << run.output();
}

// SIGKILL is the hard case: the application cannot catch it, so the cleaning has to be done by the
// processes that outlive it. The group cases deliver the signal to the display process too, which
// must not mistake this for an unexpected end.
INSTANTIATE_TEST_SUITE_P(AllWays, ExitPathTest,
                         ::testing::Values(ExitPath{"exit", 0, true, 0}, ExitPath{"return", 0, true, 0},
                                           ExitPath{"configure", 0, true, 0},
                                           ExitPath{"wait", SIGTERM, false, SIGTERM},
                                           ExitPath{"wait", SIGINT, false, SIGINT},
                                           ExitPath{"wait", SIGKILL, false, SIGKILL},
                                           ExitPath{"wait", SIGINT, false, SIGINT, true},
                                           ExitPath{"wait", SIGTERM, false, SIGTERM, true},
                                           ExitPath{"locks", 0, true, 0}),
                         [](const ::testing::TestParamInfo<ExitPath> &info) {
                             // Signal descriptions come from the C library and may contain spaces,
                             // while GoogleTest accepts only letters, digits and underscores in
                             // the name of a case.
                             std::string name = describe(info.param);
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

// The process id a family_app run printed for its dummy display process.
pid_t dummyDisplayPid(const harness::FamilyRun &run)
{
    // The number follows the tag directly and atoi stops at the first character that is not a
    // digit. Without the tag the result is 0, which callers must rule out before using it with
    // kill: kill(0, ...) would signal the test's own process group.
    const std::string tag = "CAVE dummy display process started: PID=";
    std::string out = run.output();
    size_t at = out.find(tag);
    return at == std::string::npos ? 0 : static_cast<pid_t>(atoi(out.c_str() + at + tag.size()));
}

// A stopped process does not act on an ordinary signal such as SIGTERM until it is continued; the
// signal merely stays pending. The family must therefore wake or kill its display process, or this
// one would remain after the application has ended.
TEST(ExitPaths, AStoppedDisplayProcessEndsWithTheFamily)
{
    harness::TempDir home;
    harness::FamilyRun run({harness::programPath("family_app"), "wait"},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    pid_t display = dummyDisplayPid(run);
    ASSERT_GT(display, 0) << run.output();
    // SIGSTOP can be neither caught nor ignored, so the process stops whatever signal handling the
    // framework has set up.
    ASSERT_EQ(kill(display, SIGSTOP), 0);
    run.signal(SIGTERM);
    ASSERT_NE(run.waitExit(20), -1) << run.output();
    EXPECT_EQ(run.leftovers(5.0), "") << run.output();
}

// The line in /proc reads like "812 (family_app) T 811 ...", with the state after the name. The
// name may itself contain spaces or brackets, so the search is for the last closing bracket. A
// process that has gone gives no text and counts as not stopped.
bool processStopped(pid_t pid)
{
    std::string stat = harness::readProcessFile("/proc/" + std::to_string(pid) + "/stat");
    size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && stat.compare(nameEnd, 4, ") T ") == 0;
}

// Ctrl-Z stops the whole family, then the application alone is killed.  The
// group is not orphaned (this test, a subreaper of the same session, becomes
// the children's parent, as a pipeline's other command keeps it in a shell),
// so nobody continues the stopped children: the parent-death notice itself
// must wake them.
TEST(ExitPaths, AFamilyStoppedWholeEndsWhenItsApplicationIsKilled)
{
    harness::TempDir home;
    harness::FamilyRun run({harness::programPath("family_app"), "wait"},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    run.signalGroup(SIGTSTP);
    bool allStopped = harness::eventually(
        [&] {
            std::vector<pid_t> members = run.survivors();
            // all_of is true for an empty list, and a list of one would be a single process
            // without the rest of its family, so more than one member is required before the
            // states count.
            return members.size() > 1 && std::all_of(members.begin(), members.end(), processStopped);
        },
        20);
    ASSERT_TRUE(allStopped) << run.output();
    // SIGKILL takes effect on a stopped process without its being continued, so the application
    // dies while its children are still stopped.
    run.signal(SIGKILL);
    ASSERT_NE(run.waitExit(20), -1) << run.output();
    EXPECT_EQ(run.leftovers(20.0), "") << run.output();
}

// Searches again from one character past the first notice. A second match would mean that the
// display process had gone through its exit path twice or that a further child had announced its
// end.
TEST(ExitPaths, CAVEExitEndsTheDummyDisplayProcessOnce)
{
    harness::TempDir home;
    harness::FamilyRun run({harness::programPath("family_app"), "exit"},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_NE(run.waitExit(20), -1);
    std::string out = run.output();
    EXPECT_NE(out.find("CAVE EXITING .....\n"), std::string::npos) << out;
    size_t first = out.find("CAVE child exiting (process ");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("CAVE child exiting", first + 1), std::string::npos) << out;
}

// An application started with the interrupt ignored (in the background of
// a shell, say) keeps its whole family running through Ctrl-C.
TEST(ExitPaths, AnIgnoredInterruptIsIgnoredByTheWholeFamily)
{
    harness::TempDir home;
    // An ignored signal stays ignored across exec, which is how a shell passes this state on. The
    // argument after the script becomes $0, and exec replaces the shell, so the application itself
    // is the process that the run started and no extra shell appears among the survivors.
    harness::FamilyRun run({"/bin/sh", "-c", "trap '' INT; exec \"$0\" wait", harness::programPath("family_app")},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    ASSERT_EQ(run.survivors().size(), 2u) << "the application and its dummy display process";
    run.signalGroup(SIGINT);
    // That nothing happens cannot be waited for, so the family gets half a second in which a
    // wrongly handled interrupt would show as a missing member.
    usleep(500000);
    EXPECT_EQ(run.survivors().size(), 2u) << run.output();
    // Only the interrupt was ignored. SIGTERM must still end the whole family in the usual way.
    run.signal(SIGTERM);
    int status = run.waitExit(20);
    ASSERT_TRUE(WIFSIGNALED(status)) << run.output();
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(run.leftovers(2.0), "") << run.output();
    EXPECT_EQ(run.output().find("ended unexpectedly"), std::string::npos) << run.output();
}

// A family killed whole at once has nobody left to remove its semaphores;
// the next family to start recognises them by their owner and removes them.
// (Another family starting beside this test may reclaim them first; either
// way they must be gone after the next start.)
TEST(ExitPaths, SemaphoresOfAFamilyKilledWholeAreReclaimedByTheNextStart)
{
    harness::TempDir home;
    std::vector<std::string> env = {"CAVE_HOME=" + home.path(), "HOME=" + home.path()};
    // Declared outside the block so that the ids outlive the first run, whose object is gone
    // before the next family starts.
    std::set<int> leaked;
    {
        harness::FamilyRun run({harness::programPath("family_app"), "wait"}, env);
        ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
        leaked = run.ownSemaphores();
        ASSERT_FALSE(leaked.empty());
        run.signalGroup(SIGKILL);
        ASSERT_NE(run.waitExit(20), -1);
    }
    // The "configure" mode is enough, since configuring is what creates semaphores and looks for
    // abandoned ones. The snapshot is taken after this program has ended, so its own sets do not
    // confuse the result.
    harness::FamilyRun next({harness::programPath("family_app"), "configure"}, env);
    ASSERT_NE(next.waitExit(20), -1);
    EXPECT_EQ(next.leftovers(2.0), "");
    std::set<int> remaining = harness::IpcSnapshot::take().semaphores;
    for (int id : leaked)
        EXPECT_EQ(remaining.count(id), 0u) << "semaphore set " << id << " was not reclaimed";
}

TEST(ExitPaths, AnotherStartLeavesTheSemaphoresOfARunningFamilyAlone)
{
    harness::TempDir home;
    std::vector<std::string> env = {"CAVE_HOME=" + home.path(), "HOME=" + home.path()};
    harness::FamilyRun running({harness::programPath("family_app"), "wait"}, env);
    ASSERT_TRUE(running.waitForOutput("running", 20)) << running.output();
    std::set<int> runningSets = running.ownSemaphores();
    ASSERT_FALSE(runningSets.empty());

    // The reverse of the test before: the same kind of start, but now the owner of the sets is
    // alive. Each id must still be there afterwards, before the running family is told to end.
    harness::FamilyRun other({harness::programPath("family_app"), "configure"}, env);
    ASSERT_NE(other.waitExit(20), -1);
    std::set<int> now = harness::IpcSnapshot::take().semaphores;
    for (int id : runningSets)
        EXPECT_EQ(now.count(id), 1u) << "semaphore set " << id << " of the running family was removed";

    running.signal(SIGTERM);
    ASSERT_NE(running.waitExit(20), -1);
    EXPECT_EQ(running.leftovers(2.0), "");
}

TEST(ExitPaths, CAVEInitWithoutCAVEConfigureReadsTheFilesAndStarts)
{
    harness::TempDir home;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the program is started.
    std::ofstream(home.path() + "/.caverc") << "walls\n";
    harness::FamilyRun run({harness::programPath("family_app"), "initonly"},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    int status = run.waitExit(20);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(run.output().find("CAVE: Reading configuration file " + home.path() + "/.caverc"), std::string::npos)
        << run.output();
    EXPECT_NE(run.output().find("CAVE Initialization successful ....\n"), std::string::npos);
    EXPECT_EQ(run.leftovers(2.0), "");
}

TEST(ExitPaths, CAVEHaltFreesEverythingWhileTheApplicationGoesOn)
{
    harness::TempDir home;
    harness::FamilyRun run({harness::programPath("family_app"), "halt"},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("halted", 20)) << run.output();
    // Checked while the application still runs, unlike in the other tests, so objects that the
    // system or the parent-death notice would clear away only at its end are still caught here.
    EXPECT_EQ(run.leftovers(2.0, true), "") << run.output();
    // After the halt the application asks for the time and the escape key once more. It must get
    // zeros and no error message, although the data behind these queries has been freed.
    EXPECT_NE(run.output().find("halted time 0 escape 0\n"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("CAVE ERROR"), std::string::npos) << run.output();
    ASSERT_EQ(run.survivors().size(), 1u) << "the application itself should still run";
    int status = run.waitExit(20);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------------------
// Callbacks

TEST(Callbacks, RecordHoldsFiveWordsAndAPointerArrivesIntact)
{
    ChildResult r = inFreshProcess([] {
        configureWithoutWalls();
        int target = 0;
        // The address travels as an argument word. If a word were narrower than a pointer, the
        // comparison with the stored and the received value would fail.
        CAVEArg pointer = reinterpret_cast<CAVEArg>(&target);
        CAVEDisplay(CAVECallbackFun(recordArguments), 2, pointer, CAVEArg{7});
        std::string failure = recordHolds(CAVEDisplay_fn, CAVECallbackFun(recordArguments), {pointer, 7, 0, 0, 0});
        CAVECallCallback(CAVEDisplay_fn);
        failure += check(received[0] == pointer && received[1] == 7 && received[2] == 0 && received[4] == 0,
                         "fn(a, b, 0, 0, 0) not called with its words");
        CAVEFrameFunction(CAVECallbackFun(otherCallback), 0);
        failure += recordHolds(CAVEFrame_fn, CAVECallbackFun(otherCallback), {0, 0, 0, 0, 0});
        // Seven words are offered and the record keeps the first five. The CAVEAddCallback call
        // below writes to the same record, so {1, 2, 3, 4, 5} must turn into {pointer, 0, 0, 0,
        // 0}: the words it does not set are cleared, not kept.
        CAVEInitApplication(CAVECallbackFun(otherCallback), 7, CAVEArg{1}, CAVEArg{2}, CAVEArg{3}, CAVEArg{4},
                            CAVEArg{5}, CAVEArg{6}, CAVEArg{7});
        failure += recordHolds(CAVEDisplayInit_fn, CAVECallbackFun(otherCallback), {1, 2, 3, 4, 5});
        CAVEAddCallback(CAVE_INIT_CALLBACK, CAVECallbackFun(recordArguments), &target);
        failure += recordHolds(CAVEDisplayInit_fn, CAVECallbackFun(recordArguments), {pointer, 0, 0, 0, 0});
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
    EXPECT_EQ(r.status, 0) << r.errors;
}

TEST(Callbacks, RegistrationAfterInitIsHandedOverAtAFrameBoundary)
{
    ChildResult r = inFreshProcess([] {
        startWithoutWalls();
        CAVEDisplaySync(); // now past this boundary's hand-over: the next one is a whole frame away
        int frameBefore = CAVEGetFrameNumber();
        CAVEDisplay(CAVECallbackFun(recordArguments), 1, CAVEArg{42});
        std::string failure = recordHolds(CAVEDisplay_fn, CAVECallbackFun(recordArguments), {42, 0, 0, 0, 0});
        // By the time CAVEDisplay returns, the display process has had its chance to take the new
        // record. The call therefore blocks for up to a frame, and the frame number has to be
        // higher than before it.
        failure += check(CAVEGetFrameNumber() > frameBefore, "registration returned before a frame boundary");
        // The semaphore is 1 right after configuring and 0 while held. Finding 0 here shows that
        // the application holds it again, so a display process cannot read a record between
        // boundaries while the application may be changing it.
        failure += check(CAVEipcSemaVal(CAVEptr, CAVEptr->Shared->CallbackMutex) == 0,
                         "CallbackMutex not taken again after the hand-over");

        // A null function empties all three records, yet the display process must go on counting
        // frames, which the two syncs below show.
        CAVEStopApplication(nullptr, 0);
        failure += check(!CAVEDisplay_fn->Function && !CAVEFrame_fn->Function && !CAVEDisplayInit_fn->Function,
                         "CAVEStopApplication(null) left a callback");
        int frame = CAVEGetFrameNumber();
        CAVEDisplaySync();
        CAVEDisplaySync();
        failure += check(CAVEGetFrameNumber() > frame, "frames stopped after CAVEStopApplication");

        // With a function it becomes the init callback for one frame, which
        // the master display process clears again.
        CAVEStopApplication(CAVECallbackFun(otherCallback), 0);
        failure += check(!CAVEDisplayInit_fn->Function, "init callback not cleared one boundary later");
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
    EXPECT_EQ(r.status, 0) << r.errors;
}

TEST(Callbacks, DummyDisplayProcessKeepsTimeAndFrames)
{
    ChildResult r = inFreshProcess([] {
        std::string failure = check(CAVEGetTime() == 0.0f, "time before CAVEInit is not 0");
        startWithoutWalls();
        float t0 = CAVEGetTime();
        // The frame number may already have advanced for the boundary that
        // releases the first wait; from a released wait on, every further
        // wait spans one whole boundary.
        CAVEDisplaySync();
        int f0 = CAVEGetFrameNumber();
        for (int i = 0; i < 5; i++)
            CAVEDisplaySync();
        // At least five and not exactly five: the display process runs on its own and may pass
        // another boundary between the last sync and this reading.
        failure += check(CAVEGetFrameNumber() >= f0 + 5, "frame number did not advance once per sync");
        failure += check(CAVEGetTime() > t0, "time did not increase");
        // The value is written by the display process and read here in the application, so it
        // shows that the time really is in shared memory.
        failure += check(*CAVETime > 0.0f, "CAVETime not kept by the master display process");
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
    EXPECT_EQ(r.status, 0) << r.errors;
}

// ---------------------------------------------------------------------------
// Messages of misuse

struct Misuse {
    const char *name;
    std::function<void()> call;
    const char *message;
    // The exit code expected from the whole process: 0 where the call warns and returns, 1 where
    // the call itself ends the program.
    int status;
};

void PrintTo(const Misuse &misuse, std::ostream *os)
{
    *os << misuse.name;
}

class MisuseTest : public ::testing::TestWithParam<Misuse> {};

// The body reports no failure of its own, so a call that returns leads to exit code 0. A code of 1
// can then come only from the misused call or from the shutdown after it.
TEST_P(MisuseTest, PrintsItsMessage)
{
    const Misuse &m = GetParam();
    ChildResult r = inFreshProcess([&] {
        m.call();
        return std::string();
    });
    EXPECT_NE(r.errors.find(m.message), std::string::npos) << r.errors;
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), m.status);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, MisuseTest,
    ::testing::Values(
        Misuse{"InitApplicationBeforeConfigure", [] { CAVEInitApplication(CAVECallbackFun(otherCallback), 0); },
               "CAVE WARNING: CAVEInitApplication called before CAVEConfigure\n", 0},
        Misuse{"DisplayBeforeConfigure", [] { CAVEDisplay(CAVECallbackFun(otherCallback), 0); },
               "CAVE WARNING: CAVEDisplay called before CAVEConfigure\n", 0},
        Misuse{"FrameFunctionBeforeConfigure", [] { CAVEFrameFunction(CAVECallbackFun(otherCallback), 0); },
               "CAVE WARNING: CAVEFrameFunction called before CAVEConfigure\n", 0},
        Misuse{"StopApplicationBeforeConfigure", [] { CAVEStopApplication(nullptr, 0); },
               "CAVE WARNING: CAVEStopApplication called before CAVEConfigure\n", 0},
        Misuse{"InvalidCallbackType",
               [] {
                   configureWithoutWalls();
                   CAVEAddCallback(91, CAVECallbackFun(otherCallback), nullptr);
               },
               "CAVE ERROR (CAVEAddCallback): Invalid callback type: 91\n", 0},
        Misuse{"InvalidOption", [] { CAVESetOption(117, 1); }, "CAVE ERROR (CAVESetOption): Invalid option 117\n",
               0},
        Misuse{"ButtonZero", [] { CAVEButtonChange(0); },
               "CAVE ERROR (CAVEButtonChange): button # 0 out of range\n", 0},
        Misuse{"Button33", [] { CAVEButtonChange(33); },
               "CAVE ERROR (CAVEButtonChange): button # 33 out of range\n", 0},
        Misuse{"ExitBeforeInit",
               [] {
                   // Configured but not started, so there is no running family to end: the call
                   // warns and finishes with 1. The next row expects CAVEHalt to give the same
                   // message, under CAVEExit's name.
                   configureWithoutWalls();
                   CAVEExit();
               },
               "CAVE WARNING: CAVEExit called before CAVEInit\n", 1},
        Misuse{"HaltBeforeConfigure", [] { CAVEHalt(); }, "CAVE WARNING: CAVEExit called before CAVEInit\n", 1},
        Misuse{"InitTwice",
               [] {
                   // The second call must leave the running family alone and return. The process
                   // then halts normally, hence the status 0.
                   startWithoutWalls();
                   CAVEInit();
               },
               "CAVE WARNING: CAVEInit() called more than once\n", 0},
        Misuse{"DisplayBarrierFromApplication",
               [] {
                   // The application is not a display process. The expected text stops at "PID="
                   // because the number after it changes with every run.
                   configureWithoutWalls();
                   CAVEDisplayBarrier();
               },
               "CAVE ERROR: CAVEDisplayBarrier called by non-display process (PID=", 0}),
    [](const ::testing::TestParamInfo<Misuse> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Queries and utilities

TEST(Queries, AnswerPerProcess)
{
    ChildResult r = inFreshProcess([] {
        std::string failure = check(CAVEProcessType() == CAVE_APP_PROCESS, "type before configure");
        failure += check(CAVENumPipes() == 0 && CAVEPipeNumber() == -1, "pipes before configure");
        configureWithoutWalls();
        failure += check(CAVEProcessType() == CAVE_APP_PROCESS, "application process type");
        failure += check(CAVEUniqueIndex() == CAVE_APP_INDEX, "application unique index");
        failure += check(CAVEPipeNumber() == -1, "application pipe number");
        failure += check(CAVEThreadID() == 1 && CAVEProcessID() == getpid(), "process and thread id");
        failure += check(CAVEptr->Shared->HalfIOD == 0.5f * CAVEConfig->InterocularDistance, "HalfIOD");
        // A mutex at 1 is free to be taken once. StartSema at 0 makes whoever waits on it block
        // until it is raised.
        failure += check(CAVEipcSemaVal(CAVEptr, CAVEptr->Shared->CallbackMutex) == 1, "CallbackMutex starts at 1");
        failure += check(CAVEipcSemaVal(CAVEptr, CAVEptr->Shared->StartSema) == 0, "StartSema starts at 0");
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
}

// A child that ends at once is still found in the process table when its
// end is handled: its SIGCHLD waits until its id is recorded.
pid_t endedChild = 0;
pid_t recordedWhenEnded = -1;
// The table entry is copied before endedChild is set, because the test's loop watches endedChild
// and reads the copy as soon as it matches. WNOHANG keeps the handler from blocking if there is
// nothing to collect.
void noteChildEnd(int)
{
    recordedWhenEnded = forkPID[0];
    endedChild = waitpid(-1, nullptr, WNOHANG);
}

// The child exits as its first act, so its SIGCHLD arrives as early as it can, perhaps before
// CAVEForkProcess has returned in the parent. Twenty rounds give the race a fair chance to show,
// and the loop stops at the first failure.
TEST(ExitPaths, AChildThatEndsAtOnceIsAlreadyInTheProcessTable)
{
    ChildResult r = inFreshProcess([] {
        configureWithoutWalls();
        std::string failure;
        for (int round = 0; round < 20 && failure.empty(); round++) {
            // Empties the slot so that the id of this round's child is expected there again, and
            // clears the flag the loop below waits for.
            forkPID[0] = 0;
            endedChild = 0;
            signal(SIGCHLD, noteChildEnd);
            pid_t pid = CAVEForkProcess(CAVE_DISPLAY_PROCESS, 0);
            if (pid == 0)
                _exit(0);
            while (endedChild != pid)
                usleep(1000);
            signal(SIGCHLD, SIG_DFL);
            failure = check(recordedWhenEnded == pid, "the ended child was not yet recorded");
        }
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
}

// The && fixes the order of the two calls, so they must give 1 and then 2. Fork copies the
// counter, and from there each process counts alone: the child gets 3, and so does the parent
// afterwards.
TEST(Utilities, NewIDCountsPerProcessAndChildrenContinue)
{
    ChildResult r = inFreshProcess([] {
        std::string failure = check(CAVENewID() == 1 && CAVENewID() == 2, "first ids");
        pid_t pid = fork();
        if (pid == 0)
            _exit(CAVENewID() == 3 ? 0 : 1);
        int status;
        waitpid(pid, &status, 0);
        failure += check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child does not continue from 2");
        failure += check(CAVENewID() == 3, "parent affected by the child");
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
}

// The function compares a button with the state it saw at its last call: 0 to 1 gives 1, no change
// gives 0, and 1 to 0 gives -1. Asking therefore uses up the edge.
TEST(Utilities, ButtonChangeReportsEdgesOncePerProcess)
{
    ChildResult r = inFreshProcess([] {
        configureWithoutWalls();
        std::string failure = check(CAVEButtonChange(1) == 0, "no change at rest");
        // Sets the controller record directly, in place of a tracker. Buttons are numbered from 1
        // in the call and from 0 in the array, so this is button 1.
        CAVEController->Button[0] = 1;
        failure += check(CAVEButtonChange(1) == 1, "press");
        failure += check(CAVEButtonChange(1) == 0, "press reported twice");
        failure += check(CAVEButtonChange(2) == 0, "other button affected");
        CAVEController->Button[0] = 0;
        failure += check(CAVEButtonChange(1) == -1, "release");
        failure += check(CAVEButtonChange(1) == 0, "release reported twice");
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
}

TEST(Utilities, OptionsStoreTheirValues)
{
    ChildResult r = inFreshProcess([] {
        std::string failure = check(CAVEOptions[0] == -1 && CAVEOptions[6] == 1 && CAVEOptions[8] == 1, "defaults");
        // The option constants select words of CAVEOptions: the check below looks for the 8 in
        // word 11 and for the 1 in word 7.
        CAVESetOption(CAVE_GL_STENCILSIZE, 8);
        CAVESetOption(CAVE_PROJ_INCLUDENAVIGATION, 1);
        failure += check(CAVEOptions[11] == 8 && CAVEOptions[7] == 1, "values not stored in their words");
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
    EXPECT_EQ(r.errors.find("Invalid option"), std::string::npos) << r.errors;
}

// Frames are 0.5 apart, so at frame 10 the time is 5 and the rate 15 / 5 = 3. From frame 16 on the
// time of 15 frames earlier is known, the span is fixed at 7.5 and the rate stays at 2.
TEST(FrameRate, FifteenFramesOverTheirDuration)
{
    ChildResult r = inFreshProcess([] {
        configureWithoutWalls();
        std::string failure;
        for (int frame = 1; frame <= 20; frame++) {
            *CAVETime = 0.5f * frame;
            CAVEComputeFrameRate();
            // Until 15 frames are recorded the old value is 0 (the start).
            float expected = frame < 16 ? 15.0f / *CAVETime : 15.0f / (0.5f * 15);
            failure += check(std::abs(*CAVEFramesPerSecond - expected) < 1e-4f,
                             "frame " + std::to_string(frame) + ": " + std::to_string(*CAVEFramesPerSecond));
        }
        // Fifteen calls fill the history with the same time, and the sixteenth then compares 100
        // with 100. The span is 0, and the result must be the marker value and not a division by
        // zero.
        for (int frame = 0; frame < 16; frame++) {
            *CAVETime = 100.0f;
            CAVEComputeFrameRate();
        }
        failure += check(*CAVEFramesPerSecond == -9999.0f, "equal times do not give -9999");
        return failure;
    });
    EXPECT_EQ(r.failure, "") << r.errors;
}

// ---------------------------------------------------------------------------
// Families of the same user side by side, one of them in a PID namespace of
// its own (a container): whichever starts second must take the first one's
// semaphores for live, although the first one's process ids mean nothing
// in its own namespace.

bool unshareWorks()
{
    // A probe by doing: it fails where the tool is absent or the user may not create namespaces.
    // The --fork is needed because a new PID namespace takes in the children of unshare, not
    // unshare itself.
    return std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0;
}

// A process id that names no process here, so that a family whose
// application has this id in another namespace looks dead to a check by
// process id.
pid_t freePid()
{
    // Signal 0 delivers nothing and only tests for existence. Just ESRCH counts as free, since a
    // refusal for lack of permission means that the process exists. The result is 0 if no id in
    // the range is free, which the caller rules out.
    for (pid_t pid = 30000; pid > 1000; pid--)
        if (kill(pid, 0) < 0 && errno == ESRCH)
            return pid;
    return 0;
}

// family_app in `mode`, here or as the process `pid` of a new PID namespace.
std::vector<std::string> familyApp(const std::string &mode, bool inNamespace, pid_t pid)
{
    if (!inNamespace)
        return {harness::programPath("family_app"), mode};
    // The kernel gives the next process the number after ns_last_pid: for 30000 the script writes
    // 29999, and family_app becomes 30000. The echo is built into the shell and uses up no number.
    // The final "true" keeps the program from being the last command, which a shell may run in its
    // own place under its own number.
    std::string script =
        "echo " + std::to_string(pid - 1) + " > /proc/sys/kernel/ns_last_pid && \"$0\" " + mode + "; true";
    return {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script,
            harness::programPath("family_app")};
}

struct Neighbours {
    const char *name;
    bool runningInNamespace; // else the starting one is
};

void PrintTo(const Neighbours &n, std::ostream *os)
{
    *os << n.name;
}

class NeighbourTest : public ::testing::TestWithParam<Neighbours> {};

// Both families share the machine's System V objects, because only the PID namespace is separate.
// The first one stays alive while the second configures and ends, and its sets must come through
// that untouched.
TEST_P(NeighbourTest, AStartLeavesALiveFamilyInAnotherPidNamespaceAlone)
{
    if (!unshareWorks())
        GTEST_SKIP() << "PID namespaces are not available";
    pid_t pid = freePid();
    ASSERT_GT(pid, 0);
    harness::TempDir home;
    std::vector<std::string> env = {"CAVE_HOME=" + home.path(), "HOME=" + home.path()};
    bool firstInNamespace = GetParam().runningInNamespace;

    harness::FamilyRun first(familyApp("wait", firstInNamespace, pid), env);
    ASSERT_TRUE(first.waitForOutput("running", 20)) << first.output();
    std::set<int> sets = first.ownSemaphores();
    ASSERT_FALSE(sets.empty());

    // Exactly one of the two runs is in a namespace: the negation puts the second wherever the
    // first is not, so the two cases cover both directions.
    harness::FamilyRun second(familyApp("configure", !firstInNamespace, pid), env);
    int status = second.waitExit(20);
    ASSERT_TRUE(WIFEXITED(status)) << second.output();
    EXPECT_EQ(second.leftovers(2.0), "") << second.output();
    for (int id : sets)
        EXPECT_GE(semctl(id, 0, GETVAL), 0) << "semaphore set " << id << " of the live family was removed";

    // The process that was started may be unshare, with a shell and family_app below it, so the
    // signal goes to the group in order to reach the application.
    first.signalGroup(SIGTERM);
    ASSERT_NE(first.waitExit(20), -1);
    EXPECT_EQ(first.leftovers(3.0), "") << first.output();
}

INSTANTIATE_TEST_SUITE_P(Families, NeighbourTest,
                         ::testing::Values(Neighbours{"RunningInANamespace", true},
                                           Neighbours{"StartingInANamespace", false}),
                         [](const ::testing::TestParamInfo<Neighbours> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A start whose System V objects cannot all be created ends with a message
// and a failure status and leaves nothing.  The limits are lowered in an IPC
// namespace of the test's own, so nothing else on the machine feels them;
// what is left is counted there too, after the program has ended.

struct Shortage {
    const char *name;
    const char *limits; // shell commands run in the namespace first
    const char *message;
};

void PrintTo(const Shortage &s, std::ostream *os)
{
    *os << s.name;
}

class ShortageTest : public ::testing::TestWithParam<Shortage> {};

TEST_P(ShortageTest, EndsTheStartAndLeavesNothing)
{
    if (std::system("unshare --ipc true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "IPC namespaces are not available";
    harness::TempDir home;
    // Each of the two /proc tables has one heading line, so an empty pair counts 1 + 1 - 2 = 0.
    // The program runs only if the limit could be set, and the counting is done by the shell
    // inside the namespace, where the objects would be visible.
    std::string script = std::string(GetParam().limits) +
                         " && \"$0\" exit; echo \"status $?\"; "
                         "echo \"left $(($(wc -l < /proc/sysvipc/sem) + $(wc -l < /proc/sysvipc/shm) - 2))\"";
    harness::FamilyRun run({"/usr/bin/unshare", "--ipc", "/bin/sh", "-c", script, harness::programPath("family_app")},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_NE(run.waitExit(30), -1) << run.output();
    std::string out = run.output();
    EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
    EXPECT_EQ(out.find("CAVE Initialization successful"), std::string::npos) << out;
    // Absence alone would also hold if the script had died early, so the next check demands that
    // some status was printed at all.
    EXPECT_EQ(out.find("status 0"), std::string::npos) << out;
    EXPECT_NE(out.find("status "), std::string::npos) << out;
    EXPECT_NE(out.find("left 0\n"), std::string::npos) << out;
    EXPECT_EQ(run.leftovers(2.0), "") << out;
}

// The last of the four numbers in the sem file is the greatest number of semaphore sets. Raising
// it from 0 to 4 to 13 lets the start get further each time before it fails, so each case has more
// to clean up. The last case limits the size of a single shared memory segment to 1 MiB instead.
INSTANTIATE_TEST_SUITE_P(
    Limits, ShortageTest,
    ::testing::Values(
        Shortage{"NoSemaphoreSetAtAll", "echo '250 32000 32 0' > /proc/sys/kernel/sem",
                 "CAVE ERROR (CAVEipcNewFamily): semget failed"},
        Shortage{"TooFewForTheFrameSemaphores", "echo '250 32000 32 4' > /proc/sys/kernel/sem",
                 "CAVE ERROR (CAVEipcNewSema): semget failed"},
        Shortage{"TooFewForTheModules", "echo '250 32000 32 13' > /proc/sys/kernel/sem",
                 "CAVE ERROR (CAVEipcNewLock): semget failed"},
        Shortage{"NoRoomForTheSharedHeap", "echo 1048576 > /proc/sys/kernel/shmmax",
                 "CAVE ERROR (CAVEUserSharedMemory): shmget failed"}),
    [](const ::testing::TestParamInfo<Shortage> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The tracker's process-id file.  Each case runs in a child with a private
// /tmp (a mount namespace with a tmpfs), so the machine's own file is never
// touched.

std::string fileText(const char *path)
{
    // A file that is missing or cannot be opened reads as an empty string, so a comparison with
    // the expected text fails and nothing is thrown.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char kPidFile[] = CAVE_TRACKER_PID_FILE;
const char kElsewhere[] = "/tmp/elsewhere";

struct PidFileCase {
    const char *name;
    std::function<void()> before;  // what /tmp holds before the start
    bool created;                  // the file is this run's
    std::function<void()> meanwhile; // what happens between creation and removal
    const char *afterRemoval;        // text of the file after removal; null: gone
    const char *elsewhere;           // text of kElsewhere after removal, or null
};

void PrintTo(const PidFileCase &c, std::ostream *os)
{
    *os << c.name;
}

class PidFileTest : public ::testing::TestWithParam<PidFileCase> {};

// Goes through the life of the file: what was there before, creation, what happens meanwhile,
// removal. The removal is called even when creation was refused, because a run that does not own
// the file must leave it alone then too.
TEST_P(PidFileTest, OnlyTheFileThisRunCreatedIsRemoved)
{
    const PidFileCase &c = GetParam();
    std::string failure = harness::withPrivateTmp([&] {
        c.before();
        bool created = CAVETrackerCreatePidFile(4321) == 0;
        std::string failure = check(created == c.created, created ? "created" : "not created");
        if (created) {
            struct stat st;
            failure += check(fileText(kPidFile) == "4321\n", "content: " + fileText(kPidFile));
            failure += check(stat(kPidFile, &st) == 0 && (st.st_mode & 0777) == 0644, "mode not 0644");
        }
        c.meanwhile();
        CAVETrackerRemovePidFile();
        // Both access and the reading of the text follow a symbolic link. In the link case the
        // expected text is therefore that of the target, and the file counts as existing as long
        // as link and target are both there.
        bool exists = access(kPidFile, F_OK) == 0;
        failure += check(exists == (c.afterRemoval != nullptr), exists ? "file kept" : "file removed");
        if (c.afterRemoval && exists)
            failure += check(fileText(kPidFile) == c.afterRemoval, "file changed: " + fileText(kPidFile));
        if (c.elsewhere)
            failure += check(fileText(kElsewhere) == c.elsewhere, "link target changed: " + fileText(kElsewhere));
        return failure;
    });
    // The word "SKIP" comes back instead of a failure text when the private /tmp could not be set
    // up. It has to be told apart before the comparison with the empty string.
    if (failure == "SKIP")
        GTEST_SKIP() << "mount namespaces are not available";
    EXPECT_EQ(failure, "");
}

// The number serves as both user and group. Giving a file to another user needs privilege; if that
// is refused, the reason goes to standard error and the file keeps its owner.
void writeFile(const char *path, const char *text, uid_t owner)
{
    std::ofstream(path) << text;
    if (chown(path, owner, owner) != 0)
        perror(path);
}

INSTANTIATE_TEST_SUITE_P(
    Tracker, PidFileTest,
    ::testing::Values(
        PidFileCase{"NoFileBefore", [] {}, true, [] {}, nullptr, nullptr},
        PidFileCase{"AnotherUsersFile", [] { writeFile(kPidFile, "other\n", 12345); }, false, [] {}, "other\n",
                    nullptr},
        PidFileCase{"OwnLeftoverIsReplaced", [] { writeFile(kPidFile, "old\n", geteuid()); }, true, [] {}, nullptr,
                    nullptr},
        PidFileCase{"SymbolicLinkIsNotFollowed",
                    [] {
                        // The link belongs to the same user as the run, so ownership alone would
                        // not tell it from a leftover that may be replaced. Creation must still
                        // refuse it and leave the text behind the link unchanged.
                        writeFile(kElsewhere, "target\n", geteuid());
                        if (symlink(kElsewhere, kPidFile) != 0)
                            perror(kPidFile);
                    },
                    false, [] {}, "target\n", "target\n"},
        PidFileCase{"ReplacedAfterCreation", [] {}, true,
                    [] {
                        // The name is the same but the file behind it is now a different one with
                        // another owner. Removal must notice this and not go by the path and the
                        // earlier success alone.
                        unlink(kPidFile);
                        writeFile(kPidFile, "other\n", 12345);
                    },
                    "other\n", nullptr}),
    [](const ::testing::TestParamInfo<PidFileCase> &info) { return std::string(info.param.name); });

TEST(PidFile, AFamilyThatDidNotCreateTheFileLeavesItAlone)
{
    harness::TempDir home;
    // The program is opened before the private /tmp hides it: the build may
    // itself live under /tmp.
    std::string script = "exec 3<\"$0\" && mount -t tmpfs none /tmp && echo other > /tmp/cavetracker_pid && "
                         "chown 12345 /tmp/cavetracker_pid && /proc/self/fd/3 exit; echo \"status $?\"; "
                         "cat /tmp/cavetracker_pid";
    harness::FamilyRun run({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, harness::programPath("family_app")},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_NE(run.waitExit(30), -1) << run.output();
    // If unshare itself is refused, the shell does not start and no status line appears.
    if (run.output().find("status ") == std::string::npos)
        GTEST_SKIP() << "mount namespaces are not available\n" << run.output();
    // The two lines must follow each other: the family started and ended normally although the
    // file belonged to someone else, and the file still holds its old text afterwards.
    EXPECT_NE(run.output().find("status 0\nother\n"), std::string::npos) << run.output();
}
