// Client-side trace log: names and rollover.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qelt_msglogger.h"
#include "trace_test_server.h"

namespace {

struct PathCase {
  const char *name;
  const char *expected;
};

class QeltLocalLogPath : public ::testing::TestWithParam<PathCase> {};

// The port goes before the last dot of the last path component: "a.b.txt" becomes "a.b_4021.txt".
// A dot in a folder name, as in "/var/log.d/trace", does not count, nor does a leading dot, so
// ".log" gets the port at its end.
TEST_P(QeltLocalLogPath, PortGoesBeforeTheExtension) {
  EXPECT_EQ(BuildLocalLogPath(GetParam().name, 4021), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, QeltLocalLogPath,
                         ::testing::Values(PathCase{"trace.log", "trace_4021.log"},
                                           PathCase{"trace", "trace_4021"},
                                           PathCase{".log", ".log_4021"},
                                           PathCase{"a.b.txt", "a.b_4021.txt"},
                                           PathCase{"/var/log.d/trace", "/var/log.d/trace_4021"}));

struct BareCase {
  const char *name;
  bool bare;
};

class QeltBareLogName : public ::testing::TestWithParam<BareCase> {};

// A name with a folder part is refused, whether it is written with a slash or a backslash. The
// empty name and ".." contain no separator and must still be refused.
TEST_P(QeltBareLogName, OnlyPlainNamesStayInTheLogFolder) {
  EXPECT_EQ(IsBareLogFileName(GetParam().name), GetParam().bare) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, QeltBareLogName,
                         ::testing::Values(BareCase{"trace.log", true}, BareCase{".log", true},
                                           BareCase{"", false}, BareCase{"../trace.log", false},
                                           BareCase{"..", false}, BareCase{"/etc/passwd", false},
                                           BareCase{"dir/trace", false},
                                           BareCase{"c:\\trace", false}));

class QeltMsgLogger : public ::testing::Test {
 protected:
  std::unique_ptr<CMsgLogger> Make(uint64_t max_size, uint64_t max_num) {
    std::string error;
    auto log = CMsgLogger::Create(dir.File("t.log").c_str(), max_size, max_num, &error);
    // An EXPECT, because the fatal ASSERT macros need a function returning void. After a failure
    // the caller gets a null pointer.
    EXPECT_TRUE(log) << error;
    return log;
  }
  // Outlives the loggers, which are locals of the test bodies, so the folder is removed only after
  // they are destroyed.
  TempDir dir;
};

// The size is checked after the write. 1000 bytes are not beyond the maximum; the "b" makes 1001,
// and the same call then moves the whole file to t.log.1 and starts an empty t.log. A line is
// therefore never split over two files.
TEST_F(QeltMsgLogger, RollsOverOnlyBeyondTheMaximumSize) {
  auto log = Make(1000, 3);
  log->PrintMsg(std::string(1000, 'a').c_str());
  EXPECT_FALSE(dir.Exists("t.log.1"));  // exactly 1000 bytes stays
  log->PrintMsg("b");
  EXPECT_TRUE(dir.Exists("t.log.1"));
  EXPECT_EQ(dir.Read("t.log.1").size(), 1001u);
  EXPECT_EQ(dir.Read("t.log"), "");
}

TEST_F(QeltMsgLogger, NumberedFilesCycle) {
  // Each three-byte line exceeds the maximum of 2 and rolls over at once. The numbers run 1, 2, 1,
  // 2, 1, and an old file is overwritten, not shifted to the next number. The final "n" is short
  // enough to stay in t.log.
  auto log = Make(2, 2);
  for (char c : std::string("12345")) log->PrintMsg((std::string(3, c)).c_str());
  log->PrintMsg("n");
  log->Close();
  EXPECT_EQ(dir.Read("t.log.1"), "555");  // rolled over fifth
  EXPECT_EQ(dir.Read("t.log.2"), "444");  // rolled over fourth
  EXPECT_FALSE(dir.Exists("t.log.3"));
  EXPECT_EQ(dir.Read("t.log"), "n");
}

TEST_F(QeltMsgLogger, NoNumberedFilesWithMaximumZero) {
  // The first line is already beyond 2 bytes, but with no numbered file to move to, the log just
  // keeps growing and loses nothing.
  auto log = Make(2, 0);
  log->PrintMsg("abc");
  log->PrintMsg("de");
  log->Close();
  EXPECT_FALSE(dir.Exists("t.log.1"));
  EXPECT_EQ(dir.Read("t.log"), "abcde");
}

// A maximum size of 0 (a logfileinfo without maxsize) means no rollover by
// size: one file, however many lines.
TEST_F(QeltMsgLogger, MaximumSizeZeroNeverRollsOver) {
  auto log = Make(0, 3);
  for (int i = 0; i < 5; ++i) log->PrintMsg("line\n");
  log->Close();
  EXPECT_FALSE(dir.Exists("t.log.1"));
  EXPECT_EQ(dir.Read("t.log"), "line\nline\nline\nline\nline\n");
}

// The log never follows a symbolic link planted under its name: not to an
// existing file (lines appended to it), not to a missing one (created
// through the link).
struct PlantedLinkCase {
  const char *name;
  bool target_exists;
};

// Adds only the parameter interface, because the base fixture is already a Test; TestWithParam
// would bring in a second one.
class QeltMsgLoggerLink : public QeltMsgLogger,
                          public ::testing::WithParamInterface<PlantedLinkCase> {};

TEST_P(QeltMsgLoggerLink, PlantedLinkIsRefused) {
  if (GetParam().target_exists) dir.Write("victim.txt", "precious\n");
  ASSERT_EQ(symlink(dir.File("victim.txt").c_str(), dir.File("t.log").c_str()), 0);
  std::string error;
  auto log = CMsgLogger::Create(dir.File("t.log").c_str(), 100, 1, &error);
  // Only reached if the open went through. The write then makes the harm visible in the target
  // checks below.
  if (log) log->PrintMsg("trace line\n");
  EXPECT_FALSE(log);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix
  // and allows a reason after the path.
  EXPECT_EQ(error.rfind("Failed to open " + dir.File("t.log"), 0), 0u) << error;
  if (GetParam().target_exists)
    EXPECT_EQ(dir.Read("victim.txt"), "precious\n");
  else
    EXPECT_FALSE(dir.Exists("victim.txt"));
}

INSTANTIATE_TEST_SUITE_P(Links, QeltMsgLoggerLink,
                         ::testing::Values(PlantedLinkCase{"to_a_file", true},
                                           PlantedLinkCase{"dangling", false}),
                         [](const ::testing::TestParamInfo<PlantedLinkCase> &info) {
                           return std::string(info.param.name);
                         });

// A file of another user under the log's name is not written to.
TEST_F(QeltMsgLogger, FileOfAnotherOwnerIsRefused) {
  dir.Write("t.log", "theirs\n");
  // Picks an id that differs from the one this process runs under, or the file would not belong to
  // another user.
  const uid_t other = geteuid() == 65534 ? 65533 : 65534;
  if (chown(dir.File("t.log").c_str(), other, other) != 0)
    GTEST_SKIP() << "cannot give a file to another user here (not root)";
  std::string error;
  auto log = CMsgLogger::Create(dir.File("t.log").c_str(), 100, 1, &error);
  if (log) log->PrintMsg("trace line\n");
  EXPECT_FALSE(log);
  EXPECT_EQ(error.rfind("Failed to open " + dir.File("t.log"), 0), 0u) << error;
  EXPECT_EQ(dir.Read("t.log"), "theirs\n");
}

TEST_F(QeltMsgLogger, NewFileIsReadableByItsGroupOnly) {
  // This mask leaves the read bit for others alone: a file created with mode 0666 would end up as
  // 0644. The 0640 below must therefore come from the logger itself.
  const mode_t old = umask(022);
  auto log = Make(100, 1);
  // The mask belongs to the whole process, so it is put back before any check can leave the test.
  umask(old);
  ASSERT_TRUE(log);
  struct stat st;
  ASSERT_EQ(stat(dir.File("t.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Rollover renames and reopens inside the folder the log was opened in:
// when the folder's path is swapped for a link to another folder, nothing
// is created or renamed in that other folder.
TEST_F(QeltMsgLogger, RolloverStaysInTheOpenedFolder) {
  ASSERT_EQ(mkdir(dir.File("logs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("other").c_str(), 0700), 0);
  std::string error;
  auto log = CMsgLogger::Create(dir.File("logs/t.log").c_str(), 3, 2, &error);
  ASSERT_TRUE(log) << error;
  // From here the path "logs" leads to the folder "other", while the folder opened by the logger
  // lives on as "moved".
  ASSERT_EQ(rename(dir.File("logs").c_str(), dir.File("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.File("other").c_str(), dir.File("logs").c_str()), 0);
  // Four bytes against a maximum of 3 force both the rename and the reopening after the swap, so
  // each step would show up in "other" if it went by path.
  log->PrintMsg("abcd");  // beyond 3 bytes: rolls over
  log->PrintMsg("e");
  log->Close();
  EXPECT_FALSE(dir.Exists("other/t.log"));
  EXPECT_FALSE(dir.Exists("other/t.log.1"));
  EXPECT_EQ(dir.Read("moved/t.log.1"), "abcd");
  EXPECT_EQ(dir.Read("moved/t.log"), "e");
}

TEST_F(QeltMsgLogger, FailedOpenNamesThePath) {
  std::string error;
  // The parent folder is missing, and the logger must fail instead of creating it.
  EXPECT_FALSE(CMsgLogger::Create(dir.File("missing/t.log").c_str(), 10, 1, &error));
  EXPECT_EQ(error, "Failed to open " + dir.File("missing/t.log"));
}

TEST_F(QeltMsgLogger, PlainNameGoesToTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string error;
  auto log = CMsgLogger::Create("plain.log", 10, 1, &error);
  // Goes back before the logger is checked. The working directory is shared by the whole process,
  // and a failed check would otherwise leave later tests in a folder that is being deleted.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(log) << error;
  // The path is absolute although a plain name was given, and it still names the folder that was
  // current during Create.
  EXPECT_EQ(log->Path(), dir.File("plain.log"));
  EXPECT_TRUE(dir.Exists("plain.log"));
}

}  // namespace
