// Colour lookup in a fragment shader, for drivers without paletted textures.
//
// The volume texture holds colour indices (one byte per voxel) and the
// 256-entry RGBA transfer function sits in a small texture of its own, so a
// new table costs one 1 KB upload instead of rebuilding a four-byte-per-voxel
// texture.  The shader gives the picture of a paletted texture: each texel's
// index is looked up BEFORE filtering, then the colours are filtered.  With a
// linear filter it fetches the eight neighbouring indices, looks each up and
// blends the eight colours trilinearly; with a nearest filter it makes one
// fetch and one lookup.
//
// The index texture is GL_R8, or GL_LUMINANCE8 on 2.x drivers without red
// textures (the shader reads either in its red channel); should a driver
// refuse it, the viewer draws from the RGBA texture instead.
//
// Fixed-function vertex processing still runs (eye-linear generation and the
// texture matrix fill gl_TexCoord[0]), and the alpha test and blending still
// apply to what the shader writes: gl_Color times the looked-up colour, as
// the default modulate texture environment would.
#pragma once

#include <GL/gl.h>

// True when the version strings say the driver runs GLSL 1.20 shaders:
// OpenGL 2.0 or later and a shading language of 1.20 or later.  Null or
// malformed strings are not enough.
bool versionsSupportShaders(const char *glVersion, const char *shadingLanguageVersion);

// Checks the current context's version strings and fetches the shader entry
// points.  False when the driver has no GLSL 1.20; then no shader entry
// point is ever called.
bool loadShaderEntryPoints();

// Compiles and links a program of one fragment shader made of the given
// source strings (the first holds the #version line).  Returns the program,
// or 0 after printing which shader (`name`) failed and the driver's log.
// Needs loadShaderEntryPoints() to have succeeded; returns 0 otherwise.
GLuint buildFragmentProgram(const char *const *sources, int count, const char *name);

// The index texture is bound on texture unit 0 and the table on unit 1.
class CPaletteShader {
public:
    CPaletteShader();
    // Deletes the programs and the table texture; call it while the context
    // the object was created in is current.
    ~CPaletteShader();
    CPaletteShader(const CPaletteShader &) = delete;
    CPaletteShader &operator=(const CPaletteShader &) = delete;

    // Needs a current context.  Checks that the driver runs GLSL 1.20 and
    // fetches its entry points, compiles and links the two programs (linear
    // and nearest), and creates the table texture from `table` (256 entries
    // of R, G, B, A bytes; null gives a table of zeros).  Returns 1, or 0 when
    // the driver has no shaders (then no shader call is made) or a shader
    // fails to build (the log is printed); the object is then unavailable.
    int Create(const unsigned char *table);
    bool IsAvailable() const { return available; }

    // Replaces the table: one 1 KB upload.  Returns 1, or 0 (nothing done)
    // when the object is unavailable or the table is null.
    int LoadTable(const unsigned char *table);

    // Draws with the shader from here on: binds `indexTexture` (a 3D texture
    // of colour indices, `width` x `height` x `depth` texels) on unit 0 with
    // nearest sampling, since the shader filters itself, the table on unit 1,
    // and selects the program for `filter` (GL_NEAREST: nearest; any other
    // value: linear).  Unit 0 is the active unit on return.  Returns 1, or 0
    // (nothing changed) when the object is unavailable or a size is not
    // positive.
    int Begin(GLuint indexTexture, int width, int height, int depth, GLenum filter);
    // Back to fixed-function fragments, unit 0 active.  Harmless without Begin.
    void End();

private:
    // A linked program and the location of its texture-size uniform (-1 when
    // the program does not use it).
    struct Program {
        GLuint id = 0;
        GLint size = -1;
    };
    // Builds the program of one filter; false when it does not compile or link.
    static bool BuildProgram(bool linear, Program &program);
    void CreateTableTexture(const unsigned char *table);
    void ReleaseObjects();

    bool available = false;
    Program linearProgram;
    Program nearestProgram;
    GLuint tableTexture = 0;
};
