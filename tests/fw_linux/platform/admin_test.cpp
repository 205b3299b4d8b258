// The admin facility on a running board, in a forked child: host packets go
// in through PH_PutPacket and its answers are taken from the host round
// robin, as the host send task would.
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <virtboard.h>

#include "admin.h"
#include "oss.h"
#include "pkt.h"
#include "timer_svc.h"
#include "vbclock.h"
#include "vbline.h"
#include "vbtest_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
PhAddr kBoard = {1, 1, 127, 127};

void put(PhAddr from, int verb, int spec, int tag = 0, int type = 0, uint32_t value = 0)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    PB_FormHeader(p, 0, &kBoard, &from);
    PB_AddCmd(p, verb, spec);
    if (tag)
        PB_AddTag(p, tag, type, 0, value);
    PB_FinishCmd(p, 0);
    ASSERT_EQ(PH_PutPacket(p), 0);
}

// The next packet for the host: its bytes.
bool take(Bytes *out, int timeoutMs = 3000)
{
    uint8_t *got = nullptr;
    if (!vbtest::WaitFor([&] { return (got = PH_FetchHostPacket()) != nullptr; }, timeoutMs))
        return false;
    out->assign(got, got + PB_Length(got));
    PH_Delivered(got);
    return true;
}

// Event code and the value of a tag (first match) of a one-command packet.
int event_of(const Bytes &b) { return b.size() > 14 && b[13] == 8 ? b[14] : -1; }
bool tag_value(const Bytes &b, int id, uint32_t *v)
{
    for (size_t i = 15; i + 3 < b.size();) {
        int len = b[i];
        if (b[i + 1] == id) {
            *v = 0;
            for (int k = len - 2; k >= 1; k--)
                *v = *v << 8 | b[i + 2 + k];
            return true;
        }
        i += 1 + len;
    }
    return false;
}

const FipsOps kFakeOn = {[] { return 1; }, [] { return 1; }, [] { return 1; }};

void start_board_channels(int channels)
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = uint32_t(channels);
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

void start_board() { start_board_channels(4); }

TEST(Admin, CapabilitiesBoardStateConfigurationAndFips)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr host = {2, 2, 0x7E, 1};
        Bytes b;
        uint32_t v = 0;
        put(host, 10, 127);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 126);
        EXPECT_TRUE(tag_value(b, 118, &v));
        EXPECT_EQ(v, 254u);

        put(host, 6, 0, 45); // GET BOARD_STATE: a tag of id only
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 124);
        EXPECT_TRUE(tag_value(b, 45, &v));
        EXPECT_EQ(v, 0u);

        put(host, 10, 3, 6, 0, 5); // CONFIGURATION with MODULE_ID 5
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 9);
        EXPECT_EQ(b[3], host.facility); // to the host's admin session
        EXPECT_EQ(b[9], 5);             // from the board's admin address, module 5
        kBoard.module = 5;              // the board's queues now carry module 5

        put(PhAddr{2, 2, 0x7E, 1}, 10, 20);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 28);
        EXPECT_TRUE(tag_value(b, 120, &v));
        EXPECT_EQ(v, 0u); // no FIPS provider here: nothing switched

        FIPS_SetOps(&kFakeOn);
        put(PhAddr{2, 2, 0x7E, 1}, 10, 20);
        ASSERT_TRUE(take(&b));
        EXPECT_TRUE(tag_value(b, 120, &v));
        EXPECT_EQ(v, 1u);
        FIPS_SetOps(nullptr);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Admin, CriticalSectionTimeOutPassesItOnAndDoneAnswersOne)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr a = {2, 2, 0x7E, 1}, b2 = {2, 3, 0x7E, 1};
        Bytes b;
        uint32_t v = 0;
        // A acquires with a 100 ms time-out: granted (0).
        uint8_t *p = PH_AllocPacketAnon(0);
        PB_FormHeader(p, 0, &kBoard, &a);
        PB_AddCmd(p, 10, 11);
        PB_AddTag(p, 39, 0, 0, 1);
        PB_AddTag(p, 40, 0x42, 0, 100);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 15);
        EXPECT_TRUE(tag_value(b, 120, &v));
        EXPECT_EQ(v, 0u);
        // B waits with a long time-out; a release by B is ignored.
        p = PH_AllocPacketAnon(0);
        PB_FormHeader(p, 0, &kBoard, &b2);
        PB_AddCmd(p, 10, 11);
        PB_AddTag(p, 39, 0, 0, 1);
        PB_AddTag(p, 40, 0x42, 0, 5000);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        put(b2, 10, 12, 39, 0, 1);
        // After 100 ms: A gets ERROR_REPORT 260, B the section (two host
        // queues: in either order).
        Bytes first, second;
        ASSERT_TRUE(take(&first));
        ASSERT_TRUE(take(&second));
        if (first[4] != a.channel)
            std::swap(first, second);
        EXPECT_EQ(event_of(first), 127);
        EXPECT_TRUE(tag_value(first, 120, &v));
        EXPECT_EQ(v, 260u);
        EXPECT_EQ(second[4], b2.channel);
        EXPECT_EQ(event_of(second), 15);
        EXPECT_TRUE(tag_value(second, 120, &v));
        EXPECT_EQ(v, 0u);
        // B releases with 0 (done): RELEASED; a new acquire answers 1 at once.
        put(b2, 10, 12, 39, 0, 1);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 22);
        put(a, 10, 11, 39, 0, 1);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 15);
        EXPECT_TRUE(tag_value(b, 120, &v));
        EXPECT_EQ(v, 1u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A long debug text whose producer holds the admin task until the test
// opens its latch.
struct AdminStall {
    std::atomic<bool> entered{false}, open{false};
};
int stall_producer(void *context, int room, char *out)
{
    AdminStall *s = static_cast<AdminStall *>(context);
    s->entered = true;
    vbtest::WaitFor([&] { return s->open.load(); }, 10000);
    snprintf(out, size_t(room), "stall");
    return 0;
}
void post_stall(AdminStall *s)
{
    ZQ_MSG m;
    memset(&m, 0, sizeof m);
    ZqLongDebugText d = {ZQ_SRC_DEBUG_TEXT2, 0, nullptr, stall_producer, s};
    memcpy(&m, &d, sizeof d);
    ASSERT_EQ(OSS_SendMessage(ADM_Queue(), &m, sizeof d, 0), 0);
}

void crit_request(PhAddr from, int spec, int tag, uint32_t value)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    PB_FormHeader(p, 0, &kBoard, &from);
    PB_AddCmd(p, 10, spec);
    PB_AddTag(p, 39, 0, 0, 1);
    PB_AddTag(p, tag, tag == 40 ? 0x42 : 1, 0, value);
    PB_FinishCmd(p, 0);
    ASSERT_EQ(PH_PutPacket(p), 0);
}

// The holder's time-out fires while the admin task is busy; before the
// admin reads the expiry, the holder releases the section and acquires it
// again. The expiry is of the earlier hold: the new one is not timed out.
TEST(Admin, CriticalSectionExpiryOfAnEarlierHoldIsIgnored)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        start_board();
        const PhAddr a = {2, 2, 0x7E, 1};
        Bytes b;
        uint32_t v = 0;
        crit_request(a, 11, 40, 100);
        ASSERT_TRUE(take(&b));
        ASSERT_EQ(event_of(b), 15);
        // A timer of the test's own for the same moment fires just after
        // the section's (timers of one ms expire in the order set).
        OSS_QueueId mine = 0;
        ASSERT_EQ(OSS_CreateQueue("TEXP", 4, ZQ_MSG_SIZE, 0, &mine), 0);
        TsTimer *sentinel = TS_CreateTimer();
        ASSERT_NE(sentinel, nullptr);
        ASSERT_EQ(TS_SetTimer(sentinel, 100, 7, 0, mine), 1);

        AdminStall stall;
        post_stall(&stall);
        ASSERT_TRUE(vbtest::WaitFor([&] { return stall.entered.load(); }));
        crit_request(a, 12, 120, 1);   // release, result 1: the section is free
        crit_request(a, 11, 40, 5000); // and taken again
        vbclock_manual_advance(100);
        ZQ_MSG m;
        int len = 0;
        ASSERT_TRUE(vbtest::WaitMessage(mine, &m, sizeof m, &len)) << "the time-outs never fired";
        AdminStall after;
        after.open = true;
        stall.open = true;
        post_stall(&after); // its report comes once the admin has read the expiry

        int acquired = 0, errors = 0, stalls = 0;
        while (stalls < 2 && take(&b)) {
            int e = event_of(b);
            if (e == 125)
                stalls++;
            if (e == 15 && b[4] == a.channel && tag_value(b, 120, &v) && v == 0)
                acquired++;
            if (e == 127)
                errors++;
        }
        EXPECT_EQ(stalls, 2);
        EXPECT_EQ(acquired, 1);
        EXPECT_EQ(errors, 0) << "the new hold was timed out by the earlier hold's expiry";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The CREDIT_INFO lists of a FLOW_CONTROL_STATUS event: address word ->
// {bytes, packets}; false when the packet is not such an event.
bool credit_lists(const Bytes &b, std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> *out)
{
    if (vbtest::EventOf(b) != 6)
        return false;
    // Each list: 3-byte head, SUPPORTED_ADDRESS (3 + 4), FREE_BYTES (3 + 4),
    // FREE_PACKETS (3 + 2), as the board writes them.
    size_t i = 15;
    while (i + 3 <= b.size()) {
        if (b[i + 1] != 10 || b[i + 2] != 3)
            return false;
        size_t len = b[i], body = i + 3, end = i + 1 + len;
        if (end > b.size() || len != 21)
            return false;
        uint32_t a, bytes;
        uint16_t packets;
        memcpy(&a, &b[body + 3], 4);
        memcpy(&bytes, &b[body + 10], 4);
        memcpy(&packets, &b[body + 17], 2);
        out->push_back({a, {bytes, packets}});
        i = end;
    }
    return i == b.size();
}

// A test session plays the driver: its CONFIGURATION makes it the host
// admin address, its START FLOW_CONTROL gives EVENT 10 naming it, then every
// 300 ms of the board's clock the changed facility queues are reported,
// split over packets that never pass 1024 bytes, none left out or doubled.
TEST(AdminFlowControl, ReportsOfTheChangedQueuesEvery300ms)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        start_board_channels(30);
        const PhAddr driver = {1, 1, 1, 1};
        put(driver, 10, 3, 6, 0, 5); // CONFIGURATION, MODULE_ID 5
        Bytes b;
        ASSERT_TRUE(take(&b));
        ASSERT_EQ(event_of(b), 9);
        kBoard.module = 5;
        put(driver, 1, 3); // START FLOW_CONTROL
        // The report task may wake from an earlier period just as the flow
        // control starts (a board task's sleep moves the manual clock) and send its
        // first report at once, on the driver's high-priority queue, ahead
        // of the answer: such a report counts with the ones that follow.
        std::multiset<int> events;
        std::vector<Bytes> early;
        for (int i = 0; i < 12 && !(events.count(4) && events.count(10)); i++) {
            ASSERT_TRUE(take(&b));
            if (event_of(b) == 6) {
                early.push_back(b);
                continue;
            }
            events.insert(event_of(b));
            if (event_of(b) == 10) {
                uint32_t named;
                memcpy(&named, &b[b.size() - 4], 4);
                EXPECT_EQ(named, PH_AddrWord(driver));
                EXPECT_EQ(b[2] & 0x40, 0x40); // a driver packet: high priority
            }
        }
        EXPECT_EQ(events, (std::multiset<int>{4, 10}));

        // Every facility queue is new to the driver: all are reported.
        std::set<uint32_t> expected;
        for (int f : {1, 2, 5, 6, 7, 8, 9})
            for (int c = 1; c <= 31; c++) {
                uint32_t a = PH_AddrWord(PhAddr{uint8_t(f), uint8_t(c), 5, 127});
                if (PH_HandleOf(a) >= 0 && PH_FlowValue(c) > 0)
                    expected.insert(a);
            }
        ASSERT_GT(expected.size(), 100u); // more than one packet holds
        std::map<uint32_t, int> seen;
        int packets = 0;
        vbclock_manual_advance(300);
        size_t next_early = 0;
        // The report's packets are taken until every queue was seen (a
        // pause of the report task on a loaded machine is no end of the
        // report); a queue reported twice shows in the next period's check.
        while (next_early < early.size() || (seen.size() < expected.size() && take(&b))) {
            if (next_early < early.size())
                b = early[next_early++];
            std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> lists;
            ASSERT_TRUE(credit_lists(b, &lists)) << "event " << event_of(b);
            EXPECT_LE(b.size(), 1024u);
            EXPECT_EQ(b[2] & 0x40, 0x40);
            packets++;
            for (auto &l : lists) {
                seen[l.first]++;
                EXPECT_EQ(l.second.first, l.second.second * 1024);
            }
        }
        EXPECT_GE(packets, 3);
        EXPECT_EQ(seen.size(), expected.size());
        for (uint32_t a : expected)
            EXPECT_EQ(seen[a], 1) << std::hex << a;

        // Nothing changed: the next 300 ms report nothing. A host command on
        // admin channel 2 changes its queue, reported alone, with the
        // channel's whole flow-control value.
        vbclock_manual_advance(300);
        EXPECT_FALSE(take(&b, 100));
        const PhAddr host = {2, 2, 0x7E, 1};
        PhAddr ch2 = {1, 2, 5, 127};
        uint8_t *p = PH_AllocPacketAnon(0);
        PB_FormHeader(p, 0, &ch2, &host);
        PB_AddCmd(p, 10, 127);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        // The board's first packet for that host address announces it to
        // the driver (EVENT 10), then comes the answer.
        std::map<int, Bytes> got;
        for (int i = 0; i < 2 && take(&b); i++)
            got[event_of(b)] = b;
        ASSERT_EQ(got.count(10), 1u);
        ASSERT_EQ(got.count(126), 1u);
        uint32_t named;
        memcpy(&named, &got[10][got[10].size() - 4], 4);
        EXPECT_EQ(named, PH_AddrWord(host));
        vbclock_manual_advance(300);
        ASSERT_TRUE(take(&b));
        std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> lists;
        ASSERT_TRUE(credit_lists(b, &lists)) << event_of(b);
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0].first, PH_AddrWord(ch2));
        EXPECT_EQ(int(lists[0].second.second), PH_FlowValue(2));
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The driver's own credit report, as its model packet writes it (one
// CREDIT_INFO: address of type 0, 32-bit FREE_BYTES, 16-bit FREE_PACKETS
// 0x8000), sets the host queue's credits.
TEST(AdminFlowControl, TheDriversModelReportSetsAHostQueuesCredit)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr host = {2, 2, 0x7E, 1};
        Bytes b;
        put(host, 10, 127); // the board now has a host queue for it
        ASSERT_TRUE(take(&b));
        uint32_t hostWord = PH_AddrWord(host);
        ASSERT_EQ(PH_HostCredit(hostWord, nullptr), INT32_MAX);
        const PhAddr driver = {1, 1, 1, 1};
        uint8_t *p = PH_AllocPacketAnon(0);
        const uint8_t item[] = {21, 10, 3, 6,    4,    0,    host.facility, host.channel, host.module, host.machine,
                                6,  11, 2, 0x00, 0x50, 0x01, 0x00,          4,            12,          1,
                                0x00, 0x80};
        PB_FormHeader(p, 0x40, &kBoard, &driver);
        PB_AddCmd(p, 8, 6);
        PB_FinishCmd(p, 0);
        memcpy(p + PB_Length(p), item, sizeof item);
        int len = PB_Length(p) - 2 + int(sizeof item);
        p[0] = uint8_t(len);
        p[1] = uint8_t(len >> 8);
        int cmd = (p[11] | p[12] << 8) + int(sizeof item);
        p[11] = uint8_t(cmd);
        p[12] = uint8_t(cmd >> 8);
        ASSERT_EQ(PH_PutPacket(p), 0);
        int bytes = 0;
        EXPECT_TRUE(vbtest::WaitFor([&] { return PH_HostCredit(hostWord, &bytes) == 0x8000; }));
        EXPECT_EQ(bytes, 0x15000);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A reset order or report on a facility's queue: {5, channel, kind, bit}.
bool reset_message(OSS_QueueId q, uint16_t *channel, uint32_t *bit, int timeoutMs = 2000)
{
    uint8_t m[ZQ_MSG_SIZE];
    int len = 0;
    if (!vbtest::WaitMessage(q, m, sizeof m, &len, timeoutMs))
        return false;
    uint16_t src;
    memcpy(&src, m, 2);
    memcpy(channel, m + 2, 2);
    memcpy(bit, m + 6, 4);
    return src == ZQ_SRC_CHANNEL_RESET;
}

// Channel reset of channel 2 with a test facility (3) and the board's own
// call switch (7) registered, on the manual clock: the call switch is
// ordered last and reports itself done, a
// second reset waits for the first, CHANNEL_RESET_DONE follows the media
// report, and a reset nobody completes ends after 2000 ms with
// "ADM_TIMER_RESET OCCURRED" to the requester.
TEST(AdminChannelReset, OrderHoldBackDoneAndTheTimeOut)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        start_board();
        OSS_QueueId facility = 0;
        ASSERT_EQ(OSS_CreateQueue("TFAC", 8, ZQ_MSG_SIZE, 0, &facility), 0);
        ADM_FacilityResetRegister(3, 2, facility);
        ADM_FacilityResetRegister(1, 2, facility); // the admin itself: ignored
        const PhAddr host = {2, 2, 0x7E, 1};
        const PhAddr ch2 = {1, 2, 127, 127};
        auto reset_request = [&] {
            uint8_t *p = PH_AllocPacketAnon(0);
            PB_FormHeader(p, 0, &ch2, &host);
            PB_AddCmd(p, 10, 6);
            PB_FinishCmd(p, 0);
            ASSERT_EQ(PH_PutPacket(p), 0);
        };
        uint16_t channel = 0;
        uint32_t bit = 0;
        reset_request();
        ASSERT_TRUE(reset_message(facility, &channel, &bit));
        EXPECT_EQ(channel, 2);
        EXPECT_EQ(bit, 1u << 3);
        EXPECT_EQ(ADM_ResetPending(2), (1u << 3) | 128u) << "the call switch is reset last";
        EXPECT_FALSE(reset_message(facility, &channel, &bit, 20)) << "one order per facility";

        reset_request(); // held back while the first runs
        EXPECT_FALSE(reset_message(facility, &channel, &bit, 50));

        // Then the call switch is ordered; it releases the channel's
        // connections and reports itself done.
        ADM_FacilityResetComplete(2, 1u << 3);
        EXPECT_TRUE(vbtest::WaitFor([] { return ADM_ResetPending(2) == 0; }, 2000));
        Bytes b;
        EXPECT_FALSE(take(&b, 50)) << "done before the media reset reported";

        // The media reset done report: CHANNEL_RESET_DONE to the requester
        // from the address it asked; then the held reset runs.
        uint8_t report[6] = {ZQ_SRC_DSP_EVENT, 0, 2, 0, 2, 0};
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), report, sizeof report, 0), 0);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 8);
        EXPECT_EQ(b[3], host.facility);
        EXPECT_EQ(b[4], host.channel);
        EXPECT_EQ(b[8], ch2.channel);
        EXPECT_EQ(vbtest::TagCount(b, 28), 1); // BOOT_ROM_VER
        ASSERT_TRUE(reset_message(facility, &channel, &bit));
        EXPECT_EQ(bit, 1u << 3);

        // Nobody completes the second reset: 2000 ms later it ends.
        vbclock_manual_advance(1990);
        EXPECT_FALSE(take(&b, 50));
        vbclock_manual_advance(10);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 125);
        std::string text;
        EXPECT_TRUE(vbtest::TagValue(b, 124, nullptr, &text));
        EXPECT_EQ(text, "ADM_TIMER_RESET OCCURRED");
        // Channel 3 has only the call switch registered: no order goes out
        // at the start, and the reset ends by its time-out.
        const PhAddr ch3 = {1, 3, 127, 127};
        uint8_t *r3 = PH_AllocPacketAnon(0);
        PB_FormHeader(r3, 0, &ch3, &host);
        PB_AddCmd(r3, 10, 6);
        PB_FinishCmd(r3, 0);
        ASSERT_EQ(PH_PutPacket(r3), 0);
        EXPECT_TRUE(vbtest::WaitFor([] { return ADM_ResetPending(3) == 128u; }, 2000));
        vbclock_manual_advance(2000);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 125);
        EXPECT_EQ(b[8], ch3.channel); // from the address the reset was asked of

        // Channel 2 takes commands again.
        uint8_t *p = PH_AllocPacketAnon(0);
        PB_FormHeader(p, 0, &ch2, &host);
        PB_AddCmd(p, 10, 127);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 126);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// AES-128-CTR through the cryptographic library after the board's
// FIPS_ENABLE: no FIPS provider loads here, so the board answers 0, the
// library stays out of FIPS mode and still encrypts the published test
// vector (NIST SP 800-38A, F.5.1) right.
TEST(AdminFips, EnableAnswersZeroAndAes128CtrStillWorks)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr host = {2, 2, 0x7E, 1};
        Bytes b;
        uint32_t v = 9;
        put(host, 10, 20);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 28);
        EXPECT_TRUE(tag_value(b, 120, &v));
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);

        const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
        const uint8_t counter[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                     0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
        const uint8_t plain[32] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e,
                                   0x11, 0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03,
                                   0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};
        const uint8_t cipher[32] = {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26, 0x1b, 0xef, 0x68,
                                    0x64, 0x99, 0x0d, 0xb6, 0xce, 0x98, 0x06, 0xf6, 0x6b, 0x79, 0x70,
                                    0xfd, 0xff, 0x86, 0x17, 0x18, 0x7b, 0xb9, 0xff, 0xfd, 0xff};
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_NE(ctx, nullptr);
        uint8_t out[32 + 16];
        int n = 0, tail = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, counter), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &n, plain, sizeof plain), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, out + n, &tail), 1);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(n + tail, 32);
        EXPECT_EQ(0, memcmp(out, cipher, sizeof cipher));
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
