// The DICOM series reader: a directory of slice files, or one slice whose
// directory holds the rest of its series, becomes one volume.
//
// Files come from anywhere, so every attribute is checked before it sizes
// anything, and a file that is cut short or corrupt is refused by name.
// Real series are large (512 x 512 x 600 samples of 16 bits), so the reader
// makes two passes: the first loads every file without its large values
// (the pixels stay in the file), checks the slices against each other and
// sorts them; the second loads one slice at a time and decodes its pixels
// into the one output buffer.
#include "data/volumeformat.h"

#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <vector>

namespace {

// Values longer than this (the pixels, large private blobs) stay in the file
// while the headers are read.
constexpr Uint32 kHeaderValueBytes = 4096;
// Direction cosines and pixel spacings of one series agree to this much
// (a relative difference for the spacing).
constexpr double kDirectionTolerance = 1e-3;
constexpr double kSpacingTolerance = 1e-3;
// Positions along the normal closer than this (mm) are the same position.
constexpr double kSamePosition = 1e-4;
// A neighbour distance above this many times the median means a lost slice.
constexpr double kGapFactor = 1.5;
// The largest volume read, in samples.
constexpr uint64_t kMaxSamples = uint64_t(1) << 31;
// The largest even 32-bit length.
constexpr size_t kMaxFrameBytes = 0xFFFFFFFEu;

// How the samples of one slice lie in memory and in their bits.
struct PixelLayout {
    Uint16 rows = 0;
    Uint16 columns = 0;
    Uint16 samplesPerPixel = 1;
    Uint16 bitsAllocated = 0;
    Uint16 bitsStored = 0;
    Uint16 highBit = 0;
    Uint16 pixelRepresentation = 0; // 1: two's complement

    size_t SampleCount() const { return size_t(rows) * columns; }
    size_t FrameBytes() const { return SampleCount() * (bitsAllocated / 8); }
    bool operator==(const PixelLayout &other) const
    {
        return rows == other.rows && columns == other.columns && samplesPerPixel == other.samplesPerPixel &&
               bitsAllocated == other.bitsAllocated && bitsStored == other.bitsStored &&
               highBit == other.highBit && pixelRepresentation == other.pixelRepresentation;
    }
};

// What the first pass keeps of a slice file.
struct Slice {
    std::string name; // the file's name in its directory
    std::string seriesUid;
    std::string seriesDescription;
    bool hasSeriesNumber = false;
    Sint32 seriesNumber = 0;
    PixelLayout layout;
    Sint32 frames = 1;
    double pixelSpacing[2] = {1, 1}; // row spacing (y), column spacing (x)
    bool hasOrientation = false;
    double orientation[6] = {1, 0, 0, 0, 1, 0};
    bool hasPosition = false;
    double position[3] = {0, 0, 0};
    bool hasInstanceNumber = false;
    Sint32 instanceNumber = 0;
    double sliceThickness = 0;
    double spacingBetweenSlices = 0;
    double slope = 1;
    double intercept = 0;
    bool hasWindow = false;
    double windowCenter = 0;
    double windowWidth = 0;
    double key = 0; // position along the series' slice normal
};

// What reading one file's header gave.
enum class FileKind { NotDicom, NoPixels, Broken, Image };

struct HeaderRead {
    FileKind kind = FileKind::NotDicom;
    std::string problem; // for Broken and for an Image that cannot be a slice
    Slice slice;
};

// The library's logger would print to the terminal, and its decoders must be
// registered once before any compressed file is read.
void PrepareLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
        DcmRLEDecoderRegistration::registerCodecs();
    });
}

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    int length = vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

std::string BaseName(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFinite(const double *values, int count)
{
    return std::all_of(values, values + count, [](double value) { return std::isfinite(value); });
}

// The attribute's element when its value came with the header.  A longer
// value stays in the file, and so does one whose length runs past the end
// of a file that is cut short: asking for it would make the library
// allocate whatever length the file claims.
DcmElement *LoadedElement(DcmItem &data, const DcmTagKey &tag)
{
    DcmElement *element = nullptr;
    if (data.findAndGetElement(tag, element).bad() || element == nullptr || !element->valueLoaded())
        return nullptr;
    return element;
}

OFCondition Get(DcmElement &element, Uint16 &value, unsigned long index) { return element.getUint16(value, index); }
OFCondition Get(DcmElement &element, Sint32 &value, unsigned long index) { return element.getSint32(value, index); }
OFCondition Get(DcmElement &element, Float64 &value, unsigned long index) { return element.getFloat64(value, index); }

// The first `count` values of the attribute, or false with `values`
// unchanged: the defaults here are not the library's 0.
template <typename Value> bool ReadValues(DcmItem &data, const DcmTagKey &tag, Value *values, int count)
{
    DcmElement *element = LoadedElement(data, tag);
    std::vector<Value> read(count);
    for (int i = 0; i < count; ++i) {
        if (element == nullptr || Get(*element, read[i], i).bad())
            return false;
    }
    std::copy(read.begin(), read.end(), values);
    return true;
}

template <typename Value> bool ReadOptional(DcmItem &data, const DcmTagKey &tag, Value &value)
{
    return ReadValues(data, tag, &value, 1);
}

// All `count` values of a multi-valued decimal attribute, finite.
bool ReadDecimals(DcmItem &data, const DcmTagKey &tag, double *values, int count)
{
    return ReadValues(data, tag, values, count) && IsFinite(values, count);
}

// A finite, positive spacing or 0.
double ReadSpacing(DcmItem &data, const DcmTagKey &tag)
{
    double value = 0;
    return ReadDecimals(data, tag, &value, 1) && value > 0 ? value : 0;
}

std::string ReadString(DcmItem &data, const DcmTagKey &tag)
{
    OFString value;
    if (DcmElement *element = LoadedElement(data, tag))
        element->getOFStringArray(value);
    return value.c_str();
}

PixelLayout ReadLayout(DcmItem &data)
{
    PixelLayout layout;
    ReadOptional(data, DCM_Rows, layout.rows);
    ReadOptional(data, DCM_Columns, layout.columns);
    ReadOptional(data, DCM_SamplesPerPixel, layout.samplesPerPixel);
    ReadOptional(data, DCM_BitsAllocated, layout.bitsAllocated);
    layout.bitsStored = layout.bitsAllocated;
    ReadOptional(data, DCM_BitsStored, layout.bitsStored);
    layout.highBit = Uint16(layout.bitsStored - 1);
    ReadOptional(data, DCM_HighBit, layout.highBit);
    ReadOptional(data, DCM_PixelRepresentation, layout.pixelRepresentation);
    return layout;
}

// "" when the slice's samples can be read, else why not.
std::string CheckLayout(const PixelLayout &layout)
{
    if (layout.rows == 0 || layout.columns == 0)
        return "Rows or Columns is missing or 0";
    if (layout.samplesPerPixel != 1)
        return Format("colour images are not read (SamplesPerPixel %u)", layout.samplesPerPixel);
    if (layout.bitsAllocated != 8 && layout.bitsAllocated != 16 && layout.bitsAllocated != 32)
        return Format("BitsAllocated %u is not 8, 16 or 32", layout.bitsAllocated);
    if (layout.pixelRepresentation > 1)
        return Format("PixelRepresentation %u is not 0 or 1", layout.pixelRepresentation);
    if (layout.bitsStored == 0 || layout.highBit + 1 < layout.bitsStored || layout.highBit >= layout.bitsAllocated)
        return Format("BitsStored %u with HighBit %u does not fit BitsAllocated %u", layout.bitsStored,
                      layout.highBit, layout.bitsAllocated);
    // An element's length, and the decoders' buffer size, are 32-bit.
    if (layout.FrameBytes() > kMaxFrameBytes)
        return Format("a slice of %zu bytes is larger than a DICOM element holds", layout.FrameBytes());
    return "";
}

// "" when the file's pixel data can be decoded into a whole slice.
std::string CheckPixelData(DcmDataset &data, DcmElement &pixels, const PixelLayout &layout)
{
    // An unknown VR leaves the element a plain byte string, which the
    // decoders cannot take.
    if (pixels.ident() != EVR_PixelData)
        return Format("the pixel data has the unusable VR %s", pixels.getTag().getVRName());
    DcmXfer syntax(data.getOriginalXfer());
    if (syntax.isEncapsulated()) {
        if (!DcmCodecList::canChangeCoding(syntax.getXfer(), EXS_LittleEndianExplicit))
            return Format("no decoder reads the transfer syntax %s", syntax.getXferName());
        return "";
    }
    if (pixels.getLength() < layout.FrameBytes())
        return Format("the pixel data holds %lu bytes, %u x %u samples of %u bits need %zu",
                      static_cast<unsigned long>(pixels.getLength()), layout.columns, layout.rows,
                      layout.bitsAllocated, layout.FrameBytes());
    return "";
}

void ReadSliceAttributes(DcmDataset &data, Slice &slice)
{
    slice.seriesUid = ReadString(data, DCM_SeriesInstanceUID);
    slice.seriesDescription = ReadString(data, DCM_SeriesDescription);
    slice.hasSeriesNumber = ReadOptional(data, DCM_SeriesNumber, slice.seriesNumber);
    slice.layout = ReadLayout(data);
    ReadOptional(data, DCM_NumberOfFrames, slice.frames);
    double spacing[2];
    if (ReadDecimals(data, DCM_PixelSpacing, spacing, 2)) {
        for (int i = 0; i < 2; ++i)
            slice.pixelSpacing[i] = spacing[i] > 0 ? spacing[i] : 1;
    }
    slice.hasOrientation = data.tagExists(DCM_ImageOrientationPatient);
    slice.hasPosition = data.tagExists(DCM_ImagePositionPatient);
    slice.hasInstanceNumber = ReadOptional(data, DCM_InstanceNumber, slice.instanceNumber);
    slice.sliceThickness = ReadSpacing(data, DCM_SliceThickness);
    slice.spacingBetweenSlices = ReadSpacing(data, DCM_SpacingBetweenSlices);
    ReadOptional(data, DCM_RescaleSlope, slice.slope);
    ReadOptional(data, DCM_RescaleIntercept, slice.intercept);
    slice.hasWindow = ReadOptional(data, DCM_WindowCenter, slice.windowCenter) &&
                      ReadOptional(data, DCM_WindowWidth, slice.windowWidth) &&
                      std::isfinite(slice.windowCenter) && std::isfinite(slice.windowWidth) &&
                      slice.windowWidth > 0;
}

// "" when the slice's geometry and rescale can be used, else why not.
std::string ReadGeometry(DcmDataset &data, Slice &slice)
{
    if (slice.hasOrientation && !ReadDecimals(data, DCM_ImageOrientationPatient, slice.orientation, 6))
        return "ImageOrientationPatient is not six numbers";
    if (slice.hasPosition && !ReadDecimals(data, DCM_ImagePositionPatient, slice.position, 3))
        return "ImagePositionPatient is not three numbers";
    if (!std::isfinite(slice.slope) || !std::isfinite(slice.intercept))
        return "RescaleSlope or RescaleIntercept is not a finite number";
    if (slice.frames != 1)
        return Format("it holds %d frames; only single-frame slices are read", static_cast<int>(slice.frames));
    return "";
}

// Sorts the file into its kind; an Image's problem says why it cannot be a
// slice.
HeaderRead ReadHeader(const std::string &path)
{
    HeaderRead read;
    read.slice.name = BaseName(path);
    DcmFileFormat file;
    OFCondition loaded = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueBytes);
    DcmDataset &data = *file.getDataset();
    if (loaded.bad()) {
        // Only a file that announces itself as DICOM is broken; anything else
        // (a README, a picture) is not DICOM at all.
        if (file.getMetaInfo()->tagExists(DCM_TransferSyntaxUID)) {
            read.kind = FileKind::Broken;
            read.problem = Format("the file is cut short or corrupt (%s)", loaded.text());
            read.slice.seriesUid = ReadString(data, DCM_SeriesInstanceUID);
        }
        return read;
    }
    DcmElement *pixels = nullptr;
    if (data.findAndGetElement(DCM_PixelData, pixels).bad() || pixels == nullptr) {
        read.kind = FileKind::NoPixels;
        return read;
    }
    read.kind = FileKind::Image;
    ReadSliceAttributes(data, read.slice);
    read.problem = CheckLayout(read.slice.layout);
    if (read.problem.empty())
        read.problem = CheckPixelData(data, *pixels, read.slice.layout);
    if (read.problem.empty())
        read.problem = ReadGeometry(data, read.slice);
    return read;
}

std::string SliceProblem(const Slice &slice, const std::string &problem)
{
    return slice.name + ": " + problem;
}

// The regular files of the directory, in name order.
bool ListFiles(const std::string &directory, std::vector<std::string> &names, std::string &error)
{
    DIR *folder = opendir(directory.c_str());
    if (folder == nullptr) {
        error = Format("cannot list the directory (%s)", strerror(errno));
        return false;
    }
    while (dirent *entry = readdir(folder)) {
        struct stat status;
        std::string path = directory + "/" + entry->d_name;
        if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            names.push_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return true;
}

// The slices of the directory whose series UID is `series` (every slice
// when `series` is null).  A file that is DICOM but broken, or an image that
// cannot be a slice, is refused unless it is known to belong to another
// series.
bool ReadSlices(const std::string &directory, const std::string *series, std::vector<Slice> &slices,
                std::string &error)
{
    std::vector<std::string> names;
    if (!ListFiles(directory, names, error))
        return false;
    for (const std::string &name : names) {
        HeaderRead read = ReadHeader(directory + "/" + name);
        bool otherSeries = series != nullptr && !read.slice.seriesUid.empty() && read.slice.seriesUid != *series;
        if (read.kind == FileKind::NotDicom || read.kind == FileKind::NoPixels || otherSeries)
            continue;
        if (!read.problem.empty()) {
            error = SliceProblem(read.slice, read.problem);
            return false;
        }
        if (series == nullptr || read.slice.seriesUid == *series)
            slices.push_back(read.slice);
    }
    return true;
}

// "UID (number N, "description", K slices)" for every series, when there is
// more than one.
bool CheckOneSeries(const std::vector<Slice> &slices, std::string &error)
{
    std::map<std::string, std::vector<const Slice *>> series;
    for (const Slice &slice : slices)
        series[slice.seriesUid].push_back(&slice);
    if (series.size() < 2)
        return true;
    error = Format("the directory mixes %zu series: ", series.size());
    const char *separator = "";
    for (const auto &[uid, members] : series) {
        const Slice &first = *members.front();
        error += separator + (uid.empty() ? std::string("(no series UID)") : uid) + " (";
        if (first.hasSeriesNumber)
            error += Format("number %d, ", static_cast<int>(first.seriesNumber));
        if (!first.seriesDescription.empty())
            error += "\"" + first.seriesDescription + "\", ";
        error += Format("%zu slices)", members.size());
        separator = ", ";
    }
    return false;
}

bool Differs(double a, double b, double tolerance)
{
    return !(std::fabs(a - b) <= tolerance);
}

// The name of the first attribute in which the slice differs from the
// reference, or null.
const char *DifferingAttribute(const Slice &slice, const Slice &reference)
{
    const PixelLayout &a = slice.layout;
    const PixelLayout &b = reference.layout;
    if (a.rows != b.rows)
        return "Rows";
    if (a.columns != b.columns)
        return "Columns";
    if (a.bitsAllocated != b.bitsAllocated)
        return "BitsAllocated";
    if (a.pixelRepresentation != b.pixelRepresentation)
        return "PixelRepresentation";
    for (int i = 0; i < 2; ++i) {
        if (Differs(slice.pixelSpacing[i], reference.pixelSpacing[i], kSpacingTolerance * reference.pixelSpacing[i]))
            return "PixelSpacing";
    }
    if (slice.hasOrientation != reference.hasOrientation)
        return "ImageOrientationPatient";
    for (int i = 0; i < 6; ++i) {
        if (Differs(slice.orientation[i], reference.orientation[i], kDirectionTolerance))
            return "ImageOrientationPatient";
    }
    if (slice.hasPosition != reference.hasPosition)
        return "ImagePositionPatient";
    return nullptr;
}

bool CheckAgreement(const std::vector<Slice> &slices, std::string &error)
{
    const Slice &reference = slices.front();
    for (const Slice &slice : slices) {
        if (const char *attribute = DifferingAttribute(slice, reference)) {
            error = SliceProblem(slice, Format("%s differs from %s", attribute, reference.name.c_str()));
            return false;
        }
    }
    return true;
}

// The unit normal of the slices: row direction x column direction.
bool SliceNormal(const Slice &slice, double normal[3], std::string &error)
{
    const double *row = slice.orientation;
    const double *column = slice.orientation + 3;
    normal[0] = row[1] * column[2] - row[2] * column[1];
    normal[1] = row[2] * column[0] - row[0] * column[2];
    normal[2] = row[0] * column[1] - row[1] * column[0];
    double length = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    if (!(length > kDirectionTolerance)) {
        error = SliceProblem(slice, "ImageOrientationPatient gives no slice normal");
        return false;
    }
    for (int i = 0; i < 3; ++i)
        normal[i] /= length;
    return true;
}

double Median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Sorts the slices along their normal and returns the median distance of
// neighbours; refuses two slices at one position and a gap.
bool SortByPosition(std::vector<Slice> &slices, double &spacing, std::string &error)
{
    double normal[3];
    if (!SliceNormal(slices.front(), normal, error))
        return false;
    for (Slice &slice : slices)
        slice.key = slice.position[0] * normal[0] + slice.position[1] * normal[1] + slice.position[2] * normal[2];
    std::sort(slices.begin(), slices.end(), [](const Slice &a, const Slice &b) { return a.key < b.key; });
    std::vector<double> distances;
    for (size_t i = 1; i < slices.size(); ++i) {
        distances.push_back(slices[i].key - slices[i - 1].key);
        if (distances.back() <= kSamePosition) {
            error = Format("%s and %s are both at position %g mm", slices[i - 1].name.c_str(),
                           slices[i].name.c_str(), slices[i].key);
            return false;
        }
    }
    if (distances.empty())
        return true;
    spacing = Median(distances);
    for (size_t i = 1; i < slices.size(); ++i) {
        if (distances[i - 1] > kGapFactor * spacing) {
            error = Format("a slice is missing between positions %g and %g mm", slices[i - 1].key, slices[i].key);
            return false;
        }
    }
    return true;
}

// Without positions the instance numbers give the order (slices without one
// last, in name order).
void SortByInstanceNumber(std::vector<Slice> &slices)
{
    std::stable_sort(slices.begin(), slices.end(), [](const Slice &a, const Slice &b) {
        if (a.hasInstanceNumber != b.hasInstanceNumber)
            return a.hasInstanceNumber;
        return a.hasInstanceNumber && a.instanceNumber < b.instanceNumber;
    });
}

// Puts the slices in order and gives the distance between them.
bool OrderSlices(std::vector<Slice> &slices, double &zSpacing, std::string &error)
{
    double measured = 0;
    if (slices.front().hasPosition) {
        if (!SortByPosition(slices, measured, error))
            return false;
    } else {
        SortByInstanceNumber(slices);
    }
    const Slice &first = slices.front();
    zSpacing = measured > 0 ? measured
             : first.spacingBetweenSlices > 0 ? first.spacingBetweenSlices
             : first.sliceThickness > 0 ? first.sliceThickness
             : 1;
    return true;
}

bool SameRescale(const std::vector<Slice> &slices)
{
    return std::all_of(slices.begin(), slices.end(), [&](const Slice &slice) {
        return slice.slope == slices.front().slope && slice.intercept == slices.front().intercept;
    });
}

SampleType StoredType(const PixelLayout &layout)
{
    bool isSigned = layout.pixelRepresentation == 1;
    switch (layout.bitsAllocated) {
    case 8:
        return isSigned ? SampleType::Int8 : SampleType::UInt8;
    case 16:
        return isSigned ? SampleType::Int16 : SampleType::UInt16;
    default:
        return isSigned ? SampleType::Int32 : SampleType::UInt32;
    }
}

// The value a stored word holds: its BitsStored bits below HighBit, sign
// extended for signed data; the bits around them may hold overlays.
// Shifting the stored bits to the top of the word and back down clears (or,
// for a signed word, extends) the rest, without a branch per sample.
template <typename Word> struct StoredBits {
    using Signed = std::make_signed_t<Word>;
    unsigned up;   // bits above HighBit
    unsigned down; // bits that are not stored

    explicit StoredBits(const PixelLayout &layout)
        : up(sizeof(Word) * 8 - 1 - layout.highBit), down(sizeof(Word) * 8 - layout.bitsStored)
    {
    }
    Word Unsigned(Word word) const { return Word(Word(word << up) >> down); }
    Signed SignExtended(Word word) const { return Signed(Signed(Word(word << up)) >> down); }
};

// Where decoded slices go: stored words of the file's width, or values as
// Float32 when the slices' rescales differ.
struct Destination {
    void *samples;
    bool asValues;
};

template <typename Word, typename Extract>
void Unpack(const Word *words, size_t count, Extract extract, const Slice &slice, Destination to, size_t first)
{
    if (to.asValues) {
        float *values = static_cast<float *>(to.samples) + first;
        for (size_t i = 0; i < count; ++i)
            values[i] = static_cast<float>(extract(words[i]) * slice.slope + slice.intercept);
    } else {
        Word *stored = static_cast<Word *>(to.samples) + first;
        for (size_t i = 0; i < count; ++i)
            stored[i] = static_cast<Word>(extract(words[i]));
    }
}

// Writes the decoded words of slice number `z` to their place.  The slices
// agree on their words, not on how many of their bits are stored.
template <typename Word> void UnpackSlice(const void *decoded, const Slice &slice, Destination to, size_t z)
{
    const PixelLayout &layout = slice.layout;
    StoredBits<Word> bits(layout);
    const Word *words = static_cast<const Word *>(decoded);
    size_t count = layout.SampleCount();
    if (layout.pixelRepresentation == 1)
        Unpack(words, count, [bits](Word word) { return bits.SignExtended(word); }, slice, to, z * count);
    else
        Unpack(words, count, [bits](Word word) { return bits.Unsigned(word); }, slice, to, z * count);
}

uint32_t LittleEndian32(const Uint8 *bytes)
{
    return bytes[0] | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The library's RLE decoder trusts the header of a frame (the number of
// segments and where each begins) and reads wherever its offsets point, so
// a header whose segments do not lie, in order, inside the frame's bytes
// is refused before it decodes.  "" when the header is sound.
std::string CheckRleHeader(DcmPixelData &pixels, const PixelLayout &layout)
{
    constexpr uint32_t kHeaderBytes = 64;
    DcmPixelSequence *fragments = nullptr;
    DcmPixelItem *first = nullptr;
    Uint8 *header = nullptr;
    if (pixels.getEncapsulatedRepresentation(EXS_RLELossless, nullptr, fragments).bad() || fragments == nullptr ||
        fragments->getItem(first, 1).bad() || first->getLength() < kHeaderBytes ||
        first->getUint8Array(header).bad() || header == nullptr)
        return "the RLE pixel data has no frame header";
    uint64_t frameBytes = 0;
    for (unsigned long i = 1; i < fragments->card(); ++i) {
        DcmPixelItem *fragment = nullptr;
        if (fragments->getItem(fragment, i).good())
            frameBytes += fragment->getLength();
    }
    uint32_t segments = LittleEndian32(header);
    if (segments != layout.bitsAllocated / 8u)
        return Format("the RLE header names %u segments, %u expected", segments, layout.bitsAllocated / 8u);
    uint64_t start = kHeaderBytes;
    for (uint32_t i = 0; i < segments; ++i) {
        uint32_t offset = LittleEndian32(header + 4 + 4 * i);
        if (offset < start || offset >= frameBytes)
            return Format("RLE segment %u starts at byte %u, not inside its frame after the one before", i + 1,
                          offset);
        start = uint64_t(offset) + 1;
    }
    return "";
}

// Why the file, loaded again, cannot be decoded as the slice the first pass
// saw; "" when it can.
std::string CheckReloaded(OFCondition loaded, DcmDataset &data, const Slice &slice, DcmPixelData *&pixels)
{
    DcmElement *element = nullptr;
    if (loaded.bad() || data.findAndGetElement(DCM_PixelData, element).bad() || element == nullptr)
        return "the file changed while it was read";
    PixelLayout now = ReadLayout(data);
    if (!(now == slice.layout) || !CheckPixelData(data, *element, now).empty())
        return "the file changed while it was read";
    pixels = static_cast<DcmPixelData *>(element);
    return data.getOriginalXfer() == EXS_RLELossless ? CheckRleHeader(*pixels, now) : "";
}

// Loads the file again and decodes its one frame into `decoded` (`bytes`,
// at least one frame).
bool DecodeSlice(const std::string &path, const Slice &slice, void *decoded, size_t bytes, std::string &error)
{
    DcmFileFormat file;
    OFCondition loaded = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, kHeaderValueBytes);
    DcmDataset &data = *file.getDataset();
    DcmPixelData *pixels = nullptr;
    std::string problem = CheckReloaded(loaded, data, slice, pixels);
    if (!problem.empty()) {
        error = SliceProblem(slice, problem);
        return false;
    }
    Uint32 fragment = 0;
    OFString colourModel;
    OFCondition status =
        pixels->getUncompressedFrame(&data, 0, fragment, decoded, static_cast<Uint32>(bytes), colourModel);
    if (status.bad()) {
        error = SliceProblem(slice, Format("the pixel data cannot be decoded (%s)", status.text()));
        return false;
    }
    return true;
}

bool ReadPixels(const std::string &directory, const std::vector<Slice> &slices, Destination to, std::string &error)
{
    const PixelLayout &layout = slices.front().layout;
    // The library wants an even buffer, so an odd 8-bit slice gets a spare
    // byte.  A slice may be as large as the whole volume: its buffer is
    // asked for, not assumed.
    size_t bytes = (layout.FrameBytes() + 1) & ~size_t(1);
    std::unique_ptr<void, decltype(&std::free)> decoded(std::calloc(bytes, 1), std::free);
    if (decoded == nullptr) {
        error = Format("not enough memory for a slice's %zu bytes", bytes);
        return false;
    }
    for (size_t z = 0; z < slices.size(); ++z) {
        if (!DecodeSlice(directory + "/" + slices[z].name, slices[z], decoded.get(), bytes, error))
            return false;
        switch (layout.bitsAllocated) {
        case 8:
            UnpackSlice<uint8_t>(decoded.get(), slices[z], to, z);
            break;
        case 16:
            UnpackSlice<uint16_t>(decoded.get(), slices[z], to, z);
            break;
        default:
            UnpackSlice<uint32_t>(decoded.get(), slices[z], to, z);
            break;
        }
    }
    return true;
}

void DescribeVolume(const std::vector<Slice> &slices, double zSpacing, FormatSamples &out)
{
    const Slice &first = slices.front();
    out.format = "DICOM";
    out.size[0] = first.layout.columns;
    out.size[1] = first.layout.rows;
    out.size[2] = static_cast<int64_t>(slices.size());
    out.spacing[0] = first.pixelSpacing[1];
    out.spacing[1] = first.pixelSpacing[0];
    out.spacing[2] = zSpacing;
    bool sameRescale = SameRescale(slices);
    out.type = sameRescale ? StoredType(first.layout) : SampleType::Float32;
    out.slope = sameRescale ? first.slope : 1;
    out.intercept = sameRescale ? first.intercept : 0;
    out.hasWindow = first.hasWindow;
    if (first.hasWindow) {
        out.windowLow = first.windowCenter - first.windowWidth / 2;
        out.windowHigh = first.windowCenter + first.windowWidth / 2;
    }
}

// Allocates the samples the description asks for and reads them.
bool ReadVolume(const std::string &directory, const std::vector<Slice> &slices, double zSpacing,
                FormatSamples &out, std::string &error)
{
    const PixelLayout &layout = slices.front().layout;
    uint64_t perSlice = layout.SampleCount(); // at most 65535^2, so the product below cannot wrap
    if (slices.size() > kMaxSamples / perSlice) {
        error = Format("the volume holds %llu samples, more than %llu",
                       static_cast<unsigned long long>(perSlice) * slices.size(),
                       static_cast<unsigned long long>(kMaxSamples));
        return false;
    }
    FormatSamples volume;
    DescribeVolume(slices, zSpacing, volume);
    Destination to = {nullptr, volume.type == SampleType::Float32};
    size_t bytes = perSlice * slices.size() * (to.asValues ? sizeof(float) : layout.bitsAllocated / 8);
    to.samples = std::malloc(bytes);
    if (to.samples == nullptr) {
        error = Format("not enough memory for the volume's %zu bytes", bytes);
        return false;
    }
    volume.owner.reset(to.samples, std::free);
    volume.samples = to.samples;
    if (!ReadPixels(directory, slices, to, error))
        return false;
    out = volume;
    return true;
}

// The series of one slice file: the slices of its directory that share its
// series UID.
bool ReadSeriesOfSlice(const std::string &path, std::vector<Slice> &slices, std::string &error)
{
    HeaderRead read = ReadHeader(path);
    if (read.kind == FileKind::NotDicom)
        error = "not a DICOM file";
    else if (read.kind == FileKind::NoPixels)
        error = "a DICOM file without an image";
    else if (!read.problem.empty())
        error = read.problem;
    if (!error.empty())
        return false;
    return ReadSlices(DirectoryOf(path), &read.slice.seriesUid, slices, error);
}

} // namespace

bool ReadDicomVolume(const char *path, FormatSamples &out, std::string &error)
{
    PrepareLibrary();
    error.clear();
    struct stat status;
    if (stat(path, &status) != 0) {
        error = strerror(errno);
        return false;
    }
    bool isDirectory = S_ISDIR(status.st_mode);
    if (!isDirectory && !S_ISREG(status.st_mode)) {
        error = "neither a file nor a directory";
        return false;
    }
    std::string directory = isDirectory ? std::string(path) : DirectoryOf(path);
    std::vector<Slice> slices;
    bool listed = isDirectory ? ReadSlices(directory, nullptr, slices, error) && CheckOneSeries(slices, error)
                              : ReadSeriesOfSlice(path, slices, error);
    if (!listed)
        return false;
    if (slices.empty()) {
        error = "no DICOM slices in the directory";
        return false;
    }
    double zSpacing = 1;
    return CheckAgreement(slices, error) && OrderSlices(slices, zSpacing, error) &&
           ReadVolume(directory, slices, zSpacing, out, error);
}
