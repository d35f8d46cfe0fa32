// Container base for overlays: sets up a two-dimensional space over the
// viewport and restores the 3D matrices afterwards.
#pragma once

#include "gui/widget.h"

class CGui : public CWidget {
public:
    explicit CGui(int id);

    using CWidget::Draw;
    // Draws the container in an overlay space of width x height units.
    virtual void Draw(int width, int height);

    // Overlay space: x from 0 (left edge of the viewport) to width, y from 0
    // (bottom) to height.  Saves the projection and modelview matrices, the
    // switches and the texture bindings, binds no 2D texture and disables
    // the depth test.
    void BeginDraw(int width, int height);
    // Restores what BeginDraw saved, the depth test's switch included, so
    // the overlay leaves the view's state as it found it; the modelview
    // matrix stays selected.
    void EndDraw();
};
