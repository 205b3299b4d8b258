// Fax parameters and session set-up on a line attached to the scripted fax
// board: the commands, tags and wire types the operations put on the line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "scripted_device.h"
#include "scripted_fax_board.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::FaxCommand;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::ScriptedFaxBoard;

// SetUp uses this address twice, for the unit it registers with the device and for the scripted
// board. The two must agree, or the board would not stand for the unit the line is attached to.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);

// One command the board should have received. Tags are compared by position, so their order
// matters, and values go through as_int. Wire types are not part of it, so tests that care about
// them check the type separately.
struct Expect {
    uint32_t verb, specifier;
    std::vector<std::pair<uint32_t, int64_t>> tags;  // id, value
};

// Every test gets a freshly attached line in state 2 with a baseline of capabilities, and a
// scripted board that records the commands sent. Tests call an operation, then take() what the
// board got. The parametrised fixtures below derive from this one, so the same set-up runs again
// for each case.
class FaxLine : public ::testing::Test {
protected:
    // A shared instance that outlives the test, which is why install and add_unit in SetUp are
    // undone by uninstall in TearDown.
    ScriptedDevice &dev = ScriptedDevice::instance();
    // Stays null if the attach fails; TearDown relies on that to skip the detach.
    LINE_STRUCT *line = nullptr;
    // Built with the device and the line, so it has to be destroyed before the line is detached.
    std::unique_ptr<ScriptedFaxBoard> board;

    void SetUp() override
    {
        // The session's header time SETs the local zone's offset: a fixed
        // zone one hour east of UTC, without summer time.
        const char *tz = std::getenv("TZ");
        // Copied into a string because the pointer from getenv may no longer be valid after the
        // setenv below.
        saved_tz = tz ? std::string(tz) : std::string();
        // An unset TZ and an empty one both give an empty saved_tz; this flag tells them apart
        // when TearDown restores the environment.
        had_tz = tz != nullptr;
        // POSIX counts the offset westward, so -1 means one hour ahead of UTC. That gives 1 * 3600
        // * 1000 = 3600000 ms, the value of kTzOffsetMs.
        setenv("TZ", "<+01>-1", 1);
        tzset();
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        line = TovkSessionAttach(&la);
        // A fatal failure here makes gtest skip the test body but still run TearDown.
        ASSERT_NE(line, nullptr);
        // Drops whatever the attach itself sent, so the commands a test sees begin with its own
        // first operation.
        while (dev.pop_sent()) {
        }
        board = std::make_unique<ScriptedFaxBoard>(dev, line, kBoard);
        // The session tests start from state 2. With state 0 a begin is refused as not connected,
        // as the refusal cases further down show.
        line->line_state = 2;
        // The baseline that lets ordinary sessions through. Tests for a missing capability switch
        // one of these off; JPEG pages and transcoding are left out, and tests that need them
        // switch them on.
        for (int cap : {CAP_FAX_XMIT, CAP_FAX_MR_FMT, CAP_FAX_MMR_FMT, CAP_SUBPWDSEP, CAP_FAX_2x4_3x3_4x4,
                        CAP_FAX_OTHER_RES_COMBOS, CAP_FAX_T30_HOLDUP, CAP_FAX_OVERLAY})
            cap_on(cap);
        // Levels are signed but are kept in unsigned bytes, so -10 is stored as 246 and -70 as
        // 186. The expected values in the level tests are computed from these two.
        line->phone_params[TOVK_PHONE_DATA_LEVEL] = static_cast<uint8_t>(-10);
        line->phone_params[TOVK_PHONE_REC_LEVEL] = static_cast<uint8_t>(-70);
        // The line's own limit: a caller asking for 255 gets 5 sent, unless the test stores
        // another maximum first.
        line->phone_params[TOVK_PHONE_MAX_BITRATE] = 5;
        line->phone_params[TOVK_PHONE_SCAN_TIME] = 0;
    }
    void TearDown() override
    {
        // Some tests change the compiled version to pose as an older or newer application. It has
        // to be current again before the detach below, which passes a structure of the current
        // layout.
        _tovk_api_ver_compiled = ZQ_API_VERSION;
        // The board was given the line pointer, so it goes before the line does.
        board.reset();
        if (line) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
        _tovk_api_ver_compiled = ZQ_API_VERSION;
        // A TZ that was not set before is removed again, not left as an empty string.
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_tz;
    bool had_tz = false;
    // The header time's SET of the zone's offset in ms.
    static constexpr int64_t kTzOffsetMs = 3600000;
    // The commands without the header time's SET, which must be among them once.
    static std::vector<FaxCommand> without_header_time(const std::vector<FaxCommand> &cmds)
    {
        // Only a SET with the offset as its single tag is dropped; the remaining commands keep
        // their order, so callers can index them as if the offset had not been sent.
        std::vector<FaxCommand> out;
        int seen = 0;
        for (const FaxCommand &c : cmds) {
            if (c.verb == TOVK_VERB_SET && c.tags.size() == 1 && c.tags[0].id == FAXTAG_LOCAL_TZ_OFFSET) {
                EXPECT_EQ(c.tags[0].as_int(), kTzOffsetMs);
                ++seen;
                continue;
            }
            out.push_back(c);
        }
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void
        // and this one returns the list.
        EXPECT_EQ(seen, 1) << "the zone's offset is SET once per session start";
        return out;
    }
    // Capability bits are packed eight to a byte, lowest bit first: number 10 is byte 1, bit 2,
    // mask 0x04.
    void cap_on(int cap) { line->capabilities[cap / 8] |= uint8_t(1u << (cap % 8)); }
    // The complement is computed as an int, so the cast cuts it back to the byte before it is
    // applied.
    void cap_off(int cap) { line->capabilities[cap / 8] &= uint8_t(~(1u << (cap % 8))); }

    // The SETs among the commands, as (tag, value).
    static std::vector<std::pair<uint32_t, int64_t>> sets(const std::vector<FaxCommand> &cmds)
    {
        // Flattens the commands: one SET with two tags looks the same here as two SETs with one
        // each. Tests that care about the split use expect_sequence.
        std::vector<std::pair<uint32_t, int64_t>> out;
        for (const FaxCommand &c : cmds)
            if (c.verb == TOVK_VERB_SET)
                for (const auto &t : c.tags)
                    out.push_back({t.id, t.as_int()});
        return out;
    }
    // Compares the whole exchange, so an extra command fails as surely as a missing one. A fatal
    // failure in here leaves only this helper; the calling test carries on after it.
    static void expect_sequence(const std::vector<FaxCommand> &got, const std::vector<Expect> &want)
    {
        // Built before the comparison so that a wrong count shows everything the board received,
        // not just two numbers.
        std::string listing;
        for (const FaxCommand &c : got) {
            listing += "  verb " + std::to_string(c.verb) + " spec " + std::to_string(c.specifier) + ":";
            for (const auto &t : c.tags)
                listing += " " + std::to_string(t.id) + "=" + std::to_string(t.as_int());
            listing += "\n";
        }
        // Must be fatal, since the loop below indexes got by the length of want.
        ASSERT_EQ(got.size(), want.size()) << "the board got:\n" << listing;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].verb, want[i].verb) << "command " << i;
            EXPECT_EQ(got[i].specifier, want[i].specifier) << "command " << i;
            // Fatal for the same reason: the inner loop reads got's tags by the number of wanted
            // ones.
            ASSERT_EQ(got[i].tags.size(), want[i].tags.size()) << "command " << i;
            for (size_t k = 0; k < want[i].tags.size(); ++k) {
                EXPECT_EQ(got[i].tags[k].id, want[i].tags[k].first) << "command " << i << " tag " << k;
                EXPECT_EQ(got[i].tags[k].as_int(), want[i].tags[k].second) << "command " << i << " tag " << k;
            }
        }
    }
};

// ---- T.30 parameters -------------------------------------------------------------

struct RateCase {
    // The caller's request; 255 leaves the choice to the line's maximum, as the case of 255 with 5
    // giving 5 shows.
    uint32_t bit_rate;
    uint8_t line_max;
    int sent;  // -1: refused
};
class FaxBitRate : public FaxLine, public ::testing::WithParamInterface<RateCase> {};

TEST_P(FaxBitRate, CombinedWithTheCountrysMaximum)
{
    const RateCase c = GetParam();
    // Replaces the 5 stored by SetUp, so the result depends on this case's pair alone.
    line->phone_params[TOVK_PHONE_MAX_BITRATE] = c.line_max;
    args_fax_t30_params p{};
    p.bit_rate = c.bit_rate;
    TovkFaxT30Params(line, &p);
    const auto s = sets(board->take());
    // A refused rate must stop the operation before any parameter goes out, not merely drop the
    // rate from the list.
    if (c.sent < 0) {
        EXPECT_EQ(p.res.code, uint32_t(APIERR_BADPARAMETER));
        EXPECT_TRUE(s.empty());
        return;
    }
    ASSERT_FALSE(s.empty());
    // The rate is expected as the very first SET, so the position is checked along with the value.
    EXPECT_EQ(s[0], std::make_pair(uint32_t(FAXTAG_MAX_BIT_RATE), int64_t(c.sent)));
}

// Mostly the smaller value wins: 7 with 5 sends 5, and 3 with 9 sends 3. The exception is the pair
// 1 and 2, which gives 2 whichever side asks for which, so a plain minimum would fail here. 0
// stays 0, 13 is accepted and 14 is refused.
INSTANTIATE_TEST_SUITE_P(Cases, FaxBitRate,
                         ::testing::Values(RateCase{255, 5, 5}, RateCase{1, 2, 2}, RateCase{2, 1, 2},
                                           RateCase{0, 2, 0}, RateCase{7, 5, 5}, RateCase{3, 9, 3},
                                           RateCase{13, 14, 13}, RateCase{14, 5, -1}));

struct ScanCase {
    uint32_t scan_time;
    uint8_t line_scan;
    int sent;
};
class FaxScanTime : public FaxLine, public ::testing::WithParamInterface<ScanCase> {};

// The scan time codes are not in order of speed, so neither a minimum nor a maximum of the numbers
// gives the result. 0 with 4 sends 4, 3 with 1 sends 1, and 3 with 5 sends 0, which is neither of
// the two.
TEST_P(FaxScanTime, TheSlowerOneWins)
{
    const ScanCase c = GetParam();
    line->phone_params[TOVK_PHONE_SCAN_TIME] = c.line_scan;
    args_fax_t30_params p{};
    p.scan_time = c.scan_time;
    // Gives a receive level of -70 - (-2) = -68, the upper end of the accepted range, so the level
    // cannot be what refuses the case.
    p.rcv_level = -2;
    TovkFaxT30Params(line, &p);
    const auto s = sets(board->take());
    if (c.sent < 0) {
        EXPECT_EQ(p.res.code, uint32_t(APIERR_BADPARAMETER));
        return;
    }
    // The scan time is not the first SET, so the list is searched. Without this flag a missing tag
    // would let the loop pass unnoticed.
    bool found = false;
    for (const auto &t : s)
        if (t.first == FAXTAG_MIN_SCAN_TIME) {
            found = true;
            EXPECT_EQ(t.second, c.sent);
        }
    EXPECT_TRUE(found);
}

// 7 is the highest code accepted here; 8 is refused even though the line's own value is 0.
INSTANTIATE_TEST_SUITE_P(Cases, FaxScanTime,
                         ::testing::Values(ScanCase{0, 4, 4}, ScanCase{3, 1, 1}, ScanCase{4, 7, 4},
                                           ScanCase{7, 7, 7}, ScanCase{3, 5, 0}, ScanCase{8, 0, -1}));

// Runs the same parameters with modulation 5 and 6. The IAF rate is filled in both times, but it
// may be sent only for 6, and then directly after the modulation.
TEST_F(FaxLine, T30ParametersInOrderWithIafRateOnlyForModulation6)
{
    for (uint32_t mod : {5u, 6u}) {
        args_fax_t30_params p{};
        p.bit_rate = 255;
        p.modulation_type = mod;
        p.iaf_bit_rate = 33600;
        p.line_compression = 3;
        p.xmt_level = -5;
        p.rcv_level = 10;  // -70 - 10 = -80
        TovkFaxT30Params(line, &p);
        EXPECT_EQ(p.res.status, 0u);
        std::vector<std::pair<uint32_t, int64_t>> want = {{FAXTAG_MAX_BIT_RATE, 5}, {FAXTAG_MODULATION_TYPE, mod}};
        if (mod == 6)
            want.push_back({FAXTAG_IAF_MAX_BIT_RATE, 33600});
        // The compression goes out under another number than the caller's: 3 becomes 5. Levels are
        // sent as five times the sum or difference: (-10 - 5) * 5 = -75 for data and (-70 - 10) *
        // 5 = -400 for receive.
        want.insert(want.end(), {{FAXTAG_MIN_SCAN_TIME, 0},
                                 {FAXTAG_LINE_COMPRESSION, 5},
                                 {FAXTAG_DATA_LEVEL, -75},
                                 {FAXTAG_RECEIVE_LEVEL, -400}});
        const auto cmds = board->take();
        EXPECT_EQ(sets(cmds), want) << "modulation " << mod;
        // The receive level is the last SET. A value such as -400 needs the signed 16-bit type;
        // one byte could not hold it.
        EXPECT_EQ(cmds.back().tags[0].type, uint32_t(FAXTYPE_S16_CBM));
    }
}

struct LevelCase {
    // xmt is added to the line's data level, while rcv is subtracted from its receive level. The
    // accepted results are 0 down to -50 for data and -68 down to -88 for receive.
    int8_t data_level, xmt, rec_level, rcv;
    bool ok;
};
class FaxLevels : public FaxLine, public ::testing::WithParamInterface<LevelCase> {};

// The inputs are 8-bit, but the sums have to be formed in a wider type. In 8 bits, -128 + -128
// would wrap to 0 and pass as a legal data level.
TEST_P(FaxLevels, BoundsComputedWithoutWrapping)
{
    const LevelCase c = GetParam();
    line->phone_params[TOVK_PHONE_DATA_LEVEL] = static_cast<uint8_t>(c.data_level);
    line->phone_params[TOVK_PHONE_REC_LEVEL] = static_cast<uint8_t>(c.rec_level);
    args_fax_t30_params p{};
    p.xmt_level = c.xmt;
    p.rcv_level = c.rcv;
    TovkFaxT30Params(line, &p);
    EXPECT_EQ(p.res.status == 0, c.ok) << int(c.data_level) << "+" << int(c.xmt) << ", " << int(c.rec_level)
                                       << "-" << int(c.rcv);
    if (!c.ok) {
        EXPECT_EQ(p.res.code, uint32_t(APIERR_BADPARAMETER));
    }
}

// The accepted cases touch the ends of both ranges; the refused ones lie one step outside, at -51,
// -67 and -89. In those only one of the two levels is wrong, so a failure points to its bound. The
// last two have sums far from their operands.
INSTANTIATE_TEST_SUITE_P(Cases, FaxLevels,
                         ::testing::Values(LevelCase{-10, 10, -70, 0, true},      // 0 and -70
                                           LevelCase{-10, 10, -70, -2, true},     // 0 and -68
                                           LevelCase{-10, -40, -70, 18, true},    // -50 and -88
                                           LevelCase{-10, -41, -70, 0, false},    // -51
                                           LevelCase{-10, 0, -70, -3, false},     // -67
                                           LevelCase{-10, 0, -70, 19, false},     // -89
                                           LevelCase{-128, -128, -70, 0, false},  // -256 is no 0
                                           LevelCase{-10, 0, 127, 127, false}));  // 0 is no -68

// Both values succeed without sending the tag, so the board keeps whatever compression it has. The
// caller's 5 is not the 5 on the wire, which is what a caller's 3 is sent as.
TEST_F(FaxLine, NoCompressionSentFor0And5)
{
    for (uint32_t comp : {0u, 5u}) {
        args_fax_t30_params p{};
        p.line_compression = comp;
        p.rcv_level = -2;
        TovkFaxT30Params(line, &p);
        EXPECT_EQ(p.res.status, 0u);
        for (const auto &t : sets(board->take()))
            EXPECT_NE(t.first, uint32_t(FAXTAG_LINE_COMPRESSION));
    }
}

// ---- Formats, identification, frames --------------------------------------------

struct FormatCase {
    uint32_t code;
    // The side matters for some codes only: 8 is a bad parameter for side 90, but for side 99 it
    // gets as far as the capability check.
    int side;
    // Switched off before the call, so the case shows which capability bit guards the code.
    int cap_missing;  // 0: none
    int want;         // -1: refused
    uint32_t err;
};
class FaxFormatMap : public FaxLine, public ::testing::WithParamInterface<FormatCase> {};

// Calls the mapping directly, so nothing goes to the board. A refusal is told by -1 together with
// an error code; res is compared only in that case.
TEST_P(FaxFormatMap, ByCodeSideAndCapability)
{
    const FormatCase c = GetParam();
    if (c.cap_missing)
        cap_off(c.cap_missing);
    RES res{0, 0};
    EXPECT_EQ(_tovk_fax_format_map(line, c.code, &res, c.side), c.want) << c.code;
    if (c.want < 0) {
        EXPECT_EQ(res.code, c.err);
    }
}

// Code 5 maps to 17 and needs the MR capability; without it the answer is a capability error.
// Codes such as 12, 20 and 242 are bad parameters whatever the board can do. A change that checks
// capabilities before the code and side would swap these two errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaxFormatMap,
    ::testing::Values(FormatCase{0, 99, 0, 0, 0}, FormatCase{1, 99, 0, 16, 0}, FormatCase{3, 90, 0, 24, 0},
                      FormatCase{5, 99, 0, 17, 0}, FormatCase{5, 99, CAP_FAX_MR_FMT, -1, APIERR_BOARDCAPABILITY},
                      FormatCase{8, 90, 0, -1, APIERR_BADPARAMETER},
                      FormatCase{8, 99, 0, -1, APIERR_BOARDCAPABILITY},  // no ASCII capability
                      FormatCase{9, 99, 0, -1, APIERR_BOARDCAPABILITY}, FormatCase{12, 99, 0, -1, APIERR_BADPARAMETER},
                      FormatCase{18, 90, 0, 10, 0}, FormatCase{19, 99, CAP_FAX_MMR_FMT, -1, APIERR_BOARDCAPABILITY},
                      FormatCase{20, 99, 0, -1, APIERR_BADPARAMETER},
                      FormatCase{241, 99, 0, -1, APIERR_BOARDCAPABILITY}, FormatCase{242, 99, 0, -1, APIERR_BADPARAMETER}));

// T.30 sends the identification from its last character on, in a field of 20. Three characters
// therefore become "321" and 17 spaces.
TEST_F(FaxLine, LocalIdIsSentLastCharacterFirstAndPadded)
{
    args_fax a{};
    a.local_id = "123";
    EXPECT_EQ(TovkFaxSetLocalId(line, &a), 0);
    const auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_EQ(cmds[0].tags.size(), 1u);
    EXPECT_EQ(cmds[0].tags[0].id, uint32_t(FAXTAG_LOCAL_ID));
    EXPECT_EQ(cmds[0].tags[0].type, uint32_t(FAXTYPE_TEXT));
    EXPECT_EQ(std::string(cmds[0].tags[0].value.begin(), cmds[0].tags[0].value.end()), "321" + std::string(17, ' '));

    // Clearing the arguments also clears the result, so the error checked below cannot be left
    // over from the earlier call.
    a = {};
    EXPECT_EQ(TovkFaxSetLocalId(line, &a), -1) << "null local_id";
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
    // With the fixed identification set for the line, even a valid local_id is refused, and with a
    // capability error instead of a parameter error.
    line->phone_params[TOVK_PHONE_FIXED_ID] = 1;
    a.local_id = "1";
    EXPECT_EQ(TovkFaxSetLocalId(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BOARDCAPABILITY));
    // One take covers both refusals above: neither sent anything.
    EXPECT_TRUE(board->take().empty());
}

TEST_F(FaxLine, NsfNeedsItsBufferAndFitsTheCommand)
{
    // As large as the biggest size tried below, so that even the oversized case names memory that
    // really exists.
    unsigned char data[1500];
    std::memset(data, 0xAB, sizeof(data));
    args_fax a{};
    a.nsf_or_nss = 2;
    a.buf = data;
    a.size = 10;
    TovkFaxSetNSF(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_REQUEST));
    EXPECT_EQ(cmds[0].specifier, uint32_t(FAXREQ_SETNSFNSS));
    // The caller's choice 2 is translated into the selector 34 on the wire.
    EXPECT_EQ(cmds[0].find(FAXTAG_FSK_SELECTOR)->as_int(), 34);
    EXPECT_EQ(cmds[0].find(FAXTAG_FSK_DATA)->value, Bytes(10, 0xAB));

    struct Bad {
        int sel;
        void *buf;
        uint32_t size;
    };
    // One reason per case: no buffer for a size of 5, a selector outside the accepted ones, and
    // data too long for the command.
    for (const Bad b : {Bad{1, nullptr, 5}, Bad{3, data, 5}, Bad{1, data, 1500}}) {
        a = {};
        a.nsf_or_nss = b.sel;
        a.buf = b.buf;
        a.size = b.size;
        TovkFaxSetNSF(line, &a);
        EXPECT_EQ(a.res.status, 2u) << b.sel << "," << b.size;
        EXPECT_TRUE(board->take().empty()) << "nothing sent";
    }
}

TEST_F(FaxLine, SubPwdSepAndHeader)
{
    args_fax a{};
    a.selector = 194;
    // buf is not a pointer to const, hence the cast. It points at a string literal, so nothing may
    // write through it.
    a.buf = const_cast<char *>("5551234");
    TovkFaxSetSubPwdSep(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].specifier, uint32_t(FAXREQ_SETSUBPWDSEP));
    const Bytes &v = cmds[0].find(FAXTAG_FSK_DATA)->value;
    // The digits are reversed and padded like the local identification: 7 characters and 13 spaces
    // make 20.
    EXPECT_EQ(std::string(v.begin(), v.end()), "4321555" + std::string(13, ' '));
    // 195 comes with valid text, so the selector is what is refused; 161 comes without a buffer,
    // so there the null pointer is.
    for (int sel : {195, 161}) {
        a = {};
        a.selector = sel;
        a.buf = sel == 195 ? const_cast<char *>("1") : nullptr;
        TovkFaxSetSubPwdSep(line, &a);
        EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER)) << sel;
    }
    a = {};
    a.placement = 1;
    a.insert_mode = 2;
    a.label = "Page %p";
    TovkFaxHeader(line, &a);
    cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].specifier, uint32_t(FAXREQ_HEADER));
    // The text goes out as given, with %p not replaced on the host. The terminating NUL is part of
    // the value, so 7 characters make 8 bytes.
    const Bytes &s = cmds[0].find(FAXTAG_HEADER_STRING)->value;
    EXPECT_EQ(s, Bytes({'P', 'a', 'g', 'e', ' ', '%', 'p', 0})) << "with its NUL";
    a = {};
    TovkFaxHeader(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER)) << "null label";
    EXPECT_TRUE(board->take().empty());
}

// One operation works in two directions: a value other than zero is sent to the board, while zero
// reads the figures kept in the line and sends nothing.
TEST_F(FaxLine, T4TimerIsSetWithPriorityAndReadBack)
{
    args_fax a{};
    a.t4TimerValue = 3100;
    TovkFaxT4TimerParams(line, &a);
    auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(cmds[0].prio);
    EXPECT_EQ(cmds[0].tags[0].id, uint32_t(FAXTAG_T4_TIMER_ADAPT));
    EXPECT_EQ(cmds[0].tags[0].as_int(), 3100);
    // Element 0 is returned as the timer value and element 3 as the time-out. The different
    // numbers 1 and 4 would reveal a mix-up of the two.
    line->t4_adapt_info[0] = 1;
    line->t4_adapt_info[3] = 4;
    a = {};
    TovkFaxT4TimerParams(line, &a);
    EXPECT_EQ(a.t4TimerValue, 1u);
    EXPECT_EQ(a.t4Timeout, 4u);
    EXPECT_TRUE(board->take().empty());
}

// Either sign of asynchronous use is enough for a refusal: an async_lp in the arguments, or a
// depth other than zero on the line.
TEST_F(FaxLine, AsynchronousUseIsRefused)
{
    int dummy = 0;
    args_fax a{};
    a.async_lp = &dummy;
    // A valid identification, so async_lp is the only thing left to refuse.
    a.local_id = "1";
    EXPECT_EQ(TovkFaxSetLocalId(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_ASYNC_LP_ERR));
    line->async_max_depth = 1;
    args_fax_t30_params p{};
    TovkFaxT30Params(line, &p);
    EXPECT_EQ(p.res.code, uint32_t(APIERR_ASYNC_LP_ERR));
    // Put back so that the detach in TearDown does not meet a line marked for asynchronous use.
    line->async_max_depth = 0;
    EXPECT_TRUE(board->take().empty());
}

TEST_F(FaxLine, T35Codes)
{
    EXPECT_EQ(_tovk_get_t35_code(0x0010), 0xB5);
    // The lookup depends on the order of its table here, so sorting or merging its entries could
    // change this result.
    EXPECT_EQ(_tovk_get_t35_code(0x0410), 0x68) << "the first pair wins";
    EXPECT_EQ(_tovk_get_t35_code(0x9670), 0xBF);
    EXPECT_EQ(_tovk_get_t35_code(0x1234), 0xFF);
}

// overlay_page holds the action as well as the number: action 3 stores the number plus one, so 4
// becomes 5, and action 1 stores the complement of the number.
TEST_F(FaxLine, OverlayActions)
{
    args_fax a{};
    a.overlay_number = 4;
    a.action = 3;
    EXPECT_EQ(TovkFaxOverlay(line, &a), 0);
    EXPECT_EQ(line->overlay_page, 5);
    a.action = 2;
    EXPECT_EQ(TovkFaxOverlay(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BOARDCAPABILITY));
    EXPECT_EQ(line->overlay_page, 5) << "nothing changed";
    a = {};
    a.overlay_number = 2;
    a.action = 1;
    // Action 1 also changes the line's state, from 5 back to 2, so it is started from a state that
    // makes the change visible.
    line->line_state = 5;
    EXPECT_EQ(TovkFaxOverlay(line, &a), 0);
    EXPECT_EQ(line->line_state, 2);
    // ~2 is the int -3; the cast reduces it to 253, the value a byte field can hold.
    EXPECT_EQ(line->overlay_page, uint8_t(~2));
}

// ---- Session set-up ---------------------------------------------------------------

TEST_F(FaxLine, ReceiveWithEveryOverrideAndEcmOff)
{
    // Expected in the START as receive format 2; the line's format number and the one on the wire
    // differ.
    line->Cur_rcv_fmt = 16;
    args_fax a{};
    a.override_restrict_res = 1;
    a.restrict_res = 0x21;
    a.override_eff_pt_caps = 1;
    a.eff_pt_caps = 0x103;
    a.override_max_width = 1;
    a.max_width = 2;
    // -1 switches V.34 off, where 0 would leave it alone.
    a.v34_override = -1;
    a.override_line_compression = 1;
    a.line_compression = 4;
    // Switching ECM off sends a second V34_ENABLE of 0 after the ECM one, because V.34 fax cannot
    // run without error correction. That is why the expected list holds that SET twice.
    a.ecm_override = -1;
    EXPECT_EQ(TovkFaxBeginReceive(line, &a), 0) << a.res.status << "," << a.res.code;
    const auto cmds = board->take();
    // The order is part of the check: the receive overrides first, then the zone's offset, then
    // ECM, and the START last. The single restrict_res value goes out under two tags.
    expect_sequence(cmds, {
                              {TOVK_VERB_SET, 0, {{FAXTAG_RESTRICT_RES, 0x21}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_EXTENDED_RESTRICT_RES, 0x21}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_EFF_CAPS, 0x103}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_MAX_WIDTH, 2}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_V34_ENABLE, 0}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_LINE_COMPRESSION, 4}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_LOCAL_TZ_OFFSET, kTzOffsetMs}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_ECM_ENABLE, 0}}},
                              {TOVK_VERB_SET, 0, {{FAXTAG_V34_ENABLE, 0}}},
                              {TOVK_VERB_START,
                               FAXMODE_XMIT_RCV,
                               {{FAXTAG_ORIG_ANS, 1},
                                {FAXTAG_RCV_FORMAT, 2},
                                {FAXTAG_CAN_XMIT, 0},
                                {FAXTAG_CAN_RCV, 1},
                                {FAXTAG_XMIT_PG_RES, 0},
                                {FAXTAG_XMIT_PG_WIDTH, 0},
                                {FAXTAG_EFF_PAGE_TYPE, 0}}},
                          });
    // Types of the nine SETs in the order listed above. The same 0x21 is a byte under the first
    // tag and 32 bits wide under the extended one.
    const uint32_t types[] = {FAXTYPE_U8,     FAXTYPE_U32, FAXTYPE_U32, FAXTYPE_U8,  FAXTYPE_BOOL,
                              FAXTYPE_U8,     FAXTYPE_S32_MS, FAXTYPE_U8, FAXTYPE_BOOL};
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(cmds[i].tags[0].type, types[i]) << "SET " << i;
    const uint32_t start_types[] = {FAXTYPE_U8, FAXTYPE_U8, FAXTYPE_BOOL, FAXTYPE_BOOL, FAXTYPE_U8, FAXTYPE_U8,
                                    FAXTYPE_U32};
    // The START follows the nine SETs, hence index 9; its seven tags are checked in the order in
    // which they were sent.
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(cmds[9].tags[i].type, start_types[i]) << "START tag " << i;
    // This test scripts no rate of its own, and the workspace then holds 9600. A STARTED event
    // that carries a rate replaces it, as a later test shows with 14400.
    EXPECT_EQ(tovk_fax_ws_of(line)->iaf_max_bit_rate, 9600u);
    EXPECT_EQ(line->Disconnect, 0);
}

// Writes the given records to a temporary file and opens that as a packet stream. The object owns
// both the stream and the file, so it has to outlive every operation that was given ips().
class InfopktFile {
public:
    explicit InfopktFile(const std::vector<Bytes> &records)
    {
        char tmpl[] = "/tmp/pyrn_faxdocXXXXXX";
        const int fd = mkstemp(tmpl);
        // Copied only after mkstemp, which replaces the X characters in tmpl with the actual name.
        path_ = tmpl;
        // EXPECT because gtest's fatal assertions cannot be used in a constructor.
        for (const Bytes &r : records)
            EXPECT_EQ(write(fd, r.data(), r.size()), ssize_t(r.size()));
        close(fd);
        args_infopkt a{};
        a.fname = path_.c_str();
        a.fmode = "r";
        // May be null if the open fails; the accessor passes that on, so a test can check for it.
        ips_ = TovkIntInfopktOpen(&a);
    }
    ~InfopktFile()
    {
        args_infopkt a{};
        a.ips = ips_;
        TovkIntInfopktClose(&a);
        // The file is removed after the stream on it has been closed.
        std::remove(path_.c_str());
    }
    InfopktStream *ips() const { return ips_; }
    static Bytes rec(uint16_t type, const Bytes &data)
    {
        // The length counts the 4-byte header too: three bytes of data give 7, and an empty record
        // gives 4.
        const uint16_t len = uint16_t(data.size() + 4);
        Bytes r;
        // Type and length are written low byte first, whatever the byte order of the host.
        for (uint16_t v : {type, len}) {
            r.push_back(uint8_t(v));
            r.push_back(uint8_t(v >> 8));
        }
        for (uint8_t c : data)
            r.push_back(c);
        return r;
    }

private:
    std::string path_;
    InfopktStream *ips_ = nullptr;
};

// The parameters come from the stream and not from the arguments: the records are read in turn,
// turned into commands, and reading stops at the first page data, which is left for the sender.
TEST_F(FaxLine, SendFromAnInformationPacketFile)
{
    // The T.30 bytes give the SETs expected below: rate 255 becomes the line's 5, scan time 4
    // stays 4, and compression 2 is sent as 1. 0xFB is -5 as a signed byte, so the levels are (-10
    // - 5) * 5 = -75 and (-70 - 10) * 5 = -400.
    InfopktFile doc({InfopktFile::rec(DOCUMENT_PARAMETERS, {1, 0, 0}),
                     // bit rate 255, scan 4, -, modulation 2, compression 2, IAF 0, levels -5 and 10
                     InfopktFile::rec(T30_PARAMETERS, {255, 4, 0, 2, 2, 0, 0, 0, 0, 0xFB, 10}),
                     InfopktFile::rec(PAGE_HEADER, {1, 0, 'H', 'i', 0}), InfopktFile::rec(FAX_DATA, {0x55, 0x55})});
    ASSERT_NE(doc.ips(), nullptr);
    args_fax a{};
    a.s_ips = doc.ips();
    TovkFaxBeginSend(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    // The header string is compared as a little-endian number: 'H' is 72 and 'i' is 105, so 105 *
    // 256 + 72 = 26952, and the closing NUL adds nothing. The header request has to come before
    // the START.
    expect_sequence(board->take(), {
                                       {TOVK_VERB_SET, 0, {{FAXTAG_MAX_BIT_RATE, 5}}},
                                       {TOVK_VERB_SET, 0, {{FAXTAG_MODULATION_TYPE, 2}}},
                                       {TOVK_VERB_SET, 0, {{FAXTAG_MIN_SCAN_TIME, 4}}},
                                       {TOVK_VERB_SET, 0, {{FAXTAG_LINE_COMPRESSION, 1}}},
                                       {TOVK_VERB_SET, 0, {{FAXTAG_DATA_LEVEL, -75}}},
                                       {TOVK_VERB_SET, 0, {{FAXTAG_RECEIVE_LEVEL, -400}}},
                                       {TOVK_VERB_REQUEST, FAXREQ_HEADER,
                                        {{FAXTAG_HEADER_TYPE, 1}, {FAXTAG_HEADER_ACTION, 0},
                                         {FAXTAG_HEADER_STRING, 'H' | 'i' << 8}}},
                                       {TOVK_VERB_SET, 0, {{FAXTAG_LOCAL_TZ_OFFSET, kTzOffsetMs}}},
                                       {TOVK_VERB_START,
                                        FAXMODE_XMIT_RCV,
                                        {{FAXTAG_ORIG_ANS, 0},
                                         {FAXTAG_RCV_FORMAT, 0},
                                         {FAXTAG_CAN_XMIT, 1},
                                         {FAXTAG_CAN_RCV, 0},
                                         {FAXTAG_XMIT_PG_RES, 1},
                                         {FAXTAG_XMIT_PG_WIDTH, 0},
                                         {FAXTAG_EFF_PAGE_TYPE, 0}}},
                                   });
    args_infopkt g{};
    g.ips = doc.ips();
    // Reading on from the same stream must give the page data. If the begin had consumed the
    // record, the first page would be lost.
    InfopktRecord *r = TovkIntInfopktGet(&g);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, FAX_DATA) << "the page data was pushed back";
}

TEST_F(FaxLine, StreamNotBeginningWithDocumentParametersIsRefused)
{
    // The record of type 4242 is passed over, so SPACE is the one judged and refused. It is also
    // the record found next in the stream afterwards.
    InfopktFile doc({InfopktFile::rec(4242, {}), InfopktFile::rec(SPACE, {1, 0, 0})});
    args_fax a{};
    a.s_ips = doc.ips();
    TovkFaxBegin(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_FILEFORMAT));
    EXPECT_TRUE(board->take().empty());
    args_infopkt g{};
    g.ips = doc.ips();
    InfopktRecord *r = TovkIntInfopktGet(&g);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, SPACE) << "pushed back before the refusal";
}

TEST_F(FaxLine, HoldupBit0DefersTheSendParameters)
{
    args_fax h{};
    // Bit 0 of the mode postpones the send parameters, so the START goes out before they are
    // known.
    h.holdup_mode = 1;
    // A lambda without captures converts to the plain function pointer the field takes.
    h.func = [](LINE_STRUCT *, void *, int) { return 0; };
    TovkFaxT30Holdup(line, &h);
    ASSERT_EQ(h.res.status, 0u);
    // Since the arguments are not looked at yet, the START has to take its resolution from the
    // line; 3 differs from the 99 given below and so shows the source.
    line->Resolution_file = 3;
    line->Cur_rcv_fmt = 16;
    args_fax a{};
    a.resolution = 99;  // not checked: the parameters come later
    TovkFaxBeginSendRaw(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    const auto cmds = board->take();
    // The START is alone here: the SET of the zone's offset, which other session starts send, is
    // absent as well. That is why without_header_time is not used.
    ASSERT_EQ(cmds.size(), 1u);
    // Cur_rcv_fmt is 16, but a session that only sends names no receive format.
    EXPECT_EQ(cmds[0].find(FAXTAG_RCV_FORMAT)->as_int(), 0);
    EXPECT_EQ(cmds[0].find(FAXTAG_T30_HOLDUP_ENABLE)->as_int(), 1);
    EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_RES)->as_int(), 3) << "the previous session's resolution";
}

TEST_F(FaxLine, SendOnlySessionIgnoresTheReceiveOverridesAndEcmOnIsOneSet)
{
    cap_on(CAP_FAX_JPEG_PAGES);
    args_fax a{};
    a.oa_flag = 42;  // neither side: originating
    a.can_send = 1;
    a.resolution = 1;
    a.eff_page_type = 1;  // JPEG pages need a square resolution: 1 is one
    // can_receive is left at 0, so this override must not produce a SET.
    a.override_max_width = 1;
    a.max_width = 2;
    a.ecm_override = 1;
    TovkFaxBeginRaw(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    const auto cmds = without_header_time(board->take());
    // ECM on takes a single SET, unlike ECM off, which also switches V.34 off. The other command
    // is the START.
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(sets({cmds[0]}), (std::vector<std::pair<uint32_t, int64_t>>{{FAXTAG_ECM_ENABLE, 1}}));
    EXPECT_EQ(cmds[1].find(FAXTAG_ORIG_ANS)->as_int(), 0);
    EXPECT_EQ(cmds[1].find(FAXTAG_EFF_PAGE_TYPE)->as_int(), 1);

    // The other arguments stay as they were, so the resolution alone causes the refusal, and not
    // even the zone's offset is sent.
    a.resolution = 2;  // capable of 2x4, but not square
    TovkFaxBeginRaw(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
    EXPECT_TRUE(board->take().empty());
}

// The page parameters are kept in the line by the first call and travel with the next START. The
// optional tags follow the seven basic ones in a fixed order.
TEST_F(FaxLine, StartCarriesModesForcedResolutionAndPageParameters)
{
    args_fax_page_params pp{};
    pp.top_margin = 3;
    pp.bottom_margin = 4;
    pp.length = 300;
    pp.ascii_pad = 0;
    pp.image_pad = 1;
    pp.image_margin = 1;
    TovkFaxPageParams(line, &pp);
    // Sent as 1 in the START: the line's value is translated, not copied.
    line->Resolution_file_rcv_force = 2;
    args_fax a{};
    a.oa_flag = 90;
    a.can_receive = 1;
    a.xmit_mode = 1;
    a.rcv_mode = 1;
    TovkFaxBeginRaw(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    const auto cmds = without_header_time(board->take());
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].tag_ids(),
              (std::vector<uint32_t>{FAXTAG_ORIG_ANS, FAXTAG_RCV_FORMAT, FAXTAG_CAN_XMIT, FAXTAG_CAN_RCV,
                                     FAXTAG_XMIT_PG_RES, FAXTAG_XMIT_PG_WIDTH, FAXTAG_EFF_PAGE_TYPE, FAXTAG_SEND_MODE,
                                     FAXTAG_RCV_MODE, FAXTAG_RCV_RES_FORCE, FAXTAG_XMIT_PG_TOP_MAR,
                                     FAXTAG_XMIT_PG_BOT_MAR, FAXTAG_XMIT_PG_LEN, FAXTAG_XMIT_PG_PAD,
                                     FAXTAG_XMIT_PG_IMAGE_LIMITS, FAXTAG_XMIT_PG_BREAK}));
    EXPECT_EQ(cmds[0].find(FAXTAG_RCV_RES_FORCE)->as_int(), 1);
    EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_LEN)->as_int(), 300);
    EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_LEN)->type, uint32_t(FAXTYPE_U16));
    // The tag's sense is the reverse of the argument's: ascii_pad 0 is sent as 1.
    EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_PAD)->as_int(), 1) << "no ASCII padding asked";
    // image_pad and image_margin share one tag; with both set, the two bits make 3.
    EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_IMAGE_LIMITS)->as_int(), 3);
    // Cleared by the START, so a later session does not repeat the parameters unless they are set
    // again.
    EXPECT_EQ(line->page_params_set, 0u) << "sent once";
}

TEST_F(FaxLine, BeginWithBothStreamsSendsAndReceives)
{
    // A stream may also begin with a BFT record; it need not be DOCUMENT_PARAMETERS.
    InfopktFile doc({InfopktFile::rec(BFT, {1}), InfopktFile::rec(TEXT_FILE, {'a', 0})});
    // The memory behind the receive stream, declared here so that it lasts until the stream is
    // closed at the end of the test.
    unsigned char mem[8];
    args_infopkt o{};
    o.buf = mem;
    o.buf_size = sizeof(mem);
    InfopktStream *rx = TovkIntInfopktOpenMem(&o);
    args_fax a{};
    a.oa_flag = 99;
    // can_send and can_receive are not set; the presence of each stream decides the direction.
    a.s_ips = doc.ips();
    a.r_ips = rx;
    TovkFaxBegin(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    const auto cmds = without_header_time(board->take());
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].find(FAXTAG_CAN_XMIT)->as_int(), 1);
    EXPECT_EQ(cmds[0].find(FAXTAG_CAN_RCV)->as_int(), 1);
    EXPECT_EQ(line->Cur_bft_file, 1) << "from the BFT record";
    args_infopkt c{};
    c.ips = rx;
    TovkIntInfopktClose(&c);
}

TEST_F(FaxLine, StartedEventIsAwaitedAndItsIafRateKept)
{
    // The scripted answer to the START carries a rate other than the 9600 seen without one, so the
    // value must have come from the event.
    board->on(TOVK_VERB_START, FAXMODE_XMIT_RCV,
              {ScriptedFaxBoard::event(FAXEV_XMIT_RCV_STARTED, {ScriptedDevice::tag_u32(FAXTAG_IAF_MAX_BIT_RATE, 14400)})});
    args_fax a{};
    EXPECT_EQ(TovkFaxBeginReceive(line, &a), 0);
    EXPECT_EQ(tovk_fax_ws_of(line)->iaf_max_bit_rate, 14400u);
    board->take();

    // From here on the board does not answer, so the wait for the STARTED event can only time out.
    board->set_silent(true);
    line->user_config.max_timeout = 0;
    // A marker value: a start that cleared the field too early would leave 0 instead.
    line->Disconnect = 77;
    a = {};
    EXPECT_EQ(TovkFaxBeginReceive(line, &a), -1);
    EXPECT_EQ(a.res.status, 6u) << "no XMIT_RCV_STARTED: time-out";
    EXPECT_EQ(line->Disconnect, 77) << "a failed start leaves the line as it was";
}

struct RefusalCase {
    // Shown in the failure messages, since the numbers of a case do not tell what it is about.
    const char *what;
    // 0 switches nothing off.
    int cap_off;
    int32_t line_state;
    uint32_t resolution;
    uint64_t page_type;
    uint32_t code;
};
// Each case leaves one thing wrong with an otherwise acceptable send, so the error code shows
// which check refused it.
class FaxBeginRefusal : public FaxLine, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FaxBeginRefusal, SendsNothing)
{
    const RefusalCase c = GetParam();
    if (c.cap_off)
        cap_off(c.cap_off);
    line->line_state = c.line_state;
    args_fax a{};
    a.resolution = c.resolution;
    a.eff_page_type = c.page_type;
    // Asks for a SET that would go out before the START. The empty list below thus shows that the
    // checks run before the first command, not only before the START.
    a.ecm_override = 1;
    TovkFaxBeginSendRaw(line, &a);
    EXPECT_EQ(a.res.status, 2u) << c.what;
    EXPECT_EQ(a.res.code, c.code) << c.what;
    EXPECT_TRUE(board->take().empty()) << c.what;
}

// The JPEG case uses resolution 1, which is square, so the missing capability is what refuses it.
// Resolution 11 does not exist, while 3 exists but needs its own capability; hence the different
// errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaxBeginRefusal,
    ::testing::Values(RefusalCase{"no fax capability", CAP_FAX_XMIT, 2, 0, 0, APIERR_BOARDCAPABILITY},
                      RefusalCase{"no JPEG pages", 0, 2, 1, 1, APIERR_BOARDCAPABILITY},
                      RefusalCase{"not connected", 0, 0, 0, 0, APIERR_NOTCONNECTED},
                      RefusalCase{"resolution 11", 0, 2, 11, 0, APIERR_BADPARAMETER},
                      RefusalCase{"resolution 3 without 3x3", CAP_FAX_2x4_3x3_4x4, 2, 3, 0, APIERR_BOARDCAPABILITY}));

TEST_F(FaxLine, OldApplicationSeesTheFigureOfMeritAndANewerOneIsRefused)
{
    // A 6.3 application: its fax result record has 177 bytes.
    std::vector<unsigned char> record(177, 0);
    // The application's shorter record. It must not be written in the current layout, which would
    // run past its 177 bytes.
    line->Fax_result = record.data();
    _tovk_api_ver_compiled = 2906300;
    std::vector<unsigned char> app(785, 0);
    // The buffer has the old layout, so its fields must not be read through args_fax; the checks
    // below go by byte offset.
    TovkFaxBeginRaw(line, reinterpret_cast<args_fax *>(app.data()));
    uint32_t status, ffom;
    std::memcpy(&status, app.data(), 4);
    // Copied with memcpy because offset 57 is not aligned for a 32-bit read.
    std::memcpy(&ffom, record.data() + 57, 4);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(ffom, 7u);
    // During the call the line may point at another record; both pointers have to be back in place
    // when it returns.
    EXPECT_EQ(line->Fax_result, record.data()) << "the line points at the application's record again";
    EXPECT_EQ(line->fax_result_app, nullptr);
    EXPECT_FALSE(board->take().empty());

    // An application built for a later version than the library's is refused before anything is
    // sent. TearDown restores the version.
    _tovk_api_ver_compiled = ZQ_API_VERSION + 100000;
    args_fax a{};
    TovkFaxBeginRaw(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_VERSION));
    EXPECT_TRUE(board->take().empty());
    // The record goes away with the test body, and the detach in TearDown comes after that, so the
    // line must not keep the pointer.
    line->Fax_result = nullptr;
}

// ---- Session control ---------------------------------------------------------------

TEST_F(FaxLine, AbortSendsFinishWithPriorityEvenWithoutASession)
{
    args_fax a{};
    TovkFaxAbort(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    const auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_FINISH));
    // The specifier names what is to be finished; stopping the relay uses the same verb with
    // FAXMODE_TRANSCODE.
    EXPECT_EQ(cmds[0].specifier, uint32_t(FAXMODE_XMIT_RCV));
    EXPECT_TRUE(cmds[0].prio);
    EXPECT_TRUE(cmds[0].tags.empty());
}

TEST_F(FaxLine, RelayStartAndStopWaitForTheirEventsAndTimeOut)
{
    args_fax a{};
    // The capability is not in the baseline, so this first start is refused without a command.
    TovkFaxRelayStart(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BOARDCAPABILITY));
    EXPECT_TRUE(board->take().empty());
    cap_on(CAP_FAX_TRANSCODE);
    a = {};
    TovkFaxRelayStart(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    TovkFaxRelayStop(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    const auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_START));
    EXPECT_EQ(cmds[1].verb, uint32_t(TOVK_VERB_FINISH));
    EXPECT_EQ(cmds[1].specifier, uint32_t(FAXMODE_TRANSCODE));
    board->set_silent(true);
    line->user_config.max_timeout = 0;  // no configured limit: the driver's wait ends it
    a = {};
    TovkFaxRelayStart(line, &a);
    EXPECT_EQ(a.res.status, 6u) << "the board never answers: time-out";
}

struct RemoteCase {
    int32_t state;
    bool trained;
    int32_t disconnect;
    RES want;
    // Whether the line's stored information reached the caller; it does exactly when the call
    // succeeds.
    bool copied;
};
class FaxRemoteInfo : public FaxLine, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(FaxRemoteInfo, ByLineState)
{
    const RemoteCase c = GetParam();
    line->line_state = c.state;
    line->fax_phase = c.trained ? 1 : 0;
    line->Disconnect = c.disconnect;
    std::strcpy(line->Info_res_buf.remote_id, "+1 555");
    // The size doubles as a marker that the data is still waiting: a successful call resets it to
    // 0, a refused one must leave the 9 so that nothing is lost.
    line->Nsf_nss_data_size = 9;
    args_fax a{};
    TovkFaxGetRemoteInfo(line, &a);
    EXPECT_EQ(a.res.status, c.want.status);
    EXPECT_EQ(a.res.code, c.want.code);
    // The arguments start out zeroed, so after a refusal the identification must still be empty.
    EXPECT_EQ(std::string(a.rem_id), c.copied ? "+1 555" : "");
    EXPECT_EQ(line->Nsf_nss_data_size, c.copied ? 0 : 9);
}

// States 4 and 5 deliver the information, 5 being tried with training done. State 6 is refused as
// a bad state, and 0 as not connected.
INSTANTIATE_TEST_SUITE_P(Cases, FaxRemoteInfo,
                         ::testing::Values(RemoteCase{4, false, 0, {0, 0}, true},
                                           RemoteCase{5, true, 0, {0, 0}, true},
                                           RemoteCase{6, false, 0, {2, APIERR_BADSTATE}, false},
                                           RemoteCase{0, false, 11, {2, APIERR_NOTCONNECTED}, false}));

TEST_F(FaxLine, RemoteInfoOfAnOldApplicationInItsLayout)
{
    _tovk_api_ver_compiled = 104800;
    line->line_state = 4;
    std::strcpy(line->Info_res_buf.remote_id, "+49 30");
    std::strcpy(line->Info_res_buf.password, "pw");
    // The buffer is exactly as long as the old structure, so its later fields have to be found at
    // their old offsets.
    std::vector<unsigned char> app(661, 0);  // no optional TIFF fields
    TovkFaxGetRemoteInfo(line, reinterpret_cast<args_fax *>(app.data()));
    // The 53-byte record moves every later field 128 bytes down.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&app[213 - 128])), "+49 30");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&app[511 - 128])), "pw");
    uint32_t status, code;
    std::memcpy(&status, app.data(), 4);
    std::memcpy(&code, app.data() + 4, 4);
    EXPECT_EQ(status, 0u) << code;
}

TEST_F(FaxLine, WaitForTrainingReturnsAtOnceOutsideState4)
{
    // SetUp leaves the line in state 2, so there is nothing to wait for. Both fields are still
    // reset, which is why they start with values other than 0.
    line->Confirm = 3;
    line->Page_complete = 1;
    args_fax a{};
    TovkFaxWaitForTraining(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(line->Confirm, 0);
    EXPECT_EQ(line->Page_complete, 0);
}

TEST_F(FaxLine, PollWithAnUnknownSideBeginsThenFailsAndLeavesNoResultPointer)
{
    unsigned char mem[16] = {};
    args_infopkt o{};
    o.buf = mem;
    o.buf_size = sizeof(mem);
    InfopktStream *ips = TovkIntInfopktOpenMem(&o);
    pyrn::config::of(line).max_pagelist = 30;  // a page report list: the poll's record collects
    args_fax a{};
    // Not a known side. The begin still goes through and sends its START; the poll fails only
    // afterwards, when it has to choose what to do next.
    a.oa_flag = 98;
    a.r_ips = ips;
    TovkFaxPoll(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
    const auto cmds = board->take();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().verb, uint32_t(TOVK_VERB_START)) << "the session was begun";
    // During the poll the line uses the result record inside the caller's arguments. Left in
    // place, the pointer would refer to memory that may be gone once the caller returns.
    EXPECT_EQ(line->Fax_result, nullptr);
    EXPECT_EQ(a.fax_res.ffom, 7u) << "the poll's own record was the session's";

    a = {};
    a.r_ips = ips;
    // Now the begin itself is refused, so this covers the early way out, where the result pointer
    // has to be cleared as well.
    line->line_state = 0;
    TovkFaxPoll(line, &a);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_NOTCONNECTED));
    EXPECT_EQ(line->Fax_result, nullptr);
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
}

}  // namespace
