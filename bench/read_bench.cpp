// The study's frames read from files as a run that takes one series at a
// time reads them (the manifest's check, then every series in order, each
// released before the next): through the series store, reading ahead, and
// one frame after another through ITK's reader, on .nii and .nii.gz frames.
// Rates are voxels per second.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>

#include "bench_support.h"
#include "kelHost.h"
#include "kelSeriesManager.h"

namespace {

using namespace kelbench;
namespace fs = std::filesystem;

constexpr double kVoxels = double(kFrameVoxels) * kSeries;

// The study's frames written once as f000.EXT ..., removed at exit.
class Files {
public:
    static const std::vector<std::string>& Of(const std::string& ext)
    {
        static Files files;
        return ext == ".nii" ? files.plain : files.packed;
    }

    ~Files() { fs::remove_all(folder); }

private:
    Files()
    {
        char pattern[] = "/tmp/kelbench-read-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        folder = pattern;
        // Apart: named f.nii.gz, the NIfTI library reads the voxels of an
        // f.nii beside it.
        fs::create_directory(folder + "/nii");
        fs::create_directory(folder + "/gz");
        for (int k = 0; k < kSeries; ++k) {
            const std::string name = "/f" + std::to_string(k);
            plain.push_back(folder + "/nii" + name + ".nii");
            packed.push_back(folder + "/gz" + name + ".nii.gz");
            for (const std::string& file : {plain.back(), packed.back()}) {
                auto writer = itk::ImageFileWriter<kelImage>::New();
                writer->SetFileName(file);
                writer->SetInput(TheStudy().frames[static_cast<size_t>(k)]);
                writer->Update();
            }
        }
    }

    std::string folder;
    std::vector<std::string> plain, packed;
};

void StoreRead(benchmark::State& state, const std::string& ext)
{
    const std::vector<std::string>& files = Files::Of(ext);
    kelSeriesManager* store = kelSeriesManager::GetInstance();
    for (auto _ : state) {
        kelSeriesSet set;
        for (const std::string& file : files) set.push_back(kelHost::MakeSeries(file, kelTime(10, 0, 0)));
        for (const kelImageCheck& check : kelHost::CheckSeries(set))
            if (!check.ok) {
                state.SkipWithError(check.why.c_str());
                return;
            }
        for (const auto& series : set) {
            const kelKeeper<kelCube> cube = store->GetCube(kelWatcher<kelSeries>(series));
            if (!cube->obj) {
                state.SkipWithError(store->GetProblem(kelWatcher<kelSeries>(series)).c_str());
                return;
            }
            short first = cube->obj->GetBufferPointer()[0];
            benchmark::DoNotOptimize(first);
        }
    }
    SetRate(state, kVoxels, "voxels");
}

void ItkRead(benchmark::State& state, const std::string& ext)
{
    const std::vector<std::string>& files = Files::Of(ext);
    for (auto _ : state) {
        for (const std::string& file : files) {
            auto reader = itk::ImageFileReader<kelImage>::New();
            reader->SetFileName(file);
            reader->Update();
            short first = reader->GetOutput()->GetBufferPointer()[0];
            benchmark::DoNotOptimize(first);
        }
    }
    SetRate(state, kVoxels, "voxels");
}

void BM_StoreReadNii(benchmark::State& state) { StoreRead(state, ".nii"); }
void BM_StoreReadNiiGz(benchmark::State& state) { StoreRead(state, ".nii.gz"); }
void BM_ItkReadNii(benchmark::State& state) { ItkRead(state, ".nii"); }
void BM_ItkReadNiiGz(benchmark::State& state) { ItkRead(state, ".nii.gz"); }

BENCHMARK(BM_StoreReadNii)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreReadNiiGz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ItkReadNii)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ItkReadNiiGz)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool ratios = AddRatios({
    {"BM_StoreReadNiiGz/real_time", "BM_StoreReadNii/real_time", "series read by the store: .nii.gz / .nii", 0.5},
    {"BM_StoreReadNii/real_time", "BM_ItkReadNii/real_time", "series read by the store / ITK's reader, .nii", 1.0},
    {"BM_StoreReadNiiGz/real_time", "BM_ItkReadNiiGz/real_time", "series read by the store / ITK's reader, .nii.gz",
     3.0},
});

}  // namespace
