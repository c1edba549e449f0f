/*
 * Runs GFRPlot on tiny series sets and compares the GARR curve it pushes with reference
 * arithmetic, then checks the inputs and curve results it must refuse. Plot passes the set, the
 * kidney mask and the cortex mask to a run, while the times come from a prepared answer. The
 * algorithms for the two curves are found by name in a shared registry, which the later tests
 * empty and refill with fakes. Prompts and errors pile up in the host between runs, so tests that
 * run several times clear them where a leftover could hide a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "algorithms.h"
#include "kelTestHost.h"
#include "time_density_plugin.h"

namespace {

using Values = std::vector<float>;


// The reference arithmetic of one GARR entry after the first.
float Expected(float K, float M, float Mprev, int dt, float Sprev, float* S)
{
    // The steps run in double and only V, S and the result are rounded to float, because the tests
    // compare for equality. S is the running trapezoid sum under the mean curve, with dt in whole
    // seconds.
    const double a = static_cast<double>(K) * 5.1788 / 1000.0;
    const double b = static_cast<double>(M) * 15124.0 * 5.1788 / 1000.0;
    const float V = static_cast<float>(a - b);
    *S = static_cast<float>((static_cast<double>(M) + Mprev) * dt / 2.0 + Sprev);
    return static_cast<float>(static_cast<double>(V) / *S * 60.0 / 0.7);
}

class GFRPlotTest : public kelHostTest {
protected:
    void SetUp() override
    {
        kelHostTest::SetUp();
        // The plot needs the registered TDCalculator and AvgTDCalculator; without them each run
        // would end in TDCError.
        LoadTimeDensity();
    }

    // Voxel 0 is the cortex; the whole kidney sums to 20000, then 50000,
    // while the cortex mean is 1, then 3.
    static kelImage::Pointer Frame(short cortex, short a, short b) { return kelTestImage({3, 1, 1}, {cortex, a, b}); }
    static kelVariable Kidney() { return kelMakeCube(kelTestImage({3, 1, 1}, {1, 1, 1}), "kidney"); }
    static kelVariable Cortex() { return kelMakeCube(kelTestImage({3, 1, 1}, {1, 0, 0}), "cortex"); }
    static kelVariable TwoFrames()
    {
        // A short ends at 32767, so the kidney total of 50000 is spread over voxels: 3 + 25000 +
        // 24997.
        return kelTestSeriesSet({Frame(1, 19999, 0), Frame(3, 25000, 24997)}, {"100000", "100010"});
    }

    // GARR, or nothing when the run pushed nothing.
    bool Plot(kelVariable set, kelVariable kidney, kelVariable cortex, Values* garr)
    {
        std::vector<kelVariable> out;
        const bool ok = Start(&plot, {set, kidney, cortex}, out);
        // After a failed run garr keeps its old content.
        if (!ok) return false;
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].GetName(), "GARR");
        EXPECT_EQ(out[0].GetType(), kelType::DARR);
        *garr = Floats(out[0]);
        return true;
    }

    // Looks through the prompts gathered since the last clear, not just those of the latest run.
    bool TimePromptShown()
    {
        for (const kelPrompt& p : Prompts())
            if (p.format == "Time:") return true;
        return false;
    }

    GFRPlot plot;
};

TEST_F(GFRPlotTest, WorkedExample)
{
    Answer("Time", {0, 10});
    Values garr;
    ASSERT_TRUE(Plot(TwoFrames(), Kidney(), Cortex(), &garr));
    float S = 0.0f;
    const float second = Expected(50000.0f, 3.0f, 1.0f, 10, 0.0f, &S);
    EXPECT_EQ(S, 20.0f);
    ASSERT_EQ(garr.size(), 2u);
    EXPECT_EQ(garr[0], 0.0f);
    EXPECT_EQ(garr[1], second);
    // A figure that does not depend on Expected: V = 258.94 - 234.9725 = 23.9675, S = (3 + 1) * 10
    // / 2 = 20, and 23.9675 / 20 * 60 / 0.7 = 102.7178.
    EXPECT_NEAR(garr[1], 102.7178, 1e-4);
    EXPECT_TRUE(ErrorTexts().empty());
    EXPECT_TRUE(TimePromptShown());
}

TEST_F(GFRPlotTest, TimeStepsAreWholeSeconds)
{
    float S = 0.0f;
    struct Case {
        const char* what;
        std::vector<double> times;
        Values garr;
    };
    // The first two cases spell out 0 because S stays 0 there and Expected would divide by it. In
    // the third, 2.9 s counts as 2, so S = (3 + 1) * 2 / 2 = 4.
    const Case cases[] = {
        {"equal leading times keep the integral at 0", {0, 0}, {0.0f, 0.0f}},
        {"0.9 s truncates to nothing", {0, 0.9}, {0.0f, 0.0f}},
        {"10 to 12.9 s is a step of 2", {10, 12.9}, {0.0f, Expected(50000.0f, 3.0f, 1.0f, 2, 0.0f, &S)}},
        {"a longer list than the curves", {0, 10, 20}, {0.0f, Expected(50000.0f, 3.0f, 1.0f, 10, 0.0f, &S)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Answer("Time", k.times);
        Values garr;
        ASSERT_TRUE(Plot(TwoFrames(), Kidney(), Cortex(), &garr));
        EXPECT_EQ(garr, k.garr);
    }
}

TEST_F(GFRPlotTest, ShortSets)
{
    Values garr;
    ASSERT_TRUE(Plot(kelTestSeriesSet({Frame(1, 2, 3)}, {"100000"}), Kidney(), Cortex(), &garr));
    EXPECT_EQ(garr, Values({0.0f}));

    // Otherwise the Time prompt of the first run would satisfy the check below.
    Prompts().clear();
    ASSERT_TRUE(Plot(kelTestSeriesSet({}, {}), Kidney(), Cortex(), &garr));
    // An empty set is no error: the run succeeds, still asks for the times and replaces the
    // earlier {0} with an empty array.
    EXPECT_TRUE(garr.empty());
    EXPECT_TRUE(TimePromptShown());
}

TEST_F(GFRPlotTest, CortexWithoutPositiveVoxelGivesNaNAfterTheFirst)
{
    Answer("Time", {0, 10});
    Values garr;
    ASSERT_TRUE(Plot(TwoFrames(), Kidney(), kelMakeCube(kelTestImage({3, 1, 1}, {0})), &garr));
    ASSERT_EQ(garr.size(), 2u);
    EXPECT_EQ(garr[0], 0.0f);
    // NaN compares unequal even to itself, so EXPECT_EQ cannot be used here.
    EXPECT_TRUE(std::isnan(garr[1]));
}

// Every curve value must meet the time of its own series.
TEST_F(GFRPlotTest, CurvesThatCannotBePairedWithTheTimesAreRefused)
{
    // Four voxels against the three of Kidney() and Cortex(), so those masks do not fit this
    // series.
    auto other = [] { return kelTestImage({4, 1, 1}, {1}); };
    struct Case {
        const char* what;
        kelVariable set, kidney, cortex;
        std::vector<double> times;
        bool timePrompt;
    };
    // In the first case both curves have the same length, two values for three series, so
    // comparing the curves with each other is not enough: the third series would be paired with
    // the time 10. Only the short time list can be noticed after the prompt; the other cases must
    // be refused before it.
    const Case cases[] = {
        {"a series left out by both masks",
         kelTestSeriesSet({Frame(1, 2, 3), other(), Frame(3, 2, 1)}, {"100000", "100010", "100020"}), Kidney(),
         Cortex(), {0, 10, 20}, false},
        {"masks that let different series through", TwoFrames(), kelMakeCube(other()), Cortex(), {0, 10}, false},
        {"a time list shorter than the curves", TwoFrames(), Kidney(), Cortex(), {0}, true},
        {"a cortex mask without an image", TwoFrames(), Kidney(), kelMakeCube(kelImage::Pointer()), {0, 10}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        kelHost::Errors().clear();
        Prompts().clear();
        Answer("Time", k.times);
        Values garr;
        EXPECT_FALSE(Plot(k.set, k.kidney, k.cortex, &garr));
        ASSERT_FALSE(ErrorTexts().empty());
        EXPECT_EQ(ErrorTexts().back(), "TDCError");
        EXPECT_EQ(Errors().back().algorithm, "GFRPlot");
        EXPECT_EQ(TimePromptShown(), k.timePrompt);
    }
}

TEST_F(GFRPlotTest, NoTimePointsPushNothing)
{
    Answer("PingSaoNum", {-1});  // TimePointArr refuses it and pushes nothing
    // An array like the time list itself, so a plot that popped without checking would accept it.
    Stack().Push(kelMakeArray({42}, "below"));
    Stack().Push(Cortex());
    Stack().Push(Kidney());
    // The set goes on last because the inputs are taken from the top: set, kidney, cortex.
    Stack().Push(TwoFrames());
    plot.Run();
    // What lay below the inputs is not taken for the time list.
    ASSERT_EQ(Stack().GetSize(), 1);
    EXPECT_EQ(Stack().Pop().GetName(), "below");
    // The refusal inside TimePointArr is reported first, then the plot's own error.
    ASSERT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Errors()[0].algorithm, "TimePointArr");
    EXPECT_EQ(Errors()[1].algorithm, "GFRPlot");
}

// A stand-in for a curve algorithm: takes its two inputs and pushes what it is told.
class FakeCurve : public kelAlgorithm {
public:
    // The name is kept as a pointer and must outlive the object; the callers pass string literals.
    FakeCurve(const char* name, std::function<void(kelAlgorithmStack&)> push) : name(name), push(std::move(push)) {}
    bool CheckInput(std::vector<kelVariable>&) override { return true; }
    const char* GetName() override { return name; }
    void Run() override
    {
        // Both inputs are dropped unread, so that whatever push adds is all this run leaves on the
        // stack.
        GetStack()->Pop();
        GetStack()->Pop();
        push(*GetStack());
    }

private:
    const char* name;
    std::function<void(kelAlgorithmStack&)> push;
};

// Replaces the registry for one test and puts the loaded algorithms back.
class GFRPlotRegistryTest : public GFRPlotTest {
protected:
    void SetUp() override
    {
        GFRPlotTest::SetUp();
        // The copy has to be taken after the base class has loaded the algorithms and before
        // Clear() drops the entries.
        saved = kelHostRegistry::Shared().Algorithms();
        kelHostRegistry::Shared().Clear();
    }
    void TearDown() override
    {
        // The fakes go first, then the saved entries return in their old order, so later tests
        // find the registry as it was.
        kelHostRegistry::Shared().Clear();
        for (const auto& e : saved) kelHostRegistry::Shared().Register(e.algorithm, e.plugin);
        GFRPlotTest::TearDown();
    }
    // Searches the saved copy, since the registry itself was emptied in SetUp.
    kelAlgorithm* Saved(const char* name)
    {
        for (const auto& e : saved)
            if (std::string(e.algorithm->GetName()) == name) return e.algorithm;
        return nullptr;
    }
    // Expects one TDCError and no Time prompt: an unusable curve must stop the run before the user
    // is asked for anything.
    void Expect(const char* what)
    {
        SCOPED_TRACE(what);
        kelHost::Errors().clear();
        Prompts().clear();
        Answer("Time", {0, 10});
        Values garr;
        EXPECT_FALSE(Plot(TwoFrames(), Kidney(), Cortex(), &garr));
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>({"TDCError"}));
        EXPECT_FALSE(TimePromptShown());
    }

    std::vector<kelHostRegistry::Entry> saved;
};

// The registry keeps pointers for the life of the process, hence static objects.
FakeCurve pushesANumber("TDCalculator", [](kelAlgorithmStack& s) { s.Push(kelVariable::New(kelType::DNUM, "TDC")); });
FakeCurve pushesOneValue("AvgTDCalculator", [](kelAlgorithmStack& s) { s.Push(kelMakeArray({1.0f}, "TDC")); });

TEST_F(GFRPlotRegistryTest, UnregisteredNames)
{
    Expect("nothing registered");
    // Adds to the still empty registry, so the second call gets past the first name and fails on
    // AvgTDCalculator.
    kelHostRegistry::Shared().Register(Saved("TDCalculator"), "Densimod");
    Expect("only TDCalculator registered");
}

TEST_F(GFRPlotRegistryTest, StartWithoutAFloatArray)
{
    kelHostRegistry::Shared().Register(&pushesANumber, "fake");
    // The real mean algorithm is registered, which leaves the number in place of an array as the
    // only thing wrong.
    kelHostRegistry::Shared().Register(Saved("AvgTDCalculator"), "Densimod");
    Expect("a number as the first output");
}

TEST_F(GFRPlotRegistryTest, MeanCurveOfAnotherLength)
{
    kelHostRegistry::Shared().Register(Saved("TDCalculator"), "Densimod");
    // The real first curve has two values for TwoFrames() and the fake mean has one, so the
    // lengths disagree.
    kelHostRegistry::Shared().Register(&pushesOneValue, "fake");
    Expect("one mean for two series");
}

}  // namespace
