// The histogram and curve runs through kelhost, as a process on files.
#include <cmath>
#include <string>
#include <vector>

#include "kelhost_fixture.h"

using namespace kelhosttest;

namespace {

// Copies the voxels out, x running fastest. The callers pass a temporary image, whose buffer may
// go with it, so a bare pointer would not do.
std::vector<short> Voxels(const kelImage::Pointer& image)
{
    const short* p = image->GetBufferPointer();
    return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
}

}  // namespace

TEST_F(KelhostRunsTest, OtsuClassesWrittenAsImages)
{
    // Masked values 0..4 give the thresholds 0 and 2; the last two voxels are outside the mask.
    kelWriteImage(kelTestImage({7, 1, 1}, {0, 1, 2, 3, 4, 9, 3}), Path("image.nii.gz"));
    // Both 0 and -3 count as outside, since a voxel is inside where the mask is above 0.
    kelWriteImage(kelTestImage({7, 1, 1}, {1, 1, 1, 1, 1, 0, -3}), Path("mask.nii.gz"));
    const json r = Run({"OtsuMultiSeg", "--cube", "image.nii.gz", "--cube", "mask.nii.gz", "--out", "out"});
    ASSERT_EQ(r["results"].size(), 4u) << r;
    EXPECT_EQ(r["results"][0]["name"], "tre");
    EXPECT_EQ(r["results"][0]["value"], json::parse("[0, 2]"));

    // A class takes its lower threshold and leaves out its upper one. With 0 and 2, ret1 holds
    // values below 0 and is empty, ret2 holds 0 and 1, ret3 holds 2, 3 and 4. Voxels outside the
    // mask are -400 in all three images, even the last one, whose value 3 would fit ret3.
    const std::vector<std::vector<short>> expected = {
        {-400, -400, -400, -400, -400, -400, -400},
        {400, 400, -400, -400, -400, -400, -400},
        {-400, -400, 400, 400, 400, -400, -400},
    };
    for (int c = 0; c < 3; ++c) {
        // Result 0 is the threshold list, so class c is found at c + 1.
        const json& entry = r["results"][size_t(c) + 1];
        EXPECT_EQ(entry["name"], "ret" + std::to_string(c + 1));
        EXPECT_EQ(entry["type"], "CUBE");
        EXPECT_EQ(entry["size"], json::parse("[7, 1, 1]"));
        const std::string file = entry["file"].get<std::string>();
        EXPECT_EQ(file, "out/ret" + std::to_string(c + 1) + ".nii.gz");
        EXPECT_EQ(Voxels(kelReadImage(Path(file))), expected[size_t(c)]) << file;
    }

    const json histogram = Run({"MaskHistogram", "--cube", "image.nii.gz", "--cube", "mask.nii.gz"});
    // The second row adds up to 5, the number of voxels inside the mask.
    EXPECT_EQ(histogram["results"][0]["value"], json::parse("[[0, 0, 1, 2, 3], [1, 0, 1, 1, 2]]"));

    kelWriteImage(kelTestImage({7, 1, 1}, {0, -1}), Path("outside.nii.gz"));
    const json refused = Run({"OtsuMultiSeg", "--cube", "image.nii.gz", "--cube", "outside.nii.gz"}, 1);
    EXPECT_EQ(refused["results"].size(), 0u);
    // The nested run says why; the outer run says what it lacks.
    EXPECT_EQ(refused["errors"], json::parse(R"json([
        {"algorithm": "MaskHistogram", "text": "no voxel of the image lies inside the mask (no mask value above 0)"},
        {"algorithm": "OtsuMultiSeg", "text": "no histogram of the masked voxels"}])json"));
}

TEST_F(KelhostRunsTest, SmoothedCurveAndItsNegativeZeros)
{
    const json r = Run({"CurveSmooth", "--array", "1,2,3,4", "--answer", "Radius=2"});
    ASSERT_EQ(r["results"].size(), 1u) << r;
    EXPECT_EQ(r["results"][0]["name"], "Smed");
    // The window is 5 wide and repeats the end values past the edges: the first mean is
    // (1+1+1+2+3)/5 = 1.6, the last (2+3+4+4+4)/5 = 3.4.
    EXPECT_EQ(r["results"][0]["value"].get<std::vector<float>>(), (std::vector<float>{1.6f, 2.2f, 2.8f, 3.4000001f}));
    EXPECT_EQ(r["prompts"], json::parse(R"([{"algorithm": "CurveSmooth", "format": "Radius:%d", "values": [2],
                                             "fields": [{"label": "Radius", "values": [2], "answered": true}]}])"));

    // A negative zero keeps its sign for readers that take -0 for the integer 0.
    const Outcome o = Kelhost({"run", "CurveSmooth", "--array", "1,2", "--answer", "Radius=-1", "--json"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The raw text is searched because -0.0 equals 0.0 once parsed, so comparing values would not
    // notice a lost sign.
    EXPECT_NE(o.out.find("[-0.0,-0.0]"), std::string::npos) << o.out;
    const json zeros = Json(o)["results"][0]["value"];
    ASSERT_EQ(zeros.size(), 2u);
    EXPECT_TRUE(zeros[0].is_number_float());
    EXPECT_TRUE(std::signbit(zeros[0].get<double>()));

    const json diff = Run({"CurveDiff", "--array", "1,4,9"});
    // The first value has no predecessor and gives 0, which keeps the length; then 4 - 1 = 3 and 9
    // - 4 = 5.
    EXPECT_EQ(diff["results"][0]["value"], json::parse("[0, 3, 5]"));

    // The limits of the window arithmetic are named.
    const json refused = Run({"CurveSmooth", "--array", "1,2", "--answer", "Radius=1073741824"}, 1);
    // A window of 2 * radius + 1 has to fit a 32-bit int: radius 1073741823 gives 2147483647, the
    // largest one, and the next radius overflows.
    EXPECT_EQ(refused["errors"], json::parse(R"([{"algorithm": "CurveSmooth",
                                                  "text": "the radius 1073741824 lies outside -1073741824 to 1073741823"}])"));
}

TEST_F(KelhostRunsTest, PlaneProfile)
{
    // With x running fastest, row y = 0 holds 10, 10 and row y = 1 holds 11, 11. The profile has
    // one entry per y, and it is not a sum over the plane.
    kelWriteImage(kelTestImage({2, 2, 2}, {10, 10, 11, 11}), Path("image.nii.gz"));
    kelWriteImage(kelTestImage({2, 2, 2}, {1}), Path("mask.nii.gz"));
    const json r = Run({"YAxisDensityCurve", "--cube", "image.nii.gz", "--cube", "mask.nii.gz"});
    ASSERT_EQ(r["results"].size(), 1u) << r;
    EXPECT_EQ(r["results"][0]["name"], "arr");
    EXPECT_EQ(r["results"][0]["value"], json::parse("[10, 11]"));
}
