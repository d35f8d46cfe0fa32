// Reading a headerless volume file into a power-of-two grid, and building the
// volume's 3D textures with a transparent outer shell.
#include "data/image3D.h"

#include "gl/entrypoints.h"
#include "gl/glextensions.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every texel of a texture row that lies on an outer face of the grid.
bool onFaceRow(int y, int z, int height, int depth)
{
    return y == 0 || z == 0 || y == height - 1 || z == depth - 1;
}

// Samples of one requested axis that land in the grid: none when the axis
// rounded to 0 or was requested as 0 or less.
long samplesAlong(int requested, int padded)
{
    return requested <= 0 ? 0 : std::min(requested, padded);
}

// Bytes the file holds after its current position, or -1 when unknown.
long long bytesLeft(FILE *file)
{
    struct stat info;
    const long position = ftell(file);
    if (position < 0 || fstat(fileno(file), &info) != 0)
        return -1;
    return static_cast<long long>(info.st_size) - position;
}

// A regular file opened for reading; null with the reason otherwise.
FILE *openRegular(const char *filename, const char **reason)
{
    const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0)
        *reason = strerror(errno);
    else if (!S_ISREG(info.st_mode))
        *reason = "not a regular file";
    else if (FILE *file = fdopen(fd, "rb"))
        return file;
    else
        *reason = strerror(errno);
    if (fd >= 0)
        close(fd);
    return nullptr;
}

// The padded grid samples are read into, x fastest.
struct Grid {
    uint8_t *samples;
    long width, height, depth;
};

// Puts the rows of slice z as read from the file (rowSamples samples of
// sampleBytes bytes each) into the grid, keeping the high byte of a 16-bit
// sample.
void copyRows(const Grid &grid, const uint8_t *slice, long z, long rowSamples, long rows, size_t sampleBytes)
{
    // The low byte of a little-endian 16-bit sample comes first and is dropped.
    const size_t keptByte = sampleBytes - 1;
    for (long y = 0; y < rows; y++) {
        const uint8_t *source = slice + static_cast<size_t>(y * rowSamples) * sampleBytes;
        uint8_t *target = grid.samples + (z * grid.height + y) * grid.width;
        if (sampleBytes == 1) {
            memcpy(target, source, rowSamples);
            continue;
        }
        for (long x = 0; x < rowSamples; x++)
            target[x] = source[x * sampleBytes + keptByte];
    }
}

// Reads the requested region slice by slice into the zeroed grid and notes
// in the report how many samples the file held and what it held beyond them.
void readSamples(FILE *file, const Grid &grid, int w, int h, int d, bool eightBit, VolumeReadReport &report)
{
    const long rowSamples = samplesAlong(w, grid.width);
    const long rows = samplesAlong(h, grid.height);
    const long slices = samplesAlong(d, grid.depth);
    report.wanted = rowSamples * rows * slices;
    const size_t sampleBytes = eightBit ? 1 : 2;
    if (!grid.samples) { // an empty grid takes nothing: the whole file is extra
        report.extra = bytesLeft(file);
        return;
    }

    // One slice of the file at a time: large reads, one small buffer.
    const size_t sliceBytes = static_cast<size_t>(rowSamples * rows) * sampleBytes;
    std::unique_ptr<uint8_t[]> slice(new (std::nothrow) uint8_t[sliceBytes]);
    if (!slice) {
        report.noMemory = true;
        return;
    }
    // An 8-bit file whose rows are as long as the grid's lays a slice out as
    // the grid does: it is read straight into the grid, without a copy.
    const bool direct = eightBit && rowSamples == grid.width;

    bool ended = false;
    for (long z = 0; z < slices && !ended; z++) {
        uint8_t *buffer = direct ? grid.samples + z * grid.height * grid.width : slice.get();
        const size_t got = fread(buffer, 1, sliceBytes, file);
        report.held += static_cast<long>(got / sampleBytes);
        // A partial last sample keeps its first byte only, so it reads as 0.
        memset(buffer + got, 0, sliceBytes - got);
        if (!direct)
            copyRows(grid, buffer, z, rowSamples, rows, sampleBytes);
        ended = got < sliceBytes; // the rest of the grid is already 0
    }
    report.extra = ended ? 0 : bytesLeft(file);
}

// The grid's texels with the six outer faces zero and every inner voxel
// replaced by its texel: the sample itself, or its four bytes of `colours`.
void writeShelled(const Grid &grid, const unsigned char *colours, uint8_t *texels)
{
    const size_t texelBytes = colours ? 4 : 1;
    const size_t rowBytes = grid.width * texelBytes;
    for (long z = 0; z < grid.depth; z++) {
        for (long y = 0; y < grid.height; y++) {
            const size_t row = static_cast<size_t>(z * grid.height + y) * grid.width;
            uint8_t *target = texels + row * texelBytes;
            if (onFaceRow(y, z, grid.height, grid.depth)) {
                memset(target, 0, rowBytes);
                continue;
            }
            const uint8_t *samples = grid.samples + row;
            if (colours)
                for (long x = 1; x < grid.width - 1; x++)
                    memcpy(target + x * 4, colours + samples[x] * 4, 4);
            else
                memcpy(target, samples, grid.width);
            memset(target, 0, texelBytes);
            memset(target + rowBytes - texelBytes, 0, texelBytes);
        }
    }
}

} // namespace

CImage3D::CImage3D() = default;

CImage3D::~CImage3D()
{
    ReleaseData();
}

void CImage3D::ReleaseData()
{
    if (ownsData)
        delete[] data;
    data = nullptr;
    ownsData = true;
    indexTexels = nullptr;
}

int16_t CImage3D::RoundSize(int requested)
{
    // Compared unsigned, so that every negative size lands above 1024.
    static const uint32_t sizes[] = {2, 16, 32, 64, 128, 256, 512, 1024};
    const uint32_t n = static_cast<uint32_t>(requested);
    for (uint32_t size : sizes)
        if (n <= size)
            return static_cast<int16_t>(size);
    return 0;
}

size_t CImage3D::PaddedVoxels(int w, int h, int d)
{
    return static_cast<size_t>(RoundSize(w)) * RoundSize(h) * RoundSize(d);
}

FILE *CImage3D::OpenRAW(const char *filename)
{
    const char *reason = nullptr;
    FILE *file = openRegular(filename, &reason);
    if (!file)
        printf("Error: unable to open volume %s: %s\n", filename, reason);
    return file;
}

void CImage3D::ReadRAW(const char *filename, int w, int h, int d, bool eightBit, uint8_t *grid,
                       VolumeReadReport &report)
{
    report = VolumeReadReport();
    const char *reason = nullptr;
    FILE *file = openRegular(filename, &reason);
    if (!file) {
        snprintf(report.openFailure, sizeof report.openFailure, "%s", reason);
        return;
    }
    readSamples(file, {grid, RoundSize(w), RoundSize(h), RoundSize(d)}, w, h, d, eightBit, report);
    fclose(file);
}

void CImage3D::SetPaddedSizes(int w, int h, int d)
{
    width = RoundSize(w);
    height = RoundSize(h);
    depth = RoundSize(d);
}

int CImage3D::LoadRAW(const char *filename, int w, int h, int d, bool eightBit)
{
    SetPaddedSizes(w, h, d);
    ReleaseData();
    // A size that rounded to 0 leaves an empty grid: nothing to allocate.
    if (VoxelCount() > 0) {
        data = new (std::nothrow) uint8_t[VoxelCount()]();
        if (!data) {
            printf("Error: not enough memory for the volume %s (%zu bytes)\n", filename, VoxelCount());
            return 0;
        }
    }
    VolumeReadReport report;
    ReadRAW(filename, w, h, d, eightBit, data, report);
    return FinishLoad(filename, w, h, d, report, nullptr);
}

int CImage3D::AdoptRAW(const char *filename, int w, int h, int d, uint8_t *grid, const VolumeReadReport &report,
                       const int *counted, const uint8_t *shelledIndices)
{
    SetPaddedSizes(w, h, d);
    ReleaseData();
    data = VoxelCount() > 0 ? grid : nullptr;
    ownsData = false;
    indexTexels = shelledIndices;
    return FinishLoad(filename, w, h, d, report, counted);
}

int CImage3D::FinishLoad(const char *filename, int w, int h, int d, const VolumeReadReport &report,
                         const int *counted)
{
    if (report.openFailure[0]) {
        printf("Error: unable to open volume %s: %s\n", filename, report.openFailure);
        return 0;
    }
    printf("Loading volume (%s) : w=%d/%d h=%d/%d d=%d/%d\n", filename, w, width, h, height, d, depth);
    if (report.noMemory) {
        printf("Error: not enough memory to read the volume %s\n", filename);
        return 0;
    }
    // Sizes that do not match the file are the usual slip: say so either way.
    if (report.held < report.wanted)
        printf("Warning: volume file %s holds %ld of %ld samples; the rest are 0\n", filename, report.held,
               report.wanted);
    else if (report.extra > 0)
        printf("Warning: volume file %s holds %lld bytes more than its %ld samples take; they are ignored\n",
               filename, report.extra, report.wanted);

    ComputeScaleFactors();
    bricks.Compute(data, width, height, depth);
    if (counted)
        std::copy(counted, counted + kHistogramEntries, histogram);
    else
        CountHistogram(data, VoxelCount(), histogram);
    return 1;
}

void CImage3D::CountHistogram(const uint8_t *samples, size_t count, int *histogram)
{
    std::fill(histogram, histogram + kHistogramEntries, 0);
    if (!samples)
        return;
    // Neighbouring samples of one value would make every count wait for the
    // one before it: four tables, taken in turn, keep them apart.
    int tables[4][kHistogramEntries] = {};
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        tables[0][samples[i]]++;
        tables[1][samples[i + 1]]++;
        tables[2][samples[i + 2]]++;
        tables[3][samples[i + 3]]++;
    }
    for (; i < count; i++)
        tables[0][samples[i]]++;
    for (int v = 0; v < kHistogramEntries; v++)
        histogram[v] = tables[0][v] + tables[1][v] + tables[2][v] + tables[3][v];
}

void CImage3D::SetSpacing(const double voxelSpacing[3])
{
    std::copy(voxelSpacing, voxelSpacing + 3, spacing);
}

void CImage3D::ComputeScaleFactors()
{
    // The grid's extent along each axis; the longest gets the factor 1.
    const double extents[3] = {width * spacing[0], height * spacing[1], depth * spacing[2]};
    const double longest = std::max({extents[0], extents[1], extents[2]});
    // An axis that rounded to 0 keeps the factor 1 rather than an infinity.
    for (int k = 0; k < 3; k++)
        scaleFactors[k] = extents[k] > 0.0 ? static_cast<float>(longest / extents[k]) : 1.0f;
}

uint8_t *CImage3D::CopyWithShell(const unsigned char *colours) const
{
    uint8_t *texels = new (std::nothrow) uint8_t[VoxelCount() * (colours ? 4 : 1)];
    if (texels)
        writeShelled({data, width, height, depth}, colours, texels);
    return texels;
}

void CImage3D::WriteIndexTexels(const uint8_t *grid, int w, int h, int d, uint8_t *texels)
{
    writeShelled({const_cast<uint8_t *>(grid), RoundSize(w), RoundSize(h), RoundSize(d)}, nullptr, texels);
}

// The colour-index texels are the samples with the outer faces set to
// index 0, as WriteIndexTexels makes them; taken from those texels when the
// volume came with them.
void CImage3D::WriteColourTexels(const unsigned char *table, const TexelRange &range, uint8_t *colours) const
{
    uint32_t entries[256];
    memcpy(entries, table, sizeof entries);
    const uint8_t *source = indexTexels ? indexTexels : data;
    const bool shellInSource = indexTexels != nullptr;
    const int x0 = range.low[0], x1 = range.high[0];
    uint8_t *out = colours;
    for (int z = range.low[2]; z <= range.high[2]; z++)
        for (int y = range.low[1]; y <= range.high[1]; y++) {
            const uint8_t *row = source + (static_cast<size_t>(z) * height + y) * width;
            const bool faceRow = !shellInSource && onFaceRow(y, z, height, depth);
            if (faceRow) {
                for (int x = x0; x <= x1; x++, out += 4)
                    memcpy(out, &entries[0], 4);
                continue;
            }
            for (int x = x0; x <= x1; x++, out += 4)
                memcpy(out, &entries[row[x]], 4);
            if (shellInSource)
                continue;
            // The row's first and last texels lie on the x faces.
            const size_t rowTexels = static_cast<size_t>(x1 - x0 + 1);
            if (x0 == 0)
                memcpy(out - rowTexels * 4, &entries[0], 4);
            if (x1 == width - 1)
                memcpy(out - 4, &entries[0], 4);
        }
}

int CImage3D::BuildTexture(GLuint *textures, int index, const TextureSpec &spec) const
{
    if (!glext::glTexImage3DEXT || (spec.palette && !glext::glColorTableEXT)) {
        printf("Error: the OpenGL entry points for this volume texture are not available\n");
        return 0;
    }
    printf("%s", spec.message);
    // An empty grid uploads an empty texture; there is nothing to copy.
    std::unique_ptr<uint8_t[]> copy;
    const uint8_t *texels = nullptr;
    if (VoxelCount() > 0 && !spec.colours && indexTexels) {
        texels = indexTexels;
    } else if (VoxelCount() > 0) {
        copy.reset(CopyWithShell(spec.colours));
        if (!copy) {
            printf("Error: not enough memory for the volume texture\n");
            return 0;
        }
        texels = copy.get();
    }

    // Errors left by earlier calls are not this upload's.
    while (glGetError() != GL_NO_ERROR) {
    }
    if (spec.replacesOld && glIsTexture(textures[index]))
        glDeleteTextures(1, &textures[index]);
    glGenTextures(1, &textures[index]);
    glBindTexture(GL_TEXTURE_3D, textures[index]);
    if (spec.palette)
        glext::glColorTableEXT(GL_TEXTURE_3D, GL_RGBA8, 256, GL_RGBA, GL_UNSIGNED_BYTE, spec.palette);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, spec.filter);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, spec.filter);
    // Rows of a 2-wide one-byte grid are not 4-byte aligned.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glext::glTexImage3DEXT(GL_TEXTURE_3D, 0, spec.internalFormat, width, height, depth, 0, spec.format,
                           GL_UNSIGNED_BYTE, texels);
    glPopClientAttrib();
    // A driver refuses a format it does not know without a word: without
    // this check the volume would silently be missing from the picture.
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR)
        return 1;
    printf("Error: the driver refused the %dx%dx%d %s volume texture (%s)\n", width, height, depth, spec.formatName,
           errorName(error));
    glDeleteTextures(1, &textures[index]);
    textures[index] = 0;
    return 0;
}

int CImage3D::CreateTexture_Alpha(GLuint *textures, int index)
{
    return BuildTexture(textures, index,
                        {"Loading texture alpha\n", nullptr, nullptr, GL_ALPHA8, GL_ALPHA, "GL_ALPHA8", GL_LINEAR,
                         false});
}

int CImage3D::CreateTexture_TF(GLuint *textures, int index, const unsigned char *table)
{
    return BuildTexture(textures, index,
                        {"Loading transfer function texture\n", table, nullptr, GL_RGBA8, GL_RGBA, "GL_RGBA8",
                         GL_LINEAR, true});
}

int CImage3D::CreateTexture_TF_PalettedTexture(GLuint *textures, int index, const unsigned char *table)
{
    return BuildTexture(textures, index,
                        {"Loading transfer function texture\n", nullptr, table, GL_COLOR_INDEX8_EXT,
                         GL_COLOR_INDEX, "GL_COLOR_INDEX8_EXT", GL_LINEAR, true});
}

int CImage3D::CreateTexture_TF_IndexTexture(GLuint *textures, int index, GLint filter)
{
    const char *message = "Loading transfer function texture\n";
    if (GL_ARB_texture_rg_supported)
        return BuildTexture(textures, index, {message, nullptr, nullptr, GL_R8, GL_RED, "GL_R8", filter, true});
    return BuildTexture(textures, index,
                        {message, nullptr, nullptr, GL_LUMINANCE8, GL_LUMINANCE, "GL_LUMINANCE8", filter, true});
}
