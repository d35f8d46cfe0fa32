/*
 * Keeps member pointers in a fixed array filled from the front, so the valid indices are 0 to
 * count - 1.
 */
#include "gui/radiogroup.h"

// A negative capacity becomes 0, as new[] cannot take a negative size; Add then refuses every
// member.
CRadioGroup::CRadioGroup(int capacity)
    : items(new CWidget *[capacity > 0 ? capacity : 0]()), capacity(capacity > 0 ? capacity : 0)
{
}

CRadioGroup::~CRadioGroup() { delete[] items; }

bool CRadioGroup::Add(CWidget *member)
{
    if (!member || count >= capacity)
        return false;
    member->SetSelected(count == 0);
    items[count++] = member;
    return true;
}

int CRadioGroup::GetSize() const { return count; }

CWidget *CRadioGroup::Get(int i) const { return i >= 0 && i < count ? items[i] : nullptr; }
