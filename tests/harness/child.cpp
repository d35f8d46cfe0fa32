#include "harness/child.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {
namespace {

// The child's exit status when its result could not be handed over.
const int kHandOverFailed = 3;

// Moves all bytes through a pipe with read or write, which may move fewer
// bytes per call or be interrupted; false when the pipe ends first.
template <typename Byte, typename Call> bool transferAll(int fd, Byte *bytes, size_t size, Call call)
{
    while (size > 0) {
        ssize_t n = call(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void *data, size_t size)
{
    return transferAll(fd, static_cast<const char *>(data), size, write);
}

bool readAll(int fd, void *data, size_t size)
{
    return transferAll(fd, static_cast<char *>(data), size, read);
}

// The result goes over the pipe with its length first: processes the body
// forks inherit the pipe, so its end of file may come long after the result.
bool sendResult(int fd, const std::string &result)
{
    uint64_t size = result.size();
    return writeAll(fd, &size, sizeof size) && writeAll(fd, result.data(), result.size());
}

bool receiveResult(int fd, std::string *result)
{
    uint64_t size = 0;
    if (!readAll(fd, &size, sizeof size))
        return false;
    result->resize(size);
    return readAll(fd, &(*result)[0], size);
}

} // namespace

bool ChildRun::completed() const
{
    return handedOver && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ChildRun::failure() const
{
    if (completed())
        return "";
    if (status == -1)
        return "the child could not be started";
    if (WIFSIGNALED(status))
        return "the child was killed by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "the child exited with status " + std::to_string(WEXITSTATUS(status));
    return "the child handed over no result";
}

ChildRun runInChild(const std::function<void(const Report &report)> &body)
{
    ChildRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        bool sent = true;
        body([&](const std::string &result) { sent = sendResult(fds[1], result); });
        _exit(sent ? 0 : kHandOverFailed);
    }
    close(fds[1]);
    if (pid > 0) {
        run.handedOver = receiveResult(fds[0], &run.result);
        while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
        }
    }
    close(fds[0]);
    return run;
}

double numberFromChild(const std::function<void(const std::function<void(double)> &report)> &body)
{
    ChildRun run = runInChild([&body](const Report &report) {
        body([&report](double value) { report(std::string(reinterpret_cast<const char *>(&value), sizeof value)); });
    });
    double value = 0.0;
    if (run.completed() && run.result.size() == sizeof value)
        memcpy(&value, run.result.data(), sizeof value);
    return value;
}

namespace {

// The folder directly under /tmp that holds `path`, or "" when the path is
// not under /tmp.
std::string topFolderUnderTmp(const std::string &path)
{
    const std::string tmp = "/tmp/";
    if (path.compare(0, tmp.size(), tmp) != 0)
        return "";
    size_t end = path.find('/', tmp.size());
    return path.substr(0, end);
}

// Mounts a tmpfs over /tmp in this process's own mount namespace.  A build
// that itself lives under /tmp (a fresh clone there, say) stays where it
// was: its folder is opened before the tmpfs hides it and bound back in.
bool mountPrivateTmp()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Opened inside the new namespace: a folder can only be bound back from
    // a mount of the namespace it goes into.
    const std::string kept = topFolderUnderTmp(KAVREL_BINARY_DIR);
    int keptFd = kept.empty() ? -1 : open(kept.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool mounted = mount("none", "/tmp", "tmpfs", 0, nullptr) == 0;
    if (mounted && keptFd >= 0) {
        std::string source = "/proc/self/fd/" + std::to_string(keptFd);
        mounted = mkdir(kept.c_str(), 0700) == 0 && mount(source.c_str(), kept.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    if (keptFd >= 0)
        close(keptFd);
    return mounted;
}

} // namespace

std::string withPrivateTmp(const std::function<std::string()> &body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        std::string failure = mountPrivateTmp() ? body() : "SKIP";
        ssize_t ignored = write(pipeFds[1], failure.data(), failure.size());
        (void)ignored;
        _exit(0);
    }
    close(pipeFds[1]);
    std::string failure;
    char buffer[1024];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        failure.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    return failure;
}

} // namespace harness
