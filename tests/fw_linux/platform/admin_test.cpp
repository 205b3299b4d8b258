// The admin facility on a running board, in a forked child: host packets go
// in through PH_PutPacket and its answers are taken from the host round
// robin, as the host send task would.
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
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
#include "qzxlog.h"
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


// A packet of several commands {verb, specifier} from `from` to the board's
// admin channel; a DATA command carries two bytes. A length word other than
// 0 replaces the packet's own.
void put_cmds(PhAddr from, const std::vector<std::pair<int, int>> &cmds, int lengthWord = 0)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    PB_FormHeader(p, 0, &kBoard, &from);
    for (auto c : cmds) {
        PB_AddCmd(p, c.first, c.second);
        if (c.first == 3) {
            PacketSlot *s = PH_Slot(p);
            p[s->pos] = 0x5A;
            p[s->pos + 1] = 0xA5;
            PB_FinishCmd(p, 16);
        } else {
            PB_FinishCmd(p, 0);
        }
    }
    if (lengthWord) {
        p[0] = uint8_t(lengthWord);
        p[1] = uint8_t(lengthWord >> 8);
    }
    ASSERT_EQ(PH_PutPacket(p), 0);
}

int main_free()
{
    PhStats st;
    PH_GetStats(&st);
    return st.mainFree;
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

        const PhAddr router = {1, 1, 1, 1};
        put(router, 10, 3, 6, 0, 5); // CONFIGURATION with MODULE_ID 5
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 9);
        EXPECT_EQ(b[5], router.module); // to the router's admin session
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

        // The section's replies and the stall reports go to different host
        // queues, which the host link serves in turn, not in the order the
        // admin wrote them: once the second stall is reported, whatever the
        // admin wrote before it is already queued and is read too.
        int acquired = 0, errors = 0, stalls = 0;
        std::string seen;
        while (take(&b, stalls < 2 ? 3000 : 200)) {
            int e = event_of(b);
            seen += " " + std::to_string(e) + (tag_value(b, 120, &v) ? "/" + std::to_string(v) : std::string());
            if (e == 125)
                stalls++;
            if (e == 15 && b[4] == a.channel && tag_value(b, 120, &v) && v == 0)
                acquired++;
            if (e == 127)
                errors++;
        }
        EXPECT_EQ(stalls, 2);
        EXPECT_EQ(acquired, 1) << "events:" << seen;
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
        ADM_FacilityResetRegister(3, 3, facility);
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
        // The signal detection facility completes its part at once; the
        // voice facility (bit 2) registers every media channel as well and
        // completes its reset at once too.
        EXPECT_TRUE(vbtest::WaitFor([] { return (ADM_ResetPending(2) & ~(1u << 2)) == ((1u << 3) | 128u); }, 2000))
            << "the call switch is reset last";
        EXPECT_FALSE(reset_message(facility, &channel, &bit, 20)) << "one order per facility";

        reset_request(); // held back while the first runs
        EXPECT_FALSE(reset_message(facility, &channel, &bit, 50));

        // Then the call switch is ordered; it releases the channel's
        // connections and reports itself done.
        ADM_FacilityResetComplete(2, 1u << 3);
        EXPECT_TRUE(vbtest::WaitFor([] { return ADM_ResetPending(2) == 0; }, 2000));
        // The board's own media resource is reset now and reports it in a
        // period of its own (a second report, made up here, would end the
        // held reset too): CHANNEL_RESET_DONE to the requester from the
        // address it asked; then the held reset runs.
        Bytes b;
        bool done = false;
        for (int ms = 0; ms < 1000 && !done; ms += 10) {
            vbclock_manual_advance(10);
            done = take(&b, 20);
        }
        ASSERT_TRUE(done) << "the media resource's reset report";
        EXPECT_EQ(event_of(b), 8);
        EXPECT_EQ(b[3], host.facility);
        EXPECT_EQ(b[4], host.channel);
        EXPECT_EQ(b[8], ch2.channel);
        EXPECT_EQ(vbtest::TagCount(b, 28), 1); // BOOT_ROM_VER
        ASSERT_TRUE(reset_message(facility, &channel, &bit));
        EXPECT_EQ(bit, 1u << 3);
        // The admin arms the reset's timer after it has sent every order:
        // a request to its channel 1, answered after that, says it has.
        const PhAddr ch1 = {1, 1, 127, 127};
        uint8_t *marker = PH_AllocPacketAnon(0);
        PB_FormHeader(marker, 0, &ch1, &host);
        PB_AddCmd(marker, 10, 127);
        PB_FinishCmd(marker, 0);
        ASSERT_EQ(PH_PutPacket(marker), 0);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 126);

        // Nobody completes the second reset: 2000 ms later it ends.
        vbclock_manual_advance(1990);
        EXPECT_FALSE(take(&b, 50));
        vbclock_manual_advance(10);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 125);
        std::string text;
        EXPECT_TRUE(vbtest::TagValue(b, 124, nullptr, &text));
        EXPECT_EQ(text, "ADM_TIMER_RESET OCCURRED");
        // On channel 3 the test facility never completes: the call switch
        // is not ordered, and the reset ends by its time-out.
        const PhAddr ch3 = {1, 3, 127, 127};
        uint8_t *r3 = PH_AllocPacketAnon(0);
        PB_FormHeader(r3, 0, &ch3, &host);
        PB_AddCmd(r3, 10, 6);
        PB_FinishCmd(r3, 0);
        ASSERT_EQ(PH_PutPacket(r3), 0);
        EXPECT_TRUE(vbtest::WaitFor([] { return (ADM_ResetPending(3) & ~(1u << 2)) == ((1u << 3) | 128u); }, 2000));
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


// On a started board, with the board's own facilities: once every one of
// them has reset channel 2 the admin resets the channel's media resource,
// and the media resource's report of its reset brings CHANNEL_RESET_DONE,
// long before the reset's 2000 ms time-out (manual clock, 10 ms steps).
TEST(AdminChannelReset, TheMediaResourceIsResetAndItsReportEndsTheReset)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        start_board();
        const PhAddr host = {2, 2, 0x7E, 1};
        const PhAddr ch2 = {1, 2, 127, 127};
        uint8_t *p = PH_AllocPacketAnon(0);
        PB_FormHeader(p, 0, &ch2, &host);
        PB_AddCmd(p, 10, 6);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        int event = -1;
        for (int ms = 0; ms < 1000 && event < 0; ms += 10) {
            vbclock_manual_advance(10);
            Bytes b;
            if (take(&b, 20))
                event = event_of(b);
        }
        EXPECT_EQ(event, 8) << "CHANNEL_RESET_DONE (125 is the time-out's diagnostic text)";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}


// DATA commands mean nothing to the admin: a request after one is answered,
// and every packet goes back to the main pool after its last command.
TEST(AdminDispatch, DataCommandsArePassedOverAndEveryPacketFreed)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr host = {2, 2, 0x7E, 1};
        const int start = main_free();
        struct Case {
            const char *name;
            std::vector<std::pair<int, int>> cmds;
            bool answered;
        } cases[] = {
            {"[DATA][REQUEST GET_CAPABILITIES]", {{3, 1}, {10, 127}}, true},
            {"[DATA]", {{3, 1}}, false},
            {"[DATA][DATA]", {{3, 1}, {3, 2}}, false},
        };
        for (int round = 0; round < 20; round++)
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                put_cmds(host, c.cmds);
                Bytes b;
                if (c.answered) {
                    ASSERT_TRUE(take(&b));
                    EXPECT_EQ(event_of(b), 126);
                }
                EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == start; }, 2000))
                    << main_free() << " free, " << start << " at the start";
            }
        Bytes b;
        EXPECT_FALSE(take(&b, 100)) << "event " << event_of(b);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A packet whose length word is 5 is dropped whole; the packets queued
// behind it are answered without another wake of the admin task.
TEST(AdminDispatch, ABadHeaderDoesNotStallTheChannel)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr host = {2, 2, 0x7E, 1};
        const int start = main_free();
        OSS_Sleep(0);
        // The three packets queued at once, so that one wake covers them.
        uint8_t *bad = PH_AllocPacketAnon(0), *g1 = PH_AllocPacketAnon(0), *g2 = PH_AllocPacketAnon(0);
        ASSERT_TRUE(bad && g1 && g2);
        for (uint8_t *p : {bad, g1, g2}) {
            PB_FormHeader(p, 0, &kBoard, &host);
            PB_AddCmd(p, 10, 127);
            PB_FinishCmd(p, 0);
        }
        bad[0] = 5;
        bad[1] = 0;
        PH_Slot(bad)->prio = 0; // as received from the host
        for (uint8_t *p : {bad, g1, g2})
            ASSERT_EQ(PH_PutPacket(p), 0);
        Bytes b;
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(take(&b)) << "answer " << i;
            EXPECT_EQ(event_of(b), 126);
        }
        EXPECT_TRUE(vbtest::WaitFor([&] { return main_free() == start; }, 2000));
        // And the channel goes on.
        put(host, 10, 127);
        ASSERT_TRUE(take(&b));
        EXPECT_EQ(event_of(b), 126);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The driver's model credit report for `about`, from `from`.
void put_credit_report(PhAddr from, PhAddr about)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    const uint8_t item[] = {21, 10, 3, 6, 4, 0, about.facility, about.channel, about.module, about.machine,
                            6, 11, 2, 0x00, 0x50, 0x01, 0x00, 4, 12, 1, 0x00, 0x80};
    PB_FormHeader(p, 0x40, &kBoard, &from);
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
}

// Answers until one of `code`; the codes of those passed over in *others.
bool take_event(int code, Bytes *b, std::multiset<int> *others, int timeoutMs = 2000)
{
    for (int i = 0; i < 30; i++) {
        if (!take(b, timeoutMs))
            return false;
        if (event_of(*b) == code)
            return true;
        others->insert(event_of(*b));
    }
    return false;
}

// The router's requests asked by an ordinary line: each is dropped, the
// board is unchanged and the other lines keep their answers and the
// critical section; the router's own request of the same kind still works.
TEST(AdminRouterOnly, RequestsOfTheRouterFromAnOrdinaryLineHaveNoEffect)
{
    const PhAddr router = {1, 1, 1, 1}, a = {2, 2, 0x7E, 1}, other = {2, 3, 0x7E, 1};
    struct Row {
        const char *name;
        std::function<void()> body;
    } rows[] = {
        {"CONFIGURATION MODULE_ID 9",
         [&] {
             put(a, 10, 3, 6, 0, 9);
             put(other, 10, 127);
             Bytes b;
             std::multiset<int> seen;
             ASSERT_TRUE(take_event(126, &b, &seen));
             EXPECT_EQ(b[4], other.channel);
             EXPECT_EQ(seen.count(9), 0u);
             EXPECT_EQ(PH_DefaultAddr().module, 127);
             put(router, 10, 3, 6, 0, 5);
             ASSERT_TRUE(take_event(9, &b, &seen));
             EXPECT_EQ(PH_DefaultAddr().module, 5);
         }},
        {"DROP_TOVK_ADDR naming another line",
         [&] {
             Bytes b;
             std::multiset<int> seen;
             uint8_t *p = PH_AllocPacketAnon(0);
             PB_FormHeader(p, 0, &kBoard, &other);
             PB_AddCmd(p, 10, 11); // CRIT_SEC_ACQUIRE 1
             PB_AddTag(p, 39, 0, 0, 1);
             PB_AddTag(p, 40, 0x42, 0, 5000);
             PB_FinishCmd(p, 0);
             ASSERT_EQ(PH_PutPacket(p), 0);
             ASSERT_TRUE(take_event(15, &b, &seen));
             put(other, 10, 127); // its answer waits on its host queue
             ASSERT_TRUE(vbtest::WaitFor([&] { return PH_HostCredit(PH_AddrWord(other), nullptr) >= 0; }));
             p = PH_AllocPacketAnon(0);
             PB_FormHeader(p, 0, &kBoard, &a);
             PB_AddCmd(p, 10, 7);
             PB_AddTag(p, 4, 0, 4, reinterpret_cast<uintptr_t>(&other));
             PB_FinishCmd(p, 0);
             ASSERT_EQ(PH_PutPacket(p), 0);
             put(a, 10, 127);
             std::map<int, int> answers; // channel -> event
             for (int i = 0; i < 2 && take(&b); i++)
                 answers[b[4]] = event_of(b);
             EXPECT_EQ(answers[other.channel], 126) << "the other line's answer was dropped";
             EXPECT_EQ(answers[a.channel], 126);
             AdminView v;
             ADM_View(&v);
             EXPECT_EQ(v.critState, 2);
             EXPECT_EQ(v.critHolder, PH_AddrWord(other));
         }},
        {"START FLOW_CONTROL",
         [&] {
             put(a, 1, 3);
             put(a, 10, 127);
             Bytes b;
             std::multiset<int> seen;
             ASSERT_TRUE(take_event(126, &b, &seen));
             EXPECT_TRUE(seen.empty()) << *seen.begin();
             AdminView v;
             ADM_View(&v);
             EXPECT_EQ(v.flowActive, 0);
             put(router, 1, 3);
             ASSERT_TRUE(take_event(4, &b, &seen));
             // The admin task answers, then starts the reports.
             EXPECT_TRUE(vbtest::WaitFor([] {
                 AdminView w;
                 ADM_View(&w);
                 return w.flowActive == 1;
             }));
         }},
        {"FINISH FLOW_CONTROL",
         [&] {
             Bytes b;
             std::multiset<int> seen;
             put(router, 1, 3);
             ASSERT_TRUE(take_event(4, &b, &seen));
             put(a, 2, 3);
             put(a, 10, 127);
             seen.clear();
             ASSERT_TRUE(take_event(126, &b, &seen));
             EXPECT_EQ(seen.count(5), 0u);
             AdminView v;
             ADM_View(&v);
             EXPECT_EQ(v.flowActive, 1);
             put(router, 2, 3);
             ASSERT_TRUE(take_event(5, &b, &seen));
             EXPECT_TRUE(vbtest::WaitFor([] {
                 AdminView w;
                 ADM_View(&w);
                 return w.flowActive == 0;
             }));
         }},
        {"FLOW_CONTROL_STATUS",
         [&] {
             Bytes b;
             std::multiset<int> seen;
             put(other, 10, 127);
             ASSERT_TRUE(take_event(126, &b, &seen));
             uint32_t word = PH_AddrWord(other);
             ASSERT_EQ(PH_HostCredit(word, nullptr), INT32_MAX);
             put_credit_report(a, other);
             put(a, 10, 127);
             ASSERT_TRUE(take_event(126, &b, &seen));
             EXPECT_EQ(PH_HostCredit(word, nullptr), INT32_MAX) << "a line set another's credit";
             put_credit_report(router, other);
             EXPECT_TRUE(vbtest::WaitFor([&] { return PH_HostCredit(word, nullptr) == 0x8000; }));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto r = vbtest::RunInChild([&] {
            kBoard.module = 127;
            start_board();
            row.body();
            VirtBoardStop(nullptr);
        });
        EXPECT_EQ(r.code, 0) << r.err;
    }
}


// TRACE_CONFIG names a file the board reads on its admin task, and the
// DEBUG line of that file a log file the board empties. Nothing the
// router's request names may hold the admin task or empty a file that is not the board's
// own: after each request another line is answered within 1 s, and the
// victim keeps its bytes.
TEST(AdminTraceConfig, NamedFilesThatAreNotPlainTraceFilesAreRefused)
{
    char tmpl[] = "/tmp/vbtracecfgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    // The victim: a file the board must not empty, at the name a DEBUG
    // line naming "<dir>victim.log" gives module 5's log.
    const std::string victim = dir + "victim_m05.log", victimStem = dir + "victim";
    auto write_file = [](const std::string &path, const std::string &text, mode_t mode) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    // A configuration whose log file is `log`: the board writes
    // <stem>_m05<ext> for module 5.
    auto config_naming = [&](const std::string &name, const std::string &log) {
        write_file(dir + name, "DEBUG \"" + log + ".log\"\nDEBUG_OPTIONS 41 DEBUG ALL\n", 0644);
        return dir + name;
    };
    struct Row {
        const char *name;
        std::function<std::string()> make; // the file the request names
        bool root;                          // needs root to set up
    } rows[] = {
        {"a FIFO", [&] {
             std::string f = dir + "fifo.cfg";
             EXPECT_EQ(mkfifo(f.c_str(), 0600), 0);
             return f;
         }, false},
        {"/dev/zero", [] { return std::string("/dev/zero"); }, false},
        {"a log file that is a link to the victim", [&] {
             EXPECT_EQ(symlink(victim.c_str(), (dir + "linked_m05.log").c_str()), 0);
             return config_naming("link.cfg", dir + "linked");
         }, false},
        {"a log file of another owner", [&] {
             std::string log = dir + "theirs_m05.log";
             write_file(log, "precious\n", 0666);
             EXPECT_EQ(chown(log.c_str(), 65534, 65534), 0);
             return config_naming("theirs.cfg", dir + "theirs");
         }, true},
        {"a FIFO as the log file", [&] {
             EXPECT_EQ(mkfifo((dir + "pipe_m05.log").c_str(), 0600), 0);
             return config_naming("pipe.cfg", dir + "pipe");
         }, false},
        {"a configuration others may write", [&] {
             std::string f = config_naming("open.cfg", victimStem);
             EXPECT_EQ(chmod(f.c_str(), 0666), 0);
             return f;
         }, false},
        {"an oversized configuration", [&] {
             std::string text;
             while (text.size() <= 64 * 1024)
                 text += "# a comment line of the trace configuration, read and passed over\n";
             text += "DEBUG \"" + victimStem + ".log\"\nDEBUG_OPTIONS 41 DEBUG ALL\n";
             write_file(dir + "big.cfg", text, 0644);
             return dir + "big.cfg";
         }, false},
        {"a configuration of 2001 short lines", [&] {
             std::string text;
             for (int i = 0; i < 2001; i++)
                 text += "#\n";
             text += "DEBUG \"" + victimStem + ".log\"\nDEBUG_OPTIONS 41 DEBUG ALL\n";
             write_file(dir + "long.cfg", text, 0644);
             return dir + "long.cfg";
         }, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.root && geteuid() != 0) {
            fprintf(stderr, "skipped without root: %s\n", row.name);
            continue;
        }
        write_file(victim, "precious\n", 0644);
        std::string named = row.make();
        auto r = vbtest::RunInChild([&] {
            start_board();
            const PhAddr a = {1, 1, 1, 1}, other = {2, 3, 0x7E, 1}; // the router asks
            uint8_t *p = PH_AllocPacketAnon(0);
            ASSERT_NE(p, nullptr);
            PB_FormHeader(p, 0, &kBoard, &a);
            PB_AddCmd(p, 10, 19);
            PB_AddTag(p, 281, 0x10, int(named.size() + 1), reinterpret_cast<uintptr_t>(named.c_str()));
            PB_AddTag(p, 282, 0x10, int(dir.size() + 1), reinterpret_cast<uintptr_t>(dir.c_str()));
            PB_FinishCmd(p, 0);
            ASSERT_EQ(PH_PutPacket(p), 0);
            put(other, 10, 127);
            Bytes b;
            ASSERT_TRUE(take(&b, 1000)) << "the admin task did not answer within 1 s";
            EXPECT_EQ(event_of(b), 126);
            EXPECT_EQ(b[4], other.channel);
            VirtBoardStop(nullptr);
        }, 10000);
        EXPECT_EQ(r.code, 0) << r.err;
        std::ifstream in(victim);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, "precious\n");
        for (const char *log : {"theirs_m05.log"}) {
            struct stat st;
            if (stat((dir + log).c_str(), &st) == 0) {
                EXPECT_EQ(st.st_size, 9) << log << " was emptied";
            }
        }
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// A plain trace configuration of the board's user is still read, and its
// log file, an old one of the board's own, emptied and written.
TEST(AdminTraceConfig, APlainConfigurationIsReadAndItsOwnLogEmptied)
{
    char tmpl[] = "/tmp/vbtracecfgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    {
        std::ofstream cfg(dir + "pyrnvb.cfg");
        cfg << "DEBUG \"trace.log\"\nDEBUG_OPTIONS 41 DEBUG ALL\n";
        std::ofstream old(dir + "trace_m05.log");
        old << "an old run's lines\n";
    }
    chmod((dir + "pyrnvb.cfg").c_str(), 0644);
    auto r = vbtest::RunInChild([&] {
        start_board();
        const PhAddr a = {1, 1, 1, 1}; // the router asks
        std::string named = dir + "pyrnvb.cfg";
        uint8_t *p = PH_AllocPacketAnon(0);
        ASSERT_NE(p, nullptr);
        PB_FormHeader(p, 0, &kBoard, &a);
        PB_AddCmd(p, 10, 19);
        PB_AddTag(p, 281, 0x10, int(named.size() + 1), reinterpret_cast<uintptr_t>(named.c_str()));
        PB_AddTag(p, 282, 0x10, int(dir.size() + 1), reinterpret_cast<uintptr_t>(dir.c_str()));
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        // Once the file counts as read, its log is open: a media task's
        // first line (here the test's) is written.
        EXPECT_TRUE(vbtest::WaitFor([] { return qzxlog_Initialized() == 1; }, 2000));
        qzxlog_trace(0x40, 5, "a line %d", 7);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
    std::ifstream in(dir + "trace_m05.log");
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.find("an old run"), std::string::npos) << got;
    EXPECT_NE(got.find("RTPD_RX   [5,-1] DEBUG: a line 7"), std::string::npos) << got;
    struct stat st;
    ASSERT_EQ(stat((dir + "trace_m05.log").c_str(), &st), 0);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Which trace configuration the board reads, and so which files it
// writes, is for the router or the module's call control (its session at
// the module's call-control address {18, 1, module, machine}, which owns
// the module's configuration) to say: a line's TRACE_CONFIG is dropped (the
// board reads nothing and its old log keeps its lines), as is one from
// another module's call control or from another address on call control's
// channel; the router's or call control's opens the board's own log in its
// folder. A log file named outside that folder that the board did not
// create keeps its contents: the board's lines go after them.
TEST(AdminTraceConfig, OnlyTheRouterAndCallControlNameTheTraceFilesAndForeignLogsKeepTheirContents)
{
    char tmpl[] = "/tmp/vbtracecfgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    const PhAddr router = {1, 1, 1, 1}, line = {2, 2, 0x7E, 1}, other = {2, 3, 0x7E, 1};
    auto write_file = [](const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    };
    auto read_file = [](const std::string &path) {
        std::ifstream in(path);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(mkdir((dir + "elsewhere").c_str(), 0700), 0);
    write_file(dir + "own.cfg", "DEBUG \"trace.log\"\nDEBUG_OPTIONS 41 DEBUG ALL\n");
    write_file(dir + "foreign.cfg", "DEBUG \"" + dir + "elsewhere/kept.log\"\nDEBUG_OPTIONS 41 DEBUG ALL\n");
    const struct {
        const char *name;
        PhAddr from;
        const char *config;
        std::string log;   // the log file the configuration names, for module 5
        bool read;         // the board reads the configuration
        bool oldLinesKept; // the log's lines from before stay
    } rows[] = {
        {"a line's request", line, "own.cfg", dir + "trace_m05.log", false, true},
        {"another module's call control", PhAddr{18, 1, 5, kBoard.machine}, "own.cfg", dir + "trace_m05.log", false,
         true},
        {"another facility on call control's channel", PhAddr{20, 1, kBoard.module, kBoard.machine}, "own.cfg",
         dir + "trace_m05.log", false, true},
        {"call control's facility on another channel", PhAddr{18, 2, kBoard.module, kBoard.machine}, "own.cfg",
         dir + "trace_m05.log", false, true},
        {"call control's facility on another machine", PhAddr{18, 1, kBoard.module, 3}, "own.cfg",
         dir + "trace_m05.log", false, true},
        {"the router's request: the board's own log", router, "own.cfg", dir + "trace_m05.log", true, false},
        {"the module's call control: the board's own log", PhAddr{18, 1, kBoard.module, kBoard.machine}, "own.cfg",
         dir + "trace_m05.log", true, false},
        {"the module's call control: a log the board did not make", PhAddr{18, 1, kBoard.module, kBoard.machine},
         "foreign.cfg", dir + "elsewhere/kept_m05.log", true, true},
        {"the router's request: a log the board did not make", router, "foreign.cfg",
         dir + "elsewhere/kept_m05.log", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(row.log, "precious\n");
        auto r = vbtest::RunInChild([&] {
            start_board();
            const std::string named = dir + row.config;
            uint8_t *p = PH_AllocPacketAnon(0);
            ASSERT_NE(p, nullptr);
            PB_FormHeader(p, 0, &kBoard, &row.from);
            PB_AddCmd(p, 10, 19);
            PB_AddTag(p, 281, 0x10, int(named.size() + 1), reinterpret_cast<uintptr_t>(named.c_str()));
            PB_AddTag(p, 282, 0x10, int(dir.size() + 1), reinterpret_cast<uintptr_t>(dir.c_str()));
            PB_FinishCmd(p, 0);
            ASSERT_EQ(PH_PutPacket(p), 0);
            // The admin task took the request before it answers this one.
            put(other, 10, 127);
            Bytes b;
            ASSERT_TRUE(take(&b, 2000));
            EXPECT_EQ(event_of(b), 126);
            EXPECT_EQ(qzxlog_Initialized(), row.read ? 1 : 0);
            qzxlog_trace(0x40, 5, "a line %d", 7);
            VirtBoardStop(nullptr);
        }, 10000);
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string got = read_file(row.log);
        EXPECT_EQ(got.rfind("precious\n", 0) == 0, row.oldLinesKept) << got;
        EXPECT_EQ(got.find("DEBUG: a line 7") != std::string::npos, row.read) << got;
    }
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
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
