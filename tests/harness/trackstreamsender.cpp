/*
 * Turns a frame into the text of one datagram and sends such texts over UDP. Small helpers write
 * number lists and bracketed blocks, which streamDatagram joins into lines. The sender is
 * independent of the format: it passes on whatever bytes it is given, from a socket bound once in
 * the constructor.
 */
#include "harness/trackstreamsender.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

namespace {

std::string numbers(const double *values, int count)
{
    std::string text;
    char number[32];
    for (int i = 0; i < count; i++) {
        // The space goes before every value but the first, so a block has none at its ends.
        std::snprintf(number, sizeof number, "%s%.9g", i ? " " : "", values[i]);
        text += number;
    }
    return text;
}

// "[x y z][b0 .. b8]"
std::string poseBlocks(const StreamBody &body)
{
    return "[" + numbers(body.position, 3) + "][" + numbers(body.rotation, 9) + "]";
}

std::string handBlocks(const StreamHand &hand)
{
    // Id 2, quality 1, 3 buttons, word 5 and axes 0.5 and -1 give "[2 1 3 2]", the pose and "[5
    // 0.5 -1]". Without words and axes the last block is "[]".
    std::string text = "[" + std::to_string(hand.body.id) + " " + numbers(&hand.body.quality, 1) + " " +
                       std::to_string(hand.buttonCount) + " " + std::to_string(hand.axes.size()) + "]" +
                       poseBlocks(hand.body) + "[";
    for (size_t i = 0; i < hand.buttonWords.size(); i++)
        text += (i ? " " : "") + std::to_string(hand.buttonWords[i]);
    if (!hand.axes.empty())
        text += (hand.buttonWords.empty() ? "" : " ") + numbers(hand.axes.data(), static_cast<int>(hand.axes.size()));
    return text + "]";
}

} // namespace

std::string streamDatagram(const StreamFrame &frame)
{
    std::string text = "fr " + std::to_string(frame.number) + "\r\n";
    char time[48];
    // The time follows from the frame number, a hundredth of a second each: frame 250 gives "ts
    // 2.500".
    std::snprintf(time, sizeof time, "ts %.3f\r\n", frame.number * 0.01);
    text += time;
    text += "6dcal " + std::to_string(frame.bodies.size()) + "\r\n";
    text += "6d " + std::to_string(frame.bodies.size());
    for (const StreamBody &body : frame.bodies)
        text += " [" + std::to_string(body.id) + " " + numbers(&body.quality, 1) + "]" + poseBlocks(body);
    text += "\r\n";
    if (!frame.hands.empty()) {
        text += "6df2 " + std::to_string(frame.hands.size()) + " " + std::to_string(frame.hands.size());
        for (const StreamHand &hand : frame.hands)
            text += " " + handBlocks(hand);
        text += "\r\n";
    }
    return text;
}

StreamSender::StreamSender(int port, const std::string &source) : port_(port)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    // The port is still 0 here, which lets the system choose one. A malformed address or a failed
    // bind ends with fd_ at -1, so ready() is false.
    if (fd_ >= 0 && (inet_pton(AF_INET, source.c_str(), &address.sin_addr) != 1 ||
                     bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0)) {
        close(fd_);
        fd_ = -1;
    }
}

StreamSender::~StreamSender()
{
    if (fd_ >= 0)
        close(fd_);
}

bool StreamSender::send(const std::string &datagram) const
{
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True means that the system took the whole datagram, not that anyone received it. Without a
    // socket sendto returns -1 and the result is false.
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&address),
                  sizeof address) == static_cast<ssize_t>(datagram.size());
}

} // namespace harness
