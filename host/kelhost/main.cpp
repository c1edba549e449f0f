// kelhost: loads the plug-ins and lists, describes or runs their algorithms
// from the command line.
#include <malloc.h>

#include <QApplication>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <CLI/CLI.hpp>

#include "kelHost.h"
#include "cli.h"

namespace fs = std::filesystem;
using kelhost::CommandError;
using kelhost::json;

// The font library keeps caches for the life of the process; they are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:MetaImage::ReadStream\n"; }

namespace {

const char kSynopsis[] =
    "  kelhost [--plugins DIR] list [--json | --markdown]\n"
    "  kelhost [--plugins DIR] describe NAME [--json]\n"
    "  kelhost [--plugins DIR] run NAME [INPUT ...] [--answer LABEL=V[,V...] ...] [--out DIR] [--json]\n"
    "                                   [--interactive]\n";

const char kDetails[] =
    "\nkelhost describe NAME tells an algorithm's inputs, prompts (with their labels and defaults) and results.\n"
    "\nINPUT, in input order (input 0 first):\n"
    "  --sset FILE     a series set: a manifest, one series a line \"IMAGE,TIME\"; IMAGE is a 3-D image\n"
    "                  (.nii, .nii.gz, .mha, .nrrd, ...) relative to the manifest's folder, TIME is\n"
    "                  HHMMSS[.ffffff]; blank lines and lines starting with # are skipped\n"
    "  --cube FILE     a 3-D image, read as signed 16-bit\n"
    "  --array VALUES  floats separated by commas, or @FILE (commas, white space or line breaks)\n"
    "--answer LABEL=V  the answer to every prompt field with that label (PingSaoNum=1, PixelSize=1,1,1,\n"
    "                  Time=0,3,6); fields not answered keep their defaults; a label that no prompt of\n"
    "                  the algorithm asks, or a value that does not fit its field, is refused\n"
    "--out DIR         where cube results are written as NAME.nii.gz, replacing the files of those names\n"
    "                  (default: the current folder)\n"
    "--interactive     ask on the terminal for the prompt fields not answered\n"
    "--json            one JSON document on standard output, also when kelhost fails\n"
    "\nExit status: 0 the run gave results and no error; 1 it posted an error or gave no result;\n"
    "2 a bad command line, an input that cannot be read, or results or output that cannot be written.\n";

// What a failure is reported as: the command's document when --json was given.
struct Invocation {
    std::string command;  // "run", "list", "describe", or empty when not known
    std::string algorithm;
    bool asJson = false;
    bool startingQt = false;
} invocation;

// Seen among the arguments, before any "--": a failure of the parse itself
// is reported in JSON too.
bool JsonAsked(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

void PrintDocument(const json& document)
{
    kelhost::Print("%s\n", document.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    kelhost::FlushOutput();
}

// Reports a failure on standard error and, with --json, as the command's document.
int Fail(int status, const std::string& text, const std::string& hint = "")
{
    std::fprintf(stderr, "kelhost: %s\n%s", text.c_str(), hint.c_str());
    for (const auto& e : kelHost::Errors())
        std::fprintf(stderr, "error: %s: %s\n", e.algorithm.c_str(), e.text.c_str());
    if (!invocation.asJson) return status;
    const std::vector<std::string> own{text};
    const json algorithm = invocation.algorithm.empty() ? json(nullptr) : json(invocation.algorithm);
    if (invocation.command == "run")
        PrintDocument(kelhost::RunDocument(invocation.algorithm, status, {}, own));
    else if (invocation.command == "list")
        PrintDocument(kelhost::Document(status, own, {{"algorithms", json::array()}}));
    else if (invocation.command == "describe")
        PrintDocument(kelhost::Document(status, own, {{"algorithm", algorithm}, {"facts", nullptr}}));
    else
        PrintDocument(kelhost::Document(status, own, json::object()));
    return status;
}

// Qt's remarks about the session it runs in (no runtime folder, what the
// offscreen platform cannot do) say nothing about a run; everything else is
// a warning.
void QtMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    const std::string category = context.category ? context.category : "";
    if (type == QtWarningMsg && (category.rfind("qt.", 0) == 0 || text.startsWith("QStandardPaths:") ||
                                 text.startsWith("This plugin does not support")))
        return;
    const std::string message = "qt: " + kelhost::Echo(text.toStdString(), 400);
    if (type == QtFatalMsg && invocation.startingQt) {
        // A platform of the user's choice that cannot start: say so rather than abort.
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        Fail(2, "QT_QPA_PLATFORM=" + kelhost::Echo(platform ? platform : "") + ": Qt cannot start it (" +
                    kelhost::Echo(text.section('\n', 0, 0).trimmed().toStdString()) +
                    "); kelhost shows no window and needs no display: unset QT_QPA_PLATFORM");
        std::fflush(stderr);
        std::_Exit(2);
    }
    kelhost::Warn(message);
}

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

std::string ExecutableFolder(const char* argv0)
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = fs::absolute(argv0, ec);
    return self.parent_path().string();
}

void LoadPlugins(const std::string& folder)
{
    for (const std::string& warning : kelHostRegistry::Shared().LoadFolder(folder))
        kelhost::Warn(kelhost::Echo(warning, 400));
}

// Widgets and message boxes need an application; kelhost shows no window, so
// it runs offscreen whatever the display, unless the user picks a platform.
void StartQt()
{
    if (!IsSet("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt must not take options of ours. The application is never destroyed:
    // the algorithm objects, which live as long as the process, may hold Qt
    // objects.
    static int qtArgc = 1;
    static char qtName[] = "kelhost";
    static char* qtArgv[] = {qtName, nullptr};
    invocation.startingQt = true;
    new QApplication(qtArgc, qtArgv);
    invocation.startingQt = false;
    std::setlocale(LC_NUMERIC, "C");  // Qt sets the locale; numbers stay in the C form
    kelHost::InstallMessageBoxRecorder();
}

// The inputs keep the order in which --sset, --cube and --array were given:
// the parse order of the options, matched to the values each one collected.
std::vector<kelhost::InputArg> InputsInOrder(const CLI::App& run, const CLI::Option* sset, const CLI::Option* cube,
                                             const CLI::Option* array)
{
    std::vector<kelhost::InputArg> inputs;
    size_t next[3] = {0, 0, 0};
    const CLI::Option* options[3] = {sset, cube, array};
    const kelhost::InputArg::Kind kinds[3] = {kelhost::InputArg::SSET, kelhost::InputArg::CUBE,
                                              kelhost::InputArg::ARRAY};
    for (const CLI::Option* parsed : run.parse_order())
        for (int k = 0; k < 3; ++k)
            if (parsed == options[k]) inputs.push_back({kinds[k], options[k]->results().at(next[k]++)});
    return inputs;
}

// A message of the command-line parser, which quotes arguments as given.
std::string ParserText(const std::string& what)
{
    std::string text, line;
    std::istringstream lines(what);
    while (std::getline(lines, line)) text += (text.empty() ? "" : "\n") + kelhost::Echo(line, 300);
    return text;
}

int Main(int argc, char** argv)
{
    // A run reads one frame after another, each as large as the last: keep
    // freed frames in the heap for the next one instead of handing them back
    // to the system and faulting fresh pages in every time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    invocation.asJson = JsonAsked(argc, argv);
    qInstallMessageHandler(QtMessages);

    CLI::App app(std::string("kelhost lists, describes or runs the algorithms of the plug-ins:\n") + kSynopsis,
                 "kelhost");
    app.footer(kDetails);
    app.require_subcommand(1);
    std::string plugins;
    app.add_option("--plugins", plugins, "folder of the plug-ins (default: the folder of kelhost)")->option_text("DIR");

    CLI::App* list = app.add_subcommand("list", "list the algorithms: name, category, plug-in");
    const std::string usage = std::string("\nUsage of every command:\n") + kSynopsis + kDetails;
    list->footer(usage);
    list->fallthrough();
    kelhost::ListOptions listOptions;
    CLI::Option* listJson = list->add_flag("--json", listOptions.asJson, "print one JSON document, with the facts");
    CLI::Option* markdown =
        list->add_flag("--markdown", listOptions.markdown, "print the README's table of every algorithm's facts");

    CLI::App* describe = app.add_subcommand("describe", "tell an algorithm's inputs, prompts and results");
    describe->footer(usage);
    describe->fallthrough();
    kelhost::DescribeOptions describeOptions;
    describe->add_option("NAME", describeOptions.algorithm, "registry name of the algorithm")
        ->required()
        ->option_text(" ");
    describe->add_flag("--json", describeOptions.asJson, "print one JSON document");

    CLI::App* run = app.add_subcommand("run", "run one algorithm on the inputs given");
    run->footer(usage);
    run->fallthrough();
    kelhost::RunOptions options;
    std::vector<std::string> ssets, cubes, arrays, answers;
    run->add_option("NAME", options.algorithm, "registry name of the algorithm")->required()->option_text(" ");
    // One value for each occurrence: the options repeat instead.
    auto input = [&](const char* name, std::vector<std::string>& values, const char* text, const char* help) {
        return run->add_option(name, values, help)->allow_extra_args(false)->option_text(text);
    };
    CLI::Option* sset = input("--sset", ssets, "FILE", "input: a series set manifest");
    CLI::Option* cube = input("--cube", cubes, "FILE", "input: a 3-D image");
    CLI::Option* array = input("--array", arrays, "VALUES", "input: floats, or @FILE");
    input("--answer", answers, "LABEL=V[,V...]", "prompt answer by label");
    CLI::Option* out = run->add_option("--out", options.outDir, "folder for cube results")->option_text("DIR");
    run->add_flag("--json", options.asJson, "print one JSON document");
    run->add_flag("--interactive", options.interactive, "ask for prompt fields not answered");

    auto command = [&] {
        return run->parsed() ? "run" : list->parsed() ? "list" : describe->parsed() ? "describe" : "";
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        invocation.command = command();
        invocation.algorithm = invocation.command == "run" ? options.algorithm : describeOptions.algorithm;
        if (e.get_exit_code() != 0) return Fail(2, ParserText(e.what()), "Run with --help for more information.\n");
        if (!invocation.asJson) return app.exit(e);
        std::ostringstream help, ignored;
        app.exit(e, help, ignored);
        PrintDocument(kelhost::Document(0, {}, {{"help", help.str()}}));
        return 0;
    }
    invocation.command = command();
    invocation.algorithm = run->parsed() ? options.algorithm : describeOptions.algorithm;

    try {
        if (listJson->count() > 0 && markdown->count() > 0)
            throw CommandError("list: --json and --markdown exclude each other");
        if (!plugins.empty() && !fs::is_directory(plugins))
            throw CommandError("--plugins " + kelhost::Echo(plugins) + ": not a folder");
        if (run->parsed()) {
            options.inputs = InputsInOrder(*run, sset, cube, array);
            options.outGiven = out->count() > 0;
            for (const std::string& a : answers) {
                auto [label, answer] = kelhost::ParseAnswer(a);
                options.answers[label] = answer;  // a later answer for the same label wins
            }
        }

        // Loading only constructs the algorithm objects, which needs no
        // application. (Loaded after Qt's platform plug-in, the sanitizer
        // build's leak checker reports Qt's offscreen screens as lost.)
        LoadPlugins(plugins.empty() ? ExecutableFolder(argv[0]) : plugins);

        if (list->parsed()) return kelhost::List(listOptions);
        if (describe->parsed()) return kelhost::Describe(describeOptions);
        StartQt();
        return kelhost::Run(options);
    } catch (const CommandError& e) {
        return Fail(2, e.what());
    } catch (const std::exception& e) {
        return Fail(1, e.what());
    }
}
}  // namespace

int main(int argc, char** argv)
{
    if (!kelhost::GuardProcess()) return 2;
    return kelhost::CheckedExit(Main(argc, argv));
}
