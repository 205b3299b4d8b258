// The exported trace API over the process's one client, in the calling
// order of a traced component. Each test starts from a fresh process state
// only when run alone; the program may also be run whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qeltlog.h"
#include "trace_test_server.h"

namespace {

class QeltLogApi : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("c.conf", "SERVERADDR = 127.0.0.1\nSERVERPORT = " + std::to_string(server.port()) +
                            "\nCLIENTPORT = 0\nCLIENTRANGE = 1\nLISTENADDR = 127.0.0.1\n"
                            "LOGONCLIENTSIDE = 0\n");
    setenv(QELTLOG_CONFIG_ENV, dir.File("c.conf").c_str(), 1);
  }
  // Initialises the client once per process and accepts its connection.
  void InitOnce() {
    if (QeltLogInitialized()) return;
    ASSERT_EQ(QeltLogInit("Varnel", &ReportLog::Callback, &reports, 1), 0);
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.ReadMessage("ClientInit"));
    auto id = server.ReadMessage("id");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->fields["appname"], "Varnel");
  }
  TempDir dir;
  TestTraceServer server;
  ReportLog reports;
};

TEST_F(QeltLogApi, ComponentCallingOrder) {
  InitOnce();
  EXPECT_EQ(QeltLogInitialized(), 1);
  CFilter *f = QeltLogFilterNew("ZFK", "ZFK", QELT_SETTING_MULTI, 0, nullptr, nullptr);
  ASSERT_NE(f, nullptr);
  for (QeltSettingKey k = 1; k <= 128; k <<= 1)
    EXPECT_EQ(QeltLogFilterAddSetting(f, k, ("bit" + std::to_string(k)).c_str(), 0), 0);
  EXPECT_EQ(QeltLogFilterAddSetting(f, 1, "again", 0), QELTLOG_E_SETTING_EXISTS);
  ASSERT_EQ(QeltLogAddFilter(0x1234, f), 0);
  EXPECT_EQ(QeltLogAddFilter(0x1234, f), QELTLOG_E_FILTER_EXISTS);
  QeltLogFilterDelete(f);  // the client keeps its own copy
  auto add = server.ReadMessage("addfilter");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->fields["filterid"], std::to_string(0x1234));

  EXPECT_EQ(QeltLogIsInterested(0x1234, 4), 0);
  EXPECT_EQ(QeltLogLogMsg(0x1234, 4, "not wanted", __FILE__, __LINE__), QELTLOG_E_NOT_WANTED);
  ASSERT_TRUE(server.SendText("<msg type='filterrequest'><filterid>4660</filterid>"
                              "<settingid>4</settingid><value>1</value></msg>"));
  ASSERT_TRUE(WaitFor([] { return QeltLogIsInterested(0x1234, 4) == 1; }));
  int value = -1;
  EXPECT_EQ(QeltLogGetSettingValue(0x1234, 4, &value), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(QeltLogGetSettingValue(0x1234, 3, &value), QELTLOG_E_NO_SETTING);
  EXPECT_EQ(QeltLogLogMsg(0x1234, 4, "hello", "/a/b/api.c", 12), 0);
  auto m = server.ReadMessage("logmsg");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->fields["log"], "hello");
  EXPECT_EQ(m->fields["filename"], "api.c");

  EXPECT_EQ(QeltLogFilterAppendSetting(0x1234, 256, "extra", 1), 0);
  ASSERT_TRUE(server.ReadMessage("addfiltersettings"));
  EXPECT_EQ(QeltLogFilterChangeSetting(0x1234, 256, 0), 0);
  ASSERT_TRUE(server.ReadMessage("changefiltersettings"));
  EXPECT_EQ(QeltLogSetFilterName(0x1234, "ZFK2"), 0);
  ASSERT_TRUE(server.ReadMessage("changefilter"));
  EXPECT_EQ(QeltLogRemoveFilter(0x1234), 0);
  ASSERT_TRUE(server.ReadMessage("removefilter"));
  EXPECT_EQ(QeltLogRemoveFilter(0x1234), QELTLOG_E_NO_FILTER);

  ReportLog second;
  EXPECT_EQ(QeltLogInit("Varnel", &ReportLog::Callback, &second, 1), QELTLOG_E_ALREADY_INIT);
  EXPECT_TRUE(second.Contains("Client has been already initialized"));
}

// A process's first initialisation, so a process of its own: the thread-safe
// death-test style runs this test again in a new run of the program, where
// no test before it has initialised the client (the sanitizer trees run the
// program whole). It leaves by _Exit, past the client's teardown at exit.
TEST_F(QeltLogApi, FiftyCharacterNameFailsAfterInitialisation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool fresh = QeltLogInitialized() == 0;
        const std::string name(50, 'a');
        const int rc = QeltLogInit(name.c_str(), &ReportLog::Callback, &reports, 1);
        const int initialised = QeltLogInitialized();
        const bool reported = reports.Contains("Error: SetAppName() with name");
        fprintf(stderr, "fresh %d, init %d, initialised %d, reported %d\n", int(fresh), rc, initialised,
                int(reported));
        std::_Exit(fresh && rc == QELTLOG_E_TOO_LONG && initialised == 1 && reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "fresh 1, init -?[0-9]+, initialised 1, reported 1");
}

TEST_F(QeltLogApi, NullArguments) {
  EXPECT_EQ(QeltLogFilterAddSetting(nullptr, 1, "x", 0), QELTLOG_E_NULL);
  EXPECT_EQ(QeltLogAddFilter(1, nullptr), QELTLOG_E_NULL);
  EXPECT_EQ(QeltLogGetSettingValue(1, 1, nullptr), QELTLOG_E_NULL);
  QeltLogFilterDelete(nullptr);
}

}  // namespace
