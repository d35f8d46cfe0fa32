// Transfer-function tables for the GL tests and benchmarks of the palette
// paths.
#pragma once

#include <vector>

namespace harness {

// A table of 256 RGBA entries whose neighbouring entries have unrelated
// colours, so that filtering indices and filtering colours give different
// pictures; the same seed gives the same table.  Entry 0 is transparent
// black, the colour of the RGBA texture's shell: a paletted texture's shell
// shows entry 0, so the two agree only then.
std::vector<unsigned char> scrambledTable(unsigned seed);

} // namespace harness
