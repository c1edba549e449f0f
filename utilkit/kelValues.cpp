#include "kelValues.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

// Signed 32-bit addition with two's-complement wrap-around, without the
// undefined behaviour of an overflowing int addition.
int32_t WrapAdd(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t AsSigned(uint32_t field) { return static_cast<int32_t>(field); }
uint32_t AsField(int32_t value) { return static_cast<uint32_t>(value); }

// atoi's reading (white space, sign, digits up to the first other character),
// with a defined result beyond the 32-bit range: it saturates at INT_MIN or
// INT_MAX, as strtol does for its own range.
int32_t ReadInt(const char* text)
{
    if (text == nullptr) return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int64_t magnitude = 0;
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit) { magnitude = limit; }
    }
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// atof followed by truncation toward zero; beyond the 32-bit range the value
// saturates, and a text that reads as not-a-number gives 0.
int32_t ReadTruncated(const char* text)
{
    if (text == nullptr) return 0;
    double d = std::atof(text);
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT_MAX;
    if (d <= -2147483648.0) return INT_MIN;
    return static_cast<int32_t>(d);
}

// Groups the digits from the right: last two, two before them, the rest.
void Split(int32_t v, uint32_t& high, uint32_t& middle, uint32_t& low)
{
    const int32_t r2 = v % 100;
    const int32_t r4 = v % 10000;
    low = AsField(r2);
    middle = AsField((r4 - r2) / 100);
    high = AsField((v - r4) / 10000);
}

// Field-by-field order of two triples, as unsigned numbers.
int Compare(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t b0, uint32_t b1, uint32_t b2)
{
    if (a0 != b0) return a0 < b0 ? -1 : 1;
    if (a1 != b1) return a1 < b1 ? -1 : 1;
    if (a2 != b2) return a2 < b2 ? -1 : 1;
    return 0;
}

}  // namespace

kelDate::kelDate(int y, int m, int d) : year(AsField(y)), month(AsField(m)), day(AsField(d)) {}

kelDate::kelDate(const char* text) { *this = text; }

kelDate& kelDate::operator=(const kelDate& other)
{
    year = other.year;
    month = other.month;
    day = other.day;
    return *this;
}

void kelDate::operator=(const char* text) { Split(ReadInt(text), year, month, day); }

kelTime::kelTime(int h, int m, int s) : hour(AsField(h)), minute(AsField(m)), second(AsField(s)) {}

kelTime::kelTime(const char* text) { *this = text; }

kelTime& kelTime::operator=(const kelTime& other)
{
    hour = other.hour;
    minute = other.minute;
    second = other.second;
    return *this;
}

void kelTime::operator=(const char* text) { Split(ReadTruncated(text), hour, minute, second); }

void kelTime::operator+=(int n)
{
    const int32_t s = WrapAdd(AsSigned(second), n);
    second = AsField(s % 60);
    const int32_t m = WrapAdd(AsSigned(minute), s / 60);
    minute = AsField(m % 60);
    hour = AsField(WrapAdd(AsSigned(hour), m / 60));
}

kelRect::kelRect(int a, int b, int c, int d) : v{a, b, c, d} {}

kelRect& kelRect::operator=(const kelRect& other)
{
    for (int i = 0; i < 4; ++i) v[i] = other.v[i];
    return *this;
}

kelLinkNode& kelLinkNode::operator=(const kelLinkNode& other)
{
    word = other.word;
    return *this;
}

kelLinkTable& kelLinkTable::operator=(const kelLinkTable&) { return *this; }

bool operator==(kelDate& a, kelDate& b) { return Compare(a.year, a.month, a.day, b.year, b.month, b.day) == 0; }
bool operator<(kelDate& a, kelDate& b) { return Compare(a.year, a.month, a.day, b.year, b.month, b.day) < 0; }
bool operator>(kelDate& a, kelDate& b) { return Compare(a.year, a.month, a.day, b.year, b.month, b.day) > 0; }
bool operator==(kelTime& a, kelTime& b) { return Compare(a.hour, a.minute, a.second, b.hour, b.minute, b.second) == 0; }
bool operator<(kelTime& a, kelTime& b) { return Compare(a.hour, a.minute, a.second, b.hour, b.minute, b.second) < 0; }
bool operator>(kelTime& a, kelTime& b) { return Compare(a.hour, a.minute, a.second, b.hour, b.minute, b.second) > 0; }
