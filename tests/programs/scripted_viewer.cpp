// The viewer with a scripted wand, for the tests of what every wall shows.
// Its room comes from the configuration (the tests write one).
//   scripted_viewer VOLUME SIZE OUTPUT_DIRECTORY
// loads a SIZE^3 volume of 8-bit samples and runs the viewer's own
// callbacks.  Before the viewer reads the wand, the master display process
// writes the controller record by frame number: the second button steps to
// rotation, the joystick turns the volume, then steps to the red band and
// moves its start down.  At the capture frames every display process writes
// what its wall shows as OUTPUT_DIRECTORY/frame-F-pipe-P.rgba (the viewport's
// RGBA rows from the bottom).  It ends after the last capture.
#include "viewer_run.h"

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const int kCaptureFrames[] = {8, 30, 60, 90};
const int kLastFrame = 90;

std::string outputDirectory;

// The wand as a user would work it: press, release, push and hold.
void scriptController(int frame, CAVE_CONTROLLER_ST &controller)
{
    controller.Button[0] = 0;
    controller.Button[1] = frame == 10 || frame == 40;
    controller.Valuator[0] = 0.0f;
    controller.Valuator[1] = 0.0f;
    if (frame > 11 && frame < 40)
        controller.Valuator[0] = 1.0f; // rotation: turn about y
    if (frame > 41)
        controller.Valuator[0] = -1.0f; // red band: its start moves down
}

void scriptedIdle()
{
    if (CAVEMasterDisplay() && CAVEController)
        scriptController(CAVEGetFrameNumber(), *CAVEController);
    caveIdle();
}

bool captureFrame(int frame)
{
    for (int capture : kCaptureFrames)
        if (capture == frame)
            return true;
    return false;
}

void writeCapture(int frame)
{
    int x, y, width, height;
    CAVEGetViewport(&x, &y, &width, &height);
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    glReadBuffer(GL_BACK);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    std::string path = outputDirectory + "/frame-" + std::to_string(frame) + "-pipe-" +
                       std::to_string(CAVEPipeNumber()) + ".rgba";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, pixels.data(), pixels.size()) != static_cast<ssize_t>(pixels.size()))
        CAVEPrintf("cannot write %s\n", path.c_str());
    if (fd >= 0)
        close(fd);
}

void capturingDisplay()
{
    caveDisplay();
    if (captureFrame(CAVEGetFrameNumber()))
        writeCapture(CAVEGetFrameNumber());
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CAVEConfigure(&argc, argv, nullptr);
    if (argc != 4) {
        printf("Usage: scripted_viewer VOLUME SIZE OUTPUT_DIRECTORY\n");
        return 1;
    }
    outputDirectory = argv[3];
    // The panel too: every wall shows the master's frame rate.
    runViewer(argv[1], atoi(argv[2]), scriptedIdle, capturingDisplay, kLastFrame, true);
    return 0;
}
