// TDCalculator, AvgTDCalculator and MaxTDCalculator: masked curves of a series set.
#include <itkImageRegionConstIterator.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "algorithms.h"
#include "kelSeriesManager.h"
#include "masked.h"

namespace {

using Region = kelImage::RegionType;

const float kNoMaximum = -1000000.0f;

// An image whose region claims more voxels than it holds would be walked out
// of bounds; ITK's own iterators refuse such regions with the same exception.
void CheckHeld(const kelImage* image)
{
    const size_t wanted = image->GetBufferedRegion().GetNumberOfPixels();
    const kelImage::PixelContainer* pixels = image->GetPixelContainer();
    if (wanted == 0) return;
    if (pixels == nullptr || image->GetBufferPointer() == nullptr || pixels->Size() < wanted)
        throw itk::ExceptionObject(__FILE__, __LINE__, "the image holds fewer voxels than its region");
}

// The raw buffer is the region walked in the iterator's order exactly when
// the image holds its largest region and nothing else.
bool WalkableAsBuffer(const kelImage* image)
{
    return image->GetBufferedRegion() == image->GetLargestPossibleRegion();
}

constexpr size_t kChunk = 16;

int MaskedIn(const short* mask)
{
    int in = 0;
    for (size_t j = 0; j < kChunk; ++j) in += mask[j] > 0;
    return in;
}

// One float addition per masked voxel in buffer order. Chunks without a masked
// voxel are skipped; in mixed chunks an unmasked voxel adds +0.0f, which leaves
// the sum unchanged (it starts at +0 and an addition of whole numbers never
// gives -0), so the result is that of the plain masked loop.
float SumBuffers(const short* mask, const short* cube, size_t n, int64_t& count)
{
    float sum = 0.0f;
    int64_t local = 0;
    size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        const int in = MaskedIn(mask + i);
        if (in == 0) continue;
        local += in;
        if (in == static_cast<int>(kChunk)) {
            for (size_t j = 0; j < kChunk; ++j) sum += cube[i + j];
        } else {
            for (size_t j = 0; j < kChunk; ++j) sum += static_cast<float>(cube[i + j] & -(mask[i + j] > 0));
        }
    }
    for (; i < n; ++i) {
        if (mask[i] > 0) {
            ++local;
            sum += cube[i];
        }
    }
    count = local;
    return sum;
}

// The order of comparisons does not change a maximum, so this one may be
// vectorised; every short lies above the start value.
float MaxBuffers(const short* mask, const short* cube, size_t n)
{
    const int lowest = std::numeric_limits<short>::min();
    int best = lowest;
    int any = 0;
    for (size_t i = 0; i < n; ++i) {
        const int in = -(mask[i] > 0);  // all ones inside, else zero
        any |= in;
        best = std::max(best, (cube[i] & in) | (lowest & ~in));
    }
    return any ? static_cast<float>(best) : kNoMaximum;
}

float SumIterated(kelImage* mask, kelImage* cube, const Region& region, int64_t& count)
{
    itk::ImageRegionConstIterator<kelImage> c(cube, region);
    itk::ImageRegionConstIterator<kelImage> m(mask, region);
    float sum = 0.0f;
    int64_t local = 0;
    for (c.GoToBegin(), m.GoToBegin(); !c.IsAtEnd() && !m.IsAtEnd(); ++c, ++m) {
        if (m.Get() > 0) {
            ++local;
            sum += c.Get();
        }
    }
    count = local;
    return sum;
}

float MaxIterated(kelImage* mask, kelImage* cube, const Region& region)
{
    itk::ImageRegionConstIterator<kelImage> c(cube, region);
    itk::ImageRegionConstIterator<kelImage> m(mask, region);
    float best = kNoMaximum;
    for (c.GoToBegin(), m.GoToBegin(); !c.IsAtEnd() && !m.IsAtEnd(); ++c, ++m) {
        if (m.Get() > 0 && c.Get() > best) best = c.Get();
    }
    return best;
}

// Both images, when present, of equal largest regions and holding their
// voxels; mismatch tells which case failed the first two tests.
bool Pair(kelCube* mask, kelCube* cube, kelImage::Pointer& m, kelImage::Pointer& c, bool& mismatch)
{
    mismatch = mask == nullptr || cube == nullptr || !mask->obj || !cube->obj ||
               mask->obj->GetLargestPossibleRegion() != cube->obj->GetLargestPossibleRegion();
    if (mismatch) return false;
    m = mask->obj;
    c = cube->obj;
    CheckHeld(m);
    CheckHeld(c);
    return true;
}

// The raw buffers can stand for the region walk of both images.
bool BothWalkable(const kelImage* m, const kelImage* c) { return WalkableAsBuffer(m) && WalkableAsBuffer(c); }

enum class Statistic { Sum, Mean, Max };

void RunCurve(kelAlgorithm* algorithm, Statistic statistic)
{
    kelAlgorithmStack* stack = algorithm->GetStack();
    kelVariable S = stack->Pop();
    kelVariable M = stack->Pop();
    if (S.GetType() != kelType::SSET || !S.IsValid() || !M.IsValid()) return;

    kelCube* mask = M.TryData<kelCube>();
    if (mask == nullptr) {
        algorithm->PostError("input 1 is not a mask cube");
        return;
    }
    if (!mask->obj) {
        algorithm->PostError("the mask cube holds no image");
        return;
    }
    kelSeriesSet& set = *S.GetData<kelSeriesSet>(0);

    kelVariable result = kelVariable::New(kelType::DARR, "TDC");
    std::vector<float>& values = (*result.GetData<kelArray>(0))();
    const Region maskRegion = mask->obj->GetLargestPossibleRegion();

    try {
        for (size_t i = 0; i < set.size(); ++i) {
            // Held for this series only, so a file-backed store keeps one image.
            kelKeeper<kelCube> cube = kelSeriesManager::GetInstance()->GetCube(kelWatcher<kelSeries>(set[i]));
            if (cube.Get() == nullptr || !cube->obj) {
                const std::string problem = kelSeriesManager::GetInstance()->GetProblem(kelWatcher<kelSeries>(set[i]));
                algorithm->PostError(
                    ("series " + std::to_string(i) + " holds no image" + (problem.empty() ? "" : ": " + problem))
                        .c_str());
                return;
            }
            if (cube->obj->GetLargestPossibleRegion() != maskRegion) continue;

            bool mismatch = false;
            float value = 0.0f;
            if (statistic == Statistic::Max) {
                value = MaskedMax(mask, cube.Get(), mismatch);
            } else {
                int count = 0;
                const float sum = MaskedSum(mask, cube.Get(), count, mismatch);
                // 0 / 0 gives the quiet NaN of an empty mask.
                value = statistic == Statistic::Sum ? sum
                                                    : static_cast<float>(static_cast<double>(sum) / count);
            }
            if (!mismatch) values.push_back(value);
        }
    } catch (const itk::ExceptionObject& e) {
        algorithm->PostError((std::string("ITK could not read the images: ") + e.GetDescription()).c_str());
        return;
    }
    stack->Push(result);
}

}  // namespace

float MaskedSum(kelCube* mask, kelCube* cube, int& count, bool& mismatch)
{
    kelImage::Pointer m, c;
    if (!Pair(mask, cube, m, c, mismatch)) return 0.0f;
    const Region region = m->GetLargestPossibleRegion();
    int64_t local = 0;
    float sum;
    if (BothWalkable(m, c))
        sum = SumBuffers(m->GetBufferPointer(), c->GetBufferPointer(), region.GetNumberOfPixels(), local);
    else
        sum = SumIterated(m, c, region, local);
    count = local > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(local);
    return sum;
}

float MaskedMax(kelCube* mask, kelCube* cube, bool& mismatch)
{
    kelImage::Pointer m, c;
    if (!Pair(mask, cube, m, c, mismatch)) return 0.0f;
    const Region region = m->GetLargestPossibleRegion();
    if (BothWalkable(m, c))
        return MaxBuffers(m->GetBufferPointer(), c->GetBufferPointer(), region.GetNumberOfPixels());
    return MaxIterated(m, c, region);
}

void TDCalculator::Run() { RunCurve(this, Statistic::Sum); }
void AvgTDCalculator::Run() { RunCurve(this, Statistic::Mean); }
void MaxTDCalculator::Run() { RunCurve(this, Statistic::Max); }
