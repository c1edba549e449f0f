/*
 * Tests the histogram of the voxels inside a mask, the search for two Otsu thresholds on such a
 * histogram, and the segmentation that chains both and writes three class images. Each stage is
 * checked on small cases worked by hand and then on random input against the plain forms in the
 * literal namespace, with exact equality. The fixtures start an algorithm through the runner or,
 * in a few places, put the inputs on the stack themselves and call Run. The stack, the error list
 * and the thread count are shared state, so the tests clear or reset them where a leftover would
 * spoil the next check.
 */
#include <gtest/gtest.h>

#include <itkImageRegionIterator.h>
#include <itkOtsuMultipleThresholdsCalculator.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algorithms.h"
#include "kelTestHost.h"
#include "mask_histogram.h"
#include "parallel.h"
#include "test/histogram_literal.h"

namespace {

using Rows = std::vector<std::vector<float>>;

// The length of the list is the size in x. An empty list gives an image with a region of no
// voxels, which one of the error cases below uses as a mask.
kelImage::Pointer Line(const std::vector<short>& values) { return kelTestImage({int(values.size()), 1, 1}, values); }
// A mask of n voxels, all inside.
kelImage::Pointer Ones(int n) { return kelTestImage({n, 1, 1}, {1}); }

// The same voxels in a buffer one voxel larger on every side, so that the
// image's region is only a part of what its buffer holds.
kelImage::Pointer Embedded(const kelImage::Pointer& image)
{
    // SetRegions first sets all three regions to the padded one, so that Allocate makes room for
    // it; only then are the largest and the requested region narrowed. In the other order
    // SetRegions would widen them again. For a line of 5 voxels the buffer is 7 by 3 by 3 and
    // starts at (-1, -1, -1).
    const kelImage::RegionType region = image->GetLargestPossibleRegion();
    kelImage::RegionType buffered = region;
    buffered.PadByRadius(1);
    auto big = kelImage::New();
    big->SetRegions(buffered);
    big->Allocate();
    // The border is 9999, a value that stands out in an image and counts as inside in a mask. Code
    // that walks the buffer instead of the region would change both the bins and the counts.
    big->FillBuffer(9999);
    big->SetLargestPossibleRegion(region);
    big->SetRequestedRegion(region);
    itk::ImageRegionConstIterator<kelImage> from(image, region);
    itk::ImageRegionIterator<kelImage> to(big, region);
    for (; !from.IsAtEnd(); ++from, ++to) to.Set(from.Get());
    return big;
}

// Walks the region, not the buffer, so an embedded image gives the same list as the image it was
// made from.
std::vector<short> Voxels(const kelImage* image)
{
    std::vector<short> v;
    itk::ImageRegionConstIterator<kelImage> it(image, image->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it) v.push_back(it.Get());
    return v;
}

kelImage::Pointer RandomImage(std::mt19937& rng, const std::vector<int>& size, int low, int high)
{
    std::uniform_int_distribution<int> value(low, high);
    // The first factor is widened to size_t, so the whole product is computed in that type.
    std::vector<short> values(size_t(size[0]) * size[1] * size[2]);
    for (short& v : values) v = static_cast<short>(value(rng));
    return kelTestImage(size, values);
}

// A histogram of one bin per value from lower to upper with the given frequencies.
kelHistogram::Pointer HistogramOf(int lower, const std::vector<uint64_t>& frequencies)
{
    // The upper end is inclusive: six frequencies from 74 on cover the values 74 to 79.
    auto h = NewHistogram(lower, lower + int(frequencies.size()) - 1);
    for (size_t i = 0; i < frequencies.size(); ++i) h->SetFrequency(i, frequencies[i]);
    return h;
}

kelHistogram::Pointer RandomHistogram(std::mt19937& rng, int bins)
{
    // Keeps the last bin within 16 bits: with 60 bins the lower end is at most 32708, and 32708 +
    // 59 = 32767.
    const int lower = std::uniform_int_distribution<int>(-32768, 32767 - bins + 1)(rng);
    const int spread = std::uniform_int_distribution<int>(0, 3)(rng);
    // Small maxima give many bins with equal counts, and with them pairs of thresholds that score
    // alike or nearly so; large maxima bring in rounding. About a third of the bins are emptied on
    // top of that.
    const uint64_t most = spread == 0 ? 1 : spread == 1 ? 3 : spread == 2 ? 1000 : 100000;
    std::vector<uint64_t> f(static_cast<size_t>(bins));
    for (uint64_t& x : f) x = rng() % 3 == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, most)(rng);
    // If all draws were 0 the histogram would have no count, which OtsuSearch refuses with an
    // exception.
    f[rng() % f.size()] += 1;  // a positive total
    return HistogramOf(lower, f);
}

}  // namespace

class MaskHistogramTest : public kelHostTest {
protected:
    // "tre" of a run through the runner; {{-1}} when it pushed no single matrix.
    Rows Run(kelImage::Pointer image, kelImage::Pointer mask)
    {
        // The image is the first input and the mask the second. A real result has two rows, the
        // value that each bin reports and its count, so {{-1}} cannot be mistaken for one.
        MaskHistogram alg;
        std::vector<kelVariable> outputs;
        if (!Start(&alg, {kelMakeCube(image), kelMakeCube(mask)}, outputs) || outputs.size() != 1) return {{-1}};
        EXPECT_EQ(outputs[0].GetName(), "tre");
        kelMatrix* m = outputs[0].TryData<kelMatrix>();
        if (m == nullptr) return {{-1}};
        Rows rows;
        for (int r = 0; r < m->rowcount(); ++r) rows.push_back((*m)[r]());
        return rows;
    }
};

TEST_F(MaskHistogramTest, TheBinsAreItkOwn)
{
    struct Case {
        const char* what;
        kelImage::Pointer image, mask;
        Rows expected;
    };
    // There are max - min + 1 bins, five for 0..4, but bin 1 repeats the lowest value and later
    // bins report one less than their place suggests. The last bin reports 3 and counts the voxels
    // of both 3 and 4, so the counts still add up to 5.
    const Case cases[] = {
        {"values 0..4: bin 1 reports 0 again and stays empty; 4 falls in the last bin", Line({0, 1, 2, 3, 4}),
         Ones(5), {{0, 0, 1, 2, 3}, {1, 0, 1, 1, 2}}},
        {"mask values 0 and below are outside", Line({7, 8, 9, 10}), Line({1, 0, -1, 2}),
         {{7, 7, 8, 9}, {1, 0, 0, 1}}},
        {"all -32768: the maximum keeps its start, two bins", Line({-32768, -32768, -32768}), Ones(3),
         {{-32767, -32767}, {3, 0}}},
        {"one value: one bin", Line({250, 250, 250, 250}), Ones(4), {{250}, {4}}},
        {"one value -32767", Line({-32767, -32767}), Line({5, 5}), {{-32767}, {2}}},
        {"a smaller mask pairs only the first voxels", Line({1, 2, 30, 40}), Line({1, 1}), {{1, 1}, {0, 2}}},
        {"a larger mask: as many pairs as the image has voxels", Line({5, 9}), Ones(4),
         {{5, 5, 6, 7, 8}, {1, 0, 0, 0, 1}}},
        {"pairs by walk position, not by index", kelTestImage({2, 2, 1}, {3, 4, 5, 6}), Line({0, 0, 0, 1}),
         {{6}, {1}}},
        {"the same through a larger buffer", Embedded(Line({0, 1, 2, 3, 4})), Embedded(Ones(5)),
         {{0, 0, 1, 2, 3}, {1, 0, 1, 1, 2}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.image, c.mask), c.expected) << c.what;
    EXPECT_TRUE(Errors().empty());
}

TEST_F(MaskHistogramTest, AgreesWithTheCountOfEveryVoxel)
{
    std::mt19937 rng(11);
    const std::array<int, 2> ranges[] = {{-32768, 32767}, {-40, 40}, {1000, 1300}, {-32768, -32760}, {0, 0}};
    for (int k = 0; k < 40; ++k) {
        const auto range = ranges[k % 5];
        const std::vector<int> size{1 + int(rng() % 30), 1 + int(rng() % 20), 1 + int(rng() % 6)};
        std::vector<int> maskSize = size;
        // In turn the mask has one slice more, one slice less or as many as the image. A single
        // slice is not reduced, since that would leave a mask without voxels.
        maskSize[2] = k % 3 == 0 ? size[2] + 1 : k % 3 == 1 ? std::max(1, size[2] - 1) : size[2];
        kelImage::Pointer image = RandomImage(rng, size, range[0], range[1]);
        kelImage::Pointer mask = RandomImage(rng, maskSize, -2, 2);
        // Makes sure that one voxel is inside, as the first voxels of image and mask pair up
        // whatever the sizes are. It has to come before the mask is embedded, because the first
        // voxel of that buffer belongs to the border.
        mask->GetBufferPointer()[0] = 1;
        if (k % 4 == 0) image = Embedded(image);
        if (k % 5 == 0) mask = Embedded(mask);

        const auto plain = literal::Rows(*literal::MaskHistogram(image, mask));
        const Rows expected{plain[0], plain[1]};
        const Rows rows = Run(image, mask);
        ASSERT_EQ(rows, expected) << "case " << k;

        // A second check that does not use the plain form: the range and the number of masked
        // voxels are counted directly and must agree with the number of bins and the sum of the
        // counts.
        const std::vector<short> v = Voxels(image), m = Voxels(mask);
        // The maximum starts at -32767, not at -32768. If all masked values are -32768 it stays
        // there, and hi - lo + 1 gives the two bins that the run reports for such an image.
        int lo = 32767, hi = -32767;
        double masked = 0;
        // Pairs end with the shorter of the two walks; voxels beyond it belong to no bin.
        for (size_t i = 0; i < std::min(v.size(), m.size()); ++i)
            if (m[i] > 0) {
                ++masked;
                lo = std::min<int>(lo, v[i]);
                hi = std::max<int>(hi, v[i]);
            }
        ASSERT_EQ(rows[0].size(), size_t(hi - lo + 1)) << "case " << k;
        EXPECT_EQ(std::accumulate(rows[1].begin(), rows[1].end(), 0.0), masked) << "case " << k;
    }
}

TEST_F(MaskHistogramTest, InputsItCannotUseAreNamed)
{
    auto unheld = kelImage::New();  // a region without voxels behind it
    unheld->SetRegions(Line({1, 2})->GetLargestPossibleRegion());
    struct Case {
        kelImage::Pointer image, mask;
        std::string error;
    };
    const Case cases[] = {
        {Line({1, 2, 3}), Line({0, -1, 0}), "no voxel of the image lies inside the mask (no mask value above 0)"},
        {Line({1, 2, 3}), Line({}), "no voxel of the image lies inside the mask (no mask value above 0)"},
        {nullptr, Line({1}), "the image cube holds no image"},
        {Line({1}), nullptr, "the mask cube holds no image"},
        {unheld, Line({1}), "the image: its buffer holds fewer voxels than its region"},
        {Line({1}), unheld, "the mask: its buffer holds fewer voxels than its region"},
    };
    for (const Case& c : cases) {
        // The list would otherwise still hold the message of the case before, and the comparison
        // below wants exactly one.
        kelHost::Errors().clear();
        MaskHistogram alg;
        std::vector<kelVariable> outputs;
        EXPECT_FALSE(Start(&alg, {kelMakeCube(c.image), kelMakeCube(c.mask)}, outputs)) << c.error;
        EXPECT_TRUE(outputs.empty());
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{c.error});
    }

    // Run directly: the two inputs are taken, what lay below stays.
    Stack().Push(kelMakeArray({1}, "below"));
    Stack().Push(kelMakeCube(Line({0})));
    Stack().Push(kelMakeCube(nullptr));
    MaskHistogram alg;
    alg.Run();
    // The size is asserted first, because the next line reads entry 0. Run has to take both inputs
    // even when one cube holds no image, or a caller would find them on top of its own data.
    ASSERT_EQ(Stack().GetSize(), 1);
    EXPECT_EQ(Stack().entries[0].GetName(), "below");
}

// ---- the threshold search ----

TEST(OtsuSearch, MatchesTheCalculatorThroughTheHistogram)
{
    std::mt19937 rng(5);
    for (int k = 0; k < 400; ++k) {
        // The first 380 cases have 3 to 62 bins and the last 20 have 300 to 1199. The number of
        // pairs grows with the square of the bins, so the large ones are kept few.
        const int bins = k < 380 ? 3 + int(rng() % 60) : 300 + int(rng() % 900);
        const kelHistogram::Pointer h = RandomHistogram(rng, bins);
        const std::array<int, 2> expected = literal::Otsu(*h);
        // Goes through 1, 2 and 3 threads. However the pairs are shared out, ties must be settled
        // as in the plain search, which the exact comparison of the thresholds checks.
        SetComputeThreads(1 + k % 3);
        ASSERT_EQ(OtsuThresholds(*h), expected) << "bins " << bins << ", case " << k;
    }
    // Plain TESTs have no TearDown, so the thread count is put back here for the tests that
    // follow.
    SetComputeThreads(0);
}

TEST(OtsuSearch, FewerThanThreeBinsOrNoCountAreRefused)
{
    // The first list holds the counts and the second the values of the bins. Two thresholds make
    // three classes, so two bins are too few, and three bins without any count are refused as
    // well. One counted voxel in three bins is enough, even though two classes are then empty.
    EXPECT_THROW(OtsuSearch({{1, 2}, {0, 1}}), std::invalid_argument);
    EXPECT_THROW(OtsuSearch({{0, 0, 0}, {0, 1, 2}}), std::invalid_argument);
    EXPECT_NO_THROW(OtsuSearch({{0, 0, 1}, {0, 1, 2}}));
}

// ITK's calculator of today shares the enumeration of the pairs and the class
// updates, and differs in its criterion, its comparison and its output.
TEST(OtsuSearch, WhereItkOwnCalculatorDiffers)
{
    using Calculator = itk::OtsuMultipleThresholdsCalculator<kelHistogram>;
    // GetOutput gives the measurements of the chosen bins, not their numbers, so the results below
    // can be compared as values only.
    auto itkThresholds = [](const kelHistogram::Pointer& h) {
        auto calculator = Calculator::New();
        calculator->SetNumberOfThresholds(2);
        calculator->SetInputHistogram(h);
        calculator->Compute();
        return std::array<int, 2>{calculator->GetOutput()[0], calculator->GetOutput()[1]};
    };

    // The shared part: with today's three points the plain search is ITK's own.
    std::mt19937 rng(8);
    for (int k = 0; k < 200; ++k) {
        const kelHistogram::Pointer h = RandomHistogram(rng, 3 + int(rng() % 40));
        ASSERT_EQ(literal::Otsu(*h, literal::Flavour::Today), itkThresholds(h)) << "case " << k;
    }

    // Output: the pair (0, 2) of the bins of 0..3, reported by its upper
    // bounds here and by the bins' measurements (0 and 1) there.
    const kelHistogram::Pointer one = HistogramOf(0, {0, 0, 1, 2});
    EXPECT_EQ(OtsuThresholds(*one), (std::array<int, 2>{0, 2}));
    EXPECT_EQ(itkThresholds(one), (std::array<int, 2>{0, 1}));

    // Criterion and comparison: the pairs (1, 3) and (1, 4) tie exactly; the
    // rounding of the sum of squared distances puts (1, 4) ahead, today's
    // criterion keeps (1, 3).
    const kelHistogram::Pointer tie = HistogramOf(74, {33, 13, 0, 3, 23, 3});
    // OtsuSearch answers in bin numbers, OtsuThresholds in values. The bins start at 74, so the
    // pair (1, 4) becomes 74 + 1 = 75 and 74 + 4 = 78.
    const OtsuPair pair = OtsuSearch(BinsOf(*tie));
    EXPECT_EQ(pair.low, 1u);
    EXPECT_EQ(pair.high, 4u);
    EXPECT_EQ(OtsuThresholds(*tie), (std::array<int, 2>{75, 78}));
    // ITK's pair is (1, 3). Bin 1 reports 74 again and bin 3 reports 76, the same shift as in the
    // histogram cases above, so the two results differ in both places although the lower bin is
    // the same.
    EXPECT_EQ(itkThresholds(tie), (std::array<int, 2>{74, 76}));
}

// ---- OtsuMultiSeg ----

class OtsuMultiSegTest : public kelHostTest {
protected:
    // The class images stay null when the run did not push its four results, so the thresholds
    // have to be looked at before the images.
    struct Result {
        std::vector<float> thresholds;
        std::array<kelImage::Pointer, 3> classes;
    };
    // The four results of a run through the runner; empty thresholds when it
    // did not push them.
    Result Run(kelImage::Pointer image, kelImage::Pointer mask)
    {
        OtsuMultiSeg alg;
        std::vector<kelVariable> outputs;
        Result r;
        if (!Start(&alg, {kelMakeCube(image), kelMakeCube(mask)}, outputs) || outputs.size() != 4) return r;
        const char* names[4] = {"tre", "ret1", "ret2", "ret3"};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(outputs[size_t(i)].GetName(), names[i]);
        r.thresholds = Floats(outputs[0]);
        for (int c = 0; c < 3; ++c) {
            // Output 0 is the thresholds, so class c is output c + 1.
            kelCube* cube = outputs[size_t(c) + 1].TryData<kelCube>();
            EXPECT_NE(cube, nullptr);
            if (cube) r.classes[size_t(c)] = cube->obj;
        }
        return r;
    }

    // Which class image holds 400 at each voxel: 1, 2 or 3, 0 for none; -1
    // when a voxel is neither 400 nor -400 or two classes claim it.
    static std::vector<int> Membership(const Result& r)
    {
        std::vector<int> member;
        const std::vector<short> a = Voxels(r.classes[0]), b = Voxels(r.classes[1]), c = Voxels(r.classes[2]);
        for (size_t i = 0; i < a.size(); ++i) {
            int in = 0, count = 0;
            const short v[3] = {a[i], b[i], c[i]};
            for (int k = 0; k < 3; ++k) {
                if (v[k] == 400) {
                    in = k + 1;
                    ++count;
                } else if (v[k] != -400) {
                    // Sets the count to 2 so that a foreign value ends in -1 by the same test as a
                    // voxel claimed twice. Further hits can only raise the count, so the mark is
                    // not lost.
                    count = 2;
                }
            }
            member.push_back(count > 1 ? -1 : in);
        }
        return member;
    }
};

TEST_F(OtsuMultiSegTest, ThresholdsAndClasses)
{
    struct Case {
        const char* what;
        kelImage::Pointer image, mask;
        std::vector<float> thresholds;
        std::vector<int> member;
    };
    // With thresholds t0 and t1 a voxel is in class 1 below t0, in class 2 from t0 up to but not
    // including t1, and in class 3 from t1 on. For 0 and 2 the values 0..4 give 2, 2, 3, 3, 3.
    // When both are 0, no value can be at least 0 and also below 0, so class 2 is empty.
    const Case cases[] = {
        // Bins of 0..3 after the second layout: 0 lost its count to the
        // empty bin after it; the pair (0, 2) ends at 0 and 2.
        {"a value equal to t0 is in ret2, one equal to t1 in ret3", Line({0, 1, 2, 3, 4, 9, 3}),
         Line({1, 1, 1, 1, 1, 0, -3}), {0, 2}, {2, 2, 3, 3, 3, 0, 0}},
        {"t1 equal to t0: nothing in ret2", Line({-2, -1, 0, 1, 2}), Ones(5), {0, 0}, {1, 1, 3, 3, 3}},
        {"voxels past a smaller mask are outside every class", Line({0, 1, 2, 3, 4, 4, 4}), Ones(5),
         {0, 2}, {2, 2, 3, 3, 3, 0, 0}},
        {"a larger mask serves its first voxels", Line({0, 1, 2, 3, 4}), Ones(8), {0, 2},
         {2, 2, 3, 3, 3}},
        {"the same through larger buffers", Embedded(Line({0, 1, 2, 3, 4, 4})), Embedded(Ones(5)),
         {0, 2}, {2, 2, 3, 3, 3, 0}},
    };
    for (const Case& c : cases) {
        const Result r = Run(c.image, c.mask);
        EXPECT_EQ(r.thresholds, c.thresholds) << c.what;
        // Membership reads all three images, which are null when the run failed; the failure
        // itself has been recorded by the line above.
        if (r.thresholds.empty()) continue;
        EXPECT_EQ(Membership(r), c.member) << c.what;
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(OtsuMultiSegTest, AgreesWithThePlainForms)
{
    std::mt19937 rng(21);
    for (int k = 0; k < 12; ++k) {
        const std::vector<int> size{4 + int(rng() % 20), 3 + int(rng() % 10), 1 + int(rng() % 4)};
        const int low = std::uniform_int_distribution<int>(-2000, 1000)(rng);
        kelImage::Pointer image = RandomImage(rng, size, low, low + 50 + int(rng() % 700));
        kelImage::Pointer mask = RandomImage(rng, size, -1, 3);

        // The histogram, the second histogram and the search, step by step.
        const auto rows = literal::Rows(*literal::MaskHistogram(image, mask));
        // The second histogram runs over the values that the first one reports, not over those of
        // the image. For the values 0..4 they end at 3, so it has one bin fewer.
        auto second = NewHistogram(int(rows[0].front()), int(rows[0].back()));
        kelHistogram::MeasurementVectorType value(1);
        kelHistogram::IndexType index(1);
        for (size_t i = 0; i < rows[0].size(); ++i) {
            value[0] = int(rows[0][i]);
            second->GetIndex(value, index);
            // SetFrequency replaces the count and does not add to it. For the reported values 0,
            // 0, 1, 2, 3 with counts 1, 0, 1, 1, 2 the second 0 overwrites the 1 with 0. The
            // segmentation has to follow this, or its thresholds differ from the ones expected
            // here.
            second->SetFrequency(second->GetInstanceIdentifier(index), uint32_t(rows[1][i]));
        }
        const std::array<int, 2> t = literal::Otsu(*second);

        const Result r = Run(image, mask);
        ASSERT_EQ(r.thresholds, (std::vector<float>{float(t[0]), float(t[1])})) << "case " << k;
        const std::vector<short> v = Voxels(image), m = Voxels(mask);
        const std::vector<int> member = Membership(r);
        for (size_t i = 0; i < v.size(); ++i) {
            // The mask is asked first, so a voxel outside is in no class whatever its value. Both
            // comparisons are strict, which puts a value equal to a threshold into the class above
            // it.
            const int expected = m[i] <= 0 ? 0 : v[i] < t[0] ? 1 : v[i] < t[1] ? 2 : 3;
            ASSERT_EQ(member[i], expected) << "case " << k << ", voxel " << i;
        }
    }
}

TEST_F(OtsuMultiSegTest, ClassImagesTakeTheImageGeometryButNotItsOrigin)
{
    kelImage::Pointer image = kelTestImage({5, 2, 1}, {0, 1, 2, 3, 4}, {0.5, 2.0, 3.0});
    kelImage::PointType origin;
    origin[0] = 10;
    origin[1] = -20;
    origin[2] = 30;
    image->SetOrigin(origin);
    kelImage::DirectionType direction;
    // Fill clears the entries that are not set below; the matrix then swaps x and y and reverses
    // z.
    direction.Fill(0.0);
    direction[0][1] = 1.0;
    direction[1][0] = 1.0;
    direction[2][2] = -1.0;
    image->SetDirection(direction);
    kelImage::RegionType region = image->GetLargestPossibleRegion();
    region.SetIndex(0, 3);
    image->SetRegions(region);  // the buffer is kept, only the index moves

    // The mask's region starts at 0 and the image's at x = 3. The run still has to pair their
    // voxels by place in the walk and put the class images at the image's own region.
    const Result r = Run(image, kelTestImage({5, 2, 1}, {1}));
    ASSERT_EQ(r.thresholds, (std::vector<float>{0, 2}));
    for (const kelImage::Pointer& c : r.classes) {
        EXPECT_EQ(c->GetLargestPossibleRegion(), region);
        EXPECT_EQ(c->GetBufferedRegion(), region);
        EXPECT_EQ(c->GetSpacing(), image->GetSpacing());
        EXPECT_EQ(c->GetDirection(), direction);
        EXPECT_EQ(c->GetOrigin(), kelImage::PointType(0.0));
    }
}

TEST_F(OtsuMultiSegTest, ResultsOnTheStackFromTheTop)
{
    Stack().Push(kelMakeArray({1}, "below"));
    // The mask is pushed first and the image last, so the image is on top when Run takes its
    // inputs.
    Stack().Push(kelMakeCube(Ones(5), "mask"));
    Stack().Push(kelMakeCube(Line({0, 1, 2, 3, 4}), "image"));
    OtsuMultiSeg alg;
    alg.Run();
    std::vector<std::string> names;
    // The entries are stored from the bottom up, so they are read backwards to list the top first.
    // The thresholds are pushed before the three classes and therefore lie directly above the
    // entry that was there before, at position 1.
    for (auto it = Stack().entries.rbegin(); it != Stack().entries.rend(); ++it) names.push_back(it->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"ret3", "ret2", "ret1", "tre", "below"}));
    EXPECT_EQ(Stack().entries[1].GetType(), kelType::DARR);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(OtsuMultiSegTest, InputsItCannotUseAreNamed)
{
    struct Case {
        kelImage::Pointer image, mask;
        std::vector<std::string> errors;
    };
    // The limit of three applies to the second histogram. The values 5, 6, 7 give three bins that
    // report 5, 5 and 6, and from 5 to 6 there are only two. For -32768 alone both bins report
    // -32767, which leaves one. When the mask is empty two messages are posted, first the
    // histogram's own and then that of the segmentation.
    const Case cases[] = {
        {Line({1, 2, 3}), Line({0}),
         {"no voxel of the image lies inside the mask (no mask value above 0)", "no histogram of the masked voxels"}},
        {Line({5, 6, 7}), Ones(3), {"two thresholds need at least 3 histogram bins; the masked values give 2"}},
        {Line({-32768}), Ones(1), {"two thresholds need at least 3 histogram bins; the masked values give 1"}},
        {nullptr, Line({1}), {"the image cube holds no image"}},
        {Line({1}), nullptr, {"the mask cube holds no image"}},
    };
    for (const Case& c : cases) {
        kelHost::Errors().clear();
        OtsuMultiSeg alg;
        std::vector<kelVariable> outputs;
        EXPECT_FALSE(Start(&alg, {kelMakeCube(c.image), kelMakeCube(c.mask)}, outputs)) << c.errors[0];
        EXPECT_TRUE(outputs.empty());
        EXPECT_EQ(ErrorTexts(), c.errors);
    }

    // Run directly: the two inputs are taken, what lay below stays.
    for (const kelImage::Pointer& image : {Line({5, 6, 7}), kelImage::Pointer()}) {
        // The round before leaves its "below" on the stack, which would make the size 2. The two
        // rounds stop at different points: one image is held but gives too few bins, the other is
        // missing altogether.
        Stack().Clear();
        Stack().Push(kelMakeArray({1}, "below"));
        Stack().Push(kelMakeCube(Ones(3)));
        Stack().Push(kelMakeCube(image));
        OtsuMultiSeg alg;
        alg.Run();
        ASSERT_EQ(Stack().GetSize(), 1);
        EXPECT_EQ(Stack().entries[0].GetName(), "below");
    }
}
