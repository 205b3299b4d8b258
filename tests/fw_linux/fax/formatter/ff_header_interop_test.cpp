// A whole transmitted page through the formatter task, checked by coders
// nobody here wrote: libtiff codes the source page as MH, the formatter
// inserts a dated header with the page number above it and codes the page
// as MMR, and fax2tiff and spandsp's T.4 receiver both read the page back
// as the header's text above the source's pixels. Every wait is bounded.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "faxfac.h"
#include "ff_channel.h"
#include "ff_harness.h"
#include "ff_text.h"
#include "ff_tiff_io.h"
#include "peer_required.h"
#include "vbclock.h"

extern "C" {
#include <spandsp.h>
}

using namespace fftest;

namespace {

// Saturday 7 March 2026, 09:05:04 UTC on the board's wall clock.
VbClockOps g_clock;
int fixedWall(VbClockKind kind, struct timespec *ts)
{
    if (kind != VB_CLOCK_WALL)
        return clock_gettime(CLOCK_MONOTONIC, ts) == 0 ? 0 : -1;
    ts->tv_sec = 1772874304;
    ts->tv_nsec = 0;
    return 0;
}

std::mutex g_lock;
std::vector<uint8_t> g_out;
uint32_t g_outBits = 0;
std::atomic<int> g_finals{0};
std::vector<std::vector<uint8_t>> g_outBufs(8, std::vector<uint8_t>(2048));
std::vector<intptr_t> g_returned; // output buffers handed back, to give again

void recInput(int, intptr_t, int) {}
void recOutput(int, uint8_t *owner, uint32_t, uint32_t bits, uint8_t final, int16_t, uint16_t, uint16_t,
               const uint16_t *, uint16_t)
{
    std::lock_guard<std::mutex> l(g_lock);
    const std::vector<uint8_t> &b = g_outBufs[size_t(intptr_t(owner))];
    g_out.insert(g_out.end(), b.begin(), b.begin() + long((bits + 7) / 8));
    g_outBits += bits;
    g_returned.push_back(intptr_t(owner));
    if (final)
        g_finals++;
}

// The rows of one text line of the built-in font at 200 x 200 dpi (each
// font row twice), straight from the font's download table.
std::vector<std::vector<uint8_t>> textRows(const std::string &text, int width)
{
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t r = 0; r < 14; r++) {
        std::vector<uint8_t> row(size_t(width), 0);
        for (size_t c = 0; c < text.size(); c++)
            for (uint32_t x = 0; x < 20; x++) {
                uint8_t byte = kFFBuiltinFont[5 + (r * 3 + x / 8) * 256 + uint8_t(text[c])];
                row[c * 20 + x] = (byte >> (7 - x % 8)) & 1;
            }
        rows.push_back(row);
        rows.push_back(row);
    }
    return rows;
}

TEST(FFHeaderInterop, LibtiffMhPageWithAnInsertedHeaderOutAsMmr)
{
    std::string fax2tiff = pyrn_test::FindProgram("fax2tiff");
    PYRN_REQUIRE_PEER(!fax2tiff.empty(), "fax2tiff", pyrn_test::PackageOfProgram("fax2tiff"));
    TempDir dir;

    // The source: libtiff's MH coding of a text page, 1728 x 400 at fine.
    Page src = makePage(Pattern::Text, 1728, 400, 11);
    ASSERT_TRUE(writeTiff(dir.file("src.tif"), src, COMPRESSION_CCITTFAX3, 0, false, 1));
    std::vector<uint8_t> mh = readRawStrip(dir.file("src.tif"));
    ASSERT_FALSE(mh.empty());

    g_clock = *vbclock_ops();
    g_clock.gettime = fixedWall;
    vbclock_install(&g_clock);
    ASSERT_EQ(OSS_InitQueues(8), 0);
    OSS_QueueId q = 0;
    ASSERT_EQ(OSS_CreateQueue("ffrep", 64, ZQ_MSG_SIZE, 0, &q), 0);
    ASSERT_EQ(FFShellInit(4, q), 0);
    faxFormat_SetChannels(4);
    ASSERT_EQ(faxFormat_InitFinish(), 0);
    g_ffFacility.releaseInput = recInput;
    g_ffFacility.releaseOutput = recOutput;
    ASSERT_EQ(OSS_StartTasks(), 0);

    const int fax = 2;
    ASSERT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
    static const char kHeader[] = "%d %b %Y page %P";
    ASSERT_EQ(FF_HeaderCmd(fax, 0, 3, kHeader, uint32_t(strlen(kHeader)), 0), 1);
    uint8_t m[ZQ_MSG_SIZE];
    int len = 0;
    ASSERT_EQ(OSS_RecMessage(q, m, sizeof m, &len, 5000), 0) << "the header's report";
    // MH in at fine, MMR out with the bits in line order (least significant
    // first), as the modem sends them.
    ASSERT_EQ(FF_PageCmd(fax, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 2, 0, 1, 0, 1, 0), 1);
    ASSERT_EQ(FF_GoCmd(fax, 1, 0, 3, 0), 1);
    for (size_t i = 0; i < g_outBufs.size(); i++)
        ASSERT_EQ(FF_ReceiveData(fax, g_outBufs[i].data(), 2048 * 8, 0, intptr_t(i), 0), 1);
    size_t at = 0;
    bool eos = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_finals.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        if (at < mh.size() && !FF_CheckQFull(fax, 1)) {
            size_t n = std::min<size_t>(512, mh.size() - at);
            ASSERT_EQ(FF_SendData(fax, mh.data() + at, uint32_t(n * 8), 0, 0, 0), 1);
            at += n;
        } else if (at == mh.size() && !eos && !FF_CheckQFull(fax, 1)) {
            ASSERT_EQ(FF_EOSCmd(fax), 1);
            eos = true;
        } else if (std::lock_guard<std::mutex> l(g_lock); !g_returned.empty() && !FF_CheckQFull(fax, 0)) {
            intptr_t id = g_returned.back();
            g_returned.pop_back();
            ASSERT_EQ(FF_ReceiveData(fax, g_outBufs[size_t(id)].data(), 2048 * 8, 0, id, 0), 1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(g_finals.load(), 1) << "the page's last buffer within 30 s";
    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> l(g_lock);
        out = g_out;
    }

    // What both readers must see: the header's 28 rows, then the source.
    std::vector<std::vector<uint8_t>> want = textRows("07 Mar 2026 page  3", 1728);
    want.insert(want.end(), src.rows.begin(), src.rows.end());

    // fax2tiff: no bad rows, the expected pixels.
    std::string raw = dir.file("page.g4"), tif = dir.file("page.tif");
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
    std::string text = runCommand(fax2tiff + " -4 -L -X 1728 -R 196 -v -o " + tif + " " + raw);
    size_t b = text.find(" total bad rows");
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_EQ(atoi(text.c_str() + text.rfind('\n', b) + 1), 0) << text;
    Page back = readPixels(tif);
    ASSERT_GE(back.rows.size(), want.size()) << text;
    back.rows.resize(want.size());
    for (size_t y = 0; y < want.size(); y++)
        ASSERT_TRUE(back.rows[y] == want[y]) << "fax2tiff row " << y;

    // spandsp's T.4 receiver, the one its T.30 uses.
    std::string rxFile = dir.file("rx.tif");
    t4_rx_state_t *rx = t4_rx_init(nullptr, rxFile.c_str(), T4_COMPRESSION_ITU_T6);
    ASSERT_NE(rx, nullptr);
    t4_rx_set_rx_encoding(rx, T4_COMPRESSION_ITU_T6);
    t4_rx_set_image_width(rx, 1728);
    t4_rx_set_x_resolution(rx, T4_X_RESOLUTION_R8);
    t4_rx_set_y_resolution(rx, T4_Y_RESOLUTION_FINE);
    t4_rx_start_page(rx);
    for (size_t i = 0; i < out.size(); i += 256)
        t4_rx_put_chunk(rx, out.data() + i, int(std::min<size_t>(256, out.size() - i)));
    t4_rx_end_page(rx);
    t4_stats_t st;
    t4_rx_get_transfer_statistics(rx, &st);
    t4_rx_free(rx);
    EXPECT_EQ(st.bad_rows, 0);
    EXPECT_EQ(st.length, int(want.size()));
    Page viaSpandsp = readPixels(rxFile);
    ASSERT_EQ(viaSpandsp.rows.size(), want.size());
    for (size_t y = 0; y < want.size(); y++)
        ASSERT_TRUE(viaSpandsp.rows[y] == want[y]) << "spandsp row " << y;
}

} // namespace
