/*
 * Gives overlay widgets inert default handlers plus shared hit testing, hover, click and drawing
 * helpers. Hover and click detection both go through InZone with a size the caller supplies, as
 * the base stores none. IsClick only answers; running the callback takes a separate NotifyClick
 * call.
 */
#include "gui/widget.h"

#include <GL/gl.h>

#include <cstring>

CWidget::CWidget(int id) : id(id) {}

CWidget::~CWidget() = default;

void CWidget::Mouse(int, int, int, int) {}

void CWidget::MouseMotion(int, int, int, int, int) {}

void CWidget::MousePassiveMotion(int, int) {}

void CWidget::Draw() {}

void CWidget::OnClick(ClickCallback callback) { onClick = callback; }

void CWidget::OnMotion(MotionCallback callback) { onMotion = callback; }

void CWidget::SetEnable(bool b) { enabled = b; }

void CWidget::SetVisible(bool b) { visible = b; }

void CWidget::SetSelected(bool b) { selected = b; }

bool CWidget::AcceptsInput() const { return visible && enabled; }

bool CWidget::InZone(int px, int py, int width, int height) const
{
    // Wide arithmetic: pointer coordinates far from the widget must not overflow.
    long long dx = static_cast<long long>(px) - x;
    long long dy = static_cast<long long>(py) - y;
    return dx >= 0 && dx < width && dy >= 0 && dy <= height;
}

void CWidget::TrackHover(int px, int py, int width, int height)
{
    // A widget that is hidden or disabled keeps its last hover value; nothing here clears it.
    if (AcceptsInput())
        hover = InZone(px, py, width, height) ? 1 : 0;
}

bool CWidget::IsClick(int button, int state, int px, int py, int width, int height) const
{
    return AcceptsInput() && button == 0 && state == 0 && InZone(px, py, width, height);
}

void CWidget::NotifyClick()
{
    if (onClick)
        onClick(id);
}

float CWidget::TextGrey() const { return enabled ? 0.8f : 0.3f; }

// The length cap of 1048576 characters bounds the result at 8388608, so the product fits an int.
int textWidth(const char *label) { return label ? 8 * static_cast<int>(strnlen(label, 1 << 20)) : 0; }

const char *textOrEmpty(const char *label) { return label ? label : ""; }

void fillRect(int x0, int y0, int x1, int y1)
{
    glBegin(GL_QUADS);
    glVertex2i(x0, y0);
    glVertex2i(x1, y0);
    glVertex2i(x1, y1);
    glVertex2i(x0, y1);
    glEnd();
}

OpaqueDrawing::OpaqueDrawing()
{
    // The push must come before the disable, or the saved state would already have blending off.
    glPushAttrib(GL_ENABLE_BIT);
    glDisable(GL_BLEND);
}

OpaqueDrawing::~OpaqueDrawing()
{
    glPopAttrib();
}
