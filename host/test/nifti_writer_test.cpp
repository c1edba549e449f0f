// The NIfTI writer against ITK's: the same bytes for every geometry and
// transform code, compressed files that gzip readers and ITK read back, and
// writes that fail are reported with the system's reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>

#include "kelHost.h"
#include "kelTestHost.h"
#include "nifti_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A path that cannot be opened gives an empty vector instead of an error, so a file that was never
// written shows up in Difference as "0 bytes against" the size of ITK's.
Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A gzip file's content as zlib's gzread gives it.
Bytes Gunzip(const std::string& path)
{
    Bytes all;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return all;
    unsigned char buffer[65536];
    // gzread goes on across gzip members that follow one another, so a file made of several comes
    // back as one run of bytes. It returns 0 at the end and -1 on damage. Either ends the loop,
    // and a damaged file then shows as a difference from the expected bytes.
    int got;
    while ((got = gzread(gz, buffer, sizeof buffer)) > 0) all.insert(all.end(), buffer, buffer + got);
    gzclose(gz);
    return all;
}

// Where two files first differ, with the header field there; "" when equal.
std::string Difference(const Bytes& mine, const Bytes& itk)
{
    // Start offsets of the header fields, which must stay in ascending order: the lookup below
    // keeps the last entry that starts at or before the differing byte. Byte 82 passes 76 and 80
    // but not 108, so it is reported as "pixdim".
    static const std::pair<size_t, const char*> fields[] = {
        {0, "sizeof_hdr"},    {40, "dim"},        {56, "intent"},     {70, "datatype"},    {72, "bitpix"},
        {76, "pixdim[0]"},    {80, "pixdim"},     {108, "vox_offset"}, {112, "scl"},       {120, "slice"},
        {123, "xyzt_units"},  {124, "cal"},       {148, "descrip"},   {252, "qform_code"}, {254, "sform_code"},
        {256, "quatern_b"},   {260, "quatern_c"}, {264, "quatern_d"}, {268, "qoffset"},    {280, "srow_x"},
        {296, "srow_y"},      {312, "srow_z"},    {328, "intent_name"}, {344, "magic"},    {348, "extension"},
        {352, "the voxels"}};
    // Only the length both files share is compared byte by byte. A difference in length is
    // reported after that, when the shorter file is a prefix of the longer.
    const size_t n = std::min(mine.size(), itk.size());
    for (size_t i = 0; i < n; ++i) {
        if (mine[i] == itk[i]) continue;
        const char* field = "?";
        for (const auto& f : fields)
            if (f.first <= i) field = f.second;
        return "byte " + std::to_string(i) + " (" + field + ")";
    }
    if (mine.size() != itk.size())
        return std::to_string(mine.size()) + " bytes against ITK's " + std::to_string(itk.size());
    return "";
}

// What a test may vary about an image. The defaults are a small grid with unit spacing and
// straight axes, so a case sets only what it is about, and MakeImage turns the whole into an
// image.
struct Geometry {
    std::vector<int> size{3, 4, 5};
    std::vector<long> index{0, 0, 0};
    std::vector<double> spacing{1, 1, 1};
    std::vector<double> origin{0, 0, 0};
    std::vector<double> direction{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row by row
    std::vector<std::pair<std::string, std::string>> dictionary;
};

// Noise from a seeded engine fills the voxels, so the same geometry and seed give the same image
// again. Entry (i, j) of the direction comes from place 3 * i + j of the list, which makes column
// j the direction of image axis j. The dictionary entries go in as strings.
kelImage::Pointer MakeImage(const Geometry& g, uint32_t seed)
{
    kelImage::RegionType region;
    for (unsigned i = 0; i < 3; ++i) {
        region.SetSize(i, static_cast<kelImage::SizeValueType>(g.size[i]));
        region.SetIndex(i, g.index[i]);
    }
    auto image = kelImage::New();
    image->SetRegions(region);
    image->Allocate();
    kelImage::SpacingType spacing;
    kelImage::PointType origin;
    kelImage::DirectionType direction;
    for (unsigned i = 0; i < 3; ++i) {
        spacing[i] = g.spacing[i];
        origin[i] = g.origin[i];
        for (unsigned j = 0; j < 3; ++j) direction(i, j) = g.direction[3 * i + j];
    }
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    image->SetDirection(direction);
    for (const auto& [key, value] : g.dictionary) itk::EncapsulateMetaData<std::string>(image->GetMetaDataDictionary(), key, value);
    std::mt19937 rng(seed);
    short* p = image->GetBufferPointer();
    // The cast keeps the low 16 bits of each draw, so the voxels cover the whole range of short,
    // negative values included.
    for (size_t i = 0; i < region.GetNumberOfPixels(); ++i) p[i] = static_cast<short>(rng());
    return image;
}

// A rotation from a unit quaternion (a, b, c, d).
std::vector<double> Rotation(double a, double b, double c, double d)
{
    // The four numbers are scaled to length one first, so callers may pass rounded ones: (0.9,
    // 0.1, -0.3, 0.2) has length sqrt(0.95), about 0.975. They must not all be zero, which would
    // divide by zero.
    const double n = std::sqrt(a * a + b * b + c * c + d * d);
    a /= n, b /= n, c /= n, d /= n;
    return {a * a + b * b - c * c - d * d, 2 * (b * c - a * d),         2 * (b * d + a * c),
            2 * (b * c + a * d),         a * a + c * c - b * b - d * d, 2 * (c * d - a * b),
            2 * (b * d - a * c),         2 * (c * d + a * b),         a * a + d * d - b * b - c * c};
}

// Orthonormal directions of every kind the quaternion code tells apart:
// signed axis permutations, any rotation, rotations near a half turn, and
// each of these with one axis reversed.
std::vector<double> RandomDirection(std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> d(9, 0.0);
    switch (rng() % 3) {
    case 0: {
        int axes[3] = {0, 1, 2};
        std::shuffle(axes, axes + 3, rng);
        // Column j gets its single 1 or -1 in row axes[j]. As axes is a permutation, no two
        // columns share a row and the matrix stays orthogonal. With axes {2, 0, 1} the entries set
        // are d[6], d[1] and d[5].
        for (int j = 0; j < 3; ++j) d[3 * axes[j] + j] = (rng() & 1) ? 1.0 : -1.0;
        break;
    }
    case 1: d = Rotation(u(rng), u(rng), u(rng), u(rng)); break;
    // The first component is the cosine of half the angle. Held within 1e-4 before scaling, it is
    // nearly always close to 0, which puts the angle close to 180 degrees.
    default: d = Rotation(1e-4 * u(rng), u(rng), u(rng), u(rng)); break;
    }
    // Negating one column flips the sign of the determinant, so the rotations above also occur as
    // mirrored, left-handed axes.
    if (rng() & 1) {
        const unsigned j = rng() % 3;
        for (unsigned i = 0; i < 3; ++i) d[3 * i + j] = -d[3 * i + j];
    }
    return d;
}

Geometry RandomGeometry(std::mt19937_64& rng)
{
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Geometry g;
    for (unsigned i = 0; i < 3; ++i) {
        g.size[i] = 1 + static_cast<int>(rng() % 9);
        // Three axes in four start at index 0; the others start somewhere from -5 to 5.
        g.index[i] = (rng() % 4 == 0) ? static_cast<long>(rng() % 11) - 5 : 0;
        // A quarter of the spacings are whole numbers from 1 to 3. The rest are spread evenly by
        // logarithm from exp(-4), about 0.018, to exp(4), about 55, so small and large ones are
        // equally frequent.
        g.spacing[i] = (rng() % 4 == 0) ? double(1 + rng() % 3) : std::exp(8.0 * u(rng) - 4.0);
        if (rng() % 8 == 0) g.spacing[i] = -g.spacing[i];
        const unsigned kind = rng() % 6;
        // 0.0 and -0.0 compare equal as numbers but differ in the sign bit, which a comparison of
        // bytes does see.
        g.origin[i] = kind == 0 ? 0.0 : kind == 1 ? -0.0 : 2000.0 * u(rng) - 1000.0;
    }
    g.direction = RandomDirection(rng);
    switch (rng() % 3) {  // the sform, which ITK writes only when asked, a third of the time
    case 0: g.dictionary = {{"sform_code_name", "NIFTI_XFORM_SCANNER_ANAT"}}; break;
    case 1: g.dictionary = {{"sform_code", "2"}, {"qform_code", "3"}}; break;
    default: break;
    }
    return g;
}

// Gives each test a temporary folder of its own, and the shared steps for writing an image through
// ITK and through kelNifti and comparing the bytes.
class kelNiftiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelniftiXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The counter makes every name new within the test. That matters because kelNifti::Write
    // refuses a path that already exists. Nothing is created here.
    std::string NewPath(const std::string& extension) { return dir + "/" + std::to_string(files++) + extension; }

    // The reference for the comparisons: whatever ITK writes for this image on this run, so no
    // expected bytes are stored in the test. An exception from ITK is left to fail the test.
    Bytes ItkFile(const kelImage::Pointer& image, const std::string& extension)
    {
        const std::string path = NewPath(extension);
        auto writer = itk::ImageFileWriter<kelImage>::New();
        writer->SetFileName(path);
        writer->SetInput(image);
        writer->Update();
        return FileBytes(path);
    }

    // The header, the file and the decompressed file are ITK's .nii, byte
    // for byte.
    void ExpectItksBytes(const kelImage::Pointer& image, const std::string& what)
    {
        const Bytes itk = ItkFile(image, ".nii");
        const kelNifti::Header header = kelNifti::HeaderOf(*image);
        // The first 352 bytes are the 348-byte header and the 4 extension bytes after it; the
        // voxels follow. The header is compared by itself first, so a failure tells a wrong header
        // from a fault in writing the file.
        EXPECT_EQ(Difference(Bytes(header.begin(), header.end()), Bytes(itk.begin(), itk.begin() + 352)), "")
            << what << ": the header";
        const std::string plain = NewPath(".nii"), packed = NewPath(".nii.gz");
        kelNifti::Write(*image, plain);
        kelNifti::Write(*image, packed);
        EXPECT_EQ(Difference(FileBytes(plain), itk), "") << what << ": the .nii file";
        EXPECT_EQ(Difference(Gunzip(packed), itk), "") << what << ": the .nii.gz file, decompressed";
    }

    std::string dir;
    int files = 0;
};

TEST_F(kelNiftiTest, FilesAreItksByteForByteOnRandomGeometries)
{
    // The fixed seed makes a failing case number repeatable, but only with the same standard
    // library: the engine's output is standardised, while that of std::shuffle and the real
    // distributions is not.
    std::mt19937_64 rng(20240611);
    for (int n = 0; n < 300; ++n) {
        const Geometry g = RandomGeometry(rng);
        ExpectItksBytes(MakeImage(g, static_cast<uint32_t>(n)), "random case " + std::to_string(n));
        if (HasFailure()) break;  // one case in full is enough to go on
    }
}

TEST_F(kelNiftiTest, FilesAreItksByteForByteAtTheEdges)
{
    const double h = std::sqrt(0.5);
    struct Case {
        const char* what;
        std::function<void(Geometry&)> change;
    };
    // Half turns have a quaternion whose scalar part is 0, so it cannot be divided by. The
    // degenerate directions keep a nonzero determinant in double, since ITK refuses a zero one,
    // and fail only in float: the square of 1e-30 underflows to 0, and 1e-300 becomes 0, leaving
    // the first two columns equal. The last origin value lies just above the largest float, about
    // 3.40282347e38. 32767 is the most a signed 16-bit dimension holds.
    const std::vector<Case> cases = {
        {"one voxel", [](Geometry& g) { g.size = {1, 1, 1}; }},
        {"the largest side", [](Geometry& g) { g.size = {32767, 1, 1}; }},
        {"half turn about x", [](Geometry& g) { g.direction = {1, 0, 0, 0, -1, 0, 0, 0, -1}; }},
        {"half turn about y", [](Geometry& g) { g.direction = {-1, 0, 0, 0, 1, 0, 0, 0, -1}; }},
        {"half turn about z, mirrored", [](Geometry& g) { g.direction = {-1, 0, 0, 0, -1, 0, 0, 0, -1}; }},
        {"half turn about a diagonal", [](Geometry& g) { g.direction = {0, 1, 0, 1, 0, 0, 0, 0, -1}; }},
        {"quarter turn", [h](Geometry& g) { g.direction = {h, -h, 0, h, h, 0, 0, 0, 1}; }},
        {"axes not at right angles", [](Geometry& g) { g.direction = {1, 0.3, 0, 0, 1, 0.2, 0.1, 0, 1}; }},
        {"axes not of length one", [](Geometry& g) { g.direction = {2, 0, 0, 0, 0.5, 0, 0, 0, 3}; }},
        {"an axis too short for float", [](Geometry& g) { g.direction = {1, 0, 0, 0, 1e-30, 0, 0, 0, 1}; }},
        {"all axes too short for float",
         [](Geometry& g) { g.direction = {0, 0, 1e-30, 0, 1e-30, 0, 1e-30, 0, 0}; }},
        {"two axes that float cannot tell apart", [](Geometry& g) { g.direction = {1, 1, 0, 0, 1e-300, 0, 0, 0, 1}; }},
        {"negative spacing", [](Geometry& g) { g.spacing = {-0.5, 2, -3}; }},
        {"tiny and huge spacing", [](Geometry& g) { g.spacing = {1e-30, 1e30, 1}; }},
        {"an origin beyond float", [](Geometry& g) { g.origin = {1e300, -1e300, 3.4028235677973366e38}; }},
        {"a region that does not start at 0", [](Geometry& g) {
             // The file has no field for a start index, so its offset must be the position of the
             // first voxel. Here that is the origin plus the rotated steps 2 * 0.7, -3 * 1.3 and 7
             // * 2.5.
             g.index = {2, -3, 7};
             g.origin = {1.5, -2, 0.25};
             g.spacing = {0.7, 1.3, 2.5};
             g.direction = Rotation(0.9, 0.1, -0.3, 0.2);
         }},
    };
    for (const Case& c : cases) {
        Geometry g;
        // Asks for the sform, so that each case compares the srow fields as well as the
        // quaternion.
        g.dictionary = {{"sform_code_name", "NIFTI_XFORM_ALIGNED_ANAT"}};
        c.change(g);
        ExpectItksBytes(MakeImage(g, 1), c.what);
    }
}

// ITK takes the transform codes from the dictionary, by name before number.
TEST_F(kelNiftiTest, TransformCodesAreTakenFromTheDictionaryAsItkTakesThem)
{
    // The header keeps each code in 16 bits, while the dictionary holds free text. The numbers
    // therefore go past each width: 65537 is 2^16 + 1, 4294967297 is 2^32 + 1, and the twenty
    // nines exceed 64 bits. Others have a sign, leading space, trailing words or no digits. The
    // expected result of each is what ITK makes of it.
    const std::vector<std::vector<std::pair<std::string, std::string>>> dictionaries = {
        {},
        {{"qform_code_name", "NIFTI_XFORM_UNKNOWN"}},
        {{"qform_code_name", "NIFTI_XFORM_TALAIRACH"}, {"qform_code", "2"}},
        {{"qform_code_name", "unknown words"}, {"qform_code", "2"}},
        {{"sform_code_name", "NIFTI_XFORM_MNI_152"}},
        {{"sform_code_name", "NIFTI_XFORM_TEMPLATE_OTHER"}},
        {{"qform_code_name", "NIFTI_XFORM_UNKNOWN"}, {"sform_code_name", "NIFTI_XFORM_SCANNER_ANAT"}},
        {{"qform_code", "0"}, {"sform_code", "9"}},
        {{"qform_code", "-5"}, {"sform_code", " +3 and more"}},
        {{"qform_code", "65537"}, {"sform_code", "2147483647"}},
        {{"qform_code", "4294967297"}, {"sform_code", "99999999999999999999"}},
        {{"qform_code", "abc"}, {"sform_code", ""}},
    };
    for (const auto& dictionary : dictionaries) {
        Geometry g;
        // Uneven spacing, a shifted origin and tilted axes, so that a transform left out or
        // wrongly chosen changes the bytes.
        g.spacing = {0.7, 1.3, 2.5};
        g.origin = {10.5, -3.25, 7};
        g.direction = Rotation(0.2, 0.5, -0.7, 0.1);
        g.dictionary = dictionary;
        std::string what = "dictionary";
        for (const auto& [key, value] : dictionary) what += " " + key + "=\"" + value + "\"";
        ExpectItksBytes(MakeImage(g, 2), what);
    }
    // A code that is not text is not read.
    const kelImage::Pointer image = MakeImage(Geometry(), 3);
    itk::EncapsulateMetaData<int>(image->GetMetaDataDictionary(), "qform_code", 3);
    ExpectItksBytes(image, "a code held as a number");
}

TEST_F(kelNiftiTest, CompressedFilesReadBackAndDoNotDependOnTheThreads)
{
    // Three pieces and a bit, whose voxels compress to different lengths.
    Geometry g;
    // 160 * 128 * 80 voxels of 2 bytes are 3276800 bytes, or 3.125 MiB.
    g.size = {160, 128, 80};
    g.spacing = {0.8, 0.8, 2.5};
    g.origin = {-100, 50, 12};
    g.direction = Rotation(0.95, 0.05, 0.2, -0.1);
    const kelImage::Pointer image = MakeImage(g, 4);
    short* p = image->GetBufferPointer();
    // The first half becomes runs of 1000 equal values, from 0 up to 819, which compress well. The
    // second half stays noise, which hardly compresses. Pieces put together in the wrong order
    // would not decompress to ITK's bytes.
    for (size_t i = 0; i < image->GetBufferedRegion().GetNumberOfPixels() / 2; ++i) p[i] = static_cast<short>(i / 1000);

    // Written here and not through ItkFile because the path is needed again, for ITK's reader.
    const std::string itkPlain = NewPath(".nii");
    auto writer = itk::ImageFileWriter<kelImage>::New();
    writer->SetFileName(itkPlain);
    writer->SetInput(image);
    writer->Update();

    Bytes first;
    // One thread goes first, since its file is the one the others are measured against.
    for (unsigned threads : {1u, 2u, 3u, 0u}) {
        const std::string path = NewPath(".nii.gz");
        kelNifti::Write(*image, path, threads);
        const Bytes bytes = FileBytes(path);
        // The costly checks run on the first file only. The later ones have to equal it byte for
        // byte, so what holds for it holds for them.
        if (first.empty()) {
            first = bytes;
            EXPECT_EQ(Difference(Gunzip(path), FileBytes(itkPlain)), "") << "gzread of the file";
            auto mine = itk::ImageFileReader<kelImage>::New(), itks = itk::ImageFileReader<kelImage>::New();
            mine->SetFileName(path);
            itks->SetFileName(itkPlain);
            mine->Update();
            itks->Update();
            const kelImage* a = mine->GetOutput();
            const kelImage* b = itks->GetOutput();
            EXPECT_EQ(a->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
            // Compared with what ITK reads from its own file, not with the image in memory: the
            // header stores floats, and 0.8 does not come back from a float as the same double.
            EXPECT_EQ(a->GetSpacing(), b->GetSpacing());
            EXPECT_EQ(a->GetOrigin(), b->GetOrigin());
            EXPECT_EQ(a->GetDirection(), b->GetDirection());
            EXPECT_EQ(std::memcmp(a->GetBufferPointer(), p, 2 * a->GetBufferedRegion().GetNumberOfPixels()), 0)
                << "the voxels read back";
            // Several gzip members, so that a reader taking only the first fails here.
            size_t members = 0;
            // A gzip header starts with 1f 8b, then 8 for deflate and the flags, here 0. Writing
            // the bound as i + 3 < size avoids the unsigned wrap that size - 3 would have on a
            // very short file.
            for (size_t i = 0; i + 3 < bytes.size(); ++i)
                members += bytes[i] == 0x1f && bytes[i + 1] == 0x8b && bytes[i + 2] == 8 && bytes[i + 3] == 0;
            EXPECT_GE(members, 4u);
        } else {
            EXPECT_TRUE(bytes == first) << threads << " threads: other bytes than one thread's";
        }
    }
}

TEST_F(kelNiftiTest, ABufferBeyondTheRegionIsWalkedAndOneShortOfItRefused)
{
    // The region 4 x 3 x 2 at (1, 2, 1) inside a buffer of 7 x 6 x 4 at (0, 0, 0).
    Geometry g;
    // This size is the whole buffer. Only the largest possible region is narrowed below, so the
    // voxels to write are not contiguous: the first lies at 1 + 2 * 7 + 1 * 42 = 57, the next row
    // starts 7 further on, and the next slice 42 further on.
    g.size = {7, 6, 4};
    g.spacing = {0.5, 2, 1.5};
    const kelImage::Pointer image = MakeImage(g, 5);
    kelImage::RegionType region;
    region.SetIndex({{1, 2, 1}});
    region.SetSize({{4, 3, 2}});
    image->SetLargestPossibleRegion(region);
    // The same voxels, as an image of their own, are what ITK writes.
    const kelImage::Pointer own = MakeImage(g, 0);
    // Allocating again after the new regions leaves a buffer of just these 24 voxels, while
    // spacing, origin and direction stay. The index still starts at (1, 2, 1), so both images
    // place their first voxel at the same point.
    own->SetRegions(region);
    own->Allocate();
    for (long z = 1; z < 3; ++z)
        for (long y = 2; y < 5; ++y)
            for (long x = 1; x < 5; ++x) own->SetPixel({{x, y, z}}, image->GetPixel({{x, y, z}}));
    const Bytes itk = ItkFile(own, ".nii");
    for (const char* extension : {".nii", ".nii.gz"}) {
        const std::string path = NewPath(extension);
        kelNifti::Write(*image, path);
        const bool packed = std::string(extension) == ".nii.gz";
        EXPECT_EQ(Difference(packed ? Gunzip(path) : FileBytes(path), itk), "") << extension;
    }

    region.SetIndex({{4, 2, 1}});  // one column past the buffer
    image->SetLargestPossibleRegion(region);
    const std::string path = NewPath(".nii");
    // ADD_FAILURE does not throw, so it is reached only if Write returned. An exception of another
    // type passes the handler and fails the test.
    try {
        kelNifti::Write(*image, path);
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the image does not hold the voxels of its region");
    }
    // The refusal must not leave a file behind, not even an empty one.
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(kelNiftiTest, WhatCannotBeWrittenIsRefusedWithItsReason)
{
    // An empty region: a header without voxels, and no crash.
    const kelImage::Pointer empty = kelTestImage({0, 4, 4}, {});
    const std::string path = NewPath(".nii.gz");
    kelNifti::Write(*empty, path);
    EXPECT_EQ(Gunzip(path).size(), kelNifti::kHeaderBytes);

    const std::string taken = NewPath(".nii");
    // The temporary stream is closed at the end of the statement, so the four bytes are in the
    // file before the writer meets it.
    std::ofstream(taken) << "keep";
    const kelImage::Pointer small = kelTestImage({2, 2, 2}, {1});
    struct Case {
        kelImage::Pointer image;
        std::string path, reason;
    };
    // Write neither replaces a file nor creates a folder, and its reasons do not name the path. A
    // side of 32768 is one more than a signed 16-bit dimension holds.
    const std::vector<Case> cases = {
        {small, taken, "File exists"},
        {small, dir + "/no folder/a.nii.gz", "No such file or directory"},
        {kelTestImage({32768, 1, 1}, {}), NewPath(".nii"), "a side of 32768 voxels, more than NIfTI-1 holds (32767)"},
    };
    for (const Case& c : cases) {
        try {
            kelNifti::Write(*c.image, c.path);
            ADD_FAILURE() << c.path << " written";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.reason) << c.path;
        }
    }
    // The refused write has to leave the existing content as it was.
    EXPECT_EQ(FileBytes(taken), (Bytes{'k', 'e', 'e', 'p'}));
}

// ITK writes these names as NIfTI files of their own; the rest go to ITK
// (".NII" it takes for NIfTI and then refuses).
TEST(kelNiftiNameTest, OnlyTheNamesItkWritesAsOneNiftiFile)
{
    // The test is on the name alone: the extension must match in lower case and have something
    // before it, so ".nii" by itself is not accepted.
    for (const char* name : {"a.nii", "a.nii.gz", "Peak.nii.gz", "x.y.nii"}) EXPECT_TRUE(kelNifti::IsNiftiName(name)) << name;
    for (const char* name : {".nii", ".nii.gz", "a.NII", "a.nii.GZ", "a.Nii.gz", "a.hdr", "a.img.gz", "a.mha", "a.gz", "nii"})
        EXPECT_FALSE(kelNifti::IsNiftiName(name)) << name;
}

// What `write` threw in a child process whose files may not grow past
// `limit` bytes; "" when it threw nothing.
std::string ReasonUnderFileLimit(rlim_t limit, const std::function<void()>& write)
{
    // The limit applies to a whole process, and a lowered hard limit cannot be raised again
    // without privilege. The write therefore runs in a child, which sends the reason back through
    // this pipe.
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing
        const rlimit r{limit, limit};
        std::string reason;
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) reason = "no limit";
        try {
            write();
        } catch (const std::exception& e) {
            reason = e.what();
        }
        // The file size limit does not apply to pipes, so the reason still gets through.
        const ssize_t sent = ::write(out[1], reason.data(), reason.size());
        // _exit skips the exit handlers and the flushing of output buffers copied from the parent,
        // which would otherwise print the test's pending output twice.
        _exit(sent == static_cast<ssize_t>(reason.size()) ? 0 : 1);
    }
    // The parent has to close its own writing end before it reads; otherwise the loop would never
    // see the end of the pipe.
    close(out[1]);
    std::string reason;
    char buffer[512];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) reason.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so a child with a long message cannot block on a
    // full pipe while the parent waits for it.
    waitpid(pid, &status, 0);
    // A crash or an incomplete message ends here, with a text that matches none of the expected
    // reasons.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
    return reason;
}

TEST_F(kelNiftiTest, AFailedWriteIsReportedAndLeavesNothingAtTheTarget)
{
    // 512 KiB of noise: no compression brings it under the limit.
    const kelImage::Pointer image = MakeImage([] {
        Geometry g;
        // 128 * 128 * 16 voxels of 2 bytes are 524288 bytes, over five times the limit of 100000.
        g.size = {128, 128, 16};
        return g;
    }(), 6);
    for (unsigned threads : {1u, 0u})
        for (const char* extension : {".nii", ".nii.gz"}) {
            const std::string path = NewPath(extension);
            EXPECT_EQ(ReasonUnderFileLimit(100000, [&] { kelNifti::Write(*image, path, threads); }), "File too large")
                << extension << " on " << threads << " threads";
        }

    // Through the staging, which names the file and removes what it wrote.
    const std::string folder = dir + "/out";
    // A folder used for nothing else, so that finding it empty rules out a leftover under any
    // name, not only under the target's. The child's changes to the disk are visible here after it
    // exits.
    std::filesystem::create_directory(folder);
    for (const char* name : {"cube.nii.gz", "cube.nii"}) {
        const std::string target = folder + "/" + name;
        EXPECT_EQ(ReasonUnderFileLimit(100000, [&] { kelWriteImage(image, target); }),
                  target + ": cannot be written (File too large)");
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << name;
    }
    // And with room, the staging writes this writer's bytes.
    kelWriteImage(image, folder + "/cube.nii.gz");
    const std::string mine = NewPath(".nii.gz");
    kelNifti::Write(*image, mine);
    // The compressed bytes can be compared directly because the output does not vary with the
    // number of threads, which the test of the threads above checks.
    EXPECT_TRUE(FileBytes(folder + "/cube.nii.gz") == FileBytes(mine));
}

}  // namespace
