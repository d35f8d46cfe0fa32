// Tracker daemon segments for the daemon benchmarks, laid out as
// kavrel-trackd publishes them, attached by the framework's daemon readers
// and marked for removal at once, so no exit of the benchmark leaves them.
#pragma once

#include "cave/cave.config.h"
#include "cave/cave.root.h"

#include <cstdint>

namespace bench {

// Makes both segments under keys of this process's own range that no segment
// uses, stores the keys in the configuration and attaches the readers of
// root (whose Config is that configuration): `sensors` sensors at distinct
// poses, 3 buttons and 2 valuators.  Ends the program when a segment cannot
// be made.
void attachDaemonSegments(CAVE_ROOT_ST *root, CAVE_CONFIG_ST *config, uint32_t sensors);

} // namespace bench
