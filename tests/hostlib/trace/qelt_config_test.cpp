// The trace client configuration file. The suite runs against the reader
// the library is built with and, when that is the configuration library's,
// once more against the small reader of our own (QELT_CONFIG_SUITE names
// the suite of each build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qelt_config.h"
#include "qeltlog.h"
#include "trace_test_server.h"

#ifndef QELT_CONFIG_SUITE
#define QELT_CONFIG_SUITE QeltConfig
#endif

namespace {

TEST(QELT_CONFIG_SUITE, GivenItemsReplaceDefaults) {
  TempDir dir;
  dir.Write("c.conf", "# trace client\nserverport = 5000\nClientRange = 2\n");
  LoggingParameters p;
  ReadLoggingParameters(&p, dir.File("c.conf").c_str());
  EXPECT_EQ(p.server_addr, "localhost");
  EXPECT_EQ(p.server_port, 5000);
  EXPECT_EQ(p.client_port, 4020);
  EXPECT_EQ(p.client_range, 2);
  EXPECT_TRUE(p.log_on_client_side);
}

TEST(QELT_CONFIG_SUITE, NotANumberCountsAsZero) {
  TempDir dir;
  dir.Write("c.conf", "CLIENTRANGE = five\nLOGONCLIENTSIDE = 0\n");
  LoggingParameters p;
  ReadLoggingParameters(&p, dir.File("c.conf").c_str());
  EXPECT_EQ(p.client_range, 0);
  EXPECT_FALSE(p.log_on_client_side);
}

TEST(QELT_CONFIG_SUITE, MissingFileKeepsDefaults) {
  LoggingParameters p;
  ReadLoggingParameters(&p, "/nonexistent/qeltcctrace.conf");
  EXPECT_EQ(p.server_addr, "localhost");
  EXPECT_EQ(p.server_port, 4010);
  EXPECT_EQ(p.client_port, 4020);
  EXPECT_EQ(p.client_range, 5);
  EXPECT_TRUE(p.log_on_client_side);
}

TEST(QELT_CONFIG_SUITE, EnvironmentVariablesExpandAndSectionsAreIgnored) {
  TempDir dir;
  setenv("QELT_TEST_HOST", "127.0.0.1", 1);
  dir.Write("c.conf", "SERVERADDR = ${QELT_TEST_HOST}\nLOGDIR = $(QELT_TEST_HOST)/x\n"
                      "[other]\nSERVERPORT = 1\n");
  LoggingParameters p;
  ReadLoggingParameters(&p, dir.File("c.conf").c_str());
  EXPECT_EQ(p.server_addr, "127.0.0.1");
  EXPECT_EQ(p.log_dir, "127.0.0.1/x");
  EXPECT_EQ(p.server_port, 4010);
}

TEST(QELT_CONFIG_SUITE, PathFromEnvironment) {
  setenv(QELTLOG_CONFIG_ENV, "/tmp/x.conf", 1);
  EXPECT_EQ(QeltLogConfigPath(), "/tmp/x.conf");
  unsetenv(QELTLOG_CONFIG_ENV);
  EXPECT_EQ(QeltLogConfigPath(), "/etc/qeltcctrace.conf");
}

}  // namespace
