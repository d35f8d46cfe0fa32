// The test helpers themselves: the leftover check must see what a careless
// program leaves behind, and the virtual X server must answer clients.
#include "harness/harness.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>

TEST(Harness, LeftoversSeesAnOrphanedProcess)
{
    harness::FamilyRun run({"/bin/sh", "-c", "sleep 30 & echo started"});
    ASSERT_TRUE(run.waitForOutput("started", 10));
    ASSERT_NE(run.waitExit(10), -1);
    std::string left = run.leftovers(0.5);
    EXPECT_NE(left.find("process "), std::string::npos) << left;
}

// A family killed whole leaves its sets.  Another family starting beside
// this test would reclaim them at once, so the test keeps the family alive
// by joining it itself, as a member outside the run's process group would.
TEST(Harness, LeftoversSeesTheSemaphoresOfAFamilyKilledWhole)
{
    harness::TempDir home;
    harness::FamilyRun run({harness::programPath("family_app"), "wait"},
                           {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
    ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
    std::set<int> sets = run.ownSemaphores();
    ASSERT_FALSE(sets.empty());
    struct sembuf join = {0, 1, SEM_UNDO};
    ASSERT_EQ(semop(CAVEipcFamilyOf(*sets.begin()), &join, 1), 0);
    run.signalGroup(SIGKILL);
    ASSERT_NE(run.waitExit(10), -1);
    std::string left = run.leftovers(0.5);
    EXPECT_NE(left.find("semaphore set "), std::string::npos) << left;
    for (int id : run.ownSemaphores())
        semctl(id, 0, IPC_RMID);
}

// A test that fails while its family runs ends with the run's destruction:
// the family's processes and all its System V objects go with it.
TEST(Harness, ARunDestroyedWhileItsFamilyRunsLeavesNothing)
{
    harness::TempDir home;
    std::set<int> sets, segments;
    std::vector<pid_t> members;
    {
        harness::FamilyRun run({harness::programPath("family_app"), "wait"},
                               {"CAVE_HOME=" + home.path(), "HOME=" + home.path()});
        ASSERT_TRUE(run.waitForOutput("running", 20)) << run.output();
        sets = run.ownSemaphores();
        segments = run.ownSegments();
        members = run.survivors();
        ASSERT_FALSE(sets.empty());
        ASSERT_GT(members.size(), 1u);
    }
    harness::IpcSnapshot after = harness::IpcSnapshot::take();
    for (int id : sets)
        EXPECT_EQ(after.semaphores.count(id), 0u) << "semaphore set " << id << " was left";
    for (int id : segments)
        EXPECT_EQ(after.segments.count(id), 0u) << "segment " << id << " was left";
    for (pid_t pid : members)
        EXPECT_NE(kill(pid, 0), 0) << "process " << pid << " was left";
}

// Objects of other programs, and a whole other family, that appear while a
// run goes on are not the run's leftovers.
TEST(Harness, ObjectsBesideTheRunAreNotItsLeftovers)
{
    harness::TempDir home;
    std::vector<std::string> env = {"CAVE_HOME=" + home.path(), "HOME=" + home.path()};
    harness::FamilyRun run({harness::programPath("family_app"), "exit"}, env);
    harness::FamilyRun beside({harness::programPath("family_app"), "wait"}, env);
    ASSERT_TRUE(beside.waitForOutput("running", 20)) << beside.output();
    int foreignSet = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    int foreignSegment = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(foreignSet, 0);
    ASSERT_GE(foreignSegment, 0);

    int status = run.waitExit(20);
    ASSERT_TRUE(WIFEXITED(status)) << run.output();
    EXPECT_EQ(run.leftovers(1.0), "") << run.output();
    EXPECT_FALSE(beside.ownSemaphores().empty()) << "the family beside should still own its sets";

    semctl(foreignSet, 0, IPC_RMID);
    shmctl(foreignSegment, IPC_RMID, nullptr);
    beside.signal(SIGTERM);
    ASSERT_NE(beside.waitExit(20), -1);
    EXPECT_EQ(beside.leftovers(2.0), "") << beside.output();
}

TEST(Harness, XvfbServesADisplay)
{
    harness::Xvfb server;
    HARNESS_REQUIRE_XVFB(server);
    std::string command = "xdpyinfo -display " + server.display() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << server.display();
}

// Only a missing Xvfb skips a test: an installed one whose server did not
// start fails it, so that the fault is seen.
TEST(Harness, AnXvfbThatDidNotStartFailsTheTest)
{
    HARNESS_SKIP_WITHOUT_XVFB();
    struct NotStarted {
        bool running() const { return false; }
    };
    EXPECT_FATAL_FAILURE(HARNESS_REQUIRE_XVFB(NotStarted()), "the virtual X server did not start");
}
