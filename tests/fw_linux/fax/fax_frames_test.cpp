// Received frames through the fax facility's command reception on a started
// board with a scripted media. The receiver's first step (a procedure still
// to come) is replaced here by one that waits for a command in the phase
// and with the marks a case asks for.
#include <atomic>

#include <gtest/gtest.h>

#include "faxfac.h"
#include "gni_fax.h"
#include "pkt.h"
#include "scripted_fax_board.h"
#include "scripted_media.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

struct Script {
    int16_t tcfModulation = -1; // >= 0: the receiver goes straight to the training check at this speed
    uint32_t phase = 4;
    uint8_t confirmation = 0;
    uint8_t lastPostMsgType = 0;
    int16_t lastSentFcf = 0;
    uint8_t ignoreDisEcho = 0;
};
Script g_script; // read by the fax task after the START the test sends

// No command in time: the call ends with a code no frame gives.
int no_command(FaxChannel *c)
{
    c->terminationCode = 4242;
    return faxPoint_B(c);
}

} // namespace

// The receiver's first step, replaced (the link wraps it).
extern "C" int __wrap_faxBeginReceive(FaxChannel *c)
{
    if (g_script.tcfModulation >= 0) {
        c->modulation = g_script.tcfModulation;
        return faxGetTCF_Training(c);
    }
    c->phase = g_script.phase;
    c->confirmation = g_script.confirmation;
    c->lastPostMsgType = g_script.lastPostMsgType;
    c->lastSentFcf = g_script.lastSentFcf;
    c->ignoreDisEcho = g_script.ignoreDisEcho;
    c->onNoCommand = no_command;
    c->onCommand = no_command;
    faxReceiveV21Frames(c, c->rxThreshold, 0);
    faxSetTimer(FAX_TSTEP, 1500, c);
    faxChangeState(2, c);
    return 1;
}

namespace {

using vbtest::Event;
using vbtest::FaxAddress;
using vbtest::kFaxHost;
using vbtest::ScriptedMedia;


uint16_t status(int number) { return uint16_t(0x800C | (number << 8)); }

struct Outcome {
    bool reported = false; // the frame went to the host as FSK_DATA, direction 1
    std::vector<uint8_t> octets;
    int code = -1;         // TERMINATION_CODE
};

Outcome run_case(const Script &s, std::vector<uint16_t> frame, uint16_t eventStatus)
{
    Outcome o;
    g_script = s;
    ScriptedMedia &m = ScriptedMedia::Get();
    m.Clear();
    m.QueueFrame(2, frame);
    EXPECT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                 [](uint8_t *p) {
                                     PB_AddTag(p, 2, 0, 0, 1);    // answer
                                     PB_AddTag(p, 4, 0x20, 0, 1); // CAN_RCV
                                     PB_AddTag(p, 41, 0, 0, 1);   // RCV_MODE 1
                                 }),
              0);
    // The receiver listens for V.21: then the frame is announced.
    EXPECT_TRUE(m.WaitCall([](const vbtest::MediaCall &c) { return c.op == vbtest::MediaCall::Start && c.req.mode == 11; }));
    ScriptedMedia::PostEvent(2, FAX_FACILITY, 15, {eventStatus});
    for (int i = 0; i < 64; i++) {
        Event e;
        if (!vbtest::TakeEvent(&e, 6000))
            break;
        if (e.spec == 5 && e.find(14) && e.find(14)->u() == 1) {
            o.reported = true;
            o.octets = e.find(15)->value;
        }
        if (e.spec == 3) {
            o.code = int(e.find(13)->u());
            break;
        }
    }
    return o;
}

TEST(FaxFrames, DcnByPhaseNoiseFrameNumberAndEchoes)
{
    auto r = vbtest::RunInChild([] {
        ScriptedMedia::Get().Install();
        ScriptedMedia::Get().SetAutoTransmitDone(FAX_FACILITY);
        ScriptedMedia::Get().SetConfig(-1, 15, FAX_MEDIA_MODEM);
        ASSERT_EQ(vbtest::StartVirtBoard(2), 0u);

        const std::vector<uint16_t> dcn = {0xFF, 0x13, 0xFA, 0x12, 0x34, status(3)};
        struct Case {
            const char *what;
            Script s;
            std::vector<uint16_t> frame;
            uint16_t eventStatus;
            bool reported;
            int code;
        };
        std::vector<uint16_t> noisy = {0x0055, 0x1234, 0x0000};
        noisy.insert(noisy.end(), dcn.begin(), dcn.end());
        Script eop6;
        eop6.phase = 6;
        eop6.confirmation = FCF_EOP;
        Script eor6 = eop6;
        eor6.lastPostMsgType = FCF_EOR;
        Script mps6 = eop6;
        mps6.confirmation = FCF_MPS;
        Script t1;
        t1.phase = 1;
        Script echo;
        echo.phase = 1;
        echo.lastSentFcf = 0xFA;
        Script dis;
        dis.ignoreDisEcho = 1;
        const Case cases[] = {
            {"receiver phase B", Script{}, dcn, status(3), true, HNG_NORMAL_RCV},
            {"sender phase B", t1, dcn, status(3), true, 29},
            {"phase D after EOP", eop6, dcn, status(3), true, HNG_NORMAL_RCV},
            {"phase D after EOP of EOR", eor6, dcn, status(3), true, HNG_RCVD_EOR},
            {"phase D after MPS", mps6, dcn, status(3), true, HNG_RCVD_DCN_COMREC},
            {"noise before the frame", Script{}, noisy, status(3), true, HNG_NORMAL_RCV},
            {"another frame number", Script{}, dcn, status(4), false, 4242},
            {"our own DCN echoed", echo, dcn, status(3), true, 4242},
            {"a DIS echo dropped", dis, {0xFF, 0x13, 0x80, 0x00, 0x44, 0x12, 0x34, status(3)}, status(3), false, 4242},
            {"too short", Script{}, {0xFF, 0x13, 0xFA, status(3)}, status(3), false, 4242},
        };
        for (const Case &k : cases) {
            Outcome o = run_case(k.s, k.frame, k.eventStatus);
            EXPECT_EQ(o.reported, k.reported) << k.what;
            EXPECT_EQ(o.code, k.code) << k.what;
            if (o.reported) {
                ASSERT_GE(o.octets.size(), 3u) << k.what;
                EXPECT_EQ(o.octets[0], 0xFF) << k.what;
                EXPECT_EQ(o.octets[2], 0xFA) << k.what; // every reported case is a DCN
            }
        }
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// The training check as the receiver counts it: the longest run of zero
// bits against three quarters of the bits, counted in 32 bits, and the
// modem's quality; LINEPARAM gives the times; CFR or FTT answers.
struct TcfCase {
    const char *what;
    int16_t modulation;
    uint32_t words;       // received 16-bit words
    uint32_t breakAt;     // a word of ones at this position (or past the end)
    uint32_t zeroWords;   // only the first words are zero, the rest ones (or all)
    uint16_t eqm;
    uint8_t answer;       // CFR or FTT
    int timeTraining, threshold; // LINEPARAM, ms (-1 unchecked)
};

TEST(FaxTraining, LongestZeroRunCountedIn32Bits)
{
    auto r = vbtest::RunInChild([] {
        ScriptedMedia &m = ScriptedMedia::Get();
        m.Install();
        m.SetAutoTransmitDone(FAX_FACILITY);
        m.SetConfig(-1, 15, FAX_MEDIA_MODEM);
        ASSERT_EQ(vbtest::StartVirtBoard(2), 0u);
        const TcfCase cases[] = {
            {"1.5 s at V.29 9600, clean", 4, 900, 9999, 9999, 100, FCF_CFR, 1500, 1125},
            {"1.5 s at V.29 9600, one break in the middle", 4, 900, 450, 9999, 100, FCF_FTT, 750, 1125},
            {"clean but the equaliser above the threshold", 4, 900, 9999, 9999, 1280, FCF_FTT, -1, -1},
            // 72000 bits wrap 16 bits to 6464; 6000 zero bits would pass there.
            {"5 s at V.17 14400, 6000 zero bits", 8, 4500, 9999, 375, 100, FCF_FTT, -1, -1},
        };
        for (const TcfCase &k : cases) {
            SCOPED_TRACE(k.what);
            g_script = Script();
            g_script.tcfModulation = k.modulation;
            m.Clear();
            std::vector<uint16_t> all(k.words, 0);
            for (uint32_t i = 0; i < k.words; i++)
                if (i == k.breakAt || i >= k.zeroWords)
                    all[i] = 0xFFFF;
            std::vector<uint32_t> chunks;
            for (uint32_t at = 0; at < k.words; at += 500) {
                uint32_t n = k.words - at < 500 ? k.words - at : 500;
                m.QueueData(2, std::vector<uint16_t>(all.begin() + at, all.begin() + at + n));
                chunks.push_back(n);
            }
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                         [](uint8_t *pk) {
                                             PB_AddTag(pk, 2, 0, 0, 1);
                                             PB_AddTag(pk, 4, 0x20, 0, 1);
                                             PB_AddTag(pk, 41, 0, 0, 1);
                                         }),
                      0);
            ASSERT_TRUE(m.WaitCall([&](const vbtest::MediaCall &c) {
                return c.op == vbtest::MediaCall::Start && c.req.mode == GNI_FAX_RECEIVE &&
                       c.req.words[GNI_RX_MODULATION] == uint16_t(k.modulation);
            }));
            ScriptedMedia::PostEvent(2, FAX_FACILITY, 11);      // carrier
            ScriptedMedia::PostEvent(2, FAX_FACILITY, 14, {k.eqm}); // the equaliser's quality
            // Each receive request takes the next block; the media reports it filled.
            auto wait_recv = [&](size_t n) {
                return vbtest::WaitFor([&] {
                    size_t got = 0;
                    for (const auto &x : m.Calls(2))
                        got += x.op == vbtest::MediaCall::Recv && x.code == 0;
                    return got >= n;
                });
            };
            for (size_t i = 0; i + 1 < chunks.size(); i++) {
                ASSERT_TRUE(wait_recv(i + 1));
                ASSERT_EQ(vbtest::PostMediaDone(2, 170, chunks[i] * 16, 0, 0), 0);
            }
            // The last block is in the buffer; the carrier ends, the receiver
            // asks once more and the media ends the stream with that block.
            ASSERT_TRUE(wait_recv(chunks.size()));
            ScriptedMedia::PostEvent(2, FAX_FACILITY, 5);
            ASSERT_TRUE(wait_recv(chunks.size() + 1));
            ASSERT_EQ(vbtest::PostMediaDone(2, 170, chunks.back() * 16, 0, 1), 0);
            ScriptedMedia::PostEvent(2, FAX_FACILITY, 26, {120}); // the noise after TCF
            // LINEPARAM, then the answer on the line.
            Event e;
            bool lineparam = false;
            for (int i = 0; i < 64 && !lineparam; i++) {
                ASSERT_TRUE(vbtest::TakeEvent(&e, 5000));
                lineparam = e.verb == 8 && e.spec == 17;
            }
            ASSERT_TRUE(lineparam);
            if (k.timeTraining >= 0) {
                EXPECT_EQ(int(e.find(132)->u()), k.timeTraining);
                EXPECT_EQ(int(e.find(133)->u()), k.threshold);
            }
            vbtest::MediaCall answer;
            ASSERT_TRUE(m.WaitCall([](const vbtest::MediaCall &c) { return c.op == vbtest::MediaCall::Send && c.owner == 126; },
                                   3000, &answer));
            ASSERT_GE(answer.words.size(), 3u);
            EXPECT_EQ(answer.words[2] & 0xFE, k.answer);
            // The receiver now waits for the page (or, after FTT, the next
            // training): the host resets the channel for the next case.
            ASSERT_EQ(vbtest::PutCommand(PhAddr{1, 2, 127, 127}, kFaxHost, 10, 6, nullptr), 0);
            ASSERT_TRUE(vbtest::WaitFor([] { return __atomic_load_n(&faxChannelOf(2)->state, __ATOMIC_ACQUIRE) == 0; },
                                        5000));
            while (vbtest::TakeEvent(&e, 200)) {
            }
        }
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
