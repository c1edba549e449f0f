// Where each format keeps its voxels, read from its header, and the count of
// what the file holds there.
#include "voxel_files.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <itkVTKImageIO.h>

#include "kelHost.h"

namespace kelVoxelFiles {

namespace {

[[noreturn]] void Refuse(const std::string& reason) { throw std::runtime_error(reason); }

std::string N(uint64_t n) { return std::to_string(n); }

std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool EndsWith(const std::string& s, const std::string& end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string Lower(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string& file)
{
    const size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

// A data file named in a header: relative to the header's folder.
std::string Beside(const std::string& header, const std::string& name)
{
    return !name.empty() && name[0] == '/' ? name : FolderOf(header) + name;
}

// How a message names the file that holds the voxels: nothing for the image
// file itself (its name leads the message), else "its data file NAME ".
std::string Subject(const Layout& layout)
{
    return layout.detached ? "its data file " + kelEcho(layout.file) + " " : std::string();
}

// A regular file open for reading, closed at the end of the scope.
class Input {
public:
    Input(const std::string& path, const std::string& subject)
    {
        std::string why;
        fd = kelOpenRegularFile(path, &why);
        if (fd < 0) Refuse(subject + why);
    }
    ~Input() { close(fd); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    uint64_t Size() const
    {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
    // Up to `n` bytes from `at`; fewer only where the file ends.
    size_t ReadAt(void* to, size_t n, uint64_t at, const std::string& subject) const
    {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = pread(fd, static_cast<char*>(to) + done, n - done, static_cast<off_t>(at + done));
            if (r == 0) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                Refuse(subject + "cannot be read (" + std::strerror(errno) + ")");
            }
            done += static_cast<size_t>(r);
        }
        return done;
    }

    int fd;
};

// The first `n` bytes of a file as stored.
std::string Head(const std::string& path, size_t n)
{
    Input in(path, "");
    std::string head(n, '\0');
    head.resize(in.ReadAt(&head[0], n, 0, ""));
    return head;
}

// False also when the file cannot be opened: the count says why, naming it.
bool IsGzip(const std::string& path)
{
    const int fd = kelOpenRegularFile(path, nullptr);
    if (fd < 0) return false;
    unsigned char magic[2] = {0, 0};
    const bool gzip = pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    close(fd);
    return gzip;
}

// The first `n` bytes of a file, decompressed if it is gzip.
std::string InflatedHead(const std::string& path, size_t n)
{
    Input in(path, "");
    const int fd = dup(in.fd);
    gzFile gz = fd < 0 ? nullptr : gzdopen(fd, "rb");
    if (gz == nullptr) {
        if (fd >= 0) close(fd);
        Refuse(std::string("cannot be read (") + std::strerror(errno) + ")");
    }
    std::string head(n, '\0');
    const int got = gzread(gz, &head[0], static_cast<unsigned>(n));
    gzclose(gz);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

void CheckSizes(const std::string& sizes);

// ---- NIfTI-1 and Analyze 7.5 ----

struct NiftiHeader {
    int16_t dim[8];
    float voxOffset, slope, inter;
    std::string magic;
    bool swapped;
};

template <class T> T Field(const std::string& h, size_t at, bool swapped)
{
    T v;
    char bytes[sizeof(T)];
    std::memcpy(bytes, h.data() + at, sizeof(T));
    if (swapped)
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

NiftiHeader ReadNifti(const std::string& file)
{
    const std::string h = InflatedHead(file, 348);
    if (h.size() < 348) Refuse("has a header cut short (" + N(h.size()) + " of 348 bytes)");
    bool swapped = false;
    if (Field<int32_t>(h, 0, false) != 348) {
        swapped = true;
        if (Field<int32_t>(h, 0, true) != 348) Refuse("does not start with a NIfTI-1 or Analyze header");
    }
    NiftiHeader n;
    n.swapped = swapped;
    for (int i = 0; i < 8; ++i) n.dim[i] = Field<int16_t>(h, 40 + 2 * i, swapped);
    n.voxOffset = Field<float>(h, 108, swapped);
    n.slope = Field<float>(h, 112, swapped);
    n.inter = Field<float>(h, 116, swapped);
    n.magic = h.substr(344, 4);
    return n;
}

bool IsNifti(const NiftiHeader& h) { return h.magic == std::string("n+1\0", 4) || h.magic == std::string("ni1\0", 4); }
bool IsOneFile(const NiftiHeader& h) { return h.magic == std::string("n+1\0", 4); }

// The first existing name of `base` with one of the suffixes, or empty.
std::string FirstOf(const std::string& base, std::initializer_list<const char*> suffixes)
{
    for (const char* s : suffixes)
        if (Exists(base + s)) return base + s;
    return std::string();
}

// A header and image pair (.hdr and .img, each possibly gzipped), from either name.
struct Pair {
    std::string header, image;
};

Pair PairOf(const std::string& file)
{
    const std::string lower = Lower(file);
    const size_t gz = EndsWith(lower, ".gz") ? 3 : 0;
    const std::string stem = lower.substr(0, lower.size() - gz);
    const std::string base = file.substr(0, stem.size() >= 4 ? stem.size() - 4 : 0);
    const bool upper = stem.size() >= 4 && std::isupper(static_cast<unsigned char>(file[stem.size() - 3]));
    if (EndsWith(stem, ".hdr")) {
        const std::string image = upper ? FirstOf(base, {".IMG", ".IMG.gz", ".img", ".img.gz"})
                                        : FirstOf(base, {".img", ".img.gz", ".IMG", ".IMG.gz"});
        if (image.empty()) Refuse("has no image file beside it (" + kelEcho(base) + ".img)");
        return {file, image};
    }
    if (EndsWith(stem, ".img")) {
        const std::string header = upper ? FirstOf(base, {".HDR", ".HDR.gz", ".hdr", ".hdr.gz"})
                                         : FirstOf(base, {".hdr", ".hdr.gz", ".HDR", ".HDR.gz"});
        if (header.empty()) Refuse("has no header file beside it (" + kelEcho(base) + ".hdr)");
        return {header, file};
    }
    return {file, std::string()};
}

void CheckNifti(const std::string& file)
{
    const NiftiHeader h = ReadNifti(PairOf(file).header);
    const int n = h.dim[0];
    if (n < 1 || n > 7) return;  // not a header ITK reads; it says so
    for (int i = 1; i <= n; ++i)
        if (h.dim[i] < 1)
            Refuse("has a size of " + std::to_string(h.dim[i]) + " along axis " + std::to_string(i) +
                   " (sizes must be at least 1)");
}

// The reading library's rule: a value that is not finite counts as 0.
float Finite(float v) { return std::isfinite(v) ? v : 0.0f; }

Layout LocateNifti(const std::string& file)
{
    const Pair pair = PairOf(file);
    const NiftiHeader h = ReadNifti(pair.header);
    Layout layout;
    // The reading library truncates the offset; one file never starts its
    // voxels inside the 348-byte header.
    const double voxOffset = std::isfinite(h.voxOffset) ? std::trunc(static_cast<double>(h.voxOffset)) : 0.0;
    const double least = IsOneFile(h) ? 348.0 : 0.0;
    const uint64_t offset = static_cast<uint64_t>(std::min(std::max(voxOffset, least), 9.0e18));
    if (IsOneFile(h)) {
        layout.file = pair.header;
        if (EndsWith(Lower(file), ".nii.gz") && Exists(file.substr(0, file.size() - 3)))
            layout.shadow = file.substr(0, file.size() - 3);
    } else {
        if (pair.image.empty())
            Refuse("is a NIfTI header whose voxels lie in a separate .img file, but it is not named .hdr");
        layout.file = pair.image;
        layout.detached = layout.file != file;
    }
    if (IsGzip(layout.file)) {
        layout.encoding = Encoding::Deflated;
        layout.skip = offset;
    } else {
        layout.offset = offset;
    }
    layout.swapped = h.swapped;
    if (IsNifti(h)) {
        // A slope of 0 means the values are stored as they are.
        const float slope = Finite(h.slope), inter = Finite(h.inter);
        if (slope != 0.0f && (slope != 1.0f || inter != 0.0f)) {
            layout.scaled = true;
            layout.slope = slope;
            layout.inter = inter;
        }
    }
    return layout;
}

// ---- MetaImage ----

struct MetaHeader {
    struct Line {
        std::string key, value;
    };
    std::vector<Line> lines;
    uint64_t end = 0;  // the byte after the ElementDataFile line
    bool complete = false;
};

// Text headers are read this far at first, then at most to the limit.
constexpr size_t kTextHeaderStart = 1 << 16, kTextHeaderLimit = 1 << 20;

MetaHeader ScanMeta(const std::string& head)
{
    MetaHeader meta;
    size_t pos = 0;
    while (pos < head.size()) {
        const size_t nl = head.find('\n', pos);
        const size_t next = nl == std::string::npos ? head.size() : nl + 1;
        const std::string text = head.substr(pos, next - pos);
        const size_t eq = text.find('=');
        MetaHeader::Line line{Trim(text.substr(0, eq)), eq == std::string::npos ? "" : Trim(text.substr(eq + 1))};
        meta.lines.push_back(line);
        pos = next;
        if (line.key == "ElementDataFile") {
            meta.end = pos;
            meta.complete = true;
            break;
        }
    }
    return meta;
}

MetaHeader ReadMeta(const std::string& file)
{
    std::string head = Head(file, kTextHeaderStart);
    MetaHeader meta = ScanMeta(head);
    if (!meta.complete && head.size() == kTextHeaderStart) meta = ScanMeta(Head(file, kTextHeaderLimit));
    return meta;
}

const std::string* MetaValue(const MetaHeader& meta, const char* key)
{
    for (const auto& line : meta.lines)
        if (line.key == key) return &line.value;
    return nullptr;
}

// The reader copies names and values into buffers of 255 bytes without a bound.
constexpr size_t kMetaTextLimit = 254;

void CheckMeta(const std::string& file)
{
    const MetaHeader meta = ReadMeta(file);
    for (const auto& line : meta.lines) {
        const size_t longest = std::max(line.key.size(), line.value.size());
        if (longest > kMetaTextLimit)
            Refuse("has a header line (" + kelEcho(line.key, 40) + ") of " + N(longest) +
                   " bytes, longer than ITK's MetaImage reader takes (" + N(kMetaTextLimit) + ")");
    }
    if (const std::string* dims = MetaValue(meta, "DimSize")) CheckSizes(*dims);
}

// The reader's rule for its yes-or-no fields.
bool MetaTrue(const std::string* value, bool otherwise)
{
    if (value == nullptr || value->empty()) return otherwise;
    const char c = (*value)[0];
    return c == 'T' || c == 't' || c == '1';
}

Layout LocateMeta(const std::string& file)
{
    const MetaHeader meta = ReadMeta(file);
    if (!meta.complete) Refuse("has no ElementDataFile line in its header");
    const std::string& name = *MetaValue(meta, "ElementDataFile");
    Layout layout;
    uint64_t start = 0;
    if (name == "LOCAL" || name == "Local" || name == "local") {
        layout.file = file;
        start = meta.end;
    } else if (name.compare(0, 4, "LIST") == 0 || name.find('%') != std::string::npos) {
        Refuse("keeps its voxels in several files, which is not supported");
    } else if (name.empty()) {
        Refuse("names no data file");
    } else {
        layout.file = Beside(file, name);
        layout.detached = true;
    }
    const std::string* headerSize = MetaValue(meta, "HeaderSize");
    const long long skip = headerSize ? std::strtoll(headerSize->c_str(), nullptr, 10) : 0;
    if (MetaTrue(MetaValue(meta, "CompressedData"), false)) {
        layout.encoding = Encoding::Deflated;
        layout.offset = start;
    } else if (!MetaTrue(MetaValue(meta, "BinaryData"), true)) {
        layout.encoding = Encoding::Text;
        layout.offset = start;
    } else if (skip == -1) {
        layout.offset = start;
        layout.atEnd = true;
    } else {
        // A positive header size counts from the start of the file.
        layout.offset = skip > 0 ? static_cast<uint64_t>(skip) : start;
    }
    return layout;
}

// ---- NRRD ----

struct NrrdHeader {
    std::string sizes, dataFile, encoding = "raw";
    long long lineSkip = 0, byteSkip = 0;
    bool attached = false;  // the voxels follow the header's blank line
    uint64_t start = 0;     // where they do
};

// The header's fields; `whole` is false when `head` ends inside the header.
NrrdHeader ScanNrrd(const std::string& head, size_t limit, bool& whole)
{
    if (head.compare(0, 4, "NRRD") != 0) Refuse("does not start with a NRRD header");
    NrrdHeader h;
    whole = false;
    size_t pos = head.find('\n');
    if (pos == std::string::npos) return h;
    ++pos;
    while (pos < head.size()) {
        const size_t nl = head.find('\n', pos);
        if (nl == std::string::npos && head.size() == limit) return h;
        const size_t next = nl == std::string::npos ? head.size() : nl + 1;
        std::string line = head.substr(pos, (nl == std::string::npos ? head.size() : nl) - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = next;
        if (line.empty()) {
            h.attached = true;
            h.start = pos;
            whole = true;
            return h;
        }
        if (line[0] == '#' || line.find(":=") != std::string::npos) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = Lower(Trim(line.substr(0, colon))), value = Trim(line.substr(colon + 1));
        if (key == "sizes") h.sizes = value;
        else if (key == "data file" || key == "datafile") h.dataFile = value;
        else if (key == "encoding") h.encoding = Lower(value);
        else if (key == "line skip" || key == "lineskip") h.lineSkip = std::strtoll(value.c_str(), nullptr, 10);
        else if (key == "byte skip" || key == "byteskip") h.byteSkip = std::strtoll(value.c_str(), nullptr, 10);
    }
    whole = head.size() < limit;  // a detached header ends with its file
    return h;
}

NrrdHeader ReadNrrd(const std::string& file)
{
    bool whole = false;
    NrrdHeader h = ScanNrrd(Head(file, kTextHeaderStart), kTextHeaderStart, whole);
    if (!whole) h = ScanNrrd(Head(file, kTextHeaderLimit), kTextHeaderLimit, whole);
    if (!whole) Refuse("has a header longer than " + N(kTextHeaderLimit) + " bytes");
    return h;
}

// Sizes as text ("4 4 -1"): each must be a whole number of at least 1.
void CheckSizes(const std::string& sizes)
{
    const char* p = sizes.c_str();
    for (int axis = 1;; ++axis) {
        char* end = nullptr;
        errno = 0;
        const long long size = std::strtoll(p, &end, 10);
        if (end == p) break;
        if (size < 1 || errno == ERANGE)
            Refuse("has a size of " + Trim(std::string(p, static_cast<const char*>(end))) + " along axis " +
                   std::to_string(axis) + " (sizes must be at least 1)");
        p = end;
    }
}

Layout LocateNrrd(const std::string& file)
{
    const NrrdHeader h = ReadNrrd(file);
    const std::string& dataFile = h.dataFile;
    const std::string& encoding = h.encoding;
    Layout layout;
    if (!dataFile.empty()) {
        // "LIST" or "FORMAT MIN MAX STEP": the voxels are spread over files.
        int words = 0;
        for (size_t i = 0; i < dataFile.size(); ++i)
            if (!std::isspace(static_cast<unsigned char>(dataFile[i])) &&
                (i == 0 || std::isspace(static_cast<unsigned char>(dataFile[i - 1]))))
                ++words;
        if (dataFile.compare(0, 4, "LIST") == 0 || words >= 4)
            Refuse("keeps its voxels in several files, which is not supported");
        layout.file = Beside(file, dataFile);
        layout.detached = true;
    } else if (h.attached) {
        layout.file = file;
        layout.offset = h.start;
    } else {
        Refuse("has a header that names no data file and holds no data");
    }
    if (h.lineSkip < 0) Refuse("has a negative line skip");
    layout.lineSkip = static_cast<uint64_t>(h.lineSkip);
    if (encoding == "raw") {
        layout.encoding = Encoding::Raw;
    } else if (encoding == "gzip" || encoding == "gz") {
        layout.encoding = Encoding::Deflated;
    } else if (encoding == "ascii" || encoding == "text" || encoding == "txt") {
        layout.encoding = Encoding::Text;
    } else if (encoding == "hex") {
        layout.encoding = Encoding::Hex;
    } else {
        Refuse("has voxels in the \"" + kelEcho(encoding, 40) + "\" encoding, which is not supported");
    }
    if (h.byteSkip == -1 && layout.encoding == Encoding::Raw) layout.atEnd = true;
    else if (h.byteSkip < 0) Refuse("has a byte skip of " + std::to_string(h.byteSkip));
    else layout.skip = static_cast<uint64_t>(h.byteSkip);
    return layout;
}

// ---- GIPL and VTK ----

Layout LocateGipl(const std::string& file)
{
    Layout layout;
    layout.file = file;
    constexpr uint64_t kHeader = 256;
    if (IsGzip(file)) {
        layout.encoding = Encoding::Deflated;
        layout.skip = kHeader;
    } else {
        layout.offset = kHeader;
    }
    return layout;
}

Layout LocateVtk(const std::string& file, itk::ImageIOBase& io)
{
    auto* vtk = dynamic_cast<itk::VTKImageIO*>(&io);
    if (vtk == nullptr) Refuse("is not a VTK file after all");
    Layout layout;
    layout.file = file;
    layout.offset = vtk->GetHeaderSize();
    layout.encoding = io.GetFileType() == itk::ImageIOBase::ASCII ? Encoding::Text : Encoding::Raw;
    return layout;
}

// ---- counting what is there ----

// The position past `lines` line breaks from `at`.
uint64_t PastLines(const Input& in, uint64_t at, uint64_t lines, const std::string& subject)
{
    std::vector<char> chunk(1 << 16);
    while (lines > 0) {
        const size_t n = in.ReadAt(chunk.data(), chunk.size(), at, subject);
        if (n == 0) Refuse(subject + "ends before the " + N(lines) + " lines the header says to skip");
        for (size_t i = 0; i < n; ++i)
            if (chunk[i] == '\n' && --lines == 0) return at + i + 1;
        at += n;
    }
    return at;
}

// Where a stream's bytes go as it is inflated: the first `skip` are passed
// over, the rest fill `into`, grown as they come. Without `into` they are
// only counted.
struct Destination {
    Mapped* into = nullptr;
    uint64_t skip = 0;
};

// What memory for inflated voxels starts at; it doubles from there.
constexpr uint64_t kGrowFrom = 1 << 20;

// The decompressed bytes of the stream from `at`, up to `want`.
// A gzip member may follow another, as gzip readers take them.
uint64_t Inflated(const Input& in, uint64_t at, uint64_t want, const std::string& subject, const Destination& to)
{
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) Refuse("cannot be decompressed (zlib would not start)");
    std::vector<unsigned char> input(1 << 16), scratch(1 << 18);
    uint64_t total = 0;
    bool drained = false;  // the file has no more bytes to give
    std::string damage;
    int r = Z_OK;
    auto refill = [&] {
        if (z.avail_in > 0 || drained) return;
        const size_t n = in.ReadAt(input.data(), input.size(), at, subject);
        at += n;
        drained = n == 0;
        z.next_in = input.data();
        z.avail_in = static_cast<uInt>(n);
    };
    while (total < want) {
        refill();
        unsigned char* out = scratch.data();
        uint64_t room = scratch.size();
        if (to.into != nullptr && total >= to.skip) {
            const uint64_t kept = total - to.skip;
            if (kept == to.into->Size())
                to.into->Grow(static_cast<size_t>(std::min(want - to.skip, std::max(2 * kept, kGrowFrom))));
            out = to.into->Data() + kept;
            room = to.into->Size() - kept;
        } else if (to.into != nullptr) {
            room = std::min(room, to.skip - total);
        }
        room = std::min({room, want - total, uint64_t(1) << 30});
        z.next_out = out;
        z.avail_out = static_cast<uInt>(room);
        r = inflate(&z, Z_NO_FLUSH);
        const uint64_t made = room - z.avail_out;
        total += made;
        if (r == Z_STREAM_END) {
            unsigned char magic[2] = {0, 0};
            const uint64_t rest = at - z.avail_in;
            if (in.ReadAt(magic, 2, rest, subject) < 2 || magic[0] != 0x1f || magic[1] != 0x8b) break;
            inflateReset(&z);
        } else if (r == Z_BUF_ERROR) {
            if (drained && made == 0) break;  // zlib may still give output once the input has ended
        } else if (r != Z_OK) {
            damage = z.msg ? z.msg : "error " + std::to_string(r);
            break;
        }
    }
    // Every byte is there. Where the stream ends right after them, its check
    // sum is checked as well, as a gzip reader does; more stream is not read.
    while (damage.empty() && total == want && r != Z_STREAM_END) {
        refill();
        z.next_out = scratch.data();
        z.avail_out = 0;
        r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_BUF_ERROR && (z.avail_in > 0 || drained)) break;  // it would give more, or the file ends
        if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) damage = z.msg ? z.msg : "error " + std::to_string(r);
    }
    inflateEnd(&z);
    if (!damage.empty())
        Refuse(subject + "has damaged compressed data after " + N(total) + " bytes (zlib: " + damage + ")");
    return total;
}

// A gzip file's voxels decoded whole by libdeflate, about three times as fast
// as zlib's streaming. It needs room for everything a member gives, so it
// is tried only where the last member's trailer promises no more than the
// bytes the header announces: all of them for one member, the last piece for
// several, as the host writes them (memory not written costs nothing); a
// member that would give more, and anything else, a damaged or short stream
// included, is left to Inflated from the start, so that what is accepted
// and every reason stay zlib's. True with the `skip + bytes` bytes in
// `into`, the first `skip` before its Data().
bool InflatedWhole(const Input& in, uint64_t at, uint64_t size, uint64_t skip, uint64_t bytes, Mapped& into,
                   const std::string& subject)
{
    const uint64_t want = skip + bytes;
    unsigned char trailer[4];
    if (size < at + 18 || in.ReadAt(trailer, 4, size - 4, subject) < 4) return false;
    const uint32_t promised = uint32_t(trailer[0]) | uint32_t(trailer[1]) << 8 | uint32_t(trailer[2]) << 16 |
                              uint32_t(trailer[3]) << 24;
    // Deflate gives at most 1032 bytes a byte: a larger promise is a lie.
    if (promised > want || want / 1032 > size - at || size - at > SIZE_MAX) return false;
    // Mapped, not from the heap: a thread's arena would keep it after the read.
    Mapped input;
    const size_t length = static_cast<size_t>(size - at);
    input.Grow(length);
    if (in.ReadAt(input.Data(), length, at, subject) < length) return false;
    into.Grow(static_cast<size_t>(bytes), static_cast<size_t>(skip));
    unsigned char* out = into.Data() - skip;

    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (d == nullptr) return false;
    size_t used = 0;
    uint64_t made = 0;
    bool decoded = true;
    while (decoded && made < want) {
        // zlib checks a gzip header's own check sum, libdeflate passes over it.
        const unsigned char* member = input.Data() + used;
        decoded = length - used >= 18 && member[0] == 0x1f && member[1] == 0x8b && (member[3] & 0x02) == 0;
        size_t read = 0, got = 0;
        decoded = decoded && libdeflate_gzip_decompress_ex(d, member, length - used, out + made,
                                                           static_cast<size_t>(want - made), &read,
                                                           &got) == LIBDEFLATE_SUCCESS;
        used += read;
        made += got;
    }
    libdeflate_free_decompressor(d);
    return decoded && made == want;
}

// Numbers (white-space separated words) from `at`, counted up to `want`;
// with `digits`, the characters that are not white space.
uint64_t Words(const Input& in, uint64_t at, uint64_t want, bool digits, const std::string& subject)
{
    std::vector<char> chunk(1 << 16);
    uint64_t count = 0;
    bool inWord = false;
    while (count < want) {
        const size_t n = in.ReadAt(chunk.data(), chunk.size(), at, subject);
        if (n == 0) break;
        at += n;
        for (size_t i = 0; i < n; ++i) {
            const bool space = std::isspace(static_cast<unsigned char>(chunk[i]));
            if (!space && (digits || !inWord)) ++count;
            inWord = !space;
        }
    }
    return count;
}

// A file as it was when it was counted, and what it was counted for.
struct Counted {
    dev_t device;
    ino_t inode;
    off_t size;
    int64_t seconds, nanoseconds;
    std::string file;
    uint64_t offset, lineSkip, skip, bytes, values;
    int encoding;

    static Counted Of(const Input& in, const Layout& layout, uint64_t bytes, uint64_t values)
    {
        struct stat st;
        if (fstat(in.fd, &st) != 0) std::memset(&st, 0, sizeof st);
        return {st.st_dev,       st.st_ino,       st.st_size,   st.st_mtim.tv_sec,
                st.st_mtim.tv_nsec, layout.file,  layout.offset, layout.lineSkip,
                layout.skip,     bytes,           values,       static_cast<int>(layout.encoding)};
    }
    auto Key() const
    {
        return std::tie(device, inode, size, seconds, nanoseconds, file, offset, lineSkip, skip, bytes, values,
                        encoding);
    }
    bool operator<(const Counted& other) const { return Key() < other.Key(); }
};

// Never destroyed: a read on another thread may still count at exit.
std::set<Counted>& CountedFiles()
{
    static auto* files = new std::set<Counted>;
    return *files;
}

std::mutex& CountedMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Throws the reason unless the file holds the voxels; with `into` (Raw and
// Deflated only), the voxel bytes are kept there in the same pass.
void Count(const Input& in, uint64_t size, const Layout& layout, uint64_t bytes, uint64_t values,
           const std::string& subject, Mapped* into = nullptr)
{
    if (layout.offset > size)
        Refuse(subject + "ends at byte " + N(size) + ", before its voxels start (byte " + N(layout.offset) + ")");
    uint64_t at = PastLines(in, layout.offset, layout.lineSkip, subject);

    switch (layout.encoding) {
    case Encoding::Raw: {
        if (!layout.atEnd) {
            if (layout.skip > size - at)
                Refuse(subject + "ends at byte " + N(size) + ", before its voxels start (byte " +
                       N(at + layout.skip) + ")");
            at += layout.skip;
        }
        uint64_t held = size - at;
        if (into != nullptr && held >= bytes) {
            into->Grow(static_cast<size_t>(bytes));
            held = in.ReadAt(into->Data(), static_cast<size_t>(bytes), at, subject);  // less if it shrank since
        }
        if (held < bytes)
            Refuse(subject + "holds " + N(held) + " of the " + N(bytes) + " data bytes the header announces");
        return;
    }
    case Encoding::Deflated: {
        if (into != nullptr && InflatedWhole(in, at, size, layout.skip, bytes, *into, subject)) return;
        if (into != nullptr) *into = Mapped();
        const uint64_t total = Inflated(in, at, layout.skip + bytes, subject, {into, layout.skip});
        if (total < layout.skip)
            Refuse(subject + "decompresses to " + N(total) + " bytes, before its voxels start (byte " +
                   N(layout.skip) + ")");
        if (total - layout.skip < bytes)
            Refuse(subject + "decompresses to " + N(total - layout.skip) + " of the " + N(bytes) +
                   " data bytes the header announces");
        return;
    }
    case Encoding::Text:
    case Encoding::Hex: {
        if (into != nullptr) Refuse("has voxels as text, which are read by ITK's reader alone");
        if (layout.skip > size - at)
            Refuse(subject + "ends at byte " + N(size) + ", before its voxels start (byte " + N(at + layout.skip) +
                   ")");
        at += layout.skip;
        const bool hex = layout.encoding == Encoding::Hex;
        const uint64_t want = hex ? 2 * bytes : values;
        const uint64_t found = Words(in, at, want, hex, subject);
        if (found < want)
            Refuse(subject + "holds " + N(hex ? found / 2 : found) + " of the " + N(hex ? bytes : values) +
                   (hex ? " data bytes" : " numbers") + " the header announces");
        return;
    }
    }
}

}  // namespace

void CheckHeader(const std::string& file, const std::string& format)
{
    if (format == "NiftiImageIO") CheckNifti(file);
    else if (format == "MetaImageIO") CheckMeta(file);
    else if (format == "NrrdImageIO") CheckSizes(ReadNrrd(file).sizes);
}

Layout Locate(const std::string& file, itk::ImageIOBase& io)
{
    const std::string format = io.GetNameOfClass();
    if (format == "NiftiImageIO") return LocateNifti(file);
    if (format == "MetaImageIO") return LocateMeta(file);
    if (format == "NrrdImageIO") return LocateNrrd(file);
    if (format == "GiplImageIO") return LocateGipl(file);
    if (format == "VTKImageIO") return LocateVtk(file, io);
    Refuse("is in a format (" + format + ") whose voxels cannot be checked");
}

void RequireVoxels(const Layout& layout, uint64_t bytes, uint64_t values)
{
    const std::string subject = Subject(layout);
    const Input in(layout.file, subject);
    const uint64_t size = in.Size();
    // Counting means reading the whole stream: a file counted once is not
    // counted again while it stays as it was (a frame is checked with its
    // manifest, then read by the run).
    std::optional<Counted> counted;
    if (layout.encoding != Encoding::Raw) {
        counted = Counted::Of(in, layout, bytes, values);
        std::lock_guard<std::mutex> lock(CountedMutex());
        if (CountedFiles().count(*counted)) return;
    }
    Count(in, size, layout, bytes, values, subject);
    if (counted) {
        std::lock_guard<std::mutex> lock(CountedMutex());
        CountedFiles().insert(*counted);
    }
}

Mapped ReadVoxels(const Layout& layout, uint64_t bytes)
{
    const std::string subject = Subject(layout);
    const Input in(layout.file, subject);
    Mapped voxels;
    Count(in, in.Size(), layout, bytes, bytes / 2, subject, &voxels);
    if (layout.swapped) {
        auto* v = reinterpret_cast<uint16_t*>(voxels.Data());
        for (uint64_t i = 0; i < bytes / 2; ++i) v[i] = static_cast<uint16_t>(v[i] << 8 | v[i] >> 8);
    }
    return voxels;
}

// ---- memory ----

namespace {

// Set once the unmapper is destroyed at exit; constant initialised, so
// readable by whatever releases memory after that.
std::atomic<bool> unmapperGone{false};

// Takes released memory: the last few regions are kept for the next reads,
// whose pages are then there already (a fresh frame's pages cost about a
// millisecond to fault in, and as much to free); the others are unmapped on
// a thread of its own, which a run that asks for frame after frame need not
// wait for. One region waits there at most, so that memory released faster
// than it is unmapped does not pile up.
class Unmapper {
public:
    static Unmapper& Shared()
    {
        static Unmapper unmapper;
        return unmapper;
    }

    // Unmaps at once when the thread is busy or gone.
    static void Release(void* base, size_t size)
    {
        if (!unmapperGone) {
            Unmapper& shared = Shared();
            const Region old = shared.Keep({base, size});
            if (old.base == nullptr || shared.Hand(old.base, old.size)) return;
            base = old.base;
            size = old.size;
        }
        munmap(base, size);
    }

    // A kept region of at least `size` bytes, and not much more; null when
    // there is none. `got` is its size.
    static void* Reuse(size_t size, size_t& got)
    {
        return unmapperGone ? nullptr : Shared().Take(size, got);
    }

    ~Unmapper()
    {
        unmapperGone = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
        for (const Region& r : pending) munmap(r.base, r.size);
        for (const Region& r : kept) munmap(r.base, r.size);
    }

private:
    struct Region {
        void* base;
        size_t size;
    };
    // Frames of a set share one size; compressed input comes in between.
    static constexpr size_t kKept = 4;

    Unmapper()
    {
        try {
            thread = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
            // each release unmaps on its own thread
        }
    }

    // Keeps the region; gives back the one it no longer keeps (null: none).
    Region Keep(Region region)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return region;
        kept.push_back(region);
        if (kept.size() <= kKept) return {nullptr, 0};
        const Region oldest = kept.front();
        kept.erase(kept.begin());
        return oldest;
    }

    void* Take(size_t size, size_t& got)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = kept.size(); i-- > 0;) {
            if (kept[i].size < size || kept[i].size - size > size / 4) continue;
            void* base = kept[i].base;
            got = kept[i].size;
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            return base;
        }
        return nullptr;
    }

    bool Hand(void* base, size_t size)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || !thread.joinable() || !pending.empty()) return false;
        pending.push_back({base, size});
        wake.notify_one();
        return true;
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            wake.wait(lock, [&] { return stopping || !pending.empty(); });
            std::vector<Region> now;
            now.swap(pending);
            lock.unlock();
            for (const Region& r : now) munmap(r.base, r.size);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Region> pending;
    std::vector<Region> kept;  // the oldest first
    std::thread thread;
    bool stopping = false;
};

}  // namespace

void StartUnmapper() { Unmapper::Shared(); }

Mapped::Mapped(Mapped&& other) noexcept : base(other.base), size(other.size), start(other.start)
{
    other.base = nullptr;
    other.size = other.start = 0;
}

Mapped& Mapped::operator=(Mapped&& other) noexcept
{
    std::swap(base, other.base);
    std::swap(size, other.size);
    std::swap(start, other.start);
    return *this;
}

Mapped::~Mapped()
{
    if (base != nullptr) Unmapper::Release(base, size);
}

void Mapped::Grow(size_t bytes, size_t lead)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (bytes <= Size()) return;
    const size_t first = base == nullptr ? (lead + page - 1) / page * page : start;
    if (bytes > SIZE_MAX - page - first) throw std::bad_alloc();
    size_t total = first + (bytes + page - 1) / page * page;
    void* grown = base == nullptr ? Unmapper::Reuse(total, total) : nullptr;
    if (grown == nullptr)
        grown = base == nullptr ? mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : mremap(base, size, total, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    base = grown;
    size = total;
    start = first;
}

}  // namespace kelVoxelFiles
