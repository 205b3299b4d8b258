/* Routing table: sections, channel ranges, patterns and validation against
 * the virtual-board channels. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "ccc_test_util.h"
#include "rtconf.h"

namespace {

const std::string kData = CCC_TEST_DATA;

/* Module 2 a hardware E1 board with 30 channels, modules 3 and 4 virtual
 * boards with 24 and 16: ordinals 30 to 69. */
struct Modules {
  // Both arrays start at zero, so modules that the constructor does not name have type 0 and no
  // channels.
  int32_t type[RTC_MODULE_COUNT] = {};
  int32_t channels[RTC_MODULE_COUNT] = {};
  Modules() {
    // Ordinals run on from module to module: module 2 takes 0 to 29, module 3 takes 30 to 53 (24
    // channels) and module 4 takes 54 to 69 (16 channels). The channel numbers in the tests below
    // depend on these sizes.
    type[2] = 1;
    channels[2] = 30;
    type[3] = 4;
    channels[3] = 24;
    type[4] = 4;
    channels[4] = 16;
  }
};

class CccRoutingTest : public ::testing::Test {
 protected:
  // A failed open comes back as null for the test to assert on. Without module tables the handle
  // knows of no virtual board.
  rtc_handle* Open(const std::string& path, bool withModules = true) {
    rtc_handle* h = rtc_open(path.c_str(), CollectingCallback);
    // The arrays belong to the fixture, so they outlive the handle, which each test closes in its
    // body.
    if (h && withModules) rtc_set_module_tables(h, modules.type, modules.channels);
    return h;
  }
  MessageCollector messages;
  ScratchDir dir;
  Modules modules;
  // The parentheses value-initialise the record, so counts and rules start at zero before the
  // first read.
  std::unique_ptr<QZxHostModuleInfo> hm{new QZxHostModuleInfo()};
};

TEST_F(CccRoutingTest, ReadsValidRulesAndSkipsTheRest) {
  rtc_handle* h = Open(kData + "/routing.cfg");
  ASSERT_NE(h, nullptr);
  // The 30 channels of the hardware board come first and cannot be routed to, so the lowest usable
  // ordinal is 30, not 0.
  EXPECT_EQ(rtc_get_min_channel_ordinal(h), 30);
  EXPECT_EQ(rtc_get_max_channel_ordinal(h), 69);
  EXPECT_EQ(rtc_read_routing_info_from_cfg(h, hm.get()), 1);
  // Rules 1, 2 and 7 count. Rule 3 is refused for its reversed range [3-1] and is left out of the
  // count.
  EXPECT_EQ(+hm->routing_rule_count, 3) << messages.all();
  // Rules are stored under their section number, so [routing.1] is in slot 1 and a refused rule
  // leaves its slot marked invalid.
  const QZxRoutingRule& r1 = hm->routing_rules[1];
  EXPECT_EQ(+r1.rule_valid, 1);
  EXPECT_EQ(+r1.min_channel, 30);
  EXPECT_EQ(+r1.max_channel, 45);
  EXPECT_STREQ(r1.called_address, "49301234[0-4]x");
  EXPECT_EQ(+hm->routing_rules[2].min_channel, 46);
  EXPECT_EQ(+hm->routing_rules[2].max_channel, 69);
  EXPECT_EQ(+hm->routing_rules[3].rule_valid, 0);
  // The sections routing.07 and routing.7 both mean rule 7. The first one read is kept, and the
  // later one is skipped with a warning.
  EXPECT_STREQ(hm->routing_rules[7].called_address, "112") << "routing.07 comes first";
  const char* expected[] = {
      "WARNING: Invalid Routing Rule #3 - Called Address \"9[3-1]\" Bad Range Specified",
      "WARNING: routing.7 is already configured and can only be specified once - skipping",
      "WARNING: Skipping invalid [routing.0] configuration section. Routing Rule index should be "
      "between 1 and 100 inclusive.",
      "WARNING: Skipping invalid [routing.101] configuration section.",
      "WARNING: expected number after '.' in 'routing.abc': skipping invalid [routing.<id>]",
      "WARNING: unrecognized top level element 'defaults': skipped.",
  };
  for (const char* e : expected) EXPECT_TRUE(messages.contains(e)) << e << "\n" << messages.all();
  // DumpToString expects a dump function for ccc_handle. The lambda captures nothing, so it
  // converts to a function pointer, and it casts the handle back to its real type before rtc_dump
  // uses it.
  std::string dump = DumpToString(
      [](ccc_handle* x, FILE* f) { return rtc_dump(reinterpret_cast<rtc_handle*>(x), f); },
      reinterpret_cast<ccc_handle*>(h));
  EXPECT_NE(dump.find("called_address=49301234[0-4]x"), std::string::npos) << dump;
  EXPECT_EQ(rtc_close(h), 0);
}

struct RangeCase {
  const char* value;
  int result;
  int32_t first, last;
  // Part of the expected report; an empty string means that nothing at all may be reported.
  const char* message;
};

class CccChannelRange : public CccRoutingTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(CccChannelRange, ParsesOrRefuses) {
  rtc_handle* h = Open(dir.write("r.cfg", std::string("[routing.1]\nchannel = ") +
                                              GetParam().value + "\n"));
  ASSERT_NE(h, nullptr);
  // Makes the section current, as the reader is given only the name 'channel' and looks it up
  // there; the reports quote this path too.
  h->cfg->path("/routing.1");
  // 99 is not an expected value in any case, so a match proves that the call wrote both outputs,
  // on refusal as well.
  int32_t first = 99, last = 99;
  // 0 and 512 are the limits of a channel number here, which is why 600 and 700 are refused while
  // 3 and 7 pass.
  EXPECT_EQ(rtc_read_number_range_setting(h, "channel", 0, 512, -1, 1, &first, &last),
            GetParam().result);
  EXPECT_EQ(first, GetParam().first);
  EXPECT_EQ(last, GetParam().last);
  if (GetParam().message[0])
    EXPECT_TRUE(messages.contains(GetParam().message)) << messages.all();
  else
    EXPECT_TRUE(messages.messages.empty()) << messages.all();
  rtc_close(h);
}

// A single number sets both ends, and blanks around the dash are allowed, but a blank, comma or
// semicolon cannot replace it. In 3-700 the start is already stored when the end is refused, so
// first is 3 and last is -1. A second dash refuses the whole value and leaves both at -1.
INSTANTIATE_TEST_SUITE_P(
    Values, CccChannelRange,
    ::testing::Values(
        RangeCase{"5", 0, 5, 5, ""}, RangeCase{"3-7", 0, 3, 7, ""},
        RangeCase{"3 - 7", 0, 3, 7, ""},
        RangeCase{"3 7", -3, -1, -1, "The setting '3 7' for the parameter 'channel' is invalid."},
        RangeCase{"3,7", -3, -1, -1, "is invalid. It should be channel=<min>[-<max>]."},
        RangeCase{"3;7", -3, -1, -1, "is invalid. It should be channel=<min>[-<max>]."},
        RangeCase{"600", -3, -1, -1,
                  "WARNING: Invalid Section [/routing.1] - The setting '600' for the 'channel' "
                  "parameter is invalid."},
        RangeCase{"3-700", -3, 3, -1, "The end of range setting '700' is invalid."},
        RangeCase{"3-7-9", -3, -1, -1,
                  "WARNING Invalid Section [/routing.1] - The setting '3-7-9' for the 'channel' "
                  "parameter is incorrect. It should be channel=<min>[-<max>]."}));

TEST_F(CccRoutingTest, NoVirtualBoardRefusesEveryRule) {
  // The same file as in the first test, opened without module tables, so its otherwise valid rules
  // are refused too.
  rtc_handle* h = Open(kData + "/routing.cfg", false);
  ASSERT_NE(h, nullptr);
  rtc_read_routing_info_from_cfg(h, hm.get());
  EXPECT_EQ(+hm->routing_rule_count, 0);
  EXPECT_TRUE(messages.contains(
      "WARNING: Routing Rule #1, No QZ770 Modules Configured - Cannot Use Routing Rules"));
  rtc_close(h);
}

TEST_F(CccRoutingTest, PatternAndRangeChecks) {
  // Sections 1 to 5 each break one check: a bad character, no address, an end beyond the last
  // ordinal 69, a reversed range and a missing channel. Section 6 is valid and shows that blanks
  // inside the brackets and a capital X are accepted.
  rtc_handle* h = Open(dir.write("p.cfg",
                                 "[routing.1]\nchannel = 30\ncalled_address = 9#\n"
                                 "[routing.2]\nchannel = 31\n"
                                 "[routing.3]\nchannel = 60-70\ncalled_address = 1\n"
                                 "[routing.4]\nchannel = 40-35\ncalled_address = 1\n"
                                 "[routing.5]\ncalled_address = 1\n"
                                 "[routing.6]\nchannel = 33\ncalled_address = [ 1 - 2 ]X\n"));
  ASSERT_NE(h, nullptr);
  rtc_read_routing_info_from_cfg(h, hm.get());
  EXPECT_EQ(+hm->routing_rule_count, 1);
  EXPECT_EQ(+hm->routing_rules[6].rule_valid, 1);
  const char* expected[] = {
      "WARNING: Invalid Routing Rule #1 - Called Address \"9#\" Character '#' Invalid",
      "WARNING: Invalid Routing Rule #2 - Called Address and Calling Address CANNOT Both Be "
      "Empty Strings",
      "WARNING: Invalid Routing Rule #3 - Channel 70 Out Of Range for Current Configuration",
      "WARNING: Invalid Routing Rule #4 - Bad Channel Range [40-35] Specified, Must be "
      "[<min>-<max>]",
      "WARNING: Invalid Routing Rule #5 - 'channel' Parameter Not Specified",
  };
  for (const char* e : expected) EXPECT_TRUE(messages.contains(e)) << e << "\n" << messages.all();
  // The 5 matches the length of the bracket group [1-3] alone, not the seven characters of the
  // text. A group without its closing bracket gives 0.
  EXPECT_EQ(rtc_validate_pattern_range("[1-3]xx"), 5);
  EXPECT_EQ(rtc_validate_pattern_range("[1-3"), 0);
  rtc_close(h);
}

TEST_F(CccRoutingTest, WrittenRuleReadsBack) {
  std::string p = dir.write("w.cfg", "[routing.1]\nchannel = 30-40\ncalled_address = 5xx\n");
  rtc_handle* h = Open(p);
  ASSERT_NE(h, nullptr);
  rtc_read_routing_info_from_cfg(h, hm.get());
  // Stops the test here if rule 1 was not accepted, since the copy below needs a valid rule.
  ASSERT_EQ(+hm->routing_rule_count, 1);
  // Gives the rule a second number, so that the write adds a section instead of replacing the one
  // it came from.
  hm->routing_rules[9] = hm->routing_rules[1];
  EXPECT_EQ(rtc_write_routing_rule_settings(h, 9, hm.get()), 0);
  // A new record, so rule 9 can only come from the configuration and not from the copy made above.
  // The read goes through the same handle, without opening the file again.
  std::unique_ptr<QZxHostModuleInfo> again(new QZxHostModuleInfo());
  rtc_read_routing_info_from_cfg(h, again.get());
  EXPECT_EQ(+again->routing_rule_count, 2) << messages.all();
  EXPECT_EQ(+again->routing_rules[9].max_channel, 40);
  rtc_close(h);
}

// Uses no fixture, so no collector is alive and CollectingCallback drops whatever the failed open
// reports.
TEST(CccRoutingChecks, BadHandlesAndMissingFile) {
  // A null handle gets a different code from each function: -4 from the close and -1 from the
  // dump.
  EXPECT_EQ(rtc_close(nullptr), -4);
  EXPECT_EQ(rtc_dump(nullptr, stdout), -1);
  EXPECT_EQ(rtc_open("/nonexistent/routing.cfg", CollectingCallback), nullptr);
}

}  // namespace
