// A display process's window state, in one place: the handles applications
// and tests read and the record the window's files share.  Each display
// process opens its own connection after the fork; nothing here is shared
// between processes.
#include "cave/cave.opengl.h"
#include "cave/cave.xstate.h"

Display *CAVEXdisplay = nullptr;
int CAVEscreenNum = 0;
Window CAVErootWindow = 0;
void *CAVEglxVisual = nullptr;
Window CAVEglxWindow = 0;
GLXContext CAVEglxContext = nullptr;
Window CAVEglxBaseWindow = 0;
int CAVEglxWindowOffsetX = 0;
int CAVEglxWindowOffsetY = 0;
GLuint CAVEXFontListBase = 0;

namespace cavex {

WindowState windowState;

void forgetWindowState()
{
    CAVEXdisplay = nullptr;
    CAVEscreenNum = 0;
    CAVErootWindow = 0;
    CAVEglxVisual = nullptr;
    CAVEglxWindow = 0;
    CAVEglxContext = nullptr;
    CAVEglxBaseWindow = 0;
    CAVEglxWindowOffsetX = 0;
    CAVEglxWindowOffsetY = 0;
    CAVEXFontListBase = 0;
    windowState = WindowState{};
}

} // namespace cavex
