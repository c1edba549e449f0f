/*
 * Compares a moving average, a first difference and a mean per Y plane with slow reference loops
 * written here and with values worked by hand. The fixtures run an algorithm through the host,
 * which answers its prompts, and turn what it pushed into plain floats. The arithmetic helpers are
 * called directly on seeded random input. Many comparisons are made bit for bit, because the order
 * in which floats are added decides the rounding.
 */
#include <gtest/gtest.h>

#include <itkImageRegionConstIterator.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "algorithms.h"
#include "curve_tools.h"
#include "kelTestHost.h"

namespace {

// The moving average as described: 2r + 1 additions for every sample.
std::vector<float> PlainSmooth(const std::vector<float>& in, int r)
{
    const int n = static_cast<int>(in.size());
    std::vector<float> out;
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        // Indexes past an end are clamped to the end sample: for {1, 2, 3, 4}, radius 1 and i = 0
        // this reads 1 + 1 + 2 = 4. The sum stays a float, so it rounds after every addition.
        for (int j = i - r; j <= i + r; ++j) sum = sum + in[size_t(j <= 0 ? 0 : j >= n ? n - 1 : j)];
        // With a negative radius the inner loop never runs and the divisor is negative, so r = -1
        // gives 0 / -1 = -0.
        out.push_back(static_cast<float>(static_cast<double>(sum) / static_cast<double>(2 * r + 1)));
    }
    return out;
}

float PlainRepeatedSum(float sum, float v, uint64_t count)
{
    for (uint64_t k = 0; k < count; ++k) sum = sum + v;
    return sum;
}

// Comparing bit patterns tells -0 from 0, which == does not, and lets a NaN equal an identical
// NaN, which == would refuse.
uint32_t Bits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::vector<uint32_t> Bits(const std::vector<float>& v)
{
    std::vector<uint32_t> b;
    for (float x : v) b.push_back(Bits(x));
    return b;
}

}  // namespace

class CurveToolsTest : public kelHostTest {
protected:
    // The single "Smed" a run pushed; {-1} when it pushed none.
    std::vector<float> Curve(kelAlgorithm& alg, const std::vector<float>& in)
    {
        std::vector<kelVariable> outputs;
        if (!Start(&alg, {kelMakeArray(in)}, outputs) || outputs.size() != 1) return {-1};
        EXPECT_EQ(outputs[0].GetName(), "Smed");
        return Floats(outputs[0]);
    }
    std::vector<float> Smooth(const std::vector<float>& in, int r)
    {
        Answer("Radius", {double(r)});
        CurveSmooth alg;
        return Curve(alg, in);
    }
};

TEST_F(CurveToolsTest, SmoothTheWorkedCases)
{
    struct Case {
        const char* what;
        std::vector<float> in;
        int r;
        std::vector<float> expected;
    };
    // Radius 2 at sample 0 adds 1 + 1 + 1 + 2 + 3 = 8, and 8 / 5 = 1.6. In {16777216, 1, 1, 1},
    // sample 1 adds 1 twice to 2^24, where floats are 2 apart; both additions round back, leaving
    // 16777216 / 3.
    const Case cases[] = {
        {"radius 1", {1, 2, 3, 4}, 1, {1.3333334f, 2, 3, 3.6666667f}},
        {"radius 2: the end samples repeated", {1, 2, 3, 4}, 2, {1.6f, 2.2f, 2.8f, 3.4000001f}},
        {"radius 0 copies", {1.5f, -2, 1e30f}, 0, {1.5f, -2, 1e30f}},
        {"one sample", {2}, 2, {2}},
        {"a radius longer than the curve", {1, 2, 3}, 7, PlainSmooth({1, 2, 3}, 7)},
        {"a float sum rounded at every addition", {16777216, 1, 1, 1}, 1, PlainSmooth({16777216, 1, 1, 1}, 1)},
        {"an empty curve", {}, 3, {}},
    };
    for (const Case& c : cases) {
        kelHost::Prompts().clear();
        EXPECT_EQ(Smooth(c.in, c.r), c.expected) << c.what;
        ASSERT_EQ(Prompts().size(), 1u) << c.what;
        EXPECT_EQ(Prompts()[0].format, "Radius:%d");
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CurveToolsTest, SmoothWithoutAnAnswerUsesRadiusOne)
{
    CurveSmooth alg;
    EXPECT_EQ(Curve(alg, {1, 2, 3, 4}), (std::vector<float>{1.3333334f, 2, 3, 3.6666667f}));
}

TEST_F(CurveToolsTest, NegativeRadiusGivesNegativeZeros)
{
    const float minusZero = -0.0f;
    // The window is empty for a negative r, so 0 is divided by 2r + 1, which is -9 for r = -5.
    // Bits are compared since -0.0f == 0.0f would let a plain zero pass.
    for (int r : {-1, -5, kSmallestRadius}) {
        EXPECT_EQ(Bits(Smooth({1, 2, 3}, r)), Bits(std::vector<float>(3, minusZero))) << r;
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CurveToolsTest, RadiiBeyondTheWindowArithmeticAreRefused)
{
    // At the upper limit 2r + 1 is 2 * 1073741823 + 1 = 2147483647, the largest 32-bit int; at the
    // lower limit it is -2147483647. One step beyond the upper limit would overflow.
    for (int r : {kLargestRadius + 1, kSmallestRadius - 1, std::numeric_limits<int>::max()}) {
        kelHost::Errors().clear();
        EXPECT_EQ(Smooth({1, 2, 3}, r), std::vector<float>{-1}) << r;
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"the radius " + std::to_string(r) +
                                                         " lies outside -1073741824 to 1073741823"});
    }
    // The largest radius is computed, end samples counted rather than added.
    kelHost::Errors().clear();
    const std::vector<float> widest = Smooth({1, 2, 3}, kLargestRadius);
    ASSERT_EQ(widest.size(), 3u);
    const double width = 2.0 * kLargestRadius + 1;
    // Adding one by one would take 2147483647 steps per sample, so three groups of equal samples
    // are summed. Their counts make up the width: (r - i + 1) + 1 + (r + i - 1) = 2r + 1. Adding 1
    // stops growing at 2^24 and adding 3 at 2^26 = 67108864, so the result is about 0.03125, far
    // from the true mean near 2.
    for (int i = 0; i < 3; ++i) {
        // Sample 0 for the window indexes up to 0, sample 1 once, sample 2 for the rest.
        const float head = RepeatedSum(0.0f, 1, uint64_t(kLargestRadius) - i + 1) + 2.0f;
        const float sum = RepeatedSum(head, 3, uint64_t(kLargestRadius) + i - 1);
        EXPECT_EQ(widest[size_t(i)], float(double(sum) / width)) << i;
    }
    EXPECT_TRUE(Errors().empty());
}

TEST(RepeatedSum, EqualsTheLoopOfAdditions)
{
    std::mt19937 rng(3);
    auto pick = [&](int kind) -> float {
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        switch (kind) {
        case 0: return float(int(rng() % 2001) - 1000);                              // whole numbers
        case 1: return unit(rng) * 1000.0f;                                          // fractions
        case 2: return std::ldexp(unit(rng), int(rng() % 60) - 30);                  // any scale
        case 3: return std::ldexp(float(int(rng() % 9) - 4), -149 + int(rng() % 30));  // subnormal and near
        case 4: return unit(rng) * 3e38f;                                            // near overflow
        default: return std::ldexp(float(int(rng() % 7) + 1), int(rng() % 10)) * 0.5f;  // halves: ties
        }
    };
    uint64_t added = 0;
    for (int k = 0; k < 20000; ++k) {
        const float start = rng() % 4 == 0 ? 0.0f : pick(int(rng() % 6));
        const float v = pick(int(rng() % 6));
        // One case in a thousand may take up to 20000000 additions, past the 2^24 where a sum of
        // ones stops growing. The others stay within 50 or 20000, which bounds the cost of the
        // plain loop.
        const uint64_t count = k % 1000 == 0 ? 1 + rng() % 20000000 : 1 + rng() % (k % 3 == 0 ? 50 : 20000);
        added += count;
        ASSERT_EQ(Bits(RepeatedSum(start, v, count)), Bits(PlainRepeatedSum(start, v, count)))
            << "start " << start << " v " << v << " count " << count;
    }
    // Sums that stop growing, ties to even, and what is not finite.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // From 16777216, adding 3 lands midway between two floats and the tie goes to the even one, so
    // the sum rises by 4 per step and ends at 36777216. Starting from 1e38, the third addition of
    // 1e38 gives infinity. Adding 0 to -0 gives 0, which shows in the bits alone.
    const struct {
        float start, v;
        uint64_t count;
    } cases[] = {{0, 1, 20000000},          {16777210, 1, 100},  {16777216, 3, 5000000}, {33554432, 3, 100},
                 {0, 0.1f, 30000000},       {0, -0.3f, 30000000}, {1e38f, 1e38f, 10},    {-3e38f, -1e38f, 5},
                 {5, inf, 3},               {inf, -inf, 3},       {nan, 1, 3},           {1, nan, 3},
                 {-100.5f, 0.25f, 3000},    {0, -0.0f, 4},        {-0.0f, 0, 4},         {1e-45f, 1e-45f, 300000},
                 {-1e-44f, 1e-45f, 100},    {2.5f, -1, 10},       {0.75f, 0.5f, 1000000}};
    for (const auto& c : cases)
        EXPECT_EQ(Bits(RepeatedSum(c.start, c.v, c.count)), Bits(PlainRepeatedSum(c.start, c.v, c.count)))
            << "start " << c.start << " v " << c.v << " count " << c.count;
    EXPECT_GT(added, 0u);
}

TEST(SmoothedSample, EqualsTheWindowOfAdditions)
{
    std::mt19937 rng(9);
    for (int k = 0; k < 3000; ++k) {
        std::vector<float> in(rng() % 40 + 1);
        const int kind = k % 3;
        // The third kind mixes signed powers of two up to 2^39, where small terms vanish beside
        // large ones, so a different order of additions would show.
        for (float& x : in)
            x = kind == 0 ? float(int(rng() % 200) - 100)
                          : kind == 1 ? std::uniform_real_distribution<float>(-1e4f, 1e4f)(rng)
                                      : std::ldexp(1.0f, int(rng() % 40)) * (rng() % 2 ? 1.0f : -1.0f);
        // Every tenth case takes a radius up to 99999 against at most 40 samples, so the clamped
        // ends dominate. The others range from -5 to 54 and include empty windows.
        const int r = k % 10 == 0 ? int(rng() % 100000) : int(rng() % 60) - 5;
        const std::vector<float> expected = PlainSmooth(in, r);
        std::vector<float> fast;
        for (int i = 0; i < int(in.size()); ++i) fast.push_back(SmoothedSample(in.data(), int(in.size()), i, r));
        ASSERT_EQ(Bits(fast), Bits(expected)) << "case " << k << ", radius " << r;
    }
}

TEST_F(CurveToolsTest, DifferencesLedByZero)
{
    struct Case {
        std::vector<float> in, expected;
    };
    // The leading 0 is followed by each sample minus the one before: 4 - 1 = 3, 9 - 4 = 5. An
    // empty curve still gives that single 0.
    const Case cases[] = {
        {{1, 4, 9}, {0, 3, 5}},
        {{7}, {0}},
        {{}, {0}},
        {{16777216, 16777217.0f, 1}, {0, 0, -16777215}},  // 16777217 is held as 16777216
    };
    for (const Case& c : cases) {
        CurveDiff alg;
        EXPECT_EQ(Curve(alg, c.in), c.expected);
    }
    EXPECT_TRUE(Prompts().empty());
}

TEST_F(CurveToolsTest, CurveToolsNeedAFloatArray)
{
    // A cube and then an unset variable are run from the shared stack. Both must be gone
    // afterwards, and no prompt may appear: the type is checked before the radius is asked.
    Stack().Push(kelMakeCube(kelTestImage({1, 1, 1}, {0})));
    CurveSmooth smooth;
    smooth.Run();
    Stack().Push(kelVariable());
    CurveDiff diff;
    diff.Run();
    EXPECT_EQ(Stack().GetSize(), 0);
    EXPECT_EQ(ErrorTexts(),
              (std::vector<std::string>{"the curve is not a float array", "the curve is not a float array"}));
    EXPECT_TRUE(Prompts().empty());
}

// ---- YAxisDensityCurve ----

namespace {

// The mean over each Y plane of the image's region, walked with region
// iterators as described.
std::vector<float> PlainPlaneMeans(const kelImage* image, const kelImage* mask)
{
    const kelImage::RegionType region = image->GetLargestPossibleRegion();
    std::vector<float> out;
    for (int y = 0; y < int(region.GetSize(1)); ++y) {
        kelImage::RegionType plane = region;
        plane.SetIndex(1, y);
        plane.SetSize(1, 1);
        // The mask is walked over the image's plane rather than its own region, so both iterators
        // visit the same indexes in step and a larger mask works unchanged.
        itk::ImageRegionConstIterator<kelImage> a(image, plane), m(mask, plane);
        float sum = 0.0f, count = 0.0f;
        for (; !a.IsAtEnd() && !m.IsAtEnd(); ++a, ++m) {
            if (m.Get() > 0) {
                sum = sum + a.Get();
                count = count + 1.0f;
            }
        }
        // A plane without marked voxels gives 0 instead of the NaN of 0 / 0.
        out.push_back(count != 0.0f ? sum / count : 0.0f);
    }
    return out;
}

kelImage::Pointer WithIndex(kelImage::Pointer image, int x, int y, int z)
{
    kelImage::RegionType region = image->GetLargestPossibleRegion();
    // Moves the region's start but keeps its size, so the voxels still fit. The image passed in is
    // itself changed and returned.
    region.SetIndex({{x, y, z}});
    image->SetRegions(region);
    return image;
}

}  // namespace

class YAxisDensityCurveTest : public kelHostTest {
protected:
    // "arr" of a run; {-1} when it pushed none.
    std::vector<float> Run(kelImage::Pointer image, kelImage::Pointer mask)
    {
        YAxisDensityCurve alg;
        std::vector<kelVariable> outputs;
        if (!Start(&alg, {kelMakeCube(image), kelMakeCube(mask)}, outputs) || outputs.size() != 1) return {-1};
        EXPECT_EQ(outputs[0].GetName(), "arr");
        return Floats(outputs[0]);
    }
};

TEST_F(YAxisDensityCurveTest, PlaneMeans)
{
    // Voxels X fastest, then Y, then Z.
    kelImage::Pointer image = kelTestImage({2, 2, 2}, {10, 10, 11, 11});
    kelImage::Pointer big = kelTestImage({3, 4, 3}, {1});
    struct Case {
        const char* what;
        kelImage::Pointer image, mask;
        std::vector<float> expected;
    };
    // The four values of image repeat in the second Z slice, so its planes hold 10 and 11
    // throughout. With marks 1, 3, -1, 1 the means are (2 + 7) / 2 = 4.5 and 5. For 1024 voxels of
    // 32767, the last 512 additions each gain 1 by rounding, which lifts the mean by 0.5.
    const Case cases[] = {
        {"10 + the Y index", image, kelTestImage({2, 2, 2}, {1}), {10, 11}},
        {"a plane without mask voxels gives 0", image, kelTestImage({2, 2, 2}, {1, 1, 0, -4}), {10, 0}},
        {"only the mask's positive voxels count", kelTestImage({2, 2, 1}, {2, 7, 100, 5}),
         kelTestImage({2, 2, 1}, {1, 3, -1, 1}), {4.5f, 5}},
        {"a Y size of 0", kelTestImage({2, 0, 2}, {}), kelTestImage({2, 2, 2}, {1}), {}},
        {"a plane of no voxels", kelTestImage({0, 2, 2}, {}), kelTestImage({1, 1, 1}, {1}), {0, 0}},
        {"a larger mask serves as the same mask cut to the image", image, big, {10, 11}},
        {"regions that do not start at X or Z index 0", WithIndex(kelTestImage({2, 2, 2}, {10, 10, 11, 11}), 1, 0, 2),
         WithIndex(kelTestImage({4, 2, 4}, {1}), 0, 0, 0), {10, 11}},
        // Past 2^24 each float addition of the odd 32767 rounds to even.
        {"a plane whose sum passes 2^24", kelTestImage({32, 1, 32}, std::vector<short>(1024, 32767)),
         kelTestImage({32, 1, 32}, {1}), {32767.5f}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Run(c.image, c.mask), c.expected) << c.what;
        EXPECT_EQ(PlainPlaneMeans(c.image, c.mask), c.expected) << c.what << ", the plane walk";
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(YAxisDensityCurveTest, AgreesWithThePlaneWalk)
{
    std::mt19937 rng(4);
    for (int k = 0; k < 30; ++k) {
        const std::vector<int> size{1 + int(rng() % 70), 1 + int(rng() % 9), 1 + int(rng() % 70)};
        std::vector<short> values(size_t(size[0]) * size[1] * size[2]), marks(values.size());
        for (short& v : values) v = short(int(rng() % 65536) - 32768);
        for (short& m : marks) m = short(int(rng() % 4) - 1);
        kelImage::Pointer image = kelTestImage(size, values), mask = kelTestImage(size, marks);
        ASSERT_EQ(Bits(Run(image, mask)), Bits(PlainPlaneMeans(image, mask))) << "case " << k;
    }
}

TEST_F(YAxisDensityCurveTest, InputsItCannotUseAreNamed)
{
    auto unheld = kelImage::New();
    // Regions are set but Allocate is not called, so the image claims 8 voxels while its buffer
    // holds none.
    unheld->SetRegions(kelTestImage({2, 2, 2}, {1})->GetLargestPossibleRegion());
    struct Case {
        kelImage::Pointer image, mask;
        std::string error;
    };
    // The image at Y index 1 lies inside its mask of 3 planes and is still refused for its start.
    // The one at X index 1 has the mask's size but reaches X index 2, one past the mask's last.
    const Case cases[] = {
        {nullptr, kelTestImage({2, 2, 2}, {1}), "the image cube holds no image"},
        {kelTestImage({2, 2, 2}, {1}), nullptr, "the mask cube holds no image"},
        {WithIndex(kelTestImage({2, 2, 2}, {1}), 0, 1, 0), kelTestImage({2, 3, 2}, {1}),
         "the image's region starts at Y index 1; its planes are counted from 0"},
        {kelTestImage({2, 2, 2}, {1}), kelTestImage({2, 1, 2}, {1}),
         "the mask does not contain the image's region 2 x 2 x 2 at (0, 0, 0) (the mask holds 2 x 1 x 2 at (0, 0, "
         "0))"},
        {WithIndex(kelTestImage({2, 2, 2}, {1}), 1, 0, 0), kelTestImage({2, 2, 2}, {1}),
         "the mask does not contain the image's region 2 x 2 x 2 at (1, 0, 0) (the mask holds 2 x 2 x 2 at (0, 0, "
         "0))"},
        {unheld, kelTestImage({2, 2, 2}, {1}), "the image: its buffer holds fewer voxels than its region"},
        {kelTestImage({2, 2, 2}, {1}), unheld, "the mask: its buffer holds fewer voxels than its region"},
    };
    for (const Case& c : cases) {
        kelHost::Errors().clear();
        EXPECT_EQ(Run(c.image, c.mask), std::vector<float>{-1}) << c.error;
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{c.error});
    }
}
