// Tests of reading and writing input files come with their work.
