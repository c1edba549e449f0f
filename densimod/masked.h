// The per-series values of the time-density curves.
#pragma once

class kelCube;

// Sum and number of the cube's voxels where the mask is positive, walked X
// fastest, then Y, then Z, the sum a float rounded after every addition.
// mismatch: the two images have different largest regions, or one is missing
// (then 0 is returned and count is not written). Throws itk::ExceptionObject
// when a region lies outside the voxels an image holds.
float MaskedSum(kelCube* mask, kelCube* cube, int& count, bool& mismatch);

// Largest cube voxel where the mask is positive; -1000000 when there is none.
float MaskedMax(kelCube* mask, kelCube* cube, bool& mismatch);
