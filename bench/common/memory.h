// The memory of a whole family of processes, seen from outside: the sum of
// the proportional set sizes (Pss: private pages whole, shared pages split
// between the processes that map them, so nothing is counted twice) of
// every process in a process group, sampled every few milliseconds on a
// thread of its own while the group runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <sys/types.h>
#include <thread>

namespace bench {

// Pss of every process of the group, summed, in bytes (0 when none exists).
size_t groupProportionalBytes(pid_t group);

class GroupMemoryPeak {
public:
    static constexpr int kSampleMilliseconds = 5;

    // Starts sampling the processes of `group`.
    explicit GroupMemoryPeak(pid_t group);
    // Stops sampling.
    ~GroupMemoryPeak();
    GroupMemoryPeak(const GroupMemoryPeak &) = delete;
    GroupMemoryPeak &operator=(const GroupMemoryPeak &) = delete;

    // The largest sum seen so far, in bytes.
    size_t peakBytes() const { return peak.load(); }

private:
    pid_t group;
    std::atomic<size_t> peak{0};
    std::atomic<bool> stopping{false};
    std::thread sampler;
};

} // namespace bench
