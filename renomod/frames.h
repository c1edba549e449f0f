// The frames of a series set, all held at once, for the runs that walk every
// frame in lock-step (the voxel curve maps, k-means).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kelAlgorithm.h"
#include "kelPayload.h"

class FrameSet {
public:
    using Region = kelImage::RegionType;
    // Applied to each frame as it is fetched; the image it returns is the frame.
    using Hook = std::function<kelImage::Pointer(kelImage::Pointer)>;

    // Fetches the cube of every series in set order and keeps it until the
    // holder goes. Each frame must have an image whose largest region lies
    // inside the voxels its buffer holds. At the first frame that fails, posts
    // an error naming the series on `poster` and returns false.
    bool Fetch(kelAlgorithm& poster, const kelSeriesSet& set, const Hook& hook = nullptr);

    size_t Count() const { return frames.size(); }
    kelImage* Image(size_t k) const { return frames[k].image.GetPointer(); }
    const Region& LargestRegion(size_t k) const { return frames[k].image->GetLargestPossibleRegion(); }
    size_t Voxels(size_t k) const { return LargestRegion(k).GetNumberOfPixels(); }
    // Frame k's largest region in walking order (X fastest, then Y, then Z)
    // straight from its buffer, when the buffer holds that region and nothing
    // else; null otherwise (then walk it with a region iterator).
    const short* Buffer(size_t k) const { return frames[k].walkable ? frames[k].image->GetBufferPointer() : nullptr; }
    // Every frame has a buffer that can stand for its walk.
    bool AllBuffered() const;

    // "series 3" or "series 3 (s3.nii)", for messages.
    std::string Name(size_t k) const;
    // False, with an error naming the first frame whose largest region differs
    // from `region` (`whose` names the region: "the first series'").
    bool RequireRegion(kelAlgorithm& poster, const Region& region, const std::string& whose) const;
    // False, with an error naming the first frame of fewer voxels than `voxels`.
    bool RequireVoxels(kelAlgorithm& poster, size_t voxels, const std::string& whose) const;

private:
    struct Frame {
        kelKeeper<kelCube> cube;
        kelImage::Pointer image;
        std::string source;
        bool walkable;
    };
    std::vector<Frame> frames;
};

// An image's largest region, as "4 x 4 x 2 at (0, 0, 0)", for messages.
std::string RegionText(const kelImage::RegionType& region);
// The image's largest region lies inside its buffered region, and its buffer
// holds every voxel of the buffered region; `why` tells what fails.
bool HoldsItsVoxels(const kelImage* image, std::string* why);
// The buffer holds every voxel of the buffered region.
bool BufferIsFull(const kelImage* image);
// The raw buffer is the walk of the largest region (X fastest, then Y, then
// Z) exactly when the image buffers that region and nothing else.
inline bool WalkableAsBuffer(const kelImage* image)
{
    return image->GetBufferedRegion() == image->GetLargestPossibleRegion();
}
// The image of an input cube; null, with an error naming the input (`what`:
// "the image", "the mask"), when it is no cube, holds no image, or (with
// `wholeRegion`) does not hold the voxels of its region.
const kelImage* InputImage(kelAlgorithm& run, kelVariable& input, const std::string& what, bool wholeRegion = true);
