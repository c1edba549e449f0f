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
#include "facts.h"

namespace fs = std::filesystem;

namespace kelhost {

namespace {

// Thrown from the prompt handler to end a run whose answer does not fit; the
// runner catches it, and kelhost reports the answer instead of the run.
class BadAnswer : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The least magnitude whose float is infinite: halfway between the largest
// float and 2^128, where rounding to nearest goes up.
constexpr double kFloatOverflow = 0x1.ffffffp127;

}  // namespace

bool Fits(const kelPromptField& field, const std::vector<double>& values, std::string* why)
{
    const size_t n = field.kinds.size();
    if (!field.list && values.size() != n) {
        *why = field.label + " takes " + std::to_string(n) + (n == 1 ? " number" : " numbers");
        return false;
    }
    for (size_t k = 0; k < values.size(); ++k) {
        const double v = values[k];
        if (!field.list && field.kinds[k] == 'd') {
            // Range first: converting a double beyond it to an integer is undefined.
            if (!(v >= -2147483648.0 && v <= 2147483647.0)) {
                *why = field.label + ": " + kelDoubleText(v) +
                       " is out of range (a whole number from -2147483648 to 2147483647)";
                return false;
            }
            if (v != std::trunc(v)) {
                *why = field.label + " takes a whole number";
                return false;
            }
        } else if (!(std::fabs(v) < kFloatOverflow)) {
            *why = field.label + ": " + kelDoubleText(v) + " is out of range (a 32-bit float, at most 3.4028235e+38)";
            return false;
        }
    }
    return true;
}

namespace {

void SetValues(kelPromptField& field, const std::vector<double>& values)
{
    field.values = values;
    if (field.list) field.kinds.assign(values.size(), 'f');
}

// Answers prompt fields from --answer by label, and with --interactive asks
// on the terminal for the rest; keeps every prompt as answered.
class Answerer {
public:
    Answerer(const RunOptions& options, const AlgorithmFacts* facts)
        : answers(options.answers), interactive(options.interactive), facts(facts)
    {
    }

    void operator()(kelPrompt& prompt)
    {
        std::vector<bool> answered;
        for (kelPromptField& field : prompt.fields) {
            labelsAsked.insert(field.label);
            auto it = answers.find(field.label);
            bool given = false;
            if (it != answers.end()) {
                std::string why;
                if (!Fits(field, it->second.values, &why)) {
                    bad = "--answer " + Echo(it->second.arg) + ": " + why;
                    throw BadAnswer(bad);
                }
                SetValues(field, it->second.values);
                given = true;
            } else if (interactive) {
                given = Ask(field);
            }
            answered.push_back(given);
        }
        // A nested run asks under its own name, which the facts know; the
        // running algorithm is the one the runner started.
        std::string asker = facts ? AskerOf(*facts, prompt.format) : "";
        if (asker.empty()) asker = kelHost::Running() ? kelHost::Running()->GetName() : "";
        Asked().push_back({asker, prompt, answered});
    }

    std::set<std::string> labelsAsked;
    std::string bad;  // the answer that did not fit, if any

private:
    // True when the user gave values; an empty line or the end of the input keeps the defaults.
    bool Ask(kelPromptField& field)
    {
        while (!endOfInput) {
            if (field.list)
                std::fprintf(stderr, "%s (%zu values) [%s]: ", field.label.c_str(), field.values.size(),
                             ValuesText(field.kinds, field.values).c_str());
            else
                std::fprintf(stderr, "%s [%s]: ", field.label.c_str(), ValuesText(field.kinds, field.values).c_str());
            std::string line;
            if (!std::getline(std::cin, line)) {
                endOfInput = true;  // keep the defaults from here on
                std::fputc('\n', stderr);
                return false;
            }
            if (line.find_first_not_of(" \t\r") == std::string::npos) return false;
            try {
                const std::vector<double> values = ParseNumbers(line, field.label);
                std::string why;
                if (Fits(field, values, &why)) {
                    SetValues(field, values);
                    return true;
                }
                std::fprintf(stderr, "  %s\n", why.c_str());
            } catch (const CommandError& e) {
                std::fprintf(stderr, "  %s\n", e.what());
            }
        }
        return false;
    }

    const std::map<std::string, Answer>& answers;
    const bool interactive;
    const AlgorithmFacts* facts;  // null for an algorithm kelhost knows nothing of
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
    // What the check posted stays in the records, for the report of the failure.
    throw CommandError(name + " does not accept the inputs given (" + (kinds.empty() ? "none" : kinds) + ")" + why);
}

// Refuses before the run an answer that no prompt of the algorithm asks, or
// one that does not fit the field it answers.
void CheckAnswers(const AlgorithmFacts& facts, const std::map<std::string, Answer>& answers)
{
    const std::vector<std::string> labels = Labels(facts);
    for (const auto& [label, answer] : answers) {
        const std::string where = "--answer " + Echo(answer.arg) + ": ";
        const std::vector<const FieldFacts*> fields = FieldsLabelled(facts, label);
        if (fields.empty()) {
            if (labels.empty()) throw CommandError(where + facts.name + " asks no prompt");
            std::string known, near;
            for (const std::string& l : labels) {
                known += (known.empty() ? "" : ", ") + l;
                if (QString::fromStdString(l).compare(QString::fromStdString(label), Qt::CaseInsensitive) == 0)
                    near = l;
            }
            throw CommandError(where + "no prompt of " + facts.name + " asks for " + Echo(label) +
                               (near.empty() ? "" : " (labels are case-sensitive: " + near + ")") +
                               "; it asks for " + known);
        }
        for (const FieldFacts* field : fields) {
            std::string why;
            if (!Fits(AsPromptField(*field), answer.values, &why)) throw CommandError(where + why);
        }
    }
}

void Report(const RunOptions& options, const std::vector<Result>& results, int status,
            const std::set<std::string>& labelsAsked, bool known)
{
    std::vector<std::string> own;
    if (results.empty() && kelHost::Errors().empty()) own.push_back(options.algorithm + " gave no result");
    // Without facts the answers could not be checked before the run.
    if (!known)
        for (const auto& [label, answer] : options.answers)
            if (!labelsAsked.count(label))
                Warn("--answer " + Echo(answer.arg) + ": no prompt asked for " + Echo(label));

    if (options.asJson) {
        Print("%s\n", RunDocument(options.algorithm, status, results, own)
                                .dump(-1, ' ', false, json::error_handler_t::replace)
                                .c_str());
    } else {
        PrintText(results);
        for (const auto& m : kelHost::Messages()) Print("message: %s: %s\n", m.title.c_str(), m.text.c_str());
        FlushOutput();
        PrintPrompts();
    }
    FlushOutput();
    for (const auto& e : kelHost::Errors())
        std::fprintf(stderr, "error: %s: %s\n", e.algorithm.c_str(), e.text.c_str());
    for (const std::string& text : own) std::fprintf(stderr, "kelhost: %s\n", text.c_str());
}

}  // namespace

int Run(const RunOptions& options)
{
    kelAlgorithm* algorithm =
        kelAlgorithmManager::GetInstance()->GetAlgorithmByName(QString::fromStdString(options.algorithm));
    if (algorithm == nullptr)
        throw CommandError("unknown algorithm \"" + Echo(options.algorithm) + "\" (kelhost list shows the names)");
    const AlgorithmFacts* facts = FactsOf(options.algorithm);
    if (facts != nullptr) CheckAnswers(*facts, options.answers);
    // Where the cubes will go is checked before the run, so that a run is
    // not wasted on a folder that cannot take them.
    std::vector<std::string> cubes;
    if (facts != nullptr)
        for (const ResultFacts& result : facts->results)
            if (result.type == kelType::CUBE) cubes.push_back(result.name);
    if (options.outGiven || !cubes.empty()) CheckOutFolder(options, cubes);
    std::vector<kelVariable> inputs = ReadInputs(options.inputs);

    kelHost::Reset();
    Asked().clear();
    CheckAccepted(algorithm, inputs, options.algorithm);

    Answerer answerer(options, facts);
    kelHost::SetPromptHandler([&answerer](kelPrompt& prompt) { answerer(prompt); });
    std::vector<kelVariable> outputs;
    {
        // Interactive runs wait on the user; a progress line would only interrupt the prompt.
        RunProgress progress(options.algorithm, StderrIsTerminal() && !options.interactive);
        kelAlgorithmRunner::GetInstance()->Start(algorithm, inputs, outputs);
    }
    kelHost::SetPromptHandler(nullptr);
    if (!answerer.bad.empty()) {
        // The run ended at the answer, and the runner posted why: kelhost reports it once, as its own.
        auto& errors = kelHost::Errors();
        for (auto it = errors.begin(); it != errors.end();)
            it = it->text == answerer.bad ? errors.erase(it) : it + 1;
        throw CommandError(answerer.bad);
    }

    const std::vector<Result> results = WriteCubes(outputs, options);
    const int status = !outputs.empty() && kelHost::Errors().empty() ? 0 : 1;
    Report(options, results, status, answerer.labelsAsked, facts != nullptr);
    return status;
}

}  // namespace kelhost
