// Fuzzes the simulator's command datagrams: each input is the bytes of one
// datagram, run against a freshly reset simulator record.  Help and refusal
// messages go to /dev/null; the fuzzer's own reports keep descriptor 2.
#include "cave/cave.simdisp.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

FILE *discard = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    discard = fopen("/dev/null", "w");
    if (!discard)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *savedStdout = stdout, *savedStderr = stderr;
    stdout = stderr = discard;
    CAVE_SIM_ST sim;
    CAVESimResetData(&sim, 0);
    CAVESimExecuteCommand(&sim, reinterpret_cast<const char *>(data), size);
    stdout = savedStdout;
    stderr = savedStderr;
    // What a command stores must be usable by the projections.
    if (!std::isfinite(sim.OutsideDistance))
        abort();
    for (float entry : sim.OutsideMatrix)
        if (!std::isfinite(entry))
            abort();
    return 0;
}
