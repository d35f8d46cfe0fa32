/*
 * Selects on a click, clearing the rest of the group, and borrows the check box's zone and drawing
 * with a square as its mark.
 */
#include "gui/radiobutton.h"

#include "gui/checkbox.h"

#include <GL/gl.h>

CRadioButton::CRadioButton(int id, const char *label, CRadioGroup *group)
    : CWidget(id), label(label), group(group)
{
    selected = true;
}

void CRadioButton::Mouse(int button, int state, int px, int py)
{
    if (!IsClick(button, state, px, py, boxZoneWidth(label), kBoxZoneHeight))
        return;
    // On a selected button this passes false, which SetSelected ignores: the button stays
    // selected, yet NotifyClick still runs.
    SetSelected(!selected);
    NotifyClick();
}

void CRadioButton::MousePassiveMotion(int px, int py) { TrackHover(px, py, boxZoneWidth(label), kBoxZoneHeight); }

bool CRadioButton::IsSelected() const { return selected; }

void CRadioButton::SetSelected(bool b)
{
    if (selected)
        return;
    if (group) {
        // The base-class setter is used because this class's own returns early for a selected
        // member and would leave it selected.
        for (int i = 0; i < group->GetSize(); i++)
            group->Get(i)->CWidget::SetSelected(false);
    }
    selected = b;
}

// A black square inside the box.
static void drawDot(int boxLeft)
{
    glColor3f(0.0f, 0.0f, 0.0f);
    fillRect(boxLeft + 2, 2, boxLeft + 8, 8);
}

void CRadioButton::Draw() { drawBoxWidget(*this, label, selected, drawDot); }
