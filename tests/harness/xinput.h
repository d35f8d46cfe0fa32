// Input for a window on a test X server as a user gives it: keys, buttons
// and pointer motion go through the server's test extension (xdotool without
// a target window), so the window gets them as ordinary events from the
// keyboard and the pointer, with the focus and the pointer where a user's
// would be.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace harness {

class XInput {
public:
    XInput(const std::string &display, unsigned long window);

    // The window's size, and whether its geometry could be read.
    bool found() const { return width_ > 0; }
    int width() const { return width_; }
    int height() const { return height_; }

    // Gives the window the keyboard focus and puts the pointer at its
    // centre.
    void focus() const;
    // Puts the pointer at a pixel of the window, counted from its top left
    // corner.
    void moveTo(int column, int row) const;
    // Key names as xdotool takes them ("shift", "Up", "space").
    void keyDown(const std::vector<std::string> &keys) const;
    void keyUp(const std::vector<std::string> &keys) const;
    // A quick press and release, as a user's click or key tap: the release
    // follows the press within milliseconds, far less than a slow frame.
    void click(int button) const;
    void tap(const std::vector<std::string> &keys) const;
    // Holds keys, or a button, down until the condition holds or the time
    // is up, then lets go; whether the condition held.  A program that
    // samples its input once a frame sees the press however slowly it
    // draws.
    bool holdKeysUntil(const std::vector<std::string> &keys, const std::function<bool()> &condition,
                       double seconds) const;
    bool holdButtonUntil(int button, const std::function<bool()> &condition, double seconds) const;

private:
    void xdotool(const std::string &arguments) const;
    bool holdUntil(const std::string &down, const std::string &up, const std::function<bool()> &condition,
                   double seconds) const;

    std::string display_;
    unsigned long window_;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

} // namespace harness
