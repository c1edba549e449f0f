// Where an image file keeps its voxels, and whether it holds every one its
// header announces: what ITK's readers take on trust (they read a short file
// into uninitialised memory). Framework-internal.
#pragma once

#include <cstdint>
#include <string>

#include <itkImageIOBase.h>

namespace kelVoxelFiles {

enum class Encoding {
    Raw,       // the bytes themselves
    Deflated,  // a gzip or zlib stream
    Text,      // numbers as text, separated by white space
    Hex,       // two hexadecimal digits a byte
};

struct Layout {
    std::string file;       // the file that holds the voxels
    bool detached = false;  // `file` is a data file beside the header
    Encoding encoding = Encoding::Raw;
    uint64_t offset = 0;    // bytes of `file` before the voxels (before the stream, when deflated)
    uint64_t lineSkip = 0;  // then whole lines to pass
    uint64_t skip = 0;      // then bytes to pass (decompressed bytes, when deflated)
    bool atEnd = false;     // Raw: the voxels are the last bytes of `file`
    // NIfTI scaling: a voxel is stored * slope + inter.
    bool scaled = false;
    float slope = 1.0f, inter = 0.0f;
    bool swapped = false;   // NIfTI: header and voxels in the other byte order
    // NIfTI: NAME.nii beside a NAME.nii.gz named, whose voxels the NIfTI
    // library reads in place of the named file's (it looks for .nii first).
    std::string shadow;
};

// Memory for voxels, mapped so that it grows without moving a byte and costs
// nothing where nothing was written. Unmapped when it goes.
class Mapped {
public:
    Mapped() = default;
    Mapped(Mapped&& other) noexcept;
    Mapped& operator=(Mapped&& other) noexcept;
    ~Mapped();
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;

    // At least `bytes` from Data() on (bad_alloc when the system refuses),
    // keeping what was written. The first call may ask for `lead` bytes
    // before Data() as well; Data() is page-aligned.
    void Grow(size_t bytes, size_t lead = 0);
    unsigned char* Data() const { return static_cast<unsigned char*>(base) + start; }
    size_t Size() const { return size - start; }

private:
    void* base = nullptr;
    size_t size = 0, start = 0;
};

// Released memory is unmapped on a thread of its own, started by the first
// release. Whoever starts threads that release memory starts it first, so
// that it outlives them at exit.
void StartUnmapper();

// What must hold before ITK parses the header of a file of this format (the
// ITK class name): sizes that are positive, MetaImage values short enough for
// ITK's fixed buffers. Throws std::runtime_error with the reason, worded to
// follow the file's name ("has ...", "is ...").
void CheckHeader(const std::string& file, const std::string& format);

// Where the voxels lie, once ITK has read the header. Throws the reason.
Layout Locate(const std::string& file, itk::ImageIOBase& io);

// Throws the reason unless the file holds `bytes` bytes of voxels from where
// they start (`values` numbers, for text). A compressed stream is inflated
// and counted, without keeping what it gives, and only as far as needed (and
// its check sum, where that follows at once).
void RequireVoxels(const Layout& layout, uint64_t bytes, uint64_t values);

// The `bytes` voxel bytes of a Raw or Deflated layout, read in the same pass
// that checks them (the same reasons as RequireVoxels), 16-bit values put in
// this machine's byte order. Memory for a compressed stream grows with what
// it gives, never to more than about twice that (room for all at once only
// where the gzip trailer promises just the bytes announced; pages cost
// nothing until written), so a header that announces more than the file
// holds costs no more than the file.
Mapped ReadVoxels(const Layout& layout, uint64_t bytes);

}  // namespace kelVoxelFiles
