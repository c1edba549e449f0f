// Parameter prompts. The format names labelled fields ("Radius:%d",
// "PixelSize:%f,%f,%f\nT1:%d;T2:%d"): one int* per %d and one float* per %f,
// holding the defaults on entry and the values to use on return.
#pragma once

#include <vector>

class kelUtil {
public:
    static void scanf(const char* format, ...);
    // The same for an editable list of floats under one label ("Time:").
    static void scanf(const char* label, std::vector<float>& values);
};
