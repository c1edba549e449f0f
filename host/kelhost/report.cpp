// Printing results: plain text for people, JSON for programs. Floats are
// printed in their shortest form that reads back as the same 32-bit float.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "kelHost.h"
#include "kelPayload.h"
#include "cli.h"

using json = nlohmann::ordered_json;

namespace kelhost {

namespace {

// Whole numbers as JSON integers, so that 3 prints as 3 and not 3.0; -0 keeps its sign.
bool IsPlainInteger(double v)
{
    // Below 2^53 a double holds whole numbers exactly, so the callers' cast to long long loses
    // nothing. NaN fails the first test and infinity the second.
    return v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0.0 && std::signbit(v));
}

std::string TimeText(const kelTime& t)
{
    char text[48];
    // The casts cut a fraction instead of rounding it, so a second of 7.9 prints as 07. Even three
    // ints of the widest form fit in the buffer.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(t.hour), static_cast<int>(t.minute),
                  static_cast<int>(t.second));
    return text;
}

std::string Join(const std::vector<float>& values)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + kelFloatText(values[i]);
    return text;
}

// Taking the array by reference keeps its length in the type, so only arrays of exactly three
// doubles compile, such as one row of Geometry's direction.
std::string Join3(const double (&v)[3])
{
    std::string text;
    for (size_t i = 0; i < 3; ++i) text += (i ? " " : "") + kelDoubleText(v[i]);
    return text;
}

// Plain numbers taken from an image, so that PrintText and ResultsJson report the same geometry.
struct Geometry {
    long long size[3];
    double spacing[3];
    double origin[3];
    double direction[3][3];  // rows of the direction matrix
};

// The image must not be null; callers test CubeImage first. The largest possible region is the
// whole image, whatever part of it is buffered.
Geometry GeometryOf(const kelImage* image)
{
    Geometry g{};
    const auto size = image->GetLargestPossibleRegion().GetSize();
    for (unsigned d = 0; d < 3; ++d) {
        g.size[d] = static_cast<long long>(size[d]);
        g.spacing[d] = image->GetSpacing()[d];
        g.origin[d] = image->GetOrigin()[d];
        for (unsigned e = 0; e < 3; ++e) g.direction[d][e] = image->GetDirection()[d][e];
    }
    return g;
}

json Triple(const double (&v)[3]) { return {DoubleJson(v[0]), DoubleJson(v[1]), DoubleJson(v[2])}; }

std::string FieldValues(const kelPromptField& field)
{
    return field.list && field.values.empty() ? "(empty list)" : ValuesText(field.kinds, field.values);
}

// Expects k to be within field.values. A 'd' value stays a double, since a float would turn
// 16777217 into 16777216; the others are narrowed, so that they print in the float's short form.
// An index past kinds counts as a float.
json FieldJson(const kelPromptField& field, size_t k)
{
    const bool whole = k < field.kinds.size() && field.kinds[k] == 'd';
    return whole ? DoubleJson(field.values[k]) : FloatJson(static_cast<float>(field.values[k]));
}

json Nullable(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// Null both for a variable that is no cube and for a cube without an image. The pointer is
// borrowed from the cube, so v must outlive its use.
const kelImage* CubeImage(kelVariable& v)
{
    kelCube* cube = v.TryData<kelCube>();
    return cube ? cube->obj.GetPointer() : nullptr;
}

}  // namespace

// JSON has no NaN or infinity, and the writer would turn them into null, so they become strings
// that a reader can tell apart.
json FloatJson(float v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (IsPlainInteger(v)) return static_cast<long long>(v);
    // The float's shortest text read as a double, which the JSON writer
    // prints back in that same short form.
    const std::string text = kelFloatText(v);
    // Widening 0.1f directly would print 0.10000000149011612; reading its text "0.1" gives the
    // double that prints as 0.1. from_chars also ignores the locale's decimal point.
    double d = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

// Same rules as FloatJson, but without the detour through text, as the writer already prints a
// double in a short form that reads back the same.
json DoubleJson(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (IsPlainInteger(v)) return static_cast<long long>(v);
    return v;
}

// Cube lines show result.file, which WriteCubes fills in, so the cubes must be written before this
// is called.
void PrintText(const std::vector<Result>& results)
{
    for (const Result& result : results) {
        kelVariable v = result.variable;
        const std::string head = v.GetName() + " (" + TypeName(v.GetType()) + ")";
        // TryData gives null for a type that does not match, so the chain falls through to the
        // next; the last branch takes what no test matched.
        if (kelNumber* n = v.TryData<kelNumber>()) {
            Print("%s: %s\n", head.c_str(), kelFloatText((*n)()).c_str());
        } else if (kelArray* a = v.TryData<kelArray>()) {
            Print("%s: %s\n", head.c_str(), a->size() ? Join((*a)()).c_str() : "(empty)");
        } else if (kelMatrix* m = v.TryData<kelMatrix>()) {
            Print("%s: %d rows\n", head.c_str(), m->rowcount());
            for (int r = 0; r < m->rowcount(); ++r) Print("  %s\n", Join((*m)[r]()).c_str());
        } else if (kelSeriesSet* s = v.TryData<kelSeriesSet>()) {
            Print("%s: %zu series\n", head.c_str(), s->size());
            for (const auto& series : *s) Print("  %s\n", TimeText(series->info->time).c_str());
        } else if (const kelImage* image = CubeImage(v)) {
            const Geometry g = GeometryOf(image);
            Print("%s: %s size %lld %lld %lld spacing %s origin %s direction %s %s %s\n", head.c_str(),
                        result.file.c_str(), g.size[0], g.size[1], g.size[2], Join3(g.spacing).c_str(),
                        Join3(g.origin).c_str(), Join3(g.direction[0]).c_str(), Join3(g.direction[1]).c_str(),
                        Join3(g.direction[2]).c_str());
        } else {
            Print("%s: (no image)\n", head.c_str());
        }
    }
}

// Tests the types in the same order as PrintText, so a new type needs a branch in both. Numbers,
// arrays and matrices go under "value", a series set under "times", and a cube under "file" with
// its geometry.
json ResultsJson(const std::vector<Result>& results)
{
    json list = json::array();
    for (const Result& result : results) {
        kelVariable v = result.variable;
        json entry = {{"name", v.GetName()}, {"type", TypeName(v.GetType())}};
        auto floats = [](const std::vector<float>& values) {
            json a = json::array();
            for (float f : values) a.push_back(FloatJson(f));
            return a;
        };
        if (kelNumber* n = v.TryData<kelNumber>()) {
            entry["value"] = FloatJson((*n)());
        } else if (kelArray* a = v.TryData<kelArray>()) {
            entry["value"] = floats((*a)());
        } else if (kelMatrix* m = v.TryData<kelMatrix>()) {
            json rows = json::array();
            for (int r = 0; r < m->rowcount(); ++r) rows.push_back(floats((*m)[r]()));
            entry["value"] = rows;
        } else if (kelSeriesSet* s = v.TryData<kelSeriesSet>()) {
            json times = json::array();
            for (const auto& series : *s) times.push_back(TimeText(series->info->time));
            entry["times"] = times;
        } else if (const kelImage* image = CubeImage(v)) {
            const Geometry g = GeometryOf(image);
            entry["file"] = result.file;
            entry["size"] = {g.size[0], g.size[1], g.size[2]};
            entry["spacing"] = Triple(g.spacing);
            entry["origin"] = Triple(g.origin);
            entry["direction"] = {Triple(g.direction[0]), Triple(g.direction[1]), Triple(g.direction[2])};
        } else {
            entry["file"] = nullptr;  // a cube without an image
        }
        list.push_back(entry);
    }
    return list;
}

// One list for the whole process, made at the first call. Run clears it before starting, the
// prompt handler appends to it, and PrintPrompts and PromptsJson read it afterwards. There is no
// lock.
std::vector<AskedPrompt>& Asked()
{
    static std::vector<AskedPrompt> asked;
    return asked;
}

// Run does not clear this list as it does Asked, so a warning raised before the run still appears
// in the document.
std::vector<std::string>& Warnings()
{
    static std::vector<std::string> warnings;
    return warnings;
}

// Shown at once and also kept for Document, so Report must raise its warnings before it builds the
// JSON.
void Warn(const std::string& text)
{
    std::fprintf(stderr, "kelhost: warning: %s\n", text.c_str());
    Warnings().push_back(text);
}

// Goes to standard error, leaving standard output to the results and messages; Report flushes
// standard output first, so that the two appear in order on a terminal.
void PrintPrompts()
{
    for (const AskedPrompt& asked : Asked())
        for (size_t i = 0; i < asked.prompt.fields.size(); ++i) {
            const kelPromptField& field = asked.prompt.fields[i];
            // A field beyond the end of the answered flags counts as left at its default.
            const bool answered = i < asked.answered.size() && asked.answered[i];
            std::fprintf(stderr, "prompt: %s: %s = %s (%s)\n", asked.algorithm.c_str(), field.label.c_str(),
                         FieldValues(field).c_str(), answered ? "answered" : "default");
        }
}

// Gives the values twice: flat across the prompt and again per field. Fields holding 1 2 and 3
// give "values" [1,2,3] beside "fields" with [1,2] and [3].
json PromptsJson()
{
    json list = json::array();
    for (const AskedPrompt& asked : Asked()) {
        json values = json::array(), fields = json::array();
        for (size_t i = 0; i < asked.prompt.fields.size(); ++i) {
            const kelPromptField& field = asked.prompt.fields[i];
            json own = json::array();
            for (size_t k = 0; k < field.values.size(); ++k) {
                values.push_back(FieldJson(field, k));
                own.push_back(FieldJson(field, k));
            }
            fields.push_back({{"label", field.label},
                              {"values", own},
                              {"answered", i < asked.answered.size() && asked.answered[i]}});
        }
        list.push_back({{"algorithm", asked.algorithm},
                        {"format", asked.prompt.format},
                        {"values", values},
                        {"fields", fields}});
    }
    return list;
}

json MessagesJson()
{
    json list = json::array();
    for (const auto& m : kelHost::Messages())
        list.push_back({{"algorithm", Nullable(m.algorithm)}, {"title", m.title}, {"text", m.text}});
    return list;
}

// The ordered JSON type keeps insertion order, so the order of the steps here is the order of the
// keys: algorithm, ok, status, the caller's other keys, errors, warnings.
json Document(int status, const std::vector<std::string>& ownErrors, const json& keys)
{
    json errors = json::array();
    for (const auto& e : kelHost::Errors()) errors.push_back({{"algorithm", Nullable(e.algorithm)}, {"text", e.text}});
    // The program's own errors follow the host's and carry a null algorithm.
    for (const std::string& text : ownErrors) errors.push_back({{"algorithm", nullptr}, {"text", text}});
    json document = json::object();
    if (keys.contains("algorithm")) document["algorithm"] = keys["algorithm"];
    document["ok"] = status == 0;
    document["status"] = status;
    for (const auto& [key, value] : keys.items())
        if (key != "algorithm") document[key] = value;
    document["errors"] = errors;
    document["warnings"] = Warnings();
    return document;
}

// Reads the prompts, messages, errors and warnings as they stand at the call, so it belongs after
// the run. An empty algorithm name becomes null.
json RunDocument(const std::string& algorithm, int status, const std::vector<Result>& results,
                 const std::vector<std::string>& ownErrors)
{
    const json keys = {{"algorithm", Nullable(algorithm)},
                       {"results", ResultsJson(results)},
                       {"prompts", PromptsJson()},
                       {"messages", MessagesJson()}};
    return Document(status, ownErrors, keys);
}

// Run uses this to keep the progress line out of redirected output.
bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace kelhost
