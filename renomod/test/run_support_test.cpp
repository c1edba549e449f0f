// The helpers the runs share: the voxel conversion, nested runs and the frame
// holder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frames.h"
#include "kelTestHost.h"
#include "run_support.h"

namespace {

// The float is cut to a 32-bit integer first and then narrowed, so 50000 becomes 50000 - 65536 =
// -15536 and -32769.5 becomes -32769, which wraps to 32767. Values outside the 32-bit range,
// infinities and NaN of either sign give 0 and do not wrap: 3e9 taken modulo 65536 would be 24064.
TEST(VoxelFromFloatTest, TruncatesTowardZeroAndKeepsTheLowSixteenBits)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The two values around 2^31 mark the edge: 2147483520 is the largest float below it and still
    // converts, with low bits 0xFF80, which is -128. The next float, 2147483648, is already out of
    // range.
    const struct {
        float v;
        int16_t voxel;
    } cases[] = {
        {0.0f, 0},          {-0.0f, 0},          {2.9f, 2},           {-2.9f, -2},         {32767.0f, 32767},
        {-32768.0f, -32768}, {32768.0f, -32768}, {50000.0f, -15536},  {-32769.5f, 32767},  {65536.0f, 0},
        {65537.9f, 1},      {2147483520.0f, -128}, {-2147483648.0f, 0}, {2147483648.0f, 0}, {3e9f, 0},
        {-3e9f, 0},         {inf, 0},            {-inf, 0},           {std::nanf(""), 0},  {-std::nanf(""), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(VoxelFromFloat(c.v), c.voxel) << c.v;
}

// A nested algorithm that pops what it is told and pushes what it is told.
class Scripted : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>&) override { return true; }
    const char* GetName() override { return "Scripted"; }
    void Run() override
    {
        // Names are recorded in pop order, so a test can check which input lay on top.
        for (int i = 0; i < pops; ++i) popped.push_back(GetStack()->Pop().GetName());
        for (const kelVariable& v : pushes) GetStack()->Push(v);
    }
    int pops = 0;
    // Pushed in list order, so the last element ends up on top, where the answer is looked for.
    std::vector<kelVariable> pushes;
    std::vector<std::string> popped;
};

class RunNestedTest : public kelHostTest {};

TEST_F(RunNestedTest, TakesTheAnswerOnTopAndLeavesWhatLiesBelow)
{
    // The stack holds "below" and "second" before the call, and RunNested puts "first" above them.
    // The count of 1 tells it that "second" also belongs to the nested run, while "below" is the
    // caller's and must survive.
    Stack().Push(kelMakeArray({1}, "below"));
    Stack().Push(kelMakeArray({2}, "second"));
    Scripted local;
    local.pops = 2;
    local.pushes = {kelMakeArray({9}, "junk"), kelMakeArray({7}, "Ret")};
    // One input pushed here, one already on the stack.
    kelVariable answer = RunNested(local, {kelMakeArray({3}, "first")}, 1, kelType::DARR, "Ret");
    EXPECT_EQ(local.popped, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(Floats(answer), std::vector<float>{7});
    ASSERT_EQ(Stack().GetSize(), 1);  // the extra push is dropped, "below" stays
    EXPECT_EQ(Stack().entries[0].GetName(), "below");
}

// An answer counts only if both type and name match, and the name is case-sensitive: "ret" does
// not pass for "Ret". In each case the stack must return to the caller's level, whether the nested
// run left a wrong answer or its own input there.
TEST_F(RunNestedTest, NoAnswerIsNotValidAndTakesNothingBelow)
{
    struct Case {
        const char* what;
        int pops;
        std::vector<kelVariable> pushes;
    };
    const Case cases[] = {
        {"nothing pushed", 1, {}},
        {"another name", 1, {kelMakeArray({1}, "ret")}},
        {"another type", 1, {kelVariable::New(kelType::DNUM, "Ret")}},
        {"its input left unpopped", 0, {}},
    };
    for (const Case& c : cases) {
        // The cases share the fixture's stack, so each one starts from a single known entry.
        Stack().Clear();
        Stack().Push(kelMakeArray({1}, "below"));
        Scripted local;
        local.pops = c.pops;
        local.pushes = c.pushes;
        EXPECT_FALSE(RunNested(local, {kelMakeArray({3}, "input")}, 0, kelType::DARR, "Ret").IsValid()) << c.what;
        ASSERT_EQ(Stack().GetSize(), 1) << c.what;
        EXPECT_EQ(Stack().entries[0].GetName(), "below") << c.what;
    }
}

TEST_F(RunNestedTest, TimePointsOfASeriesSet)
{
    // With 0 the origin is the first series, so the second one is measured from it: 100007 -
    // 100000 gives 7 seconds. With the default of 1 both would be 0.
    Answer("PingSaoNum", {0});
    kelVariable set = kelTestSeriesSet({kelTestImage({1, 1, 1}, {0}), kelTestImage({1, 1, 1}, {0})},
                                       {"100000", "100007"});
    kelVariable times = NestedTimePoints(set);
    EXPECT_EQ(Floats(times), (std::vector<float>{0, 7}));
    // Neither the series set nor the time list may stay behind on the caller's stack.
    EXPECT_EQ(Stack().GetSize(), 0);
    Answer("PingSaoNum", {-1});  // TimePointArr refuses it and pushes nothing
    EXPECT_FALSE(NestedTimePoints(set).IsValid());
}

class FrameSetTest : public kelHostTest {
protected:
    // The FrameSet calls take an algorithm as their first argument. This one does no work, so any
    // error a test sees comes from FrameSet.
    struct Poster : kelAlgorithm {
        bool CheckInput(std::vector<kelVariable>&) override { return true; }
        const char* GetName() override { return "Poster"; }
        void Run() override {}
    } poster;

    // All series get the same time because these tests look at images only. A null pointer is
    // passed on as it is, which lets a test build a series without an image.
    static kelSeriesSet Set(const std::vector<kelImage::Pointer>& images)
    {
        kelSeriesSet set;
        for (const auto& image : images) set.push_back(kelHost::MakeSeries(image, kelTime("100000")));
        return set;
    }
};

TEST_F(FrameSetTest, HoldsEveryFrameAndGivesItsBuffer)
{
    auto a = kelTestImage({2, 2, 1}, {1, 2, 3, 4});
    auto b = kelTestImage({2, 2, 1}, {5, 6, 7, 8});
    FrameSet frames;
    int hooked = 0;
    // The hook receives each frame and returns the one to use; here it hands back the same frame
    // and counts the calls.
    ASSERT_TRUE(frames.Fetch(poster, Set({a, b}), [&](kelImage::Pointer f) {
        ++hooked;
        return f;
    }));
    EXPECT_EQ(hooked, 2);
    ASSERT_EQ(frames.Count(), 2u);
    EXPECT_TRUE(frames.AllBuffered());
    // Index 3 is the last of the four voxels of the second frame, so this checks the order of
    // frames as well as the voxels.
    EXPECT_EQ(frames.Buffer(1)[3], 8);
    EXPECT_EQ(frames.Voxels(0), 4u);
    EXPECT_TRUE(frames.RequireRegion(poster, a->GetLargestPossibleRegion(), "the first series'"));
    EXPECT_TRUE(frames.RequireVoxels(poster, 4, "the mask's"));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(FrameSetTest, NamesTheFrameThatCannotServe)
{
    auto good = kelTestImage({2, 2, 1}, {1});
    auto small = kelTestImage({2, 1, 1}, {1});
    FrameSet frames;
    // Fetch accepts frames of different sizes. Agreement is checked only by the Require calls,
    // which the caller has to make before walking frames together.
    ASSERT_TRUE(frames.Fetch(poster, Set({good, small})));
    EXPECT_FALSE(frames.RequireRegion(poster, good->GetLargestPossibleRegion(), "the first series'"));
    EXPECT_FALSE(frames.RequireVoxels(poster, 4, "the mask's"));
    // Series are counted from 0 in the messages, so "series 1" is the second one, the small image.
    // The caller's phrase, such as "the mask's", is placed into the text as given.
    EXPECT_EQ(ErrorTexts(), (std::vector<std::string>{
                                "series 1: its region 2 x 1 x 1 at (0, 0, 0) differs from the first series' "
                                "2 x 2 x 1 at (0, 0, 0)",
                                "series 1 holds 2 voxels, fewer than the mask's 4"}));

    // Errors pile up within a test, so they are cleared to compare only the next message.
    Errors().clear();
    EXPECT_FALSE(frames.Fetch(poster, Set({good, kelImage::Pointer()})));
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"series 1 holds no image"});

    // The file is named with the reason it could not be read.
    Errors().clear();
    // A series made from a path reports its failed read through Fetch, not when it is made.
    kelSeriesSet missing{kelHost::MakeSeries("/nonexistent/s0.nii", kelTime("100000"))};
    EXPECT_FALSE(frames.Fetch(poster, missing));
    ASSERT_EQ(Errors().size(), 1u);
    // rfind with position 0 matches only at the start of the text. The reason after the last colon
    // is left open, since this test does not fix its wording.
    EXPECT_EQ(Errors()[0].text.rfind("series 0 (/nonexistent/s0.nii) holds no image: /nonexistent/s0.nii: ", 0), 0u)
        << Errors()[0].text;
}

TEST_F(FrameSetTest, RefusesARegionOutsideTheBufferAndWalksASmallerBufferedOneByIterator)
{
    // A largest region that reaches past what the buffer holds.
    auto outside = kelTestImage({2, 2, 1}, {1});
    kelImage::RegionType larger = outside->GetLargestPossibleRegion();
    // Only the second dimension changes: the region claims 2 x 3 x 1 voxels while the buffer holds
    // 2 x 2 x 1.
    larger.SetSize(1, 3);
    outside->SetLargestPossibleRegion(larger);
    FrameSet frames;
    EXPECT_FALSE(frames.Fetch(poster, Set({outside})));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].text,
              "series 0: its region 2 x 3 x 1 at (0, 0, 0) is not inside the voxels it holds (2 x 2 x 1 at (0, 0, 0))");

    // A buffer that holds more than the largest region: no raw walk.
    auto inside = kelTestImage({2, 2, 1}, {1});
    kelImage::RegionType smaller = inside->GetLargestPossibleRegion();
    smaller.SetSize(1, 1);
    inside->SetLargestPossibleRegion(smaller);
    ASSERT_TRUE(frames.Fetch(poster, Set({inside})));
    // Fetch succeeds here, yet there is no raw pointer, because indexing the buffer by position
    // would not match the region in general. Callers must ask AllBuffered, or test for null,
    // before they index.
    EXPECT_EQ(frames.Buffer(0), nullptr);
    EXPECT_FALSE(frames.AllBuffered());
}

}  // namespace

#include <atomic>
#include <stdexcept>

#include "parallel.h"

namespace {

TEST(ParallelForTest, EveryItemOnceInChunksOfTheGrain)
{
    for (int threads : {1, 3, 0}) {
        SetComputeThreads(threads);
        // 1003 is not a multiple of 10, so there is a remainder of 3 items to cover. The counters
        // are atomic because chunks may run on different threads.
        std::vector<std::atomic<int>> seen(1003);
        std::atomic<size_t> largest{0};
        ParallelFor(seen.size(), 10, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) ++seen[i];
            size_t n = end - begin, old = largest;
            // A lock-free maximum: a failed exchange reloads old with the current value, so the
            // loop ends once this thread has stored n or another has stored at least as much.
            while (n > old && !largest.compare_exchange_weak(old, n)) {}
        });
        for (auto& s : seen) ASSERT_EQ(s, 1) << threads;
        EXPECT_EQ(largest, 10u);
        // With no items the body must not be called, not even with an empty range.
        ParallelFor(0, 10, [](size_t, size_t) { FAIL(); });
    }
    SetComputeThreads(0);
}

TEST(ParallelForTest, AChunkThatThrowsEndsTheLoopOnTheCallingThread)
{
    SetComputeThreads(4);
    // A grain of 1 gives each index its own chunk, so one chunk is sure to begin at 37. The
    // exception has to be carried over to the caller, since one that escapes a std::thread
    // terminates the program.
    EXPECT_THROW(ParallelFor(100, 1,
                             [](size_t begin, size_t) {
                                 if (begin == 37) throw std::runtime_error("chunk 37");
                             }),
                 std::runtime_error);
    SetComputeThreads(0);
}

}  // namespace

namespace {

TEST(ParallelForTest, LoopsOneAfterAnotherAndNestedOnesRunWhole)
{
    SetComputeThreads(6);
    for (int round = 0; round < 200; ++round) {
        std::atomic<size_t> total{0};
        // The grain cycles through 1 to 7, so 64 items split evenly in some rounds and leave a
        // short last chunk in others. Each nested loop adds up its own chunk, and the total is 64
        // only if no item is lost or run twice.
        ParallelFor(64, 1 + round % 7, [&](size_t begin, size_t end) {
            // A nested loop runs on the thread that asks for it.
            ParallelFor(end - begin, 1, [&](size_t b, size_t e) { total += e - b; });
        });
        ASSERT_EQ(total, 64u) << round;
        // Changed between loops, when none is running; the count moves through 2 to 6.
        SetComputeThreads(2 + round % 5);  // fewer and more threads than before
    }
    SetComputeThreads(0);
}

}  // namespace
