// Call-control timer service on the in-process board driver: ids, the
// expiry as a host-control ALERT on a module's own session, cancelling,
// the race of a cancellation with its expiry, and closing with timers armed.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "inert_port.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;

constexpr uint8_t kModule = 6;
constexpr int kPeerKey = 7106;

struct Alert {
    uint32_t facility = 0, verb = 0, specifier = 0;
    uint32_t context = 0xFFFFFFFF, channel = 0xFFFFFFFF, value = 0;
};

// A trunk port of 30 B-channels with nothing behind it.
using TimedPort = pyrn::testing::InertPort<30>;

class EccTimerTest : public ::testing::Test {
protected:
    BoardPeer peer;
    LINE_STRUCT *line = nullptr;

    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        ASSERT_TRUE(peer.start(kModule, kPeerKey));
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        la.local_addr = m_tovk_addr{TOVK_FAC_ECC, 1, kModule, 0};
        la.present = 1;
        line = TovkIntSessionAttach(&la);
        ASSERT_NE(line, nullptr) << la.res.status << "," << la.res.code;
        ASSERT_NE(CEccTimer::Instance(), nullptr);
    }
    void TearDown() override
    {
        CEccTimer::CloseSingleton();
        if (line != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(line, &la);
        }
        peer.end_process();
        (void)varnel_inproc_shutdown();
    }
    m_tovk_addr own() const { return *TovkLineSrcAddrAccess(line); }

    // Takes the next packet on the module session; false after wait_ms.
    bool next_alert(Alert *out, uint32_t wait_ms = 2000)
    {
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = buf;
        a.pkt_len = sizeof(buf);
        a.timeout = wait_ms;
        a.no_hangup = 1;
        if (TovkIntReceivePkt(line, &a) != 1)
            return false;
        if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
            return false;
        out->facility = a.facility;
        out->verb = a.verb;
        out->specifier = a.specifier;
        while (TovkIntGetTaggedValues(&a) == 1) {
            args_packet v = a;
            const uint32_t x = TovkIntParseTaggedValueInt(&v);
            if (a.tag_id == 3)
                out->context = x;
            else if (a.tag_id == 14)
                out->channel = x;
            else if (a.tag_id == 2)
                out->value = x;
        }
        return true;
    }
    // Takes the next packet on the module session as it came; false after
    // wait_ms.
    bool next_packet(args_packet *a, unsigned char *buf, size_t size, uint32_t wait_ms = 2000)
    {
        std::memset(a, 0, sizeof(*a));
        a->pkt_buf = buf;
        a->pkt_len = static_cast<uint32_t>(size);
        a->timeout = wait_ms;
        a->no_hangup = 1;
        return TovkIntReceivePkt(line, a) == 1;
    }
};

TEST(EccTimerExpiry, WholeSecondsAndMicroseconds)
{
    const ACE_Time_Value t = ecc_timer_expiry(ACE_Time_Value(100, 250000), 1500);
    EXPECT_EQ(t.sec(), 101);
    EXPECT_EQ(t.usec(), 750000);
    const ACE_Time_Value u = ecc_timer_expiry(ACE_Time_Value(100, 0), 999);
    EXPECT_EQ(u.sec(), 100);
    EXPECT_EQ(u.usec(), 999000);
}

TEST_F(EccTimerTest, IdsAreDistinctNonzeroAndSkipZeroAndAllOnesOnWrap)
{
    CEccTimer *t = CEccTimer::Instance();
    const uint32_t a = t->CreateTimer(60000, 1, kModule, own(), 1);
    const uint32_t b = t->CreateTimer(60000, 1, kModule, own(), 2);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    t->SetIdCounterForTest(0xFFFFFFFDu);
    const uint32_t c = t->CreateTimer(60000, 1, kModule, own(), 3);
    const uint32_t d = t->CreateTimer(60000, 1, kModule, own(), 4);
    EXPECT_EQ(c, 0xFFFFFFFEu);
    // 0xFFFFFFFF (the failure answer) and 0 are skipped, and so are the ids
    // of a and b, still armed.
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(t->ArmedCount(), 4u);
    EXPECT_TRUE(t->DeleteTimer(a));
    EXPECT_TRUE(t->DeleteTimer(c));
    EXPECT_EQ(t->ArmedCount(), 2u);
}

// The expiry of a trunk-port timer: EVENT ALERT of the host-control
// facility (taken from the reply address) with the call reference and the
// slot; the record is gone, so a later cancel only traces.
TEST_F(EccTimerTest, ExpiryArrivesAsHostControlAlertOnTheModuleSession)
{
    CEccTimer *t = CEccTimer::Instance();
    const uint32_t id = t->CreateTimer(5, 3, kModule, own(), 0x1234);
    ASSERT_NE(id, 0u);
    Alert al;
    ASSERT_TRUE(next_alert(&al));
    EXPECT_EQ(al.facility, uint32_t(TOVK_FAC_HOST_CTRL));
    EXPECT_EQ(al.verb, uint32_t(TOVK_VERB_EVENT));
    EXPECT_EQ(al.specifier, 2u);
    EXPECT_EQ(al.context, 0x1234u);
    EXPECT_EQ(al.channel, 3u);
    EXPECT_EQ(al.value, id);
    EXPECT_EQ(t->ArmedCount(), 0u);
    EXPECT_FALSE(t->DeleteTimer(id));
}

TEST_F(EccTimerTest, WakeUpAlertCarriesChannelBBBB)
{
    CEccTimer *t = CEccTimer::Instance();
    ASSERT_NE(t->CreateTimer(1, ECC_TIMER_WAKEUP_SLOT, 0, own(), 0), 0u);
    Alert al;
    ASSERT_TRUE(next_alert(&al));
    EXPECT_EQ(al.channel, 0xBBBBu);
    EXPECT_EQ(al.context, 0u);
}

TEST_F(EccTimerTest, CancelledTimerDeliversNothing)
{
    CEccTimer *t = CEccTimer::Instance();
    const uint32_t id = t->CreateTimer(30, 2, kModule, own(), 9);
    ASSERT_TRUE(t->DeleteTimer(id));
    Alert al;
    EXPECT_FALSE(next_alert(&al, 120));
}

// Timers of 0 ms cancelled at once: each one either fires (one ALERT) or is
// cancelled, never both and never neither. Rounds of a few timers, drained
// in between, keep the module session's queue within its credit.
TEST_F(EccTimerTest, CancelRacingExpiryHasOneWinner)
{
    CEccTimer *t = CEccTimer::Instance();
    constexpr int kRounds = 40;
    constexpr int kPerRound = 5;
    int fired = 0, cancelled = 0;
    for (int r = 0; r < kRounds; ++r) {
        int round_cancelled = 0;
        for (int i = 0; i < kPerRound; ++i) {
            const uint32_t id = t->CreateTimer(0, 1, kModule, own(), uint32_t(i));
            ASSERT_NE(id, 0u);
            if (i % 2 == 0)
                std::this_thread::yield();
            round_cancelled += t->DeleteTimer(id) ? 1 : 0;
        }
        int round_fired = 0;
        Alert al;
        while (round_fired + round_cancelled < kPerRound && next_alert(&al, 1000))
            ++round_fired;
        fired += round_fired;
        cancelled += round_cancelled;
    }
    Alert al;
    EXPECT_FALSE(next_alert(&al, 50));
    EXPECT_EQ(fired + cancelled, kRounds * kPerRound) << fired << " fired, " << cancelled << " cancelled";
    EXPECT_EQ(t->ArmedCount(), 0u);
}

// Armed timers are freed by the close (the sanitizer build checks that no
// handler leaks); a new service starts afresh.
TEST_F(EccTimerTest, CloseFreesArmedTimersAndANewServiceStarts)
{
    CEccTimer *t = CEccTimer::Instance();
    for (int i = 0; i < 100; ++i)
        ASSERT_NE(t->CreateTimer(60000, 1, kModule, own(), uint32_t(i)), 0u);
    CEccTimer::CloseSingleton();
    EXPECT_EQ(CEccTimer::Current(), nullptr);
    CEccTimer *n = CEccTimer::Instance();
    ASSERT_NE(n, nullptr);
    EXPECT_NE(n->GetLP(), nullptr);
    EXPECT_EQ(n->ArmedCount(), 0u);
    ASSERT_NE(n->CreateTimer(1, 4, kModule, own(), 77), 0u);
    Alert al;
    ASSERT_TRUE(next_alert(&al));
    EXPECT_EQ(al.context, 77u);
}

// The expiry of a call's timer can lose its race with the cancellation
// and still arrive: its record was taken, its ALERT was on the way. By
// then the call may be gone and its record (handed out
// again) a new call's, with the same call reference and a timer of its
// own. Only the expiry of the timer the record holds ends the call.
TEST_F(EccTimerTest, ExpiryOfAnEarlierCallsTimerLeavesTheNextCallAlone)
{
    CECC_Module module;
    module.SetModuleNumberForTest(kModule);
    auto *port = static_cast<TimedPort *>(ecc_construct_port<TimedPort>());
    ASSERT_NE(port, nullptr);
    QZxPortInfo cfg{};
    cfg.port_config = 5;
    ASSERT_TRUE(port->InitialiseBase(line, &cfg, 0, kModule, 1, 30, &module, false));
    module.SetDChannelForTest(1, port);

    const int32_t first = port->GetNewCall();
    port->BindCall(first, 4);
    port->SetCallState(first, VSMI_WAIT_FOR_SERVICE);
    port->SetTimer(first, 0);
    unsigned char stale_buf[TOVK_PKT_MAX_SIZE];
    args_packet stale;
    ASSERT_TRUE(next_packet(&stale, stale_buf, sizeof(stale_buf)));
    // The expiry won: the cancellation of the call's end finds no timer.
    port->ClearCall(first);

    // The next call in the same record (the free list is first in, first
    // out: calls made and ended meanwhile bring it round).
    int32_t next = 0;
    for (int i = 0; i < 1000 && (next = port->GetNewCall()) != first; ++i) {
        ASSERT_NE(next, 0);
        port->ClearCall(next);
    }
    ASSERT_EQ(next, first);
    port->BindCall(next, 5);
    port->SetCallState(next, VSMI_WAIT_FOR_SERVICE);
    port->SetTimer(next, 60000);
    module.DispatchForTest(&stale);
    EXPECT_EQ(port->GetNumCalls(), 1);
    EXPECT_EQ(port->GetCallState(next), VSMI_WAIT_FOR_SERVICE);
    EXPECT_NE(port->GetBChannelRecord(5)->idle_cause, 1000u);

    // The expiry of the timer it holds ends it.
    port->SetTimer(next, 0);
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet fired;
    ASSERT_TRUE(next_packet(&fired, buf, sizeof(buf)));
    module.DispatchForTest(&fired);
    EXPECT_EQ(port->GetNumCalls(), 0);
    EXPECT_EQ(port->GetBChannelRecord(5)->idle_cause, 1000u);
}

}  // namespace
