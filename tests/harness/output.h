// Reading a program's captured output line by line: how many lines say
// something, and the numbers they give.
#pragma once

#include <string>
#include <vector>

namespace harness {

// Lines of the output that hold the text.
int linesWith(const std::string &output, const std::string &text);
// The numbers N of the output's lines that hold "<before>N<after>", in
// order.
std::vector<long> numbersOnLines(const std::string &output, const std::string &before, const std::string &after);

} // namespace harness
