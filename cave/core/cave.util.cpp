// Small utilities of the framework: printing, opening regular files, text
// for messages, checks of outside input, signal handlers, sleeping,
// identifiers, CAVESetOption and the fatal end.
#include "cave/cave.util.h"
#include "cave/cave.options.h"
#include "cave/cave.root.h"
#include "cave/cave.simrecord.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *CAVEVersion = "CAVE Runtime Multi-process Version 3.1.1 - Compiled " __DATE__;


namespace {

bool isSimulatorOption(int code)
{
    return (code >= CAVE_SIM_DRAWWAND && code <= CAVE_SIM_VIEWMODE) || code == CAVE_SIM_SPARE;
}

// The field of the simulator display record an option code writes.
int *simulatorOptionField(CAVE_SIM_ST *sim, int code)
{
    switch (code) {
    case CAVE_SIM_DRAWWAND:
        return &sim->ShowWand;
    case CAVE_SIM_DRAWOUTLINE:
        return &sim->Outline;
    case CAVE_SIM_DRAWUSER:
        return &sim->ShowUser;
    case CAVE_SIM_DRAWTIMING:
        return &sim->Timing;
    case CAVE_SIM_VIEWMODE:
        return &sim->Mode;
    default:
        return &sim->Spare;
    }
}

int vprintFlushed(FILE *stream, const char *fmt, va_list ap)
{
    int n = vfprintf(stream, fmt, ap);
    fflush(stream);
    return n;
}

} // namespace

int CAVEPrintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintFlushed(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int CAVEFPrintf(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintFlushed(stream, fmt, ap);
    va_end(ap);
    return n;
}

void CAVEPerror(const char *prefix)
{
    int saved = errno;
    CAVEFPrintf(stderr, "%s: %s\n", prefix, strerror(saved));
    errno = saved;
}

int CAVEWriteAll(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 1;
}

namespace {

constexpr char kNotRegular[] = "not a regular file";

// Why a path that would not open is refused: a FIFO without a reader
// fails a non-blocking open for writing with ENXIO, which says less than
// what the path is.
const char *openFailure(const char *path, int error)
{
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return kNotRegular;
    return strerror(error);
}

} // namespace

int CAVEOpenRegular(const char *path, int flags, const char **why)
{
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = openFailure(path, errno);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *why = kNotRegular;
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void CAVEEscapeText(const char *text, char *out, size_t size)
{
    size_t used = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        char escaped[5];
        if (*c == '\\')
            snprintf(escaped, sizeof escaped, "\\\\");
        else if (*c < 0x20 || *c >= 0x7f)
            snprintf(escaped, sizeof escaped, "\\x%02x", *c);
        else
            snprintf(escaped, sizeof escaped, "%c", *c);
        size_t length = strlen(escaped);
        if (used + length + 1 > size)
            break;
        memcpy(out + used, escaped, length);
        used += length;
    }
    out[used] = '\0';
}

int CAVESensorPoseFinite(const CAVE_SENSOR_ST *sensor)
{
    const float pose[] = {sensor->X, sensor->Y, sensor->Z, sensor->Azimuth, sensor->Elevation, sensor->Roll};
    for (float value : pose)
        if (!std::isfinite(value))
            return 0;
    return 1;
}

const char *CAVEControllerFault(const CAVE_CONTROLLER_ST *controller)
{
    auto inRecord = [](int32_t count) { return count >= 0 && count <= CAVE_CONTROLLER_ENTRIES; };
    if (!inRecord(controller->NumButtons) || !inRecord(controller->NumValuators))
        return "controller counts lie outside the record";
    for (float valuator : controller->Valuator)
        if (!std::isfinite(valuator))
            return "a controller valuator is not finite";
    return nullptr;
}

void CAVEInstallSignalHandler(int sig, void (*handler)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void CAVETerminate(int status)
{
    // The application process owns the family: when it ends, so does the
    // family, even on a fatal error that skips every exit handler.
    if (CAVEApplicationPid && getpid() == CAVEApplicationPid)
        CAVEEndFamily();
    _exit(status);
}

void CAVEUSleep(int microseconds)
{
    if (microseconds > 0)
        usleep(static_cast<useconds_t>(microseconds));
}

void CAVESleep(float seconds)
{
    int whole = static_cast<int>(seconds); // the fraction is dropped
    if (whole > 0)
        sleep(static_cast<unsigned>(whole));
}

int CAVENewID(void)
{
    static int lastID = 0; // a forked child continues from its parent's value
    return ++lastID;
}

int CAVEProcessID(void)
{
    return static_cast<int>(getpid());
}

int CAVEThreadID(void)
{
    return 1;
}

void CAVEIsolateProcessor(const char *cpu)
{
    CAVEPrintf("CAVE Warning (CAVEIsolateProcessor(%s): CPU isolation not supported in this library "
               "version\n",
               cpu ? cpu : "");
}

void CAVESetOption(int code, int value)
{
    int word = CAVEOptionSlot(code);
    if (word >= 0) {
        CAVEOptions[word] = value;
        return;
    }
    // The simulator options write the simulator display record, which
    // CAVEConfigure creates; before it exists the value has nowhere to go.
    if (isSimulatorOption(code)) {
        if (CAVEptr && CAVEptr->Sim)
            *simulatorOptionField(CAVEptr->Sim, code) = value;
        return;
    }
    CAVEFPrintf(stderr, "CAVE ERROR (CAVESetOption): Invalid option %d\n", code);
}
