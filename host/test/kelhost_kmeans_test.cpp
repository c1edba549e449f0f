// End-to-end tests of the kmeans runs come with their work.
