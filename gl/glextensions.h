// The OpenGL extensions the viewer relies on: which ones the driver offers,
// and their entry points, looked up at run time in each display process.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>

// Set by initExtensions; false until then.
extern bool GL_EXT_texture3D_supported;
extern bool GL_EXT_paletted_texture_supported;
extern bool GL_EXT_blend_color_supported;
extern bool GL_EXT_blend_minmax_supported;
// One-channel red textures (GL_R8): the extension, or OpenGL 3.0 and later
// where its formats are core.  Drivers of the 2.x line may lack them.
extern bool GL_ARB_texture_rg_supported;

// The entry points live in a namespace of their own: the GL library exports
// functions of the same names, which global variables would clash with.
// Each is null while its extension is absent.
namespace glext {
extern PFNGLTEXIMAGE3DEXTPROC glTexImage3DEXT;
extern PFNGLTEXSUBIMAGE3DEXTPROC glTexSubImage3DEXT;
extern PFNGLCOLORTABLEEXTPROC glColorTableEXT;
extern PFNGLGETCOLORTABLEEXTPROC glGetColorTableEXT;
extern PFNGLGETCOLORTABLEPARAMETERIVEXTPROC glGetColorTableParameterivEXT;
extern PFNGLGETCOLORTABLEPARAMETERFVEXTPROC glGetColorTableParameterfvEXT;
extern PFNGLBLENDCOLOREXTPROC glBlendColorEXT;
extern PFNGLBLENDEQUATIONEXTPROC glBlendEquationEXT;
} // namespace glext

// True when name occurs in the space-separated extension list as a whole
// name (followed by a space or the end).  A null list contains nothing.
bool findExtension(const char *extensions, const char *name);

// Sets the flags from an extension list (and, for red textures, the current
// context's version) and fetches the entry points of the extensions
// present; those of absent extensions become null.
void loadExtensions(const char *extensions);

// Reads the current context's extension list, prints it on standard output
// and loads the extensions from it.
void initExtensions();
