// Line diffs by the longest common subsequence.
#include "text_diff.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sim {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Edit {
  char op;      // ' ', '-' or '+'
  size_t a, b;  // the line's number in each text (before the line, for the text that lacks it)
};

// The edits that turn a[lo..ahi) into b[lo..bhi), by a table of common subsequence lengths.
void middle(const std::vector<std::string>& a, const std::vector<std::string>& b, size_t lo, size_t ahi,
            size_t bhi, std::vector<Edit>& out) {
  const size_t n = ahi - lo, m = bhi - lo;
  constexpr size_t kMaxSide = 4000;
  if (n > kMaxSide || m > kMaxSide) {
    for (size_t i = 0; i < n; ++i) out.push_back({'-', lo + i, lo});
    for (size_t j = 0; j < m; ++j) out.push_back({'+', ahi, lo + j});
    return;
  }
  std::vector<uint32_t> table((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return table[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      at(i, j) = a[lo + i] == b[lo + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[lo + i] == b[lo + j]) {
      out.push_back({' ', lo + i++, lo + j++});
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      out.push_back({'-', lo + i++, lo + j});  // what was there goes first, as diff(1) shows it
    } else {
      out.push_back({'+', lo + i, lo + j++});
    }
  }
}

}  // namespace

std::string unifiedDiff(const std::string& before, const std::string& after, const std::string& beforeName,
                        const std::string& afterName, int context) {
  if (before == after) return {};
  const std::vector<std::string> a = linesOf(before), b = linesOf(after);
  size_t start = 0;
  while (start < a.size() && start < b.size() && a[start] == b[start]) ++start;
  size_t ea = a.size(), eb = b.size();
  while (ea > start && eb > start && a[ea - 1] == b[eb - 1]) --ea, --eb;
  std::vector<Edit> edits;
  for (size_t k = 0; k < start; ++k) edits.push_back({' ', k, k});
  // middle() works on a common offset: the two middles start at the same line number.
  std::vector<Edit> changed;
  middle(a, b, start, ea, eb, changed);
  edits.insert(edits.end(), changed.begin(), changed.end());
  for (size_t k = 0; ea + k < a.size(); ++k) edits.push_back({' ', ea + k, eb + k});

  std::string out = "--- " + beforeName + "\n+++ " + afterName + "\n";
  const size_t c = size_t(std::max(context, 0));
  size_t k = 0;
  while (k < edits.size()) {
    while (k < edits.size() && edits[k].op == ' ') ++k;
    if (k == edits.size()) break;
    // A hunk: from `context` lines before this change to `context` after the last change that lies within
    // twice the context of the one before it.
    size_t first = k >= c ? k - c : 0, last = k;
    for (size_t gap = 0, j = k; j < edits.size(); ++j) {
      if (edits[j].op != ' ') {
        last = j, gap = 0;
      } else if (++gap > 2 * c) {
        break;
      }
    }
    const size_t end = std::min(edits.size(), last + 1 + c);
    size_t aCount = 0, bCount = 0;
    for (size_t j = first; j < end; ++j) aCount += edits[j].op != '+', bCount += edits[j].op != '-';
    auto range = [](size_t from, size_t count) {
      return std::to_string(count ? from + 1 : from) + "," + std::to_string(count);
    };
    out += "@@ -" + range(edits[first].a, aCount) + " +" + range(edits[first].b, bCount) + " @@\n";
    for (size_t j = first; j < end; ++j)
      out += edits[j].op + (edits[j].op == '+' ? b[edits[j].b] : a[edits[j].a]) + "\n";
    k = end;
  }
  return out;
}

}  // namespace sim
