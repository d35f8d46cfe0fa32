// The ASCII stream of optical tracking systems: one UDP datagram per
// tracking frame, lines ended by CR LF, numbers in decimal, blocks in
// square brackets.  Lines read:
//
//   fr N                                  frame counter
//   ts T                                  timestamp in seconds
//   6dcal N                               calibrated bodies (not used)
//   6d N [id qu][x y z][b0 .. b8] ...     N bodies
//   6df2 D N [id qu nbt nct][x y z][b0 .. b8][bt1 .. btk ct1 .. ctm] ...
//                                         N of D hand-held devices
//
// Positions are in millimetres, rotations column by column (b0 b1 b2 is the
// first column), button bits with button 1 in bit 0, joystick values from
// -1 to 1.  Every other line type is skipped.  The stream comes from the
// network: a datagram is taken whole or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trackstream {

// The largest datagram taken.
constexpr size_t kMaxDatagram = 8192;
// Ids of bodies and hand-held devices, buttons and joystick axes of a
// device: as many as the daemon's records hold.
constexpr int kMaxIds = 32;
constexpr int kMaxButtons = 32;
constexpr int kMaxAxes = 32;

struct Pose {
    bool tracked = false; // listed in the frame with a quality of 0 or more
    float quality = 0.0f;
    float position[3] = {0, 0, 0};                   // millimetres
    float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}; // column by column
};

struct HandHeld {
    Pose pose;
    bool listed = false; // listed in the frame, tracked or not
    int buttonCount = 0;
    uint32_t buttons = 0; // button 1 in bit 0
    int axisCount = 0;
    float axes[kMaxAxes] = {};
};

struct Frame {
    bool hasNumber = false;
    uint64_t number = 0;
    bool hasTime = false;
    double time = 0.0;
    Pose bodies[kMaxIds];
    HandHeld hands[kMaxIds];
};

// Why a datagram was dropped.
enum class Fault {
    None,
    TooLarge,       // larger than kMaxDatagram
    MissingBlock,   // a line without its blocks, or a block cut short
    CountMismatch,  // a count that disagrees with its blocks
    NotFinite,      // a number that is not finite, or no number
    TooManyButtons, // more than kMaxButtons
    TooManyAxes,    // more than kMaxAxes
    IdBeyondRecords // an id of kMaxIds or more
};
constexpr int kFaultKinds = 8;

// A few words on the fault, for the daemon's warning.
const char *Describe(Fault fault);

// Reads one datagram into `frame` (reset first); Fault::None when every
// line it reads is sound, else the first fault, and `frame` must not be
// published.
Fault Parse(const char *data, size_t size, Frame &frame);

// The orientation of a rotation matrix (column by column) as the
// framework's sensors give it, in degrees: turned by azimuth about y, then
// elevation about x, then roll about z; the body's x axis is its right, y
// its up and z its back.
void Angles(const float rotation[9], float &azimuth, float &elevation, float &roll);

} // namespace trackstream
