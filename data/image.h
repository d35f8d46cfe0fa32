// 2D images for applications that texture flat surfaces: uncompressed BMP
// and TGA files read into memory, TGA files written, and 2D OpenGL textures
// made from an image, with or without mipmaps.  Failures are answered with
// small result codes and never printed.
//
// Pixel rows stay in file order (bottom row first in ordinary BMP and TGA
// files); channels are R, G, B(, A) or grey.  A BMP keeps the padding that
// ends its rows on four-byte boundaries: the texture upload and SaveTGA step
// over it, so callers reading GetData() should expect rows of
// (width x bytes per pixel) rounded up to four bytes in such an image.
#pragma once

#include <GL/gl.h>
#include <cstddef>
#include <cstdint>

class CImage {
public:
    // Result codes of loading, saving and the texture-from-file form.
    enum Result {
        CannotOpen = 0,      // the file cannot be opened for reading
        NotSupported = 1,    // unknown extension, header short or malformed, compressed, other TGA type
        UnsupportedBits = 2, // bits per pixel the format reader does not take
        NoPixels = 3,        // not enough memory, or pixel data shorter than the header announces
        CannotCreate = 4,    // the file cannot be created or written
        Success = 6,
    };
    // File types by extension.
    enum FileType { TypeBMP = 0, TypeTGA = 1, TypeUnknown = 2 };

    CImage();
    // width x height x (bits / 8) bytes, zeroed.  A side outside 1 to 32767
    // or bits other than 8, 16, 24 or 32 give an empty image.
    CImage(int width, int height, int bits);
    // The same, holding a copy of that many bytes from `pixels` (a null
    // `pixels` gives an empty image).
    CImage(const unsigned char *pixels, int width, int height, int bits);
    ~CImage();
    CImage(const CImage &) = delete;
    CImage &operator=(const CImage &) = delete;

    // A new image of the same size, bits and pixels; null when its memory
    // cannot be had.
    CImage *Copy() const;

    // Loads by the path's type (GetType): LoadBMP, LoadTGA, or NotSupported.
    int Load(const char *path);
    // TypeBMP or TypeTGA for the extensions ".bmp" and ".tga" in any case,
    // from the last '.' of the path's last component (a leading '.' does not
    // start an extension); TypeUnknown otherwise.
    static int GetType(const char *path);

    // Read a file into `image`, replacing what it held; Success, or another
    // code after which the image is empty.
    static int LoadBMP(CImage *image, const char *path);
    static int LoadTGA(CImage *image, const char *path);
    // Writes an uncompressed TGA with the rows in reverse order (a loaded
    // file comes back bottom row first); Success or CannotCreate.
    static int SaveTGA(const CImage *image, const char *path);

    // True for the powers of two from 2 to 1024.
    static bool CheckSize(int n);

    // Makes a 2D texture of the image in textures[index]: linear filtering
    // (with mipmaps: linear between levels too), both wrap modes set to
    // `wrap`.  1; 0 when the image holds no pixels of a known format or the
    // driver refuses the texture (the slot is then 0).
    int CreateTexture(GLuint *textures, int index, bool mipmaps, int wrap) const;
    // Loads `path` (Load) and makes its texture: the load's code when it
    // fails, NoPixels when the driver refuses the texture, else Success.
    static int CreateTexture(const char *path, GLuint *textures, int index, bool mipmaps, int wrap);

    GLenum GetTextureFormat() const { return format; }
    int16_t GetWidth() const { return width; }
    int16_t GetHeight() const { return height; }
    uint8_t GetBitCount() const { return bits; }
    uint8_t *GetData() const { return data; }

private:
    // The body of LoadBMP (TypeBMP) and LoadTGA (TypeTGA).
    static int LoadFile(CImage *image, const char *path, int type);
    // Takes ownership of `pixels` (rows of `rowBytes` bytes) as the image's
    // pixels, freeing the previous ones.
    void Adopt(uint8_t *pixels, int imageWidth, int imageHeight, int imageBits, size_t rowBytes);
    void Clear();
    size_t TightRowBytes() const { return static_cast<size_t>(width) * (bits / 8); }

    GLenum format = 0;
    int16_t width = 0;
    int16_t height = 0;
    uint8_t bits = 0;
    uint8_t *data = nullptr;
    // Bytes from one row of `data` to the next: the pixels of a row, or
    // that rounded up to four bytes for a BMP that keeps its row padding.
    size_t rowBytes = 0;
};
