// Writing an 8 MiB cube as .nii.gz: the framework's NIfTI writer on all
// threads and on one, against ITK's writer and against zlib's default level
// on one thread with no file (the compression ITK's writer does). Three cubes
// of the study: a frame (noisy tissue), its PeakImage map and the mask
// (sparse). Rates: voxels per second; the counter "bytes": the size written.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <itkImageFileWriter.h>

#include "algorithms.h"
#include "bench_support.h"
#include "nifti_writer.h"
#include "test/curve_maps_literal.h"

namespace {

using namespace kelbench;

const char* const kCubes[] = {"Frame", "Peak", "Mask"};

const kelImage::Pointer& Cube(int which)
{
    static const kelImage::Pointer peak = [] {
        PeakImage map;
        return curvemaps::LiteralMap(map, TheStudy().frames);
    }();
    if (which == 0) return TheStudy().frames[kSeries / 2];
    return which == 1 ? peak : TheStudy().mask;
}

// A folder of the benchmark's own, removed at exit.
struct Folder {
    std::string path;
    Folder() : path((std::filesystem::temp_directory_path() / "kel_bench_XXXXXX").string())
    {
        if (mkdtemp(&path[0]) == nullptr) std::abort();
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A fresh file name in that folder.
std::string NewFile()
{
    static const Folder folder;
    static std::atomic<int> files{0};
    return folder.path + "/" + std::to_string(files++) + ".nii.gz";
}

// Writes, measures and removes one file each time round.
template <class WriteTo> void WriteFiles(benchmark::State& state, WriteTo write)
{
    double bytes = 0;
    for (auto _ : state) {
        const std::string file = NewFile();
        try {
            write(file);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        struct stat st;
        if (stat(file.c_str(), &st) == 0) bytes = double(st.st_size);
        unlink(file.c_str());
    }
    SetRate(state, double(kFrameVoxels), "voxels");
    state.counters["bytes"] = bytes;
}

void BM_NiftiWrite(benchmark::State& state, int which, unsigned threads)
{
    const kelImage& cube = *Cube(which);
    WriteFiles(state, [&](const std::string& file) { kelNifti::Write(cube, file, threads); });
}

void BM_ItkNiftiWrite(benchmark::State& state, int which)
{
    const kelImage::Pointer cube = Cube(which);
    WriteFiles(state, [&](const std::string& file) {
        auto writer = itk::ImageFileWriter<kelImage>::New();
        writer->SetFileName(file);
        writer->SetInput(cube);
        writer->Update();
    });
}

// The same bytes as one gzip stream at zlib's default level, in memory.
void BM_Zlib6_1Thread(benchmark::State& state, int which)
{
    const kelImage& cube = *Cube(which);
    const kelNifti::Header header = kelNifti::HeaderOf(cube);
    std::vector<unsigned char> in(header.begin(), header.end());
    const auto* voxels = reinterpret_cast<const unsigned char*>(cube.GetBufferPointer());
    in.insert(in.end(), voxels, voxels + kFrameVoxels * sizeof(short));
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        state.SkipWithError("zlib would not start");
        return;
    }
    std::vector<unsigned char> out(deflateBound(&z, static_cast<uLong>(in.size())));
    for (auto _ : state) {
        deflateReset(&z);
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
            state.SkipWithError("zlib did not finish");
            break;
        }
    }
    state.counters["bytes"] = double(z.total_out);
    deflateEnd(&z);
    SetRate(state, double(kFrameVoxels), "voxels");
}

const bool registered = [] {
    for (int which = 0; which < 3; ++which) {
        const std::string cube = kCubes[which];
        auto add = [](const std::string& name, auto run) {
            benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond)->UseRealTime();
        };
        add("BM_NiftiWrite_AllThreads/" + cube, [which](benchmark::State& s) { BM_NiftiWrite(s, which, 0); });
        add("BM_NiftiWrite_1Thread/" + cube, [which](benchmark::State& s) { BM_NiftiWrite(s, which, 1); });
        add("BM_ItkNiftiWrite/" + cube, [which](benchmark::State& s) { BM_ItkNiftiWrite(s, which); });
        add("BM_Zlib6_1Thread/" + cube, [which](benchmark::State& s) { BM_Zlib6_1Thread(s, which); });
    }
    return true;
}();

std::vector<Ratio> WriterRatios()
{
    std::vector<Ratio> ratios;
    for (int which = 0; which < 3; ++which) {
        const std::string cube = kCubes[which], of = std::string(" (") + kCubes[which] + ")";
        const std::string all = "BM_NiftiWrite_AllThreads/" + cube + "/real_time";
        const std::string one = "BM_NiftiWrite_1Thread/" + cube + "/real_time";
        const std::string zlib = "BM_Zlib6_1Thread/" + cube + "/real_time";
        const std::string itk = "BM_ItkNiftiWrite/" + cube + "/real_time";
        // The speed goal is the dense cubes'; a sparse one takes zlib little time anyway.
        const double speed = which == 2 ? 0.0 : 8.0;
        ratios.push_back({all, zlib, "NIfTI writer, all threads / zlib 6, one thread" + of, speed});
        ratios.push_back({all, itk, "NIfTI writer, all threads / ITK's writer" + of, speed});
        ratios.push_back({one, zlib, "NIfTI writer, one thread / zlib 6, one thread" + of, 0.0});
        ratios.push_back({all, zlib, "size: NIfTI writer / zlib 6" + of, 1.25, "bytes", true});
        ratios.push_back({all, itk, "size: NIfTI writer / ITK's writer" + of, 1.25, "bytes", true});
    }
    return ratios;
}

const bool ratios = AddRatios(WriterRatios());

}  // namespace
