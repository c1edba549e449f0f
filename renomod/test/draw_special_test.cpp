/*
 * Runs DrawSpecial on short curves and compares the two rows it pushes with numbers worked by
 * hand. At sample i the first row holds the truncated running integral of A divided by A[i], the
 * second B[i] / A[i], with 0.1 as divisor where A[i] is zero. The fixture answers the time prompt
 * and runs through the host; the last test uses the shared stack to see what is left behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algorithms.h"
#include "kelTestHost.h"

namespace {

// One image is shared by all entries. Counting from 10 keeps the time strings six digits long for
// up to 90 entries.
kelVariable Series(size_t count)
{
    std::vector<kelImage::Pointer> images(count, kelTestImage({1, 1, 1}, {0}));
    std::vector<std::string> times;
    for (size_t i = 0; i < count; ++i) times.push_back("1000" + std::to_string(10 + i));
    return kelTestSeriesSet(images, times);
}

using Rows = std::vector<std::vector<float>>;

}  // namespace

class DrawSpecialTest : public kelHostTest {
protected:
    // The rows of "Spe"; {{-1}} when the run pushed nothing else.
    Rows Points(const std::vector<float>& a, const std::vector<float>& b, const std::vector<double>& t)
    {
        Answer("Time", t);
        DrawSpecial alg;
        std::vector<kelVariable> outputs;
        const bool ok = Start(&alg, {Series(t.size()), kelMakeArray(a), kelMakeArray(b)}, outputs);
        if (!ok || outputs.size() != 1) return {{-1}};
        EXPECT_EQ(outputs[0].GetName(), "Spe");
        kelMatrix* m = outputs[0].TryData<kelMatrix>();
        if (m == nullptr) return {{-1}};
        Rows rows;
        for (int r = 0; r < m->rowcount(); ++r) rows.push_back((*m)[r]());
        return rows;
    }
};

TEST_F(DrawSpecialTest, TheWorkedExample)
{
    // The trapezoids are (10 + 20) / 2 * 3 = 45 and (20 + 30) / 2 * 3 = 75, so the integral runs
    // 0, 45, 120 and gives 45 / 20 = 2.25 and 120 / 30 = 4.
    EXPECT_EQ(Points({10, 20, 30}, {5, 8, 12}, {0, 3, 6}), (Rows{{0, 2.25f, 4}, {0.5f, 0.4f, 0.4f}}));
    ASSERT_EQ(Prompts().size(), 2u);  // only the time points ask
    EXPECT_EQ(Prompts()[0].format, "PingSaoNum:%d\nInterval:%f");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(DrawSpecialTest, TheIntegralAndTheDivisor)
{
    struct Case {
        const char* what;
        std::vector<float> a, b;
        std::vector<double> t;
        Rows expected;
    };
    // The integral is cut to a whole number after each step: 0.6 becomes 0 before the next 0.6 is
    // added, so it never grows. The cut goes toward zero, -1.5 to -1, and -1 / -2 = 0.5. Time
    // steps keep their fraction: 15 * 1.5 = 22.5, stored as 22.
    const Case cases[] = {
        {"a trapezoid of 4.5 stores 4", {1, 2}, {1, 1}, {0, 3}, {{0, 2}, {1, 0.5f}}},
        {"fractions are lost at every step", {0.6f, 0.6f, 0.6f}, {1, 1, 1}, {0, 1, 2},
         {{0, 0, 0}, {1 / 0.6f, 1 / 0.6f, 1 / 0.6f}}},
        {"a zero sample divides by 0.1", {0, 4}, {2, 2}, {0, 3}, {{0, 6 / 4.0f}, {2 / 0.1f, 0.5f}}},
        {"so does a negative zero", {-0.0f, 4}, {2, 2}, {0, 3}, {{0, 6 / 4.0f}, {2 / 0.1f, 0.5f}}},
        {"zero later", {4, 0}, {1, 3}, {0, 3}, {{0, 6 / 0.1f}, {0.25f, 3 / 0.1f}}},
        {"negative values truncate toward zero", {-1, -2}, {1, 1}, {0, 1}, {{0, 0.5f}, {-1, -0.5f}}},
        {"the times as given, steps not cut", {10, 20}, {1, 1}, {0, 1.5}, {{0, 22 / 20.0f}, {0.1f, 0.05f}}},
        {"longer A and times are read up to B", {10, 20, 30}, {5, 8}, {0, 3, 6}, {{0, 2.25f}, {0.5f, 0.4f}}},
        {"B empty", {}, {}, {}, {{}, {}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Points(c.a, c.b, c.t), c.expected) << c.what;
    EXPECT_TRUE(Errors().empty());
}

TEST_F(DrawSpecialTest, CurvesOrTimesShorterThanBAreReported)
{
    struct Case {
        std::vector<float> a, b;
        std::vector<double> t;
        std::string error;
    };
    // B sets the number of columns, so a shorter A or time list is refused, while longer ones are
    // accepted above.
    const Case cases[] = {
        {{10, 20}, {5, 8, 12}, {0, 3, 6}, "the blood curve must have a sample for every organ sample"},
        {{10, 20, 30}, {5, 8, 12}, {0, 3}, "there must be a time for every sample"},
    };
    for (const Case& c : cases) {
        kelHost::Errors().clear();
        Answer("Time", c.t);
        DrawSpecial alg;
        std::vector<kelVariable> outputs;
        EXPECT_FALSE(Start(&alg, {Series(3), kelMakeArray(c.a), kelMakeArray(c.b)}, outputs));
        EXPECT_TRUE(outputs.empty());
        EXPECT_EQ(ErrorTexts(), std::vector<std::string>{c.error});
    }
}

TEST_F(DrawSpecialTest, MissingTimePointsConsumeOnlyTheInputs)
{
    Answer("PingSaoNum", {-1});  // the time points push nothing
    // A float array of the caller lies under the inputs. With no time points pushed it must not be
    // taken for the times, so it has to be the one entry left.
    Stack().Push(kelMakeArray({1, 2, 3}, "mine"));
    Stack().Push(kelMakeArray({5, 8, 12}));
    Stack().Push(kelMakeArray({10, 20, 30}));
    Stack().Push(Series(3));
    DrawSpecial alg;
    alg.Run();
    ASSERT_EQ(Stack().GetSize(), 1);
    EXPECT_EQ(Stack().entries[0].GetName(), "mine");
    EXPECT_EQ(ErrorTexts(),
              (std::vector<std::string>{"PingSaoNum must be 0 or more", "no time points for the series set"}));
}
