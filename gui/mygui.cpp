/*
 * Owns the editor and its labels, places them relative to the panel and draws them together in one
 * overlay space.
 */
#include "gui/mygui.h"

namespace {

// Children's offsets from the panel's position.
constexpr int kEditorX = 10, kEditorY = 2;
constexpr int kLabelX = 120;
// The editor ends at 2 + 142 = 144, so the lowest label at 160 clears it, and steps of 20 leave
// room for the 13-high font.
constexpr int kModeY = 160, kSizeY = 180, kFpsY = 200;

void place(CWidget *widget, int x, int y)
{
    widget->x = x;
    widget->y = y;
}

} // namespace

CMyGui::CMyGui(int id, CImage3D *volume)
    : CGui(id), transferFunction(new CTransferFunction(0, volume)), fpsLabel(new CLabel("10 fps")),
      sizeLabel(new CLabel("Size:")), modeLabel(new CLabel("MODE:"))
{
    SetPosition(0, 0);
}

CMyGui::~CMyGui()
{
    delete modeLabel;
    delete sizeLabel;
    delete fpsLabel;
    delete transferFunction;
}

// The frame-rate and mode labels do not move here; SetShow(1) places them from the x and y stored
// here.
void CMyGui::SetPosition(int px, int py)
{
    x = px;
    y = py;
    place(transferFunction, x + kEditorX, y + kEditorY);
    place(sizeLabel, x + kLabelX, y + kSizeY);
}

void CMyGui::SetShow(int s)
{
    show = s;
    if (s != 1)
        return;
    place(fpsLabel, x + kLabelX, y + kFpsY);
    place(modeLabel, x + kLabelX, y + kModeY);
    transferFunction->SetVisible(true);
    sizeLabel->SetVisible(true);
    modeLabel->SetVisible(true);
}

void CMyGui::Draw(int width, int height)
{
    if (!visible)
        return;
    BeginDraw(width, height);
    // The children's coordinates already include the panel's position, and BeginDraw starts from
    // an identity matrix, so no translation is needed.
    transferFunction->Draw();
    fpsLabel->Draw();
    sizeLabel->Draw();
    modeLabel->Draw();
    EndDraw();
}

// The viewer feeds no pointer input to the panel.
void CMyGui::Mouse(int, int, int, int) {}

void CMyGui::MouseMotion(int, int, int, int, int) {}

void CMyGui::MousePassiveMotion(int, int) {}
