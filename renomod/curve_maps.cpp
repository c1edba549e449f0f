// Per-voxel maps of the voxel time curves.
//
// CurveValue reduces one curve. The runs do not build the curves: they walk
// blocks of voxels frame by frame over the frames' buffers and keep, for each
// voxel of the block, the few values its map needs (the running maximum and
// its position, a running sum...). Each kernel makes its map's comparisons on
// the same samples as CurveValue, so every voxel comes out the same.
#include "curve_maps.h"

#include <QMessageBox>

#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <typeinfo>

#include "algorithms.h"
#include "frames.h"
#include "parallel.h"
#include "run_support.h"

// ---- one curve ----

int FindPeak(const std::vector<int>& curve, int& peak)
{
    int max = -1000000;
    int position = 0;
    for (size_t i = 0; i < curve.size(); ++i) {
        if (curve[i] > max) {
            max = curve[i];
            peak = max;
            position = static_cast<int>(i);
        }
    }
    return position;
}

double CrossingIndex(const std::vector<int>& curve)
{
    int max = 0;
    FindPeak(curve, max);
    const double thr = 2 * (max / 3.0);
    const int n = static_cast<int>(curve.size());
    int i = 1;
    for (; i <= n - 1; ++i) {
        const int before = curve[static_cast<size_t>(i - 1)], at = curve[static_cast<size_t>(i)];
        if ((before <= thr && at >= thr) || (before >= thr && at <= thr)) break;
    }
    if (i > n - 1) i = n - 1;
    return i - 1;
}

float PeakToMinRatio(const std::vector<int>& curve)
{
    int max = -1;
    size_t position = curve.size();  // not set
    for (size_t i = 0; i < curve.size(); ++i) {
        if (curve[i] > max) {
            max = curve[i];
            position = i;
        }
    }
    if (position == curve.size()) return 0.0f;
    int low = max;
    for (size_t i = position; i < curve.size(); ++i)
        if (curve[i] < low) low = curve[i];
    return static_cast<float>(static_cast<double>(max) / static_cast<double>(low));
}

float PeakImage::CurveValue(std::vector<int>& curve)
{
    int peak = 0;
    return static_cast<float>(FindPeak(curve, peak));
}

float SumImage::CurveValue(std::vector<int>& curve)
{
    if (curve.empty()) return 0.0f;
    int peak = 0;
    const int p = FindPeak(curve, peak);
    uint32_t sum = 0;  // 32-bit wrap-around, without the undefined overflow of int
    for (int i = 0; i <= p; ++i) sum += static_cast<uint32_t>(curve[static_cast<size_t>(i)]);
    return static_cast<float>(static_cast<int32_t>(sum));
}

float PeakMulTimeImage::CurveValue(std::vector<int>& curve)
{
    int peak = 0;
    const int p = FindPeak(curve, peak);
    return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(p) * static_cast<uint32_t>(peak)));
}

float HalfPeakImage::CurveValue(std::vector<int>& curve) { return static_cast<float>(CrossingIndex(curve)); }

float DiffImage::CurveValue(std::vector<int>& curve)
{
    const size_t n = curve.size();
    std::vector<float> a(curve.begin(), curve.end());
    auto at = [&](ptrdiff_t i) { return a[static_cast<size_t>(std::clamp<ptrdiff_t>(i, 0, ptrdiff_t(n) - 1))]; };
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        sum = sum + at(ptrdiff_t(i) - 1);
        sum = sum + at(ptrdiff_t(i));
        sum = sum + at(ptrdiff_t(i) + 1);
        s[i] = static_cast<float>(sum / 3.0);
    }
    std::vector<float> d(std::max<size_t>(n, 1), 0.0f);
    for (size_t i = 1; i < n; ++i) d[i] = s[i] - s[i - 1];

    int32_t best = -2147483647;
    size_t position = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        if (static_cast<double>(d[i]) >= static_cast<double>(best)) {
            best = TruncToInt(d[i]);
            position = i;
        }
    }
    return static_cast<float>(position);
}

kelImage::Pointer CubeTimeSequence::RegisterFrame(kelImage::Pointer frame) { return frame; }

// ---- every voxel ----

namespace {

enum class Map { Peak, HalfPeak, Diff, Sum, PeakMulTime, Ratio, None };

// Voxels a block holds: its per-voxel state stays in the first cache levels
// while each frame's slice of the block streams in.
constexpr size_t kBlock = 4096;
// Positions must fit a 16-bit lane; longer sets take the plain walk.
constexpr size_t kMaxKernelSeries = 32768;

// The kernels are inlined into the two builds below, which compile them for
// their own processor.
#define KEL_INLINE [[gnu::always_inline]] inline

using Frames = const short* const*;

// Integer floor and ceiling of a double: a whole sample is at most `thr`
// exactly when it is at most Floor(thr), and at least `thr` exactly when it
// is at least Ceil(thr).
KEL_INLINE int Floor(double thr)
{
    const int t = static_cast<int>(thr);
    return t - (thr < t);
}
KEL_INLINE int Ceil(double thr)
{
    const int t = static_cast<int>(thr);
    return t + (thr > t);
}

// One third of the sum of three samples. The three float additions of whole
// 16-bit values are exact, so this is the float nearest to t / 3, which the
// quotient in double rounded to float is as well.
KEL_INLINE float Third(int t) { return static_cast<float>(t) / 3.0f; }

// mask ? yes : no, for a mask of all ones or all zeros. The compiler keeps
// this as a vector blend where a plain ?: whose side is a float conversion
// would become a branch.
KEL_INLINE int Pick(int mask, int yes, int no) { return (yes & mask) | (no & ~mask); }

// Each walk computes `len` voxels starting at voxel `at` of the `n` frames
// (n >= 1) and writes them to out[0, len).

// The first maximum and its position; PeakMulTimeImage uses both.
template <bool kTimesPeak> struct PeakWalk {
    alignas(64) short max[kBlock];
    alignas(64) short pos[kBlock];

    KEL_INLINE void Walk(Frames frames, size_t n, size_t at, size_t len, short* __restrict out)
    {
        const short* __restrict f = frames[0] + at;
        for (size_t j = 0; j < len; ++j) {
            max[j] = f[j];
            pos[j] = 0;
        }
        for (size_t k = 1; k < n; ++k) {
            f = frames[k] + at;
            const short position = static_cast<short>(k);
            for (size_t j = 0; j < len; ++j) {
                const short v = f[j];
                const bool above = v > max[j];
                max[j] = above ? v : max[j];
                pos[j] = above ? position : pos[j];
            }
        }
        for (size_t j = 0; j < len; ++j) {
            const int value = kTimesPeak ? pos[j] * max[j] : pos[j];
            out[j] = VoxelFromFloat(static_cast<float>(value));
        }
    }
};

// The sum of the curve up to and including its first maximum.
struct SumWalk {
    alignas(64) int max[kBlock];
    alignas(64) int sum[kBlock];
    alignas(64) int atPeak[kBlock];

    KEL_INLINE void Walk(Frames frames, size_t n, size_t at, size_t len, short* __restrict out)
    {
        const short* __restrict f = frames[0] + at;
        for (size_t j = 0; j < len; ++j) max[j] = sum[j] = atPeak[j] = f[j];
        for (size_t k = 1; k < n; ++k) {
            f = frames[k] + at;
            for (size_t j = 0; j < len; ++j) {
                const int v = f[j];
                sum[j] += v;
                const bool above = v > max[j];
                max[j] = above ? v : max[j];
                atPeak[j] = above ? sum[j] : atPeak[j];
            }
        }
        for (size_t j = 0; j < len; ++j) out[j] = VoxelFromFloat(static_cast<float>(atPeak[j]));
    }
};

// The sample before the first crossing of two thirds of the maximum. The
// maximum needs every frame first; the search then runs from the last pair
// to the first, so that the crossing found last is the first one, and it
// meets the frames most recently read first.
struct HalfPeakWalk {
    alignas(64) short max[kBlock];
    alignas(64) short lo[kBlock];
    alignas(64) short hi[kBlock];
    alignas(64) short later[kBlock];
    alignas(64) short found[kBlock];

    KEL_INLINE void Walk(Frames frames, size_t n, size_t at, size_t len, short* __restrict out)
    {
        const short* __restrict f = frames[0] + at;
        for (size_t j = 0; j < len; ++j) max[j] = f[j];
        for (size_t k = 1; k < n; ++k) {
            f = frames[k] + at;
            for (size_t j = 0; j < len; ++j) {
                const short v = f[j];
                max[j] = v > max[j] ? v : max[j];
            }
        }
        const short none = static_cast<short>(n - 2);  // no pair crosses
        for (size_t j = 0; j < len; ++j) {
            const double thr = 2 * (max[j] / 3.0);
            lo[j] = static_cast<short>(Floor(thr));
            hi[j] = static_cast<short>(Ceil(thr));
            found[j] = none;
        }
        if (n >= 2) {
            f = frames[n - 1] + at;
            for (size_t j = 0; j < len; ++j) later[j] = f[j];
        }
        for (size_t k = n - 1; k >= 1; --k) {
            f = frames[k - 1] + at;
            const short before = static_cast<short>(k - 1);
            for (size_t j = 0; j < len; ++j) {
                const short e = f[j], l = later[j];
                const bool rise = e <= lo[j] && l >= hi[j];
                const bool fall = e >= hi[j] && l <= lo[j];
                found[j] = (rise | fall) ? before : found[j];
                later[j] = e;
            }
        }
        for (size_t j = 0; j < len; ++j) out[j] = VoxelFromFloat(static_cast<float>(found[j]));
    }
};

// The steepest rise after 3-point smoothing. Smoothing sample i needs sample
// i + 1, so the walk runs one frame behind: frame k gives the smoothed
// sample and the difference at k - 1.
struct DiffWalk {
    alignas(64) int a2[kBlock];  // sample k - 2
    alignas(64) int a1[kBlock];  // sample k - 1
    alignas(64) float smoothed[kBlock];  // smoothed sample k - 2
    alignas(64) int best[kBlock];  // whole part of the difference last accepted
    alignas(64) int pos[kBlock];

    KEL_INLINE void Walk(Frames frames, size_t n, size_t at, size_t len, short* __restrict out)
    {
        const short* __restrict f0 = frames[0] + at;
        if (n == 1) {
            for (size_t j = 0; j < len; ++j) out[j] = 0;  // the one difference, 0.0, at position 0
            return;
        }
        const short* __restrict f1 = frames[1] + at;
        for (size_t j = 0; j < len; ++j) {
            a2[j] = f0[j];
            a1[j] = f1[j];
            smoothed[j] = Third(f0[j] + f0[j] + f1[j]);
            best[j] = 0;  // the first difference, 0.0, accepted at position 0
            pos[j] = 0;
        }
        for (size_t k = 2; k < n; ++k) {
            const short* __restrict f = frames[k] + at;
            const int position = static_cast<int>(k - 1);
            for (size_t j = 0; j < len; ++j) {
                const int v = f[j];
                const float s = Third(a2[j] + a1[j] + v);
                const float d = s - smoothed[j];
                const int steeper = -static_cast<int>(d >= static_cast<float>(best[j]));
                best[j] = Pick(steeper, static_cast<int>(d), best[j]);
                pos[j] = Pick(steeper, position, pos[j]);
                smoothed[j] = s;
                a2[j] = a1[j];
                a1[j] = v;
            }
        }
        const int last = static_cast<int>(n - 1);
        for (size_t j = 0; j < len; ++j) {
            const float d = Third(a2[j] + a1[j] + a1[j]) - smoothed[j];
            const int p = d >= static_cast<float>(best[j]) ? last : pos[j];
            out[j] = VoxelFromFloat(static_cast<float>(p));
        }
    }
};

// The first maximum above -1 over the smallest sample at or after it.
struct RatioWalk {
    alignas(64) short max[kBlock];
    alignas(64) short low[kBlock];

    KEL_INLINE void Walk(Frames frames, size_t n, size_t at, size_t len, short* __restrict out)
    {
        for (size_t j = 0; j < len; ++j) max[j] = low[j] = -1;
        for (size_t k = 0; k < n; ++k) {
            const short* __restrict f = frames[k] + at;
            for (size_t j = 0; j < len; ++j) {
                const short v = f[j];
                const bool above = v > max[j];
                max[j] = above ? v : max[j];
                low[j] = above ? v : std::min(low[j], v);
            }
        }
        for (size_t j = 0; j < len; ++j) {
            // A maximum still at -1 was never set: no sample lies above -1.
            const float ratio = static_cast<float>(double(max[j]) / double(low[j]));
            const float r = max[j] < 0 ? 0.0f : ratio;
            out[j] = VoxelFromFloat(r);
        }
    }
};

template <class W> KEL_INLINE void WalkRange(Frames frames, size_t n, size_t begin, size_t end, short* out)
{
    W walk;
    for (size_t at = begin; at < end; at += kBlock) walk.Walk(frames, n, at, std::min(kBlock, end - at), out + at);
}

KEL_INLINE void WalkMap(Map map, Frames frames, size_t n, size_t begin, size_t end, short* out)
{
    switch (map) {
    case Map::Peak: WalkRange<PeakWalk<false>>(frames, n, begin, end, out); break;
    case Map::PeakMulTime: WalkRange<PeakWalk<true>>(frames, n, begin, end, out); break;
    case Map::Sum: WalkRange<SumWalk>(frames, n, begin, end, out); break;
    case Map::HalfPeak: WalkRange<HalfPeakWalk>(frames, n, begin, end, out); break;
    case Map::Diff: WalkRange<DiffWalk>(frames, n, begin, end, out); break;
    case Map::Ratio: WalkRange<RatioWalk>(frames, n, begin, end, out); break;
    case Map::None: break;
    }
}

// The same kernels, compiled once for the baseline processor and once for
// AVX2 (without FMA: every product and sum rounds on its own either way).
// Unrolling the frame loops and jamming them into the voxel loops, which
// GCC does at -O3, would leave the voxel loops scalar.
#define KEL_KERNELS_BUILD gnu::optimize("no-loop-unroll-and-jam")
[[KEL_KERNELS_BUILD]] void WalkBase(Map map, Frames frames, size_t n, size_t begin, size_t end, short* out)
{
    WalkMap(map, frames, n, begin, end, out);
}
[[KEL_KERNELS_BUILD, gnu::target("avx2")]] void WalkWide(Map map, Frames frames, size_t n, size_t begin, size_t end,
                                                         short* out)
{
    WalkMap(map, frames, n, begin, end, out);
}

std::atomic<bool> wideWanted{true};

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

void FastWalk(Map map, const FrameSet& frames, short* out, size_t voxels)
{
    std::vector<const short*> buffers;
    for (size_t k = 0; k < frames.Count(); ++k) buffers.push_back(frames.Buffer(k));
    const size_t n = buffers.size();
    const auto walk = wideWanted && HasAvx2() ? WalkWide : WalkBase;
    ParallelFor(voxels, 8 * kBlock,
                [&](size_t begin, size_t end) { walk(map, buffers.data(), n, begin, end, out); });
}

// The walk for frames that must be read through an iterator, or a map
// without a kernel: one curve at a time, one value call per voxel.
template <class Value> void LiteralWalk(const FrameSet& frames, kelImage* output, Value value)
{
    using FrameIterator = itk::ImageRegionConstIterator<kelImage>;
    std::vector<FrameIterator> walkers;
    for (size_t k = 0; k < frames.Count(); ++k) walkers.emplace_back(frames.Image(k), frames.LargestRegion(k));
    std::vector<int> curve(frames.Count());
    for (itk::ImageRegionIterator<kelImage> it(output, output->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it) {
        for (size_t k = 0; k < walkers.size(); ++k) curve[k] = walkers[k].Get();
        it.Set(VoxelFromFloat(value(curve)));
        for (FrameIterator& w : walkers) ++w;
    }
}

// The kernel of a map object's own class; a class the kernels do not know
// keeps its own CurveValue.
Map MapOf(CubeTimeSequence& map)
{
    const std::type_info& type = typeid(map);
    if (type == typeid(PeakImage)) return Map::Peak;
    if (type == typeid(HalfPeakImage)) return Map::HalfPeak;
    if (type == typeid(DiffImage)) return Map::Diff;
    if (type == typeid(SumImage)) return Map::Sum;
    if (type == typeid(PeakMulTimeImage)) return Map::PeakMulTime;
    return Map::None;
}

// The run of every map. `hooked` is the shared run of the five maps: each
// frame passes through RegisterFrame, and the box is shown before the
// voxels; VarPlot has neither and reduces the curves by PeakToMinRatio.
void RunMap(CubeTimeSequence& algorithm, Map map, bool hooked)
{
    Guarded(algorithm, [&] {
        kelAlgorithmStack* stack = algorithm.GetStack();
        kelVariable input = stack->Pop();
        const kelSeriesSet* set = input.TryData<kelSeriesSet>();
        if (set == nullptr) {
            algorithm.PostError("the input is not a series set");
            return;
        }
        if (set->empty()) {
            algorithm.PostError("the series set holds no series");
            return;
        }

        // The first series' image as fetched sizes the output.
        kelImage::Pointer first;
        FrameSet frames;
        const bool fetched = frames.Fetch(algorithm, *set, [&](kelImage::Pointer image) {
            if (!first) first = image;
            return hooked ? algorithm.RegisterFrame(image) : image;
        });
        if (!fetched) return;
        const kelImage::RegionType region = first->GetLargestPossibleRegion();
        if (!frames.RequireRegion(algorithm, region, "the first series'")) return;

        auto output = kelImage::New();
        output->SetRegions(region);
        output->SetSpacing(first->GetSpacing());
        output->Allocate();

        if (hooked)
            QMessageBox::information(nullptr, "..", "Registration Done", QMessageBox::Ok, QMessageBox::NoButton);

        if (map != Map::None && frames.AllBuffered() && frames.Count() <= kMaxKernelSeries) {
            FastWalk(map, frames, output->GetBufferPointer(), region.GetNumberOfPixels());
        } else if (hooked) {
            LiteralWalk(frames, output, [&](std::vector<int>& curve) { return algorithm.CurveValue(curve); });
        } else {
            LiteralWalk(frames, output, [](std::vector<int>& curve) { return PeakToMinRatio(curve); });
        }

        kelVariable result = kelVariable::New(kelType::CUBE, "Peak");
        result.GetData<kelCube>(0)->SetObj(output);
        stack->Push(result);
    }, "not enough memory for the map");
}

}  // namespace

bool WideMapKernelsAvailable() { return HasAvx2(); }
void UseWideMapKernels(bool use) { wideWanted = use; }

void CubeTimeSequence::Run()
{
    const Map map = MapOf(*this);
    RunMap(*this, map, true);
}

void VarPlot::Run() { RunMap(*this, Map::Ratio, false); }
