#include <cstdio>

#include "cli.h"

namespace kelhost {

namespace {

std::string Escaped(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

}  // namespace

std::string Echo(const std::string& text, size_t limit)
{
    if (text.size() <= limit) return Escaped(text);
    const size_t half = limit / 2;
    return Escaped(text.substr(0, half)) + "..." + Escaped(text.substr(text.size() - half)) + " (" +
           std::to_string(text.size()) + " bytes)";
}

}  // namespace kelhost
