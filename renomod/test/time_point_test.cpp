/*
 * Checks how TimePointArr turns the clock times of a series set into seconds, and the time
 * difference it rests on. Most tests build a set from time strings, run a local TimePointArr on
 * the fixture's stack and compare the popped list. Prompt values are set with Answer before the
 * run; otherwise the defaults stand, PingSaoNum 1 and Interval 3. Refused input is recognised by
 * an empty stack and the posted error text.
 */
#include <gtest/gtest.h>

#include "algorithms.h"
#include "kelTestHost.h"

namespace {

kelVariable Series(const std::vector<std::string>& times)
{
    // All series share one image, as only their times matter here.
    std::vector<kelImage::Pointer> images(times.size(), kelTestImage({1, 1, 1}, {0}));
    return kelTestSeriesSet(images, times);
}

// With the defaults the origin is the second series. The two repeats step the clock to 10:00:06
// and the sum to 6, then 10:00:10 adds 4 and 10:00:30 adds 20, giving 10 and 30.
const std::vector<std::string> kExample = {"095940", "100000", "100000", "100000", "100010", "100030"};

}  // namespace

class TimePointTest : public kelHostTest {
protected:
    // Runs a local TimePointArr on the series set, as the nested callers do.
    std::vector<float> Times(const std::vector<std::string>& times)
    {
        TimePointArr local;
        Stack().Push(Series(times));
        local.Run();
        // A lone -1 stands for a run that did not leave exactly one result.
        if (Stack().GetSize() != 1) return {-1};
        kelVariable ret = Stack().Pop();
        EXPECT_EQ(ret.GetName(), "Ret");
        return Floats(ret);
    }
};

TEST_F(TimePointTest, TheWorkedExample)
{
    EXPECT_EQ(Times(kExample), (std::vector<float>{0, 0, 3, 6, 10, 30}));
    // The first prompt asks for the parameters, the second shows the finished list for editing.
    ASSERT_EQ(Prompts().size(), 2u);
    EXPECT_EQ(Prompts()[0].format, "PingSaoNum:%d\nInterval:%f");
    EXPECT_EQ(Prompts()[0].fields[0].values, std::vector<double>{1});
    EXPECT_EQ(Prompts()[0].fields[1].values, std::vector<double>{3});
    EXPECT_EQ(Prompts()[1].fields[0].label, "Time");
    EXPECT_EQ(Prompts()[1].fields[0].values, (std::vector<double>{0, 0, 3, 6, 10, 30}));
}

TEST_F(TimePointTest, AFractionalIntervalStepsTheClockByWholeSeconds)
{
    // Two repeats move the clock by 2 s each to 10:00:04 but the sum to 5, so 10:00:10 adds 6 and
    // gives 11.
    Answer("Interval", {2.5});
    EXPECT_EQ(Times(kExample), (std::vector<float>{0, 0, 2.5f, 5, 11, 31}));
    Answer("Interval", {2.9});
    // The clock moves 2 s per equal step, the sum 2.9 s.
    EXPECT_EQ(Times({"100000", "100000", "100000", "100010"}),
              (std::vector<float>{0, 0, 2.9f, static_cast<float>(2.9f + 8.0)}));
}

TEST_F(TimePointTest, OriginsAndRepeats)
{
    struct Case {
        int pingSaoNum;
        std::vector<std::string> times;
        std::vector<float> expected;
    };
    // Times up to the origin give 0 however far apart they are. Past midnight the difference turns
    // negative, 10 - 86390 = -86380, because no day is known, and a time that goes backwards is
    // likewise kept as it is.
    const Case cases[] = {
        {1, {}, {}},
        {1, {"100000", "100500"}, {0, 0}},
        {3, {"100000", "100500", "101000"}, {0, 0, 0}},
        {0, {"100000", "100007", "100010"}, {0, 7, 10}},
        {0, {"100000", "100000"}, {0, 3}},
        {1, {"090000", "100000", "100000", "100000", "100000"}, {0, 0, 3, 6, 9}},
        {1, {"235900", "235950", "000010"}, {0, 0, -86380}},
        {1, {"100000", "100020", "100010"}, {0, 0, -10}},
    };
    for (const Case& c : cases) {
        Answer("PingSaoNum", {static_cast<double>(c.pingSaoNum)});
        EXPECT_EQ(Times(c.times), c.expected) << c.pingSaoNum << " " << c.times.size();
        EXPECT_TRUE(Errors().empty());
    }
}

TEST_F(TimePointTest, TheEditedListIsPushed)
{
    Answer("Time", {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(Times(kExample), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TimePointTest, ANegativePingSaoNumIsAnErrorWithoutAResult)
{
    Answer("PingSaoNum", {-1});
    EXPECT_EQ(Times(kExample), std::vector<float>{-1});  // nothing pushed
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"PingSaoNum must be 0 or more"});
    // The run ends before the list is offered for editing.
    EXPECT_EQ(Prompts().size(), 1u);
}

TEST_F(TimePointTest, AnInvalidOrForeignInputPushesNothing)
{
    TimePointArr local;
    local.Run();  // empty stack: the popped variable is not valid
    EXPECT_EQ(Stack().GetSize(), 0);
    EXPECT_TRUE(Prompts().empty());
    // A valid variable of another type is still taken off the stack, but unlike the empty stack it
    // posts an error.
    Stack().Push(kelMakeArray({1}));
    local.Run();
    EXPECT_EQ(Stack().GetSize(), 0);
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"the input is not a series set"});
}

TEST_F(TimePointTest, ThroughTheRunnerWithAHugePingSaoNum)
{
    // The largest int: adding 1 to it must not overflow. All six series then lie within the origin
    // and give 0.
    Answer("PingSaoNum", {2147483647});
    TimePointArr alg;
    std::vector<kelVariable> outputs;
    ASSERT_TRUE(Start(&alg, {Series(kExample)}, outputs));
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(Floats(outputs[0]), std::vector<float>(6, 0.0f));
}

TEST(SecondsBetweenTest, SignedDifferenceOfTheFields)
{
    kelTime a(10, 0, 10), b(10, 0, 6), c(0, 0, 10), d(23, 59, 50);
    EXPECT_EQ(SecondsBetween(a, b), 4);
    EXPECT_EQ(SecondsBetween(b, a), -4);
    EXPECT_EQ(SecondsBetween(c, d), -86380);
    kelTime big(4000000, 0, 0), zero(0, 0, 0);
    // 14400000000 seconds modulo 2^32 is 1515098112.
    EXPECT_EQ(SecondsBetween(big, zero), static_cast<int>(4000000u * 3600u));  // wraps, no overflow
}
