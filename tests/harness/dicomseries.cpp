// Writes a DICOM series of CT slices, one file per slice.
#include "harness/dicomseries.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpls/djencode.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace harness {
namespace {

// A prime larger than any series a test writes: slice p gets the name and
// instance number p * kNameStep mod kNamePrime, distinct for every p below
// the prime, and neither increasing nor decreasing with p.
constexpr int kNamePrime = 10007;
constexpr int kNameStep = 7919;

// Positions 0, 1, 2, 3 give 0, 7919, 5831, 3743: 2 * 7919 = 15838, less 10007 is 5831.
int ShuffledNumber(int position)
{
    return static_cast<int>((static_cast<long>(position) * kNameStep) % kNamePrime);
}

// A decimal string (DS) holds at most 16 characters.
std::string DecimalString(double value)
{
    char text[32];
    // Eight significant digits keep the longest finite result, such as -1.2345678e-100, at 15
    // characters.
    std::snprintf(text, sizeof text, "%.8g", value);
    return text;
}

// Joins the values with a backslash, DICOM's separator between the values of one attribute: {0.75,
// 0.5} gives 0.75\0.5.
std::string DecimalStrings(std::initializer_list<double> values)
{
    std::string text;
    for (double value : values) {
        text += (text.empty() ? "" : "\\") + DecimalString(value);
    }
    return text;
}

// Right-handed cross product: (1,0,0) x (0,1,0) is (0,0,1). The output must not be one of the
// inputs, since out[0] is written before a[0] and b[0] are read for the last time.
void Cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

std::string NewUid(const char *root)
{
    // A DICOM UID has at most 64 characters, so the buffer holds it with its terminator.
    char uid[100];
    return dcmGenerateUniqueIdentifier(uid, root);
}

using TextAttributes = std::initializer_list<std::pair<DcmTagKey, std::string>>;
using WordAttributes = std::initializer_list<std::pair<DcmTagKey, int>>;

// Puts every attribute; false when the library refuses one.
bool Put(DcmDataset &data, TextAttributes texts, WordAttributes words = {})
{
    for (const auto &[tag, text] : texts) {
        if (data.putAndInsertString(tag, text.c_str()).bad())
            return false;
    }
    for (const auto &[tag, word] : words) {
        if (data.putAndInsertUint16(tag, static_cast<Uint16>(word)).bad())
            return false;
    }
    return true;
}

// The attributes every slice of the series shares.
bool PutSeriesAttributes(const DicomSeries &series, const std::string &studyUid, DcmDataset &data)
{
    const double *row = series.rowDirection;
    const double *column = series.columnDirection;
    // PixelSpacing takes the distance between rows first, so spacing[1] (y) precedes spacing[0]
    // (x): the defaults give 0.75\0.5. HighBit counts from zero, hence 15 for 16 stored bits. The
    // chain stops at the first refused attribute, and an empty description or an unset window
    // leaves its attributes out altogether instead of writing empty ones.
    return Put(data,
               {{DCM_SOPClassUID, UID_CTImageStorage},
                {DCM_Modality, "CT"},
                {DCM_StudyInstanceUID, studyUid},
                {DCM_SeriesInstanceUID, series.seriesUid},
                {DCM_SeriesNumber, std::to_string(series.seriesNumber)},
                {DCM_PhotometricInterpretation, "MONOCHROME2"},
                {DCM_PixelSpacing, DecimalStrings({series.spacing[1], series.spacing[0]})},
                {DCM_SliceThickness, DecimalString(series.spacing[2])},
                {DCM_ImageOrientationPatient,
                 DecimalStrings({row[0], row[1], row[2], column[0], column[1], column[2]})},
                {DCM_RescaleSlope, DecimalString(series.slope)},
                {DCM_RescaleIntercept, DecimalString(series.intercept)}},
               {{DCM_SamplesPerPixel, 1},
                {DCM_Rows, series.rows},
                {DCM_Columns, series.columns},
                {DCM_BitsAllocated, 16},
                {DCM_BitsStored, series.bitsStored},
                {DCM_HighBit, series.bitsStored - 1},
                {DCM_PixelRepresentation, series.signedSamples ? 1 : 0}}) &&
           (series.seriesDescription.empty() || Put(data, {{DCM_SeriesDescription, series.seriesDescription}})) &&
           (!series.hasWindow || Put(data, {{DCM_WindowCenter, DecimalString(series.windowCenter)},
                                            {DCM_WindowWidth, DecimalString(series.windowWidth)}}));
}

// The attributes of slice `position`: its identity, place and samples.
bool PutSliceAttributes(const DicomSeries &series, int position, DcmDataset &data)
{
    double normal[3];
    // The normal is not scaled to length one, so the two directions must be perpendicular unit
    // vectors for the slices to stand spacing[2] apart.
    Cross(series.rowDirection, series.columnDirection, normal);
    // With the default geometry, slice 3 lies 3 * 2.0 = 6 along (0,0,1), which puts it at
    // -10\20\36.
    double offset = position * series.spacing[2];
    const double *origin = series.origin;
    // Samples per slice, and so the stride into the caller's array: 4 * 3 = 12 by default, which
    // makes slice 2 start at sample 24. WriteDicomSeries has checked that the array holds all
    // slices.
    size_t count = static_cast<size_t>(series.columns) * series.rows;
    // Each slice gets a fresh instance UID, while the study and series UIDs are shared. The
    // instance number is one above the number in the file name, so it starts at 1.
    return Put(data, {{DCM_SOPInstanceUID, NewUid(SITE_INSTANCE_UID_ROOT)},
                      {DCM_InstanceNumber, std::to_string(ShuffledNumber(position) + 1)},
                      {DCM_ImagePositionPatient,
                       DecimalStrings({origin[0] + offset * normal[0], origin[1] + offset * normal[1],
                                       origin[2] + offset * normal[2]})}}) &&
           data.putAndInsertUint16Array(DCM_PixelData, series.samples.data() + count * position,
                                        static_cast<unsigned long>(count))
               .good();
}

// Cuts the file in the middle of its last half-slice of samples.
bool Truncate(const std::string &path, const DicomSeries &series)
{
    struct stat status;
    // A sample takes two bytes, so the sample count is half the byte count: a default slice has 24
    // bytes of pixels and loses 12. In an uncompressed file the pixel data is the last element, so
    // the cut falls inside it and leaves the header whole.
    long cut = static_cast<long>(series.columns) * series.rows; // half of the slice's bytes
    return stat(path.c_str(), &status) == 0 && truncate(path.c_str(), status.st_size - cut) == 0;
}

// The transfer syntax of the encoding; its encoder is registered the first
// time it is needed.
E_TransferSyntax TransferSyntax(DicomEncoding encoding)
{
    static std::once_flag once;
    // Registration changes the library's process-wide list of codecs, so it runs once even if
    // several threads write series. It has to come before Save asks for a compressed
    // representation.
    std::call_once(once, [] {
        DcmRLEEncoderRegistration::registerCodecs();
        DJEncoderRegistration::registerCodecs();
        // The library's "cooked" JPEG-LS encoder writes before its buffer
        // while it pads a frame; its raw encoder does not.
        DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, /*preferCookedEncoding=*/OFFalse);
    });
    switch (encoding) {
    case DicomEncoding::Rle:
        return EXS_RLELossless;
    case DicomEncoding::JpegLossless:
        return EXS_JPEGProcess14SV1;
    case DicomEncoding::JpegLs:
        return EXS_JPEGLSLossless;
    default:
        return EXS_LittleEndianExplicit;
    }
}

// Encodes the pixels in memory, then writes the file. Both steps must name the same transfer
// syntax, because the dataset can only be saved in a representation it holds.
bool Save(DcmFileFormat &file, const std::string &path, DicomEncoding encoding)
{
    E_TransferSyntax syntax = TransferSyntax(encoding);
    DJ_RPLossless jpegLossless;
    // Only the JPEG encoder is given a parameter, which selects its lossless mode; null leaves the
    // other syntaxes at their defaults.
    const DcmRepresentationParameter *parameter = encoding == DicomEncoding::JpegLossless ? &jpegLossless : nullptr;
    return file.getDataset()->chooseRepresentation(syntax, parameter).good() &&
           file.saveFile(path.c_str(), syntax).good();
}

std::string SlicePath(const DicomSeries &series, int position)
{
    char name[64];
    // Series 1 gets /1-00000.dcm for slice 0 and /1-07919.dcm for slice 1. Zero padding to five
    // digits, enough for any number below 10007, makes sorting by name the same as sorting by
    // number.
    std::snprintf(name, sizeof name, "/%d-%05d.dcm", series.seriesNumber, ShuffledNumber(position));
    return series.directory + name;
}

} // namespace

std::vector<uint16_t> CountingSamples(const DicomSeries &series)
{
    std::vector<uint16_t> samples(static_cast<size_t>(series.columns) * series.rows * series.slices);
    for (size_t i = 0; i < samples.size(); ++i) {
        // The value wraps to 0 after 65535, so samples are unique only in a series of at most
        // 65536. With the default sizes, slice 2 begins with 24.
        samples[i] = static_cast<uint16_t>(i);
    }
    return samples;
}

std::vector<std::string> WriteDicomSeries(const DicomSeries &series)
{
    // The size check keeps PutSliceAttributes from reading past the samples; the slice limit keeps
    // the shuffled names distinct, so that no file overwrites another.
    if (series.samples.size() != static_cast<size_t>(series.columns) * series.rows * series.slices ||
        series.slices >= kNamePrime) {
        return {};
    }
    // The result is not needed: an existing directory is fine, and one that could not be made
    // shows up when the first file fails to save. Only the last path component is created.
    mkdir(series.directory.c_str(), 0700);
    std::string studyUid = NewUid(SITE_STUDY_UID_ROOT);
    std::vector<std::string> paths;
    for (int position = 0; position < series.slices; ++position) {
        if (position == series.missingSlice) {
            // The empty entry keeps paths[p] belonging to slice p after the gap.
            paths.emplace_back();
            continue;
        }
        DcmFileFormat file;
        DcmDataset &data = *file.getDataset();
        std::string path = SlicePath(series, position);
        // Truncation comes last because it shortens a file that Save has already written. A
        // failure at any step returns an empty list, but files of earlier slices stay in the
        // directory.
        if (!PutSeriesAttributes(series, studyUid, data) || !PutSliceAttributes(series, position, data) ||
            !Save(file, path, series.encoding) || (position == series.truncatedSlice && !Truncate(path, series))) {
            return {};
        }
        paths.push_back(path);
    }
    return paths;
}

} // namespace harness
