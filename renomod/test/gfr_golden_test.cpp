// Golden figures: inputs that no float holds exactly, and the float results
// they must give to the last bit. The expected values are the output of
// golden_gfr.py (beside this file), an independent double-precision reading of
// the computation; rerun it after changing an input.
//
// The GFR inputs are not arbitrary: the kidney values of samples 1 to 6 and
// the regression's HCT were searched until the results checked below change
// when the compiler fuses a product into the difference or sum that follows
// it (the script prints the fused figures). A fused multiply-add in the Cramer
// or least-squares steps, a float intermediate or another order of operations
// therefore fails these tests. GFRPlot has no step where fusing could change a
// figure; its figures pin the precision of the mean curve, of V and of the
// integral.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms.h"
#include "kelTestHost.h"
#include "time_density_plugin.h"

namespace {

uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

::testing::AssertionResult SameFloat(float actual, float expected)
{
    if (Bits(actual) == Bits(expected)) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << std::setprecision(9) << actual << " (0x" << std::hex << Bits(actual) << ") instead of " << std::dec
         << expected << " (0x" << std::hex << Bits(expected) << ")";
    return ::testing::AssertionFailure() << text.str();
}

float Value(kelVariable& v) { return (*v.TryData<kelNumber>())(); }

const std::vector<float> kBlood = {12.7f, 131.3f, 97.9f, 78.4f, 66.2f, 58.9f, 54.1f, 51.3f};
const std::vector<float> kKidney = {103.1f, 614.25f, 864.43f, 995.74f, 1156.94f, 1342.81f, 1381.45f, 1497.3f};

class GFRGoldenTest : public kelHostTest {
protected:
    void SetUp() override
    {
        kelHostTest::SetUp();
        Answer("Time", {0, 3.1, 6.4, 9.8, 13.3, 17.6, 21.2, 26.0});
        Answer("PixelSize", {0.7, 0.7, 1.3});
        Answer("HCT", {0.41});
    }

    std::vector<kelVariable> Run(kelAlgorithm& alg, int t1, int t2)
    {
        Answer("T1", {static_cast<double>(t1)});
        Answer("T2", {static_cast<double>(t2)});
        std::vector<kelImage::Pointer> images;
        std::vector<std::string> times;
        for (int i = 0; i < 8; ++i) {
            images.push_back(kelTestImage({1, 1, 1}, {0}));
            times.push_back("1000" + std::to_string(10 + i));
        }
        std::vector<kelVariable> out;
        EXPECT_TRUE(Start(&alg, {kelTestSeriesSet(images, times), kelMakeArray(kBlood), kelMakeArray(kKidney)}, out));
        return out;
    }
};

TEST_F(GFRGoldenTest, TwoPointSolution)
{
    // Samples 3 and 4 carry the figure a fused product changes in "Vol",
    // samples 5 and 6 the one in "GFR".
    struct Case {
        int t1, t2;
        float gfr, vol;
    };
    for (const Case& c : {Case{3, 4, 0.0237348173f, 1.40955687f}, Case{5, 6, 0.0154456515f, 6.81636333f}}) {
        SCOPED_TRACE("T1 " + std::to_string(c.t1) + ", T2 " + std::to_string(c.t2));
        GFRCalculator alg;
        std::vector<kelVariable> out = Run(alg, c.t1, c.t2);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_TRUE(SameFloat(Value(out[0]), c.gfr)) << "GFR";
        EXPECT_TRUE(SameFloat(Value(out[1]), c.vol)) << "Vol";
    }
}

TEST_F(GFRGoldenTest, RegressionOverSixSamples)
{
    Answer("HCT", {0.386});
    RegGFRCalculator alg;
    std::vector<kelVariable> out = Run(alg, 1, 6);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(SameFloat(Value(out[0]), 0.0230751056f)) << "GFR";
}


class GFRPlotGoldenTest : public kelHostTest {
protected:
    void SetUp() override
    {
        kelHostTest::SetUp();
        LoadTimeDensity();
    }
};

TEST_F(GFRPlotGoldenTest, FiveTimePoints)
{
    // Six voxels a frame: the cortex is the first three, so its means are
    // thirds; the kidney is all six.
    const std::vector<std::vector<short>> frames = {{1, 1, 2, 7001, 7002, 7003},
                                                    {2, 3, 3, 15001, 14999, 14003},
                                                    {4, 4, 5, 23011, 22987, 24003},
                                                    {5, 6, 6, 30001, 29999, 29003},
                                                    {5, 5, 6, 28001, 27999, 28003}};
    std::vector<kelImage::Pointer> images;
    for (const std::vector<short>& f : frames) images.push_back(kelTestImage({3, 2, 1}, f));
    kelVariable set = kelTestSeriesSet(images, {"100000", "100003", "100006", "100010", "100014"});
    kelVariable kidney = kelMakeCube(kelTestImage({3, 2, 1}, {1}), "kidney");
    kelVariable cortex = kelMakeCube(kelTestImage({3, 2, 1}, {1, 1, 1, 0, 0, 0}), "cortex");
    Answer("Time", {0, 3.1, 6.4, 10.9, 14.3});  // steps cut to 3, 3, 4, 3

    GFRPlot plot;
    std::vector<kelVariable> out;
    ASSERT_TRUE(Start(&plot, {set, kidney, cortex}, out));
    ASSERT_EQ(out.size(), 1u);
    const std::vector<float> garr = Floats(out[0]);
    const std::vector<float> expected = {0.0f, 272.281494f, 120.435059f, 40.343998f, 28.1218414f};
    ASSERT_EQ(garr.size(), expected.size());
    for (size_t j = 0; j < garr.size(); ++j) EXPECT_TRUE(SameFloat(garr[j], expected[j])) << "GARR[" << j << "]";
}

}  // namespace
