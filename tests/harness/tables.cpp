/*
 * Fills a byte table from a seeded generator, then clears its first entry.
 */
#include "harness/tables.h"

#include <algorithm>

namespace harness {

std::vector<unsigned char> scrambledTable(unsigned seed)
{
    std::vector<unsigned char> table(256 * 4);
    unsigned state = seed;
    for (unsigned char &byte : table) {
        state = state * 1103515245u + 12345u; // a linear congruential step
        // The generator's low bits repeat after few steps, so higher ones are taken.
        byte = static_cast<unsigned char>(state >> 16);
    }
    std::fill(table.begin(), table.begin() + 4, 0);
    return table;
}

} // namespace harness
