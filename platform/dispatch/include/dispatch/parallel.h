// Splitting one computation between the calling thread and the global queue's workers, for kernels whose
// work is large enough to repay waking a worker (some microseconds).
#pragma once

#include <functional>

namespace dispatch {

// Runs work(part) for every part in [0, parts) and returns when all are done. The calling thread and
// `helpers` blocks sent to the global queue take the parts one at a time, whichever comes to the next part
// first: a helper that starts late finds less or nothing left, so sharing never costs more than the asking
// when the pool is busy or slow to wake.
void shareParts(int parts, int helpers, const std::function<void(int)>& work);

}  // namespace dispatch
