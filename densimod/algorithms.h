// The time-density algorithms as the host sees them.
#pragma once

#include <vector>

#include "kelAlgorithm.h"

// Takes a series set and then a mask cube. The two calculators derived from it inherit this input
// check and replace the name, category and run.
class TDCalculator : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};

class AvgTDCalculator : public TDCalculator {
public:
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};

class MaxTDCalculator : public TDCalculator {
public:
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};

// The input check admits arrays alone, but the run also takes the rows of matrices it finds on the
// stack.
class ArrayCombine : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};

// Takes no input; the result is a matrix with an x row and a y row.
class CircleGen : public kelAlgorithm {
public:
    bool CheckInput(std::vector<kelVariable>& inputs) override;
    const char* GetName() override;
    void Run() override;
    const char* GetCategory() override;
};
