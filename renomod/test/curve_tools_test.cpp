// Tests of the curve tools runs come with their work.
