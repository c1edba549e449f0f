// Reading what the command line names: answers, arrays, series sets and cubes.
// Everything is checked before a run starts, so that a bad input stops
// kelhost before anything is written.
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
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

// Locale-independent: Qt sets the process locale from the environment.
// The reason when the token is not a finite number of the type.
template <class T> const char* ParseNumber(const std::string& token, T& value)
{
    const char* first = token.data();
    const char* last = first + token.size();
    if (first != last && *first == '+') ++first;
    const auto r = std::from_chars(first, last, value);
    if (r.ptr != last || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return "is not a number";
    if (r.ec == std::errc::result_out_of_range) return "is out of range";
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

bool IsTimeText(const std::string& t)
{
    size_t i = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == 0) return false;
    if (i == t.size()) return true;
    if (t[i] != '.' || i + 1 == t.size()) return false;
    for (++i; i < t.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    return true;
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
        if (!IsTimeText(line.time))
            throw CommandError(at + "time \"" + Echo(line.time) + "\" is not HHMMSS[.ffffff] (digits only)");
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

void CheckOutFolder(const std::string& dir)
{
    const std::string where = "--out " + Echo(dir);
    std::error_code ec;
    fs::path path = fs::absolute(dir, ec).lexically_normal();
    if (ec || dir.empty()) throw CommandError(where + ": not a folder name");
    if (path.filename().empty()) path = path.parent_path();  // a trailing '/'
    if (fs::exists(path, ec)) {
        if (!fs::is_directory(path, ec)) throw CommandError(where + ": exists and is not a folder");
        if (access(path.c_str(), W_OK | X_OK) != 0) throw CommandError(where + ": the folder is not writable");
        return;
    }
    // Made only when a cube is written; here only check that it could be.
    fs::path existing = path;
    while (!fs::exists(existing, ec) && existing != existing.parent_path()) existing = existing.parent_path();
    if (!fs::is_directory(existing, ec) || access(existing.c_str(), W_OK | X_OK) != 0)
        throw CommandError(where + ": cannot be made (" + Echo(existing.string()) + " is not a writable folder)");
}

}  // namespace kelhost
