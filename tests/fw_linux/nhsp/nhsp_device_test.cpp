// The software DSP channel device behind its resource, end to end through
// the media interface: a test transport linked by Config 19 and 20 carries
// the line frames, facility queues take the DSP events and buffers' data
// messages. The board's services run without its tasks; the poller is
// called by hand on the manual clock.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blocks.h"
#include "gni.h"
#include "hsp_req.h"
#include "nhsp.h"
#include "nhsp_fake.h"
#include "nhsp_fax_record.h"
#include "nhspd.h"
#include "resreg.h"
#include "vbclock.h"

namespace {

using nhspfake::expect_child_ok;

struct Transport {
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {1, 0};
    uint8_t outBuffer[1024] = {};
    uint8_t *outCell = nullptr; // the outbound cell: where the DSP writes its frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    std::vector<uint8_t> sent; // every outbound frame, whatever its code
    std::vector<uint32_t> codes;
};
Transport g_tl;
int tl_in(void *) { return 0; }
int tl_out(void *t)
{
    Transport *x = static_cast<Transport *>(t);
    x->sent.insert(x->sent.end(), x->outBuffer, x->outBuffer + 80);
    x->codes.push_back(x->outControl[0]);
    return 1;
}
int tl_ctl(void *, uint32_t, void *) { return 0; }

nhsp::HspChannel g_chans[2];
OSS_QueueId g_fac[16];

struct DspEvent {
    int facility, channel, code;
    std::vector<uint16_t> data;
};

// Two channels on units 0 and 1, their resources made by the registry,
// the facilities' queues, and channel 2 linked to the test transport.
GniHandle setup(uint32_t codec = 0)
{
    nhspfake::base();
    for (uint32_t u = 0; u < 2; u++)
        EXPECT_EQ(nhsp::nHSPd_init(&g_chans[u], u), 0);
    nhsp::nHSPd_setChannels(g_chans, 0, 2);
    EXPECT_EQ(DevReg_RegisterUnits(DEV_DSP, HSP_DEVICE_ID, 2, nhsp::nHSPd_methods()), 0);
    EXPECT_EQ(ResReg_CreateResources(), 0);
    for (int f : {1, 2, 5, 6, 9}) {
        EXPECT_EQ(OSS_CreateQueue("fac", 256, ZQ_MSG_SIZE, 0, &g_fac[f]), 0);
        facMsgQId[f] = g_fac[f];
    }
    GniHandle h = {};
    EXPECT_EQ(GNI_Fetch(2, &h), 0);
    EXPECT_EQ(h.iface, &dsp_interface);
    nHSPr_pPoll(h.resource);
    // The channel reset first (task 6 with every machine idle, admin hears
    // event 2), then the call switch's link: the reset sets mu-law.
    EXPECT_EQ(GNI_Reset(&h, 0, 1), 0);
    vbclock_manual_advance(10);
    nHSPr_pPoll(h.resource);
    g_tl = Transport{};
    GniTransportLink in = {&g_tl.inBuffer, g_tl.inControl, tl_in, tl_ctl, &g_tl};
    g_tl.outCell = g_tl.outBuffer;
    GniTransportLink out = {&g_tl.outCell, g_tl.outControl, tl_out, tl_ctl, &g_tl};
    GniMediaParams mp = {nullptr, 10, codec};
    EXPECT_EQ(GNI_Config(&h, 23, &mp), 0);
    EXPECT_EQ(GNI_Config(&h, 20, &in), 0);
    EXPECT_EQ(GNI_Config(&h, 19, &out), 0);
    return h;
}

// One 10 ms frame each way; the inbound frame carries code (and bytes).
void frame(GniHandle &h, uint32_t code = 1, uint8_t *bytes = nullptr, uint32_t length = 0)
{
    g_tl.inControl[0] = code;
    g_tl.inControl[1] = length;
    g_tl.inBuffer = bytes;
    vbclock_manual_advance(10);
    nHSPr_pPoll(h.resource);
}

std::vector<DspEvent> events(int facility)
{
    std::vector<DspEvent> v;
    uint8_t m[ZQ_MSG_SIZE];
    int len;
    while (OSS_RecMessageNowait(g_fac[facility], m, sizeof m, &len) == 0) {
        uint16_t w[14];
        memcpy(w, m, sizeof w);
        if (w[0] != ZQ_SRC_DSP_EVENT)
            continue;
        v.push_back({facility, w[1], w[2], std::vector<uint16_t>(w + 4, w + 4 + std::min<int>(w[3], 10))});
    }
    return v;
}

std::vector<int> codes_of(const std::vector<DspEvent> &v)
{
    std::vector<int> c;
    for (const DspEvent &e : v)
        c.push_back(e.code);
    return c;
}

HspRequest req(int mode, int urgent = 0)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = mode;
    q.urgent = urgent;
    return q;
}

bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(NhspDevice, ResetReportsToAdmin)
{
    expect_child_ok(vbtest::RunInChild([] {
        setup();
        auto e = events(1);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].code, 2);
        EXPECT_EQ(e[0].channel, 2);
    }));
}

TEST(NhspDevice, PlayWithoutCompanderIsByteIdenticalOnTheLine)
{
    for (uint32_t law : {0u, 6u}) {
        expect_child_ok(vbtest::RunInChild([law] {
            GniHandle h = setup(law);
            OSS_QueueId q = nhspfake::queue();
            static uint8_t audio[3][160];
            for (int b = 0; b < 3; b++)
                for (int i = 0; i < 160; i++) {
                    uint8_t v = uint8_t(i * 7 + b * 31 + 1);
                    audio[b][i] = law == 0 && v == 0x7F ? 0x7E : v; // mu-law's second zero
                }
            HspRequest play = req(1);
            play.play = HspPlayValues{uint8_t(law), 0, 0, 0, 0, 0, 0, 0};
            ASSERT_EQ(GNI_Start(&h, &play), 0);
            for (int b = 0; b < 3; b++) {
                GniDataBuffer d = {audio[b], 160 * 8, q, b + 1, b == 2};
                ASSERT_EQ(GNI_SendData(&h, 0, &d), 0);
            }
            for (int i = 0; i < 10; i++)
                frame(h);
            std::vector<uint8_t> all(&audio[0][0], &audio[0][0] + 480);
            EXPECT_TRUE(contains(g_tl.sent, all)) << "law " << law;
            auto m = nhspfake::drain(q);
            ASSERT_EQ(m.size(), 3u);
            for (int b = 0; b < 3; b++) {
                EXPECT_EQ(m[size_t(b)].owner, b + 1);
                EXPECT_EQ(m[size_t(b)].bits, 1280);
                EXPECT_EQ(m[size_t(b)].direction, 1);
                EXPECT_EQ(m[size_t(b)].endOfStream, b == 2);
            }
            auto v = codes_of(events(2));
            EXPECT_EQ(std::count(v.begin(), v.end(), 4), 1); // playing started
            // Stop at the end: the play ends when the data runs out.
            HspRequest stop = req(33);
            ASSERT_EQ(GNI_Finish(&h, &stop), 0);
            for (int i = 0; i < 3; i++)
                frame(h);
            auto e = events(2);
            ASSERT_FALSE(e.empty());
            EXPECT_EQ(e.back().code, 5);
            EXPECT_EQ(e.back().data, (std::vector<uint16_t>{480, 0}));
        }));
    }
}

TEST(NhspDevice, UnderrunGapsAndAShortBuffer)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        OSS_QueueId q = nhspfake::queue();
        static uint8_t a[160], b[13];
        memset(a, 0x10, sizeof a);
        for (int i = 0; i < 13; i++)
            b[i] = uint8_t(0x20 + i);
        HspRequest play = req(1);
        ASSERT_EQ(GNI_Start(&h, &play), 0);
        frame(h); // no data yet: underrun
        GniDataBuffer d1 = {a, 160 * 8, q, 1, 0};
        ASSERT_EQ(GNI_SendData(&h, 0, &d1), 0);
        for (int i = 0; i < 4; i++)
            frame(h);
        // A buffer of 100 bits feeds 12 samples.
        GniDataBuffer d2 = {b, 100, q, 2, 0};
        ASSERT_EQ(GNI_SendData(&h, 0, &d2), 0);
        frame(h);
        frame(h);
        auto v = codes_of(events(2));
        std::vector<int> gaps;
        for (int c : v)
            if (c == 11 || c == 12)
                gaps.push_back(c);
        EXPECT_EQ(gaps, (std::vector<int>{11, 12, 11, 12, 11}));
        std::vector<uint8_t> twelve(b, b + 12);
        EXPECT_TRUE(contains(g_tl.sent, twelve));
        EXPECT_FALSE(contains(g_tl.sent, std::vector<uint8_t>(b, b + 13)));
        auto m = nhspfake::drain(q);
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[1].owner, 2);
        EXPECT_EQ(m[1].bits, 100);
    }));
}

TEST(NhspDevice, RecordIsByteIdenticalWithItsMessages)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        OSS_QueueId q = nhspfake::queue();
        static uint8_t line[4][80], sink[2][160];
        for (int f = 0; f < 4; f++)
            for (int i = 0; i < 80; i++) {
                uint8_t v = uint8_t(f * 80 + i + 3);
                line[f][i] = v == 0x7F ? 0x7E : v;
            }
        for (int s = 0; s < 2; s++) {
            GniDataBuffer d = {sink[s], 160 * 8, q, 10 + s, 0};
            ASSERT_EQ(GNI_RecvData(&h, 0, &d), 0);
        }
        HspRequest rec = req(2);
        rec.record.coding = 0;
        ASSERT_EQ(GNI_Start(&h, &rec), 0);
        frame(h); // the commands go in at the start of this frame
        for (int f = 0; f < 4; f++)
            frame(h, 3, line[f], 80);
        auto m = nhspfake::drain(q);
        ASSERT_EQ(m.size(), 2u);
        for (int s = 0; s < 2; s++) {
            EXPECT_EQ(m[size_t(s)].owner, 10 + s);
            EXPECT_EQ(m[size_t(s)].bits, 1280);
            EXPECT_EQ(m[size_t(s)].direction, 0);
        }
        // The first frame of the recording is the silence of the frame in
        // which the record started; the line frames follow byte for byte.
        std::vector<uint8_t> got(&sink[0][0], &sink[0][0] + 320), want(&line[0][0], &line[0][0] + 240);
        EXPECT_TRUE(contains(got, want));
        HspRequest stop = req(34);
        ASSERT_EQ(GNI_Finish(&h, &stop), 0);
        frame(h);
        auto e = events(2);
        ASSERT_GE(e.size(), 2u);
        EXPECT_EQ(e[0].code, 2); // recording started
        EXPECT_EQ(e.back().code, 3);
        EXPECT_EQ(e.back().data, (std::vector<uint16_t>{200, 0})); // 10 sub-frames
    }));
}

// Our own DTMF digit over the line for `frames` 10 ms frames.
void dtmf_frames(GniHandle &h, int low, int high, int frames)
{
    static nhsp::QzxTG *tg = nhsp::qzxTGnew();
    nhsp::TgToneParams p = {low, low ? 2000 : 0, high, high ? 2000 : 0, nhsp::TG_DUAL, 80 * frames};
    nhsp::qzxTGsetConfig(tg, &p);
    for (int f = 0; f < frames; f++) {
        int16_t x[80];
        nhsp::qzxTGgenerateTone(tg, x, 40);
        nhsp::qzxTGgenerateTone(tg, x + 40, 40);
        static uint8_t bytes[80];
        nhsp::codecFunctions.law[0].fromLinear(x, bytes, 80);
        frame(h, 3, bytes, 80);
    }
}

TEST(NhspDevice, DtmfDetectionReportsToVoiceAndSignalDetection)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        HspRequest on = req(6);
        on.dtmf = HspDtmfValues{0, {45, 45, 2, 2, 60, 30}, {45, 45, 2, 2, 60, 30}, 1};
        ASSERT_EQ(GNI_Start(&h, &on), 0);
        frame(h);
        EXPECT_EQ(codes_of(events(5)), (std::vector<int>{15}));
        dtmf_frames(h, 852, 1477, 10); // digit 9
        dtmf_frames(h, 0, 0, 10);
        for (int f : {2, 5}) {
            auto e = events(f);
            ASSERT_EQ(codes_of(e), (std::vector<int>{13, 14})) << f;
            EXPECT_EQ(e[0].data[0], 9);
            EXPECT_EQ(e[0].data.size(), 3u);
            EXPECT_EQ(e[1].data.size(), 2u);
        }
    }));
}

TEST(NhspDevice, TelephoneEventsGiveDigitAndEnd)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        HspRequest on = req(31);
        ASSERT_EQ(GNI_Start(&h, &on), 0);
        frame(h);
        EXPECT_EQ(codes_of(events(5)), (std::vector<int>{15}));
        // Event 10 (the # key, code 12 here), then its end packet.
        static uint8_t start[9] = {11, 0x0A, 0, 160, 0, 0, 0x03, 0xE8, 0};
        static uint8_t end[9] = {11, 0x8A, 3, 32, 0, 0, 0x03, 0xE8, 0};
        frame(h, 4, start, 9);
        frame(h, 5);
        frame(h, 4, start, 9); // the same packet again: nothing new
        frame(h, 4, end, 9);
        auto e = events(5);
        ASSERT_EQ(codes_of(e), (std::vector<int>{13, 14}));
        EXPECT_EQ(e[0].data[0], 12);
        // A digit without an end packet ends after four voice frames.
        static uint8_t five[9] = {5, 0x0A, 0, 160, 0, 0, 0x07, 0xD0, 0};
        frame(h, 4, five, 9);
        static uint8_t voice[80];
        memset(voice, 0xFF, sizeof voice);
        for (int i = 0; i < 3; i++)
            frame(h, 3, voice, 80);
        EXPECT_EQ(codes_of(events(5)), (std::vector<int>{13}));
        frame(h, 3, voice, 80);
        EXPECT_EQ(codes_of(events(5)), (std::vector<int>{14}));
    }));
}

TEST(NhspDevice, ToneGenerationEndsWithEventTwelve)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        HspRequest tone = req(3);
        tone.tone = HspToneValues{4000, 0, 1000, 0, 100, 0};
        ASSERT_EQ(GNI_Start(&h, &tone), 0);
        for (int i = 0; i < 8; i++)
            frame(h);
        EXPECT_TRUE(events(6).empty());
        for (int i = 0; i < 4; i++)
            frame(h);
        EXPECT_EQ(codes_of(events(6)), (std::vector<int>{12}));
        EXPECT_NE(std::find(g_tl.codes.begin(), g_tl.codes.end(), uint32_t(HSP_OB_SOUND)), g_tl.codes.end());
    }));
}

TEST(NhspDevice, CallProgressHearsBusy)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        HspRequest cp = req(4);
        cp.cp.busyMs = 300;
        cp.cp.reorderMs = 300;
        cp.cp.longToneMs = 6500;
        cp.cp.longSilenceMs = 7000;
        ASSERT_EQ(GNI_Start(&h, &cp), 0);
        frame(h);
        frame(h);
        for (int period = 0; period < 5; period++) {
            dtmf_frames(h, 480, 620, 50);
            dtmf_frames(h, 0, 0, 50);
        }
        auto v = codes_of(events(5));
        EXPECT_EQ(v.front(), 71);
        EXPECT_GE(std::count(v.begin(), v.end(), 34), 2) << v.size();
    }));
}


// The bytes of a file as they are on disk now.
std::vector<uint8_t> on_disk(const char *name)
{
    std::vector<uint8_t> v;
    if (FILE *f = fopen(name, "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF)
            v.push_back(uint8_t(c));
        fclose(f);
    }
    return v;
}

TEST(NhspDevice, CaptureIsOnDiskAtTheChannelResetAndStaysOpen)
{
    expect_child_ok(vbtest::RunInChild([] {
        char dir[] = "/tmp/nhsp_capture_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        GniHandle h = setup();
        HspRequest debug = req(0);
        debug.words[0] = 1; // incoming only
        ASSERT_EQ(GNI_Config(&h, 24, &debug), 0);
        frame(h); // the command goes in at the start of this frame
        static uint8_t line[5][80];
        for (int f = 0; f < 5; f++) {
            for (int i = 0; i < 80; i++)
                line[f][i] = uint8_t(0x80 + f * 7 + i % 13);
            frame(h, 3, line[f], 80);
        }
        struct stat st;
        EXPECT_NE(stat("Outgoing000.pcm", &st), 0); // not asked for
        // Five frames of 80 samples sit in the stream's buffer until the
        // reset after the call writes them out.
        ASSERT_EQ(GNI_Reset(&h, 0, 1), 0);
        frame(h);
        std::vector<uint8_t> disk = on_disk("Incoming000.pcm");
        std::vector<int16_t> want(400);
        for (int f = 0; f < 5; f++)
            nhsp::codecFunctions.law[0].toLinear(line[f], want.data() + 80 * f, 80);
        const uint8_t *w = reinterpret_cast<const uint8_t *>(want.data());
        EXPECT_TRUE(contains(disk, std::vector<uint8_t>(w, w + 800))) << disk.size();
        // Capture off: the file stays open and nothing more is written
        // (the silence of the frame after the reset was the last).
        debug.words[0] = 0;
        ASSERT_EQ(GNI_Config(&h, 24, &debug), 0);
        frame(h);
        ASSERT_EQ(GNI_Reset(&h, 0, 1), 0);
        frame(h);
        size_t size = on_disk("Incoming000.pcm").size();
        EXPECT_EQ(size, disk.size() + 160);
        for (int f = 0; f < 3; f++)
            frame(h, 3, line[f], 80);
        ASSERT_EQ(GNI_Reset(&h, 0, 1), 0);
        frame(h);
        EXPECT_EQ(on_disk("Incoming000.pcm").size(), size);
        EXPECT_NE(g_chans[0].incoming, nullptr);
        nhsp::nHSPd_closeCaptures();
        EXPECT_EQ(g_chans[0].incoming, nullptr);
        unlink("Incoming000.pcm");
        EXPECT_EQ(chdir("/"), 0);
        rmdir(dir);
    }));
}


TEST(NhspDevice, ALongerFrameAfterAnOddCountOfShortOnesStaysInsideTheRing)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        OSS_QueueId q = nhspfake::queue();
        static uint8_t line[4][240], sink[12][160];
        for (int f = 0; f < 4; f++)
            for (int i = 0; i < 240; i++) {
                uint8_t v = uint8_t(f * 61 + i * 3 + 1);
                line[f][i] = v == 0x7F ? 0x7E : v;
            }
        for (int s = 0; s < 12; s++) {
            GniDataBuffer d = {sink[s], 160 * 8, q, 10 + s, 0};
            ASSERT_EQ(GNI_RecvData(&h, 0, &d), 0);
        }
        HspRequest rec = req(2);
        ASSERT_EQ(GNI_Start(&h, &rec), 0);
        // Ten frames of 10 ms leave the inbound ring's write position at
        // 400 of its 480 samples: a 30 ms frame there would run 160 past.
        for (int f = 0; f < 10; f++)
            frame(h, 1);
        GniMediaParams mp = {nullptr, 30, 0};
        ASSERT_EQ(GNI_Config(&h, 23, &mp), 0);
        for (int f = 0; f < 4; f++) {
            g_tl.inControl[0] = 3;
            g_tl.inControl[1] = 240;
            g_tl.inBuffer = line[f];
            vbclock_manual_advance(30);
            nHSPr_pPoll(h.resource);
        }
        // What was recorded holds the 30 ms frames byte for byte, and the
        // outbound side still sends whole 30 ms frames of silence.
        std::vector<uint8_t> got(&sink[0][0], &sink[0][0] + sizeof sink), want(&line[0][0], &line[0][0] + 720);
        EXPECT_TRUE(contains(got, want));
        ASSERT_GE(g_tl.codes.size(), 4u);
        EXPECT_EQ(g_tl.codes.back(), uint32_t(HSP_OB_SILENCE));
        HspFrame out = {0, g_tl.outBuffer, 0};
        nhsp::nHSPd_procObData(&g_chans[0], &out);
        EXPECT_EQ(out.length, 240u);
    }));
}


TEST(NhspDevice, RecordTotalByInboundCode)
{
    // The transport's code: 1 silence, 3 line data, 5 telephone event
    // without payload, 6 erasure (no inbound work at all), 8 the jitter
    // buffer's filler while it refills (silence).
    struct Case {
        uint32_t code;
        int perFrame;
    } cases[] = {{1, 40}, {3, 40}, {5, 40}, {6, 0}, {8, 40}};
    for (const Case &c : cases) {
        expect_child_ok(vbtest::RunInChild([c] {
            GniHandle h = setup();
            OSS_QueueId q = nhspfake::queue();
            static uint8_t sink[4][160], line[80];
            memset(line, 0x55, sizeof line);
            for (int s = 0; s < 4; s++) {
                GniDataBuffer d = {sink[s], 160 * 8, q, s, 0};
                ASSERT_EQ(GNI_RecvData(&h, 0, &d), 0);
            }
            HspRequest rec = req(2);
            ASSERT_EQ(GNI_Start(&h, &rec), 0);
            frame(h); // the record starts in this frame, which counts
            for (int f = 0; f < 5; f++)
                frame(h, c.code, c.code == 3 ? line : nullptr, c.code == 3 ? 80 : 0);
            HspRequest stop = req(34);
            ASSERT_EQ(GNI_Finish(&h, &stop), 0);
            frame(h);
            auto e = events(2);
            ASSERT_FALSE(e.empty());
            EXPECT_EQ(e.back().code, 3);
            uint32_t total = 40 + 5 * uint32_t(c.perFrame);
            EXPECT_EQ(e.back().data, (std::vector<uint16_t>{uint16_t(total), 0})) << "code " << c.code;
        }));
    }
}

// While the far end sends nothing the jitter buffer hands its filler (8)
// as it refills: the line is silent then. 200 ms of a 1 kHz tone, 200 ms of
// filler and 100 ms of silence record as 200 ms of tone and 300 ms of
// silence, never the tone's last samples again.
TEST(NhspDevice, TheJitterBuffersFillerRecordsAsSilence)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        OSS_QueueId q = nhspfake::queue();
        constexpr int kSinks = 30;
        static uint8_t sink[kSinks][160];
        for (int s = 0; s < kSinks; s++) {
            GniDataBuffer d = {sink[s], 160 * 8, q, s, 0};
            ASSERT_EQ(GNI_RecvData(&h, 0, &d), 0);
        }
        HspRequest rec = req(2);
        rec.record.coding = 0;
        ASSERT_EQ(GNI_Start(&h, &rec), 0);
        frame(h);
        static uint8_t tone[20][80];
        for (int f = 0; f < 20; f++) {
            int16_t x[80];
            for (int i = 0; i < 80; i++)
                x[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * (f * 80 + i) / 8000.0 + 0.3));
            nhsp::codecFunctions.law[0].fromLinear(x, tone[f], 80);
        }
        for (int f = 0; f < 20; f++)
            frame(h, 3, tone[f], 80);
        for (int f = 0; f < 20; f++)
            frame(h, 8);
        for (int f = 0; f < 10; f++)
            frame(h, 1);
        HspRequest stop = req(34);
        ASSERT_EQ(GNI_Finish(&h, &stop), 0);
        frame(h);
        std::vector<int16_t> recorded;
        for (const nhspfake::Msg &m : nhspfake::drain(q)) {
            ASSERT_GE(m.owner, 0);
            ASSERT_LT(m.owner, kSinks);
            std::vector<int16_t> x(size_t(m.bits / 8));
            nhsp::codecFunctions.law[0].toLinear(sink[m.owner], x.data(), x.size());
            recorded.insert(recorded.end(), x.begin(), x.end());
        }
        ASSERT_GE(recorded.size(), 4000u) << "at least 500 ms recorded";
        long first = -1, last = -1, loud = 0;
        for (size_t i = 0; i < recorded.size(); i++) {
            if (std::abs(recorded[i]) > 1000) {
                if (first < 0)
                    first = long(i);
                last = long(i);
                loud++;
            }
        }
        ASSERT_GE(first, 0) << "the tone was recorded";
        EXPECT_LT(last - first, 1600) << "200 ms of tone, not stretched over the filler";
        EXPECT_LE(loud, 1600);
        for (size_t i = size_t(last) + 1; i < recorded.size(); i++)
            ASSERT_LE(std::abs(recorded[i]), 8) << "sample " << i << " after the tone";
    }));
}

TEST(NhspDevice, ToneOfThreeSubFramesEndsAfterTheSecond)
{
    expect_child_ok(vbtest::RunInChild([] {
        GniHandle h = setup();
        HspRequest tone = req(3);
        tone.tone = HspToneValues{4000, 0, 1000, 0, 15, 0}; // 15 ms: 3 sub-frames
        ASSERT_EQ(GNI_Start(&h, &tone), 0);
        size_t before = g_tl.sent.size();
        frame(h);
        EXPECT_TRUE(events(6).empty()); // two sub-frames sounded, one left
        frame(h);
        EXPECT_EQ(codes_of(events(6)), (std::vector<int>{12}));
        frame(h);
        EXPECT_TRUE(events(6).empty());
        ASSERT_EQ(g_tl.sent.size(), before + 240);
        // 120 samples of tone, then silence (mu-law 0xFF).
        const uint8_t *out = g_tl.sent.data() + before;
        // 1000 Hz steps 45 degrees a sample: the zero crossings (two of
        // every eight samples) encode as silence too.
        int sounding = 0, lastSound = -1;
        for (int i = 0; i < 240; i++)
            if (out[i] != 0xFF && out[i] != 0x7F) {
                sounding++;
                lastSound = i;
            }
        EXPECT_EQ(sounding, 90);
        EXPECT_LT(lastSound, 120);
        EXPECT_GE(lastSound, 110);
    }));
}

// ---- the poller late: a fax modem delay is line time --------------------------------

// The signals the channel put on the line, [first, last sample], in
// samples of its outbound frames; 5 ms (40 samples) of quiet ends one.
std::vector<std::pair<size_t, size_t>> line_signals(const std::vector<uint8_t> &sent)
{
    std::vector<int16_t> s(sent.size());
    nhsp::codecFunctions.law[0].toLinear(sent.data(), s.data(), sent.size());
    std::vector<std::pair<size_t, size_t>> v;
    for (size_t i = 0; i < s.size(); i++) {
        if (std::abs(int(s[i])) <= 16) // 14-bit samples: the bench's 64 at 16 bits
            continue;
        if (v.empty() || i - v.back().second > 40)
            v.push_back({i, i});
        v.back().second = i;
    }
    return v;
}

// The fax task answers the end of a V.21 signal with a pause of D blocks
// of 5 ms and the next signal (T.30 wants 75 +- 20 ms between DCS and
// TCF). The modem counts its pause, and runs the commands behind it, on
// the blocks it receives: when the data mover is late and catches up on
// many frames at once, each frame's outbound samples must follow its
// inbound ones, or the whole pause is counted off before a sample of it
// goes out and the next signal follows the first one almost at once.
TEST(NhspDevice, ModemPauseIsLineTimeWhenThePollCatchesUp)
{
    struct Case {
        const char *name;
        uint16_t blocks;  // the pause asked, in 5 ms blocks
        uint64_t lateMs;  // how late the poll is at the end of the first signal
        bool queuedLate;  // the pause and the next signal queued then (the fax
                          // task's answer), not behind the first signal
    } cases[] = {
        {"in step", 15, 10, true},
        {"240 ms late, answer queued then", 15, 240, true},
        {"240 ms late, answer queued behind", 15, 240, false},
        {"120 ms late, a pause longer than the catch-up", 40, 120, true},
        {"240 ms late, a pause longer than the catch-up", 60, 240, false},
    };
    for (const Case &c : cases) {
        expect_child_ok(vbtest::RunInChild([c] {
            GniHandle h = setup();
            HspResource *r = static_cast<HspResource *>(h.resource);
            // V.21 HDLC flags (start 0x0A, rate 0), stopped once its carrier
            // is up: the stop waits for the modem's ready flag.
            HspCmdRecord first = nhsptest::fax_modem_record({{0, 0x0A, 0}, {0, 0x08}}, true);
            HspCmdRecord answer = nhsptest::fax_modem_record({{2, c.blocks}, {0, 0x0A, 0}});
            ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &first, 0), 0);
            if (!c.queuedLate) {
                ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &answer, 0), 0);
            }
            // In step until the first signal has ended on the line.
            bool ended = false;
            for (int f = 0; f < 300 && !ended; f++) {
                frame(h);
                auto s = line_signals(g_tl.sent);
                ended = !s.empty() && g_tl.sent.size() - s[0].second > 40;
            }
            ASSERT_TRUE(ended) << c.name;
            if (c.queuedLate) {
                ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &answer, 0), 0);
            }
            g_tl.inControl[0] = 1;
            vbclock_manual_advance(c.lateMs);
            nHSPr_pPoll(r);
            for (int f = 0; f < 60; f++)
                frame(h);
            auto s = line_signals(g_tl.sent);
            ASSERT_GE(s.size(), 2u) << c.name;
            const double gapMs = double(s[1].first - s[0].second - 1) / 8.0;
            // The pause, plus what the modem adds: its 10 ms after a
            // carrier's end, and up to a frame of each side's 10 ms steps.
            const double asked = c.blocks * 5.0;
            EXPECT_GE(gapMs, asked) << c.name;
            EXPECT_LE(gapMs, asked + 30.0) << c.name;
        }));
    }
}

} // namespace
