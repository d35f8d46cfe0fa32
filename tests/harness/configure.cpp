// A family configured once per test program.  A file of its own: a test
// program that uses it links the whole framework; those that only reset
// the globals need not.
#include "harness/harness.h"

#include <cstdlib>

namespace harness {

void configureFrameworkOnce()
{
    if (CAVEptr)
        return;
    static TempDir home;
    setenv("CAVE_HOME", home.path().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    CAVEConfigure(nullptr, nullptr, nullptr);
}

} // namespace harness
