// The voice facility on a started board, in a forked child: host commands go
// in through PH_PutPacket, its events come out of the host round robin, and
// the channel's media interface is a recording fake put in the interface
// list, so each request the facility makes of the DSP is read back.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "admin.h"
#include "gni.h"
#include "hsp_req.h"
#include "oss.h"
#include "pkt.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"
#include "voice.h"

namespace {

enum Op { kStart, kFinish, kConfig, kCtrl, kStream, kSend, kRecv };
struct Call {
    Op op;
    int code;
    uint8_t bytes[72];
    uint32_t bits = 0;
    intptr_t owner = 0;
};

struct Fake {
    std::mutex lock;
    std::vector<Call> calls;
    // Set by the test, read by the voice task.
    std::atomic<bool> queueFull{false};
    std::atomic<bool> t38{false};
    std::atomic<bool> refuseStream{false};
} g_fake;

void record(Op op, int code, const void *data, size_t n)
{
    Call c{op, code, {}};
    if (data)
        memcpy(c.bytes, data, n);
    std::lock_guard<std::mutex> g(g_fake.lock);
    g_fake.calls.push_back(c);
}

int f_reset(void *, int, int) { return 0; }
int f_start(void *, void *q) { return record(kStart, static_cast<HspRequest *>(q)->mode, q, sizeof(HspRequest)), 0; }
int f_finish(void *, void *q) { return record(kFinish, static_cast<HspRequest *>(q)->mode, q, sizeof(HspRequest)), 0; }
void record_buffer(Op op, int code, const GniDataBuffer *b)
{
    Call c{op, code, {}};
    if (b && op != kRecv)
        memcpy(c.bytes, b->data, b->bits / 8 < sizeof c.bytes ? b->bits / 8 : sizeof c.bytes);
    c.bits = b ? b->bits : 0;
    c.owner = b ? b->owner : 0;
    std::lock_guard<std::mutex> g(g_fake.lock);
    g_fake.calls.push_back(c);
}
int f_send(void *, int kind, GniDataBuffer *b) { return record_buffer(kSend, kind, b), 0; }
int f_data(void *, int kind, GniDataBuffer *b) { return record_buffer(kRecv, kind, b), 0; }
int f_stream(void *, int code, void *data)
{
    if (g_fake.refuseStream)
        return 0xEEEE;
    record_buffer(kStream, code, static_cast<GniDataBuffer *>(data));
    return 0;
}
int f_config(void *, int code, void *data)
{
    if (code == 15) {
        if (g_fake.t38)
            *static_cast<uint32_t *>(data) = 512;
        return 0;
    }
    if (code == 17) {
        static_cast<uint32_t *>(data)[2] = g_fake.queueFull ? 1 : 0;
        return 0;
    }
    record(kConfig, code, data, sizeof(HspRequest));
    return 0;
}
// Media controls 0 and 1 take a step byte, 2 a sub-request and a value.
int f_ctrl(void *, int code, void *data) { return record(kCtrl, code, data, code == 2 ? 2 : 1), 0; }
const GniInterface kFake = {f_reset, f_start, f_finish, f_send, f_data, f_config, f_ctrl, f_stream};

std::vector<Call> calls()
{
    std::lock_guard<std::mutex> g(g_fake.lock);
    return g_fake.calls;
}
void clear_calls()
{
    std::lock_guard<std::mutex> g(g_fake.lock);
    g_fake.calls.clear();
}

const PhAddr kHost = {2, 2, 0x7E, 1};
PhAddr voice(int ch) { return PhAddr{2, uint8_t(ch), 127, 127}; }

void start_board()
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
    GNI_SetInterface(0, &kFake);
    for (int ch = 2; ch < 6; ch++)
        GNI_SetConnType(ch, CONN_TYPE_DSP);
}

void set(int ch, int tag, int type, uint32_t value)
{
    ASSERT_EQ(vbtest::PutCommand(voice(ch), kHost, 4, 0, [&](uint8_t *p) { PB_AddTag(p, tag, type, 0, value); }), 0);
}

void request(int ch, int mode, const std::function<void(uint8_t *)> &body = nullptr)
{
    ASSERT_EQ(vbtest::PutCommand(voice(ch), kHost, 10, mode, body), 0);
}

// GET of one tag: its value.
bool get(int ch, int tag, uint32_t *value)
{
    if (vbtest::PutCommand(voice(ch), kHost, 6, 0, [&](uint8_t *p) { PB_AddTag(p, tag, 0, 0, 0); }) != 0)
        return false;
    vbtest::Event e;
    if (!vbtest::TakeEvent(&e))
        return false;
    const vbtest::Tag *t = e.find(tag);
    if (!t)
        return false;
    *value = t->u();
    return true;
}

// Waits (bounded) until the voice task has handled every message it was
// given before this call, the host commands each of them took included.
// One task serves all channels from one queue, in order; a GET on a channel
// the test leaves alone goes in behind them, and its answer comes back only
// once the task has reached it. Needed wherever a host command must not
// meet the channel before an event just posted has been handled, or before
// the command it sent last has been dealt with whole: a command that is
// already queued when the task finishes a message is taken then, whatever
// the test waited for in the middle of that message.
void settle(int quietChannel)
{
    uint32_t v;
    ASSERT_TRUE(get(quietChannel, VT_FORMAT, &v)) << "no answer from channel " << quietChannel;
}

// The value of a tag of the event; a missing tag fails the test (and reads
// as 0xFFFFFFFF) instead of being dereferenced.
uint32_t value_of(const vbtest::Event &e, int tag)
{
    const vbtest::Tag *t = e.find(tag);
    if (!t) {
        ADD_FAILURE() << "no tag " << tag << " in event " << e.spec;
        return 0xFFFFFFFFu;
    }
    return t->u();
}

std::string text_of(const vbtest::Tag *t)
{
    if (!t)
        return "<none>";
    std::string s(t->value.begin(), t->value.end());
    if (!s.empty() && s.back() == 0)
        s.pop_back();
    return s;
}

TEST(VoiceFacility, StartUpValuesReadBackByGet)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const struct {
            int tag;
            uint32_t value;
        } cases[] = {
            {VT_FORMAT, 0},
            {VT_PLAY_FORMAT, 0},
            {VT_RECORD_FORMAT, 0},
            {VT_RECORD_SILENCE_TIMEOUT, 3500},
            {VT_SILCOMPR_START, 500},
            {VT_SILCOMPR_MIDDLE, 1000},
            {VT_ADPCM_EXP, 1},
            {VT_RECORD_FRAMEDURATION, 30},
            {VT_PLAY_FRAMEDURATION, 30},
            {VT_SIG_PASS_CONTROL, 2},
            {VT_PLAY_CDM_MODE, 1},
            {VT_PLAY_DRC_MODE, 1},
            {VT_PLAY_PREEMPH_MODE, 2},
            {VT_ECHOC_CTRL, 1},
            {VT_RECORD_BEEP_LENGTH, 500},
            {VT_RECORD_BEEP_FREQ, 500},
            {VT_SILENCE_DEGLITCH, 100},
            {VT_SOUND_DEGLITCH, 40},
            {VT_SILENCE_SOUND_THRESHOLD, 35},
            {VT_SUM_CHANNEL, 0},
            {VT_DEBUG_CONTROL, 0},
        };
        for (int ch : {2, 5})
            for (const auto &c : cases) {
                uint32_t v = 0xDEAD;
                EXPECT_TRUE(get(ch, c.tag, &v)) << "tag " << c.tag;
                EXPECT_EQ(v, c.value) << "channel " << ch << " tag " << c.tag;
            }
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, PlayGainIsClampedAndOnlyAChangeReachesTheDsp)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // Absolute 7 is stored as 3 and sent by configuration 2 with 3.
        set(2, VT_PLAY_GAIN_MODIFIER, 4, 7);
        uint32_t v = 0;
        ASSERT_TRUE(get(2, VT_PLAY_GAIN_MODIFIER, &v));
        EXPECT_EQ(v, 3u);
        auto c = calls();
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].op, kConfig);
        EXPECT_EQ(c[0].code, 2);
        HspRequest q;
        memcpy(&q, c[0].bytes, sizeof q);
        EXPECT_EQ(q.play.gain, 3);
        // The same step again is no change: nothing sent.
        clear_calls();
        set(2, VT_PLAY_GAIN_MODIFIER, 4, 3);
        ASSERT_TRUE(get(2, VT_PLAY_GAIN_MODIFIER, &v));
        EXPECT_TRUE(calls().empty());

        // Relative -2 from 0, three times: 0 -> -2 -> -3 -> -3. The first
        // two change the gain (a step down each), the third does not.
        clear_calls();
        for (int i = 0; i < 3; i++)
            set(3, VT_PLAY_GAIN_MODIFICATION, 4, uint8_t(-2));
        ASSERT_TRUE(get(3, VT_PLAY_GAIN_MODIFICATION, &v));
        EXPECT_EQ(v, 0u); // consumed at once
        c = calls();
        ASSERT_EQ(c.size(), 2u);
        for (const Call &k : c) {
            EXPECT_EQ(k.op, kCtrl);
            EXPECT_EQ(k.code, 1);
            EXPECT_EQ(k.bytes[0], 0xFF);
        }
        // Speed: -9 clamps to -8 (configuration 1), +5 relative from -8 is -3
        // (media control 0, a step up).
        clear_calls();
        set(4, VT_PLAY_SPEED_MODIFIER, 4, uint8_t(-9));
        set(4, VT_PLAY_SPEED_MODIFICATION, 4, 5);
        ASSERT_TRUE(get(4, VT_PLAY_SPEED_MODIFIER, &v));
        EXPECT_EQ(int8_t(v), -8);
        c = calls();
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0].op, kConfig);
        EXPECT_EQ(c[0].code, 1);
        memcpy(&q, c[0].bytes, sizeof q);
        EXPECT_EQ(q.play.speed, -8);
        EXPECT_EQ(c[1].op, kCtrl);
        EXPECT_EQ(c[1].code, 0);
        EXPECT_EQ(c[1].bytes[0], 1);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, RequestsToAnIdleDirectionAnswer259)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const struct {
            int mode;
            const char *text;
        } cases[] = {
            {VR_OUTBOUND_PARMS_QUERY, "Speech OB IDLE"},
            {VR_OUTBOUND_PARMS_MODIFY, "Speech OB IDLE"},
            {VR_INBOUND_PARMS_QUERY, "Speech IB IDLE"},
            {VR_INBOUND_PARMS_MODIFY, "Speech IB IDLE"},
        };
        for (const auto &c : cases) {
            request(2, c.mode);
            vbtest::Event e;
            ASSERT_TRUE(vbtest::TakeEvent(&e)) << c.mode;
            EXPECT_EQ(e.verb, 8);
            EXPECT_EQ(e.spec, VEV_ERROR_REPORT);
            ASSERT_TRUE(e.has(VT_ERROR_VALUE));
            EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 259u);
            EXPECT_EQ(text_of(e.find(VT_ERROR_MESSAGE)), c.text);
        }
        EXPECT_TRUE(calls().empty()); // nothing asked of the DSP
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, CapabilitiesReportTheSummationFeature)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        DspCapabilities *caps = ADM_DSPCapReport();
        const struct {
            uint16_t flags;
            uint32_t features;
        } cases[] = {{0, 31}, {0x200, 63}, {0xFDFF, 31}};
        for (const auto &c : cases) {
            caps->flags = c.flags;
            request(2, VR_GET_CAPABILITIES);
            vbtest::Event e;
            ASSERT_TRUE(vbtest::TakeEvent(&e));
            EXPECT_EQ(e.spec, VEV_CAPABILITIES_LIST);
            ASSERT_TRUE(e.has(VT_CAP_FEATURES));
            EXPECT_EQ(value_of(e, VT_CAP_FEATURES), c.features) << c.flags;
            ASSERT_TRUE(e.has(VT_CAP_FORMATS));
        }
        caps->flags = 0;
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, ConferenceStartFinishAndAResetInBetween)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 1, VM_CONF_PARTY,
                                     [](uint8_t *p) { PB_AddTag(p, VT_CONF_PARTY_CONFID, 5, 0, 7); }),
                  0);
        ASSERT_TRUE(vbtest::WaitFor([] { return calls().size() == 1; }));
        auto c = calls();
        EXPECT_EQ(c[0].op, kStart);
        EXPECT_EQ(c[0].code, 20);
        HspRequest q;
        memcpy(&q, c[0].bytes, sizeof q);
        EXPECT_EQ(q.words[0], 0);
        EXPECT_EQ(q.words[3], 7);

        ASSERT_EQ(makeFakeDspEvent(3, 2, 0, 0), 0); // conference started
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_CONF_PARTY_STARTED);
        ASSERT_TRUE(e.has(VT_RESULT_CODE));
        EXPECT_EQ(value_of(e, VT_RESULT_CODE), 0u);
        EXPECT_EQ(e.dest.facility, kHost.facility);
        EXPECT_EQ(e.dest.channel, kHost.channel);

        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 2, VM_CONF_PARTY, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return calls().size() == 2; }));
        EXPECT_EQ(calls()[1].op, kFinish);
        EXPECT_EQ(calls()[1].code, 45);
        ASSERT_EQ(makeFakeDspEvent(3, 2, 1, 0), 0); // conference finished
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_CONF_PARTY_FINISHED);

        // Again, and a channel reset during the conference: idle with no
        // request and no event; a FINISH then asks nothing of the DSP.
        clear_calls();
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 1, VM_CONF_PARTY, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return calls().size() == 1; }));
        uint8_t reset[10] = {ZQ_SRC_CHANNEL_RESET, 0, 3, 0, 0, 0, 4, 0, 0, 0};
        ASSERT_EQ(OSS_SendMessage(facMsgQId[2], reset, sizeof reset, 0), 0);
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 2, VM_CONF_PARTY, nullptr), 0);
        uint32_t v;
        ASSERT_TRUE(get(3, VT_FORMAT, &v)); // every command before it is done
        EXPECT_EQ(calls().size(), 1u);
        ASSERT_EQ(makeFakeDspEvent(3, 2, 0, 0), 0); // a late report: no machine takes it
        ASSERT_TRUE(get(3, VT_FORMAT, &v));
        EXPECT_FALSE(vbtest::TakeEvent(&e, 300));
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, SummedChannelOutsideTheRecordsIsRefusedAt265)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // Records 0 .. 5 on a board of 4 channels.
        set(2, VT_SUM_CHANNEL, 1, 4);
        uint32_t v = 0;
        ASSERT_TRUE(get(2, VT_SUM_CHANNEL, &v));
        EXPECT_EQ(v, 4u);
        for (uint32_t bad : {1u, 6u, 300u, 65535u}) {
            set(2, VT_SUM_CHANNEL, 1, bad);
            vbtest::Event e;
            ASSERT_TRUE(vbtest::TakeEvent(&e)) << bad;
            EXPECT_EQ(e.spec, VEV_ERROR_REPORT);
            ASSERT_TRUE(e.has(VT_ERROR_VALUE));
            EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 265u);
            EXPECT_EQ(text_of(e.find(VT_ERROR_MESSAGE)), "Summation Channels Not Of Same Group");
            ASSERT_TRUE(get(2, VT_SUM_CHANNEL, &v));
            EXPECT_EQ(v, 4u) << bad; // the old value kept
        }
        // 0 sums nothing (a host sends it with every record start): taken
        // without an error, and the summation ends.
        set(2, VT_SUM_CHANNEL, 1, 0);
        vbtest::Event e;
        EXPECT_FALSE(vbtest::TakeEvent(&e, 300)) << "no error for 0";
        ASSERT_TRUE(get(2, VT_SUM_CHANNEL, &v));
        EXPECT_EQ(v, 0u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, FormatWaitsWhileTheDspQueueIsFullAndIsRetriedAfterAReport)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        g_fake.queueFull = true;
        set(2, VT_FORMAT, 0, 8);
        // The GET behind the kept SET is not answered while it waits.
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 6, 0, [](uint8_t *p) { PB_AddTag(p, VT_PLAY_FORMAT, 0, 0, 0); }),
                  0);
        vbtest::Event e;
        EXPECT_FALSE(vbtest::TakeEvent(&e, 300));
        g_fake.queueFull = false;
        ASSERT_EQ(makeFakeDspEvent(2, 2, 99, 0), 0); // any report lets the channel go on
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        ASSERT_TRUE(e.has(VT_PLAY_FORMAT));
        EXPECT_EQ(value_of(e, VT_PLAY_FORMAT), 8u);
        uint32_t v = 0;
        ASSERT_TRUE(get(2, VT_RECORD_FORMAT, &v));
        EXPECT_EQ(v, 8u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, T38ResourceAndUnknownModesAreRefused)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // START with mode 7: nothing answered, the channel goes on.
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 1, 7, nullptr), 0);
        uint32_t v;
        ASSERT_TRUE(get(2, VT_FORMAT, &v));
        EXPECT_TRUE(calls().empty());
        // On the T.38 resource a START is answered with the invalid-resource
        // report naming the verb and the mode.
        g_fake.t38 = true;
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 1, VM_PLAY, nullptr), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_ERROR_REPORT);
        ASSERT_TRUE(e.has(VT_ERROR_VALUE) && e.has(VT_ERROR_INVALID_VERB) && e.has(VT_ERROR_INVALID_VERB_SPECIFIER));
        EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 265u);
        EXPECT_EQ(value_of(e, VT_ERROR_INVALID_VERB), 1u);
        EXPECT_EQ(value_of(e, VT_ERROR_INVALID_VERB_SPECIFIER), uint32_t(VM_PLAY));
        g_fake.t38 = false;
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A DATA command of n bytes (stream 7), byte i = seed + i.
int put_data(int ch, int n, uint8_t seed)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PhAddr to = voice(ch);
    PB_FormHeader(p, 0, &to, &kHost);
    PB_AddCmd(p, 3, 7);
    PacketSlot *s = PH_Slot(p);
    for (int i = 0; i < n; i++)
        p[s->pos + i] = uint8_t(seed + i);
    PB_FinishCmd(p, n * 8);
    return PH_PutPacket(p);
}

// A media buffer return: {source 3, channel, packet id, bits, direction, end}.
void media_done(int ch, int32_t id, uint8_t direction)
{
    uint8_t m[16] = {ZQ_SRC_MEDIA_DONE, 0};
    int32_t c = ch, bits = 0;
    memcpy(m + 2, &c, 4);
    memcpy(m + 6, &id, 4);
    memcpy(m + 10, &bits, 4);
    m[14] = direction;
    ASSERT_EQ(OSS_SendMessage(facMsgQId[2], m, sizeof m, 0), 0);
}

// Free packet slots of both pools.
int main_free()
{
    PhStats st;
    PH_GetStats(&st);
    return st.mainFree + st.secondFree;
}

// Every slot of both pools: the free count once nothing is held. (A count
// taken just after an answer arrived can miss the command packet that the
// facility frees after answering.)
int total_slots()
{
    PhStats st;
    PH_GetStats(&st);
    return st.mainTotal + st.secondTotal;
}

size_t count(Op op)
{
    size_t n = 0;
    for (const Call &c : calls())
        n += c.op == op;
    return n;
}

TEST(VoicePlay, DataReachesTheStreamThePlayStartsAndFinishedReportsTheBytes)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        uint32_t v;
        ASSERT_TRUE(get(2, VT_FORMAT, &v));
        int freeBefore = total_slots(); // at rest every slot is free
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 1, VM_PLAY, nullptr), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_PLAYBACK_STARTED);

        // The first DATA opens the outbound stream with its payload.
        ASSERT_EQ(put_data(2, 160, 0x10), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStream) == 1; }));
        Call first = calls().back();
        EXPECT_EQ(first.code, 2);
        EXPECT_EQ(first.bits, 1280u);
        EXPECT_EQ(first.bytes[0], 0x10);
        EXPECT_EQ(first.bytes[71], 0x10 + 71);
        ASSERT_NE(first.owner, 0);
        EXPECT_TRUE(calls().size() == 1) << "nothing started before the stream's reply";

        // The next DATA is sent as it comes.
        ASSERT_EQ(put_data(2, 80, 0x80), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kSend) == 1; }));
        Call second = calls().back();
        EXPECT_EQ(second.bits, 640u);
        EXPECT_EQ(second.bytes[0], 0x80);
        EXPECT_NE(second.owner, first.owner);

        // The stream's reply (no packet) starts the play: start 1, urgent,
        // mu-law, the DSP gain of step 0 (1).
        media_done(2, 0, 1);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 1; }));
        HspRequest q;
        for (const Call &c : calls())
            if (c.op == kStart)
                memcpy(&q, c.bytes, sizeof q);
        EXPECT_EQ(q.mode, 1);
        EXPECT_EQ(q.urgent, 1);
        EXPECT_EQ(q.play.coding, 0);
        EXPECT_EQ(q.play.gain, 1);

        // The interface gives both packets back: they are freed.
        media_done(2, int32_t(first.owner), 1);
        media_done(2, int32_t(second.owner), 1);
        EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == freeBefore; })) << main_free() << " free, " << freeBefore << " before, " << total_slots() << " total";

        // FINISH drains (finish 33, second word 0); the DSP's play-finished
        // report carries the bytes played.
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 2, VM_PLAY, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 1; }));
        for (const Call &c : calls())
            if (c.op == kFinish)
                memcpy(&q, c.bytes, sizeof q);
        EXPECT_EQ(q.mode, 33);
        EXPECT_EQ(q.urgent, 0);
        ASSERT_EQ(makeFakeDspEvent(2, 2, 5, 2, 240, 0), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_PLAYBACK_FINISHED);
        ASSERT_TRUE(e.has(VT_BYTES_PROCESSED));
        EXPECT_EQ(value_of(e, VT_BYTES_PROCESSED), 240u);
        // Idle again: a DATA now is discarded, not sent.
        ASSERT_EQ(put_data(2, 10, 0), 0);
        ASSERT_TRUE(get(2, VT_FORMAT, &v));
        EXPECT_EQ(count(kSend), 1u);
        EXPECT_EQ(count(kStream), 1u);
        EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == freeBefore; })) << main_free() << " free, " << freeBefore << " before, " << total_slots() << " total";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoicePlay, ARefusedStreamIsRetriedAfter200ms)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        start_board();
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 1, VM_PLAY, nullptr), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        g_fake.refuseStream = true;
        ASSERT_EQ(put_data(3, 40, 1), 0);
        uint32_t v;
        // A GET behind the kept DATA waits with it.
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 6, 0, [](uint8_t *p) { PB_AddTag(p, VT_FORMAT, 0, 0, 0); }), 0);
        EXPECT_FALSE(vbtest::TakeEvent(&e, 200));
        g_fake.refuseStream = false;
        vbclock_manual_advance(150);
        EXPECT_FALSE(vbtest::TakeEvent(&e, 200));
        EXPECT_EQ(count(kStream), 0u);
        vbclock_manual_advance(50);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStream) == 1; }));
        EXPECT_EQ(calls().back().bits, 320u);
        ASSERT_TRUE(vbtest::TakeEvent(&e)); // the GET's answer follows
        EXPECT_TRUE(e.has(VT_FORMAT));
        (void)v;
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoicePlay, UnsupportedFormatAndAResetFreesTheHeldPackets)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        set(4, VT_PLAY_FORMAT, 0, 3);
        ASSERT_EQ(vbtest::PutCommand(voice(4), kHost, 1, VM_PLAY, nullptr), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_ERROR_REPORT);
        EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 9u);
        EXPECT_EQ(text_of(e.find(VT_ERROR_MESSAGE)), "Unsupported Play Codec");

        set(4, VT_PLAY_FORMAT, 0, 8); // A-law
        uint32_t v;
        ASSERT_TRUE(get(4, VT_PLAY_FORMAT, &v)); // every packet before it is freed
        int freeBefore = total_slots(); // at rest every slot is free
        ASSERT_EQ(vbtest::PutCommand(voice(4), kHost, 1, VM_PLAY, nullptr), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_PLAYBACK_STARTED);
        ASSERT_EQ(put_data(4, 80, 0), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStream) == 1; }));
        media_done(4, 0, 1);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 1; }));
        HspRequest q;
        for (const Call &c : calls())
            if (c.op == kStart)
                memcpy(&q, c.bytes, sizeof q);
        EXPECT_EQ(q.play.coding, 6);
        // A reset: the play machine goes idle and the interface is flushed;
        // the packet the interface still held comes back and is freed.
        intptr_t held = 0;
        for (const Call &c : calls())
            if (c.op == kStream)
                held = c.owner;
        uint8_t reset[10] = {ZQ_SRC_CHANNEL_RESET, 0, 4, 0, 0, 0, 4, 0, 0, 0};
        ASSERT_EQ(OSS_SendMessage(facMsgQId[2], reset, sizeof reset, 0), 0);
        media_done(4, int32_t(held), 1);
        EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == freeBefore; })) << main_free() << " free, " << freeBefore << " before, " << total_slots() << " total";
        request(4, VR_OUTBOUND_PARMS_QUERY);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 259u); // idle
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A record buffer return: {source 3, channel, packet id, bits, direction 0, end}.
void record_done(int ch, int32_t id, uint32_t bits, uint8_t end)
{
    uint8_t m[16] = {ZQ_SRC_MEDIA_DONE, 0};
    int32_t c = ch;
    memcpy(m + 2, &c, 4);
    memcpy(m + 6, &id, 4);
    memcpy(m + 10, &bits, 4);
    m[14] = 0;
    m[15] = end;
    ASSERT_EQ(OSS_SendMessage(facMsgQId[2], m, sizeof m, 0), 0);
}

// The next packet for the host: a DATA command's bit count (verb 3), or an
// event parsed into *e (bits -1).
bool take_packet(int *bits, vbtest::Event *e)
{
    uint8_t *got = nullptr;
    if (!vbtest::WaitFor([&] { return (got = PH_FetchHostPacket()) != nullptr; }))
        return false;
    *bits = -1;
    bool ok = true;
    if (got[13] == 3)
        *bits = got[14] | got[15] << 8;
    else
        ok = vbtest::ParseEvent(got, PB_Length(got), e);
    PH_Delivered(got);
    return ok;
}

std::vector<Call> of(Op op)
{
    std::vector<Call> v;
    for (const Call &c : calls())
        if (c.op == op)
            v.push_back(c);
    return v;
}

// Four buffers recorded with a silence beginning 176 words into the third:
// the first two go to the host whole, the third cut to 352 bytes, the
// fourth (all silence) dropped, and RECORD_FINISHED counts what was kept.
TEST(VoiceRecord, ASilenceIsTrimmedOutOfTheRecording)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        uint32_t v;
        ASSERT_TRUE(get(2, VT_FORMAT, &v));
        int freeBefore = total_slots(); // at rest every slot is free
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 1, VM_RECORD, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kRecv) == 3 && count(kStart) == 1; }));
        HspRequest q;
        memcpy(&q, of(kStart)[0].bytes, sizeof q);
        EXPECT_EQ(q.mode, 2);
        EXPECT_EQ(q.record.coding, 0);
        uint32_t room = of(kRecv)[0].bits;
        ASSERT_GT(room, 4000u);
        uint32_t a = room - room % 16, w = a / 16;
        ASSERT_EQ(makeFakeDspEvent(2, 2, 2, 0), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_RECORD_STARTED);
        std::vector<intptr_t> owners;
        for (const Call &c : of(kRecv))
            owners.push_back(c.owner);
        record_done(2, int32_t(owners[0]), a, 0);
        record_done(2, int32_t(owners[1]), a, 0);
        // The marker's position is the DSP's less the format's guard (400).
        uint32_t at = 2 * w + 176 + 400;
        ASSERT_EQ(makeFakeDspEvent(2, 2, 13, 4, 0, 0, int(at & 0xFFFF), int(at >> 16)), 0);
        record_done(2, int32_t(owners[2]), a, 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kRecv) == 6; })) << "a new buffer for each returned";
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 2, VM_RECORD, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 1; }));
        memcpy(&q, of(kFinish)[0].bytes, sizeof q);
        EXPECT_EQ(q.mode, 34);
        ASSERT_EQ(makeFakeDspEvent(2, 2, 3, 0), 0); // the DSP finished: the stream ends
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStream) == 1; }));
        EXPECT_EQ(of(kStream)[0].code, 0);
        EXPECT_EQ(PH_FetchHostPacket(), nullptr) << "all held until the end of the stream";
        std::vector<intptr_t> later;
        for (const Call &c : of(kRecv))
            later.push_back(c.owner);
        record_done(2, int32_t(later[3]), a, 1);
        int bits = 0;
        std::vector<int> data;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(take_packet(&bits, &e));
            data.push_back(bits);
        }
        EXPECT_EQ(data, (std::vector<int>{int(a), int(a), 352 * 8}));
        ASSERT_TRUE(take_packet(&bits, &e));
        EXPECT_EQ(bits, -1) << "the fourth buffer, all silence, is dropped";
        EXPECT_EQ(e.spec, VEV_RECORD_FINISHED);
        ASSERT_TRUE(e.has(VT_BYTES_PROCESSED));
        EXPECT_EQ(value_of(e, VT_BYTES_PROCESSED), 2 * (a / 8) + 352);
        // The two buffers still with the interface come back to an idle
        // machine and are freed.
        record_done(2, int32_t(later[4]), 0, 0);
        record_done(2, int32_t(later[5]), 0, 0);
        EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == freeBefore; })) << main_free() << " free, " << freeBefore << " before, " << total_slots() << " total";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// FINISH RECORD before the DSP started answers both events at once; a
// summed channel that is playing refuses the recording with 264; a reset
// while recording frees the held packets without sending them.
TEST(VoiceRecord, FinishBeforeStartSummationOfABusyChannelAndAReset)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        uint32_t v;
        ASSERT_TRUE(get(3, VT_FORMAT, &v));
        int freeBefore = total_slots(); // at rest every slot is free
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 1, VM_RECORD, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kRecv) == 3; }));
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 2, VM_RECORD, nullptr), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_RECORD_STARTED);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_RECORD_FINISHED);
        EXPECT_EQ(value_of(e, VT_BYTES_PROCESSED), 0u);
        for (const Call &c : of(kRecv))
            record_done(3, int32_t(c.owner), 0, 0);
        EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == freeBefore; })) << main_free() << " free, " << freeBefore << " before, " << total_slots() << " total";

        // Channel 4 plays; channel 5 records summed with it.
        ASSERT_EQ(vbtest::PutCommand(voice(4), kHost, 1, VM_PLAY, nullptr), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_PLAYBACK_STARTED);
        clear_calls();
        set(5, VT_SUM_CHANNEL, 1, 4);
        ASSERT_EQ(vbtest::PutCommand(voice(5), kHost, 1, VM_RECORD, nullptr), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_ERROR_REPORT);
        EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 264u);
        EXPECT_EQ(text_of(e.find(VT_ERROR_MESSAGE)), "Summed Channel Not Idle");
        EXPECT_EQ(count(kStart), 0u) << "no recording starts";
        for (const Call &c : of(kRecv))
            record_done(5, int32_t(c.owner), 0, 0);
        ASSERT_EQ(vbtest::PutCommand(voice(4), kHost, 2, VM_PLAY, nullptr), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_PLAYBACK_FINISHED);

        // A reset while two buffers are held: nothing reaches the host.
        clear_calls();
        ASSERT_TRUE(get(2, VT_FORMAT, &v));
        freeBefore = total_slots();
        ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 1, VM_RECORD, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kRecv) == 3; }));
        ASSERT_EQ(makeFakeDspEvent(2, 2, 2, 0), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_RECORD_STARTED);
        std::vector<Call> given = of(kRecv);
        record_done(2, int32_t(given[0].owner), 800, 0);
        record_done(2, int32_t(given[1].owner), 800, 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kRecv) == 5; }));
        uint8_t reset[10] = {ZQ_SRC_CHANNEL_RESET, 0, 2, 0, 0, 0, 4, 0, 0, 0};
        ASSERT_EQ(OSS_SendMessage(facMsgQId[2], reset, sizeof reset, 0), 0);
        for (const Call &c : of(kRecv))
            if (c.owner != given[0].owner && c.owner != given[1].owner)
                record_done(2, int32_t(c.owner), 800, 0);
        EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == freeBefore; })) << main_free() << " free, " << freeBefore << " before, " << total_slots() << " total";
        EXPECT_EQ(PH_FetchHostPacket(), nullptr) << "the held packets were not sent";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Outbound streaming: START OUTBOUND starts the DSP, its start answers
// OUTBOUND_STARTED; a format change stops it at once and starts it again
// with the new format; an event the state does not expect is reported by
// name; FINISH drains and the DSP's finish answers OUTBOUND_FINISHED.
TEST(VoicePlay, OutboundStreamingRestartsOnAFormatChange)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 1, VM_OUTBOUND, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 1; }));
        ASSERT_EQ(makeFakeDspEvent(3, 2, 4, 0), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_OUTBOUND_STARTED);
        set(3, VT_PLAY_FORMAT, 0, 8);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 1; }));
        HspRequest q;
        memcpy(&q, of(kFinish)[0].bytes, sizeof q);
        EXPECT_EQ(q.mode, 33);
        EXPECT_EQ(q.urgent, 1) << "stopped at once";
        ASSERT_EQ(makeFakeDspEvent(3, 2, 5, 0), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 2; }));
        memcpy(&q, of(kStart)[1].bytes, sizeof q);
        EXPECT_EQ(q.play.coding, 6) << "A-law now";
        ASSERT_EQ(makeFakeDspEvent(3, 2, 4, 0), 0);
        ASSERT_EQ(makeFakeDspEvent(3, 2, 4, 0), 0); // a second start: not expected now
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_DIAGNOSTIC_REPORT);
        EXPECT_EQ(text_of(e.find(VT_DIAGNOSTIC_MESSAGE)), "voiceOutboundStart=23");
        ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 2, VM_OUTBOUND, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 2; }));
        memcpy(&q, of(kFinish)[1].bytes, sizeof q);
        EXPECT_EQ(q.urgent, 0) << "drained";
        ASSERT_EQ(makeFakeDspEvent(3, 2, 5, 0), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_OUTBOUND_FINISHED);
        request(3, VR_OUTBOUND_PARMS_QUERY);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 259u) << "idle again";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Inbound streaming: START INBOUND starts the DSP recording, a record
// format change stops it and starts it again with the new format, FINISH
// INBOUND ends it with INBOUND_FINISHED.
TEST(VoiceRecord, InboundStreamingRestartsOnAFormatChange)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ASSERT_EQ(vbtest::PutCommand(voice(4), kHost, 1, VM_INBOUND, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 1; }));
        EXPECT_EQ(count(kRecv), 0u) << "the interface moves the data itself";
        ASSERT_EQ(makeFakeDspEvent(4, 2, 2, 0), 0);
        vbtest::Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_INBOUND_STARTED);
        set(4, VT_RECORD_FORMAT, 0, 8);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 1; }));
        EXPECT_EQ(of(kFinish)[0].code, 34);
        ASSERT_EQ(makeFakeDspEvent(4, 2, 3, 0), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 2; }));
        HspRequest q;
        memcpy(&q, of(kStart)[1].bytes, sizeof q);
        EXPECT_EQ(q.mode, 2);
        EXPECT_EQ(q.record.coding, 6);
        ASSERT_EQ(makeFakeDspEvent(4, 2, 2, 0), 0);
        settle(2); // the restart has been reported started before the FINISH comes
        ASSERT_EQ(vbtest::PutCommand(voice(4), kHost, 2, VM_INBOUND, nullptr), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 2; }));
        ASSERT_EQ(makeFakeDspEvent(4, 2, 3, 0), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.spec, VEV_INBOUND_FINISHED);
        request(4, VR_INBOUND_PARMS_QUERY);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(value_of(e, VT_ERROR_VALUE), 259u) << "idle again";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A play running on the channel: START, one DATA that opens the stream
// (its call to the interface in *stream when asked) and the stream's
// reply, which starts the DSP.
void start_playing(int ch, Call *stream = nullptr)
{
    ASSERT_EQ(vbtest::PutCommand(voice(ch), kHost, 1, VM_PLAY, nullptr), 0);
    vbtest::Event e;
    ASSERT_TRUE(vbtest::TakeEvent(&e));
    ASSERT_EQ(put_data(ch, 80, 0), 0);
    ASSERT_TRUE(vbtest::WaitFor([] { return count(kStream) == 1; }));
    if (stream)
        *stream = calls().back();
    media_done(ch, 0, 1);
    ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 1; }));
}

// A play format changed while playing drains the DSP and takes no further
// command until the play has finished; the next DATA then opens a new
// stream, whose reply starts the DSP with the new format.
TEST(VoicePlay, AFormatChangeMidPlayDrainsAndTheNextDataStartsANewStream)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ASSERT_NO_FATAL_FAILURE(start_playing(5));
        vbtest::Event e;
        set(5, VT_PLAY_FORMAT, 0, 8);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 1; }));
        HspRequest q;
        memcpy(&q, of(kFinish)[0].bytes, sizeof q);
        EXPECT_EQ(q.urgent, 0) << "drained";
        settle(2); // the format change has been dealt with before the GET comes
        ASSERT_EQ(vbtest::PutCommand(voice(5), kHost, 6, 0, [](uint8_t *p) { PB_AddTag(p, VT_PLAY_FORMAT, 0, 0, 0); }),
                  0);
        EXPECT_FALSE(vbtest::TakeEvent(&e, 200)) << "no command taken while the play drains; got verb " << e.verb << " spec " << e.spec;
        ASSERT_EQ(makeFakeDspEvent(5, 2, 5, 0), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(value_of(e, VT_PLAY_FORMAT), 8u);
        ASSERT_EQ(put_data(5, 80, 0), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStream) == 2; })) << "a new stream";
        media_done(5, 0, 1);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kStart) == 2; }));
        memcpy(&q, of(kStart)[1].bytes, sizeof q);
        EXPECT_EQ(q.play.coding, 6);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// One host packet of a SET and a GET, as a host sends a change and asks
// for it back in one go: SET PLAY_FORMAT = 8 and RECORD_SILENCE_TIMEOUT =
// 2000, then GET of both.
int put_set_then_get(int ch)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PhAddr to = voice(ch);
    PB_FormHeader(p, 0, &to, &kHost);
    PB_AddCmd(p, 4, 0);
    PB_AddTag(p, VT_PLAY_FORMAT, 0, 0, 8);
    PB_AddTag(p, VT_RECORD_SILENCE_TIMEOUT, 1, 0, 2000);
    PB_FinishCmd(p, 0);
    PB_AddCmd(p, 6, 0);
    PB_AddTag(p, VT_PLAY_FORMAT, 0, 0, 0);
    PB_AddTag(p, VT_RECORD_SILENCE_TIMEOUT, 0, 0, 0);
    PB_FinishCmd(p, 0);
    return PH_PutPacket(p);
}

// While a play drains for a format change, the channel takes no command:
// not the GET behind the SET in the same packet, not a packet queued after
// it, and a played buffer given back meanwhile does not end the wait. Once
// the DSP reports the play finished, both are answered in order, and the
// SET's tag after the format was taken too.
TEST(VoicePlay, CommandsBehindAFormatChangeWaitForTheDrain)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Call first;
        ASSERT_NO_FATAL_FAILURE(start_playing(5, &first));
        vbtest::Event e;
        ASSERT_EQ(put_set_then_get(5), 0);
        ASSERT_EQ(vbtest::PutCommand(voice(5), kHost, 6, 0, [](uint8_t *p) { PB_AddTag(p, VT_PLAY_FRAMEDURATION, 0, 0, 0); }),
                  0);
        ASSERT_TRUE(vbtest::WaitFor([] { return count(kFinish) == 1; }));
        media_done(5, int32_t(first.owner), 1); // the played buffer back
        settle(2);
        EXPECT_FALSE(vbtest::TakeEvent(&e, 200)) << "a command taken while the play drains: verb " << e.verb << " spec "
                                                 << e.spec;
        ASSERT_EQ(makeFakeDspEvent(5, 2, 5, 0), 0);
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(value_of(e, VT_PLAY_FORMAT), 8u);
        EXPECT_EQ(value_of(e, VT_RECORD_SILENCE_TIMEOUT), 2000u) << "the SET's tag after the format";
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(value_of(e, VT_PLAY_FRAMEDURATION), 30u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(VoiceFacility, LogDumpNamesTheEventsAndFitsItsBuffer)
{
    VoiceChan v;
    voiceSetDefaults(&v, 2);
    const uint32_t codes[] = {1, 2, 3, 9, 14, 0xDD05, 0};
    for (int i = 0; i < 7; i++)
        v.log[i] = codes[i];
    v.logIndex = 7;
    char text[256];
    voiceLogDump(&v, text, sizeof text);
    EXPECT_EQ(std::string(text).substr(0, 39), "Index:6\nLIN  LOUT DATA ABRT TIMR DSPE  ");
    EXPECT_EQ(std::count(text, text + strlen(text), '\n'), 5); // the index line and four rows of eight
    char small[20];
    int n = voiceLogDump(&v, small, sizeof small);
    EXPECT_LT(n, int(sizeof small));
    EXPECT_EQ(std::string(small), "Index:6\nLIN  LOUT ");
}

} // namespace
