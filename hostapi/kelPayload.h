// Payload classes of kelVariable and the series the series store keeps.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <itkImage.h>

#include "kelHandle.h"
#include "kelValues.h"

using kelImage = itk::Image<short, 3>;

class kelArray {
public:
    int size() const { return static_cast<int>(values.size()); }
    float& operator[](int i) { return values[static_cast<size_t>(i)]; }
    std::vector<float>& operator()() { return values; }

private:
    std::vector<float> values;
};

class kelMatrix {
public:
    // A row returned here stays valid while more rows are appended.
    kelArray& addrow()
    {
        rows.emplace_back();
        return rows.back();
    }
    void addrow(int n)
    {
        for (int i = 0; i < n; ++i) rows.emplace_back();
    }
    int rowcount() const { return static_cast<int>(rows.size()); }
    kelArray& operator[](int row) { return rows[static_cast<size_t>(row)]; }

private:
    std::deque<kelArray> rows;
};

class kelNumber {
public:
    float& operator()() { return value; }

private:
    float value = 0.0f;
};

class kelCube {
public:
    void SetObj(kelImage::Pointer image) { obj = image; }

    kelImage::Pointer obj;
};

// The record the series store keeps for a series.
struct kelSeriesInfo {
    kelTime time;
    std::string source;  // where the image comes from ("memory" or the file), for messages
};

// One series; only the series store makes them.
class kelSeries {
public:
    kelKeeper<kelSeriesInfo> info;

    kelSeries(const kelSeries&) = delete;
    kelSeries& operator=(const kelSeries&) = delete;

protected:
    kelSeries() = default;
    ~kelSeries() = default;
};

using kelSeriesSet = std::vector<kelKeeper<kelSeries>>;
