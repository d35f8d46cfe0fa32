// Reading BMP and TGA files into a CImage, writing TGA files, and the 2D
// textures made from an image.  Every size and offset a header gives is
// checked against the file before anything is allocated or read, so a
// damaged or hostile file ends in a result code, never in a read or write
// outside the buffers.
#include "data/image.h"

#include <GL/glu.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLargestSide = 32767; // sides are held as int16

constexpr long kBmpHeaderBytes = 54;
constexpr long kTgaHeaderBytes = 18;
constexpr uint8_t kTgaTrueColour = 2;
constexpr uint8_t kTgaGrey = 3;

struct FileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Opens a regular file for reading and tells its size.  Anything else (a
// FIFO would wait for a writer, a device might never end) counts as a file
// that cannot be opened.
File openForReading(const char *path, long long *size)
{
    if (!path)
        return nullptr;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (FILE *file = fdopen(fd, "rb")) {
            *size = static_cast<long long>(info.st_size);
            return File(file);
        }
    }
    close(fd);
    return nullptr;
}

bool readAt(FILE *file, long long offset, void *buffer, size_t bytes)
{
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 && fread(buffer, 1, bytes, file) == bytes;
}

uint16_t littleEndian16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t littleEndian32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void putLittleEndian16(uint8_t *p, int value)
{
    p[0] = static_cast<uint8_t>(value & 0xFF);
    p[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

bool validSide(int side)
{
    return side >= 1 && side <= kLargestSide;
}

bool validBits(int bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

GLenum formatOf(int bits)
{
    switch (bits) {
    case 8:
        return GL_LUMINANCE;
    case 24:
        return GL_RGB;
    case 32:
        return GL_RGBA;
    default:
        return 0; // no texture format for 16-bit pixels
    }
}

size_t paddedToFour(size_t bytes)
{
    return (bytes + 3) & ~static_cast<size_t>(3);
}

uint8_t *allocate(size_t bytes)
{
    return new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1]();
}

// Exchanges the first and third byte of every pixel of every row, leaving
// any row padding alone: BGR(A) files become RGB(A) in memory and back.
void swapRedAndBlue(uint8_t *pixels, int width, int height, size_t pixelBytes, size_t rowBytes)
{
    for (int y = 0; y < height; y++) {
        uint8_t *row = pixels + static_cast<size_t>(y) * rowBytes;
        for (int x = 0; x < width; x++) {
            uint8_t *pixel = row + static_cast<size_t>(x) * pixelBytes;
            const uint8_t first = pixel[0];
            pixel[0] = pixel[2];
            pixel[2] = first;
        }
    }
}

// A 16-bit TGA pixel is a little-endian 5-5-5 value; each channel is scaled
// to eight bits by eight, so full intensity reads 248.
void expandFifteenBitPixels(const uint8_t *packed, size_t count, uint8_t *rgb)
{
    for (size_t i = 0; i < count; i++) {
        const uint16_t v = littleEndian16(packed + 2 * i);
        rgb[3 * i] = static_cast<uint8_t>(((v >> 10) & 31) * 8);
        rgb[3 * i + 1] = static_cast<uint8_t>(((v >> 5) & 31) * 8);
        rgb[3 * i + 2] = static_cast<uint8_t>((v & 31) * 8);
    }
}

// Where a file keeps its pixels and how they are laid out, as its header
// says once checked against the file's size.
struct Layout {
    int width, height, bits;
    long long pixelOffset;
    size_t pixelBytes; // bytes read from pixelOffset
    size_t rowBytes;
};

using LayoutReader = int (*)(FILE *file, long long fileSize, Layout *layout);

// Opens a file, reads its layout and then its pixel bytes; Success, or the
// code that says what failed.
int readPixels(const char *path, LayoutReader readLayout, Layout *layout, std::unique_ptr<uint8_t[]> *pixels)
{
    long long fileSize = 0;
    File file = openForReading(path, &fileSize);
    if (!file)
        return CImage::CannotOpen;
    const int result = readLayout(file.get(), fileSize, layout);
    if (result != CImage::Success)
        return result;
    pixels->reset(allocate(layout->pixelBytes));
    if (!*pixels || !readAt(file.get(), layout->pixelOffset, pixels->get(), layout->pixelBytes))
        return CImage::NoPixels;
    return CImage::Success;
}

// ---------------------------------------------------------------------------
// BMP

// Bytes of pixel data to read.  A size field of 0 stands for the rows
// without padding, unless the file holds the padded rows that a BMP
// ordinarily has: those are read then, so that the picture is not skewed.
size_t announcedPixelBytes(uint32_t sizeField, size_t tightBytes, size_t paddedBytes, long long available)
{
    if (sizeField != 0)
        return sizeField;
    return available >= static_cast<long long>(paddedBytes) ? paddedBytes : tightBytes;
}

int readBmpLayout(FILE *file, long long fileSize, Layout *layout)
{
    uint8_t header[kBmpHeaderBytes];
    if (fileSize < kBmpHeaderBytes || !readAt(file, 0, header, sizeof header))
        return CImage::NotSupported;
    if (header[0] != 'B' || header[1] != 'M' || littleEndian32(header + 30) != 0)
        return CImage::NotSupported;
    layout->bits = header[28];
    if (layout->bits != 8 && layout->bits != 24)
        return CImage::UnsupportedBits;
    layout->width = static_cast<int16_t>(littleEndian32(header + 18) & 0xFFFF);
    layout->height = static_cast<int16_t>(littleEndian32(header + 22) & 0xFFFF);
    // Top-down BMPs (negative height) are not read.
    if (layout->width <= 0 || layout->height <= 0)
        return CImage::NotSupported;
    const uint32_t offsetField = littleEndian32(header + 10);
    layout->pixelOffset = offsetField == 0 ? kBmpHeaderBytes : offsetField;
    // Pixel data cannot start inside the header.
    if (layout->pixelOffset < kBmpHeaderBytes)
        return CImage::NotSupported;

    const size_t tightRow = static_cast<size_t>(layout->width) * (layout->bits / 8);
    const size_t tightBytes = tightRow * layout->height;
    const size_t paddedBytes = paddedToFour(tightRow) * layout->height;
    const long long available = fileSize - layout->pixelOffset;
    layout->pixelBytes = announcedPixelBytes(littleEndian32(header + 34), tightBytes, paddedBytes, available);
    // Fewer bytes than the pixels take, announced or held, would leave the
    // texture upload reading past the buffer.
    if (layout->pixelBytes < tightBytes || available < static_cast<long long>(layout->pixelBytes))
        return CImage::NoPixels;
    layout->rowBytes = layout->pixelBytes >= paddedBytes ? paddedToFour(tightRow) : tightRow;
    return CImage::Success;
}

// ---------------------------------------------------------------------------
// TGA

// The pixels follow the header, the identification field and the colour
// map, whose lengths the header gives.
long long tgaPixelOffset(const uint8_t *header)
{
    long long offset = kTgaHeaderBytes + header[0];
    if (header[1] == 1)
        offset += static_cast<long long>(littleEndian16(header + 5)) * ((header[7] + 7) / 8);
    return offset;
}

int readTgaLayout(FILE *file, long long fileSize, Layout *layout)
{
    uint8_t header[kTgaHeaderBytes];
    if (fileSize < kTgaHeaderBytes || !readAt(file, 0, header, sizeof header))
        return CImage::NotSupported;
    if (header[2] != kTgaTrueColour && header[2] != kTgaGrey)
        return CImage::NotSupported;
    layout->bits = header[16];
    if (!validBits(layout->bits))
        return CImage::UnsupportedBits;
    layout->width = static_cast<int16_t>(littleEndian16(header + 12));
    layout->height = static_cast<int16_t>(littleEndian16(header + 14));
    if (layout->width <= 0 || layout->height <= 0)
        return CImage::NotSupported;
    layout->pixelOffset = tgaPixelOffset(header);
    layout->rowBytes = static_cast<size_t>(layout->width) * (layout->bits / 8);
    layout->pixelBytes = layout->rowBytes * layout->height;
    if (fileSize - layout->pixelOffset < static_cast<long long>(layout->pixelBytes))
        return CImage::NoPixels;
    return CImage::Success;
}

// ---------------------------------------------------------------------------
// Pixels as a CImage holds them

// The palette of an 8-bit BMP is not used: its indices are grey levels.
int bmpToMemoryOrder(Layout *layout, std::unique_ptr<uint8_t[]> *pixels)
{
    if (layout->bits == 24)
        swapRedAndBlue(pixels->get(), layout->width, layout->height, 3, layout->rowBytes);
    return CImage::Success;
}

int tgaToMemoryOrder(Layout *layout, std::unique_ptr<uint8_t[]> *pixels)
{
    if (layout->bits == 16) {
        const size_t count = static_cast<size_t>(layout->width) * layout->height;
        std::unique_ptr<uint8_t[]> rgb(allocate(count * 3));
        if (!rgb)
            return CImage::NoPixels;
        expandFifteenBitPixels(pixels->get(), count, rgb.get());
        *pixels = std::move(rgb);
        layout->bits = 24;
        layout->rowBytes = static_cast<size_t>(layout->width) * 3;
    } else if (layout->bits >= 24) {
        swapRedAndBlue(pixels->get(), layout->width, layout->height, static_cast<size_t>(layout->bits / 8),
                       layout->rowBytes);
    }
    return CImage::Success;
}

// ---------------------------------------------------------------------------
// Writing

bool writeTgaHeader(FILE *file, const CImage &image)
{
    uint8_t header[kTgaHeaderBytes] = {};
    header[2] = image.GetBitCount() == 8 ? kTgaGrey : kTgaTrueColour;
    putLittleEndian16(header + 12, image.GetWidth());
    putLittleEndian16(header + 14, image.GetHeight());
    header[16] = image.GetBitCount();
    return fwrite(header, 1, sizeof header, file) == sizeof header;
}

// One row as the file holds it: 24 and 32-bit pixels with blue first.
bool writeTgaRow(FILE *file, const uint8_t *row, int width, int pixelBytes, uint8_t *scratch)
{
    const size_t bytes = static_cast<size_t>(width) * pixelBytes;
    memcpy(scratch, row, bytes);
    if (pixelBytes >= 3)
        swapRedAndBlue(scratch, width, 1, static_cast<size_t>(pixelBytes), bytes);
    return fwrite(scratch, 1, bytes, file) == bytes;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction

CImage::CImage() = default;

CImage::CImage(int imageWidth, int imageHeight, int imageBits)
    : CImage(nullptr, imageWidth, imageHeight, imageBits)
{
}

CImage::CImage(const unsigned char *pixels, int imageWidth, int imageHeight, int imageBits)
{
    if (!validSide(imageWidth) || !validSide(imageHeight) || !validBits(imageBits))
        return;
    const size_t row = static_cast<size_t>(imageWidth) * (imageBits / 8);
    uint8_t *copy = allocate(row * imageHeight);
    if (!copy)
        return;
    if (pixels)
        memcpy(copy, pixels, row * imageHeight);
    Adopt(copy, imageWidth, imageHeight, imageBits, row);
}

CImage::~CImage()
{
    delete[] data;
}

CImage *CImage::Copy() const
{
    CImage *copy = new (std::nothrow) CImage();
    if (!copy || !data)
        return copy;
    const size_t bytes = rowBytes * height;
    uint8_t *pixels = allocate(bytes);
    if (!pixels) {
        delete copy;
        return nullptr;
    }
    memcpy(pixels, data, bytes);
    copy->Adopt(pixels, width, height, bits, rowBytes);
    return copy;
}

void CImage::Adopt(uint8_t *pixels, int imageWidth, int imageHeight, int imageBits, size_t imageRowBytes)
{
    delete[] data;
    data = pixels;
    width = static_cast<int16_t>(imageWidth);
    height = static_cast<int16_t>(imageHeight);
    bits = static_cast<uint8_t>(imageBits);
    rowBytes = imageRowBytes;
    format = formatOf(imageBits);
}

void CImage::Clear()
{
    delete[] data;
    data = nullptr;
    width = height = 0;
    bits = 0;
    rowBytes = 0;
    format = 0;
}

// ---------------------------------------------------------------------------
// Files

int CImage::GetType(const char *path)
{
    if (!path)
        return TypeUnknown;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    const char *dot = strrchr(name, '.');
    if (!dot || dot == name)
        return TypeUnknown;
    if (strcasecmp(dot, ".bmp") == 0)
        return TypeBMP;
    if (strcasecmp(dot, ".tga") == 0)
        return TypeTGA;
    return TypeUnknown;
}

int CImage::Load(const char *path)
{
    switch (GetType(path)) {
    case TypeBMP:
        return LoadBMP(this, path);
    case TypeTGA:
        return LoadTGA(this, path);
    default:
        return NotSupported;
    }
}

int CImage::LoadBMP(CImage *image, const char *path)
{
    return LoadFile(image, path, TypeBMP);
}

int CImage::LoadTGA(CImage *image, const char *path)
{
    return LoadFile(image, path, TypeTGA);
}

int CImage::LoadFile(CImage *image, const char *path, int type)
{
    if (!image)
        return CannotOpen;
    image->Clear();
    const bool bmp = type == TypeBMP;
    Layout layout;
    std::unique_ptr<uint8_t[]> pixels;
    int result = readPixels(path, bmp ? readBmpLayout : readTgaLayout, &layout, &pixels);
    if (result == Success)
        result = bmp ? bmpToMemoryOrder(&layout, &pixels) : tgaToMemoryOrder(&layout, &pixels);
    if (result == Success)
        image->Adopt(pixels.release(), layout.width, layout.height, layout.bits, layout.rowBytes);
    return result;
}

int CImage::SaveTGA(const CImage *image, const char *path)
{
    if (!image || !path)
        return CannotCreate;
    FILE *file = fopen(path, "wb");
    if (!file)
        return CannotCreate;
    bool written = writeTgaHeader(file, *image);
    if (image->data) {
        const int pixelBytes = image->bits / 8;
        std::unique_ptr<uint8_t[]> scratch(allocate(image->TightRowBytes()));
        written = written && scratch;
        for (int y = image->height - 1; written && y >= 0; y--)
            written = writeTgaRow(file, image->data + static_cast<size_t>(y) * image->rowBytes, image->width,
                                  pixelBytes, scratch.get());
    }
    // A full disk shows only when the buffered bytes are written out.
    const bool closed = fclose(file) == 0;
    return written && closed ? Success : CannotCreate;
}

bool CImage::CheckSize(int n)
{
    return n >= 2 && n <= 1024 && (n & (n - 1)) == 0;
}

// ---------------------------------------------------------------------------
// Textures

int CImage::CreateTexture(GLuint *textures, int index, bool mipmaps, int wrap) const
{
    if (!textures || index < 0 || !data || format == 0)
        return 0;
    // Errors left by earlier calls are not this upload's.
    while (glGetError() != GL_NO_ERROR) {
    }
    glGenTextures(1, &textures[index]);
    glBindTexture(GL_TEXTURE_2D, textures[index]);
    // The upload reads exactly the rows of `data`: rows padded to four bytes
    // or not padded at all, whatever unpacking the caller had set.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, rowBytes == TightRowBytes() ? 1 : 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);
    bool built = true;
    if (mipmaps) {
        built = gluBuild2DMipmaps(GL_TEXTURE_2D, static_cast<GLint>(format), width, height, format,
                                  GL_UNSIGNED_BYTE, data) == 0;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    } else {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), width, height, 0, format, GL_UNSIGNED_BYTE,
                     data);
    }
    glPopClientAttrib();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    // A texture the driver refused would silently be missing from the
    // picture: the caller hears of it.
    if (built && glGetError() == GL_NO_ERROR)
        return 1;
    glDeleteTextures(1, &textures[index]);
    textures[index] = 0;
    return 0;
}

int CImage::CreateTexture(const char *path, GLuint *textures, int index, bool mipmaps, int wrap)
{
    CImage image;
    const int loaded = image.Load(path);
    if (loaded != Success)
        return loaded;
    return image.CreateTexture(textures, index, mipmaps, wrap) ? Success : NoPixels;
}
