/* Typed setting readers and writers: keyword, raw number, range, default
 * and the exact message of each bad value. */
#include <gtest/gtest.h>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

// The fixed part of the expected prefix, up to the quote that opens the file name. It matches the
// section that Open selects.
const char kSec[] = "section [/module.2/port.1] in '";

// Runs single setting readers and writers against one port section. A test calls Open with the
// lines of that section, uses h, and leaves the closing to TearDown.
class CccParserTest : public ::testing::Test {
 protected:
  // Opens without filling records, moves to the port section so that keys can be named without a
  // path, and drops the messages of the open. Tests can then count the messages of their own
  // calls.
  void Open(const std::string& items) {
    file = dir.write("c.cfg", "[module.2/port.1]\n" + items);
    h = ccc_open(file.c_str(), 0, CollectingCallback, 1);
    ASSERT_NE(h, nullptr);
    h->cfg->path("/module.2/port.1");
    messages.messages.clear();
  }
  void TearDown() override {
    // The handle is null when Open failed or was not called. The close does not save, so what the
    // writer test stores stays in memory.
    if (h) ccc_close(h, 0, 0);
  }
  std::string Prefix() const { return std::string(kSec) + file + "' =>  "; }
  std::string Only() const {
    // Unless there is exactly one message, returns them all in angle brackets. The comparison then
    // fails and the output shows what was really reported.
    return messages.messages.size() == 1 ? messages.messages[0] : "<" + messages.all() + ">";
  }
  MessageCollector messages;
  ScratchDir dir;
  std::string file;
  ccc_handle* h = nullptr;
};

struct EnumCase {
  const char* line;   /* the key's line, or "" for absent */
  // Index of a row in the symbol table, not a stored value. -1 and 40 stand for no usable row.
  int dflt;           /* default row */
  int64_t expected;   /* value stored */
  // -2 for a raw value, -1 when nothing could be chosen, otherwise 0 or more. An absent key that
  // takes row 0 gives 0, and a bad one that takes row 1 gives 1.
  int result;
  const char* message; /* after the prefix; "" for none */
};

class CccEnumTest : public CccParserTest, public ::testing::WithParamInterface<EnumCase> {};

// Reads pcm_law from a section with the row's line and checks value, result and message together.
// A caller cannot judge by the sign of the result alone: -2 comes with a stored value.
TEST_P(CccEnumTest, ReadsKeywordRawNumberOrDefault) {
  const EnumCase& c = GetParam();
  Open(c.line);
  // Two different start values show where the result came from. In the rows without a usable
  // default v ends as -98, the start value of raw, and not as its own -99.
  int64_t v = -99, raw = -98;
  EXPECT_EQ(ccc_read_enumerated_setting(h, "pcm_law", ccc_line_encoding_symbols, &v, c.dflt, 0,
                                        &raw),
            c.result);
  EXPECT_EQ(v, c.expected);
  if (c.message[0] == '\0')
    EXPECT_TRUE(messages.messages.empty()) << messages.all();
  else
    EXPECT_EQ(Only(), c.message[0] == 'w' ? "warning: " + Prefix() + (c.message + 2)
                                          : "error: " + Prefix() + (c.message + 2));
}

// Keywords match in any letter case and the last of repeated lines counts, so ami followed by
// a-law gives 0. The text xlaw is tried twice: with default row 1 it stores 1 and names mulaw,
// with -1 no default can be named and the message asks for a correction.
INSTANTIATE_TEST_SUITE_P(
    PcmLaw, CccEnumTest,
    ::testing::Values(
        EnumCase{"pcm_law = MU-LAW\n", 0, 1, 4, ""},
        EnumCase{"pcm_law = ami\npcm_law = a-law\n", 1, 0, 2, ""},
        EnumCase{"pcm_law = 7\n", 0, 7, -2,
                 "w:A non-enumerated setting '7' for the optional parameter 'pcm_law' was "
                 "encountered. This setting cannot be validated and ideally should be used only "
                 "in development environments. If this is a production system consider this "
                 "message as an error condition - your configuration may not be stable."},
        EnumCase{"pcm_law = abba\n", 0, 0, -2,
                 "w:A non-enumerated setting 'abba' for the optional parameter 'pcm_law' was "
                 "encountered. This setting cannot be validated and ideally should be used only "
                 "in development environments. If this is a production system consider this "
                 "message as an error condition - your configuration may not be stable."},
        EnumCase{"pcm_law = xlaw\n", 1, 1, 1,
                 "e:The setting 'xlaw' for the enumerated optional parameter 'pcm_law' is "
                 "incorrect. The default setting 'mulaw' for this parameter will be used "
                 "instead."},
        EnumCase{"pcm_law = xlaw\n", -1, -98, -1,
                 "e:The setting 'xlaw' for the enumerated optional parameter 'pcm_law' is "
                 "incorrect. Unable to select a default setting. Please correct this setting in "
                 "your configuration file."},
        EnumCase{"", 0, 0, 0,
                 "w:The setting for the enumerated optional parameter 'pcm_law' is missing. The "
                 "default setting 'alaw' for this parameter will be used instead."},
        EnumCase{"", 40, -98, -1,
                 "e:A optional setting for parameter 'pcm_law' is missing and no default value "
                 "can be applied. Please add this to your configuration file."}));

TEST_F(CccParserTest, NumberRangeDefaultAndMandatory) {
  Open("did_offset = 300\nmax_did_digits = abc\nnum_rings = 12\n");
  long v = -1;
  // The result is 1 when the default was taken with a warning. Bounds, default and target share
  // one type per call: long here, then unsigned char, then int.
  EXPECT_EQ(ccc_read_number_setting(h, "did_offset", 0L, 255L, 0L, 0, &v), 1);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(Only(), "warning: " + Prefix() +
                        "The setting '300' for the optional parameter 'did_offset' is incorrect. "
                        "It should be between 0 and 255. Choosing default if applicable.");
  messages.messages.clear();
  // The default 4 is not used: abc reads as 0, and 0 lies within 0 to 255, so the call returns 0
  // without a message.
  EXPECT_EQ(ccc_read_number_setting(h, "max_did_digits", 0L, 255L, 4L, 0, &v), 0);
  EXPECT_EQ(v, 0) << "a text that is no number reads as 0";
  unsigned char u = 0;
  EXPECT_EQ(ccc_read_number_setting(h, "num_rings", (unsigned char)0, (unsigned char)255,
                                    (unsigned char)2, 0, &u),
            0);
  EXPECT_EQ(u, 12);
  int i = 0;
  // An absent optional number takes its default silently and returns 0. The same call with the
  // mandatory flag set, further down, returns 1 and warns.
  EXPECT_EQ(ccc_read_number_setting(h, "did_timeout", 0, 20, 5, 0, &i), 0);
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(messages.messages.empty()) << messages.all();
  EXPECT_EQ(ccc_read_number_setting(h, "did_timeout", 0, 20, 5, 1, &i), 1);
  EXPECT_EQ(Only(), "warning: " + Prefix() +
                        "A mandatory setting for 'did_timeout' parameter is missing in the "
                        "configuration file. The default setting '5' will be used for this "
                        "parameter. This may not be the optimal setting for this parameter.");
}

TEST_F(CccParserTest, StringReaderResults) {
  Open("default_caller_id = 5551234567890123\n");
  // Fifteen bytes hold fourteen characters and the terminator, so the sixteen digits lose their
  // last two. The start text shows later whether a call wrote to the buffer at all.
  char buf[15] = "untouched";
  EXPECT_EQ(ccc_read_string_setting(h, "default_caller_id", nullptr, buf, sizeof buf, 1), 0);
  EXPECT_STREQ(buf, "55512345678901") << "cut to the buffer size less one";
  strcpy(buf, "untouched");
  // With a null default a missing key leaves the buffer alone. The result is 0 if the key is
  // optional and -2 if it is mandatory, so 0 does not prove that something was read.
  EXPECT_EQ(ccc_read_string_setting(h, "spid", nullptr, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "untouched");
  EXPECT_EQ(ccc_read_string_setting(h, "spid", nullptr, buf, sizeof buf, 1), -2);
  EXPECT_STREQ(buf, "untouched");
  // A default that is not null is copied into the buffer. The result is then -4 for a mandatory
  // key and -3 for an optional one.
  EXPECT_EQ(ccc_read_string_setting(h, "spid", "", buf, sizeof buf, 1), -4);
  EXPECT_STREQ(buf, "");
  messages.messages.clear();
  EXPECT_EQ(ccc_read_string_setting(h, "spid", "0123", buf, sizeof buf, 0), -3);
  EXPECT_STREQ(buf, "0123");
  EXPECT_EQ(Only(), "warning: " + Prefix() +
                        "The setting '' setting for optional parameter 'spid' is incorrect. The "
                        "default setting '0123' for this parameter will be used instead.");
  // A null handle and a buffer size of 0 are both refused with -1.
  EXPECT_EQ(ccc_read_string_setting(nullptr, "spid", "", buf, sizeof buf, 0), -1);
  EXPECT_EQ(ccc_read_string_setting(h, "spid", "", buf, 0, 0), -1);
}

TEST_F(CccParserTest, MultiStringKeepsEveryOccurrence) {
  Open("rtp_codec = g711u\nrtp_codec = g711a\nrtp_codec = g729\n");
  cfgString s;
  // The values are joined in file order with a line break between them and none at the end. The
  // plain string reader on the same key returns just the last one.
  EXPECT_EQ(ccc_read_multi_string_setting(h, "rtp_codec", nullptr, &s, 0), 0);
  EXPECT_STREQ(s.c_str(), "g711u\ng711a\ng729");
  char buf[32];
  EXPECT_EQ(ccc_read_string_setting(h, "rtp_codec", nullptr, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "g729") << "the last occurrence wins";
}

// The last argument asks for an existence check. With it a missing file gives -1 and no message,
// so reporting is left to the caller; without it the same path is accepted with 0.
TEST_F(CccParserTest, FileReaderChecksExistence) {
  std::string present = dir.write("proto.cfg", "x\n");
  Open("protocol_file = " + present + "\ncountry = " + dir.path("nowhere.cfg") + "\n");
  char buf[256];
  EXPECT_EQ(ccc_read_file_setting(h, "protocol_file", nullptr, buf, sizeof buf, 1, 1), 0);
  EXPECT_EQ(ccc_read_file_setting(h, "country", nullptr, buf, sizeof buf, 1, 1), -1);
  EXPECT_TRUE(messages.messages.empty()) << messages.all();
  EXPECT_EQ(ccc_read_file_setting(h, "country", nullptr, buf, sizeof buf, 1, 0), 0);
}

// A value with several keywords is written as the first one in its table, so 1 in the boolean
// table comes out as true. A value without a keyword is written as a number: 42 draws a warning,
// yet the call still returns 0.
TEST_F(CccParserTest, WritersEmitFirstKeywordOrRawNumber) {
  Open("");
  EXPECT_EQ(ccc_write_enumerated_setting(h, "crc", ccc_boolean_symbols, 1), 0);
  EXPECT_EQ(ccc_write_enumerated_setting(h, "master_drive", ccc_master_drive_symbols, 0), 0);
  EXPECT_EQ(ccc_write_enumerated_setting(h, "pcm_law", ccc_line_encoding_symbols, 1), 0);
  EXPECT_EQ(ccc_write_enumerated_setting(h, "set_api", ccc_module_api_to_use_symbols, 0), 0);
  // Checked before the unknown value is written, so that the one message expected afterwards can
  // belong to that call alone.
  EXPECT_TRUE(messages.messages.empty()) << messages.all();
  EXPECT_EQ(ccc_write_enumerated_setting(h, "emulation", ccc_emulation_symbols, 42), 0);
  EXPECT_EQ(Only(), "warning: " + Prefix() +
                        "No symbol was found for the enumerated parameter 'emulation' "
                        "corresponding to the setting '42'. The raw value will be written.");
  EXPECT_EQ(ccc_write_number_setting(h, "did_offset", 17L), 0);
  char buf[32];
  const std::pair<const char*, const char*> expected[] = {
      {"crc", "true"},   {"master_drive", "clock_a"}, {"pcm_law", "mulaw"},
      {"set_api", "zfk"}, {"emulation", "42"},        {"did_offset", "17"}};
  for (const auto& e : expected) {
    // The values are read back as plain text from the same open handle, which shows the exact
    // keyword written and not just its number.
    ASSERT_EQ(ccc_read_string_setting(h, e.first, nullptr, buf, sizeof buf, 0), 0) << e.first;
    EXPECT_STREQ(buf, e.second) << e.first;
  }
}

// Gives two secret keys bad values, so that each reader has to report something. hunter2 is no
// number and reads as 0, below the lower bound 1; 99999 is no boolean keyword.
TEST_F(CccParserTest, MessagesNeverQuoteSecretValues) {
  Open("local_rsa_private_key_password = hunter2\nsip_secret = 99999\n");
  long v;
  ccc_read_number_setting(h, "local_rsa_private_key_password", 1L, 10L, 1L, 0, &v);
  int64_t e, raw;
  ccc_read_enumerated_setting(h, "sip_secret", ccc_boolean_symbols, &e, 0, 0, &raw);
  // Makes sure both messages were produced. Without them the two searches below would pass on
  // empty text.
  ASSERT_EQ(messages.messages.size(), 2u) << messages.all();
  EXPECT_EQ(messages.all().find("hunter2"), std::string::npos) << messages.all();
  EXPECT_EQ(messages.all().find("99999"), std::string::npos) << messages.all();
  EXPECT_TRUE(ccc_is_secret_key("srtp_master_key"));
  // Names that merely resemble a secret key, such as a file name or a key length, are not secret,
  // so their values may be quoted.
  EXPECT_FALSE(ccc_is_secret_key("local_rsa_private_key_filename"));
  EXPECT_FALSE(ccc_is_secret_key("srtp_master_key_len"));
}

// Open creates no records, so module 6 is absent and the lookup returns null with an error. The
// message names the section the handle is currently in, which is that of module 2, and does not
// use the common prefix.
TEST_F(CccParserTest, RecordLookupWithMessage) {
  Open("");
  EXPECT_EQ(get_module_with_checks(h, 6), nullptr);
  EXPECT_EQ(Only(),
            "error: (null module 6): A module must exist prior to reading parameters in section "
            "[/module.2/port.1].\n");
}

}  // namespace
