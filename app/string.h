// The viewer's growable byte string: NUL-terminated, with an explicit length
// and buffer capacity.  The buffer grows by doubling (see
// getAppropriateCapasity) and is never filled exactly, so there is always
// room for the terminator.
#pragma once

class CString {
public:
    CString();
    explicit CString(unsigned int capacity);
    CString(const char *s);
    // The first n characters of s; positions after a NUL of s hold NUL.
    CString(const char *s, unsigned int n);
    CString(const CString &other);
    ~CString();

    // current doubled at least once and again while below needed.
    static unsigned int getAppropriateCapasity(unsigned int current, unsigned int needed);

    const char *c_str() const { return data; }
    unsigned int GetLength() const { return length; }
    unsigned int GetCapacity() const { return capacity; }

    // Resizes the buffer to exactly n + 1 bytes; characters after the old
    // length read as NUL.
    void setLength(unsigned int n);
    void makeLowerCase();

    void assign(const char *s, unsigned int n);
    CString &operator=(const char *s);
    CString &operator=(const CString &other);
    void append(const char *s, unsigned int n);
    CString &operator+=(const char *s);
    CString &operator+=(const CString &other);
    bool insert(unsigned int pos, const char *s, unsigned int n);
    bool remove(unsigned int pos, unsigned int n);

    // Both return how many replacements were made.
    int replace(char from, char to);
    int replace(const char *from, const char *to);

    // pos, when given, receives the index found.  A negative end of rfind
    // stands for the length.
    bool find(char c, unsigned int start = 0, unsigned int *pos = nullptr) const;
    bool rfind(char c, int end = -1, unsigned int *pos = nullptr) const;
    bool find(const char *s, unsigned int start = 0, unsigned int *pos = nullptr) const;

    // Removes the trailing characters that occur in set.
    void trimRight(const char *set);

    // Appends formatted text.  Only %%, %d, %x, %X, %f, %g and %s are
    // understood, without flags, widths or precisions; a '%' followed by
    // anything else appends nothing for the two characters.
    void sprintf(const char *format, ...);

private:
    // Makes room for needed bytes by the growth rule, keeping the text or
    // not; false (and nothing changed) when that many bytes cannot be had.
    bool reserve(unsigned long long needed, bool keepText);
    // True when s points into this string's own buffer.
    bool aliases(const char *s) const;
    void appendConversion(const char *conversion, ...);
    void terminate(unsigned int newLength);

    char *data;
    unsigned int length;
    unsigned int capacity;
};

// True when c occurs in the NUL-terminated set (the terminator does not count).
bool isInString(const char *set, char c);

CString operator+(const CString &a, const CString &b);
CString operator+(const CString &a, const char *b);
CString operator+(const char *a, const CString &b);

bool operator==(const CString &a, const CString &b);
bool operator==(const CString &a, const char *b);
bool operator==(const char *a, const CString &b);
bool operator!=(const CString &a, const CString &b);
bool operator!=(const CString &a, const char *b);
bool operator!=(const char *a, const CString &b);
bool operator<(const CString &a, const CString &b);
bool operator<(const CString &a, const char *b);
bool operator<(const char *a, const CString &b);
bool operator>(const CString &a, const CString &b);
bool operator>(const CString &a, const char *b);
bool operator>(const char *a, const CString &b);
bool operator<=(const CString &a, const CString &b);
bool operator<=(const CString &a, const char *b);
bool operator<=(const char *a, const CString &b);
bool operator>=(const CString &a, const CString &b);
bool operator>=(const CString &a, const char *b);
bool operator>=(const char *a, const CString &b);
