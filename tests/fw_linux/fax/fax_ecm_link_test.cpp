// Pages in error correction mode from the fax facility on a started board,
// over the software DSP's V.17 modem, to spandsp's answering fax terminal
// (T.30 with ECM): spandsp's phase E is OK, our call ends normally, and
// every row of every page spandsp stored is the row the host sent.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <virtboard.h>

extern "C" {
#include <spandsp.h>
}

#include "channel_link.h"
#include "faxfac.h"
#include "pkt.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::ChannelLink;
using vbtest::Event;

const PhAddr kHost = {2, 11, 0x7E, 1};
PhAddr fax(int channel) { return PhAddr{9, uint8_t(channel), 127, 127}; }

// Skips every event until one with verb 8 and the wanted code arrives. Skipped events are gone, so
// calls must follow the order in which the events come. The timeout applies to each wait, not to
// the whole search, and the search gives up after 256 events.
bool take(int code, Event *e, int timeoutMs = 5000)
{
    for (int i = 0; i < 256; i++) {
        if (!vbtest::TakeEvent(e, timeoutMs))
            return false;
        if (e->verb == 8 && e->spec == code)
            return true;
    }
    return false;
}

// Carries the result from spandsp's handler to the waiting test, under the lock. It starts at -1
// because T30_ERR_OK is 0: a negative value means that phase E has not been reached.
struct PhaseE {
    std::mutex lock;
    int result = -1;
};
void phase_e(t30_state_t *, void *user, int result)
{
    auto *p = static_cast<PhaseE *>(user);
    std::lock_guard<std::mutex> g(p->lock);
    p->result = result;
}

// A page's rows: white, or with one black band of 128 pels at 800 (the band
// moved by the page number, so pages differ).
bool black_row(int page, int row) { return (row + page) % 3 == 0; }
// page_mh spells these runs out as fixed codes, so a change here needs new codes there. The row
// adds up as 800 white + 128 black + 800 white = 1728 pels.
const int kBandAt = 800, kBand = 128;

// The page coded MH (T.4 4.1), most significant bit first as the host's
// default strip format reads it: EOL, each row and its EOL, RTC.
std::vector<uint8_t> page_mh(int page, int rows)
{
    std::vector<uint8_t> out;
    int bit = 0;
    // Appends a code given as text. The bit count runs on across codes, so rows are not aligned to
    // octets. A new octet starts as zero and only the ones are set: the first EOL has its 1 at bit
    // 11, giving the octets 00 10.
    auto put = [&](const char *code) {
        for (const char *q = code; *q; q++) {
            if (bit % 8 == 0)
                out.push_back(0);
            if (*q == '1')
                out.back() |= uint8_t(0x80u >> (bit % 8));
            bit++;
        }
    };
    const char *eol = "000000000001";
    put(eol);
    for (int r = 0; r < rows; r++) {
        // A run of 64 pels or more needs a make-up code and then a terminating code, even when
        // nothing remains: 800 is 768 + 32, and 128 is 128 + 0.
        if (black_row(page, r)) {
            put("011001101");    // white 768
            put("00011011");     // white 32
            put("000011001000"); // black 128
            put("0000110111");   // black 0
            put("011001101");    // white 768
            put("00011011");     // white 32
        } else {
            put("010011011"); // white 1728
            put("00110101");  // white 0
        }
        put(eol);
    }
    // RTC is six EOLs in a row; the one that closed the last row is the first of them.
    for (int i = 0; i < 5; i++)
        put(eol);
    return out;
}

// Sends the page in packets of at most 512 octets and returns -1 at the first failure, leaving
// earlier packets sent. A 300-row page has 100 banded rows of 68 bits and 200 white ones of 29,
// EOLs included; with the first EOL and RTC that is 12672 bits, or 1584 octets: three full packets
// and one of 48.
int put_page_data(const std::vector<uint8_t> &data)
{
    for (size_t at = 0; at < data.size(); at += 512) {
        uint8_t *p = nullptr;
        // An empty packet pool is retried every millisecond, for about two seconds, before the
        // page is given up.
        for (int tries = 0; tries < 2000 && !p; tries++) {
            p = PH_AllocPacketAnon(0);
            if (!p)
                usleep(1000);
        }
        if (!p)
            return -1;
        PhAddr dest = fax(2);
        PB_FormHeader(p, 0, &dest, &kHost);
        PB_AddCmd(p, 3, 0);
        PacketSlot *s = PH_Slot(p);
        size_t n = std::min<size_t>(512, data.size() - at);
        memcpy(p + s->pos, data.data() + at, n);
        // The length is given in bits: 4096 for a full packet.
        PB_FinishCmd(p, int(n * 8));
        // The packet is freed here only when the put fails; after a successful put it is not
        // touched again.
        if (PH_PutPacket(p) != 0) {
            PH_FreePacket(p);
            return -1;
        }
    }
    return 0;
}

struct LinkRow {
    const char *what;
    int ecmEnable;        // 1: 256-octet frames, 2: 64-octet frames
    int lineCompression;  // -1 unset (MH); 4 MMR
    int compressions;     // spandsp's
    int pages;
    int rows;
};

// Compares spandsp's TIFF with the pages sent, row by row and pel by pel.
void expect_pages(const char *path, const LinkRow &k)
{
    TIFF *tif = TIFFOpen(path, "r");
    ASSERT_NE(tif, nullptr);
    int pages = 0;
    do {
        uint32_t width = 0, rows = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
        EXPECT_EQ(width, 1728u);
        EXPECT_EQ(rows, uint32_t(k.rows)) << "page " << pages;
        // Preset because TIFFGetField leaves the variable alone when the tag is absent.
        uint16_t photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
        int wrong = 0;
        // Stops at the smaller of the two row counts, so a page of the wrong length fails the
        // check above without reading past its end.
        for (uint32_t y = 0; y < rows && y < uint32_t(k.rows); y++) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
            for (int x = 0; x < 1728; x++) {
                // The leftmost pel is the high bit: pel 800 is bit 7 of octet 100.
                bool set = (row[size_t(x / 8)] >> (7 - x % 8)) & 1;
                bool black = photometric == PHOTOMETRIC_MINISWHITE ? set : !set;
                bool want = black_row(pages, int(y)) && x >= kBandAt && x < kBandAt + kBand;
                // Mismatches are counted, so a bad page gives one failure instead of one for each
                // of up to 518400 pels.
                wrong += black != want;
            }
        }
        EXPECT_EQ(wrong, 0) << "page " << pages;
        pages++;
    } while (TIFFReadDirectory(tif));
    EXPECT_EQ(pages, k.pages);
    TIFFClose(tif);
}

TEST(FaxEcmLink, PagesToSpandspsTerminalWithEcm)
{
    // The host hands over MH in both rows; lineCompression only selects the coding used on the
    // line.
    const LinkRow rows[] = {
        {"V.17, ECM, MMR, three pages", 1, 4, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T6_COMPRESSION, 3, 300},
        {"V.17, ECM, MH, 64-octet frames", 2, -1, T30_SUPPORT_T4_1D_COMPRESSION, 1, 300},
    };
    for (const LinkRow &k : rows) {
        SCOPED_TRACE(k.what);
        // An array, because mkstemps writes the chosen name into it; the 4 below is the length of
        // ".tif".
        char path[] = "/tmp/fax_ecm_rx_XXXXXX.tif";
        int fd = mkstemps(path, 4);
        ASSERT_GE(fd, 0);
        close(fd);
        // The call runs in a child process, so the TIFF file is what brings the pages back to the
        // parent.
        auto r = vbtest::RunInChild(
            [&] {
                ChannelLink link;
                link.ToFaxTerminal(false);
                t30_state_t *t = link.T30();
                ASSERT_NE(t, nullptr);
                PhaseE done;
                // The terminal's capabilities are set before the board starts and the line is
                // attached, so they are in place when the call negotiates.
                t30_set_ecm_capability(t, true);
                t30_set_supported_modems(t, T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
                t30_set_supported_compressions(t, k.compressions);
                t30_set_rx_file(t, path, -1);
                t30_set_phase_e_handler(t, phase_e, &done);
                VirtBoardParams p;
                memset(&p, 0, sizeof p);
                p.moduleId = 5;
                p.channels = 2;
                VirtBoardStart(&p);
                ASSERT_EQ(p.status, 0u);
                ASSERT_TRUE(link.Attach(2));
                ASSERT_EQ(vbtest::PutCommand(fax(2), kHost, 4, 0,
                                             [&](uint8_t *pk) {
                                                 PB_AddTag(pk, 46, 0, 0, uint32_t(k.ecmEnable)); // ECM_ENABLE
                                                 if (k.lineCompression >= 0)
                                                     PB_AddTag(pk, 50, 0, 0, uint32_t(k.lineCompression)); // LINE_COMPRESSION
                                             }),
                          0);
                ASSERT_EQ(vbtest::PutCommand(fax(2), kHost, 1, 2,
                                             [&](uint8_t *pk) {
                                                 PB_AddTag(pk, 2, 0, 0, 0);
                                                 PB_AddTag(pk, 3, 0x20, 0, 1); // CAN_XMIT
                                                 PB_AddTag(pk, 41, 0, 0, 1);
                                             }),
                          0);
                Event e;
                ASSERT_TRUE(take(2, &e));
                // Each page's data goes first, then its end command, whose tag 29 is 1 only on the
                // last page: 0, 0, 1 for three pages. No confirmation is awaited between pages.
                for (int page = 0; page < k.pages; page++) {
                    ASSERT_EQ(put_page_data(page_mh(page, k.rows)), 0);
                    bool last = page + 1 == k.pages;
                    ASSERT_EQ(vbtest::PutCommand(fax(2), kHost, 10, 3,
                                                 [&](uint8_t *pk) { PB_AddTag(pk, 29, 0x20, 0, last ? 1 : 0); }),
                              0);
                }
                ASSERT_TRUE(take(3, &e, 120000)) << "no XMIT_RCV_FINISHED";
                EXPECT_EQ(e.find(13)->u(), uint32_t(HNG_NORMAL_XMIT));
                // Phase E is reported by spandsp separately from the host's event, so it gets its
                // own wait. The predicate takes the lock itself, which is why the lock below is
                // taken only after the wait returns.
                EXPECT_TRUE(vbtest::WaitFor(
                    [&] {
                        std::lock_guard<std::mutex> g(done.lock);
                        return done.result >= 0;
                    },
                    10000));
                std::lock_guard<std::mutex> g(done.lock);
                EXPECT_EQ(done.result, T30_ERR_OK);
                t30_stats_t st;
                t30_get_transfer_statistics(t, &st);
                EXPECT_EQ(st.pages_rx, k.pages);
                // Correct rows alone would not show that error correction was in use; the
                // statistics do.
                EXPECT_EQ(st.error_correcting_mode, 1);
                if (k.lineCompression == 4)
                    EXPECT_EQ(st.encoding, T4_COMPRESSION_ITU_T6);
            },
            150000);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        // Read after the child has ended. A failed ASSERT in there returns only from expect_pages,
        // so the file is still removed.
        expect_pages(path, k);
        unlink(path);
    }
}

} // namespace
