/* Storing back: a file loaded and stored without changes comes out byte
 * for byte as it was; an edit changes exactly the lines it concerns; bad
 * input is reported and loses nothing. */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cfgConfiguration.h"
#include "cfgTextFile.h"
#include "cfg_test_util.h"

namespace {

using cfgtest::readFile;
using cfgtest::Recorder;
using cfgtest::writeFile;

/* Mixed line ends, no final line end, continuations, repeated keys, quoted
 * values, every kind of comment and all three separators. */
const std::string kSample =
    "; call control configuration\r\n"
    "# written by hand\r\n"
    "\r\n"
    "trace_level = 3\r\n"
    "[module.2]   ; the first board\r\n"
    "  port_config=t1_isdn\r\n"
    "\t; indented comment\n"
    "  name: \"board two\"\n"
    "  protocol   ni2   \n"
    "  list = a, \\\n"
    "         b, \\\n"
    "         c\r\n"
    "  Dial = 1\n"
    "  note = value # not a comment\n"
    "  dial = 2\n"
    "[module.2/port.1]\t# trailing comment\n"
    "  line = \"  padded\"\n"
    "  debug = \"kept\"\n"
    "\n"
    "[routing.1]\n"
    "  channel = 4\n"
    "  open = \"unterminated\n"
    "  tail = end \\";

// Loads the file as it is built, so a test starts from a filled configuration and looks at result,
// rec or cfg afterwards. A failed open or store is recorded with EXPECT, which lets the test go on
// and show the later differences too.
struct Loaded {
  Recorder rec;
  // Must stay below rec: members are built in order and destroyed in reverse, so the recorder
  // whose address is handed over here exists for as long as the configuration does.
  cfgConfiguration cfg{true, 7, Recorder::callback, &rec, '=', false};
  int result = 0;
  explicit Loaded(const std::string& path) {
    cfgTextFile in(path.c_str());
    EXPECT_TRUE(in.open());
    result = cfg.load(in);
  }
  // Gives the text "<missing>" when read() finds no item, which keeps an absent item apart from
  // one with an empty value. The copy goes by length, so a NUL byte inside a value would show up
  // in the comparison.
  std::string get(const char* p) {
    cfgString v;
    return cfg.read(p, v) ? std::string(v.c_str(), v.length()) : "<missing>";
  }
  std::string storeTo(const std::string& path, bool force) {
    cfgTextFile out(path.c_str());
    // The result is left unchecked because create() answers false for a file that already exists,
    // even though the buffer can then be used.
    out.create();
    EXPECT_TRUE(cfg.store(out, force));
    // The lines reach the disk when close() writes the buffer, so the file can be read back only
    // after this call.
    EXPECT_TRUE(out.close());
    return readFile(path);
  }
};

// Cuts after each line feed and leaves the line ends in the pieces, so that a comparison also
// notices a changed line end. "a\r\nb" gives "a\r\n" and "b".
std::vector<std::string> splitKeepingEnds(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t e = s.find('\n', start);
    // A last piece without a line feed ends at the last byte; start then becomes s.size() and the
    // loop stops.
    if (e == std::string::npos) e = s.size() - 1;
    lines.push_back(s.substr(start, e - start + 1));
    start = e + 1;
  }
  return lines;
}

class CfgRoundTrip : public ::testing::Test {
 protected:
  // Declared before in and out, because their initialisers call dir.path().
  cfgtest::TempDir dir;
  std::string in = dir.path("in.cfg"), out = dir.path("out.cfg");
  void SetUp() override { writeFile(in, kSample); }
};

TEST_F(CfgRoundTrip, UnchangedFileIsStoredByteForByte) {
  Loaded l(in);
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(l.get("/trace_level"), "3");
  EXPECT_EQ(l.get("/module.2/name"), "board two");
  EXPECT_EQ(l.get("/module.2/protocol"), "ni2");
  // Three physical lines make one value: marks and line ends go, and the indentation of the
  // following lines does not show up in the value.
  EXPECT_EQ(l.get("/module.2/list"), "a, b, c");
  // Dial and dial are the same item, since names compare without regard to case. The values of a
  // repeated item are read as one string with a line feed between them.
  EXPECT_EQ(l.get("/module.2/dial"), "1\n2");
  EXPECT_EQ(l.get("/module.2/note"), "value # not a comment");
  EXPECT_EQ(l.get("/module.2/port.1/line"), "  padded");
  // Quotes are not stripped everywhere: name and line above lose theirs, while this value is read
  // with its quotes.
  EXPECT_EQ(l.get("/module.2/port.1/debug"), "\"kept\"");
  EXPECT_EQ(l.get("/routing.1/open"), "\"unterminated");
  EXPECT_EQ(l.get("/routing.1/tail"), "end"); /* mark dropped, trailing blank cut */
  EXPECT_EQ(l.rec.count(cfg_reason_error), 0u);
  EXPECT_EQ(l.rec.count(cfg_reason_warning), 0u);
  EXPECT_FALSE(l.cfg.isDirty());
  // Nothing is dirty here, so the store is forced; the tests that edit something pass false.
  EXPECT_EQ(l.storeTo(out, true), kSample);
}

TEST_F(CfgRoundTrip, EditChangesExactlyItsLine) {
  Loaded l(in);
  ASSERT_TRUE(l.cfg.write("/module.2/port_config", "e1_isdn"));
  std::string text = l.storeTo(out, false);
  auto before = splitKeepingEnds(kSample), after = splitKeepingEnds(text);
  // With equal line counts, index i means the same line on both sides, which the loop below relies
  // on.
  ASSERT_EQ(before.size(), after.size());
  int changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    ++changed;
    EXPECT_EQ(after[i], "  port_config=e1_isdn\r\n"); /* keeps its own line end */
  }
  EXPECT_EQ(changed, 1);
  Loaded again(out);
  EXPECT_EQ(again.get("/module.2/port_config"), "e1_isdn");
  EXPECT_EQ(again.get("/module.2/list"), "a, b, c");
}

// The item spans three physical lines, of which the first two end in a line feed and the third in
// carriage return and line feed. The single new line takes the end of the last piece and is
// written afresh, with two blanks of indent and no blanks around the separator.
TEST_F(CfgRoundTrip, EditOfAContinuedLineReplacesAllItsPieces) {
  Loaded l(in);
  l.cfg.write("/module.2/list", "x");
  std::string text = l.storeTo(out, false);
  std::string want = kSample;
  size_t at = want.find("  list = a, \\\n");
  size_t end = want.find("  Dial = 1\n");
  want.replace(at, end - at, "  list=x\r\n");
  EXPECT_EQ(text, want);
}

// A line feed in the written value separates the values of a repeated item. Both new lines stand
// where the first old one stood and use its spelling, Dial; the later dial line goes, while the
// note line between them stays where it was.
TEST_F(CfgRoundTrip, EditOfARepeatedItemGathersItsValues) {
  Loaded l(in);
  l.cfg.write("/module.2/dial", "7\n8");
  std::string text = l.storeTo(out, false);
  std::string want = kSample;
  // 11 is the length of "  Dial = 1\n", and the dial line erased below is just as long.
  want.replace(want.find("  Dial = 1\n"), 11, "  Dial=7\n  Dial=8\n");
  want.erase(want.find("  dial = 2\n"), 11);
  EXPECT_EQ(text, want);
}

// The sample has 15 lines ending in a line feed and 7 in carriage return and line feed, so new
// lines get a line feed. A new item goes straight after the last item of its section, before the
// blank line that leads to the next header; a new section goes to the end of the file.
TEST_F(CfgRoundTrip, NewItemsAndSectionsTakeTheFilesUsualLineEnd) {
  Loaded l(in);
  l.cfg.write("/module.2/port.1/added", "1");
  l.cfg.write("/zzz/k", "2");
  std::string text = l.storeTo(out, false);
  std::string want = kSample;
  const std::string debugLine = "  debug = \"kept\"\n";
  /* new lines take the line end of most lines (line feeds here) */
  want.insert(want.find(debugLine) + debugLine.size(), "  added=1\n");
  /* the last line ended in a continuation mark with nothing to join: now
   * that lines follow it, it is written joined, with a line end */
  want.replace(want.find("  tail = end \\"), std::string::npos, "  tail=end\n[zzz]\n  k=2\n");
  EXPECT_EQ(text, want);
  Loaded again(out);
  EXPECT_EQ(again.get("/module.2/port.1/added"), "1");
  EXPECT_EQ(again.get("/zzz/k"), "2");
  EXPECT_EQ(again.get("/routing.1/tail"), "end");
}

TEST(CfgRoundTripDos, NewLinesInADosFileEndInCarriageReturnLineFeed) {
  cfgtest::TempDir dir;
  std::string in = dir.path("in"), out = dir.path("out");
  // Two of the three lines end in carriage return and line feed, so the new ones do as well. The
  // line of y keeps its lone line feed because it was not edited.
  writeFile(in, "[a]\r\nx = 1\r\ny = 2\n");
  Loaded l(in);
  l.cfg.write("/a/z", "3");
  l.cfg.write("/b/k", "4");
  EXPECT_EQ(l.storeTo(out, false), "[a]\r\nx = 1\r\ny = 2\n  z=3\r\n[b]\r\n  k=4\r\n");
}

TEST_F(CfgRoundTrip, DeletedItemTakesItsLinesAlong) {
  Loaded l(in);
  l.cfg.deleteItem("/module.2/dial", false);
  l.cfg.deleteItem("/module.2/list", false);
  std::string text = l.storeTo(out, false);
  std::string want = kSample;
  // Both positions are found before the erase happens, so the range covers the three pieces of the
  // list item exactly.
  want.erase(want.find("  list = a, \\\n"), want.find("  Dial = 1\n") - want.find("  list = a, \\\n"));
  want.erase(want.find("  Dial = 1\n"), 11);
  want.erase(want.find("  dial = 2\n"), 11);
  EXPECT_EQ(text, want);
}

/* Bad input: each case loads without crashing, says what the syntax says,
 * and stores back unchanged. */
struct BadCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must differ from the other cases.
  const char* name;
  // A std::string rather than a C string, so that a case can carry NUL bytes with an explicit
  // length.
  std::string bytes;
  // The item read after loading. Where the damaged line comes first, it can be the item behind it,
  // which shows that the damage did not spread.
  const char* path;
  std::string value;
};

class CfgBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(CfgBadInput, LoadsAndStoresBackUnchanged) {
  cfgtest::TempDir dir;
  const BadCase& c = GetParam();
  std::string in = dir.path("in"), out = dir.path("out");
  writeFile(in, c.bytes);
  Loaded l(in);
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.get(c.path), c.value);
  std::string stored = l.storeTo(out, true);
  // A line is cut at its NUL byte on loading, so the bytes behind it cannot come back and such
  // input is left out of the byte comparison.
  if (c.bytes.find('\0') == std::string::npos) {
    EXPECT_EQ(stored, c.bytes);
  }
}

// An unclosed header opens no section, so its k is found at the root. The length 21 counts 6 + 9 +
// 6 bytes for the three lines, including the NUL byte in the middle one.
INSTANTIATE_TEST_SUITE_P(
    Table, CfgBadInput,
    ::testing::Values(
        BadCase{"UnterminatedQuote", "a = \"abc\nb = 1\n", "/a", "\"abc"},
        BadCase{"ContinuationAtEndOfFile", "a = x\\", "/a", "x"},
        BadCase{"ContinuationAtEndOfFileWithLineEnd", "a = x\\\n", "/a", "x"},
        BadCase{"HugeLine", "k = " + std::string(100000, 'v') + "\nz = 1\n", "/z", "1"},
        BadCase{"NulByteCutsOnlyItsLine", std::string("a = 1\nb = x\0yz\nc = 3\n", 21), "/c", "3"},
        BadCase{"UnclosedHeader", "[sec\nk = 1\n", "/k", "1"},
        BadCase{"OnlyBlanks", "\n\n   \n", "/x", "<missing>"},
        BadCase{"SingleLineFeed", "\n", "/x", "<missing>"},
        BadCase{"BinaryJunk", std::string("\x01\x02[\x7f]\xff=\xfe\r\r\n\\\\\\", 15), "/x", "<missing>"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

TEST(CfgBadInputFiles, HugeLineIsKeptWhole) {
  cfgtest::TempDir dir;
  std::string in = dir.path("in");
  writeFile(in, "k = " + std::string(100000, 'v') + "\n");
  Loaded l(in);
  // The table reads just the item after the huge line; here the value itself must have its full
  // length.
  EXPECT_EQ(l.get("/k").size(), 100000u);
}

TEST(CfgBadInputFiles, NulByteKeepsTheTextBeforeIt) {
  cfgtest::TempDir dir;
  std::string in = dir.path("in");
  // Without the length, the string would end at the NUL byte and the line of c would never reach
  // the file.
  writeFile(in, std::string("a = 1\nb = x\0yz\nc = 3\n", 21));
  Loaded l(in);
  EXPECT_EQ(l.get("/a"), "1");
  EXPECT_EQ(l.get("/b"), "x");
}

TEST(CfgBadInputFiles, UnreadableFileIsNotGood) {
  cfgtest::TempDir dir;
  cfgTextFile folder(dir.dir().c_str());
  EXPECT_FALSE(folder.open());
  EXPECT_FALSE(folder.good());
  cfgTextFile missing(dir.path("none").c_str());
  EXPECT_FALSE(missing.open());
  EXPECT_FALSE(missing.good());
}

}  // namespace

namespace {

/* A header nesting 100,000 sections: nothing below recurses per level. */
TEST(CfgBadInputFiles, DeeplyNestedHeaderIsHandledWithoutRecursion) {
  std::string header = "[";
  // Builds "[a/a/.../a/]" with 100,000 names, 200,002 characters in all.
  for (int i = 0; i < 100000; ++i) header += "a/";
  header += "]";
  cfgTextBuffer b;
  cfgtest::fillBuffer(b, header + "\nk = 1\n");
  cfgConfiguration cfg(false, 0, nullptr, nullptr, '=', false);
  ASSERT_EQ(cfg.load(b), 0);
  EXPECT_TRUE(cfg.write("k", "2")); /* the deepest section is current */
  EXPECT_TRUE(cfg.isDirty());
  // Back to the root, so that the two counts cover the whole tree and the name in renameSection()
  // is looked up there.
  cfg.rootPath();
  // Still one item: the write above changed the loaded k and added none.
  EXPECT_EQ(cfg.itemCount(true), 1u);
  EXPECT_EQ(cfg.sectionCount(true), 100000u);
  EXPECT_TRUE(cfg.renameSection("a", "b"));
  cfgTextBuffer out;
  out.create(cfgString("o"));
  ASSERT_TRUE(cfg.store(out, false));
  EXPECT_STREQ(out.line(0).c_str(), "[b]"); /* the renamed section had no header of its own */
  // The header is rebuilt from the section names: 100,000 letters, 99,999 slashes and two brackets
  // make 200,001, one less than the loaded line.
  EXPECT_EQ(out.line(1).length(), header.length() - 1); /* "[b/a/.../a]" without the last '/' */
  // Removing the top section takes the other 99,999 along, so the count falls to zero.
  EXPECT_TRUE(cfg.deleteSection("/b"));
  EXPECT_EQ(cfg.sectionCount(true), 0u);
}

}  // namespace
