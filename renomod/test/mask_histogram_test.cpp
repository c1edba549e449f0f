// Tests of the mask histogram runs come with their work.
