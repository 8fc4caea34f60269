// The process's own figures for the metrics endpoint: not read on Windows yet (the
// endpoint leaves out the figures it does not know).
#include "core/metrics.h"

namespace core {

ProcessFigures processFigures() { return {}; }

}  // namespace core
