// The support pieces that tests and benchmarks share: runs in a child
// process hand back what the child answered and say how it ended, and
// virtual X servers started at the same moment each get a display of their
// own and stop only from their owner.
#include "harness/child.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(RunInChild, HandsBackTheResultOrSaysHowTheChildEnded)
{
    using harness::Report;
    const std::string zero("done\0with a zero", 16), large(1 << 20, 'x');
    struct Case {
        const char *name;
        std::function<void(const Report &)> body;
        bool completed;
        std::string result, failure;
    };
    const Case cases[] = {
        {"result", [&](const Report &report) { report(zero); }, true, zero, ""},
        {"empty result", [](const Report &report) { report(""); }, true, "", ""},
        {"large result", [&](const Report &report) { report(large); }, true, large, ""},
        {"result, then the process ends itself", [](const Report &report) { report("kept"); _exit(0); }, true,
         "kept", ""},
        {"no result", [](const Report &) {}, false, "", "the child handed over no result"},
        {"exit", [](const Report &) { _exit(5); }, false, "", "the child exited with status 5"},
        {"killed", [](const Report &) { raise(SIGKILL); }, false, "", "the child was killed by signal 9"},
    };
    for (const Case &c : cases) {
        harness::ChildRun run = harness::runInChild(c.body);
        EXPECT_EQ(run.completed(), c.completed) << c.name;
        EXPECT_TRUE(run.result == c.result) << c.name << ": " << run.result.size() << " bytes";
        EXPECT_EQ(run.failure(), c.failure) << c.name;
    }
    EXPECT_EQ(harness::numberFromChild([](const auto &report) { report(2.5); }), 2.5);
    EXPECT_EQ(harness::numberFromChild([](const auto &) { _exit(1); }), 0.0);
}

TEST(RunInChild, ResultArrivesWhileProcessesTheChildStartedStillRun)
{
    // The grandchild inherits the pipe and outlives the child, as display
    // processes may outlive a benchmark's measuring child for a moment.
    auto start = std::chrono::steady_clock::now();
    harness::ChildRun run = harness::runInChild([](const harness::Report &report) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            sleep(30);
            _exit(0);
        }
        report(std::to_string(grandchild));
    });
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run.completed()) << run.failure();
    kill(static_cast<pid_t>(std::stol(run.result)), SIGKILL);
    EXPECT_LT(waited, std::chrono::seconds(10));
}

bool serves(const std::string &display)
{
    std::string command = "xdpyinfo -display " + display + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

TEST(VirtualXServer, ServersStartedTogetherGetDisplaysOfTheirOwn)
{
    HARNESS_SKIP_WITHOUT_XVFB();
    // Each process starts a server, reports its display and holds it until
    // told to stop by the end of the release pipe.
    const int servers = 3;
    int reports[2], release[2];
    ASSERT_EQ(pipe(reports), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<pid_t> holders;
    for (int i = 0; i < servers; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(release[1]);
            harness::Xvfb server;
            std::string line = (server.running() ? server.display() : std::string("none")) + "\n";
            bool reported = write(reports[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
            char byte;
            while (read(release[0], &byte, 1) > 0) {
            }
            server.~Xvfb(); // _exit runs no destructor
            _exit(reported ? 0 : 1);
        }
        holders.push_back(pid);
    }
    close(reports[1]);
    close(release[0]);
    std::string text;
    char buffer[256];
    for (ssize_t n; std::count(text.begin(), text.end(), '\n') < servers &&
                    (n = read(reports[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    std::set<std::string> displays;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        displays.insert(text.substr(start, end - start));
    // Every server answers while all of them run.
    std::vector<std::string> silent;
    for (const std::string &display : displays)
        if (!serves(display))
            silent.push_back(display);
    close(release[1]);
    for (pid_t pid : holders)
        waitpid(pid, nullptr, 0);
    close(reports[0]);
    EXPECT_EQ(displays.size(), static_cast<size_t>(servers)) << text;
    EXPECT_TRUE(silent.empty()) << testing::PrintToString(silent);
}

TEST(VirtualXServer, OnlyTheProcessThatStartedTheServerStopsIt)
{
    static std::unique_ptr<harness::Xvfb> server;
    server = std::make_unique<harness::Xvfb>();
    HARNESS_REQUIRE_XVFB(*server);
    pid_t child = fork();
    if (child == 0) {
        server.reset(); // as exit handlers of a forked child would
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(serves(server->display()));
    server.reset();
}

} // namespace
