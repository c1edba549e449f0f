// What kelhost knows of each algorithm before running it: its inputs, the
// prompts it asks (those of its nested runs included), its results and what
// it computes. The plug-ins export nothing but their two entry points, so
// the host keeps these facts itself; the tests hold them to the plug-ins.
#pragma once

#include <string>
#include <vector>

#include "kelHost.h"

namespace kelhost {

struct InputFacts {
    int type;             // kelType code
    std::string meaning;  // what the input is
};

struct FieldFacts {
    std::string label;
    std::string kinds;             // 'd' or 'f' for each value; empty for a list
    bool list = false;             // any number of floats
    std::vector<double> defaults;  // empty when the default depends on the input
    std::string dependsOn;         // the default in words when it depends on the input
    std::string meaning;
};

struct PromptFacts {
    std::string algorithm;  // the one that asks it: a nested run asks under its own name
    std::string format;
    std::vector<FieldFacts> fields;
};

struct ResultFacts {
    std::string name;
    int type;
    std::string meaning;
};

struct AlgorithmFacts {
    std::string name;
    std::string plugin;
    std::string category;
    std::string description;  // what it computes, in one line
    std::vector<InputFacts> inputs;  // in input order
    bool repeatsInput = false;       // takes inputs[0] any number of times, none included
    std::vector<PromptFacts> prompts;  // in the order they are asked
    std::vector<ResultFacts> results;  // in push order
    std::vector<std::string> messages;  // message boxes shown, by text
    std::vector<std::string> example;   // the arguments after "kelhost run NAME"
};

// Every algorithm of the two plug-ins, Renomod's first, each in catalogue order.
const std::vector<AlgorithmFacts>& Catalogue();
// Null for a name kelhost knows nothing of.
const AlgorithmFacts* FactsOf(const std::string& name);

// The four-letter name of a type code ("SSET", "CUBE", ...; "UNKNOWN" for another code).
const char* TypeName(int type);
// The kelhost option that gives an input of that type ("--sset", "--cube", "--array").
const char* OptionFor(int type);
// A field's values as a user reads them: whole numbers for 'd', floats for 'f'
// (`kinds`: one conversion letter per value).
template <class Kinds> std::string ValuesText(const Kinds& kinds, const std::vector<double>& values)
{
    std::string text;
    for (size_t k = 0; k < values.size(); ++k) {
        const bool whole = k < kinds.size() && kinds[k] == 'd';
        text += (k ? ", " : "") +
                (whole ? std::to_string(static_cast<long long>(values[k])) : kelFloatText(static_cast<float>(values[k])));
    }
    return text;
}
// The default of a field as a user reads it: its values, or the words for an input-dependent one.
std::string DefaultText(const FieldFacts& field);
// Every field of every prompt with that label.
std::vector<const FieldFacts*> FieldsLabelled(const AlgorithmFacts& facts, const std::string& label);
// The labels in the order first asked, each once.
std::vector<std::string> Labels(const AlgorithmFacts& facts);
// The owner of a prompt format among the facts' prompts, or empty.
std::string AskerOf(const AlgorithmFacts& facts, const std::string& format);
// The field as the prompt handler sees it, with its defaults (zeros where they depend on the input).
kelPromptField AsPromptField(const FieldFacts& field);

// The example as a command line (arguments holding blanks are quoted).
std::string ExampleCommand(const AlgorithmFacts& facts);

}  // namespace kelhost
