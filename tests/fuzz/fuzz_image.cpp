// Fuzzes the BMP and TGA readers: each input is read as a BMP and as a TGA
// file.  An image that loads is copied and the copy written as a TGA; that
// file, read and written twice more, must come out byte for byte the same
// (each reading reverses the rows, each writing drops any row padding).
#include "data/image.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// An anonymous in-memory file, reached through its /proc path like any
// file on disk.
struct MemoryFile {
    MemoryFile() : fd(memfd_create("fuzz_image", MFD_CLOEXEC)) {}
    ~MemoryFile()
    {
        if (fd >= 0)
            close(fd);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
    Bytes contents() const
    {
        struct stat info;
        if (fstat(fd, &info) != 0)
            abort();
        Bytes bytes(static_cast<size_t>(info.st_size));
        if (pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            abort();
        return bytes;
    }

    int fd;
};

// Writes an image and reads the file back into `loaded`; the file's bytes.
Bytes saveAndLoad(const CImage &image, const MemoryFile &file, CImage *loaded)
{
    if (CImage::SaveTGA(&image, file.path().c_str()) != CImage::Success ||
        CImage::LoadTGA(loaded, file.path().c_str()) != CImage::Success)
        abort();
    if (loaded->GetWidth() != image.GetWidth() || loaded->GetHeight() != image.GetHeight() ||
        loaded->GetBitCount() != image.GetBitCount())
        abort();
    return file.contents();
}

void checkRoundTrip(const CImage &image, const MemoryFile &scratch)
{
    std::unique_ptr<CImage> copy(image.Copy());
    if (!copy)
        abort();
    CImage reversed, upright, again;
    const Bytes first = saveAndLoad(*copy, scratch, &reversed);
    saveAndLoad(reversed, scratch, &upright);
    if (saveAndLoad(upright, scratch, &again) != first)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemoryFile input, scratch;
    if (input.fd < 0 || scratch.fd < 0 || write(input.fd, data, size) != static_cast<ssize_t>(size))
        return 0;
    CImage image;
    if (CImage::LoadBMP(&image, input.path().c_str()) == CImage::Success)
        checkRoundTrip(image, scratch);
    if (CImage::LoadTGA(&image, input.path().c_str()) == CImage::Success)
        checkRoundTrip(image, scratch);
    return 0;
}
