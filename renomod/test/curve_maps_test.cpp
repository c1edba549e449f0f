// Tests of the curve maps runs come with their work.
