// Medians, counters and the summary table.
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

namespace bench {
namespace {

// What the table needs of one row. Times are in seconds and become milliseconds only when shown.
struct Result {
  Row row;
  double ours = 0, reference = 0;
  size_t samples = 0;
  std::string note;
  bool agrees = true;
  double pairedLow = 0, pairedHigh = 0;  // the 95 % interval of the median paired ratio
};

// Keyed by row name; Google Benchmark calls a benchmark several times while it picks the iteration count,
// and the last call (the longest) is the one kept.
std::vector<Result>& results() {
  // Rows stay in the order they were first recorded, which is the order the table prints them in.
  static std::vector<Result> list;
  return list;
}

// A repeated name overwrites its entry in place, so a rerun neither adds a row nor moves it.
void record(Result result) {
  auto& list = results();
  auto same =
      std::find_if(list.begin(), list.end(), [&](const Result& r) { return r.row.name == result.row.name; });
  if (same != list.end())
    *same = std::move(result);
  else
    list.push_back(std::move(result));
}

// The distribution-free 95 % confidence interval of the median of `ratios`: the order statistics n/2 ∓
// 0.98 √n (the sign test's normal approximation).
std::pair<double, double> medianInterval(std::vector<double> ratios) {
  if (ratios.empty()) return {0, 0};
  std::sort(ratios.begin(), ratios.end());
  const double n = double(ratios.size());
  // For 100 ratios, 50 - 9.8 floors to k = 40, giving the sorted entries 40 and 59. For 3 ratios
  // the difference is negative, so k is held at 0 and the interval is the whole range.
  const size_t k = size_t(std::max(0.0, std::floor(n / 2 - 0.98 * std::sqrt(n))));
  return {ratios[k], ratios[ratios.size() - 1 - k]};
}

std::string joined(const std::string& first, const std::string& second) {
  return first.empty() || second.empty() ? first + second : first + "; " + second;
}

}  // namespace

// Takes a copy because nth_element reorders it. An even count gives the upper of the two middle
// values: 3 for {1, 2, 3, 4}.
double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + samples.size() / 2;
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

bool PairTimer::agree(benchmark::State& state, const Row& row, const Agreement& agreement) {
  agreement_ = (agreement.agrees ? "agrees: " : "DISAGREES: ") + agreement.figures;
  if (agreement.agrees) return true;
  state.SkipWithError(("ours and the reference disagree: " + agreement.figures).c_str());
  // Recorded with no samples, so that the row still appears in the table and counts as missed.
  record({row, 0, 0, 0, agreement_, false});
  return false;
}

void PairTimer::report(benchmark::State& state, const Row& row, const std::string& note) {
  Result result{row, median(ours_), median(reference_), std::min(ours_.size(), reference_.size()),
                joined(agreement_, note)};
  // Each ratio pairs the two sides' times at the same index, so both lists must be filled in step.
  // A zero reference time is left out, as it has no ratio.
  std::vector<double> paired;
  for (size_t i = 0; i < result.samples; ++i)
    if (reference_[i] > 0) paired.push_back(ours_[i] / reference_[i]);
  std::tie(result.pairedLow, result.pairedHigh) = medianInterval(std::move(paired));
  state.counters["ours_ms"] = result.ours * 1e3;
  state.counters["ref_ms"] = result.reference * 1e3;
  state.counters["ratio"] = result.reference > 0 ? result.ours / result.reference : 0;
  record(std::move(result));
}

// Returns how many rows missed, whether by disagreement, lack of samples, ratio or budget.
int printSummary() {
  int missed = 0;
  std::printf("\n%-40s %11s %11s %8s %8s  %s\n", "benchmark", "ours ms", "ref ms", "ratio", "target", "");
  for (const Result& r : results()) {
    double ratio = r.reference > 0 ? r.ours / r.reference : 0;
    // A row at the floor is judged by the interval's low end: with a target of 1.0, an interval of
    // 0.98–1.03 meets it even if the ratio of medians is 1.01, and 1.01–1.04 misses.
    const double judged = r.row.atTheFloor ? r.pairedLow : ratio;
    bool inBudget = r.row.budgetMs <= 0 || r.ours * 1e3 <= r.row.budgetMs;
    // A target of 0 or less leaves the ratio unjudged. The sample count is checked because an
    // unmeasured row has a ratio of 0, which would pass.
    bool met = r.agrees && r.samples > 0 && (r.row.target <= 0 || judged <= r.row.target) && inBudget;
    missed += !met;
    char budget[64] = "", interval[96] = "", target[32];
    if (r.row.budgetMs > 0 && r.row.target > 0)
      std::snprintf(budget, sizeof budget, "; budget %.1f ms: %s", r.row.budgetMs,
                    inBudget ? "met" : "MISSED");
    if (r.row.atTheFloor)
      std::snprintf(interval, sizeof interval,
                    "; at the floor: paired ratios' median within %.3f–%.3f (95 %%)", r.pairedLow,
                    r.pairedHigh);
    // Without a ratio target, the column shows the budget instead.
    if (r.row.target > 0)
      std::snprintf(target, sizeof target, "%.2f", r.row.target);
    else
      std::snprintf(target, sizeof target, "%.2f ms", r.row.budgetMs);
    std::printf("%-40s %11.3f %11.3f %8.3f %8s  %s (ratio = ours / %s, median of %zu)%s%s%s%s\n",
                r.row.name.c_str(), r.ours * 1e3, r.reference * 1e3, ratio, target,
                met        ? "met"
                : r.agrees ? "MISSED"
                           : "DISAGREES",
                r.row.reference.c_str(), r.samples, budget, interval, r.note.empty() ? "" : "; ",
                r.note.c_str());
  }
  return missed;
}

}  // namespace bench
