// A unified diff of two texts, line by line, as `expect-tree` shows a view tree that changed.
#pragma once

#include <string>

namespace sim {

// The lines that differ between `before` and `after` in unified form: "--- NAME", "+++ NAME", then hunks
// "@@ -a,b +c,d @@" with `context` lines around each change, " " kept, "-" removed, "+" added. Empty when
// the texts are the same. Long texts are compared after their common start and end; a middle of more than a
// few thousand lines a side shows as removed and added whole.
std::string unifiedDiff(const std::string& before, const std::string& after, const std::string& beforeName,
                        const std::string& afterName, int context = 3);

}  // namespace sim
