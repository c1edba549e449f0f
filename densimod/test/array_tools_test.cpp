/*
 * Checks the matrices that ArrayCombine and CircleGen push. Some tests go through the host's Start
 * with an input list; the others fill the fixture's stack by hand and call Run directly, which
 * reaches entries the input check would refuse. Results are turned into plain nested vectors, so
 * that rows can be compared by value and in order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "algorithms.h"
#include "kelTestHost.h"

namespace {

using Rows = std::vector<std::vector<float>>;

// A variable that holds no matrix gives the same empty list as a matrix without rows, so a test
// that expects no rows must check the type as well.
Rows RowsOf(kelVariable& v)
{
    Rows rows;
    kelMatrix* m = v.TryData<kelMatrix>();
    if (m == nullptr) return rows;
    for (int r = 0; r < m->rowcount(); ++r) rows.push_back((*m)[r]());
    return rows;
}

kelVariable Matrix(const Rows& rows, const char* name = "m")
{
    kelVariable v = kelVariable::New(kelType::DMAT, name);
    for (const auto& row : rows) v.GetData<kelMatrix>(0)->addrow()() = row;
    return v;
}

kelVariable Number(float value)
{
    kelVariable v = kelVariable::New(kelType::DNUM, "n");
    (*v.GetData<kelNumber>(0))() = value;
    return v;
}

class ArrayToolsTest : public kelHostTest {
protected:
    ArrayCombine combine;
    CircleGen circle;
};

TEST_F(ArrayToolsTest, CombineStacksTheInputsInInputOrder)
{
    std::vector<kelVariable> out;
    ASSERT_TRUE(Start(&combine, {kelMakeArray({1, 2, 3}), kelMakeArray({4, 5})}, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].GetName(), "data");
    EXPECT_EQ(out[0].GetType(), kelType::DMAT);
    EXPECT_EQ(RowsOf(out[0]), Rows({{1, 2, 3}, {4, 5}}));
}

// Called on a stack filled by hand, as the runner would leave it: the run
// takes every entry, also those below its inputs.
TEST_F(ArrayToolsTest, CombineTakesTheWholeStack)
{
    struct Case {
        const char* what;
        std::vector<kelVariable> bottomFirst;
        Rows rows;
    };
    // The entries are listed from the bottom up, but the rows come out from the top down. In the
    // second case the array is popped first and gives {1, 2}, the matrix then gives {3} and {4,
    // 5}, and the number at the bottom gives nothing.
    const Case cases[] = {
        {"an empty stack", {}, {}},
        {"an array above a matrix and a number", {Number(9), Matrix({{3}, {4, 5}}), kelMakeArray({1, 2})},
         {{1, 2}, {3}, {4, 5}}},
        {"an empty array gives an empty row", {kelMakeArray({7}), kelMakeArray({})}, {{}, {7}}},
        {"a matrix without rows gives none", {kelMakeArray({7}), Matrix({})}, {{7}}},
        {"an empty row of a matrix stays", {Matrix({{1}, {}, {2}})}, {{1}, {}, {2}}},
        {"entries of other kinds are dropped",
         {kelMakeCube(kelTestImage({1, 1, 1}, {1})), kelVariable(), Number(1)},
         {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Stack().Clear();
        for (const kelVariable& v : k.bottomFirst) Stack().Push(v);
        combine.Run();
        ASSERT_EQ(Stack().GetSize(), 1);
        kelVariable top = Stack().Pop();
        EXPECT_EQ(top.GetName(), "data");
        ASSERT_NE(top.TryData<kelMatrix>(), nullptr);
        EXPECT_EQ(RowsOf(top), k.rows);
    }
    EXPECT_TRUE(ErrorTexts().empty());
}

// The input is changed after the run, so a result that shared its values would show 99 instead of
// 1.
TEST_F(ArrayToolsTest, CombineCopiesTheRows)
{
    kelVariable input = kelMakeArray({1, 2});
    Stack().Push(input);
    combine.Run();
    kelVariable top = Stack().Pop();
    (*input.GetData<kelArray>(0))[0] = 99;
    EXPECT_EQ(RowsOf(top), Rows({{1, 2}}));
}

TEST_F(ArrayToolsTest, CircleHasNinetyPointsFourDegreesApart)
{
    std::vector<kelVariable> out;
    ASSERT_TRUE(Start(&circle, {}, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].GetName(), "Cir");
    Rows rows = RowsOf(out[0]);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows[0].size(), 90u);
    ASSERT_EQ(rows[1].size(), 90u);
    struct Point {
        int i;
        float x, y;
    };
    // pi is taken as 3.1415926, hence the tiny x at 180 degrees.
    const Point points[] = {
        {0, 0.0f, 20.0f},
        {1, 1.3951294f, 19.951281f},
        {45, 1.0717959e-06f, -20.0f},
        {89, -1.3951316f, 19.951281f},
    };
    // Compared exactly, so the points must be computed in double and rounded to float once, at the
    // end.
    for (const Point& p : points) {
        SCOPED_TRACE(p.i);
        EXPECT_EQ(rows[0][static_cast<size_t>(p.i)], p.x);
        EXPECT_EQ(rows[1][static_cast<size_t>(p.i)], p.y);
    }
}

// CircleGen has no inputs, so it must push on top and pop nothing, whatever the stack already
// holds.
TEST_F(ArrayToolsTest, CircleLeavesTheStackBelowInPlace)
{
    kelVariable below = kelMakeArray({1, 2}, "below");
    Stack().Push(below);
    circle.Run();
    ASSERT_EQ(Stack().GetSize(), 2);
    EXPECT_EQ(Stack().Pop().GetName(), "Cir");
    kelVariable left = Stack().Pop();
    EXPECT_EQ(left.GetName(), "below");
    EXPECT_EQ(Floats(left), std::vector<float>({1, 2}));
}

}  // namespace
