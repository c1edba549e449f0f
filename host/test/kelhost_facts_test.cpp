// The facts kelhost keeps of every algorithm, held to the plug-ins: their
// input checks, and through kelhost the prompts and results of every example
// in the README's table.
#include <set>

#include "facts.h"
#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;
using kelhost::AlgorithmFacts;
using kelhost::Catalogue;

// The variables differ in type alone and get no value here, so a CheckInput call on them is judged
// by the number and order of the types.
std::vector<kelVariable> Inputs(const std::vector<int>& types)
{
    std::vector<kelVariable> inputs;
    for (int type : types) inputs.push_back(kelVariable::New(type, "input"));
    return inputs;
}

// Pads a number below 10 with one zero: 3 gives "03", 54 stays "54". It fills the seconds of an
// HHMMSS time, where a lost zero would shift the digits.
std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Keeps the order of the facts, because an algorithm's input check is handed its inputs by
// position.
std::vector<int> Types(const AlgorithmFacts& facts)
{
    std::vector<int> types;
    for (const auto& input : facts.inputs) types.push_back(input.type);
    return types;
}

TEST(KelhostFactsTest, EveryRegisteredAlgorithmHasFactsItsInputCheckHoldsTo)
{
    kelHostRegistry& registry = kelHostRegistry::Shared();
    // The registry is shared by the whole process, so whatever an earlier test loaded would upset
    // the size comparison below.
    registry.Clear();
    ASSERT_TRUE(registry.LoadFolder(KEL_PLUGIN_DIR).empty());
    // Equal sizes catch a catalogue entry that no plug-in registers; the lookup by name in the
    // loop catches a registered algorithm without facts.
    ASSERT_EQ(registry.Algorithms().size(), Catalogue().size());
    for (const auto& entry : registry.Algorithms()) {
        const std::string name = entry.algorithm->GetName();
        SCOPED_TRACE(name);
        const AlgorithmFacts* facts = kelhost::FactsOf(name);
        ASSERT_NE(facts, nullptr);
        EXPECT_EQ(facts->plugin, entry.plugin);
        EXPECT_EQ(facts->category, entry.algorithm->GetCategory());

        std::vector<int> types = Types(*facts);
        // Builds new variables for each call, so no check sees those handed to an earlier one.
        auto accepts = [&](const std::vector<int>& t) {
            std::vector<kelVariable> inputs = Inputs(t);
            return entry.algorithm->CheckInput(inputs);
        };
        // A repeating input is one declared type that may occur any number of times, none
        // included; lengths 0 to 3 are tried. The refusal after them relies on the repeated type
        // not being CUBE, since {CUBE, CUBE} would itself be a valid list.
        if (facts->repeatsInput) {
            ASSERT_EQ(types.size(), 1u);
            for (size_t n = 0; n <= 3; ++n) EXPECT_TRUE(accepts(std::vector<int>(n, types[0]))) << n;
            EXPECT_FALSE(accepts({types[0], kelType::CUBE}));
        } else {
            EXPECT_TRUE(accepts(types));
            // With no inputs there is nothing to drop, and end() - 1 of an empty vector is
            // undefined.
            if (!types.empty()) {
                EXPECT_FALSE(accepts(std::vector<int>(types.begin(), types.end() - 1)));
            }
            // Changes the list in place, so this check for one input too many has to come after
            // those that need the declared types.
            types.push_back(kelType::DARR);
            EXPECT_FALSE(accepts(types));
        }
        EXPECT_FALSE(facts->results.empty());
        EXPECT_FALSE(facts->description.empty());
    }
    // Leaves an empty registry to later tests in the process. A failed ASSERT returns before this
    // line, which is why the test also clears at its start.
    registry.Clear();
}

class KelhostExamplesTest : public KelhostCliTest {
protected:
    // The files the examples name, as scripts/demo.sh leaves them in out/demo,
    // in a small study: 20 series of 4 x 4 x 2 voxels whose curves rise, fall
    // or peak, three masks, the blood and kidney curves.
    void WriteStudy() const
    {
        // Kelhost runs with the test's folder as its working folder, so the relative out/demo
        // paths in the examples lead here.
        fs::create_directories(Path("out/demo"));
        std::string manifest = "# a small study\n";
        for (int k = 0; k < 20; ++k) {
            std::vector<short> voxels;
            for (int i = 0; i < 32; ++i) {
                // From k = 0 to 19 rise goes from 100 to 290 and fall from 400 to 210; peak climbs
                // from 100 to 400 at k = 10 and is back at 130 at k = 19.
                const int rise = 100 + 10 * k, fall = 400 - 10 * k, peak = 100 + 30 * std::min(k, 20 - k);
                // Neighbouring voxels take the three shapes in turn, and adding i keeps voxels of
                // one shape apart. The largest value is 431, well within a short.
                const int shape = i % 3 == 0 ? rise : i % 3 == 1 ? fall : peak;
                voxels.push_back(static_cast<short>(shape + i));
            }
            // The plain scan at 09:59:30, then one series every 3 s from 10:00:00.
            char frame[32], time[16];
            std::snprintf(frame, sizeof frame, "frame_%03d.nii", k);
            // The temporary string behind c_str() lives until the snprintf call ends, so the
            // pointer holds long enough. The last series, k = 19, gets 100054, so the seconds stay
            // below 60.
            std::snprintf(time, sizeof time, "%s", k == 0 ? "095930" : ("1000" + Two(3 * (k - 1))).c_str());
            kelWriteImage(kelTestImage({4, 4, 2}, voxels), Path("out/demo/" + std::string(frame)));
            // The names are bare because the images lie beside the manifest, not in the folder
            // kelhost is started from.
            manifest += std::string(frame) + "," + time + "\n";
        }
        WriteText("out/demo/manifest.csv", manifest);
        // Marks every n-th voxel from 0: 16 of 32 for the kidney, 8 for the cortex, 7 for the
        // vessel. Each multiple of 4 is even, so the cortex lies wholly inside the kidney.
        auto mask = [&](const char* name, int every) {
            std::vector<short> in;
            for (int i = 0; i < 32; ++i) in.push_back(i % every == 0 ? 1 : 0);
            kelWriteImage(kelTestImage({4, 4, 2}, in), Path(std::string("out/demo/") + name));
        };
        mask("kidney.nii", 2);
        mask("cortex.nii", 4);
        mask("vessel.nii", 5);
        // Both curves have 20 values, one per series of the manifest, and stay flat over the first
        // four before they rise.
        WriteText("out/demo/blood.txt", "40,40,40,40,139,286,315,264,200,150,120,104,96,92,91,90,90,89,89,87");
        WriteText("out/demo/kidney.txt", "1000,1000,1000,1000,1200,1500,1800,2000,2150,2250,2320,2370,2400,2420,"
                                         "2430,2440,2445,2450,2452,2455");
    }
};

TEST_F(KelhostExamplesTest, EveryExampleRunsOnASmallStudy)
{
    WriteStudy();
    for (const AlgorithmFacts& facts : Catalogue()) {
        SCOPED_TRACE(facts.name);
        std::vector<std::string> args{"run", facts.name};
        args.insert(args.end(), facts.example.begin(), facts.example.end());
        args.push_back("--json");
        const Outcome o = Kelhost(args);
        const json j = Json(o);
        EXPECT_EQ(j["algorithm"], facts.name);
        // A failure here ends the whole test, so the catalogue entries after this one are not run.
        ASSERT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_TRUE(j["errors"].empty());

        // The sizes are asserted before the loop because reading a const json array past its end
        // is undefined.
        ASSERT_EQ(j["results"].size(), facts.results.size()) << j["results"];
        for (size_t i = 0; i < facts.results.size(); ++i) {
            const json& result = j["results"][i];
            EXPECT_EQ(result["name"], facts.results[i].name);
            EXPECT_EQ(result["type"], kelhost::TypeName(facts.results[i].type));
            if (result["type"] == "CUBE") {
                // The reported path is relative to the folder kelhost ran in, hence Path().
                EXPECT_TRUE(fs::is_regular_file(Path(result["file"])));
            }
        }

        // The prompts in the order asked, by the algorithm the facts name;
        // the fields left to their defaults hold the defaults of the facts.
        ASSERT_EQ(j["prompts"].size(), facts.prompts.size()) << j["prompts"];
        for (size_t p = 0; p < facts.prompts.size(); ++p) {
            const json& shown = j["prompts"][p];
            const kelhost::PromptFacts& prompt = facts.prompts[p];
            EXPECT_EQ(shown["format"], prompt.format);
            // A prompt can come from a nested algorithm, as when GFRCalculator runs TimePointArr,
            // so this is not compared with facts.name.
            EXPECT_EQ(shown["algorithm"], prompt.algorithm);
            ASSERT_EQ(shown["fields"].size(), prompt.fields.size());
            for (size_t f = 0; f < prompt.fields.size(); ++f) {
                const json& field = shown["fields"][f];
                EXPECT_EQ(field["label"], prompt.fields[f].label);
                // An answered field shows the example's value rather than a default, and a field
                // whose default is computed in the run has none in the facts to compare with.
                if (field["answered"] == true || prompt.fields[f].defaults.empty()) continue;
                ASSERT_EQ(field["values"].size(), prompt.fields[f].defaults.size());
                // Both sides are narrowed to float before the exact comparison: 0.325 has no exact
                // binary form, so its double and its float differ.
                for (size_t k = 0; k < prompt.fields[f].defaults.size(); ++k)
                    EXPECT_EQ(F(field["values"][k]), static_cast<float>(prompt.fields[f].defaults[k]))
                        << prompt.fields[f].label;
            }
        }
        std::vector<std::string> messages;
        for (const json& m : j["messages"]) messages.push_back(m["text"]);
        EXPECT_EQ(messages, facts.messages);
    }
}

// The README's table is the facts as kelhost prints them.
TEST_F(KelhostCliTest, TheReadmeTableIsTheFacts)
{
    const Outcome o = Kelhost({"list", "--markdown"});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string readme = ReadFile(std::string(KEL_SOURCE_DIR) + "/README.md");
    // The marker takes its newline with it, so the text cut out below begins at the table's first
    // character.
    const std::string begin = "<!-- algorithms: begin (kelhost list --markdown) -->\n";
    const std::string end = "<!-- algorithms: end -->";
    const size_t from = readme.find(begin), to = readme.find(end);
    // Both positions go into unsigned arithmetic below, where npos would give a meaningless range.
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), o.out)
        << "refresh the README's table with: build/bin/kelhost list --markdown";
    // Comparing with the README alone would pass if both tables lacked a row; this asks for a row
    // per catalogue entry.
    for (const AlgorithmFacts& facts : Catalogue())
        EXPECT_NE(o.out.find("| `" + facts.name + "`"), std::string::npos) << facts.name;
}

TEST_F(KelhostCliTest, DescribeTellsInputsPromptsAndResults)
{
    const Outcome o = Kelhost({"describe", "GFRCalculator"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Entries that end in a newline pin the end of their line too; the others leave open what
    // follows. The prompt's format is expected with its line break printed as a backslash and an
    // n.
    for (const char* line : {"GFRCalculator: plug-in Renomod, category Kidney\n",
                             "  --sset FILE      SSET  the series set",
                             "  --array VALUES   DARR  the blood curve A",
                             "  TimePointArr asks \"PingSaoNum:%d\\nInterval:%f\"\n",
                             "    PingSaoNum    int         default: 1\n",
                             "    Time          float list  default: the times computed",
                             "    PixelSize     3 floats    default: the X, Y, Z spacing of the first series' image\n",
                             "    T1            int         default: 6\n",
                             "    HCT           float       default: 0.325\n",
                             "  GFR    DNUM", "  Vol    DNUM",
                             "build/bin/kelhost run GFRCalculator --sset out/demo/manifest.csv"})
        EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;

    // The same facts in JSON, as list --json gives them; the algorithm's own description beside.
    const json described = Json(Kelhost({"describe", "GFRPlot", "--json"}));
    EXPECT_EQ(described["ok"], true);
    const json& facts = described["facts"];
    EXPECT_EQ(facts["plugin_description"],
              "You should choose a <b>sst</b> for all series, a <b>cube</b> for whole kidney and a <b>cube</b> for "
              "cortex.");
    // Whole objects are compared, so an added or dropped key fails as well; the order of the keys
    // does not matter.
    EXPECT_EQ(facts["inputs"][1], json::parse(R"({"type": "CUBE", "option": "--cube",
        "meaning": "the mask of the whole kidney", "repeats": false})"));
    EXPECT_EQ(facts["prompts"][0]["fields"][0]["default"], json::parse("[1]"));
    EXPECT_EQ(facts["prompts"][1]["fields"][0]["type"], "float list");
    EXPECT_EQ(facts["results"], json::parse(R"([{"name": "GARR", "type": "DARR",
        "meaning": "one GFR value per series; the first is 0"}])"));
    const json list = Json(Kelhost({"list", "--json"}));
    for (const json& entry : list["algorithms"])
        if (entry["name"] == "GFRPlot") {
            EXPECT_EQ(entry, facts);
        }

    const Outcome unknown = Kelhost({"describe", "NoSuchAlgorithm"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown algorithm \"NoSuchAlgorithm\""), std::string::npos) << unknown.err;
    // The probe plug-in has no entry in the catalogue. Describe still succeeds with status 0 and
    // falls back on the algorithm's own description, unlike the unknown name above, which ends
    // with 2.
    const Outcome probe = Kelhost({"--plugins", KEL_PROBE_DIR, "describe", "Probe"});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("kelhost knows nothing more of it"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("Its own description: Asks a level"), std::string::npos) << probe.out;
}

}  // namespace
