// UDP datagrams on the loopback address, for tests of programs that take
// commands on a local port.
#pragma once

#include <string>

namespace harness {

// A loopback UDP port that was free a moment ago (0 when none was found).
int freeLoopbackUdpPort();
// Waits until some socket is bound to the port on the loopback address;
// false on timeout.
bool waitForLoopbackUdpPort(int port, double seconds);
// Sends one datagram to the port on the loopback address; false on failure.
bool sendLoopbackDatagram(int port, const std::string &text);

} // namespace harness
