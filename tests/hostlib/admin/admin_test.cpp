// Board and module administration on a line of the scripted device: board
// notifications and their callback, temperature without module-level
// access, the signalling monitor's one-second report wait, the board-side
// critical section that never answers, and module deactivation by module
// and by slot.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "tovk_admin.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::SentPacket;

// from_board() writes the last two values, 2 and 0, again by hand, so a change of this address has
// to be made there as well.
const m_tovk_addr kBoard = addr(0, 3, 2, 0);

::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status << ", "
                                         << code << ")";
}

// What on_notify() saw last. The record is copied by value, so a test can read it after the
// dispatch has returned. SetUp() puts the global back to zero, which keeps the call counts of one
// test out of the next.
struct Seen {
    int calls = 0;
    uint32_t type = 0;
    args_board_notify rec{};
};
Seen g_seen;
int on_notify(LINE_STRUCT *, uint32_t type, args_board_notify *rec)
{
    ++g_seen.calls;
    g_seen.type = type;
    g_seen.rec = *rec;
    return 0;
}

// Gives every test a line freshly attached to unit 0. The device is a single shared instance, so
// each test starts with install() and ends with uninstall(). No capability is set here; a test
// that needs one calls set_cap() itself.
class AdminTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;

    void SetUp() override
    {
        dev.install();
        // The unit has to exist before the attach, which asks for unit 0.
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = 0;
        line = TovkLineAttach(&la);
        ASSERT_NE(line, nullptr);
        // Throws away whatever the attach sent, so that sent_count() and the first pop_sent() of a
        // test speak of the test's own packets.
        while (dev.pop_sent()) {
        }
        g_seen = Seen{};
    }
    void TearDown() override
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        // The line is detached while the device is still installed, as the detach works on a
        // session of that device.
        TovkSessionDetach(line, &la);
        dev.uninstall();
    }
    // Capabilities are a bit string with the lowest bit first in each byte: bit 91 is byte 11 (91
    // / 8), mask 0x08 (91 % 8 = 3).
    void set_cap(int bit) { line->capabilities[bit / 8] |= uint8_t(1u << (bit % 8)); }
    Bytes from_board(uint8_t fac, uint8_t chan, const Bytes &cmd)
    {
        return ScriptedDevice::packet(line->src_addr, addr(fac, chan, 2, 0), 0x20, {cmd}, 1);
    }
    // The board answers every command sent with pkt.
    void answer_each(const Bytes &pkt)
    {
        // The session handle and the packet are captured by value, because the hook runs later,
        // once for each packet sent, when the caller's temporary is gone. Pushing the answer from
        // the hook puts it into the queue after the command and not before it.
        const uint32_t s = line->session_handle;
        dev.set_send_hook([this, pkt, s](const SentPacket &) { dev.push_receive_to(s, pkt); });
    }
    // Switches on one notification type as an application would and leaves on_notify installed.
    // The START packet stays in the sent queue for the caller to look at. A failing ASSERT here
    // leaves this helper but not the test that called it.
    void enable(uint32_t type)
    {
        set_cap(91);
        answer_each(from_board(1, 1, ScriptedDevice::command(8, 20, {})));
        args_board_notify n;
        std::memset(&n, 0, sizeof(n));
        n.enable = 1;
        n.notify_type = type;
        n.func = on_notify;
        TovkBoardNotify(line, &n);
        // Without the hook, later packets of the test get no automatic confirmation.
        dev.set_send_hook(nullptr);
        ASSERT_TRUE(res_is(n.res, 0, 0));
    }
    // Dispatches one command to the line.
    void dispatch(const Bytes &pkt)
    {
        // The parser takes a writable buffer, hence the copy. It has to live until
        // TovkIntProcessCmd() returns, since the args_packet points into it.
        Bytes buf(pkt);
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = buf.data();
        a.pkt_len = static_cast<uint32_t>(buf.size());
        // Parsing comes first: it fills the fields of the args_packet that the dispatcher then
        // works from. A result of 1 means that a command was found.
        ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
        TovkIntProcessCmd(line, &a);
    }
};

TEST_F(AdminTest, NotifyType0OnlyInstallsTheCallback)
{
    set_cap(91);
    args_board_notify n;
    std::memset(&n, 0, sizeof(n));
    // notify_type stays 0 from the memset, so the call names no notification: the callback is
    // stored, while the mask and the board are left alone.
    n.func = on_notify;
    TovkBoardNotify(line, &n);
    EXPECT_TRUE(res_is(n.res, 0, 0));
    EXPECT_EQ(reinterpret_cast<void *>(line->Notify_func), reinterpret_cast<void *>(on_notify));
    EXPECT_EQ(dev.sent_count(), 0u);
    EXPECT_EQ(line->notify_mask, 0u);
}

TEST_F(AdminTest, NotifyTypeAbove32IsRefusedAndTheMaskKept)
{
    set_cap(91);
    // 0x20 is the bit of type 6. Type 38 would need bit 37, and 37 modulo 32 is 5, the same bit
    // again.
    line->notify_mask = 0x20;
    args_board_notify n;
    std::memset(&n, 0, sizeof(n));
    n.enable = 1;
    n.notify_type = 38;  // would alias type 6
    n.func = on_notify;
    TovkBoardNotify(line, &n);
    EXPECT_TRUE(res_is(n.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    EXPECT_EQ(dev.sent_count(), 0u);
    EXPECT_EQ(line->notify_mask, 0x20u);
}

TEST_F(AdminTest, EnablingSendsStartAndSetsTheMaskBit)
{
    enable(6);
    // Type n owns bit n - 1, so the types 1 to 32 fill the 32 bits exactly and type 0 has none.
    EXPECT_EQ(line->notify_mask, 1u << 5);
    auto sent = dev.pop_sent();
    ASSERT_TRUE(sent);
    // The first 11 bytes are skipped as packet header; what follows must be the one command, byte
    // for byte.
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()),
              ScriptedDevice::command(1, 5, {ScriptedDevice::tag_u8(46, 6)}));
    EXPECT_EQ(sent->bytes[4], 1) << "channel 1 of the line's module";
}

TEST_F(AdminTest, EthernetNotificationCountsUnitsFromOne)
{
    enable(6);
    // Tag 79 carries unit 3 and tag 82 failover unit 0, which the callback gets as 4 and 1. The
    // link status in tag 81 is passed on unchanged.
    dispatch(from_board(1, 1,
                        ScriptedDevice::command(8, 16, {ScriptedDevice::tag_u8(46, 6), ScriptedDevice::tag_u8(79, 3),
                                                        ScriptedDevice::tag_u8(82, 0), ScriptedDevice::tag_u8(81, 1)})));
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.type, 6u);
    EXPECT_EQ(g_seen.rec.unit, 4u);
    EXPECT_EQ(g_seen.rec.enet_failover_unit, 1u);
    EXPECT_EQ(g_seen.rec.enet_link_status, 1u);
    // The callback mark has to be taken back after the call, or the line would still count as
    // being inside a callback.
    EXPECT_EQ(line->in_callback, 0u);
}

TEST_F(AdminTest, NotificationsOfTypesNotEnabledOr0OrAbove32AreDropped)
{
    enable(6);
    // With type 6 on, the mask is 0x20. Type 5 has its bit clear, type 0 has no bit, and 38 would
    // hit the bit of type 6 if the range were not checked first.
    for (uint8_t type : {uint8_t(5), uint8_t(0), uint8_t(38)})
        dispatch(from_board(1, 1, ScriptedDevice::command(8, 16, {ScriptedDevice::tag_u8(46, type)})));
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(AdminTest, TemperatureWithoutModuleLevelAccessIs1000AndTheThresholdStillGoes)
{
    // No set_cap() comes before this, which is what makes the reading fail. The 1000 is delivered
    // together with the error, so a caller has to look at the result and not just at the
    // temperature.
    args_temperature t;
    std::memset(&t, 0, sizeof(t));
    TovkBoardTemperatureGet(line, &t);
    EXPECT_EQ(t.current_temp, 1000);
    EXPECT_TRUE(res_is(t.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
    EXPECT_EQ(dev.sent_count(), 0u);

    std::memset(&t, 0, sizeof(t));
    // -5 travels as a signed 16-bit value, low byte first: 0xFFFB becomes FB FF.
    t.temp_thresh = -5;
    TovkBoardTemperatureThreshSet(line, &t);
    auto sent = dev.pop_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()),
              ScriptedDevice::command(4, 0, {ScriptedDevice::tag(51, 0x05, Bytes{0xFB, 0xFF})}));
}

TEST_F(AdminTest, SignallingMonitorMode3WithoutAReportEndsAfterOneSecond)
{
    set_cap(8);
    // START is confirmed; no SIG_STATE ever comes.
    answer_each(from_board(8, 5, ScriptedDevice::command(8, 6, {})));
    args_signaling s;
    std::memset(&s, 0, sizeof(s));
    s.unit = 3;
    s.mon_mode = 3;
    // With no configured time-out the wait of 1000 ms can come from the monitor call alone. It is
    // measured on the device's clock, which allows an exact comparison.
    line->user_config.max_timeout = 0;
    const uint32_t t0 = dev.now_ms();
    EXPECT_EQ(TovkCallSignalingStateMonitor(line, &s), -1);
    dev.set_send_hook(nullptr);
    EXPECT_TRUE(res_is(s.res, ZQ_STATUS_TIMEOUT, 0));
    EXPECT_EQ(dev.now_ms() - t0, 1000u);
    EXPECT_EQ(dev.sent_count(), 1u) << "the monitoring stays started: no FINISH";
    auto sent = dev.pop_sent();
    EXPECT_EQ(sent->bytes[4], 5) << "channel unit + 2";
}

TEST_F(AdminTest, SignallingMonitorOtherModesSendNothingButKeepTheCallback)
{
    set_cap(9);
    args_signaling s;
    std::memset(&s, 0, sizeof(s));
    // A made-up address serves to recognise the pointer and must not be called. It is therefore
    // taken out of the line again before TearDown() detaches.
    s.func = reinterpret_cast<TOVK_SIGNALING_CB>(0x1234);
    for (uint32_t mode : {0u, 4u}) {
        s.mon_mode = mode;
        EXPECT_EQ(TovkCallSignalingStateMonitor(line, &s), 0);
    }
    EXPECT_EQ(dev.sent_count(), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(line->Signaling_func), 0x1234u);
    line->Signaling_func = nullptr;
}

TEST_F(AdminTest, BoardCriticalSectionThatIsNeverGrantedIsNotAcquired)
{
    set_cap(77);
    // A configured time-out that runs out is reported as a hangup with code 505; the next test has
    // none and gets the plain time-out status instead.
    line->user_config.max_timeout = 2;
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    EXPECT_EQ(_tovk_acquire_crit_sec(line, 4, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 505)) << "the configured time-out ran out";
}

TEST_F(AdminTest, SilentBoardCriticalSectionAcquireGivesMinus1With6_0)
{
    // No configured time-out: the grant's wait ends when the device has
    // nothing more, and a section never granted is not acquired.
    set_cap(77);
    line->user_config.max_timeout = 0;
    args_line_admin a;
    std::memset(&a, 0, sizeof(a));
    EXPECT_EQ(_tovk_acquire_crit_sec(line, 4, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_TIMEOUT, 0));
}

// ---- Deactivation --------------------------------------------------------------

tovk_mod_info module(uint32_t num, bool hardware, uint32_t bus = 1)
{
    // Describes an existing module with four channels; fields not set here are zero. The bus type
    // matters in DeactivationRefusals, where 3 is used.
    tovk_mod_info m;
    std::memset(&m, 0, sizeof(m));
    m.mod_num = num;
    m.exists = 1;
    m.is_hardware = hardware ? 1 : 0;
    m.bus_type = bus;
    m.num_channels = 4;
    return m;
}

TEST_F(AdminTest, DeactivatingModule0x25InGroupModeTakesItsGroupOfEight)
{
    // 0x25 with its low three bits cleared is 0x20, so the group runs from 0x20 to 0x27. The gap
    // at 0x22 shows that a missing module is passed over without failing the call.
    for (uint32_t m = 0x20; m < 0x28; ++m)
        if (m != 0x22)
            dev.set_module(m, module(m, true));
    args_addr_info a;
    std::memset(&a, 0, sizeof(a));
    a.mod_num = 0x25;
    a.deact_mode = 1;
    TovkModuleDeactivate(&a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(dev.deactivated(), (std::vector<uint32_t>{0x20, 0x21, 0x23, 0x24, 0x25, 0x26, 0x27}));
}

TEST_F(AdminTest, DeactivatingASlotWithoutItsModuleTakesTheSlotsEight)
{
    // Module 2 exists but is not marked as hardware, and it must not turn up in the result.
    dev.set_module(2, module(2, false));
    dev.set_module(33, module(33, true));
    dev.set_module(38, module(38, true));
    args_addr_info a;
    std::memset(&a, 0, sizeof(a));
    a.slot_num = 1;
    TovkModuleDeactivate(&a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(dev.deactivated(), (std::vector<uint32_t>{33, 38}));
}

TEST_F(AdminTest, DeactivationRefusals)
{
    dev.set_module(7, module(7, false, 3));
    // In order: a module of bus type 3 that cannot be deactivated, neither module nor slot given,
    // both given, a slot number out of range, and a valid slot with nothing in it.
    struct Case {
        uint32_t mod, slot;
        uint32_t code;
    };
    for (const Case c : {Case{7, 0, APIERR_BOARDCAPABILITY}, Case{0, 0, APIERR_BADPARAMETER},
                         Case{5, 3, APIERR_BADPARAMETER}, Case{0, 31, APIERR_BADPARAMETER},
                         Case{0, 2, APIERR_INVALID_DEST_ADDR}}) {
        args_addr_info a;
        std::memset(&a, 0, sizeof(a));
        a.mod_num = c.mod;
        a.slot_num = c.slot;
        TovkModuleDeactivate(&a);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, c.code)) << c.mod << "/" << c.slot;
    }
    EXPECT_TRUE(dev.deactivated().empty());
}

TEST_F(AdminTest, ModuleInfoWithoutALineOpensTheDeviceForTheCall)
{
    tovk_mod_info m = module(9, true);
    m.ordinal_start = 12;
    m.num_ordinals = 4;
    // Copies exactly 20 characters without a terminator. The library has to give up the last one,
    // at index 19, for the zero.
    std::memcpy(m.boot_rom_ver_info.ver_date, "2026-12-15 no end...", 20);
    dev.set_module(9, m);
    // The fixture's line is attached meanwhile, so the count is compared with its earlier value
    // and not with zero.
    const int before = dev.open_descriptors();
    args_addr_info a;
    std::memset(&a, 0, sizeof(a));
    a.mod_num = 9;
    TovkModuleInfo(nullptr, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(a.exists, 1u);
    EXPECT_EQ(a.hardware, 1u);
    EXPECT_EQ(a.ordinal_start, 12u);
    EXPECT_EQ(a.boot_ver_date[19], '\0') << "a driver text without its end is ended";
    EXPECT_EQ(dev.open_descriptors(), before);
}

TEST_F(AdminTest, CheckFacilityAsksForTheLinesChannelWithTheFacility)
{
    args_addr_info a;
    std::memset(&a, 0, sizeof(a));
    // The caller supplies just the facility; channel and module are filled in from the line's
    // destination address, with a single request to the driver.
    a.facility = 9;
    TovkCheckFacility(line, &a);
    EXPECT_EQ(a.m_addr.mm_bFacility, 9);
    EXPECT_EQ(a.m_addr.mm_bChannel, line->dest_addr.mm_bChannel);
    EXPECT_EQ(a.m_addr.mm_bModule, line->dest_addr.mm_bModule);
    EXPECT_EQ(dev.request_count(TOVK_ADDRESS_CHECK), 1u);
}

}  // namespace
