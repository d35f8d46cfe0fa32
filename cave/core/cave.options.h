/*
 * The option words of CAVESetOption: one row per word, giving its slot
 * name, its option code and its default.  The slots, CAVEOptions' initial
 * values and the code-to-slot lookup are all made from this one table, so a
 * reader names its slot instead of copying a number.
 */
#ifndef KAVREL_CAVE_OPTIONS_H
#define KAVREL_CAVE_OPTIONS_H

#include "cave/cave.h"

#ifdef __cplusplus
extern "C" {
#endif

/*        slot                     option code                  default */
#define CAVE_OPTION_TABLE(ROW)                                                                      \
    ROW(SHMEM_SIZE, CAVE_SHMEM_SIZE, -1) /* shared heap size; negative: the default */             \
    ROW(SHMEM_ADDRESS, CAVE_SHMEM_ADDRESS, 1879048192) /* stored only */                            \
    ROW(NET_UPDATELOCALDATA, CAVE_NET_UPDATELOCALDATA, 0) /* local user data without networking */ \
    ROW(NET_NUMBUFFERS, CAVE_NET_NUMBUFFERS, 32) /* application-data buffers */                    \
    ROW(NET_BUFFERSIZE, CAVE_NET_BUFFERSIZE, 4096) /* bytes of one application-data buffer */      \
    ROW(PROJ_USEWINDOW, CAVE_PROJ_USEWINDOW, 0) /* scale the simulator frustum by the window */    \
    ROW(PROJ_USEMODELVIEW, CAVE_PROJ_USEMODELVIEW, 1) /* viewing transform in the modelview */     \
    ROW(PROJ_INCLUDENAVIGATION, CAVE_PROJ_INCLUDENAVIGATION, 0) /* navigation in projections */    \
    ROW(TRACKER_SIGNALRESET, CAVE_TRACKER_SIGNALRESET, 1) /* tracker resets on SIGUSR2 */          \
    ROW(DIST_NETWORKSLAVE, CAVE_DIST_NETWORKSLAVE, 0) /* a slave starts the network process */     \
    ROW(SHMEM_PRIORITY, CAVE_SHMEM_PRIORITY, -1) /* stored only */                                  \
    ROW(GL_STENCILSIZE, CAVE_GL_STENCILSIZE, 0) /* stencil bits */                                  \
    ROW(GL_ACCUMSIZE, CAVE_GL_ACCUMSIZE, 0) /* accumulation bits per colour channel */             \
    ROW(SCRAMNET_ARENASIZE, CAVE_SCRAMNET_ARENASIZE, 0) /* reflective-memory heap size */

/* The slots of CAVEOptions: CAVE_OPTION_SHMEM_SIZE and so on. */
#define CAVE_OPTION_SLOT(slot, code, value) CAVE_OPTION_##slot,
enum { CAVE_OPTION_TABLE(CAVE_OPTION_SLOT) CAVE_OPTION_SLOTS };
#undef CAVE_OPTION_SLOT

/* Option words of CAVESetOption, by slot; before any call, the defaults. */
extern int CAVEOptions[CAVE_NUM_OPTIONS];

/* The slot of an option code, -1 for codes that are no option word. */
int CAVEOptionSlot(int code);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_OPTIONS_H */
