// Base of the overlay widgets: position, flags, callbacks and the pointer and
// drawing operations that each widget overrides.  Coordinates are in overlay
// space (origin bottom left, y up, see CGui).
#pragma once

typedef void (*ClickCallback)(int id);
typedef void (*MotionCallback)(int id, int x, int y);

class CWidget {
public:
    explicit CWidget(int id);
    virtual ~CWidget();
    CWidget(const CWidget &) = delete;
    CWidget &operator=(const CWidget &) = delete;

    // A button event: button 0 is the left button, state 0 means pressed.
    virtual void Mouse(int button, int state, int x, int y);
    // The pointer moved with a button held; the first argument is not used.
    virtual void MouseMotion(int unused, int previousX, int previousY, int x, int y);
    // The pointer moved with no button held.
    virtual void MousePassiveMotion(int x, int y);
    virtual void Draw();

    void OnClick(ClickCallback callback);
    void OnMotion(MotionCallback callback);
    void SetEnable(bool b);
    void SetVisible(bool b);
    void SetSelected(bool b);

    int x = 0;
    int y = 0;
    int id;
    int hover = 0;
    bool enabled = true;
    bool visible = true;
    bool selected = false;
    ClickCallback onClick = nullptr;
    MotionCallback onMotion = nullptr;

protected:
    // Visible and enabled: the widget reacts to the pointer.
    bool AcceptsInput() const;
    // The point (px, py) relative to the widget lies in 0 <= dx < width and
    // 0 <= dy <= height.
    bool InZone(int px, int py, int width, int height) const;
    // The hover and press behaviour every clickable widget shares: passive
    // motion sets hover from the zone, a press of button 0 in the zone is a
    // click.  Both do nothing unless the widget accepts input.
    void TrackHover(int px, int py, int width, int height);
    bool IsClick(int button, int state, int px, int py, int width, int height) const;
    void NotifyClick();

    // Grey level of text: bright when enabled, dim when not.
    float TextGrey() const;
};

// Width in overlay units of a label's text, 8 units per character; a null
// label is empty.
int textWidth(const char *label);
// The label itself, or an empty text for null.
const char *textOrEmpty(const char *label);
// Fills the axis-aligned quad (x0, y0)-(x1, y1) in the current colour, corners
// in counter-clockwise order.
void fillRect(int x0, int y0, int x1, int y1);

// Blending switched off for the scope's lifetime (lines and marks drawn
// opaque); the destructor puts back the switches as they were, so a widget
// drawn with blending off does not leave it on.
class OpaqueDrawing {
public:
    OpaqueDrawing();
    ~OpaqueDrawing();
    OpaqueDrawing(const OpaqueDrawing &) = delete;
    OpaqueDrawing &operator=(const OpaqueDrawing &) = delete;
};
