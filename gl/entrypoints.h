// OpenGL entry points looked up at run time, the driver's version and the
// names of its error codes.
// Every entry point the viewer does not link directly is fetched here, so
// there is one lookup for the extension check and the palette shader alike.
#pragma once

#include <GL/gl.h>

// The driver's address for an entry point, or null when it has none.
void *lookUpEntryPoint(const char *name);

// Stores the entry point `name` in `entryPoint`; true when the driver has it.
template <typename Proc>
bool fetchEntryPoint(Proc &entryPoint, const char *name)
{
    entryPoint = reinterpret_cast<Proc>(lookUpEntryPoint(name));
    return entryPoint != nullptr;
}

// True when a version string starts with "major.minor" of at least the
// wanted version.  Null or malformed strings are not enough.
bool versionAtLeast(const char *version, int wantedMajor, int wantedMinor);

// The current context's GL_VERSION string; null without a current context.
const char *contextVersion();

// The name of an OpenGL error code ("GL_INVALID_ENUM", ...), for messages.
const char *errorName(GLenum error);
