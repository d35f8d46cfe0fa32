/*
 * Per-node swap log: the cluster's health record.  Every node's master
 * display process records when it swapped each frame and, for every frame
 * data message from the master, the master's frame time and the local time
 * of its arrival.  From these the skew tool places every node's swaps on the
 * master's clock and measures how far apart the nodes swapped.
 *
 * The log is written only when the environment variable CAVE_SWAPLOG names
 * an existing directory; the file there is "swaps.node<N>".  It is created
 * new (never an existing file, never through a link), written in whole
 * buffers without allocation per frame, and stops growing at
 * CAVE_SWAPLOG_MAX_RECORDS records.
 *
 * File layout (host byte order, all fields fixed size):
 *   header, 16 bytes: magic "KVSWAPLG", version (uint32), node id (int32)
 *   records, 24 bytes each: kind (uint32), frame (int32), two doubles
 *     kind 1, frame data: frame 0, master time, local arrival time
 *     kind 2, swap:       frame number, local swap time, 0
 */
#ifndef KAVREL_CAVE_SWAPLOG_H
#define KAVREL_CAVE_SWAPLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void CAVESwapLogOpen(int nodeID);
void CAVESwapLogFrameData(float masterTime, double localTime);
void CAVESwapLogSwap(int frame, double localTime);
void CAVESwapLogClose(void);

#define CAVE_SWAPLOG_MAGIC "KVSWAPLG"
#define CAVE_SWAPLOG_VERSION 1u
#define CAVE_SWAPLOG_FRAMEDATA 1u
#define CAVE_SWAPLOG_SWAP 2u
/* About four hours of two records per frame at 60 frames a second. */
#define CAVE_SWAPLOG_MAX_RECORDS (2u * 1024u * 1024u)

typedef struct CAVE_SWAPLOG_HEADER_ST {
    char Magic[8];
    uint32_t Version;
    int32_t Node;
} CAVE_SWAPLOG_HEADER_ST;

typedef struct CAVE_SWAPLOG_RECORD_ST {
    uint32_t Kind;
    int32_t Frame;
    double Time;   /* frame data: master time; swap: local swap time */
    double Local;  /* frame data: local arrival time; swap: 0 */
} CAVE_SWAPLOG_RECORD_ST;

#ifdef __cplusplus
}
#endif

#endif
