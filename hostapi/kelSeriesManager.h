// The series store.
#pragma once

#include <string>

#include "kelPayload.h"

class kelSeriesManager {
public:
    static kelSeriesManager* GetInstance();
    // The series' cube. A file-backed series is read on the first call and
    // released with the last keeper of its cube; a series whose image cannot
    // be had gives a cube without an image. (The host may have read the file
    // ahead of the call: the image, or the failure, is the same.)
    kelKeeper<kelCube> GetCube(kelWatcher<kelSeries> series);
    // Why the series' last GetCube gave a cube without an image: the file and
    // the reason it could not be read. Empty when it had one, or when the
    // series never had an image to read.
    std::string GetProblem(kelWatcher<kelSeries> series);

    kelSeriesManager(const kelSeriesManager&) = delete;
    kelSeriesManager& operator=(const kelSeriesManager&) = delete;

protected:
    kelSeriesManager() = default;
    ~kelSeriesManager() = default;
};
