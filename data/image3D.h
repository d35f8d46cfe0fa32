// The viewer's volume: a headerless file of 8-bit or 16-bit samples, reduced
// to 8 bits and placed in a grid whose sides are powers of two, with per-axis
// aspect factors, and the 3D textures built from it.
#pragma once

#include "data/bricks.h"

#include <GL/gl.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>

class CImage3D {
public:
    CImage3D();
    ~CImage3D();
    CImage3D(const CImage3D &) = delete;
    CImage3D &operator=(const CImage3D &) = delete;

    // Reads the file into the padded grid; 1.  Samples a short file lacks
    // stay 0 and a warning says so, as it does for bytes a long file holds
    // beyond the requested samples.  0 after a message when the file cannot
    // be opened (see OpenRAW) or the grid's memory cannot be had.
    int LoadRAW(const char *filename, int w, int h, int d, bool eightBit);

    // Opens a volume file for reading.  Only a regular file will do: opening
    // a FIFO would wait for a writer, a device would never end.  Null after
    // printing "Error: unable to open volume FILE: REASON".
    static FILE *OpenRAW(const char *filename);

    int16_t GetWidth() const { return width; }
    int16_t GetHeight() const { return height; }
    int16_t GetDepth() const { return depth; }
    float *GetScale() { return scaleFactors; }
    uint8_t *GetData() { return data; }
    // Sample ranges of the grid's bricks, kept up to date by LoadRAW.
    const BrickRanges &GetBricks() const { return bricks; }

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
    // Reads the requested region slice by slice into the zeroed grid and
    // warns when the file ends early; false when the memory for a slice
    // cannot be had.
    bool ReadSamples(FILE *file, const char *filename, int w, int h, int d, bool eightBit);
    // Puts the rows of slice z as read from the file (rowSamples samples of
    // sampleBytes bytes each) into the grid, keeping the high byte of a
    // 16-bit sample.
    void CopyRows(const uint8_t *slice, long z, long rowSamples, long rows, size_t sampleBytes);
    void ComputeScaleFactors();
    size_t VoxelCount() const { return static_cast<size_t>(width) * height * depth; }

    int16_t width = 0;
    int16_t height = 0;
    int16_t depth = 0;
    uint8_t *data = nullptr;
    float scaleFactors[3] = {1.0f, 1.0f, 1.0f};
    BrickRanges bricks;
};
