// The option words of CAVESetOption, made from the one table of slots.
#include "cave/cave.options.h"

// With too few rows both arrays below would still compile, their last entries silently zero.
static_assert(CAVE_OPTION_SLOTS == CAVE_NUM_OPTIONS, "one option row per option word");

#define CAVE_OPTION_DEFAULT(slot, code, value) value,
int CAVEOptions[CAVE_NUM_OPTIONS] = {CAVE_OPTION_TABLE(CAVE_OPTION_DEFAULT)};
#undef CAVE_OPTION_DEFAULT

int CAVEOptionSlot(int code)
{
#define CAVE_OPTION_CODE(slot, optionCode, value) optionCode,
    // Filled in row order like CAVEOptions, so a match's index is its slot: CAVE_NET_NUMBUFFERS,
    // the fourth row, gives 3.
    static const int codes[CAVE_NUM_OPTIONS] = {CAVE_OPTION_TABLE(CAVE_OPTION_CODE)};
#undef CAVE_OPTION_CODE
    for (int slot = 0; slot < CAVE_NUM_OPTIONS; slot++)
        if (codes[slot] == code)
            return slot;
    return -1;
}
