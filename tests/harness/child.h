// Runs a piece of a test or benchmark in a forked child process, so that
// what the piece leaves in its process (a GL context and the renderer's
// threads, a fatal exit, changed globals) cannot touch the caller or the next
// piece.
#pragma once

#include <functional>
#include <string>

namespace harness {

// What a child run produced: the text its body answered and its wait status.
struct ChildRun {
    std::string result;
    int status = -1;
    bool handedOver = false; // the whole result reached the caller
    // True when the body ran to its end, handed over its result and the child
    // exited with status 0.
    bool completed() const;
    // "" when completed, else how the child ended.
    std::string failure() const;
};

// Runs body in a forked child that ends with _exit, so the caller's exit
// handlers never run there; standard I/O is flushed first, so nothing is
// printed twice.  The child dies with the caller.
ChildRun runInChild(const std::function<std::string()> &body);

// The number a body answers in a child process; 0 when the child did not
// complete.
double numberFromChild(const std::function<double()> &body);

} // namespace harness
