// MaskHistogram and OtsuMultiSeg.
#include "algorithms.h"
#include "run_support.h"

void MaskHistogram::Run() { PostNotAvailable(this); }
void OtsuMultiSeg::Run() { PostNotAvailable(this); }
