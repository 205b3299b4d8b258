/*
 * Stands in for a DSP device unit so that a resource can be tested one poll at a time. Opening a
 * unit stores the resource's owner pointer and move callback in a FakeUnit, whose address is then
 * the handle passed to the other operations. The registration calls add the buffer callbacks, and
 * the frame operations call back through them while recording what happened. Tests steer and
 * inspect the same FakeUnit directly. The helpers need base() first, then make(), then
 * poll_after() for each time step.
 */
#include "nhsp_fake.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "dm_sched.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "vbclock.h"

namespace nhspfake {

FakeUnit g_units[4];
FakeUnit &g_unit = g_units[0];

namespace {

// Unit numbers wrap at four, so unit 5 would share state with unit 1.
void *f_open(uint32_t unit, void *owner, HspMoveCmdCb move)
{
    FakeUnit &f = g_units[unit % 4];
    f.owner = owner;
    f.move = move;
    return &f;
}
int f_setCfg(void *u, int type, const uint32_t *v)
{
    FakeUnit *f = static_cast<FakeUnit *>(u);
    // A refused setting leaves the stored value untouched; the default of -1 is there to match no
    // type.
    if (type == f->setCfgFails)
        return 1;
    (type == HSPD_CFG_FRAME_MS ? f->frameMs : f->codec) = *v;
    return 0;
}
int f_commit(void *) { return 0; }
int f_issue(void *u, const HspCmdRecord *c)
{
    FakeUnit *f = static_cast<FakeUnit *>(u);
    // Counts down one refusal per call, and a refused command reaches neither cmds nor log. With
    // issueFails = 2, the third command is the first one recorded.
    if (f->issueFails > 0) {
        f->issueFails--;
        return 1;
    }
    f->cmds.emplace_back(c->word, c->word + c->words);
    f->log.push_back("cmd " + std::to_string(c->word[1]));
    return 0;
}
// Id 0 counts as a held buffer, so -1 marks none. A second release in a row therefore makes no
// callback.
void f_relTx(void *u)
{
    FakeUnit *f = static_cast<FakeUnit *>(u);
    if (f->txHeld >= 0)
        f->freeTx(f->owner, 8, f->txHeld); // one byte consumed
    f->txHeld = -1;
}
void f_relRx(void *u)
{
    FakeUnit *f = static_cast<FakeUnit *>(u);
    if (f->rxHeld >= 0)
        f->rxFull(f->owner, 16, f->rxHeld);
    f->rxHeld = -1;
}
void f_regGetTx(void *u, HspGetBuffCb cb) { static_cast<FakeUnit *>(u)->getTx = cb; }
void f_regGetRx(void *u, HspGetBuffCb cb) { static_cast<FakeUnit *>(u)->getRx = cb; }
void f_regRxFull(void *u, HspDoneBuffCb cb) { static_cast<FakeUnit *>(u)->rxFull = cb; }
void f_regFreeTx(void *u, HspDoneBuffCb cb) { static_cast<FakeUnit *>(u)->freeTx = cb; }
// Outbound: the commands first, then one play buffer per frame.
void f_procOb(void *u, HspFrame *fr)
{
    FakeUnit *f = static_cast<FakeUnit *>(u);
    // Runs before the buffer fetch so that commands issued from the callback are logged ahead of
    // this frame's "tx" entry.
    f->move(f->owner);
    f->obFrames++;
    if (f->txHeld < 0) {
        int32_t bits = 0, id = -1;
        uint8_t *b = f->getTx(f->owner, &bits, &id);
        // Kept even when no buffer came back, so a test can see the size reported with a refusal.
        f->lastTxSize = bits;
        if (b) {
            f->txHeld = id;
            f->txBits = bits;
        }
    }
    // With holdTx set the buffer stays held and later frames fetch no other; once it is cleared,
    // the next frame frees that same buffer.
    if (f->txHeld >= 0 && !f->holdTx) {
        f->log.push_back("tx " + std::to_string(f->txHeld));
        f->freeTx(f->owner, f->txBits, f->txHeld);
        f->txHeld = -1;
    }
    fr->code = f->obCode;
    if (fr->buffer)
        memset(fr->buffer, 0xFF, 80);
    fr->length = 80;
}
// Inbound: the commands first, then take a receive buffer and fill it.
void f_procIb(void *u, HspFrame *fr)
{
    FakeUnit *f = static_cast<FakeUnit *>(u);
    f->move(f->owner);
    f->ib.push_back(*fr);
    // The buffer stays held across frames until f_relRx hands it back with 16 bits, so no second
    // one is requested meanwhile.
    if (f->rxHeld < 0 && f->getRx) {
        int32_t bits = 0, id = -1;
        if (f->getRx(f->owner, &bits, &id)) {
            f->rxHeld = id;
            f->rxBits = bits;
        }
    }
}
int f_hdlc(void *u, uint8_t *b, int32_t)
{
    FakeUnit *f = static_cast<FakeUnit *>(u);
    if (f->lock) {
        // The probe runs on another thread because a recursive mutex would let its own holder lock
        // it again. Trylock never waits, so the join cannot deadlock even when the caller holds
        // the lock.
        std::thread other([f] {
            pthread_mutex_t *m = reinterpret_cast<pthread_mutex_t *>(f->lock);
            int rc = pthread_mutex_trylock(m);
            if (rc == 0)
                pthread_mutex_unlock(m);
            f->lockTakenInHdlc = rc == EBUSY ? 1 : 0;
        });
        other.join();
    }
    if (f->hdlcLength > 0)
        memset(b, 0x7E, size_t(f->hdlcLength));
    return f->hdlcLength;
}

UnitMethods fake_methods()
{
    UnitMethods m = {};
    m.op[HSPD_OPEN] = UNIT_OP(f_open);
    m.op[HSPD_SET_CFG] = UNIT_OP(f_setCfg);
    m.op[HSPD_COMMIT] = UNIT_OP(f_commit);
    m.op[HSPD_ISSUE_CMD] = UNIT_OP(f_issue);
    m.op[HSPD_REL_TX_BUFF] = UNIT_OP(f_relTx);
    m.op[HSPD_REL_RX_BUFF] = UNIT_OP(f_relRx);
    m.op[HSPD_REG_GET_TX] = UNIT_OP(f_regGetTx);
    m.op[HSPD_REG_GET_RX] = UNIT_OP(f_regGetRx);
    m.op[HSPD_REG_RX_FULL] = UNIT_OP(f_regRxFull);
    m.op[HSPD_REG_FREE_TX] = UNIT_OP(f_regFreeTx);
    m.op[HSPD_PROC_OB] = UNIT_OP(f_procOb);
    m.op[HSPD_PROC_IB] = UNIT_OP(f_procIb);
    m.op[HSPD_GET_HDLC] = UNIT_OP(f_hdlc);
    return m;
}
} // namespace

UnitMethods g_methods = fake_methods();

// The board's services without its tasks running: the poller is called by
// hand on the manual clock.
void base()
{
    // A failed ASSERT returns from base() only, skipping the remaining setup while the calling
    // test carries on.
    vbclock_manual_install(1000);
    ASSERT_EQ(ODS_Init(100), 0);
    ASSERT_EQ(OSS_init(), 0);
    ASSERT_EQ(OSS_InitQueues(42), 0);
    initializeMemoryManager();
    LIST_Init();
    ResReg_Reset();
    dmTask_InitStart();
    ASSERT_EQ(dmTask_InitFinish(), 0);
    for (FakeUnit &f : g_units)
        f = FakeUnit{};
}

HspResource *make(uint32_t unit)
{
    HspResource *r = nHSPr_new(unit, &g_methods);
    EXPECT_NE(r, nullptr);
    if (r)
        nHSPr_pPoll(r); // the first run only notes the time
    return r;
}

void poll_after(HspResource *r, uint64_t ms)
{
    vbclock_manual_advance(ms);
    nHSPr_pPoll(r);
}

OSS_QueueId queue()
{
    OSS_QueueId q = 0;
    EXPECT_EQ(OSS_CreateQueue("test", 64, ZQ_MSG_SIZE, 0, &q), 0);
    return q;
}

std::vector<Msg> drain(OSS_QueueId q)
{
    std::vector<Msg> v;
    uint8_t buf[ZQ_MSG_SIZE];
    int len = 0;
    // Empties the queue, so a later call returns only messages that arrived since.
    while (OSS_RecMessageNowait(q, buf, sizeof buf, &len) == 0) {
        HspDataMsg m;
        memcpy(&m, buf, sizeof m);
        v.push_back(Msg{m.source, m.channel, m.owner, m.bits, m.direction, m.endOfStream});
    }
    return v;
}

namespace {
// Ids four apart share storage, such as 1 and 5. Each slot holds 160 bytes, which is 1280 bits;
// the default 640 bits use half.
uint8_t g_audio[4][160];
} // namespace
GniDataBuffer buffer(int id, OSS_QueueId q, uint32_t bits, uint32_t eos)
{
    return GniDataBuffer{g_audio[id % 4], bits, q, id, eos};
}

void expect_child_ok(const vbtest::ChildResult &r)
{
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}


} // namespace nhspfake
