/* Text buffers and files: line ends on reading and writing, the
 * create/open/close cycle, line-end guessing and translation. */
#include <gtest/gtest.h>

#include <string>

#include "cfgTextFile.h"
#include "cfg_test_util.h"

namespace {

using cfgtest::readFile;
using cfgtest::writeFile;

// One input and the lines expected from it, each with the kind of line end it was read with;
// typeNone stands for a last line without a line end.
struct LineCase {
  const char* name;
  std::string bytes;
  std::vector<std::pair<std::string, cfgTextFileType>> lines;
};

class CfgTextFileRead : public ::testing::TestWithParam<LineCase> {};

TEST_P(CfgTextFileRead, SplitsLinesAndNotesTheirEnds) {
  cfgtest::TempDir dir;
  const LineCase& c = GetParam();
  std::string path = dir.path("f");
  writeFile(path, c.bytes);
  cfgTextFile file(path.c_str());
  ASSERT_TRUE(file.open());
  EXPECT_TRUE(file.good());
  ASSERT_EQ(file.lineCount(), c.lines.size());
  for (size_t i = 0; i < c.lines.size(); ++i) {
    // Built by length, so stray bytes behind a cut line would make the comparison fail.
    EXPECT_EQ(std::string(file.line(i).c_str(), file.line(i).length()), c.lines[i].first) << i;
    EXPECT_EQ(file.lineType(i), c.lines[i].second) << i;
  }
}

// A carriage return is dropped wherever it stands and marks its line as typeDos, so "a\rb\n" reads
// as "ab". A NUL byte cuts its own line but not the next: 9 bytes give "ab" and "ef".
INSTANTIATE_TEST_SUITE_P(
    Table, CfgTextFileRead,
    ::testing::Values(
        LineCase{"DosThenUnix", "a\r\nb\n", {{"a", typeDos}, {"b", typeUnix}}},
        LineCase{"LoneCarriageReturnIsDropped", "a\rb\n", {{"ab", typeDos}}},
        LineCase{"NoFinalLineFeed", "a\nb", {{"a", typeUnix}, {"b", typeNone}}},
        LineCase{"Empty", "", {}},
        LineCase{"OnlyALineFeed", "\n", {{"", typeUnix}}},
        LineCase{"NulCutsTheLine", std::string("ab\0cd\nef\n", 9), {{"ab", typeUnix}, {"ef", typeUnix}}},
        LineCase{"LongLineAcrossBlocks", std::string(5000, 'x') + "\r\ny",
                 {{std::string(5000, 'x'), typeDos}, {"y", typeNone}}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(CfgTextFile, WritesBackEachLineWithItsOwnEnd) {
  cfgtest::TempDir dir;
  std::string in = dir.path("in"), out = dir.path("out"), dos = dir.path("dos");
  std::string bytes = "a\nb\r\nc";
  writeFile(in, bytes);
  cfgTextFile file(in.c_str());
  ASSERT_TRUE(file.open());
  cfgTextFile target(out.c_str());
  EXPECT_TRUE(target.create());
  for (unsigned long i = 0; i < file.lineCount(); ++i) target.addLine(file.line(i), file.lineType(i));
  EXPECT_TRUE(target.close());
  EXPECT_EQ(readFile(out), bytes);

  cfgTextFile allDos(dos.c_str());
  allDos.create();
  for (unsigned long i = 0; i < file.lineCount(); ++i) allDos.addLine(file.line(i), file.lineType(i));
  // The given type overrides the one stored with each line, so even c, read without a line end,
  // gets one.
  EXPECT_TRUE(allDos.write(typeDos));
  EXPECT_EQ(readFile(dos), "a\r\nb\r\nc\r\n");
  // Closing goes by each line's own type again, so the file returns to the mixed line ends of the
  // input.
  EXPECT_TRUE(allDos.close());
  /* the close writes the buffer again, replacing (not doubling) the file */
  EXPECT_EQ(readFile(dos), bytes);
}

TEST(CfgTextFile, EmptyFileOpensWithNoLines) {
  cfgtest::TempDir dir;
  writeFile(dir.path("e"), "");
  cfgTextFile file(dir.path("e").c_str());
  EXPECT_TRUE(file.open());
  EXPECT_EQ(file.lineCount(), 0u);
  EXPECT_TRUE(file.eof());
}

TEST(CfgTextFile, CreateOnAnExistingFileRewritesOnlyAtClose) {
  cfgtest::TempDir dir;
  std::string path = dir.path("x");
  writeFile(path, "old\n");
  cfgTextFile file(path.c_str());
  // False means that no new file was made, not that the buffer is unusable: good() still holds.
  EXPECT_FALSE(file.create());
  EXPECT_TRUE(file.good());
  EXPECT_EQ(readFile(path), "old\n");
  file.addLine("one", typeUnix);
  file.addLine("two", typeDos);
  EXPECT_TRUE(file.close());
  EXPECT_EQ(readFile(path), "one\ntwo\r\n");
  // Closing also empties the buffer, so lines have to be read before it.
  EXPECT_EQ(file.lineCount(), 0u);
}

TEST(CfgTextFile, CreateOfAMissingFileMakesItAtOnce) {
  cfgtest::TempDir dir;
  std::string path = dir.path("new");
  cfgTextFile file(path.c_str());
  EXPECT_TRUE(file.create());
  EXPECT_TRUE(cfg_file_exists(path.c_str()));
  EXPECT_TRUE(file.good());
}

TEST(CfgTextFile, UnwritableTargetIsBadAndItsCloseFails) {
  cfgtest::TempDir dir;
  cfgTextFile file(dir.path("no/such/dir/f").c_str());
  // Capturing starts before create() and ends after close(), so the message is caught whichever of
  // the two prints it.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(file.create());
  EXPECT_TRUE(file.bad());
  file.addLine("x", typeUnix);
  EXPECT_FALSE(file.close());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("can't write buffer '"), std::string::npos) << err;
}

TEST(CfgTextFile, UnreadableSourcesFailToOpen) {
  cfgtest::TempDir dir;
  cfgTextFile missing(dir.path("missing").c_str());
  EXPECT_FALSE(missing.open());
  EXPECT_FALSE(missing.good());
  cfgTextFile folder(dir.dir().c_str()); /* opens, but reading fails */
  EXPECT_FALSE(folder.open());
  EXPECT_FALSE(folder.good());
}

TEST(CfgTextBuffer, InMemoryBufferSplitsText) {
  cfgTextBuffer b;
  // A buffer is bad until it has been opened, and it stops being good once closed.
  EXPECT_TRUE(b.bad());
  EXPECT_TRUE(b.open(cfgString("mem")));
  EXPECT_TRUE(b.good());
  cfgString text("a\r\nb\r\nrest");
  // Cuts the complete lines off text, which is left holding the remainder. That remainder is also
  // added as the third line, with typeUnix although the cutting went by typeDos.
  b.read(text, typeDos);
  ASSERT_EQ(b.lineCount(), 3u);
  EXPECT_STREQ(b.line(0).c_str(), "a");
  EXPECT_EQ(b.lineType(2), typeUnix);
  EXPECT_STREQ(text.c_str(), "rest");
  cfgString whole("x\ny");
  // Reading appends: this becomes the fourth line, behind the three already there.
  b.read(whole, typeNone); /* no line end to cut at: one line */
  EXPECT_EQ(b.lineCount(), 4u);
  EXPECT_STREQ(b.line(3).c_str(), "x\ny");
  EXPECT_TRUE(b.close());
  EXPECT_EQ(b.lineCount(), 0u);
  EXPECT_FALSE(b.good());
  // After the close there are no line types left, so index 0 is out of range. The container throws
  // a plain character pointer, which a handler for std::exception would not catch.
  try {
    b.lineType(0);
    // Reached when nothing was thrown, and makes the test fail instead of passing silently.
    FAIL();
  } catch (const char* t) {
    EXPECT_STREQ(t, "ArrayOfLongs.item(size_t idx)=> invalid index");
  }
}

// In the second buffer just the first 33 of 99 lines count. Among them 7 (0, 5, ... 30) are
// typeUnix and 26 typeDos, so the guess is typeDos although 73 of all the lines are typeUnix. A
// sample with neither kind throws.
TEST(CfgTextBuffer, GuessTypeSamplesTheFirstThird) {
  cfgTextBuffer few;
  for (int i = 0; i < 8; ++i) few.addLine("x", typeDos);
  EXPECT_EQ(few.guessType(), typeUnix); /* too few lines to sample */
  cfgTextBuffer many;
  for (int i = 0; i < 99; ++i) many.addLine("x", i < 33 ? (i % 5 ? typeDos : typeUnix) : typeUnix);
  EXPECT_EQ(many.guessType(), typeDos);
  cfgTextBuffer odd;
  for (int i = 0; i < 30; ++i) odd.addLine("x", typeNone);
  try {
    odd.guessType();
    FAIL();
  } catch (const char* t) {
    EXPECT_STREQ(t, "unknown line terminator");
  }
}

// Towards typeUnix, carriage returns go when they stand directly before a line feed, even two in a
// row, and one between letters stays. Towards typeDos, a carriage return at the very end is
// dropped. typeNone leaves the text as it is.
TEST(CfgTextBuffer, TranslateAndEol) {
  EXPECT_STREQ(cfgTextBuffer::translate("a\r\nb", typeUnix).c_str(), "a\nb");
  EXPECT_STREQ(cfgTextBuffer::translate("a\r\nb", typeNone).c_str(), "a\r\nb");
  EXPECT_STREQ(cfgTextBuffer::translate("a\nb\r", typeDos).c_str(), "a\r\nb");
  EXPECT_STREQ(cfgTextBuffer::translate("a\rb", typeUnix).c_str(), "a\rb");
  EXPECT_STREQ(cfgTextBuffer::translate("a\r\r\nb", typeUnix).c_str(), "a\nb");
  EXPECT_STREQ(cfgTextBuffer::eol(typeDos).c_str(), "\r\n");
  try {
    // 3: no line-end kind, and still a value of the enumeration's range
    cfgTextBuffer::eol(static_cast<cfgTextFileType>(3));
    FAIL();
  } catch (const char* t) {
    EXPECT_STREQ(t, "unknown platform: eol undefined.");
  }
}

}  // namespace
