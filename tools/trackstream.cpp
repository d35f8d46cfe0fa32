// Reading one datagram of the optical trackers' ASCII stream.  Every line
// is checked to its last block before anything of it counts, so that a
// datagram with a fault anywhere is dropped whole.
#include "trackstream.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace trackstream {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// A count beyond any a datagram could hold blocks for.
constexpr double kMostListed = kMaxDatagram;

// A cursor over one line, which is NUL-terminated.
class Line {
public:
    explicit Line(const char *text) : at(text) {}

    void SkipSpaces()
    {
        while (*at == ' ' || *at == '\t')
            at++;
    }
    bool AtEnd()
    {
        SkipSpaces();
        return *at == '\0';
    }
    bool Next(char c)
    {
        SkipSpaces();
        if (*at != c)
            return false;
        at++;
        return true;
    }
    // The next word: up to a space, a bracket or the end.
    bool Word(char *word, size_t room)
    {
        SkipSpaces();
        size_t length = 0;
        while (*at && *at != ' ' && *at != '\t' && *at != '[' && *at != ']') {
            if (length + 1 == room)
                return false;
            word[length++] = *at++;
        }
        word[length] = '\0';
        return length > 0;
    }

private:
    const char *at;
};

// The next word as a finite number.
Fault number(Line &line, double &value)
{
    char word[64];
    if (!line.Word(word, sizeof word))
        return Fault::NotFinite;
    char *end = nullptr;
    value = strtod(word, &end);
    return *end == '\0' && std::isfinite(value) ? Fault::None : Fault::NotFinite;
}

// The next word as a whole number from 0 to `most`; `beyond` when it is a
// whole number outside that range.
Fault wholeNumber(Line &line, double most, Fault beyond, uint64_t &value)
{
    double read;
    if (Fault fault = number(line, read); fault != Fault::None)
        return fault;
    if (read != std::floor(read))
        return Fault::NotFinite;
    if (read < 0 || read > most)
        return beyond;
    value = static_cast<uint64_t>(read);
    return Fault::None;
}

// A block of exactly `count` numbers: "[n1 n2 ...]".  A line that ends
// where a block should start lacks its blocks; a block of another length
// disagrees with the line's counts.
Fault block(Line &line, double *values, int count)
{
    if (line.AtEnd())
        return Fault::MissingBlock;
    if (!line.Next('['))
        return Fault::CountMismatch;
    for (int i = 0; i < count; i++) {
        if (line.Next(']'))
            return Fault::CountMismatch;
        if (line.AtEnd())
            return Fault::MissingBlock;
        if (Fault fault = number(line, values[i]); fault != Fault::None)
            return fault;
        // Blocks are published as floats: a value beyond them would be
        // published as an infinity.
        if (std::fabs(values[i]) > FLT_MAX)
            return Fault::NotFinite;
    }
    if (line.AtEnd())
        return Fault::MissingBlock;
    return line.Next(']') ? Fault::None : Fault::CountMismatch;
}

// The position and rotation blocks of a body or device.
Fault placement(Line &line, Pose &pose)
{
    double position[3], rotation[9];
    if (Fault fault = block(line, position, 3); fault != Fault::None)
        return fault;
    if (Fault fault = block(line, rotation, 9); fault != Fault::None)
        return fault;
    for (int k = 0; k < 3; k++)
        pose.position[k] = static_cast<float>(position[k]);
    for (int k = 0; k < 9; k++)
        pose.rotation[k] = static_cast<float>(rotation[k]);
    return Fault::None;
}

// The id of a body or device from its first block's first number.
Fault identity(double value, int &id)
{
    if (value != std::floor(value))
        return Fault::NotFinite;
    if (value < 0 || value >= kMaxIds)
        return Fault::IdBeyondRecords;
    id = static_cast<int>(value);
    return Fault::None;
}

// A line that ends after `listed` of the entries its count announced: a
// line without its blocks when there are none at all.
Fault fewerThanCounted(uint64_t listed)
{
    return listed == 0 ? Fault::MissingBlock : Fault::CountMismatch;
}

void takeQuality(Pose &pose, double quality)
{
    pose.quality = static_cast<float>(quality);
    pose.tracked = quality >= 0.0;
}

// "6d N" and N bodies.
Fault bodies(Line &line, Frame &frame)
{
    uint64_t count;
    if (Fault fault = wholeNumber(line, kMostListed, Fault::CountMismatch, count); fault != Fault::None)
        return fault;
    for (uint64_t i = 0; i < count; i++) {
        double head[2];
        int id;
        Pose pose;
        if (line.AtEnd())
            return fewerThanCounted(i);
        if (Fault fault = block(line, head, 2); fault != Fault::None)
            return fault;
        if (Fault fault = identity(head[0], id); fault != Fault::None)
            return fault;
        if (Fault fault = placement(line, pose); fault != Fault::None)
            return fault;
        takeQuality(pose, head[1]);
        frame.bodies[id] = pose;
    }
    return line.AtEnd() ? Fault::None : Fault::CountMismatch;
}

// The last block of a device: its button words and joystick values.
Fault controls(Line &line, HandHeld &device)
{
    const int words = (device.buttonCount + 31) / 32;
    double values[1 + kMaxAxes];
    if (words + device.axisCount == 0)
        return line.Next('[') && line.Next(']') ? Fault::None : Fault::MissingBlock;
    if (Fault fault = block(line, values, words + device.axisCount); fault != Fault::None)
        return fault;
    if (words > 0) {
        if (values[0] < 0 || values[0] > 4294967295.0 || values[0] != std::floor(values[0]))
            return Fault::NotFinite;
        const uint32_t mask = device.buttonCount >= 32 ? 0xffffffffu : (1u << device.buttonCount) - 1;
        device.buttons = static_cast<uint32_t>(values[0]) & mask;
    }
    for (int i = 0; i < device.axisCount; i++)
        device.axes[i] = static_cast<float>(std::fmax(-1.0, std::fmin(1.0, values[words + i])));
    return Fault::None;
}

// "6df2 D N" and N hand-held devices of the D defined.
Fault handHelds(Line &line, Frame &frame)
{
    uint64_t defined, count;
    if (Fault fault = wholeNumber(line, kMostListed, Fault::CountMismatch, defined); fault != Fault::None)
        return fault;
    if (Fault fault = wholeNumber(line, defined, Fault::CountMismatch, count); fault != Fault::None)
        return fault;
    for (uint64_t i = 0; i < count; i++) {
        double head[4];
        int id;
        HandHeld device;
        if (line.AtEnd())
            return fewerThanCounted(i);
        if (Fault fault = block(line, head, 4); fault != Fault::None)
            return fault;
        if (Fault fault = identity(head[0], id); fault != Fault::None)
            return fault;
        if (head[2] < 0 || head[3] < 0 || head[2] != std::floor(head[2]) || head[3] != std::floor(head[3]))
            return Fault::NotFinite;
        if (head[2] > kMaxButtons)
            return Fault::TooManyButtons;
        if (head[3] > kMaxAxes)
            return Fault::TooManyAxes;
        device.listed = true;
        device.buttonCount = static_cast<int>(head[2]);
        device.axisCount = static_cast<int>(head[3]);
        if (Fault fault = placement(line, device.pose); fault != Fault::None)
            return fault;
        if (Fault fault = controls(line, device); fault != Fault::None)
            return fault;
        takeQuality(device.pose, head[1]);
        frame.hands[id] = device;
    }
    return line.AtEnd() ? Fault::None : Fault::CountMismatch;
}

Fault parseLine(const char *text, Frame &frame)
{
    Line line(text);
    char type[16];
    // An empty line, or one that starts with no type word, is no line
    // type read here.
    if (!line.Word(type, sizeof type))
        return Fault::None;
    if (strcmp(type, "fr") == 0) {
        frame.hasNumber = true;
        return wholeNumber(line, 1.8e19, Fault::NotFinite, frame.number);
    }
    if (strcmp(type, "ts") == 0) {
        frame.hasTime = true;
        return number(line, frame.time);
    }
    if (strcmp(type, "6d") == 0)
        return bodies(line, frame);
    if (strcmp(type, "6df2") == 0)
        return handHelds(line, frame);
    return Fault::None;
}

} // namespace

const char *Describe(Fault fault)
{
    static const char *const kDescriptions[kFaultKinds] = {
        "no fault",
        "a datagram larger than the largest taken",
        "a line without its blocks",
        "a count that disagrees with its blocks",
        "a number that is not finite, or no number",
        "more buttons than the records hold",
        "more joystick axes than the records hold",
        "an id beyond the records",
    };
    return kDescriptions[static_cast<int>(fault)];
}

Fault Parse(const char *data, size_t size, Frame &frame)
{
    frame = Frame();
    if (size > kMaxDatagram)
        return Fault::TooLarge;
    char text[kMaxDatagram + 1];
    size_t start = 0;
    while (start < size) {
        size_t end = start;
        while (end < size && data[end] != '\n')
            end++;
        size_t length = end - start;
        if (length > 0 && data[start + length - 1] == '\r')
            length--;
        memcpy(text, data + start, length);
        text[length] = '\0';
        // A NUL inside a line would hide the rest of it.
        if (strlen(text) != length)
            return Fault::NotFinite;
        if (Fault fault = parseLine(text, frame); fault != Fault::None)
            return fault;
        start = end + 1;
    }
    return Fault::None;
}

void Angles(const float rotation[9], float &azimuth, float &elevation, float &roll)
{
    // The columns are the body's right (x), up (y) and back (z) axes.
    const double rightY = rotation[1], upY = rotation[4];
    const double backX = rotation[6], backY = rotation[7], backZ = rotation[8];
    elevation = static_cast<float>(std::atan2(-backY, std::sqrt(backZ * backZ + backX * backX)) * kDegreesPerRadian);
    azimuth = static_cast<float>(std::atan2(backX, backZ) * kDegreesPerRadian);
    roll = static_cast<float>(std::atan2(rightY, upY) * kDegreesPerRadian);
}

} // namespace trackstream
