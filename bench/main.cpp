// vitreo-bench: Google Benchmark's runner, then the table of ratios against the targets.
//
// The references run on one thread (cv::setNumThreads(1)), as the rows compare single-threaded kernels.
#include <opencv2/core.hpp>

#include "harness.h"

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::printSummary();
  // Missed targets are reported, not failed: the machines are shared and the figures are for reading.
  return 0;
}
