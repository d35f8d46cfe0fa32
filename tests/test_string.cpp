// The viewer's string: growth rule, editing, searching, formatting and the
// free operators.
#include "app/string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const CString &s) { return std::string(s.c_str(), s.GetLength()); }

TEST(CStringGrowth, CapacitiesFollowTheDoublingRule)
{
    EXPECT_EQ(CString().GetCapacity(), 32u);
    EXPECT_EQ(CString(0u).GetCapacity(), 1u);

    CString defaultString;
    defaultString.append("0123456789012345678901234567890", 31); // 31 + 1 is not below 32
    EXPECT_EQ(defaultString.GetCapacity(), 64u);
    EXPECT_EQ(text(defaultString), "0123456789012345678901234567890");

    CString abc("abc");
    EXPECT_EQ(abc.GetCapacity(), 4u);
    abc += "d";
    EXPECT_EQ(abc.GetCapacity(), 8u);
    EXPECT_EQ(text(abc), "abcd");

    // Doubled at least once, then until the need is met.
    EXPECT_EQ(CString::getAppropriateCapasity(4, 5), 8u);
    EXPECT_EQ(CString::getAppropriateCapasity(4, 2), 8u);
    EXPECT_EQ(CString::getAppropriateCapasity(3, 100), 192u);
    // Sizes near the 32-bit limit neither wrap to 0 nor loop.
    EXPECT_EQ(CString::getAppropriateCapasity(0x80000000u, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(CStringGrowth, CopiesAndConcatenationsKeepTheirCapacity)
{
    CString s(3u);
    s = "ab"; // 2 + 1 reaches the capacity: a new buffer of 6
    EXPECT_EQ(s.GetCapacity(), 6u);
    const CString copy(s);
    EXPECT_EQ(copy.GetCapacity(), 6u);
    EXPECT_EQ(text(copy), "ab");

    // Built with room for both texts, then doubled by the append.
    EXPECT_EQ((CString("ab") + "cde").GetCapacity(), 12u);
    const CString withNuls("ab", 4);
    EXPECT_EQ(withNuls.GetLength(), 4u);
    EXPECT_EQ(withNuls.GetCapacity(), 5u);
    EXPECT_EQ(text(withNuls), std::string("ab\0\0", 4));
}

TEST(CStringEdit, SetLengthAndLowerCase)
{
    CString s("Hello, WORLD 9");
    s.makeLowerCase();
    EXPECT_EQ(text(s), "hello, world 9");
    s.setLength(5);
    EXPECT_EQ(text(s), "hello");
    EXPECT_EQ(s.GetCapacity(), 6u);
    s.setLength(7);
    EXPECT_EQ(s.GetLength(), 7u);
    EXPECT_EQ(s.GetCapacity(), 8u);
    EXPECT_EQ(s.c_str()[7], '\0');
}

TEST(CStringEdit, InsertAndRemove)
{
    CString s("abc");
    EXPECT_TRUE(s.insert(3, "x", 1));
    EXPECT_EQ(text(s), "abcx");
    EXPECT_FALSE(s.insert(5, "y", 1));
    EXPECT_TRUE(s.insert(0, "12", 2));
    EXPECT_EQ(text(s), "12abcx");
    EXPECT_FALSE(CString("abc").insert(4, "x", 1));

    EXPECT_TRUE(s.remove(1, 2));
    EXPECT_EQ(text(s), "1bcx");
    EXPECT_TRUE(s.remove(3, 1));
    EXPECT_EQ(text(s), "1bc");
    EXPECT_FALSE(s.remove(2, 2));
    EXPECT_FALSE(s.remove(0xFFFFFFFFu, 2)); // position plus count wraps in 32 bits
    EXPECT_EQ(text(s), "1bc");
}

TEST(CStringEdit, TextFromItsOwnBufferSurvivesGrowth)
{
    CString s("abcdef");
    s += s; // the buffer moves while its own text is appended
    EXPECT_EQ(text(s), "abcdefabcdef");
    s.insert(0, s.c_str() + 6, 3);
    EXPECT_EQ(text(s), "abcabcdefabcdef");
    s.assign(s.c_str() + 3, 3);
    EXPECT_EQ(text(s), "abc");
    EXPECT_EQ(s.replace(s.c_str(), "x"), 1);
    EXPECT_EQ(text(s), "x");
}

TEST(CStringEdit, ReplaceText)
{
    struct Case {
        const char *original, *from, *to;
        int count;
        const char *result;
    };
    const Case cases[] = {
        {"abab", "ab", "x", 2, "xx"},
        {"aaaa", "aa", "b", 2, "bb"},
        {"aaa", "aa", "b", 1, "ba"},
        {"a.b.c", ".", "--", 2, "a--b--c"},
        {"xabx", "ab", "", 1, "xx"},
        {"ends with ab", "ab", "AB", 1, "ends with AB"},
        {"abc", "", "x", 0, "abc"},
        {"abc", "abcd", "x", 0, "abc"},
    };
    for (const Case &c : cases) {
        CString s(c.original);
        EXPECT_EQ(s.replace(c.from, c.to), c.count) << c.original << " " << c.from;
        EXPECT_EQ(text(s), c.result) << c.original << " " << c.from;
    }

    // Capacity after a replacement: the old one grown to hold the new text.
    CString longer("a.b.c"); // capacity 6, new length 7
    longer.replace(".", "--");
    EXPECT_EQ(longer.GetCapacity(), 12u);

    CString chars("banana");
    EXPECT_EQ(chars.replace('a', 'o'), 3);
    EXPECT_EQ(text(chars), "bonono");
}

TEST(CStringSearch, FindAndRfind)
{
    const CString s("banana");
    unsigned int pos = 99;
    EXPECT_TRUE(s.rfind('a', -1, &pos));
    EXPECT_EQ(pos, 5u);
    EXPECT_FALSE(s.rfind('a', 1, &pos));
    EXPECT_TRUE(s.rfind('a', 5, &pos));
    EXPECT_EQ(pos, 3u);
    EXPECT_FALSE(s.rfind('a', 0));
    EXPECT_TRUE(s.rfind('b', 1000, &pos)); // an end beyond the text stops at its end
    EXPECT_EQ(pos, 0u);

    EXPECT_TRUE(s.find('n', 0, &pos));
    EXPECT_EQ(pos, 2u);
    EXPECT_TRUE(s.find('n', 3, &pos));
    EXPECT_EQ(pos, 4u);
    EXPECT_FALSE(s.find('n', 5));
    EXPECT_FALSE(s.find('b', 6));
    EXPECT_FALSE(s.find('z'));

    EXPECT_TRUE(s.find("ana", 2, &pos));
    EXPECT_EQ(pos, 3u);
    EXPECT_FALSE(s.find("ana", 4));
    EXPECT_FALSE(s.find("a", 7));
    EXPECT_FALSE(s.find(nullptr));
}

TEST(CStringSearch, TrimRightAndIsInString)
{
    CString s("ab \n ");
    s.trimRight(" \n");
    EXPECT_EQ(text(s), "ab");
    CString allTrimmed(" \n");
    allTrimmed.trimRight(" \n");
    EXPECT_EQ(text(allTrimmed), "");

    EXPECT_TRUE(isInString("xyz", 'y'));
    EXPECT_FALSE(isInString("xyz", 'a'));
    EXPECT_FALSE(isInString("xyz", '\0')); // the terminator is not part of the set
    EXPECT_FALSE(isInString(nullptr, 'a'));
}

TEST(CStringFormat, SprintfAppendsTheSupportedConversions)
{
    CString empty("");
    empty.sprintf("%d%%", 5);
    EXPECT_EQ(text(empty), "5%");
    CString x("x");
    x.sprintf("%d%%", 5);
    EXPECT_EQ(text(x), "x5%");

    CString all;
    all.sprintf("%d|%x|%X|%f|%g|%s|", -12, 255, 255, 1.5, 0.25, "text");
    EXPECT_EQ(text(all), "-12|ff|FF|1.500000|0.25|text|");

    // Unsupported forms take no argument: the 7 goes to the %d after them.
    CString unsupported;
    unsupported.sprintf("[%5d][%q][%d]%", 7);
    EXPECT_EQ(text(unsupported), "[d][][7]");

    // A long conversion is appended in full, growing the buffer.
    CString big;
    big.sprintf("%f", 1e40);
    EXPECT_EQ(text(big), "10000000000000000303786028427003666890752.000000");
    EXPECT_GT(big.GetCapacity(), big.GetLength());
}

TEST(CStringOperators, ConcatenationAndComparison)
{
    const CString ab("ab"), cd("cd");
    EXPECT_EQ(text(ab + cd), "abcd");
    EXPECT_EQ(text(ab + "x"), "abx");
    EXPECT_EQ(text("x" + ab), "xab");
    EXPECT_EQ(text(ab + ""), "ab");

    EXPECT_TRUE(ab == "ab");
    EXPECT_TRUE("ab" == ab);
    EXPECT_TRUE(ab == CString("ab"));
    EXPECT_TRUE(ab != cd);
    EXPECT_FALSE(ab != "ab");
    EXPECT_TRUE(ab < cd);
    EXPECT_TRUE("a" < ab);
    EXPECT_FALSE(ab < "ab");
    EXPECT_TRUE(cd > ab);
    EXPECT_TRUE(ab > "a");
    EXPECT_TRUE("b" > ab);
    EXPECT_TRUE(ab <= "ab");
    EXPECT_TRUE(ab <= cd);
    EXPECT_FALSE(cd <= ab);
    EXPECT_TRUE(ab >= "ab");
    EXPECT_TRUE("cd" >= ab);
    EXPECT_FALSE(ab >= cd);
}

} // namespace
