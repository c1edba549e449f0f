// Reading what the command line names: images of every format and voxel
// type, files that cannot hold what their headers announce, and the text
// inputs (manifests, @FILE arrays), read in the framework and through kelhost.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <itkImageFileWriter.h>

#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;

// ---- files made byte by byte ----

template <class T> std::string Bytes(const std::vector<T>& values)
{
    // Takes the values as they lie in memory, so the files get the machine's byte order. The NRRD
    // headers below announce little endian and match on such a machine.
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before the caller reads or resizes the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

void WriteGzip(const std::string& path, const std::string& bytes)
{
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    // Closing flushes the last compressed block and writes the gzip trailer; before it the file
    // would be a cut stream.
    gzclose(gz);
}

// Bytes must not exceed the file's size, or the unsigned difference wraps to a huge length.
void DropEnd(const std::string& path, uintmax_t bytes) { fs::resize_file(path, fs::file_size(path) - bytes); }

// Voxels that compress poorly.
std::vector<short> Varied(size_t n, uint32_t seed = 1)
{
    std::vector<short> v(n);
    for (short& x : v) {
        // A linear congruential step; unsigned overflow wraps by definition, so each run makes the
        // same voxels. The upper 16 bits are used because the low bits of such a generator repeat
        // after short periods. Seed 1 gives 1103527590 and the first voxel 16838.
        seed = seed * 1103515245u + 12345u;
        x = static_cast<short>(seed >> 16);
    }
    return v;
}

// Returns a copy in buffer order, x fastest, which stays valid after the image passed in is gone.
std::vector<short> Voxels(const kelImage::Pointer& image)
{
    const short* p = image->GetBufferPointer();
    return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
}

// A NIfTI-1 single file, for headers that no writer makes.
struct Nifti {
    std::vector<int16_t> dim = {3, 4, 4, 4};  // dim[0], then the sizes
    int16_t datatype = 4, bitpix = 16;        // signed 16-bit
    // The voxels follow the 348-byte header and 4 extension bytes, hence 352. A slope of 0 means
    // that no scaling applies.
    float voxOffset = 352, slope = 0, inter = 0;
    std::string magic = "n+1";
    std::string data;

    // Puts the fields at their NIfTI-1 offsets in a zeroed block and appends the data as it is,
    // without checking it against dim: that lets a test announce more than the file holds. With
    // 128 data bytes the file is 480 bytes long.
    std::string Bytes() const
    {
        std::string h(352, '\0');
        // Copies as many bytes as the argument's type has, so that type sets the field's width;
        // this is why the calls below spell out int32_t, int16_t and 1.0f.
        auto put = [&h](size_t at, auto v) { std::memcpy(&h[at], &v, sizeof v); };
        put(0, int32_t{348});
        // Sizes not given become 1: {3, 4, 4, 4} is written as 3, 4, 4, 4, 1, 1, 1, 1.
        for (size_t i = 0; i < 8; ++i) put(40 + 2 * i, static_cast<int16_t>(i < dim.size() ? dim[i] : 1));
        put(70, datatype);
        put(72, bitpix);
        for (size_t i = 0; i < 8; ++i) put(76 + 4 * i, 1.0f);
        put(108, voxOffset);
        put(112, slope);
        put(116, inter);
        // The terminating zero is already in the block. An empty magic leaves the field zero,
        // which marks an Analyze 7.5 header.
        std::memcpy(&h[344], magic.c_str(), magic.size());
        return h + data;
    }
};

// A NIfTI file's bytes, changed from the defaults by `edit`.
std::string NiftiBytes(const std::function<void(Nifti&)>& edit)
{
    Nifti n;
    edit(n);
    return n.Bytes();
}

std::string MetaHeader(const std::string& sizes, const std::string& data = "LOCAL", const std::string& more = "")
{
    // ElementDataFile has to come last, because MetaImage ends its header there and local voxels
    // start right after that line. Extra fields therefore go in before it.
    return "ObjectType = Image\nNDims = 3\nDimSize = " + sizes + "\nElementType = MET_SHORT\n" + more +
           "ElementDataFile = " + data + "\n";
}

std::string NrrdHeader(const std::string& sizes, const std::string& more = "")
{
    // The header is left open: the caller adds the encoding and either the blank line that ends it
    // before the voxels or the name of a data file.
    return "NRRD0004\ntype: short\ndimension: 3\nsizes: " + sizes + "\nendian: little\n" + more;
}

// An image of voxel type T written by ITK.
template <class T>
void WriteTyped(const std::string& file, const std::vector<int>& size, const std::vector<T>& values,
                bool compress = false)
{
    using Image = itk::Image<T, 3>;
    auto image = Image::New();
    typename Image::SizeType s;
    for (unsigned d = 0; d < 3; ++d) s[d] = static_cast<typename Image::SizeValueType>(size[d]);
    typename Image::RegionType region;
    region.SetSize(s);
    image->SetRegions(region);
    image->Allocate();
    // Repeats the values until the image is full, so a short list will do, but an empty one would
    // divide by zero.
    for (size_t i = 0; i < region.GetNumberOfPixels(); ++i) image->GetBufferPointer()[i] = values[i % values.size()];
    auto writer = itk::ImageFileWriter<Image>::New();
    writer->SetFileName(file);
    writer->SetInput(image);
    writer->SetUseCompression(compress);
    // Nothing is written until Update runs, so every setting has to be made before it.
    writer->Update();
}

// A file that cannot hold what its header announces, and what the refusal says.
struct BadFile {
    // The extension picks the format, make writes the file at the full path it is given, and
    // reason is the part of the refusal that tells this case from the others.
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string reason;
};

std::string Beside(const std::string& path, const std::string& name)
{
    return (fs::path(path).parent_path() / name).string();
}

// The makers run long after this function has returned, so they capture by value; a reference to a
// local such as v128 would dangle by then. Each call returns a fresh list, used both for direct
// reads and for runs of kelhost.
std::vector<BadFile> BadFiles()
{
    const std::string v128 = Bytes(Varied(64));  // a 4 x 4 x 4 image
    // 1024 voxels of 2 bytes, the 2048 bytes named in the messages.
    const std::vector<short> varied = Varied(16 * 16 * 4);
    const std::string of128 = " of the 128 data bytes the header announces";
    const std::string of2048 = " of the 2048 data bytes the header announces";
    const std::vector<int16_t> four = {3, 4, 4, 4};
    auto nifti = [](std::vector<int16_t> dim, float voxOffset, std::string data) {
        Nifti n;
        n.dim = std::move(dim);
        n.voxOffset = voxOffset;
        n.data = std::move(data);
        return n.Bytes();
    };
    // Written whole by ITK, then cut at the end.
    auto cut = [](std::function<void(const std::string&)> write, uintmax_t bytes) {
        // The returned maker keeps its own copies of write and bytes, since both parameters are
        // gone when it is called.
        return [=](const std::string& p) {
            write(p);
            DropEnd(p, bytes);
        };
    };
    // The voxels hardly compress, so the 100 bytes cut from the end are sure to take voxel data
    // with them.
    auto packed = [=](const std::string& p) { WriteTyped<short>(p, {16, 16, 4}, varied, true); };
    auto ones = [](const std::string& p) { kelWriteImage(kelTestImage({4, 4, 4}, {1}), p); };
    const std::string longComment = "Comment = " + std::string(300, 'c') + "\n";
    const std::string header = MetaHeader("4 4 4");  // for headers cut short
    // DIMENSIONS 2 2 2 needs 8 numbers and the last line has 7. In a text file the values are
    // counted, not the bytes.
    const std::string text = "# vtk DataFile Version 3.0\nx\nASCII\nDATASET STRUCTURED_POINTS\nDIMENSIONS 2 2 2\n"
                             "SPACING 1 1 1\nORIGIN 0 0 0\nPOINT_DATA 8\nSCALARS s short 1\nLOOKUP_TABLE default\n"
                             "1 2 3 4 5 6 7\n";
    return {
        // MetaImage
        {"cut.mha", [=](auto p) { WriteBytes(p, MetaHeader("4 4 4") + v128.substr(0, 40)); }, "holds 40" + of128},
        {"bare.mha", [=](auto p) { WriteBytes(p, MetaHeader("4 4 4")); }, "holds 0" + of128},
        {"gone.mhd", [=](auto p) { WriteBytes(p, MetaHeader("4 4 4", "gone.raw")); },
         "gone.raw cannot be opened (No such file or directory)"},
        {"short.mhd",
         [=](auto p) {
             // The header is sound on its own; the fault lies in the data file beside it, which
             // has 10 of 128 bytes.
             WriteBytes(p, MetaHeader("4 4 4", "short.raw"));
             WriteBytes(Beside(p, "short.raw"), v128.substr(0, 10));
         },
         "short.raw holds 10" + of128},
        {"packed.mha", cut(packed, 100), of2048},
        {"negative.mha", [=](auto p) { WriteBytes(p, MetaHeader("-4 1 1") + v128); }, "has a size of -4 along axis 1"},
        {"zero.mha", [=](auto p) { WriteBytes(p, MetaHeader("4 0 1") + v128); }, "has a size of 0 along axis 2"},
        {"huge.mha", [=](auto p) { WriteBytes(p, MetaHeader("1000 1000 500") + v128.substr(0, 100)); },
         "holds 100 of the 1000000000 data bytes"},
        {"bound.mha", [=](auto p) { WriteBytes(p, MetaHeader("100000 100000 100000") + v128); },
         "announces 100000 x 100000 x 100000 voxels, more than the 1073741824 (2^30)"},
        {"long.mha", [=](auto p) { WriteBytes(p, MetaHeader("4 4 4", "LOCAL", longComment) + v128); },
         "longer than ITK's MetaImage reader takes"},
        {"header.mha", [=](auto p) { WriteBytes(p, header.substr(0, header.find("ElementType"))); },
         "cannot be read (MetaImage header: ElementType required and not defined)"},
        {"key.mha", [=](auto p) { WriteBytes(p, header.substr(0, header.find(" 4 4 4"))); },
         "cannot be read (MetaImage header: Incomplete file record definition; ElementType required and not defined)"},
        // NIfTI
        {"cut.nii", [=](auto p) { WriteBytes(p, nifti(four, 352, v128.substr(0, 8))); }, "holds 8" + of128},
        {"offset.nii", [=](auto p) { WriteBytes(p, nifti(four, 100000, v128)); },
         "ends at byte 480, before its voxels start (byte 100000)"},
        {"negative.nii", [=](auto p) { WriteBytes(p, nifti({3, -4, 1, 1}, 352, v128)); },
         "has a size of -4 along axis 1"},
        {"flat.nii", [=](auto p) { WriteBytes(p, nifti({3, 4, 4, 0}, 352, v128)); }, "has a size of 0 along axis 3"},
        {"under.nii", [=](auto p) { WriteBytes(p, nifti({3, 4, 4, -1}, 352, v128)); },
         "has a size of -1 along axis 3"},
        {"huge.nii", [=](auto p) { WriteBytes(p, nifti({3, 1000, 1000, 500}, 352, v128)); },
         "holds 128 of the 1000000000 data bytes"},
        {"half.nii.gz", [=](auto p) { WriteGzip(p, nifti(four, 352, v128.substr(0, 64))); },
         "decompresses to 64" + of128},
        {"cut.nii.gz",
         [=](auto p) {
             kelWriteImage(kelTestImage({16, 16, 4}, varied), p);
             // How many voxels survive in half a compressed stream depends on the compressor, so
             // the expected reason leaves that count out.
             fs::resize_file(p, fs::file_size(p) / 2);
         },
         of2048},
        {"pair.hdr",
         [=](auto p) {
             Nifti header;
             // In a header and image pair the voxels start at byte 0 of the .img file, and the
             // .hdr file ends after the 348 header bytes.
             header.voxOffset = 0;
             header.magic = "ni1";
             WriteBytes(p, header.Bytes().substr(0, 348));
             WriteBytes(Beside(p, "pair.img"), v128.substr(0, 2));
         },
         "pair.img holds 2" + of128},
        // NRRD, VTK, GIPL
        {"cut.nrrd", [=](auto p) { WriteBytes(p, NrrdHeader("4 4 4", "encoding: raw\n\n") + v128.substr(0, 8)); },
         "holds 8" + of128},
        {"packed.nrrd", cut(packed, 100), of2048},
        {"negative.nrrd", [=](auto p) { WriteBytes(p, NrrdHeader("4 -4 1", "encoding: raw\n\n") + v128); },
         "has a size of -4 along axis 2"},
        {"cut.vtk", cut(ones, 40), "holds 88" + of128},
        {"text.vtk", [=](auto p) { WriteBytes(p, text); }, "holds 7 of the 8 numbers the header announces"},
        {"cut.gipl", cut(ones, 40), "holds 88" + of128},
    };
}

class ImageFilesTest : public KelhostCliTest {};

TEST_F(ImageFilesTest, EveryFormatReadsBackItsVoxels)
{
    // Twelve values for 3 x 2 x 2 voxels, with both limits of a signed 16-bit number, so clamping
    // or a wrong sign would show.
    const std::vector<short> values{-32768, -1, 0, 1, 300, 32767, 7, -7, 12, 13, 14, 15};
    const kelImage::Pointer image = kelTestImage({3, 2, 2}, values, {0.5, 2, 3});
    // The formats b.hdr, d.mhd and f.nhdr put their voxels in a second file named after the first,
    // so those stems are not shared with another entry.
    for (const char* name : {"a.nii", "a.nii.gz", "b.hdr", "c.mha", "d.mhd", "e.nrrd", "f.nhdr", "g.gipl", "g.gipl.gz",
                             "h.vtk"}) {
        SCOPED_TRACE(name);
        kelWriteImage(image, Path(name));
        std::string why;
        // Starts at the opposite of the expected answer, so the check below passes only if the
        // call sets it.
        bool asStored = false;
        EXPECT_TRUE(kelCheckImage(Path(name), &why, &asStored)) << why;
        EXPECT_TRUE(asStored);
        const kelImage::Pointer read = kelReadImage(Path(name));
        EXPECT_EQ(Voxels(read), values);
        EXPECT_EQ(read->GetSpacing()[1], 2.0);
    }
    for (const char* name : {"p.mha", "q.nrrd"}) {  // compressed
        SCOPED_TRACE(name);
        WriteTyped<short>(Path(name), {3, 2, 2}, values, true);
        EXPECT_EQ(Voxels(kelReadImage(Path(name))), values);
    }
    // Text voxels, a data file beside the header, voxels at the end of the data file.
    WriteBytes(Path("t.mha"), MetaHeader("2 1 1", "LOCAL", "BinaryData = False\n") + "-5 6\n");
    EXPECT_EQ(Voxels(kelReadImage(Path("t.mha"))), (std::vector<short>{-5, 6}));
    WriteBytes(Path("t.nrrd"), NrrdHeader("2 1 1", "encoding: ascii\n\n") + "-5 6\n");
    EXPECT_EQ(Voxels(kelReadImage(Path("t.nrrd"))), (std::vector<short>{-5, 6}));
    // A HeaderSize of -1 makes the reader count back from the end: the file has 8 bytes, two
    // voxels take the last 4, and "junk" is passed over.
    WriteBytes(Path("end.mhd"), MetaHeader("2 1 1", "end.raw", "HeaderSize = -1\n"));
    WriteBytes(Path("end.raw"), "junk" + Bytes(std::vector<short>{8, 9}));
    EXPECT_EQ(Voxels(kelReadImage(Path("end.mhd"))), (std::vector<short>{8, 9}));
    // The 4 bytes to skip are counted after decompression, as "junk" lies inside the gzip stream.
    WriteBytes(Path("skip.nhdr"), NrrdHeader("2 1 1", "encoding: gzip\nbyte skip: 4\ndata file: skip.raw.gz\n"));
    WriteGzip(Path("skip.raw.gz"), "junk" + Bytes(std::vector<short>{10, 11}));
    EXPECT_EQ(Voxels(kelReadImage(Path("skip.nhdr"))), (std::vector<short>{10, 11}));
}

TEST_F(ImageFilesTest, OtherVoxelTypesAreReadOnlyWhenEveryValueFits)
{
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string refusal;  // empty: read as {0, 30000}-like values below
        std::vector<short> values;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The cases sit on both sides of the rule: -32768 and 32767 fit, 40000 and -40000 do not, and
    // float voxels must also be whole numbers. The refusals name the smallest and largest voxel
    // found, except for NaN, which has no place in a range.
    const Case cases[] = {
        {"u16.nii", [](auto p) { WriteTyped<unsigned short>(p, {2, 1, 1}, {0, 30000}); }, "", {0, 30000}},
        {"u16.mha", [](auto p) { WriteTyped<unsigned short>(p, {2, 1, 1}, {0, 40000}); },
         "unsigned 16-bit voxels from 0 to 40000 do not all fit signed 16-bit", {}},
        {"u8.nrrd", [](auto p) { WriteTyped<unsigned char>(p, {2, 1, 1}, {0, 255}); }, "", {0, 255}},
        {"s8.nii", [](auto p) { WriteTyped<signed char>(p, {2, 1, 1}, {-128, 127}); }, "", {-128, 127}},
        {"s32.nii", [](auto p) { WriteTyped<int>(p, {2, 1, 1}, {-32768, 32767}); }, "", {-32768, 32767}},
        {"s32.mha", [](auto p) { WriteTyped<int>(p, {2, 1, 1}, {-40000, 5}); },
         "signed 32-bit voxels from -40000 to 5 do not all fit signed 16-bit", {}},
        {"f32.nii.gz", [](auto p) { WriteTyped<float>(p, {2, 1, 1}, {-3, 2}); }, "", {-3, 2}},
        {"f32.nii", [](auto p) { WriteTyped<float>(p, {2, 1, 1}, {0, 1.5f}); },
         "float voxels from 0 to 1.5 are not all whole numbers", {}},
        {"nan.mha", [=](auto p) { WriteTyped<float>(p, {2, 1, 1}, {0, static_cast<float>(nan)}); },
         "float voxels include NaN (not a number)", {}},
        {"f64.nrrd", [](auto p) { WriteTyped<double>(p, {2, 1, 1}, {0, 1e10}); },
         "double voxels from 0 to 1e+10 do not all fit signed 16-bit", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(Path(c.name));
        std::string why;
        // Set to true first, so that the false expected below has to come from the call.
        bool asStored = true;
        ASSERT_TRUE(kelCheckImage(Path(c.name), &why, &asStored)) << why;  // the header alone cannot tell
        EXPECT_FALSE(asStored);
        if (c.refusal.empty()) {
            EXPECT_EQ(Voxels(kelReadImage(Path(c.name))), c.values);
            continue;
        }
        try {
            kelReadImage(Path(c.name));
            // Reached only when the read did not throw, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            // The whole message is compared, so nothing may stand before the path or after the
            // reason.
            EXPECT_EQ(std::string(e.what()), Path(c.name) + ": " + c.refusal);
        }
    }
}

TEST_F(ImageFilesTest, NiftiScalingIsAppliedUnderTheSameRule)
{
    const std::string stored = Bytes(std::vector<short>{1100, 1101});
    struct Case {
        float slope, inter;
        std::string refusal;
        std::vector<short> values;
        bool asStored;
    };
    // A voxel becomes stored x slope + inter: 1100 - 1024 = 76, and 1100 x 2 - 100 = 2100. Half of
    // 1101 is 550.5, not whole, and 1100 x 30 - 1 = 32999 is above 32767. Where nothing is scaled,
    // asStored is true.
    const Case cases[] = {
        {1, -1024, "", {76, 77}, false},
        {0, -1024, "", {1100, 1101}, true},  // a slope of 0: no scaling
        {1, 0, "", {1100, 1101}, true},
        {2, -100, "", {2100, 2102}, false},
        {0.5f, 0, "scaled voxels (signed 16-bit x 0.5) from 550 to 550.5 are not all whole numbers", {}, false},
        {30, -1, "scaled voxels (signed 16-bit x 30 - 1) from 32999 to 33029 do not all fit signed 16-bit", {}, false},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string file = Path("s" + std::to_string(k++) + ".nii");
        SCOPED_TRACE(file);
        WriteBytes(file, NiftiBytes([&](Nifti& n) {
                       n.dim = {3, 2, 1, 1};
                       n.slope = c.slope;
                       n.inter = c.inter;
                       n.data = stored;
                   }));
        std::string why;
        // Starts as the wrong answer for this case, whichever that is.
        bool asStored = !c.asStored;
        ASSERT_TRUE(kelCheckImage(file, &why, &asStored)) << why;
        EXPECT_EQ(asStored, c.asStored);
        if (c.refusal.empty()) {
            EXPECT_EQ(Voxels(kelReadImage(file)), c.values);
            continue;
        }
        try {
            kelReadImage(file);
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), file + ": " + c.refusal);
        }
    }

    // Float voxels are scaled too.
    WriteBytes(Path("f.nii"), NiftiBytes([](Nifti& n) {
                   n.dim = {3, 2, 1, 1};
                   n.datatype = 16;
                   n.bitpix = 32;
                   n.slope = 2;
                   // The rule is applied after scaling: 1.5 alone would be refused as not whole,
                   // but 1.5 x 2 = 3 and -4 x 2 = -8 are taken.
                   n.data = Bytes(std::vector<float>{1.5f, -4});
               }));
    EXPECT_EQ(Voxels(kelReadImage(Path("f.nii"))), (std::vector<short>{3, -8}));
    // Analyze 7.5 has no scaling: the same field is unused there.
    WriteBytes(Path("a.hdr"), NiftiBytes([](Nifti& n) {
                                  n.dim = {3, 2, 1, 1};
                                  n.voxOffset = 0;
                                  n.slope = 2;
                                  // Without the magic the file counts as Analyze 7.5. Were the
                                  // slope of 2 still applied, the voxels would read 2200 and 2202.
                                  n.magic = "";
                              }).substr(0, 348));
    WriteBytes(Path("a.img"), stored);
    EXPECT_EQ(Voxels(kelReadImage(Path("a.hdr"))), (std::vector<short>{1100, 1101}));
}

TEST_F(ImageFilesTest, FilesThatCannotHoldTheirVoxelsAreRefusedBeforeReading)
{
    for (const BadFile& bad : BadFiles()) {
        SCOPED_TRACE(bad.name);
        bad.make(Path(bad.name));
        std::string why;
        EXPECT_FALSE(kelCheckImage(Path(bad.name), &why));
        // Searching backwards from position 0 can match only there, so this asks that the message
        // starts with the path.
        EXPECT_EQ(why.rfind(Path(bad.name) + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(bad.reason), std::string::npos) << why;
        try {
            kelReadImage(Path(bad.name));
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            // The reader has to refuse with the same words as the check, so a user gets one
            // explanation whichever meets the file first.
            EXPECT_EQ(e.what(), why);
        }
    }
}

TEST_F(ImageFilesTest, WhatIsNotARegularFileIsRefusedWithoutWaiting)
{
    // Opening a FIFO to read blocks until a writer comes, and none does here. The file type has to
    // be found out before any open, or the test hangs.
    ASSERT_EQ(mkfifo(Path("pipe.nii").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Path("pipe.raw").c_str(), 0600), 0);
    // Here the header is a regular file and the FIFO is what it names, so the data file needs the
    // same look before it is opened.
    WriteBytes(Path("piped.mhd"), MetaHeader("2 1 1", "pipe.raw"));
    fs::create_directory(Path("folder.nii"));
    const std::pair<std::string, std::string> cases[] = {
        {"pipe.nii", "pipe.nii: is not a regular file (a FIFO)"},
        {"piped.mhd", "piped.mhd: its data file " + Path("pipe.raw") + " is not a regular file (a FIFO)"},
        {"folder.nii", "folder.nii: is not a regular file (a folder)"},
    };
    for (const auto& [name, text] : cases) {
        std::string why;
        EXPECT_FALSE(kelCheckImage(Path(name), &why));
        EXPECT_EQ(why, dir + "/" + text);
        EXPECT_THROW(kelReadImage(Path(name)), std::runtime_error);
    }
}

TEST_F(ImageFilesTest, AFrameThatFailsWhenItIsReadTellsTheFileAndWhy)
{
    const std::string file = Path("frame.mha");
    kelWriteImage(kelTestImage({4, 4, 4}, {3}), file);
    // The series is made while the file is still whole, so the refusal has to come later, when the
    // frame is fetched.
    auto series = kelHost::MakeSeries(file, kelTime("100000"));
    WriteBytes(file, MetaHeader("4 4 4") + std::string(40, '\0'));  // cut after the check

    kelSeriesManager* store = kelSeriesManager::GetInstance();
    kelKeeper<kelCube> cube = store->GetCube(kelWatcher<kelSeries>(series));
    // A failed read gives a cube without an image rather than an exception; the reason is kept by
    // the store and asked for by series.
    EXPECT_FALSE(cube->obj);
    EXPECT_EQ(store->GetProblem(kelWatcher<kelSeries>(series)),
              file + ": holds 40 of the 128 data bytes the header announces");
}

// ---- through kelhost ----

class KelhostInputsTest : public KelhostRunsTest {
protected:
    // Exit 2, with every text in the message.
    void ExpectRefused(const std::vector<std::string>& args, const std::vector<std::string>& texts) const
    {
        const Outcome o = Kelhost(args);
        // Status 2 means that kelhost refused its inputs, as opposed to 1, with which a run that
        // reported errors ends.
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        for (const std::string& text : texts) EXPECT_NE(o.err.find(text), std::string::npos) << o.err;
    }
    void ExpectRefused(const std::vector<std::string>& args, const std::string& text) const
    {
        // The vector is spelled out to pick the overload above; handing on the string would call
        // this one again without end.
        ExpectRefused(args, std::vector<std::string>{text});
    }
};

TEST_F(KelhostInputsTest, TDCalculatorTakesOtherVoxelTypesOnlyWhenEveryValueFits)
{
    // Writes m.csv0.nii.gz and m.csv1.nii.gz beside the manifest; the first serves again as the
    // sound frame of typed.csv.
    WriteSeries("m.csv", {{5, 7}, {5, 7}}, {2, 1, 1});
    kelWriteImage(kelTestImage({2, 1, 1}, {1, 1}), Path("mask.nii"));
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string refusal;
        float asMask, asFrame;  // the TDC's second value, when it runs
    };
    // As a mask, {0, 30000} keeps the second voxel, which is 7 in both frames. As the second frame
    // under a mask of ones it gives 30000, so the curve's value is not the mean, which would be
    // 15000.
    const Case cases[] = {
        {"u40000.nii", [](auto p) { WriteTyped<unsigned short>(p, {2, 1, 1}, {0, 40000}); },
         "u40000.nii: unsigned 16-bit voxels from 0 to 40000 do not all fit signed 16-bit", 0, 0},
        {"u30000.nii", [](auto p) { WriteTyped<unsigned short>(p, {2, 1, 1}, {0, 30000}); }, "", 7, 30000},
        {"f1.5.nii", [](auto p) { WriteTyped<float>(p, {2, 1, 1}, {0, 1.5f}); },
         "f1.5.nii: float voxels from 0 to 1.5 are not all whole numbers", 0, 0},
        {"f2.nii", [](auto p) { WriteTyped<float>(p, {2, 1, 1}, {0, 2.0f}); }, "", 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(Path(c.name));
        WriteText("typed.csv", "m.csv0.nii.gz,100000\n" + c.name + ",100001\n");
        if (!c.refusal.empty()) {
            // The same refusal is expected from both places, introduced by the option for a mask
            // and by the manifest's name and line for a frame.
            ExpectRefused({"run", "TDCalculator", "--sset", "m.csv", "--cube", c.name}, "--cube " + c.refusal);
            ExpectRefused({"run", "TDCalculator", "--sset", "typed.csv", "--cube", "mask.nii"},
                          "typed.csv:2: " + c.refusal);
            continue;
        }
        const json asMask = Run({"TDCalculator", "--sset", "m.csv", "--cube", c.name});
        EXPECT_EQ(F(asMask["results"][0]["value"][1]), c.asMask);
        const json asFrame = Run({"TDCalculator", "--sset", "typed.csv", "--cube", "mask.nii"});
        EXPECT_EQ(F(asFrame["results"][0]["value"][1]), c.asFrame);
    }
}

TEST_F(KelhostInputsTest, BadImagesStopKelhostBeforeTheRun)
{
    WriteSeries("m.csv", {{1}}, {4, 4, 4});
    kelWriteImage(kelTestImage({4, 4, 4}, {1}), Path("mask.nii"));
    for (const BadFile& bad : BadFiles()) {
        SCOPED_TRACE(bad.name);
        bad.make(Path(bad.name));
        // The bad image stands on the second line after a sound one, so the message has to carry
        // the line number 2.
        WriteText("bad.csv", "m.csv0.nii.gz,100000\n" + bad.name + ",100001\n");
        ExpectRefused({"run", "TDCalculator", "--sset", "m.csv", "--cube", bad.name},
                      {"--cube " + bad.name + ": ", bad.reason});
        const Outcome o = Kelhost({"run", "TDCalculator", "--sset", "bad.csv", "--cube", "mask.nii"});
        EXPECT_EQ(o.status, 2);
        // kelhost's one line, and nothing a library wrote on its own.
        EXPECT_EQ(o.err.rfind("kelhost: bad.csv:2: " + bad.name + ": ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(bad.reason), std::string::npos) << o.err;
        // The first newline is also the last character, so the message is exactly one line.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
}

TEST_F(KelhostInputsTest, FifosAreRefusedWithoutWaiting)
{
    WriteTimePoints();
    // A kelhost that waited on one of these would be ended by the fixture's alarm after 120 s and
    // give status -1, not the 2 expected below.
    for (const char* name : {"pipe.csv", "pipe.txt", "pipe.mha"}) ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0);
    WriteText("piped.csv", "s0.mha,095940\npipe.mha,100000\n");
    const std::string fifo = "is not a regular file (a FIFO)";
    ExpectRefused({"run", "TimePointArr", "--sset", "pipe.csv"}, "--sset pipe.csv: " + fifo);
    ExpectRefused({"run", "TimePointArr", "--sset", "piped.csv"}, "piped.csv:2: pipe.mha: " + fifo);
    ExpectRefused({"run", "ArrayCombine", "--array", "@pipe.txt"}, "--array @pipe.txt: " + fifo);
    ExpectRefused({"run", "TDCalculator", "--sset", "m.csv", "--cube", "pipe.mha"}, "--cube pipe.mha: " + fifo);
}

TEST_F(KelhostInputsTest, ByteOrderMarksAreSkippedAndNulBytesRefused)
{
    WriteTimePoints();
    const json plain = Run({"TimePointArr", "--sset", "m.csv"});
    // The manifest's comment and blank line are cut off so that the mark stands right before the
    // first image name, where it would become part of the name if it were kept.
    WriteText("bom.csv", "\xEF\xBB\xBF" + ReadFile(Path("m.csv")).substr(std::string("# image,time\n\n").size()));
    EXPECT_EQ(Run({"TimePointArr", "--sset", "bom.csv"})["results"], plain["results"]);

    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the 1
    // would be read as part of \xBF. The line break separates numbers just as a comma does.
    WriteText("bom.txt", "\xEF\xBB\xBF" "1,2\n3");
    EXPECT_EQ(Run({"ArrayCombine", "--array", "@bom.txt"})["results"][0]["value"], json::parse("[[1, 2, 3]]"));

    // The length of 20 keeps what follows the NUL byte. Taken as a C string, the name would end at
    // s0.mha, an image that exists, and the junk would go unnoticed.
    WriteText("nul.csv", std::string("s0.mha\0.junk,095940\n", 20));
    ExpectRefused({"run", "TimePointArr", "--sset", "nul.csv"}, "nul.csv:1: holds a NUL byte");
}

TEST_F(KelhostInputsTest, NumbersBeyondTheirTypeAreOutOfRangeAndUnderflowsRoundToZeroOrASubnormal)
{
    WriteTimePoints();
    WriteText("big.txt", "1\n1e39\n");
    ExpectRefused({"run", "ArrayCombine", "--array", "1,1e39"}, "--array 1,1e39: \"1e39\" is out of range");
    ExpectRefused({"run", "ArrayCombine", "--array", "@big.txt"}, "--array @big.txt: \"1e39\" is out of range");
    // The largest float is about 3.40282347e38, and numbers up to about 3.40282357e38 still round
    // down to it. 3.4028236e38 lies just past that, so it is the rounded value that overflows.
    ExpectRefused({"run", "ArrayCombine", "--array", "3.4028236e38"}, "\"3.4028236e38\" is out of range");
    ExpectRefused({"run", "TimePointArr", "--sset", "m.csv", "--answer", "Interval=1e400"},
                  "--answer Interval=1e400: \"1e400\" is out of range");
    ExpectRefused({"run", "ArrayCombine", "--array", "1,x"}, "\"x\" is not a number");

    WriteText("small.txt", "1e-50 -1e-50\n1e-40\n");
    // The smallest float above zero is about 1.4e-45. 1e-50 rounds to zero and keeps its sign,
    // while 1e-40 is below the normal floats but still held as a subnormal. The same numbers are
    // given on the command line and in a file.
    for (const char* array : {"1e-50,-1e-50,1e-40", "@small.txt"}) {
        const json row = Run({"ArrayCombine", "--array", array})["results"][0]["value"][0];
        ASSERT_EQ(row.size(), 3u) << array;
        EXPECT_EQ(F(row[0]), 0.0f);
        // The comparison with 0.0f below also holds for a positive zero, so the sign needs a check
        // of its own.
        EXPECT_TRUE(std::signbit(F(row[1]))) << row;
        EXPECT_EQ(F(row[1]), 0.0f);
        EXPECT_EQ(F(row[2]), 1e-40f);  // a subnormal
    }
    // 1e-50 still fits a double and 1e-400 does not even do that; both have to end as 0 instead of
    // being called out of range.
    for (const char* interval : {"Interval=1e-50", "Interval=1e-400"}) {
        const json run = Run({"TimePointArr", "--sset", "m.csv", "--answer", interval});
        EXPECT_EQ(run["prompts"][0]["fields"][1]["values"], json::parse("[0]")) << interval;
    }
}

TEST_F(KelhostInputsTest, AcquisitionTimesAreTimesOfDay)
{
    kelWriteImage(kelTestImage({1, 1, 1}, {1}), Path("s.mha"));
    const struct {
        const char* time;
        const char* problem;  // empty: taken, one second after 10:00:00
    } cases[] = {
        {"1000003", "more than six digits before the fraction"},
        {"99999999999", "more than six digits before the fraction"},
        {"240000", "hour 24 above 23"},
        {"106000", "minute 60 above 59"},
        {"100061", "second 61 above 60"},
        {"10:00:01", "digits only"},
        {"100001.", "digits only"},
        {"100001", ""},
        {"100001.5", ""},
        {"100001.99999999999999", ""},  // the fraction is dropped, not rounded into the seconds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        WriteText("m.csv", std::string("s.mha,100000\n\ns.mha,") + c.time + "\n");
        const std::vector<std::string> args{"run", "TimePointArr", "--sset", "m.csv", "--answer", "PingSaoNum=0"};
        // An empty problem starts with the terminating zero, which marks a time that is accepted.
        if (*c.problem) {
            ExpectRefused(args,
                          std::string("m.csv:3: time \"") + c.time + "\" is not HHMMSS[.ffffff] (" + c.problem + ")");
            continue;
        }
        // Run puts "run" in front itself, so the first argument is left out here.
        std::vector<std::string> run(args.begin() + 1, args.end());
        EXPECT_EQ(Run(run)["results"][0]["value"], json::parse("[0, 1]"));
    }
    // A leap second, and fewer digits read from the right (0:08:30).
    WriteText("m.csv", "s.mha,235959\ns.mha,235960\ns.mha,0830\n");
    // The values are seconds since the first image: 23:59:59 is 86399, second 60 makes 86400, and
    // 0:08:30 is 510, so the last is 510 - 86399 = -85889. A time past midnight is not moved to
    // the next day.
    EXPECT_EQ(Run({"TimePointArr", "--sset", "m.csv", "--answer", "PingSaoNum=0"})["results"][0]["value"],
              json::parse("[0, 1, -85889]"));
}

TEST_F(KelhostInputsTest, LongNamesAreShortenedInMessages)
{
    // An argument may be at most 128 KiB; a manifest line has no such bound.
    const std::string longName = std::string(100000, 'a') + ".nii";
    // The name is 1 MiB long, which no argument could carry, so this length can reach kelhost only
    // through a file.
    WriteText("long.csv", std::string(1 << 20, 'b') + ".nii,100000\n");
    const std::vector<std::vector<std::string>> commands = {
        {"run", "TDCalculator", "--sset", "long.csv", "--cube", "x.nii"},
        {"run", "TDCalculator", "--sset", longName, "--cube", "x.nii"},
        {"run", "TDCalculator", "--cube", longName},
        {"run", "ArrayCombine", "--array", "@" + longName},
        {"run", "ArrayCombine", "--array", "1," + std::string(100000, '7') + "x"},
    };
    for (const auto& args : commands) {
        const Outcome o = Kelhost(args);
        // The output is cut to 500 bytes in each failure message, or a name that was not shortened
        // would flood the test log.
        EXPECT_EQ(o.status, 2) << o.err.substr(0, 500);
        EXPECT_LT(o.err.size(), 2000u) << o.err.substr(0, 500);
        // A shortened name is followed by its length in bytes, which shows that the text was cut
        // and not merely left out.
        EXPECT_NE(o.err.find(" bytes)"), std::string::npos) << o.err.substr(0, 500);
    }
}

}  // namespace
