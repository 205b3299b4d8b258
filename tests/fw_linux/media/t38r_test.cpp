// The T.38 resource, its IFP engine, its reception and its data moves, on a
// scripted side: the fax facility's requests go in through the media
// interface's operations; the data-mover schedule, the clock, the DSP
// events, the queue notifications and the fax log are the test's own
// (T38R_SetServices); the transport is a recorder of the IFPs sent and a
// script of the IFPs received.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "gni_fax.h"
#include "t38r.h"
#include "udptl.h"

namespace {

// ---- the scripted side ----------------------------------------------------------------

struct Event {
    int facility, code;
    std::vector<uint16_t> words;
};
struct SentIfp {
    uint32_t t, u, flags;
    struct Element {
        uint32_t type;
        std::vector<uint8_t> data;
    };
    std::vector<Element> elements;
};
// A notification as the test reads it (the message itself is packed).
struct Note {
    uint32_t channel, id, bits;
    uint8_t direction, status;
};

struct Job {
    void *object;
    DmJobFn fn;
};

struct Side {
    uint32_t nowUs = 1000000;
    std::vector<Job> jobs;
    std::vector<Event> events;
    std::vector<Note> notes;
    std::vector<uint32_t> log;
    std::vector<std::string> texts;
    std::vector<SentIfp> sent;
    std::deque<IfpNode *> inbound;
    uint32_t recvStatus = UDPTL_QUEUE_EMPTY; // when nothing is scripted
    uint32_t sendStatus = 0;
    std::vector<uint32_t> controls;
    int starts = 0, recvCalls = 0;
} *g_side;

int f_schedule(void *o, DmJobFn fn, int)
{
    g_side->jobs.push_back({o, fn});
    return 0;
}
int f_urgent(void *o, DmJobFn fn, int)
{
    if (fn(o) != 0)
        g_side->jobs.push_back({o, fn});
    return 0;
}
uint32_t f_time(void) { return g_side->nowUs; }
int f_event(int, int facility, int code, int count, const uint16_t *w)
{
    g_side->events.push_back({facility, code, std::vector<uint16_t>(w, w + count)});
    return 0;
}
int f_send(OSS_QueueId, const void *m, int length)
{
    EXPECT_EQ(length, 34);
    T38Notification n;
    memcpy(&n, m, sizeof n);
    g_side->notes.push_back({n.channel, n.id, n.bits, n.direction, n.status});
    return 0;
}
void f_log(int, uint32_t code) { g_side->log.push_back(code); }
void f_text(int, const char *t) { g_side->texts.push_back(t); }
const T38Services kScripted = {f_schedule, f_urgent, f_time, f_event, f_send, f_log, f_text};

uint32_t tl_send(UdptlTransportLayer *, IfpNode *n)
{
    SentIfp s;
    s.t = n->ifp->type_of_msg.t;
    s.u = n->ifp->type_of_msg.u;
    s.flags = n->sendFlags;
    if (n->ifp->m.data_fieldPresent)
        for (RtDListNode *d = n->ifp->data_field.head; d; d = d->next) {
            auto *e = static_cast<Data_Field_element *>(d->data);
            SentIfp::Element x;
            x.type = e->field_type;
            if (e->m.field_dataPresent)
                x.data.assign(e->field_data.data, e->field_data.data + e->field_data.numocts);
            s.elements.push_back(x);
        }
    g_side->sent.push_back(s);
    tl_node_data_free(n);
    return g_side->sendStatus;
}
uint32_t tl_recv(UdptlTransportLayer *, IfpNode **out)
{
    g_side->recvCalls++;
    *out = nullptr;
    if (g_side->inbound.empty())
        return g_side->recvStatus;
    *out = g_side->inbound.front();
    g_side->inbound.pop_front();
    return 0;
}
uint32_t tl_start(UdptlTransportLayer *)
{
    g_side->starts++;
    return 0;
}
uint32_t tl_control(UdptlTransportLayer *, uint32_t code, void *)
{
    g_side->controls.push_back(code);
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
        // The node pool is shared by all channels: 4 per channel.
        tl_init_channels(30);
        ASSERT_EQ(zqasn_init_channels(30), 0);
        T38R_init_channels(2);
    }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

std::vector<T38Resource *> &kept()
{
    static auto *v = new std::vector<T38Resource *>;
    return *v;
}

class T38 : public ::testing::Test {
protected:
    Side side;
    UdptlTransportLayer tl{};
    T38Resource *r = nullptr;
    uint32_t nodesAtStart = 0;

    void SetUp() override
    {
        g_side = &side;
        T38R_SetServices(&kScripted);
        tl.send = tl_send;
        tl.recv = tl_recv;
        tl.start = tl_start;
        tl.finish = tl_start;
        tl.control = tl_control;
        tl.channel = 2;
        r = static_cast<T38Resource *>(calloc(1, sizeof(T38Resource)));
        T38R_new(2, r);
        t38_attachtl(r, &tl);
        nodesAtStart = tl_node_data_free_count();
    }
    void TearDown() override
    {
        for (IfpNode *n : side.inbound)
            tl_node_data_free(n);
        tl_node_data_free(r->curIfp);
        r->curIfp = nullptr;
        EXPECT_EQ(tl_node_data_free_count(), nodesAtStart) << "every IFP node goes back";
        T38R_SetServices(nullptr);
        kept().push_back(r); // a resource is never freed: its lists stay reachable
        g_side = nullptr;
    }

    // One heartbeat: the clock moves 10 ms and every scheduled rule runs once.
    void tick(int n = 1)
    {
        for (int k = 0; k < n; k++) {
            side.nowUs += 10000;
            std::vector<Job> now;
            now.swap(side.jobs);
            for (const Job &j : now)
                if (j.fn(j.object) != 0)
                    side.jobs.push_back(j);
        }
    }
    void advance_ms(uint32_t ms) { side.nowUs += ms * 1000; }

    int start(int32_t code, std::initializer_list<uint16_t> words = {}, uint16_t moveIn = 0, int32_t urgent = 0)
    {
        T38Request q{};
        q.hsp.mode = code;
        q.hsp.urgent = urgent;
        int i = 0;
        for (uint16_t w : words)
            q.hsp.words[i++] = w;
        if (code == 18)
            q.moveIn = moveIn;
        else if (moveIn)
            q.hsp.words[T38_REQUEST_WORD] = moveIn;
        return T38R_Start(r, &q);
    }
    int finish(int32_t code)
    {
        HspRequest q{};
        q.mode = code;
        return T38R_Finish(r, &q);
    }
    // The fax start, its no_signal hold-off (250 ms) let run out.
    void fax_start()
    {
        advance_ms(2000); // what was holding off is over
        tick(2);
        ASSERT_EQ(start(10), 0);
        ASSERT_EQ(llist_GetNodeCount(r->cmdFree), 10u) << "the fax start ran at once";
        ASSERT_EQ(r->state, 0u);
        advance_ms(260);
    }
    void config8(uint16_t maxRx, uint16_t maxTx, uint8_t imageDepth, uint8_t ctrlDepth = 2)
    {
        uint8_t p[GNI_T38_PARAMS_SIZE] = {};
        memcpy(p + T38P_MAX_DGRAM_RX, &maxRx, 2);
        memcpy(p + T38P_MAX_DGRAM_TX, &maxTx, 2);
        p[T38P_IMAGE_REDUNDANCY] = imageDepth;
        p[T38P_CTRL_REDUNDANCY] = ctrlDepth;
        p[T38P_MAX_BIT_RATE] = 6;
        ASSERT_EQ(T38R_Config(r, 8, p), 0);
    }
    GniDataBuffer buffer(void *data, uint32_t bits, intptr_t id, uint32_t last = 0)
    {
        GniDataBuffer b{};
        b.data = data;
        b.bits = bits;
        b.queue = 7;
        b.owner = id;
        b.endOfStream = last;
        return b;
    }
    // An IFP as the transport hands it out.
    IfpNode *indicator(uint32_t v)
    {
        IfpNode *n = tl_node_data_fetch();
        n->ifp->type_of_msg.t = T_Type_of_msg_t30_indicator;
        n->ifp->type_of_msg.u = v;
        n->ifp->m.data_fieldPresent = 0;
        return n;
    }
    IfpNode *data(uint32_t type, std::initializer_list<std::pair<uint32_t, const std::vector<uint8_t> *>> elems)
    {
        IfpNode *n = t38_dataNode(type);
        for (const auto &e : elems)
            t38_addElement(n, e.first, e.second ? e.second->data() : nullptr,
                           e.second ? uint32_t(e.second->size()) : 0);
        return n;
    }
    bool logged(uint32_t code) const
    {
        for (uint32_t c : side.log)
            if (c == code)
                return true;
        return false;
    }
    int events_of(int code) const
    {
        int k = 0;
        for (const Event &e : side.events)
            k += e.code == code;
        return k;
    }
};

// ---- queues and free lists ------------------------------------------------------------

// Ten command nodes: with ten bundles waiting behind a hold-off, an
// eleventh is refused with 0xEEEE and nothing is queued.
TEST_F(T38, EleventhCommandIsBusy)
{
    ASSERT_EQ(start(10), 0); // runs at once, then holds off 250 ms
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(start(21), 0) << i;
    EXPECT_EQ(start(21), int(T38_BUSY));
    uint8_t kind[2] = {4, 0};
    EXPECT_EQ(T38R_Config(r, 17, kind), 1);
    // They all run once the hold-off is over: event 13 (100) for each.
    // One command per run of the outbound rule.
    advance_ms(300);
    tick(9);
    EXPECT_EQ(events_of(13), 9);
    tick();
    EXPECT_EQ(events_of(13), 10);
    EXPECT_EQ(llist_GetNodeCount(r->cmdFree), 10u);
}

// Fifteen outbound buffer nodes: the sixteenth buffer gets 1 and fax log
// 0x6017; Config 17 {4, 1} says exactly then that none is free.
TEST_F(T38, SixteenthBufferIsRefused)
{
    fax_start();
    ASSERT_EQ(start(13, {0, 0x42, 8, 0, 0, 0}), 0); // ECM at V.17 14400
    ASSERT_EQ(r->state, 2u);
    static uint8_t frames[16][66];
    uint8_t kind[2] = {4, 1};
    for (int i = 0; i < 15; i++) {
        EXPECT_EQ(T38R_Config(r, 17, kind), 0);
        frames[i][0] = 64;
        GniDataBuffer b = buffer(frames[i], 66 * 8, i);
        ASSERT_EQ(T38R_SendData(r, 0, &b), 0) << i;
    }
    EXPECT_EQ(T38R_Config(r, 17, kind), 1);
    GniDataBuffer b = buffer(frames[15], 66 * 8, 15);
    EXPECT_EQ(T38R_SendData(r, 0, &b), 1);
    EXPECT_TRUE(logged(0x6017));
    // Reset with 0xFFFF returns every node and notifies every buffer once.
    ASSERT_EQ(T38R_Reset(r, 0, 0xFFFF), 0);
    EXPECT_EQ(llist_GetNodeCount(r->obFree), 15u);
    EXPECT_EQ(side.notes.size(), 15u);
    for (const Note &n : side.notes) {
        EXPECT_EQ(n.direction, 1);
        EXPECT_EQ(n.status, 0);
    }
}

// Chunk sizes of high-speed data: 72 sent against 125 received at image
// depth 1 gives 22 octets per IFP; 1000 against 0 at depth 3 gives 343.
TEST_F(T38, ChunkSizes)
{
    const struct {
        uint16_t rx, tx;
        uint8_t depth;
        uint32_t chunk;
    } rows[] = {{125, 72, 1, 22}, {0, 1000, 3, 343}, {125, 0, 1, 1}, {0, 3, 0, 3}};
    for (const auto &row : rows) {
        config8(row.rx, row.tx, row.depth);
        EXPECT_EQ(t38_chunkSize(r), row.chunk) << row.rx << " " << row.tx;
    }
}

// An ECM transmission: long training at V.17 14400 is indicator 15 with a
// 250 ms hold-off; a 100-octet frame goes as 22-octet chunks, bit-reversed,
// then its frame end; the buffer comes back with its octets as they were.
TEST_F(T38, EcmFrameGoesInChunks)
{
    config8(125, 72, 1);
    tick();
    fax_start();
    side.sent.clear();
    ASSERT_EQ(start(13, {0, 0x42, 8, 0, 0, 0}), 0);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].t, 1u);
    EXPECT_EQ(side.sent[0].u, 15u);
    EXPECT_EQ(r->holdLength, 250u);
    std::vector<uint8_t> frame(102);
    frame[0] = 100;
    for (int i = 0; i < 100; i++)
        frame[2 + i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> copy = frame;
    GniDataBuffer b = buffer(frame.data(), 102 * 8, 42, 1);
    ASSERT_EQ(T38R_SendData(r, 0, &b), 0);
    for (int k = 0; k < 200 && side.notes.empty(); k++)
        tick();
    ASSERT_EQ(side.notes.size(), 1u);
    EXPECT_EQ(side.notes[0].id, 42u);
    EXPECT_EQ(side.notes[0].direction, 1);
    EXPECT_EQ(side.notes[0].status, 1);
    std::vector<uint8_t> got;
    std::vector<size_t> sizes;
    for (size_t i = 1; i < side.sent.size(); i++) {
        const SentIfp &s = side.sent[i];
        if (s.t != 2)
            continue;
        EXPECT_EQ(s.u, 8u);
        EXPECT_EQ(s.flags & UDPTL_DEPTH_MASK, 1u);
        ASSERT_EQ(s.elements.size(), 1u);
        if (s.elements[0].type == T38FT_HDLC_DATA) {
            sizes.push_back(s.elements[0].data.size());
            got.insert(got.end(), s.elements[0].data.begin(), s.elements[0].data.end());
        } else {
            EXPECT_EQ(s.elements[0].type, uint32_t(T38FT_HDLC_FCS_OK_SIG_END));
        }
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{22, 22, 22, 22, 12}));
    ASSERT_EQ(got.size(), 100u);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(got[i], t38_reverse(copy[2 + i])) << i;
    EXPECT_EQ(frame, copy);
}

// V.21: indicator 3 with 1000 ms, then a buffer of NSF, CSI and DIS goes
// as three IFPs, one per run once the previous frame's time on the line is
// over, the last with hdlc_fcs_OK_sig_end; the buffer is notified once;
// the transmit stop waits for the last frame before event 3.
TEST_F(T38, V21FramesGoOnePerHoldOff)
{
    fax_start();
    side.sent.clear();
    ASSERT_EQ(start(13, {0, 0x0A, 0, 0, 0, 0}), 0);
    ASSERT_EQ(r->state, 1u);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].u, 3u);
    EXPECT_EQ(r->holdLength, 1000u);
    // Frames as the fax facility keeps them: one octet per word, a status
    // word with bit 15 after each; the control field 0x13 marks the last.
    std::vector<uint16_t> words;
    auto frame = [&](std::vector<uint8_t> octets) {
        for (uint8_t o : octets)
            words.push_back(o);
        words.push_back(0x8000);
    };
    frame({0xFF, 0x03, 0x20, 1, 2, 3, 4});       // NSF
    frame({0xFF, 0x03, 0x40, 5, 6, 7, 8, 9});    // CSI
    frame({0xFF, 0x13, 0x80, 0x00, 0x46, 0x70}); // DIS, final
    GniDataBuffer b = buffer(words.data(), uint32_t(words.size() * 16), 5, 1);
    ASSERT_EQ(T38R_SendData(r, 0, &b), 0);
    EXPECT_EQ(side.sent.size(), 1u) << "nothing before the preamble is over";
    std::vector<size_t> at; // tick of each frame
    for (int k = 0; k < 400 && side.sent.size() < 4; k++) {
        size_t before = side.sent.size();
        tick();
        EXPECT_LE(side.sent.size(), before + 1) << "one frame per run";
    }
    ASSERT_EQ(side.sent.size(), 4u);
    const uint32_t ends[3] = {T38FT_HDLC_FCS_OK, T38FT_HDLC_FCS_OK, T38FT_HDLC_FCS_OK_SIG_END};
    for (int i = 0; i < 3; i++) {
        const SentIfp &s = side.sent[1 + size_t(i)];
        EXPECT_EQ(s.t, 2u);
        EXPECT_EQ(s.u, 0u);
        EXPECT_EQ(s.flags & UDPTL_DEPTH_MASK, 2u);
        ASSERT_EQ(s.elements.size(), 2u);
        EXPECT_EQ(s.elements[0].data[0], 0xFF);
        EXPECT_EQ(s.elements[1].type, ends[i]);
    }
    EXPECT_EQ(side.sent[3].elements[0].data[1], t38_reverse(0x13));
    EXPECT_EQ(r->finalFrameSent, 1);
    ASSERT_EQ(side.notes.size(), 1u);
    EXPECT_EQ(side.notes[0].status, 1);
    EXPECT_EQ(side.notes[0].bits, words.size() * 16);
    // Transmit stop: event 3 only after the DIS's hold-off.
    ASSERT_EQ(finish(42), 0);
    EXPECT_EQ(events_of(3), 0);
    for (int k = 0; k < 100 && events_of(3) == 0; k++)
        tick();
    EXPECT_EQ(events_of(3), 1);
    EXPECT_EQ(r->state, 0u);
    EXPECT_EQ(side.sent.back().u, 0u); // no_signal
}

// The fax facility starts the page's reception as soon as its CFR is
// handed over, and the remote's training may already be in: the
// reception started before the transmission's finish check ran stays in
// force after it (the page's data is stored, not dropped as arriving in no
// reception), and the training's events 10 and 11 come after the
// transmission's event 3, as on a modem (the facility takes a carrier
// only once its own has ended).
TEST_F(T38, AReceptionStartedBeforeTheTransmitFinishCheckStays)
{
    fax_start();
    ASSERT_EQ(start(13, {0, 0x0A, 0, 0, 0, 0}), 0);
    std::vector<uint16_t> words = {0xFF, 0x13, 0x84, 0x8000}; // CFR, final
    GniDataBuffer b = buffer(words.data(), uint32_t(words.size() * 16), 5, 1);
    ASSERT_EQ(T38R_SendData(r, 0, &b), 0);
    for (int k = 0; k < 400 && !r->finalFrameSent; k++)
        tick();
    ASSERT_EQ(r->finalFrameSent, 1);
    advance_ms(1000); // the CFR's time on the line is over
    tick(2);
    side.events.clear();
    // The stop, the next reception and the remote's training, in one run.
    ASSERT_EQ(finish(42), 0);
    ASSERT_EQ(start(11, {0x80, 0, 0x01, 4, 0, 0}, 1), 0);
    side.inbound.push_back(indicator(T30_IND_V29_9600_TRAINING));
    for (int k = 0; k < 100 && events_of(11) == 0; k++) {
        tick();
        if (k == 20)
            advance_ms(100); // the no_signal's hold-off
    }
    EXPECT_EQ(r->state, 6u) << "the non-ECM reception";
    std::vector<int> order;
    for (const Event &e : side.events)
        if (e.code == 3 || e.code == 10 || e.code == 11)
            order.push_back(e.code);
    EXPECT_EQ(order, (std::vector<int>{3, 10, 11}));
    std::vector<uint8_t> page(40, 0x5A);
    side.inbound.push_back(data(4, {{T38FT_T4_NON_ECM_DATA, &page}}));
    advance_ms(100);
    tick(3);
    uint16_t out[64] = {};
    EXPECT_EQ(T38D_readNonECMData(r, 64, out), 20u) << "the page's 40 octets, two to a word";
    T38R_Reset(r, 0, 0xFFFF);
    tick(2);
}

// The same indicator again goes as a repeat (the UDPTL sequence number of
// the first) and adds no hold-off; with preamble repeat on, the V.21
// preamble fills its own hold-off with repeats.
TEST_F(T38, RepeatsKeepTheirNumber)
{
    fax_start();
    side.sent.clear();
    ASSERT_EQ(IFP_sendT30Indicator(r, 7, 253), 0u);
    uint32_t hold = r->holdLength;
    ASSERT_EQ(IFP_sendT30Indicator(r, 7, 253), 0u);
    ASSERT_EQ(side.sent.size(), 2u);
    EXPECT_EQ(side.sent[0].flags & UDPTL_REPEAT_FLAG, 0u);
    EXPECT_EQ(side.sent[1].flags & UDPTL_REPEAT_FLAG, UDPTL_REPEAT_FLAG);
    EXPECT_EQ(r->holdLength, hold);

    for (uint8_t repeat : {0, 1}) {
        ASSERT_EQ(T38R_Config(r, 14, &repeat), 0);
        fax_start();
        side.sent.clear();
        ASSERT_EQ(start(13, {0, 0x0A, 0, 0, 0, 0}), 0);
        ASSERT_EQ(start(21), 0); // waits behind the preamble's hold-off
        tick(5);
        size_t repeats = 0;
        for (const SentIfp &s : side.sent)
            repeats += (s.flags & UDPTL_REPEAT_FLAG) != 0;
        // One repeat when the waiting bundle is queued, one per run after.
        EXPECT_EQ(repeats, repeat ? 6u : 0u) << int(repeat);
        advance_ms(1000);
        tick();
    }
}

// A second fax start before the first one's rule has run again leaves one
// inbound rule on the schedule, so every IFP is offered once per run.
TEST_F(T38, FaxStartSchedulesOneInboundRule)
{
    fax_start();
    fax_start();
    size_t rules = 0;
    for (const Job &j : side.jobs)
        rules += j.fn == _t38R_IBbufRuleListed;
    EXPECT_EQ(rules, 1u);
    // After a full reset the rule ends; the next fax start puts it back.
    ASSERT_EQ(T38R_Reset(r, 0, 0xFFFF), 0);
    tick();
    fax_start();
    rules = 0;
    for (const Job &j : side.jobs)
        rules += j.fn == _t38R_IBbufRuleListed;
    EXPECT_EQ(rules, 1u);
}

// Start 28 with logging word 0x15: log level 1, the transport's trace
// level 5 (control 100 with the value).
uint32_t g_traceLevel = 0;
uint32_t tl_control_level(UdptlTransportLayer *, uint32_t code, void *a)
{
    if (code == UDPTL_CTL_LOG_LEVEL)
        g_traceLevel = uint32_t(reinterpret_cast<uintptr_t>(a));
    return code == UDPTL_CTL_STATS ? 1u : 0u;
}
TEST_F(T38, StartLoggingSetsBothLevels)
{
    tl.control = tl_control_level;
    T38Request q{};
    q.hsp.mode = 28;
    q.hsp.words[T38_REQUEST_WORD] = 0x15;
    ASSERT_EQ(T38R_Start(r, &q), 0);
    EXPECT_EQ(r->logLevel, 1u);
    EXPECT_EQ(g_traceLevel, 5u);
}

// Configuration: the version and maximum bit rate as Config 8 set them,
// back to their defaults only when the fax finish's bundle has run (after
// event 3); connect time, fill enable, preamble repeat, IAF mode and rate.
TEST_F(T38, ConfigurationCodes)
{
    uint8_t p[GNI_T38_PARAMS_SIZE] = {};
    p[T38P_VERSION] = 3;
    p[T38P_MAX_BIT_RATE] = 6;
    uint32_t iaf = 33600, connect = 1234;
    memcpy(p + T38P_IAF_MAX_RATE, &iaf, 4);
    ASSERT_EQ(T38R_Config(r, 8, p), 0);
    EXPECT_EQ(T38R_Config(r, 10, nullptr), 3);
    EXPECT_EQ(T38R_Config(r, 9, nullptr), 6);
    memcpy(p + T38P_CONNECT_MS, &connect, 4);
    ASSERT_EQ(T38R_Config(r, 11, p), 0);
    EXPECT_EQ(T38R_Config(r, 12, nullptr), 1234);
    EXPECT_EQ(T38R_Config(r, 15, nullptr), 512);
    uint32_t rate = 0;
    ASSERT_EQ(T38R_Config(r, 27, &rate), 0);
    EXPECT_EQ(rate, 33600u);
    uint8_t on = 1, got = 0;
    ASSERT_EQ(T38R_Config(r, 28, &on), 0);
    ASSERT_EQ(T38R_Config(r, 29, &got), 0);
    EXPECT_EQ(got, 1);
    fax_start(); // a fax start clears IAF mode
    ASSERT_EQ(T38R_Config(r, 29, &got), 0);
    EXPECT_EQ(got, 0);
    // Finish 10: event 3 first, then the queues reset, then the defaults.
    side.events.clear();
    HspRequest f{};
    f.mode = 10;
    ASSERT_EQ(T38R_Finish(r, &f), 0);
    ASSERT_FALSE(side.events.empty());
    EXPECT_EQ(side.events[0].code, 3);
    EXPECT_EQ(side.events[0].facility, 9);
    tick(2);
    EXPECT_EQ(T38R_Config(r, 10, nullptr), 0);
    EXPECT_EQ(T38R_Config(r, 9, nullptr), 5);
}

// Reset with flags 6 flushes the inbound side and then the outbound side,
// in the data mover (mode 0) or in the caller (mode 1): every buffer is
// notified once with status 0, commands stay queued, and the free lists
// are whole again.
TEST_F(T38, ResetFlushesBothSides)
{
    for (int mode : {0, 1}) {
        fax_start();
        ASSERT_EQ(start(13, {0, 0x42, 8, 0, 0, 0}), 0);
        ASSERT_EQ(start(21), 0); // waits behind the training
        static uint8_t frames[3][66], in[2][266];
        for (int i = 0; i < 3; i++) {
            frames[i][0] = 64;
            GniDataBuffer b = buffer(frames[i], 66 * 8, i);
            ASSERT_EQ(T38R_SendData(r, 0, &b), 0);
        }
        for (int i = 0; i < 2; i++) {
            GniDataBuffer b = buffer(in[i], 266 * 8, 10 + i);
            ASSERT_EQ(T38R_ReceiveData(r, 0, &b), 0);
        }
        side.notes.clear();
        ASSERT_EQ(T38R_Reset(r, mode, 6), 0);
        ASSERT_EQ(side.notes.size(), 5u) << mode;
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(side.notes[size_t(i)].direction, 0) << mode;
            EXPECT_EQ(side.notes[size_t(i)].bits, 266u * 8) << mode;
        }
        for (int i = 2; i < 5; i++)
            EXPECT_EQ(side.notes[size_t(i)].direction, 1) << mode;
        EXPECT_EQ(llist_GetNodeCount(r->obFree), 15u);
        EXPECT_EQ(llist_GetNodeCount(r->ibFree), 15u);
        EXPECT_EQ(llist_GetNodeCount(r->cmdFree), 9u) << "the waiting command stays";
        advance_ms(1500);
        tick(2);
        EXPECT_EQ(llist_GetNodeCount(r->cmdFree), 10u);
    }
}

// Stream control 1 marks the buffer queued last as the end of the stream:
// it is notified with status 1.
TEST_F(T38, StreamControlMarksTheLastBuffer)
{
    config8(125, 300, 1);
    tick();
    fax_start();
    ASSERT_EQ(start(13, {0, 0x42, 8, 0, 0, 0}), 0);
    std::vector<uint8_t> f(66);
    f[0] = 64;
    GniDataBuffer b = buffer(f.data(), 66 * 8, 3);
    ASSERT_EQ(T38R_SendData(r, 0, &b), 0);
    ASSERT_EQ(T38R_StreamControl(r, 1, nullptr), 0);
    for (int k = 0; k < 200 && side.notes.empty(); k++)
        tick();
    ASSERT_EQ(side.notes.size(), 1u);
    EXPECT_EQ(side.notes[0].status, 1);
    EXPECT_EQ(side.sent.back().elements.at(0).type, uint32_t(T38FT_HDLC_FCS_OK_SIG_END));
}

// ---- the inbound rule -----------------------------------------------------------------

// An IFP refused with 0x8000003 (the V.21 preamble while flag reports are
// off) is given up at the 251st run; one refused with 0x8000001 (a
// training while training reports are off) at the 751st.
TEST_F(T38, GiveUpAfterItsRuns)
{
    const struct {
        uint32_t indicator;
        int runs;
    } rows[] = {{T30_IND_V21_PREAMBLE, 251}, {T30_IND_V29_9600_TRAINING, 751}};
    for (const auto &row : rows) {
        fax_start();
        tick(30); // the hold-offs of the start are over
        side.inbound.push_back(indicator(row.indicator));
        side.inbound.push_back(indicator(T30_IND_NO_SIGNAL));
        uint32_t before = tl_node_data_free_count();
        int run = 0;
        while (run < 2000 && tl_node_data_free_count() == before) {
            tick();
            run++;
        }
        EXPECT_EQ(run, row.runs) << row.indicator;
        tick();
        EXPECT_TRUE(side.inbound.empty());
        T38R_Reset(r, 0, 0xFFFF);
        tick();
        side.jobs.clear();
    }
}

// Six runs in a row that find the next IFP missing make the transport skip
// to the first IFP it holds, and mark the ECM frame being received damaged.
TEST_F(T38, SkipAfterSixMissingRuns)
{
    fax_start();
    side.recvStatus = UDPTL_WAITING;
    side.controls.clear();
    tick(5);
    EXPECT_TRUE(side.controls.empty());
    EXPECT_EQ(r->discardFrame, 0);
    tick();
    ASSERT_EQ(side.controls.size(), 1u);
    EXPECT_EQ(side.controls[0], UDPTL_CTL_SKIP);
    EXPECT_EQ(r->discardFrame, 1);
    EXPECT_EQ(r->inboundWaits, 0u);
}

// ---- reception and move-in ------------------------------------------------------------

// V.21 frames received: stored in the HDLC receiver's form, event 15 with
// the frame's status, and read by receive-data kind 1 into the request's
// buffer, notified with its length in bits: 16 per word of the frame, as
// the fax engine counts the words it sends.
TEST_F(T38, V21FramesReceived)
{
    fax_start();
    ASSERT_EQ(start(11, {0x180, 0, 0x09, 0, 0, 0}), 0);
    ASSERT_EQ(r->state, 4u);
    tick(10);
    std::vector<uint8_t> dis = {t38_reverse(0xFF), t38_reverse(0x13), t38_reverse(0x80), 1, 2};
    side.inbound.push_back(indicator(T30_IND_V21_PREAMBLE));
    side.inbound.push_back(data(0, {{T38FT_HDLC_DATA, &dis}, {T38FT_HDLC_FCS_OK_SIG_END, nullptr}}));
    tick();
    EXPECT_EQ(events_of(12), 2); // the flags, then the frame's own
    ASSERT_EQ(events_of(15), 1);
    for (const Event &e : side.events) {
        if (e.code == 15) {
            EXPECT_EQ(e.words, std::vector<uint16_t>{12});
        }
    }
    EXPECT_EQ(events_of(5), 1);
    uint16_t out[128] = {};
    GniDataBuffer q = buffer(out, sizeof out * 8, 77);
    ASSERT_EQ(T38R_ReceiveData(r, 1, &q), 0);
    ASSERT_EQ(side.notes.size(), 1u);
    EXPECT_EQ(side.notes[0].id, 77u);
    EXPECT_EQ(side.notes[0].bits, 16u * 8u); // 5 octets + FCS + status: 8 words
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x13);
    EXPECT_EQ(out[7], 0x800C) << "good FCS, final frame";
    // The ring now empty: no notification, the buffer untouched.
    memset(out, 0xAB, sizeof out);
    ASSERT_EQ(T38R_ReceiveData(r, 1, &q), 0);
    EXPECT_EQ(side.notes.size(), 1u);
    EXPECT_EQ(out[0], 0xABAB);
}

// V.21 frames across an IFP the inbound rule gave up on, or cut by the end
// of their carrier, are never reported good (a DCS read with its FIF
// shifted would set the wrong speed or coding); the frame after them starts
// in an empty slot and, when whole, is delivered as sent.
TEST_F(T38, V21FrameIsGoodOnlyWithAllItsOctets)
{
    const std::vector<uint8_t> head = {0xFF, 0x13, 0x83}, tail = {0x20, 0x21}, whole = {0xFF, 0x13, 0x84, 0x40, 0x41},
                               oversize(130, 0x5A);
    enum Step { kPreamble, kHead, kLose, kTailFcsOk, kTailFcsOkSigEnd, kSigEnd, kNoSignal, kWhole, kOversize };
    const struct {
        const char *name;
        std::vector<Step> steps;
        size_t goodFrames; // each of them the whole frame
    } rows[] = {
        {"across a skipped IFP, closed by hdlc_fcs_OK", {kPreamble, kHead, kLose, kTailFcsOk}, 0},
        {"the same, then a whole frame", {kPreamble, kHead, kLose, kTailFcsOk, kWhole}, 1},
        {"across a skipped IFP, closed by hdlc_fcs_OK_sig_end", {kPreamble, kHead, kLose, kTailFcsOkSigEnd}, 0},
        {"cut by hdlc_sig_end, then a whole frame", {kPreamble, kHead, kSigEnd, kPreamble, kWhole}, 1},
        {"cut by no_signal, then a whole frame", {kPreamble, kHead, kNoSignal, kPreamble, kWhole}, 1},
        {"cut by the next preamble, then a whole frame", {kPreamble, kHead, kPreamble, kWhole}, 1},
        {"too big and cut by its carrier, then a whole frame", {kPreamble, kOversize, kSigEnd, kPreamble, kWhole}, 1},
        {"a whole frame alone", {kPreamble, kWhole}, 1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fax_start();
        ASSERT_EQ(start(11, {0x180, 0, 0x09, 0, 0, 0}), 0);
        ASSERT_EQ(r->state, 4u);
        tick(10);
        side.events.clear();
        for (Step st : row.steps) {
            switch (st) {
            case kPreamble: side.inbound.push_back(indicator(T30_IND_V21_PREAMBLE)); break;
            case kHead: side.inbound.push_back(data(0, {{T38FT_HDLC_DATA, &head}})); break;
            case kOversize: side.inbound.push_back(data(0, {{T38FT_HDLC_DATA, &oversize}})); break;
            case kTailFcsOk:
                side.inbound.push_back(data(0, {{T38FT_HDLC_DATA, &tail}, {T38FT_HDLC_FCS_OK, nullptr}}));
                break;
            case kTailFcsOkSigEnd:
                side.inbound.push_back(data(0, {{T38FT_HDLC_DATA, &tail}, {T38FT_HDLC_FCS_OK_SIG_END, nullptr}}));
                break;
            case kSigEnd: side.inbound.push_back(data(0, {{T38FT_HDLC_SIG_END, nullptr}})); break;
            case kNoSignal: side.inbound.push_back(indicator(T30_IND_NO_SIGNAL)); break;
            case kWhole:
                side.inbound.push_back(data(0, {{T38FT_HDLC_DATA, &whole}, {T38FT_HDLC_FCS_OK, nullptr}}));
                break;
            case kLose: {
                // The IFP after the head never comes: the inbound rule gives up
                // on it and the transport skips to what it holds next.
                side.controls.clear();
                side.recvStatus = UDPTL_WAITING;
                tick(6);
                side.recvStatus = UDPTL_QUEUE_EMPTY;
                ASSERT_EQ(side.controls, std::vector<uint32_t>{UDPTL_CTL_SKIP});
                break;
            }
            }
            tick();
        }
        int goodEvents = 0;
        for (const Event &e : side.events)
            if (e.code == 15 && !e.words.empty() && (e.words[0] & 4))
                goodEvents++;
        EXPECT_EQ(goodEvents, int(row.goodFrames));
        size_t good = 0;
        uint16_t out[T38_V21_WORDS];
        for (int n; (n = T38D_readHDLC(r, out, sizeof out)) > 0;) {
            size_t octets = size_t(n) / 2 - 3;
            uint16_t status = out[octets + 2];
            if (!(status & 4))
                continue;
            good++;
            std::vector<uint8_t> got;
            for (size_t k = 0; k < octets; k++)
                got.push_back(t38_reverse(uint8_t(out[k])));
            EXPECT_EQ(got, whole) << "a good frame is the whole frame as sent";
        }
        EXPECT_EQ(good, row.goodFrames);
        EXPECT_EQ(r->discardFrame, 0) << "the damage mark ends with its frame";
        EXPECT_EQ(r->v21Overflow, 0u);
        T38R_Reset(r, 0, 0xFFFF);
        tick();
        side.jobs.clear();
    }
}

// An IFP lost after the last V.21 frame of phase B marks no frame of the ECM
// reception that follows: its first frame keeps its good flag.
TEST_F(T38, PhaseBDamageMarkDoesNotReachTheEcmReception)
{
    fax_start();
    ASSERT_EQ(start(11, {0x180, 0, 0x09, 0, 0, 0}), 0);
    tick(10);
    const std::vector<uint8_t> dcs = {0xFF, 0x13, 0x83, 0x00, 0x46};
    side.inbound.push_back(indicator(T30_IND_V21_PREAMBLE));
    side.inbound.push_back(data(0, {{T38FT_HDLC_DATA, &dcs}, {T38FT_HDLC_FCS_OK_SIG_END, nullptr}}));
    tick();
    side.recvStatus = UDPTL_WAITING; // the no_signal after it is lost
    tick(6);
    side.recvStatus = UDPTL_QUEUE_EMPTY;
    uint16_t out[T38_V21_WORDS];
    ASSERT_EQ(T38D_readHDLC(r, out, sizeof out), 2 * 5 + 6);
    EXPECT_EQ(out[7] & 4, 4) << "the DCS is good";
    ASSERT_EQ(start(12, {0x80, 0, 0x21, 8, 0, 0}), 0);
    ASSERT_EQ(r->state, 5u);
    tick(10);
    std::vector<uint8_t> f = {1, 2, 3, 4};
    side.inbound.push_back(indicator(T30_IND_V17_14400_LONG_TRAINING));
    side.inbound.push_back(data(8, {{T38FT_HDLC_DATA, &f}, {T38FT_HDLC_FCS_OK, nullptr}}));
    tick();
    std::vector<uint8_t> frame(266);
    ASSERT_EQ(T38D_readECMData(r, 133, frame.data()), 2u + 3u);
    uint16_t flags;
    memcpy(&flags, frame.data() + 2 * (2 + 2), 2);
    EXPECT_EQ(flags, T38_ECM_FCS_GOOD | T38_ECM_COMPLETE);
    EXPECT_EQ(frame[2], t38_reverse(1));
    finish(41);
    tick(3);
}

// A 256-octet ECM frame into a 74-octet buffer (as for 64-octet frames) is
// cut to the buffer, never written past it, and loses the good flag so the
// fax engine asks for it again; the next frame into a 266-octet buffer is
// whole and good.
TEST_F(T38, EcmFrameLongerThanItsBuffer)
{
    fax_start();
    ASSERT_EQ(start(12, {0x80, 0, 0x21, 8, 0, 0}), 0);
    ASSERT_EQ(r->state, 5u);
    tick(10);
    std::vector<uint8_t> f(256);
    for (int i = 0; i < 256; i++)
        f[i] = uint8_t(i);
    std::vector<uint8_t> a(f.begin(), f.begin() + 128), b2(f.begin() + 128, f.end());
    for (int k = 0; k < 2; k++) {
        side.inbound.push_back(data(8, {{T38FT_HDLC_DATA, &a}}));
        side.inbound.push_back(data(8, {{T38FT_HDLC_DATA, &b2}, {T38FT_HDLC_FCS_OK, nullptr}}));
    }
    tick();
    ASSERT_EQ(r->ecmWrite, 2u);
    uint8_t *small = static_cast<uint8_t *>(malloc(74)); // exact size: ASan sees any overrun
    std::vector<uint8_t> big(266);
    GniDataBuffer s = buffer(small, 74 * 8, 1), l = buffer(big.data(), 266 * 8, 2);
    ASSERT_EQ(T38R_ReceiveData(r, 0, &s), 0);
    ASSERT_EQ(T38R_ReceiveData(r, 0, &l), 0);
    tick();
    ASSERT_EQ(side.notes.size(), 2u);
    uint16_t flags;
    memcpy(&flags, small + 72, 2);
    EXPECT_EQ(flags & T38_ECM_FCS_GOOD, 0);
    EXPECT_EQ(small[2], t38_reverse(0));
    EXPECT_EQ(side.notes[0].bits, 74u * 8); // the whole buffer filled
    memcpy(&flags, big.data() + 2 * (128 + 2), 2);
    EXPECT_EQ(flags, T38_ECM_FCS_GOOD | T38_ECM_COMPLETE);
    uint16_t head;
    memcpy(&head, big.data(), 2);
    EXPECT_EQ(head, 258);
    EXPECT_EQ(big[2 + 255], t38_reverse(255));
    free(small);
    finish(41);
    tick(3);
}

// A frame closed into a full ECM ring is dropped with fax log 0x60B3; the
// 99 frames waiting stay intact and are read in order.
TEST_F(T38, FullEcmRingKeepsItsFrames)
{
    fax_start();
    ASSERT_EQ(start(12, {0x80, 0, 0x21, 8, 0, 0}), 0);
    tick(10);
    std::vector<std::vector<uint8_t>> frames(100, std::vector<uint8_t>(3));
    for (int i = 0; i < 100; i++) {
        frames[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
        side.inbound.push_back(data(8, {{T38FT_HDLC_DATA, &frames[i]}, {T38FT_HDLC_FCS_OK, nullptr}}));
        if (i % 10 == 9)
            tick();
    }
    EXPECT_TRUE(logged(0x60B3));
    std::vector<uint8_t> out(266);
    for (int i = 0; i < 99; i++) {
        ASSERT_EQ(T38D_readECMData(r, 133, out.data()), 3u + 2u) << i; // 3 octets round to 4
        EXPECT_EQ(out[2], t38_reverse(uint8_t(i))) << i;
        uint16_t len;
        memcpy(&len, out.data(), 2);
        EXPECT_EQ(len, 5) << i;
    }
    EXPECT_EQ(T38D_readECMData(r, 133, out.data()), 0u);
}

// The fax facility's own record (gni_fax.h: the mode, the urgent word and
// eight values, nothing after them) on the heap, so a read past it is
// caught by the sanitizer: the fax start, the non-ECM move-in flag and the
// log level are read from its word 6.
TEST_F(T38, TheFaxFacilitysRecordIsReadWithinItsEightValues)
{
    static_assert(int(T38_REQUEST_WORD) == int(GNI_FAX_T38_WORD), "the T.38 word of the fax facility's record");
    tl.control = tl_control_level;
    struct Row {
        int32_t mode;
        uint16_t word;
    } rows[] = {{10, 4}, {10, 0}, {11, 1}, {11, 0}, {28, 0x15}, {28, 0}};
    for (const Row &row : rows) {
        auto *q = new GniFaxRequest();
        q->mode = row.mode;
        if (row.mode == 11) {
            q->words[0] = 0x80;
            q->words[2] = 0x01;
            q->words[3] = 4;
        }
        q->words[GNI_FAX_T38_WORD] = row.word;
        r->nonEcmRuleScheduled = 0;
        ASSERT_EQ(T38R_Start(r, q), 0) << row.mode;
        delete q;
        tick(2);
        if (row.mode == 11) {
            size_t rules = 0;
            for (const Job &j : side.jobs)
                rules += j.fn == _t38R_IBbufRuleListedNonECM;
            EXPECT_EQ(rules, row.word == 1 ? 1u : 0u) << "the non-ECM move-in, flag " << row.word;
        }
        if (row.mode == 28) {
            EXPECT_EQ(r->logLevel, row.word & 3u);
            EXPECT_EQ(g_traceLevel, uint32_t(row.word >> 2));
        }
        T38R_Reset(r, 0, 0xFFFF);
        tick(2);
    }
}

// Non-ECM data into 266-octet buffers: each buffer notified once when full,
// the last at the end of the stream with status 1 and the bits filled.
TEST_F(T38, NonEcmReception)
{
    fax_start();
    ASSERT_EQ(start(11, {0x80, 0, 0x01, 4, 0, 0}, 1), 0);
    ASSERT_EQ(r->state, 6u);
    tick(10);
    std::vector<uint8_t> page(700);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = uint8_t(i * 13);
    std::vector<uint8_t> p1(page.begin(), page.begin() + 350), p2(page.begin() + 350, page.end());
    side.inbound.push_back(data(4, {{T38FT_T4_NON_ECM_DATA, &p1}}));
    side.inbound.push_back(data(4, {{T38FT_T4_NON_ECM_DATA, &p2}, {T38FT_T4_NON_ECM_SIG_END, nullptr}}));
    std::vector<std::vector<uint8_t>> bufs(4, std::vector<uint8_t>(266));
    for (int i = 0; i < 4; i++) {
        GniDataBuffer b = buffer(bufs[i].data(), 266 * 8, 10 + i);
        ASSERT_EQ(T38R_ReceiveData(r, 0, &b), 0);
    }
    tick(3);
    EXPECT_EQ(events_of(14), 1);
    ASSERT_EQ(finish(41), 0);
    tick(5);
    ASSERT_EQ(side.notes.size(), 3u);
    EXPECT_EQ(side.notes[0].bits, 266u * 8);
    EXPECT_EQ(side.notes[1].bits, 266u * 8);
    EXPECT_EQ(side.notes[2].bits, (700u - 532u) * 8);
    EXPECT_EQ(side.notes[2].status, 1);
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; i++)
        got.insert(got.end(), bufs[i].begin(), bufs[i].begin() + side.notes[i].bits / 8);
    ASSERT_EQ(got.size(), 700u);
    for (size_t i = 0; i < 700; i++)
        EXPECT_EQ(got[i], t38_reverse(page[i])) << i;
    T38R_Reset(r, 0, 0xFFFF);
    tick(2);
}

// The fax facility hands a receive buffer again when it stopped waiting
// for it (a TCF ended by its timer): the new request takes over the one
// still queued or being filled, so the buffer is filled and notified once,
// to the new request, and the data goes on into the next buffers instead of
// over the one the facility reads.
TEST_F(T38, ABufferHandedAgainTakesOverItsEarlierRequest)
{
    fax_start();
    ASSERT_EQ(start(11, {0x80, 0, 0x01, 4, 0, 0}, 1), 0);
    tick(10);
    std::vector<uint8_t> page(700);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> p1(page.begin(), page.begin() + 350), p2(page.begin() + 350, page.end());
    std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(266));
    const intptr_t ids[4] = {10, 11, 12, 13};
    for (int i = 0; i < 4; i++) {
        // The first buffer twice, while it is queued.
        GniDataBuffer b = buffer(bufs[size_t(i < 2 ? 0 : i - 1)].data(), 266 * 8, ids[i]);
        ASSERT_EQ(T38R_ReceiveData(r, 0, &b), 0);
    }
    side.inbound.push_back(data(4, {{T38FT_T4_NON_ECM_DATA, &p1}}));
    tick(3);
    // The second buffer again, while it is being filled (84 octets in it).
    ASSERT_EQ(side.notes.size(), 1u);
    ASSERT_NE(r->curIbNode, nullptr);
    const uint32_t freeNodes = llist_GetNodeCount(r->ibFree);
    GniDataBuffer again = buffer(bufs[1].data(), 266 * 8, 14);
    ASSERT_EQ(T38R_ReceiveData(r, 0, &again), 0);
    EXPECT_EQ(llist_GetNodeCount(r->ibFree), freeNodes);
    side.inbound.push_back(data(4, {{T38FT_T4_NON_ECM_DATA, &p2}, {T38FT_T4_NON_ECM_SIG_END, nullptr}}));
    tick(3);
    ASSERT_EQ(finish(41), 0);
    tick(5);
    ASSERT_EQ(side.notes.size(), 3u);
    const uint32_t notified[3] = {11, 14, 13}, bits[3] = {266 * 8, 266 * 8, (700 - 532) * 8};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(side.notes[size_t(i)].id, notified[i]) << i;
        EXPECT_EQ(side.notes[size_t(i)].bits, bits[i]) << i;
    }
    EXPECT_EQ(side.notes[2].status, 1);
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; i++)
        got.insert(got.end(), bufs[size_t(i)].begin(), bufs[size_t(i)].begin() + side.notes[size_t(i)].bits / 8);
    ASSERT_EQ(got.size(), 700u);
    for (size_t i = 0; i < 700; i++)
        ASSERT_EQ(got[i], t38_reverse(page[i])) << i;
    T38R_Reset(r, 0, 0xFFFF);
    tick(2);
}

// With the IFP node pool empty nothing is consumed or reversed: the
// engine answers "again" and the same chunk goes once nodes are back.
TEST_F(T38, EmptyNodePoolLosesNothing)
{
    config8(125, 72, 1);
    tick();
    fax_start();
    ASSERT_EQ(start(13, {0, 0x42, 8, 0, 0, 0}), 0);
    advance_ms(300);
    std::vector<uint8_t> frame(42);
    frame[0] = 40;
    for (int i = 0; i < 40; i++)
        frame[2 + i] = uint8_t(0x11 * (i % 15) + 1);
    std::vector<uint8_t> copy = frame;
    T38BufferRecord b = {42 * 8, frame.data(), 7, 1, 1};
    std::vector<IfpNode *> taken;
    while (IfpNode *n = tl_node_data_fetch())
        taken.push_back(n);
    side.sent.clear();
    EXPECT_EQ(T38D_SendData(r, &b), uint32_t(T38_HOLDING));
    EXPECT_EQ(frame, copy);
    EXPECT_TRUE(side.sent.empty());
    for (IfpNode *n : taken)
        tl_node_data_free(n);
    std::vector<uint8_t> got;
    uint32_t rc = T38_HOLDING;
    for (int k = 0; k < 20 && rc != 0; k++) {
        advance_ms(100);
        rc = T38D_SendData(r, &b);
    }
    EXPECT_EQ(rc, 0u);
    for (const SentIfp &s : side.sent)
        if (s.t == 2 && !s.elements.empty() && s.elements[0].type == T38FT_HDLC_DATA)
            got.insert(got.end(), s.elements[0].data.begin(), s.elements[0].data.end());
    ASSERT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(got[i], t38_reverse(copy[2 + i]));
    EXPECT_EQ(frame, copy);
}

// A V.21 frame of 124 octets fits its slot (2 x 124 + 6 = 254 octets);
// one of 125 is too big at its FCS element and is dropped, and the next
// frame is stored whole, not onto what was left.
TEST_F(T38, V21FrameSizes)
{
    r->state = 4;
    r->rxOptions1 = 0x100;
    const struct {
        size_t octets;
        bool stored;
    } rows[] = {{124, true}, {125, false}, {3, true}, {200, false}, {1, true}};
    uint32_t frames = 0;
    for (const auto &row : rows) {
        std::vector<uint8_t> f(row.octets, 0x5A), half(f.begin(), f.begin() + long(row.octets / 2)),
            rest(f.begin() + long(row.octets / 2), f.end());
        IfpNode *n = half.empty() ? data(0, {{T38FT_HDLC_DATA, &rest}, {T38FT_HDLC_FCS_OK, nullptr}})
                                  : data(0, {{T38FT_HDLC_DATA, &half}, {T38FT_HDLC_DATA, &rest}, {T38FT_HDLC_FCS_OK, nullptr}});
        EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
        tl_node_data_free(n);
        frames += row.stored;
        EXPECT_EQ(uint32_t(events_of(15)), frames) << row.octets;
        if (row.stored) {
            uint16_t out[128];
            ASSERT_EQ(T38D_readHDLC(r, out, sizeof out), int(2 * row.octets + 6)) << row.octets;
            // Good FCS; the control octet 0x5A has the final bit (0x10).
            EXPECT_EQ(out[row.octets + 2], row.octets >= 2 ? 0x800C : 0x8004) << row.octets;
        }
        EXPECT_EQ(r->v21Read, r->v21Write);
    }
}

// The non-ECM ring takes 8189 octets into an empty ring (8190 free); an
// IFP whose data does not all fit stores nothing and is offered again, and
// once room is made its data is stored exactly once.
TEST_F(T38, NonEcmRingRoom)
{
    r->state = 6;
    r->rxModulation = 4;
    std::vector<uint8_t> big(8189, 0x0F), more(4000, 0x33), a(3, 0x01), b(2, 0x02);
    IfpNode *n = data(4, {{T38FT_T4_NON_ECM_DATA, &big}});
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
    tl_node_data_free(n);
    std::vector<uint8_t> out(8192);
    EXPECT_EQ(T38D_readNonECMData(r, 4096, out.data()), 4094u); // the even part
    EXPECT_EQ(T38D_readNonECMData(r, 4096, out.data()), 0u);
    r->nonEcmRead = r->nonEcmWrite = 0;
    n = data(4, {{T38FT_T4_NON_ECM_DATA, &more}});
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
    tl_node_data_free(n);
    std::vector<uint8_t> fill(4187, 0x44);
    n = data(4, {{T38FT_T4_NON_ECM_DATA, &fill}});
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u); // 8187 held, 4 free: 5 octets must wait
    tl_node_data_free(n);
    IfpNode *two = data(4, {{T38FT_T4_NON_ECM_DATA, &a}, {T38FT_T4_NON_ECM_DATA, &b}});
    EXPECT_EQ(T38D_ProcessIFP(r, two->ifp), uint32_t(T38_AGAIN));
    EXPECT_EQ(T38D_ProcessIFP(r, two->ifp), uint32_t(T38_AGAIN));
    EXPECT_EQ(T38D_readNonECMData(r, 2000, out.data()), 2000u);
    EXPECT_EQ(T38D_ProcessIFP(r, two->ifp), 0u);
    tl_node_data_free(two);
    std::vector<uint8_t> all;
    for (uint32_t w; (w = T38D_readNonECMData(r, 4096, out.data())) != 0;)
        all.insert(all.end(), out.begin(), out.begin() + 2 * w);
    ASSERT_EQ(all.size(), 8187u - 4000u + 5u); // 2000 words were read
    EXPECT_EQ(all[all.size() - 5], t38_reverse(0x01));
    EXPECT_EQ(all[all.size() - 2], t38_reverse(0x02));
    EXPECT_EQ(all[all.size() - 6], t38_reverse(0x44));
}

// An IFP whose non-ECM data is more than even an empty ring holds can never
// be stored: its data is dropped at once, not offered again for seconds,
// and its page end still counts; the next IFP is stored.
TEST_F(T38, NonEcmIfpLargerThanTheRingIsDroppedAtOnce)
{
    r->state = 6;
    r->rxModulation = 4;
    std::vector<uint8_t> huge(8190, 0x0F), next(10, 0x11);
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty ring" : "ring in use");
        r->nonEcmRead = r->nonEcmWrite = empty ? 0 : 100;
        int ends = events_of(14);
        IfpNode *n = data(4, {{T38FT_T4_NON_ECM_DATA, &huge}, {T38FT_T4_NON_ECM_SIG_END, nullptr}});
        EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
        tl_node_data_free(n);
        EXPECT_EQ(r->nonEcmWrite, r->nonEcmRead) << "nothing of it stored";
        EXPECT_EQ(events_of(14), ends + 1);
        n = data(4, {{T38FT_T4_NON_ECM_DATA, &next}});
        EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
        tl_node_data_free(n);
        EXPECT_EQ((r->nonEcmWrite - r->nonEcmRead) & (T38_NONECM_RING - 1), 10u);
    }
}

// ---- fill bits through the engine ------------------------------------------------------

// Bits least significant first, as the fax facility stores them.
struct Bits {
    std::vector<uint8_t> octets;
    size_t n = 0;
    void put(int bit)
    {
        if (n % 8 == 0)
            octets.push_back(0);
        if (bit)
            octets.back() |= uint8_t(1u << (n % 8));
        n++;
    }
    void eol()
    {
        for (int i = 0; i < 11; i++)
            put(0);
        put(1);
    }
};

// The lines between EOL one bits: their lengths, and their bits with the
// zeros before the EOL left out.
void lines_of(const std::vector<uint8_t> &octets, std::vector<size_t> *lengths, std::vector<std::vector<int>> *bits)
{
    std::vector<int> b;
    for (uint8_t o : octets)
        for (int i = 0; i < 8; i++)
            b.push_back((o >> i) & 1);
    size_t zeros = 0, start = 0;
    bool seen = false;
    for (size_t i = 0; i < b.size(); i++) {
        if (b[i] == 0) {
            zeros++;
            continue;
        }
        if (zeros >= 11) {
            if (seen) {
                lengths->push_back(i - start);
                bits->emplace_back(b.begin() + long(start) + 1, b.begin() + long(i - zeros));
            }
            seen = true;
            start = i;
        }
        zeros = 0;
    }
}

// A page at 9600 bit/s with a 20 ms minimum scan-line time, fill enabled:
// every line of the IFPs sent is at least 192 bits with the same bits, and
// the return to control arrives whole, the carry's last bits included.
TEST_F(T38, NonEcmPageGetsItsFillBits)
{
    uint8_t on = 1;
    ASSERT_EQ(T38R_Config(r, 13, &on), 0);
    fax_start();
    side.sent.clear();
    ASSERT_EQ(start(13, {0, 0x02, uint16_t((20 << 8) | 4), 0, 0, 0}), 0);
    ASSERT_EQ(r->state, 3u);
    ASSERT_EQ(r->minScanMs, 20u);
    uint32_t seed = 99;
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    Bits page;
    page.eol();
    for (int line = 0; line < 120; line++) {
        int n = 20 + int(rnd() % 300), run = 0;
        page.put(1);
        for (int i = 1; i < n; i++) {
            int bit = run >= 5 ? 1 : int(rnd() & 1);
            page.put(bit);
            run = bit ? 0 : run + 1;
        }
        page.eol();
    }
    for (int i = 0; i < 4; i++)
        page.eol();
    // The last EOL's one bit is the last octet's top bit: with fill of an
    // odd length before it, it leaves in the carry at the page's end.
    while ((page.n + 12) % 8)
        page.put(0);
    page.eol();
    std::vector<uint8_t> data = page.octets, copy = page.octets;
    GniDataBuffer b = buffer(data.data(), uint32_t(data.size() * 8), 9, 1);
    ASSERT_EQ(T38R_SendData(r, 0, &b), 0);
    for (int k = 0; k < 20000 && side.notes.empty(); k++)
        tick();
    ASSERT_EQ(side.notes.size(), 1u);
    std::vector<uint8_t> out;
    bool sigEnd = false;
    for (const SentIfp &s : side.sent) {
        if (s.t != 2)
            continue;
        EXPECT_EQ(s.u, 4u);
        for (const SentIfp::Element &e : s.elements) {
            if (e.type == T38FT_T4_NON_ECM_DATA)
                for (uint8_t o : e.data)
                    out.push_back(t38_reverse(o));
            sigEnd |= e.type == T38FT_T4_NON_ECM_SIG_END;
        }
    }
    EXPECT_TRUE(sigEnd);
    std::vector<size_t> inLen, outLen;
    std::vector<std::vector<int>> inBits, outBits;
    lines_of(copy, &inLen, &inBits);
    lines_of(out, &outLen, &outBits);
    ASSERT_EQ(inLen.size(), 125u);
    ASSERT_EQ(outLen.size(), inLen.size());
    size_t filled = 0;
    for (size_t i = 0; i < inLen.size(); i++) {
        EXPECT_EQ(outBits[i], inBits[i]) << i;
        if (inLen[i] == 12) {
            EXPECT_EQ(outLen[i], 12u) << i;
        } else {
            EXPECT_GE(outLen[i], 192u) << i;
            filled += inLen[i] < 192;
        }
    }
    EXPECT_GT(filled, 20u);
}

// ---- V.8 and V.34 -----------------------------------------------------------------------

// The calling side's V.8 start from state 0: no_signal first and the bundle
// stays queued; on its next run the CM ("3") goes with a 200 ms hold-off.
TEST_F(T38, V8CallingSideSendsCm)
{
    fax_start();
    tick(30);
    side.sent.clear();
    T38Request q{};
    q.hsp.mode = 18;
    q.hsp.v34.value = 0;                     // calling side
    q.hsp.v34.first[0] = 0x8000;             // V.8
    q.hsp.v34.first[1] = 0x7FE0;             // rate mask
    ASSERT_EQ(T38R_Start(r, &q), 0);
    ASSERT_EQ(r->state, 7u);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].t, 1u);
    EXPECT_EQ(side.sent[0].u, 0u);
    EXPECT_EQ(llist_GetNodeCount(r->cmdFree), 9u);
    tick();
    ASSERT_EQ(side.sent.size(), 2u);
    EXPECT_EQ(side.sent[1].u, uint32_t(T30_DATA_V8));
    ASSERT_EQ(side.sent[1].elements.size(), 1u);
    EXPECT_EQ(side.sent[1].elements[0].type, uint32_t(T38FT_CM_MESSAGE));
    EXPECT_EQ(side.sent[1].elements[0].data, std::vector<uint8_t>{'3'});
    EXPECT_EQ(r->v8Step, 6u);
    EXPECT_EQ(r->holdLength, 200u);
    EXPECT_EQ(llist_GetNodeCount(r->cmdFree), 10u);
}

// A v34rate message with a rate mask of 0x3FE0 sends "216" and posts event
// 64 with rate index 9; one received as "336" against 0x7FE0 is halved to
// 0x4000, rate index 10.
TEST_F(T38, V34RateMessages)
{
    r->v34RateMask = 0x3FE0;
    side.sent.clear();
    IFP_sendV8Data(r, 11);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].u, 10u);
    EXPECT_EQ(side.sent[0].elements[0].data, (std::vector<uint8_t>{'2', '1', '6'}));
    ASSERT_EQ(side.events.size(), 1u);
    EXPECT_EQ(side.events[0].words, (std::vector<uint16_t>{0, 64, 0, 102, 0, 9}));
    r->state = 9;
    r->v34RateMask = 0x7FE0;
    std::vector<uint8_t> rate = {'3', '3', '6'};
    IfpNode *n = data(10, {{T38FT_V34RATE, &rate}});
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
    tl_node_data_free(n);
    EXPECT_EQ(r->v34Rate, 0x4000u);
    EXPECT_EQ(side.events[1].words, (std::vector<uint16_t>{0, 64, 0, 102, 0, 10}));
}

// The answering side: ANSam for 3500 ms; a CM of call function '3' is
// answered with JM "A0"; the same IFP is then held through the timed
// steps (events 26, 31, 104, 105, 101 with their hold-offs) and ends with
// the v34rate message and state 9. A JM "N0" on the calling side is
// refused and offered again.
TEST_F(T38, V8AnsweringSideSteps)
{
    fax_start();
    tick(30);
    side.sent.clear();
    T38Request q{};
    q.hsp.mode = 18;
    q.hsp.v34.value = 1;
    q.hsp.v34.first[0] = 0x8000;
    q.hsp.v34.first[1] = 0x3FE0;
    ASSERT_EQ(T38R_Start(r, &q), 0);
    ASSERT_EQ(r->state, 7u);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].u, uint32_t(T30_IND_V8_ANSAM));
    EXPECT_EQ(r->holdLength, 3500u);
    std::vector<uint8_t> cm = {'3', 0x01};
    IfpNode *n = data(9, {{T38FT_CM_MESSAGE, &cm}});
    side.events.clear();
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), uint32_t(T38_AGAIN)); // V.8 step 0: the hold-off is cancelled
    ASSERT_EQ(side.sent.size(), 2u);
    EXPECT_EQ(side.sent[1].elements.at(0).type, uint32_t(T38FT_JM_MESSAGE));
    EXPECT_EQ(side.sent[1].elements.at(0).data, (std::vector<uint8_t>{'A', '0'}));
    const uint16_t steps[5] = {26, 31, 104, 105, 101};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), uint32_t(T38_AGAIN)) << i;
        EXPECT_EQ(side.events.back().words, (std::vector<uint16_t>{0, 64, 0, steps[i]})) << i;
        EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), uint32_t(T38_HOLDING)) << i;
        advance_ms(i == 4 ? 3000 : 1000);
    }
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
    EXPECT_EQ(r->state, 9u);
    EXPECT_EQ(side.sent.back().elements.at(0).type, uint32_t(T38FT_V34RATE));
    EXPECT_EQ(side.sent.back().elements.at(0).data, (std::vector<uint8_t>{'2', '1', '6'}));
    tl_node_data_free(n);

    // The calling side refuses JM "N0": event 64 (0, 65, 0, 31, 0), offered again.
    r->state = 7;
    r->v34Role = 0;
    r->v8Step = 6;
    r->holdStart = 0;
    std::vector<uint8_t> jm = {'N', '0'};
    n = data(9, {{T38FT_JM_MESSAGE, &jm}});
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0xC8Eu);
    EXPECT_EQ(side.events.back().words, (std::vector<uint16_t>{0, 65, 0, 31, 0}));
    tl_node_data_free(n);
    std::vector<uint8_t> ok = {'A', '0'};
    n = data(9, {{T38FT_JM_MESSAGE, &ok}});
    EXPECT_EQ(T38D_ProcessIFP(r, n->ifp), 0u);
    EXPECT_EQ(r->state, 9u);
    tl_node_data_free(n);
}

// V.34 mode changes: to the primary channel (indicator 19, 500 ms) and to
// the control channel (indicator 18, 400 ms), each after the events
// (0, 34), (0, 13) and (0, 14).
TEST_F(T38, V34ModeChanges)
{
    fax_start();
    r->state = 9;
    const struct {
        uint16_t mode;
        uint32_t state, indicator, hold;
    } rows[] = {{1, 8, T30_IND_V34_PRI_CHANNEL, 500}, {3, 9, T30_IND_V34_CNTL_CHANNEL_1200, 400}};
    for (const auto &row : rows) {
        advance_ms(2000);
        tick();
        side.events.clear();
        side.sent.clear();
        ASSERT_EQ(start(19, {row.mode}), 0);
        EXPECT_EQ(r->state, row.state);
        ASSERT_EQ(side.events.size(), 3u);
        EXPECT_EQ(side.events[0].words, (std::vector<uint16_t>{0, 34}));
        EXPECT_EQ(side.events[1].words, (std::vector<uint16_t>{0, 13}));
        EXPECT_EQ(side.events[2].words, (std::vector<uint16_t>{0, 14}));
        ASSERT_EQ(side.sent.size(), 1u);
        EXPECT_EQ(side.sent[0].u, row.indicator);
        EXPECT_EQ(r->holdLength, row.hold);
    }
}

// The V.34 start (Start 18) of the control channel and of the primary
// channel's resume, by role, one row each. The control channel: the
// calling side (role 0) halves the rate in use to within the rate mask and
// announces the channel with indicator 18 for 1000 ms, unless it is in the
// control channel already; the answering side (role 1) counts its
// control-channel messages afresh, halves the rate likewise and sends
// v34_CC_retrain (indicator 20, 100 ms) and a v34rate message of the
// mask's highest rate; another role does nothing. The resume (start mode
// 0x8000 with options bit 7): the calling side announces the primary
// channel with indicator 19 for 35 ms (bit 25, 2400 bit/s, is cleared by
// the request, so never 17 ms); the answering side sends nothing and drops
// the control-channel frames still unread in its V.21 ring.
TEST_F(T38, V34ControlChannelStartAndPrimaryChannelResume)
{
    fax_start();
    tick(30);
    constexpr uint32_t kResume = 1u << 7, k2400 = 1u << 25, kNone = ~0u;
    const struct {
        const char *what;
        uint16_t role;
        uint32_t startMode, options, stateBefore, rateBefore, mask;
        uint32_t state, indicator, hold, rate;
        std::vector<uint8_t> rateText; // of a v34rate message sent, empty none
    } rows[] = {
        {"calling side enters the control channel", 0, 0x10000, 0, 8, 0x8000, 0x3FE0, 9,
         T30_IND_V34_CNTL_CHANNEL_1200, 1000, 0x2000, {}},
        {"calling side already in the control channel", 0, 0x10000, 0, 9, 0x8000, 0x3FE0, 9, kNone, 0, 0x2000, {}},
        {"answering side enters the control channel", 1, 0x10000, 0, 8, 0x40000, 0x7FE0, 9,
         T30_IND_V34_CC_RETRAIN, 100, 0x4000, {'2', '4', '0'}},
        {"answering side in the control channel again", 1, 0x10000, 0, 9, 0x2000, 0x3FE0, 9,
         T30_IND_V34_CC_RETRAIN, 100, 0x2000, {'2', '1', '6'}},
        {"a third role", 2, 0x10000, 0, 8, 0x8000, 0x3FE0, 8, kNone, 0, 0x8000, {}},
        {"calling side resumes the primary channel", 0, 0x8000, kResume, 9, 0x2000, 0x3FE0, 8,
         T30_IND_V34_PRI_CHANNEL, 35, 0x2000, {}},
        {"calling side resumes, 2400 bit/s asked", 0, 0x8000, kResume | k2400, 9, 0x2000, 0x3FE0, 8,
         T30_IND_V34_PRI_CHANNEL, 35, 0x2000, {}},
        {"answering side resumes the primary channel", 1, 0x8000, kResume, 9, 0x2000, 0x3FE0, 8, kNone, 0, 0x2000,
         {}},
    };
    for (const auto &row : rows) {
        advance_ms(2000);
        tick();
        r->holdStart = 0;
        r->holdLength = 0;
        r->lastIndicator = 255;
        r->state = row.stateBefore;
        r->v34Rate = row.rateBefore;
        r->ccMessages = 5;
        r->v21Read = 0;
        r->v21Write = 3; // three control-channel frames not read yet
        side.sent.clear();
        T38Request q{};
        q.hsp.mode = 18;
        q.hsp.v34.value = row.role;
        q.hsp.v34.first[0] = row.startMode;
        q.hsp.v34.first[1] = row.mask;
        q.hsp.v34.second[0] = row.options;
        ASSERT_EQ(T38R_Start(r, &q), 0) << row.what;
        EXPECT_EQ(llist_GetNodeCount(r->cmdFree), 10u) << row.what << ": the start ran at once";
        EXPECT_EQ(r->state, row.state) << row.what;
        EXPECT_EQ(r->v34Role, row.role) << row.what;
        EXPECT_EQ(r->v34RateMask, row.mask) << row.what;
        EXPECT_EQ(r->v34Rate, row.rate) << row.what;
        size_t want = (row.indicator != kNone ? 1u : 0u) + (row.rateText.empty() ? 0u : 1u);
        ASSERT_EQ(side.sent.size(), want) << row.what;
        if (row.indicator != kNone) {
            EXPECT_EQ(side.sent[0].t, 1u) << row.what;
            EXPECT_EQ(side.sent[0].u, row.indicator) << row.what;
        }
        EXPECT_EQ(r->holdLength, row.hold) << row.what;
        if (!row.rateText.empty()) {
            EXPECT_EQ(side.sent[1].u, 10u) << row.what << ": v34rate";
            ASSERT_EQ(side.sent[1].elements.size(), 1u) << row.what;
            EXPECT_EQ(side.sent[1].elements[0].type, uint32_t(T38FT_V34RATE)) << row.what;
            EXPECT_EQ(side.sent[1].elements[0].data, row.rateText) << row.what;
        }
        const bool answeringControl = row.role == 1 && row.startMode == 0x10000;
        EXPECT_EQ(r->ccMessages, answeringControl ? 0u : 5u) << row.what;
        const bool answeringResume = row.role == 1 && (row.options & kResume);
        EXPECT_EQ(r->v21Read, answeringResume ? 3u : 0u) << row.what << ": unread control-channel frames";
    }
}

// IAF mode with rate word 96: the V.21 start sends its preamble without a
// hold-off, and the pacing is 96 bits per 10 ms in every state.
TEST_F(T38, IafModePacing)
{
    fax_start();
    uint8_t on = 1;
    ASSERT_EQ(T38R_Config(r, 28, &on), 0);
    side.sent.clear();
    ASSERT_EQ(start(13, {0, 0x0A, 96, 0, 0, 0}), 0);
    ASSERT_EQ(side.sent.size(), 1u);
    EXPECT_EQ(side.sent[0].u, 3u);
    EXPECT_EQ(r->holdLength, 0u);
    EXPECT_EQ(r->iafRate, 9600u);
    for (uint32_t st : {1u, 2u, 3u, 8u, 9u}) {
        r->state = st;
        EXPECT_EQ(transmitTime(r, 960), 100u) << st;
    }
}

// ---- hostile IFPs -----------------------------------------------------------------------------

// Every state, every message type and value, elements of every field type
// with and without data (up to 300 octets): the engine never writes past
// a ring and answers one of its results.
TEST_F(T38, ArbitraryIfpsInEveryState)
{
    uint32_t seed = 12345;
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    std::vector<uint8_t> payload(300);
    for (auto &o : payload)
        o = uint8_t(rnd());
    for (int k = 0; k < 20000; k++) {
        r->state = rnd() % 11;
        r->v8Step = rnd() % 9;
        r->v34Role = rnd() % 2;
        r->rxOptions1 = uint16_t(rnd());
        r->rxModulation = uint16_t(rnd() % 10);
        r->holdStart = 0;
        IfpNode *n = tl_node_data_fetch();
        ASSERT_NE(n, nullptr);
        n->ifp->type_of_msg.t = rnd() % 4;
        n->ifp->type_of_msg.u = rnd() % 30;
        rtDListInit(&n->ifp->data_field);
        n->ifp->m.data_fieldPresent = rnd() % 2;
        int elems = int(rnd() % 5);
        for (int e = 0; e < elems; e++) {
            uint32_t len = rnd() % 3 == 0 ? 0 : rnd() % 300;
            t38_addElement(n, rnd() % 14, len ? payload.data() : nullptr, len);
        }
        n->ifp->m.data_fieldPresent = rnd() % 4 != 0;
        T38D_ProcessIFP(r, n->ifp);
        tl_node_data_free(n);
        EXPECT_LT(r->v21Write, uint32_t(T38_V21_SLOTS));
        EXPECT_LT(r->ecmWrite, uint32_t(T38_ECM_SLOTS));
        EXPECT_LE(r->ecm[r->ecmWrite].received, uint32_t(T38_ECM_FRAME));
        EXPECT_LE(r->v21[r->v21Write].length, 2u * T38_V21_WORDS);
        if (k % 97 == 0) {
            uint8_t out[600];
            T38D_readECMData(r, 300, out);
            T38D_readHDLC(r, out, sizeof out);
            T38D_readNonECMData(r, 300, out);
        }
    }
}

} // namespace
