#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algorithms.h"
#include "kelTestHost.h"
#include "two_regressor_fit.h"

namespace {

const std::vector<float> kA = {10, 110, 90, 70, 60};
const std::vector<float> kB = {100, 600, 875, 1075, 1250};
const std::vector<double> kTimes = {0, 3, 6, 9, 12};

kelVariable Series(int count, const std::vector<double>& spacing = {1, 1, 1})
{
    std::vector<kelImage::Pointer> images;
    std::vector<std::string> times;
    for (int i = 0; i < count; ++i) {
        images.push_back(kelTestImage({1, 1, 1}, {0}, spacing));
        times.push_back("1000" + std::to_string(10 + i));
    }
    return kelTestSeriesSet(images, times);
}

float Value(kelVariable& v) { return (*v.TryData<kelNumber>())(); }

}  // namespace

class GFRCalculatorTest : public kelHostTest {
protected:
    void SetUp() override
    {
        kelHostTest::SetUp();
        Answer("Time", kTimes);
        // T1 and T2 replace prompt defaults of 6 and 15, which lie past the five samples. HCT is
        // left at its default of 0.325.
        Answer("T1", {1});
        Answer("T2", {4});
    }

    // Runs through the host; the results by name, empty when nothing was pushed.
    std::vector<kelVariable> Run(kelAlgorithm& alg, kelVariable set, std::vector<float> a = kA,
                                 std::vector<float> b = kB)
    {
        std::vector<kelVariable> outputs;
        const bool ok = Start(&alg, {set, kelMakeArray(a), kelMakeArray(b)}, outputs);
        EXPECT_EQ(ok, !outputs.empty());
        return outputs;
    }

    // GFR and Vol of the two-point solution; NaN pair when nothing was pushed.
    std::pair<float, float> TwoPoint(kelVariable set = Series(5), std::vector<float> a = kA, std::vector<float> b = kB)
    {
        GFRCalculator alg;
        std::vector<kelVariable> out = Run(alg, set, a, b);
        // A value of -1 marks a run that did not push both results, so a NaN seen by a test really
        // was pushed.
        if (out.size() != 2) return {-1.0f, -1.0f};
        EXPECT_EQ(out[0].GetName(), "GFR");
        EXPECT_EQ(out[1].GetName(), "Vol");
        return {Value(out[0]), Value(out[1])};
    }

    float Regression(kelVariable set = Series(5), std::vector<float> a = kA, std::vector<float> b = kB)
    {
        RegGFRCalculator alg;
        std::vector<kelVariable> out = Run(alg, set, a, b);
        if (out.size() != 1) return -1.0f;
        EXPECT_EQ(out[0].GetName(), "GFR");
        return Value(out[0]);
    }
};

TEST_F(GFRCalculatorTest, TheWorkedExample)
{
    const auto [gfr, vol] = TwoPoint();
    EXPECT_EQ(gfr, 0.050625f);
    EXPECT_EQ(vol, 3.125f);
    EXPECT_EQ(Regression(), 0.050625f);
    // With T1 at 0 the window takes in the first sample, which is all zeros after the baseline and
    // adds nothing to the fit's sums.
    Answer("T1", {0});
    EXPECT_EQ(Regression(), 0.050625f);  // an ordinary window
    EXPECT_TRUE(Errors().empty());
}

TEST_F(GFRCalculatorTest, ThePromptsAndTheirDefaults)
{
    // Drops the T1 and T2 answers from SetUp so that the prompt's own defaults take effect; the
    // times are answered again because the run still needs them.
    answers.clear();
    Answer("Time", kTimes);
    // The default T1 of 6 lies past the five samples: reported after the prompt.
    EXPECT_EQ(TwoPoint(Series(5, {0.7, 1.3, 2.1})).first, -1.0f);
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"T1 must be a sample index from 0 to 4"});
    // The time points' two prompts come first, then the run's own.
    ASSERT_EQ(Prompts().size(), 3u);
    EXPECT_EQ(Prompts()[0].format, "PingSaoNum:%d\nInterval:%f");
    EXPECT_EQ(Prompts()[1].fields[0].label, "Time");
    const kelPrompt& p = Prompts()[2];
    EXPECT_EQ(p.format, "PixelSize:%f,%f,%f\nTimeInterval:%f\nT1:%d;T2:%d\nHCT:%f");
    ASSERT_EQ(p.fields.size(), 5u);
    // The spacing passes through float: 0.7f widened to double differs from 0.7, so the literals
    // need their f.
    EXPECT_EQ(p.fields[0].values, (std::vector<double>{0.7f, 1.3f, 2.1f}));
    EXPECT_EQ(p.fields[1].values, std::vector<double>{3.0});
    EXPECT_EQ(p.fields[2].values, std::vector<double>{6});
    EXPECT_EQ(p.fields[3].values, std::vector<double>{15});
    EXPECT_EQ(p.fields[4].values, std::vector<double>{0.325f});
}

TEST_F(GFRCalculatorTest, TheTimeIntervalChangesNothing)
{
    Answer("TimeInterval", {100});
    const auto [gfr, vol] = TwoPoint();
    EXPECT_EQ(gfr, 0.050625f);
    EXPECT_EQ(vol, 3.125f);
    EXPECT_EQ(Regression(), 0.050625f);
}

TEST_F(GFRCalculatorTest, TheVoxelVolumeScalesTheKidneyCurve)
{
    // The voxel volume is 0.5 * 0.5 * 2 = 0.5. Scaling B by it halves both unknowns, hence
    // 0.0253125 and 1.5625.
    Answer("PixelSize", {0.5, 0.5, 2.0});
    const auto [gfr, vol] = TwoPoint();
    EXPECT_EQ(gfr, 0.0253125f);
    EXPECT_EQ(vol, 1.5625f);
    EXPECT_EQ(Regression(), 0.0253125f);
}

// With times [0, 3.9, 6.5, 9.2, 12] the steps are cut to 3, 2, 2, 2, so I is
// [0, 150, 330, 470, 580]. B is built as 2 * I + 1 * A (after the baseline),
// so every pair of samples and every window gives Ki = 2 and Vol = 1 exactly
// only for that integral.
TEST_F(GFRCalculatorTest, TheIntegralCutsEachTimeStep)
{
    Answer("Time", {0, 3.9, 6.5, 9.2, 12.0});
    const std::vector<float> b = {100, 500, 840, 1100, 1310};
    // Starts from 0.325f widened to double and rounds to float once at the end; another type or
    // order could miss the exact comparison by a bit.
    const float expectedGFR = static_cast<float>((((1.0 - static_cast<double>(0.325f)) * 2.0) / 1000.0) * 60.0);
    for (int t1 = 1; t1 <= 3; ++t1) {
        Answer("T1", {static_cast<double>(t1)});
        const auto [gfr, vol] = TwoPoint(Series(5), kA, b);
        EXPECT_EQ(vol, 1.0f) << t1;
        EXPECT_EQ(gfr, expectedGFR) << t1;
    }
    Answer("T1", {0});
    EXPECT_EQ(Regression(Series(5), kA, b), expectedGFR);
}

TEST_F(GFRCalculatorTest, T2PastTheEndOrNegativeIsTheLastSample)
{
    for (double t2 : {99.0, -1.0, 4.0}) {
        Answer("T2", {t2});
        const auto [gfr, vol] = TwoPoint();
        EXPECT_EQ(gfr, 0.050625f) << t2;
        EXPECT_EQ(vol, 3.125f) << t2;
        EXPECT_EQ(Regression(), 0.050625f) << t2;
    }
    EXPECT_TRUE(Errors().empty());
}

TEST_F(GFRCalculatorTest, DegenerateSamplesArePushedAsTheyCome)
{
    struct Case {
        int t1, t2;
    };
    // Equal indexes give the same equation twice, and sample 0 reads 0 = 0 after the baseline, so
    // the system has no single solution. The NaN is pushed as a result, without an error.
    for (Case c : {Case{2, 2}, Case{0, 3}, Case{0, 0}}) {
        Answer("T1", {static_cast<double>(c.t1)});
        Answer("T2", {static_cast<double>(c.t2)});
        const auto [gfr, vol] = TwoPoint();
        EXPECT_TRUE(std::isnan(gfr)) << c.t1 << " " << c.t2;
        EXPECT_TRUE(std::isnan(vol)) << c.t1 << " " << c.t2;
    }
    Answer("T1", {3});
    Answer("T2", {3});
    const float gfr = Regression();
    EXPECT_FALSE(std::isfinite(gfr));
    EXPECT_NE(gfr, -1.0f);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(GFRCalculatorTest, TheCallersCurvesKeepTheirValuesAcrossRuns)
{
    kelVariable set = Series(5);
    kelVariable a = kelMakeArray(kA), b = kelMakeArray(kB);
    for (int run = 0; run < 2; ++run) {
        GFRCalculator two;
        std::vector<kelVariable> out;
        ASSERT_TRUE(Start(&two, {set, a, b}, out));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(Value(out[0]), 0.050625f);
        EXPECT_EQ(Value(out[1]), 3.125f);
        RegGFRCalculator reg;
        out.clear();
        ASSERT_TRUE(Start(&reg, {set, a, b}, out));
        EXPECT_EQ(Value(out[0]), 0.050625f);
        // These two checks are what catches a change in place: a second baseline step would
        // subtract 0, so the results alone would stay the same.
        EXPECT_EQ(Floats(a), kA);
        EXPECT_EQ(Floats(b), kB);
    }
}

// Stack shapes are checked on the shared stack itself, without the runner.
class GFRStackTest : public GFRCalculatorTest {
protected:
    void PushInputs()
    {
        Stack().Push(kelMakeArray(kB));
        Stack().Push(kelMakeArray(kA));
        Stack().Push(Series(5));
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (kelVariable& v : Stack().entries) names.push_back(v.GetName());
        return names;
    }
};

TEST_F(GFRStackTest, AFourthEntryReplacesTheComputedTimes)
{
    Answer("Time", {0, 1, 2, 3, 4});  // what the time points give is dropped
    // The entry under the inputs supplies the times and is consumed: just the results are left on
    // the stack.
    Stack().Push(kelMakeArray({0, 3, 6, 9, 12}, "times"));
    PushInputs();
    GFRCalculator alg;
    alg.Run();
    ASSERT_EQ(Names(), (std::vector<std::string>{"GFR", "Vol"}));
    EXPECT_EQ(Value(Stack().entries[0]), 0.050625f);
    EXPECT_EQ(Prompts().size(), 3u);  // the time point prompts still appear

    Stack().Clear();
    Stack().Push(kelMakeArray({0, 3, 6, 9, 12}, "times"));
    PushInputs();
    RegGFRCalculator reg;
    reg.Run();
    ASSERT_EQ(Names(), std::vector<std::string>{"GFR"});
    EXPECT_EQ(Value(Stack().entries[0]), 0.050625f);
}

TEST_F(GFRStackTest, WithFiveEntriesTheLowestStayAndRetIsUsed)
{
    Stack().Push(kelMakeArray({0, 1, 2, 3, 4}, "low"));
    Stack().Push(kelMakeArray({0, 1, 2, 3, 4}, "lower"));
    PushInputs();
    GFRCalculator alg;
    alg.Run();
    ASSERT_EQ(Names(), (std::vector<std::string>{"low", "lower", "GFR", "Vol"}));
    EXPECT_EQ(Value(Stack().entries[2]), 0.050625f);
    EXPECT_EQ(Value(Stack().entries[3]), 3.125f);
}

TEST_F(GFRStackTest, MissingTimePointsTakeNothingThatIsNotTheRuns)
{
    Answer("PingSaoNum", {-1});  // the time points push nothing
    // With no time points pushed, the caller's arrays are the next entries below the inputs, where
    // times could be looked for. Whether one or two lie there, all must remain.
    for (int below : {1, 2}) {
        Stack().Clear();
        kelHost::Errors().clear();
        for (int i = 0; i < below; ++i) Stack().Push(kelMakeArray({0, 3, 6, 9, 12}, "mine"));
        PushInputs();
        GFRCalculator alg;
        alg.Run();
        EXPECT_EQ(Names(), std::vector<std::string>(static_cast<size_t>(below), "mine"));
        EXPECT_EQ(ErrorTexts(),
                  (std::vector<std::string>{"PingSaoNum must be 0 or more", "no time points for the series set"}));
    }
}

TEST_F(GFRStackTest, AFourthEntryThatIsNotAFloatArray)
{
    Stack().Push(kelVariable::New(kelType::DNUM, "times"));
    PushInputs();
    RegGFRCalculator alg;
    alg.Run();
    EXPECT_EQ(Stack().GetSize(), 0);
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"the times must be a float array"});
}

TEST_F(GFRStackTest, TheRunsOwnChecksEndItSilently)
{
    struct Case {
        const char* what;
        kelVariable set, a, b;
    };
    Case cases[] = {
        {"sizes differ", Series(5), kelMakeArray(kA), kelMakeArray({1, 2, 3})},
        {"A is no array", Series(5), kelVariable::New(kelType::DNUM, "a"), kelMakeArray(kB)},
        {"B is no array", Series(5), kelMakeArray(kA), kelVariable::New(kelType::DNUM, "b")},
    };
    for (Case& c : cases) {
        // Neither an error nor the run's own prompt may appear: these checks come before the third
        // prompt.
        for (bool regression : {false, true}) {
            Stack().Clear();
            kelHost::Prompts().clear();
            Stack().Push(c.b);
            Stack().Push(c.a);
            Stack().Push(c.set);
            GFRCalculator two;
            RegGFRCalculator reg;
            if (regression) reg.Run();
            else two.Run();
            EXPECT_EQ(Stack().GetSize(), 0) << c.what;
            EXPECT_EQ(Prompts().size(), 2u) << c.what;  // only the time points asked
        }
    }
    EXPECT_TRUE(Errors().empty());
    // The caller's curves are untouched.
    EXPECT_EQ(Floats(cases[0].a), kA);
}

TEST_F(GFRCalculatorTest, InputsWithoutADefinedResultAreReported)
{
    // The path has no file behind it, so the series is there but its image is not.
    kelSeriesSet withoutImage{kelHost::MakeSeries("/nonexistent/series0.nii", kelTime("100000"))};
    struct Case {
        const char* what;
        bool regression;
        kelVariable set;
        std::vector<float> a, b;
        std::vector<double> times, t1, t2;
        std::string error;
    };
    // A T2 below zero stands for the last sample, so in the case with both int limits T1 is what
    // gets reported. The reversed window, 3 to 2, uses indexes that are valid on their own.
    const Case cases[] = {
        {"empty set", false, kelTestSeriesSet({}, {}), kA, kB, {0, 3, 6, 9, 12}, {1}, {4},
         "the series set must not be empty"},
        {"empty curves", true, Series(5), {}, {}, {}, {1}, {4}, "the curves must not be empty"},
        {"short times", false, Series(5), kA, kB, {0, 3, 6, 9}, {1}, {4}, "there must be a time for every sample"},
        {"no image", false, kelMakeSeriesSet(withoutImage), kA, kB, {0, 3, 6, 9, 12}, {1}, {4},
         "the first series has no image"},
        {"T1 negative", false, Series(5), kA, kB, {0, 3, 6, 9, 12}, {-1}, {4}, "T1 must be a sample index from 0 to 4"},
        {"T1 too large", true, Series(5), kA, kB, {0, 3, 6, 9, 12}, {5}, {4}, "T1 must be a sample index from 0 to 4"},
        {"T1 the largest int", true, Series(5), kA, kB, {0, 3, 6, 9, 12}, {2147483647}, {-2147483648.0},
         "T1 must be a sample index from 0 to 4"},
        {"window reversed", true, Series(5), kA, kB, {0, 3, 6, 9, 12}, {3}, {2}, "T1 must not be greater than T2"},
    };
    for (const Case& c : cases) {
        kelHost::Errors().clear();
        Answer("Time", c.times);
        Answer("T1", c.t1);
        Answer("T2", c.t2);
        if (c.regression) EXPECT_EQ(Regression(c.set, c.a, c.b), -1.0f) << c.what;
        else EXPECT_EQ(TwoPoint(c.set, c.a, c.b).first, -1.0f) << c.what;
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{c.error}) << c.what;
    }
    // A reversed window is the regression's concern only.
    kelHost::Errors().clear();
    // Swapping the two samples merely exchanges the two equations, so the solution is the same.
    Answer("T1", {4});
    Answer("T2", {1});
    EXPECT_EQ(TwoPoint().first, 0.050625f);
}

TEST(TwoRegressorFitTest, ExactDataAndASingularWindow)
{
    // These are samples 1 to 4 of the curves above without their baseline: x1 is A, x2 its
    // integral and y is B. At the first, 3.125 * 100 + 1.25 * 150 = 500.
    double x1[] = {100, 80, 60, 50}, x2[] = {150, 420, 630, 795}, y[] = {500, 775, 975, 1150};
    TwoRegressorFit fit(x1, x2, y, 4);
    fit.Solve();
    EXPECT_EQ(fit.a, 3.125);
    EXPECT_EQ(fit.b, 1.25);
    // One row cannot fix two coefficients, so b comes out as infinity or NaN.
    TwoRegressorFit one(x1, x2, y, 1);
    one.Solve();
    EXPECT_FALSE(std::isfinite(one.b));
}
