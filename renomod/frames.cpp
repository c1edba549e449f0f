/*
 * Loads the images of a series set and checks that the voxels they claim are really in memory.
 * Fetch fills the frame list in set order, and the Require checks, AllBuffered and Name then read
 * it. Fetch stops at the first bad frame and leaves it listed with a null image, so the region and
 * voxel accessors may be used only after it has returned true. InputImage applies the same voxel
 * check to a single input cube.
 */
#include "frames.h"

#include "kelSeriesManager.h"

std::string RegionText(const kelImage::RegionType& region)
{
    std::string text;
    for (unsigned d = 0; d < 3; ++d) text += (d ? " x " : "") + std::to_string(region.GetSize(d));
    text += " at (";
    for (unsigned d = 0; d < 3; ++d) text += (d ? ", " : "") + std::to_string(region.GetIndex(d));
    return text + ")";
}

bool HoldsItsVoxels(const kelImage* image, std::string* why)
{
    const kelImage::RegionType& largest = image->GetLargestPossibleRegion();
    const kelImage::RegionType& buffered = image->GetBufferedRegion();
    // An empty region passes before the buffer is looked at, so a null buffer is accepted here.
    if (largest.GetNumberOfPixels() == 0) return true;
    if (!buffered.IsInside(largest)) {
        *why = "its region " + RegionText(largest) + " is not inside the voxels it holds (" + RegionText(buffered) +
               ")";
        return false;
    }
    if (!BufferIsFull(image)) {
        *why = "its buffer holds fewer voxels than its region";
        return false;
    }
    return true;
}

bool BufferIsFull(const kelImage* image)
{
    const kelImage::PixelContainer* pixels = image->GetPixelContainer();
    // A container larger than the buffered region passes; only a shortfall fails.
    return pixels != nullptr && image->GetBufferPointer() != nullptr &&
           pixels->Size() >= image->GetBufferedRegion().GetNumberOfPixels();
}

const kelImage* InputImage(kelAlgorithm& run, kelVariable& input, const std::string& what, bool wholeRegion)
{
    kelCube* cube = input.TryData<kelCube>();
    if (cube == nullptr) {
        run.PostError((what + " is not a cube").c_str());
        return nullptr;
    }
    if (!cube->obj) {
        run.PostError((what + " cube holds no image").c_str());
        return nullptr;
    }
    std::string why;
    // Without wholeRegion the caller gets an image whose buffer is unchecked.
    if (wholeRegion && !HoldsItsVoxels(cube->obj, &why)) {
        run.PostError((what + ": " + why).c_str());
        return nullptr;
    }
    // A raw pointer that holds no reference: the cube must keep the image while it is used.
    return cube->obj.GetPointer();
}

bool FrameSet::Fetch(kelAlgorithm& poster, const kelSeriesSet& set, const Hook& hook)
{
    frames.clear();
    frames.reserve(set.size());
    kelSeriesManager* store = kelSeriesManager::GetInstance();
    for (size_t k = 0; k < set.size(); ++k) {
        const std::string source = set[k]->info.Get() ? set[k]->info->source : std::string();
        kelWatcher<kelSeries> watcher(set[k]);
        Frame frame{store->GetCube(watcher), nullptr, source, false};
        // Listed before the checks because Name(k) in the error messages reads frames[k].source.
        frames.push_back(frame);
        kelImage::Pointer image = frame.cube.Get() ? frame.cube->obj : nullptr;
        // The hook is not called on a missing image; a null it returns is reported as one.
        if (image && hook) image = hook(image);
        if (!image) {
            const std::string problem = store->GetProblem(watcher);
            poster.PostError((Name(k) + " holds no image" + (problem.empty() ? "" : ": " + problem)).c_str());
            return false;
        }
        std::string why;
        if (!HoldsItsVoxels(image, &why)) {
            poster.PostError((Name(k) + ": " + why).c_str());
            return false;
        }
        // The hook's image is stored, not the cube's, so walkable must be worked out from it too.
        frames.back().image = image;
        frames.back().walkable = WalkableAsBuffer(image);
    }
    return true;
}

bool FrameSet::AllBuffered() const
{
    // With no frames the answer is true.
    for (const Frame& f : frames)
        if (!f.walkable) return false;
    return true;
}

std::string FrameSet::Name(size_t k) const
{
    const std::string& source = frames[k].source;
    return "series " + std::to_string(k) + (source.empty() || source == "memory" ? "" : " (" + source + ")");
}

bool FrameSet::RequireRegion(kelAlgorithm& poster, const Region& region, const std::string& whose) const
{
    for (size_t k = 0; k < frames.size(); ++k) {
        // Equal sizes at different start indices also count as different.
        if (LargestRegion(k) == region) continue;
        poster.PostError((Name(k) + ": its region " + RegionText(LargestRegion(k)) + " differs from " + whose + " " +
                          RegionText(region))
                             .c_str());
        return false;
    }
    return true;
}

bool FrameSet::RequireVoxels(kelAlgorithm& poster, size_t voxels, const std::string& whose) const
{
    for (size_t k = 0; k < frames.size(); ++k) {
        // Only the count matters: 8 x 4 x 1 satisfies a need for 32 voxels as well as 4 x 4 x 2.
        if (Voxels(k) >= voxels) continue;
        poster.PostError((Name(k) + " holds " + std::to_string(Voxels(k)) + " voxels, fewer than " + whose + " " +
                          std::to_string(voxels))
                             .c_str());
        return false;
    }
    return true;
}
