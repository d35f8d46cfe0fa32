#include "gl/glextensions.h"

#include "gl/entrypoints.h"

#include <cstdio>
#include <cstring>

bool GL_EXT_texture3D_supported = false;
bool GL_EXT_paletted_texture_supported = false;
bool GL_EXT_blend_color_supported = false;
bool GL_EXT_blend_minmax_supported = false;
bool GL_ARB_texture_rg_supported = false;

namespace glext {
PFNGLTEXIMAGE3DEXTPROC glTexImage3DEXT = nullptr;
PFNGLTEXSUBIMAGE3DEXTPROC glTexSubImage3DEXT = nullptr;
PFNGLCOLORTABLEEXTPROC glColorTableEXT = nullptr;
PFNGLGETCOLORTABLEEXTPROC glGetColorTableEXT = nullptr;
PFNGLGETCOLORTABLEPARAMETERIVEXTPROC glGetColorTableParameterivEXT = nullptr;
PFNGLGETCOLORTABLEPARAMETERFVEXTPROC glGetColorTableParameterfvEXT = nullptr;
PFNGLBLENDCOLOREXTPROC glBlendColorEXT = nullptr;
PFNGLBLENDEQUATIONEXTPROC glBlendEquationEXT = nullptr;
} // namespace glext

namespace {

// Looks up one entry point by name when its extension is present, so that a
// pointer is never left over from a driver that no longer offers it.
template <typename Proc>
void fetch(Proc &entryPoint, const char *name, bool present)
{
    entryPoint = nullptr;
    if (present)
        fetchEntryPoint(entryPoint, name);
}

} // namespace

bool findExtension(const char *extensions, const char *name)
{
    if (!extensions || !name || !*name)
        return false;
    const size_t nameLength = std::strlen(name);
    // A match may be the start of a longer name: keep looking behind it.
    for (const char *match = std::strstr(extensions, name); match; match = std::strstr(match + nameLength, name)) {
        const char next = match[nameLength];
        if (next == ' ' || next == '\0')
            return true;
    }
    return false;
}

void loadExtensions(const char *extensions)
{
    using namespace glext;
    GL_EXT_texture3D_supported = findExtension(extensions, "GL_EXT_texture3D");
    fetch(glTexImage3DEXT, "glTexImage3DEXT", GL_EXT_texture3D_supported);
    fetch(glTexSubImage3DEXT, "glTexSubImage3DEXT", GL_EXT_texture3D_supported);

    GL_EXT_paletted_texture_supported = findExtension(extensions, "GL_EXT_paletted_texture");
    fetch(glColorTableEXT, "glColorTableEXT", GL_EXT_paletted_texture_supported);
    fetch(glGetColorTableEXT, "glGetColorTableEXT", GL_EXT_paletted_texture_supported);
    fetch(glGetColorTableParameterivEXT, "glGetColorTableParameterivEXT", GL_EXT_paletted_texture_supported);
    fetch(glGetColorTableParameterfvEXT, "glGetColorTableParameterfvEXT", GL_EXT_paletted_texture_supported);

    GL_EXT_blend_color_supported = findExtension(extensions, "GL_EXT_blend_color");
    fetch(glBlendColorEXT, "glBlendColorEXT", GL_EXT_blend_color_supported);

    GL_EXT_blend_minmax_supported = findExtension(extensions, "GL_EXT_blend_minmax");
    fetch(glBlendEquationEXT, "glBlendEquationEXT", GL_EXT_blend_minmax_supported);

    GL_ARB_texture_rg_supported =
        findExtension(extensions, "GL_ARB_texture_rg") || versionAtLeast(contextVersion(), 3, 0);
}

void initExtensions()
{
    const char *extensions = reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS));
    // Without a current context there is no list: print an empty line.
    std::printf("%s\n", extensions ? extensions : "");
    loadExtensions(extensions);
}
