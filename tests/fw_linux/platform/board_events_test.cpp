// Board-event notification and the admin queue's internal reports, on a
// started board in a forked child, with a fake RTP resource on channel 3:
// BOARD_NOTIFY registrations, the ninth address, board state and RTCP
// report events, the RTCP_REPORT request, media debug values and long
// debug texts.
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "admin.h"
#include "media_svc.h"
#include "oss.h"
#include "pkt.h"
#include "qzxlog.h"
#include "vbline.h"
#include "vbtest_support.h"

using vbtest::Bytes;

// The fake RTP resource: channel 3 has one; it accepts every event switch
// and records what it was handed.
namespace {
int g_resource;
struct RtpCall {
    int request;
    uint32_t word0;
    std::string report;
    uint32_t last;
};
std::vector<RtpCall> g_rtpCalls;
} // namespace

extern "C" RtpResource *RTP_GetRes(int channel)
{
    return channel == 3 ? reinterpret_cast<RtpResource *>(&g_resource) : nullptr;
}
extern "C" int RTPr_Ioctl(void *, uint32_t code, void *data)
{
    const int request = int(code);
    RtpCall c{request, 0, "", 0};
    memcpy(&c.word0, data, 4);
    if (request == 0x10013 || request == 0x10014) {
        struct Report {
            uint32_t length, last;
            const uint8_t *bytes;
        };
        struct Data {
            uint32_t two;
            Report *report;
        } d;
        memcpy(&d, data, sizeof d);
        c.report.assign(reinterpret_cast<const char *>(d.report->bytes), d.report->length);
        c.last = d.report->last;
    }
    g_rtpCalls.push_back(c);
    return 0;
}

namespace {

const PhAddr kAdmin1 = {1, 1, 127, 127};

struct T {
    int id, type;
    uint32_t value;
};

void put(PhAddr from, int verb, int spec, const std::vector<T> &tags = {}, PhAddr to = kAdmin1)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    PB_FormHeader(p, 0, &to, &from);
    PB_AddCmd(p, verb, spec);
    for (const T &t : tags)
        PB_AddTag(p, t.id, t.type, 0, t.value);
    PB_FinishCmd(p, 0);
    ASSERT_EQ(PH_PutPacket(p), 0);
}

// Every packet for the host until none comes for `quietMs`.
std::vector<Bytes> drain(int quietMs = 60)
{
    std::vector<Bytes> out;
    for (;;) {
        uint8_t *got = nullptr;
        if (!vbtest::WaitFor([&] { return (got = PH_FetchHostPacket()) != nullptr; }, quietMs))
            return out;
        out.emplace_back(got, got + PB_Length(got));
        PH_Delivered(got);
    }
}

PhAddr dest_of(const Bytes &b) { return PhAddr{b[3], b[4], b[5], b[6]}; }
bool same(PhAddr a, PhAddr b) { return PH_AddrWord(a) == PH_AddrWord(b); }

std::vector<Bytes> to(const std::vector<Bytes> &all, PhAddr a, int event = -1)
{
    std::vector<Bytes> out;
    for (const Bytes &b : all)
        if (same(dest_of(b), a) && (event < 0 || vbtest::EventOf(b) == event))
            out.push_back(b);
    return out;
}

void start_board()
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

uint32_t tag(const Bytes &b, int id)
{
    uint32_t v = 0xFFFFFFFF;
    vbtest::TagValue(b, uint32_t(id), &v);
    return v;
}

TEST(BoardNotify, BoardStateRegistrationEventsFinishAndTheAddressDrop)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr a = {2, 2, 0x7E, 1}, other = {2, 3, 0x7E, 1};
        put(a, 1, 5, {{46, 0, 5}}); // START BOARD_NOTIFY, type 5
        std::vector<Bytes> got = drain();
        ASSERT_EQ(to(got, a, 20).size(), 1u); // BOARD_NOTIFY_STARTED
        std::vector<Bytes> ev = to(got, a, 16);
        ASSERT_EQ(ev.size(), 1u); // the current state at once
        EXPECT_EQ(tag(ev[0], 46), 5u);
        EXPECT_EQ(tag(ev[0], 45), 0u);
        EXPECT_EQ(BEN_NotifyEnabled(5), 1);

        put(other, 4, 0, {{45, 0, 3}}); // SET BOARD_STATE 3 by another session
        got = drain();
        ev = to(got, a, 16);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(tag(ev[0], 45), 3u);
        EXPECT_EQ(to(got, other).size(), 0u);

        // The driver forgets the address: so does the board.
        uint32_t aw = PH_AddrWord(a);
        uint8_t *p = PH_AllocPacketAnon(0);
        PhAddr drv = {1, 1, 1, 1};
        PB_FormHeader(p, 0, &kAdmin1, &drv);
        PB_AddCmd(p, 10, 7);
        PB_AddTag(p, 4, 0, 4, reinterpret_cast<uintptr_t>(&aw));
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        EXPECT_TRUE(vbtest::WaitFor([] { return BEN_NotifyEnabled(5) == 0; }));
        put(other, 4, 0, {{45, 0, 4}});
        EXPECT_EQ(to(drain(), a).size(), 0u);

        // Register again, then FINISH: FINISHED, and no more events.
        put(a, 1, 5, {{46, 0, 5}});
        drain();
        put(a, 2, 5, {{46, 0, 5}});
        got = drain();
        EXPECT_EQ(to(got, a, 21).size(), 1u);
        EXPECT_EQ(BEN_NotifyEnabled(5), 0);
        put(other, 4, 0, {{45, 0, 1}});
        EXPECT_EQ(to(drain(), a).size(), 0u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A copy that finds no data packet: the address loses its registrations
// and hears ERROR_REPORT 6; nobody is served after it this time.
TEST(BoardNotify, AnAddressWithoutADataPacketLosesItsRegistrations)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr a = {2, 2, 0x7E, 1}, other = {2, 3, 0x7E, 1};
        put(a, 1, 5, {{46, 0, 5}});
        drain();
        ASSERT_EQ(BEN_NotifyEnabled(5), 1);
        // Channel 1's credit down to the data reserve: commands still go,
        // data packets no longer.
        std::vector<uint8_t *> held;
        const PhAddr sink = {2, 9, 0x7E, 1};
        while (uint8_t *p = PH_AllocDataPacket(1, 0, &sink, &sink))
            held.push_back(p);
        ASSERT_FALSE(held.empty());
        put(other, 4, 0, {{45, 0, 2}}); // SET BOARD_STATE 2
        std::vector<Bytes> got = drain();
        std::vector<Bytes> err = to(got, a, 127);
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(tag(err[0], 127), 6u);
        EXPECT_EQ(to(got, a, 16).size(), 0u);
        EXPECT_EQ(BEN_NotifyEnabled(5), 0);
        for (uint8_t *p : held)
            PH_FreePacket(p);
        put(other, 4, 0, {{45, 0, 3}});
        EXPECT_EQ(to(drain(), a).size(), 0u) << "the registration came back";
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(BoardNotify, ANinthAddressIsRefused)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        for (int i = 0; i < 8; i++)
            put(PhAddr{2, uint8_t(10 + i), 0x7E, 1}, 1, 5, {{46, 0, 4}}); // temperature
        std::vector<Bytes> got = drain();
        // Each registration sends the temperature alarm to every address
        // registered so far: 8 + 7 + ... + 1.
        EXPECT_EQ(BEN_NotifyEnabled(4), 8);
        int alarms = 0;
        for (const Bytes &b : got)
            if (vbtest::EventOf(b) == 16) {
                alarms++;
                EXPECT_EQ(int16_t(tag(b, 43)), -273);
                EXPECT_EQ(tag(b, 52), 0u);
            }
        EXPECT_EQ(alarms, 36);
        const PhAddr ninth = {2, 30, 0x7E, 1};
        put(ninth, 1, 5, {{46, 0, 4}});
        got = drain();
        std::vector<Bytes> err = to(got, ninth, 127);
        ASSERT_EQ(err.size(), 1u);
        EXPECT_EQ(tag(err[0], 127), 0x103u);
        std::string text;
        EXPECT_TRUE(vbtest::TagValue(err[0], 126, nullptr, &text));
        EXPECT_EQ(text, "Exceed Max # of App.");
        EXPECT_EQ(to(got, ninth, 16).size(), 0u);
        EXPECT_EQ(BEN_NotifyEnabled(4), 8);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Counted on the admin task, read by the test.
std::atomic<int> g_released{0};
void release(void *ctx) { g_released += *static_cast<int *>(ctx); }

// RTCP events of channel 3: the registration goes through the channel's RTP
// resource; an entry of 1828 bytes goes out as two parts of 914 bytes, the
// first with CONTINUATION, the second with CONTINUED; a jitter event
// carries its depth; kinds 14 to 17 and 21 are dropped.
TEST(BoardNotify, RtcpReportDataInPartsAndJitterEvents)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr a = {2, 2, 0x7E, 1};
        put(a, 1, 5, {{46, 0, 13}, {79, 1, 3}}); // type 13 on unit 3
        put(a, 1, 5, {{46, 0, 11}, {79, 1, 3}}); // type 11 on unit 3
        put(a, 1, 5, {{46, 0, 14}, {79, 1, 2}}); // unit 2 has no resource
        drain();
        ASSERT_EQ(BEN_NotifyEnabled(13), 1);
        ASSERT_EQ(BEN_NotifyEnabled(11), 1);
        EXPECT_EQ(BEN_NotifyEnabled(14), 0);
        ASSERT_GE(g_rtpCalls.size(), 2u);
        EXPECT_EQ(g_rtpCalls[0].request, 13);
        EXPECT_EQ(g_rtpCalls[0].word0, 1u); // enable

        std::vector<uint8_t> report(1828);
        for (size_t i = 0; i < report.size(); i++)
            report[i] = uint8_t(i);
        BenRtcpEntry entries[2] = {{report.data(), uint16_t(report.size()), 13}, {report.data(), 0, 13}};
        int ctx = 7;
        BenRtcpMessage m = {ZQ_SRC_BOARD_EVENT, 13, 3, 0, release, &ctx, 2, entries};
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), &m, sizeof m, 0), 0);
        std::vector<Bytes> got = drain();
        std::vector<Bytes> parts = to(got, a, 16);
        ASSERT_EQ(parts.size(), 2u);
        std::string first, second;
        EXPECT_TRUE(vbtest::TagValue(parts[0], 205, nullptr, &first));
        EXPECT_TRUE(vbtest::TagValue(parts[1], 205, nullptr, &second));
        EXPECT_EQ(first.size(), 914u);
        EXPECT_EQ(second.size(), 914u);
        EXPECT_EQ(first + second, std::string(report.begin(), report.end()));
        EXPECT_EQ(tag(parts[0], 117), 1u);
        EXPECT_EQ(tag(parts[0], 116), 0xFFFFFFFFu); // no CONTINUED
        EXPECT_EQ(tag(parts[1], 116), 1u);
        EXPECT_EQ(tag(parts[1], 117), 0xFFFFFFFFu); // no CONTINUATION
        EXPECT_EQ(tag(parts[1], 79), 3u);
        EXPECT_EQ(g_released.load(), 7);

        uint8_t jitter[14] = {ZQ_SRC_BOARD_EVENT, 0, 11, 0, 0, 0, 3, 0, 0, 0, 40, 0, 0, 0};
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), jitter, sizeof jitter, 0), 0);
        uint8_t dropped[14] = {ZQ_SRC_BOARD_EVENT, 0, 15, 0, 0, 0, 3, 0, 0, 0, 40, 0, 0, 0};
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), dropped, sizeof dropped, 0), 0);
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(tag(got[0], 46), 11u);
        EXPECT_EQ(tag(got[0], 80), 40u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// RTCP_REPORT: a sender report (type 255) reaches the unit's RTP resource
// with its data and the last-part flag; type 7 reaches nothing; both are
// answered RTCP_REPORT_REQUESTED.
TEST(BoardNotify, RtcpReportRequestReachesTheResourceByType)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr a = {2, 2, 0x7E, 1};
        // The report goes to the RTP resource of the record's unit, which
        // the last BOARD_NOTIFY named (type 0 registers nothing).
        put(a, 1, 5, {{46, 0, 0}, {79, 1, 3}});
        drain();
        for (uint8_t type : {uint8_t(255), uint8_t(7)}) {
            g_rtpCalls.clear();
            uint8_t *p = PH_AllocPacketAnon(0);
            PB_FormHeader(p, 0, &kAdmin1, &a);
            PB_AddCmd(p, 10, 18);
            PB_AddTag(p, 117, 2, 0, 1);     // CONTINUATION: not the last part
            PB_AddTag(p, 276, 3, 0, 0);     // RTCP_REPORT list
            PB_AddTag(p, 277, 0, 0, type);  // RTCP_REPORT_TYPE
            PB_AddTag(p, 205, 0, 5, reinterpret_cast<uintptr_t>("abcde"));
            PB_FinishCmd(p, 0);
            ASSERT_EQ(PH_PutPacket(p), 0);
            // The answer may take longer than one drain's quiet time on a
            // loaded machine: drain until it came.
            std::vector<Bytes> got;
            ASSERT_TRUE(vbtest::WaitFor([&] {
                const std::vector<Bytes> more = drain();
                got.insert(got.end(), more.begin(), more.end());
                return !to(got, a, 27).empty();
            }, 20000)) << int(type);
            ASSERT_EQ(to(got, a, 27).size(), 1u) << int(type);
            if (type == 255) {
                ASSERT_EQ(g_rtpCalls.size(), 1u);
                EXPECT_EQ(g_rtpCalls[0].request, 0x10013);
                EXPECT_EQ(g_rtpCalls[0].word0, 2u);
                EXPECT_EQ(g_rtpCalls[0].report, "abcde");
                EXPECT_EQ(g_rtpCalls[0].last, 0u);
            } else {
                EXPECT_TRUE(g_rtpCalls.empty());
            }
        }
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

int g_parts = 0;
int producer(void *, int room, char *out)
{
    const char *texts[] = {"first", "second"};
    snprintf(out, size_t(room), "%s", texts[g_parts]);
    return ++g_parts < 2 ? 1 : 0;
}
int failing(void *, int room, char *out)
{
    snprintf(out, size_t(room), "half ");
    return -4;
}

// Debug values of the media processor (label "2": nine signed decimals)
// and long debug texts in numbered parts, each a diagnostic for the host.
TEST(AdminReports, DspDebugValuesAndLongDebugTexts)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // Label "2" (0x3200: '2', then the zero byte), values -1, 2, 3.
        uint8_t m[20] = {ZQ_SRC_DSP_EVENT, 0, 2, 0, 3, 0};
        const uint16_t words[4] = {0x3200, 0xFFFF, 2, 3};
        memcpy(m + 12, words, sizeof words);
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), m, sizeof m, 0), 0);
        std::vector<Bytes> got = drain();
        ASSERT_EQ(got.size(), 1u);
        std::string text;
        EXPECT_TRUE(vbtest::TagValue(got[0], 124, nullptr, &text));
        EXPECT_EQ(text, "\nDSP 2: -1 2 3 0 0 0 0 0 0");
        // Any other label: the label alone.
        const uint16_t label[3] = {0x4142, 0x4300, 7};
        memcpy(m + 12, label, sizeof label);
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), m, 18, 0), 0);
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(vbtest::TagValue(got[0], 124, nullptr, &text));
        EXPECT_EQ(text, "\nDSP: ABC");

        int ctx = 1;
        ZqLongDebugText d = {ZQ_SRC_DEBUG_TEXT2, 7, release, producer, &ctx};
        g_released = 0;
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), &d, sizeof d, 0), 0);
        got = drain();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0][3], 18); // to facility 18
        EXPECT_TRUE(vbtest::TagValue(got[0], 124, nullptr, &text));
        EXPECT_EQ(text, "RTP string part 0: first");
        EXPECT_TRUE(vbtest::TagValue(got[1], 124, nullptr, &text));
        EXPECT_EQ(text, "RTP string part 1: second");
        EXPECT_EQ(g_released.load(), 1);
        ZqLongDebugText f = {ZQ_SRC_DEBUG_TEXT2, 5, release, failing, &ctx};
        ASSERT_EQ(OSS_SendMessage(ADM_Queue(), &f, sizeof f, 0), 0);
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(vbtest::TagValue(got[0], 124, nullptr, &text));
        EXPECT_EQ(text, "UDP string part 0: half user() -4");
        EXPECT_EQ(g_released.load(), 2);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The debug sink's default target: a diagnostic for facility 18 of the
// board's module; SET DEBUG_TARGET moves the sink to the error stream.
TEST(AdminReports, DebugOutputAsDiagnosticAndTheDebugTargetTag)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        const PhAddr host = {2, 2, 0x7E, 1}, router = {1, 1, 1, 1};
        put(router, 10, 3, {{6, 0, 5}, {7, 0, 1}}); // CONFIGURATION: module 5, machine 1
        drain();
        Util_DebugTargetSet(0);
        Util_DebugOutput("udp port %d\n", 5004);
        std::vector<Bytes> got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(vbtest::EventOf(got[0]), 125);
        EXPECT_TRUE(same(dest_of(got[0]), PhAddr{18, 1, 5, 1}));
        std::string text;
        EXPECT_TRUE(vbtest::TagValue(got[0], 124, nullptr, &text));
        EXPECT_EQ(text, "udp port 5004");

        put(host, 4, 0, {{278, 2, 1}}, PhAddr{1, 1, 5, 1}); // SET DEBUG_TARGET 1
        drain();
        EXPECT_EQ(Util_DebugTarget(), 1u);
        std::string err = vbtest::CaptureStderr([] { Util_DebugOutput("udp port %d", 5006); });
        EXPECT_EQ(err, "udp port 5006\n");
        EXPECT_TRUE(drain(30).empty());
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
