// The display benchmarks' shared pieces.
#include "bench/common/plain_window.h"
#include "cave/cave.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

pid_t xvfbPid = 0;

void stopXvfb()
{
    // Clearing the pid afterwards makes a second call harmless; 0 means this program started no
    // server.
    if (xvfbPid > 0) {
        kill(xvfbPid, SIGTERM);
        waitpid(xvfbPid, nullptr, 0);
        xvfbPid = 0;
    }
}

} // namespace

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void silenceOutput()
{
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    close(devNull);
}

char **simulatorWindowRoom()
{
    // Static, because the caller gets pointers into this array; the null pointer marks its end.
    static char *lines[] = {const_cast<char *>("walls simulator"),
                            const_cast<char *>("walldisplay simulator - window 1024x768+0+0"),
                            const_cast<char *>("walleyes simulator left"), nullptr};
    return lines;
}

double frameworkFramesPerSecond(double seconds)
{
    CAVESleep(0.5f);
    int firstFrame = CAVEGetFrameNumber();
    float start = CAVEGetTime();
    CAVESleep(static_cast<float>(seconds));
    return (CAVEGetFrameNumber() - firstFrame) / static_cast<double>(CAVEGetTime() - start);
}

// An existing DISPLAY is taken as it is, without trying to connect. Otherwise the first number
// from 95 to 119 without a socket file is used, and only that one is tried: if its server does not
// come up, the result is false.
bool ensureDisplay()
{
    if (getenv("DISPLAY"))
        return true;
    for (int number = 95; number < 120; number++) {
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        if (access(socket.c_str(), F_OK) == 0)
            continue;
        std::string name = ":" + std::to_string(number);
        xvfbPid = fork();
        if (xvfbPid == 0) {
            // The setting survives the exec, so the server is told to end even when the benchmark
            // dies without running its exit handlers.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                  "-noreset", static_cast<char *>(nullptr));
            // Reached only when the exec fails. The child must not return into the benchmark's
            // code or run its exit handlers.
            _exit(127);
        }
        // The socket file appears once the server is listening; 100 tries of 50 ms wait at most
        // about five seconds.
        for (int tries = 0; tries < 100 && access(socket.c_str(), F_OK) != 0; tries++)
            usleep(50000);
        setenv("DISPLAY", name.c_str(), 1);
        atexit(stopXvfb);
        return access(socket.c_str(), F_OK) == 0;
    }
    return false;
}

struct PlainWindow::Handles {
    Display *display = nullptr;
    XVisualInfo *visual = nullptr;
    Colormap colormap = 0;
    Window window = 0;
    GLXContext context = nullptr;
};

// Returns early when a step fails, leaving the later handles null. The destructor relies on that
// to release only what was made.
PlainWindow::PlainWindow(int width, int height) : handles_(new Handles)
{
    Handles &h = *handles_;
    h.display = XOpenDisplay(nullptr);
    if (!h.display)
        return;
    // A size of 1 asks for at least one bit of that channel; None ends the list.
    int attributes[] = {GLX_RGBA,         GLX_DOUBLEBUFFER, GLX_RED_SIZE,   1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1,
                        GLX_ALPHA_SIZE, 1, GLX_DEPTH_SIZE, 1, None};
    h.visual = glXChooseVisual(h.display, DefaultScreen(h.display), attributes);
    if (!h.visual)
        return;
    Window root = RootWindow(h.display, h.visual->screen);
    XSetWindowAttributes windowAttributes{};
    h.colormap = windowAttributes.colormap = XCreateColormap(h.display, root, h.visual->visual, AllocNone);
    // Without this mask the server would not report the mapping, and the wait below would never
    // end.
    windowAttributes.event_mask = StructureNotifyMask;
    h.window = XCreateWindow(h.display, root, 0, 0, width, height, 0, h.visual->depth, InputOutput, h.visual->visual,
                             CWColormap | CWEventMask, &windowAttributes);
    XMapWindow(h.display, h.window);
    XEvent event;
    // What is drawn before the window is mapped may be lost, so the context is made only after the
    // MapNotify event.
    do
        XNextEvent(h.display, &event);
    while (event.type != MapNotify);
    h.context = glXCreateContext(h.display, h.visual, nullptr, True);
    if (h.context)
        glXMakeCurrent(h.display, h.window, h.context);
}

PlainWindow::~PlainWindow()
{
    Handles &h = *handles_;
    if (h.context) {
        // The context is released from this thread first, as a context still current is not
        // destroyed until it stops being so. The rest goes in reverse order of creation, with the
        // display connection last because the other calls need it.
        glXMakeCurrent(h.display, None, nullptr);
        glXDestroyContext(h.display, h.context);
    }
    if (h.window)
        XDestroyWindow(h.display, h.window);
    if (h.colormap)
        XFreeColormap(h.display, h.colormap);
    if (h.visual)
        XFree(h.visual);
    if (h.display)
        XCloseDisplay(h.display);
    delete handles_;
}

bool PlainWindow::open() const
{
    // The context is created last, so it is non-null only if the display and the visual were
    // obtained too.
    return handles_->context != nullptr;
}

void PlainWindow::swap()
{
    glXSwapBuffers(handles_->display, handles_->window);
}

double plainFramesPerSecond(int width, int height, double seconds, const std::function<void()> &prepare,
                            const std::function<void()> &frame)
{
    PlainWindow window(width, height);
    if (!window.open())
        return 0.0;
    prepare();
    auto drawAndSwap = [&] {
        frame();
        window.swap();
    };
    for (int i = 0; i < 5; i++)
        drawAndSwap();
    // Lets the warm-up frames finish before the clock starts, so that none of their work falls
    // into the measured time.
    glFinish();
    long frames = 0;
    auto start = std::chrono::steady_clock::now();
    while (secondsSince(start) < seconds) {
        drawAndSwap();
        frames++;
    }
    // Frames still in the queue are completed before the final clock reading; otherwise the rate
    // would count frames not yet drawn.
    glFinish();
    return static_cast<double>(frames) / secondsSince(start);
}

// The child sends its result as the raw bytes of one double through a pipe. The parent reads a
// single value, so only the first report counts, and a child that ends without reporting yields 0.
double measureInChild(const std::function<void(const std::function<void(double)> &report)> &measure)
{
    int fds[2];
    if (pipe(fds) != 0)
        return 0.0;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        measure([&](double value) {
            ssize_t written = write(fds[1], &value, sizeof value);
            (void)written;
        });
        // Skips the exit handlers inherited from the parent: with exit(), stopXvfb would end the
        // server that the parent still uses. Stdio buffers copied by the fork are not written
        // twice either.
        _exit(0);
    }
    // The parent's copy of the write end has to go, or the read below would wait forever for a
    // child that never reports.
    close(fds[1]);
    double value = 0.0;
    if (read(fds[0], &value, sizeof value) != sizeof value)
        value = 0.0;
    close(fds[0]);
    // Reaps the child, so the next measurement does not start while this one is still shutting
    // down.
    waitpid(pid, nullptr, 0);
    return value;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Takes the upper middle value for an even count, and 0 for an empty list.
    return values.empty() ? 0.0 : values[values.size() / 2];
}

} // namespace bench
