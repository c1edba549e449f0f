// The voxel curve maps end to end: kelhost reads the frames, runs the map and
// writes the cube "Peak".
#include "kelhost_fixture.h"

namespace kelhosttest {
namespace {

// The four curves are chosen to part the maps from each other: one has its maximum twice, one
// peaks inside, one falls from the first frame and ends at zero, and one has values large enough
// to overflow a short when summed.
class KelhostMapsTest : public KelhostRunsTest {
protected:
    // Five frames of 2 x 2 x 1 whose voxels hold these curves, with a spacing,
    // an origin and a direction of their own, listed in maps.csv.
    void WriteFrames() const
    {
        const std::vector<std::vector<short>> curves = {
            {0, 0, 3, 9, 9}, {0, 2, 6, 9, 4}, {9, 6, 3, 0, 0}, {20000, 30000, 100, 100, 100}};
        kelImage::DirectionType turned;
        // The matrix starts at zero and gets one entry per row, a quarter turn about the third
        // axis. Its determinant is 1; ITK rejects a direction whose determinant is 0.
        turned.Fill(0.0);
        turned(0, 1) = -1.0;
        turned(1, 0) = 1.0;
        turned(2, 2) = 1.0;
        std::string manifest;
        for (size_t k = 0; k < 5; ++k) {
            std::vector<short> voxels;
            // The curves are stored per voxel but a frame needs one value from each, so this takes
            // column k: frame 0 holds 0, 0, 9, 20000.
            for (const auto& c : curves) voxels.push_back(c[k]);
            kelImage::Pointer frame = kelTestImage({2, 2, 1}, voxels, {0.75, 1.5, 4.0});
            // The first coordinate moves from 10 to 14 over the frames, so the maps must accept
            // frames whose origins differ. The temporary vector lives until the call returns.
            frame->SetOrigin(std::vector<double>{10.0 + double(k), -20.0, 30.5}.data());
            frame->SetDirection(turned);
            const std::string name = "f" + std::to_string(k) + ".mha";
            kelWriteImage(frame, Path(name));
            manifest += name + ",10000" + std::to_string(k) + "\n";
        }
        WriteText("maps.csv", manifest);
    }

    // The run showed the message box itself.
    static bool Shows(const json& r, const std::string& message)
    {
        for (const json& m : r["messages"])
            if (m["text"] == message && m["algorithm"] == r["algorithm"]) return true;
        return false;
    }
};

TEST_F(KelhostMapsTest, EachMapWritesPeakWithTheFirstFramesGridAtTheOrigin)
{
    WriteFrames();
    // The expected values follow from the curves. PeakImage gives the index of the first maximum,
    // 3 for 0, 0, 3, 9, 9. SumImage adds up to and including that frame: 0 + 2 + 6 + 9 = 17, while
    // 20000 + 30000 = 50000 wraps to -15536 in a short. PeakMulTimeImage is maximum times index, 9
    // * 3 = 27. The VarPlot values match the maximum over the last value, cut to an integer: 9 / 4
    // gives 2, and a last value of 0 gives 0.
    const struct {
        const char* algorithm;
        std::vector<short> voxels;
    } cases[] = {
        {"PeakImage", {3, 3, 0, 1}},          {"HalfPeakImage", {2, 1, 0, 0}},
        {"DiffImage", {3, 2, 0, 4}},          {"SumImage", {12, 17, 9, -15536}},
        {"PeakMulTimeImage", {27, 27, 0, 30000}}, {"VarPlot", {1, 2, 0, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm);
        // Every map writes the same file name, so a cube left by the previous case could otherwise
        // pass for this one's.
        fs::remove_all(Path("out"));
        const json r = Run({c.algorithm, "--sset", "maps.csv", "--out", "out"});
        EXPECT_EQ(r["ok"], true) << r;
        ASSERT_EQ(r["results"].size(), 1u) << r;
        const json& peak = r["results"][0];
        EXPECT_EQ(peak["name"], "Peak");
        EXPECT_EQ(peak["type"], "CUBE");
        EXPECT_EQ(peak["file"], "out/Peak.nii.gz");
        EXPECT_EQ(peak["size"], json({2, 2, 1}));
        EXPECT_EQ(peak["spacing"], json({0.75, 1.5, 4}));
        EXPECT_EQ(peak["origin"], json({0, 0, 0}));
        EXPECT_EQ(peak["direction"], json::parse("[[1, 0, 0], [0, 1, 0], [0, 0, 1]]"));
        // VarPlot is the one map here that must not show the box.
        EXPECT_EQ(Shows(r, "Registration Done"), std::string(c.algorithm) != "VarPlot") << r["messages"];
        EXPECT_TRUE(r["errors"].empty()) << r;

        // The grid is checked again in the file itself, since the JSON report alone would not
        // prove what was written.
        kelImage::Pointer written = kelReadImage(Path("out/Peak.nii.gz"));
        const kelImage::RegionType region = written->GetLargestPossibleRegion();
        ASSERT_EQ(region.GetNumberOfPixels(), 4u);
        for (unsigned d = 0; d < 3; ++d) {
            EXPECT_EQ(region.GetIndex(d), 0);
            EXPECT_EQ(region.GetSize(d), d < 2 ? 2u : 1u);
            EXPECT_EQ(written->GetOrigin()[d], 0.0);
        }
        EXPECT_EQ(written->GetSpacing()[0], 0.75);
        EXPECT_EQ(written->GetSpacing()[1], 1.5);
        EXPECT_EQ(written->GetSpacing()[2], 4.0);
        kelImage::DirectionType identity;
        identity.SetIdentity();
        EXPECT_EQ(written->GetDirection(), identity);
        const short* v = written->GetBufferPointer();
        EXPECT_EQ(std::vector<short>(v, v + 4), c.voxels);
    }
}

TEST_F(KelhostMapsTest, AFrameOfAnotherSizeIsAnErrorWithoutTheBoxOrACube)
{
    WriteFrames();
    kelWriteImage(kelTestImage({2, 1, 1}, {1, 2}), Path("small.mha"));
    // The odd frame stands second, between two that fit, so the error must name series 1, counted
    // from 0.
    WriteText("mixed.csv", "f0.mha,100000\nsmall.mha,100001\nf2.mha,100002\n");
    for (const char* algorithm : {"PeakImage", "VarPlot"}) {
        SCOPED_TRACE(algorithm);
        const json r = Run({algorithm, "--sset", "mixed.csv", "--out", "out"}, 1);
        EXPECT_EQ(r["ok"], false);
        EXPECT_TRUE(r["results"].empty()) << r;
        ASSERT_EQ(r["errors"].size(), 1u) << r;
        EXPECT_EQ(r["errors"][0]["algorithm"], algorithm);
        EXPECT_EQ(r["errors"][0]["text"], "series 1 (small.mha): its region 2 x 1 x 1 at (0, 0, 0) differs from the "
                                          "first series' 2 x 2 x 1 at (0, 0, 0)");
        EXPECT_TRUE(r["messages"].empty()) << r;
        EXPECT_FALSE(fs::exists(Path("out/Peak.nii.gz")));
    }
}

}  // namespace
}  // namespace kelhosttest
