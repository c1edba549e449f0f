// TDCalculator, AvgTDCalculator and MaxTDCalculator: masked curves of a series set.
#include "algorithms.h"

void TDCalculator::Run() { PostError("not available in this build"); }
void AvgTDCalculator::Run() { PostError("not available in this build"); }
void MaxTDCalculator::Run() { PostError("not available in this build"); }
