// vitreo-bench: Google Benchmark's runner, then the table of ratios against the targets.
//
// The references run on one thread (cv::setNumThreads(1)), as the rows compare single-threaded kernels.
#include <opencv2/core.hpp>

#include <cstdio>

#include "harness.h"

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A missed target or a disagreement with a reference fails the run, so that CI and `./x bench` say so.
  const int missed = bench::printSummary();
  if (missed) std::printf("\n%d row%s missed\n", missed, missed == 1 ? "" : "s");
  return missed ? 1 : 0;
}
