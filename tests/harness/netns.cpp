/*
 * Builds a private network out of forked processes: one holder for the bridge's namespace and one
 * for each node, all kept until the object ends. The constructor runs setUp, which starts the
 * holders and wires them together through ip commands. The test process never changes namespace
 * itself; a forked child enters the holder's namespace through /proc and then executes the ip
 * program or the test's program. Setup errors travel as text, with an empty string for success,
 * and end up in unavailable_.
 */
#include "harness/netns.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace harness {
namespace {

// Objects made by this process, so that two in one test get their own labels.
int objectsMade = 0;

// Takes the error number as an argument because it may come from another process, as the holder's
// does through its pipe.
std::string errorText(const std::string &call, int error)
{
    return call + ": " + strerror(error);
}

const char *ipProgram()
{
    for (const char *path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

// In a freshly forked child: die with the parent (the parent may already be
// gone by the time the death signal is armed, hence the check after it).
void dieWithParent(pid_t parent)
{
    // The setting survives execve, so it also covers the programs that ip() and start() execute.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(1);
}

// Moves the calling (child) process into the network namespace that pid is in.
bool enterNamespaceOf(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Naming CLONE_NEWNET makes the kernel refuse a descriptor of any other kind of namespace.
    // Membership does not depend on the descriptor, so it can be closed at once.
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

// A process that makes a network namespace and then only sleeps in it; the
// namespace lives as long as the process.  Returns its pid, or -1 with the
// reason in *error.
pid_t startHolder(std::string *error)
{
    // The pipe carries one int from the child: 0 once the namespace exists, otherwise the errno of
    // unshare. The parent blocks on it, so a returned pid is always that of a process already in
    // its new namespace.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = errorText("pipe2", errno);
        return -1;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        dieWithParent(parent);
        int result = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
        if (write(ready[1], &result, sizeof result) != sizeof result || result != 0)
            _exit(1);
        // The holder keeps no descriptor of the test's: a pipe it held open
        // would hide the end of file its reader waits for.
        close_range(3, ~0u, 0);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies before reporting gives end of file
    // here instead of a read that never returns.
    close(ready[1]);
    int result = -1;
    ssize_t n = pid < 0 ? -1 : read(ready[0], &result, sizeof result);
    close(ready[0]);
    if (pid < 0) {
        *error = errorText("fork", errno);
        return -1;
    }
    if (n != sizeof result || result != 0) {
        *error = n == sizeof result ? errorText("unshare(CLONE_NEWNET)", result) : "the namespace holder ended";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Kills and reaps, so no zombie stays behind. The pid must be positive, since kill takes -1 to
// mean every process it may signal.
void endProcess(pid_t pid)
{
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The pointers lead into the given strings, which must stay alive and unchanged until the exec
// call. The closing null is the end mark that execv and execve need.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

} // namespace

NetNamespaces::NetNamespaces(int count, int x, int y)
{
    pid_t pid = getpid();
    label_ = "kv" + std::to_string(pid) + "-" + std::to_string(objectsMade++);
    x_ = x >= 0 ? x & 255 : (pid >> 8) & 255;
    y_ = y >= 0 ? y & 255 : pid & 255;
    unavailable_ = setUp(count);
    if (!unavailable_.empty()) {
        for (pid_t holder : holders_)
            endProcess(holder);
        // With the list empty count() is 0, so start() and ip() turn down every node index after a
        // failed setup.
        holders_.clear();
        if (hub_ > 0)
            endProcess(hub_);
        hub_ = -1;
    }
}

NetNamespaces::~NetNamespaces()
{
    // Programs go first: a process still running in a namespace would keep it alive after its
    // holder has ended.
    endPrograms();
    for (pid_t holder : holders_)
        endProcess(holder);
    if (hub_ > 0)
        endProcess(hub_);
}

std::string NetNamespaces::name(int i) const
{
    return label_ + "-n" + std::to_string(i);
}

std::string NetNamespaces::address(int i) const
{
    return "10." + std::to_string(x_) + "." + std::to_string(y_) + "." + std::to_string(i + 1);
}

std::string NetNamespaces::setUp(int count)
{
    if (geteuid() != 0)
        return "making network namespaces needs root (effective user " + std::to_string(geteuid()) + ")";
    if (!ipProgram())
        return "no ip program in /usr/sbin, /sbin, /usr/bin or /bin";
    // Namespace i has host number i + 1, so 250 namespaces end at .250, clear of the broadcast
    // address .255.
    if (count < 1 || count > 250)
        return "cannot make " + std::to_string(count) + " namespaces on one /24 subnet";
    std::string error;
    if ((hub_ = startHolder(&error)) < 0)
        return error;
    // Without snooping the bridge floods multicast to every port, so a
    // group needs no querier on this small network.
    std::string failed = ip(-1, {"link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
    if (failed.empty())
        failed = ip(-1, {"link", "set", "br0", "up"});
    if (!failed.empty())
        return failed;
    for (int i = 0; i < count; i++) {
        pid_t holder = startHolder(&error);
        if (holder < 0)
            return error;
        // Stored before addNode, which looks the holder up by index, and so that the constructor
        // can end it if linking fails.
        holders_.push_back(holder);
        if (!(failed = addNode(i)).empty())
            return failed;
    }
    return "";
}

// Links namespace i to the bridge and gives it its address, a loopback and
// the multicast route on its link.
std::string NetNamespaces::addNode(int i)
{
    const std::string port = "p" + std::to_string(i);
    // The pair is made in the bridge's namespace, and its far end is placed straight into the
    // node's namespace by the holder's pid, so neither end appears in the machine's own.
    const std::vector<std::vector<std::string>> hub = {
        {"link", "add", port, "type", "veth", "peer", "name", linkName(), "netns", std::to_string(holder(i))},
        {"link", "set", port, "master", "br0", "up"},
    };
    const std::vector<std::vector<std::string>> node = {
        {"link", "set", "lo", "up"},
        {"addr", "add", address(i) + "/24", "dev", linkName()},
        {"link", "set", linkName(), "up"},
        {"route", "add", "224.0.0.0/4", "dev", linkName()},
    };
    for (const auto &args : hub)
        if (std::string failed = ip(-1, args); !failed.empty())
            return failed;
    for (const auto &args : node)
        if (std::string failed = ip(i, args); !failed.empty())
            return failed;
    return "";
}

std::string NetNamespaces::ip(int i, const std::vector<std::string> &args)
{
    if (i < -1 || i >= count() || (i == -1 && hub_ < 0))
        return "no namespace " + std::to_string(i);
    std::vector<std::string> argv = {ipProgram() ? ipProgram() : "ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string command;
    for (const std::string &a : argv)
        command += (command.empty() ? "" : " ") + a;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return command + ": " + errorText("pipe2", errno);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        dieWithParent(parent);
        // The duplicates on 1 and 2 stay open across the exec, while the originals close by their
        // close-on-exec flag. Both streams share the pipe, so error text lands in the returned
        // message.
        dup2(out[1], 1);
        dup2(out[1], 2);
        if (!enterNamespaceOf(holderOf(i)))
            _exit(126);
        std::vector<char *> p = pointers(argv);
        execv(p[0], p.data());
        _exit(127);
    }
    // Without this close the loop below would never see end of file, as the parent itself would
    // still hold a write end.
    close(out[1]);
    std::string output;
    char buffer[512];
    // Reads to the end before waiting for the child; the other way round, a child with more output
    // than the pipe holds would block forever.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            output.append(buffer, size_t(n));
        else if (errno != EINTR)
            break;
    close(out[0]);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) < 0)
        return command + ": could not run";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    const std::string where = i < 0 ? label_ + "-hub" : name(i);
    // 126 is the child's own code for failing to enter the namespace. A failed exec exits with 127
    // and prints nothing, so it is reported as "failed".
    if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
        return command + " in " + where + ": could not enter the namespace";
    return command + " in " + where + ": " + (output.empty() ? "failed" : output);
}

pid_t NetNamespaces::start(int i, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                           const std::string &stdoutPath, const std::string &stderrPath)
{
    // Only a bad argument or a failed fork returns -1. Trouble in the child shows later in the
    // status from wait(): exit code 126 for the files or the namespace, 127 for the exec.
    if (i < 0 || i >= count() || argv.empty())
        return -1;
    std::vector<std::string> args = argv;
    std::vector<std::string> environment;
    for (char **e = environ; *e; e++)
        environment.push_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        dieWithParent(parent);
        int in = open("/dev/null", O_RDONLY);
        int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        if (!enterNamespaceOf(holder(i)))
            _exit(126);
        std::vector<char *> a = pointers(args), e = pointers(environment);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    if (pid > 0)
        programs_.push_back(pid);
    return pid;
}

// The index is not checked and must be below count(). The "--" ends nsenter's own options, so
// flags in argv reach the program. Whoever runs the result must also end it, as it is not added to
// programs_.
std::vector<std::string> NetNamespaces::inside(int i, const std::vector<std::string> &argv) const
{
    std::vector<std::string> wrapped = {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder(i)) + "/ns/net",
                                        "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

int NetNamespaces::wait(pid_t pid, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = -1;
    for (;;) {
        // Polls without blocking so that the deadline can be kept. The status is looked at before
        // the clock, so a program that has already ended is collected even with a limit of zero.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            endProcess(pid);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A reaped pid may be given to another process, so it must leave the list before endPrograms()
    // kills whatever is still there.
    for (auto it = programs_.begin(); it != programs_.end(); ++it)
        if (*it == pid) {
            programs_.erase(it);
            break;
        }
    return status;
}

void NetNamespaces::endPrograms()
{
    for (pid_t pid : programs_)
        endProcess(pid);
    programs_.clear();
}

} // namespace harness
