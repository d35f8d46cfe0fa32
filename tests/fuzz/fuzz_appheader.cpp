// Fuzzes a slave's reading of application messages from the master: each
// input is the byte stream of the display-data connection, read in pieces
// of varying size, against two small blocks of display data.  Messages are
// received until the stream ends or says to stop.  A block must only ever
// receive what fits it; refusal messages go to /dev/null.
#include "cave/cave.distrib.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

FILE *discard = nullptr;

struct Stream {
    const uint8_t *data;
    size_t size;
    size_t at;
};

// Two blocks of 16 and 3 bytes; every buffer is its own heap block, so the
// address sanitizer sees any write past a block's size.
struct Block {
    CAVE_DISPLAY_DATA_ST record;
    std::vector<char *> buffers;
};
Block blocks[2];

int readStream(void *context, void *buffer, int length)
{
    Stream *s = static_cast<Stream *>(context);
    size_t left = s->size - s->at;
    // The next byte picks how much a read hands over, as a stream would.
    size_t piece = left ? 1 + s->data[s->at] % 64 : 0;
    size_t n = piece < static_cast<size_t>(length) ? piece : static_cast<size_t>(length);
    n = n < left ? n : left;
    memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return static_cast<int>(n);
}

void acknowledge(void *) {}

CAVE_DISPLAY_DATA_ST *find(int id)
{
    for (Block &b : blocks)
        if (b.record.ID == id)
            return &b.record;
    return nullptr;
}

void publish(CAVE_DISPLAY_DATA_ST *record, int size)
{
    if (size < 0 || size > record->Size)
        abort();
}

void makeBlock(Block &b, int id, int size)
{
    b.record.ID = id;
    b.record.Size = size;
    b.record.WriteIndex = 1;
    b.record.SpareIndex = 2;
    for (int i = 0; i < 4; i++) {
        b.buffers.push_back(static_cast<char *>(malloc(size)));
        b.record.Buffers[i] = b.buffers.back();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    discard = fopen("/dev/null", "w");
    if (!discard)
        abort();
    makeBlock(blocks[0], 1, 16);
    makeBlock(blocks[1], -1, 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *savedStderr = stderr;
    stderr = discard;
    Stream stream = {data, size, 0};
    CAVE_APP_RECEIVER_ST receiver = {readStream, acknowledge, find, publish, &stream};
    while (CAVEDistribReceiveAppMessage(&receiver) == CAVE_APP_CONTINUE)
        continue;
    stderr = savedStderr;
    return 0;
}
