/*
 * Writes in-memory 16-bit samples to NIfTI, NRRD and raw files, and throws std::runtime_error when
 * a step it checks fails. NIfTI version 1 goes wholly through the library, while version 2 takes
 * only its header from there and writes the file by hand. NRRD output wraps the caller's samples
 * without copying them.
 */
#include "harness/volumesamples.h"

#include <nifti2_io.h>
#include <teem/nrrd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace harness {

// The samples start at zero. The cast comes first so that the whole product is computed in size_t.
VolumeSamples::VolumeSamples(int width, int height, int depth)
    : size{width, height, depth}, values(size_t(width) * height * depth)
{
}

namespace {

// The library writes version 1 for any .nii name; a version 2 file is its
// version 2 header (made by the library from the image), the four bytes of
// an empty extension list and the samples.
void writeNifti2(const std::string &path, nifti_image *image)
{
    image->nifti_type = NIFTI_FTYPE_NIFTI2_1;
    nifti_2_header header;
    if (nifti_convert_nim2n2hdr(image, &header) != 0)
        throw std::runtime_error("cannot make a NIfTI-2 header for " + path);
    // The samples begin right behind the 540-byte header and the four extension bytes, at 544.
    header.vox_offset = sizeof header + 4;
    // The full signature, line-end and end-of-file bytes included.
    memcpy(header.magic, "n+2\0\r\n\032\n", sizeof header.magic);
    const char extension[4] = {0, 0, 0, 0};
    FILE *out = fopen(path.c_str(), "wb");
    const size_t bytes = image->nvox * image->nbyper;
    // The chain stops at the first failure, so nothing is written to a file that did not open.
    const bool written = out && fwrite(&header, sizeof header, 1, out) == 1 && fwrite(extension, 4, 1, out) == 1 &&
                         fwrite(image->data, 1, bytes, out) == bytes;
    if (out)
        fclose(out);
    if (!written)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

void writeNifti(const std::string &path, const VolumeSamples &volume, const NiftiOptions &options)
{
    // The first entry is the number of dimensions: three volumes give 4 with a fourth size of 3, a
    // single one gives 3.
    const int64_t dims[8] = {
        options.volumes > 1 ? 4 : 3, volume.size[0], volume.size[1], volume.size[2], options.volumes, 1, 1, 1};
    // The last argument makes the library allocate the data block that the copies below fill.
    nifti_image *image = nifti_make_new_nim(dims, DT_INT16, 1);
    if (!image)
        throw std::runtime_error("cannot make a NIfTI image");
    // The image holds the spacing twice, in pixdim and in dx, dy and dz; both are set so that they
    // agree.
    for (int k = 0; k < 3; k++)
        image->pixdim[k + 1] = volume.spacing[k];
    image->dx = volume.spacing[0];
    image->dy = volume.spacing[1];
    image->dz = volume.spacing[2];
    image->cal_min = options.calMin;
    image->cal_max = options.calMax;
    image->scl_slope = options.slope;
    image->scl_inter = options.intercept;
    const size_t bytes = volume.values.size() * sizeof(int16_t);
    // A 4x3x2 volume takes 48 bytes, so copy 2 starts at byte 96.
    for (int v = 0; v < options.volumes; v++)
        memcpy(static_cast<char *>(image->data) + v * bytes, volume.values.data(), bytes);
    // In the version 1 branch, the 0 lets an existing file be overwritten.
    if (options.version == 2)
        writeNifti2(path, image);
    else if (nifti_set_filenames(image, path.c_str(), 0, 1) != 0)
        throw std::runtime_error("cannot name the NIfTI file " + path);
    else
        nifti_image_write(image);
    nifti_image_free(image);
}

void writeNrrd(const std::string &path, const VolumeSamples &volume, const char *encoding)
{
    Nrrd *nrrd = nrrdNew();
    const size_t sizes[3] = {size_t(volume.size[0]), size_t(volume.size[1]), size_t(volume.size[2])};
    if (nrrdWrap_nva(nrrd, const_cast<int16_t *>(volume.values.data()), nrrdTypeShort, 3, sizes) != 0)
        throw std::runtime_error("cannot wrap the NRRD samples");
    nrrdAxisInfoSet_nva(nrrd, nrrdAxisInfoSpacing, volume.spacing);
    NrrdIoState *io = nrrdIoStateNew();
    // Any name other than "gzip" selects raw.
    nrrdIoStateEncodingSet(io, strcmp(encoding, "gzip") == 0 ? nrrdEncodingGzip : nrrdEncodingRaw);
    const int failed = nrrdSave(path.c_str(), nrrd, io);
    nrrdIoStateNix(io);
    // Frees only the wrapper, as the samples belong to the volume's vector; nrrdNuke would free
    // them too. This comes before the failure test so that the throw leaks nothing.
    nrrdNix(nrrd);
    if (failed) {
        // The library's message is allocated for the caller, so it is copied before being freed.
        char *reason = biffGetDone(NRRD);
        std::string text = reason ? reason : "";
        free(reason);
        throw std::runtime_error("cannot write " + path + ": " + text);
    }
}

void writeRaw(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *out = fopen(path.c_str(), "wb");
    if (!out || fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
        throw std::runtime_error("cannot write " + path);
    fclose(out);
}

} // namespace harness
