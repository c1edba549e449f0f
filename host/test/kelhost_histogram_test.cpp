// End-to-end tests of the histogram runs come with their work.
