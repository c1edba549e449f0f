#include "kelFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
// Closes the directory on every way out of a level, a throwing OnFindFile included.
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class Kind { File, Folder };

bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A link to a folder counts as a folder; a dangling link and anything else
// that is not a folder counts as a file.
Kind KindOf(int dirFd, const dirent& entry)
{
    if (entry.d_type == DT_DIR) return Kind::Folder;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return Kind::File;
    struct stat st;
    return fstatat(dirFd, entry.d_name, &st, 0) == 0 && S_ISDIR(st.st_mode) ? Kind::Folder : Kind::File;
}

struct FolderId {
    dev_t device;
    ino_t inode;
};

// The folders from the top of the walk down to the one being walked: a link
// back to any of them would make the walk endless.
using WalkPath = std::vector<FolderId>;

bool Enter(WalkPath& on, DIR* dir)
{
    struct stat st;
    if (fstat(dirfd(dir), &st) != 0) return false;
    for (const FolderId& id : on)
        if (id.device == st.st_dev && id.inode == st.st_ino) return false;
    on.push_back({st.st_dev, st.st_ino});
    return true;
}

DirHandle OpenSubFolder(int parentFd, const char* name)
{
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) close(fd);
    return DirHandle(dir);
}

// `path` names the folder open in `dir`; it is extended for each entry and
// restored before the next, so one buffer serves the whole walk.
void Walk(kelFolder& walker, DIR* dir, std::string& path, bool recurse, WalkPath& on)
{
    const int fd = dirfd(dir);
    const size_t length = path.size();
    while (const dirent* entry = readdir(dir)) {
        if (IsDotOrDotDot(entry->d_name)) continue;
        const Kind kind = KindOf(fd, *entry);
        if (kind == Kind::Folder && !recurse) continue;
        path += '/';
        path += entry->d_name;
        if (kind == Kind::File) {
            walker.OnFindFile(path.c_str());
        } else if (path.size() < PATH_MAX) {
            // The length bound keeps the depth, and so the recursion and the
            // open directories, within what the system accepts as a path. The
            // check of the walk's path is made on the folder opened, whatever
            // the entry has become since readdir.
            DirHandle sub = OpenSubFolder(fd, entry->d_name);
            if (sub && Enter(on, sub.get())) {
                Walk(walker, sub.get(), path, true, on);
                on.pop_back();
            }
        }
        path.resize(length);
    }
}

const char kWarnCaption[] = "I TELL YOU";

void WriteWarningToStderr(const std::string& caption, const std::string& message)
{
    // One write, so that warnings from several threads do not interleave.
    const std::string out = caption + '\n' + message + '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

struct WarnState {
    std::mutex mutex;
    kelWarnHandler handler = WriteWarningToStderr;
};

// Never destroyed, so a warning from a static destructor still finds it.
WarnState& Warn()
{
    static WarnState* state = new WarnState;
    return *state;
}

}  // namespace

kelFolder::kelFolder() {}

kelFolder::kelFolder(const kelFolder&) {}

kelFolder& kelFolder::operator=(const kelFolder&) { return *this; }

void kelFolder::Open(const char* path, bool recurse)
{
    if (path == nullptr) return;
    DirHandle dir(opendir(path));
    if (!dir) return;
    WalkPath on;
    if (!Enter(on, dir.get())) return;
    std::string buffer(path);
    Walk(*this, dir.get(), buffer, recurse, on);
}

void kelFolder::OnFindFile(const char*) {}

kelWarnHandler kelSetWarnHandler(kelWarnHandler handler)
{
    if (!handler) handler = WriteWarningToStderr;
    WarnState& state = Warn();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::swap(state.handler, handler);
    return handler;
}

void _kelWarn(int line, const char* file, const char* text)
{
    std::string message = text != nullptr ? text : "";
    message += "\nLine:";
    message += std::to_string(line);
    message += "\nFile:";
    if (file != nullptr) message += file;

    // Called outside the lock, so a handler may warn or swap handlers itself.
    kelWarnHandler handler;
    {
        WarnState& state = Warn();
        std::lock_guard<std::mutex> lock(state.mutex);
        handler = state.handler;
    }
    handler(kWarnCaption, message);
}
