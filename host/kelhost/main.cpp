// kelhost: loads the plug-ins and lists or runs their algorithms from the
// command line.
#include <malloc.h>

#include <QApplication>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
    "  kelhost [--plugins DIR] list [--json]\n"
    "  kelhost [--plugins DIR] run NAME [INPUT ...] [--answer LABEL=V[,V...] ...] [--out DIR] [--json]\n"
    "                                   [--interactive]\n";

const char kDetails[] =
    "\nINPUT, in input order (input 0 first):\n"
    "  --sset FILE     a series set: a manifest, one series a line \"IMAGE,TIME\"; IMAGE is a 3-D image\n"
    "                  (.nii, .nii.gz, .mha, .nrrd, ...) relative to the manifest's folder, TIME is\n"
    "                  HHMMSS[.ffffff]; blank lines and lines starting with # are skipped\n"
    "  --cube FILE     a 3-D image, read as signed 16-bit\n"
    "  --array VALUES  floats separated by commas, or @FILE (commas, white space or line breaks)\n"
    "--answer LABEL=V  the answer to every prompt field with that label (PingSaoNum=1, PixelSize=1,1,1,\n"
    "                  Time=0,3,6); fields not answered keep their defaults\n"
    "--out DIR         where cube results are written as NAME.nii.gz (default: the current folder)\n"
    "--interactive     ask on the terminal for the prompt fields not answered\n"
    "\nExit status: 0 the run gave results and no error; 1 it posted an error or gave no result;\n"
    "2 a bad command line or an input that cannot be read.\n";

// Qt's remarks about the session it runs in (no runtime folder, offscreen
// platform) say nothing about a run; everything else goes to standard error.
void QtMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    const std::string category = context.category ? context.category : "";
    if (type == QtWarningMsg && (category.rfind("qt.", 0) == 0 || text.startsWith("QStandardPaths:"))) return;
    std::fprintf(stderr, "qt: %s\n", text.toLocal8Bit().constData());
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
    for (const std::string& why : kelHostRegistry::Shared().LoadFolder(folder))
        std::fprintf(stderr, "kelhost: warning: plug-in not loaded: %s\n", why.c_str());
}

int List(bool asJson)
{
    const auto& entries = kelHostRegistry::Shared().Algorithms();
    if (asJson) {
        json list = json::array();
        for (const auto& e : entries)
            list.push_back({{"name", e.algorithm->GetName()}, {"category", e.algorithm->GetCategory()},
                            {"plugin", e.plugin}});
        const json document = {{"algorithms", list}};
        std::printf("%s\n", document.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return 0;
    }
    size_t nameWidth = 4, categoryWidth = 8;
    for (const auto& e : entries) {
        nameWidth = std::max(nameWidth, std::string(e.algorithm->GetName()).size());
        categoryWidth = std::max(categoryWidth, std::string(e.algorithm->GetCategory()).size());
    }
    const int nw = static_cast<int>(nameWidth), cw = static_cast<int>(categoryWidth);
    std::printf("%-*s  %-*s  %s\n", nw, "NAME", cw, "CATEGORY", "PLUGIN");
    for (const auto& e : entries)
        std::printf("%-*s  %-*s  %s\n", nw, e.algorithm->GetName(), cw, e.algorithm->GetCategory(), e.plugin.c_str());
    return 0;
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

}  // namespace

int main(int argc, char** argv)
{
    // A run reads one frame after another, each as large as the last: keep
    // freed frames in the heap for the next one instead of handing them back
    // to the system and faulting fresh pages in every time.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);

    CLI::App app(std::string("kelhost lists or runs the algorithms of the plug-ins:\n") + kSynopsis, "kelhost");
    app.footer(kDetails);
    app.require_subcommand(1);
    std::string plugins;
    app.add_option("--plugins", plugins, "folder of the plug-ins (default: the folder of kelhost)")->option_text("DIR");

    CLI::App* list = app.add_subcommand("list", "list the algorithms: name, category, plug-in");
    bool listJson = false;
    list->add_flag("--json", listJson, "print one JSON document");
    list->fallthrough();

    CLI::App* run = app.add_subcommand("run", "run one algorithm on the inputs given");
    run->footer(kDetails);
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        if (!plugins.empty() && !fs::is_directory(plugins))
            throw CommandError("--plugins " + plugins + ": not a folder");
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

        // Widgets and message boxes need an application, a display or not.
        if (!IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY") && !IsSet("QT_QPA_PLATFORM"))
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        qInstallMessageHandler(QtMessages);
        // Qt must not take options of ours. The application is never
        // destroyed: the algorithm objects, which live as long as the
        // process, may hold Qt objects.
        static int qtArgc = 1;
        static char qtName[] = "kelhost";
        static char* qtArgv[] = {qtName, nullptr};
        new QApplication(qtArgc, qtArgv);
        std::setlocale(LC_NUMERIC, "C");  // Qt sets the locale; numbers stay in the C form
        kelHost::InstallMessageBoxRecorder();

        return list->parsed() ? List(listJson) : kelhost::Run(options);
    } catch (const CommandError& e) {
        std::fprintf(stderr, "kelhost: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelhost: %s\n", e.what());
        return 1;
    }
}
