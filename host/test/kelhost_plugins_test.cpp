// kelhost beside plug-ins that break the rules, or offer a name twice: the
// real plug-ins still work, and a warning names each file.
#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;

class KelhostPluginsTest : public KelhostCliTest {
protected:
    // A plug-in folder of Renomod, Densimod and the bad plug-ins named.
    std::string Plugins(const std::vector<std::string>& bad) const
    {
        const std::string folder = Path("plugins");
        // Starts from an empty folder, so a plug-in of an earlier case cannot stay. Deleting a
        // link leaves the library it points to.
        fs::remove_all(folder);
        fs::create_directory(folder);
        for (const char* real : {"Renomod.so", "Densimod.so"})
            fs::create_symlink(std::string(KEL_PLUGIN_DIR) + "/" + real, folder + "/" + real);
        for (const std::string& b : bad)
            fs::create_symlink(std::string(KEL_BAD_PLUGIN_DIR) + "/" + b, folder + "/" + b);
        return folder;
    }

    static std::map<std::string, std::string> PluginByName(const json& list)
    {
        std::map<std::string, std::string> byName;
        // A name listed twice would fill one entry, so the size of the map counts distinct names.
        for (const json& a : list["algorithms"]) byName[a["name"]] = a["plugin"];
        return byName;
    }
};

TEST_F(KelhostPluginsTest, APluginThatBreaksTheRulesIsSkippedWholeWithAWarning)
{
    const struct {
        const char* file;
        const char* reason;
    } cases[] = {
        {"CountThrows.so", "GetAlgorithmNum threw \"count failed\""},
        {"CountHuge.so", "GetAlgorithmNum gave 1000000000; a plug-in offers 0 to 1000 algorithms"},
        {"CountNegative.so", "GetAlgorithmNum gave -1; a plug-in offers 0 to 1000 algorithms"},
        {"NullName.so", "the algorithm of GetAlgorithmByIndex(1) has no name (GetName gave null)"},
        {"EmptyName.so", "the algorithm of GetAlgorithmByIndex(0) has an empty name"},
        {"NullObject.so", "GetAlgorithmByIndex(1) gave no algorithm, though GetAlgorithmNum gave 2"},
        {"IndexThrows.so", "GetAlgorithmByIndex(1) threw an exception that is no std::exception"},
        {"NullCategory.so", "the algorithm Uncategorised has no category (GetCategory gave null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string plugins = Plugins({c.file});
        // The braces make a JSON array of one string. Comparing the whole array also shows that
        // Renomod and Densimod raise no warning of their own.
        const json warnings = {"plug-in not loaded: " + plugins + "/" + c.file + ": " + c.reason};

        const Outcome list = Kelhost({"--plugins", plugins, "list", "--json"});
        EXPECT_EQ(list.status, 0) << list.err;
        const json j = Json(list);
        EXPECT_EQ(j["warnings"], warnings);
        // What the plug-in made before it failed is not registered either.
        const auto byName = PluginByName(j);
        // Seventeen algorithms of Renomod and five of Densimod.
        EXPECT_EQ(byName.size(), 22u);
        EXPECT_EQ(byName.count("Stray"), 0u);
        EXPECT_EQ(byName.at("GFRCalculator"), "Renomod");
        EXPECT_EQ(byName.at("CircleGen"), "Densimod");
        EXPECT_NE(list.err.find(c.file), std::string::npos) << list.err;

        // The folder still serves a run, and the warning is repeated in that run's document, since
        // each process loads the plug-ins itself.
        const Outcome run = Kelhost({"--plugins", plugins, "run", "CircleGen", "--json"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Json(run)["warnings"], warnings);
        const Outcome text = Kelhost({"--plugins", plugins, "list"});
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_NE(text.out.find("GFRPlot"), std::string::npos);
    }
}

TEST_F(KelhostPluginsTest, ANameOfferedTwiceStaysWithTheFirstFileInNameOrder)
{
    // Peaks.so comes before Renomod.so and offers "PeakImage".
    std::string plugins = Plugins({"Peaks.so"});
    json j = Json(Kelhost({"--plugins", plugins, "list", "--json"}));
    EXPECT_EQ(j["status"], 0);
    // Still 22, because PeakImage moves from Renomod to Peaks while Renomod keeps HalfPeakImage. A
    // clash costs the later file that one name, whereas a broken rule costs a plug-in everything
    // it offers.
    EXPECT_EQ(PluginByName(j).size(), 22u);
    EXPECT_EQ(PluginByName(j).at("PeakImage"), "Peaks");
    EXPECT_EQ(PluginByName(j).at("HalfPeakImage"), "Renomod");
    EXPECT_EQ(j["warnings"], json({"algorithm PeakImage is offered by " + plugins + "/Peaks.so and by " + plugins +
                                   "/Renomod.so; " + plugins + "/Peaks.so, loaded first, keeps it"}));

    // A copy of Renomod: "-" sorts before ".", so the copy keeps all seventeen.
    plugins = Plugins({});
    // A real copy, not a link: the loader recognises a file it has already opened by its identity,
    // so a link to Renomod.so would yield the same library again.
    fs::copy_file(std::string(KEL_PLUGIN_DIR) + "/Renomod.so", plugins + "/Renomod-copy.so");
    const Outcome o = Kelhost({"--plugins", plugins, "list", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    j = Json(o);
    const auto byName = PluginByName(j);
    EXPECT_EQ(byName.size(), 22u);
    EXPECT_EQ(byName.at("GFRCalculator"), "Renomod-copy");
    EXPECT_EQ(byName.at("TDCalculator"), "Densimod");
    // One warning for each algorithm Renomod offers a second time. The other five of the 22 come
    // from Densimod and meet no rival.
    ASSERT_EQ(j["warnings"].size(), 17u) << o.out;
    EXPECT_EQ(j["warnings"][0], "algorithm GFRCalculator is offered by " + plugins + "/Renomod-copy.so and by " +
                                    plugins + "/Renomod.so; " + plugins + "/Renomod-copy.so, loaded first, keeps it");
    // The semicolon follows the path of the file that lost, so this finds Renomod.so in that place
    // in every warning.
    for (const json& w : j["warnings"]) EXPECT_NE(w.get<std::string>().find("/Renomod.so;"), std::string::npos) << w;
}

}  // namespace
