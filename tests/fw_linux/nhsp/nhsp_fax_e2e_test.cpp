// A fax page from one software DSP channel to another through their media
// interfaces, with G.711 between them: the sender starts the fax task,
// transmits with fill insertion at V.17 14400 and a 20 ms minimum scan
// time, and finishes; the receiver receives with fill removal and finishes.
// The page is made by netpbm and tiffcp, the received data decoded by
// fax2tiff and compared by tiffcmp: tools nobody here wrote. A missing tool
// skips the test with a message.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "gni.h"
#include "hsp_req.h"
#include "nhsp.h"
#include "peer_required.h"
#include "nhsp_fake.h"
#include "nhspd.h"
#include "resreg.h"
#include "vbclock.h"

namespace {

using nhspfake::expect_child_ok;

struct Transport {
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {1, 0};
    uint8_t outBuffer[1024] = {};
    uint8_t *outCell = nullptr; // the outbound cell: where the DSP writes its frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    uint8_t last[80] = {};
};
Transport g_tl[2];
int tl_in(void *) { return 0; }
int tl_out(void *t)
{
    Transport *x = static_cast<Transport *>(t);
    memcpy(x->last, x->outBuffer, 80);
    return 1;
}
int tl_ctl(void *, uint32_t, void *) { return 0; }

nhsp::HspChannel g_chans[2];
OSS_QueueId g_fac[16];

bool have_tool(const char *tool)
{
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

int run(const std::string &cmd) { return system(cmd.c_str()); }

// A 1728-pixel page of stripes and a diagonal, as PBM (P4).
std::vector<uint8_t> source_pbm(int rows)
{
    std::string head = "P4\n1728 " + std::to_string(rows) + "\n";
    std::vector<uint8_t> b(head.begin(), head.end());
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < 1728; x += 8) {
            uint8_t v = 0;
            for (int k = 0; k < 8; ++k) {
                int px = x + k;
                if ((px / 24 + y / 3) % 4 == 0 || px == y * 7)
                    v |= uint8_t(0x80 >> k);
            }
            b.push_back(v);
        }
    return b;
}

// The raw G3 strips of a TIFF, in order.
std::vector<uint8_t> raw_strips(const std::string &path, uint32_t *rows)
{
    std::vector<uint8_t> out;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t)
        return out;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, rows);
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); s++) {
        tmsize_t n = TIFFRawStripSize(t, s);
        std::vector<uint8_t> b(size_t(n > 0 ? n : 0));
        tmsize_t got = TIFFReadRawStrip(t, s, b.data(), n);
        if (got > 0)
            out.insert(out.end(), b.begin(), b.begin() + got);
    }
    TIFFClose(t);
    return out;
}

uint32_t rows_of(const std::string &path)
{
    uint32_t rows = 0;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t) {
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &rows);
        TIFFClose(t);
    }
    return rows;
}

// What a T.4 receiver keeps of a page: the data before its return to
// control (six end-of-lines in a row); the control and what follows, the
// carrier's end, are not page data. Empty when no return to control came.
std::vector<uint8_t> before_rtc(const std::vector<uint8_t> &data)
{
    int zeros = 0, eols = 0, ones = 0;
    size_t runStart = 0, rtcStart = 0;
    for (size_t i = 0; i < data.size() * 8; i++) {
        int bit = data[i / 8] >> (i % 8) & 1;
        if (!bit) {
            if (zeros++ == 0)
                runStart = i;
            continue;
        }
        if (zeros >= 11) {
            if (ones == 0 && eols > 0) {
                eols++;
            } else {
                eols = 1;
                rtcStart = runStart;
            }
            ones = 0;
            if (eols == 6)
                return std::vector<uint8_t>(data.begin(), data.begin() + long(rtcStart / 8 + 1));
        } else {
            ones++;
        }
        zeros = 0;
    }
    return {};
}

GniHandle link_channel(int index)
{
    GniHandle h = {};
    EXPECT_EQ(GNI_Fetch(2 + index, &h), 0);
    nHSPr_pPoll(h.resource);
    EXPECT_EQ(GNI_Reset(&h, 0, 1), 0);
    vbclock_manual_advance(10);
    nHSPr_pPoll(h.resource);
    Transport &t = g_tl[index];
    t = Transport{};
    GniTransportLink in = {&t.inBuffer, t.inControl, tl_in, tl_ctl, &t};
    t.outCell = t.outBuffer;
    GniTransportLink out = {&t.outCell, t.outControl, tl_out, tl_ctl, &t};
    GniMediaParams mp = {nullptr, 10, 0};
    EXPECT_EQ(GNI_Config(&h, 23, &mp), 0);
    EXPECT_EQ(GNI_Config(&h, 20, &in), 0);
    EXPECT_EQ(GNI_Config(&h, 19, &out), 0);
    return h;
}

HspRequest req(int mode, std::vector<uint16_t> words = {})
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = mode;
    for (size_t i = 0; i < words.size() && i < 8; i++)
        q.words[i] = words[i];
    return q;
}

std::vector<int> fax_events(int channel)
{
    static std::vector<int> seen[2];
    uint8_t m[ZQ_MSG_SIZE];
    int len;
    while (OSS_RecMessageNowait(g_fac[9], m, sizeof m, &len) == 0) {
        uint16_t w[4];
        memcpy(w, m, sizeof w);
        if (w[0] == ZQ_SRC_DSP_EVENT && (w[1] == 2 || w[1] == 3))
            seen[w[1] - 2].push_back(w[2]);
    }
    return seen[channel];
}

TEST(NhspFaxEndToEnd, PageThroughTwoChannelsDecodesToTheSamePixels)
{
    for (const char *tool : {"pnmtotiff", "tiffcp", "fax2tiff", "tiffcmp"})
        PYRN_REQUIRE_PEER(have_tool(tool), tool, pyrn_test::PackageOfProgram(tool));
    char dirTemplate[] = "/tmp/nhsp_fax_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    const int kRows = 24;
    {
        std::vector<uint8_t> pbm = source_pbm(kRows);
        std::ofstream(dir + "/page.pbm", std::ios::binary).write(reinterpret_cast<const char *>(pbm.data()),
                                                                 std::streamsize(pbm.size()));
    }
    // The fixture page coded as one-dimensional G3 (each row after its
    // end-of-line), earliest bit in the low bit as the line carries it, one
    // strip.
    ASSERT_EQ(run("cd " + dir +
                  " && pnmtotiff -none -miniswhite -xresolution 204 -yresolution 196 page.pbm > base.tif 2>/dev/null"
                  " && tiffcp -c g3:1d -f lsb2msb -r 100000 base.tif g3.tif"),
              0);
    uint32_t rows = 0;
    std::vector<uint8_t> page = raw_strips(dir + "/g3.tif", &rows);
    ASSERT_EQ(rows, uint32_t(kRows));
    ASSERT_GT(page.size(), 100u);
    // The sender ends the page with the return to control: six end-of-lines
    // (000000000001 six times).
    const uint8_t rtc[9] = {0x00, 0x08, 0x80, 0x00, 0x08, 0x80, 0x00, 0x08, 0x80};
    page.insert(page.end(), rtc, rtc + 9);
    if (page.size() & 1)
        page.push_back(0);

    expect_child_ok(vbtest::RunInChild(
        [&] {
            nhspfake::base();
            for (uint32_t u = 0; u < 2; u++)
                ASSERT_EQ(nhsp::nHSPd_init(&g_chans[u], u), 0);
            nhsp::nHSPd_setChannels(g_chans, 0, 2);
            ASSERT_EQ(DevReg_RegisterUnits(DEV_DSP, HSP_DEVICE_ID, 2, nhsp::nHSPd_methods()), 0);
            ASSERT_EQ(ResReg_CreateResources(), 0);
            for (int f : {1, 2, 5, 6, 9}) {
                ASSERT_EQ(OSS_CreateQueue("fac", 256, ZQ_MSG_SIZE, 0, &g_fac[f]), 0);
                facMsgQId[f] = g_fac[f];
            }
            GniHandle a = link_channel(0), b = link_channel(1);
            OSS_QueueId qa = nhspfake::queue(), qb = nhspfake::queue();

            auto step = [&] {
                // A's last outbound frame is B's next inbound one.
                static uint8_t carried[80];
                memcpy(carried, g_tl[0].last, 80);
                g_tl[1].inControl[0] = 3;
                g_tl[1].inControl[1] = 80;
                g_tl[1].inBuffer = carried;
                g_tl[0].inControl[0] = 1;
                vbclock_manual_advance(10);
                nHSPr_pPoll(a.resource);
                nHSPr_pPoll(b.resource);
            };

            // The receiver: the fax task, then receive at 14400 with fill
            // removal (mask: lock and lock lost).
            HspRequest start = req(10);
            ASSERT_EQ(GNI_Start(&b, &start), 0);
            step();
            // Sink buffers: a few at a time, one more for each that comes back.
            static uint8_t sinks[64][256];
            int given = 0;
            auto give = [&] {
                GniDataBuffer d = {sinks[given], 256 * 8, qb, 100 + given, 0};
                ASSERT_EQ(GNI_RecvData(&b, 0, &d), 0);
                given++;
            };
            for (int i = 0; i < 4; i++)
                give();
            HspRequest rx = req(11, {0x0003, 0, uint16_t(1 | 0x40), 8, 0, 0x4000});
            ASSERT_EQ(GNI_Start(&b, &rx), 0);
            step();

            // The sender: fax task, transmit (all events, V.17 14400 with
            // 20 ms minimum scan time, nominal level), fill bits and lines
            // announced ahead of the data.
            ASSERT_EQ(GNI_Start(&a, &start), 0);
            step();
            HspRequest tx = req(13, {0x003F, 2, 0x1408, 5376, 0, 0});
            ASSERT_EQ(GNI_Start(&a, &tx), 0);
            step();
            HspRequest fill = req(15, {60});
            ASSERT_EQ(GNI_Start(&a, &fill), 0);
            HspRequest more = req(16, {40});
            ASSERT_EQ(GNI_Start(&a, &more), 0);
            static std::vector<uint8_t> src;
            src = page;
            const size_t kChunk = 200;
            int chunks = int((src.size() + kChunk - 1) / kChunk);
            for (int i = 0; i < chunks; i++) {
                size_t n = std::min(kChunk, src.size() - size_t(i) * kChunk);
                GniDataBuffer d = {&src[size_t(i) * kChunk], uint32_t(n * 8), qa, 1 + i, uint32_t(i == chunks - 1)};
                ASSERT_EQ(GNI_SendData(&a, 0, &d), 0);
            }
            std::vector<nhspfake::Msg> received;
            bool finished = false;
            int off = -1;
            for (int f = 0; f < 3000; f++) {
                step();
                for (auto &m : nhspfake::drain(qb)) {
                    received.push_back(m);
                    if (given < 64)
                        give();
                }
                nhspfake::drain(qa);
                std::vector<int> ea = fax_events(0);
                if (!finished && std::count(ea.begin(), ea.end(), 0) && f > 50) {
                    // The data has run out: finish the transmission.
                    HspRequest end = req(42);
                    ASSERT_EQ(GNI_Finish(&a, &end), 0);
                    finished = true;
                }
                if (off < 0 && std::count(ea.begin(), ea.end(), 3))
                    off = f;
                if (off >= 0 && f == off + 20) {
                    HspRequest rxEnd = req(41);
                    ASSERT_EQ(GNI_Finish(&b, &rxEnd), 0);
                }
                if (off >= 0 && f > off + 25)
                    break;
            }
            ASSERT_GE(off, 0) << "the sender's carrier never dropped";
            std::vector<int> ea = fax_events(0), eb = fax_events(1);
            EXPECT_EQ(ea.front(), 2);
            EXPECT_EQ(std::count(eb.begin(), eb.end(), 4), 1);
            for (auto &m : nhspfake::drain(qb))
                received.push_back(m);
            std::vector<uint8_t> got;
            for (auto &m : received)
                if (m.owner >= 100 && m.owner < 164)
                    got.insert(got.end(), sinks[m.owner - 100], sinks[m.owner - 100] + m.bits / 8);
            got = before_rtc(got);
            ASSERT_GT(got.size(), page.size() / 2) << "no return to control received";
            std::ofstream(dir + "/rx.raw", std::ios::binary)
                .write(reinterpret_cast<const char *>(got.data()), std::streamsize(got.size()));
        },
        60000));

    ASSERT_EQ(run("cd " + dir + " && fax2tiff -1 -L -R 196 -o rx.tif rx.raw >/dev/null 2>&1"), 0);
    EXPECT_EQ(rows_of(dir + "/rx.tif"), uint32_t(kRows));
    EXPECT_EQ(run("cd " + dir + " && tiffcmp -t base.tif rx.tif >/dev/null"), 0);
    if (!getenv("NHSP_E2E_KEEP"))
        run("rm -rf " + dir);
    else
        printf("kept %s\n", dir.c_str());
}

} // namespace
