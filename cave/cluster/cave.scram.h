/*
 * Reflective memory in software: one memory area that every process of the
 * family sees (and, with a System V key, every family on the machine that
 * attaches the same key), laid out as a small header, a table of named
 * segments and a data area, guarded by a spin lock kept in the memory
 * itself.  On top of it a first-fit allocator hands out blocks of one large
 * segment, and the cluster transport of type 98 moves frame and application
 * data between nodes through regions of the area.
 */
#ifndef KAVREL_CAVE_SCRAM_H
#define KAVREL_CAVE_SCRAM_H

#include "cave/cave.root.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CAVE_SCRAM_TABLE_ENTRIES 32
#define CAVE_SCRAM_DATA_OFFSET 400    /* first byte after header and table */
#define CAVE_SCRAM_KEYED_REGISTERS 16 /* register block in front of a keyed area */
#define CAVE_SCRAM_ARENA_REGISTERS 14 /* register block of an area in the IPC arena */
#define CAVE_SCRAM_MALLOC_ID 4        /* segment that the allocator manages */

/* One entry of the segment table; Offset 0 marks a free entry. */
typedef struct CAVE_SCRAM_SEGMENT_ST {
    uint32_t Key;
    uint32_t Offset;
    uint32_t Size;
} CAVE_SCRAM_SEGMENT_ST;

/* Start of the memory area (offset 0). */
typedef struct CAVE_SCRAM_HEADER_ST {
    int32_t Lock;      /* 0 when free, else the owner id */
    int32_t Users;     /* families (or processes) that have opened the area */
    int32_t TableSize; /* 32 once initialised */
    int32_t NextFree;  /* offset of the first unallocated byte */
    CAVE_SCRAM_SEGMENT_ST Table[CAVE_SCRAM_TABLE_ENTRIES];
} CAVE_SCRAM_HEADER_ST;
CAVE_STATIC_ASSERT(sizeof(CAVE_SCRAM_HEADER_ST) == CAVE_SCRAM_DATA_OFFSET, "header and table fill 400 bytes");

/* A block of the allocator's segment; nodes live in the bookkeeping arena. */
typedef struct CAVE_SCRAM_BLOCK_ST {
    char *Address;
    size_t Size;
    struct CAVE_SCRAM_BLOCK_ST *Prev;
    struct CAVE_SCRAM_BLOCK_ST *Next;
} CAVE_SCRAM_BLOCK_ST;

/* The allocator, at the start of its bookkeeping arena, so that every
 * process of the family works on the same lists. */
typedef struct CAVE_SCRAM_ALLOCATOR_ST {
    void *Bookkeeping;              /* the user shared-memory arena of the nodes */
    char *Segment;                  /* segment CAVE_SCRAM_MALLOC_ID of the area */
    size_t Size;                    /* its size, a multiple of 4 */
    CAVE_SCRAM_BLOCK_ST *FreeList;  /* ascending addresses */
    CAVE_SCRAM_BLOCK_ST *UsedList;  /* most recently allocated first */
    CAVESema Lock;
} CAVE_SCRAM_ALLOCATOR_ST;

/* The ScramNet record (process memory, root record field ScramnetMalloc). */
typedef struct CAVE_SCRAMNET_MALLOC_ST {
    char *Memory;                /* memory base */
    unsigned char *Registers;    /* register block */
    int MemSize;                 /* bytes of the memory area */
    int ShmId;                   /* System V segment of a keyed area, else -1 */
    int Created;                 /* this process created that segment */
    CAVE_SCRAM_HEADER_ST *Header;        /* the memory base */
    CAVE_SCRAM_SEGMENT_ST *Table;        /* memory base + 16 */
    CAVE_SCRAM_ALLOCATOR_ST *Allocator;  /* null without CAVE_SCRAMNET_ARENASIZE */
    int *Registered; /* 1 while this family counts among the area's users; shared by the family */
} CAVE_SCRAMNET_MALLOC_ST;

/* Creates the record, opens the memory and registers with its header
 * (CAVEConfigure). */
void CAVEScramInit(CAVE_ROOT_ST *root);
/* Opens the memory in software: in the IPC arena, or the keyed segment. */
void CAVESimScramOpen(CAVE_ROOT_ST *root);
/* Counts this family among the area's users and initialises the header of
 * a new area.  0 when the keyed segment was removed by its last user before
 * this process could register (the open is then repeated). */
int CAVEScramGetHeader(CAVE_ROOT_ST *root);
/* Opening reflective-memory hardware: there is none, so nothing happens. */
void CAVEScramOpen(void);

/* The header's lock, and the same protocol on any lock word in the area.
 * Taking a lock waits while another process holds it, but gives up when the
 * family's quit flag is set: then the result is 0, else 1. */
int CAVEScramLock(CAVE_ROOT_ST *root);
void CAVEScramUnlock(CAVE_ROOT_ST *root);
int CAVEScramSetLock(CAVE_ROOT_ST *root, int32_t *lockWord);
void CAVEScramUnsetLock(CAVE_ROOT_ST *root, int32_t *lockWord);
/* ((process id & 0xffff) << 8 | high byte of the node register) + 1. */
int CAVEScramID(CAVE_ROOT_ST *root);

/* Address of the segment with this 16-bit id, created when it does not
 * exist; *created (when given) tells which.  Fatal when the segment exists
 * but is too small, or the area is full. */
void *CAVEScramAlloc(CAVE_ROOT_ST *root, int id, int size, int *created);
/* Releases the allocator, unregisters from the header, detaches a keyed
 * segment and removes it when this family was its last user (CAVEHalt). */
void CAVEScramClose(CAVE_ROOT_ST *root);
/* The family's end on any other path: unregisters from a keyed area and
 * removes it when no user is left.  Async-signal-safe. */
void CAVEScramRelease(void);

/* The allocator over segment CAVE_SCRAM_MALLOC_ID, created when option
 * CAVE_SCRAMNET_ARENASIZE is positive (CAVEConfigure), and its removal. */
void CAVEScramnetMallocInit(CAVE_ROOT_ST *root);
void CAVEScramnetMallocCleanup(CAVE_ROOT_ST *root);

/* Memory base and register block; null without a ScramNet record. */
void *CAVEScramnetVMem(CAVE_ROOT_ST *root);
void *CAVEScramnetRegisters(CAVE_ROOT_ST *root);

/* The cluster transport over the area (transport table type 98); every
 * connection uses a region of 776 bytes with id connection + 256. */
void CAVEDistribScramnetInit(CAVE_ROOT_ST *root);
int CAVEDistribScramnetOpen(CAVE_ROOT_ST *root, int conn);
void CAVEDistribScramnetClose(CAVE_ROOT_ST *root, int conn);
void CAVEDistribScramnetWriteToSlaves(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
void CAVEDistribScramnetWriteToMaster(CAVE_ROOT_ST *root, int conn, const void *buffer, int length);
int CAVEDistribScramnetRead(CAVE_ROOT_ST *root, int conn, void *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_CAVE_SCRAM_H */
