// The series store: series of an in-memory image or of a file read on demand.
#include "kelHost.h"

namespace {

int& Reads()
{
    static int reads = 0;
    return reads;
}

kelKeeper<kelSeries> NewSeries(const kelTime& time, const std::string& source, kelStoredSeries*& stored)
{
    stored = new kelStoredSeries;
    auto series = kelKeeper<kelSeries>::Hold(stored);
    series->info = kelKeeper<kelSeriesInfo>::Hold(new kelSeriesInfo{time, source});
    return series;
}

}  // namespace

kelSeriesManager* kelSeriesManager::GetInstance()
{
    struct Store : kelSeriesManager {};
    static Store store;
    return &store;
}

kelKeeper<kelCube> kelSeriesManager::GetCube(kelWatcher<kelSeries> watcher)
{
    auto* series = static_cast<kelStoredSeries*>(watcher.Get());
    if (series == nullptr) return kelKeeper<kelCube>::Hold(new kelCube);

    if (series->image) {
        auto cube = kelKeeper<kelCube>::Hold(new kelCube);
        cube->SetObj(series->image);
        return cube;
    }
    if (series->loaded && series->loaded->Alive()) return series->loaded->Lock();

    auto cube = kelKeeper<kelCube>::Hold(new kelCube);
    series->problem.clear();
    if (!series->file.empty()) {
        try {
            cube->SetObj(kelReadImage(series->file));
            ++Reads();
        } catch (const std::exception& e) {
            series->problem = e.what();  // names the file
        }
    }
    series->loaded.reset(new kelWatcher<kelCube>(cube));
    return cube;
}

std::string kelSeriesManager::GetProblem(kelWatcher<kelSeries> watcher)
{
    auto* series = static_cast<kelStoredSeries*>(watcher.Get());
    if (series == nullptr) return "the series is gone";
    return series->image ? std::string() : series->problem;
}

namespace kelHost {

kelKeeper<kelSeries> MakeSeries(kelImage::Pointer image, const kelTime& time)
{
    kelStoredSeries* stored = nullptr;
    auto series = NewSeries(time, "memory", stored);
    stored->image = image;
    return series;
}

kelKeeper<kelSeries> MakeSeries(const std::string& file, const kelTime& time)
{
    kelStoredSeries* stored = nullptr;
    auto series = NewSeries(time, file, stored);
    stored->file = file;
    return series;
}

kelStoredSeries& Stored(const kelKeeper<kelSeries>& series) { return *static_cast<kelStoredSeries*>(series.Get()); }

int ReadsDone() { return Reads(); }

}  // namespace kelHost
