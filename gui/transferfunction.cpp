/*
 * Edits a colour and opacity table on top of the volume's histogram. Two cursors split the sample
 * values into blue, green and red bands, a chain of control points gives the alpha, and Maj turns
 * both into the table. A press picks what to drag and keeps it in dragId, motion moves it, and a
 * release drops it. Dragging leaves the table as it was until Maj runs again. The histogram is a
 * display list, so creating and destroying the editor needs a current GL context.
 */
#include "gui/transferfunction.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace {

constexpr int kBandBottom = 2;
constexpr int kBandTop = 140;
constexpr int kCurveOffset = 10;    // a point of height h is drawn at h + 10
constexpr int kHandleHalfWidth = 3; // handles span x - 3 .. x + 3
constexpr int kEditorTop = 142;

// Pointer coordinate relative to the widget's origin, kept in int range
// whatever the pointer's position.
int localCoord(int pointer, int origin)
{
    // Widening first keeps the subtraction itself from overflowing: INT_MIN - 10 is held exactly,
    // then limited to INT_MIN.
    long long v = static_cast<long long>(pointer) - origin;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// Truncated towards zero and limited to [0, 255]; a value that is not a
// number (a segment without width) gives 0.
unsigned char toAlpha(double a)
{
    // Written as a negation because every comparison with NaN is false; a plain a <= 0.0 would let
    // it through to the cast, which is undefined for it.
    if (!(a > 0.0))
        return 0;
    if (a >= 255.0)
        return 255;
    return static_cast<unsigned char>(a);
}

void setColour(unsigned char *entry, unsigned char r, unsigned char g, unsigned char b)
{
    entry[0] = r;
    entry[1] = g;
    entry[2] = b;
}

void drawTriangle(int x0, int y0, int x1, int y1, int x2, int y2)
{
    glVertex2i(x0, y0);
    glVertex2i(x1, y1);
    glVertex2i(x2, y2);
}

} // namespace

CTransferFunction::CTransferFunction(int id, CImage3D *volume) : CWidget(id), histogram(new int[kEntries]())
{
    // Init must come first, since Maj reads the cursors and points that it sets.
    Init(volume);
    Maj();
}

CTransferFunction::~CTransferFunction()
{
    delete[] histogram;
    DeleteHistogram();
}

void CTransferFunction::Init(CImage3D *volume)
{
    leftCursor = 86;
    rightCursor = 170;
    CountSamples(volume);
    // The default curve is a nearly straight ramp: x runs 0, 51, 102 and so on to 255, and y is 0,
    // 25, 51, 76, 102, 128 after truncation.
    for (int i = 0; i < kPoints; i++)
        points[i] = {i * 51, static_cast<int>(i * 25.6)};
    CompileHistogram();
}

// The volume's counts of its padded grid, the zero padding included.
void CTransferFunction::CountSamples(CImage3D *volume)
{
    // Cleared before the checks, so that a missing or empty volume leaves an empty histogram and
    // not the previous one.
    std::fill(histogram, histogram + kEntries, 0);
    voxelCount = 0;
    if (!volume || !volume->GetData())
        return;
    long long w = volume->GetWidth(), h = volume->GetHeight(), d = volume->GetDepth();
    if (w <= 0 || h <= 0 || d <= 0)
        return;
    static_assert(kEntries == CImage3D::kHistogramEntries, "one count per sample value");
    std::copy(volume->GetHistogram(), volume->GetHistogram() + kEntries, histogram);
    voxelCount = static_cast<int>(w * h * d);
}

// One vertical line per value: 250 for the average count, at most 128.
void CTransferFunction::CompileHistogram()
{
    DeleteHistogram();
    // Zero means that no list could be made; Draw then leaves the histogram out.
    histogramList = glGenLists(1);
    if (!histogramList)
        return;
    const double average = voxelCount * 0.00390625;
    glNewList(histogramList, GL_COMPILE);
    glColor3f(1.0f, 0.6f, 0.0f);
    glBegin(GL_LINES);
    for (int i = 0; i < kEntries; i++) {
        double height = average > 0.0 ? 250.0 * histogram[i] / average : 0.0;
        glVertex2i(i, kCurveOffset);
        glVertex2i(i, kCurveOffset + (height >= kMaxHeight ? kMaxHeight : static_cast<int>(height)));
    }
    glEnd();
    glEndList();
}

void CTransferFunction::DeleteHistogram()
{
    if (histogramList && glIsList(histogramList))
        glDeleteLists(histogramList, 1);
    // With the name zeroed, a repeated call deletes nothing and Draw has no stale list to call.
    histogramList = 0;
}

void CTransferFunction::Maj()
{
    // Line k runs through (x_k, 2 y_k) and (x_k+1, 2 y_k+1): heights 0..128
    // become alphas 0..255.
    float slope[kPoints - 1];
    float intercept[kPoints - 1];
    for (int k = 0; k < kPoints - 1; k++) {
        const ControlPoint &a = points[k], &b = points[k + 1];
        if (a.x == b.x) {
            // Only entry 0 ever uses a segment without width (when x_1 is 0).
            slope[k] = intercept[k] = std::numeric_limits<float>::quiet_NaN();
            continue;
        }
        // For points (50, 100) and (100, 50) the slope is 2 * -50 / 50 = -2 and the intercept 100
        // + 200 = 300, so value 60 gets alpha 180. Rounding the intercept up can lift a line by
        // less than one alpha step.
        slope[k] = static_cast<float>(2.0 * (b.y - a.y) / (b.x - a.x));
        intercept[k] = static_cast<float>(std::ceil(2.0 * b.y - static_cast<double>(slope[k]) * b.x));
    }
    for (int i = 0; i < kEntries; i++) {
        unsigned char *entry = table + 4 * i;
        // A cursor is the first value of the band to its right: 86 and 170 make blue 0 to 85,
        // green 86 to 169 and red 170 to 255. Equal cursors leave no green.
        if (i < leftCursor)
            setColour(entry, 0, 0, 255);
        else if (i < rightCursor)
            setColour(entry, 0, 255, 0);
        else
            setColour(entry, 255, 0, 0);
        int k = 1;
        // A value lying on a point uses the segment that ends there: with x_1 = 51, value 51 takes
        // segment 0 and 52 takes segment 1. This relies on the points being in ascending x.
        while (k < kPoints - 1 && i > points[k].x)
            k++;
        const int segment = k - 1;
        entry[3] = toAlpha(static_cast<double>(slope[segment]) * i + intercept[segment]);
    }
}

// A cursor's zone is its whole outer band or the strip beside it, whichever reaches further: a
// left cursor of 86 gives 0 to 85, one of 4 gives -5 to 3. When the cursors coincide, the column
// they share goes to the left one, which is tested first.
int CTransferFunction::RetrieveCursorID(int px, int py) const
{
    const bool inBandHeight = py >= 0 && py <= kBandTop - 1;
    if (inBandHeight && px >= std::min(leftCursor - 9, 0) && px <= leftCursor - 1)
        return 1;
    if (inBandHeight && px >= rightCursor - 1 && px <= std::max(rightCursor + 9, 255))
        return 2;
    return 0;
}

// Returns the point's index plus one, so that 0 can mean none. The strict comparisons accept two
// units either side of the centre, slightly less than the drawn handle. Among overlapping handles
// the last match wins.
int CTransferFunction::HandleAt(int px, int py) const
{
    int found = 0;
    for (int i = 0; i < kPoints; i++) {
        const ControlPoint &p = points[i];
        if (px > p.x - kHandleHalfWidth && px < p.x + kHandleHalfWidth && py > p.y + kCurveOffset - 3 &&
            py < p.y + kCurveOffset + 3)
            found = i + 1;
    }
    return found;
}

void CTransferFunction::Mouse(int button, int state, int px, int py)
{
    if (!visible)
        return;
    // Anything but a press of button 0 ends the drag, even a press of another button.
    if (button != 0 || state != 0) {
        dragId = 0;
        return;
    }
    const int lx = localCoord(px, x), ly = localCoord(py, y);
    // One number covers both kinds of target: 0 is nothing, 1 and 2 are the cursors, and 3 + i is
    // point i. HandleAt gives i + 1, hence the 2 added below.
    dragId = RetrieveCursorID(lx, ly);
    // A handle takes precedence over a cursor zone.
    if (int handle = HandleAt(lx, ly))
        dragId = handle + 2;
}

void CTransferFunction::MouseMotion(int, int previousX, int previousY, int px, int py)
{
    if (!visible)
        return;
    // Moving by the difference keeps the target's distance from the pointer, and it happens before
    // the report, so onMotion finds the new positions.
    DragBy(static_cast<long long>(px) - previousX, static_cast<long long>(py) - previousY);
    ReportMotion(px, py);
}

// Keeps 0 <= left <= right <= kEntries and the points in ascending x, which Maj depends on. The
// sums are 64-bit, so a large movement is limited and does not overflow.
void CTransferFunction::DragBy(long long dx, long long dy)
{
    if (dragId == 1) {
        leftCursor = static_cast<int>(std::min<long long>(std::max<long long>(0, leftCursor + dx), rightCursor));
    } else if (dragId == 2) {
        // Moving from 250 by 5 gives 255, which is past 254 and so jumps to kEntries.
        long long moved = rightCursor + dx;
        if (moved > 254)
            moved = kEntries; // no red band
        rightCursor = static_cast<int>(std::max<long long>(moved, leftCursor));
    } else if (dragId >= 3 && dragId < 3 + kPoints) {
        const int i = dragId - 3;
        // Neighbours limit an inner point's x, so points may share a value but not pass each
        // other; that order also keeps the lower clamp bound from exceeding the upper.
        ControlPoint &p = points[i];
        // The end points stay at values 0 and 255.
        if (i > 0 && i < kPoints - 1)
            p.x = static_cast<int>(std::clamp<long long>(p.x + dx, points[i - 1].x, points[i + 1].x));
        p.y = static_cast<int>(std::clamp<long long>(p.y + dy, 0, kMaxHeight));
    }
}

void CTransferFunction::ReportMotion(int px, int py) const
{
    if (!onMotion)
        return;
    const int lx = localCoord(px, x), ly = localCoord(py, y);
    // A drag continues outside the editor, but only positions inside it are reported, in the
    // widget's own coordinates.
    if (lx >= 0 && lx <= kEntries - 1 && ly >= 0 && ly <= kEditorTop)
        onMotion(id, lx, ly);
}

void CTransferFunction::MousePassiveMotion(int px, int py)
{
    if (!visible)
        return;
    const int lx = localCoord(px, x), ly = localCoord(py, y);
    // Both results are kept, so a handle lying over a cursor's zone lights up together with the
    // band, although a press would pick the handle.
    hover = RetrieveCursorID(lx, ly);
    hoverPoint = HandleAt(lx, ly);
}

void CTransferFunction::Draw()
{
    if (!visible)
        return;
    glPushMatrix();
    glTranslatef(static_cast<float>(x), static_cast<float>(y), 0.0f);
    // Drawn first, so it lies beneath the bands; whether it shows through them depends on the
    // blending set by the caller.
    if (histogramList)
        glCallList(histogramList);
    DrawBands();
    DrawCursors();
    {
        // The curve and its handles are drawn opaque.
        OpaqueDrawing opaque;
        DrawCurve();
    }
    glPopMatrix();
}

// The band under the pointer's cursor is brightened.
void CTransferFunction::DrawBands() const
{
    const int L = leftCursor, R = rightCursor;
    if (hover == 1)
        glColor3f(0.1f, 0.1f, 1.0f);
    else
        glColor3f(0.0f, 0.0f, 0.8f);
    fillRect(-1, kBandBottom, L - 1, kBandTop);
    glColor3f(0.0f, 0.8f, 0.0f);
    fillRect(L - 1, kBandBottom, R - 1, kBandTop);
    if (hover == 2)
        glColor3f(1.0f, 0.1f, 0.1f);
    else
        glColor3f(0.8f, 0.0f, 0.0f);
    fillRect(R, kBandBottom, 255, kBandTop);
}

// A line per cursor with a triangle at each end, pointing away from the band.
void CTransferFunction::DrawCursors() const
{
    const int L = leftCursor, R = rightCursor;
    glColor3f(0.8f, 0.8f, 0.0f);
    glBegin(GL_LINES);
    glVertex2i(L - 1, 8);
    glVertex2i(L - 1, 134);
    glVertex2i(R, 8);
    glVertex2i(R, 134);
    glEnd();
    glBegin(GL_TRIANGLES);
    // The triangles reach nine units outwards, which is why RetrieveCursorID extends a zone beyond
    // a band that is narrower than that.
    drawTriangle(L - 1, 8, L - 10, 0, L - 1, 0);
    drawTriangle(R - 1, 8, R - 1, 0, R + 8, 0);
    drawTriangle(L - 1, 142, L - 10, 142, L - 1, 134);
    drawTriangle(R - 1, 142, R - 1, 134, R + 8, 142);
    glEnd();
}

void CTransferFunction::DrawCurve() const
{
    glColor3f(0.9f, 0.9f, 0.9f);
    glBegin(GL_LINES);
    for (int k = 0; k < kPoints - 1; k++) {
        glVertex2i(points[k].x, points[k].y + kCurveOffset);
        glVertex2i(points[k + 1].x, points[k + 1].y + kCurveOffset);
    }
    glEnd();
    // Handles come after the lines to cover their joints, and in ascending order, so the topmost
    // of overlapping handles is the one HandleAt returns.
    for (int i = 0; i < kPoints; i++) {
        const float grey = hoverPoint == i + 1 ? 0.4f : 0.9f;
        glColor3f(grey, grey, grey);
        const ControlPoint &p = points[i];
        fillRect(p.x - kHandleHalfWidth, p.y + kCurveOffset - 3, p.x + kHandleHalfWidth, p.y + kCurveOffset + 3);
    }
}
