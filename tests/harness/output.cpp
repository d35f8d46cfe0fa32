/*
 * Splits captured text at line feeds and takes at most one result from each line. A line counts
 * once however often it holds the text, and only the first `before` on a line is tried.
 */
#include "harness/output.h"

#include <cstdlib>
#include <sstream>

namespace harness {

int linesWith(const std::string &output, const std::string &text)
{
    std::istringstream lines(output);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(text) != std::string::npos;
    return count;
}

std::vector<long> numbersOnLines(const std::string &output, const std::string &before, const std::string &after)
{
    std::istringstream lines(output);
    std::vector<long> numbers;
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(before);
        if (at == std::string::npos)
            continue;
        const char *start = line.c_str() + at + before.size();
        char *end = nullptr;
        long n = strtol(start, &end, 10);
        // The first test drops lines without digits there. With "n=" and " ", "n=12 x" gives 12
        // and "n=12" nothing.
        if (end != start && std::string(end).compare(0, after.size(), after) == 0)
            numbers.push_back(n);
    }
    return numbers;
}

} // namespace harness
