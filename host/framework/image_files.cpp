// Image files: read as signed 16-bit, checked before reading, written all or
// nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <set>
#include <vector>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOBase.h>
#include <itkImageIOFactory.h>

#include "kelHost.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Refuse(const std::string& reason) { throw std::runtime_error(reason); }

// ITK's text on one line, without the object's address ("itk::ERROR:
// NiftiImageIO(0x55...): "). A chain of a library's complaints ("[nrrd] f:
// trouble" ...) ends with the one that says what is wrong: keep that one.
std::string ItkReason(const itk::ExceptionObject& e)
{
    std::vector<std::string> lines;
    std::string line;
    const std::string text = std::string(e.GetDescription()) + "\n";
    for (char c : text) {
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        const size_t b = line.find_first_not_of(" \t"), end = line.find_last_not_of(" \t");
        if (b != std::string::npos) lines.push_back(line.substr(b, end - b + 1));
        line.clear();
    }
    std::string joined;
    if (!lines.empty() && lines.back()[0] == '[') {
        joined = lines.back();
        const size_t colon = joined.find(": ", joined.find(']'));
        if (colon != std::string::npos) joined.erase(0, colon + 2);
    } else {
        for (const std::string& l : lines) joined += (joined.empty() ? "" : " ") + l;
        if (joined.compare(0, 12, "itk::ERROR: ") == 0) {
            joined.erase(0, 12);
            const size_t close = joined.find("): ");
            if (close != std::string::npos && joined.find('(') < close) joined.erase(0, close + 3);
        }
    }
    return kelEcho(joined, 400);
}

}  // namespace

kelImage::Pointer kelReadImage(const std::string& file)
{
    std::string why;
    if (!kelCheckImage(file, &why)) throw std::runtime_error(why);
    auto reader = itk::ImageFileReader<kelImage>::New();
    reader->SetFileName(file);
    try {
        reader->Update();
    } catch (const itk::ExceptionObject& e) {
        throw std::runtime_error(file + ": cannot be read (" + e.GetDescription() + ")");
    }
    kelImage::Pointer image = reader->GetOutput();
    image->DisconnectPipeline();
    return image;
}

bool kelCheckImage(const std::string& file, std::string* why)
{
    auto fail = [&](const std::string& reason) {
        if (why) *why = file + ": " + reason;
        return false;
    };
    if (FILE* f = std::fopen(file.c_str(), "rb")) std::fclose(f);
    else return fail("missing or unreadable");
    itk::ImageIOBase::Pointer io =
        itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::ReadMode);
    if (!io) return fail("not an image that can be read");
    try {
        io->SetFileName(file);
        io->ReadImageInformation();
    } catch (const itk::ExceptionObject& e) {
        return fail(std::string("cannot be read (") + e.GetDescription() + ")");
    }
    if (io->GetNumberOfDimensions() != 3) return fail("not a 3-D image");
    if (io->GetNumberOfComponents() != 1) return fail("not a scalar image");
    return true;
}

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
        writer->Update();
    } catch (const itk::ExceptionObject& e) {
        fail(ItkReason(e));
    } catch (const std::bad_alloc&) {
        fail("not enough memory");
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
