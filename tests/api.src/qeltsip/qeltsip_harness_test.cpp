/* The test harness's scenario folders: a scenario a forked child writes
 * (a test body run in a child, which ends with _exit) goes with the process
 * that made the root, and a child that ends with exit() removes nothing of
 * its parent's. */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qeltsip_harness.h"

namespace {

/* What a forked child writes with `write_one` and sends back through a
 * pipe; the child ends with _exit. */
template <typename F>
std::string FromChild(F write_one) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string p = write_one();
    (void)!write(fds[1], p.data(), p.size());
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return got;
}

TEST(ScenarioRoot, WhatAForkedChildWroteGoesWithTheRootsProcess) {
  std::string root_path, mine, childs;
  {
    qt::ScenarioRoot root;
    ASSERT_FALSE(root.path().empty());
    root_path = root.path();
    mine = root.Write("uac.xml", "<scenario/>");
    childs = FromChild([&] { return root.Write("uas.xml", "<scenario/>"); });
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(childs.empty()) << "the child wrote no scenario";
    EXPECT_EQ(childs.rfind(root_path + "/", 0), 0u) << childs;
    EXPECT_NE(std::filesystem::path(mine).parent_path(), std::filesystem::path(childs).parent_path())
        << "each scenario has a folder of its own";
    EXPECT_TRUE(std::filesystem::exists(childs)) << "the child's end removed its scenario";
  }
  EXPECT_FALSE(std::filesystem::exists(root_path)) << "the root was left behind";
}

TEST(ScenarioRoot, AChildEndingWithExitLeavesTheProgramsScenarios) {
  const std::string sc = qt::WriteScenario("uas.xml", "<scenario/>");
  ASSERT_FALSE(sc.empty());
  const pid_t pid = fork();
  if (pid == 0) std::exit(0);  // the exit handlers run, in the child
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(std::filesystem::exists(sc)) << "a child's exit removed the program's scenarios";
}

}  // namespace
