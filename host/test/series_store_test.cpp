// The series store's reading ahead: frames of a checked series set read on
// worker threads while a run asks for them in order, handed over as the
// images a plain read gives, failures kept until their frame is asked for,
// within the bound, and nothing left behind by a run that stops halfway.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <itkImageFileWriter.h>

#include "kelhost_fixture.h"

namespace {

using namespace kelhosttest;

constexpr int kX = 8, kY = 6, kZ = 5;
constexpr uint64_t kFrameBytes = kX * kY * kZ * sizeof(short);

kelKeeper<kelCube> Ask(const kelSeriesSet& set, size_t k)
{
    return kelSeriesManager::GetInstance()->GetCube(kelWatcher<kelSeries>(set[k]));
}

std::string Problem(const kelSeriesSet& set, size_t k)
{
    return kelSeriesManager::GetInstance()->GetProblem(kelWatcher<kelSeries>(set[k]));
}

std::vector<short> Voxels(const kelImage* image)
{
    const short* p = image->GetBufferPointer();
    return std::vector<short>(p, p + image->GetBufferedRegion().GetNumberOfPixels());
}

void ExpectSameImage(const kelImage* got, const kelImage* want)
{
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->GetLargestPossibleRegion(), want->GetLargestPossibleRegion());
    EXPECT_EQ(got->GetBufferedRegion(), want->GetBufferedRegion());
    EXPECT_EQ(got->GetSpacing(), want->GetSpacing());
    EXPECT_EQ(got->GetOrigin(), want->GetOrigin());
    EXPECT_EQ(got->GetDirection(), want->GetDirection());
    EXPECT_EQ(Voxels(got), Voxels(want));
}

// Waits (a few seconds at most) until `done` holds; whether it did.
bool Eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

class SeriesStoreTest : public KelhostRunsTest {
protected:
    void TearDown() override
    {
        kelHost::SetReadAheadBound(kelReadAheadBound);
        KelhostRunsTest::TearDown();
    }

    // Frames EXT/f0.EXT, EXT/f1.EXT, ... of their own voxels and spacing
    // (a folder for each extension: the NIfTI library would read f0.nii for
    // an f0.nii.gz beside it); with `typed`, frame 3 holds unsigned 16-bit
    // voxels (read, converted, by the check).
    std::vector<std::string> WriteFrames(int n, const std::string& ext, bool typed = false) const
    {
        std::vector<std::string> files;
        fs::create_directories(Path(ext.substr(1)));
        for (int k = 0; k < n; ++k) {
            files.push_back(Path(ext.substr(1) + "/f" + std::to_string(k) + ext));
            std::vector<short> values(kX * kY * kZ);
            for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<short>(1000 * k + i);
            const kelImage::Pointer image = kelTestImage({kX, kY, kZ}, values, {1, 1, 0.5 + k});
            if (typed && k == 3) {
                using U16 = itk::Image<unsigned short, 3>;
                auto u16 = U16::New();
                u16->SetRegions(image->GetLargestPossibleRegion());
                u16->SetSpacing(image->GetSpacing());
                u16->Allocate();
                unsigned short* stored = u16->GetBufferPointer();
                for (size_t i = 0; i < values.size(); ++i) stored[i] = static_cast<unsigned short>(values[i]);
                auto writer = itk::ImageFileWriter<U16>::New();
                writer->SetFileName(files.back());
                writer->SetInput(u16);
                writer->Update();
            } else {
                kelWriteImage(image, files.back());
            }
        }
        return files;
    }

    // A series set of the files, checked as a manifest is.
    static kelSeriesSet Checked(const std::vector<std::string>& files)
    {
        kelSeriesSet set;
        for (const std::string& file : files) set.push_back(kelHost::MakeSeries(file, kelTime("100000")));
        for (const kelImageCheck& check : kelHost::CheckSeries(set)) EXPECT_TRUE(check.ok) << check.why;
        return set;
    }
};

TEST_F(SeriesStoreTest, ReadAheadHandsOverTheImagesOfAPlainReadWhateverTheOrderOfAsking)
{
    struct Walk {
        std::string name;
        std::vector<size_t> order;
        size_t held;  // cubes the walk keeps at once (the last ones asked)
        int reads;    // files read: once a frame, and again for a pass after its release; 0: at least once
    };
    const size_t n = 12;
    std::vector<size_t> inOrder(n), shuffled(n);
    for (size_t k = 0; k < n; ++k) inOrder[k] = k;
    shuffled = inOrder;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    std::vector<size_t> reversed(inOrder.rbegin(), inOrder.rend()), strided, twice = inOrder;
    for (size_t k = 0; k < n; k += 2) strided.push_back(k);
    for (size_t k = 1; k < n; k += 2) strided.push_back(k);
    twice.insert(twice.end(), inOrder.begin(), inOrder.end());
    const int once = static_cast<int>(n);
    const Walk walks[] = {
        {"in order, one at a time", inOrder, 1, once},
        {"in order, three at a time", inOrder, 3, once},
        {"in order twice", twice, 1, 2 * once},
        {"in order twice, all held", twice, 2 * n, once},
        {"reversed", reversed, 1, once},
        {"every other, then the rest", strided, 1, once},
        {"shuffled", shuffled, 2, 0},  // may read ahead a frame it had asked for
    };
    for (const std::string ext : {".nii", ".nii.gz"}) {
        const std::vector<std::string> files = WriteFrames(static_cast<int>(n), ext, true);
        std::vector<kelImage::Pointer> plain;
        for (const std::string& file : files) plain.push_back(kelReadImage(file));
        for (const uint64_t bound : {kelReadAheadBound, 4 * kFrameBytes}) {
            kelHost::SetReadAheadBound(bound);
            for (const Walk& walk : walks) {
                SCOPED_TRACE(ext + ", bound " + std::to_string(bound) + ", " + walk.name);
                const int before = kelHost::ReadsDone();
                {
                    const kelSeriesSet set = Checked(files);
                    std::vector<kelKeeper<kelCube>> kept;
                    for (size_t k : walk.order) {
                        if (kept.size() == walk.held) kept.erase(kept.begin());
                        kept.push_back(Ask(set, k));
                        ExpectSameImage(kept.back()->obj, plain[k]);
                        EXPECT_EQ(Problem(set, k), "");
                        EXPECT_LE(kelHost::ReadAheadHeld(), std::max(bound, kFrameBytes));
                    }
                    // Every frame asked for: nothing is left read ahead (nor
                    // being read), so the count of reads is final.
                    const int reads = kelHost::ReadsDone() - before;
                    if (walk.reads == 0) {
                        EXPECT_GE(reads, once);
                    } else {
                        EXPECT_EQ(kelHost::ReadAheadHeld(), 0u);
                        EXPECT_EQ(reads, walk.reads);
                    }
                }
                EXPECT_TRUE(Eventually([] { return kelHost::ReadAheadHeld() == 0; }));
            }
        }
    }
}

TEST_F(SeriesStoreTest, AFrameThatFailsAheadSaysWhyOnlyWhenItIsAskedFor)
{
    struct Case {
        std::string ext;
        uint64_t bound;  // the check keeps compressed frames within it
    };
    for (const Case& c : {Case{".nii", kelReadAheadBound}, Case{".nii.gz", 2 * kFrameBytes}}) {
        SCOPED_TRACE(c.ext);
        kelHost::SetReadAheadBound(c.bound);
        const std::vector<std::string> files = WriteFrames(10, c.ext);
        const kelSeriesSet set = Checked(files);
        // Cut and removed after the check; the texts a plain read gives now.
        fs::resize_file(files[5], fs::file_size(files[5]) - 100);
        fs::remove(files[7]);
        std::string why5, why7;
        try {
            kelReadImage(files[5]);
        } catch (const std::runtime_error& e) {
            why5 = e.what();
        }
        try {
            kelReadImage(files[7]);
        } catch (const std::runtime_error& e) {
            why7 = e.what();
        }
        ASSERT_NE(why5, "");
        EXPECT_EQ(why7, files[7] + ": cannot be opened (No such file or directory)");

        for (size_t k = 0; k < files.size(); ++k) {
            EXPECT_EQ(Problem(set, k), "") << k;  // nothing is told before the frame is asked for
            const kelKeeper<kelCube> cube = Ask(set, k);
            if (k == 5 || k == 7) {
                EXPECT_FALSE(cube->obj) << k;
                EXPECT_EQ(Problem(set, k), k == 5 ? why5 : why7);
            } else {
                EXPECT_TRUE(cube->obj) << k;
                EXPECT_EQ(Problem(set, k), "") << k;
            }
        }
    }
}

TEST_F(SeriesStoreTest, WhatIsHeldAheadStaysWithinTheBound)
{
    // The check keeps the compressed frames it read while they fit, the first first.
    const std::vector<std::string> packed = WriteFrames(10, ".nii.gz");
    kelHost::SetReadAheadBound(3 * kFrameBytes);
    {
        const kelSeriesSet set = Checked(packed);
        EXPECT_EQ(kelHost::ReadAheadHeld(), 3 * kFrameBytes);
        for (const std::string& file : packed) fs::remove(file);
        for (size_t k = 0; k < 4; ++k) EXPECT_EQ(static_cast<bool>(Ask(set, k)->obj), k < 3) << k;
    }
    EXPECT_TRUE(Eventually([] { return kelHost::ReadAheadHeld() == 0; }));  // a read in flight ends

    // Read ahead of a run, frame by frame.
    const std::vector<std::string> files = WriteFrames(16, ".nii");
    for (const uint64_t bound : {5 * kFrameBytes / 2, uint64_t(1)}) {
        SCOPED_TRACE(bound);
        kelHost::SetReadAheadBound(bound);
        const uint64_t most = std::max(bound / kFrameBytes, uint64_t(1)) * kFrameBytes;  // at least one frame
        const kelSeriesSet set = Checked(files);
        const int before = kelHost::ReadsDone();
        for (size_t k = 0; k < files.size(); ++k) {
            const kelKeeper<kelCube> cube = Ask(set, k);
            ASSERT_TRUE(cube->obj) << k;
            for (int look = 0; look < 20; ++look) {
                EXPECT_LE(kelHost::ReadAheadHeld(), most) << k;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (k >= 1 && k + 1 < files.size()) {  // asked in order: the next ones are read ahead
                const uint64_t ahead = std::min(most, (files.size() - 1 - k) * kFrameBytes);
                EXPECT_TRUE(Eventually([&] { return kelHost::ReadAheadHeld() == ahead; })) << k;
            }
        }
        EXPECT_EQ(kelHost::ReadsDone() - before, static_cast<int>(files.size()));
    }
}

TEST_F(SeriesStoreTest, ARunThatStopsHalfwayLeavesNothingBehind)
{
    const std::vector<std::string> files = WriteFrames(24, ".nii.gz");
    kelHost::SetReadAheadBound(6 * kFrameBytes);
    {
        const kelSeriesSet set = Checked(files);
        for (size_t k = 0; k < 8; ++k) ASSERT_TRUE(Ask(set, k)->obj);
    }  // the set goes with frames queued, in flight and read
    EXPECT_TRUE(Eventually([] { return kelHost::ReadAheadHeld() == 0; }));
    const kelSeriesSet again = Checked(files);
    for (size_t k = 0; k < files.size(); ++k) EXPECT_TRUE(Ask(again, k)->obj) << k;

    // kelhost ends as soon as the run stops, whatever is being read ahead.
    std::string manifest;
    for (int k = 0; k < 30; ++k) {
        const std::string file = "s" + std::to_string(k) + ".nii";
        kelWriteImage(kelTestImage({k == 10 ? 3 : 4, 4, 4}, {static_cast<short>(k), 1, 2}), Path(file));
        manifest += file + ",1000" + (k < 10 ? "0" : "") + std::to_string(k) + "\n";
    }
    WriteText("m.csv", manifest);
    kelWriteImage(kelTestImage({4, 4, 4}, {1}), Path("mask.nii"));
    const json r = Run({"KMeansImage", "--sset", "m.csv", "--cube", "mask.nii"}, 1);
    ASSERT_EQ(r["errors"].size(), 1u) << r;
    EXPECT_EQ(r["errors"][0]["text"], "series 10 (s10.nii) holds 48 voxels, fewer than the mask's region 64");
}

}  // namespace
