// A check box: its label followed by a small box, crossed while checked.
#pragma once

#include "gui/widget.h"

class CCheckbox : public CWidget {
public:
    // The label is not copied: it must outlive the check box.
    CCheckbox(int id, const char *label);

    // A press of button 0 in the zone toggles the box, then calls onClick.
    void Mouse(int button, int state, int x, int y) override;
    void MousePassiveMotion(int x, int y) override;
    void Draw() override;
    bool IsSelected() const;

    const char *label;
    bool checked = true;
};

// What check boxes and radio buttons share: the zone for clicks and hover
// (8 units per character plus 22 wide, 16 high) and the drawing of the hover
// quad, the label and the box.
int boxZoneWidth(const char *label);
constexpr int kBoxZoneHeight = 16;
// Draws the widget's hover quad, label and box, then, when marked, calls
// drawMark with the modelview translated to the label's origin and the box's
// left edge (8n + 6) as argument.
void drawBoxWidget(const CWidget &widget, const char *label, bool marked, void (*drawMark)(int boxLeft));
