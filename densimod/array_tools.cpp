// ArrayCombine and CircleGen.
#include "algorithms.h"

void ArrayCombine::Run() { PostError("not available in this build"); }
void CircleGen::Run() { PostError("not available in this build"); }
