// CurveSmooth, CurveDiff and YAxisDensityCurve.
#include "algorithms.h"
#include "run_support.h"

void CurveSmooth::Run() { PostNotAvailable(this); }
void CurveDiff::Run() { PostNotAvailable(this); }
void YAxisDensityCurve::Run() { PostNotAvailable(this); }
