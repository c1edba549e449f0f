// The time-density algorithms come from their own plug-in, as in the host.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "kelTestHost.h"

inline void LoadTimeDensity()
{
    kelHostRegistry& registry = kelHostRegistry::Shared();
    if (registry.GetAlgorithmByName(QString("TDCalculator")) != nullptr) return;
    std::string why;
    ASSERT_TRUE(registry.LoadPlugin(std::string(KEL_PLUGIN_DIR) + "/Densimod.so", &why)) << why;
}

// Loaded before any test makes the application object: a plug-in loaded
// after it changes the order of the clean-up at exit, and the leak checker
// then reports Qt's screen objects.
class TimeDensityPlugin : public ::testing::Environment {
public:
    void SetUp() override { LoadTimeDensity(); }
};
inline const auto* const kTimeDensityPlugin = ::testing::AddGlobalTestEnvironment(new TimeDensityPlugin);
