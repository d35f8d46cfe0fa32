// The DICOM series reader: slices sorted along their normal whatever their
// file names and instance numbers say, the volume's sizes, spacing, type,
// rescale and window, and the refusals of series it cannot read whole
// (mixed, gapped, disagreeing, broken), each naming what is wrong without
// printing anything.
#include "data/volumeformat.h"
#include "harness/dicomseries.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

// The largest array the program asked for, to show that a length a file
// claims never sizes an allocation by itself (the DICOM library allocates
// attribute values as arrays).
static std::atomic<size_t> largestArray{0};

// Replaces the global array form of new for the whole test program, so it also sees arrays
// allocated inside libraries that call this operator. Plain new, which std::vector uses by
// default, and direct malloc calls are not counted.
void *operator new[](std::size_t bytes)
{
    // A failed compare_exchange_weak reloads largest with the current maximum, so the loop checks
    // again and stops once another thread has stored a value at least as big. The maximum
    // therefore never goes down here, even with threads allocating together.
    size_t largest = largestArray.load();
    while (bytes > largest && !largestArray.compare_exchange_weak(largest, bytes)) {
    }
    // malloc(0) may return null, which would look like exhausted memory, so an empty array asks
    // for one byte. The recorded size stays the one requested.
    if (void *block = std::malloc(bytes > 0 ? bytes : 1))
        return block;
    throw std::bad_alloc();
}
// Blocks from the operator above come from malloc, so both forms of array delete must be replaced
// along with it and hand them to free.
void operator delete[](void *block) noexcept
{
    std::free(block);
}
void operator delete[](void *block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

using harness::DicomSeries;

// Owns a fresh directory for one test and deletes it with everything in it at the end of the
// scope, including when a failed ASSERT returns early.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp overwrites the six X characters in place, so the pattern must be a writable
        // array and not a pointer to a literal. The returned pointer refers to this local array,
        // and path_ keeps a copy.
        char pattern[] = "/tmp/kavrel-dicom-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// What a read gave, and what it printed (nothing, ever).
struct Read {
    bool ok = false;
    FormatSamples volume;
    std::string error;
    std::string printed;

    // Copies the samples out as one flat vector of size[0] * size[1] * size[2] elements. T must
    // match volume.type: the cast is unchecked, and a wider T would read past the end of the
    // buffer.
    template <typename T> std::vector<T> Samples() const
    {
        const T *samples = static_cast<const T *>(volume.samples);
        return std::vector<T>(samples, samples + volume.size[0] * volume.size[1] * volume.size[2]);
    }
};

// Reads a directory or a single slice file with both output streams captured. The test framework
// allows one capture per stream at a time, so both are ended here before the result is returned,
// and tests can call this repeatedly.
Read ReadVolume(const std::string &path)
{
    Read read;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    read.ok = ReadDicomVolume(path.c_str(), read.volume, read.error);
    read.printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    return read;
}

// Error messages name a file without its directory, so expected texts are built from this part of
// the path.
std::string FileName(const std::string &path)
{
    return std::filesystem::path(path).filename();
}

// The starting point of nearly every test: 4 columns, 3 rows and 5 slices, spaced 0.5, 0.75 and 2
// mm. The samples are generated for the sizes at the time of the call, so a test that changes
// rows, columns or slices afterwards has to generate or assign them again.
DicomSeries CountingSeries(const std::string &directory)
{
    DicomSeries series;
    series.directory = directory;
    series.samples = harness::CountingSamples(series);
    return series;
}

// A second series with the same UID whose slices continue the first's.
DicomSeries Continuation(const DicomSeries &first, int slices)
{
    // Starts one spacing after the last slice of the first series: 5 slices from 30 mm at 2 mm put
    // the next origin at 30 + 5 * 2 = 40 mm. Only the z origin moves, so this continues a series
    // only when its slices step along +z.
    DicomSeries next = first;
    next.seriesNumber = first.seriesNumber + 1;
    next.slices = slices;
    next.origin[2] = first.origin[2] + first.slices * first.spacing[2];
    next.samples = harness::CountingSamples(next);
    return next;
}

// Loads a slice file, lets `edit` change its attributes (as an unusual,
// damaged or hostile file has them) and saves it in `syntax`, or in the
// syntax it had.
void Rewrite(const std::string &path, const std::function<void(DcmDataset &)> &edit,
             E_TransferSyntax syntax = EXS_Unknown)
{
    // ASSERT_TRUE returns from this helper alone: a failed load or save marks the test as failed,
    // but the caller carries on with its next statement.
    DcmFileFormat file;
    ASSERT_TRUE(file.loadFile(path.c_str()).good());
    DcmDataset &data = *file.getDataset();
    edit(data);
    // EXS_Unknown stands for "no syntax asked for" and selects the one the file was loaded in, so
    // edits to plain attributes leave the pixel encoding as it was.
    ASSERT_TRUE(file.saveFile(path.c_str(), syntax == EXS_Unknown ? data.getOriginalXfer() : syntax).good());
}

// The row and column directions are unit vectors, and their cross product is the normal along
// which slices are ordered. For example, row (0, 1, 0) and column (0, 0, -1) give (-1, 0, 0).
struct OrientationCase {
    const char *name;
    double row[3];
    double column[3];
};

// The slices step along +z, -z and -x: a reader that sorts by file name,
// instance number or the z coordinate gets at least one of them wrong.
const OrientationCase kOrientations[] = {
    {"axial", {1, 0, 0}, {0, 1, 0}},
    {"normal_down", {1, 0, 0}, {0, -1, 0}},
    {"sagittal", {0, 1, 0}, {0, 0, -1}},
};

// The test framework finds this overload by argument type and prints the case's name with it.
// Without it, a failure would show the raw bytes of the struct.
void PrintTo(const OrientationCase &orientation, std::ostream *out)
{
    *out << orientation.name;
}

class DicomOrientation : public testing::TestWithParam<OrientationCase> {};

// Writes a series in the given orientation and expects the samples back in exactly the order they
// were generated, with sizes, spacing, rescale and window intact.
TEST_P(DicomOrientation, AShuffledSeriesComesBackInPositionOrder)
{
    ScratchDir dir;
    DicomSeries series = CountingSeries(dir.path());
    std::copy(GetParam().row, GetParam().row + 3, series.rowDirection);
    std::copy(GetParam().column, GetParam().column + 3, series.columnDirection);
    series.slope = 2;
    series.intercept = -1024;
    series.hasWindow = true;
    series.windowCenter = 40;
    series.windowWidth = 400;
    std::vector<std::string> files = harness::WriteDicomSeries(series);
    ASSERT_EQ(files.size(), 5u);

    // A path to one slice has to give the same whole series as the path to its directory.
    for (const std::string &path : {dir.path(), files[3]}) {
        SCOPED_TRACE(path);
        Read read = ReadVolume(path);
        ASSERT_TRUE(read.ok) << read.error;
        const FormatSamples &volume = read.volume;
        EXPECT_STREQ(volume.format, "DICOM");
        EXPECT_EQ(volume.size[0], 4);
        EXPECT_EQ(volume.size[1], 3);
        EXPECT_EQ(volume.size[2], 5);
        EXPECT_DOUBLE_EQ(volume.spacing[0], 0.5);
        EXPECT_DOUBLE_EQ(volume.spacing[1], 0.75);
        EXPECT_NEAR(volume.spacing[2], 2.0, 1e-9);
        EXPECT_EQ(volume.type, SampleType::UInt16);
        EXPECT_DOUBLE_EQ(volume.slope, 2);
        EXPECT_DOUBLE_EQ(volume.intercept, -1024);
        EXPECT_TRUE(volume.hasWindow);
        // The limits are the centre minus and plus half the width: 40 - 200 = -160 and 40 + 200 =
        // 240. They stay in rescaled units; in stored samples the lower one would be (-160 + 1024)
        // / 2 = 432.
        EXPECT_DOUBLE_EQ(volume.windowLow, -160);
        EXPECT_DOUBLE_EQ(volume.windowHigh, 240);
        EXPECT_EQ(read.Samples<uint16_t>(), series.samples);
        EXPECT_EQ(read.printed, "");
    }
}

// The last argument turns each case's name into the test name's suffix, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Normals, DicomOrientation, testing::ValuesIn(kOrientations),
                         [](const auto &info) { return std::string(info.param.name); });

// The bits above BitsStored may hold other data; signed samples are sign
// extended from their top stored bit.
TEST(DicomSamples, OnlyTheStoredBitsCount)
{
    struct Case {
        bool isSigned;
        uint16_t word;
        int expected;
    };
    // With 12 stored bits, 0x5FFB keeps 0xFFB; its top stored bit is set, so as a signed sample it
    // is 4091 - 4096 = -5. 0xA064 keeps 0x064, which is 100, and 0x0800 is the top bit alone,
    // -2048. Unsigned, 0xFFFB is simply 4091.
    const Case cases[] = {
        {true, 0x5FFB, -5},  {true, 0xA064, 100}, {true, 0x0800, -2048},
        {false, 0xFFFB, 4091}, {false, 0x7064, 100},
    };
    // Signedness belongs to the whole series, so the cases are split into two series of a single
    // one-row slice, with one column per case.
    for (bool isSigned : {false, true}) {
        ScratchDir dir;
        DicomSeries series;
        series.directory = dir.path();
        series.rows = 1;
        series.slices = 1;
        series.signedSamples = isSigned;
        series.bitsStored = 12;
        std::vector<int> expected;
        for (const Case &c : cases) {
            if (c.isSigned == isSigned) {
                series.samples.push_back(c.word);
                expected.push_back(c.expected);
            }
        }
        // Known only once the loop has picked the matching cases: 3 columns for the signed series,
        // 2 for the unsigned one.
        series.columns = static_cast<int>(series.samples.size());
        ASSERT_EQ(harness::WriteDicomSeries(series).size(), 1u);

        Read read = ReadVolume(dir.path());
        ASSERT_TRUE(read.ok) << read.error;
        // Both sample types are widened to int, so that one comparison against the expected values
        // serves either pass.
        std::vector<int> values;
        if (isSigned) {
            EXPECT_EQ(read.volume.type, SampleType::Int16);
            for (int16_t sample : read.Samples<int16_t>())
                values.push_back(sample);
        } else {
            EXPECT_EQ(read.volume.type, SampleType::UInt16);
            for (uint16_t sample : read.Samples<uint16_t>())
                values.push_back(sample);
        }
        EXPECT_EQ(values, expected) << (isSigned ? "signed" : "unsigned");
    }
}

// Slices of one series may store different numbers of bits.
TEST(DicomSamples, EachSliceKeepsItsOwnStoredBits)
{
    ScratchDir dir;
    DicomSeries wide = CountingSeries(dir.path());
    wide.slices = 1;
    wide.samples.assign(4 * 3, 0xF123);
    DicomSeries narrow = Continuation(wide, 1);
    narrow.bitsStored = 12;
    // Continuation filled in counting samples. Giving both slices the same words means that a
    // difference in the result can come only from their stored bits.
    narrow.samples = wide.samples;
    ASSERT_EQ(harness::WriteDicomSeries(wide).size(), 1u);
    ASSERT_EQ(harness::WriteDicomSeries(narrow).size(), 1u);

    Read read = ReadVolume(dir.path());
    ASSERT_TRUE(read.ok) << read.error;
    std::vector<uint16_t> expected(4 * 3, 0xF123);
    // Appends 12 samples of 0x123, the low 12 bits of 0xF123, after the 12 untouched ones. The
    // narrow slice comes second because its position is one spacing further along z.
    expected.resize(2 * 4 * 3, 0x123);
    EXPECT_EQ(read.Samples<uint16_t>(), expected);
}

// Every lossless encoder's slices decode to the samples written, across
// the whole 16-bit range.
TEST(DicomSamples, CompressedSlicesAreDecoded)
{
    const harness::DicomEncoding encodings[] = {harness::DicomEncoding::Rle, harness::DicomEncoding::JpegLossless,
                                                harness::DicomEncoding::JpegLs};
    for (harness::DicomEncoding encoding : encodings) {
        ScratchDir dir;
        DicomSeries series = CountingSeries(dir.path());
        // The cast keeps the low 16 bits, so values wrap and neighbours differ by large steps: i =
        // 8 gives 32792 + 40000 = 72792, stored as 7256. An encoder or decoder that loses high or
        // low bits is then noticed.
        for (size_t i = 0; i < series.samples.size(); ++i)
            series.samples[i] = static_cast<uint16_t>(i * 4099 + (i % 3) * 20000);
        series.encoding = encoding;
        ASSERT_EQ(harness::WriteDicomSeries(series).size(), 5u);

        Read read = ReadVolume(dir.path());
        SCOPED_TRACE(static_cast<int>(encoding));
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.Samples<uint16_t>(), series.samples);
    }
}

// Replaces a slice's samples with bytes of another width, as 8-bit and
// 32-bit scanners and converters write them.
void SetSampleBytes(const std::string &path, Uint16 bitsAllocated, bool isSigned, const std::vector<Uint8> &bytes)
{
    // All four attributes that describe a sample change together with the bytes, the high bit
    // being the top one (31 for 32 bits). Leaving one at its 16-bit value would make the slice
    // contradict itself.
    Rewrite(path, [&](DcmDataset &data) {
        EXPECT_TRUE(data.putAndInsertUint16(DCM_BitsAllocated, bitsAllocated).good());
        EXPECT_TRUE(data.putAndInsertUint16(DCM_BitsStored, bitsAllocated).good());
        EXPECT_TRUE(data.putAndInsertUint16(DCM_HighBit, bitsAllocated - 1).good());
        EXPECT_TRUE(data.putAndInsertUint16(DCM_PixelRepresentation, isSigned ? 1 : 0).good());
        EXPECT_TRUE(
            data.putAndInsertUint8Array(DCM_PixelData, bytes.data(), static_cast<unsigned long>(bytes.size())).good());
    });
}

// 3 x 3 slices: nine samples, an odd number of bytes in 8 bits.
TEST(DicomSamples, EightAndThirtyTwoBitSlicesKeepTheirType)
{
    struct Case {
        Uint16 bits;
        bool isSigned;
        SampleType type;
    };
    const Case cases[] = {
        {8, false, SampleType::UInt8},
        {8, true, SampleType::Int8},
        {32, false, SampleType::UInt32},
        {32, true, SampleType::Int32},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + (c.isSigned ? " signed" : " unsigned"));
        ScratchDir dir;
        DicomSeries series = CountingSeries(dir.path());
        series.columns = series.rows = 3;
        series.slices = 1;
        series.samples = harness::CountingSamples(series);
        std::vector<std::string> files = harness::WriteDicomSeries(series);
        ASSERT_EQ(files.size(), 1u);
        std::vector<Uint8> bytes;
        // Nine samples take 9 bytes in 8 bits and 36 in 32 bits. DICOM values have an even length,
        // so the 9 bytes are stored with a padding byte that must not count as a sample. The
        // pattern wraps below zero: i = 19 gives 241 - 247 = -6, stored as 250.
        for (int i = 0; i < 9 * c.bits / 8; ++i)
            bytes.push_back(static_cast<Uint8>(0xF1 - 13 * i));
        SetSampleBytes(files[0], c.bits, c.isSigned, bytes);

        Read read = ReadVolume(dir.path());
        ASSERT_TRUE(read.ok) << read.error;
        ASSERT_EQ(read.volume.type, c.type);
        ASSERT_EQ(read.volume.size[0] * read.volume.size[1] * read.volume.size[2], 9);
        // Comparing raw bytes serves all four types with one check. The type and the count of nine
        // are asserted first, so the range copied lies within the volume.
        const Uint8 *samples = static_cast<const Uint8 *>(read.volume.samples);
        EXPECT_EQ(std::vector<Uint8>(samples, samples + bytes.size()), bytes);
    }
}

// Slices that rescale differently cannot share one slope: the samples
// become their values.
TEST(DicomSamples, DifferingRescalesGiveFloatValues)
{
    // Two slices use 0.5 and -10, the third uses 3 and 7, so a stored 4 becomes -8 in the former
    // and 19 in the latter.
    ScratchDir dir;
    DicomSeries first = CountingSeries(dir.path());
    first.slices = 2;
    first.samples = harness::CountingSamples(first);
    first.slope = 0.5;
    first.intercept = -10;
    DicomSeries second = Continuation(first, 1);
    second.slope = 3;
    second.intercept = 7;
    ASSERT_EQ(harness::WriteDicomSeries(first).size(), 2u);
    ASSERT_EQ(harness::WriteDicomSeries(second).size(), 1u);

    Read read = ReadVolume(dir.path());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.volume.type, SampleType::Float32);
    EXPECT_EQ(read.volume.size[2], 3);
    // The rescale is already applied to the samples, so the volume must report the identity; any
    // other slope would make a caller apply it twice.
    EXPECT_DOUBLE_EQ(read.volume.slope, 1);
    EXPECT_DOUBLE_EQ(read.volume.intercept, 0);
    std::vector<float> expected;
    for (uint16_t sample : first.samples)
        expected.push_back(sample * 0.5f - 10);
    for (uint16_t sample : second.samples)
        expected.push_back(sample * 3.0f + 7);
    // Exact equality is fair here: half or three times a 16-bit integer, shifted by a small whole
    // number, fits a float without rounding.
    EXPECT_EQ(read.Samples<float>(), expected);
}

TEST(DicomSeriesChoice, MixedSeriesAreRefusedButOneSliceReadsItsOwn)
{
    ScratchDir dir;
    DicomSeries t1 = CountingSeries(dir.path());
    t1.seriesUid = "1.2.3";
    t1.seriesNumber = 4;
    t1.seriesDescription = "AX T1";
    t1.slices = 3;
    t1.samples = harness::CountingSamples(t1);
    // The copy keeps t1's sizes, spacing and origin, so the two series overlap in space and only
    // the UID tells their slices apart.
    DicomSeries t2 = t1;
    t2.seriesUid = "1.2.5";
    t2.seriesNumber = 5;
    t2.seriesDescription = "";
    t2.slices = 2;
    // A constant that fills 4 x 3 x 2 samples, so a slice taken from the wrong series shows up in
    // the comparisons below.
    t2.samples.assign(4 * 3 * 2, 77);
    std::vector<std::string> t1Files = harness::WriteDicomSeries(t1);
    std::vector<std::string> t2Files = harness::WriteDicomSeries(t2);
    ASSERT_EQ(t1Files.size(), 3u);
    ASSERT_EQ(t2Files.size(), 2u);

    Read mixed = ReadVolume(dir.path());
    EXPECT_FALSE(mixed.ok);
    EXPECT_EQ(mixed.error, "the directory mixes 2 series: 1.2.3 (number 4, \"AX T1\", 3 slices), "
                           "1.2.5 (number 5, 2 slices)");

    // Naming any slice settles which series is meant: the reader gathers the slices with the same
    // UID and leaves the others in the directory alone.
    Read ofT1 = ReadVolume(t1Files[1]);
    ASSERT_TRUE(ofT1.ok) << ofT1.error;
    EXPECT_EQ(ofT1.Samples<uint16_t>(), t1.samples);
    Read ofT2 = ReadVolume(t2Files[0]);
    ASSERT_TRUE(ofT2.ok) << ofT2.error;
    EXPECT_EQ(ofT2.Samples<uint16_t>(), t2.samples);
}

// Slices at 30, 32, 34, 36, 38 mm along the normal.
TEST(DicomSeriesChoice, AGapOrTwoSlicesAtOnePositionAreRefused)
{
    ScratchDir gapped;
    DicomSeries series = CountingSeries(gapped.path());
    // Leaves out index 2, at 30 + 2 * 2 = 34 mm. Five files are still written, so the number of
    // slices does not give the gap away; only the 4 mm step does.
    series.missingSlice = 2;
    ASSERT_EQ(harness::WriteDicomSeries(series).size(), 5u);
    Read read = ReadVolume(gapped.path());
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "a slice is missing between positions 32 and 36 mm");

    ScratchDir doubled;
    series = CountingSeries(doubled.path());
    DicomSeries again = Continuation(series, 1);
    // Continuation would put the extra slice at 40 mm, a valid sixth position. Moving it to 34 mm
    // makes it collide with index 2 of the series.
    again.origin[2] = 34;
    std::vector<std::string> files = harness::WriteDicomSeries(series);
    std::vector<std::string> extra = harness::WriteDicomSeries(again);
    ASSERT_EQ(files.size(), 5u);
    ASSERT_EQ(extra.size(), 1u);
    read = ReadVolume(doubled.path());
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, FileName(files[2]) + " and " + FileName(extra[0]) + " are both at position 34 mm");
}

// Without positions the instance numbers give the order, and the slice
// thickness the spacing.
TEST(DicomSeriesChoice, WithoutPositionsInstanceNumbersGiveTheOrder)
{
    ScratchDir dir;
    DicomSeries series = CountingSeries(dir.path());
    std::vector<std::string> files = harness::WriteDicomSeries(series);
    ASSERT_EQ(files.size(), 5u);
    for (size_t p = 0; p < files.size(); ++p) {
        // The numbers run against the order of writing: the first file gets 10 and the last gets
        // 6, so sorting by instance number has to reverse the slices.
        Rewrite(files[p], [p](DcmDataset &data) {
            EXPECT_TRUE(data.findAndDeleteElement(DCM_ImagePositionPatient).good());
            EXPECT_TRUE(data.putAndInsertString(DCM_InstanceNumber, std::to_string(10 - p).c_str()).good());
        });
    }
    Read read = ReadVolume(dir.path());
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_NEAR(read.volume.spacing[2], 2.0, 1e-9);
    size_t perSlice = 4 * 3;
    std::vector<uint16_t> reversed;
    // p is unsigned, so it is tested before being decremented: the body sees 4 down to 0. A
    // condition of p >= 0 would never be false.
    for (size_t p = files.size(); p-- > 0;)
        reversed.insert(reversed.end(), series.samples.begin() + p * perSlice,
                        series.samples.begin() + (p + 1) * perSlice);
    EXPECT_EQ(read.Samples<uint16_t>(), reversed);
}

// The attribute is both the name expected in the error message and the test's suffix. The change
// is a plain function pointer, so its lambdas cannot capture anything.
struct DisagreementCase {
    const char *attribute;
    void (*change)(DicomSeries &);
};

// Each entry alters one property slightly, so that the message can name only that attribute. The
// last one tilts the row direction by about half a degree.
const DisagreementCase kDisagreements[] = {
    {"Rows", [](DicomSeries &s) { s.rows = 4; }},
    {"Columns", [](DicomSeries &s) { s.columns = 5; }},
    {"PixelRepresentation", [](DicomSeries &s) { s.signedSamples = true; }},
    {"PixelSpacing", [](DicomSeries &s) { s.spacing[0] = 0.6; }},
    {"ImageOrientationPatient", [](DicomSeries &s) { s.rowDirection[1] = 0.01; }},
};

void PrintTo(const DisagreementCase &disagreement, std::ostream *out)
{
    *out << disagreement.attribute;
}

class DicomDisagreement : public testing::TestWithParam<DisagreementCase> {};

TEST_P(DicomDisagreement, ASliceThatDiffersIsRefusedByName)
{
    ScratchDir dir;
    DicomSeries series = CountingSeries(dir.path());
    // The odd slice takes the next free position, so neither a gap nor a collision can be the
    // reason for the refusal.
    DicomSeries odd = Continuation(series, 1);
    GetParam().change(odd);
    // Must follow the change: with 4 rows, the slice needs 16 samples instead of 12.
    odd.samples = harness::CountingSamples(odd);
    std::vector<std::string> files = harness::WriteDicomSeries(series);
    std::vector<std::string> oddFiles = harness::WriteDicomSeries(odd);
    ASSERT_EQ(files.size(), 5u);
    ASSERT_EQ(oddFiles.size(), 1u);

    Read read = ReadVolume(dir.path());
    EXPECT_FALSE(read.ok);
    // The first file by name is the one the others are compared with.
    EXPECT_EQ(read.error, FileName(oddFiles[0]) + ": " + GetParam().attribute + " differs from 1-00000.dcm");
}

INSTANTIATE_TEST_SUITE_P(Attributes, DicomDisagreement, testing::ValuesIn(kDisagreements),
                         [](const auto &info) { return std::string(info.param.attribute); });

// Changes only what the header claims. The pixel data keeps its length, so the two can be made to
// contradict each other.
void SetUint16(const std::string &path, const DcmTagKey &tag, Uint16 value)
{
    Rewrite(path, [&](DcmDataset &data) { EXPECT_TRUE(data.putAndInsertUint16(tag, value).good()); });
}

TEST(DicomBrokenFiles, AreRefusedByNameWithoutPrinting)
{
    ScratchDir dir;
    DicomSeries series = CountingSeries(dir.path());
    series.truncatedSlice = 1;
    std::vector<std::string> files = harness::WriteDicomSeries(series);
    ASSERT_EQ(files.size(), 5u);
    Read truncated = ReadVolume(dir.path());
    EXPECT_FALSE(truncated.ok);
    // rfind with position 0 can match only at the start, so this is a prefix test; the message may
    // go on with further detail.
    EXPECT_EQ(truncated.error.rfind(FileName(files[1]) + ": the file is cut short or corrupt", 0), 0u)
        << truncated.error;
    EXPECT_EQ(truncated.printed, "");

    ScratchDir lying;
    series = CountingSeries(lying.path());
    files = harness::WriteDicomSeries(series);
    ASSERT_EQ(files.size(), 5u);
    // The slice still holds 4 x 3 samples of two bytes, 24 bytes, while the claimed 4 x 65535 need
    // 524280. The expected message shows that this check comes before Rows is compared between
    // slices, which would fail as well.
    SetUint16(files[4], DCM_Rows, 65535);
    Read tooFewPixels = ReadVolume(files[0]);
    EXPECT_FALSE(tooFewPixels.ok);
    EXPECT_EQ(tooFewPixels.error,
              FileName(files[4]) + ": the pixel data holds 24 bytes, 4 x 65535 samples of 16 bits need 524280");
}

// Replaces the slice's pixels with one fragment of bytes that no encoder
// wrote, in the given transfer syntax.
void EncapsulateJunk(const std::string &path, E_TransferSyntax syntax)
{
    // None of these objects is deleted here: the sequence takes over its items, the pixel element
    // takes over the sequence, and the dataset takes over the element, replacing the old one.
    auto *sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    // The first item of an encapsulated pixel sequence is always the offset table, so the frame's
    // data has to go into the second.
    sequence->insert(new DcmPixelItem(DCM_PixelItemTag)); // the empty offset table
    auto *fragment = new DcmPixelItem(DCM_PixelItemTag);
    std::vector<Uint8> junk(64);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<Uint8>(i * 37 + 0xF0);
    EXPECT_TRUE(fragment->putUint8Array(junk.data(), static_cast<unsigned long>(junk.size())).good());
    sequence->insert(fragment);
    auto *pixels = new DcmPixelData(DCM_PixelData);
    pixels->putOriginalRepresentation(syntax, nullptr, sequence);
    // The file is saved in the same syntax the fragment was registered under, so the library
    // writes the bytes as they are and needs no encoder.
    Rewrite(path, [&](DcmDataset &data) { EXPECT_TRUE(data.insert(pixels, true).good()); }, syntax);
}

// 5 slices of 65535 x 6554 samples: just over 2^31.  Compressed, the
// files are small whatever size they claim.
TEST(DicomBrokenFiles, AVolumeOfMoreThanTwoToThe31SamplesIsRefused)
{
    ScratchDir dir;
    DicomSeries series = CountingSeries(dir.path());
    std::vector<std::string> files = harness::WriteDicomSeries(series);
    ASSERT_EQ(files.size(), 5u);
    // 65535 x 6554 x 5 = 2147581950 samples, 98302 over the limit; one column fewer would stay
    // below it. The junk fragment could not be decoded, so the expected message also shows that
    // the size is refused before any decoding.
    for (const std::string &file : files) {
        EncapsulateJunk(file, EXS_JPEGLSLossless);
        SetUint16(file, DCM_Rows, 65535);
        SetUint16(file, DCM_Columns, 6554);
    }
    Read read = ReadVolume(dir.path());
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, "the volume holds 2147581950 samples, more than 2147483648");
}

TEST(DicomBrokenFiles, UndecodablePixelsAreRefusedByName)
{
    struct Case {
        E_TransferSyntax syntax;
        const char *reason;
    };
    // The first syntax has no decoder at all. The other two have one, which starts on the junk and
    // fails, so the reason given differs.
    const Case cases[] = {
        {EXS_JPEG2000LosslessOnly, "no decoder reads the transfer syntax JPEG 2000 (Lossless only)"},
        {EXS_JPEGProcess14SV1, "the pixel data cannot be decoded"},
        {EXS_JPEGLSLossless, "the pixel data cannot be decoded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        ScratchDir dir;
        DicomSeries series = CountingSeries(dir.path());
        std::vector<std::string> files = harness::WriteDicomSeries(series);
        ASSERT_EQ(files.size(), 5u);
        EncapsulateJunk(files[2], c.syntax);

        Read read = ReadVolume(dir.path());
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error.rfind(FileName(files[2]) + ": " + c.reason, 0), 0u) << read.error;
        EXPECT_EQ(read.printed, "");
    }
}

// Sets one 32-bit word of the RLE frame header (0: the number of segments,
// 1 + i: where segment i begins).
void PatchRleHeader(const std::string &path, int word, Uint32 value)
{
    Rewrite(path, [&](DcmDataset &data) {
        DcmElement *element = nullptr;
        DcmPixelSequence *fragments = nullptr;
        DcmPixelItem *frame = nullptr;
        Uint8 *bytes = nullptr;
        ASSERT_TRUE(data.findAndGetElement(DCM_PixelData, element).good());
        ASSERT_TRUE(static_cast<DcmPixelData *>(element)
                        ->getEncapsulatedRepresentation(EXS_RLELossless, nullptr, fragments)
                        .good());
        // Item 0 is the offset table; item 1 holds the frame, which begins with the RLE header.
        ASSERT_TRUE(fragments->getItem(frame, 1).good());
        ASSERT_TRUE(frame->getUint8Array(bytes).good());
        // Works on a copy, because getUint8Array points into the item's own buffer and
        // putUint8Array replaces that buffer.
        std::vector<Uint8> header(bytes, bytes + frame->getLength());
        // Header words are little-endian, written byte by byte so that the host's own order does
        // not matter: 64 becomes 40 00 00 00 in hexadecimal.
        for (int i = 0; i < 4; ++i)
            header[4 * word + i] = static_cast<Uint8>(value >> (8 * i));
        EXPECT_TRUE(frame->putUint8Array(header.data(), static_cast<unsigned long>(header.size())).good());
    });
}

// The library's RLE decoder reads wherever the header points.
TEST(DicomBrokenFiles, RleHeadersThatPointOutsideTheFrameAreRefused)
{
    struct Case {
        int word;
        Uint32 value;
        const char *reason;
    };
    // A 16-bit sample is split into two segments, one per byte, hence the refusal of 3. The header
    // takes 64 bytes and the first segment follows it directly, so a second one at 64 does not
    // come after the first, and a first one at 32 would lie inside the header.
    const Case cases[] = {
        {0, 3, "the RLE header names 3 segments, 2 expected"},
        {2, 0x7FFFFFF0, "RLE segment 2 starts at byte 2147483632, not inside its frame after the one before"},
        {2, 64, "RLE segment 2 starts at byte 64, not inside its frame after the one before"},
        {1, 32, "RLE segment 1 starts at byte 32, not inside its frame after the one before"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        ScratchDir dir;
        DicomSeries series = CountingSeries(dir.path());
        series.encoding = harness::DicomEncoding::Rle;
        std::vector<std::string> files = harness::WriteDicomSeries(series);
        ASSERT_EQ(files.size(), 5u);
        PatchRleHeader(files[3], c.word, c.value);

        Read read = ReadVolume(dir.path());
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error, FileName(files[3]) + ": " + c.reason);
    }
}

// Overwrites the first place in the file that holds `from` with `to`.
void PatchBytes(const std::string &path, const std::string &from, const std::string &to)
{
    std::vector<char> bytes;
    {
        // The inner scope closes the input stream before the same file is reopened and truncated
        // for writing.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end());
    // Overwrites in place without growing the buffer, so the replacement must not be longer than
    // the bytes it covers; equal lengths keep everything after it at the same offset.
    std::copy(to.begin(), to.end(), at);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// A VR altered in the file.  "UN" has a four-byte length, which the library
// then takes from the value's first bytes: far more than the file holds.  An
// unknown VR leaves the pixels a plain byte string to the library.
TEST(DicomBrokenFiles, AlteredVrsAreRefusedWithoutAllocatingClaimedLengths)
{
    struct Case {
        // A std::string built with an explicit length, because the tags contain zero bytes at
        // which a C string would end. Searching for tag and VR together finds the element itself
        // and not just two matching letters.
        std::string tag;
        const char *from;
        const char *to;
        const char *reason;
    };
    const Case cases[] = {
        {std::string("\x20\x00\x0e\x00", 4), "UI", "UN", "the file is cut short or corrupt"}, // SeriesInstanceUID
        {std::string("\xe0\x7f\x10\x00", 4), "OW", "MW", "the pixel data has the unusable VR ??"}, // PixelData
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        ScratchDir dir;
        DicomSeries series = CountingSeries(dir.path());
        std::vector<std::string> files = harness::WriteDicomSeries(series);
        ASSERT_EQ(files.size(), 5u);
        PatchBytes(files[1], c.tag + c.from, c.tag + c.to);
        // Writing and patching the series may allocate arrays too, so the maximum is reset just
        // before the read that is being measured.
        largestArray = 0;

        Read read = ReadVolume(dir.path());
        EXPECT_FALSE(read.ok);
        EXPECT_EQ(read.error.rfind(FileName(files[1]) + ": " + c.reason, 0), 0u) << read.error;
        // One mebibyte is ample for a series of 24-byte slices, yet far below a length made up
        // from the characters of a UID.
        EXPECT_LT(largestArray.load(), 1u << 20);
    }
}

// The text file stays in the directory throughout: first it is read by itself, then as the
// directory's only file, and finally beside a complete series, which must come back unaffected by
// it.
TEST(DicomBrokenFiles, OtherFilesAreSkippedInADirectoryAndRefusedAlone)
{
    ScratchDir dir;
    std::string notDicom = dir.path() + "/x.dcm";
    FILE *file = std::fopen(notDicom.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("These are the scans of 12 May.\n", file);
    std::fclose(file);

    Read alone = ReadVolume(notDicom);
    EXPECT_FALSE(alone.ok);
    EXPECT_EQ(alone.error, "not a DICOM file");
    Read empty = ReadVolume(dir.path());
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, "no DICOM slices in the directory");
    EXPECT_EQ(alone.printed + empty.printed, "");

    DicomSeries series = CountingSeries(dir.path());
    ASSERT_EQ(harness::WriteDicomSeries(series).size(), 5u);
    Read withSeries = ReadVolume(dir.path());
    ASSERT_TRUE(withSeries.ok) << withSeries.error;
    EXPECT_EQ(withSeries.Samples<uint16_t>(), series.samples);
}

} // namespace
