// The jitter buffer: playout start at the target depth (following the
// head, or after the refill periods), gaps filled by each lost-frame mode,
// reordering sorted in or refused, duplicates, the trim at 100 frames, a
// late end-of-event packet, the empty buffer's event, and the nodes and
// descriptors all coming back.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "jbd.h"
#include "llist.h"

namespace {

struct Played {
    uint32_t kind, length, repeat;
    int seq;   // sequence number of the packet the payload came from, -1 for none
    int frame; // its frame index within the packet
};

class JitterBufferTest : public ::testing::Test {
protected:
    static constexpr uint32_t kDescriptors = 400;
    LList *descriptors = nullptr;
    JBNode *pool = nullptr;
    JitterBuffer jb;
    RtpInboundCells cells{};
    std::vector<uint32_t> events;

    static void post(void *self, uint32_t code, uint32_t, int) { static_cast<JitterBufferTest *>(self)->events.push_back(code); }

    void SetUp() override
    {
        LIST_Init();
        descriptors = llist_newFreeList(kDescriptors, 0, 36);
        ASSERT_NE(descriptors, nullptr);
        pool = JBd_StaticInit(1);
        ASSERT_NE(pool, nullptr);
        JBd_Init(&jb, this, pool);
        jb.descriptors = descriptors;
        jb.out = &cells;
        jb.post = post;
        JBd_Allocate(&jb, 1);
        for (uint32_t code : {8u, 10u, 11u, 12u}) {
            uint32_t on = 1;
            ASSERT_EQ(JBd_Ioctl(&jb, code, &on), 0);
        }
    }
    void TearDown() override
    {
        JBd_Flush(&jb);
        EXPECT_EQ(jb.freeCount, uint32_t(JB_NODES_PER_BUFFER)) << "every node came back";
        EXPECT_EQ(llist_GetNodeCount(descriptors), kDescriptors) << "every descriptor came back";
        free(pool);
    }

    void profile(uint8_t reorder, uint32_t lostMode, uint32_t depth, uint32_t adaptive)
    {
        uint8_t r[12] = {};
        r[1] = reorder;
        memcpy(r + 4, &lostMode, 4);
        memcpy(r + 8, &depth, 4);
        ASSERT_EQ(JBd_Ioctl(&jb, 0x10001, r), 0);
        uint32_t a[2] = {1, adaptive};
        ASSERT_EQ(JBd_Ioctl(&jb, 0x10016, a), 0);
    }

    // A packet of `frames` frames of 80 bytes (kind), payload bytes
    // {seq, frame index} at each frame's start.
    JBNode *packet(uint16_t seq, uint32_t ts, int frames = 2, int32_t kind = RTP_FRAME_VOICE,
                   const std::vector<uint8_t> &event = {})
    {
        EXPECT_LE(12 + 80 * frames, NET_DATA_SIZE);
        NetBuffer *b = nullptr;
        EXPECT_EQ(NET_Alloc(&b, 1500), 0);
        uint8_t *p = b->data;
        memset(p, 0, 12 + 80u * frames);
        p[0] = 0x80;
        p[1] = kind == RTP_FRAME_EVENT ? 101 : 0;
        rtpu_wr16(p + 2, seq);
        rtpu_wr32(p + 4, ts);
        rtpu_wr32(p + 8, 0x1234);
        for (int f = 0; f < frames; f++) {
            p[12 + 80 * f] = uint8_t(seq);
            p[12 + 80 * f + 1] = uint8_t(f);
        }
        if (!event.empty())
            memcpy(p + 12, event.data(), event.size());
        NET_SetPayloadLength(b, 12 + 80u * frames);
        ListNode *chain = nullptr, *last = nullptr;
        for (int f = 0; f < frames; f++) {
            ListNode *n = llist_GetNode(descriptors);
            EXPECT_NE(n, nullptr);
            auto *d = static_cast<RTPFrameDescriptor *>(n->data);
            d->kind = f == 0 || kind != RTP_FRAME_EVENT ? kind : RTP_FRAME_EVENT_MORE;
            d->repeat = 0;
            d->length = 80;
            n->next = nullptr;
            if (last)
                last->next = n;
            else
                chain = n;
            last = n;
        }
        return JBd_NewJBList(&jb, b, chain);
    }
    void feed(uint16_t seq, uint32_t ts, int frames = 2) { JBd_Enqueue(&jb, packet(seq, ts, frames)); }

    Played tick()
    {
        JBd_Dequeue(&jb);
        Played p{cells.control[0], cells.control[1], cells.repeat, -1, -1};
        if (cells.payload) {
            p.seq = cells.payload[0];
            p.frame = cells.payload[1];
        }
        return p;
    }
    size_t count(uint32_t code) const
    {
        size_t n = 0;
        for (uint32_t c : events)
            n += c == code;
        return n;
    }
};

TEST_F(JitterBufferTest, NothingReceivedGivesSilence)
{
    profile(0, 2, 4, 1);
    Played p = tick();
    EXPECT_EQ(p.kind, uint32_t(RTP_FRAME_SILENCE));
    EXPECT_EQ(p.length, 80u);
    EXPECT_EQ(jb.state, uint32_t(JB_STATE_SILENCE));
}

TEST_F(JitterBufferTest, FollowingTheHeadPlayoutStartsPastTheDepth)
{
    profile(0, 2, 4, 0);
    JBd_SourceStart(&jb, 1, 8000);
    feed(1, 8000);
    EXPECT_EQ(tick().kind, uint32_t(RTP_FRAME_SILENCE_ERASURE));
    feed(2, 8160);
    EXPECT_EQ(tick().kind, uint32_t(RTP_FRAME_SILENCE_ERASURE)) << "4 held is not more than the depth";
    feed(3, 8320);
    Played p = tick();
    EXPECT_EQ(p.kind, uint32_t(RTP_FRAME_VOICE));
    EXPECT_EQ(p.seq, 1);
    EXPECT_EQ(p.frame, 0);
    EXPECT_EQ(tick().frame, 1);
}

TEST_F(JitterBufferTest, AdaptivePlayoutStartsAfterTheRefillPeriods)
{
    profile(0, 2, 4, 1);
    JBd_SourceStart(&jb, 1, 8000);
    feed(1, 8000);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(tick().kind, uint32_t(RTP_FRAME_ERASURE)) << "period " << i;
    feed(2, 8160);
    Played p = tick();
    EXPECT_EQ(p.kind, uint32_t(RTP_FRAME_VOICE));
    EXPECT_EQ(p.seq, 1);
}

TEST_F(JitterBufferTest, GapFilledByEachLostFrameMode)
{
    struct Case {
        uint32_t mode, kind, repeat;
        int seq, frame;
        uint32_t silenceFills;
    } cases[] = {
        {JB_LOST_ERASURE, RTP_FRAME_ERASURE, 0, -1, -1, 0},
        {JB_LOST_REPEAT, RTP_FRAME_VOICE, 1, 1, 1, 0},
        {JB_LOST_SILENCE, RTP_FRAME_SILENCE, 0, -1, -1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        JBd_Flush(&jb);
        JBd_Allocate(&jb, 1);
        events.clear();
        profile(0, c.mode, 1, 1);
        JBd_SourceStart(&jb, 1, 8000);
        feed(1, 8000);
        feed(3, 8320); // 2 is lost
        EXPECT_EQ(tick().frame, 0);
        EXPECT_EQ(tick().frame, 1);
        for (int i = 0; i < 2; i++) {
            Played p = tick();
            EXPECT_EQ(p.kind, c.kind);
            EXPECT_EQ(p.repeat, c.repeat);
            EXPECT_EQ(p.seq, c.seq);
            EXPECT_EQ(p.frame, c.frame);
        }
        Played p = tick();
        EXPECT_EQ(p.seq, 3);
        EXPECT_EQ(p.frame, 0);
        EXPECT_EQ(count(JB_EV_MISSING), 2u);
        EXPECT_EQ(jb.lostFills, 2u);
        EXPECT_EQ(jb.silenceFills, c.silenceFills);
        EXPECT_EQ(jb.loss1, 1u) << "losses count packets";
        EXPECT_EQ(jb.framesLost, 1u);
    }
}

// The packets lost between two played ones are those whose numbers lie
// strictly between them, across the sequence wrap as anywhere else.
TEST_F(JitterBufferTest, LossesAcrossTheSequenceWrapCountTheMissingNumbers)
{
    struct Case {
        uint16_t first, next;
        uint32_t lost, loss1, loss2to3, loss4;
    } cases[] = {
        {100, 102, 1, 1, 0, 0},
        {65535, 1, 1, 1, 0, 0},
        {65533, 0, 2, 0, 1, 0},
        {65534, 2, 3, 0, 1, 0},
        {65532, 3, 6, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.next);
        JBd_Flush(&jb);
        JBd_Allocate(&jb, 1);
        profile(0, JB_LOST_SILENCE, 1, 1);
        JBd_SourceStart(&jb, c.first, 8000);
        feed(c.first, 8000);
        feed(c.next, 8000 + 160u * uint16_t(c.next - c.first));
        for (int i = 0; i < 2 + 2 * (int(uint16_t(c.next - c.first)) - 1) + 1; i++)
            tick();
        EXPECT_EQ(jb.lastPlayedSeq, c.next);
        EXPECT_EQ(jb.framesLost, c.lost);
        EXPECT_EQ(jb.loss1, c.loss1);
        EXPECT_EQ(jb.loss2to3, c.loss2to3);
        EXPECT_EQ(jb.loss4, c.loss4);
    }
}

// A peer's timestamps that step (a media server's new prompt, a transfer,
// music on hold) with its sequence numbers running on: playout following
// the head (adaptive playout off, as in service) takes the new timeline
// after a few packets, and a stray packet stamped far ahead does not hold
// back every packet after it. 20-ms packets, one each two periods.
TEST_F(JitterBufferTest, ATimestampStepPlaysOnAfterAFewPeriods)
{
    struct Case {
        const char *name;
        uint32_t step;       // added to every timestamp from the step on
        bool oneStray;       // only the first packet after it carries the step
    } cases[] = {
        {"back 10 s", uint32_t(-80000), false},
        {"back 1 min", uint32_t(-480000), false},
        {"forward 2^31 + 8000", 0x80000000u + 8000u, false},
        {"forward 10 s", 80000u, false},
        {"one packet a minute ahead", 480000u, true},
    };
    for (const Case &c : cases) {
        for (uint8_t reorder : {0, 1}) {
            SCOPED_TRACE(testing::Message() << c.name << (reorder ? ", reordering on" : ", reordering off"));
            JBd_Flush(&jb);
            JBd_Allocate(&jb, 1);
            profile(reorder, JB_LOST_SILENCE, 4, 0);
            JBd_SourceStart(&jb, 1, 8000);
            uint16_t seq = 1;
            uint32_t ts = 8000;
            for (int k = 0; k < 50; k++, seq++, ts += 160) {
                feed(seq, ts);
                tick();
                tick();
            }
            std::vector<Played> after;
            for (int k = 0; k < 100; k++, seq++, ts += 160) {
                bool stepped = !c.oneStray || k == 0;
                feed(seq, stepped ? ts + c.step : ts);
                after.push_back(tick());
                after.push_back(tick());
            }
            size_t firstVoice = after.size();
            for (size_t i = 0; i < after.size() && firstVoice == after.size(); i++)
                if (after[i].kind == uint32_t(RTP_FRAME_VOICE))
                    firstVoice = i;
            size_t voiced = 0;
            for (size_t i = 20; i < after.size(); i++)
                voiced += after[i].kind == uint32_t(RTP_FRAME_VOICE);
            EXPECT_LE(firstVoice, 16u);
            EXPECT_EQ(voiced, after.size() - 20) << "every period from the twentieth on plays audio";
            EXPECT_LE(uint8_t(uint8_t(seq - 1) - after.back().seq), 3) << "playout follows the newest packets";
        }
    }
}

// The sender's audio after a telephone event may start within the time of
// the event's last queued frames: those frames give way (the end bit kept
// on the event's frames still queued), the audio is queued in order, and
// the frame handed out this period, of the same packet, stays readable.
TEST_F(JitterBufferTest, AudioAfterAnEventTakesTheTimeOfItsLastFrames)
{
    for (uint8_t reorder : {0, 1}) {
        SCOPED_TRACE(reorder ? "reordering on" : "reordering off");
        JBd_Flush(&jb);
        JBd_Allocate(&jb, 1);
        events.clear();
        profile(reorder, JB_LOST_REPEAT, 1, 1);
        JBd_SourceStart(&jb, 1, 8000);
        feed(1, 8000);
        // Event 5 of duration 160 with its end bit: frames at 8160 to 8400.
        JBd_Enqueue(&jb, packet(2, 8000, 4, RTP_FRAME_EVENT, {5, 0x8A, 0x00, 0xA0}));
        EXPECT_EQ(tick().seq, 1);
        EXPECT_EQ(tick().seq, 1);
        EXPECT_EQ(tick().kind, uint32_t(RTP_FRAME_EVENT));
        EXPECT_EQ(tick().kind, uint32_t(RTP_FRAME_EVENT_MORE));
        JBd_Enqueue(&jb, packet(3, 8320, 2)); // takes the time of the last two event frames
        ASSERT_NE(cells.payload, nullptr);
        EXPECT_EQ(cells.payload[0], 5) << "the event handed this period is still there";
        EXPECT_TRUE(cells.payload[1] & 0x80);
        EXPECT_EQ(jb.outOfOrderPackets, 0u);
        EXPECT_EQ(jb.misordered, 0u);
        EXPECT_EQ(count(JB_EV_REORDER), 0u);
        ASSERT_EQ(jb.held, 2u);
        EXPECT_EQ(jb.head->seq, 3);
        Played p = tick();
        EXPECT_EQ(p.kind, uint32_t(RTP_FRAME_VOICE));
        EXPECT_EQ(p.seq, 3);
    }
}

TEST_F(JitterBufferTest, ReorderedPacketIsSortedInAndADuplicateDropped)
{
    profile(1, 2, 1, 1);
    JBd_SourceStart(&jb, 1, 8000);
    feed(1, 8000);
    feed(3, 8320);
    feed(2, 8160);
    EXPECT_EQ(count(JB_EV_REORDER), 1u);
    feed(2, 8160);
    EXPECT_TRUE(jb.condition & JB_COND_DUPLICATE);
    EXPECT_EQ(jb.outOfOrderPackets, 2u);
    EXPECT_EQ(jb.misordered, 2u);
    EXPECT_EQ(jb.held, 6u);
    std::vector<int> order;
    for (int i = 0; i < 6; i++)
        order.push_back(tick().seq);
    EXPECT_EQ(order, (std::vector<int>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(jb.loss1 + jb.loss2to3 + jb.loss4, 0u);
}

TEST_F(JitterBufferTest, WithReorderingOffAnOutOfOrderPacketIsRefused)
{
    profile(0, 2, 1, 1);
    JBd_SourceStart(&jb, 1, 8000);
    feed(1, 8000);
    feed(3, 8320);
    feed(2, 8160);
    EXPECT_EQ(count(JB_EV_REORDER), 0u);
    EXPECT_EQ(jb.outOfOrderPackets, 1u);
    EXPECT_EQ(jb.misordered, 2u);
    EXPECT_EQ(jb.held, 4u);
}

TEST_F(JitterBufferTest, LateFramesAreDroppedAndCounted)
{
    profile(0, 2, 1, 1);
    JBd_SourceStart(&jb, 1, 8000);
    feed(1, 8000);
    feed(2, 8160);
    tick();
    tick();
    tick(); // 1 and half of 2 played
    feed(1, 8000); // its time has passed
    EXPECT_EQ(jb.tooLate, 2u);
    EXPECT_EQ(jb.held, 1u);
}

TEST_F(JitterBufferTest, PastOneHundredFramesTheOldestAreTrimmed)
{
    profile(0, 2, 1, 1);
    JBd_SourceStart(&jb, 1, 8000);
    for (uint16_t s = 1; s <= 51; s++)
        feed(s, 8000 + 160u * (s - 1));
    EXPECT_EQ(jb.held, 102u);
    EXPECT_EQ(jb.overflows, 0u);
    feed(52, 8000 + 160u * 51);
    EXPECT_EQ(jb.overflows, 1u);
    EXPECT_EQ(jb.overflowFrames, 2u);
    EXPECT_EQ(count(JB_EV_OVERFLOW), 1u);
    EXPECT_EQ(jb.held, 102u);
    EXPECT_EQ(jb.head->seq, 2);
    EXPECT_EQ(jb.lastPlayedSeq, 1);
}

TEST_F(JitterBufferTest, LateEndOfEventPassesItsEndBit)
{
    profile(0, 2, 1, 1);
    JBd_SourceStart(&jb, 20, 8000);
    // Event 5, volume 10, duration 400: seq 21 without the end bit queued,
    // then the earlier-numbered copy carrying it.
    JBd_Enqueue(&jb, packet(20, 7600, 1));
    JBd_Enqueue(&jb, packet(21, 8000, 1, RTP_FRAME_EVENT, {5, 10, 0x01, 0x90}));
    JBd_Enqueue(&jb, packet(20, 8000, 1, RTP_FRAME_EVENT, {5, 0x8A, 0x01, 0x90}));
    ASSERT_EQ(jb.held, 2u);
    ASSERT_EQ(jb.tail->seq, 21);
    EXPECT_EQ(jb.tail->timestamp, 8000u + 400u);
    EXPECT_TRUE(jb.tail->payload[1] & 0x80);
}

// The frames of one telephone event all carry the event's four bytes, a
// frame's time apart; none points past them into the packet.
TEST_F(JitterBufferTest, EveryFrameOfAnEventPointsAtTheEvent)
{
    profile(0, 2, 1, 1);
    JBd_SourceStart(&jb, 30, 8000);
    JBd_Enqueue(&jb, packet(30, 8000, 3, RTP_FRAME_EVENT, {5, 10, 0x01, 0x90}));
    ASSERT_EQ(jb.held, 3u);
    const uint8_t *event = jb.head->payload;
    uint32_t ts = jb.head->timestamp;
    int n = 0;
    for (const JBNode *q = jb.head; q; q = q->next, n++) {
        EXPECT_EQ(q->payload, event) << n;
        EXPECT_EQ(q->timestamp, ts + 80u * uint32_t(n)) << n;
    }
    EXPECT_EQ(n, 3);
}

TEST_F(JitterBufferTest, RunningEmptyPostsTheEventInThatPeriod)
{
    profile(0, 2, 1, 1);
    JBd_SourceStart(&jb, 1, 8000);
    feed(1, 8000);
    tick();
    EXPECT_EQ(count(JB_EV_EMPTY), 0u);
    tick(); // the last frame
    EXPECT_EQ(count(JB_EV_EMPTY), 1u);
    for (int i = 0; i < 5; i++)
        tick();
    EXPECT_EQ(count(JB_EV_EMPTY), 1u) << "once per run";
}

TEST_F(JitterBufferTest, AFullBufferTrimsItsOldestAndTakesTheNewest)
{
    profile(0, 2, 1, 1);
    JBd_SourceStart(&jb, 1, 8000);
    // Packets of 18 frames (1440 payload bytes, the largest sent).
    for (uint16_t s = 1; s <= 20; s++) {
        JBd_Enqueue(&jb, packet(s, 8000 + 1440u * (s - 1), 18));
        ASSERT_EQ(jb.tail->seq, s) << "packet " << s << " was taken";
        ASSERT_LE(jb.held, 118u);
    }
    EXPECT_EQ(jb.head->seq, 14) << "100 frames before the last packet: the last 10 of 14 on";
    EXPECT_GT(jb.overflowFrames, 0u);
}

TEST_F(JitterBufferTest, PoolRunningDryDropsThePacketWhole)
{
    profile(0, 2, 1, 1);
    std::vector<JBNode *> stash;
    while (jb.freeCount > 1) {
        stash.push_back(jb.freeList);
        jb.freeList = jb.freeList->next;
        jb.freeCount--;
    }
    EXPECT_EQ(packet(1, 8000, 2), nullptr);
    EXPECT_EQ(jb.freeCount, 1u);
    EXPECT_EQ(JBd_NewJBList(&jb, nullptr, nullptr), nullptr);
    for (JBNode *n : stash) {
        n->next = jb.freeList;
        jb.freeList = n;
        jb.freeCount++;
    }
}

TEST_F(JitterBufferTest, IoctlCodes)
{
    uint8_t stats[106] = {};
    uint32_t two = 2, one = 1, three = 3;
    memcpy(stats, &two, 4);
    jb.index = 7;
    feed(1, 8000);
    EXPECT_EQ(JBd_Ioctl(&jb, 160, stats), 0);
    uint32_t held = 0;
    memcpy(&held, stats + 10, 4);
    EXPECT_EQ(held, 2u);
    EXPECT_EQ(stats[0], 7);
    memcpy(stats, &one, 4);
    EXPECT_EQ(JBd_Ioctl(&jb, 160, stats), -1);
    EXPECT_EQ(JBd_Ioctl(&jb, 162, stats), -1);
    EXPECT_EQ(JBd_Ioctl(&jb, 161, stats), 0);
    uint32_t enq = 0;
    memcpy(&enq, stats + 54, 4);
    EXPECT_EQ(enq, 2u);
    uint32_t depth[2] = {3, 6};
    EXPECT_EQ(JBd_Ioctl(&jb, 0x1000C, depth), 0);
    EXPECT_EQ(jb.targetDepth, 6u);
    depth[0] = 2;
    EXPECT_EQ(JBd_Ioctl(&jb, 0x1000C, depth), -1);
    uint8_t prof[12] = {};
    EXPECT_EQ(JBd_Ioctl(&jb, 0x10001, prof), 0);
    EXPECT_EQ(jb.targetDepth, 1u) << "depth 0 becomes 1";
    EXPECT_EQ(JBd_Ioctl(&jb, 8, &three), -1);
    EXPECT_EQ(JBd_Ioctl(&jb, 0x1000D, nullptr), 0);
    EXPECT_EQ(JBd_Ioctl(&jb, 9, &one), -1);
}

} // namespace
