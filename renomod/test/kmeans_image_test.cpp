// KMeansImage: three clusters of the voxel time curves inside a mask.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algorithms.h"
#include "kelTestHost.h"
#include "kmeans_image.h"
#include "parallel.h"
#include "test/kmeans_literal.h"

namespace {

using Curves = std::vector<std::vector<float>>;

// The times count up from 100000, one step per frame: frame 3 gets "100003" and frame 12 gets
// "100012". The extra 0 below ten keeps both the same length.
kelVariable SeriesSet(const std::vector<kelImage::Pointer>& frames)
{
    std::vector<std::string> times;
    for (size_t i = 0; i < frames.size(); ++i)
        times.push_back("1000" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    return kelTestSeriesSet(frames, times);
}

// One image per series: frames[k] holds every voxel's value in series k.
std::vector<kelImage::Pointer> Frames(const std::vector<int>& size, const std::vector<std::vector<short>>& frames)
{
    std::vector<kelImage::Pointer> images;
    for (const auto& values : frames) images.push_back(kelTestImage(size, values));
    return images;
}

// Copies the buffer from its first voxel, not the image's region. For a label image both are the
// same, which the geometry tests below check. The pointer is read at once, so callers first assert
// that the run returned an image.
std::vector<short> Voxels(const kelImage* image)
{
    const short* p = image->GetBufferPointer();
    return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
}

// The records' curves hold 16-bit values, as the run's do.
CurveTable Table(const std::vector<Pixel2TDC*>& records, int n)
{
    // One row per record, in record order, so that row r and records[r] name the same curve in the
    // comparisons of labels. The values were read from images of short or made as whole numbers in
    // that range, so the cast loses nothing.
    CurveTable table(records.size(), n);
    for (size_t r = 0; r < records.size(); ++r)
        for (int k = 0; k < n; ++k) table.At(r, k) = static_cast<int16_t>(records[r]->value[k]);
    return table;
}

CurveTable Table(const Curves& curves)
{
    // The length of the first curve sets the width of the table, so the list must hold at least
    // one curve and the others must not be longer.
    CurveTable table(curves.size(), static_cast<int>(curves[0].size()));
    for (size_t r = 0; r < curves.size(); ++r)
        for (size_t k = 0; k < curves[r].size(); ++k)
            table.At(r, static_cast<int>(k)) = static_cast<int16_t>(curves[r][k]);
    return table;
}

// Cluster - 1 of every record, from the plain form's lists.
std::vector<uint8_t> LabelsOf(const kmeansliteral::Clustering& c, const std::vector<Pixel2TDC*>& records)
{
    // The lists of the plain form hold pointers to records and no row numbers, so the pointers are
    // mapped back to rows first. A record that no list holds keeps the 9, which equals none of the
    // labels 0, 1 and 2 and so makes the comparison fail. A pointer that is not in the records
    // makes at() throw.
    std::map<const Pixel2TDC*, size_t> at;
    for (size_t r = 0; r < records.size(); ++r) at[records[r]] = r;
    std::vector<uint8_t> labels(records.size(), 9);
    for (uint8_t j = 0; j < 3; ++j)
        for (const Pixel2TDC* r : c.cluster[j]) labels[at.at(r)] = j;
    return labels;
}

}  // namespace

class KMeansImageTest : public kelHostTest {
protected:
    // The thread count outlives a test. gtest calls TearDown even when a failed ASSERT has left
    // the test body early, so a count of 4 set inside a loop is not carried into the next test.
    void TearDown() override
    {
        SetComputeThreads(0);
        kelHostTest::TearDown();
    }

    // "ret" of a run through the runner; null when it pushed nothing.
    kelImage::Pointer Labels(const std::vector<kelImage::Pointer>& frames, kelImage::Pointer mask)
    {
        return Labels(SeriesSet(frames), kelMakeCube(mask));
    }
    // The inputs are the series set first and the mask second. A run that fails must leave no
    // outputs, and the null result tells the caller so. The checks are EXPECT and not ASSERT
    // because an ASSERT needs a function that returns void.
    kelImage::Pointer Labels(const kelVariable& set, const kelVariable& mask)
    {
        KMeansImage run;
        std::vector<kelVariable> outputs;
        const bool ok = Start(&run, {set, mask}, outputs);
        if (!ok) {
            EXPECT_TRUE(outputs.empty());
            return nullptr;
        }
        EXPECT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].GetName(), "ret");
        EXPECT_EQ(outputs[0].GetType(), kelType::CUBE);
        kelCube* cube = outputs[0].TryData<kelCube>();
        return cube ? cube->obj : nullptr;
    }
};

// With N records the seeds are records 0, N / 2 and N - 1. Three records are thus a seed each and
// get 0, 200 and 400 in walk order. With four, the seeds are records 0, 2 and 3; record 1 is all
// zeros, its three distances are NaN, both comparisons with <= fail, and it falls through to
// cluster 3. There the mean becomes (0.5, 0.5), which has the direction of the seed (1, 1), so the
// centroid still does not move.
TEST_F(KMeansImageTest, TheWorkedClusterings)
{
    struct Case {
        const char* what;
        std::vector<short> mask, s0, s1, labels;
        Curves curves;
    };
    const Case cases[] = {
        {"one record per seed", {1, 0, 1, 1, 0}, {1, 7, 0, 1, 9}, {0, 7, 1, 1, 9}, {0, -200, 200, 400, -200},
         {{1, 0}, {0, 1}, {1, 1}}},
        {"an all-zero curve joins cluster 3", {1, 1, 1, 1}, {1, 0, 0, 1}, {0, 0, 1, 1}, {0, 400, 200, 400},
         {{1, 0}, {0, 0}, {0, 1}, {1, 1}}},
    };
    for (const Case& c : cases) {
        const std::vector<int> size{static_cast<int>(c.mask.size()), 1, 1};
        kelImage::Pointer ret = Labels(Frames(size, {c.s0, c.s1}), kelTestImage(size, c.mask));
        ASSERT_TRUE(ret) << c.what << ": " << testing::PrintToString(ErrorTexts());
        EXPECT_EQ(Voxels(ret), c.labels) << c.what;
        // The image run gives back labels only, so the same curves go straight into ClusterCurves
        // to see the iteration count. The curves are listed by hand and must match the masked
        // voxels of s0 and s1 in walk order.
        const KMeansOutcome outcome = ClusterCurves(Table(c.curves));
        EXPECT_EQ(outcome.failure, KMeansOutcome::kNone) << c.what;
        EXPECT_EQ(outcome.iterations, 1) << c.what << ": every move is 0";
    }
    EXPECT_TRUE(Errors().empty());
}

// The distance is 1 minus the cosine, so it runs from 0 for the same direction through 1 for a
// right angle to 2 for the opposite one: (2, 0) against (1, 0) is 1 - 2 / (2 * 1) = 0. A curve of
// zeros, or one of no samples, gives 0 / 0.
TEST(CosineDistanceTest, ScaleDoesNotCountSignAndOrthogonalityDo)
{
    const float one0[] = {1, 0}, two0[] = {2, 0}, minus[] = {-1, 0}, up[] = {0, 1}, zero[] = {0, 0};
    EXPECT_EQ(CosineDistance(two0, one0, 2), 0.0f);
    EXPECT_EQ(CosineDistance(minus, one0, 2), 2.0f);
    EXPECT_EQ(CosineDistance(up, one0, 2), 1.0f);
    // NaN is unequal even to itself, so EXPECT_EQ could not test for it. The value matters to the
    // clustering: a NaN fails each <=, which sends a record to cluster 3 and keeps a centroid from
    // ever counting as settled.
    EXPECT_TRUE(std::isnan(CosineDistance(zero, one0, 2)));
    EXPECT_TRUE(std::isnan(CosineDistance(one0, zero, 2)));
    EXPECT_TRUE(std::isnan(CosineDistance(one0, one0, 0)));
}

TEST(CosineDistanceTest, EverySumIsStoredAsAFloatAfterEachStep)
{
    // Sums kept in double, or products rounded to float, give 0.232337877 or
    // 0.232337952 here.
    const float a[] = {28746, -27069, 7671}, b[] = {18821, -10440, -10671};
    // The comparison is exact, since a last-bit difference in a distance can turn a tie and move a
    // record to another cluster. The first product, 28746 * 18821 = 541028466, already needs
    // rounding: floats of that size are 64 apart, so the sum is stored as 541028480.
    EXPECT_EQ(CosineDistance(a, b, 3), 0.232337892f);
}

// The order of the members is part of the result. Starting from 16777216, adding 1 twice changes
// nothing, and 16777216 / 3 rounds to 5592405.5. Starting from the ones gives 2, then 16777218,
// and a third of that is exactly 5592406. Code that sums in another order or in parallel parts
// would therefore give other means.
TEST(ClusterMeanTest, SumsInMemberOrderAsFloats)
{
    struct Case {
        const char* what;
        Curves members;
        std::vector<float> mean;
    };
    const Case cases[] = {
        // 16777216 + 1 is 16777216 again as a float; a double sum would give 5592406.
        {"each step rounds to float", {{16777216}, {1}, {1}}, {5592405.5f}},
        {"the same members the other way round", {{1}, {1}, {16777216}}, {5592406.0f}},
        {"a single member is its curve", {{0.1f, -3, 7}}, {0.1f, -3, 7}},
        {"two members", {{1, 0}, {0, -3}}, {0.5f, -1.5f}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<float>> storage;
        // The list owns the blocks of its records and frees them at the end of each case, so no
        // pointer to a record may be kept longer than this object.
        kmeansliteral::Records records;
        for (const auto& curve : c.members) {
            Pixel2TDC* r = records.Add(static_cast<int>(curve.size()));
            std::copy(curve.begin(), curve.end(), r->value);
        }
        // The output starts at -1, which is in none of the expected means, so an element that
        // ClusterMean did not write shows up.
        std::vector<float> out(c.mean.size(), -1);
        ClusterMean(records.list, out.data(), static_cast<int>(out.size()));
        EXPECT_EQ(out, c.mean) << c.what;
    }
    // An empty cluster must give NaN and not leave the old contents, here 1, in place. The
    // clustering relies on this to notice that a cluster has lost its last record.
    std::vector<Pixel2TDC*> none;
    float out[2] = {1, 1};
    ClusterMean(none, out, 2);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1])) << "the mean of no member is 0/0";
}

TEST_F(KMeansImageTest, TiesGoToTheLowerCluster)
{
    // Records 0..9 (1, 0); 10 (1, 1), as near to (1, 0) as to (0, 1); 11..20
    // (0, 1); 21 (-1, 1), as near to (0, 1) as to (-1, 0); 22 (-1, 0). The
    // seeds are records 0, 11 and 22, and the ties barely move the means.
    std::vector<short> s0(23), s1(23);
    // N is 23, so the middle seed is record 23 / 2 = 11, the first of the (0, 1) records. Moving
    // the limits of these ranges moves the seeds as well.
    for (int i = 0; i < 23; ++i) {
        s0[i] = i < 11 ? 1 : i < 21 ? 0 : -1;
        s1[i] = i < 10 ? 0 : i < 22 ? 1 : 0;
    }
    kelImage::Pointer ret = Labels(Frames({23, 1, 1}, {s0, s1}), kelTestImage({23, 1, 1}, {1}));
    ASSERT_TRUE(ret) << testing::PrintToString(ErrorTexts());
    // Record 10 pulls the mean of cluster 1 to (1, 1/11). Its cosine to the seed (1, 0) is about
    // 0.9959, a move of 0.0041 and under the limit of 0.01. Cluster 2 moves by the same amount and
    // cluster 3 not at all, so the first assignment, with its ties, is the final one.
    std::vector<short> expected(23, 200);
    for (int i = 0; i < 11; ++i) expected[i] = 0;
    expected[22] = 400;
    EXPECT_EQ(Voxels(ret), expected);
}

TEST_F(KMeansImageTest, OnlyMaskVoxelsAboveZeroAndSeriesValuesWithTheirSign)
{
    // Records (1, 0), (-1, 0), (0, 1); without their sign the first two would
    // tie and leave cluster 2 empty. Mask values 0 and below are outside,
    // whatever the series hold there.
    const std::vector<short> mask{0, 1, -1, 1, -32768, 32767, 0};
    // The three voxels inside are 1, 3 and 5, and each is a seed. Their neighbours hold other
    // values in both series, so taking a voxel outside the mask, or pairing the series one place
    // off, would change the labels.
    kelImage::Pointer ret = Labels(Frames({7, 1, 1}, {{5, 1, 3, -1, -7, 0, 9}, {5, 0, 3, 0, 8, 1, -9}}),
                                   kelTestImage({7, 1, 1}, mask));
    ASSERT_TRUE(ret) << testing::PrintToString(ErrorTexts());
    EXPECT_EQ(Voxels(ret), (std::vector<short>{-200, 0, -200, 200, -200, 400, -200}));
}

TEST_F(KMeansImageTest, TheLabelImageHasTheMasksGeometryAndOriginZero)
{
    kelImage::Pointer mask = kelTestImage({3, 1, 1}, {1}, {0.5, 2, 3});
    // Only the start of the region moves, to (2, -3, 4); the size stays 3 by 1 by 1. SetRegions
    // does not touch the voxels, so the mask values set above remain valid.
    kelImage::RegionType region = mask->GetLargestPossibleRegion();
    region.SetIndex(0, 2);
    region.SetIndex(1, -3);
    region.SetIndex(2, 4);
    mask->SetRegions(region);
    kelImage::DirectionType direction;
    // Entries that are not set below must be zero. The matrix swaps x and y and turns z round; its
    // determinant is 1, so ITK accepts it, while it still differs from the identity that a new
    // image starts with.
    direction.Fill(0);
    direction[0][1] = direction[1][0] = 1;
    direction[2][2] = -1;
    mask->SetDirection(direction);
    // An origin other than zero is needed here, or the check below could not tell an origin left
    // at zero from one copied from the mask.
    const double origin[] = {10, -5, 7};
    mask->SetOrigin(origin);

    // The series' own regions start at 0: a record takes the series voxel at
    // its place in the walk.
    kelImage::Pointer ret = Labels(Frames({3, 1, 1}, {{1, 0, 1}, {0, 1, 1}}), mask);
    ASSERT_TRUE(ret) << testing::PrintToString(ErrorTexts());
    EXPECT_EQ(ret->GetLargestPossibleRegion(), region);
    EXPECT_EQ(ret->GetBufferedRegion(), region);
    EXPECT_EQ(ret->GetDirection(), direction);
    EXPECT_EQ(ret->GetSpacing(), mask->GetSpacing());
    EXPECT_EQ(ret->GetOrigin(), kelImage::PointType(0.0));
    EXPECT_EQ(Voxels(ret), (std::vector<short>{0, 200, 400}));
    // GetPixel takes an index in the image's own coordinates. The last voxel is at (4, -3, 4), not
    // at (2, 0, 0), so this fails if the labels were written for a region that starts at 0.
    kelImage::IndexType last = region.GetIndex();
    last[0] += 2;
    EXPECT_EQ(ret->GetPixel(last), 400);
}

namespace {

// Failure messages print the number of the enumerator, so "values 4" means kArc. A new kind put in
// the middle shifts these numbers.
enum class Values { kFullRange, kLarge, kShapes, kScaled, kArc };

struct Study {
    std::vector<kelImage::Pointer> frames;
    kelImage::Pointer mask;
};

// Random mask (about half of it above 0, the rest 0 or negative; with `ball`
// only an ellipsoid inside is above 0, in long runs) and frames.
// kFullRange: any 16-bit values; kLarge: values near the top of the range,
// whose sums over a cluster round at almost every step; kShapes: three curve
// shapes with factors and noise; kScaled: the shapes times whole factors, so
// that curves differ only by a factor; kArc: curves spread over most of a
// half circle in the plane of two shapes, the seeds close together at one
// end, so that the centroids take many iterations to spread.
Study RandomStudy(std::mt19937& rng, const std::vector<int>& size, int series, Values values, bool ball = false)
{
    const size_t voxels = size_t(size[0]) * size_t(size[1]) * size_t(size[2]);
    std::uniform_int_distribution<int> full(-32768, 32767), large(20000, 32767), factor(1, 40), noise(-30, 30),
        pick(0, 3);
    std::uniform_real_distribution<double> angle(0, 0.9 * M_PI);
    std::vector<short> mask(voxels);
    // Holds the buffer positions of the mask voxels above 0 in rising order. This is the order in
    // which the walk makes its records, so the front, the middle and the back are the three seeds.
    std::vector<size_t> records;
    for (size_t v = 0; v < voxels; ++v) {
        // x runs fastest, then y, then z. Each coordinate is scaled to run from -0.5 up to just
        // below 0.5, so the limit of 0.2 on the sum of squares gives half axes of about 0.447 of
        // the sides and keeps the ellipsoid clear of the borders of larger images.
        const size_t sx = size_t(size[0]), sy = size_t(size[1]);
        const double x = double(v % sx) / size[0] - 0.5, y = double(v / sx % sy) / size[1] - 0.5,
                     z = double(v / sx / sy) / size[2] - 0.5;
        const bool inside = ball ? x * x + y * y + z * z < 0.2 : pick(rng) < 2;
        mask[v] = static_cast<short>(inside ? factor(rng) : pick(rng) == 0 ? 0 : -factor(rng));
        if (mask[v] > 0) records.push_back(v);
    }
    // t runs from 0 to 1 over the series; the max() avoids 0 / 0 when there is a single series.
    // Shape 0 falls from 100 to about 5, shape 1 rises from 0 to its peak of 100 at t = 1/3 and
    // falls again, and shape 2 climbs from 20 to 100.
    auto shape = [&](int s, int k) {
        const double t = double(k) / std::max(1, series - 1);
        return s == 0 ? 100 * std::exp(-3 * t) : s == 1 ? 100 * t * std::exp(1 - 3 * t) * 3 : 20 + 80 * t;
    };
    std::vector<double> theta(voxels);
    for (double& t : theta) t = angle(rng);
    // Overrides the angles of the seeds with 0, 0.01 and 0.02, while other records reach up to 0.9
    // pi. The angles were drawn for all voxels beforehand, so this uses up no random numbers.
    if (!records.empty()) {
        theta[records.front()] = 0.0;
        theta[records[records.size() / 2]] = 0.01;
        theta[records.back()] = 0.02;
    }
    std::vector<std::vector<short>> frames(static_cast<size_t>(series), std::vector<short>(voxels));
    for (size_t v = 0; v < voxels; ++v) {
        // pick gives 0 to 3, and 3 folds onto 0, so about half of the voxels take shape 0 and a
        // quarter each take shapes 1 and 2.
        const int s = pick(rng) % 3, f = factor(rng);
        for (int k = 0; k < series; ++k) {
            double value = 0;
            switch (values) {
            case Values::kFullRange: value = full(rng); break;
            case Values::kLarge: value = large(rng); break;
            case Values::kShapes: value = f * shape(s, k) / 4 + noise(rng); break;
            // The shape is rounded before the factor is applied, so the products are whole numbers
            // and the cast below cuts nothing off. A sample of 100 becomes 10, and a factor of 7
            // makes it 70. Rounding afterwards would leave curves that are only roughly
            // proportional, and the equal distances would be gone.
            case Values::kScaled: value = f * std::round(shape(s, k) / 10); break;
            case Values::kArc:
                value = f * 5 * (std::cos(theta[v]) * (shape(0, k) - 40) + std::sin(theta[v]) * (shape(2, k) - 60)) +
                        noise(rng);
                break;
            }
            // The value is held to the 16-bit range before the cast, because converting a double
            // outside the range of short is undefined.
            frames[static_cast<size_t>(k)][v] = static_cast<short>(std::max(-32768.0, std::min(32767.0, value)));
        }
    }
    return {Frames(size, frames), kelTestImage(size, mask)};
}

}  // namespace

// Four results are held against each other: the plain form on records, ClusterCurves with the
// plain loop, ClusterCurves with its default options, and the labels of the whole run on images.
// Means are compared for equality, not closeness, because one different rounding could change a
// later assignment.
TEST_F(KMeansImageTest, TheRunGivesThePlainFormsLabelsMeansAndIterations)
{
    struct Case {
        std::vector<int> size;
        int series;
        Values values;
        bool ball;
    };
    // Large enough tables run in several chunks of records, of samples and
    // of the mask (65536 voxels); long curves of large values bring many
    // records near the margin of the float dot products.
    const Case cases[] = {
        {{6, 5, 4}, 1, Values::kFullRange, false},   {{6, 5, 4}, 2, Values::kScaled, false},
        {{17, 13, 5}, 2, Values::kFullRange, false}, {{17, 13, 5}, 7, Values::kShapes, false},
        {{17, 13, 5}, 5, Values::kScaled, false},    {{33, 31, 9}, 12, Values::kScaled, false},
        {{40, 40, 12}, 30, Values::kShapes, false},  {{40, 40, 12}, 30, Values::kFullRange, false},
        {{9, 7, 5}, 2, Values::kArc, false},         {{30, 20, 10}, 3, Values::kArc, false},
        {{40, 40, 12}, 30, Values::kArc, true},      {{40, 40, 12}, 9, Values::kLarge, false},
        {{64, 50, 8}, 30, Values::kLarge, true},     {{70, 40, 30}, 3, Values::kArc, true},
        {{30, 30, 12}, 120, Values::kLarge, false},
    };
    // One generator feeds all 45 studies in turn. Adding, removing or reordering a case therefore
    // changes each study after it, and with it which of them settle.
    std::mt19937 rng(2024);
    int settled = 0, failed = 0;
    for (const Case& c : cases)
        for (int repeat = 0; repeat < 3; ++repeat) {
            const Study study = RandomStudy(rng, c.size, c.series, c.values, c.ball);
            const std::string what = testing::PrintToString(c.size) + " x " + std::to_string(c.series) + " values " +
                                     std::to_string(int(c.values)) + (c.ball ? " ball" : "") + " repeat " +
                                     std::to_string(repeat);
            // The clusters of the plain form point into these records, so they must stay alive
            // until LabelsOf and LabelImage are done with them.
            kmeansliteral::Records records;
            kmeansliteral::Walk(study.frames, study.mask, records);
            const CurveTable table = Table(records.list, c.series);

            // The plain loop runs first because its outcome decides how long the plain form may go
            // on. After a failure at iteration 4, for example, the cap is 7, enough to show that
            // the plain form has not settled there either.
            KMeansOptions plainLoop;
            plainLoop.vectorLanes = false;
            const KMeansOutcome plain = ClusterCurves(table, plainLoop);

            // A failure is an undefined centroid: the plain form never ends then.
            const int cap = plain.failure == KMeansOutcome::kNone ? kKMeansMaxIterations : plain.iterations + 3;
            const kmeansliteral::Clustering literal = kmeansliteral::Cluster(records.list, cap);
            ASSERT_EQ(literal.settled, plain.failure == KMeansOutcome::kNone) << what;
            if (literal.settled) {
                ++settled;
                EXPECT_EQ(plain.iterations, literal.iterations) << what;
                EXPECT_EQ(plain.labels, LabelsOf(literal, records.list)) << what;
                EXPECT_EQ(plain.means, literal.means) << what;
            } else {
                ++failed;
            }

            const kelImage::Pointer expected =
                literal.settled ? kmeansliteral::LabelImage(literal, study.mask) : nullptr;
            // The results must not depend on how the work is split, so one thread and four threads
            // have to give the same bits.
            for (int threads : {1, 4}) {
                SetComputeThreads(threads);
                const std::string where = what + " on " + std::to_string(threads) + " threads";
                const KMeansOutcome fast = ClusterCurves(table);
                EXPECT_EQ(fast.failure, plain.failure) << where;
                EXPECT_EQ(fast.iterations, plain.iterations) << where;
                EXPECT_EQ(fast.labels, plain.labels) << where;
                EXPECT_EQ(fast.means, plain.means) << where;

                // A failed run leaves its message in the shared list. Without this, the second
                // thread count of a failing study would find two errors where one is expected.
                kelHost::Errors().clear();
                kelImage::Pointer ret = Labels(study.frames, study.mask);
                if (expected) {
                    ASSERT_TRUE(ret) << where << ": " << testing::PrintToString(ErrorTexts());
                    EXPECT_EQ(Voxels(ret), Voxels(expected)) << where;
                } else {
                    EXPECT_FALSE(ret) << where;
                    EXPECT_EQ(Errors().size(), 1u) << where;
                }
            }
        }
    // Guards the test itself: if nearly all studies failed, the comparisons of labels and means
    // above would hardly run.
    EXPECT_GE(settled, 16) << "the random studies should mostly cluster (" << failed << " did not)";
}

TEST_F(KMeansImageTest, RegionsThatAreNotTheirBufferAreWalkedInPlace)
{
    // The mask's region is a corner of its buffer; each series' region has
    // another shape and start, but as many voxels or more.
    std::mt19937 rng(5);
    const Study study = RandomStudy(rng, {12, 10, 6}, 6, Values::kShapes);
    // The region starts at (2, 1, 1) and has 7 * 6 * 4 = 168 voxels. Only the largest possible
    // region is changed, so the buffer still holds all 12 * 10 * 6.
    kelImage::RegionType inner;
    inner.SetIndex(0, 2);
    inner.SetIndex(1, 1);
    inner.SetIndex(2, 1);
    inner.SetSize(0, 7);
    inner.SetSize(1, 6);
    inner.SetSize(2, 4);
    study.mask->SetLargestPossibleRegion(inner);
    // Series k starts at x = k and is 12 - k wide, so the smallest, k = 5, still has 7 * 10 * 6 =
    // 420 voxels for the 168 of the mask. Voxels pair by their place in the walk: the first mask
    // voxel, (2, 1, 1), goes with (k, 0, 0) of series k.
    for (size_t k = 0; k < study.frames.size(); ++k) {
        kelImage::RegionType r;
        r.SetIndex(0, static_cast<long>(k));
        r.SetSize(0, 12 - k);
        r.SetSize(1, 10);
        r.SetSize(2, 6);
        study.frames[k]->SetLargestPossibleRegion(r);
    }
    int iterations = 0;
    const kelImage::Pointer expected = kmeansliteral::Run(study.frames, study.mask, kKMeansMaxIterations, &iterations);
    ASSERT_TRUE(expected);
    kelImage::Pointer ret = Labels(study.frames, study.mask);
    ASSERT_TRUE(ret) << testing::PrintToString(ErrorTexts());
    EXPECT_EQ(ret->GetLargestPossibleRegion(), inner);
    // Both buffers are compared whole, so the label image must have allocated the inner region
    // only and not the larger buffer of the mask.
    EXPECT_EQ(Voxels(ret), Voxels(expected));
}

TEST_F(KMeansImageTest, InputsThatCannotBeClusteredPostAnErrorAndPushNothing)
{
    const std::vector<int> four{4, 1, 1};
    auto two = [&](std::vector<short> s0, std::vector<short> s1) { return SeriesSet(Frames(four, {s0, s1})); };
    kelSeriesSet withoutImage;
    withoutImage.push_back(kelHost::MakeSeries(kelTestImage(four, {1}), kelTime("100000")));
    withoutImage.push_back(kelHost::MakeSeries(kelImage::Pointer(), kelTime("100001")));
    struct Case {
        const char* what;
        kelVariable set, mask;
        std::string error;
    };
    // The minimum of three voxels follows from the seeds: with N = 2 they would be records 0, 1
    // and 1. When all curves are equal, each distance ties, cluster 1 takes all records, and
    // clusters 2 and 3 are both empty; the message names the first of them.
    const Case cases[] = {
        {"no series", SeriesSet({}), kelMakeCube(kelTestImage(four, {1})), "the series set holds no series"},
        {"a series without an image", kelMakeSeriesSet(withoutImage), kelMakeCube(kelTestImage(four, {1})),
         "series 1 holds no image"},
        {"a series smaller than the mask", SeriesSet({kelTestImage(four, {1}), kelTestImage({3, 1, 1}, {1})}),
         kelMakeCube(kelTestImage(four, {1})), "series 1 holds 3 voxels, fewer than the mask's region 4"},
        {"a mask without an image", two({1}, {1}), kelMakeCube(nullptr), "the mask holds no image"},
        {"no voxel above 0", two({1}, {1}), kelMakeCube(kelTestImage(four, {0, -1})),
         "the mask has 0 voxels above 0; three clusters need at least 3"},
        {"one voxel", two({1}, {1}), kelMakeCube(kelTestImage(four, {0, 1, 0, 0})),
         "the mask has 1 voxel above 0; three clusters need at least 3"},
        {"two voxels", two({1, 2, 3, 4}, {1}), kelMakeCube(kelTestImage(four, {1, 0, 0, 5})),
         "the mask has 2 voxels above 0; three clusters need at least 3"},
        {"a seed of zeros", two({1, 0, 7, 0}, {0, 1, 7, 0}), kelMakeCube(kelTestImage(four, {1, 1, 0, 1})),
         "the seed of cluster 3, voxel (3, 0, 0), has a curve of zeros only: no distance to it is defined"},
        {"equal curves tie into cluster 1", two({1}, {0}), kelMakeCube(kelTestImage({3, 1, 1}, {1})),
         "cluster 2 holds no voxel after iteration 1: its mean is undefined"},
        // Records (1, 0), (0, 0), (0, 1), (0, 1), (1, 0): the last seed ties
        // into cluster 1, and only the all-zero curve is left for cluster 3.
        {"a mean of zeros", SeriesSet(Frames({5, 1, 1}, {{1, 0, 0, 0, 1}, {0, 0, 1, 1, 0}})),
         kelMakeCube(kelTestImage({5, 1, 1}, {1})),
         "the mean curve of cluster 3 is all zeros after iteration 1: no distance to it is defined"},
    };
    for (const Case& c : cases) {
        kelHost::Errors().clear();
        EXPECT_FALSE(Labels(c.set, c.mask)) << c.what;
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{c.error}) << c.what;
        // Neither the inputs nor a partial result may stay on the stack after a failure.
        EXPECT_EQ(Stack().GetSize(), 0) << c.what;
    }
}

TEST(ClusterCurvesTest, StopsAtTheBound)
{
    // The arc needs several iterations; one fewer is not enough.
    std::mt19937 rng(11);
    const Study study = RandomStudy(rng, {30, 20, 10}, 3, Values::kArc);
    kmeansliteral::Records records;
    kmeansliteral::Walk(study.frames, study.mask, records);
    const CurveTable table = Table(records.list, 3);
    // The free run finds the number of iterations needed. More than two are asked for, so that one
    // fewer still leaves a run that has really moved its centroids.
    const KMeansOutcome free = ClusterCurves(table);
    ASSERT_EQ(free.failure, KMeansOutcome::kNone);
    ASSERT_GT(free.iterations, 2);
    KMeansOptions bound;
    // The bound is inclusive: a run that settles in exactly this many iterations counts as
    // settled. With one fewer it reports kUnsettled, the iterations it did, and no labels instead
    // of provisional ones.
    bound.maxIterations = free.iterations;
    EXPECT_EQ(ClusterCurves(table, bound).labels, free.labels);
    bound.maxIterations = free.iterations - 1;
    const KMeansOutcome stopped = ClusterCurves(table, bound);
    EXPECT_EQ(stopped.failure, KMeansOutcome::kUnsettled);
    EXPECT_EQ(stopped.iterations, free.iterations - 1);
    EXPECT_TRUE(stopped.labels.empty());
}

TEST(ClusterCurvesTest, CurvesTooLongForTheFloatDotsTakeTheStepRoundedDistances)
{
    // Beyond 65536 samples the float dot products' margin is not made for
    // them: every record takes the step-rounded distances. The curves spread
    // over a half circle in the plane of two shapes, the seeds close together
    // at one end, as in the arc of the random studies.
    const int n = 65537, N = 45;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(-30, 30), factor(1, 9);
    std::uniform_real_distribution<double> angle(0, 0.9 * M_PI);
    kmeansliteral::Records records;
    for (int r = 0; r < N; ++r) {
        Pixel2TDC* record = records.Add(n);
        // With N = 45 the seeds are records 0, 22 and 44, the same three places that the
        // clustering picks. The expression has to change together with the choice of seeds.
        const double theta = r == 0 ? 0.0 : r == N / 2 ? 0.01 : r == N - 1 ? 0.02 : angle(rng);
        const int f = factor(rng);
        for (int k = 0; k < n; ++k) {
            const double t = double(k) / (n - 1);
            const double v = std::cos(theta) * (100 * std::exp(-3 * t) - 40) + std::sin(theta) * (80 * t - 40);
            // The factor is at most 9, which keeps the values within about 3300 either way, so the
            // 16-bit cast in Table keeps them as they are.
            record->value[k] = static_cast<float>(std::lround(f * 5 * v) + noise(rng));
        }
    }
    const CurveTable table = Table(records.list, n);
    const kmeansliteral::Clustering literal = kmeansliteral::Cluster(records.list, kKMeansMaxIterations);
    ASSERT_TRUE(literal.settled);
    EXPECT_GT(literal.iterations, 2);
    KMeansOptions plainLoop;
    plainLoop.vectorLanes = false;
    for (const bool vectorLanes : {false, true})
        for (int threads : {1, 4}) {
            SetComputeThreads(threads);
            const KMeansOutcome outcome = ClusterCurves(table, vectorLanes ? KMeansOptions{} : plainLoop);
            const std::string where = (vectorLanes ? "vector lanes on " : "plain loop on ") + std::to_string(threads);
            EXPECT_EQ(outcome.failure, KMeansOutcome::kNone) << where;
            EXPECT_EQ(outcome.iterations, literal.iterations) << where;
            EXPECT_EQ(outcome.labels, LabelsOf(literal, records.list)) << where;
            EXPECT_EQ(outcome.means, literal.means) << where;
        }
    // This test has no fixture whose TearDown would put the thread count back, so it does so
    // itself.
    SetComputeThreads(0);
}
