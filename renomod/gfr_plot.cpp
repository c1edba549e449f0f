// GFRPlot: a GFR value per time point.
#include "algorithms.h"
#include "run_support.h"

void GFRPlot::Run() { PostNotAvailable(this); }
