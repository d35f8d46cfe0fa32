// A radio button: like a check box, but selecting it clears the other members
// of its group, and clicking it again keeps it selected.
#pragma once

#include "gui/radiogroup.h"
#include "gui/widget.h"

class CRadioButton : public CWidget {
public:
    // The label is not copied: it must outlive the button.  The group may be
    // null; the button starts selected and is not added to the group here.
    CRadioButton(int id, const char *label, CRadioGroup *group);

    // A press of button 0 in the zone selects the button, then calls onClick.
    void Mouse(int button, int state, int x, int y) override;
    void MousePassiveMotion(int x, int y) override;
    void Draw() override;
    bool IsSelected() const;
    // Nothing when already selected; otherwise clears every member of the
    // group, then stores b.
    void SetSelected(bool b);

    const char *label;
    CRadioGroup *group;
};
