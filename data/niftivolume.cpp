// NIfTI-1 and NIfTI-2 volumes (single .nii files, gzip-compressed .nii.gz
// files and .hdr/.img pairs), read through the NIfTI library.
#include "data/volumeformat.h"

#include <nifti2_io.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

const SampleTypeCode kNiftiTypes[] = {
    {DT_UINT8, SampleType::UInt8},     {DT_INT8, SampleType::Int8},       {DT_UINT16, SampleType::UInt16},
    {DT_INT16, SampleType::Int16},     {DT_UINT32, SampleType::UInt32},   {DT_INT32, SampleType::Int32},
    {DT_FLOAT32, SampleType::Float32}, {DT_FLOAT64, SampleType::Float64},
};

// The library reports through standard error only as far as its debug
// level asks; the viewer says itself what went wrong.
void silenceLibrary()
{
    static const bool silenced = (nifti_set_debug_level(0), true);
    (void)silenced;
}

double spacingOf(double pixdim)
{
    const double spacing = std::fabs(pixdim);
    return std::isfinite(spacing) && spacing > 0.0 ? spacing : 1.0;
}

// Checks the grid of the header and keeps only its first 3D volume, so
// that loading reads that volume alone; false with the reason otherwise.
bool keepFirstVolume(nifti_image *image, FormatSamples &out, std::string &error)
{
    const int64_t sizes[3] = {image->nx, image->ny, image->nz};
    int64_t volumes = 1;
    for (int k = 1; k <= 7; k++) {
        const int64_t n = k <= image->ndim ? image->dim[k] : 1;
        if (n < 1) {
            error = "its header gives axis " + std::to_string(k) + " the size " + std::to_string(n);
            return false;
        }
        if (k > 3 && __builtin_mul_overflow(volumes, n, &volumes)) {
            error = "its header gives sizes whose product overflows";
            return false;
        }
    }
    int64_t samples = 1;
    for (int k = 0; k < 3; k++) {
        out.size[k] = image->ndim > k ? sizes[k] : 1;
        if (__builtin_mul_overflow(samples, out.size[k], &samples) || samples > (int64_t{1} << 34)) {
            error = "its header gives sizes too large to hold";
            return false;
        }
    }
    out.volumes = volumes;
    for (int k = 4; k <= 7; k++)
        image->dim[k] = 1;
    image->nt = image->nu = image->nv = image->nw = 1;
    image->ndim = image->dim[0] = 3;
    image->dim[1] = image->nx = out.size[0];
    image->dim[2] = image->ny = out.size[1];
    image->dim[3] = image->nz = out.size[2];
    image->nvox = samples;
    return true;
}

// The file must hold the samples its header promises: an uncompressed
// file byte for byte, a compressed one as far as its size allows.
bool samplesPresent(const nifti_image *image, std::string &error)
{
    // The samples of a header and image pair are in a file of their own,
    // which must be a regular file: the library would wait on a FIFO.
    struct stat info;
    if (stat(image->iname, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = std::string("its samples' file ") + image->iname + " is not a regular file";
        return false;
    }
    const int64_t needed = image->nvox * image->nbyper;
    if (nifti_is_gzfile(image->iname)) {
        const int64_t compressed = nifti_get_filesize(image->iname);
        if (compressed >= 0 && needed / kMostExpansion <= compressed)
            return true;
        error = "its header asks for " + std::to_string(needed) + " bytes of samples, more than its " +
                std::to_string(compressed) + " compressed bytes can hold";
        return false;
    }
    const int64_t held = nifti_get_filesize(image->iname) - image->iname_offset;
    if (held >= needed)
        return true;
    error = "it holds " + std::to_string(held < 0 ? 0 : held) + " bytes of samples; its header asks for " +
            std::to_string(needed);
    return false;
}

void takeScaling(const nifti_image *image, FormatSamples &out)
{
    if (image->scl_slope != 0.0 && std::isfinite(image->scl_slope)) {
        out.slope = image->scl_slope;
        out.intercept = std::isfinite(image->scl_inter) ? image->scl_inter : 0.0;
    }
    out.hasWindow = image->cal_max > image->cal_min;
    out.windowLow = image->cal_min;
    out.windowHigh = image->cal_max;
}

// The version of the file's header (1 or 2) when the library's own check
// finds it sound, else 0.  The check comes before the library builds an
// image from the header: its image reader trusts fields it has not checked
// (a dimension count far beyond 7 overflows its stack).  The version is
// also what tells the two apart: the image the library reads keeps the
// type its name suggests, 1 for every .nii file.
int soundHeaderVersion(const char *path)
{
    int version = 0;
    void *header = nifti_read_header(path, &version, 0);
    const bool sound = header && (version == 1   ? nifti_hdr1_looks_good(static_cast<nifti_1_header *>(header))
                                  : version == 2 ? nifti_hdr2_looks_good(static_cast<nifti_2_header *>(header))
                                                 : false);
    free(header);
    return sound ? version : 0;
}

} // namespace

bool ReadNiftiVolume(const char *path, FormatSamples &out, std::string &error)
{
    silenceLibrary();
    out = FormatSamples();
    const int version = soundHeaderVersion(path);
    nifti_image *image = version ? nifti_image_read(path, 0) : nullptr;
    if (!image) {
        error = "the NIfTI library finds its header unsound or cannot read it (a NIfTI file is named .nii, "
                ".nii.gz or .hdr)";
        return false;
    }
    std::shared_ptr<nifti_image> owner(image, nifti_image_free);
    if (!SampleTypeOfCode(kNiftiTypes, image->datatype, out.type)) {
        error = std::string("its samples are of type ") + nifti_datatype_to_string(image->datatype) +
                ", which the viewer does not show";
        return false;
    }
    if (!keepFirstVolume(image, out, error) || !samplesPresent(image, error))
        return false;
    if (nifti_image_load(image) < 0 || !image->data) {
        error = "its samples cannot be read (the file ends early or is damaged)";
        return false;
    }
    out.format = version == 2 ? "NIfTI-2" : "NIfTI-1";
    for (int k = 0; k < 3; k++)
        out.spacing[k] = k < image->ndim ? spacingOf(image->pixdim[k + 1]) : 1.0;
    takeScaling(image, out);
    out.samples = image->data;
    out.owner = std::shared_ptr<const void>(owner, image->data);
    return true;
}
