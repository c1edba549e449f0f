// Images written into a folder all or nothing, through a private staging
// folder inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

kelImageStaging::kelImageStaging(std::string folder_) : folder(std::move(folder_))
{
    if (folder.empty()) folder = ".";
}

kelImageStaging::~kelImageStaging()
{
    if (staging.empty()) return;
    std::error_code ec;
    fs::remove_all(staging, ec);  // never follows a link; only our own files are inside
}

void kelImageStaging::Stage(kelImage::Pointer image, const std::string& name)
{
    const std::string target = folder + "/" + name;
    auto fail = [&](const std::string& reason) { Refuse(kelEcho(target) + ": cannot be written (" + reason + ")"); };
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        fail("not a file name");
    if (!image) fail("no image to write");
    if (staging.empty()) {
        // mkdtemp makes a fresh folder of mode 0700, or fails.
        std::string pattern = folder + "/.kelhost-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) fail(std::string("no private folder beside it: ") + std::strerror(errno));
        staging = pattern;
    }
    const std::string own = staging + "/" + std::to_string(images++);
    if (mkdir(own.c_str(), 0700) != 0) fail(std::strerror(errno));

    auto writer = itk::ImageFileWriter<kelImage>::New();
    writer->SetFileName(own + "/" + name);
    writer->SetInput(image);
    try {
        if (kelNifti::IsNiftiName(name))
            kelNifti::Write(*image, own + "/" + name);
        else
            writer->Update();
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
        mine.push_back({entry.path().string(), to});
    }
    moves.insert(moves.end(), mine.begin(), mine.end());
}

void kelImageStaging::Commit()
{
    for (const Move& m : moves) {
        struct stat st;
        if (lstat(m.to.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            Refuse(kelEcho(m.to) + ": cannot be written (a folder has that name)");
    }
    for (size_t i = 0; i < moves.size(); ++i) {
        if (std::rename(moves[i].from.c_str(), moves[i].to.c_str()) == 0) continue;
        const std::string reason = std::strerror(errno);
        // unlink never removes a folder, and removes a link, not what it names.
        for (size_t k = 0; k < i; ++k) unlink(moves[k].to.c_str());
        Refuse(kelEcho(moves[i].to) + ": cannot be put in place (" + reason + ")");
    }
    moves.clear();
}
