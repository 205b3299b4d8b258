// The host API library's "ZFK" tracing through the real trace client to a
// trace server, in the shipped library: the test links libpyrnlib_mt.so and
// never installs anything itself, so the first traced call must find the
// client bound while the library loaded.
//
// One test trace server serves the whole process: the trace client is a
// process-wide singleton that connects once. Every test starts from all
// settings off (disable-all) and leaves them off.
#include <ace/Init_ACE.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qeltlog.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "trace_test_server.h"

namespace {

constexpr uint32_t kAllKeys[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

// The process's server and its connection to the host library's client.
struct Harness {
  TempDir dir;
  TestTraceServer server;
  bool connected = false;
  std::optional<TestMessage> addfilter;   // the "ZFK" filter as announced
  std::optional<TestMessage> first_line;  // the line that started the client

  Harness() {
    dir.Write("trace.conf", "SERVERADDR = 127.0.0.1\nSERVERPORT = " +
                                std::to_string(server.port()) +
                                "\nCLIENTPORT = 0\nCLIENTRANGE = 1\nLISTENADDR = 127.0.0.1\n"
                                "LOGONCLIENTSIDE = 0\n");
    setenv(QELTLOG_CONFIG_ENV, dir.File("trace.conf").c_str(), 1);
  }

  // The host library's first traced call starts the client, which connects
  // and announces the application and the "ZFK" filter.
  void Connect() {
    if (connected) return;
    ASSERT_EQ(QeltLogInitialized(), 0) << "the client started before the first traced call";
    _tovk_debug(nullptr, DEBUG_MON, "first line %d", 1);
    ASSERT_EQ(QeltLogInitialized(), 1);
    ASSERT_TRUE(server.Accept());
    bool bad = false;
    ASSERT_TRUE(server.ReadMessage("ClientInit", 5000, &bad));
    auto id = server.ReadMessage("id", 5000, &bad);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->fields["appname"], "Varnel");
    addfilter = server.ReadMessage("addfilter", 5000, &bad);
    ASSERT_TRUE(addfilter);
    first_line = server.ReadMessage("logmsg", 5000, &bad);
    ASSERT_TRUE(first_line);
    EXPECT_FALSE(bad);
    connected = true;
  }

  bool Send(const std::string &text) { return server.SendText(text); }

  bool SetSetting(uint32_t key, int value) {
    return Send("<msg type='filterrequest'><filterid>" + std::to_string(tovk_debug_filter_id()) +
                "</filterid><settingid>" + std::to_string(key) + "</settingid><value>" +
                std::to_string(value) + "</value></msg>");
  }

  static bool Interested(uint32_t key) {
    return QeltLogIsInterested(tovk_debug_filter_id(), key) == 1;
  }

  // Switches everything off and waits until the client took it.
  bool DisableAll() {
    if (!Send("<msg type='disableall'/>")) return false;
    return WaitFor([] {
      for (uint32_t k : kAllKeys)
        if (Interested(k)) return false;
      return true;
    });
  }

  bool Enable(uint32_t key) {
    return SetSetting(key, 1) && WaitFor([key] { return Interested(key); });
  }
  bool Disable(uint32_t key) {
    return SetSetting(key, 0) && WaitFor([key] { return !Interested(key); });
  }

  std::optional<TestMessage> NextLine() {
    bool bad = false;
    auto m = server.ReadMessage("logmsg", 5000, &bad);
    if (bad) return std::nullopt;
    return m;
  }

  // Proves that nothing was sent since the last line read: switches one
  // setting on, traces a marker under it and expects the marker next.
  void ExpectNothingSentSince() {
    ASSERT_TRUE(Enable(DEBUG_ZUMELIB));
    _tovk_debug(nullptr, DEBUG_ZUMELIB, "marker");
    auto m = NextLine();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fields["log"], "[0,0] marker");
    ASSERT_TRUE(Disable(DEBUG_ZUMELIB));
  }
};

Harness &Shared() {
  static Harness h;
  return h;
}

// Ends the trace client before the process exits: the client's socket thread
// must be gone before ACE's own services are torn down at exit. The client
// started ACE once (ACE::init); this is the matching ACE::fini, which
// destroys the client with ACE's other singletons.
class ClientShutdown : public ::testing::Environment {
 public:
  void TearDown() override {
    tracer_fini();
    if (QeltLogInitialized()) ACE::fini();
  }
};
const ::testing::Environment *const kClientShutdown =
    ::testing::AddGlobalTestEnvironment(new ClientShutdown);

class ZfkTracing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(h.Connect());
    ASSERT_TRUE(h.DisableAll());
  }
  void TearDown() override { EXPECT_TRUE(h.DisableAll()); }
  Harness &h = Shared();
};

TEST_F(ZfkTracing, FilterAndItsSettingsReachTheServer) {
  const TestMessage &add = *h.addfilter;
  EXPECT_EQ(add.fields.at("filterid"), std::to_string(tovk_debug_filter_id()));
  EXPECT_EQ(add.fields.at("filtername"), "ZFK");
  EXPECT_EQ(add.fields.at("settingtype"), "1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"DEBUG_PRINT_CMD", "1"},  {"DEBUG_PRINT_INTR", "1"}, {"DEBUG_MON", "1"},
      {"DEBUG_ERR", "1"},        {"DEBUG_DEBUG", "1"},      {"DEBUG_ZUMELIB", "1"},
      {"DEBUG_ENTRY_EXIT", "1"}, {"DEBUG_ENTRY_EXIT_ARGS", "0"},
  };
  ASSERT_EQ(add.settings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    auto s = add.settings[i];
    EXPECT_EQ(s["id"], std::to_string(kAllKeys[i])) << i;
    EXPECT_EQ(s["name"], expected[i].first) << i;
    EXPECT_EQ(s["initvalue"], expected[i].second) << i;
  }
  // The settings start on, so the very first line went out under DEBUG_MON.
  const TestMessage &first = *h.first_line;
  EXPECT_EQ(first.fields.at("log"), "[0,0] first line 1");
  EXPECT_EQ(first.fields.at("settingid"), "4");
  EXPECT_EQ(first.fields.at("filterid"), std::to_string(tovk_debug_filter_id()));
}

TEST_F(ZfkTracing, EnabledSettingCarriesLinesUntilDisabled) {
  ASSERT_TRUE(h.Enable(DEBUG_ERR));
  _tovk_debug(nullptr, DEBUG_MON, "information, not wanted");
  _tovk_debug(nullptr, DEBUG_ERR, "error %d on %s", 5, "line");
  auto m = h.NextLine();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "[0,0] error 5 on line");  // no time stamp for the client
  EXPECT_EQ(m->fields["settingid"], "8");
  EXPECT_EQ(m->fields["filterid"], std::to_string(tovk_debug_filter_id()));
  EXPECT_EQ(m->fields["filename"], " ");
  EXPECT_EQ(m->fields["line"], "0");

  ASSERT_TRUE(h.Disable(DEBUG_ERR));
  _tovk_debug(nullptr, DEBUG_ERR, "error after disable");
  ASSERT_NO_FATAL_FAILURE(h.ExpectNothingSentSince());
}

TEST_F(ZfkTracing, DisableAllStopsEveryLine) {
  ASSERT_TRUE(h.Send("<msg type='enableall'/>"));
  ASSERT_TRUE(WaitFor([] { return Harness::Interested(DEBUG_ENTRY_EXIT_ARGS); }));
  _tovk_debug(nullptr, TOVK_DBG_ALWAYS, "always");
  auto m = h.NextLine();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "[0,0] always");
  EXPECT_EQ(m->fields["settingid"], "1");  // the lowest wanted bit of the mask

  ASSERT_TRUE(h.DisableAll());
  _tovk_debug(nullptr, TOVK_DBG_ALWAYS, "always, after disable-all");
  _tovk_debug(nullptr, DEBUG_ERR, "error, after disable-all");
  ASSERT_NO_FATAL_FAILURE(h.ExpectNothingSentSince());
}

TEST_F(ZfkTracing, EntryAndExitTracesUseTheirOwnSettings) {
  ASSERT_TRUE(h.Enable(DEBUG_ENTRY_EXIT));
  _tovk_debug_func_entry(nullptr, "ZfkSetSingleVar", "var=%d", 7);
  auto m = h.NextLine();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "[0,0] ZfkSetSingleVar: Called");
  EXPECT_EQ(m->fields["settingid"], "64");

  ASSERT_TRUE(h.Enable(DEBUG_ENTRY_EXIT_ARGS));  // with arguments replaces without
  _tovk_debug_func_entry(nullptr, "ZfkSetSingleVar", "var=%d", 7);
  m = h.NextLine();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "[0,0] ZfkSetSingleVar: Called (var=7)");
  EXPECT_EQ(m->fields["settingid"], "128");
}

// Which setting a line of a given mask is filed under, for a given set of
// wanted settings: the lowest wanted bit of the mask, or none.
struct KeyCase {
  const char *name;
  std::vector<uint32_t> enabled;
  int mask;
  uint32_t key;  // 0: nothing is sent
};

class ZfkKeyChoice : public ZfkTracing, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ZfkKeyChoice, LineIsFiledUnderLowestWantedBit) {
  const KeyCase &c = GetParam();
  for (uint32_t k : c.enabled) ASSERT_TRUE(h.Enable(k));
  _tovk_debug(nullptr, c.mask, "case %s", c.name);
  if (c.key == 0) {
    for (uint32_t k : c.enabled) ASSERT_TRUE(h.Disable(k));
    ASSERT_NO_FATAL_FAILURE(h.ExpectNothingSentSince());
    return;
  }
  auto m = h.NextLine();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], std::string("[0,0] case ") + c.name);
  EXPECT_EQ(m->fields["settingid"], std::to_string(c.key));
}

INSTANTIATE_TEST_SUITE_P(
    Masks, ZfkKeyChoice,
    ::testing::Values(KeyCase{"error_alone", {DEBUG_ERR}, DEBUG_ERR, DEBUG_ERR},
                      KeyCase{"config_warning_error_wanted", {DEBUG_ERR}, TOVK_DBG_CFG, DEBUG_ERR},
                      KeyCase{"config_warning_both_wanted", {DEBUG_MON, DEBUG_ERR}, TOVK_DBG_CFG,
                              DEBUG_MON},
                      KeyCase{"always_args_only", {DEBUG_ENTRY_EXIT_ARGS}, TOVK_DBG_ALWAYS,
                              DEBUG_ENTRY_EXIT_ARGS},
                      KeyCase{"error_not_wanted", {DEBUG_MON}, DEBUG_ERR, 0},
                      KeyCase{"nothing_wanted", {}, TOVK_DBG_ALWAYS, 0}),
    [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

}  // namespace
