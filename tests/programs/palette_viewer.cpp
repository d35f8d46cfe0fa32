// The viewer with a scripted wand that edits the transfer function, for the
// test and benchmark of how soon an edit reaches the picture.  Its room comes
// from the configuration (the callers write one with a single wall).
//   palette_viewer VOLUME
// writes a 32^3 volume of 8-bit samples holding every value from 1 to 255 to
// VOLUME, loads it and runs the viewer's own callbacks.  Before the viewer
// reads the wand, the master display process writes the controller record by
// frame number: the second button steps twice, to the red band, and from
// frame 20 on the joystick moves the band's start down one step per frame.
// After drawing, every frame prints "frame N cursors L R picture H": the
// cursors the frame drew with and a hash of the pixels in the middle of the
// wall, where the volume is (the panel's frame counter is elsewhere).  It
// ends after frame 30.
#include "gui/mygui.h"
#include "gui/transferfunction.h"
#include "viewer_run.h"

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const int kSide = 32;
const int kFirstEdit = 20;
const int kLastFrame = 30;
const int kBlock = 32; // side of the square of pixels hashed

void writeVolume(const char *path)
{
    FILE *out = fopen(path, "wb");
    if (!out) {
        perror(path);
        exit(1);
    }
    for (int z = 0; z < kSide; z++)
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++)
                fputc(1 + (x * 5 + y * 3 + z * 2) % 255, out);
    fclose(out);
}

void scriptController(int frame, CAVE_CONTROLLER_ST &controller)
{
    controller.Button[0] = 0;
    controller.Button[1] = frame == 10 || frame == 12;
    controller.Valuator[0] = frame >= kFirstEdit ? -1.0f : 0.0f;
    controller.Valuator[1] = 0.0f;
}

void scriptedIdle()
{
    if (CAVEMasterDisplay() && CAVEController)
        scriptController(CAVEGetFrameNumber(), *CAVEController);
    caveIdle();
}

// FNV-1a over the middle square of the viewport.
unsigned long pictureHash()
{
    int x, y, width, height;
    CAVEGetViewport(&x, &y, &width, &height);
    std::vector<unsigned char> pixels(kBlock * kBlock * 4);
    glReadBuffer(GL_BACK);
    glReadPixels(x + (width - kBlock) / 2, y + (height - kBlock) / 2, kBlock, kBlock, GL_RGBA, GL_UNSIGNED_BYTE,
                 pixels.data());
    unsigned long hash = 2166136261ul;
    for (unsigned char byte : pixels)
        hash = (hash ^ byte) * 16777619ul % 4294967296ul;
    return hash;
}

void reportingDisplay()
{
    caveDisplay();
    const CTransferFunction *editor = mygui->transferFunction;
    CAVEPrintf("frame %d cursors %d %d picture %lu\n", CAVEGetFrameNumber(), editor->leftCursor,
               editor->rightCursor, pictureHash());
}

} // namespace

int main(int argc, char **argv)
{
    CAVEConfigure(&argc, argv, nullptr);
    if (argc != 2) {
        printf("Usage: palette_viewer VOLUME\n");
        return 1;
    }
    writeVolume(argv[1]);
    runViewer(argv[1], kSide, scriptedIdle, reportingDisplay, kLastFrame, false);
    return 0;
}
