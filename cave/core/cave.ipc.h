/*
 * Shared memory and synchronisation of the process family: the IPC arena,
 * semaphores, locks and barriers over System V semaphore sets, the
 * ownership registry that lets any process remove them all, and the shared
 * heaps.  Every primitive takes the root record first.
 */
#ifndef KAVREL_CAVE_IPC_H
#define KAVREL_CAVE_IPC_H

#include "cave/cave.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct CAVE_ROOT_ST;

/* A semaphore or a lock is the identifier of a System V semaphore set that
 * holds one semaphore; 0 means "none". */
typedef int CAVESema;

/* Barrier for a known number of processes (16 bytes, in the IPC arena). */
typedef struct CAVE_BARRIER_ST {
    CAVESema EntryLock;   /* serialises arrivals */
    CAVESema ReleaseSema; /* arrivals wait on it, initial value 0 */
    CAVESema ReleaseLock; /* releases waiters one at a time */
    int Count;            /* processes waiting in the barrier */
} CAVE_BARRIER_ST;
typedef CAVE_BARRIER_ST *CAVEBarrier;

/* Handle of the IPC arena (process memory). */
typedef struct CAVE_IPC_ST {
    int ShmId;  /* System V identifier of the segment */
    char *Base; /* attach address, the same in every process */
    size_t Size;
    char *Next; /* first unallocated byte */
} CAVE_IPC_ST;

/* The framework's shared heap behind CAVEMalloc (process memory). */
typedef struct CAVE_MALLOC_ST {
    int Size;   /* heap size in bytes */
    void *Heap; /* heap handle (the arena address) */
} CAVE_MALLOC_ST;

void CAVEipcInit(struct CAVE_ROOT_ST *root, unsigned int size);
void CAVEipcCleanup(struct CAVE_ROOT_ST *root);
void *CAVEipcCalloc(struct CAVE_ROOT_ST *root, unsigned int count, unsigned int size);
void CAVEipcFree(struct CAVE_ROOT_ST *root, void *p);

/* Zero-filled block from the IPC arena.  When the arena is exhausted prints
 * the message as a format given the count and the size (which it may
 * leave unused), then the system error for "CAVEipcCalloc", and terminates
 * the process with status 1. */
void *CAVESharedCallocOrTerminate(struct CAVE_ROOT_ST *root, unsigned int count, unsigned int size,
                                  const char *message);

CAVESema CAVEipcNewSema(struct CAVE_ROOT_ST *root, int initial);
void CAVEipcFreeSema(struct CAVE_ROOT_ST *root, CAVESema sema);
int CAVEipcSemaVal(struct CAVE_ROOT_ST *root, CAVESema sema);
void CAVEipcPSema(struct CAVE_ROOT_ST *root, CAVESema sema);
void CAVEipcVSema(struct CAVE_ROOT_ST *root, CAVESema sema);

CAVESema CAVEipcNewLock(struct CAVE_ROOT_ST *root);
void CAVEipcFreeLock(struct CAVE_ROOT_ST *root, CAVESema lock);
void CAVEipcSetLock(struct CAVE_ROOT_ST *root, CAVESema lock);
void CAVEipcUnsetLock(struct CAVE_ROOT_ST *root, CAVESema lock);

CAVEBarrier CAVEipcNewBarrier(struct CAVE_ROOT_ST *root);
void CAVEipcFreeBarrier(struct CAVE_ROOT_ST *root, CAVEBarrier b);
void CAVEipcBarrier(struct CAVE_ROOT_ST *root, CAVEBarrier b, int n);
void CAVEipcBreakBarrier(struct CAVE_ROOT_ST *root, CAVEBarrier b);

void CAVEMallocInit(struct CAVE_ROOT_ST *root);
void CAVEMallocCleanup(struct CAVE_ROOT_ST *root);

/* Ownership registry.  Every semaphore set that any process of the family
 * creates is recorded in a table behind the IPC arena, so that whichever
 * process notices first that the family is ending can remove all of them.
 * Segments need no record: each is marked for removal as soon as it is
 * attached.  Removal is async-signal-safe: it only issues semctl calls. */
void CAVEipcRemoveAll(void);

/* Record a semaphore set in the ownership registry of the IPC arena, or
 * forget it again.  Lock-free, callable from any process of the family.
 * The registry has a slot for every set the system allows; registering
 * returns 0 only when it is full (the limit was raised after the start),
 * and 1 when it holds the set or this process has no IPC arena. */
int CAVEipcRegisterSema(CAVESema sema);
void CAVEipcUnregisterSema(CAVESema sema);

/* The family: CAVEipcInit creates its liveness set, whose count every
 * member raises by one with undo on exit, and every set made afterwards is
 * marked with its identifier.  CAVEipcNewFamily returns that identifier, or
 * 0 after reporting the failure.  CAVEipcFamily is the identifier of this
 * process's family, 0 without an IPC arena.  A forked child joins with
 * CAVEipcJoinFamily (undo adjustments are not inherited); 0 or an errno. */
CAVESema CAVEipcNewFamily(void);
int CAVEipcFamily(void);
int CAVEipcJoinFamily(void);
/* The family identity in a set's mark; 0 for a set that is not ours, gone
 * or unmarked. */
int CAVEipcFamilyOf(CAVESema sema);
/* Process id, as the caller sees it, of the process that created the
 * family (its application process); 0 when the family set is gone. */
pid_t CAVEipcFamilyCreator(int family);

/* Removes the semaphore sets of this user whose family has no member left:
 * what a family left when all of its processes died at once.  Returns how
 * many. */
int CAVEipcReclaimLeftovers(void);

/* Semaphore sets, barriers and locks that this process failed to create. */
int CAVEipcFailedCreations(void);

/* The stop signal that ended the family, recorded by the first member that
 * received one; 0 when none did.  Async-signal-safe. */
void CAVEipcRecordEndSignal(int sig);
int CAVEipcEndSignal(void);

/* Shared heaps.  Every word of the arena and block headers is pointer wide;
 * sizes are multiples of a word. */
#define CAVE_HEAP_WORD ((size_t)sizeof(void *))

/* Header in front of every block's data.  Blocks tile the arena: a block's
 * data ends where the next block's header begins. */
typedef struct CAVE_HEAP_BLOCK_ST {
    size_t Size;                     /* data bytes, a multiple of a word */
    struct CAVE_HEAP_BLOCK_ST *Next; /* next block of the same list */
    struct CAVE_HEAP_BLOCK_ST *Prev; /* previous block, null for the first */
} CAVE_HEAP_BLOCK_ST;

/* Header at the start of an arena; the arena's address is the heap handle. */
typedef struct CAVE_HEAP_ST {
    CAVE_HEAP_BLOCK_ST *FreeList; /* ascending addresses */
    CAVE_HEAP_BLOCK_ST *UsedList; /* most recently allocated first */
    intptr_t Lock;                /* CAVESema serialising every operation */
} CAVE_HEAP_ST;

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_IPC_H */
