// The admin facility on a running board, in a forked child: host packets go
// in through PH_PutPacket and its answers are taken from the host round
// robin, as the host send task would.
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "admin.h"
#include "pkt.h"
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

int g_fipsOn = 0;
const FipsOps kFakeOn = {[] { return 1; }, [] { return 1; }, [] { return 1; }};

void start_board()
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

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

} // namespace
