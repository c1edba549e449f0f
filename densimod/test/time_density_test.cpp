/*
 * Checks the curves that the three time-density calculators give for a series set and a mask, and
 * the value functions MaskedSum and MaskedMax directly. Curve() goes through the runner and its
 * input check; tests of bad input push the mask and then the set by hand and call Run, so that the
 * set lies on top as input 0. A failed run must leave the stack empty, and the count of posted
 * errors tells a silent refusal from a reported one. The fixture's algorithm objects serve several
 * runs within a test, so no result may depend on an earlier run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "algorithms.h"
#include "kelTestHost.h"
#include "masked.h"

namespace {

using Values = std::vector<float>;

// Changes the image it is given and returns the same pointer. The size and the voxels stay as they
// were; the region's start index alone moves, so a comparison of sizes would not notice the
// difference.
kelImage::Pointer Shifted(kelImage::Pointer image, long dx)
{
    kelImage::RegionType r = image->GetLargestPossibleRegion();
    kelImage::IndexType index = r.GetIndex();
    index[0] += dx;
    r.SetIndex(index);
    image->SetRegions(r);
    return image;
}

class TimeDensityTest : public kelHostTest {
protected:
    // Runs one curve algorithm through the runner; empty when it fails.
    Values Curve(kelAlgorithm& algorithm, kelVariable set, kelVariable mask)
    {
        std::vector<kelVariable> out;
        if (!Start(&algorithm, {set, mask}, out)) {
            // An added failure does not stop the test, so the caller goes on with an empty curve
            // and its own comparison fails as well.
            ADD_FAILURE() << algorithm.GetName() << " pushed nothing";
            return {};
        }
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].GetName(), "TDC");
        EXPECT_EQ(out[0].GetType(), kelType::DARR);
        return Floats(out[0]);
    }

    struct Curves {
        Values sum, mean, max;
    };
    Curves All(kelVariable set, kelVariable mask)
    {
        return {Curve(sum, set, mask), Curve(mean, set, mask), Curve(max, set, mask)};
    }

    TDCalculator sum;
    AvgTDCalculator mean;
    MaxTDCalculator max;
};

// With no voxel selected the sum stays 0, the mean is 0 / 0 and the maximum keeps its starting
// value. None of this counts as an error, so nothing may be posted.
TEST_F(TimeDensityTest, MaskWithoutPositiveVoxelGivesZeroNaNAndTheFloor)
{
    auto set = kelTestSeriesSet({kelTestImage({2, 2, 1}, {5, 6, 7, 8}), kelTestImage({2, 2, 1}, {-1})},
                                {"100000", "100010"});
    // Zero, -1 and the lowest short are all outside: a mask voxel counts when it is greater than
    // 0, not when it is merely nonzero.
    auto mask = kelMakeCube(kelTestImage({2, 2, 1}, {0, -1, 0, -32768}));
    Curves c = All(set, mask);
    EXPECT_EQ(c.sum, Values({0.0f, 0.0f}));
    // The size is asserted before the elements are read. NaN is unequal even to itself, so the
    // means cannot be compared with a list of expected values.
    ASSERT_EQ(c.mean.size(), 2u);
    EXPECT_TRUE(std::isnan(c.mean[0]));
    EXPECT_TRUE(std::isnan(c.mean[1]));
    EXPECT_EQ(c.max, Values({-1000000.0f, -1000000.0f}));
    EXPECT_TRUE(ErrorTexts().empty());
}

TEST_F(TimeDensityTest, StatisticsOfTheMaskedVoxels)
{
    struct Case {
        const char* what;
        std::vector<short> mask, image;
        float sum, mean, max;
    };
    // In the second case the fourth voxel, 30000, is unmasked: the sum is -5 - 32768 + 3 = -32770,
    // the mean divides that by 3 voxels, and the maximum is 3. The third case has a sum below the
    // range of a short, and a maximum that must not start at 0.
    const Case cases[] = {
        {"0 and -1 outside, 1 and 32767 inside", {0, -1, 1, 32767}, {100, 200, 5, 7}, 12.0f, 6.0f, 7.0f},
        {"negative values keep their sign", {1, 1, 1, 0}, {-5, -32768, 3, 30000}, -32770.0f, -32770.0f / 3.0f, 3.0f},
        {"all masked voxels at the lowest short", {1, 0, 1, 0}, {-32768, 9, -32768, 9}, -65536.0f, -32768.0f,
         -32768.0f},
        {"a single masked voxel", {0, 0, 0, 2}, {1, 2, 3, -41}, -41.0f, -41.0f, -41.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto set = kelTestSeriesSet({kelTestImage({2, 2, 1}, k.image)}, {"100000"});
        Curves c = All(set, kelMakeCube(kelTestImage({2, 2, 1}, k.mask)));
        EXPECT_EQ(c.sum, Values({k.sum}));
        EXPECT_EQ(c.mean, Values({k.mean}));
        EXPECT_EQ(c.max, Values({k.max}));
    }
}

// A series whose region differs from the mask's adds no value at all, not even a 0, so the curve
// is shorter than the set and later values move up.
TEST_F(TimeDensityTest, SeriesOfAnotherRegionAreLeftOut)
{
    auto mask = kelMakeCube(kelTestImage({2, 2, 1}, {1}));
    struct Case {
        const char* what;
        kelImage::Pointer middle;
    };
    const Case cases[] = {
        {"another size", kelTestImage({2, 2, 2}, {100})},
        {"another region index", Shifted(kelTestImage({2, 2, 1}, {100}), 1)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto set = kelTestSeriesSet({kelTestImage({2, 2, 1}, {1}), k.middle, kelTestImage({2, 2, 1}, {3})},
                                    {"100000", "100010", "100020"});
        Curves c = All(set, mask);
        // Four voxels of 1 and four of 3; the middle series, which would hold 100s, leaves no
        // trace.
        EXPECT_EQ(c.sum, Values({4.0f, 12.0f}));
        EXPECT_EQ(c.mean, Values({1.0f, 3.0f}));
        EXPECT_EQ(c.max, Values({1.0f, 3.0f}));
    }
}

// The image differs from the mask in spacing and origin but not in region, so it still counts: 4 +
// 5 = 9.
TEST_F(TimeDensityTest, SpacingAndOriginAreNotCompared)
{
    auto image = kelTestImage({2, 1, 1}, {4, 5}, {0.5, 2.0, 3.0});
    kelImage::PointType origin;
    origin.Fill(-12.5);
    image->SetOrigin(origin);
    auto set = kelTestSeriesSet({image}, {"100000"});
    EXPECT_EQ(Curve(sum, set, kelMakeCube(kelTestImage({2, 1, 1}, {1}))), Values({9.0f}));
}

// An empty set is not a failure: a curve without values is pushed, so the runner still has one
// output to hand back.
TEST_F(TimeDensityTest, EmptySeriesSetGivesAnEmptyCurve)
{
    std::vector<kelVariable> out;
    ASSERT_TRUE(Start(&mean, {kelTestSeriesSet({}, {}), kelMakeCube(kelTestImage({1, 1, 1}, {1}))}, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(Floats(out[0]).empty());
}

// When an input is not valid, or input 0 is no series set, the run gives up silently, yet it must
// still take both entries off the stack.
TEST_F(TimeDensityTest, FailedEntryTestPushesAndPostsNothing)
{
    auto set = kelTestSeriesSet({kelTestImage({1, 1, 1}, {1})}, {"100000"});
    auto mask = kelMakeCube(kelTestImage({1, 1, 1}, {1}));
    kelVariable invalidSet;
    invalidSet.type = kelType::SSET;  // the right code but no payload
    struct Case {
        const char* what;
        kelVariable input0, input1;
    };
    const Case cases[] = {
        {"input 0 a cube", mask, mask},
        {"input 0 not valid", invalidSet, mask},
        {"input 1 not valid", set, kelVariable()},
        {"an empty stack", kelVariable(), kelVariable()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Stack().Clear();
        // Called as the runner would, but past its input check.
        if (k.input1.IsValid() || k.input0.IsValid()) {
            // Input 1 goes in first so that input 0 ends on top. The case with two invalid
            // variables pushes neither, which is how it stands for an empty stack.
            Stack().Push(k.input1);
            Stack().Push(k.input0);
        }
        sum.Run();
        EXPECT_EQ(Stack().GetSize(), 0);
        EXPECT_TRUE(ErrorTexts().empty());
    }
}

// Here both variables are valid and the set has the right type, so the run gets past its entry
// test. What it then finds missing, or of the wrong kind, is posted once.
TEST_F(TimeDensityTest, MissingImagesArePostedAndNothingIsPushed)
{
    auto good = kelTestImage({1, 1, 1}, {1});
    kelSeriesSet noImage{kelHost::MakeSeries(kelImage::Pointer(), kelTime("100000"))};
    struct Case {
        const char* what;
        kelVariable set, mask;
    };
    const Case cases[] = {
        {"mask without an image", kelTestSeriesSet({good}, {"100000"}), kelMakeCube(kelImage::Pointer())},
        {"series without an image", kelMakeSeriesSet(noImage), kelMakeCube(good)},
        {"mask that is no cube", kelTestSeriesSet({good}, {"100000"}), kelMakeArray({1.0f})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Errors pile up from run to run, so they are cleared for each case; otherwise the count
        // of 1 below would hold for the first case alone.
        kelHost::Errors().clear();
        Stack().Clear();
        Stack().Push(k.mask);
        Stack().Push(k.set);
        max.Run();
        EXPECT_EQ(Stack().GetSize(), 0);
        EXPECT_EQ(ErrorTexts().size(), 1u);
    }
}

// Images that claim a 4x4x1 region but hold fewer voxels in memory: one whose
// buffered region is smaller, one whose buffer is smaller than its regions.
kelImage::Pointer PartlyBuffered()
{
    auto image = kelImage::New();
    kelImage::RegionType whole, held;
    whole.SetSize({{4, 4, 1}});
    held.SetSize({{2, 2, 1}});
    image->SetLargestPossibleRegion(whole);
    image->SetBufferedRegion(held);
    image->SetRequestedRegion(held);
    // Allocates for the buffered region, so 4 voxels are held while the largest region claims 16.
    image->Allocate();
    image->FillBuffer(1);
    return image;
}

kelImage::Pointer ShortBuffer()
{
    auto image = kelTestImage({1, 1, 1}, {1});
    kelImage::RegionType whole;
    whole.SetSize({{4, 4, 1}});
    // Sets every region to 16 voxels without allocating again, so the buffer still holds 1. The
    // regions agree with each other here, and only the size of the buffer itself gives the
    // shortage away.
    image->SetRegions(whole);
    return image;
}

// The value functions throw when a region reaches outside the voxels held. Run must turn that into
// one posted error, let no exception out and push no partial curve.
TEST_F(TimeDensityTest, ImagesHoldingTooFewVoxelsArePostedAndNothingIsPushed)
{
    auto whole = [] { return kelTestImage({4, 4, 1}, {1}); };
    struct Case {
        const char* what;
        kelImage::Pointer mask, image;
    };
    const Case cases[] = {
        {"mask partly buffered", PartlyBuffered(), whole()},
        {"series image partly buffered", whole(), PartlyBuffered()},
        {"mask with a short buffer", ShortBuffer(), whole()},
        {"series image with a short buffer", whole(), ShortBuffer()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        for (kelAlgorithm* algorithm : std::vector<kelAlgorithm*>{&sum, &max}) {
            kelHost::Errors().clear();
            Stack().Clear();
            Stack().Push(kelMakeCube(k.mask));
            Stack().Push(kelTestSeriesSet({k.image}, {"100000"}));
            EXPECT_NO_THROW(algorithm->Run());
            EXPECT_EQ(Stack().GetSize(), 0);
            EXPECT_EQ(ErrorTexts().size(), 1u);
        }
    }
}

TEST_F(TimeDensityTest, SumStopsGrowingAtTwoToTheTwentyFour)
{
    // 2^24 + 1 is the first whole number a float cannot hold: further ones round away.
    const float limit = 16777216.0f;
    // 256 * 256 * 256 is exactly 2^24, so the sum of ones just reaches the limit. The 257th slice
    // adds 65536 more voxels, each lost as 2^24 + 1 rounds back to 2^24, while the integer count
    // goes on growing.
    for (int z : {256, 257}) {
        SCOPED_TRACE(z);
        auto ones = kelTestImage({256, 256, z}, {1});
        auto cube = kelMakeCube(ones);
        int count = 0;
        bool mismatch = true;
        EXPECT_EQ(MaskedSum(cube.GetData<kelCube>(0), cube.GetData<kelCube>(0), count, mismatch), limit);
        EXPECT_FALSE(mismatch);
        EXPECT_EQ(count, 256 * 256 * z);
    }
}

// The walk must give the plain loop's float sum bit for bit, also where the
// sum rounds, for every mask pattern and for a size that is not a multiple of
// any block width; the same through region iterators on padded buffers.
TEST_F(TimeDensityTest, MaskedValuesMatchThePlainLoopOnBothWalks)
{
    const int X = 37, Y = 29, Z = 23;
    const size_t n = static_cast<size_t>(X) * Y * Z;
    std::mt19937 random(7);
    std::vector<short> values(n), mask(n);
    for (size_t i = 0; i < n; ++i) {
        // Values run from -8192 to 24575, so the sum both rises and falls on its way.
        values[i] = static_cast<short>(static_cast<int>(random() % 32768) - 8192);
        // Runs of masked, unmasked and mixed voxels (-1, 0, 1).
        const size_t run = i / 40;
        // Runs of 40 voxels are longer than a row of 37, so the changes between masked and
        // unmasked fall at different places in the rows.
        const int m = run % 3 == 0 ? 1 : run % 3 == 1 ? 0 : static_cast<int>(random() % 3) - 1;
        mask[i] = static_cast<short>(m);
    }
    // The reference adds in the order of the index, X fastest, to a single float. Adding in
    // another order, or in partial sums, may round differently and fail the exact comparison.
    float expectedSum = 0.0f, expectedMax = -1000000.0f;
    int expectedCount = 0;
    for (size_t i = 0; i < n; ++i) {
        if (mask[i] > 0) {
            ++expectedCount;
            expectedSum += values[i];
            if (values[i] > expectedMax) expectedMax = values[i];
        }
    }
    ASSERT_GT(expectedSum, 16777216.0f);  // so that the additions round

    // The same voxels inside a buffer one voxel wider on every axis.
    auto padded = [&](const std::vector<short>& v) {
        kelImage::RegionType held, whole;
        held.SetSize({{static_cast<kelImage::SizeValueType>(X + 1), static_cast<kelImage::SizeValueType>(Y + 1),
                       static_cast<kelImage::SizeValueType>(Z + 1)}});
        whole.SetSize({{static_cast<kelImage::SizeValueType>(X), static_cast<kelImage::SizeValueType>(Y),
                        static_cast<kelImage::SizeValueType>(Z)}});
        auto image = kelImage::New();
        image->SetLargestPossibleRegion(whole);
        image->SetBufferedRegion(held);
        image->SetRequestedRegion(whole);
        image->Allocate();
        // The padding holds 5000 in the mask as well as in the image. As that is positive, a walk
        // that strays into the padding would count extra voxels.
        image->FillBuffer(5000);
        // Counts only the voxels of the inner region, X fastest, so it matches the index the
        // values were made with.
        size_t k = 0;
        for (int z = 0; z < Z; ++z)
            for (int y = 0; y < Y; ++y)
                for (int x = 0; x < X; ++x) image->SetPixel({{x, y, z}}, v[k++]);
        return image;
    };
    struct Walk {
        const char* what;
        kelImage::Pointer image, mask;
    };
    const Walk walks[] = {
        {"raw buffers", kelTestImage({X, Y, Z}, values), kelTestImage({X, Y, Z}, mask)},
        {"region iterators", padded(values), padded(mask)},
    };
    for (const Walk& w : walks) {
        SCOPED_TRACE(w.what);
        auto image = kelMakeCube(w.image);
        auto m = kelMakeCube(w.mask);
        // Neither starting value can be a right answer, so the checks below show that both were
        // written.
        int count = -1;
        bool mismatch = true;
        EXPECT_EQ(MaskedSum(m.GetData<kelCube>(0), image.GetData<kelCube>(0), count, mismatch), expectedSum);
        EXPECT_EQ(count, expectedCount);
        EXPECT_EQ(MaskedMax(m.GetData<kelCube>(0), image.GetData<kelCube>(0), mismatch), expectedMax);
        EXPECT_FALSE(mismatch);
    }
}

// Both images hold two voxels but lie along different axes, so equal voxel counts must not pass
// for equal regions. The odd image is the cube for MaskedSum and the mask for MaskedMax, which
// tries a missing image on either side.
TEST_F(TimeDensityTest, ValueFunctionsReportAMismatch)
{
    auto a = kelMakeCube(kelTestImage({2, 1, 1}, {1}));
    auto b = kelMakeCube(kelTestImage({1, 2, 1}, {1}));
    auto none = kelMakeCube(kelImage::Pointer());
    for (kelVariable* other : {&b, &none}) {
        // The mark 123 must survive, since a mismatch leaves the count unwritten.
        int count = 123;
        bool mismatch = false;
        EXPECT_EQ(MaskedSum(a.GetData<kelCube>(0), other->GetData<kelCube>(0), count, mismatch), 0.0f);
        EXPECT_TRUE(mismatch);
        EXPECT_EQ(count, 123);
        mismatch = false;
        EXPECT_EQ(MaskedMax(other->GetData<kelCube>(0), a.GetData<kelCube>(0), mismatch), 0.0f);
        EXPECT_TRUE(mismatch);
    }
}

TEST_F(TimeDensityTest, FileBackedSeriesAreReadOneAtATime)
{
    // The process number keeps test programs that run side by side from sharing a file.
    const std::string file = ::testing::TempDir() + "td_frame_" + std::to_string(::getpid()) + ".mha";
    kelWriteImage(kelTestImage({3, 1, 1}, {2, 4, 6}), file);
    // The same series twice: were the first cube still held, the second
    // would be served from memory instead of being read again.
    auto series = kelHost::MakeSeries(file, kelTime("100000"));
    auto set = kelMakeSeriesSet({series, series});
    // Reads are counted for the whole process, so the difference is what this run caused.
    const int before = kelHost::ReadsDone();
    EXPECT_EQ(Curve(sum, set, kelMakeCube(kelTestImage({3, 1, 1}, {1, 0, 1}))), Values({8.0f, 8.0f}));
    EXPECT_EQ(kelHost::ReadsDone() - before, 2);
    // After the run the store may still have an entry for the series, but the cube it refers to
    // must be gone.
    EXPECT_FALSE(kelHost::Stored(series).loaded && kelHost::Stored(series).loaded->Alive());
    std::remove(file.c_str());
}

}  // namespace
