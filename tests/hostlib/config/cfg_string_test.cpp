/* Copy-on-write strings: sharing, the buffer-size rule, searching and
 * comparison. */
#include <gtest/gtest.h>

#include <string>

#include "cfgString.h"

namespace {

const unsigned long npos = cfgString::npos;

// Equal c_str() pointers prove the sharing. The append gives b a buffer of its own first, which
// leaves a as the single owner of the old one, so isShared() turns false.
TEST(CfgString, CopySharesUntilTheCopyChanges) {
  cfgString a("shared text");
  cfgString b(a);
  EXPECT_EQ(a.c_str(), b.c_str());
  EXPECT_TRUE(a.isShared());
  b.append('!');
  EXPECT_STREQ(a.c_str(), "shared text");
  EXPECT_STREQ(b.c_str(), "shared text!");
  EXPECT_NE(a.c_str(), b.c_str());
  EXPECT_FALSE(a.isShared());
}

TEST(CfgString, WritableIndexMakesTheBufferPrivate) {
  cfgString a("abc");
  cfgString b = a;
  // The writable index hands out a reference into the buffer, so the split from a has to happen
  // inside the operator, before the assignment stores the X.
  b[1] = 'X';
  EXPECT_STREQ(a.c_str(), "abc");
  EXPECT_STREQ(b.c_str(), "aXc");
}

TEST(CfgString, EmptyStringsShareTheEmptyRecord) {
  cfgString a, b("");
  EXPECT_EQ(a.c_str(), cfgEmptyString);
  EXPECT_EQ(b.c_str(), cfgEmptyString);
  cfgString c("x");
  c = a;
  EXPECT_EQ(c.c_str(), cfgEmptyString);
  // The record's count stays at -1 although several strings point to it: it is not counted like an
  // ordinary buffer.
  EXPECT_EQ(g_cfg_empty_string.header.refs, -1);
  /* writing through the index of an empty string must not touch the record */
  cfgString d;
  d[0] = 0;
  EXPECT_EQ(g_cfg_empty_string.text[0], 0);
}

// Both capacities are a multiple of sixteen plus three: 35 is 2 * 16 + 3 and 51 is 3 * 16 + 3. 17
// characters still fit into the first buffer, 37 do not.
TEST(CfgString, BufferGrowsInStepsOfSixteen) {
  cfgString s(16, 'a');
  EXPECT_EQ(s.capacity(), 35u);
  const char* before = s.c_str();
  s.append('b');
  EXPECT_EQ(s.capacity(), 35u);
  EXPECT_EQ(s.c_str(), before); /* no new buffer */
  s.append(20, 'c');
  EXPECT_EQ(s.length(), 37u);
  EXPECT_EQ(s.capacity(), 51u);
  EXPECT_EQ(std::string(s.c_str()), std::string(16, 'a') + "b" + std::string(20, 'c'));
}

// The source lies in the buffer that is being extended. If the old buffer were given up before the
// copy, the text would be read from freed memory. The second append starts in the middle of that
// buffer and adds its last three characters.
TEST(CfgString, AppendingToItselfKeepsBothHalves) {
  cfgString s("abc");
  s.append(s);
  EXPECT_STREQ(s.c_str(), "abcabc");
  s.append(s.c_str() + 3);
  EXPECT_STREQ(s.c_str(), "abcabcabc");
}

TEST(CfgString, AppendsNumbersOfEveryWidth) {
  cfgString s;
  // The last two numbers do not fit into 32 bits, so this line needs a 64-bit long.
  s << 12 << ' ' << -5L << ' ' << 1234567890123UL << ' ' << -9876543210L;
  EXPECT_STREQ(s.c_str(), "12 -5 1234567890123 -9876543210");
  cfgString t("x");
  t.append("", 0);
  EXPECT_STREQ(t.c_str(), "x");
}

TEST(CfgString, KeepsNulBytesGivenByLength) {
  cfgString s("a\0b", 3);
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(s[1], '\0');
  EXPECT_EQ(s.find('b'), 2u);
}

// Shared by the tables for substr() and erase(): want is the piece cut out in the first and the
// text left over in the second.
struct SubstrCase {
  unsigned long pos, n;
  const char* want;
};
class CfgStringSubstr : public ::testing::TestWithParam<SubstrCase> {};
TEST_P(CfgStringSubstr, Cuts) {
  auto c = GetParam();
  // A start at or behind the end gives an empty string, not an error, and a count that runs too
  // far stops at the end: (4, 10) gives "ef".
  EXPECT_STREQ(cfgString("abcdef").substr(c.pos, c.n).c_str(), c.want);
}
INSTANTIATE_TEST_SUITE_P(Table, CfgStringSubstr,
                         ::testing::Values(SubstrCase{2, npos, "cdef"}, SubstrCase{10, 2, ""},
                                           SubstrCase{0, 3, "abc"}, SubstrCase{4, 10, "ef"},
                                           SubstrCase{6, 1, ""}));

class CfgStringErase : public ::testing::TestWithParam<SubstrCase> {};
TEST_P(CfgStringErase, Keeps) {
  auto c = GetParam();
  cfgString s("abcdef");
  // Shares the buffer with s, so the check on keep fails if erase() moves the characters without
  // making a private copy first.
  cfgString keep = s;
  s.erase(c.pos, c.n);
  EXPECT_STREQ(s.c_str(), c.want);
  EXPECT_STREQ(keep.c_str(), "abcdef");
}
INSTANTIATE_TEST_SUITE_P(Table, CfgStringErase,
                         ::testing::Values(SubstrCase{2, 2, "abef"}, SubstrCase{2, npos, "ab"},
                                           SubstrCase{0, npos, ""}, SubstrCase{5, 1, "abcde"}));

TEST(CfgString, SearchesFromBothEnds) {
  cfgString s("abcb");
  EXPECT_EQ(s.find("b", 0), 1u);
  EXPECT_EQ(s.find('b', 2), 3u);
  EXPECT_EQ(s.find("cb"), 2u);
  EXPECT_EQ(s.find("zz"), npos);
  EXPECT_EQ(s.rfind('b'), 3u);
  EXPECT_EQ(s.rfind('b', 2), 1u);
  EXPECT_EQ(s.rfind("b"), 3u);
  // The start is an exclusive end, unlike in std::string. "cb" takes up indexes 2 and 3 and so
  // ends at 4, beyond the start of 3; "bc" ends at exactly 3 and is found.
  EXPECT_EQ(s.rfind("cb", 3), npos); /* must end at or before the start */
  EXPECT_EQ(s.rfind("bc", 3), 1u);
  EXPECT_EQ(s.find_first_not_of("ab", 1), 2u);
  EXPECT_EQ(s.find_last_of("ac"), 2u);
  // The start is exclusive here too: the c at index 2 is not looked at, which leaves the a at 0.
  EXPECT_EQ(s.find_last_of("ac", 2), 0u);
  EXPECT_EQ(s.find_first_of("cz"), 2u);
  EXPECT_EQ(s.find_last_not_of('b'), 2u);
  EXPECT_EQ(s.find_first_not_of("abc"), npos);
  EXPECT_EQ(s.find_last_of('z'), npos);
}

TEST(CfgString, ComparesBytewise) {
  EXPECT_FALSE("x" == cfgString("y"));
  EXPECT_TRUE("x" != cfgString("y"));
  EXPECT_TRUE(cfgString("abc") == "abc");
  EXPECT_LT(cfgString("ab").compare("abc"), 0);
  EXPECT_GT(cfgString("b").compare(cfgString("abc")), 0);
  EXPECT_EQ(cfgString("xabcx").compare(1, 3, cfgString("abc")), 0);
  // Compares three characters from index 1 of the left string with three from index 2 of the right
  // one, "abc" with "abc".
  EXPECT_EQ(cfgString("xabcx").compare(1, 3, cfgString("zzabc"), 2, 3), 0);
  EXPECT_EQ(cfgString("xabcx").compare(1, 2, "abzz", 2), 0);
  // The strings differ only behind the NUL byte, so the comparison has to go by length.
  EXPECT_FALSE(cfgString("a\0b", 3) == cfgString("a\0c", 3));
  EXPECT_GT(cfgString("\xff").compare("a"), 0); /* unsigned bytes */
}

TEST(CfgString, ConcatenatesEveryPair) {
  cfgString a("ab");
  EXPECT_STREQ((a + cfgString("cd")).c_str(), "abcd");
  EXPECT_STREQ((a + "cd").c_str(), "abcd");
  EXPECT_STREQ(("cd" + a).c_str(), "cdab");
  EXPECT_STREQ((a + 'c').c_str(), "abc");
  EXPECT_STREQ(('c' + a).c_str(), "cab");
  EXPECT_STREQ(a.c_str(), "ab");
}

TEST(CfgString, ConstructsFromPiecesOfOthers) {
  cfgString base("hello world");
  EXPECT_STREQ(cfgString(base, 6).c_str(), "world");
  EXPECT_STREQ(cfgString(base, 0, 5).c_str(), "hello");
  EXPECT_STREQ(cfgString(3, 'z').c_str(), "zzz");
  // With a character pointer the number is a length, giving "ab"; with a cfgString, as in the
  // first line of this test, it is a start position.
  EXPECT_STREQ(cfgString("abcdef", 2).c_str(), "ab");
  cfgString c;
  c = 'q';
  EXPECT_STREQ(c.c_str(), "q");
}

}  // namespace
