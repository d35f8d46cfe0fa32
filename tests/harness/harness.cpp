/*
 * Runs a program under test as a process group of its own, captures its output in a temporary
 * file, and checks that its processes, semaphore sets and shared memory segments disappear. A
 * snapshot taken before the fork separates older IPC objects from new ones, and the set of members
 * seen so far decides which new ones belong to the run. That set grows only when survivors()
 * looks, so the ownership checks call it first. The rest is support for tests: temporary
 * directories, file access, unused keys, scaled time limits, and finding and capturing windows
 * through shell tools.
 */
#include "harness/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps a limit unaffected by changes to the system time. Microseconds preserve
// fractions: 0.25 becomes 250000.
Clock::time_point deadlineAfter(double seconds)
{
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

void pause10ms()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// /proc/sysvipc tables: a header line, then one object per line with its
// identifier in the second column.  Calls row(id, fields after the id).
void readTable(const char *path, const std::function<void(int, std::istringstream &)> &row)
{
    std::ifstream in(path);
    std::string line;
    // Drops the header line. If the file could not be opened, no row is reported.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key;
        int id;
        if (fields >> key >> id)
            row(id, fields);
    }
}

// Process group of a process from /proc/PID/stat; -1 when it is gone, which
// may happen at any moment while the family ends.
pid_t processGroupOf(pid_t pid)
{
    const std::string stat = readProcessFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one: "42 (a) b) S 1 40" yields state S, parent 1, group 40.
    size_t close = stat.rfind(')');
    // Text cut off right after the name would make substr throw, so it counts as a process that is
    // gone.
    if (close == std::string::npos || close + 2 > stat.size())
        return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid, pgrp;
    if (!(rest >> state >> ppid >> pgrp))
        return -1;
    return pgrp;
}

std::vector<pid_t> processesInGroup(pid_t group)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc)
        return found;
    while (struct dirent *entry = readdir(proc)) {
        // Names that are not numbers, such as "self", convert to 0 and are skipped.
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid > 0 && processGroupOf(pid) == group)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

std::string describeLeftovers(const std::vector<pid_t> &processes, const std::set<int> &semaphores,
                              const std::set<int> &segments)
{
    std::ostringstream text;
    for (pid_t pid : processes)
        text << "process " << pid << " still exists\n";
    for (int id : semaphores)
        text << "semaphore set " << id << " still exists\n";
    for (int id : segments)
        text << "shared memory segment " << id << " still exists\n";
    return text.str();
}

// Identifiers in now that are not in before: {3, 8} against {3} gives {8}.
std::set<int> newIds(const std::set<int> &now, const std::set<int> &before)
{
    std::set<int> added;
    for (int id : now)
        if (!before.count(id))
            added.insert(id);
    return added;
}

} // namespace

IpcSnapshot IpcSnapshot::take()
{
    IpcSnapshot snapshot;
    readTable("/proc/sysvipc/sem", [&](int id, std::istringstream &) { snapshot.semaphores.insert(id); });
    readTable("/proc/sysvipc/shm", [&](int id, std::istringstream &fields) {
        // perms size cpid ...
        long perms, size;
        pid_t creator = 0;
        // The shared memory table names the creator's process id, which ownSegments later compares
        // with the members.
        fields >> perms >> size >> creator;
        snapshot.segments.insert(id);
        snapshot.segmentCreators[id] = creator;
    });
    return snapshot;
}

FamilyRun::FamilyRun(const std::vector<std::string> &argv, const std::vector<std::string> &env)
    : before_(IpcSnapshot::take())
{
    // Descendants whose parent ends are handed to this process instead of init, so survivors() can
    // reap them. The setting stays on for the whole test process.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    char pattern[] = "/tmp/kavrel-run-XXXXXX";
    int fd = mkstemp(pattern);
    outputPath_ = pattern;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The group's id is the program's pid, so a negative pid_ in kill and waitpid addresses
        // the whole family and not the test itself.
        setpgid(0, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        for (const std::string &assignment : env)
            putenv(strdup(assignment.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be the path of the program.
        execv(args[0], args.data());
        // Reached only when the exec failed; 127 is the shell's status for a command not found.
        // _exit avoids running the exit handlers copied from the test process.
        _exit(127);
    }
    setpgid(pid_, pid_); // also here, so the group exists before fork returns in both
    members_.insert(pid_);
    close(fd);
}

// A run that is destroyed still going (its test failed) is killed whole,
// which leaves nobody of the family to remove its semaphore sets: they are
// removed here, so that one failure does not leave them on the machine.
FamilyRun::~FamilyRun()
{
    // After a failed fork pid_ is -1, and the negated value would address process 1.
    if (pid_ > 0) {
        survivors(); // every member, so that their sets are known as the run's
        kill(-pid_, SIGKILL);
        // Waits until no child is left in the group, so the members are gone before their
        // semaphore sets are looked up and removed.
        while (waitpid(-pid_, nullptr, 0) > 0) {
        }
        for (int id : ownSemaphores())
            semctl(id, 0, IPC_RMID);
    }
    unlink(outputPath_.c_str());
}

std::string FamilyRun::output() const
{
    std::ifstream in(outputPath_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FamilyRun::waitForOutput(const std::string &text, double seconds) const
{
    auto deadline = deadlineAfter(seconds);
    while (Clock::now() < deadline) {
        if (output().find(text) != std::string::npos)
            return true;
        pause10ms();
    }
    // Looks once more, since the text may have arrived during the last pause; a limit of 0 still
    // gets this one look.
    return output().find(text) != std::string::npos;
}

// Returns the raw wait status, not the exit code: exit(3) gives 768, to be read with WIFEXITED and
// WEXITSTATUS. A negative value means the program was not seen to end in time. The status is kept,
// so later calls return at once.
int FamilyRun::waitExit(double seconds)
{
    auto deadline = deadlineAfter(seconds);
    while (status_ < 0 && Clock::now() < deadline) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_)
            status_ = status;
        else
            pause10ms();
    }
    return status_;
}

void FamilyRun::signal(int sig) const
{
    kill(pid_, sig);
}

void FamilyRun::signalGroup(int sig) const
{
    kill(-pid_, sig);
}

std::vector<pid_t> FamilyRun::survivors()
{
    // Reap family members that ended as our children (the program itself,
    // and orphans reparented to this subreaper).
    int status;
    pid_t reaped;
    // This wait may collect the program itself, whose status can be had only once; it is stored
    // for waitExit. Reaping comes before the scan because an ended but unreaped process is still
    // listed in /proc.
    while ((reaped = waitpid(-pid_, &status, WNOHANG)) > 0)
        if (reaped == pid_)
            status_ = status;
    std::vector<pid_t> found = processesInGroup(pid_);
    // Members are added and not removed here, so objects left by a process that has since ended
    // can still be traced to the run.
    members_.insert(found.begin(), found.end());
    return found;
}

std::set<int> FamilyRun::ownSemaphores()
{
    survivors(); // learn the members that exist now
    std::set<int> own;
    for (int id : newIds(IpcSnapshot::take().semaphores, before_.semaphores)) {
        int family = CAVEipcFamilyOf(id);
        if (family == 0)
            continue; // another program's set, or gone meanwhile
        // A set is counted as the run's when its family id no longer names itself as a family, or
        // when the family's creator was a member. The creator is asked for only while the family
        // still exists.
        bool familyGone = CAVEipcFamilyOf(family) != family;
        if (familyGone || isMember(CAVEipcFamilyCreator(family)))
            own.insert(id);
    }
    return own;
}

std::set<int> FamilyRun::ownSegments()
{
    survivors();
    IpcSnapshot now = IpcSnapshot::take();
    std::set<int> own;
    // Segments need no family lookup, as the snapshot already holds each creator's pid.
    for (int id : newIds(now.segments, before_.segments))
        if (isMember(now.segmentCreators[id]))
            own.insert(id);
    return own;
}

// Polls until nothing of the run is left and returns an empty string, or describes what remains at
// the deadline. The check comes before the clock, so 0 seconds still gives one full look. With
// programMayRemain the program itself is not reported, but its semaphore sets and segments still
// are.
std::string FamilyRun::leftovers(double seconds, bool programMayRemain)
{
    auto deadline = deadlineAfter(seconds);
    for (;;) {
        std::vector<pid_t> processes = survivors();
        if (programMayRemain)
            processes.erase(std::remove(processes.begin(), processes.end(), pid_), processes.end());
        std::set<int> semaphores = ownSemaphores();
        std::set<int> segments = ownSegments();
        if (processes.empty() && semaphores.empty() && segments.empty())
            return "";
        if (Clock::now() >= deadline)
            return describeLeftovers(processes, semaphores, segments);
        pause10ms();
    }
}

TempDir::TempDir()
{
    char pattern[] = "/tmp/kavrel-test-XXXXXX";
    // mkdtemp replaces the X's in place. On failure the path stays empty, which the destructor
    // tests before removing anything.
    path_ = mkdtemp(pattern) ? pattern : "";
}

TempDir::~TempDir()
{
    // In this process: a shell and rm per directory cost more than many a
    // unit test itself.
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readProcessFile(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    // Files in /proc report no usable size, so this reads until the end. An interrupted read is
    // repeated; any other error discards the partial text, which makes processGroupOf return -1.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text.clear(); // the process ended under the read
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The working directory belongs to the whole process, so other threads see the change too. Nested
// objects must end in reverse order to get back to the first directory.
WorkingDirectory::WorkingDirectory(const std::string &path)
{
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) {
        previous_ = cwd;
        entered_ = chdir(path.c_str()) == 0;
    }
}

WorkingDirectory::~WorkingDirectory()
{
    if (entered_ && chdir(previous_.c_str()) != 0)
        perror(previous_.c_str());
}

int unusedSegmentKey()
{
    // Each process starts at its own block of 256 keys: pid 5 starts at 0x4b000500. Pids equal in
    // their low 16 bits share a block, which the probe below allows for.
    static int next = 0x4b000000 + (getpid() & 0xffff) * 256;
    // With size 0 and no flags shmget only looks the key up. ENOENT alone means the key is free;
    // another error, such as denied access, means it is taken.
    while (shmget(next, 0, 0) >= 0 || errno != ENOENT)
        next++;
    // Steps past the returned key, so the next call gives another one even if no segment has been
    // created yet.
    return next++;
}

double timeLimit(double seconds)
{
    const char *scale = getenv("KAVREL_TEST_TIME_SCALE");
    double factor = scale ? atof(scale) : 1.0;
    // The scale can only lengthen a limit: 3 turns 2 seconds into 6, while 0.5 or text that is no
    // number leaves 2.
    return factor >= 1.0 ? seconds * factor : seconds;
}

std::string programPath(const std::string &name)
{
    return std::string(KAVREL_BINARY_DIR) + "/tests/" + name;
}

std::string examplePath(const std::string &name)
{
    return std::string(KAVREL_BINARY_DIR) + "/examples/" + name;
}

std::string shell(const std::string &command)
{
    std::string out;
    // The braces make the redirection cover every command in the list. The exit status is dropped,
    // so a failed command usually shows only as empty output.
    FILE *pipe = popen(("{ " + command + "; } 2>/dev/null").c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

unsigned long findWindow(const std::string &display, const std::string &title, double seconds)
{
    // Counts the pauses but not the time the searches take, so the real wait can be longer. With 0
    // seconds no search is made.
    for (double waited = 0; waited < seconds; waited += 0.1) {
        // The title is a pattern to xdotool and stands in single quotes, so it must not contain
        // one.
        std::string ids = shell("DISPLAY=" + display + " xdotool search --name '" + title + "'");
        if (!ids.empty())
            return std::stoul(ids);
        usleep(100000);
    }
    return 0;
}

unsigned Image::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0xffffffffu;
    // Rows run from the top, three bytes per pixel: with width 4, pixel (1, 2) starts at byte (2 *
    // 4 + 1) * 3 = 27.
    const unsigned char *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
}

// The window's contents as a binary PPM, through ImageMagick.
Image captureWindow(const std::string &display, unsigned long window)
{
    Image image;
    std::string ppm =
        shell("import -display " + display + " -window " + std::to_string(window) + " -depth 8 ppm:-");
    int maxval = 0, consumed = 0;
    // %n stores the header length without adding to the count, so a full match returns 3. A 2 x 1
    // image with header "P6 2 1 255" has consumed = 10, its pixels start at byte 11, and it needs
    // 17 bytes in all.
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &image.width, &image.height, &maxval, &consumed) != 3 ||
        maxval != 255) {
        image.width = image.height = 0;
        return image;
    }
    size_t bytes = static_cast<size_t>(image.width) * image.height * 3;
    size_t start = consumed + 1; // one white-space byte ends the header
    if (ppm.size() < start + bytes) {
        // Sizes of zero mark a failed capture and make pixel() answer 0xffffffff for every
        // position.
        image.width = image.height = 0;
        return image;
    }
    image.rgb.assign(ppm.begin() + start, ppm.begin() + start + bytes);
    return image;
}

} // namespace harness
