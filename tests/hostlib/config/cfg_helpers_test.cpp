/* Helpers: conversions and their refusals, expansion, number tests,
 * addresses, tokenising, formatting and file copies. */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <string>

#include "cfgHelpers.h"
#include "cfg_test_util.h"

namespace {

struct BoolCase {
  const char* text;
  bool want;
};
class CfgStr2Bool : public ::testing::TestWithParam<BoolCase> {};
TEST_P(CfgStr2Bool, ReadsTruth) { EXPECT_EQ(cfg_str2bool(GetParam().text), GetParam().want) << GetParam().text; }
// The whole text is compared with a few words for false; it is not evaluated as a number. So "0"
// and "0.0" are false, but "00" and "0.00" are true, as is "off".
INSTANTIATE_TEST_SUITE_P(Table, CfgStr2Bool,
                         ::testing::Values(BoolCase{"FALSE", false}, BoolCase{"No", false},
                                           BoolCase{"0", false}, BoolCase{"0.0", false},
                                           BoolCase{"", false}, BoolCase{"off", true},
                                           BoolCase{"00", true}, BoolCase{"0.00", true},
                                           BoolCase{"true", true}, BoolCase{"yes", true}));

TEST(CfgConversions, NumbersFollowTheStandardConversion) {
  EXPECT_EQ(cfg_str2int(" -12abc", 10), -12);
  EXPECT_EQ(cfg_str2ulong("-1", 10), ULONG_MAX);
  // Base 0 lets the prefix choose: 0x means 16 and a leading 0 means 8, so "010" gives 8. In base
  // 10 the scan stops at the x and gives 0.
  EXPECT_EQ(cfg_str2long("0x1f", 0), 31);
  EXPECT_EQ(cfg_str2long("0x1f", 10), 0);
  EXPECT_EQ(cfg_str2long("010", 0), 8);
  // Values out of range are clamped to the nearest limit, and the caller gets no other sign of it.
  EXPECT_EQ(cfg_str2long("99999999999999999999999", 10), LONG_MAX);
  EXPECT_EQ(cfg_str2long("-99999999999999999999999", 10), LONG_MIN);
  EXPECT_EQ(cfg_str2ulong("99999999999999999999999", 10), ULONG_MAX);
  EXPECT_EQ(cfg_str2char("65", 10), 65);
  EXPECT_EQ(cfg_str2uchar("ff", 16), 255u);
  EXPECT_EQ(cfg_str2long("12", 99), 0); /* no such base */
  EXPECT_DOUBLE_EQ(cfg_str2double("2.5e3x"), 2500.0);
  EXPECT_DOUBLE_EQ(cfg_str2double("abc"), 0.0);
}

struct OrCase {
  const char* text;
  int base;
  long want;
};
class CfgBitOr : public ::testing::TestWithParam<OrCase> {};
TEST_P(CfgBitOr, Evaluates) {
  EXPECT_EQ(cfg_strbitoredexp2long(GetParam().text, GetParam().base), GetParam().want) << GetParam().text;
}
// Empty terms are skipped, so "1||2" gives 3. A term that does not convert ends the evaluation
// with the result so far: "1+2" fails at once and gives 0, and the oversized second term leaves
// the 4 without adding the 1.
INSTANTIATE_TEST_SUITE_P(Table, CfgBitOr,
                         ::testing::Values(OrCase{"0x10 | 0x01", 16, 17}, OrCase{"0x10 | 0x01", 0, 17},
                                           OrCase{"1||2", 10, 3}, OrCase{"1|", 10, 1},
                                           OrCase{"", 10, 0}, OrCase{"1+2", 10, 0},
                                           OrCase{"4 | 99999999999999999999999 | 1", 10, 4},
                                           OrCase{"1 | 2 ", 10, 3}));

struct ContinuationCase {
  const char* text;
  bool want;
};
class CfgContinuation : public ::testing::TestWithParam<ContinuationCase> {};
// An odd number of trailing backslashes continues the line. An even number is made of escaped
// pairs and does not. The literals show each backslash twice, so "a\\\\" ends in two.
TEST_P(CfgContinuation, CountsTrailingBackslashes) {
  EXPECT_EQ(cfg_continuation_line(GetParam().text), GetParam().want) << GetParam().text;
}
INSTANTIATE_TEST_SUITE_P(Table, CfgContinuation,
                         ::testing::Values(ContinuationCase{"a\\", true}, ContinuationCase{"a\\\\\\", true},
                                           ContinuationCase{"a", false}, ContinuationCase{"a\\\\", false},
                                           ContinuationCase{"a\\\\\\\\", false}, ContinuationCase{"", false},
                                           ContinuationCase{"\\", true}));

struct NumberCase {
  const char* text;
  // Whether a leading sign is allowed; without it "-7" is no number in either test.
  bool signs;
  bool decimal;
  // The result of cfg_str_holds_number(), which accepts hex digits without a prefix. "ff" passes,
  // but "0x10" fails because x is no digit.
  bool hex;
};
class CfgHoldsNumber : public ::testing::TestWithParam<NumberCase> {};
TEST_P(CfgHoldsNumber, Tests) {
  auto c = GetParam();
  EXPECT_EQ(cfg_str_holds_decimal_number(c.text, c.signs), c.decimal) << "'" << c.text << "'";
  EXPECT_EQ(cfg_str_holds_number(c.text, c.signs), c.hex) << "'" << c.text << "'";
}
// Blanks around the number are accepted, blanks inside are not, and a sign needs at least one
// digit after it.
INSTANTIATE_TEST_SUITE_P(Table, CfgHoldsNumber,
                         ::testing::Values(NumberCase{" 42 ", false, true, true},
                                           NumberCase{"4 2", false, false, false},
                                           NumberCase{"42x", false, false, false},
                                           NumberCase{"", false, false, false},
                                           NumberCase{"   ", false, false, false},
                                           NumberCase{"-7", true, true, true},
                                           NumberCase{"-7", false, false, false},
                                           NumberCase{"ff", false, false, true},
                                           NumberCase{"12ab", false, false, true},
                                           NumberCase{"0x10", false, false, false},
                                           NumberCase{"+", true, false, false}));

struct AddressCase {
  const char* text;
  bool ok;
  // Looked at for accepted addresses only; refused ones leave it empty.
  unsigned char bytes[4];
};
class CfgIPv4 : public ::testing::TestWithParam<AddressCase> {};
TEST_P(CfgIPv4, ParsesOrLeavesOutputsAlone) {
  auto c = GetParam();
  unsigned char a = 9, b = 9, cc = 9, d = 9;
  EXPECT_EQ(cfg_str2ipv4address(c.text, a, b, cc, d), c.ok) << c.text;
  // The outputs start at 9, so four nines after a refusal prove that none was written, not even
  // the parts that were read before the bad one.
  unsigned char want[4] = {9, 9, 9, 9};
  if (c.ok) std::copy(c.bytes, c.bytes + 4, want);
  EXPECT_EQ(a, want[0]);
  EXPECT_EQ(b, want[1]);
  EXPECT_EQ(cc, want[2]);
  EXPECT_EQ(d, want[3]);
}
// Exactly four parts from 0 to 255 are needed. Empty parts are skipped, which is why "10..0.0.1"
// is accepted as 10.0.0.1.
INSTANTIATE_TEST_SUITE_P(Table, CfgIPv4,
                         ::testing::Values(AddressCase{"10.0.0.1", true, {10, 0, 0, 1}},
                                           AddressCase{"10..0.0.1", true, {10, 0, 0, 1}},
                                           AddressCase{" 192.168.1.254 ", true, {192, 168, 1, 254}},
                                           AddressCase{"10.0.0", false, {}},
                                           AddressCase{"10.0.0.256", false, {}},
                                           AddressCase{"10.0.0.-1", false, {}},
                                           AddressCase{"10.0.0.1.5", false, {}},
                                           AddressCase{"10.0.0.99999999999999999999", false, {}},
                                           AddressCase{"", false, {}}));

struct AddrPortCase {
  const char* text;
  bool ok;
  unsigned char bytes[4];
  long port;
};
class CfgIPv4Port : public ::testing::TestWithParam<AddrPortCase> {};
TEST_P(CfgIPv4Port, AlwaysStoresItsOutputs) {
  auto c = GetParam();
  unsigned char a = 9, b = 9, cc = 9, d = 9;
  // No case expects -5, so each one proves that the port was stored, even when the result is
  // false.
  long port = -5;
  EXPECT_EQ(cfg_str2ipv4addrport(c.text, a, b, cc, d, port), c.ok) << c.text;
  EXPECT_EQ(a, c.bytes[0]);
  EXPECT_EQ(b, c.bytes[1]);
  EXPECT_EQ(cc, c.bytes[2]);
  EXPECT_EQ(d, c.bytes[3]);
  EXPECT_EQ(port, c.port);
}
// The parts fail separately. 300 zeroes its own byte alone, too few parts zero the whole address
// but keep port 80, and 70000 zeroes the port but keeps the address. A missing port is fine and
// gives 0, but a colon with nothing after it is refused.
INSTANTIATE_TEST_SUITE_P(Table, CfgIPv4Port,
                         ::testing::Values(AddrPortCase{"10.0.0.1:5060", true, {10, 0, 0, 1}, 5060},
                                           AddrPortCase{"10.0.0.1", true, {10, 0, 0, 1}, 0},
                                           AddrPortCase{"10.0.0.1:70000", false, {10, 0, 0, 1}, 0},
                                           AddrPortCase{"10.0.0:80", false, {0, 0, 0, 0}, 80},
                                           AddrPortCase{"10.0.300.1:80", false, {10, 0, 0, 1}, 80},
                                           AddrPortCase{"10.0.0.1:", false, {10, 0, 0, 1}, 0}));

TEST(CfgTokenize, SplitsAtDelimitersAndCanKeepThem) {
  cfgStringArray a;
  // Delimiters in a row make no empty token. When delimiters are kept, each becomes an entry of
  // its own, so the same text gives five.
  EXPECT_EQ(cfg_tokenize("a,,b,", a, ",", false), 2u);
  EXPECT_STREQ(a[0].c_str(), "a");
  EXPECT_STREQ(a[1].c_str(), "b");
  cfgStringArray k;
  EXPECT_EQ(cfg_tokenize("a,,b,", k, ",", true), 5u);
  const char* want[] = {"a", ",", ",", "b", ","};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(k[i].c_str(), want[i]);
  // The result is the size of the whole array, 2 earlier entries plus 2 new ones, and not the
  // number of tokens found.
  EXPECT_EQ(cfg_tokenize("x y", a, " ", false), 4u); /* appends to earlier entries */
  // Empty text or a null delimiter list returns 0 although the array already holds four entries.
  EXPECT_EQ(cfg_tokenize("", a, ",", false), 0u);
  EXPECT_EQ(cfg_tokenize("abc", a, nullptr, false), 0u);
  cfgStringArray sorted(true);
  cfg_tokenize("c b a", sorted, " ", false);
  // A sorted array puts the tokens in byte order, so their order in the text is lost.
  EXPECT_STREQ(sorted[0].c_str(), "a");
}

TEST(CfgPaths, PathOnlyAndNames) {
  EXPECT_STREQ(cfg_path_only("/a/b").c_str(), "/a");
  EXPECT_STREQ(cfg_path_only("file").c_str(), "");
  // A file directly below the root gives an empty path, not "/", so it looks the same as a bare
  // file name.
  EXPECT_STREQ(cfg_path_only("/file").c_str(), "");
  EXPECT_STREQ(cfg_path_only("a\\b").c_str(), "a");
  EXPECT_STREQ(cfg_unix2dos_name("a/b/c").c_str(), "a\\b\\c");
  EXPECT_STREQ(cfg_dos2unix_name("a\\b").c_str(), "a/b");
  EXPECT_TRUE(cfg_ends_with_path_separator("a/"));
  EXPECT_FALSE(cfg_ends_with_path_separator(""));
  EXPECT_TRUE(is_path_separator('\\'));
  // Both flags start at the opposite of what is expected, so the checks prove that both were set.
  bool unixFlag = false, other = true;
  EXPECT_STREQ(cfg_os_name(unixFlag, other).c_str(), "Unix");
  EXPECT_TRUE(unixFlag);
  EXPECT_FALSE(other);
  EXPECT_FALSE(cfg_file_exists(""));
  EXPECT_TRUE(cfg_dir_exists("/tmp"));
  EXPECT_FALSE(cfg_dir_exists("/etc/passwd"));
}

TEST(CfgFormat, BuildsLongTextsWhole) {
  cfgString s = cfg_format("%s|%5000d", "x", 7);
  // 5000 characters for the padded number plus "x|".
  EXPECT_EQ(s.length(), 5002u);
  EXPECT_EQ(s[s.length() - 1], '7');
  char small[8];
  // Returns the length the full text needs, so a result of size or more means that it was cut.
  EXPECT_EQ(cfg_snprintf(small, sizeof small, "%s", "abcdefghij"), 10);
  EXPECT_STREQ(small, "abcdef"); /* size - 1 bytes used */
}

// cfg_formatV() takes a va_list, so a variadic wrapper is needed to call it. The flag comes first
// because format must be the last named parameter.
cfgString formatWithFlag(bool* overflow, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  cfgString r = cfg_formatV(format, ap, overflow);
  va_end(ap);
  return r;
}

TEST(CfgFormat, OverlongTextIsCutAtTheLimitAndReported) {
  bool overflow = false;
  // The width is twice the limit, passed through '*', which takes an int and so needs the cast.
  cfgString s = formatWithFlag(&overflow, "%*d", static_cast<int>(cfgFormatLimit * 2), 1);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(s.length(), cfgFormatLimit - 1);
  cfgString t = formatWithFlag(&overflow, "%d", 5);
  // The flag is still true from the first call, so this shows that a text that fits clears it.
  EXPECT_FALSE(overflow);
  EXPECT_STREQ(t.c_str(), "5");
}

TEST(CfgCase, ConversionLeavesSharedTextsAlone) {
  cfgString a("MiXeD");
  // a and b hold equal text and may share it, so the conversions must build a new string instead
  // of changing theirs.
  cfgString b = a;
  cfgString lower = cfg_str2lower(b);
  EXPECT_STREQ(lower.c_str(), "mixed");
  EXPECT_STREQ(cfg_str2upper(b).c_str(), "MIXED");
  EXPECT_STREQ(a.c_str(), "MiXeD");
  EXPECT_STREQ(b.c_str(), "MiXeD");
  EXPECT_EQ(cfg_strcmpi("Port", "pORT"), 0);
  // Letters are compared without case. By bytes the result would be the other way round, as 'B'
  // (66) is below 'a' (97).
  EXPECT_LT(cfg_strcmpi("a", "B"), 0);
  EXPECT_EQ(cfg_strcmpi(nullptr, "a"), -1);
  // Just the first 8 characters, "ROUTING.", are compared, so the differing ninth does not matter.
  EXPECT_EQ(cfg_strncmpi("ROUTING.3", "routing.x", 8), 0);
  // A null on either side gives -1, so with nulls the result does not tell which argument is
  // smaller.
  EXPECT_EQ(cfg_strncmpi("a", nullptr, 1), -1);
}

/* Expansion of environment references. */
class CfgTransliterate : public ::testing::Test {
 protected:
  // Covers the kinds of variable that matter: set, set but empty, holding a reference itself, and
  // unset. The last is removed in case the caller's environment has it.
  void SetUp() override {
    setenv("CFGT_HOME", "/home/u", 1);
    setenv("CFGT_EMPTY", "", 1);
    setenv("CFGT_NEST", "$CFGT_HOME", 1);
    unsetenv("CFGT_UNSET");
  }
  void TearDown() override {
    unsetenv("CFGT_HOME");
    unsetenv("CFGT_EMPTY");
    unsetenv("CFGT_NEST");
  }
};

// An empty variable expands to nothing, while an unset one leaves its reference as written. A
// backslash is dropped before '$' and '%' but kept before other characters such as b.
TEST_F(CfgTransliterate, ExpandsTheThreeFormsAndKeepsTheRest) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"$CFGT_HOME/x", "/home/u/x"},
      {"$(CFGT_HOME)/x", "/home/u/x"},
      {"${CFGT_HOME}/x", "/home/u/x"},
      {"$CFGT_UNSET/x", "$CFGT_UNSET/x"},
      {"$(CFGT_UNSET)/x", "$(CFGT_UNSET)/x"},
      {"${CFGT_UNSET}/x", "${CFGT_UNSET}/x"},
      {"\\$CFGT_HOME/x", "$CFGT_HOME/x"},
      {"100\\%", "100%"},
      {"a\\b", "a\\b"},
      {"$(CFGT_HOME/a)", "/home/u/a)"},
      {"$", "$"},
      {"$$", "$$"},
      {"${}", "${}"},
      {"[$CFGT_EMPTY]", "[]"},
      {"${CFGT_HOME}${CFGT_HOME}", "/home/u/home/u"},
      {"$CFGT_NEST", "$CFGT_HOME"}, /* one pass: a value is not expanded again */
      {"${CFGT_NEST}/y", "$CFGT_HOME/y"},
  };
  // In "$(CFGT_HOME/a)" the name ends at the slash. The value replaces "$(CFGT_HOME" and the rest,
  // "/a)", is copied, closing bracket included.
  for (const auto& c : cases) EXPECT_STREQ(cfg_transliterate(c.in).c_str(), c.want) << c.in;
}

class CfgCopyFile : public ::testing::Test {
 protected:
  cfgtest::TempDir dir;
  // Counts the names that do not start with a dot, which leaves out "." and "..". The tests use it
  // to see that a copy leaves no extra file behind.
  int entries() const {
    int n = 0;
    DIR* d = opendir(dir.dir().c_str());
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
  }
};

TEST_F(CfgCopyFile, CopiesBytesAndModeWithoutTouchingTheUmask) {
  std::string src = dir.path("src"), dst = dir.path("dst");
  std::string data(10000, 'q');
  // A zero byte in the middle shows that the copy goes by length and does not stop as a string
  // would.
  data[5000] = '\0';
  cfgtest::writeFile(src, data);
  chmod(src.c_str(), 0640);
  // The mask can be read only by setting it, so it is changed and put back at once.
  mode_t before = umask(022);
  umask(before);
  ASSERT_TRUE(cfg_copy_file(src.c_str(), dst.c_str(), false));
  EXPECT_EQ(cfgtest::readFile(dst), data);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // umask() returns the mask it replaces, here the one the copy left behind.
  mode_t after = umask(before);
  EXPECT_EQ(after, before);
  EXPECT_EQ(entries(), 2); /* no temporary file left */
}

TEST_F(CfgCopyFile, FailIfExistsKeepsTheDestination) {
  std::string src = dir.path("src"), dst = dir.path("dst");
  cfgtest::writeFile(src, "new");
  cfgtest::writeFile(dst, "old");
  // The third argument refuses an existing destination; with false it is replaced.
  EXPECT_FALSE(cfg_copy_file(src.c_str(), dst.c_str(), true));
  EXPECT_EQ(cfgtest::readFile(dst), "old");
  EXPECT_TRUE(cfg_copy_file(src.c_str(), dst.c_str(), false));
  EXPECT_EQ(cfgtest::readFile(dst), "new");
  // Neither the refused copy nor the successful one left a temporary file.
  EXPECT_EQ(entries(), 2);
  EXPECT_FALSE(cfg_copy_file(dir.path("missing").c_str(), dst.c_str(), false));
  // A directory is refused as a source, as is a missing file.
  EXPECT_FALSE(cfg_copy_file(dir.dir().c_str(), dir.path("d2").c_str(), false));
}

TEST_F(CfgCopyFile, ReplacesALinkWithoutWritingThroughIt) {
  std::string src = dir.path("src"), victim = dir.path("victim"), link = dir.path("link");
  cfgtest::writeFile(src, "copy");
  cfgtest::writeFile(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(cfg_copy_file(src.c_str(), link.c_str(), false));
  EXPECT_EQ(cfgtest::readFile(victim), "keep me");
  struct stat st;
  // lstat() looks at the name itself. stat() would follow a link and report a regular file even if
  // the link were still there.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(cfgtest::readFile(link), "copy");
}

}  // namespace
