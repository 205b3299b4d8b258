// The formatter task on its own thread, started by the start's second
// stage: the fax facility's thread (the test) queues commands and pages,
// the task wakes on its event, dispatches, runs the chain and reports.
// Every wait is bounded.
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "faxfac.h"
#include "ff_channel.h"
#include "ff_harness.h"

using namespace fftest;

namespace {

// Guards g_out and g_outBits, which recOutput fills on the task's thread and the test reads at the
// end.
std::mutex g_lock;
std::vector<uint8_t> g_out;
uint32_t g_outBits = 0;
// Atomic because the test's loop polls it without taking g_lock.
std::atomic<int> g_finals{0};
std::vector<std::vector<uint8_t>> g_outBufs(8, std::vector<uint8_t>(2048));

void recInput(int, intptr_t, int) {}
void recOutput(int, uint8_t *owner, uint32_t, uint32_t bits, uint8_t final, int16_t, uint16_t, uint16_t,
               const uint16_t *, uint16_t)
{
    std::lock_guard<std::mutex> l(g_lock);
    // The owner is no address here but the index that FF_ReceiveData was given, cast to a pointer,
    // so buffer 0 arrives as null.
    const std::vector<uint8_t> &b = g_outBufs[size_t(intptr_t(owner))];
    // Rounds up to whole bytes, so 13 bits copy 2 bytes. The joined stream is gapless only if each
    // buffer before the last holds a multiple of 8 bits.
    g_out.insert(g_out.end(), b.begin(), b.begin() + long((bits + 7) / 8));
    g_outBits += bits;
    // Counted after the bytes are appended, so a test that sees a nonzero count finds the page's
    // output already in g_out.
    if (final)
        g_finals++;
}

TEST(FFTask, TheTaskTakesCommandsAndPagesFromTheFacilitysThread)
{
    ASSERT_EQ(OSS_InitQueues(8), 0);
    OSS_QueueId q = 0;
    ASSERT_EQ(OSS_CreateQueue("ffrep", 64, ZQ_MSG_SIZE, 0, &q), 0);
    ASSERT_EQ(FFShellInit(4, q), 0);
    faxFormat_SetChannels(4);
    ASSERT_EQ(faxFormat_InitFinish(), 0);
    // Both callbacks are in place before OSS_StartTasks, since the task's thread calls them.
    g_ffFacility.releaseInput = recInput;
    g_ffFacility.releaseOutput = recOutput;
    ASSERT_EQ(OSS_StartTasks(), 0);

    const int fax = 2;
    ASSERT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
    ASSERT_EQ(FF_HeaderCmd(fax, 0, 0, nullptr, 0, 0), 1);
    uint8_t m[ZQ_MSG_SIZE];
    int len = 0;
    ASSERT_EQ(OSS_RecMessage(q, m, sizeof m, &len, 5000), 0) << "the header's report";
    uint16_t w[3];
    memcpy(w, m, sizeof w);
    EXPECT_EQ(w[0], ZQ_SRC_FORMATTER);
    EXPECT_EQ(w[1], fax);
    EXPECT_EQ(w[2], 4);

    // A page: MH in, MMR out, transmitted.
    Page src = makePage(Pattern::Text, 1728, 80, 5);
    EncodeResult mh = encodePage(src, EncodeOptions());
    ASSERT_EQ(FF_PageCmd(fax, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 2, 0, 1, 0, 0, 0), 1);
    ASSERT_EQ(FF_GoCmd(fax, 1, 0, 1, 0), 1);
    // All eight buffers are handed over once and never again, so the coded page must fit in 8 *
    // 2048 = 16384 bytes. Sizes are passed in bits.
    for (size_t i = 0; i < g_outBufs.size(); i++)
        ASSERT_EQ(FF_ReceiveData(fax, g_outBufs[i].data(), 2048 * 8, 0, intptr_t(i), 0), 1);
    size_t at = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool eos = false;
    while (g_finals.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        // Sends only while the queue has room. 1500 bytes would go as 700, 700 and 100, and the
        // end of stream follows once, after the last piece.
        if (at < mh.data.size() && !FF_CheckQFull(fax, 1)) {
            size_t n = std::min<size_t>(700, mh.data.size() - at);
            ASSERT_EQ(FF_SendData(fax, mh.data.data() + at, uint32_t(n * 8), 0, 0, 0), 1);
            at += n;
        } else if (at == mh.data.size() && !eos && !FF_CheckQFull(fax, 1)) {
            ASSERT_EQ(FF_EOSCmd(fax), 1);
            eos = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(g_finals.load(), 1) << "the page's last buffer within 20 s";
    std::lock_guard<std::mutex> l(g_lock);
    DecodeOptions d;
    d.coding = FF_CODING_MMR;
    // The exact bit count tells the decoder where the data ends inside the last byte.
    DecodeResult r = decodePage(g_out, 1728, d, g_outBits);
    EXPECT_EQ(r.badLines, 0u);
    EXPECT_TRUE(linesRows(r.lines, 1728) == src.rows) << r.lines.size();
}

} // namespace
