// The fax facility on a started board, its media a scripted one: a host
// line sets and reads fax variables, asks for the capabilities, starts calls
// and tests (refused where the channel is busy or a value is out of range),
// and reads the channel's log dump.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faxfac.h"
#include "gni_fax.h"
#include "pkt.h"
#include "scripted_fax_board.h"
#include "scripted_media.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::Event;
using vbtest::FaxAddress;
using vbtest::kFaxHost;
using vbtest::MediaCall;
using vbtest::ScriptedMedia;
using vbtest::TakeEventOf;


void start_board(int channels = 4)
{
    ScriptedMedia::Get().Install();
    ScriptedMedia::Get().SetAutoTransmitDone(FAX_FACILITY);
    ASSERT_EQ(vbtest::StartVirtBoard(channels), 0u);
}

Event get(int channel, std::initializer_list<int> ids)
{
    std::vector<int> v(ids);
    EXPECT_EQ(vbtest::PutCommand(FaxAddress(channel), kFaxHost, 6, 0,
                                 [&](uint8_t *p) {
                                     for (int id : v)
                                         PB_AddTag(p, id, 0, 0, 0);
                                 }),
              0);
    Event e;
    EXPECT_TRUE(TakeEventOf(124, &e));
    return e;
}

// The far end's frames on channel ch's V.21 receiver: flags, each frame
// (the last one final) with a good FCS, then the end of the carrier.
void far_frames(int ch, const std::vector<std::vector<uint16_t>> &frames)
{
    ScriptedMedia::PostEvent(ch, FAX_FACILITY, 12);
    for (size_t i = 0; i < frames.size(); i++) {
        bool final = i + 1 == frames.size();
        uint16_t status = uint16_t(0x8004 | (final ? 8 : 0) | ((i + 1) << 8));
        std::vector<uint16_t> w = {0xFF, uint16_t(final ? 0x13 : 0x03)};
        w.insert(w.end(), frames[i].begin(), frames[i].end());
        w.push_back(0x12);
        w.push_back(0x34);
        w.push_back(status);
        ScriptedMedia::Get().QueueFrame(ch, w);
        ScriptedMedia::PostEvent(ch, FAX_FACILITY, 15, {status});
    }
    ScriptedMedia::PostEvent(ch, FAX_FACILITY, 5);
}

// A DIS that offers neither reception nor a document to poll.
void dis_nothing_to_do(int ch) { far_frames(ch, {{FCF_DIS, 0x00, 0x2C, 0x70}}); }

TEST(FaxBoard, SetGetClampsAndCapabilities)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 4, 0,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 160, 0x41, 0, 1000);   // T4_XMIT_TIMER
                                         PB_AddTag(p, 170, 0x10, 0, 5);      // T4_TIMER_MODE
                                         PB_AddTag(p, 80, 0x75, 0, 0xFF9C);  // DATA_LEVEL -100
                                         PB_AddTag(p, 169, 0x42, 0, 200000); // T2_TIMER
                                         PB_AddTag(p, 48, 0, 0, 12);         // ERROR_MULT
                                         PB_AddTag(p, 999, 0, 0, 1);         // not a fax tag: skipped
                                     }),
                  0);
        Event e = get(2, {160, 170, 80, 169, 48, 46});
        ASSERT_TRUE(e.has(160));
        EXPECT_EQ(e.find(160)->u(), 3000u);
        EXPECT_EQ(e.find(170)->u(), 0u);
        EXPECT_EQ(int16_t(e.find(80)->u()), -100);
        EXPECT_EQ(e.find(169)->u(), 90000u);
        EXPECT_EQ(e.find(48)->u(), 12u);
        EXPECT_EQ(e.find(46)->u(), 1u); // ECM_ENABLE's default
        // Another channel keeps its own settings.
        e = get(3, {160});
        EXPECT_EQ(e.find(160)->u(), 0u);
        // GET_CAPABILITIES on any fax channel.
        for (int ch : {2, 5}) {
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(ch), kFaxHost, 10, 127, nullptr), 0);
            ASSERT_TRUE(TakeEventOf(126, &e)) << ch;
            EXPECT_EQ(e.find(55)->u(), 15u);
            EXPECT_EQ(e.find(56)->u() & 0x5DF492u, 0x5DF492u);
        }
        // Channel 1 answers its own two variables.
        e = get(1, {57, 58});
        EXPECT_TRUE(e.has(57));
        EXPECT_TRUE(e.has(58));
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// The caller listens for DIS; a far end whose DIS offers neither reception
// nor a document gets DCN, and the call ends with HNG_XMITB_NORM.
TEST(FaxBoard, StartThenDcnToADisWithNothingToDo)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ScriptedMedia &m = ScriptedMedia::Get();
        m.SetConfig(-1, 15, FAX_MEDIA_MODEM);
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 2, 0, 0, 0);    // ORIG_ANS: originate
                                         PB_AddTag(p, 3, 0x20, 0, 1); // CAN_XMIT
                                     }),
                  0);
        Event e;
        ASSERT_TRUE(TakeEventOf(2, &e)); // XMIT_RCV_STARTED
        EXPECT_EQ(e.dest.facility, kFaxHost.facility);
        EXPECT_EQ(e.dest.channel, kFaxHost.channel);
        // V.21 reception for the DIS (mode 2), then the far end's DIS.
        MediaCall rx, tx, dcn;
        ASSERT_TRUE(m.WaitCall(
            [](const MediaCall &c) { return c.op == MediaCall::Start && c.req.mode == GNI_FAX_RECEIVE; }, 3000, &rx));
        EXPECT_EQ(rx.req.words[GNI_RX_FRAMING], 9);
        EXPECT_EQ(rx.req.words[GNI_RX_OPTION], 2);
        dis_nothing_to_do(2);
        // The DCN on the line: V.21 HDLC transmission, the one frame, the end.
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) { return c.op == MediaCall::Start && c.req.mode == GNI_FAX_TRANSMIT; },
                               3000, &tx));
        EXPECT_EQ(tx.channel, 2);
        EXPECT_EQ(tx.req.words[GNI_TX_MODE], 8);
        EXPECT_EQ(tx.req.words[GNI_TX_OPTIONS], 10);
        EXPECT_EQ(tx.req.words[GNI_TX_FRAMING], 15);
        EXPECT_EQ(tx.req.words[GNI_TX_LEAD], 200);
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) { return c.op == MediaCall::Send && c.owner == 126; }, 3000, &dcn));
        ASSERT_EQ(dcn.words.size(), 4u);
        EXPECT_EQ(dcn.words[0], 0xFF);
        EXPECT_EQ(dcn.words[1], 0x13);
        EXPECT_EQ(dcn.words[2], 0xFB); // DCN with the X bit of a caller that received DIS
        EXPECT_EQ(dcn.words[3], 0x8004);
        // The frame reported to the host as sent, then the call's end.
        ASSERT_TRUE(TakeEventOf(3, &e, 5000));
        ASSERT_TRUE(e.has(13));
        EXPECT_EQ(e.find(13)->u(), uint32_t(HNG_XMITB_NORM));
        // The channel is idle again: it answers a call with CSI and DIS; the
        // caller's DCN in answer ends it.
        m.Clear();
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 2, 0, 0, 1);    // answer
                                         PB_AddTag(p, 4, 0x20, 0, 1); // CAN_RCV
                                         PB_AddTag(p, 41, 0, 0, 1);   // RCV_MODE 1: no CED first
                                     }),
                  0);
        ASSERT_TRUE(TakeEventOf(2, &e));
        MediaCall disSent;
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) { return c.op == MediaCall::Send && c.owner == 126; }, 3000,
                               &disSent));
        std::vector<uint16_t> fcfs;
        for (size_t i = 0; i + 2 < disSent.words.size(); i++)
            if (disSent.words[i] == 0xFF && (disSent.words[i + 1] & 0xEF) == 0x03)
                fcfs.push_back(disSent.words[i + 2]);
        EXPECT_EQ(fcfs, (std::vector<uint16_t>{FCF_CSI, FCF_DIS}));
        // The response wait begins after the echo delay (V.21 reception in mode 2).
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) {
            return c.op == MediaCall::Start && c.req.mode == GNI_FAX_RECEIVE && c.req.words[GNI_RX_OPTION] == 2;
        }));
        far_frames(2, {{FCF_DCN}});
        ASSERT_TRUE(TakeEventOf(3, &e, 5000));
        EXPECT_EQ(e.find(13)->u(), uint32_t(HNG_RCVB_RSPREC_DCN));
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// Over T.38 the peer's maximum speed and the call's T.38 time are the
// media's answers to its configuration requests (9 and 12), not what the
// request leaves in its argument: a medium that only answers still limits
// the rate to the peer's and reports its time at the end of the call.
TEST(FaxBoard, T38PeerSpeedAndTimeAreTheMediasAnswers)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ScriptedMedia &m = ScriptedMedia::Get();
        m.SetConfig(-1, 15, FAX_MEDIA_T38);
        m.SetConfig(-1, 9, 4);     // the peer's maximum speed code, as the result only
        m.SetConfig(-1, 12, 4321); // TIME_T38, as the result only
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 4, 0, [](uint8_t *p) { PB_AddTag(p, 63, 0, 0, 6); }), 0);
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 2, 0, 0, 0);    // ORIG_ANS: originate
                                         PB_AddTag(p, 3, 0x20, 0, 1); // CAN_XMIT
                                     }),
                  0);
        Event e;
        ASSERT_TRUE(TakeEventOf(2, &e)); // XMIT_RCV_STARTED
        e = get(2, {63});
        ASSERT_TRUE(e.has(63));
        EXPECT_EQ(e.find(63)->u(), 4u) << "MAX_BIT_RATE limited to the peer's speed";
        ASSERT_TRUE(m.WaitCall(
            [](const MediaCall &c) { return c.op == MediaCall::Start && c.req.mode == GNI_FAX_RECEIVE; }, 3000));
        dis_nothing_to_do(2);
        ASSERT_TRUE(TakeEventOf(3, &e, 5000));
        ASSERT_TRUE(e.has(135));
        EXPECT_EQ(e.find(135)->u(), 4321u) << "TIME_T38";
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(FaxBoard, NoXmitNoRcvEndsWithoutStarted)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(3), kFaxHost, 1, 2, [](uint8_t *p) { PB_AddTag(p, 2, 0, 0, 0); }), 0);
        Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e, 5000));
        while (e.spec == 125 || e.spec == 5)
            ASSERT_TRUE(vbtest::TakeEvent(&e, 5000));
        EXPECT_EQ(e.spec, 3); // no XMIT_RCV_STARTED before it
        EXPECT_EQ(e.find(13)->u(), 2u);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// The 128th entry wraps the ring; with DEBUG_CONTROL 3 the host gets it.
TEST(FaxBoard, LogRingDumpOnWrap)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        for (uint32_t mode : {3u, 1u}) {
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 4, 0, [&](uint8_t *p) { PB_AddTag(p, 119, 2, 0, mode); }), 0);
            Event e = get(2, {119}); // the SET has been taken
            EXPECT_EQ(e.find(119)->u(), mode);
            for (int i = 0; i < 140; i++)
                faxLogChannel(2, uint16_t(0x6000 + i));
            Event d;
            bool got = TakeEventOf(125, &d, mode == 3 ? 3000 : 300);
            EXPECT_EQ(got, mode == 3) << mode;
            if (got) {
                ASSERT_TRUE(d.has(124));
                std::string text(d.find(124)->value.begin(), d.find(124)->value.end());
                EXPECT_NE(text.find("Index:"), std::string::npos) << text;
                EXPECT_NE(text.find(" 0x6000"), std::string::npos) << text;
                Event t;
                ASSERT_TRUE(TakeEventOf(125, &t)); // the time words
            }
        }
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// A text over 299 characters goes out in several reports, none cut short.
TEST(FaxBoard, LongDiagnosticInSeveralReports)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        std::string text(700, 'x');
        for (size_t i = 0; i < text.size(); i += 50)
            text[i] = char('A' + i / 50);
        faxSendDebugChan(2, "%s", text.c_str());
        std::string got;
        int reports = 0;
        Event e;
        while (got.size() < text.size() && TakeEventOf(125, &e)) {
            ASSERT_TRUE(e.has(124));
            EXPECT_LE(e.find(124)->value.size(), 299u);
            got.append(e.find(124)->value.begin(), e.find(124)->value.end());
            reports++;
        }
        EXPECT_EQ(reports, 3);
        EXPECT_EQ(got, text);
        // A channel that is no fax channel: nothing to send, nothing breaks.
        faxSendDebugChan(999, "%s", text.c_str());
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// LINEPARAM of a receiving channel: the training times by the rate, the
// quality against its threshold, the levels in cBm; at rate units 0 no times.
TEST(FaxBoard, LineParamByRate)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        FaxChannel *c = faxChannelOf(2);
        ASSERT_NE(c, nullptr);
        // The fax task is idle: the record is the test's for the moment.
        faxSetCallFlags(c, 2);
        c->tcfCount = 3600;
        c->tcfMaxZeroCount = 2880;
        c->tcfEqmValue = 300;
        c->signalLevel = 28;
        c->noiseLevel = 120;
        for (int m : {8, 0}) {
            c->modulation = int16_t(m);
            faxEventToHost(c, 0, 17);
            Event e;
            ASSERT_TRUE(TakeEventOf(17, &e)) << m;
            if (m == 8) {
                EXPECT_EQ(e.find(132)->u(), 2880u * 10 / (24 * 6));
                EXPECT_EQ(e.find(133)->u(), 3600u * 15 / 2 / (24 * 6));
                EXPECT_EQ(e.find(95)->u(), 512u);
            } else {
                EXPECT_FALSE(e.has(132));
                EXPECT_FALSE(e.has(133));
            }
            EXPECT_EQ(e.find(94)->u(), 300u);
            EXPECT_EQ(int16_t(e.find(92)->u()), -140);
            EXPECT_EQ(int16_t(e.find(93)->u()), -600);
        }
        faxSetCallFlags(c, 0);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// The formatter's page end on reception travels to the fax task as a
// message naming a slot; the verdict and the bursts reach PAGE_COMPLETE.
TEST(FaxBoard, PageEndOnReception)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        FaxChannel *c = faxChannelOf(2);
        ASSERT_NE(c, nullptr);
        faxSetCallFlags(c, 2); // receiving (the fax task is idle)
        c->RTP_MULT = 20;
        c->ERROR_MULT = 10;
        c->ERROR_THRESH = 100;
        c->pageResolution = 1; // fine: vertical factor 2
        uint16_t histogram[49] = {};
        histogram[1] = 5;  // short bursts: lengths 1 to 3
        histogram[3] = 2;
        histogram[4] = 7;  // medium: 4 to 7
        histogram[8] = 1;  // long: 8 on
        histogram[48] = 1;
        FAX_ReleaseOutputDataCb(2, nullptr, 0, 0, 1, 1000, 150, 4, histogram, 990);
        Event e;
        ASSERT_TRUE(TakeEventOf(6, &e));
        EXPECT_EQ(e.find(18)->u(), 150u);  // NUM_BAD_LINES
        EXPECT_EQ(e.find(17)->u(), 990u);  // lines exchanged: the encoded ones while receiving
        EXPECT_EQ(e.find(128)->u(), 7u);
        EXPECT_EQ(e.find(129)->u(), 7u);
        EXPECT_EQ(e.find(130)->u(), 2u);
        EXPECT_EQ(c->pageQuality, 4u); // RTP
        // A histogram the formatter reuses at once changes nothing already posted.
        FAX_ReleaseOutputDataCb(2, nullptr, 0, 0, 2, 1000, 0xBADF, 0, histogram, 0);
        memset(histogram, 0xFF, sizeof histogram);
        ASSERT_TRUE(TakeEventOf(6, &e));
        EXPECT_EQ(c->pageQuality, 3u); // bad MMR data
        EXPECT_EQ(e.find(128)->u(), 7u);
        faxSetCallFlags(c, 0);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// START TEST_MODEM: patterns 0 to 2 name the pattern; any other value sends
// again the one this channel sent last, whatever another channel's frames
// passed through the media since. FINISH TEST_MODEM ends the test.
void start_test(int channel, int pattern, int modulation = 8)
{
    ASSERT_EQ(vbtest::PutCommand(FaxAddress(channel), kFaxHost, 1, 5,
                                 [&](uint8_t *p) {
                                     PB_AddTag(p, 60, 0, 0, uint32_t(pattern));    // TEST_PATTERN
                                     PB_AddTag(p, 61, 1, 0, uint32_t(modulation)); // TEST_MODEM_SELECT
                                 }),
              0);
}

// The media hands a buffer back: {source 3, channel, owner, bits, direction, end}.
void media_done(int channel, int32_t owner, uint8_t direction)
{
    ASSERT_EQ(vbtest::PostMediaDone(channel, owner, 3600, direction, 0), 0);
}

// The words of the next pattern buffer (id 207) a channel sends.
std::vector<uint16_t> next_pattern(int channel)
{
    MediaCall sent;
    bool got = ScriptedMedia::Get().WaitCall(
        [&](const MediaCall &c) { return c.op == MediaCall::Send && c.owner == 207 && c.channel == channel; }, 3000,
        &sent);
    EXPECT_TRUE(got) << "channel " << channel;
    EXPECT_EQ(sent.bits, 3600u);
    return sent.words;
}

TEST(FaxBoard, TestPatternIsTheChannelsOwn)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ScriptedMedia &m = ScriptedMedia::Get();
        m.SetConfig(-1, 15, FAX_MEDIA_MODEM);
        const std::vector<uint16_t> aa(450, 0xAA), zeros(450, 0); // octets as the media saw them
        m.Clear();
        start_test(2, 2);
        EXPECT_EQ(next_pattern(2), aa);
        // The media is done with the buffer: the same pattern again.
        m.Clear();
        media_done(2, 207, 1);
        EXPECT_EQ(next_pattern(2), aa);
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 2, 5, nullptr), 0); // FINISH TEST_MODEM
        // Channel 3 takes a frame and sends one (a call that ends with DCN) in between.
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(3), kFaxHost, 1, 2,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 2, 0, 0, 0);
                                         PB_AddTag(p, 3, 0x20, 0, 1);
                                     }),
                  0);
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) { return c.channel == 3 && c.op == MediaCall::Start; }));
        dis_nothing_to_do(3);
        Event e;
        ASSERT_TRUE(TakeEventOf(3, &e, 5000));
        // Channel 2 again with a pattern number that names none: 0xAA again.
        m.Clear();
        start_test(2, 7);
        EXPECT_EQ(next_pattern(2), aa);
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 2, 5, nullptr), 0);
        // A channel that never sent one: the zero pattern.
        m.Clear();
        start_test(4, 9);
        EXPECT_EQ(next_pattern(4), zeros);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// The events of the given codes that arrive within the time (bounded).
std::vector<Event> events_until(int code, int timeoutMs = 5000)
{
    std::vector<Event> got;
    Event e;
    for (int i = 0; i < 64 && vbtest::TakeEvent(&e, timeoutMs); i++) {
        if (e.verb != 8)
            continue;
        got.push_back(e);
        if (e.spec == code)
            break;
    }
    return got;
}

int count_of(const std::vector<Event> &v, int code)
{
    int n = 0;
    for (const Event &e : v)
        n += e.spec == code;
    return n;
}

void start_call(int channel, int origAns, bool xmit)
{
    ASSERT_EQ(vbtest::PutCommand(FaxAddress(channel), kFaxHost, 1, 2,
                                 [&](uint8_t *p) {
                                     PB_AddTag(p, 2, 0, 0, uint32_t(origAns));
                                     PB_AddTag(p, xmit ? 3 : 4, 0x20, 0, 1); // CAN_XMIT or CAN_RCV
                                     PB_AddTag(p, 41, 0, 0, 1);              // RCV_MODE 1: no CED first
                                 }),
              0);
}

// START is taken on an idle channel only, with ORIG_ANS 0 or 1 and a test
// modulation the modem has; anything else is refused with an error report
// and leaves the channel (and a running call) as it was.
TEST(FaxBoard, StartOnlyWhenIdleAndWithValuesInRange)
{
    auto r = vbtest::RunInChild([] {
        ScriptedMedia &m = ScriptedMedia::Get();
        m.Install();
        m.SetConfig(-1, 15, FAX_MEDIA_MODEM);
        ASSERT_EQ(vbtest::StartVirtBoard(4), 0u);
        // ORIG_ANS other than 0 and 1: refused, nothing started on the media.
        for (int origAns : {2, 3, 5, 255}) {
            m.Clear();
            start_call(2, origAns, true);
            Event e;
            ASSERT_TRUE(TakeEventOf(127, &e)) << origAns;
            EXPECT_EQ(e.find(127)->u(), 255u) << origAns;
            for (const MediaCall &c : m.Calls(2))
                EXPECT_NE(c.op, MediaCall::Start) << origAns;
        }
        // A test modulation outside the modem's (none, or past V.17 14400
        // without V.33): refused with 258, no pattern sent.
        for (int mod : {0, 9, 11, 0xFFFF}) {
            m.Clear();
            start_test(2, 1, mod);
            Event e;
            ASSERT_TRUE(TakeEventOf(127, &e)) << mod;
            EXPECT_EQ(e.find(127)->u(), 258u) << mod;
            for (const MediaCall &c : m.Calls(2))
                EXPECT_NE(c.op, MediaCall::Send) << mod;
        }
        // A call in progress (the caller waits for DIS): a second START is
        // refused and the call ends once, as it would.
        m.Clear();
        start_call(2, 0, true);
        Event e;
        ASSERT_TRUE(TakeEventOf(2, &e));
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) { return c.op == MediaCall::Start && c.req.mode == GNI_FAX_RECEIVE; }));
        start_call(2, 1, false);
        ASSERT_TRUE(TakeEventOf(127, &e));
        EXPECT_EQ(e.find(127)->u(), 259u);
        start_test(2, 1);
        ASSERT_TRUE(TakeEventOf(127, &e));
        EXPECT_EQ(e.find(127)->u(), 259u);
        dis_nothing_to_do(2);
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) { return c.op == MediaCall::Send && c.owner == 126; }));
        ScriptedMedia::PostEvent(2, FAX_FACILITY, 3); // the DCN is out
        std::vector<Event> v = events_until(3);
        EXPECT_EQ(count_of(v, 2), 0);
        ASSERT_EQ(count_of(v, 3), 1);
        EXPECT_EQ(v.back().find(13)->u(), uint32_t(HNG_XMITB_NORM));
        for (const MediaCall &c : m.Calls(2))
            EXPECT_FALSE(c.op == MediaCall::Send && c.owner == 207); // no test pattern
        // Idle again: a good START runs.
        m.SetAutoTransmitDone(FAX_FACILITY);
        start_call(2, 1, false);
        ASSERT_TRUE(m.WaitCall([](const MediaCall &c) { return c.op == MediaCall::Start && c.req.mode == GNI_FAX_RECEIVE; }));
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 2, 2, nullptr), 0); // FINISH XMIT_RCV: ends at the next step
        v = events_until(3);
        EXPECT_EQ(count_of(v, 2), 1);
        EXPECT_EQ(count_of(v, 127), 0);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
