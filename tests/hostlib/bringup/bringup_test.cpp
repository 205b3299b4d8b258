// Bring-up of a line on the scripted device: configuration lines and files,
// country parameter files, the parameter adjustments, the channel reset with
// its version records, capabilities of facilities that never answer, and
// the header time against the C library's zone offsets.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "config.h"
#include "peer_required.h"
#include "scripted_device.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::config::of;
using pyrn::config::UserConfig;
using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::SentPacket;

// Unit 0 sits at this address. The replies that ResetTest makes up come from the same address with
// 1 as the first argument.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);

::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    // Both pairs are printed, since a plain bool would not show which of status and code was
    // wrong.
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status << ", "
                                         << code << ")";
}

// Every argument record starts zero-filled, so a test sets just the fields it is about, and a
// result read back from `res` or `reset_status` cannot be left-over memory.
args_line_admin admin()
{
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

// A temporary folder of the test's files.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the final name over the six X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/pyrn_bringup_XXXXXX";
        path = mkdtemp(tmpl);
    }
    // The folder is a member of the fixture and so goes after TearDown has run: the line is
    // detached before its files disappear.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Writes the bytes unchanged and returns the full path for use in a configuration line. An
    // existing file of the same name is replaced, which lets CountryFiles reuse c.bin for each
    // case.
    std::string file(const std::string &name, const Bytes &bytes) const
    {
        const std::string p = path + "/" + name;
        FILE *f = std::fopen(p.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    std::string text(const std::string &name, const std::string &s) const
    {
        return file(name, Bytes(s.begin(), s.end()));
    }
};

// A country file: record size, count, then {code, size bytes} records whose
// first bytes say which record they are.
Bytes country_file(uint16_t size, const std::vector<uint16_t> &codes)
{
    // Both header fields are 16 bits wide, low byte first: a size of 202 with one record gives the
    // bytes 202, 0, 1, 0. The record codes below are stored the same way, 0x3910 as 0x10, 0x39.
    Bytes b = {uint8_t(size), uint8_t(size >> 8), uint8_t(codes.size()), uint8_t(codes.size() >> 8)};
    for (size_t i = 0; i < codes.size(); ++i) {
        b.push_back(uint8_t(codes[i]));
        b.push_back(uint8_t(codes[i] >> 8));
        // Record i is filled with 0x40 + i, so a byte the lines below leave alone tells which
        // record was loaded. The size has to be above 157, as those lines write up to that index.
        Bytes rec(size, uint8_t(0x40 + i));
        rec[16] = uint8_t(-30);  // Data_level
        rec[19] = uint8_t(-86);  // Rec_level
        rec[157] = 1;            // fixed_ced: the CED wait stays
        b.insert(b.end(), rec.begin(), rec.end());
    }
    return b;
}

// Gives each test a fresh line on unit 0. The scripted device is one shared instance, so it is
// installed and uninstalled around every test; settings made on it, such as a send hook, have to
// be taken back by the test that made them.
class BringupTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    // Null means not attached. detach() keeps to this, so TearDown also works when SetUp got no
    // line.
    LINE_STRUCT *line = nullptr;
    TempDir dir;

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoard);
        // Unit 5 is only registered here. Tests that need a second line attach it and detach it
        // themselves.
        dev.add_unit(5, addr(0, 7, 2, 0));
        line = attach(0);
        // Throws away what attaching sent, so that a test finds only the packets it caused.
        while (dev.pop_sent()) {
        }
    }
    void TearDown() override
    {
        detach(line);
        dev.uninstall();
    }
    // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed attach
    // is reported and null is still returned. Callers that go on to use the line check it
    // themselves.
    LINE_STRUCT *attach(int unit)
    {
        args_line_admin la = admin();
        la.unit = unit;
        LINE_STRUCT *l = TovkLineAttach(&la);
        EXPECT_NE(l, nullptr);
        return l;
    }
    // Takes the pointer by reference and clears it, so a second call on the same variable does
    // nothing.
    static void detach(LINE_STRUCT *&l)
    {
        if (!l)
            return;
        args_line_admin la = admin();
        TovkSessionDetach(l, &la);
        l = nullptr;
    }
    // Hands one line to the line's configuration (no final call).
    int config_line(LINE_STRUCT *l, const std::string &text, uint32_t no_fonts = 0)
    {
        args_line_admin a = admin();
        // The record borrows the characters of `text`, which stay valid for the whole call because
        // the caller's string outlives it.
        a.config_file_line = text.c_str();
        a.no_fonts = no_fonts;
        return TovkIntLineConfig(l, &a);
    }
    // The final call without board initialisation work.
    int finish(LINE_STRUCT *l)
    {
        // The lines handed over before are put to use by this call: the country tests look at
        // `phone_params` and the country status bits only after it. It also frees the stored font
        // names, so a test that wants to see them has to look first.
        args_line_admin a = admin();
        a.no_init = 2;
        a.skip_teleph = 1;
        return TovkIntLineConfig(l, &a);
    }
};

// ---------------------------------------------------------------------------
// Configuration lines.
// ---------------------------------------------------------------------------

TEST_F(BringupTest, TheConfigurationFileFixture)
{
    args_line_admin a = admin();
    a.config_file_name = BRINGUP_DATA_DIR "/user.cfg";
    a.use_config_lines = 1;  // no final call: the record is looked at as read
    EXPECT_EQ(_tovk_read_config_file(line, &a), 0);
    const UserConfig &c = of(line);
    // The unary + passes gtest a copy in place of a reference to the field, which a packed member
    // or bit-field could not provide. It also widens small integers, so a failure prints a number
    // and not a character.
    EXPECT_EQ(+c.nrings, 3) << "keys are not case-sensitive";
    EXPECT_EQ(+c.max_timeout, 45);
    EXPECT_EQ(+c.country_code, 0x3910u);
    EXPECT_EQ(+c.eff_pt_caps, 0x1Fu);
    EXPECT_EQ(+c.dtmf_thresh, -3);
    EXPECT_EQ(+c.wink, 1);
    EXPECT_EQ(+c.tone, 1) << "pulse";
    EXPECT_STREQ(c.zq_cparm, "country params.bin");
    EXPECT_STREQ(c.id_string, "ACME FAX");
    EXPECT_EQ(+c.did_digits, 9) << "only the line's own unit's channel line applies";
    ASSERT_NE(+c.font_file[31], nullptr);
    EXPECT_STREQ(+c.font_file[31], "big font.fz8") << "a quoted name keeps its blank; index 31 is ignored";
    EXPECT_EQ(+c.debug_control[0].facility, 9u);
    EXPECT_EQ(+c.debug_control[0].tag, 0x2Eu);
    EXPECT_EQ(+c.debug_control[0].value, 1u);
    EXPECT_EQ(+c.afe_valid, 1);
    EXPECT_EQ(+c.afe_config[2], 0x0C);
    EXPECT_EQ(+c.v34_max_bit_rate, 14) << "the lines after the bad ones are read";
    // A bad line is reported through this status bit alone; the return value above is 0 all the
    // same.
    EXPECT_NE(line->Reset_status & TOVK_RS_BAD_CONFIG_LINE, 0u) << "nrings without a value, an unknown key";
    // Without a final call nothing has released the stored names yet, so the test does it.
    _tovk_free_user_config_values(line);
}

TEST_F(BringupTest, ChannelLineAppliesToItsUnitOnly)
{
    LINE_STRUCT *five = attach(5);
    ASSERT_NE(five, nullptr);
    // Both lines get the same text, so any difference between them comes from their unit numbers
    // alone.
    for (LINE_STRUCT *l : {line, five})
        EXPECT_EQ(config_line(l, "channel 5 nrings 2"), 0);
    EXPECT_EQ(+of(five).nrings, 2);
    EXPECT_EQ(+of(line).nrings, 1) << "the default";
    EXPECT_EQ(config_line(five, "channel 5 nrings"), 0) << "a bad channel line is skipped";
    EXPECT_NE(five->Reset_status & TOVK_RS_BAD_CONFIG_LINE, 0u);
    _tovk_free_user_config_values(five);
    detach(five);
    _tovk_free_user_config_values(line);
}

struct BadLine {
    const char *what;
    std::string text;
};

TEST_F(BringupTest, BadLinesAreSkippedWithoutFailing)
{
    // The lengths are chosen to hit one limit at a time. The call_control line has 13 + 256 = 269
    // characters, short enough as a line but one over the limit for its text. The nrings line has
    // 8 + 300 = 308, where blanks alone make it too long, and its 5 must not be stored.
    const std::vector<BadLine> cases = {
        {"no value", "nrings"},
        {"no number", "max_timeout many"},
        {"unknown key", "frobnicate 1"},
        {"text over 255 characters", "call_control " + std::string(256, 'x')},
        {"299 characters and more", "nrings 5" + std::string(300, ' ')},
        {"no free debug-control entry", "debug_control 9 1"},
    };
    // Four accepted lines use up the entries, so the debug_control line among the cases finds none
    // left.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(config_line(line, "debug_control 2 1"), 0);
    for (const BadLine &c : cases) {
        // Cleared for every case, since a bit left by the one before would hide a bad line that
        // went unnoticed.
        line->Reset_status = 0;
        EXPECT_EQ(config_line(line, c.text), 0) << c.what;
        EXPECT_NE(line->Reset_status & TOVK_RS_BAD_CONFIG_LINE, 0u) << c.what;
    }
    EXPECT_STREQ(of(line).call_control, "callctrl.cfg") << "a text that does not fit is not cut";
    EXPECT_EQ(+of(line).nrings, 1);
    // The longest text that fits: 255 characters are stored whole, where 256 were refused above.
    EXPECT_EQ(config_line(line, "call_control " + std::string(255, 'y')), 0);
    EXPECT_EQ(std::strlen(of(line).call_control), 255u);
    _tovk_free_user_config_values(line);
}

TEST_F(BringupTest, LongLineInAFileIsOneBadLineAndTheNextIsRead)
{
    // The middle line has 13 + 400 = 413 characters. If it were read in pieces, the first piece
    // would set did_digits to 8 and the rest would count as further lines; the lines on either
    // side show that reading goes on at the right place.
    const std::string path =
        dir.text("long.cfg", "nrings 6\n" + std::string("did_digits 8 ") + std::string(400, 'z') + "\nmissing_wait 9\n");
    args_line_admin a = admin();
    a.config_file_name = path.c_str();
    a.use_config_lines = 1;
    EXPECT_EQ(_tovk_read_config_file(line, &a), 0);
    EXPECT_EQ(+of(line).nrings, 6);
    EXPECT_EQ(+of(line).did_digits, 4) << "nothing of the long line is taken";
    EXPECT_EQ(+of(line).missing_wait, 9);
    EXPECT_NE(line->Reset_status & TOVK_RS_BAD_CONFIG_LINE, 0u);
    _tovk_free_user_config_values(line);
}

TEST_F(BringupTest, FontFilesAreIgnoredWithNoFonts)
{
    // The same line is given with and without the flag, which shows that no_fonts acts on the call
    // it comes with and does not stick to the line.
    EXPECT_EQ(config_line(line, "font_file a.fz8 3", 1), 0);
    EXPECT_EQ(+of(line).font_file[3], nullptr);
    EXPECT_EQ(config_line(line, "font_file a.fz8 3"), 0);
    ASSERT_NE(+of(line).font_file[3], nullptr);
    EXPECT_STREQ(+of(line).font_file[3], "a.fz8");
    EXPECT_STREQ(+of(line).font_file[31], "ibmpcps.fz8") << "the default font";
    EXPECT_EQ(finish(line), 0);
    EXPECT_EQ(+of(line).font_file[3], nullptr) << "the final call frees the names";
}

// The font names a configuration stores are the application's memory (its
// allocator's): a line detached between its configuration lines and the
// final call gives them back.
std::atomic<int> g_fontNames{0};

// Counts font names only and leaves the work to the default allocator. With counting_free taking
// one off for each release, the counter holds the number of names still allocated.
void *counting_alloc(unsigned long size, int unit, int kind)
{
    if (kind == TOVK_ALLOC_FONT_NAME)
        g_fontNames++;
    return default_alloc_func(size, unit, kind);
}

void counting_free(void *p, int unit, int kind)
{
    if (kind == TOVK_ALLOC_FONT_NAME)
        g_fontNames--;
    default_free_func(p, unit, kind);
}

TEST_F(BringupTest, DetachingMidConfigurationFreesTheFontNames)
{
    // Set before unit 5 is attached and taken back only after its detach, so that both the
    // allocation and the release of its names go through the counters.
    TovkIntMemAllocFuncsSet(counting_alloc, counting_free);
    LINE_STRUCT *five = attach(5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(config_line(five, "font_file a.fz8 3"), 0);
    EXPECT_EQ(config_line(five, "font_file b.fz8 4"), 0);
    EXPECT_EQ(g_fontNames.load(), 3) << "two names and the default font's";
    detach(five);
    TovkIntMemAllocFuncsSet(nullptr, nullptr);
    EXPECT_EQ(g_fontNames.load(), 0);
}

// ---------------------------------------------------------------------------
// Country files and the adjustments.
// ---------------------------------------------------------------------------

struct CountryCase {
    const char *what;
    uint16_t size;
    // Codes in file order. The position matters: the record at position 1 is filled with 0x41.
    std::vector<uint16_t> codes;
    uint32_t bits;        // Reset_status bits expected
    int record;           // the record selected, or -1 for USA
};

TEST_F(BringupTest, CountryFiles)
{
    // The second case needs the right step between records. After 4 header bytes, a 2-byte code
    // and 210 record bytes, the next code is at offset 216; stepping by 202 would look for it at
    // 208 and miss 0x3910.
    const std::vector<CountryCase> cases = {
        {"older record size 201", 201, {0x3910}, TOVK_RS_COUNTRY_FILE, -1},
        {"record size 210: 8 bytes skipped after each record", 210, {0x1234, 0x3910}, 0, 1},
        {"record size 202", 202, {0x3910}, 0, 0},
        {"code not in the file", 202, {0x1234}, TOVK_RS_COUNTRY_CODE, -1},
    };
    for (const CountryCase &c : cases) {
        const std::string path = dir.file("c.bin", country_file(c.size, c.codes));
        line->Reset_status = 0;
        // The digits are taken as hexadecimal: 3910 selects the record whose code is 0x3910.
        ASSERT_EQ(config_line(line, "country_code 3910"), 0);
        ASSERT_EQ(config_line(line, "zq_cparm " + path), 0);
        ASSERT_EQ(finish(line), 0) << c.what;
        // Masked to the two country bits, so other status bits of the final call do not matter
        // here.
        EXPECT_EQ(+line->Reset_status & (TOVK_RS_COUNTRY_FILE | TOVK_RS_COUNTRY_CODE), c.bits) << c.what;
        if (c.record >= 0)
            EXPECT_EQ(+line->phone_params[1], 0x40 + c.record) << c.what;
        else
            EXPECT_EQ(std::memcmp(line->phone_params, pyrn::config::usa_country_record(), 202), 0) << c.what;
    }
    // A short file: the USA record.
    const std::string path = dir.file("short.bin", Bytes{202, 0, 1, 0, 0x10, 0x39, 1, 2, 3});
    line->Reset_status = 0;
    ASSERT_EQ(config_line(line, "country_code 3910"), 0);
    ASSERT_EQ(config_line(line, "zq_cparm " + path), 0);
    ASSERT_EQ(finish(line), 0);
    // The header announces a record of 202 bytes but only three follow the code. This counts as a
    // file error and not as a missing code, although 0x3910 is there.
    EXPECT_NE(line->Reset_status & TOVK_RS_COUNTRY_FILE, 0u);
    EXPECT_EQ(std::memcmp(line->phone_params, pyrn::config::usa_country_record(), 202), 0);
}

TEST_F(BringupTest, LevelOverridesAreClamped)
{
    // No country_code line is given in this test, so the record has to carry the code the line
    // looks for by default, 0x10.
    const std::string path = dir.file("c.bin", country_file(202, {0x10}));
    ASSERT_EQ(config_line(line, "zq_cparm " + path), 0);
    ASSERT_EQ(config_line(line, "xmt_level_override 40"), 0);
    ASSERT_EQ(config_line(line, "rcv_level_override -30"), 0);
    ASSERT_EQ(finish(line), 0);
    // The sum is 10, above the upper limit of 0. The cast gives the byte its sign back; without it
    // a level of -68 would read as 188.
    EXPECT_EQ(static_cast<int8_t>(line->phone_params[16]), 0) << "-30 + 40 is kept at 0";
    // Subtracting the override gives -56, which is above the limit of -68 for this level.
    EXPECT_EQ(static_cast<int8_t>(line->phone_params[19]), -68) << "-86 - (-30) is forced to -68";
}

// ---------------------------------------------------------------------------
// Channel reset and board initialisation.
// ---------------------------------------------------------------------------

Bytes version_list(uint32_t id, uint8_t major, const std::vector<Bytes> &more = {})
{
    // Tag 31 carries the major version, and the tests tell records apart by it. The list id
    // decides where a record goes: 28 to `boot_rom_ver`, 30 to `dsp_ver`.
    std::vector<Bytes> inner = {ScriptedDevice::tag_u8(31, major), ScriptedDevice::tag_u8(32, 2)};
    inner.insert(inner.end(), more.begin(), more.end());
    Bytes body;
    // The body of a list tag is its inner tags end to end, with no count or separator.
    for (const Bytes &t : inner)
        body.insert(body.end(), t.begin(), t.end());
    return ScriptedDevice::tag(id, TOVK_TYPE_LIST, body);
}

class ResetTest : public BringupTest {
protected:
    // The board answers CHANNEL_RESET with the given reports, in order.
    void answer_reset(std::vector<Bytes> reports)
    {
        // These values are captured by copy, because the hook runs during the later reset, when
        // this function has returned.
        const uint32_t s = line->session_handle;
        const m_tovk_addr from = addr(1, 3, 2, 0);
        const m_tovk_addr to = line->src_addr;
        // The replies are queued while the request is being sent, so they are waiting when the
        // reset starts to listen. The hook also captures the fixture, which the shared device
        // outlives, so each test clears it after the reset.
        dev.set_send_hook([this, s, reports, from, to](const SentPacket &p) {
            if (p.bytes.size() > 13 && p.bytes[11 + 2] == TOVK_VERB_REQUEST && p.bytes[11 + 3] == 6)
                for (const Bytes &r : reports)
                    dev.push_receive_to(s, ScriptedDevice::packet(to, from, 0x20, {r}, 1));
        });
    }
};

TEST_F(ResetTest, DspLoadMaskStoresRecords0And39AndIgnoresBit40)
{
    // Bits count from the lowest bit of the first byte. 0x01 in byte 0 is record 0, 0x80 in byte 4
    // is 4 * 8 + 7 = 39, and 0x01 in byte 5 is 40, one past the last record.
    const Bytes mask = ScriptedDevice::tag(212, 0, Bytes{0x01, 0, 0, 0, 0x80, 0x01});
    answer_reset({ScriptedDevice::command(
        8, 8,
        {version_list(28, 7), version_list(30, 9, {mask}),
         ScriptedDevice::tag(29, TOVK_TYPE_LIST,
                             ScriptedDevice::tag(35, TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR),
                                                 Bytes(30, 'd')))})});
    args_line_admin a = admin();
    a.no_init = 0;
    a.use_config_lines = 1;  // no configuration, no board initialisation here
    EXPECT_EQ(TovkIntLineReset(line, &a), 0) << a.res.status << "," << a.res.code;
    dev.set_send_hook(nullptr);
    EXPECT_EQ(+line->boot_rom_ver.major, 7);
    // The count is the highest record number plus one, not the number of bits set: records 0 and
    // 39 give 40.
    EXPECT_EQ(+line->Num_dsp_vers, 40);
    EXPECT_EQ(+line->dsp_ver[0].major, 9);
    EXPECT_EQ(+line->dsp_ver[39].major, 9);
    // Bit 1 of the mask is clear, so the record between the two stays zero.
    EXPECT_EQ(+line->dsp_ver[1].major, 0);
    EXPECT_EQ(std::strlen(line->ctrl_proc_ver.date), 19u) << "a long date is cut to 19 characters and its end";
    EXPECT_EQ(+line->line_state, 0);
}

TEST_F(ResetTest, ContinuationWaitsForTheNextReportAndAResultCodeFails)
{
    // Tag 117 in the first report announces another one, so the reset may not finish on it. The
    // second brings a result code of 4 in tag 120, which has to come back as the code of the
    // error.
    answer_reset({ScriptedDevice::command(8, 8, {version_list(28, 1), ScriptedDevice::tag_u8(117, 1)}),
                  ScriptedDevice::command(8, 8, {ScriptedDevice::tag_u16(120, 4)})});
    args_line_admin a = admin();
    a.use_config_lines = 1;
    EXPECT_EQ(TovkIntLineReset(line, &a), -1);
    dev.set_send_hook(nullptr);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, 4));
    EXPECT_NE(a.reset_status & TOVK_RS_RESET_RESULT, 0u);
    // What the first report delivered is kept even though the reset fails on the second.
    EXPECT_EQ(+line->boot_rom_ver.major, 1);
}

// Post-dial digits call control kept for a call that never proceeded go
// with the reset, as with a detach (the leak checker of the sanitizer tree
// sees them otherwise).
TEST_F(ResetTest, PostDialDigitsOfACallThatNeverProceededAreFreed)
{
    // The working state is packed: the pointer is read and written by value.
    char *digits = static_cast<char *>(std::malloc(8));
    ASSERT_NE(digits, nullptr);
    std::strcpy(digits, "4711");
    // The working state owns the block from here on. It comes from malloc so that it can be
    // released with free.
    tovk_cc_ws_of(line)->post_dial = digits;
    args_line_admin a = admin();
    a.no_init = 1;
    (void)TovkIntLineReset(line, &a);
    // A cleared pointer also keeps the detach in TearDown from releasing the block a second time.
    char *const left = tovk_cc_ws_of(line)->post_dial;
    EXPECT_EQ(left, nullptr);
}

TEST_F(ResetTest, SilentChannelResetTimesOut)
{
    args_line_admin a = admin();
    a.use_config_lines = 1;
    const uint32_t t0 = dev.now_ms();
    EXPECT_EQ(TovkIntLineReset(line, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_TIMEOUT, 0));
    EXPECT_NE(a.reset_status & TOVK_RS_RESET_TIMEOUT, 0u);
    // Time is read from the scripted device and not from the system, so the wait can be compared
    // exactly and needs no tolerance.
    EXPECT_EQ(dev.now_ms() - t0, 10000u);
}

TEST_F(ResetTest, FacilitiesWithoutCapabilitiesInOneSecondGetTheDefaults)
{
    // An empty report is enough for the reset to succeed. It brings no version records and no
    // capabilities.
    answer_reset({ScriptedDevice::command(8, 8, {})});
    args_line_admin a = admin();
    a.skip_teleph = 1;
    EXPECT_EQ(TovkIntLineReset(line, &a), 0) << a.res.status << "," << a.res.code;
    dev.set_send_hook(nullptr);
    // use_config_lines stays 0 in this test, so the reset goes on to configuration and
    // initialisation, where capabilities are asked for.
    for (int bit : {14, 15, 16, 18, 19, 20, 21, 22, 23, 25, 30})
        EXPECT_TRUE(TovkLineCapCheck(line, bit)) << "fax default " << bit;
    for (int bit : {43, 44, 48, 49, 50, 51, 84})
        EXPECT_TRUE(TovkLineCapCheck(line, bit)) << "speech default " << bit;
    // 17 lies between default bits that are set, which shows that the defaults are single bits and
    // not a whole range.
    EXPECT_FALSE(TovkLineCapCheck(line, 17));
    EXPECT_FALSE(TovkLineCapCheck(line, 91)) << "no hardware module";
    EXPECT_NE(dev.sent_count(), 0u) << "the variables went to the board";
}

// ---------------------------------------------------------------------------
// Header time.
// ---------------------------------------------------------------------------

time_t g_now;
// Keeps the contract of time(): the value is returned and also stored when a pointer is given.
time_t fixed_clock(time_t *t)
{
    if (t)
        *t = g_now;
    return g_now;
}

// The LOCAL_TZ_OFFSET variable the line sent last, in milliseconds.
bool sent_tz_offset(ScriptedDevice &dev, int32_t *ms, Bytes *time_set)
{
    // Empties the queue of sent packets. A later match overwrites an earlier one, and the next
    // case starts with nothing left over.
    bool found = false;
    while (auto p = dev.pop_sent()) {
        // The parser works on this copy through `pkt_buf`, so the copy has to live as long as `a`
        // is in use.
        Bytes b = p->bytes;
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = b.data();
        a.pkt_len = static_cast<uint32_t>(b.size());
        if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
            continue;
        // The order of the conditions matters: `tag_id` is valid only after TovkIntGetTaggedValues
        // has fetched a value. Only the first value of each command is looked at.
        if (a.facility == TOVK_FAC_FAX && a.verb == TOVK_VERB_SET && TovkIntGetTaggedValues(&a) == 1 &&
            a.tag_id == 72) {
            *ms = static_cast<int32_t>(TovkIntParseTaggedValueInt(&a));
            found = true;
        } else if (a.facility == TOVK_FAC_ADMIN && a.verb == TOVK_VERB_REQUEST && a.specifier == 8) {
            *time_set = Bytes(b.begin() + 11, b.end());
        }
    }
    // Tells only whether the offset was sent. A missing clock command leaves `time_set` empty, and
    // the caller's comparison catches that.
    return found;
}

TEST_F(BringupTest, HeaderTimeOffsetFollowsTheZoneAndItsSummerTime)
{
    // Without the zone's file the C library falls back to UTC, and both expected offsets would be
    // wrong.
    PYRN_REQUIRE_PEER(access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0, "the zone Europe/Berlin", "tzdata");
    const char *old = std::getenv("TZ");
    // Copied at once, because setenv may invalidate what getenv returned. Later `old` is only
    // tested for null, to tell an unset TZ from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    // localtime_r need not look at TZ itself, so the change takes effect for certain only through
    // tzset.
    tzset();
    _tovk_header_time_set_clock(fixed_clock);
    struct Case {
        const char *what;
        time_t when;
        int32_t expect_ms;
    };
    // 2026-01-15 12:00 UTC (winter, UTC+1) and 2026-07-15 12:00 UTC (summer, UTC+2).
    for (const Case c : {Case{"winter", 1768478400, 3600000}, Case{"summer", 1784116800, 7200000}}) {
        g_now = c.when;
        struct tm local {};
        localtime_r(&g_now, &local);
        RES r{};
        EXPECT_EQ(_tovk_set_header_time_ex(line, 0, 0, &r), 0) << c.what;
        int32_t ms = 0;
        Bytes time_set;
        ASSERT_TRUE(sent_tz_offset(dev, &ms, &time_set)) << c.what;
        EXPECT_EQ(ms, c.expect_ms) << c.what;
        // tm_gmtoff is in seconds and the variable in milliseconds: 3600 becomes 3600000 in
        // winter.
        EXPECT_EQ(ms, local.tm_gmtoff * 1000) << c.what << ": the C library's offset";
        struct tm utc {};
        gmtime_r(&g_now, &utc);
        // Year and month are sent as people write them, and weekdays run from 1 for Sunday: 15
        // January 2026, a Thursday, gives 2026, 1, 15 and weekday 5. Both moments are noon UTC, so
        // hour, minute and second are fixed.
        const Bytes expect = ScriptedDevice::command(
            10, 8,
            {ScriptedDevice::tag_u16(21, uint16_t(utc.tm_year + 1900)), ScriptedDevice::tag_u8(22, uint8_t(utc.tm_mon + 1)),
             ScriptedDevice::tag_u8(23, uint8_t(utc.tm_mday)), ScriptedDevice::tag_u8(24, 12),
             ScriptedDevice::tag_u8(25, 0), ScriptedDevice::tag_u8(26, 0),
             ScriptedDevice::tag_u8(27, uint8_t(utc.tm_wday + 1))});
        EXPECT_EQ(time_set, expect) << c.what << ": the board's clock in UTC";
    }
    // Clock and zone belong to the whole process, so both are put back for the tests that follow.
    _tovk_header_time_set_clock(nullptr);
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    tzset();
}

}  // namespace
