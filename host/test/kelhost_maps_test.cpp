// End-to-end tests of the maps runs come with their work.
