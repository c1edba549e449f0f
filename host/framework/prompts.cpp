/*
 * Turns a prompt text into labelled fields, lets the installed handler answer them and writes the
 * answers into the caller's variables. One scanf overload gets its fields from kelParseFormat, the
 * other builds a single list field itself. Both go through Show, which adds the prompt to
 * kelHost::Prompts(). The handler is process-wide state, set before the prompt it should answer;
 * without one the current values stand.
 */
#include <cmath>
#include <cstdarg>
#include <limits>

#include "kelHost.h"
#include "kelUtil.h"

namespace {

kelHost::PromptHandler& Handler()
{
    static kelHost::PromptHandler handler;
    return handler;
}

bool IsSeparator(char c) { return c == ';' || c == '\n' || c == '\r'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

[[noreturn]] void Fail(const std::string& format, size_t at, const std::string& why)
{
    throw kelFormatError("prompt format \"" + format + "\" at offset " + std::to_string(at) + ": " + why);
}

void Show(kelPrompt& prompt)
{
    // The record is made after the handler has run, so it holds the answers; a handler that throws
    // leaves no record.
    if (Handler()) Handler()(prompt);
    kelHost::Prompts().push_back(prompt);
}

}  // namespace

// One pass with i: a label up to ':', its comma-separated kinds, then a separator or the end.
// "Size: %d, %f; Gain: %f" gives Size with kinds d and f, and Gain with f. Text outside this
// grammar throws with its offset, so a returned list has at least one field.
std::vector<kelPromptField> kelParseFormat(const std::string& f)
{
    std::vector<kelPromptField> fields;
    size_t i = 0;
    const size_t n = f.size();
    for (;;) {
        while (i < n && (IsSeparator(f[i]) || IsBlank(f[i]))) ++i;
        if (i == n) break;

        kelPromptField field;
        const size_t labelStart = i;
        while (i < n && f[i] != ':') {
            if (f[i] == '%' || f[i] == ',' || IsSeparator(f[i])) Fail(f, i, "a label must end with ':'");
            ++i;
        }
        if (i == n) Fail(f, labelStart, "a label must end with ':'");
        size_t labelEnd = i;
        while (labelEnd > labelStart && IsBlank(f[labelEnd - 1])) --labelEnd;
        if (labelEnd == labelStart) Fail(f, labelStart, "empty label");
        field.label = f.substr(labelStart, labelEnd - labelStart);
        ++i;  // past ':'

        for (;;) {
            while (i < n && IsBlank(f[i])) ++i;
            // A comma leads back here, so "A: %d," fails for want of another kind.
            if (i + 1 >= n || f[i] != '%' || (f[i + 1] != 'd' && f[i + 1] != 'f'))
                Fail(f, i, "expected %d or %f after \"" + field.label + ":\"");
            field.kinds.push_back(f[i + 1]);
            i += 2;
            while (i < n && IsBlank(f[i])) ++i;
            if (i < n && f[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        if (i < n && !IsSeparator(f[i])) Fail(f, i, "expected ',', ';' or a line break");
        field.values.assign(field.kinds.size(), 0.0);
        fields.push_back(std::move(field));
    }
    if (fields.empty()) Fail(f, 0, "no field");
    return fields;
}

void kelUtil::scanf(const char* format, ...)
{
    kelPrompt prompt;
    prompt.format = format ? format : "";
    prompt.fields = kelParseFormat(prompt.format);

    // The argument list is walked once, before the handler runs; the pointers are kept for writing
    // afterwards. Each must be non-null and its variable already set, because its value is read as
    // the default.
    std::vector<void*> targets;
    va_list args;
    va_start(args, format);
    for (kelPromptField& field : prompt.fields) {
        for (size_t k = 0; k < field.kinds.size(); ++k) {
            if (field.kinds[k] == 'd') {
                int* p = va_arg(args, int*);
                targets.push_back(p);
                field.values[k] = *p;
            } else {
                float* p = va_arg(args, float*);
                targets.push_back(p);
                field.values[k] = *p;
            }
        }
    }
    va_end(args);

    Show(prompt);

    // t runs on across fields while k restarts: after a field of two kinds, the next one starts at
    // t = 2. The continue below still reaches ++t, which keeps targets in step.
    size_t t = 0;
    for (const kelPromptField& field : prompt.fields) {
        for (size_t k = 0; k < field.kinds.size(); ++k, ++t) {
            // A value the handler did not give, or one the parameter cannot
            // hold, leaves the default.
            if (k >= field.values.size()) continue;
            const double v = field.values[k];
            if (field.kinds[k] == 'd') {
                // Tested before the cast, as converting an out-of-range double to int is
                // undefined. 3.0 is stored, 2.5 is not.
                if (std::isfinite(v) && v == std::trunc(v) && v >= std::numeric_limits<int>::min() &&
                    v <= std::numeric_limits<int>::max())
                    *static_cast<int*>(targets[t]) = static_cast<int>(v);
            } else {
                if (std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max())
                    *static_cast<float*>(targets[t]) = static_cast<float>(v);
            }
        }
    }
}

void kelUtil::scanf(const char* label, std::vector<float>& values)
{
    std::string name = label ? label : "";
    while (!name.empty() && (name.back() == ':' || IsBlank(name.back()))) name.pop_back();
    if (name.empty()) throw kelFormatError("list prompt without a label");

    kelPrompt prompt;
    prompt.format = label;
    kelPromptField field;
    field.label = name;
    field.list = true;
    field.values.assign(values.begin(), values.end());
    field.kinds.assign(values.size(), 'f');
    prompt.fields.push_back(field);

    Show(prompt);

    const std::vector<double>& answered = prompt.fields.front().values;
    // The caller's vector takes the length of the answer, which may differ from what was shown.
    values.assign(answered.size(), 0.0f);
    for (size_t i = 0; i < answered.size(); ++i) values[i] = static_cast<float>(answered[i]);
}

namespace kelHost {

void SetPromptHandler(PromptHandler handler) { Handler() = std::move(handler); }

}  // namespace kelHost
