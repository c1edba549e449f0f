#include <gtest/gtest.h>

#include <tuple>

#include "kelValues.h"

namespace {

std::tuple<uint32_t, uint32_t, uint32_t> Fields(const kelDate& d) { return {d.year, d.month, d.day}; }
std::tuple<uint32_t, uint32_t, uint32_t> Fields(const kelTime& t) { return {t.hour, t.minute, t.second}; }
uint32_t U(int v) { return static_cast<uint32_t>(v); }

struct ParseCase {
    const char* text;
    int a, b, c;
};

}  // namespace

TEST(kelDateTest, ParseGroupsDigitsFromTheRight)
{
    const ParseCase cases[] = {
        {"20140507", 2014, 5, 7},
        {"140507", 14, 5, 7},
        {"2014-05-07", 0, 20, 14},
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {"  +20140507x", 2014, 5, 7},
        {"-20140507", -2014, -5, -7},
    };
    for (const ParseCase& c : cases) {
        kelDate d(c.text);
        EXPECT_EQ(Fields(d), std::make_tuple(U(c.a), U(c.b), U(c.c))) << c.text;
    }
    kelDate negative("-20140507");
    EXPECT_EQ(negative.year, 4294965282u);
    EXPECT_EQ(negative.month, 4294967291u);
    EXPECT_EQ(negative.day, 4294967289u);
}

TEST(kelDateTest, AssignFromTextOverwritesAllFields)
{
    kelDate d(2014, 5, 7);
    d = "";
    EXPECT_EQ(Fields(d), std::make_tuple(0u, 0u, 0u));
    d = "19991231";
    EXPECT_EQ(Fields(d), std::make_tuple(1999u, 12u, 31u));
}

TEST(kelTimeTest, ParseGroupsDigitsFromTheRight)
{
    const ParseCase cases[] = {
        {"20140507", 2014, 5, 7},
        {"140507", 14, 5, 7},
        {"", 0, 0, 0},
        {"x10", 0, 0, 0},
        {"083015.123", 8, 30, 15},
        {"083015.999", 8, 30, 15},
        {"0830", 0, 8, 30},
        {"14:30:15", 0, 0, 14},
        {"996161", 99, 61, 61},
    };
    for (const ParseCase& c : cases) {
        kelTime t(c.text);
        EXPECT_EQ(Fields(t), std::make_tuple(U(c.a), U(c.b), U(c.c))) << c.text;
    }
}

TEST(kelValuesTest, DigitsBeyondThe32BitRangeSaturate)
{
    kelDate big("99999999999");
    EXPECT_EQ(Fields(big), std::make_tuple(214748u, 36u, 47u));  // 2147483647
    kelDate small("-99999999999");
    EXPECT_EQ(Fields(small), std::make_tuple(U(-214748), U(-36), U(-48)));  // -2147483648
    kelTime huge("1e300");
    EXPECT_EQ(Fields(huge), std::make_tuple(214748u, 36u, 47u));
    kelTime notANumber("nan");
    EXPECT_EQ(Fields(notANumber), std::make_tuple(0u, 0u, 0u));
}

TEST(kelTimeTest, AddingSecondsCarriesButNeverBorrows)
{
    struct Case {
        kelTime start;
        int add;
        int h, m, s;
    };
    const Case cases[] = {
        {kelTime(23, 59, 50), 15, 24, 0, 5},
        {kelTime(10, 59, 59), 3601, 12, 0, 0},
        {kelTime(10, 0, 10), -20, 10, 0, -10},
        {kelTime(0, 0, 0), -70, 0, -1, -10},
        {kelTime(10, 0, -10), 20, 10, 0, 10},
        {kelTime(0, 0, 0), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        kelTime t = c.start;
        t += c.add;
        EXPECT_EQ(Fields(t), std::make_tuple(U(c.h), U(c.m), U(c.s))) << c.add;
    }
    kelTime negative(10, 0, 10);
    negative += -20;
    EXPECT_EQ(negative.second, 4294967286u);
}

TEST(kelTimeTest, AddingWrapsInsteadOfOverflowing)
{
    kelTime t(0, 0, 2147483647);
    t += 1;  // the second field wraps to -2147483648 before the carry
    EXPECT_EQ(Fields(t), std::make_tuple(U(-596523), U(-14), U(-8)));
    kelTime h(2147483647, 59, 59);
    h += 1;
    EXPECT_EQ(h.hour, U(-2147483647 - 1));
    EXPECT_EQ(h.minute, 0u);
    EXPECT_EQ(h.second, 0u);
}

TEST(kelTimeTest, ComparisonsAreFieldByFieldUnsigned)
{
    kelTime a(10, 0, 5), b(10, 0, 6);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a > b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);

    kelTime negative(10, 0, 10);
    negative += -20;
    kelTime late(10, 0, 59);
    EXPECT_TRUE(negative > late);  // the second is 4294967286 as unsigned

    kelTime past(23, 59, 50);
    past += 15;
    kelTime lastSecond(23, 59, 59);
    EXPECT_TRUE(past > lastSecond);

    kelTime same1("100000"), same2(10, 0, 0);
    EXPECT_TRUE(same1 == same2);
    EXPECT_FALSE(same1 < same2);
    EXPECT_FALSE(same1 > same2);

    kelTime hourFirst(9, 59, 59), next(10, 0, 0);
    EXPECT_TRUE(hourFirst < next);
}

TEST(kelDateTest, ComparisonsAreFieldByFieldUnsigned)
{
    kelDate a("20140507"), b("20140508"), c("20150101"), d(2014, 5, 7);
    EXPECT_TRUE(a == d);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(c > b);
    EXPECT_FALSE(a < d);
    EXPECT_FALSE(a > d);
    kelDate negative("-20140507");
    EXPECT_TRUE(negative > c);  // the negative year orders above every non-negative one
}

TEST(kelValuesTest, CopyAssignmentsCopyEveryWordAndChain)
{
    kelTime t1(1, 2, 3), t2(0, 0, 0), t3(9, 9, 9);
    t3 = t2 = t1;
    EXPECT_EQ(Fields(t3), std::make_tuple(1u, 2u, 3u));

    kelRect r(1, -2, 3, -4), s(0, 0, 0, 0);
    s = r;
    EXPECT_EQ(s.v[0], 1);
    EXPECT_EQ(s.v[1], -2);
    EXPECT_EQ(s.v[3], -4);

    kelLinkNode n1, n2;
    n1.word = 42;
    n2 = n1;
    EXPECT_EQ(n2.word, 42u);
    kelLinkTable l1, l2;
    EXPECT_EQ(&(l2 = l1), &l2);
}
