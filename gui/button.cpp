/*
 * Tests pointer events against a box sized from the label and draws that box at the widget's
 * position, its grey showing the state.
 */
#include "gui/button.h"

#include "gui/fontrendering.h"

#include <GL/gl.h>

CButton::CButton(int id, const char *label) : CWidget(id), label(label) {}

int CButton::Width() const { return textWidth(label) + 6; }

void CButton::Mouse(int button, int state, int px, int py)
{
    if (IsClick(button, state, px, py, Width(), kHeight))
        NotifyClick();
}

void CButton::MousePassiveMotion(int px, int py)
{
    // The highlight zone stops one unit below the top of the box.
    TrackHover(px, py, Width(), kHeight - 1);
}

void CButton::Draw()
{
    if (!visible)
        return;
    glPushMatrix();
    glTranslatef(static_cast<float>(x), static_cast<float>(y), 0.0f);
    // Hover is tested first, so it decides the grey even when the button is disabled.
    float boxGrey = hover ? 0.5f : (enabled ? 0.3f : 0.1f);
    glColor3f(boxGrey, boxGrey, boxGrey);
    fillRect(0, 0, Width(), kHeight);
    float grey = TextGrey();
    glColor3f(grey, grey, grey);
    // The "%s" keeps a percent sign in the label from being read as a format.
    drawText(3, 4, "%s", textOrEmpty(label));
    glPopMatrix();
}
