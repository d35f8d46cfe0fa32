// kavrel-skew: reads the swap logs of a cluster's nodes and reports how far
// apart the nodes swapped.  Each node's swaps are moved onto the master's
// clock by that node's offset: the largest (master time - local arrival
// time) over its frame data, since a message's delay only ever lowers the
// difference.  Frames are matched by frame number; a frame that some node
// lacks, or that a node logged out of order, is reported as out of step.
//
// A log is input from elsewhere: its size, header and every record are
// checked before use, and a log that fails is named with the reason.
#include "cave/cave.swaplog.layout.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kProgram[] = "kavrel-skew";
constexpr int kMaxNode = 4096;
constexpr size_t kHeaderBytes = sizeof(CAVE_SWAPLOG_HEADER_ST);
constexpr size_t kRecordBytes = sizeof(CAVE_SWAPLOG_RECORD_ST);
constexpr size_t kMaxBytes = kHeaderBytes + size_t(CAVE_SWAPLOG_MAX_RECORDS) * kRecordBytes;

struct Swap {
    int frame;
    double local;
};

struct NodeLog {
    std::string path;
    int node = -1;
    double offset = -INFINITY; // master clock minus local clock
    std::vector<Swap> swaps;   // in the order logged
};

// A log that cannot be used: the message names the file and the reason.
struct BadLog {
    std::string message;
};

BadLog bad(const std::string &path, const std::string &reason)
{
    return BadLog{path + ": " + reason};
}

// The whole file, refused when it is not a regular file or larger than any
// log the framework writes.
std::vector<char> readBounded(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw bad(path, strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw bad(path, "not a regular file");
    }
    std::vector<char> bytes(kMaxBytes + 1);
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            throw bad(path, strerror(error));
        }
        if (n == 0)
            break;
        have += size_t(n);
    }
    close(fd);
    if (have > kMaxBytes)
        throw bad(path, "larger than any swap log (" + std::to_string(kMaxBytes) + " bytes)");
    bytes.resize(have);
    return bytes;
}

void readHeader(const std::vector<char> &bytes, NodeLog &log)
{
    if (bytes.size() < kHeaderBytes)
        throw bad(log.path, "too short for a swap log header");
    CAVE_SWAPLOG_HEADER_ST header;
    memcpy(&header, bytes.data(), kHeaderBytes);
    if (memcmp(header.Magic, CAVE_SWAPLOG_MAGIC, sizeof(header.Magic)) != 0)
        throw bad(log.path, "not a swap log (no swap log mark)");
    if (header.Version != CAVE_SWAPLOG_VERSION)
        throw bad(log.path, "swap log version " + std::to_string(header.Version) + " is not " +
                                std::to_string(CAVE_SWAPLOG_VERSION));
    if (header.Node < 0 || header.Node >= kMaxNode)
        throw bad(log.path, "node number " + std::to_string(header.Node) + " out of range");
    log.node = header.Node;
    if ((bytes.size() - kHeaderBytes) % kRecordBytes != 0)
        throw bad(log.path, "truncated: " + std::to_string((bytes.size() - kHeaderBytes) % kRecordBytes) +
                                " bytes after the last whole record");
}

void readRecord(const CAVE_SWAPLOG_RECORD_ST &r, size_t index, NodeLog &log)
{
    std::string where = "record " + std::to_string(index) + ": ";
    if (!std::isfinite(r.Time) || !std::isfinite(r.Local))
        throw bad(log.path, where + "a time that is not a number");
    if (r.Kind == CAVE_SWAPLOG_FRAMEDATA) {
        log.offset = std::max(log.offset, r.Time - r.Local);
    } else if (r.Kind == CAVE_SWAPLOG_SWAP) {
        if (r.Frame < 0)
            throw bad(log.path, where + "negative frame number " + std::to_string(r.Frame));
        log.swaps.push_back(Swap{r.Frame, r.Time});
    } else {
        throw bad(log.path, where + "unknown kind " + std::to_string(r.Kind));
    }
}

NodeLog readLog(const std::string &path)
{
    NodeLog log;
    log.path = path;
    std::vector<char> bytes = readBounded(path);
    readHeader(bytes, log);
    size_t count = (bytes.size() - kHeaderBytes) / kRecordBytes;
    for (size_t i = 0; i < count; i++) {
        CAVE_SWAPLOG_RECORD_ST r;
        memcpy(&r, bytes.data() + kHeaderBytes + i * kRecordBytes, kRecordBytes);
        readRecord(r, i, log);
    }
    if (log.swaps.empty())
        throw bad(path, "no swaps logged");
    if (!std::isfinite(log.offset))
        throw bad(path, "no frame data logged, so its clock cannot be matched to the master's");
    return log;
}

// The logs named on the command line; a directory stands for its
// "swaps.node*" files.
std::vector<std::string> logPaths(int argc, char **argv)
{
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0 || !S_ISDIR(st.st_mode)) {
            paths.push_back(argv[i]);
            continue;
        }
        DIR *dir = opendir(argv[i]);
        if (!dir)
            throw bad(argv[i], strerror(errno));
        std::vector<std::string> found;
        while (struct dirent *entry = readdir(dir))
            if (strncmp(entry->d_name, "swaps.node", 10) == 0)
                found.push_back(std::string(argv[i]) + "/" + entry->d_name);
        closedir(dir);
        if (found.empty())
            throw bad(argv[i], "no swaps.node* files in the directory");
        std::sort(found.begin(), found.end());
        paths.insert(paths.end(), found.begin(), found.end());
    }
    return paths;
}

struct Report {
    std::vector<std::string> outOfStep;
    std::vector<double> skews; // microseconds, one per frame all nodes swapped
    double maxSkew = -1;
    int maxFrame = -1, firstNode = -1, lastNode = -1;
    int lowFrame = 0, highFrame = 0;
};

// Each node's frames must rise in log order; a frame that does not is out of
// step.  It still counts where its number was not seen before, since the
// swap happened, only late.  Returns the node's swaps on the master's clock.
std::map<int, double> agreedSwaps(const NodeLog &log, Report &report)
{
    std::map<int, double> swaps;
    int previous = -1;
    for (const Swap &s : log.swaps) {
        if (s.frame <= previous)
            report.outOfStep.push_back("node " + std::to_string(log.node) + " frame " + std::to_string(s.frame) +
                                       " after frame " + std::to_string(previous));
        previous = std::max(previous, s.frame);
        swaps.emplace(s.frame, s.local + log.offset);
    }
    return swaps;
}

// One frame: a node without it is out of step; on a frame all nodes swapped,
// the skew is the time from the first node's swap to the last one's.
void compareFrame(int frame, const std::vector<NodeLog> &logs, const std::vector<std::map<int, double>> &swaps,
                  Report &report)
{
    size_t first = 0, last = 0;
    bool onAll = true;
    for (size_t n = 0; n < logs.size(); n++) {
        if (!swaps[n].count(frame)) {
            report.outOfStep.push_back("node " + std::to_string(logs[n].node) + " frame " + std::to_string(frame) +
                                       " missing");
            onAll = false;
            continue;
        }
        double t = swaps[n].at(frame);
        if (!swaps[first].count(frame) || t < swaps[first].at(frame))
            first = n;
        if (!swaps[last].count(frame) || t > swaps[last].at(frame))
            last = n;
    }
    if (!onAll)
        return;
    double skew = (swaps[last].at(frame) - swaps[first].at(frame)) * 1e6;
    report.skews.push_back(skew);
    if (skew > report.maxSkew) {
        report.maxSkew = skew;
        report.maxFrame = frame;
        report.firstNode = logs[first].node;
        report.lastNode = logs[last].node;
    }
}

// Compares the frames between the latest first frame and the earliest last
// frame of all nodes: nodes join and leave the loop at slightly different
// frames, and frames outside that range say nothing about lock-step.
Report compare(const std::vector<NodeLog> &logs)
{
    Report report;
    std::vector<std::map<int, double>> swaps;
    for (const NodeLog &log : logs)
        swaps.push_back(agreedSwaps(log, report));
    report.lowFrame = 0;
    report.highFrame = INT32_MAX;
    for (const auto &s : swaps) {
        report.lowFrame = std::max(report.lowFrame, s.begin()->first);
        report.highFrame = std::min(report.highFrame, s.rbegin()->first);
    }
    std::vector<int> frames;
    for (const auto &s : swaps)
        for (const auto &entry : s)
            if (entry.first >= report.lowFrame && entry.first <= report.highFrame)
                frames.push_back(entry.first);
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    for (int frame : frames)
        compareFrame(frame, logs, swaps, report);
    return report;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print(const std::vector<NodeLog> &logs, const Report &report)
{
    printf("nodes:");
    for (const NodeLog &log : logs)
        printf(" %d", log.node);
    printf("\nframes compared: %zu (frames %d to %d)\n", report.skews.size(), report.lowFrame, report.highFrame);
    if (!report.skews.empty()) {
        printf("skew median: %.0f us\n", median(report.skews));
        printf("skew max: %.0f us at frame %d (first node %d, last node %d)\n", report.maxSkew, report.maxFrame,
               report.firstNode, report.lastNode);
    }
    for (const std::string &line : report.outOfStep)
        printf("out of step: %s\n", line.c_str());
}

std::vector<NodeLog> readLogs(int argc, char **argv)
{
    std::vector<NodeLog> logs;
    std::map<int, std::string> byNode;
    for (const std::string &path : logPaths(argc, argv)) {
        logs.push_back(readLog(path));
        auto [it, isNew] = byNode.emplace(logs.back().node, path);
        if (!isNew)
            throw bad(path, "node " + std::to_string(it->first) + " was also logged in " + it->second);
    }
    if (logs.size() < 2)
        throw BadLog{"the logs of two nodes or more are needed"};
    return logs;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOG-OR-DIRECTORY...\n", kProgram);
        return 1;
    }
    try {
        std::vector<NodeLog> logs = readLogs(argc, argv);
        Report report = compare(logs);
        print(logs, report);
        return report.outOfStep.empty() ? 0 : 2;
    } catch (const BadLog &e) {
        fprintf(stderr, "%s: %s\n", kProgram, e.message.c_str());
        return 1;
    }
}
