// Tests of the kmeans image runs come with their work.
