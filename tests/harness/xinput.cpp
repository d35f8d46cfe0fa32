/*
 * Drives a window by running xdotool commands on its display. The constructor reads the window's
 * geometry once, and later pointer moves add that stored corner to window coordinates, so a window
 * that moves or resizes afterwards needs a new object. Keys and buttons go wherever the focus and
 * pointer are, so focus() comes before them.
 */
#include "harness/xinput.h"

#include "harness/harness.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace harness {

namespace {

std::string joined(const std::vector<std::string> &keys)
{
    // Each key brings its own leading space, so the result can follow a command name directly:
    // "keydown" becomes "keydown shift Up".
    std::string line;
    for (const std::string &key : keys)
        line += " " + key;
    return line;
}

} // namespace

XInput::XInput(const std::string &display, unsigned long window) : display_(display), window_(window)
{
    // Without a window manager the window's position is its place on the
    // screen; the pointer is placed in screen coordinates.
    std::istringstream geometry(
        shell("DISPLAY=" + display + " xdotool getwindowgeometry --shell " + std::to_string(window)));
    std::string line;
    while (std::getline(geometry, line)) {
        // A line fits at most one of the patterns, and the others leave their fields alone. If no
        // line fits, the width stays 0 and found() is false.
        sscanf(line.c_str(), "X=%d", &left_);
        sscanf(line.c_str(), "Y=%d", &top_);
        sscanf(line.c_str(), "WIDTH=%d", &width_);
        sscanf(line.c_str(), "HEIGHT=%d", &height_);
    }
}

void XInput::xdotool(const std::string &arguments) const
{
    shell("DISPLAY=" + display_ + " xdotool " + arguments);
}

void XInput::focus() const
{
    xdotool("windowfocus --sync " + std::to_string(window_));
    // A 640x480 window at 100,50 gets the pointer at 420,290 on the screen.
    moveTo(width_ / 2, height_ / 2);
}

void XInput::moveTo(int column, int row) const
{
    // Not --sync: it waits for a motion, and there is none when the
    // pointer is there already (it gives up after 15 seconds).
    xdotool("mousemove " + std::to_string(left_ + column) + " " + std::to_string(top_ + row));
}

void XInput::keyDown(const std::vector<std::string> &keys) const
{
    xdotool("keydown" + joined(keys));
}

void XInput::keyUp(const std::vector<std::string> &keys) const
{
    xdotool("keyup" + joined(keys));
}

void XInput::click(int button) const
{
    xdotool("click " + std::to_string(button));
}

void XInput::tap(const std::vector<std::string> &keys) const
{
    xdotool("key" + joined(keys));
}

bool XInput::holdUntil(const std::string &down, const std::string &up, const std::function<bool()> &condition,
                       double seconds) const
{
    // The steady clock keeps the limit right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    xdotool(down);
    bool held = false;
    // The condition is tested before the clock, so it runs at least once even with a limit of 0,
    // and its last result is the one returned. A slow condition can overrun the limit.
    while (!(held = condition()) && std::chrono::steady_clock::now() < end)
        usleep(50000);
    // Reached on success and on timeout alike, so the key or button does not stay down for later
    // input.
    xdotool(up);
    return held;
}

bool XInput::holdKeysUntil(const std::vector<std::string> &keys, const std::function<bool()> &condition,
                           double seconds) const
{
    return holdUntil("keydown" + joined(keys), "keyup" + joined(keys), condition, seconds);
}

bool XInput::holdButtonUntil(int button, const std::function<bool()> &condition, double seconds) const
{
    const std::string which = " " + std::to_string(button);
    return holdUntil("mousedown" + which, "mouseup" + which, condition, seconds);
}

} // namespace harness
