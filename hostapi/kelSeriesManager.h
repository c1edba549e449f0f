// The series store.
#pragma once

#include <string>

#include "kelPayload.h"

class kelSeriesManager {
public:
    static kelSeriesManager* GetInstance();
    // The series' cube. A file-backed series is read on the first call and
    // released with the last keeper of its cube; a series whose image cannot
    // be had gives a cube without an image.
    kelKeeper<kelCube> GetCube(kelWatcher<kelSeries> series);

    // Store side.
    static kelKeeper<kelSeries> MakeSeries(kelImage::Pointer image, const kelTime& time);
    static kelKeeper<kelSeries> MakeSeries(const std::string& file, const kelTime& time);
    int ReadsDone() const { return reads; }

private:
    int reads = 0;
};
