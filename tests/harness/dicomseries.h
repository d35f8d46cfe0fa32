// A writer of small DICOM series for tests: CT slices of 16-bit samples,
// uncompressed or losslessly compressed, written with the DICOM library's
// own classes into a directory, one file per slice.  Slice p (p = 0 .. slices-1, in position order) stands
// at origin + p * spacing[2] * normal, normal = rowDirection x
// columnDirection, so a reader that sorts by position along the normal gets
// the slices back in the caller's order.  The file names and the instance
// numbers follow neither that order nor its reverse, so a reader that sorts
// by either gets the slices shuffled.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// How the slices' pixels are stored: as they are, or by a lossless encoder.
enum class DicomEncoding { Uncompressed, Rle, JpegLossless, JpegLs };

struct DicomSeries {
    std::string directory;                 // created when missing
    int columns = 4;                       // samples along x (a row)
    int rows = 3;                          // samples along y (a column)
    int slices = 5;                        // slices along the normal
    double spacing[3] = {0.5, 0.75, 2.0};  // x, y (PixelSpacing "y\x") and between slices
    double origin[3] = {-10, 20, 30};      // ImagePositionPatient of slice 0
    double rowDirection[3] = {1, 0, 0};    // ImageOrientationPatient, first three
    double columnDirection[3] = {0, 1, 0}; // and last three values
    // columns * rows * slices samples, x fastest, slices in position order;
    // with signedSamples they are two's complement (PixelRepresentation 1).
    std::vector<uint16_t> samples;
    bool signedSamples = false;
    int bitsStored = 16;
    double slope = 1.0;                    // RescaleSlope
    double intercept = 0.0;                // RescaleIntercept
    bool hasWindow = false;                // WindowCenter and WindowWidth
    double windowCenter = 0.0;
    double windowWidth = 0.0;
    std::string seriesUid = "1.2.826.0.1.3680043.2.1125.7.1";
    int seriesNumber = 1;                  // also the files' name prefix
    std::string seriesDescription;         // left out when empty
    int missingSlice = -1;                 // the slice not written, or -1
    int truncatedSlice = -1;               // the slice whose file ends inside its pixels, or -1
    DicomEncoding encoding = DicomEncoding::Uncompressed;
};

// Samples 0, 1, 2, ... for the series' sizes.
std::vector<uint16_t> CountingSamples(const DicomSeries &series);

// Writes the series and returns the path of each slice's file in position
// order ("" for the missing slice); an empty list when a file could not be
// written or the samples do not fit the sizes.
std::vector<std::string> WriteDicomSeries(const DicomSeries &series);

} // namespace harness
