// Runs a piece of a test or benchmark in a forked child process, so that
// what the piece leaves in its process (a GL context and the renderer's
// threads, a fatal exit, changed globals) cannot touch the caller or the next
// piece.
#pragma once

#include <functional>
#include <string>

namespace harness {

// What a child run produced: the text its body reported and its wait status.
struct ChildRun {
    std::string result;
    int status = -1;
    bool handedOver = false; // the whole result reached the caller
    // True when the body handed over its result and the child exited with
    // status 0.
    bool completed() const;
    // "" when completed, else how the child ended.
    std::string failure() const;
};

// Hands a child's result to the caller.  A body calls it once, before
// anything that may end its process (CAVEExit ends it, for one).
using Report = std::function<void(const std::string &result)>;

// Runs body in a forked child that ends with _exit, so the caller's exit
// handlers never run there; standard I/O is flushed first, so nothing is
// printed twice.  The child dies with the caller.
ChildRun runInChild(const std::function<void(const Report &report)> &body);

// The number a body reports from a child process; 0 when the child did not
// complete.
double numberFromChild(const std::function<void(const std::function<void(double)> &report)> &body);

// Runs body in a forked child whose /tmp is a private, empty tmpfs (a mount
// namespace of its own), so files at fixed /tmp paths never touch the
// machine's; a build under /tmp keeps its own folder there, so its programs
// still run.  The text body returns (empty for success), or "SKIP" when no
// private /tmp could be made.
std::string withPrivateTmp(const std::function<std::string()> &body);

} // namespace harness
