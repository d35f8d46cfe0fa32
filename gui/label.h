// A line of text in the overlay, drawn at the widget's position.
#pragma once

#include "gui/widget.h"

#include <cstdarg>

class CLabel : public CWidget {
public:
    // The text is formatted printf-style; texts longer than 63 characters are
    // cut.  A null format leaves the text empty.
    CLabel(int id, const char *format, ...) __attribute__((format(printf, 3, 4)));
    explicit CLabel(const char *format, ...) __attribute__((format(printf, 2, 3)));
    ~CLabel() override;

    // Reformats the text; a null format leaves it unchanged.
    void SetLabel(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void Draw() override;

    static constexpr int kTextSize = 64;
    char *text;

private:
    void Format(const char *format, va_list args) __attribute__((format(printf, 2, 0)));
};
