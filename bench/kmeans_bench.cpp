// Benchmarks of the kmeans runs come with their work.
