// The trace client against a test trace server over loopback TCP.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qelt_client.h"
#include "trace_test_server.h"

namespace {

struct Changes {
  static void Fn(QeltSettingKey key, int value, void *ctx) {
    auto *c = static_cast<Changes *>(ctx);
    std::lock_guard<std::mutex> g(c->mu);
    c->calls.emplace_back(key, value);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
  std::mutex mu;
  std::vector<std::pair<QeltSettingKey, int>> calls;
};

// The thread ids of this process.
std::vector<pid_t> ThreadsOfThisProcess() {
  std::vector<pid_t> tids;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    closedir(d);
  }
  return tids;
}

class QeltClient : public ::testing::Test {
 protected:
  // The configuration of a client that talks to the test server on
  // loopback, listens on a port the system picks and sends its lines.
  // Items of extra ("NAME = value" lines) replace the defaults of the same
  // name, so that no name appears twice in the file.
  void WriteConfig(const std::string &extra = "", uint16_t server_port = 0) {
    std::map<std::string, std::string> items = {
        {"SERVERADDR", "127.0.0.1"},
        {"SERVERPORT", std::to_string(server_port ? server_port : server.port())},
        {"CLIENTPORT", "0"},
        {"CLIENTRANGE", "1"},
        {"LISTENADDR", "127.0.0.1"},
        {"LOGONCLIENTSIDE", "0"},
        {"LOGDIR", dir.path()}};
    std::istringstream lines(extra);
    std::string line;
    while (std::getline(lines, line)) {
      size_t eq = line.find(" = ");
      if (eq != std::string::npos) items[line.substr(0, eq)] = line.substr(eq + 3);
    }
    std::string text;
    for (const auto &[name, value] : items) text += name + " = " + value + "\n";
    dir.Write("c.conf", text);
  }
  std::unique_ptr<QeltLogClient> Client() {
    return std::make_unique<QeltLogClient>(dir.File("c.conf"));
  }
  int Init(QeltLogClient &c) { return c.Init(&ReportLog::Callback, &reports, 1); }
  // A client connected to the server, "ClientInit" read; a frame deadline
  // of its own when one is given.
  std::unique_ptr<QeltLogClient> Connected(const std::string &extra = "",
                                           int frame_deadline_ms = 0) {
    WriteConfig(extra);
    auto c = Client();
    if (frame_deadline_ms != 0) c->SetFrameDeadline(frame_deadline_ms);
    EXPECT_EQ(Init(*c), 0);
    EXPECT_TRUE(server.Accept());
    auto first = server.ReadFrame();
    EXPECT_TRUE(first && *first == "ClientInit");
    EXPECT_TRUE(c->Connected());
    return c;
  }
  int Value(QeltLogClient &c, uint32_t id, QeltSettingKey key) {
    SettingEntry e;
    return c.GetSetting(id, key, &e) == 0 ? e.value : -999;
  }
  // Call-control style levels 0 "None" .. 4 "Verbose".
  static std::unique_ptr<CFilter> Levels(const char *group, Changes *changes = nullptr) {
    auto f = std::make_unique<CFilter>("API", group, QELT_SETTING_EXCLUSIVE, 0,
                                       changes ? &Changes::Fn : nullptr, changes);
    const char *names[] = {"None", "Error", "Warning", "Info", "Verbose"};
    for (QeltSettingKey k = 0; k < 5; ++k) f->AddSetting(k, CSetting(names[k], 0));
    return f;
  }
  static std::unique_ptr<CFilter> Flags(const char *name, const char *group, int kind,
                                        int value, Changes *changes = nullptr) {
    auto f = std::make_unique<CFilter>(name, group, kind, 0, changes ? &Changes::Fn : nullptr,
                                       changes);
    for (QeltSettingKey k = 1; k <= 128; k <<= 1)
      f->AddSetting(k, CSetting(("bit" + std::to_string(k)).c_str(), value));
    return f;
  }
  static std::string Request(uint32_t id, QeltSettingKey key, int value) {
    return "<msg type='filterrequest'><filterid>" + std::to_string(id) + "</filterid><settingid>" +
           std::to_string(key) + "</settingid><value>" + std::to_string(value) + "</value></msg>";
  }

  ReportLog reports;
  TempDir dir;
  TestTraceServer server;
};

TEST_F(QeltClient, WithoutServerNothingIsWantedAndFiltersGoQuiet) {
  WriteConfig("", UnusedLoopbackPort());
  auto c = Client();
  ASSERT_EQ(Init(*c), 0);
  EXPECT_TRUE(c->Initialized());
  EXPECT_FALSE(c->Connected());
  Changes changes;
  ASSERT_EQ(c->AddFilter(1, *Flags("ZFK", "ZFK", QELT_SETTING_MULTI, 1, &changes)), 0);
  EXPECT_EQ(changes.Count(), 8u);  // every flag given as 1 switched off, each seen
  for (QeltSettingKey k = 1; k <= 128; k <<= 1) EXPECT_EQ(Value(*c, 1, k), 0);
  ASSERT_EQ(c->AddFilter(2, *Levels("CC")), 0);
  EXPECT_EQ(Value(*c, 2, 0), 1);  // lowest level on
  EXPECT_FALSE(c->IsInterested(2, 0));
  EXPECT_EQ(c->LogMsg(2, 0, "x", nullptr, 1), QELTLOG_E_NOT_WANTED);
}

TEST_F(QeltClient, PortRangeZeroDisablesAndInitRunsAgain) {
  WriteConfig("CLIENTRANGE = 0\n");
  auto c = Client();
  EXPECT_EQ(Init(*c), QELTLOG_E_DISABLED);
  EXPECT_FALSE(c->Initialized());
  EXPECT_TRUE(reports.Contains("Port range 0, tracing disabled"));
  WriteConfig();
  EXPECT_EQ(Init(*c), 0);
  EXPECT_TRUE(c->Initialized());
  EXPECT_TRUE(server.Accept());
}

TEST_F(QeltClient, SecondInitReportsThroughItsOwnCallback) {
  auto c = Connected();
  ReportLog second;
  EXPECT_EQ(c->Init(&ReportLog::Callback, &second, 1), QELTLOG_E_ALREADY_INIT);
  EXPECT_TRUE(second.Contains("Client has been already initialized"));
}

TEST_F(QeltClient, AnnouncesNameAndFiltersWhileConnected) {
  auto c = Connected();
  ASSERT_EQ(c->SetAppName("My<App>"), 0);
  bool bad = false;
  auto id = server.ReadMessage("id", 5000, &bad);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->fields["appname"], "My<App>");
  ASSERT_EQ(c->AddFilter(9, *Flags("ZFK", "ZFK", QELT_SETTING_MULTI, 1)), 0);
  auto add = server.ReadMessage("addfilter", 5000, &bad);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->fields["filterid"], "9");
  EXPECT_EQ(add->fields["settingtype"], "1");
  ASSERT_EQ(add->settings.size(), 8u);
  EXPECT_EQ(add->settings[0]["initvalue"], "1");  // connected: left as given
  EXPECT_EQ(add->settings[7]["id"], "128");

  ASSERT_EQ(c->SetFilterName(9, "New&Name"), 0);
  auto change = server.ReadMessage("changefilter", 5000, &bad);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->fields["filtername"], "New&Name");
  ASSERT_EQ(c->AddSetting(9, 256, CSetting("extra", 1)), 0);
  auto appended = server.ReadMessage("addfiltersettings", 5000, &bad);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->settings[0]["id"], "256");
  // An unknown key: reported, yet announced.
  EXPECT_EQ(c->ChangeSetting(9, 512, 1), 0);
  EXPECT_TRUE(reports.Contains("GetSetting() for filter id 9 and setting id 512"));
  auto changed = server.ReadMessage("changefiltersettings", 5000, &bad);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->settings[0]["name"], "n/a");
  ASSERT_EQ(c->RemoveFilter(9), 0);
  ASSERT_TRUE(server.ReadMessage("removefilter", 5000, &bad));
  EXPECT_FALSE(bad);
  EXPECT_EQ(c->RemoveFilter(9), QELTLOG_E_NO_FILTER);
}

TEST_F(QeltClient, FilterTooLongForOneMessageIsNotAnnounced) {
  auto c = Connected();
  CFilter big("Big", "G", QELT_SETTING_MULTI, 0, nullptr, nullptr);
  const std::string name(49, 'n');
  for (QeltSettingKey k = 1; k <= 200; ++k) big.AddSetting(k, CSetting(name.c_str(), 0));
  ASSERT_EQ(c->AddFilter(3, big), 0);
  EXPECT_TRUE(reports.Contains("Error: SendOutAddFilter() received filter is longer than 8192"));
  ASSERT_EQ(c->SetAppName("After"), 0);
  // Nothing but the id message arrives: the addfilter was dropped.
  auto frame = server.ReadFrame();
  ASSERT_TRUE(frame);
  TestMessage m = ParseTestMessage(*frame);
  EXPECT_TRUE(m.well_formed);
  EXPECT_EQ(m.type, "id");
}

TEST_F(QeltClient, AppendingNeedsAMultiSelectionFilter) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(1, *Levels("CC")), 0);
  EXPECT_EQ(c->AddSetting(1, 9, CSetting("x", 0)), QELTLOG_E_NOT_MULTI);
  EXPECT_TRUE(reports.Contains("Cannot add setting to a non-multiselection filter"));
  ASSERT_EQ(c->AddFilter(2, *Flags("F", "G", QELT_SETTING_MULTI, 0)), 0);
  EXPECT_EQ(c->AddSetting(2, 1, CSetting("x", 0)), QELTLOG_E_SETTING_EXISTS);
}

TEST_F(QeltClient, FilterRequestSetsOneSettingAndCallsBackOnce) {
  auto c = Connected();
  Changes changes;
  ASSERT_EQ(c->AddFilter(7, *Levels("CC", &changes)), 0);
  ASSERT_TRUE(server.SendText(Request(7, 4, 1)));
  ASSERT_TRUE(WaitFor([&] { return changes.Count() == 1; }));
  EXPECT_EQ(changes.calls[0], std::make_pair(QeltSettingKey{4}, 1));
  // The same request again changes nothing; a later one proves it was read.
  ASSERT_TRUE(server.SendText(Request(7, 4, 1)));
  ASSERT_TRUE(server.SendText(Request(7, 2, 1)));
  ASSERT_TRUE(WaitFor([&] { return changes.Count() >= 2; }));
  EXPECT_EQ(changes.Count(), 2u);
  EXPECT_EQ(changes.calls[1], std::make_pair(QeltSettingKey{2}, 1));
  EXPECT_EQ(Value(*c, 7, 4), 0);  // exclusive levels
  EXPECT_TRUE(c->IsInterested(7, 2));
  EXPECT_FALSE(c->IsInterested(7, 3));
}

TEST_F(QeltClient, InvalidRequestIsReportedAndChangesNothing) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(7, *Levels("CC")), 0);
  ASSERT_TRUE(server.SendText("<msg type='filterrequest'><filterid>7</filterid>"
                              "<settingid>4</settingid></msg>"));
  ASSERT_TRUE(WaitFor([&] { return reports.Contains("returned error code -1016"); }));
  ASSERT_TRUE(server.SendText("<msg type='logmsg'><filterid>7</filterid><settingid>4</settingid>"
                              "<timestamp>t</timestamp><log>x</log></msg>"));
  ASSERT_TRUE(WaitFor([&] { return reports.Contains("unknown message type 6"); }));
  EXPECT_EQ(Value(*c, 7, 4), 0);
  EXPECT_TRUE(c->Connected());
}

TEST_F(QeltClient, EnableAllAndDisableAll) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(1, *Levels("CC")), 0);
  ASSERT_EQ(c->AddFilter(2, *Flags("F", "my VTTY group", QELT_SETTING_MULTI, 0)), 0);
  ASSERT_EQ(c->AddFilter(3, *Flags("VTTY", "X", QELT_SETTING_MULTI, 0)), 0);
  ASSERT_EQ(c->AddFilter(4, *Flags("K", "X", QELT_SETTING_UNTOUCHED, 0)), 0);
  ASSERT_TRUE(server.SendText("<msg type='enableall'/>"));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 1, 4) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 3, 128) == 1; }));
  for (QeltSettingKey k = 0; k < 4; ++k) EXPECT_EQ(Value(*c, 1, k), 0);
  EXPECT_EQ(Value(*c, 2, 1), 0);  // group holds "VTTY": not enabled
  EXPECT_EQ(Value(*c, 3, 1), 1);  // name holds "VTTY": enabled
  EXPECT_EQ(Value(*c, 4, 1), 0);  // kind 2 left alone
  ASSERT_TRUE(server.SendText(Request(2, 1, 1)));
  ASSERT_TRUE(server.SendText(Request(4, 1, 1)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 4, 1) == 1; }));
  ASSERT_TRUE(server.SendText("<msg type='disableall'/>"));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 1, 0) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 3, 128) == 0; }));
  EXPECT_EQ(Value(*c, 2, 1), 0);  // disable-all still applies to the VTTY group
  EXPECT_EQ(Value(*c, 4, 1), 1);
  for (QeltSettingKey k = 1; k < 5; ++k) EXPECT_FALSE(c->IsInterested(1, k));
  EXPECT_TRUE(c->IsInterested(1, 0));
  EXPECT_TRUE(c->IsInterested(12345, 0));  // key 0, even for an unknown filter
}

TEST_F(QeltClient, LostConnectionSwitchesEverythingOff) {
  auto c = Connected();
  Changes changes;
  ASSERT_EQ(c->AddFilter(1, *Flags("ZFK", "ZFK", QELT_SETTING_MULTI, 1, &changes)), 0);
  ASSERT_EQ(c->AddFilter(2, *Levels("CC")), 0);
  ASSERT_EQ(c->AddFilter(3, *Flags("K", "X", QELT_SETTING_UNTOUCHED, 1)), 0);
  ASSERT_TRUE(server.SendText(Request(2, 3, 1)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 2, 3) == 1; }));
  EXPECT_TRUE(c->IsInterested(1, 4));
  server.CloseConnection();
  ASSERT_TRUE(WaitFor([&] { return !c->Connected(); }));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 1, 128) == 0; }));
  for (QeltSettingKey k = 1; k <= 128; k <<= 1) EXPECT_EQ(Value(*c, 1, k), 0);
  EXPECT_EQ(changes.Count(), 8u);
  EXPECT_EQ(Value(*c, 2, 0), 1);
  EXPECT_EQ(Value(*c, 2, 3), 0);
  EXPECT_EQ(Value(*c, 3, 1), 1);  // kind 2 keeps its values
  EXPECT_FALSE(c->IsInterested(1, 4));
  EXPECT_FALSE(c->IsInterested(1, 0));
  EXPECT_EQ(c->LogMsg(1, 0, "x", nullptr, 1), QELTLOG_E_NOT_WANTED);
}

// The application's signals (a child's SIGCHLD, a handler of its own) reach
// whichever thread takes them: the client's threads take none, so a signal
// neither ends the reactor's wait (ACE logs that wait's EINTR through its
// global log lock, also while ACE is torn down) nor disturbs the session.
TEST_F(QeltClient, TheApplicationsSignalsDoNotReachTheClientsThreads) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) {};
  sa.sa_flags = SA_RESTART;  // a read or a wait on a queue restarts; an epoll wait never does
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  FILE *captured = tmpfile();
  ASSERT_TRUE(captured);
  dup2(fileno(captured), STDERR_FILENO);
  const pid_t self = getpid();
  for (int round = 0; round < 5; ++round) {
    // Every thread but this one: the client's, the test server's.
    for (pid_t tid : ThreadsOfThisProcess())
      if (tid != static_cast<pid_t>(syscall(SYS_gettid))) syscall(SYS_tgkill, self, tid, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(c->LogMsg(5, 2, "after the signals", nullptr, 1), 0);
  auto m = server.ReadMessage("logmsg");
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  sigaction(SIGUSR1, &old, nullptr);
  std::string text;
  rewind(captured);
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, captured)) > 0) text.append(buf, n);
  fclose(captured);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "after the signals");
  EXPECT_TRUE(c->Connected());
  EXPECT_EQ(text.find("Interrupted system call"), std::string::npos) << text;
}

// ---- Frame bounds ----

struct FrameCase {
  const char *name;
  uint32_t length;
  bool closes;
};

class QeltClientFrame : public QeltClient, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(QeltClientFrame, LengthBounds) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(1, *Flags("F", "G", QELT_SETTING_MULTI, 0)), 0);
  const uint32_t length = GetParam().length;
  std::string frame(4, '\0');
  frame[0] = static_cast<char>(length >> 24);
  frame[1] = static_cast<char>(length >> 16);
  frame[2] = static_cast<char>(length >> 8);
  frame[3] = static_cast<char>(length);
  if (!GetParam().closes) {
    // A text that fills the frame exactly: enable-all padded with blanks.
    std::string text;
    if (length > 5) {
      text = "<msg type='enableall'>";
      text += std::string(length - 5 - text.size() - 6, ' ') + "</msg>";
    }
    frame += text;
    frame += '\0';
  }
  ASSERT_TRUE(server.SendRaw(frame.data(), frame.size()));
  if (GetParam().closes) {
    EXPECT_TRUE(server.WaitPeerClosed());
    ASSERT_TRUE(WaitFor([&] { return !c->Connected(); }));
    EXPECT_FALSE(c->IsInterested(1, 1));
    return;
  }
  ASSERT_TRUE(server.SendText(Request(1, 128, 1)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 1, 128) == 1; }));
  EXPECT_TRUE(c->Connected());
  if (length > 5) {
    EXPECT_EQ(Value(*c, 1, 1), 1);  // the full-size frame was acted on
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, QeltClientFrame,
    ::testing::Values(FrameCase{"length_4", 4, true}, FrameCase{"length_5", 5, false},
                      FrameCase{"length_8196", 8196, false}, FrameCase{"length_9000", 9000, true}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return std::string(info.param.name); });

TEST_F(QeltClient, FrameWithoutNulIsReadToItsEnd) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(1, *Flags("F", "G", QELT_SETTING_MULTI, 0)), 0);
  std::string text = Request(1, 2, 1);
  uint32_t length = static_cast<uint32_t>(text.size() + 4);  // no NUL
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  frame += text;
  ASSERT_TRUE(server.SendRaw(frame.data(), frame.size()));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 1, 2) == 1; }));
}

// ---- Listener ----

// Occupies count consecutive loopback ports starting at a port the system
// handed out; returns the first, or 0.
uint16_t OccupyRun(int count, std::vector<int> *fds) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t base = UnusedLoopbackPort();
    if (base == 0 || base > 65000) continue;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      int fd = OccupyLoopbackPort(static_cast<uint16_t>(base + i));
      if (fd < 0)
        ok = false;
      else
        fds->push_back(fd);
    }
    if (ok) return base;
    for (int fd : *fds) close(fd);
    fds->clear();
  }
  return 0;
}

TEST_F(QeltClient, ListenerTakesTheFirstFreePortOfTheRange) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<int> fds;
    uint16_t base = OccupyRun(3, &fds);
    ASSERT_NE(base, 0);
    int probe = OccupyLoopbackPort(static_cast<uint16_t>(base + 3));
    if (probe < 0) {  // somebody else holds it: try another run
      for (int fd : fds) close(fd);
      continue;
    }
    close(probe);
    WriteConfig("CLIENTPORT = " + std::to_string(base) + "\nCLIENTRANGE = 5\n");
    auto c = Client();
    EXPECT_EQ(Init(*c), 0);
    EXPECT_EQ(c->ListenerPort(), base + 3);
    for (int fd : fds) close(fd);
    return;
  }
  FAIL() << "no run of free ports found";
}

TEST_F(QeltClient, NoFreePortInTheRangeFailsInit) {
  std::vector<int> fds;
  uint16_t base = OccupyRun(5, &fds);
  ASSERT_NE(base, 0);
  WriteConfig("CLIENTPORT = " + std::to_string(base) + "\nCLIENTRANGE = 5\n");
  auto c = Client();
  EXPECT_EQ(Init(*c), QELTLOG_E_NO_PORT);
  EXPECT_FALSE(c->Initialized());
  EXPECT_TRUE(reports.Contains("StartListener() Failed to open listener"));
  for (int fd : fds) close(fd);
}

TEST_F(QeltClient, ServerConnectsBackAfterALostConnection) {
  auto c = Connected();
  ASSERT_EQ(c->SetAppName("App"), 0);
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 0)), 0);
  ASSERT_EQ(c->AddFilter(6, *Levels("CC")), 0);
  server.CloseConnection();
  ASSERT_TRUE(WaitFor([&] { return !c->Connected(); }));

  ASSERT_TRUE(server.ConnectTo(c->ListenerPort()));
  bool bad = false;
  auto id = server.ReadMessage("id", 5000, &bad);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->fields["appname"], "App");
  auto first = server.ReadMessage("addfilter", 5000, &bad);
  auto second = server.ReadMessage("addfilter", 5000, &bad);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fields["filterid"], "5");
  EXPECT_EQ(second->fields["filterid"], "6");
  EXPECT_FALSE(bad);
  EXPECT_TRUE(c->Connected());
  // Frames before the server's port frame are dropped.
  ASSERT_TRUE(server.SendText(Request(5, 1, 1)));
  ASSERT_TRUE(server.SendPortFrame(server.port()));
  ASSERT_TRUE(server.SendText(Request(5, 2, 1)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 5, 2) == 1; }));
  EXPECT_EQ(Value(*c, 5, 1), 0);
}

TEST_F(QeltClient, SecondConnectionWhileConnectedIsRefused) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 0)), 0);
  TestTraceServer intruder;
  ASSERT_TRUE(intruder.ConnectTo(c->ListenerPort()));
  EXPECT_TRUE(intruder.WaitPeerClosed());
  ASSERT_TRUE(server.SendText(Request(5, 4, 1)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 5, 4) == 1; }));
  EXPECT_TRUE(c->Connected());
}

TEST_F(QeltClient, ConnectionFromAnotherServerAddressIsRefused) {
  // Another loopback address: nothing listens there, and the peer's
  // 127.0.0.1 does not match it.
  WriteConfig("SERVERADDR = 127.0.0.2\n");
  auto c = Client();
  ASSERT_EQ(Init(*c), 0);
  EXPECT_FALSE(c->Connected());
  ASSERT_TRUE(server.ConnectTo(c->ListenerPort()));
  EXPECT_TRUE(server.WaitPeerClosed());
  EXPECT_FALSE(c->Connected());
}

TEST_F(QeltClient, LocalhostMatchesTheLoopbackPeer) {
  WriteConfig("SERVERADDR = localhost\n", UnusedLoopbackPort());
  auto c = Client();
  ASSERT_EQ(Init(*c), 0);
  ASSERT_TRUE(server.ConnectTo(c->ListenerPort()));
  ASSERT_TRUE(server.ReadMessage("id"));
  EXPECT_TRUE(c->Connected());
}

// ---- Trace lines ----

TEST_F(QeltClient, LogMsgGoesOutEscapedAndWellFormed) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  EXPECT_EQ(c->LogMsg(5, 2, "a<b>&c\nd $", "/src/dir/file.c", 42), 0);
  bool bad = false;
  auto m = server.ReadMessage("logmsg", 5000, &bad);
  ASSERT_TRUE(m);
  EXPECT_FALSE(bad);
  EXPECT_EQ(m->fields["log"], "a$b%^c[alt-e]d $");
  EXPECT_EQ(m->fields["filename"], "file.c");
  EXPECT_EQ(m->fields["line"], "42");
  EXPECT_EQ(m->fields["filterid"], "5");
  EXPECT_EQ(m->fields["settingid"], "2");
  EXPECT_TRUE(std::regex_match(m->fields["timestamp"],
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")))
      << m->fields["timestamp"];
  EXPECT_EQ(c->LogMsg(5, 2, "x", "dir/", 1), 0);  // empty base name: no file name
  m = server.ReadMessage("logmsg");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["filename"], " ");
}

TEST_F(QeltClient, LongLineIsShortenedStillSentAndReported) {
  auto c = Connected();
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  const std::string text(9000, 'x');
  EXPECT_EQ(c->LogMsg(5, 1, text.c_str(), "f.c", 1), QELTLOG_E_TRUNCATED);
  EXPECT_TRUE(reports.Contains("Error: LogMsg() Truncate message"));
  bool bad = false;
  auto m = server.ReadMessage("logmsg", 5000, &bad);
  ASSERT_TRUE(m);
  EXPECT_FALSE(bad);
  EXPECT_LE(m->fields["#text"].size(), 8191u);
  EXPECT_GT(m->fields["log"].size(), 7000u);
}

TEST_F(QeltClient, FullQueueDropsAndCountsWithoutWaiting) {
  // The stalled frame must not reach its deadline (which closes the
  // connection, and a closed one wants no line) before the queue is full,
  // however slowly this machine fills it.
  auto c = Connected("", 60000);
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  // The server reads nothing: the socket fills, the worker stalls and the
  // queue reaches its mark.
  const std::string text(7000, 'y');
  for (int i = 0; i < 20000 && c->DroppedCount() == 0; ++i)
    ASSERT_LE(c->LogMsg(5, 1, text.c_str(), "f.c", 1), 0);
  EXPECT_GT(c->DroppedCount(), 0u);
  EXPECT_EQ(c->LogMsg(5, 1, text.c_str(), "f.c", 1), 0);  // dropped, still 0
  server.CloseConnection();
  ASSERT_TRUE(WaitFor([&] { return !c->Connected(); }, 10000));
}

// ---- Local log ----

TEST_F(QeltClient, LogFileInfoOpensThePortNamedLocalLog) {
  auto c = Connected("LOGONCLIENTSIDE = 1\n");
  ASSERT_EQ(c->SetAppName("App"), 0);
  ASSERT_EQ(c->AddFilter(5, *Flags("Filt", "G", QELT_SETTING_MULTI, 1)), 0);
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>trace.log</filename>"
                              "<maxsize>100000</maxsize><maxnum>2</maxnum></msg>"));
  const std::string name = "trace_" + std::to_string(c->ListenerPort()) + ".log";
  ASSERT_TRUE(WaitFor([&] { return c->LocalLogPath() == dir.File(name); }));
  EXPECT_EQ(c->LogMsg(5, 4, "one\ntwo", "/x/file.c", 42), 0);
  EXPECT_EQ(c->LogMsg(5, 0, "key zero", nullptr, 7), 0);
  ASSERT_TRUE(WaitFor([&] { return dir.Read(name).find("key zero") != std::string::npos; }));
  const std::string content = dir.Read(name);
  EXPECT_TRUE(std::regex_search(
      content, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\tApp\tFilt\tbit4\tfile\.c Line 42\tone\[alt-e\]two\n)")))
      << content;
  EXPECT_NE(content.find("\tUNKNOWN\t  Line 7\tkey zero\n"), std::string::npos) << content;
  // A second logfileinfo leaves the open file alone, a refused one too.
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>other.log</filename></msg>"));
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>/tmp/x.log</filename></msg>"));
  ASSERT_TRUE(server.SendText(Request(5, 1, 0)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 5, 1) == 0; }));
  EXPECT_EQ(c->LocalLogPath(), dir.File(name));
  EXPECT_TRUE(c->LogOnClientSide());
  EXPECT_FALSE(dir.Exists("other_" + std::to_string(c->ListenerPort()) + ".log"));
  // A lost connection closes the log; the file stays.
  server.CloseConnection();
  ASSERT_TRUE(WaitFor([&] { return !c->Connected(); }));
  EXPECT_EQ(c->LocalLogPath(), "");
  EXPECT_TRUE(dir.Exists(name));
}

TEST_F(QeltClient, LogFileInfoWithAPathIsRefusedAndLinesGoToTheServer) {
  auto c = Connected("LOGONCLIENTSIDE = 1\n");
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>../escape.log</filename></msg>"));
  ASSERT_TRUE(WaitFor([&] { return !c->LogOnClientSide(); }));
  EXPECT_TRUE(reports.Contains("not a plain file name"));
  EXPECT_EQ(c->LocalLogPath(), "");
  EXPECT_EQ(c->LogMsg(5, 1, "to the server", nullptr, 1), 0);
  auto m = server.ReadMessage("logmsg");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "to the server");
}

TEST_F(QeltClient, LogFileInfoIsIgnoredWhenLinesGoToTheServer) {
  auto c = Connected("LOGONCLIENTSIDE = 0\n");
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>t.log</filename></msg>"));
  ASSERT_TRUE(server.SendText(Request(5, 1, 0)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 5, 1) == 0; }));
  EXPECT_EQ(c->LocalLogPath(), "");
  EXPECT_EQ(c->LogMsg(5, 2, "sent", nullptr, 1), 0);
  ASSERT_TRUE(server.ReadMessage("logmsg"));
}


// ---- Concurrent start ----

// Two threads start one client at the same moment: one initialisation
// happens, the other caller is told the client is already initialised.
// Repeated, since one lucky interleaving proves nothing.
TEST_F(QeltClient, RacingInitsInitialiseOnce) {
  WriteConfig("", UnusedLoopbackPort());  // refused at once: no wait on a server
  for (int round = 0; round < 30; ++round) {
    auto c = Client();
    std::atomic<int> ready{0};
    int rc[2] = {1, 1};
    ReportLog logs[2];
    auto run = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      rc[i] = c->Init(&ReportLog::Callback, &logs[i], 1);
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    const int winner = rc[0] == 0 ? 0 : 1;
    ASSERT_EQ(rc[winner], 0) << "round " << round;
    ASSERT_EQ(rc[1 - winner], QELTLOG_E_ALREADY_INIT) << "round " << round;
    EXPECT_TRUE(logs[1 - winner].Contains("Client has been already initialized"));
    EXPECT_TRUE(c->Initialized());
    EXPECT_NE(c->ListenerPort(), 0);
  }
}

// ---- Log settings from the server ----

// Without maxsize the local log keeps every line in one file; a maxnum that
// does not fit is refused with a report and the kept number (none) stays,
// instead of wrapping round to 1.
TEST_F(QeltClient, LogFileInfoSizesAreTakenSafely) {
  auto c = Connected("LOGONCLIENTSIDE = 1\n");
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>s.log</filename>"
                              "<maxnum>2</maxnum></msg>"));
  const std::string name = "s_" + std::to_string(c->ListenerPort()) + ".log";
  ASSERT_TRUE(WaitFor([&] { return c->LocalLogPath() == dir.File(name); }));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(c->LogMsg(5, 1, ("n" + std::to_string(i)).c_str(), nullptr, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return dir.Read(name).find("\tn2\n") != std::string::npos; }));
  EXPECT_NE(dir.Read(name).find("\tn0\n"), std::string::npos);
  EXPECT_FALSE(dir.Exists(name + ".1"));

  // A new connection, a new log: its number of files does not fit.
  server.CloseConnection();
  ASSERT_TRUE(WaitFor([&] { return !c->Connected(); }));
  ASSERT_TRUE(server.ConnectTo(c->ListenerPort()));
  ASSERT_TRUE(server.SendPortFrame(server.port()));
  ASSERT_TRUE(WaitFor([&] { return c->Connected(); }));
  ASSERT_EQ(c->AddFilter(6, *Flags("F6", "G", QELT_SETTING_MULTI, 1)), 0);
  ASSERT_TRUE(server.SendText(Request(6, 1, 1)));
  ASSERT_TRUE(WaitFor([&] { return Value(*c, 6, 1) == 1; }));
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>w.log</filename>"
                              "<maxsize>3</maxsize><maxnum>4294967297</maxnum></msg>"));
  const std::string wrapped = "w_" + std::to_string(c->ListenerPort()) + ".log";
  ASSERT_TRUE(WaitFor([&] { return c->LocalLogPath() == dir.File(wrapped); }));
  EXPECT_TRUE(reports.Contains("maxnum"));
  EXPECT_EQ(c->LogMsg(6, 1, "first", nullptr, 1), 0);
  EXPECT_EQ(c->LogMsg(6, 1, "second", nullptr, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return dir.Read(wrapped).find("second") != std::string::npos; }));
  // Each line rolled over (size 3), but with no numbered files kept.
  EXPECT_FALSE(dir.Exists(wrapped + ".1"));
}

// ---- Local log and planted links ----

// A link planted under the name the server will ask for: the log is not
// opened through it, the failure is reported and lines go to the server.
TEST_F(QeltClient, LocalLogRefusesAPlantedLink) {
  auto c = Connected("LOGONCLIENTSIDE = 1\n");
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  dir.Write("victim.txt", "precious\n");
  const std::string name = "x_" + std::to_string(c->ListenerPort()) + ".log";
  ASSERT_EQ(symlink(dir.File("victim.txt").c_str(), dir.File(name).c_str()), 0);
  ASSERT_TRUE(server.SendText("<msg type='logfileinfo'><filename>x.log</filename></msg>"));
  ASSERT_TRUE(WaitFor([&] { return !c->LogOnClientSide(); }));
  EXPECT_TRUE(reports.Contains("Failed to open " + dir.File(name)));
  EXPECT_EQ(c->LogMsg(5, 1, "to the server", nullptr, 1), 0);
  auto m = server.ReadMessage("logmsg");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "to the server");
  EXPECT_EQ(dir.Read("victim.txt"), "precious\n");
}

// ---- Hostile peers ----

// Without LISTENADDR the listener binds only the address on which the client
// reaches its server: with the server on loopback a peer that comes through
// another address of the machine is refused by the system, and the server
// still connects back.
TEST_F(QeltClient, ListenerBindsTheAddressThatReachesALocalServer) {
  WriteConfig("LISTENADDR = \n", UnusedLoopbackPort());
  auto c = Client();
  ASSERT_EQ(Init(*c), 0);
  ASSERT_FALSE(c->Connected());
  TestTraceServer hostile;
  if (hostile.ConnectToAddress("127.0.0.2", c->ListenerPort())) {
    // Connected: the hostile peer must at least not be served.
    EXPECT_FALSE(hostile.ReadFrame(500)) << "the listener served a peer on 127.0.0.2";
    FAIL() << "the listener accepts connections on every address";
  }
  ASSERT_TRUE(server.ConnectTo(c->ListenerPort()));
  ASSERT_TRUE(server.ReadMessage("id"));
  EXPECT_TRUE(c->Connected());
}

TEST_F(QeltClient, ListenerBindsTheAddressThatReachesARemoteServer) {
  const std::string own = NonLoopbackAddress();
  if (own.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
  WriteConfig("LISTENADDR = \nSERVERADDR = " + own + "\n", UnusedLoopbackPort());
  auto c = Client();
  ASSERT_EQ(Init(*c), 0);
  ASSERT_FALSE(c->Connected());
  TestTraceServer hostile;
  EXPECT_FALSE(hostile.ConnectToAddress("127.0.0.1", c->ListenerPort()))
      << "a loopback peer reaches the listener of a client whose server is at " << own;
  TestTraceServer remote;
  EXPECT_TRUE(remote.ConnectToAddress(own.c_str(), c->ListenerPort()));
}

// Sends the header of a full-size frame, then one byte every 20 ms, as a
// peer that holds a reader would; stops when told or after 6 s.
class Dripper {
 public:
  explicit Dripper(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~Dripper() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    const unsigned char head[4] = {0, 0, 0x20, 0x04};  // 8196
    if (send(fd_, head, 4, MSG_NOSIGNAL) != 4) return;
    for (int i = 0; i < 300 && !stop_; ++i) {
      if (send(fd_, " ", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A frame that trickles in is cut at its deadline, and while it trickles
// the reactor goes on serving other sockets.
TEST_F(QeltClient, SlowFrameIsCutAtItsDeadlineWithoutHoldingTheReactor) {
  WriteConfig();
  auto c = Client();
  c->SetFrameDeadline(300);
  ASSERT_EQ(Init(*c), 0);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadFrame());
  Dripper drip(server.connection_fd());
  TestTraceServer other;
  ASSERT_TRUE(other.ConnectTo(c->ListenerPort()));
  EXPECT_TRUE(other.WaitPeerClosed(2000)) << "the reactor did not serve the listener";
  EXPECT_TRUE(server.WaitPeerClosed(3000)) << "the slow frame was not cut";
  drip.Stop();
  EXPECT_TRUE(WaitFor([&] { return !c->Connected(); }, 3000));
}

// Destroys the client on another thread; false when that takes more than
// 3 s. Then unblock() runs (it ends the peer's hold) and the destruction is
// waited for, so that the test ends either way.
bool DestroyedPromptly(std::unique_ptr<QeltLogClient> c, const std::function<void()> &unblock) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread t([&] {
    c.reset();
    done.set_value();
  });
  const bool prompt = finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  unblock();
  t.join();
  return prompt;
}

TEST_F(QeltClient, ExitDoesNotWaitOnATricklingPeer) {
  WriteConfig();
  auto c = Client();
  c->SetFrameDeadline(300);
  ASSERT_EQ(Init(*c), 0);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadFrame());
  Dripper drip(server.connection_fd());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the frame has begun
  EXPECT_TRUE(DestroyedPromptly(std::move(c), [&] {
    drip.Stop();
    server.CloseConnection();
  }));
}

TEST_F(QeltClient, ExitDoesNotWaitOnAPeerThatNeverReads) {
  WriteConfig();
  auto c = Client();
  c->SetFrameDeadline(300);
  ASSERT_EQ(Init(*c), 0);
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.ReadFrame());
  ASSERT_EQ(c->AddFilter(5, *Flags("F", "G", QELT_SETTING_MULTI, 1)), 0);
  // The server reads nothing: the socket fills and lines wait in the queue.
  const std::string text(7000, 'y');
  for (int i = 0; i < 2000; ++i) c->LogMsg(5, 1, text.c_str(), "f.c", 1);
  EXPECT_TRUE(DestroyedPromptly(std::move(c), [&] { server.CloseConnection(); }));
}

}  // namespace
