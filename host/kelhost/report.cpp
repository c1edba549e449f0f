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
    return v == std::trunc(v) && std::fabs(v) < 9007199254740992.0 && !(v == 0.0 && std::signbit(v));
}

std::string TimeText(const kelTime& t)
{
    char text[48];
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

std::string Join3(const double (&v)[3])
{
    std::string text;
    for (size_t i = 0; i < 3; ++i) {
        char number[32];
        const auto r = std::to_chars(number, number + sizeof number, v[i]);
        text += (i ? " " : "") + std::string(number, r.ptr);
    }
    return text;
}

struct Geometry {
    long long size[3];
    double spacing[3];
    double origin[3];
};

Geometry GeometryOf(const kelImage* image)
{
    Geometry g{};
    const auto size = image->GetLargestPossibleRegion().GetSize();
    for (unsigned d = 0; d < 3; ++d) {
        g.size[d] = static_cast<long long>(size[d]);
        g.spacing[d] = image->GetSpacing()[d];
        g.origin[d] = image->GetOrigin()[d];
    }
    return g;
}

const kelImage* CubeImage(kelVariable& v)
{
    kelCube* cube = v.TryData<kelCube>();
    return cube ? cube->obj.GetPointer() : nullptr;
}

}  // namespace

const char* TypeName(int type)
{
    switch (type) {
    case kelType::CUBE: return "CUBE";
    case kelType::SSET: return "SSET";
    case kelType::DMAT: return "DMAT";
    case kelType::DARR: return "DARR";
    case kelType::DNUM: return "DNUM";
    default: return "UNKNOWN";
    }
}

json FloatJson(float v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (IsPlainInteger(v)) return static_cast<long long>(v);
    // The float's shortest text read as a double, which the JSON writer
    // prints back in that same short form.
    const std::string text = kelFloatText(v);
    double d = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

json DoubleJson(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (IsPlainInteger(v)) return static_cast<long long>(v);
    return v;
}

void PrintText(const std::vector<Result>& results)
{
    for (const Result& result : results) {
        kelVariable v = result.variable;
        const std::string head = v.GetName() + " (" + TypeName(v.GetType()) + ")";
        if (kelNumber* n = v.TryData<kelNumber>()) {
            std::printf("%s: %s\n", head.c_str(), kelFloatText((*n)()).c_str());
        } else if (kelArray* a = v.TryData<kelArray>()) {
            std::printf("%s: %s\n", head.c_str(), a->size() ? Join((*a)()).c_str() : "(empty)");
        } else if (kelMatrix* m = v.TryData<kelMatrix>()) {
            std::printf("%s: %d rows\n", head.c_str(), m->rowcount());
            for (int r = 0; r < m->rowcount(); ++r) std::printf("  %s\n", Join((*m)[r]()).c_str());
        } else if (kelSeriesSet* s = v.TryData<kelSeriesSet>()) {
            std::printf("%s: %zu series\n", head.c_str(), s->size());
            for (const auto& series : *s) std::printf("  %s\n", TimeText(series->info->time).c_str());
        } else if (const kelImage* image = CubeImage(v)) {
            const Geometry g = GeometryOf(image);
            std::printf("%s: %s size %lld %lld %lld spacing %s origin %s\n", head.c_str(), result.file.c_str(),
                        g.size[0], g.size[1], g.size[2], Join3(g.spacing).c_str(), Join3(g.origin).c_str());
        } else {
            std::printf("%s: (no image)\n", head.c_str());
        }
    }
}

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
            entry["spacing"] = {DoubleJson(g.spacing[0]), DoubleJson(g.spacing[1]), DoubleJson(g.spacing[2])};
            entry["origin"] = {DoubleJson(g.origin[0]), DoubleJson(g.origin[1]), DoubleJson(g.origin[2])};
        } else {
            entry["file"] = nullptr;  // a cube without an image
        }
        list.push_back(entry);
    }
    return list;
}

json PromptsJson()
{
    json list = json::array();
    for (const kelPrompt& prompt : kelHost::Prompts()) {
        json values = json::array();
        for (const kelPromptField& field : prompt.fields)
            for (size_t k = 0; k < field.values.size(); ++k) {
                const bool whole = k < field.kinds.size() && field.kinds[k] == 'd';
                values.push_back(whole ? DoubleJson(field.values[k]) : FloatJson(static_cast<float>(field.values[k])));
            }
        list.push_back({{"format", prompt.format}, {"values", values}});
    }
    return list;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace kelhost
