#include "harness/xserver.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

const char kXvfbPath[] = "/usr/bin/Xvfb";
const char kXdotoolPath[] = "/usr/bin/xdotool";
const int kStartSeconds = 10;

// In the child: becomes the server, its output silenced.  With -displayfd the
// server itself takes the first free display number and writes it to the
// pipe once it accepts clients, so two programs starting servers at the
// same moment never share one.
[[noreturn]] void execServer(int numberPipe, const std::string &screen)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(numberPipe);
    // -noreset: the server would otherwise reset, refusing connections
    // meanwhile, whenever its last client leaves, which races with the next
    // window a test opens.
    execl(kXvfbPath, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
          "-noreset", static_cast<char *>(nullptr));
    _exit(127);
}

// The display number the server writes when it is ready; "" when it ends or
// stays silent first.
std::string readDisplayNumber(int fd)
{
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        char c;
        if (polled <= 0 || read(fd, &c, 1) != 1)
            return "";
        if (c == '\n')
            return number;
        number += c;
    }
}

} // namespace

bool xvfbAvailable()
{
    return access(kXvfbPath, X_OK) == 0;
}

Xvfb::Xvfb(const std::string &screen)
{
    int fds[2];
    if (!xvfbAvailable() || pipe(fds) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        execServer(fds[1], screen);
    }
    close(fds[1]);
    owner_ = getpid();
    std::string number = pid_ > 0 ? readDisplayNumber(fds[0]) : "";
    close(fds[0]);
    if (!number.empty()) {
        display_ = ":" + number;
        return;
    }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

Xvfb::~Xvfb()
{
    if (pid_ <= 0 || getpid() != owner_)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

Xvfb &sharedXvfb()
{
    static Xvfb server;
    return server;
}

std::string displayForRun()
{
    if (const char *display = getenv("DISPLAY"))
        return display;
    const Xvfb &server = sharedXvfb();
    if (!server.running())
        return "";
    setenv("DISPLAY", server.display().c_str(), 1);
    return server.display();
}

bool xdotoolAvailable()
{
    return access(kXdotoolPath, X_OK) == 0;
}

} // namespace harness
