// RTP notifications and RTCP reports: the parser on compound reports
// (every packet type, SDES padding on a word boundary, BYE without a
// reason) and on hostile lengths; notifications received from the
// scripted voice board, a report in two pieces among them; the enables and
// the reports sent to the board.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtcp_fixtures.h"
#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_rtpevent.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedBoard;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;
namespace fx = pyrn::testing::rtcp;

// Runs the RTCP parser over built reports, first called directly and then behind the notifications
// of a scripted board. A block from block_with() carries the report, at most 1,500 bytes, and a
// position in it; one parser call decodes the packet at that position and moves on, so repeated
// calls walk a compound report until the position is null. The RtpEvents tests share one argument
// block per test and script what the board plays or answers before making the call that needs it.
// Requests going the other way are checked in the commands the board recorded.
std::unique_ptr<args_rtp_event_control> block_with(const Bytes &report)
{
    auto a = std::make_unique<args_rtp_event_control>();
    std::memset(a.get(), 0, sizeof(*a));
    std::memcpy(a->report, report.data(), report.size());
    a->report_len = int32_t(report.size());
    a->report_pos = a->report;
    return a;
}

std::string text(const tovk_rtcp_sdes_item &i) { return std::string(reinterpret_cast<const char *>(i.text), i.length); }

// One block serves the whole walk, and each call overwrites the packet fields, so a packet's
// checks must stand before the next call.
TEST(RtcpParse, ACompoundReportPacketByPacket)
{
    const Bytes report = fx::compound();
    auto a = block_with(report);
    // SR with two report blocks.
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    EXPECT_EQ(a->version, 2);
    EXPECT_EQ(a->rtcp_type, 200);
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->body.sr.ssrc, fx::kSenderSsrc);
    EXPECT_EQ(a->body.sr.ntp_high, 0xE1234567u);
    EXPECT_EQ(a->body.sr.packets, 1000u);
    EXPECT_EQ(a->body.sr.octets, 160000u);
    EXPECT_EQ(a->body.sr.block[0].ssrc, 0x11111111u);
    // The loss word is kept whole: the fraction 0x0A in the top byte, the count 5 in the low 24
    // bits.
    EXPECT_EQ(a->body.sr.block[0].lost, 0x0A000005u);
    EXPECT_EQ(a->body.sr.block[1].ssrc, 0x22222222u);
    EXPECT_EQ(a->body.sr.block[1].jitter, 77u);
    // SDES: the first chunk's items end on a word boundary.
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    EXPECT_EQ(a->rtcp_type, 202);
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->body.sdes[0].ssrc, fx::kSenderSsrc);
    ASSERT_EQ(a->body.sdes[0].items, 1);
    EXPECT_EQ(a->body.sdes[0].item[0].type, 1);
    EXPECT_EQ(text(a->body.sdes[0].item[0]), "ab");
    EXPECT_EQ(a->body.sdes[1].ssrc, 0x33333333u);
    ASSERT_EQ(a->body.sdes[1].items, 2);
    EXPECT_EQ(text(a->body.sdes[1].item[0]), "host@example.org");
    EXPECT_EQ(a->body.sdes[1].item[1].type, 6);
    EXPECT_EQ(text(a->body.sdes[1].item[1]), "pyrn");
    // BYE without a reason.
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    EXPECT_EQ(a->rtcp_type, 203);
    EXPECT_EQ(a->body.bye.ssrc[0], fx::kSenderSsrc);
    EXPECT_EQ(a->body.bye.reason_length, 0);
    // BYE with a reason.
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    EXPECT_EQ(a->body.bye.reason_length, 5);
    EXPECT_EQ(std::string(a->body.bye.reason, 5), "hangs");
    // APP: the name and the data after the SSRC.
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    EXPECT_EQ(a->rtcp_type, 204);
    // Eight is the four-byte name plus app(4)'s four data bytes; the SSRC is not counted.
    ASSERT_EQ(a->body.app.count, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a->body.app.data), 4), "PYRN");
    // RR last.
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    EXPECT_EQ(a->rtcp_type, 201);
    EXPECT_EQ(a->body.rr.block[0].highest_seq, 0x00010203u);
    EXPECT_TRUE(a->report_pos == nullptr);  // packed: compared by value
    // With the position null another call fails with code 18, nothing left, where a malformed
    // packet gives 24.
    EXPECT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), -1);
    EXPECT_EQ(a->res.code, 18u);
}

TEST(RtcpParse, AChunkOfMoreItemsThanKeptCountsOnlyTheKeptOnes)
{
    // One chunk of ten one-letter items, then an RR: a reader looping over
    // the chunk's items stays inside its slots, and the next packet is
    // found after all ten.
    Bytes body;
    fx::be32(body, fx::kSenderSsrc);
    // Types run 1 to 8 and then 1 and 2 again, never 0, which would end the chunk early.
    for (int i = 0; i < 10; ++i)
        body.insert(body.end(), {uint8_t(1 + i % 8), 1, uint8_t('a' + i)});
    body.push_back(0);
    auto a = block_with(fx::cat({fx::packet(1, 202, body), fx::rr(1)}));
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    const tovk_rtcp_sdes_chunk &c = a->body.sdes[0];
    // Asserted before the loop, since items bounds the reads of the slots.
    ASSERT_EQ(c.items, TOVK_RTCP_SDES_ITEMS);
    for (int i = 0; i < c.items; ++i) {
        EXPECT_EQ(c.item[i].type, 1 + i % 8);
        EXPECT_EQ(text(c.item[i]), std::string(1, char('a' + i)));
    }
    ASSERT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), 0);
    EXPECT_EQ(a->rtcp_type, 201);
}

TEST(RtcpParse, HostileLengthsAreRefusedWithoutAPosition)
{
    // Both outcomes return -1 with code 24, and the position tells them apart: null after a length
    // or count that cannot hold, kept when the packet is well formed but of a type not decoded. As
    // an example, sr(1) with a count of 3 would need 100 bytes and has 52.
    struct Case {
        const char *what;
        Bytes report;
        uint32_t code;
        bool position_kept;
    } cases[] = {
        {"a length beyond the report", fx::with_length(fx::sr(0), 20), 24, false},
        {"an SR count beyond its length", fx::with_count(fx::sr(1), 3), 24, false},
        {"an RR count beyond its length", fx::with_count(fx::rr(1), 31), 24, false},
        {"an SDES item running past the packet", fx::sdes_item_past_end(), 24, false},
        {"SDES items without their end", fx::sdes_without_end(), 24, false},
        {"a BYE count beyond its length", fx::with_count(fx::bye(1, ""), 9), 24, false},
        {"a BYE reason beyond the packet", fx::bye_reason_past_end(), 24, false},
        {"an APP without its SSRC", fx::with_length(fx::app(0), 0), 24, false},
        {"fewer than four bytes", {0x80, 0xC8}, 24, false},
        {"an unknown packet type", {0x80, 0xCF, 0x00, 0x00}, 24, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto a = block_with(c.report);
        EXPECT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), -1);
        EXPECT_EQ(a->res.status, 2u);
        EXPECT_EQ(a->res.code, c.code);
        EXPECT_EQ(a->report_pos != nullptr, c.position_kept);
    }
    // A position outside the block's report data is nothing left to parse.
    auto a = block_with(fx::sr(0));
    // The bytes make a plausible SR header, so that the refusal comes from where they lie and not
    // from what they say.
    unsigned char elsewhere[64] = {0x80, 0xC8, 0x00, 0x06};
    // (the address before the report data is made from its number: a
    // pointer below an array is not one of C++'s)
    unsigned char *before = reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(a->report) - 1);
    for (unsigned char *p : {elsewhere, a->report + a->report_len, before}) {
        a->report_pos = p;
        EXPECT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), -1);
        EXPECT_EQ(a->res.code, 18u);
    }
    // A report length beyond the block's 1,500 bytes reads only those.
    a = block_with(fx::sr(0));
    a->report_len = 1 << 30;
    // Four bytes before the end of the 1,500 there is room for just a header, here zeros; code 24
    // rather than 18 shows that the position still counts as inside the report.
    a->report_pos = a->report + 1496;
    EXPECT_EQ(TovkIntRtcpReportParse(nullptr, a.get()), -1);
    EXPECT_EQ(a->res.code, 24u);
}

// The module is expected in a notification received, the channel in parameter 79 of the enables
// sent.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);

// A line in state 3, which the speech tests treat as connected, with one zeroed argument block
// that the tests clear again between calls.
class RtpEvents : public pyrn::testing::ScriptedVoiceLine {
public:
    std::unique_ptr<args_rtp_event_control> a;

    void SetUp() override
    {
        // No capability is given to the line; the RTP calls below succeed without one.
        bring_up({});
        line->line_state = 3;
        a = std::make_unique<args_rtp_event_control>();
        std::memset(a.get(), 0, sizeof(*a));
    }
    // Taking the commands empties the board's list, so each call gives what was sent since the one
    // before; commands of other facilities are dropped.
    std::vector<BoardCommand> admin()
    {
        std::vector<BoardCommand> out;
        for (const BoardCommand &c : board->take())
            if (c.facility == TOVK_FAC_ADMIN)
                out.push_back(c);
        return out;
    }
};

TEST_F(RtpEvents, AnSrNotificationAndAReportInTwoPieces)
{
    const Bytes sr = fx::sr(2);
    // Kind 14 comes back as event bit 0x002, and kind 13 below as 0x001; the last argument says
    // whether another piece follows.
    board->play(TOVK_FAC_ADMIN, {VB::rtp_notify(14, 5, sr, false)});
    a->timeout = 100;
    ASSERT_EQ(TovkRtpEventGet(line, a.get()), 0);
    EXPECT_EQ(a->event_type, 0x002u);
    EXPECT_EQ(a->rtcp_type, 200);
    EXPECT_EQ(a->count, 2);
    EXPECT_EQ(a->unit, 5);
    EXPECT_EQ(a->module, int(kBoard.mm_bModule));
    EXPECT_EQ(a->body.sr.block[1].ssrc, 0x22222222u);

    // Two pieces: the report is one of the summed length.
    const Bytes whole = fx::compound();
    // Byte 40 lies inside the SR's first report block (bytes 28 to 51), so the first piece ends in
    // the middle of a packet.
    const Bytes first(whole.begin(), whole.begin() + 40), second(whole.begin() + 40, whole.end());
    std::memset(a.get(), 0, sizeof(*a));
    board->play(TOVK_FAC_ADMIN, {VB::rtp_notify(13, 5, first, true)});
    board->play(TOVK_FAC_ADMIN, {VB::rtp_notify(13, 5, second, false)});
    // One call collects both pieces before it parses, which the summed length and the comparison
    // of the bytes show.
    ASSERT_EQ(TovkRtpEventGet(line, a.get()), 0);
    EXPECT_EQ(a->report_len, int32_t(whole.size()));
    EXPECT_EQ(a->event_type, 0x001u);
    EXPECT_EQ(a->rtcp_type, 200);  // the first packet's
    EXPECT_EQ(std::memcmp(a->report, whole.data(), whole.size()), 0);
    // Starts at 1 because TovkRtpEventGet has already parsed the first packet; the loop takes the
    // other five.
    int parsed = 1;
    while (TovkRtcpReportParse(line, a.get()) == 0)
        ++parsed;
    EXPECT_EQ(parsed, 6);
}

TEST_F(RtpEvents, AMalformedReportFailsTheNotification)
{
    // Each on a fresh block: a report the parser refuses as running past
    // its packet or the report data is a failure, with the notification's
    // own fields still filled; a report of an undecoded packet type, or no
    // report at all, is a notification received.
    const struct {
        const char *what;
        uint8_t kind;
        Bytes report;
        int ret;
        uint32_t status, code;
    } cases[] = {
        {"a sound SR", 14, fx::sr(1), 0, 0, 0},
        {"an SR whose length runs past the report", 14, fx::with_length(fx::sr(0), 20), -1, 2, 24},
        {"an SDES item past its packet", 15, fx::sdes_item_past_end(), -1, 2, 24},
        {"a report of three bytes", 13, {0x80, 0xC8, 0x00}, -1, 2, 24},
        {"a packet type not decoded here", 13, {0x80, 0xCF, 0x00, 0x00}, 0, 0, 0},
        {"statistics without a report", 13, {}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(a.get(), 0, sizeof(*a));
        // The clearing above wipes the timeout too, so it is set for each case.
        a->timeout = 100;
        board->play(TOVK_FAC_ADMIN, {VB::rtp_notify(c.kind, 5, c.report, false)});
        EXPECT_EQ(TovkRtpEventGet(line, a.get()), c.ret);
        EXPECT_EQ(a->res.status, c.status);
        EXPECT_EQ(a->res.code, c.code);
        EXPECT_EQ(a->unit, 5);
        EXPECT_EQ(a->report_len, int32_t(c.report.size()));
    }
}

TEST_F(RtpEvents, NotificationsThatAreNotOnesAreRefused)
{
    // Kind 99 is a notification of no known kind; event 20 further down is what the board answers
    // to an enable, so no notification at all.
    board->play(TOVK_FAC_ADMIN, {VB::rtp_notify(99, 5, {}, false)});
    EXPECT_EQ(TovkRtpEventGet(line, a.get()), -1);
    EXPECT_EQ(a->res.code, 24u);
    board->play(TOVK_FAC_ADMIN, {ScriptedBoard::event(20)});
    EXPECT_EQ(TovkRtpEventGet(line, a.get()), -1);
    EXPECT_EQ(a->res.code, 24u);
    // Nothing is queued any more, so the wait runs out and the status, not the code, tells why.
    a->timeout = 50;
    EXPECT_EQ(TovkRtpEventGet(line, a.get()), -1);  // nothing arrives
    EXPECT_EQ(a->res.status, uint32_t(ZQ_STATUS_TIMEOUT));
}

TEST_F(RtpEvents, EnablesGoOutKindByKindAndStopAtTheFirstFailure)
{
    // Two answers, one for each START that the mask below produces.
    board->on(TOVK_FAC_ADMIN, TOVK_VERB_START, 5, {ScriptedBoard::event(20)});
    board->on(TOVK_FAC_ADMIN, TOVK_VERB_START, 5, {ScriptedBoard::event(20)});
    // Bits 1 and 2 stand for kinds 14 and 15, and the lowest goes first.
    a->event_type = 0x006;
    a->event_enable = 1;
    ASSERT_EQ(TovkRtpEventControl(line, a.get()), 0);
    const auto sent = admin();
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].verb, uint32_t(TOVK_VERB_START));
        EXPECT_EQ(sent[i].specifier, 5u);
        ASSERT_NE(sent[i].find(46), nullptr);
        EXPECT_EQ(sent[i].find(46)->as_int(), i == 0 ? 14 : 15);
        EXPECT_EQ(sent[i].find(79)->as_int(), kBoard.mm_bChannel);
        ASSERT_NE(sent[i].find(232), nullptr);
        EXPECT_EQ(sent[i].find(232)->value.size(), 8u);
    }
    // Disabled without an answer: the first kind fails, the second is not sent.
    board->set_silent(true);
    a->event_enable = 0;
    EXPECT_EQ(TovkRtpEventControl(line, a.get()), -1);
    EXPECT_EQ(admin().size(), 1u);
    // An empty mask and one with an unsupported bit are both refused with code 5; the second goes
    // through the name without the prefix.
    a->event_type = 0;
    EXPECT_EQ(TovkRtpEventControl(line, a.get()), -1);
    EXPECT_EQ(a->res.code, 5u);
    a->event_type = 0x800;
    EXPECT_EQ(RtpEventControl(line, a.get()), -1);
    EXPECT_EQ(a->res.code, 5u);
}

TEST_F(RtpEvents, ReportsSentToTheBoard)
{
    board->on(TOVK_FAC_ADMIN, TOVK_VERB_REQUEST, 18, {ScriptedBoard::event(27)});
    a->event_type = 4;
    a->rtcp_type = 202;
    // For SDES the value is the item type, and the item length is counted from the zero-terminated
    // text.
    a->body.send.value = 6;
    std::strcpy(reinterpret_cast<char *>(a->body.send.data), "tool");
    ASSERT_EQ(TovkRtcpReportSend(line, a.get()), 0);
    auto sent = admin();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].verb, uint32_t(TOVK_VERB_REQUEST));
    ASSERT_NE(sent[0].find(276), nullptr);
    const Bytes list = sent[0].find(276)->value;
    // Type 6, length 4, the text, then eight zero bytes; it is searched for, so the test does not
    // fix what stands around it in the value.
    const Bytes want_data = {6, 4, 't', 'o', 'o', 'l', 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_NE(std::search(list.begin(), list.end(), want_data.begin(), want_data.end()), list.end());

    struct Case {
        const char *what;
        uint32_t event_type;
        int32_t rtcp_type;
        uint32_t value;
        // How many 'x' bytes go into the cleared data; the zero after them ends the string.
        size_t text;
    } refused[] = {
        {"SDES with the SR type", 4, 200, 1, 3},
        {"an SDES text of 246 bytes", 4, 202, 1, 246},
        {"an APP count beyond the block", 16, 204, TOVK_RTCP_APP_MAX + 1, 0},
        {"an unknown kind", 8, 203, 0, 0},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        std::memset(a.get(), 0, sizeof(*a));
        a->event_type = c.event_type;
        a->rtcp_type = c.rtcp_type;
        a->body.send.value = c.value;
        std::memset(a->body.send.data, 'x', c.text);
        EXPECT_EQ(TovkRtcpReportSend(line, a.get()), -1);
        EXPECT_EQ(a->res.code, 5u);
        // The refusal comes before anything is sent.
        EXPECT_TRUE(admin().empty());
    }
    // 245 bytes still go.
    board->on(TOVK_FAC_ADMIN, TOVK_VERB_REQUEST, 18, {ScriptedBoard::event(27)});
    std::memset(a.get(), 0, sizeof(*a));
    a->event_type = 4;
    a->rtcp_type = 202;
    // 245 is the longest text accepted: one byte more is refused above.
    std::memset(a->body.send.data, 'y', 245);
    EXPECT_EQ(TovkRtcpReportSend(line, a.get()), 0);
    EXPECT_EQ(admin().size(), 1u);
}

}  // namespace
