// A digit reported by the DSP and a tone segment's end take nothing from
// the heap once the facilities run: every allocation of the process, C and
// C++ (alloc_count.h), is counted while tone detection reports digits and tone generation plays a
// pattern on the 30 channels of a board's default, in a forked child. The facilities' stages are
// built without starting their tasks; the messages are handled as the
// tasks handle them.
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "fwutil.h"
#include "gni.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "sdt.h"
#include "timer_svc.h"
#include "tonegen.h"
#include "udp.h"
#include "vb_start.h"
#include "vbtest_support.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
void count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1);
}
} // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t)
{
    count();
}

namespace {

int m_reset(void *, int, int) { return 0; }
int m_request(void *, void *) { return 0; }
int m_data(void *, int, GniDataBuffer *) { return 0; }
int m_config(void *, int code, void *) { return code == 15 ? 257 : 0; }
int m_ctrl(void *, int, void *) { return 0; }
const GniInterface kMedia = {m_reset, m_request, m_request, m_data, m_data, m_config, m_ctrl, m_ctrl};

const PhAddr kHost = {2, 11, 0x7E, 1};
constexpr int kChannels = 30;

void drain()
{
    while (uint8_t *p = PH_FetchHostPacket())
        PH_Delivered(p);
}

void command(int facility, int ch, int verb, int spec, void (*tags)(uint8_t *))
{
    uint8_t *p = PH_AllocPacketAnon(0);
    ASSERT_NE(p, nullptr);
    PhAddr d = {uint8_t(facility), uint8_t(ch), 127, 127};
    PB_FormHeader(p, 0, &d, &kHost);
    PB_AddCmd(p, verb, spec);
    tags(p);
    PB_FinishCmd(p, 0);
    if (facility == SDT_FACILITY)
        SDT_DispatchPacket(p);
    else
        TGN_DispatchPacket(p);
    PH_FreePacket(p);
}

ZQ_MSG dsp_event(int ch, int code, uint16_t word)
{
    ZQ_MSG m;
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_DSP_EVENT;
    uint16_t w[4] = {uint16_t(ch), uint16_t(code), 1, word};
    memcpy(m.body, w, sizeof w);
    return m;
}

TEST(SignalsNoAllocation, DigitsAndSegmentsOnEveryChannel)
{
    auto r = vbtest::RunInChild([] {
        ASSERT_EQ(ODS_Init(100), 0);
        ASSERT_EQ(OSS_init(), 0);
        ASSERT_EQ(OSS_InitQueues(42), 0);
        initializeMemoryManager();
        LIST_Init();
        ASSERT_EQ(PH_InitStart(), 0);
        ASSERT_EQ(PH_InitFinish(), 0);
        TimerTask_InitStart();
        TimerTask_InitFinish();
        ASSERT_EQ(SDT_InitStart(), 0);
        ASSERT_EQ(SDT_InitFinish(), 0);
        ASSERT_EQ(tgn_InitStart(), 0);
        ASSERT_EQ(tgn_InitFinish(), 0);
        PH_DivideThePie();
        preT38ResourceStartUp();
        GNI_SetInterface(0, &kMedia);
        ASSERT_GE(VB_ActiveChannels(), kChannels);
        for (int ch = 2; ch < 2 + kChannels; ch++) {
            GNI_SetConnType(ch, CONN_TYPE_DSP);
            command(SDT_FACILITY, ch, 1, 4, [](uint8_t *p) { PB_AddTag(p, 7, 0, 0, 12); });
            ZQ_MSG started = dsp_event(ch, 15, 0);
            SDF_HandleMessage(&started);
            ASSERT_EQ(TD_ChannelState(ch), 4);
            // Two groups repeated until FINISH (COUNT 0).
            command(TGN_FACILITY, ch, 1, 4, [](uint8_t *p) {
                for (int f : {697, 1209}) {
                    PB_AddTag(p, 6, 3, 0, 0);
                    PB_AddTag(p, 7, 3, 0, 0);
                    PB_AddTag(p, 8, 0x51, 0, uint32_t(f));
                    PB_FinishList(p);
                    PB_AddTag(p, 2, 0x42, 0, 50);
                    PB_FinishList(p);
                }
                PB_AddTag(p, 10, 2, 0, 0);
            });
            ASSERT_EQ(TGN_Channel(ch)->state, uint32_t(TGN_PATTERN));
        }
        drain();
        auto round = [](int ch) {
            ZQ_MSG digit = dsp_event(ch, 13, 5), end = dsp_event(ch, 14, 0), segment = dsp_event(ch, 12, 0);
            SDF_HandleMessage(&digit);
            SDF_HandleMessage(&end);
            TGN_HandleMessage(&segment);
            drain();
        };
        for (int ch = 2; ch < 2 + kChannels; ch++)
            round(ch); // every host queue made
        g_counting = true;
        for (int i = 0; i < 10 * kChannels; i++)
            round(2 + i % kChannels);
        g_counting = false;
        EXPECT_EQ(g_allocs.load(), 0);
        EXPECT_EQ(TGN_Channel(2)->state, uint32_t(TGN_PATTERN));
        EXPECT_EQ(TD_ChannelState(2), 4);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
