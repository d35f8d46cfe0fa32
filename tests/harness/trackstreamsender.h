// A sender of the optical trackers' ASCII UDP stream, written from the
// format's public description for tests and benchmarks: one datagram per
// tracking frame, lines ended by CR LF, blocks in square brackets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// A tracked body: id, quality (below 0: not tracked), position in
// millimetres, rotation column by column.
struct StreamBody {
    int id = 0;
    double quality = 1.0;
    double position[3] = {0, 0, 0};
    double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// A hand-held device: a body with buttons (button 1 in bit 0 of the first
// word) and joystick axes.
struct StreamHand {
    StreamBody body;
    int buttonCount = 0;
    std::vector<uint32_t> buttonWords; // ceil(buttonCount / 32) words
    std::vector<double> axes;
};

struct StreamFrame {
    long number = 0;
    std::vector<StreamBody> bodies;
    std::vector<StreamHand> hands;
};

// The datagram of one frame: "fr", "ts", "6dcal", "6d" and "6df2" lines.
std::string streamDatagram(const StreamFrame &frame);

// A UDP socket bound to `source` (an address on the loopback network, port
// chosen by the system) that sends datagrams to a loopback port.
class StreamSender {
public:
    explicit StreamSender(int port, const std::string &source = "127.0.0.1");
    ~StreamSender();
    StreamSender(const StreamSender &) = delete;
    StreamSender &operator=(const StreamSender &) = delete;
    bool ready() const { return fd_ >= 0; }
    bool send(const std::string &datagram) const;

private:
    int fd_ = -1;
    int port_;
};

} // namespace harness
