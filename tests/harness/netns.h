// Private networks for tests: a set of network namespaces joined by virtual
// Ethernet links to one bridge, so that programs started inside them talk
// TCP, UDP and multicast to each other as separate hosts would, without
// touching the machine's own interfaces or ports.
//
// Each namespace is held by a small process of the test's own that dies
// with the test (PR_SET_PDEATHSIG), and the bridge sits in a namespace of
// its own held the same way.  Nothing is named in the machine's namespace
// registry and no link is made in the machine's namespace, so when the
// holders end, for whatever reason (destruction, a crash, SIGKILL), the
// kernel frees the namespaces with their links and bridge: there is
// nothing left to clean up.  The death signal follows the thread that made
// the object, so make it on a thread that outlives it (a test's own thread).
//
// Making namespaces needs root (CAP_SYS_ADMIN) and the ip program; where
// either is missing, unavailable() says why and the test skips.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

class NetNamespaces {
public:
    // count namespaces on one subnet 10.<x>.<y>.0/24, namespace i at host
    // number i + 1.  x and y come from the process id unless given; the
    // networks are private to each object, so any choice is safe.
    explicit NetNamespaces(int count, int x = -1, int y = -1);
    ~NetNamespaces();
    NetNamespaces(const NetNamespaces &) = delete;
    NetNamespaces &operator=(const NetNamespaces &) = delete;

    // "" when the namespaces are up; otherwise why they are not.
    const std::string &unavailable() const { return unavailable_; }
    int count() const { return int(holders_.size()); }
    // A label for namespace i in messages, e.g. "kv1234-0-n1".
    std::string name(int i) const;
    // Namespace i's address on the shared link, e.g. "10.4.210.2".
    std::string address(int i) const;
    // The name of namespace i's link to the bridge (also in the multicast route).
    static const char *linkName() { return "eth0"; }
    // The process holding namespace i: /proc/<pid>/ns/net is the namespace.
    pid_t holder(int i) const { return holders_[size_t(i)]; }

    // Starts a program (argv[0] is its path) inside namespace i, with the
    // caller's environment plus env ("NAME=value" entries), standard input
    // from /dev/null and standard output and error into the given files.
    // The program dies with the test.  Returns its pid, or -1.
    pid_t start(int i, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                 const std::string &stdoutPath, const std::string &stderrPath);
    // argv wrapped so that it runs inside namespace i when executed from
    // here (through nsenter, which execs the program in place: the process
    // is the program's own, for a runner that watches its family).
    std::vector<std::string> inside(int i, const std::vector<std::string> &argv) const;
    // Waits for a started program; its wait status, or -1 when it did not
    // end in time (it is then killed).
    int wait(pid_t pid, double seconds);
    // Runs the ip program inside namespace i (or the bridge's namespace for
    // i == -1); "" on success, else the command and its error output.
    std::string ip(int i, const std::vector<std::string> &args);

private:
    std::string setUp(int count);
    std::string addNode(int i);
    pid_t holderOf(int i) const { return i < 0 ? hub_ : holders_[size_t(i)]; }
    void endPrograms();

    std::string unavailable_;
    std::string label_;
    int x_ = 0, y_ = 0;
    pid_t hub_ = -1;
    std::vector<pid_t> holders_;
    std::vector<pid_t> programs_;
};

} // namespace harness

// Skips the current test when the namespaces could not be made.
#define SKIP_WITHOUT_NETNS(namespaces)                                                                  \
    do {                                                                                                \
        if (!(namespaces).unavailable().empty())                                                        \
            GTEST_SKIP() << "no network namespaces: " << (namespaces).unavailable();                   \
    } while (0)
