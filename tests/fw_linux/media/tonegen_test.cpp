// The tone generation facility on a started board with a scripted DSP: the
// segments each generation asks for (tones, cadences, patterns, digits),
// the events the host hears, parameter errors, FINISH, the refused segment
// tried again 35 ms later on the manual clock, and the trace command.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "hsp_req.h"
#include "pkt.h"
#include "scripted_dsp.h"
#include "sdt.h"
#include "tonegen.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::DSP_FINISH;
using vbtest::DSP_START;
using vbtest::Event;
using vbtest::ScriptedDsp;

const PhAddr kHost = {2, 11, 0x7E, 1};
// Board channels 2 to 7 with 6 active; 6 and 7 answer the fences.
constexpr int kFenceChannels[2] = {6, 7};

PhAddr tgn(int ch) { return PhAddr{6, uint8_t(ch), 127, 127}; }

void start_board()
{
    ScriptedDsp::Install();
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 6;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

// A command, in a priority packet when asked.
void put(int ch, int verb, int spec, const std::function<void(uint8_t *)> &tags = nullptr, bool priority = false)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    PhAddr d = tgn(ch);
    PB_FormHeader(p, priority ? 0x40 : 0, &d, &kHost);
    PB_AddCmd(p, verb, spec);
    if (tags)
        tags(p);
    PB_FinishCmd(p, 0);
    ASSERT_EQ(PH_PutPacket(p), 0);
}

// The events before a capabilities request on a channel nobody else uses:
// its notice follows every message sent to the facility before. The two
// fence channels take turns, as a channel's dispatch still running after
// its answer would take the next request at once.
std::vector<Event> drain()
{
    static int turn = 0;
    int fence = kFenceChannels[turn++ & 1];
    put(fence, 10, 127);
    std::vector<Event> out;
    for (int i = 0; i < 64; i++) {
        Event e;
        if (!vbtest::TakeEvent(&e)) {
            ADD_FAILURE() << "no capabilities answer";
            break;
        }
        if (e.spec == 126 && e.reply.channel == fence)
            break;
        out.push_back(e);
    }
    return out;
}

std::vector<int> specs(const std::vector<Event> &v)
{
    std::vector<int> s;
    for (const Event &e : v)
        s.push_back(e.spec);
    return s;
}

struct Seg {
    uint16_t a1, a2, f1, f2;
    uint32_t ms;
    uint16_t kind;
    bool operator==(const Seg &o) const
    {
        return a1 == o.a1 && a2 == o.a2 && f1 == o.f1 && f2 == o.f2 && ms == o.ms && kind == o.kind;
    }
};
std::ostream &operator<<(std::ostream &os, const Seg &s)
{
    return os << "{" << s.a1 << "," << s.a2 << "," << s.f1 << "+" << s.f2 << "," << s.ms << "," << s.kind << "}";
}

// The segments the DSP was asked for since the last call; a stop is all zero
// but for its duration 1.
std::vector<Seg> segments(std::vector<int> *codes = nullptr)
{
    std::vector<Seg> v;
    for (const vbtest::DspCall &c : ScriptedDsp::Take()) {
        if (c.op == vbtest::DSP_CONFIG)
            continue;
        if (codes)
            codes->push_back(c.mode);
        HspRequest q;
        memcpy(&q, c.record.data(), sizeof q);
        v.push_back({q.tone.amplitude1, q.tone.amplitude2, q.tone.frequency1, q.tone.frequency2, q.tone.durationMs,
                     q.tone.kind});
    }
    return v;
}

void segment_end(int ch) { ASSERT_EQ(vbtest::SendDspEvent(TGN_FACILITY, ch, 12, {}), 0); }

// Plays a generation to its end: one segment end after each segment.
std::vector<Seg> play_out(int ch, std::vector<Event> *events, int limit = 20)
{
    std::vector<Seg> all;
    for (int i = 0; i < limit; i++) {
        std::vector<Event> got = drain();
        events->insert(events->end(), got.begin(), got.end());
        std::vector<Seg> s = segments();
        if (s.empty())
            break;
        all.insert(all.end(), s.begin(), s.end());
        segment_end(ch);
    }
    return all;
}

constexpr uint16_t kData = 1431; // the data level, -12.0 dB: 5704 (0 dB) x 0.251
constexpr int DTMF_STARTED = 2, TONE_FINISHED = 3, CP_STARTED = 4, CP_FINISHED = 5, PAT_STARTED = 6,
              PAT_FINISHED = 7, ERR = 127;

void cp(uint8_t *p, int type, uint32_t length)
{
    PB_AddTag(p, 5, 0, 0, uint32_t(type));
    if (length)
        PB_AddTag(p, 2, 0x42, 0, length);
}

std::string error_text(const Event &e)
{
    const vbtest::Tag *t = e.find(126);
    return t ? std::string(t->value.begin(), t->value.end() - 1) : std::string();
}

TEST(ToneGeneration, AmplitudeTables)
{
    EXPECT_EQ(TGN_Table5cbm(106), 8059);
    EXPECT_EQ(TGN_Table5cbm(100), 5704);
    EXPECT_EQ(TGN_Table5cbm(70), 1013);
    EXPECT_EQ(TGN_TableCb(0), 16384);
    EXPECT_EQ(TGN_TableCb(120), 4100);
    EXPECT_EQ(TGN_Table5cbm(107), 0);
    EXPECT_EQ(TGN_TableCb(-1), 0);
    EXPECT_EQ(TGN_LevelAmplitude(-150), 1013);
    EXPECT_EQ(TGN_LevelAmplitude(100), 8059); // clamped to +3.0 dB
    EXPECT_EQ(TGN_DescriptorAmplitude(30, 200), 8059 * 4100 / 16384);
}

TEST(ToneGeneration, CallProgressCadences)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        struct Case {
            const char *what;
            int type;
            uint32_t length;
            std::vector<Seg> want;
        };
        const Seg busy_on = {kData, kData, 480, 620, 500, 0}, busy_off = {0, 0, 1000, 1000, 500, 0};
        std::vector<Case> cases = {
            {"busy 2500", 3, 2500,
             {busy_on, busy_off, busy_on, busy_off, busy_on, {0, 0, 1000, 1000, 0, 0}}},
            {"ringback 3000", 2, 3000,
             {{kData, kData, 440, 480, 2000, 0}, {0, 0, 1000, 1000, 4000, 0}, {kData, kData, 440, 480, 1, 0},
              {0, 0, 1000, 1000, 0, 0}}},
            {"ringback 8500", 2, 8500,
             {{kData, kData, 440, 480, 2000, 0}, {0, 0, 1000, 1000, 4000, 0}, {kData, kData, 440, 480, 2000, 0},
              {0, 0, 1000, 1000, 500, 0}}},
            {"reorder 500", 4, 500, {{kData, kData, 480, 620, 250, 0}, {0, 0, 1000, 1000, 250, 0}}},
            {"dial tone 200000", 1, 200000, {{kData, kData, 350, 440, 163835, 0}, {kData, kData, 350, 440, 36165, 0}}},
            {"dial tone 3000", 1, 3000, {{kData, kData, 350, 440, 3000, 0}}},
        };
        for (const Case &c : cases) {
            put(2, 1, 3, [&](uint8_t *p) { cp(p, c.type, c.length); });
            std::vector<Event> events;
            EXPECT_EQ(play_out(2, &events), c.want) << c.what;
            EXPECT_EQ(specs(events), (std::vector<int>{CP_STARTED, CP_FINISHED})) << c.what;
            EXPECT_EQ(TGN_Channel(2)->state, 0u) << c.what;
        }
        // Without a length a busy tone repeats until a priority FINISH.
        put(2, 1, 3, [](uint8_t *p) { cp(p, 3, 0); });
        for (int i = 0; i < 6; i++) {
            drain();
            EXPECT_EQ(segments().size(), 1u);
            segment_end(2);
        }
        put(2, 2, 3, nullptr, true);
        std::vector<int> codes;
        std::vector<Event> got = drain();
        segments(&codes);
        EXPECT_EQ(codes, (std::vector<int>{3, 38})); // the last cycle's segment, then the stop
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(TGN_Channel(2)->state, uint32_t(TGN_CP_STOP));
        segment_end(2);
        EXPECT_EQ(specs(drain()), std::vector<int>{CP_FINISHED});
        // A FINISH while idle answers at once; type 7 errs once and the channel stays free.
        put(2, 2, 3);
        EXPECT_EQ(specs(drain()), std::vector<int>{CP_FINISHED});
        put(2, 1, 3, [](uint8_t *p) { cp(p, 7, 1000); });
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].find(127)->u(), 258u);
        EXPECT_EQ(error_text(got[0]), "Illegal CP type 7");
        put(2, 1, 3, [](uint8_t *p) { cp(p, 4, 500); });
        EXPECT_EQ(specs(drain()), std::vector<int>{CP_STARTED});
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

void digit(uint8_t *p, char d, int type = -1)
{
    uint8_t v = uint8_t(d);
    PB_AddTag(p, 4, 16, 1, reinterpret_cast<uintptr_t>(&v));
    if (type >= 0)
        PB_AddTag(p, 14, 0, 0, uint32_t(type));
}

TEST(ToneGeneration, DigitsByTheirTables)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // "5": 770 + 1336 Hz at -15.0 dB for 80 ms, 80 ms of silence, TONE_FINISHED.
        put(3, 1, 2, [](uint8_t *p) { digit(p, '5'); });
        std::vector<Event> events;
        std::vector<Seg> want = {{1013, 1013, 770, 1336, 80, 0}, {0, 0, 1000, 1000, 80, 0}};
        EXPECT_EQ(play_out(3, &events), want);
        EXPECT_EQ(specs(events), (std::vector<int>{DTMF_STARTED, TONE_FINISHED}));
        struct Case {
            char d;
            int type;
            uint16_t f1, f2;
        } cases[] = {
            {'1', 12, 697, 1209}, {'#', 16, 941, 1477}, {'D', 12, 941, 1633}, {'*', 12, 941, 1209},
            {'0', 17, 1300, 1500}, {'C', 17, 1300, 1700}, {'#', 17, 1100, 1700}, {'5', 18, 1500, 1740},
            {'D', 18, 1740, 1980}, {'1', 19, 1020, 1140}, {'#', 19, 540, 660},
        };
        for (const Case &c : cases) {
            put(3, 1, 2, [&](uint8_t *p) {
                digit(p, c.d, c.type);
                PB_AddTag(p, 2, 0x42, 0, 60);
                PB_AddTag(p, 3, 0x42, 0, 40);
            });
            events.clear();
            want = {{1013, 1013, c.f1, c.f2, 60, 0}, {0, 0, 1000, 1000, 40, 0}};
            EXPECT_EQ(play_out(3, &events), want) << c.d << " " << c.type;
        }
        // SET levels: the DTMF high level clamped to +3.0 dB.
        put(3, 4, 0, [](uint8_t *p) {
            PB_AddTag(p, 11, 0x75, 0, uint16_t(-200));
            PB_AddTag(p, 12, 0x75, 0, 100);
        });
        put(3, 1, 2, [](uint8_t *p) { digit(p, '9'); });
        events.clear();
        std::vector<Seg> got = play_out(3, &events);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], (Seg{TGN_LevelAmplitude(-200), 8059, 852, 1477, 80, 0}));
        // Errors: a digit missing from its table, a bad type (two texts).
        put(3, 1, 2, [](uint8_t *p) { digit(p, 'D', 17); });
        put(3, 1, 2, [](uint8_t *p) { digit(p, '1', 13); });
        std::vector<Event> errs = drain();
        ASSERT_EQ(errs.size(), 3u);
        EXPECT_EQ(error_text(errs[0]), "Illegal digit 68");
        EXPECT_EQ(error_text(errs[1]), "Illegal MF or DTMF mode D");
        EXPECT_EQ(error_text(errs[2]), "Illegal digit 49");
        EXPECT_TRUE(segments().empty());
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A pattern: groups of TONE_DESC lists {FREQUENCY, LEVEL, ATTEN}, each with
// its SIGNAL_LENGTH.
struct Desc {
    int freq, level, atten; // level or atten -1: not sent
};
void group(uint8_t *p, std::vector<Desc> descs, uint32_t length)
{
    PB_AddTag(p, 6, 3, 0, 0);
    for (const Desc &d : descs) {
        PB_AddTag(p, 7, 3, 0, 0);
        PB_AddTag(p, 8, 0x51, 0, uint32_t(d.freq));
        if (d.level != -1)
            PB_AddTag(p, 15, 0x75, 0, uint16_t(d.level));
        if (d.atten != -1)
            PB_AddTag(p, 9, 0x31, 0, uint32_t(d.atten));
        PB_FinishList(p);
    }
    PB_AddTag(p, 2, 0x42, 0, length);
    PB_FinishList(p);
}

TEST(ToneGeneration, PatternsRepeatTheirGroups)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // Two groups with COUNT 3: g0 g1 three times.
        put(4, 1, 4, [](uint8_t *p) {
            group(p, {{1000, -1, -1}, {2000, -1, 60}}, 100);
            group(p, {{1500, 0, -1}}, 50);
            PB_AddTag(p, 10, 2, 0, 3);
        });
        std::vector<Event> events;
        std::vector<Seg> got = play_out(4, &events);
        // A descriptor without ATTEN keeps the last one parsed; a group of
        // one descriptor sends its cleared second one (level 0, 0 Hz) as it is.
        uint16_t a_data = kData, a_data6 = TGN_DescriptorAmplitude(-120, 60), a0_6 = TGN_DescriptorAmplitude(0, 60);
        Seg g0 = {a_data, a_data6, 1000, 2000, 100, 0}, g1 = {a0_6, 5704, 1500, 0, 50, 0};
        EXPECT_EQ(got, (std::vector<Seg>{g0, g1, g0, g1, g0, g1}));
        EXPECT_EQ(specs(events), (std::vector<int>{PAT_STARTED, PAT_FINISHED}));
        // One group with COUNT 3 plays once; LEVEL 100 and ATTEN 200 are
        // kept as 30 and 120.
        put(4, 1, 4, [](uint8_t *p) {
            group(p, {{440, 100, 200}}, 30);
            PB_AddTag(p, 10, 2, 0, 3);
        });
        events.clear();
        got = play_out(4, &events);
        EXPECT_EQ(got, (std::vector<Seg>{{uint16_t(8059 * 4100 / 16384), 5704, 440, 0, 30, 0}}));
        EXPECT_EQ(TGN_Channel(4)->groups[0].desc[0].level, 30);
        EXPECT_EQ(TGN_Channel(4)->groups[0].desc[0].atten, 120);
        // No group, or only groups of no length: started and finished at
        // once, nothing played, the channel free for the next START.
        put(4, 1, 4, [](uint8_t *p) { PB_AddTag(p, 10, 2, 0, 2); });
        put(4, 1, 4, [](uint8_t *p) { group(p, {{440, -1, -1}}, 0); });
        put(4, 1, 2, [](uint8_t *p) { digit(p, '1'); });
        EXPECT_EQ(specs(drain()), (std::vector<int>{PAT_STARTED, PAT_FINISHED, PAT_STARTED, PAT_FINISHED, DTMF_STARTED}));
        EXPECT_EQ(segments().size(), 1u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// COUNT 0 repeats a pattern of several groups until FINISH: the repetition
// number wrapping after 2^32 plays must not end it. The fixture stands the
// record at the last repetition a 32-bit count holds.
TEST(ToneGeneration, ACountOfZeroRepeatsUntilFinish)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        put(4, 1, 4, [](uint8_t *p) {
            group(p, {{1000, -1, -1}}, 100);
            group(p, {{1500, -1, -1}}, 50);
            PB_AddTag(p, 10, 2, 0, 0);
        });
        std::vector<Event> events;
        std::vector<Seg> got = play_out(4, &events, 6);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[4].f1, 1000);
        EXPECT_EQ(got[5].f1, 1500);
        std::vector<Event> more = drain();
        events.insert(events.end(), more.begin(), more.end());
        TGN_Channel(4)->repetition = 0xFFFFFFFFu;
        got = play_out(4, &events, 6);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[4].f1, 1000);
        EXPECT_EQ(got[5].f1, 1500);
        more = drain();
        events.insert(events.end(), more.begin(), more.end());
        EXPECT_EQ(specs(events), std::vector<int>{PAT_STARTED});
        EXPECT_EQ(segments().size(), 1u);
        // FINISH stops it: the stop, then the finished event after its end.
        put(4, 2, 4, nullptr, true);
        events.clear();
        got = play_out(4, &events, 4);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].ms, 1u);
        EXPECT_EQ(specs(events), std::vector<int>{PAT_FINISHED});
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

int v34_on(int channel) { return channel == 5; }

TEST(ToneGeneration, AnswerToneForV34Fax)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        TGN_SetV34Query(v34_on);
        for (int ch : {5, 4}) {
            put(ch, 1, 4, [](uint8_t *p) { group(p, {{2100, -1, -1}}, 3300); });
            drain();
            std::vector<Seg> s = segments();
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0].ms, ch == 5 ? 2000u : 3300u);
            EXPECT_EQ(s[0].kind, ch == 5 ? 1 : 0);
        }
        TGN_SetV34Query(nullptr);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ToneGeneration, ARefusedSegmentIsTriedAgainAfter35Ms)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        start_board();
        // The first segment of a START refused: the START waits 35 ms.
        ScriptedDsp::Answer(DSP_START, {0xEEEE});
        put(2, 1, 2, [](uint8_t *p) { digit(p, '7'); });
        EXPECT_TRUE(drain().empty());
        EXPECT_EQ(segments().size(), 1u);
        vbclock_manual_advance(34);
        EXPECT_TRUE(drain().empty());
        EXPECT_TRUE(segments().empty());
        vbclock_manual_advance(1);
        ASSERT_TRUE(vbtest::WaitFor([] { return ScriptedDsp::Pending() > 0; }, 3000));
        EXPECT_EQ(specs(drain()), std::vector<int>{DTMF_STARTED});
        EXPECT_EQ(TGN_Channel(2)->state, uint32_t(TGN_DIGIT_ON));
        EXPECT_EQ(segments().size(), 1u);
        // The silence after it refused in mid-generation: tried again 35 ms later.
        ScriptedDsp::Answer(DSP_START, {1});
        segment_end(2);
        drain();
        EXPECT_EQ(segments().size(), 1u);
        EXPECT_EQ(TGN_Channel(2)->state, uint32_t(TGN_DIGIT_ON));
        vbclock_manual_advance(35);
        ASSERT_TRUE(vbtest::WaitFor([] { return ScriptedDsp::Pending() > 0; }, 3000));
        drain();
        EXPECT_EQ(TGN_Channel(2)->state, uint32_t(TGN_DIGIT_SILENCE));
        EXPECT_EQ(segments().size(), 1u);
        segment_end(2);
        EXPECT_EQ(specs(drain()), std::vector<int>{TONE_FINISHED});
        // A FINISH cancels a waiting retry: no segment follows the stop.
        put(2, 1, 3, [](uint8_t *p) { cp(p, 3, 5000); });
        drain();
        segments();
        ScriptedDsp::Answer(DSP_START, {1});
        segment_end(2);
        drain();
        EXPECT_EQ(segments().size(), 1u); // the refused silence
        put(2, 2, 3, nullptr, true);
        drain();
        std::vector<int> codes;
        segments(&codes);
        EXPECT_EQ(codes, std::vector<int>{38});
        vbclock_manual_advance(100);
        EXPECT_TRUE(drain().empty());
        EXPECT_TRUE(segments().empty());
        segment_end(2);
        EXPECT_EQ(specs(drain()), std::vector<int>{CP_FINISHED});
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ToneGeneration, RequestsResetsT38AndTrace)
{
    auto r = vbtest::RunInChild([] {
        vbtest::TraceCapture cap;
        start_board();
        put(2, 10, 5);
        std::vector<Event> got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_text(got[0]), "Illegal tonegen request mode 5");
        put(2, 1, 9);
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_text(got[0]), "Illegal tonegen Start mode 9");
        put(2, 2, 8);
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_text(got[0]), "Illegal tonegen finish mode 8");
        put(2, 10, 127);
        Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, 126);
        EXPECT_EQ(e.find(118)->u(), 7u);
        // A reset stops everything without telling the DSP; the channel takes
        // commands again.
        put(2, 1, 3, [](uint8_t *p) { cp(p, 1, 0); });
        drain();
        segments();
        ZQ_MSG m;
        memset(&m, 0, sizeof m);
        m.source = ZQ_SRC_CHANNEL_RESET;
        uint16_t w[2] = {2, 0};
        memcpy(m.body, w, sizeof w);
        ASSERT_EQ(OSS_SendMessage(facMsgQId[6], &m, sizeof m, 0), 0);
        put(2, 1, 2, [](uint8_t *p) { digit(p, '2'); });
        EXPECT_EQ(specs(drain()), std::vector<int>{DTMF_STARTED});
        std::vector<int> codes;
        segments(&codes);
        EXPECT_EQ(codes, std::vector<int>{3});
        // T.38 media: 265 with the verb and mode.
        ScriptedDsp::SetResourceType(512);
        put(3, 1, 2, [](uint8_t *p) { digit(p, '2'); });
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].find(127)->u(), 265u);
        EXPECT_EQ(got[0].find(96)->u(), 1u);
        EXPECT_EQ(got[0].find(97)->u(), 2u);
        ScriptedDsp::SetResourceType(257);
        // The trace command: channels 1 to 5 with 6 active, bits only added.
        auto trace = [](std::vector<std::string> v) {
            std::vector<char *> a;
            for (std::string &s : v)
                a.push_back(&s[0]);
            return TGN_TraceSet(int(a.size()), a.data());
        };
        struct Case {
            std::vector<std::string> argv;
            int rc;
            const char *text;
        } cases[] = {
            {{"6", "rq", "1"}, -1, "Error parsing channel number \"6\"\nTGN: Invalid option\n"},
            {{"1", "rq", "1"}, 0, "TGN Ch=01 traceLevel=8004\n"},
            {{"1", "ev", "0"}, 0, "TGN Ch=01 traceLevel=8004\n"},
            {{"all", "ev", "1"}, 0, "TGN Ch=01-05 traceLevel=8002\n"},
            {{"1", "xx", "1"}, -1, "Invalid option \"xx\"\nTGN: Invalid option\n"},
        };
        for (const Case &c : cases) {
            cap.Clear();
            EXPECT_EQ(trace(c.argv), c.rc) << c.text;
            EXPECT_EQ(cap.Text(), c.text);
        }
        cap.Clear();
        EXPECT_EQ(trace({"PLACE_HOLDER", "1"}), -1);
        EXPECT_NE(cap.Text().find("Expected Arguments"), std::string::npos);
        EXPECT_EQ(trace({}), -1);
        // Record 1 is board channel 3: its requests are traced.
        cap.Clear();
        put(3, 10, 127);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_NE(cap.Text().find("Ch=03 TGN REQUEST 007F\n"), std::string::npos) << cap.Text();
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
