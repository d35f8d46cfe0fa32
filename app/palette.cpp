// The colour lookup shader: entry points, the two programs, the table
// texture and the state they are drawn with.
#include "app/palette.h"

#include "gl/entrypoints.h"

#include <GL/glext.h>

#include <cstdio>
#include <vector>

namespace {

// The shader entry points, fetched once the version strings allow them; all
// null before.
PFNGLCREATESHADERPROC createShader = nullptr;
PFNGLSHADERSOURCEPROC shaderSource = nullptr;
PFNGLCOMPILESHADERPROC compileShader = nullptr;
PFNGLGETSHADERIVPROC getShaderiv = nullptr;
PFNGLGETSHADERINFOLOGPROC getShaderInfoLog = nullptr;
PFNGLDELETESHADERPROC deleteShader = nullptr;
PFNGLCREATEPROGRAMPROC createProgram = nullptr;
PFNGLATTACHSHADERPROC attachShader = nullptr;
PFNGLLINKPROGRAMPROC linkProgram = nullptr;
PFNGLGETPROGRAMIVPROC getProgramiv = nullptr;
PFNGLGETPROGRAMINFOLOGPROC getProgramInfoLog = nullptr;
PFNGLDELETEPROGRAMPROC deleteProgram = nullptr;
PFNGLUSEPROGRAMPROC useProgram = nullptr;
PFNGLGETUNIFORMLOCATIONPROC getUniformLocation = nullptr;
PFNGLUNIFORM1IPROC uniform1i = nullptr;
PFNGLUNIFORM3FPROC uniform3f = nullptr;
PFNGLACTIVETEXTUREPROC activeTexture = nullptr;
bool entryPointsLoaded = false;

constexpr int kTableEntries = 256;

// The lookup shader.  The index texture is sampled with nearest filtering,
// so a fetch at a texel centre returns that texel's index exactly; the
// index byte i arrives as i / 255 and is looked up at the centre of table
// texel i.  LINEAR is defined before this text as 1 or 0.
const char *const kShaderVersion = "#version 120\n";
const char *const kLinearDefinition = "#define LINEAR 1\n";
const char *const kNearestDefinition = "#define LINEAR 0\n";
const char *const kLookupShader = R"(
uniform sampler3D indices;
uniform sampler1D table;
uniform vec3 size;

vec4 colourOf(float index)
{
    return texture1D(table, (index * 255.0 + 0.5) / 256.0);
}

#if LINEAR
// The colour of the texel at integer coordinates, clamped to the edge.
vec4 texelColour(vec3 texel)
{
    vec3 clamped = clamp(texel, vec3(0.0), size - 1.0);
    return colourOf(texture3D(indices, (clamped + 0.5) / size).r);
}

// Trilinear filtering of the eight neighbours' colours, with the weights
// the fixed-function linear filter uses.
vec4 filteredColour(vec3 coord)
{
    vec3 u = coord * size - 0.5;
    vec3 low = floor(u);
    vec3 f = u - low;
    vec4 c000 = texelColour(low);
    vec4 c100 = texelColour(low + vec3(1.0, 0.0, 0.0));
    vec4 c010 = texelColour(low + vec3(0.0, 1.0, 0.0));
    vec4 c110 = texelColour(low + vec3(1.0, 1.0, 0.0));
    vec4 c001 = texelColour(low + vec3(0.0, 0.0, 1.0));
    vec4 c101 = texelColour(low + vec3(1.0, 0.0, 1.0));
    vec4 c011 = texelColour(low + vec3(0.0, 1.0, 1.0));
    vec4 c111 = texelColour(low + vec3(1.0, 1.0, 1.0));
    vec4 near = mix(mix(c000, c100, f.x), mix(c010, c110, f.x), f.y);
    vec4 far = mix(mix(c001, c101, f.x), mix(c011, c111, f.x), f.y);
    return mix(near, far, f.z);
}
#else
// One fetch: the index texture's own nearest sampling and edge clamping.
vec4 filteredColour(vec3 coord)
{
    return colourOf(texture3D(indices, coord).r);
}
#endif

void main()
{
    vec3 coord = gl_TexCoord[0].stp / gl_TexCoord[0].q;
    gl_FragColor = gl_Color * filteredColour(coord);
}
)";

bool fetchAll()
{
    return fetchEntryPoint(createShader, "glCreateShader") && fetchEntryPoint(shaderSource, "glShaderSource") &&
           fetchEntryPoint(compileShader, "glCompileShader") && fetchEntryPoint(getShaderiv, "glGetShaderiv") &&
           fetchEntryPoint(getShaderInfoLog, "glGetShaderInfoLog") &&
           fetchEntryPoint(deleteShader, "glDeleteShader") && fetchEntryPoint(createProgram, "glCreateProgram") &&
           fetchEntryPoint(attachShader, "glAttachShader") && fetchEntryPoint(linkProgram, "glLinkProgram") &&
           fetchEntryPoint(getProgramiv, "glGetProgramiv") &&
           fetchEntryPoint(getProgramInfoLog, "glGetProgramInfoLog") &&
           fetchEntryPoint(deleteProgram, "glDeleteProgram") && fetchEntryPoint(useProgram, "glUseProgram") &&
           fetchEntryPoint(getUniformLocation, "glGetUniformLocation") &&
           fetchEntryPoint(uniform1i, "glUniform1i") && fetchEntryPoint(uniform3f, "glUniform3f") &&
           fetchEntryPoint(activeTexture, "glActiveTexture");
}

// Prints a failed build step with the driver's log.
void printLog(const char *name, const char *step, const std::vector<char> &log)
{
    std::printf("Error: the %s shader does not %s:\n%s\n", name, step, log.empty() ? "" : log.data());
}

// The driver's log of a shader or a program, through that kind's getters.
template <typename GetParameter, typename GetLog>
std::vector<char> infoLog(GLuint object, GetParameter getParameter, GetLog getLog)
{
    GLint length = 0;
    getParameter(object, GL_INFO_LOG_LENGTH, &length);
    std::vector<char> log(length > 0 ? length : 1, '\0');
    getLog(object, static_cast<GLsizei>(log.size()), nullptr, log.data());
    return log;
}

// The compiled shader, or 0 after printing its log.
GLuint compileFragmentShader(const char *const *sources, int count, const char *name)
{
    GLuint shader = createShader(GL_FRAGMENT_SHADER);
    shaderSource(shader, count, sources, nullptr);
    compileShader(shader);
    GLint compiled = GL_FALSE;
    getShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE)
        return shader;
    printLog(name, "compile", infoLog(shader, getShaderiv, getShaderInfoLog));
    deleteShader(shader);
    return 0;
}

} // namespace

bool versionsSupportShaders(const char *glVersion, const char *shadingLanguageVersion)
{
    return versionAtLeast(glVersion, 2, 0) && versionAtLeast(shadingLanguageVersion, 1, 20);
}

bool loadShaderEntryPoints()
{
    const char *glVersion = contextVersion();
    // A driver before 2.0 may not know the language-version query: ask only
    // when the context version allows it.
    const char *languageVersion = nullptr;
    if (versionsSupportShaders(glVersion, "1.20"))
        languageVersion = reinterpret_cast<const char *>(glGetString(GL_SHADING_LANGUAGE_VERSION));
    entryPointsLoaded = versionsSupportShaders(glVersion, languageVersion) && fetchAll();
    return entryPointsLoaded;
}

GLuint buildFragmentProgram(const char *const *sources, int count, const char *name)
{
    if (!entryPointsLoaded || !sources || count <= 0)
        return 0;
    GLuint shader = compileFragmentShader(sources, count, name);
    if (!shader)
        return 0;
    GLuint program = createProgram();
    attachShader(program, shader);
    linkProgram(program);
    // The program keeps the compiled shader; only the name goes.
    deleteShader(shader);
    GLint linked = GL_FALSE;
    getProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == GL_TRUE)
        return program;
    printLog(name, "link", infoLog(program, getProgramiv, getProgramInfoLog));
    deleteProgram(program);
    return 0;
}

CPaletteShader::CPaletteShader() = default;

CPaletteShader::~CPaletteShader()
{
    ReleaseObjects();
}

void CPaletteShader::ReleaseObjects()
{
    // The programs exist only when the entry points were fetched.
    if (linearProgram.id)
        deleteProgram(linearProgram.id);
    if (nearestProgram.id)
        deleteProgram(nearestProgram.id);
    if (tableTexture)
        glDeleteTextures(1, &tableTexture);
    linearProgram = Program();
    nearestProgram = Program();
    tableTexture = 0;
    available = false;
}

bool CPaletteShader::BuildProgram(bool linear, Program &program)
{
    const char *const sources[] = {kShaderVersion, linear ? kLinearDefinition : kNearestDefinition,
                                   kLookupShader};
    program.id = buildFragmentProgram(sources, 3, linear ? "linear colour lookup" : "nearest colour lookup");
    if (!program.id)
        return false;
    // The samplers' units never change: set them once.
    useProgram(program.id);
    uniform1i(getUniformLocation(program.id, "indices"), 0);
    uniform1i(getUniformLocation(program.id, "table"), 1);
    program.size = getUniformLocation(program.id, "size");
    useProgram(0);
    return true;
}

void CPaletteShader::CreateTableTexture(const unsigned char *table)
{
    static const unsigned char zeros[kTableEntries * 4] = {};
    glGenTextures(1, &tableTexture);
    activeTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_1D, tableTexture);
    // Entries are looked up at their centres: no blending between entries.
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexImage1D(GL_TEXTURE_1D, 0, GL_RGBA8, kTableEntries, 0, GL_RGBA, GL_UNSIGNED_BYTE, table ? table : zeros);
    activeTexture(GL_TEXTURE0);
}

int CPaletteShader::Create(const unsigned char *table)
{
    ReleaseObjects();
    if (!loadShaderEntryPoints()) {
        std::printf("The driver runs no GLSL 1.20 shaders: colour lookup in a shader is not available\n");
        return 0;
    }
    if (!BuildProgram(true, linearProgram) || !BuildProgram(false, nearestProgram)) {
        ReleaseObjects();
        return 0;
    }
    CreateTableTexture(table);
    available = true;
    return 1;
}

int CPaletteShader::LoadTable(const unsigned char *table)
{
    if (!available || !table)
        return 0;
    activeTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_1D, tableTexture);
    glTexSubImage1D(GL_TEXTURE_1D, 0, 0, kTableEntries, GL_RGBA, GL_UNSIGNED_BYTE, table);
    activeTexture(GL_TEXTURE0);
    return 1;
}

int CPaletteShader::Begin(GLuint indexTexture, int width, int height, int depth, GLenum filter)
{
    if (!available || width <= 0 || height <= 0 || depth <= 0)
        return 0;
    const Program &program = filter == GL_NEAREST ? nearestProgram : linearProgram;
    activeTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_1D, tableTexture);
    activeTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_3D, indexTexture);
    // Filtering indices would blend unrelated colours: the shader reads
    // single texels and filters the colours itself.
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    useProgram(program.id);
    uniform3f(program.size, static_cast<float>(width), static_cast<float>(height), static_cast<float>(depth));
    return 1;
}

void CPaletteShader::End()
{
    if (!available)
        return;
    useProgram(0);
    activeTexture(GL_TEXTURE0);
}
