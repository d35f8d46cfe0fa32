/*
 * Sums the memory of a process group by walking /proc, and keeps the largest sum seen on a
 * sampling thread. Each sample lists the numeric entries, reads each one's group from its stat
 * file and adds the Pss of those that match. Processes may vanish during the walk; they then count
 * as nothing. The sampler shares only two atomics with its owner.
 */
#include "bench/common/memory.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

// The process group of a process, -1 when it is gone.  The command name in
// /proc/PID/stat may hold spaces: the fields after it follow its ')'.
pid_t processGroupOf(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis is the one to take, as the name may hold some itself: "42 (a) b) S 1
    // 40" leaves " S 1 40", hence group 40.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0, group = -1;
    fields >> state >> parent >> group;
    return fields ? group : -1;
}

// The process's Pss in bytes; 0 when it is gone.
size_t proportionalBytes(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/smaps_rollup");
    std::string line;
    // The file gives kilobytes, so a line with 12 returns 12288.
    while (std::getline(in, line))
        if (line.compare(0, 4, "Pss:") == 0)
            return std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
    return 0;
}

} // namespace

size_t groupProportionalBytes(pid_t group)
{
    size_t total = 0;
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    while (const dirent *entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") == std::string::npos && processGroupOf(pid) == group)
            total += proportionalBytes(pid);
    }
    closedir(proc);
    return total;
}

GroupMemoryPeak::GroupMemoryPeak(pid_t group) : group(group)
{
    sampler = std::thread([this] {
        while (!stopping.load()) {
            const size_t now = groupProportionalBytes(this->group);
            if (now > peak.load())
                peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMilliseconds));
        }
    });
}

GroupMemoryPeak::~GroupMemoryPeak()
{
    // The flag must be set before the join, or the join would never return. The thread sees it
    // after its current scan and sleep.
    stopping.store(true);
    sampler.join();
}

} // namespace bench
