// The log file: nothing before it is opened or after it is closed, a banner,
// entries flushed as they are written, and the exit when it cannot be made.
#include "app/error.h"

#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cmath> // the log entry must compile alongside the mathematical log()
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

TEST(ErrorLog, WritesOnlyWhileOpenAndFlushesEachEntry)
{
    harness::TempDir dir;
    harness::WorkingDirectory inDir(dir.path());
    ASSERT_TRUE(inDir.entered());
    const std::string path = dir.path() + "/log.txt";

    log("before %d\n", 1);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(g_errorLog, nullptr);

    ASSERT_TRUE(initErrorLog());
    EXPECT_EQ(readFile(path), "Kavrel -- Log Init...\n");
    log("entry %d %s\n", 2, "two");
    // Read while the log is still open: the entry is already on disk.
    EXPECT_EQ(readFile(path), "Kavrel -- Log Init...\nentry 2 two\n");

    closeErrorLog();
    EXPECT_EQ(g_errorLog, nullptr);
    log("after %d\n", 3);
    closeErrorLog(); // closing twice is harmless
    EXPECT_EQ(readFile(path), "Kavrel -- Log Init...\nentry 2 two\n-- Closing Log...\n");
}

TEST(ErrorLog, InitTruncatesAnOldLog)
{
    harness::TempDir dir;
    harness::WorkingDirectory inDir(dir.path());
    ASSERT_TRUE(inDir.entered());
    std::ofstream(dir.path() + "/log.txt") << "old contents\n";
    ASSERT_TRUE(initErrorLog());
    closeErrorLog();
    EXPECT_EQ(readFile(dir.path() + "/log.txt"), "Kavrel -- Log Init...\n-- Closing Log...\n");
}

TEST(ErrorLog, FailureToCreateTheFileEndsWithStatus1)
{
    harness::TempDir dir;
    // A directory in the way makes the file impossible to create, even for root.
    ASSERT_EQ(mkdir((dir.path() + "/log.txt").c_str(), 0755), 0);
    const std::string errors = dir.path() + "/stderr.txt";

    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0 || chdir(dir.path().c_str()) != 0)
            _exit(99);
        initErrorLog();
        _exit(0); // not reached when the failure is handled
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(readFile(errors), "Can't init Logfile!\n: Is a directory\n");
}

} // namespace
