// NIfTI-1 files as ITK 4.13's NiftiImageIO writes them, byte for byte, but
// with every write checked and the compression spread over several threads.
// Framework-internal.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "kelPayload.h"

namespace kelNifti {

// The 348-byte header and the 4-byte extension flag: the voxels start at 352.
constexpr size_t kHeaderBytes = 352;
using Header = std::array<unsigned char, kHeaderBytes>;

// A compressed file is the header and voxels cut into pieces of this many
// bytes, each compressed on its own at this libdeflate level into a gzip
// member, the members written in order. Both are fixed, so the bytes never
// depend on the number of threads. An 8 MiB cube makes eight full pieces,
// one for each core of an 8-core machine; against one stream the pieces
// cost about 0.1 % of size on dense cubes and 2 % on sparse masks. Level 6
// stays within 1.2 times zlib's default size on sparse masks, where levels
// 1 to 5 write half as much again, and takes half the time of level 7.
constexpr size_t kPieceBytes = size_t(1) << 20;
constexpr int kLevel = 6;

// What ITK writes before the voxels of `image`: the size of its largest
// region, its spacing, direction and the position of the region's first
// voxel, turned into NIfTI's RAS qform (quaternion) and sform as ITK does it,
// in float. The transform codes come from the image's dictionary where ITK
// takes them ("qform_code_name" or "qform_code", the same for sform);
// otherwise the qform is scanner-anatomical and the sform unset. Throws
// std::runtime_error when a side is longer than NIfTI-1's 32767 voxels.
Header HeaderOf(const kelImage& image);

// Whether ITK's NIfTI writer writes `name` as one file: "NAME.nii" or
// "NAME.nii.gz", in lower case, as ITK takes them.
bool IsNiftiName(const std::string& name);

// Writes `image` (the voxels of its largest region) to `path` as a new file,
// gzip-compressed when the path ends in ".gz", then syncs it to disk.
// `threads` caps the compressing threads; 0 means one for each processor
// the process may run on. Failures throw std::runtime_error: for a failed
// system call the system's reason alone ("No space left on device", "File
// exists"), so that the caller can name the file; otherwise what is wrong
// with the image. A file that could not be written whole is left as it is:
// the caller removes it.
void Write(const kelImage& image, const std::string& path, unsigned threads = 0);

}  // namespace kelNifti
