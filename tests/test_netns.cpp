// The network-namespace harness: programs in different namespaces reach
// each other over the bridge by TCP, UDP and multicast, and no namespace
// outlives the harness or the test process.
#include "harness/child.h"
#include "harness/harness.h"
#include "harness/netns.h"

#include <gtest/gtest.h>

#include <csignal>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A file that can't be opened reads as an empty string, so a caller can poll an output file before
// the program has created it.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The argument lists and the expected report are templates: the test fills in the addresses
// through withAddresses() once the namespaces exist.
struct Exchange {
    const char *name;
    std::vector<std::string> receiver; // arguments of the probe in namespace 1
    std::vector<std::string> sender;   // in namespace 0; "@1" stands for namespace 1's address
    std::string received;              // the receiver's report, "@0" for namespace 0's address
    std::string senderSays;
};

// Only the TCP sender gets a reply to print; the two datagram senders must print nothing. The
// multicast sender names the group instead of "@1", so delivery depends on the receiver having
// joined it.
const Exchange kExchanges[] = {
    {"tcp", {"tcp-listen", "5001"}, {"tcp-send", "@1", "5001", "hello-tcp"}, "got hello-tcp from @0\n",
     "answer ack\n"},
    {"udp", {"udp-recv", "5002"}, {"udp-send", "@1", "5002", "hello-udp"}, "got hello-udp from @0\n", ""},
    {"multicast", {"udp-recv", "5003", "239.7.7.7"}, {"udp-send", "239.7.7.7", "5003", "hello-group"},
     "got hello-group from @0\n", ""},
};

// Replaces every "@i" with the address of namespace i. Two characters are replaced each time, so
// the index must be a single digit. The inner loop ends because an address contains no "@".
std::string withAddresses(std::string text, const harness::NetNamespaces &ns)
{
    for (int i = 0; i < ns.count(); i++)
        for (size_t at; (at = text.find("@" + std::to_string(i))) != std::string::npos;)
            text.replace(at, 2, ns.address(i));
    return text;
}

std::vector<std::string> probe(const std::vector<std::string> &args, const harness::NetNamespaces &ns)
{
    std::vector<std::string> argv = {harness::programPath("netprobe")};
    for (const std::string &a : args)
        argv.push_back(withAddresses(a, ns));
    return argv;
}

// GoogleTest finds this overload by argument-dependent lookup and shows a parameter by its name.
void PrintTo(const Exchange &e, std::ostream *os)
{
    *os << e.name;
}

class NamespaceLink : public ::testing::TestWithParam<Exchange> {};

TEST_P(NamespaceLink, CarriesTrafficBetweenNamespaces)
{
    const Exchange &e = GetParam();
    harness::NetNamespaces ns(2);
    SKIP_WITHOUT_NETNS(ns);
    harness::TempDir dir;
    const std::string out = dir.path() + "/", err = dir.path() + "/";
    pid_t receiver = ns.start(1, probe(e.receiver, ns), {}, out + "r.out", err + "r.err");
    ASSERT_GT(receiver, 0);
    // The sender may start only once the receiver says it is ready: an earlier TCP connect would
    // be refused and an earlier datagram lost.
    ASSERT_TRUE(harness::eventually([&] { return readFile(out + "r.out") == "ready\n"; }, 10))
        << readFile(err + "r.err");
    pid_t sender = ns.start(0, probe(e.sender, ns), {}, out + "s.out", err + "s.err");
    ASSERT_GT(sender, 0);
    int senderStatus = ns.wait(sender, 20);
    int receiverStatus = ns.wait(receiver, 20);
    EXPECT_EQ(senderStatus, 0) << readFile(err + "s.err");
    EXPECT_EQ(receiverStatus, 0) << readFile(err + "r.err");
    // Comparing the whole output also rules out a second message, and the expanded "@0" checks
    // that the traffic arrives with namespace 0's own source address.
    EXPECT_EQ(readFile(out + "r.out"), "ready\n" + withAddresses(e.received, ns));
    EXPECT_EQ(readFile(out + "s.out"), e.senderSays);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamespaceLink, ::testing::ValuesIn(kExchanges),
                         [](const auto &info) { return std::string(info.param.name); });

// A program started in a namespace sees that namespace's network: its own
// address on the link and the multicast route, and no other address.
TEST(NetNamespaces, ProgramsRunInTheirNamespace)
{
    harness::NetNamespaces ns(3, 10, 20);
    SKIP_WITHOUT_NETNS(ns);
    harness::TempDir dir;
    for (int i = 0; i < ns.count(); i++) {
        SCOPED_TRACE(ns.name(i));
        pid_t pid = ns.start(i, {"/bin/sh", "-c", "ip -o -4 addr show; ip route show; echo $PROBE_VAR"},
                             {"PROBE_VAR=value" + std::to_string(i)}, dir.path() + "/out", dir.path() + "/err");
        // Each round reuses the same two output files, so the program has to end before its output
        // is read and the next one starts.
        ASSERT_EQ(ns.wait(pid, 10), 0) << readFile(dir.path() + "/err");
        std::string seen = readFile(dir.path() + "/out");
        EXPECT_NE(seen.find("inet " + ns.address(i) + "/24"), std::string::npos) << seen;
        EXPECT_NE(seen.find("224.0.0.0/4 dev eth0"), std::string::npos) << seen;
        EXPECT_NE(seen.find("value" + std::to_string(i) + "\n"), std::string::npos) << seen;
        for (int other = 0; other < ns.count(); other++) {
            if (other != i) {
                EXPECT_EQ(seen.find(ns.address(other) + "/"), std::string::npos) << seen;
            }
        }
    }
    // The constructor's 10 and 20 are the middle octets, and the last octet is the index plus one:
    // index 2 gives 3.
    EXPECT_EQ(ns.address(2), "10.10.20.3");
}

// Without the right to make namespaces the harness says why, and makes
// nothing: a test can skip with that reason instead of failing.
TEST(NetNamespaces, SaysWhyWhenNotPermitted)
{
    struct Case {
        const char *name;
        void (*dropRights)();
        const char *reason;
    } cases[] = {
        {"not root", [] { (void)!setresuid(65534, 65534, 65534); }, "needs root (effective user 65534)"},
        {"root without CAP_SYS_ADMIN",
         [] {
             // Version 3 of the capability interface passes two 32-bit data elements, hence the
             // array of two; pid 0 means the calling thread.
             __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
             __user_cap_data_struct data[2]{};
             syscall(SYS_capget, &header, data);
             // Clearing one effective bit keeps the user id at 0, so this case gets past the root
             // check and fails in unshare itself.
             data[0].effective &= ~(1u << CAP_SYS_ADMIN);
             syscall(SYS_capset, &header, data);
         },
         "unshare(CLONE_NEWNET): Operation not permitted"},
    };
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping rights needs root to start with";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rights are dropped in a child process, because the test process needs to stay root for
        // the next case and the other tests.
        harness::ChildRun run = harness::runInChild([&](const harness::Report &report) {
            c.dropRights();
            harness::NetNamespaces ns(2);
            report(ns.unavailable() + "|" + std::to_string(ns.count()));
        });
        ASSERT_TRUE(run.completed()) << run.failure();
        EXPECT_NE(run.result.find(c.reason), std::string::npos) << run.result;
        // The report reads "reason|count", so "|0" at its end means that no namespace was made.
        EXPECT_EQ(run.result.substr(run.result.find('|')), "|0") << run.result;
    }
}

// Namespace identities (inode numbers) that some process on the machine is in.
std::set<ino_t> namespacesInUse()
{
    std::set<ino_t> inUse;
    DIR *proc = opendir("/proc");
    if (!proc)
        return inUse;
    while (struct dirent *entry = readdir(proc)) {
        struct stat st;
        std::string path = std::string("/proc/") + entry->d_name + "/ns/net";
        // Only numeric entries are processes. One that ends between readdir and stat fails the
        // stat and is left out.
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && stat(path.c_str(), &st) == 0)
            inUse.insert(st.st_ino);
    }
    closedir(proc);
    return inUse;
}

// Returns 0 when the process is gone or its entry can't be read.
ino_t namespaceOf(pid_t pid)
{
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool noneInUse(const std::set<ino_t> &ours)
{
    std::set<ino_t> inUse = namespacesInUse();
    for (ino_t ino : ours)
        if (inUse.count(ino))
            return false;
    return true;
}

// The namespaces of an object and of a program left running in one of them.
std::set<ino_t> namespacesOf(harness::NetNamespaces &ns)
{
    std::set<ino_t> ours;
    for (int i = 0; i < ns.count(); i++)
        ours.insert(namespaceOf(ns.holder(i)));
    return ours;
}

// Records the inode numbers while the namespaces exist, lets the inner scope destroy the harness,
// then looks for any process still in one of them.
TEST(NetNamespaces, NothingRemainsAfterDestruction)
{
    std::set<ino_t> ours;
    {
        harness::NetNamespaces ns(3);
        SKIP_WITHOUT_NETNS(ns);
        ours = namespacesOf(ns);
        // The set merges equal inode numbers, so a size of 3 shows that the namespaces are
        // distinct.
        ASSERT_EQ(ours.size(), 3u);
        ASSERT_FALSE(ours.count(namespaceOf(getpid())));
        pid_t sleeper = ns.start(2, {"/bin/sleep", "60"}, {}, "/dev/null", "/dev/null");
        // Waits until the sleeper is really inside the namespace; otherwise the destructor might
        // not be tested against a running program.
        ASSERT_TRUE(harness::eventually([&] { return namespaceOf(sleeper) == namespaceOf(ns.holder(2)); }));
    }
    EXPECT_TRUE(harness::eventually([&] { return noneInUse(ours); }));
}

// A test process killed outright takes its namespaces and the programs in
// them along.
TEST(NetNamespaces, NothingOutlivesAKilledTest)
{
    harness::ChildRun run = harness::runInChild([](const harness::Report &report) {
        harness::NetNamespaces ns(2);
        if (!ns.unavailable().empty()) {
            // A skip inside the child would not reach the parent's test result, so the reason
            // travels in the report and the parent skips.
            report("SKIP " + ns.unavailable());
            _exit(0);
        }
        pid_t sleeper = ns.start(1, {"/bin/sleep", "60"}, {}, "/dev/null", "/dev/null");
        harness::eventually([&] { return namespaceOf(sleeper) == namespaceOf(ns.holder(1)); });
        std::ostringstream text;
        for (ino_t ino : namespacesOf(ns))
            text << ino << " ";
        // The report looks like "4026532201 4026532264 sleeper 815": inode numbers, a word, then
        // the sleeper's pid.
        text << "sleeper " << sleeper;
        report(text.str());
        // SIGKILL can't be caught, so no destructor or handler runs here and the cleanup can't
        // depend on either. The report has to be sent before this.
        raise(SIGKILL);
    });
    ASSERT_TRUE(run.handedOver) << run.failure();
    if (run.result.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << run.result;
    // Checked after the skip, since a skipping child exits normally instead of dying by a signal.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.failure();
    std::istringstream text(run.result);
    std::set<ino_t> ours;
    for (ino_t ino; text >> ino;)
        ours.insert(ino);
    // Reading "sleeper" as a number ended the loop and set the fail bit; without clearing it, the
    // word and the pid could not be read.
    text.clear();
    std::string word;
    pid_t sleeper = 0;
    text >> word >> sleeper;
    ASSERT_EQ(ours.size(), 2u) << run.result;
    EXPECT_TRUE(harness::eventually([&] { return noneInUse(ours); })) << run.result;
    // Signal 0 delivers nothing and only tests whether the pid exists, so this waits until the
    // sleeper is gone and reaped.
    EXPECT_TRUE(harness::eventually([&] { return kill(sleeper, 0) != 0; })) << run.result;
}

} // namespace
