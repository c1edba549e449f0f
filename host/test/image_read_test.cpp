// The framework's own read of signed 16-bit NIfTI files against ITK's
// reader, the reference: the same image from every form a frame comes in,
// and the same reasons for streams that are cut, damaged or lie.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>

#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;

// Opens in binary mode and copies every byte, zeros included. A file that cannot be opened gives
// an empty string, not an error.
std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file if it exists. The stream is a temporary, closed at the end of the statement,
// so a read that follows sees all the bytes.
void Put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// One gzip member of `bytes`.
std::string Gzip(const std::string& bytes)
{
    z_stream z{};
    // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer in place of
    // its own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound is asked for after the setup, so it allows for the gzip wrapper. With that much
    // room a single deflate call with Z_FINISH reaches the end of the stream.
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// `bytes` as gzip members, one for each piece between the cuts.
std::string GzipMembers(const std::string& bytes, std::vector<size_t> cuts)
{
    // The end is added as the last cut, so the cuts passed in must be in rising order. For 1000
    // bytes, {100, 400} gives members of 100, 300 and 600 bytes; a cut at 0 gives an empty member,
    // which gzip allows.
    cuts.push_back(bytes.size());
    std::string out;
    size_t from = 0;
    for (size_t to : cuts) {
        out += Gzip(bytes.substr(from, to - from));
        from = to;
    }
    return out;
}

// A NIfTI-1 header and its 16-bit voxels in the other byte order.
std::string Swapped(std::string nii, size_t voxOffset)
{
    // Reverses count neighbouring fields of width bytes from offset at: swap(40, 2, 8) turns round
    // bytes 40 and 41, then 42 and 43, up to 54 and 55. Single bytes and text fields of the header
    // have no order and are left alone.
    auto swap = [&](size_t at, size_t width, size_t count) {
        for (size_t i = 0; i < count; ++i)
            std::reverse(nii.begin() + static_cast<long>(at + i * width),
                         nii.begin() + static_cast<long>(at + (i + 1) * width));
    };
    swap(0, 4, 1);     // sizeof_hdr
    swap(32, 4, 1);    // extents
    swap(36, 2, 1);    // session_error
    swap(40, 2, 8);    // dim
    swap(56, 4, 3);    // intent_p1..3
    swap(68, 2, 4);    // intent_code, datatype, bitpix, slice_start
    swap(76, 4, 11);   // pixdim, vox_offset, scl_slope, scl_inter
    swap(120, 2, 1);   // slice_end
    swap(124, 4, 6);   // cal_max .. glmin
    swap(252, 2, 2);   // qform_code, sform_code
    swap(256, 4, 18);  // quaternion, offsets, srow_x/y/z
    // Everything from voxOffset to the end is taken as 16-bit voxels, so the string must hold
    // nothing after them.
    swap(voxOffset, 2, (nii.size() - voxOffset) / 2);
    return nii;
}

// Returns a smart pointer, which keeps the output image alive after the local reader is gone. A
// failed read comes out of Update as an exception.
kelImage::Pointer ItkRead(const std::string& file)
{
    auto reader = itk::ImageFileReader<kelImage>::New();
    reader->SetFileName(file);
    reader->Update();
    return reader->GetOutput();
}

// The file name's ending chooses the format, so one function serves .nii, .nii.gz and .hdr with
// .img.
void ItkWrite(const kelImage::Pointer& image, const std::string& file)
{
    auto writer = itk::ImageFileWriter<kelImage>::New();
    writer->SetFileName(file);
    writer->SetInput(image);
    writer->Update();
}

std::vector<short> Voxels(const kelImage* image)
{
    const short* p = image->GetBufferPointer();
    return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
}

// Geometry is compared exactly, without a tolerance, so the own reader has to reach the same
// doubles as ITK and not just close ones. Of the metadata only the keys are compared, not the
// values.
void ExpectSameImage(const kelImage* own, const kelImage* itk)
{
    EXPECT_EQ(own->GetLargestPossibleRegion(), itk->GetLargestPossibleRegion());
    EXPECT_EQ(own->GetBufferedRegion(), itk->GetBufferedRegion());
    EXPECT_EQ(own->GetRequestedRegion(), itk->GetRequestedRegion());
    EXPECT_EQ(own->GetSpacing(), itk->GetSpacing());
    EXPECT_EQ(own->GetOrigin(), itk->GetOrigin());
    EXPECT_EQ(own->GetDirection(), itk->GetDirection());
    EXPECT_EQ(own->GetMetaDataDictionary().GetKeys(), itk->GetMetaDataDictionary().GetKeys());
    EXPECT_EQ(Voxels(own), Voxels(itk));
}

// An image of random size, geometry and voxels.
kelImage::Pointer RandomImage(std::mt19937& random)
{
    // Sides start at 1, so images one voxel thick come up as well, and odd sizes keep rows from
    // falling on round offsets.
    std::uniform_int_distribution<int> side(1, 23);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> value(-32768, 32767);
    kelImage::SizeType size;
    kelImage::SpacingType spacing;
    kelImage::PointType origin;
    for (unsigned d = 0; d < 3; ++d) {
        size[d] = static_cast<kelImage::SizeValueType>(side(random));
        // unit + 1 lies between 0 and 2, so the spacing runs from 0.05 to 8.05 and cannot be zero
        // or negative.
        spacing[d] = 0.05 + 4 * (unit(random) + 1);
        origin[d] = 300 * unit(random);
    }
    // A rotation from a random unit quaternion, with a reflection at times.
    double q[4], n = 0;
    for (double& c : q) {
        c = unit(random);
        n += c * c;
    }
    for (double& c : q) c /= std::sqrt(n);
    const double a = q[0], b = q[1], c = q[2], d = q[3];
    kelImage::DirectionType direction;
    // The rotation matrix of the unit quaternion (a, b, c, d). Its columns are orthonormal only
    // because q was divided by its length above.
    const double m[3][3] = {{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
                            {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
                            {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b}};
    // In about one case of three the third column is negated, which turns the rotation into a
    // reflection with determinant -1, a case NIfTI stores apart from the quaternion.
    const double flip = random() % 3 == 0 ? -1.0 : 1.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) direction[i][j] = m[i][j] * (j == 2 ? flip : 1.0);

    auto image = kelImage::New();
    kelImage::RegionType region;
    region.SetSize(size);
    image->SetRegions(region);
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    image->SetDirection(direction);
    image->Allocate();
    short* voxels = image->GetBufferPointer();
    for (size_t i = 0; i < region.GetNumberOfPixels(); ++i) voxels[i] = static_cast<short>(value(random));
    return image;
}

class ImageReadTest : public KelhostCliTest {};

TEST_F(ImageReadTest, EveryNiftiFormGivesTheImageItksReaderGives)
{
    // Each form writes the image its way and names the file to read and the
    // one ITK reads for the reference.
    struct Files {
        // The two names differ where ITK cannot serve as the reference on the very file under
        // test, or where a pair is opened by its other half.
        std::string read, reference;
    };
    auto Same = [](const std::string& file) { return Files{file, file}; };
    struct Form {
        std::string name;
        std::function<Files(const kelImage::Pointer&, const std::string& stem, std::mt19937&)> write;
    };
    const Form forms[] = {
        {".nii", [&](auto& image, auto& stem, auto&) { ItkWrite(image, stem + ".nii"); return Same(stem + ".nii"); }},
        {".nii.gz",
         [&](auto& image, auto& stem, auto&) { ItkWrite(image, stem + ".nii.gz"); return Same(stem + ".nii.gz"); }},
        {".nii.gz of several members",
         [&](auto& image, auto& stem, auto& random) {
             ItkWrite(image, stem + ".nii");
             const std::string nii = Bytes(stem + ".nii");
             // The first cut lies in 0 to 399 and so mostly splits the 352 bytes before the
             // voxels; the second lies among the voxels. They can come out in the wrong order,
             // such as 399 and 360, hence the sort.
             std::vector<size_t> cuts{random() % 400, 352 + random() % (nii.size() - 352)};
             std::sort(cuts.begin(), cuts.end());
             Put(stem + ".nii.gz", GzipMembers(nii, cuts));
             return Same(stem + ".nii.gz");
         }},
        {".nii.gz with bytes after its stream",
         [&](auto& image, auto& stem, auto&) {
             ItkWrite(image, stem + ".nii.gz");
             // The added text does not begin with the gzip signature, so it is no further member,
             // and a reader has to stop at the end of the stream before it.
             Put(stem + ".nii.gz", Bytes(stem + ".nii.gz") + "trailing bytes");
             return Same(stem + ".nii.gz");
         }},
        {".hdr and .img",
         [&](auto& image, auto& stem, auto&) { ItkWrite(image, stem + ".hdr"); return Same(stem + ".hdr"); }},
        {".img named, .hdr beside it",
         [&](auto& image, auto& stem, auto&) { ItkWrite(image, stem + ".hdr"); return Same(stem + ".img"); }},
        {".hdr and .img.gz",
         [&](auto& image, auto& stem, auto&) {
             ItkWrite(image, stem + ".hdr");
             Put(stem + ".img.gz", Gzip(Bytes(stem + ".img")));
             // The plain .img has to go, or the read could take its voxels from there and the
             // compressed one would not be tested.
             fs::remove(stem + ".img");
             return Same(stem + ".hdr");
         }},
        {"Analyze 7.5 .hdr and .img",
         [&](auto& image, auto& stem, auto&) {
             ItkWrite(image, stem + ".hdr");
             std::string header = Bytes(stem + ".hdr");
             std::memset(&header[344], 0, 4);  // no NIfTI magic
             Put(stem + ".hdr", header);
             return Same(stem + ".hdr");
         }},
        {"big-endian .nii",
         [&](auto& image, auto& stem, auto&) {
             ItkWrite(image, stem + ".nii");
             // In a .nii file as written here the voxels start at 352: a header of 348 bytes and 4
             // bytes that tell of extensions.
             Put(stem + ".nii", Swapped(Bytes(stem + ".nii"), 352));
             return Same(stem + ".nii");
         }},
        // ITK 4.13 leaves the voxels of a compressed big-endian file as
        // stored, unswapped: its read of the same bytes uncompressed stands.
        {"big-endian .nii.gz",
         [&](auto& image, auto& stem, auto&) {
             ItkWrite(image, stem + ".nii");
             Put(stem + ".nii", Swapped(Bytes(stem + ".nii"), 352));
             Put(stem + ".nii.gz", Gzip(Bytes(stem + ".nii")));
             return Files{stem + ".nii.gz", stem + ".nii"};
         }},
    };
    // A fixed seed, so a failing trial comes back with the same image on the next run.
    std::mt19937 random(20240607);
    int k = 0;
    for (const Form& form : forms) {
        // k is not reset between forms, so each trial has a stem of its own and no file of an
        // earlier form lies beside the one being read.
        for (int trial = 0; trial < 6; ++trial, ++k) {
            SCOPED_TRACE(form.name + ", trial " + std::to_string(trial));
            const kelImage::Pointer image = RandomImage(random);
            const Files files = form.write(image, Path("f" + std::to_string(k)), random);
            std::string why;
            bool asStored = false;
            ASSERT_TRUE(kelCheckImage(files.read, &why, &asStored)) << why;
            EXPECT_TRUE(asStored);
            const kelImage::Pointer own = kelReadImage(files.read);
            ExpectSameImage(own, ItkRead(files.reference));
            // Comparing with the image first made catches a mistake that both readers would share
            // and that the comparison with ITK would let through.
            EXPECT_EQ(Voxels(own), Voxels(image));  // and ITK's writer and reader agree
        }
    }
}

// The text a stream reader's end gives: what zlib inflates from the file in
// one go, and where it stops.
struct Inflation {
    // Adds up over all members, so it can be compared directly with the size of the uncompressed
    // file.
    uint64_t bytes = 0;
    std::string damage;  // zlib's message, when it stopped at damage
};

Inflation InflateAll(const std::string& gz)
{
    Inflation result;
    z_stream z{};
    // Adding 32 to the window size lets zlib recognise a gzip or a zlib header by itself.
    inflateInit2(&z, 15 + 32);
    // One buffer of 4 MiB is filled again and again; its contents do not matter, only the counts.
    std::string out(1 << 22, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(&out[0]);
        z.avail_out = static_cast<uInt>(out.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        // A member has ended. If the gzip signature follows, another begins: its predecessor's
        // count is added first, because inflateReset sets total_out back to 0 but keeps the place
        // in the input. Other bytes after the end are ignored.
        if (r == Z_STREAM_END && z.avail_in >= 2 && z.next_in[0] == 0x1f && z.next_in[1] == 0x8b) {
            result.bytes += z.total_out;
            inflateReset(&z);
            continue;
        }
        // Z_OK means there was progress. Once the input is used up, the next call can make none
        // and returns Z_BUF_ERROR, which ends the loop as a cut and not as damage.
        if (r == Z_OK) continue;
        if (r != Z_STREAM_END && r != Z_BUF_ERROR) result.damage = z.msg;
        break;
    }
    result.bytes += z.total_out;
    inflateEnd(&z);
    return result;
}

TEST_F(ImageReadTest, CutDamagedAndLyingStreamsGiveTheReasonsOfTheCount)
{
    // Large enough that the damage lies well past what reading the header
    // decompresses (a gzip reader inflates 16 KiB ahead).
    std::mt19937 random(7);
    std::uniform_int_distribution<int> value(-32768, 32767);
    // 65536 random voxels make 131072 data bytes that hardly compress, so a place halfway through
    // the gzip stream is also about halfway through the voxels.
    std::vector<short> voxels(64 * 64 * 16);
    for (short& v : voxels) v = static_cast<short>(value(random));
    ItkWrite(kelTestImage({64, 64, 16}, voxels), Path("whole.nii"));
    const std::string nii = Bytes(Path("whole.nii"));
    const uint64_t data = nii.size() - 352;
    const std::string of = " of the " + std::to_string(data) + " data bytes the header announces";
    // With 131072 data bytes the members end at 100, 44042, 65888 and the end of the file: one cut
    // inside the header and two among the voxels.
    const std::string single = Gzip(nii), members = GzipMembers(nii, {100, 352 + data / 3, 352 + data / 2});

    struct Case {
        std::string name, gz;
    };
    std::vector<Case> cases;
    for (const auto& [kind, gz] : {std::pair<std::string, std::string>{"one member", single}, {"members", members}}) {
        // The cuts run from the first bytes of the gzip stream to its last: a gzip trailer is 8
        // bytes long, so taking 9 off also removes the final byte of compressed data.
        for (size_t cut : {size_t(10), size_t(30), gz.size() / 3, gz.size() / 2, gz.size() - 9})
            cases.push_back({kind + " cut at " + std::to_string(cut), gz.substr(0, cut)});
        for (size_t at : {gz.size() / 4, gz.size() / 2, gz.size() * 3 / 4}) {
            std::string damaged = gz;
            // XOR with a value that is not zero changes each of the eight bytes for certain, while
            // the length stays the same, so this is damage and not a cut.
            for (size_t i = at; i < at + 8; ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
            cases.push_back({kind + " damaged at " + std::to_string(at), damaged});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Path("bad.nii.gz");
        Put(file, c.gz);
        // The reason, from what zlib gives in one go: none when it gives
        // every byte without finding damage on the way.
        const Inflation zlib = InflateAll(c.gz);
        // With fewer than 352 bytes the expected text stays at the file name, so the wording of a
        // header error is left open. The other branches add the full reason.
        std::string expected = file + ": ";  // the header itself cut or damaged
        bool reads = false;
        if (zlib.bytes < 352) {
        } else if (!zlib.damage.empty() && zlib.bytes <= nii.size()) {
            expected += "has damaged compressed data after " + std::to_string(zlib.bytes) + " bytes (zlib: " +
                        zlib.damage + ")";
        } else if (zlib.bytes < nii.size()) {
            // The count leaves out the 352 bytes before the voxels: a stream that stops after
            // 65888 bytes is reported as 65536 of the 131072 data bytes.
            expected += "decompresses to " + std::to_string(zlib.bytes - 352) + of;
        } else {
            reads = true;
        }
        std::string why;
        // The check and the read go through the file separately and must agree, both on whether it
        // is readable and, word for word, on the reason.
        const bool counted = kelCheckImage(file, &why);
        try {
            const kelImage::Pointer own = kelReadImage(file);
            EXPECT_TRUE(reads) << expected;
            EXPECT_TRUE(counted) << why;
            ExpectSameImage(own, ItkRead(file));  // damage past what is read goes unseen, as with ITK
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(reads) << e.what();
            EXPECT_EQ(e.what(), why);
            // Compares only as many characters as expected has, since for a bad header that is
            // just the file name and the colon.
            EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        }
    }
}

// Peak virtual memory of the process, in bytes.
uint64_t VmPeak()
{
    // Linux lists the figure as a label, blanks, a number and kB. stoull skips the blanks and
    // stops at the unit, and 1024 turns it into bytes. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmPeak:") == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

TEST_F(ImageReadTest, AHeaderThatLiesCostsNoMoreThanTheStream)
{
    // 1024 x 1024 x 1024 voxels announced (2 GiB), 1 MiB of them given.
    kelImage::Pointer image = kelTestImage({1024, 1, 1}, {});
    ItkWrite(image, Path("small.nii"));
    std::string nii = Bytes(Path("small.nii"));
    const int16_t sizes[3] = {1024, 1024, 1024};
    // Bytes 42 to 47 hold the three sides as 16-bit numbers, after the number of dimensions at 40.
    // Only these change, so the header stays valid in itself and lies only about the length.
    std::memcpy(&nii[42], sizes, sizeof sizes);
    // The small file already has 1024 voxels, or 2048 bytes, so this brings the data to exactly
    // 1048576 bytes, the number the message must give.
    nii += std::string((1 << 20) - 2048, '\x01');
    Put(Path("lie.nii.gz"), Gzip(nii));

    const uint64_t before = VmPeak();
    try {
        kelReadImage(Path("lie.nii.gz"));
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  Path("lie.nii.gz") + ": decompresses to 1048576 of the 2147483648 data bytes the header announces");
    }
    // The peak does not fall again, so even a buffer freed before the exception would show.
    // Reserving the announced 2 GiB at once would go far over the 256 MiB allowed.
    EXPECT_LT(VmPeak() - before, uint64_t(256) << 20);
}

TEST_F(ImageReadTest, ANiftiNamedDotGzIsReadFromItselfNotFromANiiBesideIt)
{
    // Signed 16-bit: read from the file named, whatever lies beside it.
    ItkWrite(kelTestImage({2, 2, 1}, {1, 2, 3, 4}), Path("twin.nii"));
    // Different voxels in the two files show which one was read; equal ones would let the wrong
    // file pass.
    ItkWrite(kelTestImage({2, 2, 1}, {5, 6, 7, 8}), Path("twin.nii.gz"));
    EXPECT_EQ(Voxels(kelReadImage(Path("twin.nii.gz"))), (std::vector<short>{5, 6, 7, 8}));

    // Another voxel type goes through ITK's reader, which would take twin.nii's voxels: refused.
    using Floats = itk::Image<float, 3>;
    auto floats = Floats::New();
    // Only the region is borrowed from the test image, for its size of 2 x 2 x 1; the voxels are
    // filled in below.
    floats->SetRegions(kelTestImage({2, 2, 1}, {})->GetLargestPossibleRegion());
    floats->Allocate();
    floats->FillBuffer(9.0f);
    auto writer = itk::ImageFileWriter<Floats>::New();
    writer->SetFileName(Path("float.nii.gz"));
    writer->SetInput(floats);
    writer->Update();
    // With no float.nii beside it the same file reads well, its 9.0 values turned into shorts.
    // This shows that the refusal below comes from the neighbour and not from the voxel type.
    EXPECT_EQ(Voxels(kelReadImage(Path("float.nii.gz"))), (std::vector<short>{9, 9, 9, 9}));
    ItkWrite(kelTestImage({2, 2, 1}, {1}), Path("float.nii"));
    const std::string why = Path("float.nii.gz") + ": has " + Path("float.nii") +
                            " beside it, whose voxels ITK's NIfTI reader would take in its place (rename one of the two)";
    std::string said;
    // The check must refuse as well, with the same text as the read, so that a caller who checks
    // first is told of the clash before reading.
    EXPECT_FALSE(kelCheckImage(Path("float.nii.gz"), &said));
    EXPECT_EQ(said, why);
    try {
        kelReadImage(Path("float.nii.gz"));
        ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), why);
    }
}

}  // namespace
