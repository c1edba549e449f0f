// Benchmarks of the histogram runs come with their work.
