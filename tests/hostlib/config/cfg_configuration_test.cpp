/* The configuration tree: syntax, reports, paths, reads and writes,
 * expansion, deletion, renaming, comments and misuse. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <new>
#include <string>

#include "cfgConfiguration.h"
#include "cfg_test_util.h"

namespace {

using cfgtest::Recorder;

/* A configuration as the call-control readers make it: defaults recorded,
 * warnings, errors and infos reported, '=' as separator, no escaping. */
class CfgTree : public ::testing::Test {
 protected:
  // Declared before cfg on purpose: cfg holds a pointer to rec, and members are destroyed in
  // reverse order, so the recorder outlives the configuration that reports to it.
  Recorder rec;
  // The 7 lets warnings, errors and infos through but no traces;
  // TracesReachTheCallbackOnlyWhenAsked passes 31 to get those as well.
  cfgConfiguration cfg{true, 7, Recorder::callback, &rec, '=', false};

  // Returns what cfg.load() returns: 0 when the parse ran to the end, even with reported errors,
  // and -1 when the callback stopped it. The buffer dies on return, so later checks depend on the
  // tree alone.
  int load(const std::string& text) {
    cfgTextBuffer b;
    cfgtest::fillBuffer(b, text);
    return cfg.load(b);
  }
  // Reads without a default, so a miss neither adds an item nor makes the tree dirty. "<missing>"
  // keeps an absent item apart from one that is there with an empty value, which gives "".
  std::string get(const char* path) {
    cfgString v;
    if (!cfg.read(path, v)) return "<missing>";
    return std::string(v.c_str(), v.length());
  }
  // With force the text is written in any case. With force false a clean tree writes nothing, so a
  // test that expects text from stored(false) also proves that the tree is dirty.
  std::string stored(bool force = true) {
    cfgTextBuffer out;
    out.create(cfgString("out"));
    cfg.store(out, force);
    return cfgtest::bufferBytes(out);
  }
};

TEST_F(CfgTree, BufferWithoutLinesIsAnEmptyTree) {
  cfgTextBuffer b;
  b.open(cfgString("m"));
  EXPECT_EQ(cfg.load(b), 0);
  EXPECT_TRUE(rec.reports.empty());
  EXPECT_EQ(cfg.itemCount(true), 0u);
}

TEST_F(CfgTree, SingleEmptyLineWarnsThatTheStreamIsEmpty) {
  cfgTextBuffer b;
  b.open(cfgString("m"));
  b.addLine("", typeUnix);
  EXPECT_EQ(cfg.load(b), 0);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].reason, cfg_reason_warning);
  EXPECT_EQ(rec.reports[0].line, 0);
  EXPECT_EQ(rec.reports[0].text, "The input stream seems to be empty.");
  EXPECT_EQ(cfg.context().warning_count, 1u);
}

TEST_F(CfgTree, ItemSeparatorsAreEquivalent) {
  // The first separator ends the name and the rest is the value, so "e = = x" gives "= x". A name
  // with no separator, like f, is still an item, with an empty value.
  ASSERT_EQ(load("a = 1\nb: 2\nc 3\nd=4\ne = = x\nf\ng\t=\t5  \nport = 5 # five\n"), 0);
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(get("b"), "2");
  EXPECT_EQ(get("c"), "3");
  EXPECT_EQ(get("d"), "4");
  EXPECT_EQ(get("e"), "= x");
  EXPECT_EQ(get("f"), "");
  EXPECT_EQ(get("g"), "5"); /* trailing spaces cut */
  // A '#' after a value belongs to the value; it starts a comment at the beginning of a line,
  // after blanks at most.
  EXPECT_EQ(get("port"), "5 # five");
  EXPECT_EQ(get("PORT"), "5 # five"); /* names ignore case */
  EXPECT_EQ(cfg.lineNumber("b"), 2);
  EXPECT_EQ(cfg.lineNumber("nope"), -1);
}

TEST_F(CfgTree, CommentsAndBlankLinesAreNotItems) {
  ASSERT_EQ(load("; one\n  # two\n\n\t\nx=1\n"), 0);
  EXPECT_EQ(cfg.itemCount(true), 1u);
  EXPECT_EQ(cfg.lineNumber("x"), 5);
}

TEST_F(CfgTree, UnterminatedHeaderIsAnErrorAtItsLine) {
  ASSERT_EQ(load("[ok]\nx=1\n[abc\ny=2\n"), 0);
  ASSERT_EQ(rec.count(cfg_reason_error), 1u);
  EXPECT_EQ(rec.reports[0].line, 3);
  // rfind() with position 0 looks at the start alone, so this is a prefix test that leaves the
  // reported character open.
  EXPECT_EQ(rec.reports[0].text.rfind("unexpected character '", 0), 0u);
  EXPECT_EQ(get("/ok/y"), "2"); /* the parse went on in the previous section */
  EXPECT_FALSE(cfg.hasSection("/abc"));
}

TEST_F(CfgTree, UnterminatedHeaderFailsTheParseWhenTheCallbackSaysSo) {
  // The callback's answer decides whether an error ends the parse. With 1, load() gives up at the
  // bad header and y on the next line is not read.
  rec.answer = 1;
  EXPECT_EQ(load("x=1\n[abc\ny=2\n"), -1);
  EXPECT_EQ(get("x"), "1"); /* what was read before stays */
  EXPECT_EQ(get("y"), "<missing>");
}

TEST_F(CfgTree, TextAfterAHeaderIsIgnoredWithAWarning) {
  ASSERT_EQ(load("x=1\n\n[abc] extra\n[d]  ; fine\n[e]\t# fine\n"), 0);
  ASSERT_EQ(rec.reports.size(), 1u);
  EXPECT_EQ(rec.reports[0].reason, cfg_reason_warning);
  EXPECT_EQ(rec.reports[0].line, 3);
  EXPECT_EQ(rec.reports[0].text, "line 3: 'extra' ignored after section header in input stream.");
  EXPECT_TRUE(cfg.hasSection("/abc"));
}

TEST_F(CfgTree, HeadersArePathsTakenAsWritten) {
  // Each header is resolved from the root, not from the section before it. Blanks inside the
  // brackets are part of the name, so "[ a ]" is not "/a", while ".." is followed: "a/../c" ends
  // at "/c".
  ASSERT_EQ(load("[a/b]\nk=1\n[ a ]\nk=2\n[a/../c]\nk=3\n"), 0);
  EXPECT_EQ(get("/a/b/k"), "1");
  EXPECT_EQ(get("/ a /k"), "2");
  EXPECT_EQ(get("/c/k"), "3");
  EXPECT_EQ(cfg.path(), cfgString("/c")); /* the last header stays current */
}

TEST_F(CfgTree, RepeatedRoutingRuleKeepsTheFirst) {
  // The first [routing.3] already has an item, so the items under the second are kept out of the
  // tree until the next header, [other], ends the skipping.
  ASSERT_EQ(load("[routing.3]\nchannel=1\n[routing.3]\nchannel=2\nextra=9\n[other]\nz=1\n"), 0);
  EXPECT_TRUE(rec.has(cfg_reason_error,
                      "WARNING: Routing Rule 3 Specified Multiple Times - Using First Entry - Ignoring Others"));
  EXPECT_EQ(get("/routing.3/channel"), "1");
  EXPECT_EQ(get("/routing.3/extra"), "<missing>");
  EXPECT_EQ(get("/other/z"), "1");
  // The skipped lines are still written back, so loading and storing loses nothing. The extra line
  // feed at the end is the empty last line left by the loaded text's final line feed; a tree that
  // was not loaded ends with a single one.
  EXPECT_EQ(stored(), "[routing.3]\nchannel=1\n[routing.3]\nchannel=2\nextra=9\n[other]\nz=1\n\n");
}

TEST_F(CfgTree, RepeatedEmptyRoutingHeaderIsAnOrdinaryRepeat) {
  // The first header has no items yet, so the rule does not count as specified and the second
  // header may fill it.
  ASSERT_EQ(load("[routing.4]\n[routing.4]\nchannel=2\n"), 0);
  EXPECT_EQ(rec.count(cfg_reason_error), 0u);
  EXPECT_TRUE(rec.has(cfg_reason_warning,
                      "Previous line '[routing.4]' is being reset with '[routing.4]'. This function is being called twice."));
  EXPECT_EQ(get("/routing.4/channel"), "2");
}

TEST_F(CfgTree, RepeatedItemsJoinWithLineFeeds) {
  // Names ignore case, so A and a are one item. Its values join in file order, and its line number
  // is that of the first line, 2.
  ASSERT_EQ(load("[s]\nA=1\nb=x\na=2\n"), 0);
  EXPECT_EQ(get("/s/a"), "1\n2");
  EXPECT_EQ(cfg.lineNumber("/s/a"), 2);
  /* touching the item writes every value in the place of the first line */
  cfg.write("/s/A", "1\n2\n3");
  // The rewritten lines use the first spelling, A, and an indent of two blanks; the old "a=2" line
  // after b is gone. The untouched b=x keeps its text as loaded.
  EXPECT_EQ(stored(), "[s]\n  A=1\n  A=2\n  A=3\nb=x\n\n");
  // Loading the stored text into a second tree shows that three lines with one name join back into
  // the same value.
  cfgConfiguration again(false, 0, nullptr, nullptr, '=', false);
  cfgTextBuffer b;
  cfgtest::fillBuffer(b, stored());
  again.load(b);
  cfgString v;
  again.read("/s/a", v);
  EXPECT_STREQ(v.c_str(), "1\n2\n3");
}

TEST_F(CfgTree, QuotesAroundAValueAreRemoved) {
  // One pair of quotes is removed when it encloses the whole value and no other quote lies inside,
  // which is why c keeps its three. A lone quote is no pair, and the item named debug keeps its
  // quotes.
  ASSERT_EQ(load("a=\"x y\"\ndebug=\"x y\"\nc=\"x\"y\"\nd=\"\ne=\"\"\n"), 0);
  EXPECT_EQ(get("a"), "x y");
  EXPECT_EQ(get("debug"), "\"x y\"");
  EXPECT_EQ(get("c"), "\"x\"y\"");
  EXPECT_EQ(get("d"), "\"");
  EXPECT_EQ(get("e"), "");
}

TEST_F(CfgTree, ContinuationJoinsLines) {
  // The backslash and the blanks that lead the next line are dropped, but the blank before the
  // backslash stays, hence "a b". Two backslashes are not a continuation, so k2 ends on its own
  // line and keeps both.
  ASSERT_EQ(load("key = a \\\n      b\nk2 = a\\\\\nk3 = 1\\\n2\\\n 3\n"), 0);
  EXPECT_EQ(get("key"), "a b");
  EXPECT_EQ(get("k2"), "a\\\\");
  EXPECT_EQ(get("k3"), "123");
  EXPECT_EQ(cfg.lineNumber("k2"), 2); /* a continued line counts once */
  EXPECT_EQ(cfg.lineNumber("k3"), 3);
}

TEST_F(CfgTree, ValueWithLeadingBlankIsStoredInQuotes) {
  cfg.write("/s/v", " x");
  cfg.write("/s/t", "y   ");
  std::string text = stored();
  // A leading blank would be lost on reading, so storing adds quotes for it. Trailing blanks do
  // not lead to quotes.
  EXPECT_EQ(text, "[s]\n  v=\" x\"\n  t=y   \n");
  cfgConfiguration again(false, 0, nullptr, nullptr, '=', false);
  cfgTextBuffer b;
  cfgtest::fillBuffer(b, text);
  again.load(b);
  cfgString v;
  again.read("/s/v", v);
  EXPECT_STREQ(v.c_str(), " x");
  again.read("/s/t", v);
  EXPECT_STREQ(v.c_str(), "y"); /* trailing spaces do not survive reading */
}

TEST_F(CfgTree, DefaultIsRecordedAndStored) {
  ASSERT_EQ(load("[other]\nz=1\n"), 0);
  EXPECT_FALSE(cfg.isDirty());
  cfgString v;
  // The result tells whether the item was there, not whether v was set: the default is delivered
  // with false. Since the fixture records defaults, the same call adds the item and makes the tree
  // dirty.
  EXPECT_FALSE(cfg.read("/global/missing", v, "dflt"));
  EXPECT_STREQ(v.c_str(), "dflt");
  EXPECT_TRUE(cfg.isDirty());
  // The new section goes after the last line of [other] but before the empty last line, and its
  // item is indented while loaded lines are not.
  EXPECT_EQ(stored(false), "[other]\nz=1\n[global]\n  missing=dflt\n\n");
  int n = 0;
  EXPECT_FALSE(cfg.read("/global/num", n, 42));
  EXPECT_EQ(n, 42);
  // A numeric default is recorded as its text, so a later string read finds it.
  EXPECT_EQ(get("/global/num"), "42");
}

TEST_F(CfgTree, WritingTheSameValueKeepsTheTreeClean) {
  ASSERT_EQ(load("x=1\n"), 0);
  EXPECT_TRUE(cfg.write("x", "1"));
  EXPECT_FALSE(cfg.isDirty());
  cfgTextBuffer out;
  out.create(cfgString("o"));
  // Without force a clean tree is not written: the result is false and the buffer stays empty.
  EXPECT_FALSE(cfg.store(out, false));
  EXPECT_EQ(out.lineCount(), 0u);
  EXPECT_FALSE(cfg.write("/s/!x", "1"));
  EXPECT_TRUE(rec.has(cfg_reason_error, "Configuration Item Name cannot start with '!'."));
  EXPECT_FALSE(cfg.hasItem("/s/!x"));
}

TEST_F(CfgTree, EmptyNameAndRootHeader) {
  // "= x" is an item with an empty name, which the path "/" reads. "[]" names the root, so y lands
  // there. The root had already taken the first line, "; c", as its own, so this header counts as
  // a repeat.
  ASSERT_EQ(load("; c\n= x\n[]\ny=2\n"), 0);
  EXPECT_EQ(get("/"), "x");
  EXPECT_EQ(get("/y"), "2");
  EXPECT_TRUE(rec.has(cfg_reason_warning,
                      "Previous line '; c' is being reset with '[]'. This function is being called twice."));
}

TEST_F(CfgTree, TypedWritersFormatValues) {
  cfg.write("/n/u", 4294967295u);
  cfg.write("/n/d1", 0.1);
  // Doubles are written with six significant digits, so this value does not survive a round trip:
  // it reads back as 1234570.
  cfg.write("/n/d2", 1234567.0);
  // Both char types are written as numbers, not as characters. The -3 relies on plain char being
  // signed, and the long values further down need a long of 64 bits.
  cfg.write("/n/c", static_cast<char>(-3));
  cfg.write("/n/uc", static_cast<unsigned char>(200));
  cfg.write("/n/l", -9876543210L);
  cfg.write("/n/ul", 18446744073709551615UL);
  cfg.write("/n/b", true);
  EXPECT_EQ(get("/n/u"), "4294967295");
  EXPECT_EQ(get("/n/d1"), "0.1");
  EXPECT_EQ(get("/n/d2"), "1.23457e+06");
  EXPECT_EQ(get("/n/c"), "-3");
  EXPECT_EQ(get("/n/uc"), "200");
  EXPECT_EQ(get("/n/l"), "-9876543210");
  EXPECT_EQ(get("/n/ul"), "18446744073709551615");
  EXPECT_EQ(get("/n/b"), "true");
}

TEST_F(CfgTree, TypedReadsConvertOrLeaveTheOutputAlone) {
  // A read returns true when the item exists, however little of its text converts. "42abc" gives
  // 42 and "0x1F" gives 0, because decimal conversion stops at the x.
  ASSERT_EQ(load("i= 42abc\nh=0x1F\nno=No\noff=off\nc=65\nd=2.5\nneg=-1\n"), 0);
  int i = 0;
  EXPECT_TRUE(cfg.read("i", i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(cfg.read("h", i));
  EXPECT_EQ(i, 0);
  bool b = true;
  EXPECT_TRUE(cfg.read("no", b));
  EXPECT_FALSE(b);
  // b is false here, so true afterwards shows that "off" was converted, and that it is not one of
  // the texts for false.
  EXPECT_TRUE(cfg.read("off", b));
  EXPECT_TRUE(b);
  char c = 0;
  EXPECT_TRUE(cfg.read("c", c));
  EXPECT_EQ(c, 'A');
  double d = 0;
  EXPECT_TRUE(cfg.read("d", d));
  EXPECT_DOUBLE_EQ(d, 2.5);
  unsigned long ul = 0;
  EXPECT_TRUE(cfg.read("neg", ul));
  // The conversion to unsigned wraps a negative number, so "-1" becomes the largest value instead
  // of an error.
  EXPECT_EQ(ul, ~0UL);
  long untouched = 77;
  EXPECT_FALSE(cfg.read("absent", untouched));
  EXPECT_EQ(untouched, 77);
  cfgString s("keep");
  EXPECT_FALSE(cfg.read("absent", s));
  EXPECT_STREQ(s.c_str(), "keep");
  EXPECT_FALSE(cfg.isDirty());
}

TEST_F(CfgTree, ReadsExpandVariablesButStoringKeepsTheReferences) {
  // The environment belongs to the whole process, so the variable is removed again at the end, and
  // CFGT_NOPE is removed first in case the caller had it set.
  setenv("CFGT_ROOT", "/opt/x", 1);
  unsetenv("CFGT_NOPE");
  ASSERT_EQ(load("a=$CFGT_ROOT/x\nb=$(CFGT_ROOT)/x\nc=${CFGT_ROOT}/x\nd=${CFGT_NOPE}/x\ne=\\$CFGT_ROOT\nU=MiXed\n"), 0);
  EXPECT_EQ(get("a"), "/opt/x/x");
  EXPECT_EQ(get("b"), "/opt/x/x");
  EXPECT_EQ(get("c"), "/opt/x/x");
  // A reference to an unset variable stays as written, and a backslash before the '$' stops the
  // expansion and is dropped itself.
  EXPECT_EQ(get("d"), "${CFGT_NOPE}/x");
  EXPECT_EQ(get("e"), "$CFGT_ROOT");
  cfgString low;
  // The true is not a default: it asks for the value in lower case.
  cfg.read("u", low, true);
  EXPECT_STREQ(low.c_str(), "mixed");
  // The tree holds the text as loaded and expands it while reading, so switching expansion off
  // brings the reference back without a new load.
  cfg.evarsAreExpanded(false);
  EXPECT_EQ(get("a"), "$CFGT_ROOT/x");
  EXPECT_NE(stored().find("a=$CFGT_ROOT/x"), std::string::npos);
  unsetenv("CFGT_ROOT");
}

struct PathCase {
  const char* path;
  const char* want;
  // True when the path climbs above the root; that must give exactly one warning, and each other
  // path none.
  bool warns;
};
class CfgTreePaths : public CfgTree, public ::testing::WithParamInterface<PathCase> {};
TEST_P(CfgTreePaths, DotDotAndDot) {
  ASSERT_EQ(load("k=root\n[b]\nk=b\n[a/c]\nk=ac\n"), 0);
  rec.reports.clear();
  // Loading leaves /a/c current, so without this the case "a/c/k", which has no leading slash,
  // would start there and miss.
  cfg.rootPath();
  EXPECT_EQ(get(GetParam().path), GetParam().want) << GetParam().path;
  EXPECT_EQ(rec.count(cfg_reason_warning), GetParam().warns ? 1u : 0u);
  EXPECT_EQ(cfg.path(), cfgString()); /* the changer restored the root */
}
// In "/a/c/../../b/k" the two ".." undo c and a before b is entered. "." and the empty part in
// "//" stay in place. An extra ".." at the root is ignored, so "/../k" still finds the root's k.
INSTANTIATE_TEST_SUITE_P(Table, CfgTreePaths,
                         ::testing::Values(PathCase{"/a/../b/k", "b", false}, PathCase{"/../k", "root", true},
                                           PathCase{"/./b//k", "b", false}, PathCase{"/a/c/../../b/k", "b", false},
                                           PathCase{"a/c/k", "ac", false}, PathCase{"/k", "root", false},
                                           PathCase{"/A/C/K", "ac", false}));

TEST_F(CfgTree, ExtraDotDotNamesTheWholePathInItsWarning) {
  cfgString v;
  cfg.read("/../k", v);
  // The warning comes from walking the path, so it appears although the tree is empty and has no
  // k. It shows the path without the item name.
  EXPECT_TRUE(rec.has(cfg_reason_warning, "'/..' has extra '..', ignored."));
}

TEST_F(CfgTree, RelativePathsStartAtTheCurrentSection) {
  ASSERT_EQ(load("[m/p]\nk=1\n[m/q]\nk=2\n"), 0);
  cfg.path("/m");
  EXPECT_EQ(get("p/k"), "1");
  EXPECT_EQ(get("q/k"), "2");
  // A relative path moves on from the current section, /m to /m/p, and ".." below steps back to /m
  // before entering q.
  cfg.path("p");
  EXPECT_EQ(cfg.path(), cfgString("/m/p"));
  EXPECT_EQ(get("k"), "1");
  EXPECT_EQ(get("../q/k"), "2");
  cfg.path("/m");
  cfgString name;
  // idx is the position of the walk: firstSection() sets it and nextSection() moves it on, so both
  // need the same variable. At the end nextSection() returns false and leaves name alone.
  long idx = 0;
  ASSERT_TRUE(cfg.firstSection(name, idx));
  EXPECT_STREQ(name.c_str(), "p");
  ASSERT_TRUE(cfg.nextSection(name, idx));
  EXPECT_STREQ(name.c_str(), "q");
  EXPECT_FALSE(cfg.nextSection(name, idx));
  EXPECT_STREQ(name.c_str(), "q");
  // Counts are taken from the current section. False counts its direct children, p and q of /m;
  // true goes down the tree, which from the root gives m, m/p and m/q.
  EXPECT_EQ(cfg.sectionCount(false), 2u);
  cfg.rootPath();
  EXPECT_EQ(cfg.itemCount(true), 2u);
  EXPECT_EQ(cfg.itemCount(false), 0u);
  EXPECT_EQ(cfg.sectionCount(true), 3u);
}

TEST_F(CfgTree, RootItemsOfAFileWithoutHeadersCanBeWalked) {
  cfgConfiguration trace(false, 0, nullptr, nullptr, ' ', false);
  cfgTextBuffer b;
  cfgtest::fillBuffer(b, "SERVERADDR 127.0.0.1\nSERVERPORT 4010\n");
  ASSERT_EQ(trace.load(b), 0);
  cfgString name, value;
  // Needs no starting value, since firstItem() sets it.
  long idx;
  std::string seen;
  for (bool ok = trace.firstItem(name, idx); ok; ok = trace.nextItem(name, idx)) {
    // The leading slash makes the path absolute, so the read does not depend on the current
    // section, and it does not disturb the walk.
    trace.read(cfgString("/") + name, value);
    seen += std::string(name.c_str()) + "=" + value.c_str() + ";";
  }
  EXPECT_EQ(seen, "SERVERADDR=127.0.0.1;SERVERPORT=4010;");
}

TEST_F(CfgTree, DeletingTheLastItemCanDeleteItsSection) {
  ASSERT_EQ(load("[a]\nx=1\n[b]\ny=2\n"), 0);
  // The true asks for the section to go as well once its last item is gone; its header line goes
  // with it.
  EXPECT_TRUE(cfg.deleteItem("/a/x", true));
  EXPECT_FALSE(cfg.hasSection("/a"));
  EXPECT_EQ(stored(false), "[b]\ny=2\n\n");
  // True comes back although /b has no such item, so the result does not prove that something was
  // deleted. deleteSection() does return false for a missing section.
  EXPECT_TRUE(cfg.deleteItem("/b/none", false));
  EXPECT_TRUE(rec.has(cfg_reason_info, "cfgConfiguration.deleteSubsection()=>\n  Deleting section 'a' from ''"));
}

TEST_F(CfgTree, DeleteSectionRemovesEverythingBelow) {
  ASSERT_EQ(load("[a]\nx=1\n[a/b]\ny=2\n[c]\nz=3\n"), 0);
  EXPECT_TRUE(cfg.deleteSection("/a"));
  EXPECT_FALSE(cfg.deleteSection("/a"));
  EXPECT_EQ(stored(false), "[c]\nz=3\n\n");
  cfg.write("/d/k", "v"); /* new sections still land after the last one */
  EXPECT_EQ(stored(false), "[c]\nz=3\n[d]\n  k=v\n\n");
}

TEST_F(CfgTree, RenameItemMovesItAfterTheLastItem) {
  ASSERT_EQ(load("[s]\na=1\nb=2\n[t]\n"), 0);
  // The load ends in /t, and renameItem() takes plain names in the current section.
  cfg.path("/s");
  EXPECT_TRUE(cfg.renameItem("a", "c"));
  EXPECT_FALSE(cfg.renameItem("a", "d"));
  // Refused because c already exists and names ignore case. The line before fails because a is
  // gone.
  EXPECT_FALSE(cfg.renameItem("b", "C"));
  EXPECT_EQ(stored(false), "[s]\nb=2\n  c=1\n[t]\n\n");
}

TEST_F(CfgTree, RenameSectionRewritesItsHeadersAndThoseBelow) {
  ASSERT_EQ(load("[a]\nx=1\n[a/b]\ny=2\n[z]\n[a]\nw=3\n"), 0);
  EXPECT_FALSE(cfg.renameSection("a", "n")); /* after the load, /a itself is current */
  cfg.rootPath();
  EXPECT_TRUE(cfg.renameSection("a", "n"));
  EXPECT_FALSE(cfg.renameSection("a", "q"));
  std::string text = stored(false);
  // Both [a] headers and the one of the section below are rewritten; item lines keep their text
  // and place.
  EXPECT_EQ(text, "[n]\nx=1\n[n/b]\ny=2\n[z]\n[n]\nw=3\n\n");
  cfgConfiguration again(false, 0, nullptr, nullptr, '=', false);
  cfgTextBuffer b;
  cfgtest::fillBuffer(b, text);
  again.load(b);
  cfgString v;
  EXPECT_TRUE(again.read("/n/b/y", v));
  EXPECT_TRUE(again.read("/n/x", v));
  EXPECT_FALSE(again.hasSection("/a"));
}

TEST_F(CfgTree, DeletingASectionNamedTwiceRemovesBothHeaders) {
  // The section owns two separate stretches of lines, and [b] between them must stay whole.
  ASSERT_EQ(load("[a]\nx=1\n[b]\ny=2\n[a]\nw=3\n"), 0);
  EXPECT_TRUE(cfg.deleteSection("/a"));
  EXPECT_EQ(stored(false), "[b]\ny=2\n\n");
}

TEST_F(CfgTree, RootItemWrittenToAFileThatStartsWithAHeaderStaysInTheRoot) {
  ASSERT_EQ(load("[a]\nx=1\n"), 0);
  cfg.write("/r", "1");
  std::string text = stored(false);
  // Root items must stand before the first header. Written after [a], the line would be read back
  // as /a/r, which the second tree checks.
  EXPECT_EQ(text, "  r=1\n[a]\nx=1\n\n");
  cfgConfiguration again(false, 0, nullptr, nullptr, '=', false);
  cfgTextBuffer b;
  cfgtest::fillBuffer(b, text);
  again.load(b);
  cfgString v;
  EXPECT_TRUE(again.read("/r", v));
  EXPECT_FALSE(again.read("/a/r", v));
}

TEST_F(CfgTree, DeletingTheLineOfTheRootLeavesNoDanglingLine) {
  ASSERT_EQ(load("x=1\n[a]\ny=2\n"), 0);
  // Removes the line the root points to, so the root must let go of it; the write and the comment
  // that follow both work from the root's line.
  cfg.deleteItem("/x", false);
  cfg.write("/z", "3"); /* the root's line was x's line */
  cfg.comment("note", "/", true);
  EXPECT_EQ(get("/z"), "3");
  /* z went to the head and became the root's line, which the comment precedes */
  EXPECT_EQ(stored(false), "; note\n  z=3\n[a]\ny=2\n\n");
}

TEST_F(CfgTree, DeletingTheCurrentSectionMovesToItsParent) {
  ASSERT_EQ(load("[a/b]\nx=1\n"), 0);
  cfg.path("/a/b");
  cfg.deleteItem("x", true);
  // Deleting the last item removes /a/b, which was current. Its parent takes over, so the relative
  // write below lands in /a, though the file had no header for /a.
  EXPECT_EQ(cfg.path(), cfgString("/a"));
  EXPECT_TRUE(cfg.write("k", "v"));
  EXPECT_EQ(get("/a/k"), "v");
}

TEST_F(CfgTree, CommentsAreStoredWithTheirLines) {
  cfg.comment("top", "/", true);
  cfg.write("/s/k", "v");
  // The trailing slash makes the path name the section s, so the comment goes before its header
  // and not to an item s of the root.
  cfg.comment("about s", "/s/", true);
  // The empty root has no line of its own for a comment to precede, so a "#**#" line stands in; it
  // starts with '#' and so reads back as a comment.
  EXPECT_EQ(stored(false), "; top\n#**#\n; about s\n[s]\n  k=v\n");
}

TEST_F(CfgTree, DumpLeavesOutCommentsAndBlankLines) {
  ASSERT_EQ(load("; c\n[s]\nA=1\n\nb = 2 \na=3\n# d\n"), 0);
  cfgTextBuffer out;
  out.create(cfgString("d"));
  EXPECT_TRUE(cfg.dump(out));
  // A dump is built from the items, not from the stored lines. A joined value is printed as it is,
  // so its second part, 3, stands without a name and would not load as the same item.
  EXPECT_EQ(cfgtest::bufferBytes(out), "[s]\n  A=1\n3\n  b=2\n");
}

TEST_F(CfgTree, StoringToABadBufferIsReported) {
  ASSERT_EQ(load("x=1\n"), 0);
  cfgTextBuffer never; /* neither opened nor created */
  // Storing and dumping report a bad buffer and return false; neither throws.
  EXPECT_FALSE(cfg.store(never, true));
  EXPECT_TRUE(rec.has(cfg_reason_error,
                      "output stream is bad. configuration cannot be stored. Please check your access rights."));
  EXPECT_FALSE(cfg.dump(never));
  EXPECT_TRUE(rec.has(cfg_reason_error,
                      "output stream is bad. configuration cannot be dumped. Please check your access rights."));
}

TEST_F(CfgTree, TracesReachTheCallbackOnlyWhenAsked) {
  Recorder all;
  cfgConfiguration traced(false, 31, Recorder::callback, &all, '=', false);
  traced.write("/s/k", "v");
  EXPECT_TRUE(all.has(cfg_reason_trace,
                      "cfgConfiguration.doWriteString()=>\n  Writing String 'k' = 'v' to Section '/s'"));
  EXPECT_TRUE(all.has(cfg_reason_trace, "cfgConfiguration.doWriteString()=>\n  Adding Entry k"));
  // rec belongs to the fixture's cfg, which does nothing here, so traces went to the callback of
  // the traced tree and to no other.
  EXPECT_EQ(rec.count(cfg_reason_trace), 0u);
  EXPECT_EQ(traced.context().warning_count + traced.context().error_count, 0u);
}

TEST(CfgTreeMisuse, DeadConfigurationThrowsItsText) {
  // Space owned by the test keeps the memory in place after the destructor has run, and the
  // compiler does not add a destructor call of its own.
  alignas(cfgConfiguration) unsigned char room[sizeof(cfgConfiguration)];
  cfgConfiguration* cfg = new (room) cfgConfiguration(false, 0, nullptr, nullptr, '=', false);
  cfg->~cfgConfiguration();
  cfgString v;
  try {
    cfg->read("/x", v);
    // Reached when read() does not throw, and fails the test.
    FAIL();
  } catch (const char* t) {
    EXPECT_STREQ(t,
                 "\t\tcfgConfiguration.read('ipath', 'svalue')=>\n\t\tImplementation of cfgConfiguration is "
                 "invalid or has been dead for a while.\n");
  }
  try {
    cfg->write("/x", 1.5);
    FAIL();
  } catch (const char* t) {
    EXPECT_NE(std::string(t).find("write('ipath', 'dvalue')"), std::string::npos);
  }
  try {
    cfg->defaultsAreRecorded();
    FAIL();
  } catch (const char* t) {
    EXPECT_NE(std::string(t).find("defaultsAreExpanded()"), std::string::npos);
  }
  // The destructor prints its text to stderr where the other methods throw theirs, so the output
  // has to be captured.
  testing::internal::CaptureStderr();
  cfg->~cfgConfiguration(); /* a second destruction frees nothing twice */
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\t\tcfgConfiguration.~()=>\n\t\tImplementation of cfgConfiguration"), std::string::npos);
}

}  // namespace
