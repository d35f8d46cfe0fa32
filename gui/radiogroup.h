// A set of radio buttons of which one is selected.  The group holds pointers
// to its members; it does not own them.
#pragma once

#include "gui/widget.h"

class CRadioGroup {
public:
    // Room for capacity members (none for a negative capacity).
    explicit CRadioGroup(int capacity);
    ~CRadioGroup();
    CRadioGroup(const CRadioGroup &) = delete;
    CRadioGroup &operator=(const CRadioGroup &) = delete;

    // Appends a member, selected when it is the first and deselected
    // otherwise.  A null member or a full group is refused: false, and the
    // member is left unchanged.
    bool Add(CWidget *member);
    int GetSize() const;
    // Member i, or null when i is not a member's index.
    CWidget *Get(int i) const;

    CWidget **items;
    int count = 0;
    int capacity;
};
