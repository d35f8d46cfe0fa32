/*
 * Keeps formatted text in a fixed buffer that the label owns; the constructors and SetLabel fill
 * it through Format, and Draw prints it.
 */
#include "gui/label.h"

#include "gui/fontrendering.h"

#include <GL/gl.h>

#include <cstdarg>
#include <cstdio>

// The buffer is zero-filled, so a null format, which Format skips, still leaves a valid empty
// string.
CLabel::CLabel(int id, const char *format, ...) : CWidget(id), text(new char[kTextSize]())
{
    va_list args;
    va_start(args, format);
    Format(format, args);
    va_end(args);
}

CLabel::CLabel(const char *format, ...) : CWidget(0), text(new char[kTextSize]())
{
    va_list args;
    va_start(args, format);
    Format(format, args);
    va_end(args);
}

CLabel::~CLabel() { delete[] text; }

void CLabel::SetLabel(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Format(format, args);
    va_end(args);
}

void CLabel::Format(const char *format, va_list args)
{
    if (format)
        vsnprintf(text, kTextSize, format, args);
}

void CLabel::Draw()
{
    if (!visible)
        return;
    glPushMatrix();
    glTranslatef(static_cast<float>(x), static_cast<float>(y), 0.0f);
    float grey = TextGrey();
    glColor3f(grey, grey, grey);
    // The text is already formatted; "%s" keeps a percent sign in it from being expanded a second
    // time.
    drawText(3, 4, "%s", text);
    glPopMatrix();
}
