#include "data/volumepreload.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <semaphore.h>
#include <sys/mman.h>

// Filled by one process and read by the others.  The samples follow the
// record in the same mapping.
struct VolumePreload::Shared {
    sem_t filled; // posted once by Fill; every waiter posts it again
    VolumeReadReport report;
    double spacing[3] = {1.0, 1.0, 1.0};
    int histogram[CImage3D::kHistogramEntries];

    uint8_t *grid() { return reinterpret_cast<uint8_t *>(this + 1); }
    // The colour-index texels follow the grid.
    uint8_t *indexTexels(size_t voxels) { return grid() + voxels; }
};

VolumePreload::~VolumePreload()
{
    if (!shared)
        return;
    sem_destroy(&shared->filled);
    munmap(shared, mappedBytes);
}

bool VolumePreload::Reserve(int w, int h, int d)
{
    const size_t bytes = sizeof(Shared) + 2 * CImage3D::PaddedVoxels(w, h, d);
    // Anonymous shared memory is zero-filled, as the grid must start, and
    // goes away with the last process that maps it, however that ends.
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    shared = new (memory) Shared();
    if (sem_init(&shared->filled, 1, 0) != 0) {
        munmap(memory, bytes);
        shared = nullptr;
        return false;
    }
    mappedBytes = bytes;
    sizes[0] = w;
    sizes[1] = h;
    sizes[2] = d;
    return true;
}

bool VolumePreload::Populate()
{
    // Every page of the mapping is about to be written: having the kernel
    // provide them all in one call costs far less than a fault per page.
    // A kernel without the request leaves them to the faults.  Pages the
    // machine cannot provide are refused here rather than by a signal on
    // the first write: the display processes then say so and end.
    if (madvise(shared, mappedBytes, MADV_POPULATE_WRITE) == 0 || errno != ENOMEM)
        return true;
    shared->report.noMemory = true;
    sem_post(&shared->filled);
    return false;
}

void VolumePreload::Publish()
{
    const size_t voxels = CImage3D::PaddedVoxels(sizes[0], sizes[1], sizes[2]);
    CImage3D::CountHistogram(shared->grid(), voxels, shared->histogram);
    CImage3D::WriteIndexTexels(shared->grid(), sizes[0], sizes[1], sizes[2], shared->indexTexels(voxels));
    sem_post(&shared->filled);
}

void VolumePreload::Fill(const char *filename, bool eightBit)
{
    if (!Populate())
        return;
    CImage3D::ReadRAW(filename, sizes[0], sizes[1], sizes[2], eightBit, shared->grid(), shared->report);
    Publish();
}

bool VolumePreload::FillFromSamples(const FormatSamples &volume, const ValueWindow &window, const GridPlan &plan)
{
    if (!Populate())
        return false;
    MapIntoGrid(volume, window, plan, shared->grid(), CImage3D::RoundSize(sizes[0]), CImage3D::RoundSize(sizes[1]));
    shared->report.wanted = shared->report.held = static_cast<long>(plan.size[0]) * plan.size[1] * plan.size[2];
    std::copy(plan.spacing, plan.spacing + 3, shared->spacing);
    Publish();
    return true;
}

int VolumePreload::LoadInto(CImage3D &volume, const char *filename)
{
    while (sem_wait(&shared->filled) != 0 && errno == EINTR) {
    }
    sem_post(&shared->filled);
    const size_t voxels = CImage3D::PaddedVoxels(sizes[0], sizes[1], sizes[2]);
    volume.SetSpacing(shared->spacing);
    return volume.AdoptRAW(filename, sizes[0], sizes[1], sizes[2], shared->grid(), shared->report,
                           shared->histogram, shared->indexTexels(voxels));
}
