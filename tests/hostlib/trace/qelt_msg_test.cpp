// Trace message protocol: escaping, outgoing templates and the parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qelt_msg.h"
#include "trace_test_server.h"

namespace {

// Shared by the trace text table and the name table below. Both members are C strings, so a case
// can't contain a NUL byte in the middle of its text.
struct EscapeCase {
  const char *text;
  const char *expected;
};

class QeltTraceTextEscape : public ::testing::TestWithParam<EscapeCase> {};

// The escaped text is also put inside a log element and run through expat. A wrong expectation in
// the table, such as one that lets a raw control byte through, then still fails as malformed XML.
TEST_P(QeltTraceTextEscape, Table) {
  std::string out;
  EXPECT_TRUE(QeltEscapeTraceText(GetParam().text, &out, kLogMsgBudget));
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_TRUE(ParseTestMessage("<log>" + out + "</log>").well_formed);
}

// Markup characters are swapped one for one, so "<&>\n" becomes "$^%" followed by "[alt-e]".
// Quotes and tabs stay, since element text may hold them. Each byte that is not valid UTF-8 gives
// its own question mark: the overlong pair c0 af turns into two, a lone c3 into one, while the
// complete pair c3 a9 passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Characters, QeltTraceTextEscape,
    ::testing::Values(EscapeCase{"a<b", "a$b"}, EscapeCase{"a>b", "a%b"},
                      EscapeCase{"a&b", "a^b"}, EscapeCase{"a\nb", "a[alt-e]b"},
                      EscapeCase{"<&>\n", "$^%[alt-e]"}, EscapeCase{"plain text 123", "plain text 123"},
                      EscapeCase{"tab\there", "tab\there"}, EscapeCase{"quote ' \"", "quote ' \""},
                      // characters XML cannot carry
                      EscapeCase{"bell\x07!", "bell?!"}, EscapeCase{"bad \xff byte", "bad ? byte"},
                      EscapeCase{"cut \xc3", "cut ?"}, EscapeCase{"utf8 \xc3\xa9", "utf8 \xc3\xa9"},
                      EscapeCase{"overlong \xc0\xaf", "overlong ??"}));

// Names use XML entities instead of the substitute characters of trace text, so an ordinary XML
// parser restores them without a further step. Quotes are escaped too, because a setting's name
// travels in an attribute. A line break becomes a blank.
class QeltNameEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(QeltNameEscape, Table) { EXPECT_EQ(QeltXmlEscape(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Characters, QeltNameEscape,
                         ::testing::Values(EscapeCase{"a<b>c", "a&lt;b&gt;c"},
                                           EscapeCase{"a&b", "a&amp;b"},
                                           EscapeCase{"it's \"q\"", "it&apos;s &quot;q&quot;"},
                                           EscapeCase{"line\nbreak", "line break"},
                                           EscapeCase{"ctl\x01", "ctl?"}, EscapeCase{"ZFK", "ZFK"}));

// Every template stays well-formed XML whatever the names hold.
TEST(QeltOutgoing, EveryMessageIsWellFormedWithHostileNames) {
  // Tries to close the element early, open a new one and end an attribute, then adds a ready-made
  // entity, a control byte and a byte that is not UTF-8.
  const char *hostile = "</filtername><x a='1'>&amp;\"'\n\x01\xff";
  SettingEntry s{3, {}, 0, 1};
  // The size less one keeps the last byte at the zero set by the initialiser above; strncpy writes
  // no terminator when it cuts a long name.
  strncpy(s.name, hostile, sizeof s.name - 1);
  // FormatAddFilterHead leaves the msg element open. The caller appends one line for each setting
  // and then the closing tag, so the three parts are only well-formed together.
  const std::string messages[] = {
      FormatIdMsg(hostile),
      FormatAddFilterHead(1, hostile, hostile, 0, 2) + FormatAddFilterSettingLine(s) + "</msg>\n",
      FormatRemoveFilterMsg(4),
      FormatChangeFilterMsg(hostile, 5),
      FormatAddFilterSettingsMsg(6, 7, hostile, 1, 0),
      FormatChangeFilterSettingsMsg(8, 9, -1),
  };
  for (const auto &m : messages) {
    TestMessage parsed = ParseTestMessage(m);
    EXPECT_TRUE(parsed.well_formed) << m;
    EXPECT_FALSE(parsed.type.empty()) << m;
  }
  std::string log;
  // The result 0 means that nothing was cut, in contrast to the -2 expected for the overlong text
  // further down.
  EXPECT_EQ(FormatLogMsg(1, 2, "2026-01-01 00:00:00.000000", hostile, 3, hostile, &log), 0);
  TestMessage parsed = ParseTestMessage(log);
  ASSERT_TRUE(parsed.well_formed) << log;
  EXPECT_EQ(parsed.type, "logmsg");
}

TEST(QeltOutgoing, AddFilterCarriesFieldsAndSettings) {
  // The third member goes out as defvalue and the fourth as initvalue, so 0 and 1 here must come
  // back as defvalue 0 and initvalue 1. Different values make a swap of the two visible.
  SettingEntry s{4, "Verbose", 0, 1};
  TestMessage m = ParseTestMessage(FormatAddFilterHead(7, "API", "CC", 0, 9) +
                                   FormatAddFilterSettingLine(s) + "</msg>\n");
  ASSERT_TRUE(m.well_formed);
  EXPECT_EQ(m.fields["filterid"], "7");
  EXPECT_EQ(m.fields["filtername"], "API");
  EXPECT_EQ(m.fields["group"], "CC");
  EXPECT_EQ(m.fields["settingtype"], "0");
  EXPECT_EQ(m.fields["parentid"], "9");
  // Stops the test on a wrong count, since the lines below index the first setting.
  ASSERT_EQ(m.settings.size(), 1u);
  EXPECT_EQ(m.settings[0]["id"], "4");
  EXPECT_EQ(m.settings[0]["name"], "Verbose");
  EXPECT_EQ(m.settings[0]["initvalue"], "1");
  EXPECT_EQ(m.settings[0]["defvalue"], "0");
}

TEST(QeltOutgoing, LongTraceTextIsCutToOneFrame) {
  // 9000 characters exceed one frame, so the text is shortened and -2 reports it. The cut has to
  // fall inside the log text: the closing tags must still follow it, or the receiver could not
  // parse the message.
  const std::string text(9000, 'x');
  std::string log;
  EXPECT_EQ(FormatLogMsg(1, 2, "2026-01-01 00:00:00.000000", "f.c", 3, text.c_str(), &log), -2);
  EXPECT_LE(log.size(), kMsgMaxText);
  EXPECT_TRUE(ParseTestMessage(log).well_formed);
  EXPECT_NE(log.find("</log>\n</msg>\n"), std::string::npos);
}

TEST(QeltOutgoing, LogMsgWithoutFileNameWritesABlank) {
  std::string log;
  // The setting key is 2^32 + 2, so dropping the upper half leaves 2. The null file name must give
  // an element holding one blank.
  FormatLogMsg(1, 0x100000002ull, "t", nullptr, 3, "x", &log);
  EXPECT_NE(log.find("<filename> </filename>"), std::string::npos);
  EXPECT_NE(log.find("<settingid>2</settingid>"), std::string::npos);  // low 32 bits
}

// ---- Parser ----

struct ParseCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique and made of letters, digits and underscores.
  const char *name;
  const char *text;
  int code;
  // Checked on failure as well: it shows how far the parser got before it gave up.
  uint32_t type;
};

class QeltParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(QeltParse, Table) {
  CQeltMsgParser parser;
  ASSERT_EQ(parser.InitParser(), 0);
  uint32_t type = 0;
  // Zeroed so that ReturnMsg finds no stray pointers when the parse stops early. ReturnMsg is
  // called for failed parses too.
  MsgFields msg{};
  EXPECT_EQ(parser.ParseMsg(GetParam().text, &type, &msg, nullptr, nullptr), GetParam().code);
  EXPECT_EQ(type, GetParam().type);
  ReturnMsg(&msg);
}

// The expected type tells the failures apart. Malformed XML, an unknown type and an unknown child
// give MSG_NOT_PARSED; a wrong root, or a first attribute other than type, gives MSG_NO_TYPE. When
// only a required child is missing or unusable, the real type is reported with an error code. A
// number may have a leading blank, as in " 1", but "on" has no digits and fails. A logfileinfo
// without a name shares the code of a bad filterrequest.
INSTANTIATE_TEST_SUITE_P(
    Messages, QeltParse,
    ::testing::Values(
        ParseCase{"filterrequest",
                  "<msg type='filterrequest'><filterid>7</filterid><settingid>4</settingid>"
                  "<value>1</value></msg>",
                  0, MSG_FILTERREQUEST},
        ParseCase{"any_element_order",
                  "<?xml version='1.0'?>\n<msg type=\"filterrequest\">\n <value> 1</value>\n "
                  "<settingid>4</settingid><filterid>7</filterid></msg>",
                  0, MSG_FILTERREQUEST},
        ParseCase{"filterrequest_without_value",
                  "<msg type='filterrequest'><filterid>7</filterid><settingid>4</settingid></msg>",
                  kMsgErrFilterRequest, MSG_FILTERREQUEST},
        ParseCase{"value_without_digits",
                  "<msg type='filterrequest'><filterid>7</filterid><settingid>4</settingid>"
                  "<value>on</value></msg>",
                  kMsgErrFilterRequest, MSG_FILTERREQUEST},
        ParseCase{"unknown_type", "<msg type='shutdown'/>", kMsgErrXml, MSG_NOT_PARSED},
        ParseCase{"unknown_child", "<msg type='enableall'><bogus/></msg>", kMsgErrXml,
                  MSG_NOT_PARSED},
        ParseCase{"root_not_msg", "<message type='enableall'/>", kMsgErrType, MSG_NO_TYPE},
        ParseCase{"type_not_first", "<msg x='1' type='enableall'/>", kMsgErrType, MSG_NO_TYPE},
        ParseCase{"malformed", "<msg type='enableall'>", kMsgErrXml, MSG_NOT_PARSED},
        ParseCase{"empty", "", kMsgErrNoText, 0},
        ParseCase{"enableall", "<msg type='enableall'/>", 0, MSG_ENABLEALL},
        ParseCase{"disableall", "<msg type='disableall'></msg>", 0, MSG_DISABLEALL},
        ParseCase{"logfileinfo_sizes_absent",
                  "<msg type='logfileinfo'><filename>trace.log</filename></msg>", 0,
                  MSG_LOGFILEINFO},
        ParseCase{"logfileinfo_without_name", "<msg type='logfileinfo'><maxsize>5</maxsize></msg>",
                  kMsgErrFilterRequest, MSG_LOGFILEINFO},
        ParseCase{"incoming_id", "<msg type='id'><appname>A</appname></msg>", 0, MSG_ID},
        ParseCase{"addfiltersettings_without_setting",
                  "<msg type='addfiltersettings'><filterid>1</filterid></msg>",
                  kMsgErrAddFilterSettings, MSG_ADDFILTERSETTINGS},
        ParseCase{"removefilter_without_id", "<msg type='removefilter'/>", kMsgErrRemoveFilter,
                  MSG_REMOVEFILTER}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// The entity in the file name makes expat hand over the text in pieces, so the parser has to join
// them to get "a&b.log".
TEST(QeltParser, FieldsOfLogfileinfoAndJoinedText) {
  CQeltMsgParser parser;
  ASSERT_EQ(parser.InitParser(), 0);
  uint32_t type;
  MsgFields msg{};
  ASSERT_EQ(parser.ParseMsg("<msg type='logfileinfo'><filename>a&amp;b.log</filename>"
                            "<maxsize>1000</maxsize><maxnum>3</maxnum></msg>",
                            &type, &msg, nullptr, nullptr),
            0);
  EXPECT_STREQ(msg.file_name, "a&b.log");
  EXPECT_EQ(msg.max_size, 1000u);
  EXPECT_EQ(msg.max_num, 3u);
  ReturnMsg(&msg);
  // No state crosses from one message to the next.
  ASSERT_EQ(parser.ParseMsg("<msg type='logfileinfo'><filename>b</filename></msg>", &type, &msg,
                            nullptr, nullptr),
            0);
  // The second message has no maxsize. A value left over from the first would show here as 1000.
  EXPECT_EQ(msg.max_size, 0u);
  ReturnMsg(&msg);
}

// The log sizes are read whole: a size beyond 32 bits is kept as it is, and
// a number of files that does not fit the 32-bit file counter is marked as
// not fitting instead of wrapping round to a small number.
TEST(QeltParser, LogSizesThatDoNotFitAreMarkedNotWrapped) {
  // 8589934592 is 2^33 and fits the 64-bit size. 4294967297 is 2^32 + 1, which would wrap to 1, so
  // it must give 0 with the unfit mark set.
  CQeltMsgParser parser;
  ASSERT_EQ(parser.InitParser(), 0);
  uint32_t type;
  MsgFields msg{};
  ASSERT_EQ(parser.ParseMsg("<msg type='logfileinfo'><filename>t</filename>"
                            "<maxsize>8589934592</maxsize><maxnum>4294967297</maxnum></msg>",
                            &type, &msg, nullptr, nullptr),
            0);
  EXPECT_EQ(msg.max_size, 8589934592u);
  EXPECT_FALSE(msg.max_size_unfit);
  EXPECT_TRUE(msg.max_num_unfit);
  EXPECT_EQ(msg.max_num, 0u);
  ReturnMsg(&msg);
  // Now the other way round: the size is beyond 64 bits and is marked, while 4294967295, or 2^32 -
  // 1, is the largest number of files that still fits.
  ASSERT_EQ(parser.ParseMsg("<msg type='logfileinfo'><filename>t</filename>"
                            "<maxsize>99999999999999999999</maxsize><maxnum>4294967295</maxnum>"
                            "</msg>",
                            &type, &msg, nullptr, nullptr),
            0);
  EXPECT_TRUE(msg.max_size_unfit);
  EXPECT_EQ(msg.max_size, 0u);
  EXPECT_FALSE(msg.max_num_unfit);
  EXPECT_EQ(msg.max_num, 4294967295u);
  ReturnMsg(&msg);
}

// The parser turns the substitute characters back, so "$a%^" reads as "<a>&". The first setting
// has its id ahead of an unknown attribute, which is skipped, and a negative id, which must keep
// its sign. Its missing defvalue reads as false.
TEST(QeltParser, SettingsAndEscapedLogText) {
  CQeltMsgParser parser;
  ASSERT_EQ(parser.InitParser(), 0);
  uint32_t type;
  MsgFields msg{};
  ASSERT_EQ(parser.ParseMsg("<msg type='logmsg'><filterid>1</filterid><settingid>2</settingid>"
                            "<timestamp>t</timestamp><log>$a%^</log>"
                            "<setting id='-5' other='z' name='x' initvalue='3'/>"
                            "<setting name='noid'/></msg>",
                            &type, &msg, nullptr, nullptr),
            0);
  EXPECT_STREQ(msg.log, "<a>&");
  ASSERT_NE(msg.settings, nullptr);
  EXPECT_EQ(msg.settings->id, -5);
  EXPECT_TRUE(msg.settings->initvalue);
  EXPECT_FALSE(msg.settings->defvalue);
  EXPECT_EQ(msg.settings->next, nullptr);  // the setting without id is dropped
  ReturnMsg(&msg);
}

TEST(QeltParser, ReportsExpatErrorAndLine) {
  CQeltMsgParser parser;
  ASSERT_EQ(parser.InitParser(), 0);
  std::string reported;
  // Starts at a value other than the expected 0, so the check below also proves that the callback
  // ran.
  int level = -1;
  // Captures nothing, since only such a lambda converts to a plain function pointer. The two
  // results are reached through the context pointer instead.
  auto fn = [](void *ctx, int lvl, const char *text) {
    auto *p = static_cast<std::pair<std::string *, int *> *>(ctx);
    *p->first = text;
    *p->second = lvl;
  };
  std::pair<std::string *, int *> ctx{&reported, &level};
  uint32_t type;
  MsgFields msg{};
  EXPECT_EQ(parser.ParseMsg("<msg type='nonsense'/>", &type, &msg, fn, &ctx), kMsgErrXml);
  ReturnMsg(&msg);
  EXPECT_EQ(level, 0);
  EXPECT_NE(reported.find("at line 1"), std::string::npos) << reported;
}

}  // namespace
