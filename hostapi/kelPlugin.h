// The two entry points every plug-in exports with C linkage.
#pragma once

class kelAlgorithm;

#define KEL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

typedef int (*kelGetAlgorithmNum)();
typedef kelAlgorithm* (*kelGetAlgorithmByIndex)(int);
