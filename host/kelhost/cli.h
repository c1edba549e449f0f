// kelhost internals: the parsed command line, input reading, the run and its report.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelAlgorithm.h"
#include "facts.h"
#include "kelHost.h"
#include "kelVariable.h"

namespace kelhost {

using json = nlohmann::ordered_json;  // keys in the order written

// A bad command line or an input that cannot be read: exit status 2.
class CommandError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct InputArg {
    enum Kind { SSET, CUBE, ARRAY } kind;
    std::string value;  // as given on the command line
};

struct Answer {
    std::string arg;  // "LABEL=V,..." as given, for messages
    std::vector<double> values;
};

struct ListOptions {
    bool asJson = false;
    bool markdown = false;  // the README's table of the facts
};

struct DescribeOptions {
    std::string algorithm;
    bool asJson = false;
};

struct RunOptions {
    std::string algorithm;
    std::vector<InputArg> inputs;  // in input order
    std::map<std::string, Answer> answers;  // by label
    std::string outDir = ".";
    bool outGiven = false;
    bool asJson = false;
    bool interactive = false;
};

// ---- text.cpp ----

// A name or value from the command line or a file, as it is echoed in a
// message: at most `limit` bytes (its head and tail around "..."), control
// characters shown as escapes, so a long or odd argument cannot flood or
// garble the terminal.
std::string Echo(const std::string& text, size_t limit = 200);

// ---- inputs.cpp ----

// Numbers separated by commas or white space; `where` names the argument in errors.
std::vector<double> ParseNumbers(const std::string& text, const std::string& where);
// "LABEL=V[,V...]"; an empty value list is allowed (it empties a list field).
std::pair<std::string, Answer> ParseAnswer(const std::string& arg);
// Floats separated by commas, or @FILE with commas, white space or line breaks.
std::vector<float> ParseArrayArg(const std::string& arg);
// Checks every image header; the series read their images only when a run asks.
kelVariable ReadSeriesSet(const std::string& manifest);
kelVariable ReadCube(const std::string& file);
// Reads the inputs in order; throws CommandError naming the argument.
std::vector<kelVariable> ReadInputs(const std::vector<InputArg>& inputs);

// ---- output.cpp ----

// Before a run: fails unless the output folder (--out, or the current
// folder) exists and is writable or could be made, and unless each of the
// cube results named (in push order) could replace the file of its name.
void CheckOutFolder(const RunOptions& options, const std::vector<std::string>& cubes);
// The file name of a cube result: safe characters only, never hidden, unique among `used`.
std::string CubeFileName(const std::string& name, std::set<std::string>& used);
struct Result;
// Writes the cubes among the outputs all or nothing; one result for each output.
std::vector<Result> WriteCubes(const std::vector<kelVariable>& outputs, const RunOptions& options);

// ---- process.cpp ----

// At the start: standard input and error, when closed, are held open on
// /dev/null so that no file opened later takes their place; SIGINT and
// SIGTERM remove the private folders of results being written, then end the
// process with the signal. False (with a message) when standard output is closed.
bool GuardProcess();
// At the end: standard output flushed and closed; a failure is exit 2.
int CheckedExit(int status);
// Standard output, printf-like; the first failure is kept for CheckedExit.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void FlushOutput();

// ---- run.cpp ----

int Run(const RunOptions& options);
// Whether the values can answer the field: as many as it takes, each finite
// in its type; `why` says what the field takes.
bool Fits(const kelPromptField& field, const std::vector<double>& values, std::string* why);

// ---- describe.cpp ----

int List(const ListOptions& options);
int Describe(const DescribeOptions& options);
struct AlgorithmFacts;
json FactsJson(const AlgorithmFacts& facts);
std::string DescribeText(const AlgorithmFacts& facts);
std::string MarkdownTable();

// ---- report.cpp ----

json FloatJson(float v);
json DoubleJson(double v);

struct Result {
    kelVariable variable;
    std::string file;  // where a cube was written; empty when it has no image
};

// A prompt as the run answered it.
struct AskedPrompt {
    std::string algorithm;       // the one that asked: a nested run's own name
    kelPrompt prompt;            // with the values used
    std::vector<bool> answered;  // per field: by --answer or at the terminal, not the default
};
std::vector<AskedPrompt>& Asked();

// kelhost's own warnings: printed on standard error at once, and kept for the JSON document.
void Warn(const std::string& text);
std::vector<std::string>& Warnings();

void PrintText(const std::vector<Result>& results);
// The prompts with the values used, one field a line, for standard error.
void PrintPrompts();
json ResultsJson(const std::vector<Result>& results);
json PromptsJson();
json MessagesJson();

// One JSON document: `keys` (the command's own), with "ok", "status", every
// error (the posted ones, then kelhost's own, `ownErrors`) and the warnings.
json Document(int status, const std::vector<std::string>& ownErrors, const json& keys);
// The document of a run: the algorithm (null when not known), its results,
// prompts and messages.
json RunDocument(const std::string& algorithm, int status, const std::vector<Result>& results,
                 const std::vector<std::string>& ownErrors);

bool StderrIsTerminal();

}  // namespace kelhost
