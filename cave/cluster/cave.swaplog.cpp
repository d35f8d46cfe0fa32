// Per-node swap current.  The state is one process's own: only a node's master
// display process opens the log, so nothing here is shared or locked.  The
// buffer is static so that recording a frame never allocates, and it is
// written with write() alone so that a flush is safe at any exit.
#include "cave/cave.swaplog.h"

#include "cave/cave.util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 64 records: about half a second of frames, the most a crash can lose.
constexpr int kBufferRecords = 64;

struct SwapLog {
    int fd = -1;
    pid_t owner = 0;          // the process that opened the log; a forked child never writes it
    int buffered = 0;
    uint32_t written = 0;     // records handed to the file, for the size bound
    bool full = false;
    char path[512] = "";
    CAVE_SWAPLOG_RECORD_ST buffer[kBufferRecords];
};

SwapLog current;
bool exitFlushRegistered = false;

void warn(const char *what, int error)
{
    CAVEFPrintf(stderr, "CAVE WARNING: swap log %s: %s\n", current.path, error ? strerror(error) : what);
}

bool logIsMine()
{
    return current.fd >= 0 && current.owner == getpid();
}

void flush()
{
    if (!logIsMine() || current.buffered == 0)
        return;
    if (!CAVEWriteAll(current.fd, current.buffer, sizeof(current.buffer[0]) * static_cast<size_t>(current.buffered))) {
        warn(nullptr, errno);
        close(current.fd);
        current.fd = -1;
    }
    current.buffered = 0;
}

void append(uint32_t kind, int32_t frame, double time, double local)
{
    if (!logIsMine())
        return;
    if (current.written >= CAVE_SWAPLOG_MAX_RECORDS) {
        if (!current.full)
            warn("size limit reached, later frames are not recorded", 0);
        current.full = true;
        return;
    }
    current.buffer[current.buffered++] = CAVE_SWAPLOG_RECORD_ST{kind, frame, time, local};
    current.written++;
    if (current.buffered == kBufferRecords)
        flush();
}

// The directory named by CAVE_SWAPLOG, opened as a directory, or -1 when the
// log is off (unset) or the name is not a directory (with a message).
int openLogDirectory(int nodeID)
{
    const char *dir = getenv("CAVE_SWAPLOG");
    if (!dir || !*dir)
        return -1;
    snprintf(current.path, sizeof(current.path), "%s/swaps.node%d", dir, nodeID);
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        CAVEFPrintf(stderr, "CAVE WARNING: swap log directory %s (CAVE_SWAPLOG): %s\n", dir, strerror(errno));
    return dirfd;
}

} // namespace

void CAVESwapLogOpen(int nodeID)
{
    if (current.fd >= 0)
        CAVESwapLogClose();
    int dirfd = openLogDirectory(nodeID);
    if (dirfd < 0)
        return;
    char name[32];
    snprintf(name, sizeof(name), "swaps.node%d", nodeID);
    // A new file only: an existing file or link under that name may belong
    // to someone else or point anywhere, so it is left alone.
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int error = errno;
    close(dirfd);
    if (fd < 0) {
        warn(error == EEXIST ? "the file exists already, no swap log is written" : nullptr,
             error == EEXIST ? 0 : error);
        return;
    }
    current.fd = fd;
    current.owner = getpid();
    current.buffered = 0;
    current.written = 0;
    current.full = false;
    CAVE_SWAPLOG_HEADER_ST header{};
    memcpy(header.Magic, CAVE_SWAPLOG_MAGIC, sizeof(header.Magic));
    header.Version = CAVE_SWAPLOG_VERSION;
    header.Node = nodeID;
    if (!CAVEWriteAll(current.fd, &header, sizeof(header))) {
        warn(nullptr, errno);
        close(current.fd);
        current.fd = -1;
        return;
    }
    if (!exitFlushRegistered) {
        atexit(flush);
        exitFlushRegistered = true;
    }
}

void CAVESwapLogFrameData(float masterTime, double localTime)
{
    append(CAVE_SWAPLOG_FRAMEDATA, 0, masterTime, localTime);
}

void CAVESwapLogSwap(int frame, double localTime)
{
    append(CAVE_SWAPLOG_SWAP, frame, localTime, 0.0);
}

void CAVESwapLogClose(void)
{
    if (!logIsMine()) {
        current.fd = -1; // a forked child's copy: the parent still owns the file
        return;
    }
    flush();
    if (current.fd >= 0 && close(current.fd) != 0)
        warn(nullptr, errno);
    current.fd = -1;
}
