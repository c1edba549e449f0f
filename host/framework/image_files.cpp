// Image files: checked before reading, read as signed 16-bit only when every
// value fits.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <itkImageFileReader.h>
#include <itkImageIOBase.h>
#include <itkImageIOFactory.h>

#include "kelHost.h"
#include "image_files.h"
#include "voxel_files.h"

using IO = itk::ImageIOBase;

namespace {

[[noreturn]] void Refuse(const std::string& reason) { throw std::runtime_error(reason); }

// ITK's MetaImage reader says what is wrong with a header only on std::cerr,
// and its exception then names a stale system error ("Reason: Success").
// While it parses a header, its lines are kept here, off the terminal.
class MetaImageLines {
public:
    MetaImageLines() : saved(std::cerr.rdbuf(text.rdbuf())) {}
    ~MetaImageLines() { std::cerr.rdbuf(saved); }
    MetaImageLines(const MetaImageLines&) = delete;
    MetaImageLines& operator=(const MetaImageLines&) = delete;

    // The complaints themselves, without the callers that pass them on
    // ("MetaObject: Read: MET_Read Failed", "MetaImage: M_Read: ...").
    std::string Reason() const
    {
        std::vector<std::string> all, own;
        std::istringstream lines(text.str());
        for (std::string line; std::getline(lines, line);) {
            const size_t b = line.find_first_not_of(" \t\r"), e = line.find_last_not_of(" \t\r.");
            if (b == std::string::npos || e < b) continue;
            all.push_back(line.substr(b, e - b + 1));
            if (all.back().rfind("MetaObject:", 0) != 0 && all.back().rfind("MetaImage:", 0) != 0)
                own.push_back(all.back());
        }
        std::string joined;
        for (const std::string& l : own.empty() ? all : own) joined += (joined.empty() ? "" : "; ") + l;
        return kelEcho(joined, 400);
    }

private:
    std::ostringstream text;
    std::streambuf* saved;
};

std::string TypeName(const IO& io)
{
    const std::string bits = std::to_string(8 * io.GetComponentSize()) + "-bit";
    switch (io.GetComponentType()) {
    case IO::UCHAR:
    case IO::USHORT:
    case IO::UINT:
    case IO::ULONG:
    case IO::ULONGLONG: return "unsigned " + bits;
    case IO::CHAR:
    case IO::SHORT:
    case IO::INT:
    case IO::LONG:
    case IO::LONGLONG: return "signed " + bits;
    case IO::FLOAT: return "float";
    case IO::DOUBLE: return "double";
    default: return "unknown";
    }
}

// A whole number in full, however large ("100000000", not "1e+08").
std::string WholeText(double v)
{
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
    return std::string(text, r.ptr);
}

// ITK's readers and object factories are not known to be safe on several
// threads at once: every use of them for reading takes this lock. (Constant
// initialised, so it outlives whatever reads at exit.)
std::mutex itkLock;

}  // namespace

// What the header says, checked. (Not the reader itself: ITK's GIPL reader
// keeps its file open while it lives.)
struct kelCheckedImage {
    IO::IOComponentType component = IO::UNKNOWNCOMPONENTTYPE;
    std::string type;  // "unsigned 16-bit", "float", ...
    kelVoxelFiles::Layout layout;
    uint64_t voxels = 0, bytes = 0;
    bool asStored = false;  // unscaled signed 16-bit
    // A NIfTI file's image as ITK's reader describes it (region, spacing,
    // origin, direction, dictionary), without voxels.
    kelImage::Pointer shape;
    bool own = false;       // its voxels are read by the code here, not ITK's
};

namespace {

using Checked = kelCheckedImage;

// Everything but whether the file holds its voxels. Throws the reason,
// worded to follow the file's name. The caller holds itkLock.
Checked Examine(const std::string& file)
{
    std::string why;
    const int fd = kelOpenRegularFile(file, &why);
    if (fd < 0) Refuse(why);
    close(fd);

    Checked c;
    const IO::Pointer reader = itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::ReadMode);
    if (!reader) Refuse("is not an image in a format that can be read (NIfTI, MetaImage, NRRD, GIPL, VTK)");
    const std::string format = reader->GetNameOfClass();
    kelVoxelFiles::CheckHeader(file, format);
    {
        std::optional<MetaImageLines> lines;
        if (format == "MetaImageIO") lines.emplace();
        try {
            if (format == "NiftiImageIO") {
                // The header once, through the reader whose geometry a read must have.
                auto shaper = itk::ImageFileReader<kelImage>::New();
                shaper->SetImageIO(reader);
                shaper->SetFileName(file);
                shaper->UpdateOutputInformation();
                c.shape = shaper->GetOutput();
                c.shape->DisconnectPipeline();
            } else {
                reader->SetFileName(file);
                reader->ReadImageInformation();
            }
        } catch (const itk::ExceptionObject& e) {
            const std::string said = lines ? lines->Reason() : "";
            Refuse("cannot be read (" + (said.empty() ? kelItkReason(e) : "MetaImage header: " + said) + ")");
        }
    }
    IO& io = *reader;
    if (io.GetNumberOfDimensions() != 3)
        Refuse("is not a 3-D image (it has " + std::to_string(io.GetNumberOfDimensions()) + " dimensions)");
    if (io.GetNumberOfComponents() != 1)
        Refuse("is not a scalar image (it has " + std::to_string(io.GetNumberOfComponents()) + " values a voxel)");
    if (TypeName(io) == "unknown") Refuse("has voxels of a type that cannot be read");

    uint64_t voxels = 1;
    std::string sizes;
    for (unsigned d = 0; d < 3; ++d) {
        const uint64_t size = io.GetDimensions(d);
        // A size past 2^31 is a negative one that the reader took as unsigned.
        if (size < 1 || size >= (uint64_t(1) << 31))
            Refuse("has a size of " + std::to_string(static_cast<int32_t>(size)) + " along axis " +
                   std::to_string(d + 1) + " (sizes must be at least 1)");
        sizes += (d ? " x " : "") + std::to_string(size);
        voxels = voxels > kelMaxImageVoxels ? voxels : voxels * size;  // stays far below 2^64
    }
    if (voxels > kelMaxImageVoxels)
        Refuse("announces " + sizes + " voxels, more than the " + std::to_string(kelMaxImageVoxels) +
               " (2^30) an image may have");

    c.layout = kelVoxelFiles::Locate(file, io);
    c.component = io.GetComponentType();
    c.type = TypeName(io);
    c.voxels = voxels;
    c.bytes = voxels * io.GetComponentSize();
    c.asStored = io.GetComponentType() == IO::SHORT && !c.layout.scaled;
    using kelVoxelFiles::Encoding;
    c.own = c.asStored && c.shape && !c.layout.atEnd && c.layout.lineSkip == 0 &&
            (c.layout.encoding == Encoding::Raw || c.layout.encoding == Encoding::Deflated);
    // ITK's reader would give the other file's voxels under this one's header.
    if (!c.own && !c.layout.shadow.empty())
        Refuse("has " + kelEcho(c.layout.shadow) +
               " beside it, whose voxels ITK's NIfTI reader would take in its place (rename one of the two)");
    return c;
}

Checked ExamineLocked(const std::string& file)
{
    std::lock_guard<std::mutex> lock(itkLock);
    return Examine(file);
}

void RequireVoxels(const Checked& c) { kelVoxelFiles::RequireVoxels(c.layout, c.bytes, c.voxels); }

// Voxels in mapped memory as an image's pixel container: the image takes
// the memory the read filled, without a copy, and unmaps it when it goes.
class MappedVoxels final : public kelImage::PixelContainer {
public:
    using Pointer = itk::SmartPointer<MappedVoxels>;

    // Made without ITK's object factory, so that no lock is needed.
    static Pointer Adopt(kelVoxelFiles::Mapped memory, size_t voxels)
    {
        Pointer container = new MappedVoxels;
        container->UnRegister();  // the smart pointer holds the one reference
        container->SetImportPointer(reinterpret_cast<short*>(memory.Data()), voxels, false);
        container->memory = std::move(memory);
        return container;
    }

protected:
    // ITK frees a buffer it replaces through here.
    void DeallocateManagedMemory() override
    {
        kelImage::PixelContainer::DeallocateManagedMemory();
        memory = kelVoxelFiles::Mapped();
    }

private:
    MappedVoxels() = default;
    kelVoxelFiles::Mapped memory;
};

// A signed 16-bit NIfTI image read by the code here: ITK's description of
// it, the voxels straight from the file (inflated once when compressed).
kelImage::Pointer ReadOwn(const Checked& c)
{
    kelVoxelFiles::Mapped voxels = kelVoxelFiles::ReadVoxels(c.layout, c.bytes);
    kelImage::Pointer image = c.shape;
    image->SetRequestedRegionToLargestPossibleRegion();
    image->SetBufferedRegion(image->GetLargestPossibleRegion());
    image->SetPixelContainer(MappedVoxels::Adopt(std::move(voxels), static_cast<size_t>(c.voxels)));
    return image;
}

// The voxels as the file stores them (converted by ITK to `Image`'s type
// when that differs). A reader of its own: ITK's GIPL reader loses a stream
// when one reads the same header twice.
template <class Image> typename Image::Pointer ReadAs(const std::string& file, const Checked& c)
{
    std::lock_guard<std::mutex> lock(itkLock);
    auto reader = itk::ImageFileReader<Image>::New();
    reader->SetFileName(file);
    reader->UpdateOutputInformation();
    // Only what was checked is allocated for.
    const IO* io = reader->GetImageIO();
    if (io == nullptr || io->GetComponentType() != c.component ||
        reader->GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels() != c.voxels)
        Refuse("changed while it was read");
    reader->Update();
    typename Image::Pointer image = reader->GetOutput();
    image->DisconnectPipeline();
    return image;
}

// Reads the voxels as stored and converts them, when every value fits.
template <class T> kelImage::Pointer ReadConverted(const std::string& file, const Checked& c)
{
    using Stored = itk::Image<T, 3>;
    const typename Stored::Pointer stored = ReadAs<Stored>(file, c);

    const kelVoxelFiles::Layout& layout = c.layout;
    const double slope = layout.slope, inter = layout.inter;
    // A scaled value is a float: worked out in double, then rounded once.
    auto value = [&](T v) -> double {
        if (!layout.scaled) return static_cast<double>(v);
        const double d = static_cast<double>(v) * slope + inter;
        return std::fabs(d) <= std::numeric_limits<float>::max() ? static_cast<double>(static_cast<float>(d)) : d;
    };

    const T* voxels = stored->GetBufferPointer();
    const size_t n = stored->GetBufferedRegion().GetNumberOfPixels();
    double least = std::numeric_limits<double>::infinity(), most = -least;
    bool whole = true, nan = false;
    for (size_t i = 0; i < n; ++i) {
        const double v = value(voxels[i]);
        if (std::isnan(v)) {
            nan = true;
            continue;
        }
        least = std::min(least, v);
        most = std::max(most, v);
        whole = whole && v == std::trunc(v);
    }

    // Floats are shown as floats; other values as the doubles they are.
    const bool asFloat = std::is_same<T, float>::value || layout.scaled;
    std::string kind = c.type + " voxels";
    if (layout.scaled) {
        kind = "scaled voxels (" + c.type + " x " + kelFloatText(layout.slope);
        if (layout.inter != 0.0f)
            kind += (layout.inter < 0 ? " - " : " + ") + kelFloatText(std::fabs(layout.inter));
        kind += ")";
    }
    auto text = [&](double v) {
        if (asFloat) return kelFloatText(static_cast<float>(v));
        return std::is_integral<T>::value ? WholeText(v) : kelDoubleText(v);
    };
    if (nan) Refuse(kind + " include NaN (not a number)");
    const std::string range = " from " + text(least) + " to " + text(most);
    if (least < -32768.0 || most > 32767.0) Refuse(kind + range + " do not all fit signed 16-bit");
    if (!whole) Refuse(kind + range + " are not all whole numbers");

    auto image = kelImage::New();
    image->CopyInformation(stored);
    image->SetRegions(stored->GetLargestPossibleRegion());
    image->Allocate();
    short* out = image->GetBufferPointer();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<short>(value(voxels[i]));
    return image;
}

// Why a check or a read failed, worded to follow the file's name.
std::string ReasonOf(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const itk::ExceptionObject*>(&e))
        return "cannot be read (" + kelItkReason(*error) + ")";
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "cannot be read (not enough memory for its voxels)";
    return e.what();
}

// The voxels of a file whose header is checked: read by the code here, or
// counted and then read through ITK.
kelImage::Pointer Read(const std::string& file, const Checked& c)
{
    if (c.own) return ReadOwn(c);
    RequireVoxels(c);
    if (c.asStored) return ReadAs<kelImage>(file, c);
    switch (c.component) {
    case IO::UCHAR: return ReadConverted<unsigned char>(file, c);
    case IO::CHAR: return ReadConverted<signed char>(file, c);
    case IO::USHORT: return ReadConverted<unsigned short>(file, c);
    case IO::SHORT: return ReadConverted<short>(file, c);
    case IO::UINT: return ReadConverted<unsigned int>(file, c);
    case IO::INT: return ReadConverted<int>(file, c);
    case IO::ULONG: return ReadConverted<unsigned long>(file, c);
    case IO::LONG: return ReadConverted<long>(file, c);
    case IO::ULONGLONG: return ReadConverted<unsigned long long>(file, c);
    case IO::LONGLONG: return ReadConverted<long long>(file, c);
    case IO::FLOAT: return ReadConverted<float>(file, c);
    case IO::DOUBLE: return ReadConverted<double>(file, c);
    default: Refuse("has voxels of a type that cannot be read");
    }
}

}  // namespace

std::string kelItkReason(const itk::ExceptionObject& e)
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

unsigned kelProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

kelImage::Pointer kelReadImage(const std::string& file)
{
    try {
        return Read(file, ExamineLocked(file));
    } catch (const std::exception& e) {
        throw std::runtime_error(kelEcho(file) + ": " + ReasonOf(e));
    }
}

bool kelCheckImage(const std::string& file, std::string* why, bool* asStored)
{
    try {
        const Checked c = ExamineLocked(file);
        RequireVoxels(c);
        if (asStored) *asStored = c.asStored;
        return true;
    } catch (const std::exception& e) {
        if (why) *why = kelEcho(file) + ": " + ReasonOf(e);
        return false;
    }
}

// ---- a frame of a manifest ----

kelFrameCheck::kelFrameCheck(std::string file_) : file(std::move(file_))
{
    try {
        header = std::make_shared<const Checked>(ExamineLocked(file));
        result.ok = true;
        result.asStored = header->asStored;
    } catch (const std::exception& e) {
        result.why = kelEcho(file) + ": " + ReasonOf(e);
    }
}

uint64_t kelFrameCheck::Bytes() const { return header ? header->voxels * sizeof(short) : 0; }

bool kelFrameCheck::MustRead() const
{
    return header && (!header->asStored || header->layout.encoding == kelVoxelFiles::Encoding::Deflated);
}

kelImage::Pointer kelFrameCheck::Finish(bool keep)
{
    if (!result.ok) return nullptr;
    try {
        if (!MustRead() || (!keep && header->asStored)) {
            RequireVoxels(*header);
            return nullptr;
        }
        kelImage::Pointer image = Read(file, *header);
        return keep ? image : nullptr;
    } catch (const std::exception& e) {
        result.ok = false;
        result.why = kelEcho(file) + ": " + ReasonOf(e);
        return nullptr;
    }
}
