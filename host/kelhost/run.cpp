// The run command: check everything, answer the prompts, run through the
// host's runner, write the cubes and report.
#include <cctype>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <QString>

#include "kelHost.h"
#include "cli.h"

namespace fs = std::filesystem;

namespace kelhost {

namespace {

// Thrown from the prompt handler to end a run whose answer does not fit; the
// runner catches it, and kelhost reports the answer instead of the run.
class BadAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the values can answer the field; `why` says what the field takes.
bool Fits(const kelPromptField& field, const std::vector<double>& values, std::string* why)
{
    if (field.list) return true;
    const size_t n = field.kinds.size();
    if (values.size() != n) {
        *why = field.label + " takes " + std::to_string(n) + (n == 1 ? " number" : " numbers");
        return false;
    }
    for (size_t k = 0; k < n; ++k) {
        const double v = values[k];
        // Range first: converting a double beyond it to an integer is undefined.
        if (field.kinds[k] == 'd' && (v < -2147483648.0 || v > 2147483647.0 || v != std::trunc(v))) {
            *why = field.label + " takes a whole number";
            return false;
        }
    }
    return true;
}

void SetValues(kelPromptField& field, const std::vector<double>& values)
{
    field.values = values;
    if (field.list) field.kinds.assign(values.size(), 'f');
}

std::string DefaultsText(const kelPromptField& field)
{
    std::string text;
    for (size_t k = 0; k < field.values.size(); ++k) {
        const bool whole = k < field.kinds.size() && field.kinds[k] == 'd';
        text += (k ? ", " : "") +
                (whole ? std::to_string(static_cast<long long>(field.values[k]))
                       : kelFloatText(static_cast<float>(field.values[k])));
    }
    return text;
}

// Answers prompt fields from --answer by label, and with --interactive asks
// on the terminal for the rest.
class Answerer {
public:
    explicit Answerer(const RunOptions& options) : answers(options.answers), interactive(options.interactive) {}

    void operator()(kelPrompt& prompt)
    {
        for (kelPromptField& field : prompt.fields) {
            asked.insert(field.label);
            auto it = answers.find(field.label);
            if (it != answers.end()) {
                std::string why;
                if (!Fits(field, it->second.values, &why)) {
                    bad = "--answer " + it->second.arg + ": " + why;
                    throw BadAnswer(bad);
                }
                SetValues(field, it->second.values);
            } else if (interactive) {
                Ask(field);
            }
        }
    }

    std::set<std::string> asked;
    std::string bad;  // the answer that did not fit, if any

private:
    void Ask(kelPromptField& field)
    {
        while (!endOfInput) {
            if (field.list)
                std::fprintf(stderr, "%s (%zu values) [%s]: ", field.label.c_str(), field.values.size(),
                             DefaultsText(field).c_str());
            else
                std::fprintf(stderr, "%s [%s]: ", field.label.c_str(), DefaultsText(field).c_str());
            std::string line;
            if (!std::getline(std::cin, line)) {
                endOfInput = true;  // keep the defaults from here on
                std::fputc('\n', stderr);
                return;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // keeps the defaults
            try {
                const std::vector<double> values = ParseNumbers(line, field.label);
                std::string why;
                if (Fits(field, values, &why)) {
                    SetValues(field, values);
                    return;
                }
                std::fprintf(stderr, "  %s\n", why.c_str());
            } catch (const CommandError& e) {
                std::fprintf(stderr, "  %s\n", e.what());
            }
        }
    }

    const std::map<std::string, Answer>& answers;
    const bool interactive;
    bool endOfInput = false;
};

// Says on a terminal that a run is still going after a second.
class RunProgress {
public:
    RunProgress(const std::string& name, bool enabled) : start(std::chrono::steady_clock::now())
    {
        if (!enabled) return;
        worker = std::thread([this, name] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!wake.wait_for(lock, std::chrono::seconds(1), [this] { return done; })) {
                std::fprintf(stderr, "kelhost: running %s...\n", name.c_str());
                shown = true;
            }
        });
    }
    ~RunProgress()
    {
        if (!worker.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_one();
        worker.join();
        if (shown) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::fprintf(stderr, "kelhost: done after %.1f s\n", took.count());
        }
    }
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

private:
    const std::chrono::steady_clock::time_point start;
    std::thread worker;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool shown = false;
};

std::string PostedErrorLines()
{
    std::string lines;
    for (const auto& e : kelHost::Errors()) lines += "\nerror: " + e.algorithm + ": " + e.text;
    return lines;
}

// The runner checks the inputs too, but a refusal there looks like a failed
// run; here it is a bad command line.
void CheckAccepted(kelAlgorithm* algorithm, std::vector<kelVariable>& inputs, const std::string& name)
{
    bool accepted = false;
    std::string why;
    try {
        accepted = algorithm->CheckInput(inputs);
    } catch (const std::exception& e) {
        why = std::string(": ") + e.what();
    }
    if (accepted) {
        kelHost::Errors().clear();  // the runner's own check posts them again
        return;
    }
    std::string kinds;
    for (const kelVariable& v : inputs) kinds += (kinds.empty() ? "" : ", ") + std::string(TypeName(v.GetType()));
    throw CommandError(name + " does not accept the inputs given (" + (kinds.empty() ? "none" : kinds) + ")" + why +
                       PostedErrorLines());
}

std::string InFolder(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir == ".") return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

bool IsSafeInFileName(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A file name from a result name: safe characters only, never hidden, unique.
std::string CubeFileName(const std::string& name, std::set<std::string>& used)
{
    std::string base;
    for (char c : name) base += IsSafeInFileName(c) ? c : '_';
    if (base.empty()) base = "cube";
    if (base[0] == '.') base[0] = '_';
    std::string file = base + ".nii.gz";
    for (int k = 2; !used.insert(file).second; ++k) file = base + "-" + std::to_string(k) + ".nii.gz";
    return file;
}

// Writes the cubes all or nothing: staged in a private folder, then renamed
// into place together.
std::vector<Result> WriteCubes(const std::vector<kelVariable>& outputs, const std::string& dir)
{
    std::vector<Result> results;
    std::set<std::string> used;
    try {
        std::optional<kelImageStaging> staging;
        for (kelVariable v : outputs) {
            Result result{v, ""};
            kelCube* cube = v.TryData<kelCube>();
            if (cube != nullptr && cube->obj) {
                if (!staging) {
                    std::error_code ec;
                    fs::create_directories(dir, ec);
                    if (ec) throw std::runtime_error("cannot be made (" + ec.message() + ")");
                    staging.emplace(dir);
                }
                const std::string file = CubeFileName(v.GetName(), used);
                staging->Stage(cube->obj, file);
                result.file = InFolder(dir, file);
            }
            results.push_back(result);
        }
        if (staging) staging->Commit();
    } catch (const std::exception& e) {
        throw CommandError("--out " + Echo(dir) + ": " + e.what());
    }
    return results;
}

void Report(const RunOptions& options, const std::vector<Result>& results, bool ok,
            const std::set<std::string>& asked)
{
    if (options.asJson) {
        json errors = json::array(), messages = json::array();
        for (const auto& e : kelHost::Errors()) errors.push_back(e.text);
        for (const auto& m : kelHost::Messages()) messages.push_back(m.text);
        const json document = {{"algorithm", options.algorithm}, {"ok", ok},
                               {"results", ResultsJson(results)}, {"errors", errors},
                               {"prompts", PromptsJson()},        {"messages", messages}};
        std::printf("%s\n", document.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        PrintText(results);
        for (const auto& m : kelHost::Messages()) std::printf("message: %s: %s\n", m.title.c_str(), m.text.c_str());
    }
    std::fflush(stdout);
    for (const auto& e : kelHost::Errors())
        std::fprintf(stderr, "error: %s: %s\n", e.algorithm.c_str(), e.text.c_str());
    if (results.empty()) std::fprintf(stderr, "kelhost: %s gave no result\n", options.algorithm.c_str());
    for (const auto& [label, answer] : options.answers)
        if (!asked.count(label))
            std::fprintf(stderr, "warning: --answer %s: no prompt asked for %s\n", answer.arg.c_str(), label.c_str());
}

}  // namespace

int Run(const RunOptions& options)
{
    kelAlgorithm* algorithm =
        kelAlgorithmManager::GetInstance()->GetAlgorithmByName(QString::fromStdString(options.algorithm));
    if (algorithm == nullptr)
        throw CommandError("unknown algorithm \"" + options.algorithm + "\" (kelhost list shows the names)");
    if (options.outGiven) CheckOutFolder(options.outDir);
    std::vector<kelVariable> inputs = ReadInputs(options.inputs);

    kelHost::Reset();
    CheckAccepted(algorithm, inputs, options.algorithm);

    Answerer answerer(options);
    kelHost::SetPromptHandler([&answerer](kelPrompt& prompt) { answerer(prompt); });
    std::vector<kelVariable> outputs;
    {
        // Interactive runs wait on the user; a progress line would only interrupt the prompt.
        RunProgress progress(options.algorithm, StderrIsTerminal() && !options.interactive);
        kelAlgorithmRunner::GetInstance()->Start(algorithm, inputs, outputs);
    }
    kelHost::SetPromptHandler(nullptr);
    if (!answerer.bad.empty()) throw CommandError(answerer.bad);

    const std::vector<Result> results = WriteCubes(outputs, options.outDir);
    const bool ok = !outputs.empty() && kelHost::Errors().empty();

    Report(options, results, ok, answerer.asked);
    return ok ? 0 : 1;
}

}  // namespace kelhost
