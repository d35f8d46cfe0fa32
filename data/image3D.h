// The viewer's volume: a headerless file of 8-bit or 16-bit samples, reduced
// to 8 bits and placed in a grid whose sides are powers of two, with per-axis
// aspect factors, and the 3D textures built from it.
#pragma once

#include <GL/gl.h>
#include <cstdint>

class CImage3D {
public:
    CImage3D();
    ~CImage3D();
    CImage3D(const CImage3D &) = delete;
    CImage3D &operator=(const CImage3D &) = delete;

    // Reads the file into the padded grid; 1.  A file that cannot be opened
    // prints "Error: unable to open volume" and ends the process.
    int LoadRAW(const char *filename, int w, int h, int d, bool eightBit);

    int16_t GetWidth() const { return width; }
    int16_t GetHeight() const { return height; }
    int16_t GetDepth() const { return depth; }
    float *GetScale() { return scaleFactors; }
    uint8_t *GetData() { return data; }

    // Texture builders into textures[index]; each returns 1.  The table is
    // the transfer function: 256 entries of R, G, B, A bytes.
    int CreateTexture_Alpha(GLuint *textures, int index);
    int CreateTexture_TF(GLuint *textures, int index, const unsigned char *table);
    int CreateTexture_TF_PalettedTexture(GLuint *textures, int index, const unsigned char *table);

    // Padded size of a requested size: the first of 2, 16, 32, 64, 128, 256,
    // 512, 1024 not below it; 0 above 1024 or below 0.
    static int16_t RoundSize(int requested);

private:
    int16_t width = 0;
    int16_t height = 0;
    int16_t depth = 0;
    uint8_t *data = nullptr;
    float scaleFactors[3] = {1.0f, 1.0f, 1.0f};
};
