// Benchmarks of the maps runs come with their work.
