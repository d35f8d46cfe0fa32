/*
 * Toggles a mark on clicks, and draws label and box for other widgets too, which pass in their own
 * mark as a function.
 */
#include "gui/checkbox.h"

#include "gui/fontrendering.h"

#include <GL/gl.h>

// The 22 is a margin of 3, a gap of 6, the box's 10 and 3 behind it: three characters give 24 + 22
// = 46, with the box from 33 to 43.
int boxZoneWidth(const char *label) { return textWidth(label) + 22; }

void drawBoxWidget(const CWidget &widget, const char *label, bool marked, void (*drawMark)(int boxLeft))
{
    if (!widget.visible)
        return;
    int zoneWidth = boxZoneWidth(label);
    int boxLeft = textWidth(label) + 6;
    glPushMatrix();
    glTranslatef(static_cast<float>(widget.x), static_cast<float>(widget.y), 0.0f);
    if (widget.hover) {
        glColor3f(0.5f, 0.5f, 0.5f);
        fillRect(0, 0, zoneWidth, 17);
    }
    // Moved only now, so that the hover quad keeps its margin around the label.
    glTranslatef(3.0f, 4.0f, 0.0f);
    float grey = widget.enabled ? 0.8f : 0.3f;
    glColor3f(grey, grey, grey);
    drawText(0, 0, "%s", textOrEmpty(label));
    fillRect(boxLeft, 0, boxLeft + 10, 10);
    if (marked)
        drawMark(boxLeft);
    glPopMatrix();
}

// A black cross over the box, drawn opaque.
static void drawCross(int boxLeft)
{
    OpaqueDrawing opaque;
    glColor3f(0.0f, 0.0f, 0.0f);
    glBegin(GL_LINES);
    glVertex2i(boxLeft, 0);
    glVertex2i(boxLeft + 10, 10);
    glVertex2i(boxLeft + 10, 0);
    glVertex2i(boxLeft, 10);
    glEnd();
}

CCheckbox::CCheckbox(int id, const char *label) : CWidget(id), label(label) {}

void CCheckbox::Mouse(int button, int state, int px, int py)
{
    if (!IsClick(button, state, px, py, boxZoneWidth(label), kBoxZoneHeight))
        return;
    // Toggled before the notification, so that a handler asking IsSelected gets the new state.
    checked = !checked;
    NotifyClick();
}

void CCheckbox::MousePassiveMotion(int px, int py) { TrackHover(px, py, boxZoneWidth(label), kBoxZoneHeight); }

bool CCheckbox::IsSelected() const { return checked; }

void CCheckbox::Draw() { drawBoxWidget(*this, label, checked, drawCross); }
