// The format readers on files their own libraries wrote, the choice of the
// value window, the reduction of large volumes and the map into the grid.
#include "data/image3D.h"
#include "data/volumeformat.h"
#include "harness/harness.h"
#include "harness/volumesamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using harness::VolumeSamples;

// A 5 x 4 x 3 volume of distinct values, negative ones among them.
VolumeSamples distinctSamples()
{
    // Three different sizes and three different spacings show up a reader that swaps axes. The 60
    // samples of two bytes make 120 bytes, the figure that the message for short.nii must quote,
    // so a change of size here changes the expected reasons below.
    VolumeSamples volume(5, 4, 3);
    volume.spacing[0] = 0.5;
    volume.spacing[1] = 1.0;
    volume.spacing[2] = 2.0;
    // The values run from -500 in steps of 37 to 59 * 37 - 500 = 1683, within int16_t. For the
    // first 14 samples the unsigned subtraction wraps, and the narrowing cast brings the negative
    // value back: sample 13 becomes 481 - 500 = -19.
    for (size_t i = 0; i < volume.values.size(); i++)
        volume.values[i] = static_cast<int16_t>(i * 37 - 500);
    return volume;
}

// Compares the samples as stored, without slope or intercept. The assertions that stop do so by
// returning from this helper only; the calling test goes on after it.
void expectSamples(const FormatSamples &read, const VolumeSamples &written)
{
    // Checked before anything else, since the cast below is right only for this type.
    ASSERT_EQ(read.type, SampleType::Int16);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(read.size[k], written.size[k]) << "axis " << k;
        EXPECT_DOUBLE_EQ(read.spacing[k], written.spacing[k]) << "axis " << k;
    }
    const int16_t *samples = static_cast<const int16_t *>(read.samples);
    for (size_t i = 0; i < written.values.size(); i++)
        ASSERT_EQ(samples[i], written.values[i]) << "sample " << i;
}

// Returns the reader's message for a file it must refuse. A read that succeeds is recorded as a
// failure without stopping, so the caller still gets to its remaining files.
std::string readError(const std::string &path)
{
    FormatSamples read;
    std::string error;
    EXPECT_FALSE(ReadFormatVolume(path.c_str(), read, error)) << path;
    return error;
}

// Within this namespace the plain name finds this helper and hides the system call, hence the
// leading colons in the body.
void truncate(const std::string &path, long keep)
{
    ASSERT_EQ(::truncate(path.c_str(), keep), 0) << path;
}

TEST(VolumeFormatFiles, EachFormatReadsBackWhatItsLibraryWrote)
{
    harness::TempDir dir;
    const VolumeSamples written = distinctSamples();
    // The writers take different optional arguments, so each row wraps its own call in a lambda
    // without captures, which converts to this plain function pointer.
    struct Case {
        const char *name;
        const char *format;
        void (*write)(const std::string &, const VolumeSamples &);
    } cases[] = {
        {"v1.nii", "NIfTI-1", [](const std::string &p, const VolumeSamples &v) { harness::writeNifti(p, v); }},
        {"v1.nii.gz", "NIfTI-1", [](const std::string &p, const VolumeSamples &v) { harness::writeNifti(p, v); }},
        {"v2.nii", "NIfTI-2", [](const std::string &p, const VolumeSamples &v) { harness::writeNifti(p, v, {2}); }},
        {"raw.nrrd", "NRRD", [](const std::string &p, const VolumeSamples &v) { harness::writeNrrd(p, v); }},
        {"packed.nrrd", "NRRD", [](const std::string &p, const VolumeSamples &v) { harness::writeNrrd(p, v, "gzip"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/" + c.name;
        c.write(path, written);
        // Fresh for each file, so that a window or volume count left by the previous format cannot
        // pass for this one's.
        FormatSamples read;
        std::string error;
        ASSERT_TRUE(ReadFormatVolume(path.c_str(), read, error)) << error;
        EXPECT_STREQ(read.format, c.format);
        EXPECT_FALSE(read.hasWindow);
        EXPECT_EQ(read.volumes, 1);
        expectSamples(read, written);
    }
}

TEST(VolumeFormatFiles, TheFilesWindowScalingAndFurtherVolumesAreTaken)
{
    harness::TempDir dir;
    const VolumeSamples written = distinctSamples();
    const std::string nifti = dir.path() + "/scaled.nii";
    // In order: the version, the window's two ends, the slope, the intercept and the number of
    // volumes, as the checks below read them back. The samples must still equal the written ones:
    // the reader reports the scaling and does not apply it.
    harness::writeNifti(nifti, written, {1, -1000, 2000, 2.0, -1024, 3});
    FormatSamples read;
    std::string error;
    ASSERT_TRUE(ReadFormatVolume(nifti.c_str(), read, error)) << error;
    EXPECT_TRUE(read.hasWindow);
    EXPECT_EQ(read.windowLow, -1000);
    EXPECT_EQ(read.windowHigh, 2000);
    EXPECT_EQ(read.slope, 2.0);
    EXPECT_EQ(read.intercept, -1024);
    EXPECT_EQ(read.volumes, 3);
    expectSamples(read, written);

    // A detached header with the range fields, beside its data file.
    harness::writeRaw(
        dir.path() + "/data.raw",
        std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(written.values.data()),
                             reinterpret_cast<const uint8_t *>(written.values.data()) + written.values.size() * 2));
    const std::string header = dir.path() + "/ranged.nhdr";
    // The stream is a temporary that closes at the end of the statement, so the header is complete
    // on disk before it is read. Its sizes and spacings repeat those of distinctSamples, because
    // expectSamples compares them.
    std::ofstream(header) << "NRRD0004\ntype: short\ndimension: 3\nsizes: 5 4 3\nspacings: 0.5 1 2\n"
                             "encoding: raw\nendian: little\nmin: -300\nmax: 900\ndata file: data.raw\n";
    // The same record is used again on purpose of the window checks: the -1000 and 2000 of the
    // first file must give way to this header's -300 and 900.
    ASSERT_TRUE(ReadFormatVolume(header.c_str(), read, error)) << error;
    EXPECT_TRUE(read.hasWindow);
    EXPECT_EQ(read.windowLow, -300);
    EXPECT_EQ(read.windowHigh, 900);
    expectSamples(read, written);
}

TEST(VolumeFormatFiles, BadFilesAreRefusedWithTheirReason)
{
    harness::TempDir dir;
    const std::string d = dir.path() + "/";
    const VolumeSamples written = distinctSamples();
    harness::writeNifti(d + "short.nii", written);
    // The samples of a single-file NIfTI-1 volume start at byte 352, so 50 of their 120 bytes
    // remain, as the expected message says.
    truncate(d + "short.nii", 352 + 50);
    harness::writeNifti(d + "short.nii.gz", written);
    truncate(d + "short.nii.gz", 60);
    harness::writeNrrd(d + "short.nrrd", written);
    struct stat info;
    // The length of the header text is up to the library, so the cut is measured from the end of
    // the file instead of from its start.
    ASSERT_EQ(stat((d + "short.nrrd").c_str(), &info), 0);
    // Of 120 bytes 100 remain, which are 50 samples of two bytes: the 50 in the expected message
    // counts samples, where that of short.nii counts bytes.
    truncate(d + "short.nrrd", info.st_size - 20);
    // A NIfTI header whose type is complex numbers.
    harness::writeNifti(d + "complex.nii", written);
    {
        // Opening for both reading and writing keeps the contents; an output stream alone would
        // empty the file. The block closes the stream, and so writes the patch out, before the
        // file is used.
        std::fstream patch(d + "complex.nii", std::ios::in | std::ios::out | std::ios::binary);
        const int16_t complexType = 32;
        patch.seekp(70);
        patch.write(reinterpret_cast<const char *>(&complexType), 2);
    }
    // Headers that ask for far more samples than their data can hold: none
    // may make the reader allocate them.
    harness::writeNifti(d + "huge.nii", written);
    {
        std::fstream patch(d + "huge.nii", std::ios::in | std::ios::out | std::ios::binary);
        const int16_t sizes[3] = {2000, 2000, 2000};
        // Byte 40 holds the number of axes and the sizes follow it, two bytes each, so the patch
        // leaves the three axes in place. It asks for 2000 * 2000 * 2000 * 2 = 16000000000 bytes.
        patch.seekp(42);
        patch.write(reinterpret_cast<const char *>(sizes), sizeof sizes);
    }
    // Replaces huge.nii by huge.nii.gz, the name in the table below. It has to come after the
    // block above has closed the patched file.
    ASSERT_EQ(std::system(("gzip -f " + d + "huge.nii").c_str()), 0);
    std::ofstream(d + "huge.nrrd") << "NRRD0004\ntype: short\ndimension: 3\nsizes: 2000 2000 2000\n"
                                      "endian: little\nencoding: gzip\n\n0123456789";
    // A lone dash as data file stands for standard input, where a reader that followed it could
    // wait without end.
    std::ofstream(d + "stdin.nhdr") << "NRRD0004\ntype: short\ndimension: 3\nsizes: 2 2 2\n"
                                       "endian: little\nencoding: raw\ndata file: -\n";
    // Opening a FIFO for reading blocks until somebody opens it for writing, and nobody does here:
    // a reader that opened it without looking at its kind would hang the test instead of failing
    // it.
    ASSERT_EQ(mkfifo((d + "fifo.raw").c_str(), 0600), 0);
    std::ofstream(d + "fifo.nhdr") << "NRRD0004\ntype: short\ndimension: 3\nsizes: 2 2 2\n"
                                      "endian: little\nencoding: raw\ndata file: fifo.raw\n";
    // A header and image pair whose image is a FIFO.
    harness::writeNifti(d + "pair.hdr", written);
    // Writing the pair made a regular image file as well; mkfifo fails on a name that exists, so
    // that file goes first.
    ASSERT_EQ(unlink((d + "pair.img").c_str()), 0);
    ASSERT_EQ(mkfifo((d + "pair.img").c_str(), 0600), 0);
    // This file and the next hold the same bytes under different names: the ending .nii brings a
    // message about the name's promise, the unknown ending one that lists the formats.
    harness::writeRaw(d + "raw.nii", std::vector<uint8_t>(4096, 7));
    harness::writeRaw(d + "vol.bin", std::vector<uint8_t>(4096, 7));
    ASSERT_EQ(mkfifo((d + "pipe.nii").c_str(), 0600), 0);
    // The reason is a part of the message, searched for anywhere in it, so the path and wording
    // around it are free to differ.
    struct Case {
        const char *name;
        const char *reason;
    } cases[] = {
        {"short.nii", "it holds 50 bytes of samples; its header asks for 120"},
        {"short.nii.gz", "cannot be read"},
        {"short.nrrd", "fread got only 50"},
        {"complex.nii", "its samples are of type"},
        {"huge.nii.gz", "its header asks for 16000000000 bytes of samples, more than its"},
        {"huge.nrrd", "its header asks for 16000000000 bytes of samples, more than its"},
        {"stdin.nhdr", "its data file - is not a regular file"},
        {"fifo.nhdr", "its data file fifo.raw is not a regular file"},
        {"pair.hdr", "pair.img is not a regular file"},
        {"raw.nii", "it is not a NIfTI file, as its name says"},
        {"vol.bin", "not a NIfTI, NRRD or DICOM file (a raw volume is opened with its sizes"},
        {"pipe.nii", "not a regular file"},
        {"missing.nii", "No such file or directory"},
    };
    for (const Case &c : cases) {
        const std::string error = readError(d + c.name);
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    }
}

// ---------------------------------------------------------------------------
// Window, reduction and map, on samples in memory

template <typename T> FormatSamples inMemory(std::vector<T> &values, SampleType type, int width, int height = 1)
{
    // The record borrows the vector's storage: the vector must outlive it and must not be resized.
    // The depth is the sample count over width times height, 1001 / (7 * 1) = 143 for example; a
    // count that does not divide evenly would lose its last samples. The type has to match T,
    // which nothing here checks.
    FormatSamples volume;
    volume.size[0] = width;
    volume.size[1] = height;
    volume.size[2] = static_cast<int64_t>(values.size()) / (width * height);
    volume.type = type;
    volume.samples = values.data();
    return volume;
}

TEST(VolumeWindow, PercentilesLeaveOutTheExtremesOfEveryType)
{
    // 0..999 once each and one far outlier: the window is near 5 and 994.
    std::vector<int16_t> shorts(1001);
    std::vector<uint8_t> bytes(1001);
    std::vector<int32_t> ints(1001);
    std::vector<float> floats(1004);
    // Four ramps of 1000 values, one for each type. The bytes repeat each value four times, so
    // their fifth-smallest and later samples soon leave 0: position 5 of the sorted samples holds
    // 5 / 4 = 1 and position 995 holds 248.
    for (int i = 0; i < 1000; i++) {
        shorts[i] = static_cast<int16_t>(i - 500);
        bytes[i] = static_cast<uint8_t>(i / 4);
        ints[i] = i * 1000;
        floats[i] = i * 0.001f;
    }
    shorts[1000] = 30000;
    bytes[1000] = 255;
    // This outlier lies at the low end and moves the ramp up one place in sorted order: position 5
    // holds 4000 and position 995 holds 994000, where the int16 ramp has -495 and 495 at the same
    // positions.
    ints[1000] = -2000000000;
    floats[1000] = 10.0f;
    // With the three values that are not finite left out, 1001 floats count, as many as in the
    // other vectors.
    floats[1001] = std::nanf("");
    floats[1002] = std::numeric_limits<float>::infinity();
    floats[1003] = -std::numeric_limits<float>::infinity();
    struct Case {
        const char *what;
        FormatSamples volume;
        double low, high, tolerance;
    } cases[] = {
        {"int16", inMemory(shorts, SampleType::Int16, 7), -495, 495, 0.5},
        {"uint8", inMemory(bytes, SampleType::UInt8, 7), 1, 248, 0.5},
        // Wide types are counted in fine bins across their range.
        {"int32", inMemory(ints, SampleType::Int32, 7), 4000, 994000, 4.1e9 / 65536},
        {"float32, not-a-number and infinities left out", inMemory(floats, SampleType::Float32, 4), 0.005, 0.995,
         2 * 10.0 / 65536},
    };
    for (const Case &c : cases) {
        const ValueWindow window = ChooseWindow(c.volume);
        EXPECT_NEAR(window.low, c.low, c.tolerance) << c.what;
        EXPECT_NEAR(window.high, c.high, c.tolerance) << c.what;
        EXPECT_STREQ(window.source, "the 0.5 and 99.5 percentiles") << c.what;
    }
}

TEST(VolumeWindow, ScalingFileWindowsAndOneValuedVolumes)
{
    std::vector<int16_t> shorts(1000);
    for (int i = 0; i < 1000; i++)
        shorts[i] = static_cast<int16_t>(i);
    FormatSamples volume = inMemory(shorts, SampleType::Int16, 10);
    volume.slope = -2.0;
    volume.intercept = 100.0;
    ValueWindow window = ChooseWindow(volume);
    // The expected numbers stand for stored values 4 and 995. With slope -2 and intercept 100 they
    // become 92 and -1890, so the stored high end gives the window's low end.
    EXPECT_NEAR(window.low, 100.0 - 2 * 995, 1e-9) << "a negative slope turns the window round";
    EXPECT_NEAR(window.high, 100.0 - 2 * 4, 1e-9);

    // The slope of -2 is still set, yet the file's window must come back as -40 to 40: it is taken
    // to be in scaled values already.
    volume.hasWindow = true;
    volume.windowLow = -40;
    volume.windowHigh = 40;
    window = ChooseWindow(volume);
    EXPECT_EQ(window.low, -40);
    EXPECT_EQ(window.high, 40);
    EXPECT_STREQ(window.source, "the file's window");
    volume.windowHigh = -40; // not a window: the percentiles again
    EXPECT_STREQ(ChooseWindow(volume).source, "the 0.5 and 99.5 percentiles");

    // One value throughout shows at full strength.
    std::vector<int16_t> constant(64, 77);
    FormatSamples flat = inMemory(constant, SampleType::Int16, 4, 4);
    window = ChooseWindow(flat);
    const GridPlan plan = PlanGrid(flat);
    std::vector<uint8_t> grid(16 * 16 * 16);
    MapIntoGrid(flat, window, plan, grid.data(), 16, 16);
    EXPECT_EQ(grid[0], 255);
}

TEST(VolumeGrid, LargeVolumesAreReducedByIntegerFactors)
{
    // Reduced sizes round up, so a partial block at the end is kept: 3073 / 4 gives 769. A factor
    // of 3 would still leave 1025, above 1024.
    struct Case {
        int64_t size[3];
        int factor[3];
        int reduced[3];
    } cases[] = {
        {{512, 512, 600}, {1, 1, 1}, {512, 512, 600}},
        {{2000, 10, 10}, {2, 1, 1}, {1000, 10, 10}},
        {{3073, 1024, 5}, {4, 1, 1}, {769, 1024, 5}},
        // Within 1024 per axis but beyond the texture's texels.
        {{1024, 1024, 600}, {2, 2, 1}, {512, 512, 600}},
    };
    for (const Case &c : cases) {
        FormatSamples volume;
        std::copy(c.size, c.size + 3, volume.size);
        // The other two axes keep a spacing of 1, as the check in the loop expects. Multiplying
        // the spacing by the factor keeps the box's physical size when voxels are merged.
        volume.spacing[2] = 3.0;
        const GridPlan plan = PlanGrid(volume);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(plan.factor[k], c.factor[k]) << c.size[0] << " axis " << k;
            EXPECT_EQ(plan.size[k], c.reduced[k]) << c.size[0] << " axis " << k;
            EXPECT_EQ(plan.spacing[k], (k == 2 ? 3.0 : 1.0) * c.factor[k]);
        }
        // The limit applies to the padded grid, which can be larger than the reduced volume
        // itself.
        EXPECT_LE(CImage3D::PaddedVoxels(plan.size[0], plan.size[1], plan.size[2]), GridPlan::kMaxGridVoxels);
    }
}

TEST(VolumeGrid, ReducedBlocksAreAveragedAndValuesThatAreNoNumbersAreZero)
{
    // 4 x 2 x 2 floats, reduced 2 x 2 x 2 by hand into 2 x 1 x 1.
    std::vector<float> values = {0, 10, 100, 100, 20, 30, 100, 100, //
                                 40, 50, 100, 100, 60, 70, 100, std::nanf("")};
    FormatSamples volume = inMemory(values, SampleType::Float32, 4, 2);
    GridPlan plan;
    // Filled by hand because PlanGrid leaves axes this short unreduced.
    plan.factor[0] = plan.factor[1] = plan.factor[2] = 2;
    plan.size[0] = 2;
    plan.size[1] = plan.size[2] = 1;
    // The filler 99 differs from each expected result, so a byte that was not written cannot pass.
    std::vector<uint8_t> grid(16 * 2 * 2, 99);
    // A window from 0 to 255 maps each value to the index of the same number, which lets the means
    // be read directly from the grid.
    MapIntoGrid(volume, {0.0, 255.0, ""}, plan, grid.data(), 16, 2);
    EXPECT_EQ(grid[0], 35) << "the mean of 0, 10, ..., 70";
    // Seven samples of 100 divided by seven give 100; counting the NaN as a zero would give 87.5.
    EXPECT_EQ(grid[1], 100) << "the NaN is left out of the mean";

    std::vector<float> none = {std::nanf("")};
    FormatSamples lone = inMemory(none, SampleType::Float32, 1);
    plan = PlanGrid(lone);
    // The first byte still holds 35 from the call above, so the 0 shows that a block without a
    // single number is written and not skipped.
    MapIntoGrid(lone, {0.0, 255.0, ""}, plan, grid.data(), 16, 2);
    EXPECT_EQ(grid[0], 0);
}

TEST(VolumeGrid, SixteenBitValuesMapLinearlyThroughTheWindow)
{
    // Values in the low 12 bits, windowed onto the whole range of indices.
    std::vector<uint16_t> values(256);
    // The values go up to 255 * 16 = 4080, the window's upper end, so the expected index is value
    // / 16 without rounding: 1600 gives 100.
    for (int i = 0; i < 256; i++)
        values[i] = static_cast<uint16_t>(i * 16);
    FormatSamples volume = inMemory(values, SampleType::UInt16, 16, 16);
    std::vector<uint8_t> grid(16 * 16 * 2);
    MapIntoGrid(volume, {0.0, 4080.0, ""}, PlanGrid(volume), grid.data(), 16, 16);
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(grid[i], i) << "value " << values[i];
}

TEST(VolumeGrid, TheBoxFollowsTheVoxelSpacing)
{
    harness::TempDir dir;
    const std::string path = dir.path() + "/vol.raw";
    // One byte per voxel for the largest case, 6553600 in all; the smaller cases read from the
    // same file.
    harness::writeRaw(path, std::vector<uint8_t>(256 * 256 * 100, 1));
    // The expected factors follow the padded grid, not the voxels given: 100 x 80 x 60 becomes 128
    // x 128 x 64, and 128 / 64 gives 2 on the last axis. With a spacing of 0.5 the 64 voxels span
    // 32 against 64, again a factor of 2.
    struct Case {
        int size[3];
        double spacing[3];
        float factors[3];
    } cases[] = {
        // 256 x 256 x 100 voxels of 1 x 1 x 2 mm: a grid of 256 x 256 x 128
        // voxels spans 256 x 256 x 256 mm.
        {{256, 256, 100}, {1, 1, 2}, {1, 1, 1}},
        {{64, 64, 64}, {0.5, 1, 1}, {2, 1, 1}},
        {{100, 80, 60}, {1, 1, 1}, {1, 1, 2}},
    };
    for (const Case &c : cases) {
        CImage3D volume;
        volume.SetSpacing(c.spacing);
        // Keeps what the loader prints out of the test's output. Each capture has to be ended
        // before the next begins, since the framework allows one at a time.
        testing::internal::CaptureStdout();
        ASSERT_EQ(volume.LoadRAW(path.c_str(), c.size[0], c.size[1], c.size[2], true), 1);
        testing::internal::GetCapturedStdout();
        for (int k = 0; k < 3; k++)
            EXPECT_FLOAT_EQ(volume.GetScale()[k], c.factors[k]) << c.size[0] << " axis " << k;
    }
}

} // namespace
