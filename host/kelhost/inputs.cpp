// Reading what the command line names: answers, arrays, series sets and cubes.
// Everything is checked before a run starts, so that a bad input stops
// kelhost before anything is written.
#include <locale.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "kelHost.h"
#include "kelSeriesManager.h"
#include "cli.h"

namespace fs = std::filesystem;

namespace kelhost {

namespace {

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

locale_t CLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// The value of a decimal number, rounded to nearest as strtod rounds it.
float Rounded(const char* text, float) { return strtof_l(text, nullptr, CLocale()); }
double Rounded(const char* text, double) { return strtod_l(text, nullptr, CLocale()); }

// Locale-independent: Qt sets the process locale from the environment.
// The reason when the token is not a finite number of the type.
template <class T> const char* ParseNumber(const std::string& token, T& value)
{
    const char* first = token.data();
    const char* last = first + token.size();
    if (first != last && *first == '+') ++first;
    const auto r = std::from_chars(first, last, value);
    if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return "is not a number";
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value unset on an underflow too, which rounds
        // to 0 or a subnormal, and on a number just above the largest finite
        // value that rounds down to it: those the type holds.
        value = Rounded(first, T());
        return std::isfinite(value) ? nullptr : "is out of range";
    }
    return std::isfinite(value) ? nullptr : "is not a number";
}

// Values separated by commas or white space; an empty value between two
// commas is an error rather than a silent skip.
template <class T> std::vector<T> ParseList(const std::string& text, const std::string& arg)
{
    std::vector<T> values;
    std::string token;
    bool commaWaiting = false;  // a comma was seen and no value has followed it yet
    auto flush = [&] {
        if (token.empty()) return;
        T v{};
        if (const char* why = ParseNumber(token, v)) throw CommandError(arg + ": \"" + Echo(token) + "\" " + why);
        values.push_back(v);
        token.clear();
        commaWaiting = false;
    };
    for (char c : text) {
        if (c == ',') {
            flush();
            if (commaWaiting || values.empty()) throw CommandError(arg + ": empty value");
            commaWaiting = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            token += c;
        }
    }
    flush();
    if (commaWaiting) throw CommandError(arg + ": empty value");
    return values;
}

// Why a time is not HHMMSS[.ffffff], or null. Fewer digits are read from the
// right, as kelTime reads them (0830 is 0:08:30); a second of 60 is a leap
// second.
std::string TimeProblem(const std::string& t, size_t& digits)
{
    size_t i = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    digits = i;
    bool plain = i > 0 && (i == t.size() || (t[i] == '.' && i + 1 < t.size()));
    for (size_t k = i + 1; plain && k < t.size(); ++k) plain = std::isdigit(static_cast<unsigned char>(t[k])) != 0;
    if (!plain) return "digits only";
    if (i > 6) return "more than six digits before the fraction";
    const int whole = std::stoi(t.substr(0, i));
    const int hour = whole / 10000, minute = whole / 100 % 100, second = whole % 100;
    if (hour > 23) return "hour " + std::to_string(hour) + " above 23";
    if (minute > 59) return "minute " + std::to_string(minute) + " above 59";
    if (second > 60) return "second " + std::to_string(second) + " above 60";
    return "";
}

}  // namespace

std::vector<double> ParseNumbers(const std::string& text, const std::string& where)
{
    return ParseList<double>(text, where);
}

std::pair<std::string, Answer> ParseAnswer(const std::string& arg)
{
    const std::string where = "--answer " + Echo(arg);
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) throw CommandError(where + ": expected LABEL=V[,V...]");
    Answer answer;
    answer.arg = arg;
    answer.values = ParseList<double>(arg.substr(eq + 1), where);
    return {arg.substr(0, eq), answer};
}

// The whole text of a regular file named on the command line.
std::string ReadText(const std::string& file, const std::string& where)
{
    try {
        return kelReadTextFile(file);
    } catch (const std::exception& e) {
        throw CommandError(where + ": " + e.what());
    }
}

std::vector<float> ParseArrayArg(const std::string& arg)
{
    const std::string where = "--array " + Echo(arg);
    if (arg.empty() || arg[0] != '@') return ParseList<float>(arg, where);
    return ParseList<float>(ReadText(arg.substr(1), where), where);
}

kelVariable ReadSeriesSet(const std::string& manifest)
{
    const std::string where = "--sset " + Echo(manifest);
    std::istringstream in(ReadText(manifest, where));
    const fs::path folder = fs::path(manifest).parent_path();

    struct Line {
        int number;
        std::string image;
        std::string time;
    };
    std::vector<Line> lines;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        text = Trim(text);
        if (text.empty() || text[0] == '#') continue;
        const std::string at = Echo(manifest) + ":" + std::to_string(number) + ": ";
        // The name would end at the NUL when the file is opened.
        if (text.find('\0') != std::string::npos) throw CommandError(at + "holds a NUL byte");
        const size_t comma = text.rfind(',');  // image paths may hold commas, times do not
        if (comma == std::string::npos || Trim(text.substr(comma + 1)).empty())
            throw CommandError(at + "no time (expected IMAGE,TIME)");
        Line line{number, Trim(text.substr(0, comma)), Trim(text.substr(comma + 1))};
        if (line.image.empty()) throw CommandError(at + "no image (expected IMAGE,TIME)");
        size_t digits = 0;
        const std::string problem = TimeProblem(line.time, digits);
        if (!problem.empty())
            throw CommandError(at + "time \"" + Echo(line.time) + "\" is not HHMMSS[.ffffff] (" + problem + ")");
        line.time.resize(digits);  // the fraction is dropped, never rounded into the seconds
        const fs::path image(line.image);
        line.image = (image.is_absolute() || folder.empty() ? image : folder / image).string();
        lines.push_back(line);
    }

    if (StderrIsTerminal() && lines.size() >= 20)
        std::fprintf(stderr, "kelhost: checking %zu series of %s...\n", lines.size(), Echo(manifest).c_str());
    kelSeriesSet set;
    for (const Line& line : lines) set.push_back(kelHost::MakeSeries(line.image, kelTime(line.time.c_str())));
    // Frames of another type may not fit: they are read now, so that they
    // stop kelhost here rather than the run halfway; so are compressed ones,
    // whose check is their read. What was read is kept for the run while
    // the read-ahead bound allows.
    const std::vector<kelImageCheck> checks = kelHost::CheckSeries(set);
    for (size_t i = 0; i < lines.size(); ++i)
        if (!checks[i].ok)
            throw CommandError(Echo(manifest) + ":" + std::to_string(lines[i].number) + ": " + checks[i].why);
    return kelMakeSeriesSet(set, fs::path(manifest).filename().string());
}

kelVariable ReadCube(const std::string& file)
{
    try {
        return kelMakeCube(kelReadImage(file), fs::path(file).filename().string());
    } catch (const std::exception& e) {
        throw CommandError(std::string("--cube ") + e.what());
    }
}

std::vector<kelVariable> ReadInputs(const std::vector<InputArg>& inputs)
{
    std::vector<kelVariable> variables;
    for (const InputArg& input : inputs) {
        switch (input.kind) {
        case InputArg::SSET: variables.push_back(ReadSeriesSet(input.value)); break;
        case InputArg::CUBE: variables.push_back(ReadCube(input.value)); break;
        case InputArg::ARRAY: variables.push_back(kelMakeArray(ParseArrayArg(input.value))); break;
        }
    }
    return variables;
}

}  // namespace kelhost
