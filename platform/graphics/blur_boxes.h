// How the backdrop blur approximates its Gaussian (cg/blur.h): the widths of its box passes and the factor
// its grid is reduced by. Private to the graphics library; its tests check them directly.
#pragma once

#include <vector>

namespace cg {

// Odd box widths whose `n` successive box filters have a variance as close to sigma² as such boxes allow
// (each box of width w has variance (w² − 1) / 12): the first ones of width wl, the rest of wl + 2.
std::vector<int> boxesForGauss(double sigma, int n);

// The integer factor the blur of `sigma` pixels is reduced by: sigma / 6 rounded down, from 1 to 256, so
// that the grid's blur has a sigma of 6 to 12 grid pixels, wide enough for the bilinear upsample to be
// smooth.
int reductionFactor(double sigma);

}  // namespace cg
