// The software DSP resource over a fake device unit: the poller's catch-up,
// the order of commands and buffers on the outbound queue, resets, end of
// stream, the media parameters, node exhaustion, the transport links and
// the creation from registered class-7 units. Each test runs in a forked
// child (the board's services are process-wide).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dm_sched.h"
#include "fwutil.h"
#include "gni.h"
#include "hsp_req.h"
#include "llist.h"
#include "mm.h"
#include "nhsp.h"
#include "nhspr_int.h"
#include "ods.h"
#include "oss.h"
#include "resreg.h"
#include "vbclock.h"
#include "nhsp_fake.h"
#include "vbtest_support.h"

namespace {

using namespace nhspfake;

// ---- tests ----------------------------------------------------------------------------

TEST(NhspResource, CreationConfiguresTheUnitAndFailuresGiveNull)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = nHSPr_new(0, &g_methods);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(g_unit.frameMs, 10u);
        EXPECT_EQ(g_unit.codec, 0u);
        EXPECT_NE(g_unit.getTx, nullptr);
        EXPECT_NE(g_unit.freeTx, nullptr);
        HspResourceStats s;
        nHSPr_stats(r, &s);
        EXPECT_EQ(s.freeCmd, 30u);
        EXPECT_EQ(s.freeObData, 30u);
        EXPECT_EQ(s.freeIbData, 30u);
        EXPECT_EQ(s.freeFunc, 30u);

        EXPECT_EQ(nHSPr_new(1, nullptr), nullptr);
        UnitMethods noOpen = g_methods;
        noOpen.op[HSPD_OPEN] = nullptr;
        EXPECT_EQ(nHSPr_new(1, &noOpen), nullptr);
        g_units[1].setCfgFails = HSPD_CFG_CODEC;
        EXPECT_EQ(nHSPr_new(1, &g_methods), nullptr);
        g_units[1].setCfgFails = HSPD_CFG_FRAME_MS;
        EXPECT_EQ(nHSPr_new(1, &g_methods), nullptr);
    }));
}

TEST(NhspResource, PollerTurnsElapsedTimeIntoFramesWithCatchUpBound)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        struct Case {
            uint64_t ms;
            size_t frames;
            uint32_t leftover;
        } cases[] = {{25, 2, 5}, {4, 0, 9}, {1, 1, 0}, {1000, 24, 0}, {7, 0, 7}};
        for (const Case &c : cases) {
            size_t before = g_unit.ib.size();
            poll_after(r, c.ms);
            HspResourceStats s;
            nHSPr_stats(r, &s);
            EXPECT_EQ(g_unit.ib.size() - before, c.frames) << c.ms << " ms";
            EXPECT_EQ(s.leftoverMs, c.leftover) << c.ms << " ms";
        }
        // Without an outbound link the device still runs one outbound
        // frame a run, so its timers keep time.
        EXPECT_EQ(g_unit.obFrames, 3); // the runs that made frames
    }));
}

TEST(NhspResource, CommandsBehindBuffersWaitAndUrgentOnesOvertake)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        OSS_QueueId q = queue();
        HspCmdRecord play = {1, 4, {0, 1, 1, 6}};
        ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &play, 0), 0);
        for (int id = 1; id <= 2; id++) {
            GniDataBuffer b = buffer(id, q);
            ASSERT_EQ(nHSPr_send(r, 0, &b), 0);
        }
        HspCmdRecord stopAfter = {1, 4, {0, 9, 1, 6}};
        ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &stopAfter, 0), 0);
        HspCmdRecord urgent = {1, 4, {0, 8, 1, 5}};
        ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &urgent, 1), 0);
        for (int i = 0; i < 3; i++)
            poll_after(r, 10);
        std::vector<std::string> want = {"cmd 8", "cmd 1", "tx 1", "tx 2", "cmd 9"};
        EXPECT_EQ(g_unit.log, want);
        auto m = drain(q);
        ASSERT_EQ(m.size(), 2u);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(m[i].source, ZQ_SRC_MEDIA_DONE);
            EXPECT_EQ(m[i].channel, 2);
            EXPECT_EQ(m[i].owner, i + 1);
            EXPECT_EQ(m[i].bits, 640);
            EXPECT_EQ(m[i].direction, 1);
            EXPECT_EQ(m[i].endOfStream, 0);
        }
        HspResourceStats s;
        nHSPr_stats(r, &s);
        EXPECT_EQ(s.queued, 2u);
        EXPECT_EQ(s.dequeued, 2u);
        EXPECT_EQ(s.freeCmd, 30u);
        // An empty queue is an underrun (0) until the play is stopping,
        // then end of data (-1).
        EXPECT_EQ(g_unit.lastTxSize, 0);
        nHSPr_pSetObStopping(r, 1);
        poll_after(r, 10);
        EXPECT_EQ(g_unit.lastTxSize, -1);
    }));
}

TEST(NhspResource, RefusedCommandIsDroppedAndTheMoveStopsForTheFrame)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        HspCmdRecord a = {1, 3, {3, 6, 0}}, b = {1, 3, {3, 7, 0}};
        ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &a, 0), 0);
        ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &b, 0), 0);
        g_unit.issueFails = 1;
        g_unit.move(g_unit.owner);
        EXPECT_TRUE(g_unit.log.empty());
        g_unit.move(g_unit.owner);
        EXPECT_EQ(g_unit.log, std::vector<std::string>{"cmd 7"});
        HspResourceStats s;
        nHSPr_stats(r, &s);
        EXPECT_EQ(s.freeCmd, 30u);
    }));
}

TEST(NhspResource, ResetFlushesHeldAndQueuedBuffersAndQueuesNormalize)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        OSS_QueueId q = queue();
        g_unit.holdTx = true;
        for (int id = 1; id <= 3; id++) {
            GniDataBuffer b = buffer(id, q);
            ASSERT_EQ(nHSPr_send(r, 0, &b), 0);
        }
        GniDataBuffer in = buffer(3, q);
        ASSERT_EQ(nHSPr_recv(r, 0, &in), 0);
        poll_after(r, 10); // the device holds buffer 1 and receive buffer 3
        ASSERT_EQ(g_unit.txHeld, 1);
        ASSERT_EQ(g_unit.rxHeld, 3);
        ASSERT_EQ(nHSPr_reset(r, 1, 6), 0);
        auto m = drain(q);
        ASSERT_EQ(m.size(), 4u);
        // The receive buffer with what was written, then the held play
        // buffer with what was played, then the queued ones empty.
        EXPECT_EQ(m[0].owner, 3);
        EXPECT_EQ(m[0].direction, 0);
        EXPECT_EQ(m[0].bits, 16);
        EXPECT_EQ(m[1].owner, 1);
        EXPECT_EQ(m[1].bits, 8);
        EXPECT_EQ(m[2].owner, 2);
        EXPECT_EQ(m[2].bits, 0);
        EXPECT_EQ(m[3].owner, 3);
        EXPECT_EQ(m[3].bits, 0);
        EXPECT_EQ(m[3].direction, 1);
        poll_after(r, 10);
        EXPECT_EQ(g_unit.lastTxSize, -1); // end of data until new buffers arrive
        EXPECT_TRUE(g_unit.cmds.empty()); // type 1: no normalize command
        GniDataBuffer b = buffer(2, q);
        ASSERT_EQ(nHSPr_send(r, 0, &b), 0);
        poll_after(r, 10);
        EXPECT_EQ(g_unit.txHeld, 2);
        HspResourceStats s;
        nHSPr_stats(r, &s);
        EXPECT_EQ(s.freeObData, 29u);
        EXPECT_EQ(s.freeIbData, 30u);

        ASSERT_EQ(nHSPr_reset(r, 0, 0xFFFF), 0);
        poll_after(r, 10);
        ASSERT_EQ(g_unit.cmds.size(), 1u);
        EXPECT_EQ(g_unit.cmds[0], (std::vector<uint16_t>{3, 6, 0}));
    }));
}

TEST(NhspResource, BufferlessEndOfInboundStreamIsSentOnce)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        OSS_QueueId q = queue();
        GniDataBuffer in = buffer(5, q);
        ASSERT_EQ(nHSPr_recv(r, 0, &in), 0);
        poll_after(r, 10);
        g_unit.rxFull(g_unit.owner, 320, 5); // the device filled it
        g_unit.rxHeld = -1;
        auto m = drain(q);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].bits, 320);
        EXPECT_EQ(m[0].endOfStream, 0);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(nHSPr_streamCtrl(r, 0, nullptr), 0);
            poll_after(r, 10);
            m = drain(q);
            if (i == 0) {
                ASSERT_EQ(m.size(), 1u);
                EXPECT_EQ(uint32_t(m[0].bits), HSP_EOS_NO_BUFFER);
                EXPECT_EQ(m[0].owner, 0);
                EXPECT_EQ(m[0].direction, 0);
                EXPECT_EQ(m[0].endOfStream, 1);
            } else {
                EXPECT_TRUE(m.empty());
            }
        }
        // With a buffer in the device the end rides on that buffer.
        in = buffer(6, q);
        ASSERT_EQ(nHSPr_recv(r, 0, &in), 0);
        poll_after(r, 10);
        ASSERT_EQ(g_unit.rxHeld, 6);
        ASSERT_EQ(nHSPr_streamCtrl(r, 0, nullptr), 0);
        poll_after(r, 10);
        m = drain(q);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].owner, 6);
        EXPECT_EQ(m[0].bits, 16);
        EXPECT_EQ(m[0].endOfStream, 1);
    }));
}

TEST(NhspResource, BeginOfOutboundStreamAndHdlcRead)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        OSS_QueueId q = queue();
        GniDataBuffer b = buffer(7, q, 640, 0x101); // only the low byte counts
        ASSERT_EQ(nHSPr_streamCtrl(r, 2, &b), 0);
        poll_after(r, 10);
        auto m = drain(q);
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m[0].owner, 0);
        EXPECT_EQ(m[0].bits, 0);
        EXPECT_EQ(m[0].direction, 1);
        EXPECT_EQ(m[1].owner, 7);
        EXPECT_EQ(m[1].endOfStream, 1);
        EXPECT_EQ(nHSPr_streamCtrl(r, 1, &b), 0);
        EXPECT_EQ(nHSPr_streamCtrl(r, 3, &b), 1);

        uint8_t frame[64] = {};
        GniDataBuffer h = {frame, 0, q, 9, 0};
        EXPECT_EQ(nHSPr_recv(r, 1, &h), 1);
        g_unit.hdlcLength = 5;
        EXPECT_EQ(nHSPr_recv(r, 1, &h), 0);
        EXPECT_EQ(frame[4], 0x7E);
        m = drain(q);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].owner, 9);
        EXPECT_EQ(m[0].bits, 5);
        EXPECT_EQ(m[0].endOfStream, 1);
        EXPECT_EQ(nHSPr_recv(r, 2, &h), 1);
        EXPECT_EQ(nHSPr_send(r, 1, &h), 1);
    }));
}

// A facility's HDLC fetch takes words out of the ring the channel's frames
// fill on the data mover: it must not run inside a frame on the other
// thread, so it holds the channel's lock like the poller.
TEST(NhspResource, HdlcFetchHoldsTheChannelLock)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        OSS_QueueId q = queue();
        uint8_t frame[64] = {};
        GniDataBuffer h = {frame, 512, q, 9, 0};
        g_unit.hdlcLength = 4;
        g_unit.lock = r->lock;
        EXPECT_EQ(nHSPr_recv(r, 1, &h), 0);
        EXPECT_EQ(g_unit.lockTakenInHdlc, 1);
        // Released afterwards: the poller still runs its frames.
        int before = g_unit.obFrames;
        poll_after(r, 10);
        EXPECT_EQ(g_unit.obFrames, before + 1);
    }));
}

TEST(NhspResource, MediaParametersAndConfigTypes)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        struct Case {
            uint32_t frameMs, codec;
            int rc;
            uint32_t wantCodec, wantMs;
        } cases[] = {{20, 6, 0, 1, 20}, {30, 8, 1, 1, 20}, {0, 0, 1, 1, 20}, {10, 0, 0, 0, 10}};
        for (const Case &c : cases) {
            GniMediaParams p = {nullptr, c.frameMs, c.codec};
            EXPECT_EQ(nHSPr_config(r, 23, &p), c.rc) << c.codec;
            HspResourceStats s;
            nHSPr_stats(r, &s);
            EXPECT_EQ(s.codec, c.wantCodec) << c.codec;
            EXPECT_EQ(s.frameMs, c.wantMs) << c.codec;
            EXPECT_EQ(g_unit.codec, c.wantCodec) << c.codec;
            EXPECT_EQ(g_unit.frameMs, c.wantMs) << c.codec;
        }
        // A frame duration the unit refuses leaves the poller's frame: 30 ms
        // of clock then still give three frames.
        g_unit.setCfgFails = HSPD_CFG_FRAME_MS;
        GniMediaParams refused = {nullptr, 30, 0};
        EXPECT_EQ(nHSPr_config(r, 23, &refused), 1);
        HspResourceStats st;
        nHSPr_stats(r, &st);
        EXPECT_EQ(st.frameMs, 10u);
        g_unit.setCfgFails = -1;
        size_t frames = g_unit.ib.size();
        poll_after(r, 30);
        EXPECT_EQ(g_unit.ib.size() - frames, 3u);
        uint8_t req[64] = {0xAA};
        EXPECT_EQ(nHSPr_config(r, 15, req), 257);
        EXPECT_EQ(nHSPr_config(r, 29, req), 0);
        EXPECT_EQ(req[0], 0);
        for (int t : {1, 3, 16, 27, 28, 25})
            EXPECT_EQ(nHSPr_config(r, t, req), 0) << t;
        for (int t : {4, 5, 26, 30, -1})
            EXPECT_EQ(nHSPr_config(r, t, req), 1) << t;
        GniTransportLink bad = {req, req, nullptr, nullptr, req};
        EXPECT_EQ(nHSPr_config(r, 19, &bad), 1);
        EXPECT_EQ(nHSPr_config(r, 20, &bad), 1);
        EXPECT_EQ(nHSPr_mediaCtrl(r, 0, req), 0);
        EXPECT_EQ(nHSPr_mediaCtrl(r, 2, req), 0);
        EXPECT_EQ(nHSPr_mediaCtrl(r, 3, req), 1);
    }));
}

TEST(NhspResource, NodeExhaustionKeepsQueuedWorkIntact)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        OSS_QueueId q = queue();
        uint8_t full[2] = {4, 1};
        EXPECT_EQ(nHSPr_config(r, 17, full), 0);
        for (int id = 0; id < 30; id++) {
            GniDataBuffer b = buffer(id, q);
            ASSERT_EQ(nHSPr_send(r, 0, &b), 0) << id;
        }
        EXPECT_EQ(nHSPr_config(r, 17, full), 1);
        GniDataBuffer extra = buffer(99, q);
        EXPECT_EQ(nHSPr_send(r, 0, &extra), 1);
        EXPECT_EQ(nHSPr_streamCtrl(r, 2, &extra), 0xEEEE);
        HspCmdRecord c = {1, 3, {3, 7, 0}};
        for (int i = 0; i < 30; i++)
            ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &c, 1), 0);
        EXPECT_EQ(nHSPr_pPutCmdOnObQ(r, &c, 1), 0xEEEE);
        uint8_t cmdFull[2] = {4, 0};
        EXPECT_EQ(nHSPr_config(r, 17, cmdFull), 1);
        HspResourceStats s;
        nHSPr_stats(r, &s);
        EXPECT_EQ(s.freeFunc, 30u); // the refused stream start gave its node back
        EXPECT_EQ(s.freeObData, 0u);
        // Everything queued still comes out, in order.
        for (int i = 0; i < 30; i++)
            poll_after(r, 10);
        EXPECT_EQ(g_unit.cmds.size(), 30u);
        auto m = drain(q);
        ASSERT_EQ(m.size(), 30u);
        for (int i = 0; i < 30; i++)
            EXPECT_EQ(m[size_t(i)].owner, i);
        for (int i = 0; i < 30; i++) {
            GniDataBuffer in = buffer(i, q);
            ASSERT_EQ(nHSPr_recv(r, 0, &in), 0);
        }
        uint8_t ibFull[1] = {2};
        EXPECT_EQ(nHSPr_config(r, 17, ibFull), 1);
        EXPECT_EQ(nHSPr_recv(r, 0, &extra), 1);
    }));
}

// A transport whose control record and buffers the test fills.
struct FakeTransport {
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {1, 0}; // code, length
    uint8_t *outPayload = nullptr;   // the cell: where the DSP writes its next frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    uint8_t outFrame[160] = {};
    int moveIns = 0, moveOuts = 0;
    int backlog = 0; // frames beyond the target depth
    bool flood = false; // always reports more (stops after 1000, so a poll that never ends shows)
    std::vector<uint32_t> outCodes, outLengths;
};
FakeTransport g_tl;
int tl_in(void *t)
{
    FakeTransport *f = static_cast<FakeTransport *>(t);
    f->moveIns++;
    if (f->flood)
        return f->moveIns < 1000;
    if (f->backlog > 0)
        return f->backlog-- > 0;
    return 0;
}
int tl_out(void *t)
{
    FakeTransport *f = static_cast<FakeTransport *>(t);
    f->moveOuts++;
    f->outCodes.push_back(f->outControl[0]);
    f->outLengths.push_back(f->outControl[1]);
    return 1;
}
uint32_t g_statsAsked = 0;
int tl_ctl(void *, uint32_t code, void *data)
{
    g_statsAsked = code;
    uint32_t *w = static_cast<uint32_t *>(data);
    for (int i = 0; i < 14; i++)
        w[i] = uint32_t(100 + i);
    return 0;
}

TEST(NhspResource, TransportLinksMapControlCodesAndDrainBacklog)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        g_tl = FakeTransport{};
        g_tl.outPayload = g_tl.outFrame;
        GniTransportLink in = {&g_tl.inBuffer, g_tl.inControl, tl_in, tl_ctl, &g_tl};
        GniTransportLink out = {&g_tl.outPayload, g_tl.outControl, tl_out, tl_ctl, &g_tl};
        ASSERT_EQ(nHSPr_config(r, 20, &in), 0);
        ASSERT_EQ(nHSPr_config(r, 19, &out), 0);
        uint8_t payload[80] = {};
        struct Case {
            uint32_t tlCode;
            bool withBuffer;
            uint32_t devCode;
            bool devGetsBuffer;
        } cases[] = {
            {1, false, 1, false}, {3, true, 3, true}, {3, false, 0, false}, {4, false, 4, false},
            {4, true, 4, true},   {5, true, 5, false}, {6, true, 6, false}, {7, false, 1, false},
            {8, true, 7, false},  {2, true, 0, false}, {9, true, 0, false}, {0, true, 0, false},
        };
        for (const Case &c : cases) {
            g_tl.inControl[0] = c.tlCode;
            g_tl.inControl[1] = 80;
            g_tl.inBuffer = c.withBuffer ? payload : nullptr;
            g_unit.ib.clear();
            poll_after(r, 10);
            ASSERT_EQ(g_unit.ib.size(), 1u) << c.tlCode;
            EXPECT_EQ(g_unit.ib[0].code, c.devCode) << c.tlCode;
            EXPECT_EQ(g_unit.ib[0].buffer != nullptr, c.devGetsBuffer) << c.tlCode;
        }
        // Outbound: one frame per inbound frame, the device's result in
        // the transport's control word, the frame in its buffer.
        g_tl.outCodes.clear();
        g_tl.outLengths.clear();
        g_unit.obCode = HSP_OB_SILENCE;
        poll_after(r, 30);
        EXPECT_EQ(g_tl.outCodes, (std::vector<uint32_t>{2, 2, 2}));
        EXPECT_EQ(g_tl.outLengths, (std::vector<uint32_t>{80, 80, 80})) << "the bytes the device wrote";
        EXPECT_EQ(g_tl.outFrame[79], 0xFF);
        // A grown jitter buffer is drained in the same run.
        g_tl.inControl[0] = 1;
        g_tl.backlog = 3;
        g_unit.ib.clear();
        poll_after(r, 10);
        EXPECT_EQ(g_unit.ib.size(), 4u);
        // Statistics come from the transport's request 161.
        uint32_t stats[16] = {};
        EXPECT_EQ(nHSPr_config(r, 25, stats), 0);
        EXPECT_EQ(g_statsAsked, 161u);
        EXPECT_EQ(stats[0], 100u);
        EXPECT_EQ(stats[12], 112u);
        EXPECT_EQ(stats[13], 0u);
        // Unlinked, the device runs on "no data" and the transport is left alone.
        ASSERT_EQ(nHSPr_config(r, 21, nullptr), 0);
        ASSERT_EQ(nHSPr_config(r, 22, nullptr), 0);
        int ins = g_tl.moveIns, outs = g_tl.moveOuts;
        g_unit.ib.clear();
        poll_after(r, 20);
        EXPECT_EQ(g_tl.moveIns, ins);
        EXPECT_EQ(g_tl.moveOuts, outs);
        ASSERT_EQ(g_unit.ib.size(), 2u);
        EXPECT_EQ(g_unit.ib[0].code, 0u);
    }));
}

// The outbound cell holds an address: each frame is written where it
// points when the frame is made (the transport moves it along its packet).
// With no address (no send buffer ready) the device writes nothing, and the
// hook is still called every period, so the transport's clock runs on and
// it can offer a buffer again.
TEST(NhspResource, OutboundFrameIsWrittenWhereThePayloadCellPoints)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        g_tl = FakeTransport{};
        GniTransportLink out = {&g_tl.outPayload, g_tl.outControl, tl_out, tl_ctl, &g_tl};
        ASSERT_EQ(nHSPr_config(r, 19, &out), 0);
        std::vector<uint8_t> a(160, 0), b(160, 0);
        const std::vector<uint8_t> written(80, 0xFF), clear(80, 0);
        g_tl.outPayload = a.data();
        poll_after(r, 10);
        EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 80), written);
        EXPECT_EQ(std::vector<uint8_t>(a.begin() + 80, a.end()), clear);
        g_tl.outPayload = b.data();
        poll_after(r, 10);
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 80), written);
        EXPECT_EQ(g_tl.outPayload, b.data()) << "the cell is the transport's";
        std::fill(a.begin(), a.end(), 0);
        std::fill(b.begin(), b.end(), 0);
        g_tl.outPayload = nullptr;
        int outs = g_tl.moveOuts;
        g_tl.outCodes.clear();
        poll_after(r, 20);
        EXPECT_EQ(g_tl.moveOuts, outs + 2) << "the hook runs without a buffer";
        EXPECT_EQ(g_tl.outCodes, (std::vector<uint32_t>{HSP_OB_SOUND, HSP_OB_SOUND}));
        EXPECT_EQ(a, std::vector<uint8_t>(160, 0));
        EXPECT_EQ(b, std::vector<uint8_t>(160, 0));
        EXPECT_EQ(g_tl.outPayload, nullptr);
    }));
}

// A transport that always reports a backlog (a flooding peer) holds the data
// mover for at most the catch-up bound beyond the frames due; a backlog
// within that bound still drains in one poll.
TEST(NhspResource, BacklogDrainTakesAtMostTheCatchUpBoundPerPoll)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        HspResource *r = make();
        ASSERT_NE(r, nullptr);
        g_tl = FakeTransport{};
        GniTransportLink in = {&g_tl.inBuffer, g_tl.inControl, tl_in, tl_ctl, &g_tl};
        ASSERT_EQ(nHSPr_config(r, 20, &in), 0);
        struct Case {
            const char *name;
            bool flood;
            int backlog;
            uint64_t ms;
            size_t frames;
        } cases[] = {
            {"flood, 3 frames due", true, 0, 30, 3 + 24},
            {"flood, 1 frame due", true, 0, 10, 1 + 24},
            {"flood, 24 frames due", true, 0, 500, 24 + 24},
            {"200 ms backlog", false, 20, 10, 1 + 20},
            {"240 ms backlog", false, 24, 10, 1 + 24},
        };
        for (const Case &c : cases) {
            g_tl.flood = c.flood;
            g_tl.backlog = c.backlog;
            g_tl.moveIns = 0;
            g_unit.ib.clear();
            poll_after(r, c.ms);
            EXPECT_EQ(g_unit.ib.size(), c.frames) << c.name;
        }
        // The rest of a flood follows at the next poll, bounded again.
        g_tl.flood = true;
        g_tl.moveIns = 0;
        g_unit.ib.clear();
        poll_after(r, 10);
        poll_after(r, 10);
        EXPECT_EQ(g_unit.ib.size(), 2u * 25u);
    }));
}

TEST(NhspResource, CreatedFromClassSevenUnitsBehindTheMediaInterface)
{
    expect_child_ok(vbtest::RunInChild([] {
        base();
        EXPECT_EQ(createSpResources(0), -1);
        ASSERT_EQ(DevReg_RegisterUnits(DEV_DSP, 0x110022, 4, &g_methods), 0);
        ASSERT_EQ(ResReg_CreateResources(), 0);
        EXPECT_EQ(ResReg_GetNumResources(DEV_DSP), 4u);
        EXPECT_EQ(ResReg_GetResource(DEV_DSP, 1), nullptr);
        for (int ch = 2; ch < 6; ch++) {
            GniHandle h;
            ASSERT_EQ(GNI_FetchByType(ch, GNI_KIND_DSP, &h), 0);
            EXPECT_EQ(h.iface, &dsp_interface);
            EXPECT_EQ(h.resource, ResReg_GetResource(DEV_DSP, uint32_t(ch)));
            EXPECT_NE(h.resource, nullptr);
        }
        EXPECT_EQ(GNI_Interface(0), &dsp_interface);
        // A channel without a resource keeps the null media resource.
        GniHandle h;
        ASSERT_EQ(GNI_FetchByType(7, GNI_KIND_DSP, &h), 0);
        EXPECT_EQ(h.iface, &nullMediaInterface);
    }));
}

} // namespace
