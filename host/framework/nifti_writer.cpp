// NIfTI-1 files written as ITK 4.13 writes them. The header's arithmetic is
// ITK's, in float and double where it works in them: the last bits of the
// quaternion and of the sform depend on the order of every operation.
#include "nifti_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <itkMetaDataObject.h>

#include "image_files.h"

namespace kelNifti {

namespace {

// ---- the header ----

template <class T> void Put(Header& h, size_t offset, T value) { std::memcpy(h.data() + offset, &value, sizeof value); }

// A double as the nearest float, infinite beyond the largest, as a cast
// rounds it on this hardware, without the cast's undefined behaviour there.
float ToFloat(double x)
{
    const double beyond = 0x1.ffffffp+127;  // FLT_MAX and half its last step
    if (x >= beyond) return HUGE_VALF;
    if (x <= -beyond) return -HUGE_VALF;
    return static_cast<float>(x);
}

struct Mat3 {
    float m[3][3];
};

double Determinant(const Mat3& a)
{
    const double r11 = a.m[0][0], r12 = a.m[0][1], r13 = a.m[0][2];
    const double r21 = a.m[1][0], r22 = a.m[1][1], r23 = a.m[1][2];
    const double r31 = a.m[2][0], r32 = a.m[2][1], r33 = a.m[2][2];
    return r11 * r22 * r33 - r11 * r32 * r23 - r21 * r12 * r33 + r21 * r32 * r13 + r31 * r12 * r23 - r31 * r22 * r13;
}

Mat3 Inverse(const Mat3& a)
{
    const double r11 = a.m[0][0], r12 = a.m[0][1], r13 = a.m[0][2];
    const double r21 = a.m[1][0], r22 = a.m[1][1], r23 = a.m[1][2];
    const double r31 = a.m[2][0], r32 = a.m[2][1], r33 = a.m[2][2];
    double f = Determinant(a);
    if (f != 0.0) f = 1.0 / f;
    Mat3 q;
    q.m[0][0] = static_cast<float>(f * (r22 * r33 - r32 * r23));
    q.m[0][1] = static_cast<float>(f * (-r12 * r33 + r32 * r13));
    q.m[0][2] = static_cast<float>(f * (r12 * r23 - r22 * r13));
    q.m[1][0] = static_cast<float>(f * (-r21 * r33 + r31 * r23));
    q.m[1][1] = static_cast<float>(f * (r11 * r33 - r31 * r13));
    q.m[1][2] = static_cast<float>(f * (-r11 * r23 + r21 * r13));
    q.m[2][0] = static_cast<float>(f * (r21 * r32 - r31 * r22));
    q.m[2][1] = static_cast<float>(f * (-r11 * r32 + r31 * r12));
    q.m[2][2] = static_cast<float>(f * (r11 * r22 - r21 * r12));
    return q;
}

// The largest sum of magnitudes along a row (or a column), summed in double.
float MaxRowSum(const Mat3& a, bool columns = false)
{
    float best = 0.0f;
    for (int i = 0; i < 3; ++i) {
        double sum = 0.0;
        for (int j = 0; j < 3; ++j) sum += std::fabs(static_cast<double>(columns ? a.m[j][i] : a.m[i][j]));
        best = std::max(best, static_cast<float>(sum));
    }
    return best;
}

// The orthogonal matrix nearest `x` (its polar factor): Newton's iteration
// X <- (g X + X^-T / g) / 2, with the scale g only while far from the end.
Mat3 Orthogonal(Mat3 x)
{
    float g = static_cast<float>(Determinant(x));
    while (g == 0.0f) {  // no inverse: nudge the diagonal
        g = static_cast<float>(0.00001 * (0.001 + MaxRowSum(x)));
        for (int i = 0; i < 3; ++i) x.m[i][i] += g;
        g = static_cast<float>(Determinant(x));
    }
    Mat3 z;
    float change = 1.0f;
    for (int k = 1;; ++k) {
        const Mat3 y = Inverse(x);
        float scale = 1.0f, unscale = 1.0f;
        if (change > 0.3) {
            const float alpha = static_cast<float>(std::sqrt(static_cast<double>(MaxRowSum(x) * MaxRowSum(x, true))));
            const float beta = static_cast<float>(std::sqrt(static_cast<double>(MaxRowSum(y) * MaxRowSum(y, true))));
            scale = static_cast<float>(std::sqrt(static_cast<double>(beta / alpha)));
            unscale = static_cast<float>(1.0 / scale);
        }
        double sum = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                z.m[i][j] = static_cast<float>(0.5 * (scale * x.m[i][j] + unscale * y.m[j][i]));
                sum += std::fabs(static_cast<double>(z.m[i][j] - x.m[i][j]));
            }
        change = static_cast<float>(sum);
        if (k > 100 || change < 3.e-6) return z;
        x = z;
    }
}

// The image's axes in RAS (ITK's LPS with x and y turned), each scaled to
// length 1 in float, as the columns of the orthogonal matrix nearest them.
Mat3 RasAxes(const kelImage::DirectionType& direction)
{
    Mat3 rows;  // one axis a row
    for (int a = 0; a < 3; ++a) {
        float* v = rows.m[a];
        v[0] = static_cast<float>(-direction(0, a));
        v[1] = static_cast<float>(-direction(1, a));
        v[2] = static_cast<float>(direction(2, a));
        double length2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];  // summed in float
        if (length2 > 0.0) {
            const float f = static_cast<float>(1.0 / std::sqrt(length2));
            for (int i = 0; i < 3; ++i) v[i] *= f;
        } else {
            for (int i = 0; i < 3; ++i) v[i] = i == a ? 1.0f : 0.0f;
        }
    }
    const Mat3 p = Orthogonal(rows);
    Mat3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = p.m[j][i];
    return r;
}

struct Quaternion {
    float b = 0.0f, c = 0.0f, d = 0.0f;
    float qfac = 1.0f;
};

// NIfTI's quaternion of a rotation, and qfac -1 for a reflection (whose
// third column is turned first).
Quaternion QuaternionOf(const Mat3& r)
{
    double m[3][3];
    for (int j = 0; j < 3; ++j) {
        double length = 0.0;
        for (int i = 0; i < 3; ++i) length += static_cast<double>(r.m[i][j]) * r.m[i][j];
        length = std::sqrt(length);
        for (int i = 0; i < 3; ++i) m[i][j] = r.m[i][j];
        if (length == 0.0) {
            for (int i = 0; i < 3; ++i) m[i][j] = i == j ? 1.0 : 0.0;
            length = 1.0;
        }
        for (int i = 0; i < 3; ++i) m[i][j] /= length;
    }
    Mat3 unit;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) unit.m[i][j] = static_cast<float>(m[i][j]);
    const Mat3 p = Orthogonal(unit);
    double r11 = p.m[0][0], r12 = p.m[0][1], r13 = p.m[0][2];
    double r21 = p.m[1][0], r22 = p.m[1][1], r23 = p.m[1][2];
    double r31 = p.m[2][0], r32 = p.m[2][1], r33 = p.m[2][2];

    Quaternion q;
    if (!(Determinant(p) > 0.0)) {
        q.qfac = -1.0f;
        r13 = -r13;
        r23 = -r23;
        r33 = -r33;
    }
    double a = r11 + r22 + r33 + 1.0, b, c, d;
    if (a > 0.5) {
        a = 0.5 * std::sqrt(a);
        b = 0.25 * (r32 - r23) / a;
        c = 0.25 * (r13 - r31) / a;
        d = 0.25 * (r21 - r12) / a;
    } else {  // near a half turn: from the largest of b, c, d
        const double xd = 1.0 + r11 - (r22 + r33), yd = 1.0 + r22 - (r11 + r33), zd = 1.0 + r33 - (r11 + r22);
        if (xd > 1.0) {
            b = 0.5 * std::sqrt(xd);
            c = 0.25 * (r12 + r21) / b;
            d = 0.25 * (r13 + r31) / b;
            a = 0.25 * (r32 - r23) / b;
        } else if (yd > 1.0) {
            c = 0.5 * std::sqrt(yd);
            b = 0.25 * (r12 + r21) / c;
            d = 0.25 * (r23 + r32) / c;
            a = 0.25 * (r13 - r31) / c;
        } else {
            d = 0.5 * std::sqrt(zd);
            b = 0.25 * (r13 + r31) / d;
            c = 0.25 * (r23 + r32) / d;
            a = 0.25 * (r21 - r12) / d;
        }
        if (a < 0.0) {
            b = -b;
            c = -c;
            d = -d;
        }
    }
    q.b = static_cast<float>(b);
    q.c = static_cast<float>(c);
    q.d = static_cast<float>(d);
    return q;
}

// A transform code from the dictionary, where ITK's writer looks: a known
// name first, then a number as atoi reads it (a negative one counts as 0).
int CodeOf(const itk::MetaDataDictionary& dictionary, const char* name, const char* number, int fallback)
{
    std::string value;
    if (itk::ExposeMetaData<std::string>(dictionary, name, value)) {
        static const char* const names[] = {"NIFTI_XFORM_UNKNOWN", "NIFTI_XFORM_SCANNER_ANAT",
                                            "NIFTI_XFORM_ALIGNED_ANAT", "NIFTI_XFORM_TALAIRACH",
                                            "NIFTI_XFORM_MNI_152"};
        for (int code = 0; code < 5; ++code)
            if (value == names[code]) return code;
        return 0;
    }
    if (itk::ExposeMetaData<std::string>(dictionary, number, value)) {
        const int code = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        return std::max(code, 0);
    }
    return fallback;
}

}  // namespace

Header HeaderOf(const kelImage& image)
{
    const kelImage::RegionType region = image.GetLargestPossibleRegion();
    for (unsigned i = 0; i < 3; ++i)
        if (region.GetSize(i) > 32767)
            throw std::runtime_error("a side of " + std::to_string(region.GetSize(i)) +
                                     " voxels, more than NIfTI-1 holds (32767)");
    // Where the region's first voxel lies, as ITK's writer takes the origin.
    kelImage::PointType first;
    image.TransformIndexToPhysicalPoint(region.GetIndex(), first);
    const kelImage::SpacingType spacing = image.GetSpacing();
    const int qform = CodeOf(image.GetMetaDataDictionary(), "qform_code_name", "qform_code", 1);
    const int sform = CodeOf(image.GetMetaDataDictionary(), "sform_code_name", "sform_code", 0);

    Header h{};
    Put<int32_t>(h, 0, 348);  // sizeof_hdr
    h[38] = 'r';              // regular
    Put<int16_t>(h, 40, 3);   // dim[0]
    for (unsigned i = 0; i < 3; ++i) Put<int16_t>(h, 42 + 2 * i, static_cast<int16_t>(region.GetSize(i)));
    for (unsigned i = 3; i < 7; ++i) Put<int16_t>(h, 42 + 2 * i, 1);
    Put<int16_t>(h, 70, 4);    // datatype: signed 16-bit
    Put<int16_t>(h, 72, 16);   // bitpix
    for (unsigned i = 0; i < 3; ++i) Put<float>(h, 80 + 4 * i, std::fabs(ToFloat(spacing[i])));  // pixdim[1..3]
    Put<float>(h, 108, 352.0f);  // vox_offset
    Put<float>(h, 112, 1.0f);    // scl_slope
    h[123] = 2;                  // xyzt_units: millimetres
    Put<int16_t>(h, 252, static_cast<int16_t>(qform));
    Put<int16_t>(h, 254, static_cast<int16_t>(sform));

    const Mat3 axes = RasAxes(image.GetDirection());
    const float offset[3] = {ToFloat(-first[0]), ToFloat(-first[1]), ToFloat(first[2])};
    if (qform > 0) {
        const Quaternion q = QuaternionOf(axes);
        Put<float>(h, 76, q.qfac);  // pixdim[0]
        Put<float>(h, 256, q.b);
        Put<float>(h, 260, q.c);
        Put<float>(h, 264, q.d);
        for (unsigned i = 0; i < 3; ++i) Put<float>(h, 268 + 4 * i, offset[i]);
    }
    if (sform > 0) {
        for (unsigned i = 0; i < 3; ++i) {
            for (unsigned j = 0; j < 3; ++j) Put<float>(h, 280 + 16 * i + 4 * j, ToFloat(spacing[j]) * axes.m[i][j]);
            Put<float>(h, 280 + 16 * i + 12, offset[i]);
        }
    }
    std::memcpy(h.data() + 344, "n+1", 4);  // magic; the extension flag stays 0
    return h;
}

bool IsNiftiName(const std::string& name)
{
    auto endsWith = [&](const std::string& end) {
        return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
    };
    return endsWith(".nii") || endsWith(".nii.gz");
}

namespace {

// ---- the bytes of the file ----

[[noreturn]] void SystemFailure() { throw std::runtime_error(std::strerror(errno)); }

// The header, then the voxels of the largest region in file order, as runs
// of the image's buffer: rows, or whole slices or the whole region where the
// buffer holds them back to back.
class Stream {
public:
    Stream(const kelImage& image, const Header& header) : header(header)
    {
        const kelImage::RegionType region = image.GetLargestPossibleRegion();
        const kelImage::RegionType buffered = image.GetBufferedRegion();
        const uint64_t voxels = region.GetNumberOfPixels();
        if (voxels == 0) return;
        if (!buffered.IsInside(region) || image.GetBufferPointer() == nullptr)
            throw std::runtime_error("the image does not hold the voxels of its region");
        base = reinterpret_cast<const unsigned char*>(image.GetBufferPointer());
        for (unsigned i = 0; i < 3; ++i) {
            size[i] = region.GetSize(i);
            held[i] = buffered.GetSize(i);
            shift[i] = static_cast<uint64_t>(region.GetIndex(i) - buffered.GetIndex(i));
        }
        runVoxels = size[0];
        if (size[0] == held[0]) runVoxels *= size[1];
        if (size[0] == held[0] && size[1] == held[1]) runVoxels *= size[2];
        runBytes = runVoxels * sizeof(short);
        bytes = voxels * sizeof(short);
    }

    uint64_t Size() const { return kHeaderBytes + bytes; }

    // Bytes [from, from + n) of the file: in the image's buffer when they lie
    // within one run, otherwise gathered into `scratch`.
    const unsigned char* Bytes(uint64_t from, size_t n, std::vector<unsigned char>& scratch) const
    {
        if (from >= kHeaderBytes) {
            const uint64_t at = from - kHeaderBytes;
            if (at % runBytes + n <= runBytes) return Run(at / runBytes) + at % runBytes;
        }
        scratch.resize(n);
        for (size_t done = 0; done < n;) {
            const uint64_t at = from + done;
            size_t take;
            if (at < kHeaderBytes) {
                take = std::min<uint64_t>(n - done, kHeaderBytes - at);
                std::memcpy(&scratch[done], header.data() + at, take);
            } else {
                const uint64_t v = at - kHeaderBytes;
                take = std::min<uint64_t>(n - done, runBytes - v % runBytes);
                std::memcpy(&scratch[done], Run(v / runBytes) + v % runBytes, take);
            }
            done += take;
        }
        return scratch.data();
    }

private:
    const unsigned char* Run(uint64_t r) const
    {
        const uint64_t perRun = runVoxels;
        uint64_t x = 0, y = 0, z = 0;  // the run's first voxel in the region
        if (perRun == size[0]) {
            y = r % size[1];
            z = r / size[1];
        } else if (perRun == size[0] * size[1]) {
            z = r;
        }
        const uint64_t voxel = ((z + shift[2]) * held[1] + (y + shift[1])) * held[0] + (x + shift[0]);
        return base + voxel * sizeof(short);
    }

    const Header& header;
    const unsigned char* base = nullptr;
    uint64_t size[3] = {0, 0, 0}, held[3] = {0, 0, 0}, shift[3] = {0, 0, 0};
    uint64_t runVoxels = 0, runBytes = 1, bytes = 0;
};

// A new file; Finish syncs and closes it, and says when either fails.
class OutFile {
public:
    explicit OutFile(const std::string& path)
        : fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666))
    {
        if (fd < 0) SystemFailure();
    }
    ~OutFile()
    {
        if (fd >= 0) close(fd);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void Put(const unsigned char* p, size_t n)
    {
        while (n > 0) {
            const ssize_t w = write(fd, p, std::min<size_t>(n, size_t(1) << 30));
            if (w < 0) {
                if (errno == EINTR) continue;
                SystemFailure();
            }
            if (w == 0) {  // never for a regular file: do not spin on it
                errno = EIO;
                SystemFailure();
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    void Finish()
    {
        while (fsync(fd) != 0)
            if (errno != EINTR) SystemFailure();
        const int f = fd;
        fd = -1;
        // After EINTR Linux has closed the descriptor all the same.
        if (close(f) != 0 && errno != EINTR) SystemFailure();
    }

private:
    int fd;
};

// One thread's compressor and buffers.
class Packer {
public:
    Packer() : compressor(libdeflate_alloc_compressor(kLevel), libdeflate_free_compressor)
    {
        if (!compressor) throw std::bad_alloc();
    }

    // Piece `i` of the stream as one gzip member.
    std::vector<unsigned char> Pack(const Stream& stream, size_t i)
    {
        const uint64_t from = uint64_t(i) * kPieceBytes;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, stream.Size() - from));
        const unsigned char* in = stream.Bytes(from, n, scratch);
        out.resize(libdeflate_gzip_compress_bound(compressor.get(), n));
        const size_t packed = libdeflate_gzip_compress(compressor.get(), in, n, out.data(), out.size());
        if (packed == 0) throw std::runtime_error("the compressor found no room for its output");
        return std::vector<unsigned char>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(packed));
    }

private:
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor;
    std::vector<unsigned char> scratch, out;
};

// Pieces compressed on up to `threads` threads, the calling one among them,
// and written in order as each is ready, so that writing overlaps packing.
void WriteCompressed(OutFile& file, const Stream& stream, unsigned threads)
{
    const size_t pieces = static_cast<size_t>((stream.Size() + kPieceBytes - 1) / kPieceBytes);
    struct Shared {
        std::atomic<size_t> next{0};
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::condition_variable ready;
        std::vector<std::vector<unsigned char>> packed;
        std::vector<char> done;
        std::exception_ptr error;
    } s;
    s.packed.resize(pieces);
    s.done.assign(pieces, 0);

    // Takes the next piece not yet taken; false when none is left.
    auto packOne = [&s, &stream, pieces](Packer& packer) {
        const size_t i = s.next.fetch_add(1);
        if (i >= pieces || s.stop) return false;
        std::vector<unsigned char> bytes = packer.Pack(stream, i);
        std::lock_guard<std::mutex> lock(s.mutex);
        s.packed[i] = std::move(bytes);
        s.done[i] = 1;
        s.ready.notify_all();
        return true;
    };

    // Stops and joins the helpers however this function ends.
    struct Helpers {
        Shared& s;
        std::vector<std::thread> threads;
        ~Helpers()
        {
            s.stop = true;
            for (std::thread& t : threads) t.join();
        }
    } helpers{s, {}};
    const size_t wanted = std::min<size_t>(threads, pieces);
    for (size_t t = 1; t < wanted; ++t) {
        try {
            helpers.threads.emplace_back([&s, &packOne] {
                try {
                    Packer packer;
                    while (packOne(packer)) {
                    }
                } catch (...) {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    if (!s.error) s.error = std::current_exception();
                    s.stop = true;
                    s.ready.notify_all();
                }
            });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: fewer do the work
        }
    }

    Packer packer;
    for (size_t i = 0; i < pieces; ++i) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.error) std::rethrow_exception(s.error);
                if (s.done[i]) break;
            }
            if (!packOne(packer)) {  // every piece is taken: wait for this one
                std::unique_lock<std::mutex> lock(s.mutex);
                s.ready.wait(lock, [&] { return s.done[i] || s.error; });
            }
        }
        std::vector<unsigned char> bytes;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            bytes.swap(s.packed[i]);
        }
        file.Put(bytes.data(), bytes.size());
    }
}

void WritePlain(OutFile& file, const Stream& stream)
{
    std::vector<unsigned char> scratch;
    for (uint64_t from = 0; from < stream.Size(); from += kPieceBytes) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, stream.Size() - from));
        file.Put(stream.Bytes(from, n, scratch), n);
    }
}

}  // namespace

void Write(const kelImage& image, const std::string& path, unsigned threads)
{
    const Header header = HeaderOf(image);
    const Stream stream(image, header);
    const bool compressed = path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    OutFile file(path);
    if (compressed)
        WriteCompressed(file, stream, threads == 0 ? kelProcessors() : threads);
    else
        WritePlain(file, stream);
    file.Finish();
}

}  // namespace kelNifti
