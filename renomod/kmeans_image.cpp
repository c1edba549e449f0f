// KMeansImage: clusters of voxel time curves inside a mask.
#include "algorithms.h"
#include "run_support.h"

void KMeansImage::Run() { PostNotAvailable(this); }
