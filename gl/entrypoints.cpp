/*
 * Finds OpenGL functions by name through GLX, and turns the driver's version string and error
 * codes into answers callers can test or print.
 */
#include "gl/entrypoints.h"

#include <GL/glx.h>

#include <cstdio>

void *lookUpEntryPoint(const char *name)
{
    return reinterpret_cast<void *>(glXGetProcAddressARB(reinterpret_cast<const GLubyte *>(name)));
}

bool versionAtLeast(const char *version, int wantedMajor, int wantedMinor)
{
    int major = 0, minor = 0;
    // Both numbers must be read, and text behind them is ignored: "3.1.0 xyz" gives 3 and 1, while
    // "OpenGL ES 3.2" gives none and fails.
    if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2)
        return false;
    // The minor number counts only for equal majors, so 4.0 satisfies a wanted 3.3.
    return major > wantedMajor || (major == wantedMajor && minor >= wantedMinor);
}

const char *contextVersion()
{
    return reinterpret_cast<const char *>(glGetString(GL_VERSION));
}

const char *errorName(GLenum error)
{
    switch (error) {
    case GL_NO_ERROR:
        return "GL_NO_ERROR";
    case GL_INVALID_ENUM:
        return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
        return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
        return "GL_INVALID_OPERATION";
    case GL_STACK_OVERFLOW:
        return "GL_STACK_OVERFLOW";
    case GL_STACK_UNDERFLOW:
        return "GL_STACK_UNDERFLOW";
    case GL_OUT_OF_MEMORY:
        return "GL_OUT_OF_MEMORY";
    default:
        return "an unknown OpenGL error";
    }
}
