// ct_phantom FOOT OUTPUT.nii: writes the benchmarks' large volume, a CT of the
// default volume's foot: FOOT (foot_phantom's 256^3 unsigned bytes) doubled
// to 512 x 512 x 512 samples by trilinear interpolation, its levels turned
// into CT values of 12 bits, stored as a signed 16-bit NIfTI-1 file
// (uncompressed, 0.5 x 0.5 x 0.6 mm voxels).  The file has no display
// window (cal_min = cal_max = 0), so a reader must find one from the values.
//
// Values: air -1000 (the phantom's two levels of air both), soft tissue 40, skin 90, cancellous bone 300..500,
// cortical bone 1400..1900; levels between the phantom's (the edges of the
// interpolated shapes) take the values between, as the partial volume of a
// scan does.  A few units of noise, drawn from a hash of the sample index,
// keep the output the same on every run.
#include <nifti2_io.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

constexpr int kFootSize = 256;
constexpr int kSize = 2 * kFootSize;
constexpr double kSpacing[3] = {0.5, 0.5, 0.6}; // millimetres along x, y, z
constexpr int kNoise = 8;                         // values drawn from -kNoise..kNoise
constexpr int kLowest = -1024, kHighest = 3071;   // a 12-bit scanner's range

// The phantom's level against the CT value, in rising levels.
constexpr std::array<std::pair<float, float>, 9> kLevelToValue = {{
    {0.0f, -1000.0f},
    {1.0f, -1000.0f},
    {52.0f, 40.0f},
    {72.0f, 90.0f},
    {112.0f, 300.0f},
    {136.0f, 500.0f},
    {210.0f, 1400.0f},
    {226.0f, 1900.0f},
    {255.0f, 2000.0f},
}};

float valueOfLevel(float level)
{
    for (size_t i = 1; i < kLevelToValue.size(); i++) {
        const auto [low, lowValue] = kLevelToValue[i - 1];
        const auto [high, highValue] = kLevelToValue[i];
        if (level <= high)
            return lowValue + (highValue - lowValue) * (level - low) / (high - low);
    }
    return kLevelToValue.back().second;
}

bool readFoot(const char *path, std::vector<uint8_t> &foot)
{
    foot.resize(static_cast<size_t>(kFootSize) * kFootSize * kFootSize);
    FILE *in = fopen(path, "rb");
    const size_t read = in ? fread(foot.data(), 1, foot.size(), in) : 0;
    if (in)
        fclose(in);
    return read == foot.size();
}

// The same hash as the phantom's noise: a stateless mix of the index.
uint32_t mix(uint64_t v)
{
    v += 0x9e3779b97f4a7c15ull;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(v ^ (v >> 31));
}

// Where sample i of the doubled axis lies on the phantom's axis: its lower
// neighbour and the weight of the upper one.  Sample centres line up, so
// the first and last samples repeat the phantom's edge.
struct AxisPosition {
    int low;
    float weight;
};

std::vector<AxisPosition> doubledAxis()
{
    std::vector<AxisPosition> axis(kSize);
    for (int i = 0; i < kSize; i++) {
        const float at = std::clamp((i + 0.5f) / 2.0f - 0.5f, 0.0f, kFootSize - 1.0f);
        const int low = std::min(static_cast<int>(at), kFootSize - 2);
        axis[i] = {low, at - low};
    }
    return axis;
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

// One row (fixed y, z) of the doubled volume, as trilinear levels.
void interpolateRow(const std::vector<uint8_t> &foot, const std::vector<AxisPosition> &axis, int y, int z,
                    float *levels)
{
    const AxisPosition py = axis[y], pz = axis[z];
    auto at = [&foot](int x, int yy, int zz) {
        return static_cast<float>(foot[(static_cast<size_t>(zz) * kFootSize + yy) * kFootSize + x]);
    };
    for (int x = 0; x < kSize; x++) {
        const AxisPosition px = axis[x];
        float corners[2][2];
        for (int dz = 0; dz < 2; dz++)
            for (int dy = 0; dy < 2; dy++)
                corners[dz][dy] =
                    lerp(at(px.low, py.low + dy, pz.low + dz), at(px.low + 1, py.low + dy, pz.low + dz), px.weight);
        levels[x] = lerp(lerp(corners[0][0], corners[0][1], py.weight), lerp(corners[1][0], corners[1][1], py.weight),
                         pz.weight);
    }
}

void makeCT(const std::vector<uint8_t> &foot, int16_t *ct)
{
    const std::vector<AxisPosition> axis = doubledAxis();
    std::vector<float> levels(kSize);
    for (int z = 0; z < kSize; z++)
        for (int y = 0; y < kSize; y++) {
            interpolateRow(foot, axis, y, z, levels.data());
            const size_t row = (static_cast<size_t>(z) * kSize + y) * kSize;
            for (int x = 0; x < kSize; x++) {
                const int noise = static_cast<int>(mix(row + x) % (2 * kNoise + 1)) - kNoise;
                const long value = std::lround(valueOfLevel(levels[x])) + noise;
                ct[row + x] = static_cast<int16_t>(std::clamp<long>(value, kLowest, kHighest));
            }
        }
}

off_t fileSize(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0 ? info.st_size : -1;
}

// Writes the CT of the foot as a NIfTI-1 file; false after a message.  The
// samples are made in the image's own buffer, which it frees with itself.
bool writeNifti(const char *path, const std::vector<uint8_t> &foot)
{
    const int64_t dims[8] = {3, kSize, kSize, kSize, 1, 1, 1, 1};
    nifti_image *image = nifti_make_new_nim(dims, NIFTI_TYPE_INT16, 0);
    if (!image || nifti_set_filenames(image, path, 0, 1) != 0) {
        fprintf(stderr, "ct_phantom: cannot describe %s as a NIfTI-1 file\n", path);
        return false;
    }
    image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    image->dx = image->pixdim[1] = kSpacing[0];
    image->dy = image->pixdim[2] = kSpacing[1];
    image->dz = image->pixdim[3] = kSpacing[2];
    image->xyz_units = NIFTI_UNITS_MM;
    image->scl_slope = 1.0;
    image->scl_inter = 0.0;
    image->cal_min = image->cal_max = 0.0;
    const size_t bytes = static_cast<size_t>(image->nvox) * sizeof(int16_t);
    image->data = malloc(bytes);
    if (!image->data) {
        fprintf(stderr, "ct_phantom: no memory for the samples\n");
        nifti_image_free(image);
        return false;
    }
    makeCT(foot, static_cast<int16_t *>(image->data));
    nifti_image_write(image);
    nifti_image_free(image);
    // The header and the four bytes of its extension flag, then the samples.
    const off_t expected = static_cast<off_t>(sizeof(nifti_1_header) + 4 + bytes);
    if (fileSize(path) != expected) {
        fprintf(stderr, "ct_phantom: %s was not written whole\n", path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: ct_phantom FOOT OUTPUT.nii\n");
        return 1;
    }
    std::vector<uint8_t> foot;
    if (!readFoot(argv[1], foot)) {
        fprintf(stderr, "ct_phantom: cannot read %d^3 bytes from %s\n", kFootSize, argv[1]);
        return 1;
    }
    return writeNifti(argv[2], foot) ? 0 : 1;
}
