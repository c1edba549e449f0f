// Where cube results go: the folder checked before the run, the files
// written together after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "kelHost.h"
#include "cli.h"

namespace fs = std::filesystem;

namespace kelhost {

namespace {

// Joins for messages and for Result.file. A dir of "out" or "out/" both give "out/a.nii.gz"; an
// empty dir or "." gives the bare name.
std::string InFolder(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir == ".") return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

bool IsSafeInFileName(char c)
{
    // std::isalnum is undefined for negative values, which bytes of a UTF-8 name have where char
    // is signed; hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool Writable(const fs::path& folder, std::string* why)
{
    // Creating a file needs both write and search permission on the folder. AT_EACCESS tests the
    // effective user, whose rights the later writes use; without it the real user would be tested.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
    *why = std::strerror(errno);
    return false;
}

}  // namespace

std::string OutFolderName(const RunOptions& options)
{
    return options.outGiven ? "--out " + Echo(options.outDir) : "the current folder (where cube results go without --out)";
}

// The result depends on the names already in used, so CheckOutFolder and WriteCubes each start
// with an empty set and go through the cubes in order. "T1 map" twice gives "T1_map.nii.gz", then
// "T1_map-2.nii.gz".
std::string CubeFileName(const std::string& name, std::set<std::string>& used)
{
    std::string base;
    for (char c : name) base += IsSafeInFileName(c) ? c : '_';
    if (base.empty()) base = "cube";
    // A leading dot would hide the file in a listing.
    if (base[0] == '.') base[0] = '_';
    std::string file = base + ".nii.gz";
    // insert reports false for a name already taken, so the loop tries -2, -3 and so on; the name
    // that ends it is recorded by the same call.
    for (int k = 2; !used.insert(file).second; ++k) file = base + "-" + std::to_string(k) + ".nii.gz";
    return file;
}

void CheckOutFolder(const RunOptions& options, const std::vector<std::string>& cubes)
{
    const std::string& dir = options.outDir;
    const std::string where = OutFolderName(options);
    std::error_code ec;
    fs::path path = fs::absolute(dir, ec).lexically_normal();
    if (ec || dir.empty()) throw CommandError(where + ": not a folder name");
    // "out/" has an empty last component. Left in place, it would make symlink_status follow a
    // link instead of describing the link itself.
    if (path.filename().empty()) path = path.parent_path();  // a trailing '/'

    const fs::file_status entry = fs::symlink_status(path, ec);
    // exists follows links and symlink_status does not, so both together pick out a link with no
    // target.
    if (fs::is_symlink(entry) && !fs::exists(path, ec)) {
        const fs::path to = fs::read_symlink(path, ec);
        throw CommandError(where + ": is a symbolic link to " + Echo(to.string()) + ", which does not exist");
    }
    std::string why;
    if (fs::exists(path, ec)) {
        if (!fs::is_directory(path, ec)) throw CommandError(where + ": exists and is not a folder");
        if (!Writable(path, &why)) throw CommandError(where + ": the folder is not writable (" + why + ")");
        std::set<std::string> used;
        for (const std::string& name : cubes) {
            const std::string file = CubeFileName(name, used);
            const std::string blocker = kelImageStaging::CheckTarget(path.string(), file);
            if (!blocker.empty())
                throw CommandError(where + ": " + Echo(InFolder(dir, file)) + ": cannot be replaced (" + blocker + ")");
        }
        return;
    }
    // Made only when a cube is written; here only check that it could be.
    fs::path existing = path;
    // Climbs to the nearest entry that exists: for /data/a/b with only /data present, /data is
    // tested. symlink_status makes a dangling link count as an entry, and the root, being its own
    // parent, ends the loop.
    while (!fs::exists(fs::symlink_status(existing, ec)) && existing != existing.parent_path())
        existing = existing.parent_path();
    if (!fs::is_directory(existing, ec))
        throw CommandError(where + ": cannot be made (" + Echo(existing.string()) + " is not a folder)");
    if (!Writable(existing, &why))
        throw CommandError(where + ": cannot be made (" + Echo(existing.string()) + " is not writable: " + why + ")");
}

// Stages each image first and commits once after the loop, so a failure while staging throws
// before Commit is reached. Outputs without an image still get a Result, with an empty file, in
// their original order.
std::vector<Result> WriteCubes(const std::vector<kelVariable>& outputs, const RunOptions& options)
{
    const std::string& dir = options.outDir;
    std::vector<Result> results;
    std::set<std::string> used;
    try {
        std::optional<kelImageStaging> staging;
        for (kelVariable v : outputs) {
            Result result{v, ""};
            kelCube* cube = v.TryData<kelCube>();
            if (cube != nullptr && cube->obj) {
                // The folder is made at the first image, so a run that yields none leaves no empty
                // folder behind.
                if (!staging) {
                    std::error_code ec;
                    fs::create_directories(dir, ec);
                    if (ec) throw std::runtime_error("cannot be made (" + ec.message() + ")");
                    staging.emplace(dir);
                }
                const std::string file = CubeFileName(v.GetName(), used);
                staging->Stage(cube->obj, file);
                result.file = InFolder(dir, file);
            }
            results.push_back(result);
        }
        if (staging) staging->Commit();
    } catch (const std::exception& e) {
        // The message names the file; the option, when the user gave it.
        throw CommandError((options.outGiven ? "--out " + Echo(dir) + ": " : std::string()) + e.what());
    }
    return results;
}

}  // namespace kelhost
