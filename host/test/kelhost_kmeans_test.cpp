// KMeansImage end to end: kelhost runs it on files and writes the label cube.
#include <cstdlib>

#include "kelhost_fixture.h"

namespace kelhosttest {

TEST_F(KelhostRunsTest, KMeansWritesTheLabelCube)
{
    // Each inner list is one series, so a voxel's curve reads down the columns: voxel 0 has (1,
    // 0), voxel 2 has (0, 1) and voxel 3 has (1, 1).
    WriteSeries("two.csv", {{1, 7, 0, 1, 9}, {0, 7, 1, 1, 9}}, {5, 1, 1});
    // Voxels 0, 2 and 3 are kept, just enough for three clusters. The origin set below is not
    // zero, so the result's [0, 0, 0] proves that the spacing is carried over but the origin is
    // not.
    kelImage::Pointer mask = kelTestImage({5, 1, 1}, {1, 0, 1, 1, 0}, {0.5, 2, 3});
    const double origin[] = {4, -5, 6};
    mask->SetOrigin(origin);
    kelWriteImage(mask, Path("mask.nii.gz"));

    const json r = Run({"KMeansImage", "--sset", "two.csv", "--cube", "mask.nii.gz", "--out", "out"});
    ASSERT_EQ(r["results"].size(), 1u) << r;
    const json& ret = r["results"][0];
    EXPECT_EQ(ret["name"], "ret");
    EXPECT_EQ(ret["type"], "CUBE");
    EXPECT_EQ(ret["size"], json::parse("[5, 1, 1]"));
    EXPECT_EQ(ret["spacing"], json::parse("[0.5, 2, 3]"));
    EXPECT_EQ(ret["origin"], json::parse("[0, 0, 0]"));
    EXPECT_TRUE(r["errors"].empty());

    const kelImage::Pointer labels = kelReadImage(Path(ret["file"].get<std::string>()));
    const short* v = labels->GetBufferPointer();
    // Each kept voxel ends in a cluster of its own, labelled 0, 200 and 400; the two voxels
    // outside the mask get -200.
    EXPECT_EQ(std::vector<short>(v, v + 5), (std::vector<short>{0, -200, 200, 400, -200}));
}

TEST_F(KelhostRunsTest, KMeansPostsWhyItCannotClusterAndGivesNoResult)
{
    const std::vector<int> four{4, 1, 1};
    WriteText("none.csv", "# no series\n");
    WriteSeries("small.csv", {{1, 2, 3}}, {3, 1, 1});
    // Voxel 3 has the curve (0, 0). As three.nii.gz drops voxel 2, it is the third voxel kept and
    // becomes the seed of cluster 3.
    WriteSeries("seed.csv", {{1, 0, 7, 0}, {0, 1, 7, 0}}, four);
    WriteSeries("equal.csv", {{1}, {0}}, four);
    // Only voxel 1 has a curve of zeros and no value is negative, so a zero mean means that
    // cluster 3 was left with that voxel alone.
    WriteSeries("zeros.csv", {{1, 0, 0, 0, 1}, {0, 0, 1, 1, 0}}, {5, 1, 1});
    kelWriteImage(kelTestImage(four, {1}), Path("all.nii.gz"));
    // Both 1 and 5 count as inside, since the test is for values above 0.
    kelWriteImage(kelTestImage(four, {1, 0, 0, 5}), Path("two.nii.gz"));
    kelWriteImage(kelTestImage(four, {1, 1, 0, 1}), Path("three.nii.gz"));
    kelWriteImage(kelTestImage({5, 1, 1}, {1}), Path("five.nii.gz"));

    struct Case {
        const char* sset;
        const char* mask;
        std::string begins, holds;  // the error begins with one and holds the other
    };
    const Case cases[] = {
        {"none.csv", "all.nii.gz", "the series set holds no series", ""},
        {"equal.csv", "two.nii.gz", "the mask has 2 voxels above 0; three clusters need at least 3", ""},
        {"small.csv", "all.nii.gz", "series 0 (", "small.csv0.nii.gz) holds 3 voxels, fewer than the mask's region 4"},
        {"seed.csv", "three.nii.gz",
         "the seed of cluster 3, voxel (3, 0, 0), has a curve of zeros only: no distance to it is defined", ""},
        {"equal.csv", "all.nii.gz", "cluster 2 holds no voxel after iteration 1: its mean is undefined", ""},
        {"zeros.csv", "five.nii.gz",
         "the mean curve of cluster 3 is all zeros after iteration 1: no distance to it is defined", ""},
    };
    for (const Case& c : cases) {
        const json r = Run({"KMeansImage", "--sset", c.sset, "--cube", c.mask}, 1);
        EXPECT_TRUE(r["results"].empty()) << r;
        ASSERT_EQ(r["errors"].size(), 1u) << r;
        EXPECT_EQ(r["errors"][0]["algorithm"], "KMeansImage");
        const std::string error = r["errors"][0]["text"];
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix check.
        EXPECT_EQ(error.rfind(c.begins, 0), 0u) << error;
        // An empty string is found in any text, so cases without a second part pass here.
        EXPECT_NE(error.find(c.holds), std::string::npos) << error;
    }
}

}  // namespace kelhosttest
