// The viewer's on-screen panel: the transfer function editor with three
// labels above it (mode lowest, then volume size, then frame rate).  The
// panel takes no pointer input.
#pragma once

#include "data/image3D.h"
#include "gui/gui.h"
#include "gui/label.h"
#include "gui/transferfunction.h"

class CMyGui : public CGui {
public:
    // Needs a current GL context (the editor compiles its histogram).
    CMyGui(int id, CImage3D *volume);
    ~CMyGui() override;

    // Places the panel, the editor and the size label.
    void SetPosition(int x, int y);
    // Stores s; 1 also places the frame-rate and mode labels and shows the
    // editor and the size and mode labels.
    void SetShow(int s);

    using CGui::Draw;
    // When visible: the editor and the labels in an overlay of width x height.
    void Draw(int width, int height) override;

    void Mouse(int button, int state, int x, int y) override;
    void MouseMotion(int unused, int previousX, int previousY, int x, int y) override;
    void MousePassiveMotion(int x, int y) override;

    CTransferFunction *transferFunction;
    CLabel *fpsLabel;
    CLabel *sizeLabel;
    CLabel *modeLabel;
    int show = 1;
};
