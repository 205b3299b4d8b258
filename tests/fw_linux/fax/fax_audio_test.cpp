// Fax calls between a board channel and spandsp's T.30 over the audio line
// of the channel's software DSP, without ECM: the board sending to
// spandsp's answering terminal, and spandsp calling and sending to the
// board's answering channel. Each row checks both ends' results, the
// idents, the rate and coding spandsp saw and the received document pixel
// for pixel.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <virtboard.h>

extern "C" {
#include <spandsp.h>
}

#include "fax_far_end_table.h"
#include "faxfac.h"
#include "peer_required.h"
#include "pkt.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using faxtable::Page;
using faxtable::Row;
using vbtest::Event;

Row sending(const char *name)
{
    Row r;
    r.name = name;
    r.weSend = true;
    r.ourCode = HNG_NORMAL_XMIT;
    return r;
}
Row receiving(const char *name)
{
    Row r;
    r.name = name;
    r.weSend = false;
    r.ourCode = HNG_NORMAL_RCV;
    return r;
}

std::vector<Row> rows()
{
    std::vector<Row> v;
    {
        // Two 20 ms windows of our page lost on the line (seeded frames in
        // phase C): spandsp's receiver loses the carrier and the page, waits
        // out T2 and sends DIS, then answers our EOP with DCN: without ECM
        // the call ends with that DCN as the response (60).
        Row r = sending("we send V.29 MH, two 20 ms windows lost in the page: DCN to EOP");
        r.pages = {Page{200, 0, 12}};
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.line.lost = {{1500, 1502}, {1700, 1702}};
        r.samePixels = false;
        r.ourCode = HNG_XMITD_RSPREC_DCN;
        r.farResult = T30_ERR_RX_T2EXPMPS;
        r.farPages = 0;
        v.push_back(r);
    }
    {
        Row r = sending("we send V.27 ter 4800 MR");
        r.pages = {Page{100, 1, 4}};
        r.farModems = T30_SUPPORT_V27TER;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
        r.bitRate = 4800;
        r.encoding = T4_COMPRESSION_ITU_T4_2D;
        v.push_back(r);
    }
    {
        // The host codes MR itself and starts its strips once: the format
        // holds for the pages after the first.
        Row r = sending("we send V.29 MR strips of the host, 2 pages, one strip start");
        r.pages = {Page{90, 0, 13}, Page{110, 0, 14}};
        r.hostCoding = 1;
        r.stripStartEachPage = false;
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
        r.bitRate = 9600;
        r.encoding = T4_COMPRESSION_ITU_T4_2D;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.29 MH, one page");
        r.pages = {Page{120, 0, 1}};
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 9600;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    {
        Row r = sending("we send V.29 MH, 3 pages, EOM before the fine third");
        r.pages = {Page{80, 0, 1}, Page{60, 0, 2}, Page{150, 1, 3}};
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 9600;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    {
        // RCV_MODE 0: the answering channel plays CED, 3 s of 2100 Hz,
        // before its DIS.
        Row r = receiving("we receive V.29 MH after our answer tone");
        r.pages = {Page{90, 0, 11}};
        r.answerTone = true;
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 9600;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.29 MR, fine");
        r.pages = {Page{160, 1, 5}};
        r.restrictRes = 1;
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
        r.bitRate = 9600;
        r.encoding = T4_COMPRESSION_ITU_T4_2D;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.29 MH over a line 10 dB down with noise");
        r.pages = {Page{100, 0, 9}};
        r.farModems = T30_SUPPORT_V29;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.line.gainDb = -10;
        r.line.noiseDbm0 = -55;
        r.bitRate = 9600;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.17 14400 MH");
        r.pages = {Page{80, 0, 10}};
        r.farModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 14400;
        v.push_back(r);
    }
    {
        Row r = receiving("we receive V.27 ter 4800 MH, 2 pages");
        r.pages = {Page{70, 0, 6}, Page{90, 0, 7}};
        r.farModems = T30_SUPPORT_V27TER;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.bitRate = 4800;
        r.encoding = T4_COMPRESSION_ITU_T4_1D;
        v.push_back(r);
    }
    {
        // V.21 and V.17 14400 in white noise at -47 dBm0 on our input (33 dB
        // below spandsp's signal; the far end hears a quiet line, as its
        // carrier detector would take that noise for a signal and never
        // turn the line around). Nearer the receivers' -43 dBm0 carrier
        // threshold the noise alone can start a high-speed training.
        Row r = receiving("we receive V.17 14400 MH with noise at -47 dBm0");
        r.pages = {Page{80, 0, 15}};
        r.farModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.line.noiseDbm0 = -47;
        r.line.noiseToBoardOnly = true;
        r.bitRate = 14400;
        v.push_back(r);
    }
    {
        // 10 dB down and noise at -45 dBm0: about 21 dB signal to noise, V.17
        // 14400 trains but its EQM is above 512: FTT, and the page at a
        // lower rate (12000 or, when its EQM is above 1152 too, 9600). The
        // noise, near the receivers' carrier threshold, can start a training
        // of its own that fails; the far end's repeated DCS is then heard by
        // the pump's V.21 flag listener and the call goes on.
        Row r = receiving("we receive V.17 MH at 21 dB signal to noise: FTT, a lower rate");
        r.pages = {Page{80, 0, 16}};
        r.farModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
        r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
        r.line.gainDb = -10;
        r.line.noiseDbm0 = -45;
        r.line.noiseToBoardOnly = true;
        r.ftts = 1;
        r.fttsAtLeast = true;
        r.bitRateBelow = 14400;
        v.push_back(r);
    }
    return v;
}

class FaxAudio : public ::testing::TestWithParam<Row> {};

TEST_P(FaxAudio, CallAgainstSpandspsTerminal)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    faxtable::RunAndCheck(GetParam());
}

INSTANTIATE_TEST_SUITE_P(WithoutEcm, FaxAudio, ::testing::ValuesIn(rows()), faxtable::RowName);

// spandsp calls and sends a page; the board's channel answers, receives it
// and hands its lines to the host; on the real clock.
TEST(FaxAudioRealClock, APageFromSpandspsTerminalWithoutEcm)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    Row r = receiving("a V.29 page from spandsp on the real clock");
    r.pages = {Page{60, 0, 2}};
    r.farModems = T30_SUPPORT_V29;
    r.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION;
    r.realClock = true;
    faxtable::RunAndCheck(r);
}

// A page channel 2 sends to spandsp, and the TIFF spandsp made of it sent by
// spandsp to channel 3: what channel 3 receives is the original, pixel for
// pixel.
TEST(FaxAudioRoundTrip, APageThereAndBackIsTheOriginal)
{
    PYRN_REQUIRE_TOOL("tiffcp");
    PYRN_REQUIRE_TOOL("tiffcmp");
    char dir[] = "/tmp/fax_trip_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir, there = d + "/there", back = d + "/back";
    ASSERT_EQ(mkdir(there.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(back.c_str(), 0700), 0);
    Row a = sending("channel 2 sends to spandsp");
    a.pages = {Page{140, 1, 11}};
    a.farModems = T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
    a.farCompressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
    ASSERT_TRUE(faxtable::RunAndCheck(a, there));
    Row b = receiving("spandsp sends what it got to channel 3");
    b.channel = 3;
    b.pages = a.pages;
    b.restrictRes = 1;
    b.farModems = a.farModems;
    b.farCompressions = a.farCompressions;
    b.sendFile = there + "/received.tif";
    b.original = there + "/source.tif";
    EXPECT_TRUE(faxtable::RunAndCheck(b, back));
    std::system(("rm -rf '" + d + "'").c_str());
}

// Transcoding on a channel outside a call: the host's MH page through the
// formatter comes back as MMR with the same pixels, and FINISH TRANSCODE
// ends it with TRANSCODE_FINISHED once the formatter's output is all out.
TEST(FaxTranscode, MhInMmrOutSamePixels)
{
    char dir[] = "/tmp/fax_tc_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    auto r = vbtest::RunInChild([&] {
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 2;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        const PhAddr host = {2, 11, 0x7E, 1}, fax = {9, 2, 127, 127};
        const Page page{90, 0, 3};
        std::vector<uint8_t> mh = faxtable::HostMh(page, d + "/page.tif");
        ASSERT_GT(mh.size(), 100u);
        ASSERT_EQ(vbtest::PutCommand(fax, host, 1, 6,
                                     [](uint8_t *k) {
                                         PB_AddTag(k, 12, 0, 0, 2); // RCV_FORMAT: MMR
                                         PB_AddTag(k, 42, 0, 0, 0); // RCV_RES_FORCE: normal
                                     }),
                  0);
        ASSERT_EQ(vbtest::PutCommand(fax, host, 10, 2,
                                     [](uint8_t *k) { // XMIT_STRIP_START: MH, normal, A4
                                         PB_AddTag(k, 22, 0, 0, 0);
                                         PB_AddTag(k, 23, 0, 0, 0);
                                         PB_AddTag(k, 24, 0, 0, 0);
                                     }),
                  0);
        std::vector<uint8_t> out;
        bool started = false, finished = false;
        auto drain = [&] {
            while (uint8_t *q = PH_FetchHostPacket()) {
                const int length = PB_Length(q);
                if (length > 18 && q[13] == 3) {
                    int bits = q[14] | q[15] << 8;
                    out.insert(out.end(), q + 18, q + 18 + std::min((bits + 7) / 8, length - 18));
                } else {
                    vbtest::Event e;
                    if (vbtest::ParseEvent(q, length, &e) && e.verb == 8) {
                        started |= e.spec == 13;
                        finished |= e.spec == 14;
                    }
                }
                PH_Delivered(q);
            }
        };
        for (size_t at = 0; at < mh.size(); at += 512) {
            std::vector<uint8_t> part(mh.begin() + long(at), mh.begin() + long(std::min(mh.size(), at + 512)));
            ASSERT_TRUE(vbtest::WaitFor(
                [&] {
                    drain();
                    uint8_t *q = PH_AllocPacketAnon(0);
                    if (!q)
                        return false;
                    PB_FormHeader(q, 0, &fax, &host);
                    PB_AddCmd(q, 3, 0);
                    memcpy(q + PH_Slot(q)->pos, part.data(), part.size());
                    PB_FinishCmd(q, int(part.size() * 8));
                    if (PH_PutPacket(q) == 0)
                        return true;
                    PH_FreePacket(q);
                    return false;
                },
                5000));
        }
        ASSERT_EQ(vbtest::PutCommand(fax, host, 2, 6, nullptr), 0); // FINISH TRANSCODE
        ASSERT_TRUE(vbtest::WaitFor(
            [&] {
                drain();
                return finished;
            },
            10000))
            << "state " << faxChannelOf(2)->state << ", " << out.size() << " octets out, started " << started
            << ", formatter " << int(faxChannelOf(2)->formatterResource);
        EXPECT_TRUE(started);
        std::vector<std::vector<uint8_t>> rows = faxtable::DecodeRows(2, out, page.rows, d + "/out.tif");
        ASSERT_EQ(int(rows.size()), page.rows) << out.size() << " octets of MMR";
        int differ = 0;
        for (int y = 0; y < page.rows; y++)
            differ += rows[size_t(y)] != faxtable::PageRow(page, y);
        EXPECT_EQ(differ, 0);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    std::system(("rm -rf '" + d + "'").c_str());
}

} // namespace
