// The packet pretty-printer: worked commands, the compiled-in names, and
// hostile commands that must neither overrun the line nor crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "pktcodec.h"
#include "tovk_debug.h"
#include "tovk_pkt.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v in the codec's extended-byte form. Only the n bytes that put_ext_byte reports are
// copied, so the rest of the scratch array never reaches the command.
void ext(Bytes &b, uint32_t v)
{
    unsigned char tmp[8];
    const size_t n = pyrn::pkt::put_ext_byte(tmp, v);
    b.insert(b.end(), tmp, tmp + n);
}

// One tag: length, id, type (not under GET), value.
Bytes tag(uint32_t id, int type, const Bytes &value = {})
{
    // The body is built first because the length in front of a tag counts its id, type and value
    // but not itself.
    Bytes body;
    ext(body, id);
    // A negative type leaves the type out, as GET tags need. Type 0 is a real type (the plain byte
    // in these tests), so 0 could not stand for "none".
    if (type >= 0)
        ext(body, static_cast<uint32_t>(type));
    body.insert(body.end(), value.begin(), value.end());
    Bytes t;
    // The tag's length goes through the same encoding as its id, unlike the command's length,
    // which is two plain bytes.
    ext(t, static_cast<uint32_t>(body.size()));
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

// One command: length, verb, specifier (verbs that have one), tags.
Bytes command(uint32_t verb, int specifier, const Bytes &tags = {})
{
    // The verb is one plain byte, not an extended one, so the cast keeps only its low eight bits.
    Bytes body{static_cast<unsigned char>(verb)};
    if (specifier >= 0)
        ext(body, static_cast<uint32_t>(specifier));
    body.insert(body.end(), tags.begin(), tags.end());
    // Sized once: appending the body to the two length bytes made GCC 12
    // warn, wrongly, of a copy past the short vector's old storage.
    Bytes c(2 + body.size());
    // Low byte first, and the two length bytes do not count themselves: a bare GET, verb 6,
    // becomes 01 00 06. A body past 65535 bytes would lose the upper bits of its length.
    c[0] = static_cast<unsigned char>(body.size());
    c[1] = static_cast<unsigned char>(body.size() >> 8);
    std::copy(body.begin(), body.end(), c.begin() + 2);
    return c;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What one call of the printer gave. null tells "no line at all" apart from an empty line, since
// text is empty in both cases.
struct Printed {
    std::string text;
    bool null = false;
    int truncated = 0;
};

// Runs the printer on one command and checks its bounds at every call, so each test that goes
// through here also tests for overruns. out_size is the size the printer is told; avail is how
// much of the command it may read.
Printed print(uint32_t facility, const Bytes &cmd, int with_data = 0, size_t out_size = TOVK_TRACE_LINE_MAX,
              uint32_t avail = 0xFFFFFFFF)
{
    // The 64 bytes after the told size are filled with a marker, and the loop below reports each
    // one that changed.
    std::vector<char> out(out_size + 64, '#');
    Printed p;
    // The default stands for "the whole command is there"; another value passes for a command cut
    // short.
    const uint32_t av = avail == 0xFFFFFFFF ? static_cast<uint32_t>(cmd.size()) : avail;
    char *end = _tovk_print_cmd_info(out.data(), out_size, facility, cmd.data(), static_cast<uint32_t>(cmd.size()),
                                     av, 1, with_data, 0, &p.truncated);
    for (size_t i = out_size; i < out.size(); ++i)
        EXPECT_EQ(out[i], '#') << "written past the line at " << i;
    if (end == nullptr) {
        p.null = true;
        return p;
    }
    // end points at the closing NUL, which must itself lie inside the line. With out_size 1 only
    // an empty text can pass.
    EXPECT_LT(static_cast<size_t>(end - out.data()), out_size);
    p.text.assign(out.data(), end);
    // Catches a missing terminator as well as a NUL in the middle of the text.
    EXPECT_EQ(std::strlen(out.data()), p.text.size());
    return p;
}

TEST(PpWorked, AdminBoardNotifyStart)
{
    // Numbers are given in decimal here and printed in hex: tag 46 comes out as 2E.
    const Bytes cmd = command(TOVK_VERB_START, 5, tag(46, 0x00, {1}));
    EXPECT_EQ(print(TOVK_FAC_ADMIN, cmd).text,
              "(01) ADMIN (01) START (05) BOARD_NOTIFY \n    (2E) BOARD_NOTIFY_TYPE [00: Fix Uns Byte Unitless] 01 ");
}

TEST(PpWorked, GetPrintsTagNamesOnly)
{
    // Under GET neither the command has a specifier nor the tags a type, hence -1 throughout. The
    // expected lines therefore end after the name, with no type bracket or value.
    const Bytes cmd = command(TOVK_VERB_GET, -1, cat({tag(45, -1), tag(52, -1)}));
    EXPECT_EQ(print(TOVK_FAC_ADMIN, cmd).text, "(01) ADMIN (06) GET \n    (2D) BOARD_STATE \n    (34) BOARD_TEMP ");
}

TEST(PpWorked, DataIsLeftOutOfTracesAndShownInDumps)
{
    // Written out by hand because DATA has fixed fields in place of tags. The length 7 counts the
    // verb, two bytes of bit count, two of stream number and two of data. The 16 bits match AA BB
    // and print in hex as 10.
    const Bytes cmd{7, 0, TOVK_VERB_DATA, 16, 0, 3, 0, 0xAA, 0xBB};
    EXPECT_TRUE(print(TOVK_FAC_FAX, cmd).null);
    EXPECT_EQ(print(TOVK_FAC_FAX, cmd, 1).text, "(09) FAX (03) DATA Strm 3, 10 bits");
}

TEST(PpWorked, ThirtyElementsAndAnEllipsis)
{
    // The elements are 0 to 39, so each value is also its position: the thirtieth is 29, printed
    // 1D, and the first one left out would be 1E.
    Bytes forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(static_cast<unsigned char>(i));
    const std::string text = print(TOVK_FAC_FAX, command(TOVK_VERB_SET, -1, tag(5, 0x00, forty))).text;
    EXPECT_NE(text.find("] 00 01 02"), std::string::npos) << text;
    EXPECT_NE(text.find(" 1C 1D... "), std::string::npos) << text;
    EXPECT_EQ(text.find("1E"), std::string::npos) << text;
}

TEST(PpWorked, TextWithoutItsNul)
{
    // The value is four bytes with its NUL, but only the three letters may appear between the
    // quotes.
    const Bytes cmd = command(TOVK_VERB_SET, -1, tag(45, 0x10, {'a', 'b', 'c', 0}));
    EXPECT_EQ(print(TOVK_FAC_FAX, cmd).text, "(09) FAX (04) SET \n    (2D) HEADER_STRING [10: Fix Uns Byte Char] \"abc\" ");
}

TEST(PpWorked, NestedListIndentsByFour)
{
    // A list's value is itself a run of tags, so joined tags serve as the value of type 0x03. The
    // long's bytes 10 00 00 00 are low byte first and print as 00000010.
    const Bytes inner = cat({tag(4, 0x00, {1, 2, 3, 4}), tag(11, 0x02, {0x10, 0, 0, 0})});
    const Bytes cmd = command(TOVK_VERB_EVENT, 6, tag(10, 0x03, inner));
    EXPECT_EQ(print(TOVK_FAC_ADMIN, cmd).text,
              "(01) ADMIN (08) EVENT (06) FLOW_CONTROL_STATUS \n    (0A) CREDIT_INFO [03: Fix Uns List Unitless] LIST:"
              "\n        (04) SUPPORTED_ADDRESS [00: Fix Uns Byte Unitless] 01 02 03 04 "
              "\n        (0B) FREE_BYTES [02: Fix Uns Long Unitless] 00000010 ");
}

TEST(PpWorked, CutTagEndsInTrunc)
{
    Bytes cmd = command(TOVK_VERB_SET, -1, tag(5, 0x01, {1, 0, 2, 0}));
    Printed p = print(TOVK_FAC_FAX, cmd, 0, TOVK_TRACE_LINE_MAX, static_cast<uint32_t>(cmd.size()));
    // The intact command must print whole first, so that the flag seen below can only come from
    // the changed length.
    EXPECT_EQ(p.truncated, 0);
    cmd.back() = 0;
    cmd[0] += 1;  // length claims a byte the command does not have
    p = print(TOVK_FAC_FAX, cmd);
    EXPECT_EQ(p.truncated, 1);
    EXPECT_NE(p.text.find("TRUNC"), std::string::npos);
}

// ---- Names ----------------------------------------------------------------

struct NameCase {
    uint32_t facility;
    uint32_t verb;   // SET: the number is a tag id
    // A specifier for verbs other than SET.
    uint32_t number;
    const char *expected;
};
class PpNames : public ::testing::TestWithParam<NameCase> {};

// Looks for number and name together, in the printer's own hex form: 1283 becomes "(503)
// RECORD_SOUNDTERMINATE ". The space at the end keeps a longer name that merely starts the same
// from passing.
TEST_P(PpNames, ByFacilityThenCommon)
{
    const NameCase c = GetParam();
    // SET has no specifier, so its number travels as a tag with a one-byte value; for other verbs
    // it is the specifier.
    const Bytes cmd = c.verb == TOVK_VERB_SET ? command(c.verb, -1, tag(c.number, 0x00, {1}))
                                              : command(c.verb, static_cast<int>(c.number));
    const std::string text = print(c.facility, cmd).text;
    char want[96];
    std::snprintf(want, sizeof(want), "(%02X) %s ", c.number, c.expected);
    EXPECT_NE(text.find(want), std::string::npos) << text;
}

// Several cases come in pairs that pin where a name applies. Tag 120 is RESULT_CODE under both 8
// and 9, while 104 has a name under 8 only. Event 1283 is known to facility 2 and its neighbour
// 1284 is not.
INSTANTIATE_TEST_SUITE_P(
    Tables, PpNames,
    ::testing::Values(NameCase{8, TOVK_VERB_EVENT, 12, "NETWORK_CONFIG_DONE"},
                      NameCase{8, TOVK_VERB_REQUEST, 13, "NET_QUERY"},
                      NameCase{8, TOVK_VERB_REQUEST, 10, "NETWORK_CONFIG_SET"},
                      NameCase{7, TOVK_VERB_SET, 98, "HOST_CONTEXT"},
                      NameCase{7, TOVK_VERB_SET, 99, "SRTP_RX_KEY_DERIVATION_RATE"},
                      NameCase{8, TOVK_VERB_SET, 104, "UDPINDEX"},
                      NameCase{8, TOVK_VERB_SET, 120, "RESULT_CODE"},
                      NameCase{9, TOVK_VERB_SET, 120, "RESULT_CODE"},
                      NameCase{9, TOVK_VERB_SET, 104, "UNKNOWN_TAG"},
                      NameCase{2, TOVK_VERB_EVENT, 1283, "RECORD_SOUNDTERMINATE"},
                      NameCase{2, TOVK_VERB_EVENT, 1284, "UNKNOWN_EVENT"},
                      NameCase{2, TOVK_VERB_SET, 32, "CONF_PARTY_TYPE"},
                      NameCase{5, TOVK_VERB_START, 1282, "LOAD_PCPM_TABLE"},
                      NameCase{17, TOVK_VERB_SET, 1, "N_CC_USER_REF"},
                      NameCase{2, TOVK_VERB_SET, 1, "UNKNOWN_TAG"},
                      NameCase{13, TOVK_VERB_SET, 50, "UNKNOWN_TAG"},
                      NameCase{6, TOVK_VERB_REQUEST, 127, "GET_CAPABILITIES"},
                      NameCase{19, TOVK_VERB_SET, 6, "PYRN_CHANNEL"},
                      NameCase{19, TOVK_VERB_SET, 7, "PYRN_MODULE"},
                      NameCase{11, TOVK_VERB_REQUEST, 9, "EXT_DEBUG"},
                      NameCase{11, TOVK_VERB_SET, 4, "SESSION_ADDRESS"},
                      NameCase{1, TOVK_VERB_SET, 1282, "BOARD_VIEW"},
                      NameCase{18, TOVK_VERB_START, 2, "STATUS_MONITOR"}));

TEST(PpNamesFacility, UnknownFacilities)
{
    // An unknown facility does not end the line: the verb after it is still looked up, and an
    // unknown verb gets a placeholder of its own.
    EXPECT_EQ(print(4, command(TOVK_VERB_NOTHING, -1)).text, "(04) UNKNOWN_FACIL (00) NOTHING ");
    EXPECT_EQ(print(200, command(12, -1)).text, "(C8) UNKNOWN_FACIL (0C) UNKNOWN_VERB ");
}

// ---- Hostile commands -------------------------------------------------------

TEST(PpHostile, GetOfFiveHundredIdsNeverOverrunsTheLine)
{
    Bytes tags;
    for (uint32_t i = 0; i < 500; ++i)
        tags = cat({tags, tag(0x3000 + i, -1)});
    const Bytes cmd = command(TOVK_VERB_GET, -1, tags);
    for (size_t size : {size_t(TOVK_TRACE_LINE_MAX), size_t(4096), size_t(100), size_t(12), size_t(1)}) {
        Printed p = print(TOVK_FAC_FAX, cmd, 0, size);
        // Only the smaller sizes are required to cut the text. At the full line size the test
        // relies on the bounds checks in print().
        if (size < 16384) {
            EXPECT_EQ(p.truncated, 1) << size;
            // The mark is expected only where the line has room for it; a line of size 1 holds
            // nothing but the closing NUL.
            if (size > sizeof(TOVK_PP_CUT_MARK)) {
                EXPECT_NE(p.text.find(TOVK_PP_CUT_MARK), std::string::npos) << size;
            }
        }
    }
}

TEST(PpHostile, DeepNestingStopsWithTrunc)
{
    Bytes t = tag(5, 0x00, {1});
    // Wraps from the inside out: each pass makes the tag so far the list value of a new one,
    // giving 300 lists around one byte.
    for (int i = 0; i < 300; ++i)
        t = tag(10, 0x03, t);
    Bytes cmd = command(TOVK_VERB_SET, -1, t);
    // The command's length field holds 16 bits; keep it honest.
    ASSERT_LT(cmd.size(), 0x7FFFu);
    Printed p = print(TOVK_FAC_ADMIN, cmd, 0, 2048);
    EXPECT_EQ(p.truncated, 1);
    EXPECT_NE(p.text.find("TRUNC"), std::string::npos);
}

TEST(PpHostile, RandomBytesNeverCrash)
{
    // A fixed seed gives the same commands on each run, so a failing round can be repeated.
    std::mt19937 rng(4711);
    for (int round = 0; round < 3000; ++round) {
        // 3 to 82 bytes; three is the least that holds the length and a verb.
        Bytes cmd(3 + rng() % 80);
        for (auto &b : cmd)
            b = static_cast<unsigned char>(rng());
        // The length is kept true, at most 80 and so within one byte, which leaves the randomness
        // to the bytes behind the verb.
        cmd[0] = static_cast<unsigned char>(cmd.size() - 2);
        cmd[1] = 0;
        // Verbs 0 to 11; 12 is already unknown to the printer.
        cmd[2] = static_cast<unsigned char>(rng() % 12);
        // From nothing up to the whole command, inclusive, so the printer often gets fewer bytes
        // than the length announces. At 0 the vector below is empty and its data() may be null.
        const uint32_t avail = static_cast<uint32_t>(rng() % (cmd.size() + 1));
        std::vector<unsigned char> exact(cmd.begin(), cmd.begin() + avail);  // nothing readable past avail
        std::vector<char> out(300, '#');
        int trunc = 0;
        _tovk_print_cmd_info(out.data(), 256, rng() % 130, exact.data(), static_cast<uint32_t>(cmd.size()), avail, 1,
                             1, 1, &trunc);
        for (size_t i = 256; i < out.size(); ++i)
            ASSERT_EQ(out[i], '#');
    }
}

// ---- Reloading names from header files ---------------------------------------

class PpReload : public ::testing::Test {
protected:
    // The name tables are globals that TovkDebugInitData rewrites, so each test saves them here
    // and TearDown puts them back for the tests that follow.
    void SetUp() override
    {
        std::memcpy(saved_, facility_list, sizeof(saved_));
        saved_com_ = com_fac;
        saved_num_ = num_facilities;
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/pyrn_pp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::memcpy(facility_list, saved_, sizeof(saved_));
        com_fac = saved_com_;
        num_facilities = saved_num_;
        for (const std::string &f : files_)
            unlink(f.c_str());
        // rmdir removes only an empty folder, so the files have to be unlinked first.
        rmdir(dir_.c_str());
    }
    void write(const char *name, const char *text)
    {
        const std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
        // Recorded only once the file exists, so TearDown unlinks just what was made.
        files_.push_back(path);
    }
    std::string dir_;
    std::vector<std::string> files_;
    tovk_fac_names saved_[TOVK_NUM_FACILITY_SLOTS];
    tovk_fac_names saved_com_;
    int saved_num_ = 0;
};

TEST_F(PpReload, NamesFromHeaders)
{
    // The facility's prefix and the _PAR ending are dropped: FAX_PAGE_COUNT_PAR becomes
    // PAGE_COUNT. Decimal and hex numbers and a trailing comment all have to be read.
    write("fax.h", "#define TOVK_FACILITY_FAX 9\n#define FAX_PAGE_COUNT_PAR 5 // pages\n"
                   "#define FAX_RESOLUTION_PAR 0x6\n");
    write("xy.H", "#define TOVK_FACILITY_XY 30\n#define XY_SEND_EVENT 2\n");
    // The block comment opens on the facility's own line; facility 12 is expected to stay unnamed
    // below.
    write("ignored.h", "#define TOVK_FACILITY_QQ 12 /* a comment\n#define QQ_ONE_PAR 3\n*/\n");
    write("notes.txt", "#define TOVK_FACILITY_ZZ 13\n");
    TovkDebugInitData(dir_.c_str());
    EXPECT_EQ(print(9, command(TOVK_VERB_SET, -1, cat({tag(5, 0, {1}), tag(6, 0, {2})}))).text,
              "(09) FAX (04) SET \n    (05) PAGE_COUNT [00: Fix Uns Byte Unitless] 01 "
              "\n    (06) RESOLUTION [00: Fix Uns Byte Unitless] 02 ");
    // One more than the highest number named, 30, and not a count of the facilities that have
    // names.
    EXPECT_EQ(num_facilities, 31);
    EXPECT_EQ(print(30, command(TOVK_VERB_EVENT, 2)).text, "(1E) XY (08) EVENT (02) SEND ");
    EXPECT_EQ(print(12, command(TOVK_VERB_NOTHING, -1)).text, "(0C) UNKNOWN_FACIL (00) NOTHING ");
    EXPECT_EQ(print(2, command(TOVK_VERB_NOTHING, -1)).text, "(02) UNKNOWN_FACIL (00) NOTHING ")
        << "cleared facilities that no file names print unknown";
    EXPECT_NE(print(19, command(TOVK_VERB_SET, -1, tag(6, 0, {1}))).text.find("PYRN_CHANNEL"), std::string::npos)
        << "IP_CC keeps its compiled names";
    EXPECT_NE(print(0, command(TOVK_VERB_NOTHING, -1)).text.find("(00) NULL"), std::string::npos);
}

TEST_F(PpReload, CommonFileTakesOnlyCommonNames)
{
    // Tag 120 is looked up under facility 9, so its name must come from the common list.
    // OTHER_X_PAR lacks the COMMON_ prefix, so tag 5 must stay unknown.
    write("Common.h", "#define TOVK_FACILITY_COMMON 0\n#define COMMON_RESULT_CODE_PAR 120\n"
                      "#define COMMON_ERROR_VALUE_PAR 127\n#define OTHER_X_PAR 5\n#define COMMON_BIG_PAR 5000\n");
    TovkDebugInitData(dir_.c_str());
    EXPECT_NE(print(9, command(TOVK_VERB_SET, -1, tag(120, 0, {1}))).text.find("(78) RESULT_CODE"), std::string::npos);
    EXPECT_NE(print(9, command(TOVK_VERB_SET, -1, tag(5, 0, {1}))).text.find("UNKNOWN_TAG"), std::string::npos);
}

TEST(PpCase, StrcasecmpDifference)
{
    EXPECT_EQ(my_strcasecmp("Abc", "aBC"), 0);
    // The result is the difference of the two letters, here 1, and not just a sign.
    EXPECT_EQ(my_strcasecmp("abc", "abd"), 'd' - 'c');
    // The fourth letters differ, but the limit of 3 stops the comparison before them.
    EXPECT_EQ(my_strncasecmp("abcX", "ABCy", 3), 0);
}

}  // namespace
