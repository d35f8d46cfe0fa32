// 2D images: file types, reading BMP and TGA files (good, damaged and
// hostile ones), writing TGA files, copies, and the 2D textures read back
// from a real GL context.
#include "data/image.h"
#include "harness/glcontext.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low 16 bits of the value, low byte first, as both file formats expect: 0x8000 becomes
// 00 80. Higher bits are dropped silently, and there is no bounds check, so the caller sizes the
// vector to hold at + 1 beforehand.
void put16(Bytes &bytes, size_t at, uint32_t value)
{
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Splits the value into two 16-bit halves, low half first, so 0xFFFFFFF0 ends up as F0 FF FF FF.
// Bytes at to at + 3 must already exist.
void put32(Bytes &bytes, size_t at, uint32_t value)
{
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

// The header fields a BMP reader uses, and what follows the header.
struct Bmp {
    // The tests fill this struct by position, so the order of the members is part of its use:
    // width, height, bits, offset, size, compression, then the bytes. Swapping two numeric members
    // would still compile and quietly change what each case tests.
    int width = 2, height = 2, bits = 24;
    // Zero means that the header does not say: with offset 0 the tests expect the pixels straight
    // after the 54 header bytes, and with size 0 the reader has to work out the amount itself.
    uint32_t offset = 0, size = 0, compression = 0;
    Bytes afterHeader; // palette, if any, then the pixels

    // Builds the 54 header bytes (14 of file header, 40 of info header) and appends afterHeader
    // unchanged. Nothing is checked or corrected, which lets a test describe a file whose fields
    // contradict its contents. The fields not set here, such as the total file size at byte 2,
    // stay zero.
    Bytes file() const
    {
        Bytes bytes(54, 0);
        bytes[0] = 'B';
        bytes[1] = 'M';
        put32(bytes, 10, offset);
        put32(bytes, 14, 40);
        put32(bytes, 18, static_cast<uint32_t>(width));
        // The cast keeps the bit pattern of a negative number, so a height of -2 is stored as
        // 0xFFFFFFFE and a reader taking the field as signed sees -2 again.
        put32(bytes, 22, static_cast<uint32_t>(height));
        put16(bytes, 26, 1);
        put16(bytes, 28, static_cast<uint32_t>(bits));
        put32(bytes, 30, compression);
        put32(bytes, 34, size);
        bytes.insert(bytes.end(), afterHeader.begin(), afterHeader.end());
        return bytes;
    }
};

// Filled by position like Bmp: type, width, height, bits, identification, pixels. In these tests
// type 2 is a colour image and 3 a grey one; other types serve as files to be refused.
struct Tga {
    int type = 2, width = 2, height = 1, bits = 24;
    Bytes id;
    Bytes pixels;

    Bytes file() const
    {
        Bytes bytes(18, 0);
        // The length field is one byte, so an identification of more than 255 bytes would wrap
        // (256 gives 0) and the header would no longer match what follows it.
        bytes[0] = static_cast<uint8_t>(id.size());
        bytes[2] = static_cast<uint8_t>(type);
        put16(bytes, 12, static_cast<uint32_t>(width));
        put16(bytes, 14, static_cast<uint32_t>(height));
        bytes[16] = static_cast<uint8_t>(bits);
        bytes.insert(bytes.end(), id.begin(), id.end());
        bytes.insert(bytes.end(), pixels.begin(), pixels.end());
        return bytes;
    }
};

// A 2 x 2 24-bit BMP stored blue first, rows not padded: 12 bytes.
const Bytes kTightBgr = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
// The same four pixels with the first and third byte of each exchanged: 1, 2, 3 becomes 3, 2, 1.
const Bytes kTightRgb = {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10};

// Copies the first bytes of the image so that whole vectors can be compared. An image without data
// gives an empty vector, which makes a comparison fail instead of crashing. The count is not
// checked against the image, so it must not exceed the buffer the image holds.
Bytes pixelsOf(const CImage &image, size_t bytes)
{
    const uint8_t *data = image.GetData();
    return data ? Bytes(data, data + bytes) : Bytes();
}

class ImageFiles : public ::testing::Test {
protected:
    // Writes the bytes under the test's own directory and returns the full path. Loops pass the
    // same name again and again, so each call has to replace what the previous round wrote.
    std::string file(const std::string &name, const Bytes &bytes)
    {
        const std::string path = dir.path() + "/" + name;
        harness::writeBytes(path, bytes);
        return path;
    }

    harness::TempDir dir;
};

TEST(ImageType, ExtensionDecidesTheTypeWithoutRegardToCase)
{
    // The answers are 0 for BMP, 1 for TGA and 2 for everything else. Only the last dot of the
    // last path component counts, and it needs a name before it: "a.b.bmp" is a BMP, while ".bmp"
    // and "dir.bmp/readme" are neither.
    const struct {
        const char *path;
        int type;
    } cases[] = {
        {"photo.bmp", 0}, {"PHOTO.BMP", 0},    {"a.b.bmp", 0},     {"dir/x.Bmp", 0},   {"x.tga", 1},
        {"X.TgA", 1},     {"readme", 2},       {".bmp", 2},        {"dir/.tga", 2},    {"x.png", 2},
        {"x.bmp.png", 2}, {"dir.bmp/readme", 2}, {"x.", 2},        {"", 2},            {"x.bmpx", 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CImage::GetType(c.path), c.type) << c.path;
    EXPECT_EQ(CImage::GetType(nullptr), 2);
}

TEST_F(ImageFiles, LoadChoosesTheReaderByExtension)
{
    const Bytes bmp = Bmp{2, 2, 24, 0, 0, 0, kTightBgr}.file();
    const Bytes tga = Tga{2, 2, 1, 24, {}, {1, 2, 3, 4, 5, 6}}.file();
    // 6 is the code for success and 1 for a refusal. The mismatched pairs show that the extension
    // alone picks the reader: contents are not sniffed, so a valid BMP named .tga is refused.
    const struct {
        const char *name;
        const Bytes &bytes;
        int result;
    } cases[] = {
        {"a.bmp", bmp, 6},   {"B.BMP", bmp, 6},
        {"c.tga", tga, 6},   {"d.TGA", tga, 6},
        {"e.tga", bmp, 1},   // a BMP read as a TGA has image type 0
        {"f.bmp", tga, 1},   // no "BM" signature
        {"g.png", bmp, 1},   {"readme", bmp, 1}, {".bmp", bmp, 1},
    };
    for (const auto &c : cases) {
        CImage image;
        EXPECT_EQ(image.Load(file(c.name, c.bytes).c_str()), c.result) << c.name;
    }
}

TEST_F(ImageFiles, TwentyFourBitBmpWithoutSizeFieldReadsTwelveBytesAsRgb)
{
    CImage image;
    // Padded rows would need 2 x 8 = 16 bytes, but the file holds only 12 after its header. The
    // reader has to accept these as two tight rows of 6 instead of calling the file cut.
    ASSERT_EQ(CImage::LoadBMP(&image, file("a.bmp", Bmp{2, 2, 24, 0, 0, 0, kTightBgr}.file()).c_str()), 6);
    EXPECT_EQ(image.GetWidth(), 2);
    EXPECT_EQ(image.GetHeight(), 2);
    EXPECT_EQ(image.GetBitCount(), 24);
    EXPECT_EQ(image.GetTextureFormat(), static_cast<GLenum>(GL_RGB));
    EXPECT_EQ(pixelsOf(image, 12), kTightRgb);
}

// Rows of a 2-pixel 24-bit BMP are padded from 6 to 8 bytes.  The padding
// stays, and the colour exchange follows the rows, not 3-byte groups that
// would drift across the padding.
TEST_F(ImageFiles, PaddedBmpRowsKeepTheirPaddingAndEveryPixelTurnsRgb)
{
    const Bytes padded = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    const Bytes expected = {3, 2, 1, 6, 5, 4, 0xEE, 0xEE, 9, 8, 7, 12, 11, 10, 0xEE, 0xEE};
    // With 16 the header states the padded size; with 0 the reader must find the padding from the
    // 16 bytes present. Both have to give the same buffer. Exchanging in plain groups of three
    // would take EE EE 07 as the third pixel and spoil the second row.
    for (uint32_t sizeField : {16u, 0u}) {
        SCOPED_TRACE(testing::Message() << "size field " << sizeField);
        CImage image;
        ASSERT_EQ(CImage::LoadBMP(&image, file("p.bmp", Bmp{2, 2, 24, 0, sizeField, 0, padded}.file()).c_str()), 6);
        EXPECT_EQ(pixelsOf(image, 16), expected);
    }
}

TEST_F(ImageFiles, EightBitBmpSkipsItsPaletteAndReadsIndicesAsGrey)
{
    // The palette is 256 entries of 4 bytes. Its filler 0x55 is 85, a value absent from the
    // indices, so a reader that started at byte 54 instead of 1078 would be noticed.
    Bytes palette(1024, 0x55);
    Bytes afterHeader = palette;
    const Bytes indices = {10, 20, 30, 40, 50, 60, 70, 80}; // 4 x 2, rows of 4 need no padding
    afterHeader.insert(afterHeader.end(), indices.begin(), indices.end());
    CImage image;
    ASSERT_EQ(CImage::LoadBMP(&image, file("g.bmp", Bmp{4, 2, 8, 54 + 1024, 0, 0, afterHeader}.file()).c_str()), 6);
    EXPECT_EQ(image.GetBitCount(), 8);
    EXPECT_EQ(image.GetTextureFormat(), static_cast<GLenum>(GL_LUMINANCE));
    EXPECT_EQ(pixelsOf(image, 8), indices);
}

TEST_F(ImageFiles, TgaPixelsBecomeRgbGreyOrRgba)
{
    // The 16-bit samples are little-endian words: 00 7C is 0x7C00, where only the top five colour
    // bits are set, so red is 31 * 8 = 248 and the others 0. E0 03 and 1F 00 do the same for green
    // and blue.
    const struct {
        const char *what;
        Tga tga;
        // The depth after loading, which can differ from the file's: 16-bit pixels are widened to
        // three bytes, so they report 24.
        int bits;
        GLenum format;
        Bytes pixels;
    } cases[] = {
        {"24-bit", {2, 2, 1, 24, {}, {1, 2, 3, 4, 5, 6}}, 24, GL_RGB, {3, 2, 1, 6, 5, 4}},
        {"32-bit", {2, 1, 1, 32, {}, {1, 2, 3, 4}}, 32, GL_RGBA, {3, 2, 1, 4}},
        {"8-bit grey", {3, 3, 1, 8, {}, {7, 8, 9}}, 8, GL_LUMINANCE, {7, 8, 9}},
        // 5-5-5 channels scaled by eight: full intensity is 248.
        {"16-bit white", {2, 1, 1, 16, {}, {0xFF, 0x7F}}, 24, GL_RGB, {248, 248, 248}},
        {"16-bit channels", {2, 3, 1, 16, {}, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}}, 24, GL_RGB,
         {248, 0, 0, 0, 248, 0, 0, 0, 248}},
        // The identification field lies between the header and the pixels.
        {"with identification", {2, 1, 1, 24, {'i', 'd'}, {1, 2, 3}}, 24, GL_RGB, {3, 2, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CImage image;
        ASSERT_EQ(CImage::LoadTGA(&image, file("t.tga", c.tga.file()).c_str()), 6);
        EXPECT_EQ(image.GetWidth(), c.tga.width);
        EXPECT_EQ(image.GetHeight(), c.tga.height);
        EXPECT_EQ(image.GetBitCount(), c.bits);
        EXPECT_EQ(image.GetTextureFormat(), c.format);
        EXPECT_EQ(pixelsOf(image, c.pixels.size()), c.pixels);
    }
}

// Every damaged file is refused with its code and leaves the image empty,
// even one that held pixels before.
TEST_F(ImageFiles, DamagedFilesAreRefusedAndLeaveTheImageEmpty)
{
    const Bytes bmpHeaderOnly = Bmp{2, 2, 24, 0, 0, 0, {}}.file();
    Bytes noSignature = Bmp{2, 2, 24, 0, 0, 0, kTightBgr}.file();
    noSignature[1] = 'X';
    const Bytes elevenBytes(kTightBgr.begin(), kTightBgr.end() - 1);
    // Code 1 stands for a header that is refused, 2 for a depth that is not supported and 3 for
    // pixels that do not fit in the file. The large sizes also probe the arithmetic: 32767 x 32767
    // x 3 is 3221028867, more than a signed 32-bit integer holds, and a TGA height of 0x8000 is
    // -32768 when read as signed 16-bit. With offset 55, the 66-byte file has 11 bytes left where
    // 12 are needed.
    const struct {
        const char *what;
        Bytes bytes;
        bool bmp;
        int result;
    } cases[] = {
        {"empty BMP", {}, true, 1},
        {"BMP header cut", Bytes(bmpHeaderOnly.begin(), bmpHeaderOnly.begin() + 53), true, 1},
        {"no signature", noSignature, true, 1},
        {"compressed BMP", Bmp{2, 2, 24, 0, 0, 1, kTightBgr}.file(), true, 1},
        {"16-bit BMP", Bmp{2, 2, 16, 0, 0, 0, kTightBgr}.file(), true, 2},
        {"32-bit BMP", Bmp{1, 2, 32, 0, 0, 0, Bytes(8, 1)}.file(), true, 2},
        {"width 0", Bmp{0, 2, 24, 0, 0, 0, kTightBgr}.file(), true, 1},
        {"negative height", Bmp{2, -2, 24, 0, 0, 0, kTightBgr}.file(), true, 1},
        {"offset inside the header", Bmp{2, 2, 24, 20, 0, 0, kTightBgr}.file(), true, 1},
        {"offset past the end", Bmp{2, 2, 24, 0xFFFFFFF0u, 0, 0, kTightBgr}.file(), true, 3},
        {"offset leaves too little", Bmp{2, 2, 24, 55, 0, 0, kTightBgr}.file(), true, 3},
        {"size past the end", Bmp{2, 2, 24, 0, 0x7FFFFFFF, 0, kTightBgr}.file(), true, 3},
        // 4 bytes cannot hold 2 x 2 pixels of 3 bytes: an upload would read past them.
        {"size below the pixels", Bmp{2, 2, 24, 0, 4, 0, kTightBgr}.file(), true, 3},
        {"pixels cut", Bmp{2, 2, 24, 0, 0, 0, elevenBytes}.file(), true, 3},
        {"huge BMP, no pixels", Bmp{32767, 32767, 24, 0, 0, 0, {}}.file(), true, 3},
        {"empty TGA", {}, false, 1},
        {"TGA header cut", Bytes(17, 0), false, 1},
        {"compressed TGA", Tga{10, 2, 1, 24, {}, {1, 2, 3, 4, 5, 6}}.file(), false, 1},
        {"colour-mapped TGA", Tga{1, 2, 1, 24, {}, {1, 2, 3, 4, 5, 6}}.file(), false, 1},
        {"15-bit TGA", Tga{2, 2, 1, 15, {}, {1, 2, 3, 4}}.file(), false, 2},
        {"TGA width 0", Tga{2, 0, 1, 24, {}, {1, 2, 3}}.file(), false, 1},
        {"TGA height 0x8000", Tga{2, 1, 0x8000, 24, {}, {1, 2, 3}}.file(), false, 1},
        {"TGA pixels cut", Tga{2, 2, 1, 24, {}, {1, 2, 3, 4, 5}}.file(), false, 3},
        {"identification eats the pixels", Tga{2, 2, 1, 24, Bytes(2, 'i'), {1, 2, 3, 4, 5}}.file(), false, 3},
        {"huge TGA, no pixels", Tga{2, 32767, 32767, 32, {}, {}}.file(), false, 3},
    };
    const std::string good = file("good.tga", Tga{2, 2, 1, 24, {}, {1, 2, 3, 4, 5, 6}}.file());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CImage image;
        // The image is filled first, because a fresh one is empty anyway and would hide a loader
        // that returned its error code but kept the old pixels or sizes.
        ASSERT_EQ(CImage::LoadTGA(&image, good.c_str()), 6);
        const std::string path = file("bad", c.bytes);
        // The name has no extension, which does not matter here: the readers are called directly,
        // without the choice that Load makes.
        EXPECT_EQ(c.bmp ? CImage::LoadBMP(&image, path.c_str()) : CImage::LoadTGA(&image, path.c_str()), c.result);
        EXPECT_EQ(image.GetData(), nullptr);
        EXPECT_EQ(image.GetWidth(), 0);
        EXPECT_EQ(image.GetHeight(), 0);
        EXPECT_EQ(image.GetBitCount(), 0);
    }
}

TEST_F(ImageFiles, WhatIsNoReadableFileAnswersZero)
{
    // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does
    // here, so a loader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir.path() + "/fifo.bmp").c_str(), 0600), 0);
    for (const std::string &path : {dir.path() + "/missing.bmp", dir.path(), dir.path() + "/fifo.bmp"}) {
        CImage image;
        EXPECT_EQ(CImage::LoadBMP(&image, path.c_str()), 0) << path;
        EXPECT_EQ(CImage::LoadTGA(&image, path.c_str()), 0) << path;
        // The directory's path has neither extension, so Load refuses it by type with 1 before any
        // reader is chosen. The other two end in .bmp, reach the BMP reader and answer 0.
        EXPECT_EQ(image.Load(path.c_str()), path == dir.path() ? 1 : 0) << path;
    }
}

// Written rows come last first, 24 and 32-bit pixels blue first; loading the
// file gives the pixels back with the rows reversed.
TEST_F(ImageFiles, SavedTgaLoadsBackWithRowsReversed)
{
    // In the 24-bit case the second row 7 to 12 is written first, with each pixel reversed: 9, 8,
    // 7, 12, 11, 10. The 32-bit case moves the fourth byte of each pixel along unchanged, and the
    // grey case only swaps rows.
    const struct {
        int bits;
        Bytes pixels;       // 2 x 2, bottom row first
        Bytes filePixels;   // as written
        int imageType;
    } cases[] = {
        {24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}, 2},
        {32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {11, 10, 9, 12, 15, 14, 13, 16, 3, 2, 1, 4, 7, 6, 5, 8}, 2},
        {8, {1, 2, 3, 4}, {3, 4, 1, 2}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits");
        CImage image(c.pixels.data(), 2, 2, c.bits);
        const std::string path = dir.path() + "/out.tga";
        ASSERT_EQ(CImage::SaveTGA(&image, path.c_str()), 6);
        const Bytes written = harness::readBytes(path);
        ASSERT_EQ(written.size(), 18 + c.filePixels.size());
        const Bytes header(written.begin(), written.begin() + 18);
        // Comparing all 18 bytes also proves that the fields not set below are written as zero,
        // including the high bytes of width and height and the descriptor at byte 17.
        Bytes expectedHeader(18, 0);
        expectedHeader[2] = static_cast<uint8_t>(c.imageType);
        expectedHeader[12] = 2;
        expectedHeader[14] = 2;
        expectedHeader[16] = static_cast<uint8_t>(c.bits);
        EXPECT_EQ(header, expectedHeader);
        EXPECT_EQ(Bytes(written.begin() + 18, written.end()), c.filePixels);

        CImage loaded;
        ASSERT_EQ(loaded.Load(path.c_str()), 6);
        // There are two rows, so half of the bytes is one row. The reader restores the colour
        // order but does not flip rows, so the round trip returns the second half before the
        // first.
        const size_t row = c.pixels.size() / 2;
        Bytes reversed(c.pixels.begin() + row, c.pixels.end());
        reversed.insert(reversed.end(), c.pixels.begin(), c.pixels.begin() + row);
        EXPECT_EQ(pixelsOf(loaded, c.pixels.size()), reversed);
    }
}

TEST_F(ImageFiles, SavingAPaddedBmpWritesOnlyThePixels)
{
    const Bytes padded = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    CImage image;
    ASSERT_EQ(CImage::LoadBMP(&image, file("p.bmp", Bmp{2, 2, 24, 0, 16, 0, padded}.file()).c_str()), 6);
    const std::string path = dir.path() + "/out.tga";
    ASSERT_EQ(CImage::SaveTGA(&image, path.c_str()), 6);
    const Bytes written = harness::readBytes(path);
    // Loading exchanged the colours and saving exchanges them back, so the triples read as in the
    // BMP, with the rows swapped. None of the four 0xEE bytes may appear: a TGA has no row
    // padding, and they would shift every later pixel.
    EXPECT_EQ(Bytes(written.begin() + 18, written.end()), (Bytes{7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}));
}

TEST_F(ImageFiles, SavingWhereNoFileCanBeWrittenAnswersFour)
{
    // The image itself is valid, so the code 4 can only come from the destination: a missing
    // directory, a path that is a directory, and a device on which writes fail for lack of space.
    CImage image(kTightRgb.data(), 2, 2, 24);
    EXPECT_EQ(CImage::SaveTGA(&image, (dir.path() + "/missing/out.tga").c_str()), 4);
    EXPECT_EQ(CImage::SaveTGA(&image, dir.path().c_str()), 4);
    // A full disk shows when the buffered bytes go out.
    EXPECT_EQ(CImage::SaveTGA(&image, "/dev/full"), 4);
}

TEST(ImageSize, CheckSizeTakesPowersOfTwoFromTwoTo1024)
{
    for (int n : {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024})
        EXPECT_TRUE(CImage::CheckSize(n)) << n;
    // Being a power of two is not enough: 1 and 1 << 30 are refused for lying outside the range,
    // 1000 and 1023 for their bits, and zero and negative numbers as well.
    for (int n : {-2, 0, 1, 3, 6, 1000, 1023, 2048, 1 << 30})
        EXPECT_FALSE(CImage::CheckSize(n)) << n;
}

TEST(ImageMemory, ConstructorsAndCopiesOwnTheirPixels)
{
    Bytes source = kTightRgb;
    CImage image(source.data(), 2, 2, 24);
    // Changing the source after construction shows whether the image kept a pointer: if it had,
    // its first byte would now be 99 instead of 3.
    source[0] = 99;
    EXPECT_EQ(pixelsOf(image, 12), kTightRgb);
    EXPECT_EQ(image.GetTextureFormat(), static_cast<GLenum>(GL_RGB));

    // The caller owns what Copy returns, hence the unique_ptr. The copy must have its own buffer,
    // which the comparison of the two addresses checks.
    std::unique_ptr<CImage> copy(image.Copy());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->GetData(), image.GetData());
    EXPECT_EQ(copy->GetWidth(), 2);
    EXPECT_EQ(copy->GetHeight(), 2);
    EXPECT_EQ(copy->GetBitCount(), 24);
    EXPECT_EQ(pixelsOf(*copy, 12), kTightRgb);

    CImage blank(3, 1, 32);
    EXPECT_EQ(pixelsOf(blank, 12), Bytes(12, 0));

    // Sizes and depths a pixel buffer cannot have give an empty image.
    const struct {
        // Width 40000 is above 32767, the largest these tests use successfully. The depth 256 + 24
        // is 280, whose low byte is 24, so a check made after narrowing the depth to one byte
        // would let it through.
        int width, height, bits;
    } invalid[] = {{0, 2, 24}, {2, -1, 24}, {40000, 1, 8}, {2, 2, 12}, {2, 2, 0}, {2, 2, 256 + 24}};
    for (const auto &c : invalid) {
        CImage empty(c.width, c.height, c.bits);
        EXPECT_EQ(empty.GetData(), nullptr) << c.width << "x" << c.height << "x" << c.bits;
        EXPECT_EQ(empty.GetWidth(), 0);
        // Copying an empty image still yields an object, itself empty, so callers test its data
        // and not the returned pointer.
        std::unique_ptr<CImage> emptyCopy(empty.Copy());
        ASSERT_NE(emptyCopy, nullptr);
        EXPECT_EQ(emptyCopy->GetData(), nullptr);
    }
    // A null source with valid sizes is not an error: the image gets a zeroed buffer, just as with
    // the constructor that takes no pixels.
    CImage noPixels(nullptr, 2, 2, 24);
    EXPECT_EQ(pixelsOf(noPixels, 12), Bytes(12, 0));
}

// ---------------------------------------------------------------------------
// Textures, read back from a real context

class ImageTextures : public ImageFiles {
protected:
    // The GL setup runs once for the suite, so all of its tests share one context. State that a
    // test changes, such as pixel storage, carries over to the next unless the test puts it back.
    static void SetUpTestSuite() { harness::GLSuite::start(); }
    static void TearDownTestSuite() { harness::GLSuite::stop(); }

    void SetUp() override { HARNESS_REQUIRE_GL_CONTEXT(); }

    void TearDown() override
    {
        if (texture)
            glDeleteTextures(1, &texture);
        // Catches errors that a test or CreateTexture left pending. A refused upload must
        // therefore clear the error it provoked, or the test fails here even though its return
        // code was right.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    // A level of the bound 2D texture as tightly packed bytes.
    Bytes level(int levelNumber, GLenum format, size_t pixelBytes)
    {
        // These stay zero if the level does not exist, and the result is then an empty vector that
        // fails the caller's size check.
        GLint w = 0, h = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, levelNumber, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, levelNumber, GL_TEXTURE_HEIGHT, &h);
        Bytes texels(static_cast<size_t>(w) * h * pixelBytes);
        // With the default alignment of 4, two RGB rows of 9 bytes would be written at 0 and 12
        // and end at byte 21, past the 18 allocated above.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        if (!texels.empty())
            glGetTexImage(GL_TEXTURE_2D, levelNumber, format, GL_UNSIGNED_BYTE, texels.data());
        return texels;
    }

    // Asks about whichever 2D texture is bound, so it relies on CreateTexture leaving its new
    // texture bound.
    GLint parameter(GLenum name)
    {
        GLint value = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
        return value;
    }

    GLint bound()
    {
        GLint name = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
        return name;
    }

    // The name that TearDown deletes. Zero means there is nothing to delete, so a test that stores
    // a made-up name here has to reset it.
    GLuint texture = 0;
};

// 3-pixel rows of 9 bytes would be read as 12 with the default alignment;
// a caller's row length would make the upload skip through memory.
TEST_F(ImageTextures, WithoutMipmapsLevelZeroHoldsExactlyThePixels)
{
    const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    CImage image(pixels.data(), 3, 2, 24);
    // Under this state GL would look for the second row 304 bytes in (100 pixels of 3 bytes,
    // rounded up to 8), far outside the 18-byte buffer. The upload has to set its own unpacking
    // and then restore these values.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 100);
    ASSERT_EQ(image.CreateTexture(&texture, 0, false, GL_CLAMP_TO_EDGE), 1);
    EXPECT_NE(texture, 0u);
    EXPECT_EQ(bound(), static_cast<GLint>(texture));
    EXPECT_EQ(level(0, GL_RGB, 3), pixels);
    EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    EXPECT_EQ(parameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
    // Starts at -1 so that the expected 0 can only have come from GL.
    GLint levels = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 1, GL_TEXTURE_WIDTH, &levels);
    EXPECT_EQ(levels, 0) << "no mipmap levels were asked for";
    // The caller's unpacking is back as it was.
    GLint alignment = 0, rowLength = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
    EXPECT_EQ(alignment, 8);
    EXPECT_EQ(rowLength, 100);
    // Back to the GL defaults, since the context outlives this test.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

TEST_F(ImageTextures, WithMipmapsEveryLevelExistsDownToOnePixel)
{
    Bytes pixels;
    // Red climbs from 0 to 240 in steps of 16 while green stays at 200, so averaging leaves green
    // exact and makes red predictable.
    for (int i = 0; i < 4 * 4; i++)
        pixels.insert(pixels.end(), {static_cast<uint8_t>(16 * i), 200, 0, 255});
    CImage image(pixels.data(), 4, 4, 32);
    ASSERT_EQ(image.CreateTexture(&texture, 0, true, GL_REPEAT), 1);
    EXPECT_EQ(level(0, GL_RGBA, 4), pixels);
    const Bytes middle = level(1, GL_RGBA, 4);
    ASSERT_EQ(middle.size(), 2u * 2 * 4);
    // Each texel of level 1 averages four of level 0: green stays 200.
    EXPECT_EQ(middle[1], 200);
    const Bytes last = level(2, GL_RGBA, 4);
    ASSERT_EQ(last.size(), 4u);
    // Level 2 of a 4 x 4 texture is one texel, the mean of all sixteen: red is 240 / 2 = 120. The
    // tolerance of 2 allows for rounding at each of the two reductions.
    EXPECT_NEAR(last[0], (0 + 16 * 15) / 2, 2);
    EXPECT_EQ(parameter(GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
    EXPECT_EQ(parameter(GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(parameter(GL_TEXTURE_WRAP_T), GL_REPEAT);
}

TEST_F(ImageTextures, PaddedBmpAndGreyImagesUploadTheirPixels)
{
    const Bytes padded = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    CImage colour;
    ASSERT_EQ(colour.Load(file("p.bmp", Bmp{2, 2, 24, 0, 16, 0, padded}.file()).c_str()), 6);
    // Uploads with and without mipmaps are both tried, as each must skip the two padding bytes at
    // the end of a row.
    for (bool mipmaps : {false, true}) {
        ASSERT_EQ(colour.CreateTexture(&texture, 0, mipmaps, GL_REPEAT), 1);
        EXPECT_EQ(level(0, GL_RGB, 3), (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10})) << "mipmaps " << mipmaps;
        // The next CreateTexture overwrites the name, and TearDown deletes only the last one, so
        // each round frees its own texture.
        glDeleteTextures(1, &texture);
    }
    CImage grey;
    ASSERT_EQ(grey.Load(file("g.tga", Tga{3, 3, 1, 8, {}, {7, 8, 9}}.file()).c_str()), 6);
    ASSERT_EQ(grey.CreateTexture(&texture, 0, false, GL_REPEAT), 1);
    EXPECT_EQ(level(0, GL_LUMINANCE, 1), (Bytes{7, 8, 9}));
}

TEST_F(ImageTextures, FromAFileAnswersTheLoadsCodeOrSix)
{
    EXPECT_EQ(CImage::CreateTexture((dir.path() + "/missing.tga").c_str(), &texture, 0, false, GL_REPEAT), 0);
    EXPECT_EQ(CImage::CreateTexture(file("x.png", {}).c_str(), &texture, 0, false, GL_REPEAT), 1);
    // Both failed loads must leave the caller's variable at its initial zero.
    EXPECT_EQ(texture, 0u);
    const std::string path = file("t.tga", Tga{2, 2, 1, 24, {}, {1, 2, 3, 4, 5, 6}}.file());
    // The static form reports success with the loader's 6, whereas the member function answers 1;
    // callers must not mix up the two.
    ASSERT_EQ(CImage::CreateTexture(path.c_str(), &texture, 0, true, GL_CLAMP_TO_EDGE), 6);
    EXPECT_EQ(bound(), static_cast<GLint>(texture));
    EXPECT_EQ(level(0, GL_RGB, 3), (Bytes{3, 2, 1, 6, 5, 4}));
}

TEST_F(ImageTextures, NothingToUploadOrARefusedUploadLeavesNoTexture)
{
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    // The test needs a width that the image accepts but the driver refuses. With a limit of 32767
    // or more the upload would succeed and prove nothing.
    ASSERT_LT(largest, 32767) << "this driver would take the upload";
    CImage wide(32767, 1, 8);
    // A marker that is no real texture. It tells two failures apart: a refused upload sets the
    // variable to 0, while an empty image returns before touching it.
    texture = 77;
    EXPECT_EQ(wide.CreateTexture(&texture, 0, false, GL_REPEAT), 0);
    EXPECT_EQ(texture, 0u);

    CImage empty;
    texture = 77;
    EXPECT_EQ(empty.CreateTexture(&texture, 0, false, GL_REPEAT), 0);
    EXPECT_EQ(texture, 77u) << "an empty image makes no texture";
    // Without this reset TearDown would take 77 for a texture of this test and try to delete it.
    texture = 0;

    // A 16-bit image has no texture format.
    CImage sixteen(2, 2, 16);
    EXPECT_EQ(sixteen.CreateTexture(&texture, 0, false, GL_REPEAT), 0);
    EXPECT_EQ(texture, 0u);
}

} // namespace
