/* Port line types BRI, E1 R2 CAS, E1 DPNSS, T1 QSIG and analog DID: per-key
 * defaults, ranges and keywords with their exact messages, the dependent
 * sabme default of QSIG, the stop at a failing protocol file, and the
 * write-back of each line type reading back to the same record. */
#include <gtest/gtest.h>
#include <string.h>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

/* One key of one line type: the port section's items after port_config
 * ("@P" stands for an existing protocol file), the field it fills and the
 * value expected there, and the one message expected about the key. */
struct LineKeyCase {
  // Becomes the last part of the gtest name through CaseName, so it may hold letters, digits and
  // underscores and must be unique within its table.
  const char* label;
  // Appended after the table's head. An empty string leaves the key out of the section, which is
  // how a row tests a default.
  const char* items;
  // One of number and text is set and the other is null; the test branches on number. NUMBER and
  // TEXT fill these two members by position, so their order must match the macros.
  int64_t (*number)(const QZxPortInfo&); /* a number or keyword field, or */
  const char* (*text)(const QZxPortInfo&); /* a text field */
  // Compared in number rows; text rows put 0 here as a filler.
  int64_t expected;
  // Must not be null in a text row, because it goes through Replace as a std::string. An "@P" in
  // it turns into the path of the protocol file, as it does in items.
  const char* expected_text;
  // May differ from the key in items: MsnAbsentStaysEmpty writes msn_0 but checks the field and
  // the messages of msn_1.
  const char* key;     /* the key the message is about */
  const char* message; /* "w:" warning or "e:" error after the section prefix; "" none */
};

// Each macro supplies two initializers, the accessor and the null for the other kind. The lambdas
// capture nothing, so they convert to plain function pointers. The path is pasted after p.u., so
// members of members and indexes such as bri.msn[9] work too.
#define NUMBER(path) [](const QZxPortInfo& p) -> int64_t { return p.u.path; }, nullptr
#define TEXT(path) nullptr, [](const QZxPortInfo& p) -> const char* { return p.u.path; }

// Replaces each occurrence of from. The pattern must not be empty: an empty one matches at each
// position, and the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a path that happened to contain the pattern is
  // not expanded again. In "protocol_file = @P\n" the mark is found at 16 and the next search
  // starts at 16 plus the length of the path.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Common ground of the key, stop, round-trip and single tests: a scratch directory, an existing
// protocol file, and the messages gathered while a configuration is read. A test stores the path
// of its configuration in file before it calls Prefix.
class CccLineTypeTest : public ::testing::Test {
 protected:
  // Runs before each test, so "@P" can be resolved by the time ReadPort builds its text. The file
  // has to exist, since a protocol_file naming a missing one ends the port reader with -1.
  void SetUp() override { prot = dir.write("line.prot", "protocol = test\n"); }

  /* Reads module 2 with one port.1 section; false when the open fails. */
  bool ReadPort(const std::string& items, QZxPortInfo& port) {
    // The module section with its model comes first, then the port section. The path is kept in
    // file because the expected messages quote it.
    file = dir.write("p.cfg", "[module.2]\nmodel = QZ4820E\n[module.2/port.1]\n" +
                                  Replace(items, "@P", prot));
    // With 0 as the last argument the open itself reads the sections into records, so the port can
    // be fetched right after it. The stop tests pass 1 and call the reader themselves.
    ccc_handle* h = ccc_open(file.c_str(), 0, CollectingCallback, 0);
    if (h == nullptr) return false;
    // The record is reached through the handle, so it is copied out before the close. Copying the
    // raw bytes also carries over the padding, which the round trip later compares with memcmp.
    memcpy(&port, &ccc_get_mod(h, 2, 0)->ports[1], sizeof port);
    ccc_close(h, 0, 0);
    return true;
  }

  // The messages are compared as whole strings, so the two blanks after the arrow matter.
  std::string Prefix() const {
    return "section [/module.2/port.1] in '" + file + "' =>  ";
  }

  /* The messages that quote the key by name. */
  std::vector<std::string> About(const char* key) const {
    std::vector<std::string> found;
    // Both quotes belong to the search text. Without the closing one, 'default_caller_id' would
    // also match messages about 'default_caller_id_channel_1'.
    std::string quoted = std::string("'") + key + "'";
    for (const std::string& m : messages.messages)
      if (m.find(quoted) != std::string::npos) found.push_back(m);
    return found;
  }

  MessageCollector messages;
  ScratchDir dir;
  // Path of the protocol file made in SetUp, put in wherever a row says "@P".
  std::string prot;
  // Path of the configuration under test; Prefix builds the expected section text from it.
  std::string file;
};

// The parameter pairs the head of a table, the lines that choose the line type, with one row of
// that table. One test body can therefore serve all five line types.
class CccLineKeyTest : public CccLineTypeTest,
                       public ::testing::WithParamInterface<std::pair<const char*, LineKeyCase>> {
};

// Builds a port section from head and row, reads it, then checks the stored field and the message
// about the key. For DidTimeoutRange the section holds "port_config = bri" and "did_timeout = 21";
// the field must be 5 and the one message must be the range warning for 0 to 20.
TEST_P(CccLineKeyTest, DefaultRangeKeywordAndMessage) {
  const char* head = GetParam().first;
  const LineKeyCase& c = GetParam().second;
  QZxPortInfo port{};
  // Stops here when the open fails, since port would still be all zero and the rows expecting 0
  // would pass for the wrong reason.
  ASSERT_TRUE(ReadPort(std::string(head) + c.items, port)) << messages.all();
  if (c.number != nullptr)
    EXPECT_EQ(c.number(port), c.expected);
  else
    EXPECT_STREQ(c.text(port), Replace(c.expected_text, "@P", prot).c_str());
  // A section this short also draws warnings about other absent keys, such as emulation in a row
  // about datalink. The check is therefore narrowed to messages that quote the row's key.
  std::vector<std::string> about = About(c.key);
  if (c.message[0] == '\0') {
    // The text after << is evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(about.empty()) << about.front();
  } else {
    // The first letter of the row's message picks the severity word, and + 2 skips that letter and
    // its colon.
    std::string want =
        (c.message[0] == 'w' ? "warning: " : "error: ") + Prefix() + (c.message + 2);
    // An ASSERT rather than an EXPECT, because front() on the next line needs an element. Asking
    // for exactly one also catches a message that is reported twice.
    ASSERT_EQ(about.size(), 1u) << messages.all();
    EXPECT_EQ(about.front(), want);
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::pair<const char*, LineKeyCase>>& info) {
  return info.param.second.label;
}

// Pairs one head with each row; N is deduced from the array, so a row added to a table is picked
// up without further change. The pairs copy pointers to string literals and functions, which stay
// valid for the whole run.
template <size_t N>
std::vector<std::pair<const char*, LineKeyCase>> Rows(const char* head,
                                                      const LineKeyCase (&rows)[N]) {
  std::vector<std::pair<const char*, LineKeyCase>> v;
  for (const LineKeyCase& r : rows) v.emplace_back(head, r);
  return v;
}

/* The recurring sentences, after the section prefix. */
#define MISSING_ENUM(key, dflt)                                                            \
  "w:The setting for the enumerated optional parameter '" key "' is missing. The default " \
  "setting '" dflt "' for this parameter will be used instead."
// A missing mandatory number still receives its default and is a warning, unlike a missing
// mandatory text, which is an error. The arguments of these macros must be string literals,
// because the sentence is joined at compile time.
#define MISSING_NUMBER(key, dflt)                                                         \
  "w:A mandatory setting for '" key "' parameter is missing in the configuration file. " \
  "The default setting '" dflt "' will be used for this parameter. This may not be the "  \
  "optimal setting for this parameter."
// The flag is "mandatory" or "optional" and depends on the line type as well as the key:
// did_timeout is mandatory for BRI and optional for analog DID. An out-of-range value is replaced
// by the default, not moved to the nearest bound.
#define RANGE(value, flag, key, lo, hi)                                                 \
  "w:The setting '" value "' for the " flag " parameter '" key "' is incorrect. It "    \
  "should be between " lo " and " hi ". Choosing default if applicable."
// For text that is neither a keyword nor taken as a raw value. The default is stored and the
// message is an error.
#define BAD_ENUM(value, key, dflt)                                                      \
  "e:The setting '" value "' for the enumerated optional parameter '" key "' is "       \
  "incorrect. The default setting '" dflt "' for this parameter will be used instead."
// For a value outside the keyword list that is taken as it stands. It is a warning, and the raw
// value is stored: datalink = 7 gives 7, not the default 0.
#define RAW_ENUM(value, key)                                                            \
  "w:A non-enumerated setting '" value "' for the optional parameter '" key "' was "    \
  "encountered. This setting cannot be validated and ideally should be used only in "   \
  "development environments. If this is a production system consider this message as " \
  "an error condition - your configuration may not be stable."
// Goes with a text field that stays empty, as the CallerIdMissing rows show. The reader carries on
// after this error, in contrast to a missing protocol_file.
#define MISSING_TEXT(key)                                                               \
  "e:A mandatory setting for parameter '" key "' is missing and no default value can " \
  "be applied. Please add this to your configuration file."

// BRI rows. Keywords match in any letter case, as Point2MultiPoint shows. The sixteen digits given
// for msn_9 are cut to fourteen without a message. For max_overlapped_digits 24 is the last value
// accepted, and 25 falls back to the default 20 instead of 24.
const LineKeyCase kBriKeys[] = {
    {"DatalinkDefault", "", NUMBER(bri.datalink), 0, nullptr, "datalink",
     MISSING_ENUM("datalink", "auto")},
    {"DatalinkKeyword", "datalink = Point2MultiPoint\n", NUMBER(bri.datalink), 2, nullptr,
     "datalink", ""},
    {"DatalinkRawNumber", "datalink = 7\n", NUMBER(bri.datalink), 7, nullptr, "datalink",
     RAW_ENUM("7", "datalink")},
    {"EmulationNetwork", "emulation = network\n", NUMBER(bri.emulation), 1, nullptr,
     "emulation", ""},
    {"PreferredDefault", "", NUMBER(bri.preferred), 1, nullptr, "preferred",
     MISSING_ENUM("preferred", "true")},
    {"Spid", "spid = 01555123400\n", TEXT(bri.spid), 0, "01555123400", "spid", ""},
    {"CallerIdChannel1", "default_caller_id_channel_1 = 2000\n",
     TEXT(bri.default_caller_id_channel_1), 0, "2000", "default_caller_id_channel_1", ""},
    {"MsnCutToItsBuffer", "msn_9 = 1234567890123456\n", TEXT(bri.msn[9]), 0, "12345678901234",
     "msn_9", ""},
    {"MsnAbsentStaysEmpty", "msn_0 = 11\n", TEXT(bri.msn[1]), 0, "", "msn_1", ""},
    {"MaxDidDigitsMandatory", "", NUMBER(bri.max_did_digits), 0, nullptr, "max_did_digits",
     MISSING_NUMBER("max_did_digits", "0")},
    {"DidTimeoutMandatory", "", NUMBER(bri.did_timeout), 5, nullptr, "did_timeout",
     MISSING_NUMBER("did_timeout", "5")},
    {"DidTimeoutRange", "did_timeout = 21\n", NUMBER(bri.did_timeout), 5, nullptr,
     "did_timeout", RANGE("21", "mandatory", "did_timeout", "0", "20")},
    {"CallTypeDefault", "", NUMBER(bri.call_type), 99, nullptr, "call_type",
     MISSING_ENUM("call_type", "auto")},
    {"SendDialcompleteDefault", "", NUMBER(bri.send_dialcomplete), 1, nullptr,
     "send_dialcomplete", MISSING_ENUM("send_dialcomplete", "true")},
    {"TransferVariantDefault", "", NUMBER(bri.transfer_variant), 2, nullptr, "transfer_variant",
     MISSING_ENUM("transfer_variant", "etsi_imp_link")},
    {"MaxOverlapped24", "max_overlapped_digits = 24\n", NUMBER(bri.max_overlapped_digits), 24,
     nullptr, "max_overlapped_digits", ""},
    {"MaxOverlapped25", "max_overlapped_digits = 25\n", NUMBER(bri.max_overlapped_digits), 20,
     nullptr, "max_overlapped_digits", RANGE("25", "optional", "max_overlapped_digits", "1", "24")},
    {"RedirectAsCallingParty", "redirect_as_calling_party = yes\n",
     NUMBER(bri.redirect_as_calling_party), 1, nullptr, "redirect_as_calling_party", ""},
    {"PresentationDefault", "", NUMBER(bri.presentation), 255, nullptr, "presentation",
     MISSING_ENUM("presentation", "app_defined")},
    {"ScreeningKeyword", "screening = network_provided\n", NUMBER(bri.screening), 3, nullptr,
     "screening", ""},
    {"NumberingTypeShared", "numbering_type = level_1_region\n", NUMBER(bri.numbering_type), 2,
     nullptr, "numbering_type", ""},
    {"DisableCallProceed", "disable_call_proceed = 1\n", NUMBER(bri.disable_call_proceed), 1,
     nullptr, "disable_call_proceed", ""},
};

// E1 R2 CAS rows. A keyword that looks like a number is still a keyword: line_impedance = 75
// stores 0 and draws no raw-value warning. The default of max_did_digits is 4 here but 0 for BRI,
// so the rows cannot be shared between the tables.
const LineKeyCase kE1R2CasKeys[] = {
    {"LineCodingDefault", "", NUMBER(e1_r2_cas.line_coding), 3, nullptr, "line_coding",
     MISSING_ENUM("line_coding", "hdb3")},
    {"LineCodingAmi", "line_coding = AMI\n", NUMBER(e1_r2_cas.line_coding), 5, nullptr,
     "line_coding", ""},
    {"Impedance75", "line_impedance = 75\n", NUMBER(e1_r2_cas.line_impedance), 0, nullptr,
     "line_impedance", ""},
    {"ImpedanceDefault", "", NUMBER(e1_r2_cas.line_impedance), 1, nullptr, "line_impedance",
     MISSING_ENUM("line_impedance", "120")},
    {"CrcDefault", "", NUMBER(e1_r2_cas.crc), 1, nullptr, "crc", MISSING_ENUM("crc", "enabled")},
    {"CrcOff", "crc = no\n", NUMBER(e1_r2_cas.crc), 0, nullptr, "crc", ""},
    {"ProtocolFile", "", TEXT(e1_r2_cas.protocol_file), 0, "@P", "protocol_file", ""},
    {"MaxDidDigitsMandatoryDefault4", "", NUMBER(e1_r2_cas.max_did_digits), 4, nullptr,
     "max_did_digits", MISSING_NUMBER("max_did_digits", "4")},
    {"MaxDidDigitsRange", "max_did_digits = 256\n", NUMBER(e1_r2_cas.max_did_digits), 4, nullptr,
     "max_did_digits", RANGE("256", "mandatory", "max_did_digits", "0", "255")},
    {"MaxDidDigits", "max_did_digits = 10\n", NUMBER(e1_r2_cas.max_did_digits), 10, nullptr,
     "max_did_digits", ""},
    {"CallerIdMissing", "", TEXT(e1_r2_cas.default_caller_id), 0, "", "default_caller_id",
     MISSING_TEXT("default_caller_id")},
    {"CallerId", "default_caller_id = 4420711111\n", TEXT(e1_r2_cas.default_caller_id), 0,
     "4420711111", "default_caller_id", ""},
};

// E1 DPNSS rows. A did_offset of abc reads as 0, which lies within 0 to 255, so it passes without
// a message, while 300 is reported. When a key is repeated the last line counts: yes followed by
// no stores 0.
const LineKeyCase kE1DpnssKeys[] = {
    {"Layer2Default", "", NUMBER(e1_dpnss.layer_2_designation), 0, nullptr,
     "layer_2_designation", MISSING_ENUM("layer_2_designation", "a")},
    {"Layer2B", "layer_2_designation = B\n", NUMBER(e1_dpnss.layer_2_designation), 1, nullptr,
     "layer_2_designation", ""},
    {"Layer2Bad", "layer_2_designation = z\n", NUMBER(e1_dpnss.layer_2_designation), 0, nullptr,
     "layer_2_designation", BAD_ENUM("z", "layer_2_designation", "a")},
    {"Layer3Y", "layer_3_designation = y\n", NUMBER(e1_dpnss.layer_3_designation), 1, nullptr,
     "layer_3_designation", ""},
    {"Layer3Default", "", NUMBER(e1_dpnss.layer_3_designation), 0, nullptr,
     "layer_3_designation", MISSING_ENUM("layer_3_designation", "x")},
    {"TransferVariantDefault", "", NUMBER(e1_dpnss.transfer_variant), 3, nullptr,
     "transfer_variant", MISSING_ENUM("transfer_variant", "dpnss")},
    {"MaxOverlapped24", "max_overlapped_digits = 24\n", NUMBER(e1_dpnss.max_overlapped_digits), 24,
     nullptr, "max_overlapped_digits", ""},
    {"MaxOverlapped0", "max_overlapped_digits = 0\n", NUMBER(e1_dpnss.max_overlapped_digits), 20,
     nullptr, "max_overlapped_digits", RANGE("0", "optional", "max_overlapped_digits", "1", "24")},
    {"SendDialcompleteOff", "send_dialcomplete = no\n", NUMBER(e1_dpnss.send_dialcomplete), 0,
     nullptr, "send_dialcomplete", ""},
    {"DidOffsetRange", "did_offset = 300\n", NUMBER(e1_dpnss.did_offset), 0, nullptr,
     "did_offset", RANGE("300", "optional", "did_offset", "0", "255")},
    {"DidOffsetNotANumber", "did_offset = abc\n", NUMBER(e1_dpnss.did_offset), 0, nullptr,
     "did_offset", ""},
    {"DidTimeoutMandatory", "", NUMBER(e1_dpnss.did_timeout), 5, nullptr, "did_timeout",
     MISSING_NUMBER("did_timeout", "5")},
    {"CallerIdMissing", "", TEXT(e1_dpnss.default_caller_id), 0, "", "default_caller_id",
     MISSING_TEXT("default_caller_id")},
    {"CrcDisabled", "crc = disabled\n", NUMBER(e1_dpnss.crc), 0, nullptr, "crc", ""},
    {"RepeatedKeyLastWins", "reject_incomplete_did = yes\nreject_incomplete_did = no\n",
     NUMBER(e1_dpnss.reject_incomplete_did), 0, nullptr, "reject_incomplete_did", ""},
};

// T1 QSIG rows; the keys under q belong to the QSIG part, line_coding and line_build_out to the T1
// line. The upper limit of max_overlapped_digits is 20 here, against 24 for BRI and DPNSS. The
// default of sabme follows emulation: user gives 1, master gives 0, and a sabme line in the file
// overrides both.
const LineKeyCase kT1QsigKeys[] = {
    {"LineCodingDefault", "", NUMBER(t1_qsig.line_coding), 2, nullptr, "line_coding",
     MISSING_ENUM("line_coding", "b8zs")},
    {"LineCodingAmi", "line_coding = ami\n", NUMBER(t1_qsig.line_coding), 5, nullptr,
     "line_coding", ""},
    {"LineBuildOut", "line_build_out = 15_db\n", NUMBER(t1_qsig.line_build_out), 6, nullptr,
     "line_build_out", ""},
    {"EmulationDefault", "", NUMBER(t1_qsig.q.emulation), 0, nullptr, "emulation",
     MISSING_ENUM("emulation", "dte")},
    {"SabmeUserSide", "emulation = user\n", NUMBER(t1_qsig.q.sabme), 1, nullptr, "sabme",
     MISSING_ENUM("sabme", "true")},
    {"SabmeNetworkSide", "emulation = master\n", NUMBER(t1_qsig.q.sabme), 0, nullptr, "sabme",
     MISSING_ENUM("sabme", "false")},
    {"SabmeGiven", "emulation = network\nsabme = yes\n", NUMBER(t1_qsig.q.sabme), 1, nullptr,
     "sabme", ""},
    {"MaxOverlapped21", "max_overlapped_digits = 21\n", NUMBER(t1_qsig.q.max_overlapped_digits),
     20, nullptr, "max_overlapped_digits",
     RANGE("21", "optional", "max_overlapped_digits", "1", "20")},
    {"MaxOverlapped7", "max_overlapped_digits = 7\n", NUMBER(t1_qsig.q.max_overlapped_digits), 7,
     nullptr, "max_overlapped_digits", ""},
    {"CollisionPriorityDefault", "", NUMBER(t1_qsig.q.collision_priority), 1, nullptr,
     "collision_priority", MISSING_ENUM("collision_priority", "b")},
    {"CollisionPriorityA", "collision_priority = a\n", NUMBER(t1_qsig.q.collision_priority), 0,
     nullptr, "collision_priority", ""},
    {"QsigSupportOld", "qsig_support = old\n", NUMBER(t1_qsig.q.qsig_support), 1, nullptr,
     "qsig_support", ""},
    {"QsigSupportDefault", "", NUMBER(t1_qsig.q.qsig_support), 0, nullptr, "qsig_support",
     MISSING_ENUM("qsig_support", "new")},
    {"DiversionTimerRange", "call_diversion_completion_timer = 20001\n",
     NUMBER(t1_qsig.q.call_diversion_completion_timer), 3000, nullptr,
     "call_diversion_completion_timer",
     RANGE("20001", "optional", "call_diversion_completion_timer", "0", "20000")},
    {"DiversionTimerAbsent", "", NUMBER(t1_qsig.q.call_diversion_completion_timer), 3000,
     nullptr, "call_diversion_completion_timer", ""},
    {"TransferVariantDefault", "", NUMBER(t1_qsig.q.transfer_variant), 9, nullptr,
     "transfer_variant", MISSING_ENUM("transfer_variant", "qsig")},
    {"EnableCallDiversion", "enable_call_diversion = true\n",
     NUMBER(t1_qsig.q.enable_call_diversion), 1, nullptr, "enable_call_diversion", ""},
    {"RequestAoc", "request_aoc = enabled\n", NUMBER(t1_qsig.q.request_aoc), 1, nullptr,
     "request_aoc", ""},
    {"CallerIdMissing", "", TEXT(t1_qsig.q.default_caller_id), 0, "", "default_caller_id",
     MISSING_TEXT("default_caller_id")},
};

// Analog DID rows. A missing optional number takes its default silently, so DidTimeoutOptional
// expects 5 and no message. The gains are signed: -6 is accepted, while -7 is out of range and
// becomes 0.
const LineKeyCase kAnalogDidKeys[] = {
    {"ProtocolFile", "", TEXT(analog_did.protocol_file), 0, "@P", "protocol_file", ""},
    {"DidTimeoutOptional", "", NUMBER(analog_did.did_timeout), 5, nullptr, "did_timeout", ""},
    {"DidTimeoutRange", "did_timeout = 21\n", NUMBER(analog_did.did_timeout), 5, nullptr,
     "did_timeout", RANGE("21", "optional", "did_timeout", "0", "20")},
    {"LineCoef5", "line_coef = 5\n", NUMBER(analog_did.line_coef), 5, nullptr, "line_coef", ""},
    {"LineCoef6", "line_coef = 6\n", NUMBER(analog_did.line_coef), 0, nullptr, "line_coef",
     RANGE("6", "optional", "line_coef", "0", "5")},
    {"InputGainNegative", "input_gain = -6\n", NUMBER(analog_did.input_gain), -6, nullptr,
     "input_gain", ""},
    {"InputGainRange", "input_gain = -7\n", NUMBER(analog_did.input_gain), 0, nullptr,
     "input_gain", RANGE("-7", "optional", "input_gain", "-6", "6")},
    {"OutputGain", "output_gain = 6\n", NUMBER(analog_did.output_gain), 6, nullptr,
     "output_gain", ""},
    {"MaxDidDigitsOptional", "", NUMBER(analog_did.max_did_digits), 0, nullptr,
     "max_did_digits", ""},
    {"DidOffset255", "did_offset = 255\n", NUMBER(analog_did.did_offset), 255, nullptr,
     "did_offset", ""},
    {"RejectIncompleteDid", "reject_incomplete_did = yes\n",
     NUMBER(analog_did.reject_incomplete_did), 1, nullptr, "reject_incomplete_did", ""},
};

INSTANTIATE_TEST_SUITE_P(Bri, CccLineKeyTest,
                         ::testing::ValuesIn(Rows("port_config = bri\n", kBriKeys)), CaseName);
// The head names a protocol file because the reader stops without one, and the keys after it would
// not be read. The analog DID head does so for the same reason.
INSTANTIATE_TEST_SUITE_P(E1R2Cas, CccLineKeyTest,
                         ::testing::ValuesIn(Rows("port_config = e1_r2_cas\nprotocol_file = @P\n",
                                                  kE1R2CasKeys)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(E1Dpnss, CccLineKeyTest,
                         ::testing::ValuesIn(Rows("port_config = e1_dpnss\n", kE1DpnssKeys)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(T1Qsig, CccLineKeyTest,
                         ::testing::ValuesIn(Rows("port_config = t1_qsig\n", kT1QsigKeys)),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(AnalogDid, CccLineKeyTest,
                         ::testing::ValuesIn(Rows("port_config = analog_did\nprotocol_file = @P\n",
                                                  kAnalogDidKeys)),
                         CaseName);

/* A failing protocol file ends the line-type reader: the keys before it
 * are read, the keys after it keep what the record held. */
struct StopCase {
  const char* label;
  // "@M" stands for the path of a protocol file that does not exist.
  const char* items;
  // What the port reader returns: -2 when protocol_file is absent, -1 when it names a file that is
  // not there.
  int result;
  // Null in the analog DID rows, which have no key to check ahead of protocol_file.
  int64_t (*before)(const QZxPortInfo&); /* a key read before protocol_file */
  int64_t before_value;
  int64_t (*after)(const QZxPortInfo&);  /* a key after it, preset to 77 */
  // Writes 77 into the field that after reads, so the two lambdas of a row must name the same
  // field.
  void (*preset)(QZxPortInfo&);
};

class CccLineStopTest : public CccLineTypeTest, public ::testing::WithParamInterface<StopCase> {};

// Opens the file without filling records, plants 77 in a field behind protocol_file, runs the port
// reader and checks which fields it reached. The mark shows the difference between a key that was
// skipped and one that was set to its default.
TEST_P(CccLineStopTest, FailingProtocolFileStopsTheReader) {
  const StopCase& c = GetParam();
  file = dir.write("s.cfg", "[module.2/port.1]\n" +
                                Replace(c.items, "@M", dir.path("missing.prot")));
  // The last argument 1 leaves the records unread. The test needs that gap, because the mark has
  // to be in place before the port is read.
  ccc_handle* h = ccc_open(file.c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(h, nullptr);
  // The file has no [module.2] section and nothing has been read yet, so the 1 asks for the record
  // to be created.
  QZxModuleInfo* m = ccc_get_mod(h, 2, 1);
  c.preset(m->ports[1]);
  EXPECT_EQ(ccc_read_port_settings(h, 2, 1), c.result);
  if (c.before != nullptr) {
    EXPECT_EQ(c.before(m->ports[1]), c.before_value);
  }
  // In R2MissingKey the file says max_did_digits = 9, so a reader that went on past the failure
  // would leave 9 here, not 77.
  EXPECT_EQ(c.after(m->ports[1]), 77);
  EXPECT_TRUE(messages.contains("invalid port configuration encountered for module.2/port.1.\n "
                                "This port configuration may not be stable."))
      << messages.all();
  // The error about the missing key is expected for -2. Both results lead to the general port
  // message checked above.
  if (c.result == -2) {
    EXPECT_TRUE(messages.contains("error: section [/module.2/port.1] in '" + file +
                                  "' =>  A mandatory setting for parameter 'protocol_file' is "
                                  "missing and no default value can be applied."))
        << messages.all();
  }
  ccc_close(h, 0, 0);
}

// The rows show the reading order. For E1 R2 CAS line_impedance and crc come before protocol_file,
// max_did_digits and default_caller_id after it. In R2MissingFile the mark sits in the first
// character of the caller id, where reading "5" would store 53, the code of that digit.
const StopCase kStops[] = {
    {"R2MissingKey", "port_config = e1_r2_cas\nline_impedance = 75\nmax_did_digits = 9\n", -2,
     [](const QZxPortInfo& p) -> int64_t { return p.u.e1_r2_cas.line_impedance; }, 0,
     [](const QZxPortInfo& p) -> int64_t { return p.u.e1_r2_cas.max_did_digits; },
     [](QZxPortInfo& p) { p.u.e1_r2_cas.max_did_digits = 77; }},
    {"R2MissingFile",
     "port_config = e1_r2_cas\ncrc = no\nprotocol_file = @M\ndefault_caller_id = 5\n", -1,
     [](const QZxPortInfo& p) -> int64_t { return p.u.e1_r2_cas.crc; }, 0,
     [](const QZxPortInfo& p) -> int64_t { return p.u.e1_r2_cas.default_caller_id[0]; },
     [](QZxPortInfo& p) { p.u.e1_r2_cas.default_caller_id[0] = 77; }},
    {"DidMissingKey", "port_config = analog_did\ndid_timeout = 9\n", -2, nullptr, 0,
     [](const QZxPortInfo& p) -> int64_t { return p.u.analog_did.did_timeout; },
     [](QZxPortInfo& p) { p.u.analog_did.did_timeout = 77; }},
    {"DidMissingFile", "port_config = analog_did\nprotocol_file = @M\nline_coef = 3\n", -1,
     nullptr, 0, [](const QZxPortInfo& p) -> int64_t { return p.u.analog_did.line_coef; },
     [](QZxPortInfo& p) { p.u.analog_did.line_coef = 77; }},
};

INSTANTIATE_TEST_SUITE_P(ProtocolFile, CccLineStopTest, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& i) {
                           return std::string(i.param.label);
                         });

/* A port read from a file with values off the defaults, written back into
 * a fresh file and read again, comes back byte for byte. */
struct RoundTripCase {
  const char* label;
  // Goes through ReadPort, so "@P" may be used here too.
  const char* items;
};

class CccLineRoundTrip : public CccLineTypeTest,
                         public ::testing::WithParamInterface<RoundTripCase> {};

// Reads a port, stores it in a new configuration, saves that on close, opens the result and
// compares the two records. A key the writer leaves out, or writes in a form the reader does not
// take, shows up as a differing byte or as a message.
TEST_P(CccLineRoundTrip, WriteBackReadsBackTheSameRecord) {
  QZxPortInfo first{};
  ASSERT_TRUE(ReadPort(GetParam().items, first)) << messages.all();

  std::string fresh = dir.path("fresh.cfg");
  // The file does not exist yet; the second argument 1 lets the open succeed all the same.
  ccc_handle* h = ccc_open(fresh.c_str(), 1, CollectingCallback, 0);
  ASSERT_NE(h, nullptr);
  QZxModuleInfo* m = ccc_get_mod(h, 2, 1);
  // The same model that ReadPort writes, so the port is read back under the same kind of module as
  // before.
  strcpy(m->model, "QZ4820E");
  m->ports[1] = first;
  // The last argument 1 makes the close write the records to the file. Closes that pass 0 there
  // drop the handle without saving.
  ASSERT_EQ(ccc_close(h, 0, 1), 0);
  std::string text = ReadFile(fresh);

  // Messages from the first read would otherwise be counted against the second one below.
  messages.messages.clear();
  h = ccc_open(fresh.c_str(), 0, CollectingCallback, 0);
  ASSERT_NE(h, nullptr) << messages.all() << text;
  const QZxPortInfo& again = ccc_get_mod(h, 2, 0)->ports[1];
  // Compares the whole record, including padding and the parts of the union that this line type
  // does not use. Both reads must therefore leave those bytes alike. The reference points into the
  // handle, so the close comes after it.
  EXPECT_EQ(memcmp(&again, &first, sizeof first), 0) << text;
  // No message may name the port section, since the written file should hold each key the reader
  // would otherwise report as missing. Messages about other sections are let through.
  for (const std::string& msg : messages.messages)
    EXPECT_EQ(msg.find("port.1]"), std::string::npos) << msg << "\n" << text;
  ccc_close(h, 0, 0);
}

// The values differ from the defaults on purpose. With did_timeout = 5 in the BRI row, a writer
// that forgot the key would go unnoticed in the comparison, because the reader would fill in 5
// again; with 7 the records differ.
const RoundTripCase kRoundTrips[] = {
    {"Bri",
     "port_config = bri\ndatalink = point2point\nemulation = network\npreferred = no\n"
     "spid = 0155512340\ndefault_caller_id_channel_0 = 100\ndefault_caller_id_channel_1 = 101\n"
     "msn_0 = 200\nmsn_9 = 209\nmax_did_digits = 4\ndid_timeout = 7\n"
     "reject_incomplete_did = yes\ndid_offset = 12\ncall_type = modem\ndisable_conn_ack = yes\n"
     "wait_for_conn_ack = yes\ndisable_call_proceed = yes\nnumbering_plan = private\n"
     "numbering_type = subscriber\npresentation = restricted\nscreening = network_provided\n"
     "send_dialcomplete = no\ntransfer_variant = ntt\nmax_overlapped_digits = 9\n"
     "redirect_as_calling_party = yes\n"},
    {"E1R2Cas",
     "port_config = e1_r2_cas\nline_coding = ami\nline_impedance = 75\ncrc = no\n"
     "protocol_file = @P\ndefault_caller_id = 4420711111\nmax_did_digits = 11\n"},
    {"E1Dpnss",
     "port_config = e1_dpnss\nline_coding = ami\nline_impedance = 75\ncrc = no\n"
     "default_caller_id = 3000\nmax_did_digits = 6\ndid_timeout = 3\n"
     "reject_incomplete_did = yes\ndid_offset = 40\nlayer_2_designation = b\n"
     "layer_3_designation = y\nsend_dialcomplete = no\ntransfer_variant = none\n"
     "max_overlapped_digits = 24\n"},
    {"T1Qsig",
     "port_config = t1_qsig\nline_coding = ami\nline_build_out = 266_399\nemulation = network\n"
     "sabme = yes\ndefault_caller_id = 4000\nmax_did_digits = 5\ndid_timeout = 2\n"
     "reject_incomplete_did = yes\ndid_offset = 3\ncall_type = speech\nsend_dialcomplete = no\n"
     "disable_conn_ack = yes\ndisable_call_proceed = yes\nnumbering_plan = isdn\n"
     "numbering_type = pisn_specific\npresentation = allowed\nscreening = user_not_screened\n"
     "transfer_variant = rlt\nmax_overlapped_digits = 12\ncollision_priority = a\n"
     "enable_call_diversion = yes\ncall_diversion_completion_timer = 15000\n"
     "disable_alerting = yes\nrequest_aoc = yes\nqsig_support = old\n"},
    {"AnalogDid",
     "port_config = analog_did\nprotocol_file = @P\ndid_timeout = 9\nline_coef = 4\n"
     "reject_incomplete_did = yes\ndid_offset = 100\ninput_gain = -5\noutput_gain = 3\n"
     "max_did_digits = 7\n"},
};

INSTANTIATE_TEST_SUITE_P(LineTypes, CccLineRoundTrip, ::testing::ValuesIn(kRoundTrips),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) {
                           return std::string(i.param.label);
                         });

// Fixes the order of the keys in a written analog DID section, which is not the order in which the
// record test lists them.
TEST_F(CccLineTypeTest, AnalogDidWriterKeepsItsOwnOrder) {
  std::string fresh = dir.path("did.cfg");
  ccc_handle* h = ccc_open(fresh.c_str(), 1, CollectingCallback, 0);
  ASSERT_NE(h, nullptr);
  QZxModuleInfo* m = ccc_get_mod(h, 2, 1);
  // The port is built by hand instead of being read; port_config tells the writer which member of
  // the union holds the data.
  m->ports[1].port_config = QZX_PORT_ANALOG_DID;
  strcpy(m->ports[1].u.analog_did.protocol_file, prot.c_str());
  ASSERT_EQ(ccc_close(h, 0, 1), 0);
  std::string text = ReadFile(fresh);
  size_t last = 0;
  for (const char* key : {"protocol_file=", "input_gain=", "output_gain=", "max_did_digits=",
                          "did_timeout=", "reject_incomplete_did=", "did_offset=", "line_coef="}) {
    // Each search starts where the previous key was found. A key written too early lies before
    // that offset and is reported as not found, so finding all eight proves the order.
    size_t at = text.find(key, last);
    ASSERT_NE(at, std::string::npos) << key << " after offset " << last << "\n" << text;
    last = at;
  }
}

// Calls the readers of single line types directly on port 3, whose section has no port_config, and
// checks which fields each of them fills and what it returns.
TEST_F(CccLineTypeTest, NamedReadersReadTheirOwnKeys) {
  file = dir.write("n.cfg", "[module.2/port.3]\ndatalink = point2point\nline_coding = ami\n"
                            "emulation = network\nqsig_support = old\n");
  // With 1 as the last argument no module record exists after the open, which the first call below
  // depends on.
  ccc_handle* h = ccc_open(file.c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(h, nullptr);
  // Puts the configuration at its root, so that the readers start from a known place and the path
  // check at the end means something.
  h->cfg->rootPath();
  EXPECT_EQ(ccc_read_bri_settings(h, 2, 3), -1) << "no module record yet";
  QZxModuleInfo* m = ccc_get_mod(h, 2, 1);
  EXPECT_EQ(ccc_read_bri_settings(h, 2, 3), 0);
  // The unary plus promotes a narrow integer field to int, so a failure prints a number and not a
  // character.
  EXPECT_EQ(+m->ports[3].u.bri.datalink, 1);
  EXPECT_EQ(+m->ports[3].port_config, QZX_PORT_INACTIVE) << "port_config is the head's";

  // The line types share the storage of the union, so what the BRI reader stored has to be cleared
  // before the QSIG fields are checked.
  memset(&m->ports[3].u, 0, sizeof m->ports[3].u);
  // A mark outside the shared QSIG keys. It must survive the shared reader although the file says
  // line_coding = ami; the T1 reader called later replaces it with 5.
  m->ports[3].u.t1_qsig.line_coding = 77;
  EXPECT_EQ(ccc_read_qsig_settings(h, 3, m), 0);
  EXPECT_EQ(+m->ports[3].u.t1_qsig.line_coding, 77) << "the shared keys only";
  EXPECT_EQ(+m->ports[3].u.e1_qsig.q.qsig_support, 1);
  // The file has no sabme line, so this is the dependent default: emulation = network gives 0.
  EXPECT_EQ(+m->ports[3].u.e1_qsig.q.sabme, 0) << "network side";
  EXPECT_EQ(ccc_read_t1qsig_settings(h, 2, 3), 0);
  EXPECT_EQ(+m->ports[3].u.t1_qsig.line_coding, 5);
  EXPECT_EQ(ccc_read_qsig_settings(h, 3, nullptr), -1);
  EXPECT_STREQ(h->cfg->path().c_str(), "") << "each reader leaves its section";
  ccc_close(h, 0, 0);
}

}  // namespace
