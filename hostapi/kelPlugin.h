// The two entry points every plug-in exports with C linkage.
#pragma once

class kelAlgorithm;

#define KEL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// GetAlgorithmNum gives how many algorithms the plug-in offers, from 0 to
// kelMaxAlgorithmNum; GetAlgorithmByIndex(i), for each i below that number,
// a new algorithm object with a name (a text that is not empty) and a
// category. A plug-in that throws or answers otherwise is not loaded at all.
typedef int (*kelGetAlgorithmNum)();
typedef kelAlgorithm* (*kelGetAlgorithmByIndex)(int);

constexpr int kelMaxAlgorithmNum = 1000;
