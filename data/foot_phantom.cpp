// foot_phantom OUTPUT: writes the viewer's default volume, a CT-like phantom of
// a right foot standing on its sole, as 256 x 256 x 256 unsigned bytes with x
// varying fastest.  Axes: x from heel to toes, y from sole up the leg, z from
// the big toe (medial) to the little toe (lateral).
//
// Densities are chosen so that a transfer function with band cursors at 86
// and 170 separates the tissues: air 0..1, soft tissue about 52 and skin about
// 72 (both below 86), cancellous bone 112..136 (between the cursors) and
// cortical bone 210..226 (above 170).  A few levels of noise, drawn from a
// hash of the voxel index, make the histogram CT-like and the output the same
// on every run.  Air stays at the levels a CT windowed to tissue gives it,
// where its noise is mostly clipped at 0: levels that the viewer's initial
// transfer function makes transparent, as it does the air of a scanned foot.
//
// The soft tissue is a smooth union of rounded cones measured by an
// approximate signed distance, so the skin is a shell of even thickness.
// Bones are rounded cones and ellipsoids with a cortical rim, painted into
// their bounding boxes only; where two of them touch, the denser value wins.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSize = 256;

constexpr int kAir = 0;
constexpr int kSoftTissue = 52;
constexpr int kSkin = 72;
constexpr float kSkinThickness = 2.0f;
constexpr float kTissueBlend = 8.0f; // radius of the smooth union of the flesh

struct Vec {
    float x, y, z;
};

Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float length(Vec a) { return std::sqrt(dot(a, a)); }

// A segment whose radius changes linearly from one end to the other.
struct Cone {
    Vec a, b;
    float ra, rb;

    // Approximate signed distance: negative inside.
    float distance(Vec p) const
    {
        const Vec ab = b - a;
        const float t = std::clamp(dot(p - a, ab) / dot(ab, ab), 0.0f, 1.0f);
        const Vec nearest{a.x + ab.x * t, a.y + ab.y * t, a.z + ab.z * t};
        return length(p - nearest) - (ra + (rb - ra) * t);
    }
    Vec lowCorner() const
    {
        const float r = std::max(ra, rb);
        return {std::min(a.x, b.x) - r, std::min(a.y, b.y) - r, std::min(a.z, b.z) - r};
    }
    Vec highCorner() const
    {
        const float r = std::max(ra, rb);
        return {std::max(a.x, b.x) + r, std::max(a.y, b.y) + r, std::max(a.z, b.z) + r};
    }
};

// An ellipsoid.  Its distance is measured in the space where it is the unit
// sphere and scaled back by the smallest radius, which keeps the cortical rim
// at least as thick as asked along every axis.
struct Ellipsoid {
    Vec centre, radii;

    float distance(Vec p) const
    {
        const Vec q = p - centre;
        const Vec unit{q.x / radii.x, q.y / radii.y, q.z / radii.z};
        return (length(unit) - 1.0f) * std::min({radii.x, radii.y, radii.z});
    }
    Vec lowCorner() const { return centre - radii; }
    Vec highCorner() const { return {centre.x + radii.x, centre.y + radii.y, centre.z + radii.z}; }
};

struct Bone {
    bool isCone;
    Cone cone;
    Ellipsoid ellipsoid;
    int cancellous; // density of the inside
    int cortical;   // density of the rim
    float rim;      // rim thickness in voxels

    float distance(Vec p) const { return isCone ? cone.distance(p) : ellipsoid.distance(p); }
    Vec lowCorner() const { return isCone ? cone.lowCorner() : ellipsoid.lowCorner(); }
    Vec highCorner() const { return isCone ? cone.highCorner() : ellipsoid.highCorner(); }
};

Bone coneBone(Cone cone, int cancellous, int cortical = 214, float rim = 2.5f)
{
    return {true, cone, {}, cancellous, cortical, rim};
}

Bone ellipsoidBone(Ellipsoid ellipsoid, int cancellous, int cortical = 212, float rim = 2.5f)
{
    return {false, {}, ellipsoid, cancellous, cortical, rim};
}

// One ray of the forefoot: a metatarsal and its phalanges along x.
struct Ray {
    Vec base, head;     // ends of the metatarsal
    float baseRadius, headRadius;
    float startGap;     // gap between the metatarsal head and the first phalanx
    std::vector<float> phalanxLengths;
    std::vector<float> phalanxRadii;
    float fleshRadius;  // flesh around the metatarsal head
    float toeFlesh;     // flesh around the phalanges
};

// Big toe first (medial), little toe last (lateral).
const std::vector<Ray> &rays()
{
    static const std::vector<Ray> table = {
        {{140, 60, 100}, {182, 30, 93}, 9.5f, 8.5f, 4, {24, 18}, {7.0f, 6.0f}, 18, 13.5f},
        {{146, 64, 116}, {188, 29, 112}, 6.5f, 6.0f, 4, {17, 11, 9}, {5.0f, 4.5f, 4.0f}, 15, 10.0f},
        {{144, 59, 130}, {184, 29, 129}, 6.0f, 5.5f, 4, {15, 10, 8}, {4.8f, 4.3f, 3.8f}, 15, 10.0f},
        {{138, 53, 143}, {178, 29, 145}, 6.0f, 5.5f, 4, {14, 9, 7}, {4.6f, 4.1f, 3.6f}, 14, 9.5f},
        {{130, 47, 155}, {170, 29, 160}, 6.5f, 5.5f, 4, {12, 8, 6}, {4.4f, 3.9f, 3.4f}, 13, 9.0f},
    };
    return table;
}

// Phalanges follow the metatarsal head along x, sloping slightly down.
std::vector<Cone> phalanges(const Ray &ray)
{
    std::vector<Cone> bones;
    float start = ray.head.x + ray.headRadius + ray.startGap;
    float y = ray.head.y;
    for (size_t i = 0; i < ray.phalanxLengths.size(); i++) {
        const float r = ray.phalanxRadii[i];
        const float end = start + ray.phalanxLengths[i];
        const float nextY = y - 1.0f;
        bones.push_back({{start + r, y, ray.head.z}, {end - r, nextY, ray.head.z}, r, r * 0.9f});
        start = end + 3.0f;
        y = nextY;
    }
    return bones;
}

std::vector<Cone> fleshShapes()
{
    std::vector<Cone> flesh = {
        {{72, 330, 130}, {72, 110, 130}, 44, 31},  // lower leg
        {{46, 48, 130}, {72, 110, 130}, 36, 31},   // heel and ankle
        {{70, 56, 128}, {148, 52, 126}, 44, 40},   // midfoot
    };
    for (const Ray &ray : rays()) {
        const std::vector<Cone> toe = phalanges(ray);
        flesh.push_back({{ray.base.x, ray.base.y - 6, ray.base.z}, ray.head, 26, ray.fleshRadius});
        flesh.push_back({ray.head, toe.back().b, ray.toeFlesh, ray.toeFlesh * 0.9f});
    }
    return flesh;
}

std::vector<Bone> boneShapes()
{
    std::vector<Bone> bones = {
        coneBone({{74, 330, 124}, {74, 130, 124}, 19, 23}, 120, 226, 4.0f),  // tibia
        coneBone({{76, 118, 103}, {76, 96, 105}, 8, 7}, 124),                // medial malleolus
        coneBone({{70, 330, 160}, {68, 96, 161}, 8, 10}, 118, 222, 3.0f),    // fibula
        ellipsoidBone({{78, 86, 128}, {26, 16, 22}}, 136),                   // talus
        coneBone({{40, 46, 134}, {92, 52, 136}, 17, 14}, 112, 210, 2.5f),   // calcaneus
        ellipsoidBone({{116, 72, 112}, {9, 12, 16}}, 132),                   // navicular
        ellipsoidBone({{122, 54, 150}, {14, 12, 12}}, 128),                  // cuboid
        ellipsoidBone({{134, 70, 100}, {8, 11, 7}}, 134),                    // medial cuneiform
        ellipsoidBone({{136, 72, 115}, {7, 10, 6}}, 134),                    // intermediate cuneiform
        ellipsoidBone({{134, 65, 129}, {7, 10, 6}}, 134),                    // lateral cuneiform
    };
    for (const Ray &ray : rays()) {
        bones.push_back(coneBone({ray.base, ray.head, ray.baseRadius, ray.headRadius}, 126));
        for (const Cone &phalanx : phalanges(ray))
            bones.push_back(coneBone(phalanx, 130, 214, 2.0f));
    }
    return bones;
}

// Polynomial smooth minimum: rounds the creases where two shapes meet.
float smoothMin(float a, float b, float k)
{
    const float h = std::clamp(0.5f + 0.5f * (b - a) / k, 0.0f, 1.0f);
    return b + (a - b) * h - k * h * (1.0f - h);
}

size_t voxelIndex(int x, int y, int z) { return (static_cast<size_t>(z) * kSize + y) * kSize + x; }

void paintFlesh(std::vector<uint8_t> &volume)
{
    const std::vector<Cone> flesh = fleshShapes();
    for (int z = 0; z < kSize; z++)
        for (int y = 0; y < kSize; y++)
            for (int x = 0; x < kSize; x++) {
                const Vec p{float(x), float(y), float(z)};
                float d = flesh[0].distance(p);
                for (size_t i = 1; i < flesh.size(); i++)
                    d = smoothMin(d, flesh[i].distance(p), kTissueBlend);
                if (d <= 0)
                    volume[voxelIndex(x, y, z)] = d > -kSkinThickness ? kSkin : kSoftTissue;
            }
}

int clampedCell(float v) { return std::clamp(static_cast<int>(std::floor(v)), 0, kSize - 1); }

void paintBone(std::vector<uint8_t> &volume, const Bone &bone)
{
    const Vec low = bone.lowCorner(), high = bone.highCorner();
    for (int z = clampedCell(low.z); z <= clampedCell(high.z); z++)
        for (int y = clampedCell(low.y); y <= clampedCell(high.y); y++)
            for (int x = clampedCell(low.x); x <= clampedCell(high.x); x++) {
                const float d = bone.distance({float(x), float(y), float(z)});
                if (d > 0)
                    continue;
                uint8_t &voxel = volume[voxelIndex(x, y, z)];
                const int density = d > -bone.rim ? bone.cortical : bone.cancellous;
                voxel = static_cast<uint8_t>(std::max<int>(voxel, density));
            }
}

// A stateless hash of the voxel index: the same noise on every run and
// whatever order the voxels are visited in.
uint32_t mix(uint64_t v)
{
    v += 0x9e3779b97f4a7c15ull;
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ull;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(v ^ (v >> 31));
}

// Air gets 0 or 1, everything else its density -3..+3.
void addNoise(std::vector<uint8_t> &volume)
{
    for (size_t i = 0; i < volume.size(); i++) {
        const uint32_t hash = mix(i);
        const int value = volume[i] == kAir ? static_cast<int>(hash % 2) : volume[i] + static_cast<int>(hash % 7) - 3;
        volume[i] = static_cast<uint8_t>(std::clamp(value, 0, 255));
    }
}

std::vector<uint8_t> makeFoot()
{
    std::vector<uint8_t> volume(static_cast<size_t>(kSize) * kSize * kSize, kAir);
    paintFlesh(volume);
    for (const Bone &bone : boneShapes())
        paintBone(volume, bone);
    addNoise(volume);
    return volume;
}

// The volume goes to a temporary file next to the output that is renamed over
// it once complete, so that a reader never sees half a volume and a failed run
// leaves the old file in place.  The temporary file is made before the volume
// is computed, so that an unwritable destination fails at once.
int createTemporary(const std::string &path, std::string &temporary)
{
    temporary = path + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        fprintf(stderr, "foot_phantom: cannot create a temporary file for %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // mkstemp makes the file private; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

// False with errno set when not every byte could be written.
bool writeAll(int fd, const std::vector<uint8_t> &bytes)
{
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

bool commit(int fd, const std::string &temporary, const std::string &path, const std::vector<uint8_t> &bytes)
{
    const bool written = writeAll(fd, bytes);
    const int writeErrno = errno;
    if (close(fd) != 0 || !written) {
        fprintf(stderr, "foot_phantom: cannot write %s: %s\n", temporary.c_str(),
                strerror(written ? errno : writeErrno));
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        fprintf(stderr, "foot_phantom: cannot rename %s to %s: %s\n", temporary.c_str(), path.c_str(),
                strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: foot_phantom OUTPUT\n");
        return 1;
    }
    std::string temporary;
    const int fd = createTemporary(argv[1], temporary);
    if (fd < 0)
        return 1;
    return commit(fd, temporary, argv[1], makeFoot()) ? 0 : 1;
}
