// Per-brick sample ranges and the box of the bricks a table shows.
#include "data/bricks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

int bricksAlong(int samples)
{
    return (samples + BrickRanges::kBrickSide - 1) / BrickRanges::kBrickSide;
}

// The texels brick b reads along an axis of n samples: its own and the first
// past it, [first, last].
void brickSpan(int b, int n, int &first, int &last)
{
    first = b * BrickRanges::kBrickSide;
    last = std::min(first + BrickRanges::kBrickSide, n - 1);
}

// Sixteen samples side by side, compared lane by lane in one instruction.
typedef uint8_t Lanes __attribute__((vector_size(16)));

// Folds one row into the running per-column minimum and maximum, sixteen
// columns per step: a 256^3 grid takes a few milliseconds instead of tens.
void foldRow(const uint8_t *row, int width, uint8_t *low, uint8_t *high)
{
    int x = 0;
    for (; x + static_cast<int>(sizeof(Lanes)) <= width; x += sizeof(Lanes)) {
        Lanes value, least, most;
        memcpy(&value, row + x, sizeof value);
        memcpy(&least, low + x, sizeof least);
        memcpy(&most, high + x, sizeof most);
        least = value < least ? value : least;
        most = value > most ? value : most;
        memcpy(low + x, &least, sizeof least);
        memcpy(high + x, &most, sizeof most);
    }
    for (; x < width; x++) {
        low[x] = std::min(low[x], row[x]);
        high[x] = std::max(high[x], row[x]);
    }
}

} // namespace

bool BoxWithin(const TextureBox &inner, const TextureBox &outer)
{
    for (int axis = 0; axis < 3; axis++)
        if (inner.low[axis] > inner.high[axis])
            return true;
    for (int axis = 0; axis < 3; axis++)
        if (inner.low[axis] < outer.low[axis] || inner.high[axis] > outer.high[axis])
            return false;
    return true;
}

// A coordinate s blends texel floor(s * n - 0.5) with the next one.
TexelRange TexelsSampledIn(const TextureBox &box, const int size[3])
{
    TexelRange range = {{0, 0, 0}, {-1, -1, -1}};
    for (int axis = 0; axis < 3; axis++)
        if (size[axis] <= 0 || box.low[axis] > box.high[axis])
            return range;
    for (int axis = 0; axis < 3; axis++) {
        const float n = static_cast<float>(size[axis]);
        const int low = static_cast<int>(std::floor(box.low[axis] * n - 0.5f)) - 1;
        const int high = static_cast<int>(std::floor(box.high[axis] * n - 0.5f)) + 2;
        range.low[axis] = std::clamp(low, 0, size[axis] - 1);
        range.high[axis] = std::clamp(high, 0, size[axis] - 1);
    }
    return range;
}

long TexelCount(const TexelRange &range)
{
    long count = 1;
    for (int axis = 0; axis < 3; axis++)
        count *= std::max(0, range.high[axis] - range.low[axis] + 1);
    return count;
}

TexelRange PowerOfTwoRangeAround(const TexelRange &range, const int size[3])
{
    if (TexelCount(range) == 0)
        return range;
    TexelRange around = range;
    for (int axis = 0; axis < 3; axis++) {
        int side = 1;
        while (side < range.high[axis] - range.low[axis] + 1)
            side *= 2;
        around.low[axis] = std::min(range.low[axis], size[axis] - side);
        around.high[axis] = around.low[axis] + side - 1;
    }
    return around;
}

// Every row of a band of bricks (one brick span in y and z) is folded into
// per-column ranges once; the bricks of the band then read their columns.
void BrickRanges::Compute(const uint8_t *grid, int width, int height, int depth)
{
    const int n[3] = {width, height, depth};
    for (int axis = 0; axis < 3; axis++) {
        samples[axis] = n[axis];
        bricks[axis] = grid ? bricksAlong(n[axis]) : 0;
    }
    const size_t count = static_cast<size_t>(bricks[0]) * bricks[1] * bricks[2];
    lowest.assign(count, 255);
    highest.assign(count, 0);
    if (count == 0)
        return;
    std::vector<uint8_t> columnLow(width), columnHigh(width);
    size_t brick = 0;
    for (int bz = 0; bz < bricks[2]; bz++)
        for (int by = 0; by < bricks[1]; by++) {
            int y0, y1, z0, z1;
            brickSpan(by, height, y0, y1);
            brickSpan(bz, depth, z0, z1);
            std::fill(columnLow.begin(), columnLow.end(), 255);
            std::fill(columnHigh.begin(), columnHigh.end(), 0);
            for (int z = z0; z <= z1; z++)
                for (int y = y0; y <= y1; y++)
                    foldRow(grid + (static_cast<size_t>(z) * height + y) * width, width, columnLow.data(),
                            columnHigh.data());
            for (int bx = 0; bx < bricks[0]; bx++, brick++) {
                int x0, x1;
                brickSpan(bx, width, x0, x1);
                const bool onFace = x0 == 0 || y0 == 0 || z0 == 0 || x1 == width - 1 || y1 == height - 1 ||
                                    z1 == depth - 1;
                lowest[brick] = onFace ? 0 : *std::min_element(&columnLow[x0], &columnLow[x1] + 1);
                highest[brick] = *std::max_element(&columnHigh[x0], &columnHigh[x1] + 1);
            }
        }
}

TextureBox BrickRanges::VisibleBox(const unsigned char *table) const
{
    if (lowest.empty())
        return kWholeTexture;
    // shown[v + 1]: how many of the values below v + 1 have alpha above 0,
    // so that a range is tested in constant time.
    int shown[257] = {0};
    for (int v = 0; v < 256; v++)
        shown[v + 1] = shown[v] + (table[v * 4 + 3] > 0);

    int first[3] = {bricks[0], bricks[1], bricks[2]}, last[3] = {-1, -1, -1};
    size_t brick = 0;
    for (int bz = 0; bz < bricks[2]; bz++)
        for (int by = 0; by < bricks[1]; by++)
            for (int bx = 0; bx < bricks[0]; bx++, brick++) {
                if (shown[highest[brick] + 1] == shown[lowest[brick]])
                    continue;
                const int at[3] = {bx, by, bz};
                for (int axis = 0; axis < 3; axis++) {
                    first[axis] = std::min(first[axis], at[axis]);
                    last[axis] = std::max(last[axis], at[axis]);
                }
            }
    TextureBox box = {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}};
    if (last[0] < 0)
        return box;
    for (int axis = 0; axis < 3; axis++) {
        const float n = static_cast<float>(samples[axis]);
        const int lowTexel = first[axis] * kBrickSide - 1;
        const int highTexel = std::min((last[axis] + 1) * kBrickSide, samples[axis]) + 1;
        box.low[axis] = std::max(static_cast<float>(lowTexel) / n, 0.0f);
        box.high[axis] = std::min(static_cast<float>(highTexel) / n, 1.0f);
    }
    return box;
}
