// The voxel curve maps: the reductions of one curve, the runs' output and
// messages, the inputs they refuse, and the block walk against the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms.h"
#include "curve_maps.h"
#include "kelTestHost.h"
#include "parallel.h"
#include "run_support.h"
#include "test/curve_maps_literal.h"

namespace {

using Curve = std::vector<int>;

// The six maps by name, in the catalogue's order.
enum Which { kPeak, kHalfPeak, kDiff, kSum, kPeakMulTime, kVarPlot };
// Indexed by Which, as are kMaps and the expected table in OneSeries; a change to the order of one
// must be made in all of them.
const char* const kNames[] = {"PeakImage", "HalfPeakImage", "DiffImage", "SumImage", "PeakMulTimeImage", "VarPlot"};

// These objects live for the whole program and are shared by all tests, so a map that kept state
// between runs would carry it from one test into the next.
PeakImage peakImage;
HalfPeakImage halfPeakImage;
DiffImage diffImage;
SumImage sumImage;
PeakMulTimeImage peakMulTimeImage;
VarPlot varPlot;
CubeTimeSequence* const kMaps[] = {&peakImage, &halfPeakImage, &diffImage, &sumImage, &peakMulTimeImage, &varPlot};

// The value of one curve as the map's run takes it.
float Value(Which map, Curve& curve)
{
    // VarPlot has a CurveValue by inheritance, but its run reduces with PeakToMinRatio, so asking
    // CurveValue here would check a value its voxels never come from.
    return map == kVarPlot ? PeakToMinRatio(curve) : kMaps[map]->CurveValue(curve);
}

// The plain form of the map on these frames.
kelImage::Pointer Reference(Which map, const std::vector<kelImage::Pointer>& frames)
{
    return map == kVarPlot ? curvemaps::LiteralVarPlot(frames) : curvemaps::LiteralMap(*kMaps[map], frames);
}

// The frames as a series set, one second apart from 10:00:00.
kelVariable SeriesSet(const std::vector<kelImage::Pointer>& frames)
{
    // Pads to two digits and does not carry minutes into hours, so the labels are valid times for
    // up to 3600 frames. Frame 75 becomes "100115".
    auto two = [](size_t n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    std::vector<std::string> times;
    for (size_t k = 0; k < frames.size(); ++k) times.push_back("10" + two(k / 60) + two(k % 60));
    return kelTestSeriesSet(frames, times);
}

// Frames of one voxel column each: frame k holds curves[v][k] at voxel v.
std::vector<kelImage::Pointer> FramesOf(const std::vector<Curve>& curves, const std::vector<int>& size)
{
    // Turns curves into frames: {1, 4, 2} and {7, 0, 7} become the frames {1, 7}, {4, 0} and {2,
    // 7}. The first curve sets the number of frames; at() throws if a later curve is shorter, and
    // samples beyond that length are ignored.
    std::vector<kelImage::Pointer> frames;
    for (size_t k = 0; k < curves.at(0).size(); ++k) {
        std::vector<short> values;
        for (const Curve& c : curves) values.push_back(static_cast<short>(c.at(k)));
        frames.push_back(kelTestImage(size, values));
    }
    return frames;
}

// `n` samples of `fill`, then `last`: a maximum at position n.
Curve EndingIn(int n, int fill, int last)
{
    // The result has n + 1 samples. The last one is the maximum only when `last` exceeds `fill`,
    // which callers must see to.
    Curve curve(static_cast<size_t>(n), fill);
    curve.push_back(last);
    return curve;
}

class CurveMapsTest : public kelHostTest {
protected:
    void SetUp() override
    {
        kelHostTest::SetUp();
        kelEnsureApplication();
    }
    void TearDown() override
    {
        // Thread count and kernel choice are global, so both go back to their defaults here. gtest
        // calls TearDown after a fatal failure too, so a failed test does not pass its settings
        // on.
        SetComputeThreads(0);
        UseWideMapKernels(true);
        kelHostTest::TearDown();
    }

    // The map's "Peak", or null when the run pushed nothing.
    kelImage::Pointer Run(kelAlgorithm* map, kelVariable set)
    {
        std::vector<kelVariable> out;
        if (!Start(map, {set}, out)) return nullptr;
        // This helper returns a value, so gtest's fatal ASSERT macros cannot be used in it. The
        // size check only records the failure, and the next line guards the access to out[0].
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return nullptr;
        EXPECT_EQ(out[0].GetName(), "Peak");
        EXPECT_EQ(out[0].GetType(), kelType::CUBE);
        kelCube* cube = out[0].TryData<kelCube>();
        // The returned smart pointer holds its own reference to the image, which therefore
        // outlives `out`. An entry that is not a cube gives null.
        return cube ? cube->obj : nullptr;
    }
    kelImage::Pointer Run(Which map, const std::vector<kelImage::Pointer>& frames)
    {
        return Run(kMaps[map], SeriesSet(frames));
    }

    // Copies the whole buffered region in memory order, x fastest. For the maps that is the full
    // output, since their buffered and largest regions are the same.
    static std::vector<short> Voxels(const kelImage::Pointer& image)
    {
        const short* p = image->GetBufferPointer();
        return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
    }

    std::vector<std::string> MessageTexts() const
    {
        std::vector<std::string> texts;
        for (const auto& m : kelHost::Messages()) texts.push_back(m.title + " " + m.text);
        return texts;
    }
};

// ---- one curve ----

TEST(CurveReductionsTest, FirstMaximumCrossingAndRatio)
{
    int peak = 0;
    // The first of equal maxima counts: 7 stands at positions 1 and 2, and the answer is 1.
    EXPECT_EQ(FindPeak({3, 7, 7, 5}, peak), 1);
    EXPECT_EQ(peak, 7);
    EXPECT_EQ(FindPeak({-32768, -32768}, peak), 0);  // below any start of -1 or 0
    EXPECT_EQ(peak, -32768);
    // A marker value: an empty curve must return 0 and leave the caller's peak as it was.
    peak = 42;
    EXPECT_EQ(FindPeak({}, peak), 0);
    EXPECT_EQ(peak, 42);

    // The maximum 9 puts the threshold at two thirds, 6. The sample at position 2 reaches it, and
    // the answer is the position before it, 1.
    EXPECT_EQ(CrossingIndex({0, 2, 6, 9, 4}), 1.0);
    EXPECT_EQ(CrossingIndex({6, 9}), 0.0);  // a sample equal to the threshold crosses
    EXPECT_EQ(CrossingIndex({5}), -1.0);
    // No sample lies at or below the threshold 6.67, so nothing crosses. This curve and the single
    // sample above both give their length minus two: 3 - 2 = 1 and 1 - 2 = -1.
    EXPECT_EQ(CrossingIndex({10, 10, 10}), 1.0);

    // The maximum is divided by the smallest sample from the maximum onward, not by the smallest
    // of all: 50 / 20 = 2.5, although the curve starts at 10.
    EXPECT_EQ(PeakToMinRatio({10, 50, 20, 25}), 2.5f);
    EXPECT_EQ(PeakToMinRatio({10, 50, -7}), static_cast<float>(50.0 / -7.0));
    EXPECT_EQ(PeakToMinRatio({-5, -1, -3}), 0.0f);  // no sample above -1
    EXPECT_EQ(PeakToMinRatio({}), 0.0f);
}

// Each row gives both the float and the voxel it becomes, so a wrong reduction and a wrong
// conversion fail separately. Sums run up to and including the first maximum: {2, 5, 9, 9, 1}
// gives 2 + 5 + 9 = 16. The product takes that maximum times its position, 9 * 2 = 18. The sum
// 50000 wraps to 50000 - 65536 = -15536.
TEST(CurveReductionsTest, WorkedCurvesOfEveryMap)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        Which map;
        Curve curve;
        float value;
        short voxel;
    } cases[] = {
        {kPeak, {3, 7, 7, 5}, 1.0f, 1},
        {kSum, {2, 5, 9, 9, 1}, 16.0f, 16},
        {kPeakMulTime, {2, 5, 9, 9, 1}, 18.0f, 18},
        {kSum, {20000, 30000, 100}, 50000.0f, -15536},
        {kPeakMulTime, {30000, 20000}, 0.0f, 0},  // a maximum at position 0
        {kHalfPeak, {0, 2, 6, 9, 4}, 1.0f, 1},
        {kHalfPeak, {9, 5, 9}, 0.0f, 0},
        {kHalfPeak, {10, 10, 10}, 1.0f, 1},
        {kHalfPeak, {-30, -40}, 0.0f, 0},
        {kHalfPeak, {0, 6, 10}, 1.0f, 1},  // 6 lies below the threshold 6.67, not on it
        // Past 2^24 the float of the integer result rounds to even before it wraps.
        {kSum, EndingIn(512, 32766, 32767), 16808960.0f, 31744},
        {kPeakMulTime, EndingIn(513, 0, 32767), 16809472.0f, 32256},
        {kDiff, {0, 0, 3, 9, 9}, 3.0f, 3},
        {kDiff, {0, 0, 0, 7, 6}, 4.0f, 4},
        {kDiff, {9, 6, 3, 0}, 0.0f, 0},
        {kDiff, {5, 5, 5, 5, 5, 5}, 5.0f, 5},
        {kDiff, {-32768, -32768, -32768}, 2.0f, 2},
        {kVarPlot, {10, 50, 20, 25}, 2.5f, 2},
        {kVarPlot, {50, 50, 10}, 5.0f, 5},
        {kVarPlot, {10, 50, 0, 25}, inf, 0},
        {kVarPlot, {10, 50, -7}, static_cast<float>(50.0 / -7.0), -7},
        {kVarPlot, {-5, -1, -3}, 0.0f, 0},
        // The curves of the end-to-end study.
        {kPeak, {0, 2, 6, 9, 4}, 3.0f, 3},
        {kDiff, {0, 2, 6, 9, 4}, 2.0f, 2},
        {kSum, {0, 2, 6, 9, 4}, 17.0f, 17},
        {kVarPlot, {0, 2, 6, 9, 4}, 2.25f, 2},
        {kHalfPeak, {0, 0, 3, 9, 9}, 2.0f, 2},
        {kHalfPeak, {9, 6, 3, 0, 0}, 0.0f, 0},
        {kDiff, {9, 6, 3, 0, 0}, 0.0f, 0},
        {kDiff, {20000, 30000, 100, 100, 100}, 4.0f, 4},
        {kPeakMulTime, {20000, 30000, 100, 100, 100}, 30000.0f, 30000},
        {kVarPlot, {20000, 30000, 100, 100, 100}, 300.0f, 300},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(kNames[c.map]) + " on " + ::testing::PrintToString(c.curve);
        // CurveValue takes its curve by non-const reference, so it gets a copy, and the copy is
        // compared with the original afterwards.
        Curve curve = c.curve;
        // Compared exactly, with no tolerance: the voxel is cut toward zero, so a float a hair
        // under a whole number would lose one.
        EXPECT_EQ(Value(c.map, curve), c.value) << what;
        EXPECT_EQ(curve, c.curve) << what << ": the curve is read, not changed";
        EXPECT_EQ(VoxelFromFloat(c.value), c.voxel) << what;
    }
}

// The same curves through the runs, one frame per sample, in every kernel
// build: enough voxels of the curve to fill the vector lanes and a tail.
TEST_F(CurveMapsTest, TheRunsGiveTheWorkedCurvesTheirVoxels)
{
    const struct {
        Which map;
        Curve curve;
        short voxel;
    } cases[] = {
        {kPeak, {3, 7, 7, 5}, 1},        {kSum, {2, 5, 9, 9, 1}, 16},       {kPeakMulTime, {2, 5, 9, 9, 1}, 18},
        {kSum, {20000, 30000, 100}, -15536}, {kHalfPeak, {0, 2, 6, 9, 4}, 1}, {kHalfPeak, {9, 5, 9}, 0},
        {kHalfPeak, {10, 10, 10}, 1},    {kHalfPeak, {-30, -40}, 0},       {kDiff, {0, 0, 3, 9, 9}, 3},
        {kDiff, {0, 0, 0, 7, 6}, 4},     {kDiff, {9, 6, 3, 0}, 0},         {kDiff, {5, 5, 5, 5, 5, 5}, 5},
        {kVarPlot, {10, 50, 20, 25}, 2}, {kVarPlot, {50, 50, 10}, 5},      {kVarPlot, {10, 50, 0, 25}, 0},
        {kVarPlot, {10, 50, -7}, -7},    {kVarPlot, {-5, -1, -3}, 0},      {kHalfPeak, {0, 6, 10}, 1},
        {kSum, EndingIn(512, 32766, 32767), 31744}, {kPeakMulTime, EndingIn(513, 0, 32767), 32256},
    };
    const int voxels = 37;
    for (bool wide : {false, true}) {
        // A processor without the wide kernels runs the baseline pass alone; the test does not
        // fail there.
        if (wide && !WideMapKernelsAvailable()) continue;
        UseWideMapKernels(wide);
        for (const auto& c : cases) {
            // Every voxel has the same curve, so a single expected value covers vector lanes and
            // tail alike. The two long cases need 513 and 514 frames.
            kelImage::Pointer map = Run(c.map, FramesOf(std::vector<Curve>(voxels, c.curve), {voxels, 1, 1}));
            ASSERT_TRUE(map) << kNames[c.map];
            EXPECT_EQ(Voxels(map), std::vector<short>(voxels, c.voxel))
                << kNames[c.map] << (wide ? ", wide" : ", baseline") << " kernels, on "
                << ::testing::PrintToString(c.curve);
        }
    }
}

TEST_F(CurveMapsTest, OneSeries)
{
    const std::vector<short> values{5, 0, -3, -1, -32768, 32767};
    const std::vector<kelImage::Pointer> frames{kelTestImage({6, 1, 1}, values)};
    // Rows follow the order of Which. With one sample the maximum is at position 0, so the sum is
    // the sample itself and the product is 0, while the crossing index is 1 - 2 = -1.
    const std::vector<short> expected[] = {
        {0, 0, 0, 0, 0, 0},        // PeakImage
        {-1, -1, -1, -1, -1, -1},  // HalfPeakImage
        {0, 0, 0, 0, 0, 0},        // DiffImage
        values,                    // SumImage
        {0, 0, 0, 0, 0, 0},        // PeakMulTimeImage
        {1, 0, 0, 0, 0, 1},        // VarPlot: 1 above 0; 0/0, and nothing above -1, give 0
    };
    for (Which map : {kPeak, kHalfPeak, kDiff, kSum, kPeakMulTime, kVarPlot}) {
        kelImage::Pointer out = Run(map, frames);
        ASSERT_TRUE(out) << kNames[map];
        EXPECT_EQ(Voxels(out), expected[map]) << kNames[map];
        // Puts the same samples through the one-curve functions, so the run and the plain
        // reduction are held to one table.
        for (size_t v = 0; v < values.size(); ++v) {
            Curve curve{values[v]};
            EXPECT_EQ(VoxelFromFloat(Value(map, curve)), expected[map][v]) << kNames[map] << " " << values[v];
        }
    }
}

TEST_F(CurveMapsTest, FramesWithoutVoxelsGiveAnEmptyMap)
{
    // A region with zero width is valid input: the run must push an image with that region and
    // post no error.
    const std::vector<kelImage::Pointer> frames{kelTestImage({0, 2, 1}, {}), kelTestImage({0, 2, 1}, {})};
    for (Which map : {kPeak, kHalfPeak, kDiff, kSum, kPeakMulTime, kVarPlot}) {
        kelImage::Pointer out = Run(map, frames);
        ASSERT_TRUE(out) << kNames[map];
        EXPECT_EQ(out->GetLargestPossibleRegion(), frames[0]->GetLargestPossibleRegion());
    }
    EXPECT_TRUE(Errors().empty());
}

// ---- the output, the hook and the message box ----

TEST_F(CurveMapsTest, TheMapHasTheFirstSeriesRegionAndSpacingAndTheDefaultOriginAndDirection)
{
    // An index away from zero, unequal sizes and spacings and a quarter turn about z make a
    // swapped axis or a dropped index visible. The output keeps the index while origin and
    // direction fall back to ITK's defaults.
    kelImage::RegionType region;
    region.SetIndex({{2, -1, 3}});
    region.SetSize({{3, 2, 2}});
    kelImage::DirectionType turned;
    turned.Fill(0.0);
    turned(0, 1) = 1.0;
    turned(1, 0) = -1.0;
    turned(2, 2) = 1.0;
    std::vector<kelImage::Pointer> frames;
    for (int k = 0; k < 3; ++k) {
        auto frame = kelImage::New();
        frame->SetRegions(region);
        frame->SetSpacing(std::vector<double>{0.5, 2.0, 3.25}.data());
        // The origin differs from frame to frame, and the runs must still accept the set: they
        // compare regions, not positions in space.
        frame->SetOrigin(std::vector<double>{-4.0, 5.0, 60.0 + k}.data());
        frame->SetDirection(turned);
        frame->Allocate();
        // The middle frame holds twice the values of the others, so the maximum is at position 1
        // for each voxel but the first, whose curve is all zeros. The loop bound 12 is 3 * 2 * 2
        // voxels.
        for (size_t i = 0; i < 12; ++i) frame->GetBufferPointer()[i] = static_cast<short>(k == 1 ? 2 * i : i);
        frames.push_back(frame);
    }

    kelImage::DirectionType identity;
    identity.SetIdentity();
    for (Which map : {kPeak, kHalfPeak, kDiff, kSum, kPeakMulTime, kVarPlot}) {
        kelImage::Pointer out = Run(map, frames);
        ASSERT_TRUE(out) << kNames[map];
        EXPECT_EQ(out->GetLargestPossibleRegion(), region) << kNames[map];
        EXPECT_EQ(out->GetBufferedRegion(), region) << kNames[map];
        EXPECT_EQ(out->GetRequestedRegion(), region) << kNames[map];
        EXPECT_EQ(out->GetSpacing()[0], 0.5);
        EXPECT_EQ(out->GetSpacing()[1], 2.0);
        EXPECT_EQ(out->GetSpacing()[2], 3.25);
        for (unsigned d = 0; d < 3; ++d) EXPECT_EQ(out->GetOrigin()[d], 0.0) << kNames[map];
        EXPECT_EQ(out->GetDirection(), identity) << kNames[map];
        EXPECT_EQ(Voxels(out), Voxels(Reference(map, frames))) << kNames[map];
    }
    EXPECT_TRUE(Errors().empty());
}

// Watches the order of the shared run: the hook for each frame, then the box,
// then the voxels. Its class is none of the five, so its run takes the plain
// walk with a call of CurveValue per voxel.
template <class Map> class Watched : public Map {
public:
    // Notes which image came in and how many boxes had been shown by then, and passes the frame on
    // so that the map works as usual.
    kelImage::Pointer RegisterFrame(kelImage::Pointer frame) override
    {
        hooked.push_back(frame.GetPointer());
        boxesAtHook.push_back(kelHost::Messages().size());
        return Map::RegisterFrame(frame);
    }
    float CurveValue(std::vector<int>& curve) override
    {
        // Only the first call records the number of boxes, which tells whether the box came before
        // any voxel was computed.
        if (calls++ == 0) boxesAtFirstVoxel = kelHost::Messages().size();
        return Map::CurveValue(curve);
    }
    // Bare pointers, used for identity only; the test's own frames keep the images alive.
    std::vector<const kelImage*> hooked;
    std::vector<size_t> boxesAtHook;
    // A start value no run here reaches, so a run that never asked for a voxel cannot pass for one
    // that showed a single box.
    size_t boxesAtFirstVoxel = 99;
    int calls = 0;
};

TEST_F(CurveMapsTest, TheSharedRunHooksEveryFrameThenShowsTheBoxOnceBeforeAnyVoxel)
{
    const std::vector<kelImage::Pointer> frames = FramesOf({{1, 4, 2}, {7, 0, 7}, {-3, -3, 9}, {0, 0, 0}}, {2, 2, 1});
    Watched<DiffImage> diff;
    kelImage::Pointer out = Run(&diff, SeriesSet(frames));
    ASSERT_TRUE(out);
    // The hook must get the very images of the set, once each and in series order.
    EXPECT_EQ(diff.hooked, (std::vector<const kelImage*>{frames[0], frames[1], frames[2]}));
    EXPECT_EQ(diff.boxesAtHook, (std::vector<size_t>{0, 0, 0}));
    EXPECT_EQ(diff.boxesAtFirstVoxel, 1u);
    // One call for each of the four voxels. The reference below uses the shared DiffImage object,
    // so it does not add to this count.
    EXPECT_EQ(diff.calls, 4);
    EXPECT_EQ(MessageTexts(), std::vector<std::string>{".. Registration Done"});
    EXPECT_EQ(Voxels(out), Voxels(Reference(kDiff, frames)));

    // The five maps show it once per run; VarPlot neither shows it nor hooks.
    for (Which map : {kPeak, kHalfPeak, kDiff, kSum, kPeakMulTime, kVarPlot}) {
        kelHost::Messages().clear();
        ASSERT_TRUE(Run(map, frames)) << kNames[map];
        EXPECT_EQ(MessageTexts().size(), map == kVarPlot ? 0u : 1u) << kNames[map];
    }
    Watched<VarPlot> var;
    kelHost::Messages().clear();
    out = Run(&var, SeriesSet(frames));
    ASSERT_TRUE(out);
    EXPECT_TRUE(var.hooked.empty());
    EXPECT_EQ(var.calls, 0);  // VarPlot reduces by PeakToMinRatio
    EXPECT_TRUE(MessageTexts().empty());
    EXPECT_EQ(Voxels(out), Voxels(Reference(kVarPlot, frames)));
}

// ---- inputs the runs refuse ----

TEST_F(CurveMapsTest, RefusesSetsItCannotWalkWithAnErrorAndNoBox)
{
    // Makes a new image at each call, so changing the region of one frame leaves the others alone.
    auto good = [] { return kelTestImage({3, 2, 1}, {1, 2, 3}); };
    // A buffer that holds fewer voxels than the frame's region.
    auto shortBuffer = kelTestImage({3, 1, 1}, {1});
    // Only the regions are changed and nothing is allocated again: the image now claims 6 voxels
    // while its buffer still holds 3.
    kelImage::RegionType claimed = good()->GetLargestPossibleRegion();
    shortBuffer->SetLargestPossibleRegion(claimed);
    shortBuffer->SetBufferedRegion(claimed);
    kelImage::RegionType shifted = good()->GetLargestPossibleRegion();
    shifted.SetIndex(0, 1);
    auto moved = good();
    // Same size, so the buffer still fits; the start index along x is the only difference, and
    // that alone must be refused.
    moved->SetRegions(shifted);

    const struct {
        const char* what;
        kelVariable set;
        std::string error;  // the start of it
    } cases[] = {
        {"no series", SeriesSet({}), "the series set holds no series"},
        {"a smaller frame", SeriesSet({good(), kelTestImage({3, 1, 1}, {1})}),
         "series 1: its region 3 x 1 x 1 at (0, 0, 0) differs from the first series' 3 x 2 x 1 at (0, 0, 0)"},
        {"a larger frame", SeriesSet({good(), good(), kelTestImage({3, 2, 2}, {1})}),
         "series 2: its region 3 x 2 x 2 at (0, 0, 0) differs from the first series' 3 x 2 x 1 at (0, 0, 0)"},
        {"a frame elsewhere", SeriesSet({good(), moved}),
         "series 1: its region 3 x 2 x 1 at (1, 0, 0) differs from the first series' 3 x 2 x 1 at (0, 0, 0)"},
        {"a frame without an image", SeriesSet({good(), kelImage::Pointer()}), "series 1 holds no image"},
        {"a series whose file cannot be read",
         kelMakeSeriesSet({kelHost::MakeSeries(good(), kelTime("100000")),
                           kelHost::MakeSeries("/nonexistent/s1.nii", kelTime("100001"))}),
         "series 1 (/nonexistent/s1.nii) holds no image: /nonexistent/s1.nii"},
        {"a buffer short of its region", SeriesSet({good(), shortBuffer}),
         "series 1: its buffer holds fewer voxels than its region"},
        {"a first frame short of its region", SeriesSet({shortBuffer, good()}),
         "series 0: its buffer holds fewer voxels than its region"},
    };
    for (const auto& c : cases) {
        for (Which map : {kPeak, kDiff, kVarPlot}) {
            // Each run starts from a clean host, as the checks below expect exactly one error and
            // no box from this run.
            kelHost::Reset();
            std::vector<kelVariable> out;
            EXPECT_FALSE(Start(kMaps[map], {c.set}, out)) << c.what;
            EXPECT_TRUE(out.empty()) << c.what;
            ASSERT_EQ(Errors().size(), 1u) << c.what;
            // rfind with position 0 matches at the start only, so this tests a prefix and leaves
            // the rest of the message free.
            EXPECT_EQ(Errors()[0].text.rfind(c.error, 0), 0u) << c.what << ": " << Errors()[0].text;
            EXPECT_EQ(Errors()[0].algorithm, kNames[map]);
            EXPECT_TRUE(MessageTexts().empty()) << c.what;
        }
    }
}

// A run started on the stack by hand finds no series set there.
TEST_F(CurveMapsTest, AnInputThatIsNoSeriesSetIsAnError)
{
    Stack().Push(kelMakeArray({1.0f}));
    const int depth = Stack().GetSize();
    // Called directly, so no input check stands before it and the run itself has to notice the
    // wrong type. It must still take its input off the stack and push nothing, which leaves the
    // depth one lower.
    diffImage.Run();
    EXPECT_EQ(Stack().GetSize(), depth - 1);
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"the input is not a series set"});
    EXPECT_TRUE(MessageTexts().empty());
}

// ---- the block walk against the plain one ----

struct Study {
    std::string name;
    std::vector<int> size;
    int series;
    // The sample of voxel v in frame k.
    std::function<short(size_t v, int k, std::mt19937& rng)> sample;
};

std::vector<kelImage::Pointer> MakeStudy(const Study& study, unsigned seed)
{
    // A fixed seed makes a failure repeatable with the same standard library. The values may
    // differ between libraries, since the standard fixes the generator's sequence but not how the
    // distribution uses it.
    std::mt19937 rng(seed);
    const size_t voxels = size_t(study.size[0]) * study.size[1] * study.size[2];
    std::vector<std::vector<short>> values(static_cast<size_t>(study.series), std::vector<short>(voxels));
    // Voxels outside, frames inside: each curve draws its samples in a row. Swapping the loops
    // would change the data of every study that uses the generator.
    for (size_t v = 0; v < voxels; ++v)
        for (int k = 0; k < study.series; ++k) values[size_t(k)][v] = study.sample(v, k, rng);
    std::vector<kelImage::Pointer> frames;
    for (const auto& f : values) frames.push_back(kelTestImage(study.size, f));
    return frames;
}

// Both bounds are included, and they must lie within the range of short for the cast to keep the
// value.
short Uniform(std::mt19937& rng, int lo, int hi)
{
    return static_cast<short>(std::uniform_int_distribution<int>(lo, hi)(rng));
}
short FullRange(size_t, int, std::mt19937& rng) { return Uniform(rng, -32768, 32767); }

// Each voxel's curve is of one kind: full range, a few values (ties and
// exact thresholds), constant, a rise then a fall, or extremes only.
short Mixed(size_t v, int k, std::mt19937& rng)
{
    // The kinds alternate from voxel to voxel, so neighbours that are worked on together need
    // different answers. In case 3 the curve climbs by 3000 a frame to about 21000 at frame 7,
    // then falls by 1500 a frame, to about -12000 at frame 29, which still fits a short.
    switch (v % 6) {
    case 0: return Uniform(rng, -32768, 32767);
    case 1: return Uniform(rng, -3, 3);
    case 2: return static_cast<short>(int(v % 1000) - 500);
    case 3: return static_cast<short>((k < 7 ? 3000 * k : 21000 - 1500 * (k - 7)) + Uniform(rng, -2, 2));
    case 4: return Uniform(rng, 0, 1) ? 32767 : -32768;
    default: return Uniform(rng, 0, 9);
    }
}

const Study kStudies[] = {
    {"one voxel, one series", {1, 1, 1}, 1, FullRange},
    {"one voxel, 30 series", {1, 1, 1}, 30, FullRange},
    {"odd sizes, two series, ties", {7, 5, 3}, 2, [](size_t, int, std::mt19937& r) { return Uniform(r, -3, 3); }},
    {"past one block, three series", {4097, 1, 1}, 3, Mixed},
    {"odd sizes, 30 series, full range", {33, 17, 5}, 30, FullRange},
    {"constant curves", {13, 11, 2}, 9,
     [](size_t v, int, std::mt19937&) { return static_cast<short>(int(v * 37 % 65536) - 32768); }},
    {"several chunks, 30 series, mixed", {130, 70, 9}, 30, Mixed},
    {"several chunks, one series", {301, 70, 5}, 1, Mixed},
};

// The parameter is an index into kStudies. It also shifts the seed, so no two studies draw from
// the same sequence.
class FastWalkTest : public CurveMapsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FastWalkTest, GivesThePlainWalksVoxels)
{
    const Study& study = kStudies[GetParam()];
    const std::vector<kelImage::Pointer> frames = MakeStudy(study, 1234u + unsigned(GetParam()));
    const kelVariable set = SeriesSet(frames);
    // The baseline kernels come first and are always tried; the wide ones join where the processor
    // has them.
    std::vector<bool> widths{false};
    if (WideMapKernelsAvailable()) widths.push_back(true);
    for (Which map : {kPeak, kHalfPeak, kDiff, kSum, kPeakMulTime, kVarPlot}) {
        // The plain walk uses neither the threads nor the kernels, so one result per map serves
        // all the combinations below.
        const std::vector<short> expected = Voxels(Reference(map, frames));
        for (int threads : {1, 4}) {
            for (bool wide : widths) {
                SetComputeThreads(threads);
                UseWideMapKernels(wide);
                kelImage::Pointer out = Run(kMaps[map], set);
                ASSERT_TRUE(out) << kNames[map];
                const std::vector<short> got = Voxels(out);
                // Fatal, because the loop below indexes both vectors by the same position.
                ASSERT_EQ(got.size(), expected.size());
                for (size_t v = 0; v < got.size(); ++v) {
                    if (got[v] == expected[v]) continue;
                    Curve curve;
                    // The frames' buffers match their regions here, so the voxel's position in the
                    // output is also its offset in each frame.
                    for (const auto& f : frames) curve.push_back(f->GetBufferPointer()[v]);
                    FAIL() << kNames[map] << " on " << study.name << ", " << threads << " threads, "
                           << (wide ? "wide" : "baseline") << " kernels: voxel " << v << " of curve "
                           << ::testing::PrintToString(curve) << " is " << got[v] << ", not " << expected[v];
                }
            }
        }
    }
    EXPECT_TRUE(Errors().empty());
}

// Takes just the number of studies, which is known at compile time, so registering the tests reads
// no study before it is built. A new row in kStudies gets its test without a change here.
INSTANTIATE_TEST_SUITE_P(Studies, FastWalkTest, ::testing::Range<size_t>(0, std::size(kStudies)));

// Every sum of three samples a smoothing step can meet, and every maximum
// with samples at and around two thirds of it.
TEST_F(CurveMapsTest, EverySmoothingSumAndEveryThresholdAsThePlainWalk)
{
    // [p, q, p + 3] with 2p + q = t smooths to t / 3, (t + 3) / 3 and
    // (t + 6) / 3: two rises of about 1, whose order hangs on the last bit
    // of each third.
    std::vector<Curve> sums;
    for (int t = -3 * 32768; t <= 3 * 32764 + 2; ++t) {
        // Adding 3 * 32768 keeps the dividend from going negative, so the division rounds down and
        // r stays in 0..2 for negative t as well. For t = 7, a is 2 and r is 1: the curve {2, 3,
        // 5} smooths to 7/3, 10/3 and 13/3. The loop's upper end keeps a + 3 at or below 32767.
        const int a = (t + 3 * 32768) / 3 - 32768, r = t - 3 * a;  // t = 3a + r, r in 0..2
        sums.push_back({a, a + r, a + 3});
    }
    std::vector<Curve> thresholds;
    for (int m = -32768; m <= 32767; ++m) {
        const int t = 2 * m / 3;
        // Holds samples at or below m, so m stays the maximum at position 0. For m = 10, t is 6
        // and the curve is {10, 5, 7, 6, 6, 5, 7}, on both sides of 6.67; for m = 9 the sixes lie
        // exactly on the threshold. For negative m two thirds lies above m, so the curve becomes
        // constant.
        auto clip = [m](int x) { return std::max(-32768, std::min(x, m)); };
        thresholds.push_back({m, clip(t - 1), clip(t + 1), clip(t), clip(t), clip(t - 1), clip(t + 1)});
    }
    for (bool wide : {false, true}) {
        if (wide && !WideMapKernelsAvailable()) continue;
        UseWideMapKernels(wide);
        const auto sumFrames = FramesOf(sums, {int(sums.size()), 1, 1});
        EXPECT_EQ(Voxels(Run(kDiff, sumFrames)), Voxels(Reference(kDiff, sumFrames)));
        // The 65536 maxima, one voxel each, fill 256 * 256 exactly.
        const auto thresholdFrames = FramesOf(thresholds, {256, 256, 1});
        EXPECT_EQ(Voxels(Run(kHalfPeak, thresholdFrames)), Voxels(Reference(kHalfPeak, thresholdFrames)));
    }
}

// Positions past the 16-bit range wrap like any other result.
TEST_F(CurveMapsTest, SetsOfMoreSeriesThanA16BitPositionHolds)
{
    // The maximum comes last, at position n - 1: 32767 is the largest a voxel holds, and 32768
    // wraps to -32768.
    for (int n : {32768, 32769}) {
        // 0, 1, 2, 3, 4, 0, 1, ... and the maximum 7 last.
        kelSeriesSet set;
        for (int k = 0; k < n; ++k) {
            const short v = static_cast<short>(k == n - 1 ? 7 : k % 5);
            // All series carry the same time. SeriesSet could not label this many, as its minutes
            // would run past two digits.
            set.push_back(kelHost::MakeSeries(kelTestImage({1, 1, 1}, {v}), kelTime(10, 0, 0)));
        }
        const int cycles = (n - 1) / 5, rest = (n - 1) % 5;
        // A full cycle adds 0 + 1 + 2 + 3 + 4 = 10, and the samples left over add 0 + 1 + ... up
        // to rest - 1. For n = 32768 there are 6553 cycles and 2 samples left: 65530 + 1 + 7 =
        // 65538, which wraps to 2.
        const int sum = 10 * cycles + rest * (rest - 1) / 2 + 7;
        kelImage::Pointer peak = Run(kMaps[kPeak], kelMakeSeriesSet(set));
        kelImage::Pointer sumMap = Run(kMaps[kSum], kelMakeSeriesSet(set));
        ASSERT_TRUE(peak && sumMap);
        EXPECT_EQ(peak->GetBufferPointer()[0], VoxelFromFloat(float(n - 1))) << n;
        EXPECT_EQ(sumMap->GetBufferPointer()[0], VoxelFromFloat(float(sum))) << n;
    }
}

// Frames whose buffers hold more than their regions are walked by iterator.
TEST_F(CurveMapsTest, FramesInsideLargerBuffersTakeThePlainWalk)
{
    std::mt19937 rng(5);
    std::vector<kelImage::Pointer> frames;
    kelImage::RegionType inner;
    inner.SetIndex({{1, 1, 0}});
    inner.SetSize({{4, 3, 2}});
    for (int k = 0; k < 6; ++k) {
        std::vector<short> values(6 * 5 * 2);
        for (short& v : values) v = Uniform(rng, -50, 50);
        auto frame = kelTestImage({6, 5, 2}, values);
        // Shrinks the largest region alone; the buffer still covers 6 x 5 x 2. The region's first
        // voxel (1, 1, 0) is then at offset 1 + 6 = 7, so a walk straight from the start of the
        // buffer would read the wrong samples.
        frame->SetLargestPossibleRegion(inner);
        frames.push_back(frame);
    }
    for (Which map : {kPeak, kHalfPeak, kDiff, kSum, kPeakMulTime, kVarPlot}) {
        kelImage::Pointer out = Run(map, frames);
        ASSERT_TRUE(out) << kNames[map];
        EXPECT_EQ(out->GetLargestPossibleRegion(), inner);
        EXPECT_EQ(Voxels(out), Voxels(Reference(map, frames))) << kNames[map];
    }
}

}  // namespace
