// The transfer function editor: owns the 256-entry RGBA table that gives every
// 8-bit sample value its colour and opacity, and draws the volume's histogram
// under the colour bands, the two band cursors and the opacity curve.
//
// Colour: blue below leftCursor, green from leftCursor up to rightCursor,
// red from rightCursor up (rightCursor 256: no red).  Opacity: a
// piecewise-linear curve through six control points of height 0 to 128,
// mapped to alphas 0 to 255.
//
// Editor space, relative to the widget's (x, y): one unit per sample value
// along x (0 to 255); bands from y 2 to 140; a control point of height h is
// drawn at h + 10.
#pragma once

#include "data/image3D.h"
#include "gui/widget.h"

#include <GL/gl.h>

class CTransferFunction : public CWidget {
public:
    struct ControlPoint {
        int x;
        int y;
    };

    // Needs a current GL context: compiles the histogram's display list.
    CTransferFunction(int id, CImage3D *volume);
    ~CTransferFunction() override;

    // Resets cursors and control points, counts the volume's samples and
    // compiles the histogram drawing.  A null or empty volume counts nothing.
    void Init(CImage3D *volume);
    // Recomputes table from the cursors and control points.
    void Maj();

    // A press of button 0 starts dragging the cursor or control point under
    // the pointer; any other button event ends the drag.
    void Mouse(int button, int state, int x, int y) override;
    // Moves the dragged element by the pointer's displacement, keeping the
    // cursors ordered in 0..256 and the points ordered in x and in 0..128 in
    // y, then reports the editor-space position to onMotion.
    void MouseMotion(int unused, int previousX, int previousY, int x, int y) override;
    // Updates hover (cursor zone) and hoverPoint (handle) under the pointer.
    void MousePassiveMotion(int x, int y) override;
    void Draw() override;

    // Cursor zone at an editor-space position: 1 the blue band (at least
    // nine units wide), 2 the red band (at least nine units right of the
    // cursor), 0 neither.  The left cursor wins where both match.
    int RetrieveCursorID(int x, int y) const;
    // 1 + index of the last control point whose handle contains the
    // editor-space position, or 0.
    int HandleAt(int x, int y) const;

    static constexpr int kEntries = 256;
    static constexpr int kPoints = 6;
    static constexpr int kMaxHeight = 128;

    // R, G, B, A of sample value i at 4i .. 4i + 3.
    unsigned char table[4 * kEntries];
    // 0 none, 1 left cursor, 2 right cursor, 3 to 8 control points 0 to 5.
    int dragId = 0;
    int leftCursor = 86;
    int rightCursor = 170;
    int *histogram;
    int voxelCount = 0;
    ControlPoint points[kPoints];
    // 0 none, 1 to 6 control points 0 to 5.
    int hoverPoint = 0;
    GLuint histogramList = 0;

private:
    void CountSamples(CImage3D *volume);
    void CompileHistogram();
    void DeleteHistogram();
    void DragBy(long long dx, long long dy);
    void ReportMotion(int px, int py) const;
    void DrawBands() const;
    void DrawCursors() const;
    void DrawCurve() const;
};
