// Loops over independent items (voxels, records) on several threads. Only
// computation runs there: the stack, prompts and message boxes stay on the
// calling thread.
#pragma once

#include <cstddef>
#include <functional>

// How many threads the loops may use; 0 (the default) means one per core.
void SetComputeThreads(int threads);
int ComputeThreads();

// Runs body(begin, end) over consecutive chunks of [0, n), each of at most
// `grain` items, on up to ComputeThreads() threads, the calling one among
// them, and returns when every chunk is done. The chunks must not depend on
// one another. The first exception a chunk throws is thrown here once all
// threads have stopped; the chunks not yet started are then skipped.
void ParallelFor(size_t n, size_t grain, const std::function<void(size_t begin, size_t end)>& body);
