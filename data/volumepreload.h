// The volume read once, by the process that starts the display processes,
// while they open their windows: the padded grid, its histogram, its
// colour-index texels and what the read found, in memory that every process
// forked after Reserve shares.
#pragma once

#include "data/image3D.h"
#include "data/volumeformat.h"

#include <cstddef>
#include <cstdint>

class VolumePreload {
public:
    VolumePreload() = default;
    ~VolumePreload();
    VolumePreload(const VolumePreload &) = delete;
    VolumePreload &operator=(const VolumePreload &) = delete;

    // Maps shared memory for the padded grid of w x h x d and the result.
    // False when it cannot be had: each process then reads the file itself.
    // Call before the processes that load the volume are forked.
    bool Reserve(int w, int h, int d);
    bool Reserved() const { return shared != nullptr; }

    // Reads the file into the shared grid, counts its histogram, writes its
    // colour-index texels and lets the waiting processes go on.  Call once, in the process that called
    // Reserve, with the sizes given to it.
    void Fill(const char *filename, bool eightBit);

    // Maps the samples of a format file into the shared grid, reduced and
    // windowed as planned, and lets the waiting processes go on: they take
    // the plan's spacing with the grid.  Call once, in the process that
    // called Reserve with the plan's sizes; false when the machine cannot
    // provide the grid's pages.
    bool FillFromSamples(const FormatSamples &volume, const ValueWindow &window, const GridPlan &plan);

    // In a process forked after Reserve: waits until Fill is done and takes
    // the shared grid as the volume (CImage3D::AdoptRAW), printing what
    // LoadRAW prints; 1, or 0 when nothing was read.  The grid stays mapped
    // as long as this object lives.
    int LoadInto(CImage3D &volume, const char *filename);

private:
    struct Shared;

    // Provides every page of the mapping at once; false when the machine
    // cannot (and the waiting processes are told so).
    bool Populate();
    // Counts the histogram, writes the colour-index texels and lets the
    // waiting processes go on.
    void Publish();

    Shared *shared = nullptr;
    size_t mappedBytes = 0;
    int sizes[3] = {0, 0, 0};
};
