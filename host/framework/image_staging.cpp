// Images written into a folder all or nothing, through a private staging
// folder inside it, and put in place together under the folder's lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <itkImageFileWriter.h>

#include "kelHost.h"
#include "image_files.h"
#include "nifti_writer.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Refuse(const std::string& reason) { throw std::runtime_error(reason); }

std::string Reason(int error) { return std::strerror(error); }

// Every live staging folder, so that a process ended by a signal can remove
// them; the lock also keeps a commit whole against that removal.
struct Live {
    std::mutex mutex;
    std::set<std::string> folders;
    bool abandoned = false;
};

Live& Stagings()
{
    static Live* live = new Live;  // outlives every static staging and the signal watcher
    return *live;
}

// A descriptor closed at the end of the scope.
class Descriptor {
public:
    explicit Descriptor(int fd_ = -1) : fd(fd_) {}
    ~Descriptor()
    {
        if (fd >= 0) close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

// The data a file holds reaches the disk; the reason when it does not.
std::string Synced(const std::string& path)
{
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.fd < 0 || fsync(file.fd) != 0) return Reason(errno);
    return std::string();
}

kelImageStaging::RenameFunction renameFile = std::rename;

bool IsRoot() { return geteuid() == 0; }

// Whether the caller may write the file: its permissions as access() sees
// them; root, whom access() never refuses, stops at a file its own owner may
// not write.
bool MayWrite(const std::string& path, const struct stat& st)
{
    if (IsRoot()) return (st.st_mode & S_IWUSR) != 0;
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string ModeText(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the entry `path` of the folder cannot be replaced by a result, or empty.
std::string Blocker(const std::string& path, const struct stat& folder)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : Reason(errno);
    if (S_ISDIR(st.st_mode)) return "a folder has that name";
    // A link is replaced, not written through: only a file is asked for its permissions.
    if (S_ISREG(st.st_mode) && !MayWrite(path, st))
        return "the file there may not be written (mode " + ModeText(st.st_mode) +
               "); a result replaces only a file it may write";
    // rename() would refuse with EPERM.
    const uid_t me = geteuid();
    if ((folder.st_mode & S_ISVTX) && !IsRoot() && st.st_uid != me && folder.st_uid != me)
        return "the file there belongs to another user, and the folder is sticky";
    return std::string();
}

}  // namespace

void kelWriteImage(kelImage::Pointer image, const std::string& file)
{
    const fs::path path(file);
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    kelImageStaging staging(folder);
    staging.Stage(image, path.filename().string());
    staging.Commit();
}

// ---- staging ----

const char kelImageStaging::kLockName[] = ".kelhost.lock";

kelImageStaging::kelImageStaging(std::string folder_) : folder(std::move(folder_))
{
    if (folder.empty()) folder = ".";
}

kelImageStaging::~kelImageStaging()
{
    if (staging.empty()) return;
    Live& live = Stagings();
    std::lock_guard<std::mutex> lock(live.mutex);
    std::error_code ec;
    fs::remove_all(staging, ec);  // never follows a link; only our own files are inside
    live.folders.erase(staging);
}

std::string kelImageStaging::CheckTarget(const std::string& folder, const std::string& name)
{
    struct stat dir;
    if (stat(folder.c_str(), &dir) != 0) return std::string();  // made later, empty
    return Blocker(folder + "/" + name, dir);
}

void kelImageStaging::SetRenameForTests(RenameFunction rename) { renameFile = rename ? rename : std::rename; }

void kelImageStaging::Abandon()
{
    Live& live = Stagings();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.abandoned = true;
    for (const std::string& folder : live.folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    live.folders.clear();
}

void kelImageStaging::Stage(kelImage::Pointer image, const std::string& name)
{
    const std::string target = folder + "/" + name;
    auto fail = [&](const std::string& reason) { Refuse(kelEcho(target) + ": cannot be written (" + reason + ")"); };
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        fail("not a file name");
    if (!image) fail("no image to write");
    if (staging.empty()) {
        Live& live = Stagings();
        std::lock_guard<std::mutex> lock(live.mutex);
        if (live.abandoned) fail("the process is ending");
        // mkdtemp makes a fresh folder of mode 0700, or fails.
        std::string pattern = folder + "/.kelhost-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) fail(std::string("no private folder beside it: ") + Reason(errno));
        staging = pattern;
        live.folders.insert(staging);
    }
    const std::string own = staging + "/" + std::to_string(images++);
    if (mkdir(own.c_str(), 0700) != 0) fail(Reason(errno));

    const std::string file = own + "/" + name;
    const bool nifti = kelNifti::IsNiftiName(name);
    try {
        if (nifti) {
            kelNifti::Write(*image, file);  // checks and syncs every write itself
        } else {
            auto writer = itk::ImageFileWriter<kelImage>::New();
            writer->SetFileName(file);
            writer->SetInput(image);
            writer->Update();
        }
    } catch (const itk::ExceptionObject& e) {
        fail(kelItkReason(e));
    } catch (const std::bad_alloc&) {
        fail("not enough memory");
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }

    // A format may write a data file beside the header: every file moves.
    std::set<std::string> taken;
    for (const Move& m : moves) taken.insert(m.to);
    std::vector<Move> mine;
    for (const auto& entry : fs::directory_iterator(own)) {
        const std::string to = folder + "/" + entry.path().filename().string();
        if (taken.count(to)) fail("another image of the run is written as " + kelEcho(to));
        if (!nifti) {
            const std::string why = Synced(entry.path().string());
            if (!why.empty()) fail(why);
        }
        mine.push_back({entry.path().string(), to});
    }
    // ITK's writers do not all say when a write fell short: their files must
    // hold what their header announces.
    std::string why;
    if (!nifti && !kelCheckImage(file, &why)) fail("it does not read back whole: " + why);
    moves.insert(moves.end(), mine.begin(), mine.end());
}

void kelImageStaging::Commit()
{
    if (moves.empty()) return;
    const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStat;
    if (dir.fd < 0 || fstat(dir.fd, &folderStat) != 0)
        Refuse(kelEcho(folder) + ": cannot be opened (" + Reason(errno) + ")");

    // Runs into one folder commit one at a time, so it holds one run's whole
    // set. Read access is enough for flock where the lock file is another's.
    const std::string lockPath = folder + "/" + kLockName;
    Descriptor lockFile(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (lockFile.fd < 0 && errno == EACCES) lockFile.fd = open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (lockFile.fd < 0) Refuse(kelEcho(lockPath) + ": cannot be opened to lock the folder (" + Reason(errno) + ")");
    int locked;
    while ((locked = flock(lockFile.fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) Refuse(kelEcho(lockPath) + ": the folder cannot be locked (" + Reason(errno) + ")");

    // Taken after the folder's lock, so that a signal that comes while
    // another run holds it need not wait for that run.
    Live& live = Stagings();
    std::lock_guard<std::mutex> guard(live.mutex);
    if (live.abandoned) Refuse(kelEcho(moves[0].to) + ": cannot be put in place (the process is ending)");

    for (const Move& m : moves) {
        const std::string why = Blocker(m.to, folderStat);
        if (!why.empty()) Refuse(kelEcho(m.to) + ": cannot be put in place (" + why + ")");
    }

    // The files already there are kept aside (a second link, or moved when
    // the file system will not link them) until the whole set is in place.
    struct Step {
        std::string aside;  // where the old file is kept; empty when there was none
        bool moved = false;  // the old file was renamed aside, not linked
        bool placed = false;
    };
    std::vector<Step> steps(moves.size());
    auto undo = [&] {
        for (size_t k = steps.size(); k-- > 0;) {
            const Step& s = steps[k];
            const char* to = moves[k].to.c_str();
            if (!s.aside.empty() && (s.placed || s.moved)) std::rename(s.aside.c_str(), to);
            else if (s.placed) unlink(to);  // removes our file, or a link put there, never a folder
        }
        fsync(dir.fd);
    };
    for (size_t i = 0; i < moves.size(); ++i) {
        const Move& m = moves[i];
        Step& s = steps[i];
        struct stat st;
        if (lstat(m.to.c_str(), &st) == 0) {
            s.aside = staging + "/old-" + std::to_string(i);
            if (link(m.to.c_str(), s.aside.c_str()) != 0) {
                if (renameFile(m.to.c_str(), s.aside.c_str()) != 0) {
                    const std::string reason = Reason(errno);
                    s.aside.clear();
                    undo();
                    Refuse(kelEcho(m.to) + ": cannot be put in place (" + reason + ")");
                }
                s.moved = true;
            }
        }
        if (renameFile(m.from.c_str(), m.to.c_str()) != 0) {
            const std::string reason = Reason(errno);
            undo();
            Refuse(kelEcho(m.to) + ": cannot be put in place (" + reason + ")");
        }
        s.placed = true;
    }
    // The new names reach the disk with the files they name.
    if (fsync(dir.fd) != 0) {
        const std::string reason = Reason(errno);
        undo();
        Refuse(kelEcho(folder) + ": the results cannot be put in place (" + reason + ")");
    }
    moves.clear();
}
