// Small value types of the utility library: calendar date, time of day,
// rectangle and the two list types. All are plain, memberwise-copied values.
#pragma once

#include <cstddef>
#include <cstdint>

// Date read from digits YYYYMMDD, grouped from the right; nothing is validated.
class kelDate {
public:
    kelDate() {}  // fields left unset, as for a plain record
    kelDate(int year, int month, int day);
    explicit kelDate(const char* text);
    kelDate(const kelDate&) = default;  // memberwise
    kelDate& operator=(const kelDate& other);
    void operator=(const char* text);

    uint32_t year;
    uint32_t month;
    uint32_t day;
};

// Time of day read from digits HHMMSS[.fraction], grouped from the right.
// Fields keep the bit pattern of signed 32-bit results, so a negative
// second lands as a large unsigned number.
class kelTime {
public:
    kelTime() {}  // fields left unset, as for a plain record
    kelTime(int hour, int minute, int second);
    explicit kelTime(const char* text);
    kelTime(const kelTime&) = default;  // memberwise
    kelTime& operator=(const kelTime& other);
    void operator=(const char* text);

    // Carries seconds into minutes and minutes into hours; never wraps the
    // hour and never borrows for a negative remainder.
    void operator+=(int seconds);

    uint32_t hour;
    uint32_t minute;
    uint32_t second;
};

class kelRect {
public:
    kelRect() {}
    kelRect(int a, int b, int c, int d);
    kelRect(const kelRect&) = default;  // memberwise
    kelRect& operator=(const kelRect& other);

    int32_t v[4];
};

class kelLinkNode {
public:
    kelLinkNode() = default;
    kelLinkNode(const kelLinkNode&) = default;  // memberwise
    kelLinkNode& operator=(const kelLinkNode& other);

    uint32_t word;
};

class kelLinkTable {
public:
    kelLinkTable() = default;
    kelLinkTable(const kelLinkTable&) = default;  // memberwise
    kelLinkTable& operator=(const kelLinkTable& other);
};

bool operator==(kelDate& a, kelDate& b);
bool operator<(kelDate& a, kelDate& b);
bool operator>(kelDate& a, kelDate& b);
bool operator==(kelTime& a, kelTime& b);
bool operator<(kelTime& a, kelTime& b);
bool operator>(kelTime& a, kelTime& b);

// The records are read field by field by other modules: pin their layout.
static_assert(sizeof(kelDate) == 12 && offsetof(kelDate, month) == 4 && offsetof(kelDate, day) == 8,
              "year, month, day: three unsigned 32-bit fields");
static_assert(sizeof(kelTime) == 12 && offsetof(kelTime, minute) == 4 && offsetof(kelTime, second) == 8,
              "hour, minute, second: three unsigned 32-bit fields");
static_assert(sizeof(kelRect) == 16, "four signed 32-bit integers");
static_assert(sizeof(kelLinkNode) == 4, "one 32-bit word");
