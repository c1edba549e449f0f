// Where kelhost's results go: cube files written whole or not at all, the
// output folder checked before the run, standard output checked, signals.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelhost_fixture.h"

using namespace kelhosttest;

namespace {

// Runs take this user where permission bits must count, since root passes most of them.
constexpr uid_t kNobody = 65534;  // group nogroup, as Child sets it

std::vector<short> Voxels(const kelImage::Pointer& image)
{
    const short* p = image->GetBufferPointer();
    return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
}

// Voxels from 0 to 999 that compress poorly, different for every seed.
std::vector<short> Noise(size_t n, uint32_t seed)
{
    std::vector<short> v(n);
    for (short& x : v) {
        // The unsigned product wraps at 2^32, so a seed gives the same voxels each time. The upper
        // bits are used because the low bits of such a generator repeat quickly. Seed 1 gives
        // 1103527590, then 16838 after the shift, so the first voxel is 838.
        seed = seed * 1103515245u + 12345u;
        x = static_cast<short>((seed >> 16) % 1000);
    }
    return v;
}

class KelhostOutputTest : public KelhostRunsTest {
protected:
    Outcome Spawn(const std::vector<std::string>& args, const Child& setup = {}) const
    {
        return Wait(Start(args, setup));
    }

    // Hidden staging folders and every other name in `folder`, but the lock file.
    std::set<std::string> Names(const std::string& folder) const
    {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(Path(folder))) names.insert(e.path().filename().string());
        // The lock file may stay behind after a run, so exact comparisons of the folder leave it
        // out; erasing an absent name does nothing.
        names.erase(kelImageStaging::kLockName);
        return names;
    }

    // Images A and B whose three Otsu classes differ, and a mask of all.
    void WriteOtsuInputs(const std::vector<int>& size = {32, 32, 8}) const
    {
        const size_t n = size_t(size[0]) * size[1] * size[2];
        kelWriteImage(kelTestImage(size, Noise(n, 1)), Path("a.nii.gz"));
        kelWriteImage(kelTestImage(size, Noise(n, 2)), Path("b.nii.gz"));
        kelWriteImage(kelTestImage(size, {1}), Path("mask.nii.gz"));
    }
    std::vector<std::string> Otsu(const std::string& image, const std::string& out) const
    {
        return {"run", "OtsuMultiSeg", "--cube", image, "--cube", "mask.nii.gz", "--out", out, "--json"};
    }
    // The three class images in `folder`, in order.
    std::vector<std::vector<short>> Classes(const std::string& folder) const
    {
        std::vector<std::vector<short>> classes;
        for (const char* name : {"ret1.nii.gz", "ret2.nii.gz", "ret3.nii.gz"})
            classes.push_back(Voxels(kelReadImage(Path(folder + "/" + name))));
        return classes;
    }
    // The bytes of the three class files in `folder`.
    std::vector<std::string> ClassFiles(const std::string& folder) const
    {
        // Raw bytes, the stricter comparison: a file written again with equal voxels but another
        // header or compression would differ.
        std::vector<std::string> files;
        for (const char* name : {"ret1.nii.gz", "ret2.nii.gz", "ret3.nii.gz"})
            files.push_back(ReadFile(Path(folder + "/" + name)));
        return files;
    }
    // Lets user nobody into the test's folder.
    void OpenToAll() const { fs::permissions(dir, fs::perms::all); }
};

bool IsRoot() { return geteuid() == 0; }

}  // namespace

TEST_F(KelhostOutputTest, AWriteThatFailsIsAnErrorAndTheFilesThereStay)
{
    WriteOtsuInputs({64, 64, 8});
    ASSERT_EQ(Spawn(Otsu("a.nii.gz", "out")).status, 0);
    const std::vector<std::string> before = ClassFiles("out");

    // Each class image compresses to more than 4 KiB; the report is shorter.
    Child limited;
    // Writing past the limit fails with EFBIG as long as SIGXFSZ does not end the process. The
    // limit covers standard output too, so the JSON report has to fit under 4096 bytes.
    limited.fileLimit = 4096;
    const Outcome o = Spawn(Otsu("b.nii.gz", "out"), limited);
    EXPECT_EQ(o.status, 2) << o.err;
    const json j = Json(o);
    EXPECT_EQ(j["ok"], false);
    ASSERT_EQ(j["errors"].size(), 1u) << j;
    const std::string text = j["errors"][0]["text"];
    EXPECT_NE(text.find("out/ret1.nii.gz: cannot be written (" + std::string(std::strerror(EFBIG)) + ")"),
              std::string::npos)
        << text;
    EXPECT_EQ(ClassFiles("out"), before);
    EXPECT_EQ(Names("out"), (std::set<std::string>{"ret1.nii.gz", "ret2.nii.gz", "ret3.nii.gz"}));
}

TEST_F(KelhostOutputTest, ConcurrentRunsIntoOneFolderLeaveOneRunsWholeSet)
{
    WriteOtsuInputs({16, 16, 4});
    ASSERT_EQ(Spawn(Otsu("a.nii.gz", "a")).status, 0);
    ASSERT_EQ(Spawn(Otsu("b.nii.gz", "b")).status, 0);
    const auto a = Classes("a"), b = Classes("b");
    // If these classes agreed, a mixture could not be told from a whole set. As they differ, ret1
    // from A beside ret2 from B equals neither a nor b.
    ASSERT_NE(a[0], b[0]);
    ASSERT_NE(a[1], b[1]);
    for (int round = 0; round < 10; ++round) {
        std::vector<pid_t> runs;
        // Every run of a round is started before the first is waited for: even k takes image A,
        // odd k image B, six of each.
        for (int k = 0; k < 12; ++k) runs.push_back(Start(Otsu(k % 2 ? "b.nii.gz" : "a.nii.gz", "out")));
        for (pid_t pid : runs) EXPECT_EQ(Wait(pid).status, 0);
        const auto found = Classes("out");
        EXPECT_TRUE(found == a || found == b) << "round " << round << ": the classes mix two runs";
        EXPECT_EQ(Names("out"), (std::set<std::string>{"ret1.nii.gz", "ret2.nii.gz", "ret3.nii.gz"}));
    }
}

TEST_F(KelhostOutputTest, AFileThatCannotBeReplacedStopsTheRunBeforeItStarts)
{
    WriteOtsuInputs({8, 8, 2});
    ASSERT_EQ(Spawn(Otsu("a.nii.gz", "out")).status, 0);
    const std::vector<std::string> before = ClassFiles("out");
    // Mode 0444. A rename over a read-only file needs write permission on the folder, not on the
    // file, so the system alone would let ret2 be replaced; the run is expected to refuse all the
    // same, before it touches ret1.
    fs::permissions(Path("out/ret2.nii.gz"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const Outcome o = Spawn(Otsu("b.nii.gz", "out"));
    EXPECT_EQ(o.status, 2);
    const json j = Json(o);
    ASSERT_EQ(j["errors"].size(), 1u) << j;
    EXPECT_NE(j["errors"][0]["text"].get<std::string>().find("out/ret2.nii.gz: cannot be replaced"),
              std::string::npos)
        << j;
    EXPECT_EQ(j["prompts"].size(), 0u);  // refused before the run
    EXPECT_EQ(ClassFiles("out"), before);
    EXPECT_EQ(fs::status(Path("out/ret2.nii.gz")).permissions() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(KelhostOutputTest, AnotherUsersFileInAStickyFolderKeepsTheWholeSetAsItWas)
{
    if (!IsRoot()) GTEST_SKIP() << "needs root to act as two users";
    WriteOtsuInputs({8, 8, 2});
    OpenToAll();
    fs::create_directory(Path("shared"));
    // Set with chmod because create_directory applies the umask. In a sticky folder an entry can
    // be renamed over or removed by its owner, the folder's owner or root, and not by others with
    // write permission.
    ASSERT_EQ(chmod(Path("shared").c_str(), 01777), 0);
    Child asNobody;
    asNobody.uid = kNobody;
    ASSERT_EQ(Spawn(Otsu("a.nii.gz", "shared"), asNobody).status, 0);
    // Another user's file, that user nobody may even write, takes ret2's place.
    fs::remove(Path("shared/ret2.nii.gz"));
    // Written by the test as root, so both the file and the folder belong to root, not to user
    // nobody. Mode 0666 then rules out the file's permission bits as the cause of the refusal.
    kelWriteImage(kelTestImage({8, 8, 2}, {7}), Path("shared/ret2.nii.gz"));
    ASSERT_EQ(chmod(Path("shared/ret2.nii.gz").c_str(), 0666), 0);
    const std::vector<std::string> before = ClassFiles("shared");

    const Outcome o = Spawn(Otsu("b.nii.gz", "shared"), asNobody);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("shared/ret2.nii.gz: cannot be replaced"), std::string::npos) << o.err;
    // ret1 and ret3 belong to user nobody and could be replaced, yet they stay too: one file in
    // the way holds back the set.
    EXPECT_EQ(ClassFiles("shared"), before);
}

TEST_F(KelhostOutputTest, TheOutputFolderIsCheckedBeforeTheRunAsTheUserGaveIt)
{
    WriteSeries("m.csv", {{1}, {2}}, {2, 2, 1});
    ASSERT_EQ(symlink("missing", Path("dangling").c_str()), 0);
    fs::create_directory(Path("closed"));
    ASSERT_EQ(chmod(Path("closed").c_str(), 0555), 0);
    OpenToAll();

    struct Case {
        std::vector<std::string> args;
        std::string cwd;
        // The text in says has to appear on standard error, the text in never must not; an empty
        // never means no such check.
        std::string says, never;
    };
    // An absolute path, since one case runs with the closed folder as its current one.
    const std::string sset = Path("m.csv");
    const Case cases[] = {
        {{"--out", "dangling"}, "", "--out dangling: is a symbolic link to missing, which does not exist", ""},
        {{"--out", "m.csv"}, "", "--out m.csv: exists and is not a folder", ""},
        // User nobody may not write there (root would).
        {{}, Path("closed"), "the current folder (where cube results go without --out): the folder is not writable",
         "--out ."},
        {{"--out", Path("closed/sub")}, "", "cannot be made", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{"run", "PeakImage", "--sset", sset, "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child setup;
        setup.cwd = c.cwd;
        // Root would pass the 0555 mode, so a test run as root hands over to user nobody. An
        // ordinary user is stopped by the mode already.
        setup.uid = IsRoot() ? kNobody : 0;
        const Outcome o = Spawn(args, setup);
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        // Finding an empty string gives 0, not npos, so without this guard the cases with no such
        // text would fail.
        if (!c.never.empty()) {
            EXPECT_EQ(o.err.find(c.never), std::string::npos) << o.err;
        }
        EXPECT_EQ(Json(o)["messages"].size(), 0u) << "the run went ahead";
    }
    // A run that writes no cube needs no folder it could write.
    Child setup;
    setup.cwd = Path("closed");
    setup.uid = IsRoot() ? kNobody : 0;
    EXPECT_EQ(Spawn({"run", "CurveDiff", "--array", "1,2"}, setup).status, 0);
}

TEST_F(KelhostOutputTest, AnOutputThatCannotBeWrittenIsExitTwo)
{
    struct Case {
        std::vector<std::string> args;
        Child setup;
        std::string says;
    };
    Child full, closed, limited;
    full.out = Child::DevFull;
    closed.out = Child::Closed;
    limited.fileLimit = 4096;  // the list's document is longer
    const std::vector<std::string> curve{"run", "CurveDiff", "--array", "1,2"};
    std::vector<std::string> curveJson = curve;
    curveJson.push_back("--json");
    const Case cases[] = {
        {curveJson, full, std::strerror(ENOSPC)},
        {curve, full, std::strerror(ENOSPC)},
        {{"list", "--json"}, full, std::strerror(ENOSPC)},
        {curveJson, closed, "standard output is closed"},
        {{"list"}, closed, "standard output is closed"},
        {{"list", "--json"}, limited, std::strerror(EFBIG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back() + ": " + c.says);
        const Outcome o = Spawn(c.args, c.setup);
        EXPECT_EQ(o.status, 2);
        // The message is looked for on standard error, because standard output is what failed,
        // even with --json.
        EXPECT_NE(o.err.find("kelhost: standard output"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

TEST_F(KelhostOutputTest, ASignalWhileWritingLeavesNoStagingFolder)
{
    // A map large enough that writing it takes a while.
    std::vector<std::vector<short>> frames;
    for (uint32_t k = 0; k < 3; ++k) frames.push_back(Noise(128 * 128 * 64, k + 1));
    WriteSeries("m.csv", frames, {128, 128, 64});
    fs::create_directory(Path("out"));
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        // The watch is set before the run starts, so the creation of the staging folder cannot be
        // missed. IN_CLOEXEC keeps the descriptor out of programs the test executes.
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, Path("out").c_str(), IN_CREATE), 0);
        const pid_t pid = Start({"run", "HalfPeakImage", "--sset", "m.csv", "--out", "out"});
        // Stopped as soon as its private folder appears, so that the signal meets it writing.
        alignas(inotify_event) char events[4096];
        bool staging = false;
        while (!staging) {
            const ssize_t n = read(watch, events, sizeof events);
            ASSERT_GT(n, 0);
            for (char* p = events; p < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && std::string(e->name).rfind(".kelhost-", 0) == 0) staging = true;
                // A record is a fixed header and then len bytes of name with padding. With the
                // 16-byte header and a len of 32 the next record starts 48 bytes on.
                p += sizeof(inotify_event) + e->len;
            }
        }
        // SIGSTOP cannot be caught or ignored, so the run stays frozen while the folder is looked
        // at.
        kill(pid, SIGSTOP);
        close(watch);
        bool seen = false;
        for (const std::string& name : Names("out")) seen = seen || name.rfind(".kelhost-", 0) == 0;
        EXPECT_TRUE(seen);
        // The signal stays pending while the process is stopped and takes effect on SIGCONT. In
        // the other order the run could go on and finish before the signal came.
        kill(pid, sig);
        kill(pid, SIGCONT);
        int ended = 0;
        Wait(pid, &ended);
        // The process has to die of the signal itself, so its parent sees that cause and not a
        // plain exit status.
        EXPECT_EQ(ended, sig);
        const std::set<std::string> names = Names("out");
        // Either nothing was moved into place or the whole file was. The message is built on
        // failure alone, and then names holds an entry, so begin() can be read.
        EXPECT_TRUE(names.empty() || names == std::set<std::string>{"Peak.nii.gz"}) << *names.begin();
        fs::remove(Path("out/Peak.nii.gz"));
    }
}
