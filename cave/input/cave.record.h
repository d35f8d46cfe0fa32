/*
 * Recording and replay of the input of every frame.  With CAVE_RECORD set
 * to a file name, the master display process writes, at the point where it
 * publishes them between frames, the frame time, the device snapshot, the
 * published sensors and the controller.  With CAVE_REPLAY set, it puts the
 * recorded values in their place at the same points, so a replayed session
 * draws the same pictures as the recorded one.  After the last recorded
 * frame the last frame's devices, sensors and controller stay and time runs
 * on from the clock.  A record that holds a value no frame could publish (a
 * time, sensor value or valuator that is not finite, a count outside its
 * record) is refused as a cluster node refuses such frame data: the
 * previous frame's input and time stay, and the first refusal is reported.
 * Only regular files are recorded to or replayed: a FIFO or a device would
 * block the display loop or never end.
 *
 * File: a header (magic "KVRINPUT", version, record sizes, the time of the
 * first frame), then one fixed-size record per frame, in the byte order of
 * the machine that wrote it.
 */
#ifndef KAVREL_CAVE_RECORD_H
#define KAVREL_CAVE_RECORD_H

#include "cave/cave.root.h"
#include "cave/cave.tracker.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_INPUT_MAGIC "KVRINPUT"
#define CAVE_INPUT_VERSION 1
#define CAVE_INPUT_NUM_DEVICES 175

typedef struct CAVE_INPUT_HEADER_ST {
    char Magic[8];
    uint32_t Version;
    uint32_t FrameBytes; /* size of one frame record */
    uint32_t NumDevices; /* device state words per frame */
    uint32_t NumSensors; /* sensor records per frame */
    float StartTime;     /* CAVETime of the first frame */
    uint32_t Reserved;
} CAVE_INPUT_HEADER_ST;

typedef struct CAVE_INPUT_FRAME_ST {
    float Time;         /* CAVETime published after the frame */
    int32_t NumSensors; /* sensor records in use */
    int32_t Devices[CAVE_INPUT_NUM_DEVICES];
    CAVE_SENSOR_ST Sensors[CAVE_MAX_SENSORS];
    CAVE_CONTROLLER_ST Controller;
} CAVE_INPUT_FRAME_ST;

/* Master display process, once its time starts: opens the files that
 * CAVE_RECORD and CAVE_REPLAY name; a replay sets the starting time. */
void CAVEInputStart(float *time);
/* Between frames, right after the time was taken: a replay sets the
 * recorded time of the next frame. */
void CAVEInputFrameTime(float *time);
/* Between frames, after the device snapshot and the sensors were
 * published: a replay puts the recorded ones in their place; a recording
 * writes the frame. */
void CAVEInputFrame(void);
/* Closes both files. */
void CAVEInputStop(void);

/* Opens a recording for replay and checks its header and length; the open
 * file positioned at the first frame, or null after a message naming the
 * file and what is wrong with it. */
FILE *CAVEInputOpenReplay(const char *path, CAVE_INPUT_HEADER_ST *header);

/* Reads the next frame of a replay that CAVEInputOpenReplay opened.  1 when
 * *frame holds it, safe to publish: its time, the sensors in use and the
 * controller's valuators are finite and every count lies within its
 * record; 0 at the end of the file; -1 when the record is refused, with
 * *frame unchanged and *why saying what is wrong. */
int CAVEInputReadFrame(FILE *replay, CAVE_INPUT_FRAME_ST *frame, const char **why);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_RECORD_H */
