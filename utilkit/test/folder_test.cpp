#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kelFolder.h"

// The walker's shape: one virtual slot and nothing else.
static_assert(std::is_polymorphic_v<kelFolder>);
static_assert(sizeof(kelFolder) == sizeof(void*));
static_assert(!std::has_virtual_destructor_v<kelFolder>);

namespace {

class Recorder : public kelFolder {
public:
    void OnFindFile(const char* path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

std::vector<std::string> Walk(const std::string& path, bool recurse)
{
    Recorder r;
    r.Open(path.c_str(), recurse);
    return r.paths;
}

// Names in a folder in the file system's own order, without "." and "..".
std::vector<std::string> ReaddirOrder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

size_t OpenDescriptors()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// A scratch folder of its own for each test, removed afterwards (links are
// removed, never followed).
class kelFolderTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelfolder-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::string At(const std::string& rel) const { return root + "/" + rel; }
    void File(const std::string& rel) const { std::ofstream(At(rel)) << rel; }
    void Folder(const std::string& rel) const { std::filesystem::create_directories(At(rel)); }
    void Link(const std::string& target, const std::string& rel) const
    {
        ASSERT_EQ(symlink(target.c_str(), At(rel).c_str()), 0) << rel;
    }

    std::string root;
};

// What a depth-first walk must report, built from the folders the test made
// and the order in which readdir lists each of them.
void Expected(const std::string& folder, const std::set<std::string>& folders, std::vector<std::string>& out)
{
    for (const std::string& name : ReaddirOrder(folder)) {
        const std::string path = folder + "/" + name;
        if (folders.count(path))
            Expected(path, folders, out);
        else
            out.push_back(path);
    }
}

}  // namespace

TEST_F(kelFolderTest, ReportsNothingWithoutFiles)
{
    EXPECT_TRUE(Walk(root, true).empty());
    EXPECT_TRUE(Walk(root, false).empty());

    Folder("a");
    Folder("b");
    File("a/x.txt");
    EXPECT_TRUE(Walk(root, false).empty());
    EXPECT_EQ(Walk(root, true), std::vector<std::string>{At("a/x.txt")});
}

TEST_F(kelFolderTest, ReportsNothingForAFolderThatCannotBeOpened)
{
    File("plain.txt");
    const std::string missing = At("missing"), plain = At("plain.txt");
    for (const char* path : {missing.c_str(), plain.c_str(), "", static_cast<const char*>(nullptr)}) {
        Recorder r;
        r.Open(path, true);
        EXPECT_TRUE(r.paths.empty()) << (path ? path : "(null)");
    }
}

TEST_F(kelFolderTest, WalksSubFoldersDepthFirstInReaddirOrder)
{
    // Enough entries at each level that sub-folders fall between files.
    for (const char* f : {"a", "k", "m", "z", "k/q", "k/q/r"}) Folder(f);
    for (const char* f : {"b.txt", "c.txt", "n.dat", "y", "a/1", "a/2", "k/3", "k/q/4", "k/q/r/5", "k/q/r/6", "k/7"})
        File(f);
    std::set<std::string> folders;
    for (const char* f : {"a", "k", "m", "z", "k/q", "k/q/r"}) folders.insert(At(f));

    std::vector<std::string> expected;
    Expected(root, folders, expected);
    ASSERT_EQ(expected.size(), 11u);
    EXPECT_EQ(Walk(root, true), expected);

    std::vector<std::string> topOnly;
    for (const std::string& name : ReaddirOrder(root))
        if (!folders.count(At(name))) topOnly.push_back(At(name));
    EXPECT_EQ(Walk(root, false), topOnly);
}

TEST_F(kelFolderTest, GoesDownFiveLevels)
{
    Folder("l1/l2/l3/l4/l5");
    File("l1/l2/l3/l4/l5/deep.txt");
    EXPECT_EQ(Walk(root, true), std::vector<std::string>{At("l1/l2/l3/l4/l5/deep.txt")});
    EXPECT_TRUE(Walk(root, false).empty());
    EXPECT_EQ(Walk(At("l1/l2/l3/l4/l5"), false), std::vector<std::string>{At("l1/l2/l3/l4/l5/deep.txt")});
}

TEST_F(kelFolderTest, KeepsATrailingSlash)
{
    Folder("sub");
    File("a.txt");
    File("sub/b.txt");
    std::vector<std::string> got = Walk(root + "/", true);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{root + "//a.txt", root + "//sub/b.txt"}));
}

TEST_F(kelFolderTest, ReportsHiddenFiles)
{
    Folder(".cache");
    File(".hidden");
    File(".cache/.x");
    std::vector<std::string> got = Walk(root, true);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{At(".cache/.x"), At(".hidden")}));
}

TEST_F(kelFolderTest, WalksPathsLongerThan300Characters)
{
    const std::string level(60, 'd');
    std::string rel = level;
    for (int i = 0; i < 4; ++i) rel += "/" + level;
    Folder(rel);
    File(rel + "/" + std::string(100, 'f'));
    const std::string file = At(rel + "/" + std::string(100, 'f'));
    ASSERT_GT(file.size(), 400u);

    EXPECT_EQ(Walk(root, true), std::vector<std::string>{file});
    EXPECT_EQ(Walk(At(rel), false), std::vector<std::string>{file});
}

TEST_F(kelFolderTest, WalksLinksToFoldersButNeverBackUpItsPath)
{
    Folder("sub");
    Folder("x");
    Folder("y");
    File("a.txt");
    File("sub/b.txt");
    File("x/f");
    File("y/g");
    Link("..", "sub/up");             // to an ancestor: not entered
    Link(".", "sub/self");            // to itself: not entered
    Link(At("sub"), "sublink");       // to a sibling: walked under its own path
    Link("a.txt", "filelink");        // a link to a file
    Link("nowhere", "sub/dangling");  // a link to nothing is no folder either
    Link("../y", "x/toy");            // x and y lead to each other: each is entered
    Link("../x", "y/tox");            // from the other, but not again from within itself

    std::vector<std::string> got = Walk(root, true);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{At("a.txt"), At("filelink"), At("sub/b.txt"), At("sub/dangling"),
                                             At("sublink/b.txt"), At("sublink/dangling"), At("x/f"), At("x/toy/g"),
                                             At("y/g"), At("y/tox/f")}));

    // Without recursion a link to a folder is a folder: not reported.
    got = Walk(At("sub"), false);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{At("sub/b.txt"), At("sub/dangling")}));

    // The folder Open is given may itself be a link.
    got = Walk(At("sublink"), false);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{At("sublink/b.txt"), At("sublink/dangling")}));
}

namespace {

// Permissions do not bind root: as root the walk runs in a child that has
// dropped to an unprivileged user. The paths come back through a pipe.
std::vector<std::string> WalkUnprivileged(const std::string& path)
{
    if (geteuid() != 0) return Walk(path, true);
    int channel[2];
    if (pipe(channel) != 0) throw std::runtime_error("no pipe");
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
        std::string out;
        for (const std::string& p : Walk(path, true)) out += p + '\n';
        const bool written = write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        _exit(written ? 0 : 4);
    }
    close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the unprivileged walk ended with status " + std::to_string(status));
    std::vector<std::string> paths;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        paths.push_back(text.substr(at, end - at));
    return paths;
}

}  // namespace

TEST_F(kelFolderTest, GoesOnPastASubFolderThatCannotBeOpened)
{
    Folder("locked");
    File("locked/x");
    File("open.txt");
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);  // the unprivileged walker may read the top folder
    ASSERT_EQ(chmod(At("locked").c_str(), 0), 0);
    std::vector<std::string> got;
    EXPECT_NO_THROW(got = WalkUnprivileged(root));
    chmod(At("locked").c_str(), 0700);
    EXPECT_EQ(got, std::vector<std::string>{At("open.txt")});
}

TEST_F(kelFolderTest, HoldsOneDescriptorPerLevel)
{
    Folder("l1/l2/l3/l4");
    for (const char* f : {"l1/f1", "l1/l2/f2", "l1/l2/l3/f3", "l1/l2/l3/l4/f4"}) File(f);

    // Leave exactly three descriptors free: the walk gets down to l2, cannot
    // open l3 and goes on with the rest of l2.
    int highest = -1;
    std::vector<int> probes;
    for (int i = 0; i < 3; ++i) probes.push_back(dup(0));
    for (int fd : probes) {
        ASSERT_GE(fd, 0);
        highest = std::max(highest, fd);
        close(fd);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<std::string> got = Walk(root, true);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{At("l1/f1"), At("l1/l2/f2")}));
}

TEST_F(kelFolderTest, ClosesEveryFolderWhenOnFindFileThrows)
{
    Folder("a/b/c");
    File("a/b/c/f");

    struct Thrower : kelFolder {
        void OnFindFile(const char*) override { throw std::runtime_error("stop"); }
    } thrower;
    const size_t before = OpenDescriptors();
    EXPECT_THROW(thrower.Open(root.c_str(), true), std::runtime_error);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(kelFolderTest, CopiesShareNothingAndKeepTheirOverride)
{
    File("a.txt");
    Recorder walker;
    Recorder copy(walker);
    kelFolder& base = copy;
    EXPECT_EQ(&(base = walker), &base);
    base.Open(root.c_str(), false);  // still the Recorder's override
    EXPECT_EQ(copy.paths, std::vector<std::string>{At("a.txt")});
    EXPECT_TRUE(walker.paths.empty());

    kelFolder plain;
    plain.Open(root.c_str(), true);  // the base version does nothing
}

namespace {

struct Shown {
    std::string caption, message;
};

class kelWarnTest : public testing::Test {
protected:
    void SetUp() override
    {
        kelSetWarnHandler([this](const std::string& c, const std::string& m) { shown.push_back({c, m}); });
    }
    void TearDown() override { kelSetWarnHandler(nullptr); }

    std::vector<Shown> shown;
};

}  // namespace

TEST_F(kelWarnTest, ShowsTextLineAndFileUnderTheCaption)
{
    struct Case {
        int line;
        const char* file;
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {12, "util", "Disk full", "Disk full\nLine:12\nFile:util"},
        {7, "a%s.c", "100%d done", "100%d done\nLine:7\nFile:a%s.c"},
        {-3, "%n%n%n", "%s%s%s%s", "%s%s%s%s\nLine:-3\nFile:%n%n%n"},
        {INT_MIN, nullptr, nullptr, "\nLine:-2147483648\nFile:"},
        {0, "", "two\nlines", "two\nlines\nLine:0\nFile:"},
    };
    for (const Case& c : cases) {
        shown.clear();
        _kelWarn(c.line, c.file, c.text);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "I TELL YOU");
        EXPECT_EQ(shown[0].message, c.message);
    }
}

TEST_F(kelWarnTest, ShowsALongTextWhole)
{
    const std::string text(5000, 'w');
    const std::string file(300, 'f');
    _kelWarn(1, file.c_str(), text.c_str());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, text + "\nLine:1\nFile:" + file);
}

TEST_F(kelWarnTest, SetHandlerReturnsThePreviousOne)
{
    std::vector<std::string> other;
    kelWarnHandler mine = kelSetWarnHandler([&](const std::string&, const std::string& m) { other.push_back(m); });
    ASSERT_TRUE(mine);
    mine("c", "back to the fixture's handler");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "back to the fixture's handler");

    _kelWarn(1, "f", "t");
    EXPECT_EQ(other, std::vector<std::string>{"t\nLine:1\nFile:f"});

    kelWarnHandler previous = kelSetWarnHandler(nullptr);
    ASSERT_TRUE(previous);
    previous("c", "m");
    EXPECT_EQ(other.size(), 2u);

    // After a null handler the default is in place, and is handed back.
    kelWarnHandler defaultHandler = kelSetWarnHandler(mine);
    ASSERT_TRUE(defaultHandler);
    testing::internal::CaptureStderr();
    defaultHandler("I TELL YOU", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "I TELL YOU\nx\n");
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(kelWarnTest, DefaultHandlerWritesToStandardError)
{
    kelSetWarnHandler(nullptr);
    testing::internal::CaptureStderr();
    _kelWarn(12, "util", "Disk full");
    _kelWarn(3, "a%s.c", "100%d done");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "I TELL YOU\nDisk full\nLine:12\nFile:util\n"
              "I TELL YOU\n100%d done\nLine:3\nFile:a%s.c\n");
    EXPECT_TRUE(shown.empty());
}
