/* The regular-expression dialect and the validators as tables. */
#include <gtest/gtest.h>

#include <string>

#include "cipi_regex.h"

namespace {

// Runs the pattern compiler, the matcher and the key validators over tables of inputs and exact
// expected results. A compile row holds the error text, and a match row is compiled first and then
// run against its text. Each row gets its own freshly initialised CipiRegex, so no result depends
// on the pattern before it. Two further tests damage a compiled program by hand and feed the
// matcher a text that invites endless backtracking; both expect a plain 0.
struct CompileCase {
  const char* pattern;
  const char* error; /* null: compiles */
};

TEST(Regex, CompileErrors) {
  const CompileCase cases[] = {
      {"a**", nullptr},
      {"*a", "Empty closure"},
      {"^*", "Illegal closure"},
      {"\\(\\)", "Null pattern inside \\(\\)"},
      {"\\(a", "Unmatched \\("},
      {"a\\)", "Unmatched \\)"},
      {"[abc", "Missing ]"},
      {"\\(a\\1\\)", "Cyclical reference"},
      {"\\2", "Undetermined reference"},
      {"\\<\\>", "Null pattern inside \\<\\>"},
      {"\\(a\\)\\(b\\)\\(c\\)\\(d\\)\\(e\\)\\(f\\)\\(g\\)\\(h\\)\\(i\\)\\(j\\)", "Too many \\(\\) pairs"},
  };
  for (const CompileCase& c : cases) {
    CipiRegex re;
    CipiRegexInit(&re);
    const char* e = CipiRegexCompile(&re, c.pattern);
    // The message streams e only when the assertion fails, so a null e is never printed. The other
    // branch swaps null for "(none)", so that an unexpected success shows up as a text mismatch.
    if (c.error == nullptr)
      EXPECT_EQ(e, nullptr) << c.pattern << ": " << e;
    else
      EXPECT_STREQ(e ? e : "(none)", c.error) << c.pattern;
  }
  CipiRegex fresh;
  CipiRegexInit(&fresh);
  // An empty pattern refers to the one compiled before it, and this value has none.
  EXPECT_STREQ(CipiRegexCompile(&fresh, ""), "No previous regular expression");
}

struct MatchCase {
  const char* pattern;
  const char* text;
  // Compared exactly, 1 or 0. The search is not anchored by itself: "ab$" finds its match inside
  // "cab", while "^ab" does not.
  int match;
};

TEST(Regex, Matching) {
  const MatchCase cases[] = {
      {"\\(a\\)\\1", "aa", 1},     {"\\(a\\)\\1", "ab", 0},   {"[]a]", "]", 1},
      {"[]a]", "a", 1},            {"[-a]", "-", 1},          {"[^a]", "", 0},
      {"[^a]", "b", 1},            {"^ab", "cab", 0},         {"ab$", "cab", 1},
      {"a$b", "a$b", 1},           {"x^", "x^", 1},           {"\\<is\\>", "this is", 1},
      {"\\<is\\>", "this", 0},     {"a+b", "b", 0},           {"a+b", "aab", 1},
      {"a*b", "b", 1},             {"c.t", "cat", 1},         {"[0-9]*x", "123x", 1},
      {"[a\\-z]", "-", 1},         {"[a\\-z]", "m", 0},       {"\\t", "\t", 1},
  };
  for (const MatchCase& c : cases) {
    CipiRegex re;
    CipiRegexInit(&re);
    ASSERT_EQ(CipiRegexCompile(&re, c.pattern), nullptr) << c.pattern;
    EXPECT_EQ(CipiRegexExec(&re, c.text), c.match) << c.pattern << " on \"" << c.text << "\"";
  }
}

TEST(Regex, AnImpossibleOpcodeMakesTheValueInvalidAndTheProcessLives) {
  CipiRegex re;
  CipiRegexInit(&re);
  ASSERT_EQ(CipiRegexCompile(&re, "ab"), nullptr);
  // Each literal takes two cells, opcode and character, so index 2 is where the b begins.
  re.nfa[2] = 99; /* the second operation */
  testing::internal::CaptureStderr();
  EXPECT_EQ(CipiRegexExec(&re, "ab"), 0);
  // The message gives the opcode in octal: 99 = 1*64 + 4*8 + 3, hence 143.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("re_exec: bad nfa. [opcode 143]"),
            std::string::npos);
}

TEST(Regex, BacktrackingWorkIsCapped) {
  CipiRegex re;
  CipiRegexInit(&re);
  ASSERT_EQ(CipiRegexCompile(&re, "a*a*a*a*a*a*a*a*a*a*b"), nullptr);
  // With no b in the text, each way of sharing 200 letters among the stars fails, far too many to
  // try them all.
  std::string text(200, 'a');
  EXPECT_EQ(CipiRegexExec(&re, text.c_str()), 0) << "gives up instead of running for ages";
  text += "b";
  EXPECT_EQ(CipiRegexExec(&re, text.c_str()), 1) << "a match found quickly still counts";
}

struct ValueCase {
  int (*validate)(const char*);
  const char* value;
  int valid;
};

TEST(Validators, AsTheKeysUseThem) {
  const ValueCase cases[] = {
      {validate_sip_uri, "http://www.example.net/fax", 1},
      {validate_sip_uri, "sip:fax@example.net", 0},
      {validate_sip_uri, "http:///x", 0},
      {validate_sip_uri, "", 1},
      {validate_sip_phone, "+12-345", 1},
      {validate_sip_phone, "12a4", 1},
      {validate_sip_phone, "1234x", 0},
      {validate_sip_phone, "", 1},
      {validate_sip_email, "fax_1@example.net", 1},
      {validate_sip_email, "fax.user@example.net", 0},
      {validate_sip_email, "fax@", 0},
      {validate_ip_interface, "lo", 1},
      {validate_ip_interface, "no-such-if0", 0},
  };
  // An empty value passes for the URI and the phone number.
  for (const ValueCase& c : cases) EXPECT_EQ(c.validate(c.value), c.valid) << "\"" << c.value << "\"";
}

}  // namespace
