/* Trace lines byte for byte. */
#include <gtest/gtest.h>

#include <string>

#include "cipi_api.h"
#include "cipi_trace.h"
#include "qeltsip_harness.h"

namespace {

// Sends messages through the trace functions and compares the lines that the callback receives,
// prefix included. The callback and the level are state shared by the whole process, so the
// fixture installs the capture before each test and puts both back afterwards. Each test sets its
// own level first, since that decides which lines get through.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override { CipiSetTraceFunc(qt::TraceCapture::Callback); }
  void TearDown() override {
    CipiSetTraceFunc(nullptr);
    CipiSetTraceLevel(0);
  }
  qt::TraceCapture capture;
};

TEST_F(Trace, ErrorLinesNameTheirSourceAndLine) {
  CipiSetTraceLevel(1);
  CipiTraceMessage(1, "cipi_event_queue", 77, "CipiEventQueueInit");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 1u);
  EXPECT_EQ(lines[0].second, "ERROR Qeltsip: File cipi_event_queue, Line 77 CipiEventQueueInit");
}

TEST_F(Trace, OtherLevelsCarryNoFileAndLine) {
  CipiSetTraceLevel(4);
  CipiTraceMessage(3, "x", 1, "value %d", 5);
  CipiTraceMessage(4, "x", 1, "%s", "v");
  // A module name replaces the level and library prefix; with an empty one, the level 1 line
  // starts at its source and line.
  CipiTraceModuleMessage(2, "x", 1, "Stack", "as written");
  CipiTraceModuleMessage(1, "src", 9, "", "no module");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, "BASIC Qeltsip: value 5");
  EXPECT_EQ(lines[1].second, "VERBOSE Qeltsip: v");
  EXPECT_EQ(lines[2].second, "Stack: as written");
  EXPECT_EQ(lines[3].second, "File src, Line 9 no module");
}

TEST_F(Trace, LinesAreCutAt4095Characters) {
  CipiSetTraceLevel(4);
  std::string big(5000, 'x');
  CipiTraceMessage(3, "x", 1, "%s", big.c_str());
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The limit includes the prefix: 15 characters of "BASIC Qeltsip: " leave room for 4080 of the
  // 5000.
  EXPECT_EQ(lines[0].second.size(), 4095u);
  EXPECT_EQ(lines[0].second.substr(0, 15), "BASIC Qeltsip: ");
}

TEST_F(Trace, LevelFiltersAndZeroPassesEverything) {
  CipiSetTraceLevel(1);
  CipiTraceMessage(2, "x", 1, "hidden");
  EXPECT_TRUE(capture.lines().empty());
  CIPI_SetTrace(0);
  // Zero is stored as 256, above the levels used here, so the level 4 message passes.
  EXPECT_EQ(CipiGetTraceLevel(), 256u);
  CipiTraceMessage(4, "x", 1, "shown");
  EXPECT_TRUE(capture.Contains("shown"));
}

TEST_F(Trace, CommandAndEventLines) {
  CipiSetTraceLevel(4);
  CIPI_cmd cmd{};
  cmd.command = 40;
  cmd.call_reference = reinterpret_cast<void*>(0x10);
  CipiTraceCommand(&cmd);
  cmd.command = Command_CIPI_DNSLookup;
  CipiTraceCommand(&cmd);
  CipiTraceCommand(nullptr);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "VERBOSE Qeltsip: Unknown command 40 is received ZfkCallRef=0x0x10, CallContext=0x(nil)");
  // Found at position 0 means that the line starts this way; the pointer values after it are not
  // compared.
  EXPECT_EQ(lines[1].second.find("VERBOSE Qeltsip: Command Command_CIPI_DNSLookup is received  ZfkCallRef="), 0u);
  EXPECT_EQ(lines[2].second, "VERBOSE Qeltsip: Null command is received ZfkCallRef=?, CallContext=?");
}

}  // namespace
