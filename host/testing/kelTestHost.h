// Test support: a fresh host for every test, a scripted prompt handler and
// small image builders.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelAlgorithm.h"
#include "kelHost.h"
#include "kelSeriesManager.h"

// An image of the given size whose voxels, X fastest, are `values`
// (repeated when shorter; zeros when empty).
kelImage::Pointer kelTestImage(const std::vector<int>& size, const std::vector<short>& values,
                               const std::vector<double>& spacing = {1.0, 1.0, 1.0});

// A series set variable of in-memory images with times "HHMMSS".
kelVariable kelTestSeriesSet(const std::vector<kelImage::Pointer>& images, const std::vector<std::string>& times);

// Empty variables of the kinds named by letters: S series set, A float array,
// C cube, M matrix, N number (for input checks).
std::vector<kelVariable> kelTestInputs(const std::string& kinds);

// Makes sure a QApplication exists (offscreen) for tests that need widgets.
void kelEnsureApplication();

class kelHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Answer every field with this label (also list prompts).
    void Answer(const std::string& label, const std::vector<double>& values) { answers[label] = values; }

    kelHostStack& Stack() { return kelHostStack::Shared(); }
    std::vector<kelHost::PostedError>& Errors() { return kelHost::Errors(); }
    std::vector<kelPrompt>& Prompts() { return kelHost::Prompts(); }
    std::vector<std::string> ErrorTexts() const;

    // Runs through the host's runner; outputs in push order.
    bool Start(kelAlgorithm* algorithm, std::vector<kelVariable> inputs, std::vector<kelVariable>& outputs);

    // The float array of a result variable.
    static std::vector<float> Floats(kelVariable& v);

    std::map<std::string, std::vector<double>> answers;
};
