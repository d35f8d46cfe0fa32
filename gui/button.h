// A push button: a grey box around its label that calls onClick when pressed.
#pragma once

#include "gui/widget.h"

class CButton : public CWidget {
public:
    // The label is not copied: it must outlive the button.
    CButton(int id, const char *label);

    void Mouse(int button, int state, int x, int y) override;
    void MousePassiveMotion(int x, int y) override;
    void Draw() override;

    // Size: 8 units per character plus 6, and 17 high.
    int Width() const;
    static constexpr int kHeight = 17;

    const char *label;
};
