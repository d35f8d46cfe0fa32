// The test helpers themselves: the leftover check must see what a careless
// program leaves behind, and the virtual X server must answer clients.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/sem.h>

TEST(Harness, LeftoversSeesAnOrphanedProcess)
{
    harness::FamilyRun run({"/bin/sh", "-c", "sleep 30 & echo started"});
    ASSERT_TRUE(run.waitForOutput("started", 10));
    ASSERT_NE(run.waitExit(10), -1);
    std::string left = run.leftovers(0.5);
    EXPECT_NE(left.find("process "), std::string::npos) << left;
}

TEST(Harness, LeftoversSeesASemaphoreThatOutlivesItsCreator)
{
    harness::FamilyRun run({"/usr/bin/ipcmk", "-S", "1"});
    ASSERT_NE(run.waitExit(10), -1);
    std::string left = run.leftovers(0.5);
    EXPECT_NE(left.find("semaphore set "), std::string::npos) << left;
    for (int id : harness::IpcSnapshot::take().semaphores)
        if (run.output().find(std::to_string(id)) != std::string::npos)
            semctl(id, 0, IPC_RMID);
    EXPECT_EQ(run.leftovers(0.5), "");
}

TEST(Harness, XvfbServesADisplay)
{
    if (!harness::xvfbAvailable())
        GTEST_SKIP() << "Xvfb is not installed";
    harness::Xvfb server;
    ASSERT_TRUE(server.running());
    std::string command = "xdpyinfo -display " + server.display() + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << server.display();
}
