// The T.38 engine against spandsp's T.38 core as the far end, IFP by IFP:
// what our engine sends for V.21 frames, ECM frames and non-ECM data, coded
// by our coders, is what spandsp's core reports receiving (indicators, data
// types, field types and octets in T.38 bit order, repeats under their
// first number heard once); and what spandsp's core sends, decoded by our
// coders, is what our reception stores in its rings. The fax side of our
// channel is scripted as in the resource's own tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_required.h"

extern "C" {
#include <spandsp.h>
}

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "t38_coder.h"
#include "t38r.h"
#include "udptl.h"

#include "t38_far_end.h"
#include "vbtest_support.h"

namespace {

struct Heard {
    std::vector<int> indicators;
    std::vector<std::vector<int>> data; // {data type, field type, octets...}
    std::vector<std::vector<uint8_t>> sent;
};
int on_indicator(t38_core_state_t *, void *u, int indicator)
{
    static_cast<Heard *>(u)->indicators.push_back(indicator);
    return 0;
}
int on_data(t38_core_state_t *, void *u, int type, int field, const uint8_t *buf, int len)
{
    std::vector<int> r = {type, field};
    for (int i = 0; i < len; i++)
        r.push_back(buf[i]);
    static_cast<Heard *>(u)->data.push_back(r);
    return 0;
}
int on_missing(t38_core_state_t *, void *, int, int) { return 0; }
int on_tx(t38_core_state_t *, void *u, const uint8_t *buf, int len, int)
{
    static_cast<Heard *>(u)->sent.push_back(std::vector<uint8_t>(buf, buf + len));
    return 0;
}

struct Job {
    void *object;
    DmJobFn fn;
};
struct Far {
    uint32_t nowUs = 1000000;
    std::vector<Job> jobs;
    std::vector<int> events;
    const T38Coder *coder = t38_2002;
    t38_core_state_t *core = nullptr;
    uint16_t seq = 0;
    bool any = false;
    int encodeErrors = 0;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> wire; // {UDPTL number, IFP}
} *g_far;

int f_schedule(void *o, DmJobFn fn, int)
{
    g_far->jobs.push_back({o, fn});
    return 0;
}
int f_urgent(void *o, DmJobFn fn, int)
{
    if (fn(o) != 0)
        g_far->jobs.push_back({o, fn});
    return 0;
}
uint32_t f_time(void) { return g_far->nowUs; }
int f_event(int, int, int code, int, const uint16_t *)
{
    g_far->events.push_back(code);
    return 0;
}
int f_send(OSS_QueueId, const void *, int) { return 0; }
void f_log(int, uint32_t) {}
void f_text(int, const char *) {}
const T38Services kScripted = {f_schedule, f_urgent, f_time, f_event, f_send, f_log, f_text};

// The wire to spandsp: each IFP encoded by our coder and handed to the
// core with its UDPTL number (a repeat under the number of the first).
uint32_t to_spandsp(UdptlTransportLayer *, IfpNode *n)
{
    uint8_t buf[1500];
    pu_setBuffer(n->ctx, buf, sizeof buf, 1);
    int rc = g_far->coder->encodeIfp(n->ctx, n->ifp);
    uint32_t len = 0;
    pe_GetMsgPtr(n->ctx, &len);
    bool repeat = (n->sendFlags & UDPTL_REPEAT_FLAG) != 0;
    tl_node_data_free(n);
    if (rc != 0) {
        g_far->encodeErrors++;
        return uint32_t(rc);
    }
    if (!repeat && g_far->any)
        g_far->seq++;
    g_far->any = true;
    g_far->wire.push_back({g_far->seq, std::vector<uint8_t>(buf, buf + len)});
    t38_core_rx_ifp_packet(g_far->core, buf, int(len), g_far->seq);
    return 0;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(ODS_Init(100), 0);
        ASSERT_EQ(OSS_init(), 0);
        initializeMemoryManager();
        LIST_Init();
        fvlist_Init();
        tl_init_channels(30);
        ASSERT_EQ(zqasn_init_channels(30), 0);
        T38R_init_channels(2);
    }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

class SpandspPeer : public ::testing::TestWithParam<int> {
protected:
    Far far;
    Heard heard;
    UdptlTransportLayer tl{};
    T38Resource *r = nullptr;

    void SetUp() override
    {
        g_far = &far;
        far.coder = GetParam() >= 2 ? t38_2002 : t38_1998;
        T38R_SetServices(&kScripted);
        far.core = t38_core_init(nullptr, on_indicator, on_data, on_missing, &heard, on_tx, &heard);
        ASSERT_NE(far.core, nullptr);
        t38_set_t38_version(far.core, GetParam());
        tl.send = to_spandsp;
        r = T38R_GetObj(2);
        t38_attachtl(r, &tl);
        uint8_t p[GNI_T38_PARAMS_SIZE] = {};
        uint16_t rx = 400, tx = 200;
        memcpy(p + T38P_MAX_DGRAM_RX, &rx, 2);
        memcpy(p + T38P_MAX_DGRAM_TX, &tx, 2);
        p[T38P_IMAGE_REDUNDANCY] = 1;
        p[T38P_CTRL_REDUNDANCY] = 2;
        p[T38P_VERSION] = uint8_t(GetParam());
        ASSERT_EQ(T38R_Config(r, 8, p), 0);
        start(10);
        beats(30);
    }
    void TearDown() override
    {
        T38R_Reset(r, 0, 0xFFFF);
        beats(2);
        t38_core_free(far.core);
        T38R_SetServices(nullptr);
        g_far = nullptr;
    }
    void beats(int n)
    {
        for (int k = 0; k < n; k++) {
            far.nowUs += 10000;
            std::vector<Job> now;
            now.swap(far.jobs);
            for (const Job &j : now)
                if (j.fn(j.object) != 0)
                    far.jobs.push_back(j);
        }
    }
    int start(int32_t code, std::initializer_list<uint16_t> words = {})
    {
        T38Request q{};
        q.hsp.mode = code;
        int i = 0;
        for (uint16_t w : words)
            q.hsp.words[i++] = w;
        return T38R_Start(r, &q);
    }
    GniDataBuffer buffer(void *data, uint32_t bits, uint32_t last)
    {
        GniDataBuffer b{};
        b.data = data;
        b.bits = bits;
        b.queue = 1;
        b.endOfStream = last;
        return b;
    }
    const std::vector<uint8_t> csi = {0xFF, 0x03, 0x40, 0x31, 0x32}, dis = {0xFF, 0x13, 0x80, 0x00, 0x46};
    std::vector<std::vector<uint8_t>> frames = std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(258));
    std::vector<uint8_t> copy;
    // V.21 frames, an ECM block at V.17 14400, a non-ECM page at V.29 9600.
    void transmit_all()
    {
        ASSERT_EQ(start(13, {0, 0x0A, 0, 0, 0, 0}), 0);
        std::vector<uint16_t> words;
        for (const auto *f : {&csi, &dis}) {
            words.insert(words.end(), f->begin(), f->end());
            words.push_back(0x8000);
        }
        GniDataBuffer v21 = buffer(words.data(), uint32_t(words.size() * 16), 1);
        ASSERT_EQ(T38R_SendData(r, 0, &v21), 0);
        beats(300);
        HspRequest stop{};
        stop.mode = 42;
        ASSERT_EQ(T38R_Finish(r, &stop), 0);
        beats(100);
        ASSERT_EQ(r->state, 0u);

        ASSERT_EQ(start(13, {0, 0x42, 8, 0, 0, 0}), 0);
        for (int i = 0; i < 2; i++) {
            frames[size_t(i)][1] = 1;
            for (int k = 0; k < 256; k++)
                frames[size_t(i)][2 + size_t(k)] = uint8_t(k + 40 * i);
            GniDataBuffer b = buffer(frames[size_t(i)].data(), 258 * 8, i == 1);
            ASSERT_EQ(T38R_SendData(r, 0, &b), 0);
        }
        beats(300);
        ASSERT_EQ(T38R_Finish(r, &stop), 0);
        beats(100);

        ASSERT_EQ(start(13, {0, 0x02, 4, 0, 0, 0}), 0);
        std::vector<uint8_t> page(600);
        for (size_t k = 0; k < page.size(); k++)
            page[k] = uint8_t(k * 11);
        copy = page;
        GniDataBuffer pg = buffer(page.data(), 600 * 8, 1);
        ASSERT_EQ(T38R_SendData(r, 0, &pg), 0);
        beats(500);
        EXPECT_EQ(far.encodeErrors, 0);
    }
    // The octets spandsp heard in fields of one data type and field type.
    std::vector<uint8_t> octets(int type, int field) const
    {
        std::vector<uint8_t> v;
        for (const auto &d : heard.data)
            if (d[0] == type && d[1] == field)
                for (size_t i = 2; i < d.size(); i++)
                    v.push_back(uint8_t(d[i]));
        return v;
    }
    int fields(int type, int field) const
    {
        int k = 0;
        for (const auto &d : heard.data)
            k += d[0] == type && d[1] == field;
        return k;
    }
};

// V.21 frames, then an ECM block at V.17 14400, then a non-ECM page at V.29
// 9600: spandsp hears the preamble and trainings, every frame's octets in
// T.38 order with its frame end, and the page with its end.
TEST_P(SpandspPeer, HearsOurEngine)
{
    ASSERT_NO_FATAL_FAILURE(transmit_all());
    // The indicators, each heard once whatever the repeats.
    std::vector<int> want = {T30_IND_V21_PREAMBLE, T30_IND_NO_SIGNAL, T30_IND_V17_14400_LONG_TRAINING,
                             T30_IND_NO_SIGNAL, T30_IND_V29_9600_TRAINING};
    std::vector<int> got;
    for (int i : heard.indicators)
        if (i != 0 || !got.empty())
            got.push_back(i);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + long(std::min(got.size(), want.size()))), want);
    std::vector<uint8_t> v21Want;
    for (const auto *f : {&csi, &dis})
        for (uint8_t o : *f)
            v21Want.push_back(t38_reverse(o));
    EXPECT_EQ(octets(T38_DATA_V21, T38_FIELD_HDLC_DATA), v21Want);
    EXPECT_EQ(fields(T38_DATA_V21, T38_FIELD_HDLC_FCS_OK), 1);
    EXPECT_EQ(fields(T38_DATA_V21, T38_FIELD_HDLC_FCS_OK_SIG_END), 1);
    std::vector<uint8_t> ecmWant;
    for (const auto &f : frames)
        for (size_t k = 2; k < f.size(); k++)
            ecmWant.push_back(t38_reverse(f[k]));
    EXPECT_EQ(octets(T38_DATA_V17_14400, T38_FIELD_HDLC_DATA), ecmWant);
    EXPECT_EQ(fields(T38_DATA_V17_14400, T38_FIELD_HDLC_FCS_OK), 1);
    EXPECT_EQ(fields(T38_DATA_V17_14400, T38_FIELD_HDLC_FCS_OK_SIG_END), 1);
    EXPECT_EQ(frames[0][2], 0) << "the fax facility's buffer is given back as it came";
    std::vector<uint8_t> pageWant;
    for (uint8_t o : copy)
        pageWant.push_back(t38_reverse(o));
    EXPECT_EQ(octets(T38_DATA_V29_9600, T38_FIELD_T4_NON_ECM_DATA), pageWant);
    EXPECT_EQ(fields(T38_DATA_V29_9600, T38_FIELD_T4_NON_ECM_SIG_END), 1);
}

// What spandsp's core sends reaches our rings: a V.17 training (reported
// as events 10 and 11 while armed), then an ECM frame in two pieces with
// its frame end, then no_signal; the frame read from the ring is the
// frame spandsp sent, in the fax facility's bit order, good and complete.
TEST_P(SpandspPeer, OurReceptionHearsSpandsp)
{
    ASSERT_EQ(start(12, {0x80, 0, 0x21, 8, 0, 0}), 0);
    beats(20);
    std::vector<uint8_t> frame(256);
    for (size_t k = 0; k < frame.size(); k++)
        frame[k] = uint8_t(k * 3 + 1);
    t38_core_send_indicator(far.core, T30_IND_V17_14400_LONG_TRAINING);
    t38_core_send_data(far.core, T38_DATA_V17_14400, T38_FIELD_HDLC_DATA, frame.data(), 100,
                       T38_PACKET_CATEGORY_IMAGE_DATA);
    t38_core_send_data(far.core, T38_DATA_V17_14400, T38_FIELD_HDLC_DATA, frame.data() + 100, 156,
                       T38_PACKET_CATEGORY_IMAGE_DATA);
    t38_core_send_data(far.core, T38_DATA_V17_14400, T38_FIELD_HDLC_FCS_OK_SIG_END, nullptr, 0,
                       T38_PACKET_CATEGORY_IMAGE_DATA_END);
    t38_core_send_indicator(far.core, T30_IND_NO_SIGNAL);
    ASSERT_GE(heard.sent.size(), 4u);
    for (const std::vector<uint8_t> &ifp : heard.sent) {
        IfpNode *n = tl_node_data_fetch();
        ASSERT_NE(n, nullptr);
        std::vector<uint8_t> b = ifp;
        pu_setBuffer(n->ctx, b.data(), uint32_t(b.size()), 1);
        ASSERT_EQ(far.coder->decodeIfp(n->ctx, n->ifp), 0);
        EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
        tl_node_data_free(n);
    }
    int trainings = 0;
    for (int e : far.events)
        trainings += e == 10;
    EXPECT_EQ(trainings, 1);
    std::vector<uint8_t> out(266);
    ASSERT_EQ(T38D_readECMData(r, 133, out.data()), 128u + 3u);
    uint16_t head, flags;
    memcpy(&head, out.data(), 2);
    memcpy(&flags, out.data() + 2 * 130, 2);
    EXPECT_EQ(head, 258);
    EXPECT_EQ(flags, T38_ECM_FCS_GOOD | T38_ECM_COMPLETE);
    for (size_t k = 0; k < frame.size(); k++)
        EXPECT_EQ(out[2 + k], t38_reverse(frame[k])) << k;
    EXPECT_EQ(T38D_readECMData(r, 133, out.data()), 0u) << "no_signal after the frame end closes nothing more";
}

// tshark reads what our engine sends, each IFP in a UDPTL datagram under
// its number: no malformed packet, one frame per IFP.
TEST_P(SpandspPeer, TsharkReadsOurEngine)
{
    PYRN_REQUIRE_TOOL("tshark");
    PYRN_REQUIRE_TOOL("text2pcap");
    ASSERT_NO_FATAL_FAILURE(transmit_all());
    ASSERT_GT(far.wire.size(), 20u);
    char dir[] = "/tmp/t38engineXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string text = std::string(dir) + "/in.txt", pcap = std::string(dir) + "/in.pcap";
    std::ofstream f(text);
    for (const auto &w : far.wire) {
        UDPTLPacket u = {};
        RtDList none;
        rtDListInit(&none);
        u.seq_number = w.first;
        u.primary_ifp_packet = {uint32_t(w.second.size()), w.second.data()};
        u.error_recovery.t = 1;
        u.error_recovery.u.secondary_ifp_packets = &none;
        uint8_t buf[1500];
        RtContext x;
        ASSERT_EQ(rtInitContext(&x), 0);
        pu_setBuffer(&x, buf, sizeof buf, 1);
        ASSERT_EQ(far.coder->encodeUdptl(&x, &u), 0);
        uint32_t n = 0;
        pe_GetMsgPtr(&x, &n);
        rtFreeContext(&x);
        f << "0000";
        for (uint32_t b = 0; b < n; b++) {
            char hex[4];
            snprintf(hex, sizeof hex, " %02x", buf[b]);
            f << hex;
        }
        f << "\n";
    }
    f.close();
    ASSERT_EQ(system(("text2pcap -q -u 5000,6000 " + text + " " + pcap).c_str()), 0);
    std::string out = vbtest::TsharkReadT38(pcap, 6000, GetParam() < 2);
    size_t bad = out.find("Malformed");
    EXPECT_EQ(bad, std::string::npos) << out.substr(bad == std::string::npos ? 0 : (bad > 400 ? bad - 400 : 0), 600);
    size_t frames = 0;
    for (size_t at = out.find("\nFrame "); at != std::string::npos; at = out.find("\nFrame ", at + 1))
        frames++;
    EXPECT_EQ(frames + (out.rfind("Frame ", 0) == 0 ? 1 : 0), far.wire.size());
    unlink(text.c_str());
    unlink(pcap.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Versions, SpandspPeer, ::testing::Values(0, 3));

} // namespace
