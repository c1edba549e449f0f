// CurveSmooth, CurveDiff and YAxisDensityCurve.
#include "curve_tools.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "algorithms.h"
#include "frames.h"
#include "kelUtil.h"
#include "parallel.h"
#include "run_support.h"

namespace {

uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Floats of one sign whose spacing is the same: the binade 2^e .. 2^(e+1), or
// for e = -126 everything below 2^-125 down to (not including) zero.
int Binade(float v) { return std::max(std::ilogb(v), -126); }

bool OneBinade(float a, float b, float c)
{
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || a == 0.0f || b == 0.0f || c == 0.0f)
        return false;
    if (std::signbit(a) != std::signbit(b) || std::signbit(a) != std::signbit(c)) return false;
    const int e = Binade(a);
    return Binade(b) == e && Binade(c) == e;
}

// How many more additions of v, from x, surely each add delta: x and the
// sums stay in x's binade, and so does every exact sum before its rounding.
// Inside one binade the sum is rounded to a multiple of its spacing u; with
// ties to even the rounded step is the same from every sum that a step inside
// the binade produced, so a run of them can be counted.
uint64_t SureSteps(float x, float delta, float v)
{
    const int e = Binade(x);
    const double a = std::fabs(static_cast<double>(x));
    const double d = std::fabs(static_cast<double>(delta));
    const double reach = std::max(std::fabs(static_cast<double>(v)), d);
    const bool outward = std::signbit(x) == std::signbit(delta);
    // Exact: every term is a float of this binade's order.
    const double bottom = e == -126 ? 0.0 : std::ldexp(1.0, e);
    const double room = outward ? std::ldexp(1.0, e + 1) - a - reach : a - bottom - reach;
    if (!(room > 0.0)) return 0;
    const double steps = std::floor(room / d) - 1.0;  // one short, for the rounding of the quotient
    return steps > 0.0 ? static_cast<uint64_t>(steps) : 0;
}

}  // namespace

float RepeatedSum(float sum, float v, uint64_t count)
{
    float previous = 0.0f;
    bool stepped = false;  // the last step went from `previous` to `sum`
    while (count > 0) {
        const float next = sum + v;
        --count;
        if (Bits(next) == Bits(sum)) return sum;  // every further addition gives the same
        const double delta = static_cast<double>(next) - static_cast<double>(sum);
        if (stepped && OneBinade(previous, sum, next) &&
            delta == static_cast<double>(sum) - static_cast<double>(previous)) {
            const uint64_t run = std::min(count, SureSteps(next, static_cast<float>(delta), v));
            sum = static_cast<float>(static_cast<double>(next) + static_cast<double>(run) * delta);
            count -= run;
            stepped = false;
            continue;
        }
        previous = sum;
        sum = next;
        stepped = true;
    }
    return sum;
}

float SmoothedSample(const float* curve, int n, int i, int r)
{
    const int64_t first = static_cast<int64_t>(i) - r, last = static_cast<int64_t>(i) + r;
    float sum = 0.0f;
    // Window indexes up to 0 take sample 0, those from n - 1 on sample n - 1
    // (for a one-sample curve: from 1 on), the others their own sample.
    if (first <= 0 && first <= last)
        sum = RepeatedSum(sum, curve[0], static_cast<uint64_t>(std::min<int64_t>(last, 0) - first + 1));
    for (int64_t j = std::max<int64_t>(first, 1); j <= std::min<int64_t>(last, n - 2); ++j) sum = sum + curve[j];
    const int64_t tail = std::max<int64_t>(first, std::max<int64_t>(1, n - 1));
    if (tail <= last) sum = RepeatedSum(sum, curve[n - 1], static_cast<uint64_t>(last - tail + 1));
    const int width = 2 * r + 1;
    return static_cast<float>(static_cast<double>(sum) / static_cast<double>(width));
}

namespace {

kelArray* InputCurve(kelAlgorithm& run, kelVariable& input)
{
    kelArray* curve = input.TryData<kelArray>();
    if (curve == nullptr) run.PostError("the curve is not a float array");
    return curve;
}

}  // namespace

void CurveSmooth::Run()
{
    kelVariable input = GetStack()->Pop();
    Guarded(*this, [&] {
        kelArray* in = InputCurve(*this, input);
        if (in == nullptr) return;
        int r = 1;
        kelVariable result = kelVariable::New(kelType::DARR, "Smed");
        std::vector<float>& out = (*result.GetData<kelArray>(0))();
        kelUtil::scanf("Radius:%d", &r);
        if (r < kSmallestRadius || r > kLargestRadius) {
            PostError(("the radius " + std::to_string(r) + " lies outside " + std::to_string(kSmallestRadius) +
                       " to " + std::to_string(kLargestRadius))
                          .c_str());
            return;
        }
        const int n = in->size();
        out.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) out.push_back(SmoothedSample((*in)().data(), n, i, r));
        GetStack()->Push(result);
    });
}

void CurveDiff::Run()
{
    kelVariable input = GetStack()->Pop();
    Guarded(*this, [&] {
        kelArray* in = InputCurve(*this, input);
        if (in == nullptr) return;
        kelVariable result = kelVariable::New(kelType::DARR, "Smed");
        std::vector<float>& out = (*result.GetData<kelArray>(0))();
        out.reserve(static_cast<size_t>(std::max(in->size(), 1)));
        out.push_back(0.0f);
        for (int i = 1; i < in->size(); ++i) out.push_back((*in)[i] - (*in)[i - 1]);
        GetStack()->Push(result);
    });
}

namespace {

// The mask is read over the image's region, through its own buffer.
bool MaskCovers(kelAlgorithm& run, const kelImage* mask, const kelImage::RegionType& region)
{
    const kelImage::RegionType& buffered = mask->GetBufferedRegion();
    if (!buffered.IsInside(region)) {
        run.PostError(("the mask does not contain the image's region " + RegionText(region) + " (the mask holds " +
                       RegionText(buffered) + ")")
                          .c_str());
        return false;
    }
    if (!BufferIsFull(mask)) {
        run.PostError("the mask: its buffer holds fewer voxels than its region");
        return false;
    }
    return true;
}

}  // namespace

void YAxisDensityCurve::Run()
{
    kelAlgorithmStack* stack = GetStack();
    kelVariable imageInput = stack->Pop();
    kelVariable maskInput = stack->Pop();
    Guarded(*this, [&] {
        // Their regions are checked below, the mask only over the image's region.
        const kelImage* image = InputImage(*this, imageInput, "the image", false);
        const kelImage* mask = image ? InputImage(*this, maskInput, "the mask", false) : nullptr;
        if (mask == nullptr) return;
        const kelImage::RegionType region = image->GetLargestPossibleRegion();
        const kelImage::SizeType size = region.GetSize();
        const kelImage::IndexType index = region.GetIndex();
        if (size[1] > static_cast<kelImage::SizeValueType>(std::numeric_limits<int>::max())) {
            PostError("the image has more Y planes than a curve can hold");
            return;
        }
        const int ny = static_cast<int>(size[1]);
        std::string why;
        if (ny > 0 && index[1] != 0) {
            PostError(("the image's region starts at Y index " + std::to_string(index[1]) +
                       "; its planes are counted from 0")
                          .c_str());
            return;
        }
        if (region.GetNumberOfPixels() > 0) {
            if (!HoldsItsVoxels(image, &why)) {
                PostError(("the image: " + why).c_str());
                return;
            }
            if (!MaskCovers(*this, mask, region)) return;
        }

        kelVariable result = kelVariable::New(kelType::DARR, "arr");
        std::vector<float>& out = (*result.GetData<kelArray>(0))();
        out.assign(static_cast<size_t>(ny), 0.0f);
        const size_t planeVoxels = size_t(size[0]) * size[2];
        if (planeVoxels > 0) {
            // Each plane is walked X fastest, then Z, one row of X at a time
            // in each buffer.
            const size_t grain = std::max<size_t>(1, (size_t(1) << 16) / planeVoxels);
            ParallelFor(static_cast<size_t>(ny), grain, [&](size_t begin, size_t end) {
                for (size_t y = begin; y < end; ++y) {
                    float sum = 0.0f, count = 0.0f;
                    kelImage::IndexType at = index;
                    at[1] = static_cast<kelImage::IndexValueType>(y);
                    for (size_t z = 0; z < size[2]; ++z) {
                        at[2] = index[2] + static_cast<kelImage::IndexValueType>(z);
                        const short* v = image->GetBufferPointer() + image->ComputeOffset(at);
                        const short* m = mask->GetBufferPointer() + mask->ComputeOffset(at);
                        for (size_t x = 0; x < size[0]; ++x) {
                            if (m[x] > 0) {
                                sum = sum + static_cast<float>(v[x]);
                                count = count + 1.0f;
                            }
                        }
                    }
                    out[y] = count != 0.0f ? sum / count : 0.0f;
                }
            });
        }
        stack->Push(result);
    });
}
