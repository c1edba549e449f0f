// DrawSpecialCurve: the Patlak plot points.
#include "algorithms.h"
#include "run_support.h"

void DrawSpecial::Run() { PostNotAvailable(this); }
