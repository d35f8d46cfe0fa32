// The X and GLX side of harness::GLContext, and reading pixels back.  This
// file must not include gtest: X11 defines macros (None, Bool) that break it.
#include "harness/glcontext.h"

#include <cstring>
#include <dlfcn.h>
#include <link.h>

#include <GL/glx.h>
#include <X11/Xlib.h>

namespace harness {

struct GLContext::Handles {
    Display *display = nullptr;
    XVisualInfo *visual = nullptr;
    Colormap colormap = 0;
    Window window = 0;
    GLXContext context = nullptr;

    // Releases whatever was opened, in reverse order; harmless twice.
    void close()
    {
        if (context) {
            glXMakeCurrent(display, None, nullptr);
            glXDestroyContext(display, context);
            context = nullptr;
        }
        if (window) {
            XDestroyWindow(display, window);
            window = 0;
        }
        if (colormap) {
            XFreeColormap(display, colormap);
            colormap = 0;
        }
        if (visual) {
            XFree(visual);
            visual = nullptr;
        }
        if (display) {
            XCloseDisplay(display);
            display = nullptr;
        }
    }
    ~Handles() { close(); }

    // Opens everything; the name of the failing step, or "" on success.
    std::string open(const std::string &name, int width, int height)
    {
        if (name.empty())
            return "no X display to open"; // XOpenDisplay would fall back to $DISPLAY
        display = XOpenDisplay(name.c_str());
        if (!display)
            return "XOpenDisplay(" + name + ") failed";
        // The framework's display windows ask for the same.
        int attributes[] = {GLX_RGBA,       GLX_DOUBLEBUFFER, GLX_RED_SIZE,   1, GLX_GREEN_SIZE, 1, GLX_BLUE_SIZE, 1,
                            GLX_ALPHA_SIZE, 1,                GLX_DEPTH_SIZE, 1, None};
        visual = glXChooseVisual(display, DefaultScreen(display), attributes);
        if (!visual)
            return "glXChooseVisual found no RGBA double-buffered visual with alpha and depth";
        Window root = RootWindow(display, visual->screen);
        colormap = XCreateColormap(display, root, visual->visual, AllocNone);
        XSetWindowAttributes windowAttributes{};
        windowAttributes.colormap = colormap;
        windowAttributes.event_mask = StructureNotifyMask;
        window = XCreateWindow(display, root, 0, 0, width, height, 0, visual->depth, InputOutput, visual->visual,
                               CWColormap | CWEventMask, &windowAttributes);
        XMapWindow(display, window);
        waitUntilMapped();
        context = glXCreateContext(display, visual, nullptr, True);
        if (!context)
            return "glXCreateContext failed";
        if (!glXMakeCurrent(display, window, context))
            return "glXMakeCurrent failed";
        return "";
    }

    // Swaps into a window that is on the screen, as the framework's are.
    void waitUntilMapped()
    {
        XEvent event;
        do
            XWindowEvent(display, window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
    }
};

int pinDriverModule(struct dl_phdr_info *info, size_t, void *)
{
    if (info->dlpi_name && strstr(info->dlpi_name, "_dri.so"))
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

GLContext::GLContext(const std::string &display, int width, int height) : handles_(new Handles)
{
    error_ = handles_->open(display, width, height);
    if (!error_.empty())
        handles_.reset();
    keepGLDriverLoaded();
}

GLContext::~GLContext() = default;

void keepGLDriverLoaded()
{
    dl_iterate_phdr(pinDriverModule, nullptr);
}

void GLContext::swap()
{
    if (handles_)
        glXSwapBuffers(handles_->display, handles_->window);
}

unsigned pixelAt(int x, int y)
{
    unsigned char rgb[3] = {};
    glReadPixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return (rgb[0] << 16) | (rgb[1] << 8) | rgb[2];
}

} // namespace harness
