/*
 * Implements a heap-allocated string whose buffer is never null and whose length stays below its
 * capacity. Operations that add text check whether the source lies in the string's own buffer,
 * make room with reserve, copy, and then set length and terminator together in terminate. When
 * reserve cannot get the room, the old text stays in place. Concatenation and formatting are built
 * on the same assign and append steps, while comparisons work on the NUL-terminated text alone.
 */
#include "app/string.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const unsigned int kDefaultCapacity = 32;
// Lengths and capacities are 32-bit: the longest text leaves room for its
// terminator in the largest buffer.
const unsigned long long kMaxCapacity = UINT_MAX;
const unsigned int kMaxLength = UINT_MAX - 1;

unsigned int textLength(const char *s)
{
    if (!s)
        return 0;
    // The length is cut to kMaxLength before narrowing, so a huge size_t cannot wrap to a small
    // number.
    const size_t n = std::strlen(s);
    return n > kMaxLength ? kMaxLength : static_cast<unsigned int>(n);
}

// Copies up to n characters of s and fills the rest of the n with NUL, as
// strncpy does; a null s gives n NULs.
void copyText(char *destination, const char *s, unsigned int n)
{
    if (s)
        std::strncpy(destination, s, n);
    else
        std::memset(destination, 0, n);
}

// A string has nowhere to report that its smallest buffer cannot be had and
// must always hold a terminator, so that ends the process.
char *newBuffer(unsigned int capacity)
{
    char *buffer = static_cast<char *>(std::malloc(capacity));
    if (!buffer) {
        std::fputs("CString: out of memory\n", stderr);
        std::abort();
    }
    return buffer;
}

const char *orEmpty(const char *s) { return s ? s : ""; }

} // namespace

CString::CString() : CString(kDefaultCapacity) {}

CString::CString(unsigned int capacity) : data(nullptr), length(0), capacity(capacity ? capacity : 1)
{
    // The parameter hides the member and may still be 0; this->capacity is at least 1, enough for
    // the terminator.
    data = static_cast<char *>(std::malloc(this->capacity));
    if (!data) { // an unreasonable size asked for: start small instead
        this->capacity = 1;
        data = newBuffer(1);
    }
    data[0] = '\0';
}

CString::CString(const char *s) : CString(s, textLength(s)) {}

CString::CString(const char *s, unsigned int n) : data(nullptr), length(0), capacity(0)
{
    // Clamping keeps n + 1 from wrapping to 0. The length becomes n even when s ends sooner, so
    // the NULs of the filling count as text.
    if (n > kMaxLength)
        n = kMaxLength;
    capacity = n + 1;
    data = newBuffer(capacity);
    copyText(data, s, n);
    terminate(n);
}

CString::CString(const CString &other) : data(newBuffer(other.capacity)), length(other.length), capacity(other.capacity)
{
    // The extra byte is the terminator. Bytes beyond it stay unset, although the copy has the same
    // capacity.
    std::memcpy(data, other.data, length + 1);
}

CString::~CString() { std::free(data); }

unsigned int CString::getAppropriateCapasity(unsigned int current, unsigned int needed)
{
    // Counted in 64 bits so that doubling cannot wrap round to 0 and loop.
    unsigned long long grown = current ? current : 1;
    // Doubling happens before the first test: 32 with 100 needed gives 64, then 128, and 32 with
    // 10 needed still gives 64.
    do
        grown *= 2;
    while (grown < needed);
    return grown > kMaxCapacity ? UINT_MAX : static_cast<unsigned int>(grown);
}

bool CString::reserve(unsigned long long needed, bool keepText)
{
    // Equality is not enough: with a capacity of 32, a request for 32 bytes grows the buffer to
    // 64.
    if (needed < capacity)
        return true;
    if (needed > kMaxCapacity)
        return false;
    const unsigned int grown = getAppropriateCapasity(capacity, static_cast<unsigned int>(needed));
    // Without keepText the old block is released only after the new one is obtained, so a failure
    // loses nothing. The new block is then uninitialised until the caller copies and terminates.
    char *buffer = static_cast<char *>(keepText ? std::realloc(data, grown) : std::malloc(grown));
    if (!buffer)
        return false;
    if (!keepText)
        std::free(data);
    data = buffer;
    capacity = grown;
    return true;
}

bool CString::aliases(const char *s) const
{
    // Addresses are compared as integers because ordering pointers into unrelated objects is
    // unspecified. The terminator's position counts as inside, and null does not.
    const uintptr_t address = reinterpret_cast<uintptr_t>(s);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    return address >= begin && address <= begin + length;
}

void CString::terminate(unsigned int newLength)
{
    // The caller must already have made newLength smaller than the capacity.
    length = newLength;
    data[length] = '\0';
}

void CString::setLength(unsigned int n)
{
    if (n > kMaxLength)
        return;
    // A failed realloc leaves the old block valid, so returning early keeps the string unchanged.
    char *buffer = static_cast<char *>(std::realloc(data, n + 1));
    if (!buffer)
        return;
    data = buffer;
    capacity = n + 1;
    // length must still be the old one here; clearing starts at the old terminator.
    if (n > length)
        std::memset(data + length, 0, n - length);
    terminate(n);
}

void CString::makeLowerCase()
{
    // Only the ASCII letters change, whatever the locale.
    for (unsigned int i = 0; i < length; ++i)
        if (data[i] >= 'A' && data[i] <= 'Z')
            data[i] = static_cast<char>(data[i] - 'A' + 'a');
}

// Text taken from this string's own buffer is copied first: the buffer may
// move or be overwritten while it is read.

void CString::assign(const char *s, unsigned int n)
{
    if (aliases(s)) {
        // The copy owns another buffer, so the nested call takes the ordinary path.
        const CString copy(s, n);
        assign(copy.data, copy.length);
        return;
    }
    // The sum is formed in 64 bits, so the largest n is refused by reserve instead of wrapping to
    // 0.
    if (!reserve(n + 1ULL, false))
        return;
    copyText(data, s, n);
    terminate(n);
}

CString &CString::operator=(const char *s)
{
    assign(s, textLength(s));
    return *this;
}

CString &CString::operator=(const CString &other)
{
    if (this != &other)
        assign(other.data, other.length);
    return *this;
}

void CString::append(const char *s, unsigned int n)
{
    if (aliases(s)) {
        const CString copy(s, n);
        append(copy.data, copy.length);
        return;
    }
    if (!reserve(length + 1ULL + n, true))
        return;
    // The first new character overwrites the old terminator; terminate writes the next one.
    copyText(data + length, s, n);
    terminate(length + n);
}

CString &CString::operator+=(const char *s)
{
    append(s, textLength(s));
    return *this;
}

CString &CString::operator+=(const CString &other)
{
    append(other.data, other.length);
    return *this;
}

bool CString::insert(unsigned int pos, const char *s, unsigned int n)
{
    if (pos > length)
        return false;
    if (aliases(s)) {
        const CString copy(s, n);
        return insert(pos, copy.data, copy.length);
    }
    if (!reserve(length + 1ULL + n, true))
        return false;
    // The tail moves with its terminator, and the ranges may overlap. Inserting 2 characters at
    // position 1 of "abcd" moves 4 bytes from index 1 to index 3. A pos equal to length moves just
    // the terminator.
    std::memmove(data + pos + n, data + pos, length - pos + 1);
    copyText(data + pos, s, n);
    terminate(length + n);
    return true;
}

bool CString::remove(unsigned int pos, unsigned int n)
{
    // The 64-bit sum keeps a large n from wrapping past the range check.
    if (static_cast<unsigned long long>(pos) + n > length)
        return false;
    // Removing 2 characters at position 1 of "abcdef" moves the 4 bytes of "def" and its
    // terminator, giving "adef"; no separate terminate is needed.
    std::memmove(data + pos, data + pos + n, length - pos - n + 1);
    length -= n;
    return true;
}

int CString::replace(char from, char to)
{
    int count = 0;
    for (unsigned int i = 0; i < length; ++i)
        if (data[i] == from) {
            data[i] = to;
            ++count;
        }
    return count;
}

namespace {

// Number of non-overlapping occurrences of a pattern in a text, scanning
// left to right.
unsigned int countOccurrences(const char *text, unsigned int length, const char *pattern, unsigned int patternLength)
{
    unsigned int count = 0;
    // "aa" is counted twice in "aaaa". patternLength must not be 0, or a match would never advance
    // i. writeReplaced must scan the same way, because this count sizes its output.
    for (unsigned int i = 0; i + patternLength <= length;) {
        if (std::memcmp(text + i, pattern, patternLength) == 0) {
            ++count;
            i += patternLength;
        } else {
            ++i;
        }
    }
    return count;
}

// Writes text with every occurrence of from replaced by to into out and
// terminates it.  out may be text itself when to is not longer than from:
// the writing then never overtakes the reading.
void writeReplaced(char *out, const char *text, unsigned int length, const char *from, unsigned int fromLength,
                   const char *to, unsigned int toLength)
{
    const char *end = text + length;
    while (text < end) {
        if (static_cast<unsigned int>(end - text) >= fromLength && std::memcmp(text, from, fromLength) == 0) {
            std::memcpy(out, to, toLength);
            out += toLength;
            text += fromLength;
        } else {
            *out++ = *text++;
        }
    }
    *out = '\0';
}

} // namespace

int CString::replace(const char *from, const char *to)
{
    // The buffer is overwritten or freed during the replacement, so both arguments must live
    // elsewhere.
    if (aliases(from) || aliases(to)) {
        const CString fromCopy(from), toCopy(to);
        return replace(fromCopy.data, toCopy.data);
    }
    const unsigned int fromLength = textLength(from);
    const unsigned int toLength = textLength(to);
    if (fromLength == 0)
        return 0;
    const unsigned int count = countOccurrences(data, length, from, fromLength);
    if (count == 0)
        return 0;
    // Signed 64-bit arithmetic allows a shorter replacement to give a negative difference.
    // Replacing "-" by ", " in "a-b-c" gives 5 + 2 * (2 - 1) = 7.
    const long long newLength =
        static_cast<long long>(length) + static_cast<long long>(count) * (static_cast<long long>(toLength) - fromLength);
    if (newLength > kMaxLength)
        return 0;
    const unsigned int newCapacity = getAppropriateCapasity(capacity, static_cast<unsigned int>(newLength) + 1);
    // A longer replacement would overwrite text not yet read, so it is written to a second buffer
    // and the old one is freed afterwards.
    if (toLength > fromLength) {
        char *buffer = static_cast<char *>(std::malloc(newCapacity));
        if (!buffer)
            return 0;
        writeReplaced(buffer, data, length, from, fromLength, orEmpty(to), toLength);
        std::free(data);
        data = buffer;
        capacity = newCapacity;
    } else {
        writeReplaced(data, data, length, from, fromLength, orEmpty(to), toLength);
        // Should the buffer not grow, the shorter text still fits the old one.
        if (char *buffer = static_cast<char *>(std::realloc(data, newCapacity))) {
            data = buffer;
            capacity = newCapacity;
        }
    }
    length = static_cast<unsigned int>(newLength);
    return static_cast<int>(count);
}

bool CString::find(char c, unsigned int start, unsigned int *pos) const
{
    if (start >= length)
        return false;
    // The search is bounded by length, so it passes over embedded NULs and does not report the
    // terminator.
    const void *match = std::memchr(data + start, c, length - start);
    if (!match)
        return false;
    if (pos)
        *pos = static_cast<unsigned int>(static_cast<const char *>(match) - data);
    return true;
}

bool CString::rfind(char c, int end, unsigned int *pos) const
{
    // end is exclusive, and its sign is tested before the cast. For '/' in "a/b/c" with end 3,
    // indexes 2 and 1 are examined and 1 is found.
    const unsigned int limit = end < 0 || static_cast<unsigned int>(end) > length ? length : end;
    for (unsigned int i = limit; i > 0; --i)
        if (data[i - 1] == c) {
            if (pos)
                *pos = i - 1;
            return true;
        }
    return false;
}

bool CString::find(const char *s, unsigned int start, unsigned int *pos) const
{
    // start may equal length, where an empty s still matches. strstr stops at the first NUL in the
    // text, unlike the character search.
    if (!s || start > length)
        return false;
    const char *match = std::strstr(data + start, s);
    if (!match)
        return false;
    if (pos)
        *pos = static_cast<unsigned int>(match - data);
    return true;
}

bool isInString(const char *set, char c)
{
    for (const char *p = orEmpty(set); *p; ++p)
        if (*p == c)
            return true;
    return false;
}

void CString::trimRight(const char *set)
{
    unsigned int n = length;
    while (n > 0 && isInString(set, data[n - 1]))
        --n;
    terminate(n);
}

void CString::appendConversion(const char *conversion, ...)
{
    va_list args, measure;
    va_start(args, conversion);
    // vsnprintf consumes its argument list, so the measuring pass uses a copy and the writing pass
    // the original.
    va_copy(measure, args);
    const int size = std::vsnprintf(nullptr, 0, conversion, measure);
    va_end(measure);
    if (size > 0 && reserve(length + 1ULL + size, true)) {
        std::vsnprintf(data + length, static_cast<size_t>(size) + 1, conversion, args);
        terminate(length + static_cast<unsigned int>(size));
    }
    va_end(args);
}

void CString::sprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const char *p = orEmpty(format);
    while (*p) {
        const char *percent = std::strchr(p, '%');
        if (!percent) {
            *this += p;
            break;
        }
        append(p, static_cast<unsigned int>(percent - p));
        const char kind = percent[1];
        // A lone '%' at the end of the format is dropped.
        if (kind == '\0')
            break;
        // Only the bare letter reaches vsnprintf, and each case must fetch the argument type that
        // letter expects.
        const char conversion[] = {'%', kind, '\0'};
        switch (kind) {
        case '%':
            append("%", 1);
            break;
        case 'd':
        case 'x':
        case 'X':
            appendConversion(conversion, va_arg(args, int));
            break;
        case 'f':
        case 'g':
            appendConversion(conversion, va_arg(args, double));
            break;
        case 's':
            *this += va_arg(args, const char *);
            break;
        // No argument is consumed here: "%5d" loses "%5", appends "d" as text and leaves its
        // number for the next conversion.
        default: // flags, widths and unknown letters are not understood
            break;
        }
        p = percent + 2;
    }
    va_end(args);
}

namespace {

// Built with room for both texts, assigned the left and appended the right.
CString concatenate(const char *a, unsigned int aLength, const char *b, unsigned int bLength)
{
    // The 64-bit sum is capped to fit the constructor. If that much memory is refused, the result
    // starts with one byte and assign and append try to grow it.
    const unsigned long long room = aLength + 1ULL + bLength;
    CString result(room > kMaxCapacity ? UINT_MAX : static_cast<unsigned int>(room));
    result.assign(a, aLength);
    result.append(b, bLength);
    return result;
}

// Null compares equal to the empty string, and text after an embedded NUL is ignored.
int compareText(const char *a, const char *b) { return std::strcmp(orEmpty(a), orEmpty(b)); }

} // namespace

CString operator+(const CString &a, const CString &b)
{
    return concatenate(a.c_str(), a.GetLength(), b.c_str(), b.GetLength());
}

CString operator+(const CString &a, const char *b) { return concatenate(a.c_str(), a.GetLength(), b, textLength(b)); }

CString operator+(const char *a, const CString &b) { return concatenate(a, textLength(a), b.c_str(), b.GetLength()); }

// Each comparison for the three pairs of operand types.
#define CSTRING_COMPARISON(op)                                                                                         \
    bool operator op(const CString &a, const CString &b) { return compareText(a.c_str(), b.c_str()) op 0; }           \
    bool operator op(const CString &a, const char *b) { return compareText(a.c_str(), b) op 0; }                      \
    bool operator op(const char *a, const CString &b) { return compareText(a, b.c_str()) op 0; }

// The operator is applied to the sign of strcmp: "abc" against "abd" is negative, so < holds and
// >= does not.
CSTRING_COMPARISON(==)
CSTRING_COMPARISON(!=)
CSTRING_COMPARISON(<)
CSTRING_COMPARISON(>)
CSTRING_COMPARISON(<=)
CSTRING_COMPARISON(>=)

#undef CSTRING_COMPARISON
