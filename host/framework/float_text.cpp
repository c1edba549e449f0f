/*
 * Writes a float or double as the shortest text that reads back to the same value.
 */
#include <charconv>
#include <cmath>

#include "kelHost.h"

std::string kelFloatText(float v)
{
    // to_chars may write a NaN's sign, so each NaN is given one spelling here.
    if (std::isnan(v)) return "nan";
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

std::string kelDoubleText(double v)
{
    if (std::isnan(v)) return "nan";
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}
