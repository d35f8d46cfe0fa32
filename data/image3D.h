// The viewer's volume: a headerless file of 8-bit or 16-bit samples, reduced
// to 8 bits and placed in a grid whose sides are powers of two, with per-axis
// aspect factors, and the 3D textures built from it.
#pragma once

#include "data/bricks.h"

#include <GL/gl.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// What reading a volume file found, kept apart from the printing so that
// one process may read the file and another report it (see VolumePreload).
struct VolumeReadReport {
    char openFailure[128] = ""; // why the file could not be opened; empty when it was
    bool noMemory = false;      // no memory for the read's slice buffer
    long held = 0;              // samples the file held of those wanted
    long wanted = 0;
    long long extra = 0; // bytes the file holds beyond the wanted samples
};

class CImage3D {
public:
    static constexpr int kHistogramEntries = 256;

    CImage3D();
    ~CImage3D();
    CImage3D(const CImage3D &) = delete;
    CImage3D &operator=(const CImage3D &) = delete;

    // Reads the file into the padded grid; 1.  Samples a short file lacks
    // stay 0 and a warning says so, as it does for bytes a long file holds
    // beyond the requested samples.  0 after a message when the file cannot
    // be opened (see OpenRAW) or the grid's memory cannot be had.
    int LoadRAW(const char *filename, int w, int h, int d, bool eightBit);
    // Reads the requested region of the file into `grid`, which holds the
    // zeroed padded grid of w x h x d, and notes what the read found in
    // `report`; prints nothing.
    static void ReadRAW(const char *filename, int w, int h, int d, bool eightBit, uint8_t *grid,
                        VolumeReadReport &report);
    // Takes a grid that ReadRAW filled (in this process or another) as the
    // volume, without copying it: the grid must outlive the object.  Prints
    // what LoadRAW prints and returns what it returns.  `counted` is the
    // grid's histogram and `shelledIndices` its colour-index texels (see
    // WriteIndexTexels), when already known, else null; the index builders
    // then upload those texels instead of making their own copy.
    int AdoptRAW(const char *filename, int w, int h, int d, uint8_t *grid, const VolumeReadReport &report,
                 const int *counted, const uint8_t *shelledIndices);
    // The colour-index texels of the padded grid of w x h x d, as the
    // paletted and index builders upload them: the samples with the six
    // outer faces zero.
    static void WriteIndexTexels(const uint8_t *grid, int w, int h, int d, uint8_t *texels);
    // Samples of the padded grid of a request.
    static size_t PaddedVoxels(int w, int h, int d);
    // How many samples of the padded grid hold each value, into `histogram`
    // (kHistogramEntries counts); all 0 without samples.
    static void CountHistogram(const uint8_t *samples, size_t count, int *histogram);

    // Opens a volume file for reading.  Only a regular file will do: opening
    // a FIFO would wait for a writer, a device would never end.  Null after
    // printing "Error: unable to open volume FILE: REASON".
    static FILE *OpenRAW(const char *filename);

    // The distance of neighbouring samples along x, y and z (1, 1, 1 for a
    // raw file).  The aspect factors computed by the next load make the
    // volume's box proportional to its extent: voxels stand as long along
    // each axis as their spacing.
    void SetSpacing(const double spacing[3]);

    int16_t GetWidth() const { return width; }
    int16_t GetHeight() const { return height; }
    int16_t GetDepth() const { return depth; }
    float *GetScale() { return scaleFactors; }
    uint8_t *GetData() { return data; }
    // Sample ranges of the grid's bricks, kept up to date by LoadRAW.
    const BrickRanges &GetBricks() const { return bricks; }
    // Counts of every sample value in the padded grid, kept up to date by
    // LoadRAW.
    const int *GetHistogram() const { return histogram; }

    // Texture builders into textures[index]; each returns 1, or 0 after a
    // message when an entry point it needs was not fetched or the copy's
    // memory cannot be had (the slot is left alone), or when the driver
    // refuses the upload (the slot is then 0).  The table is the transfer
    // function: 256 entries of R, G, B, A bytes.
    int CreateTexture_Alpha(GLuint *textures, int index);
    int CreateTexture_TF(GLuint *textures, int index, const unsigned char *table);
    int CreateTexture_TF_PalettedTexture(GLuint *textures, int index, const unsigned char *table);
    // The colour-index grid of the paletted builder as a one-channel texture,
    // for drivers that look the colours up in a shader instead of a texture
    // palette: GL_R8 where the driver has red textures, else GL_LUMINANCE8
    // (which a shader reads in its red channel too).  The filter is the
    // magnification and minification filter.  Prints "Loading transfer
    // function texture\n", replaces the old texture of the slot.
    int CreateTexture_TF_IndexTexture(GLuint *textures, int index, GLint filter);

    // The colours the paletted texture shows at the texels of `range`: the
    // table entry (four bytes R, G, B, A) of each colour-index texel, x
    // fastest, into `colours`, which holds four bytes per texel of the
    // range.  The range must lie within the grid.
    void WriteColourTexels(const unsigned char *table, const TexelRange &range, uint8_t *colours) const;

    // Padded size of a requested size: the first of 2, 16, 32, 64, 128, 256,
    // 512, 1024 not below it; 0 above 1024 or below 0.
    static int16_t RoundSize(int requested);

private:
    // How one builder turns the grid into a texture.
    struct TextureSpec {
        const char *message;          // progress line printed before the copy
        const unsigned char *colours; // RGBA table baked into the texels; null: the sample itself
        const unsigned char *palette; // RGBA table loaded as the texture palette; null: none
        GLint internalFormat;
        GLenum format;
        const char *formatName; // for messages
        GLint filter;
        bool replacesOld; // delete the slot's old texture first
    };
    // The shared body of the builders: copy, upload, parameters; 1, or 0
    // (nothing changed) when an entry point or the memory is missing.
    int BuildTexture(GLuint *textures, int index, const TextureSpec &spec) const;
    // A copy of the grid with the six outer faces zero and every inner voxel
    // replaced by its texel (one byte, or four from the colour table); null
    // when the memory cannot be had.
    uint8_t *CopyWithShell(const unsigned char *colours) const;
    void SetPaddedSizes(int w, int h, int d);
    // Frees the grid when the object owns it.
    void ReleaseData();
    // Prints what the read found; with a grid read, computes what the
    // volume keeps besides the samples.  1, or 0 when nothing was read.
    int FinishLoad(const char *filename, int w, int h, int d, const VolumeReadReport &report, const int *counted);
    void ComputeScaleFactors();
    size_t VoxelCount() const { return static_cast<size_t>(width) * height * depth; }

    int16_t width = 0;
    int16_t height = 0;
    int16_t depth = 0;
    uint8_t *data = nullptr;
    bool ownsData = true;                  // false for a grid taken with AdoptRAW
    const uint8_t *indexTexels = nullptr; // colour-index texels taken with AdoptRAW
    int histogram[kHistogramEntries] = {};
    float scaleFactors[3] = {1.0f, 1.0f, 1.0f};
    double spacing[3] = {1.0, 1.0, 1.0};
    BrickRanges bricks;
};
