// The list and describe commands: the registry and the facts kelhost keeps of
// each algorithm, as text, JSON or the README's Markdown table.
#include <algorithm>
#include <cstdio>

#include "kelHost.h"
#include "cli.h"
#include "facts.h"

namespace kelhost {

namespace {

// Folds the kinds into one word: 'd' counts as int and other kinds as float, and once two differ
// the type becomes "mixed" and stays so. Kinds d, f, f go "int", "mixed", "mixed". A list is
// answered before the loop because ListPrompt leaves its kinds empty, which would give an empty
// type.
std::string FieldType(const FieldFacts& field)
{
    if (field.list) return "float list";
    std::string type;
    for (size_t k = 0; k < field.kinds.size(); ++k) {
        const std::string one = field.kinds[k] == 'd' ? "int" : "float";
        if (type.empty()) type = one;
        else if (type != one) type = "mixed";
    }
    return type;
}

// Adds the number of values for a field that takes several: kinds f, f, f give "3 floats", a lone
// d gives "int". A list has no fixed number, so its type stands alone.
std::string FieldTypeText(const FieldFacts& field)
{
    const std::string type = FieldType(field);
    if (field.list || field.kinds.size() == 1) return type;
    return std::to_string(field.kinds.size()) + " " + type + "s";
}

// A prompt format on one line, its line breaks shown as \n.
std::string OneLine(const std::string& format)
{
    std::string text;
    for (char c : format) text += c == '\n' ? std::string("\\n") : std::string(1, c);
    // Echo also cuts the text at its default limit of 200 bytes, so a long format stays readable
    // within the sentence DescribeText puts it in.
    return Echo(text);
}

std::string ArgumentText(int type) { return type == kelType::DARR ? "VALUES" : "FILE"; }

// Searches the registry by exact name; null when no loaded plug-in registered it. The pointer aims
// at the registry's own entry, so it holds only while the entries stay where they are.
const kelHostRegistry::Entry* Registered(const std::string& name)
{
    for (const auto& e : kelHostRegistry::Shared().Algorithms())
        if (name == e.algorithm->GetName()) return &e;
    return nullptr;
}

// The text comes from plug-in code, so a standard exception thrown there counts as no description
// and cannot stop the listing of the other algorithms. A null entry, one known only from the
// facts, also gives an empty text.
std::string OwnDescription(const kelHostRegistry::Entry* entry)
{
    if (entry == nullptr) return "";
    try {
        return entry->algorithm->GetDescription();
    } catch (const std::exception&) {
        return "";
    }
}

// A Markdown table cell: no pipes, no line breaks of its own.
std::string Cell(const std::string& text)
{
    std::string cell;
    for (char c : text) {
        // A bare pipe would end the cell and shift the columns after it, so "a|b" is written as
        // "a\|b".
        if (c == '|') cell += "\\|";
        else if (c == '\n') cell += ' ';
        else cell += c;
    }
    return cell;
}

std::string Code(const std::string& text) { return "`" + text + "`"; }

void PrintJson(const json& document)
{
    // An indent of -1 keeps the document on one line. The replace handler puts a substitute
    // character where a string is not valid UTF-8; the default handler would throw, and names and
    // plug-in texts may hold such bytes.
    Print("%s\n", document.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
}

}  // namespace

// List and Describe merge this object into one that already holds name, category and plugin, so a
// key added here must not reuse those names, or update() would overwrite them. The keys keep the
// order written.
json FactsJson(const AlgorithmFacts& facts)
{
    json inputs = json::array();
    for (const InputFacts& input : facts.inputs)
        inputs.push_back({{"type", TypeName(input.type)}, {"option", OptionFor(input.type)},
                          {"meaning", input.meaning}, {"repeats", facts.repeatsInput}});
    json prompts = json::array();
    for (const PromptFacts& prompt : facts.prompts) {
        json fields = json::array();
        for (const FieldFacts& field : prompt.fields) {
            // Null says that the default is worked out during the run; "default_text" then tells
            // from what. An array holds the fixed values.
            json defaults = nullptr;
            if (!field.defaults.empty()) {
                defaults = json::array();
                // Each default is read together with the kind at its index, so there must be as
                // many kinds as defaults. Prompt() enforces that; a list field has no kinds and
                // must come here without defaults. The cast to float loses nothing for a default
                // such as 0.325f, which was a float before it was widened.
                for (size_t k = 0; k < field.defaults.size(); ++k)
                    defaults.push_back(field.kinds[k] == 'd' ? DoubleJson(field.defaults[k])
                                                             : FloatJson(static_cast<float>(field.defaults[k])));
            }
            // The count is null for a list, because the answer may change its length.
            fields.push_back({{"label", field.label},
                              {"type", FieldType(field)},
                              {"count", field.list ? json(nullptr) : json(field.kinds.size())},
                              {"default", defaults},
                              {"default_text", DefaultText(field)},
                              {"meaning", field.meaning}});
        }
        prompts.push_back({{"algorithm", prompt.algorithm}, {"format", prompt.format}, {"fields", fields}});
    }
    json results = json::array();
    for (const ResultFacts& result : facts.results)
        results.push_back({{"name", result.name}, {"type", TypeName(result.type)}, {"meaning", result.meaning}});
    return {{"description", facts.description}, {"inputs", inputs},     {"prompts", prompts},
            {"results", results},               {"messages", facts.messages}, {"example", ExampleCommand(facts)}};
}

std::string DescribeText(const AlgorithmFacts& facts)
{
    std::string text = facts.name + ": plug-in " + facts.plugin + ", category " + facts.category + "\n  " +
                       facts.description + ".\n\nInputs, in order:\n";
    if (facts.inputs.empty()) text += "  none\n";
    for (const InputFacts& input : facts.inputs) {
        // The buffer takes only the padded columns, because snprintf cuts what does not fit. The
        // meaning has no length limit and is therefore appended to the string outside it.
        char line[96];
        const std::string option = std::string(OptionFor(input.type)) + " " + ArgumentText(input.type);
        std::snprintf(line, sizeof line, "  %-16s %s  ", option.c_str(), TypeName(input.type));
        text += line + input.meaning + (facts.repeatsInput ? " (repeat the option for each)" : "") + "\n";
    }

    text += "\nPrompts, in the order asked (answer with --answer LABEL=V[,V...]):\n";
    if (facts.prompts.empty()) text += "  none\n";
    for (const PromptFacts& prompt : facts.prompts) {
        text += "  " + prompt.algorithm + " asks \"" + OneLine(prompt.format) + "\"\n";
        for (const FieldFacts& field : prompt.fields) {
            char line[96];
            // The columns take 4 + 13 + 1 + 11 + 1 = 30 characters, and the 30 spaces on the next
            // line put the meaning right under "default:". A change to one width needs the same
            // change to the other.
            std::snprintf(line, sizeof line, "    %-13s %-11s ", field.label.c_str(), FieldTypeText(field).c_str());
            text += line + std::string("default: ") + DefaultText(field) + "\n" + std::string(30, ' ') +
                    field.meaning + "\n";
        }
    }

    text += "\nResults, in push order:\n";
    for (const ResultFacts& result : facts.results) {
        char line[96];
        std::snprintf(line, sizeof line, "  %-6s %s  ", result.name.c_str(), TypeName(result.type));
        text += line + result.meaning + "\n";
    }
    for (const std::string& message : facts.messages)
        text += "\nShows the message box \"" + message + "\" (kelhost records it and closes it).\n";
    return text + "\nExample (on the study that scripts/demo.sh writes to out/demo):\n  " + ExampleCommand(facts) +
           "\n";
}

// Rows come from the catalogue and not from the registry, so the table is the same whichever
// plug-ins are loaded. Items within a cell are joined with <br>, since a Markdown row cannot hold
// a line break.
std::string MarkdownTable()
{
    std::string table =
        "| algorithm | what it computes | inputs, in order | prompts: label = default | results, in push order | "
        "example |\n|---|---|---|---|---|---|\n";
    for (const AlgorithmFacts& facts : Catalogue()) {
        std::string inputs;
        for (const InputFacts& input : facts.inputs)
            inputs += (inputs.empty() ? "" : "<br>") + Code(OptionFor(input.type)) + " " + input.meaning;
        if (inputs.empty()) inputs = "none";
        std::string prompts;
        for (const PromptFacts& prompt : facts.prompts) {
            std::string fields;
            for (const FieldFacts& field : prompt.fields)
                fields += (fields.empty() ? "" : "; ") + Code(field.label) + " = " + DefaultText(field);
            // A prompt asked by a nested run carries the asker's name: the first two prompts of
            // GFRCalculator end in " (TimePointArr)", its own third one has no addition.
            prompts += (prompts.empty() ? "" : "<br>") + fields +
                       (prompt.algorithm == facts.name ? "" : " (" + prompt.algorithm + ")");
        }
        if (prompts.empty()) prompts = "none";
        std::string results;
        for (const ResultFacts& result : facts.results)
            results += (results.empty() ? "" : "<br>") + Code(result.name) + " " + TypeName(result.type);
        // Cell() works on the finished text of a cell, so that pipes inside are escaped once while
        // the separators added here stay bare.
        table += "| " + Cell(Code(facts.name) + "<br>" + facts.plugin + ", " + facts.category) + " | " +
                 Cell(facts.description) + " | " + Cell(inputs) + " | " + Cell(prompts) + " | " + Cell(results) +
                 " | " + Cell(Code(ExampleCommand(facts))) + " |\n";
    }
    return table;
}

// Markdown is tested first and wins when both flags are set. The JSON and the plain list walk the
// registry, so they show only what is loaded, including algorithms kelhost has no facts for.
int List(const ListOptions& options)
{
    const auto& entries = kelHostRegistry::Shared().Algorithms();
    if (options.markdown) {
        Print("%s", MarkdownTable().c_str());
        return 0;
    }
    if (options.asJson) {
        json list = json::array();
        for (const auto& e : entries) {
            json entry = {{"name", e.algorithm->GetName()}, {"category", e.algorithm->GetCategory()},
                          {"plugin", e.plugin}};
            if (const AlgorithmFacts* facts = FactsOf(e.algorithm->GetName())) entry.update(FactsJson(*facts));
            // The plug-in's own text gets a key of its own, so it stands beside the "description"
            // from the facts and does not replace it.
            entry["plugin_description"] = OwnDescription(&e);
            list.push_back(entry);
        }
        PrintJson(Document(0, {}, {{"algorithms", list}}));
        return 0;
    }
    // The widths start at the lengths of the headings NAME and CATEGORY, so the columns line up
    // even when each name is shorter or the registry is empty.
    size_t nameWidth = 4, categoryWidth = 8;
    for (const auto& e : entries) {
        nameWidth = std::max(nameWidth, std::string(e.algorithm->GetName()).size());
        categoryWidth = std::max(categoryWidth, std::string(e.algorithm->GetCategory()).size());
    }
    // The * in a printf format takes an int; passing a size_t there would be undefined behaviour.
    const int nw = static_cast<int>(nameWidth), cw = static_cast<int>(categoryWidth);
    Print("%-*s  %-*s  %s\n", nw, "NAME", cw, "CATEGORY", "PLUGIN");
    for (const auto& e : entries)
        Print("%-*s  %-*s  %s\n", nw, e.algorithm->GetName(), cw, e.algorithm->GetCategory(), e.plugin.c_str());
    Print("\nkelhost describe NAME tells an algorithm's inputs, prompts and results.\n");
    return 0;
}

// Works from the registry entry, the facts or both. Where both exist, category and plug-in come
// from the entry, which tells what is really loaded.
int Describe(const DescribeOptions& options)
{
    const kelHostRegistry::Entry* entry = Registered(options.algorithm);
    const AlgorithmFacts* facts = FactsOf(options.algorithm);
    // Past this check at least one of the two pointers is set. The code below relies on it: it
    // reads facts when entry is null, and entry when facts is null.
    if (entry == nullptr && facts == nullptr)
        throw CommandError("unknown algorithm \"" + Echo(options.algorithm) + "\" (kelhost list shows the names)");
    // The warning has to come before Document() is called, since that collects the warnings kept
    // so far into the JSON.
    if (entry == nullptr)
        Warn(options.algorithm + " is not registered: its plug-in " + facts->plugin + " is not loaded");
    const std::string own = OwnDescription(entry);

    if (options.asJson) {
        json about = {{"name", options.algorithm},
                      {"category", entry ? entry->algorithm->GetCategory() : facts->category},
                      {"plugin", entry ? entry->plugin : facts->plugin}};
        if (facts != nullptr) about.update(FactsJson(*facts));
        about["plugin_description"] = own;
        PrintJson(Document(0, {}, {{"algorithm", options.algorithm}, {"facts", about}}));
        return 0;
    }
    if (facts != nullptr) {
        Print("%s", DescribeText(*facts).c_str());
    } else {
        Print("%s: plug-in %s, category %s\n  kelhost knows nothing more of it: its inputs, prompts and "
                    "results are its own.\n",
                    options.algorithm.c_str(), entry->plugin.c_str(), entry->algorithm->GetCategory());
    }
    if (!own.empty()) Print("\nIts own description: %s\n", own.c_str());
    return 0;
}

}  // namespace kelhost
