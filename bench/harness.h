// The benchmarks' shared harness: timing our code and its reference in the same iterations, and the table of
// ratios printed after the run.
//
// Each benchmark iteration runs both sides once (alternating which goes first) and times each with the
// steady clock; the row's figures are the medians of those samples, so a noisy neighbour slows both sides
// alike and the ratio stays meaningful when absolute times drift. Main thread only, like Google Benchmark's
// runner.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

// One line of the table: a measured operation with its target.
struct Row {
  std::string name;       // "lock-screen appearance"
  double target;          // the ratio to stay at or under (0: none, the row has a budget only)
  std::string reference;  // what the ratio divides by
  // When above 0, our median must also stay at or under this many milliseconds. A row with only a budget has
  // `target` 0: its reference is then shown beside it for scale.
  double budgetMs = 0;
  // A row whose reference is the floor: ours does the reference's own work (its library's code for nearly
  // all of the time) and no more, so the two can only tie. It is met unless ours is measurably slower: unless
  // the 95 % confidence interval of the median of the paired ratios (ours / reference of the same
  // iteration) lies wholly above `target`. A coin toss over noise would otherwise decide the row.
  bool atTheFloor = false;
};

// What a row's check before timing found: whether ours and the reference give the same answer within the
// tolerance the row states, and the figures that show it ("0.07 levels apart, tolerance 0.5").
struct Agreement {
  bool agrees = false;
  std::string figures;
};

// The median of `samples` (0 for none).
double median(std::vector<double> samples);

// The seconds f() takes on the steady clock.
template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class PairTimer {
 public:
  // Records the row's agreement check. When ours and the reference disagree the row is not timed: the
  // benchmark is skipped with an error, the row counts as missed, and this returns false (return at once).
  bool agree(benchmark::State& state, const Row& row, const Agreement& agreement);

  // Times `ours` and `reference` once each, in alternating order across calls.
  template <class Ours, class Reference>
  void run(Ours&& ours, Reference&& reference) {
    if (flip_ ^= true) {
      ours_.push_back(time(ours));
      reference_.push_back(time(reference));
    } else {
      reference_.push_back(time(reference));
      ours_.push_back(time(ours));
    }
  }
  template <class F>
  void timeOurs(F&& f) {
    ours_.push_back(time(f));
  }
  template <class F>
  void timeReference(F&& f) {
    reference_.push_back(time(f));
  }
  // Samples timed elsewhere (by another process, which says its own figure), in seconds.
  void add(double ours, double reference) {
    ours_.push_back(ours);
    reference_.push_back(reference);
  }

  // Sets the benchmark's counters (ours_ms, ref_ms, ratio) and records the row for the summary; `note` adds
  // a remark, after the agreement's figures when the row checked one.
  void report(benchmark::State& state, const Row& row, const std::string& note = "");

 private:
  template <class F>
  static double time(F&& f) {
    return timed(f);
  }
  std::vector<double> ours_, reference_;
  bool flip_ = false;
  std::string agreement_;
};

// Prints every recorded row: our median, the reference's, the ratio and the target (and the time budget, for
// a row with one). Returns how many rows missed their target or budget or disagreed with their reference.
int printSummary();

}  // namespace bench
