// Medians, counters and the summary table.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace bench {
namespace {

struct Result {
  Row row;
  double ours = 0, reference = 0;
  size_t samples = 0;
  std::string note;
  bool agrees = true;
};

// Keyed by row name; Google Benchmark calls a benchmark several times while it picks the iteration count,
// and the last call (the longest) is the one kept.
std::vector<Result>& results() {
  static std::vector<Result> list;
  return list;
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  auto middle = samples.begin() + samples.size() / 2;
  std::nth_element(samples.begin(), middle, samples.end());
  return *middle;
}

void record(Result result) {
  auto& list = results();
  auto same =
      std::find_if(list.begin(), list.end(), [&](const Result& r) { return r.row.name == result.row.name; });
  if (same != list.end())
    *same = std::move(result);
  else
    list.push_back(std::move(result));
}

std::string joined(const std::string& first, const std::string& second) {
  return first.empty() || second.empty() ? first + second : first + "; " + second;
}

}  // namespace

bool PairTimer::agree(benchmark::State& state, const Row& row, const Agreement& agreement) {
  agreement_ = (agreement.agrees ? "agrees: " : "DISAGREES: ") + agreement.figures;
  if (agreement.agrees) return true;
  state.SkipWithError(("ours and the reference disagree: " + agreement.figures).c_str());
  record({row, 0, 0, 0, agreement_, false});
  return false;
}

void PairTimer::report(benchmark::State& state, const Row& row, const std::string& note) {
  Result result{row, median(ours_), median(reference_), std::min(ours_.size(), reference_.size()),
                joined(agreement_, note)};
  state.counters["ours_ms"] = result.ours * 1e3;
  state.counters["ref_ms"] = result.reference * 1e3;
  state.counters["ratio"] = result.reference > 0 ? result.ours / result.reference : 0;
  record(std::move(result));
}

int printSummary() {
  int missed = 0;
  std::printf("\n%-40s %11s %11s %8s %8s  %s\n", "benchmark", "ours ms", "ref ms", "ratio", "target", "");
  for (const Result& r : results()) {
    double ratio = r.reference > 0 ? r.ours / r.reference : 0;
    bool inBudget = r.row.budgetMs <= 0 || r.ours * 1e3 <= r.row.budgetMs;
    bool met = r.agrees && r.samples > 0 && ratio <= r.row.target && inBudget;
    missed += !met;
    char budget[64] = "";
    if (r.row.budgetMs > 0)
      std::snprintf(budget, sizeof budget, "; budget %.1f ms: %s", r.row.budgetMs,
                    inBudget ? "met" : "MISSED");
    std::printf("%-40s %11.3f %11.3f %8.3f %8.2f  %s (ratio = ours / %s, median of %zu)%s%s%s\n",
                r.row.name.c_str(), r.ours * 1e3, r.reference * 1e3, ratio, r.row.target,
                met        ? "met"
                : r.agrees ? "MISSED"
                           : "DISAGREES",
                r.row.reference.c_str(), r.samples, budget, r.note.empty() ? "" : "; ", r.note.c_str());
  }
  return missed;
}

}  // namespace bench
