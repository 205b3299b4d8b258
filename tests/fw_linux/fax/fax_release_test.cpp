// The end of a call waits for the formatter's release; a channel reset
// that arrives meanwhile is confirmed only when the release completes, here
// by the 5000 ms time-out, as the formatter (its release replaced by one
// that never reports) does not let go. The board runs on the manual clock:
// the call, with no far end, ends at T1, and the release's time-out passes,
// as fast as the processor allows.
#include <atomic>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "admin.h"
#include "board_settle.h"
#include "faxfac.h"
#include "pkt.h"
#include "scripted_media.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {
std::atomic<int> g_releases{0};
} // namespace

// Linked with --wrap=FF_ReleaseFFResource: the facility's calls come here.
extern "C" int __wrap_FF_ReleaseFFResource(int)
{
    g_releases++;
    return 1; // and no report: the release never completes by itself
}

namespace {

using vbtest::Event;

// Moves the manual clock on in 100 ms steps, the board idle before each,
// until pred holds or limitMs of board time have passed.
bool advance_until(const std::function<bool()> &pred, uint64_t limitMs)
{
    for (uint64_t t = 0; t <= limitMs; t += 100) {
        vbtest::SettleBoard(std::chrono::milliseconds(100));
        if (pred())
            return true;
        vbclock_manual_advance(100);
    }
    return pred();
}
using vbtest::ScriptedMedia;

TEST(FaxRelease, ResetWaitsForTheFormattersRelease)
{
    auto r = vbtest::RunInChild(
        [] {
            vbclock_manual_install(1000);
            ScriptedMedia::Get().Install();
            ScriptedMedia::Get().SetAutoTransmitDone(FAX_FACILITY);
            ASSERT_EQ(vbtest::StartVirtBoard(2), 0u);
            const PhAddr host = {2, 11, 0x7E, 1};
            // Without V.34: the sender waits for a DIS until T1 (35 s).
            ASSERT_EQ(vbtest::PutCommand(PhAddr{9, 2, 127, 127}, host, 4, 0,
                                         [](uint8_t *pk) { PB_AddTag(pk, 77, 0, 0, 0); }),
                      0);
            ASSERT_EQ(vbtest::PutCommand(PhAddr{9, 2, 127, 127}, host, 1, 2,
                                         [](uint8_t *pk) {
                                             PB_AddTag(pk, 2, 0, 0, 0);
                                             PB_AddTag(pk, 3, 0x20, 0, 1);
                                         }),
                      0);
            FaxChannel *c = faxChannelOf(2);
            // No DIS comes: the call ends at T1 and waits in state 25 for the release.
            ASSERT_TRUE(advance_until([&] { return g_releases.load() > 0; }, 40000));
            EXPECT_EQ(__atomic_load_n(&c->state, __ATOMIC_ACQUIRE), 25u);
            // A channel reset from the host through the admin facility.
            const PhAddr admin = {1, 2, 127, 127};
            ASSERT_EQ(vbtest::PutCommand(admin, host, 10, 6, nullptr), 0);
            ASSERT_TRUE(vbtest::WaitFor([&] { return __atomic_load_n(&c->pendingResetCookie, __ATOMIC_ACQUIRE) != 0; },
                                        3000));
            vbtest::SettleBoard(std::chrono::milliseconds(100));
            EXPECT_NE(ADM_ResetPending(2) & (1u << FAX_FACILITY), 0u) << "confirmed before the release";
            // The release's time-out ends the wait: the reset is confirmed and
            // the channel is idle, without XMIT_RCV_FINISHED (the reset took it).
            ASSERT_TRUE(advance_until([] { return (ADM_ResetPending(2) & (1u << FAX_FACILITY)) == 0; }, 15000));
            EXPECT_EQ(__atomic_load_n(&c->state, __ATOMIC_ACQUIRE), 0u);
            EXPECT_EQ(c->formatterResource, FAX_NO_FORMATTER);
            bool finished = false, timeoutText = false;
            Event e;
            while (vbtest::TakeEvent(&e, 300)) {
                finished |= e.spec == 3;
                if (e.spec == 125 && e.has(124)) {
                    std::string t(e.find(124)->value.begin(), e.find(124)->value.end());
                    timeoutText |= t == "Timeout waiting for Release to Complete";
                }
            }
            EXPECT_FALSE(finished);
            EXPECT_TRUE(timeoutText);
        },
        40000);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
