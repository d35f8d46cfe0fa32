// The viewer started afresh in the state a recorded session ends in, for the
// test that holds the picture of a session driven by hand to a fresh start's.
//   posed_viewer RECORDING VOLUME SIZE
// applies the wand of every frame of the recording (CAVE_RECORD) to the
// viewer's state, frame by frame with the recorded frame times, as the
// master display process applied it while the session ran.  It then starts
// the viewer's own callbacks in that state on a SIZE^3 volume of 8-bit
// samples: the modes, the turn, the distance and the panel's cursors are the
// session's from the first frame on, and the volume's colours are made for
// that table only.  The head is the framework's; a replay of the session's
// last frame (CAVE_REPLAY) puts it where the session left it.  Escape ends
// it.
#include "cave/cave.record.h"
#include "viewer_run.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The wand read once per frame: the controller and the time published
// after frame k are what frame k + 1 reads, and the first frame reads the
// recording's start time with the wand at rest.
bool endState(const char *recording, ViewerState &state)
{
    CAVE_INPUT_HEADER_ST header;
    FILE *in = CAVEInputOpenReplay(recording, &header);
    if (!in)
        return false;
    WandLatches latches;
    float previous = header.StartTime;
    CAVE_INPUT_FRAME_ST frame;
    while (fread(&frame, sizeof frame, 1, in) == 1) {
        const float dt = frame.Time - previous;
        previous = frame.Time;
        ApplyWand(state, latches, frame.Controller, dt);
    }
    fclose(in);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CAVEConfigure(&argc, argv, nullptr);
    if (argc != 4) {
        printf("Usage: posed_viewer RECORDING VOLUME SIZE\n");
        return 1;
    }
    ViewerState state;
    if (!endState(argv[1], state))
        return 1;
    startViewerState(state);
    startViewer(argv[2], atoi(argv[3]), caveIdle, caveDisplay, true);
    while (!CAVEgetbutton(ESCKEY))
        CAVESleep(1);
    CAVEExit();
    return 0;
}
