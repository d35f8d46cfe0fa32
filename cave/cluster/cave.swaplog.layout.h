/*
 * The swap log's file layout: the contract between the framework, which
 * writes a log per node (cave.swaplog), and the skew tool
 * (tools/kavrel-skew), which reads them.  This header only describes the
 * file: it declares no call and includes nothing of the framework.
 *
 * File layout (host byte order, all fields fixed size):
 *   header, 16 bytes: magic "KVSWAPLG", version (uint32), node id (int32)
 *   records, 24 bytes each: kind (uint32), frame (int32), two doubles
 *     kind 1, frame data: frame 0, master time, local arrival time
 *     kind 2, swap:       frame number, local swap time, 0
 */
#ifndef KAVREL_CAVE_SWAPLOG_LAYOUT_H
#define KAVREL_CAVE_SWAPLOG_LAYOUT_H

#include <assert.h> /* static_assert in C as in C++ */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

static_assert(sizeof(CAVE_SWAPLOG_HEADER_ST) == 16, "swap log header is 16 bytes");
static_assert(offsetof(CAVE_SWAPLOG_HEADER_ST, Version) == 8, "version follows the 8-byte magic");
static_assert(offsetof(CAVE_SWAPLOG_HEADER_ST, Node) == 12, "node id at byte 12");
static_assert(sizeof(CAVE_SWAPLOG_RECORD_ST) == 24, "swap log record is 24 bytes");
static_assert(offsetof(CAVE_SWAPLOG_RECORD_ST, Frame) == 4, "frame at byte 4");
static_assert(offsetof(CAVE_SWAPLOG_RECORD_ST, Time) == 8, "first time at byte 8");
static_assert(offsetof(CAVE_SWAPLOG_RECORD_ST, Local) == 16, "second time at byte 16");
static_assert(sizeof(CAVE_SWAPLOG_MAGIC) - 1 == sizeof(((CAVE_SWAPLOG_HEADER_ST *)0)->Magic),
              "the magic fills its field without a terminator");

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_SWAPLOG_LAYOUT_H */
