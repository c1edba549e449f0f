// Framework-internal helpers shared by the image readers and writers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <itkExceptionObject.h>

#include "kelHost.h"

// ITK's text on one line, without the object's address ("itk::ERROR:
// NiftiImageIO(0x55...): "). A chain of a library's complaints ("[nrrd] f:
// trouble" ...) ends with the one that says what is wrong: keep that one.
std::string kelItkReason(const itk::ExceptionObject& e);

// The processors the process may run on (at least 1): how many threads the
// readers and the writer use.
unsigned kelProcessors();

struct kelCheckedImage;

// A frame of a manifest checked as kelCheckImage checks it, in two steps:
// the header first (callers order these, to decide what to keep), then the
// voxels. A frame whose check has to read it anyway (compressed, or of
// another type, whose values must fit) is read whole, and the image is kept
// when asked for; a compressed frame not kept is only counted.
class kelFrameCheck {
public:
    explicit kelFrameCheck(std::string file);  // reads the header
    uint64_t Bytes() const;                    // of the image as read (signed 16-bit)
    bool MustRead() const;
    // Checks the voxels; the image read when `keep` (and MustRead()).
    kelImage::Pointer Finish(bool keep);

    kelImageCheck result;

private:
    std::string file;
    std::shared_ptr<const kelCheckedImage> header;
};
