/*
 * Runs one fax call per table row between a board channel, driven by packets as a host would, and
 * a spandsp terminal at the other end, then checks the outcome. RunRow prepares the source TIFF,
 * sets up spandsp, starts the board, queues the host's commands and steps the loop until both ends
 * are done, while Host turns the board's packets into an Outcome. RunAndCheck does this in a child
 * and compares the Outcome with the row's expectations, down to the pixels. The packets sent go to
 * the channel in the shared g_fax, so a process handles one row at a time.
 */
#include "fax_far_end_table.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <sched.h>
#include <time.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <virtboard.h>

extern "C" {
#include <spandsp.h>
}

#include "board_settle.h"
#include "pkt.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace faxtable {

const char kOurIdent[] = "+49 30 123456789 012"; // all 20 octets
// Given to spandsp as its own ident; RunAndCheck looks for it among the idents the board reports
// as received.
const char kFarIdent[] = "+44 20 7654321";
const int kFarTxDbm0 = -14; // spandsp's fax modems' transmit level

namespace {

// Pixels per line, 216 octets. Source pages, coded pages and received pages all use it, so the row
// buffers and the TIFF tags must change together.
constexpr int kWidth = 1728;
const PhAddr kHost = {2, 11, 0x7E, 1};
// The board channel of the row being run (2 or 3).
PhAddr g_fax = {9, 2, 127, 127};
// The far end's frames moved, for the lines of spandsp's log.
std::atomic<uint32_t> g_logFrame{0};

// ---- the far end on the audio line ----------------------------------------------------------

class Audio : public FaxFarEnd {
public:
    // The line model comes from the row; caller says which side of the call spandsp plays, the
    // opposite of the board's.
    Audio(const Row &row, bool caller)
    {
        link_.SetLine(row.line);
        link_.ToFaxTerminal(caller);
    }
    t30_state_s *T30() override { return link_.T30(); }
    bool Attach(int channel) override { return link_.Attach(channel); }
    uint32_t FramesMoved() override { return link_.FramesMoved(); }
    // A frame is 10 ms of line, so 300 frames of tone give 3000 ms, the figure RunAndCheck expects
    // for a CED.
    int AnswerToneMs() override { return int(link_.AnswerToneFrames()) * 10; }
    int WindowsLost() override { return link_.PhaseCWindowsLost(); }

private:
    vbtest::ChannelLink link_;
};

// ---- pages ----------------------------------------------------------------------------------

bool black(const Page &p, int x, int y)
{
    // Seed 0 is the blank page.
    if (p.seed == 0)
        return false;
    const int s = p.seed;
    // Three patterns laid over each other: slanting bands, a one-pixel diagonal that wraps at the
    // page width, and blocks 64 pixels wide that step right every 16 rows and show in the first 8
    // of them. The 27 is 1728 / 64, the number of block columns. With seed 1 on row 0, pixel 0 is
    // black (0 % 3) and pixel 9 is white (9 / 9 = 1). The result depends on seed, x and y alone,
    // so a page can be drawn again at any time with the same pixels.
    return (x / (8 + s) + y / 4) % 3 == 0 || x == (y * (5 + s)) % kWidth ||
           (x / 64 == (y / 16 + s) % 27 && y % 16 < 8);
}

// Declared early because the exported wrappers below come before the definitions.
std::vector<uint8_t> row_bits(const Page &p, int y);
std::vector<uint8_t> host_mh(const Page &p, const std::string &scratch);
std::vector<uint8_t> host_coded(const Page &p, int coding, const std::string &scratch);

} // namespace

std::vector<uint8_t> PageRow(const Page &page, int y) { return row_bits(page, y); }
std::vector<uint8_t> HostMh(const Page &page, const std::string &scratch) { return host_mh(page, scratch); }

// Lets libtiff do the decoding: the coded data becomes the only strip of a scratch TIFF, which is
// then read back line by line. The result holds fewer than the requested rows if a line cannot be
// decoded, and none if the scratch file cannot be opened, so callers must look at its size.
std::vector<std::vector<uint8_t>> DecodeRows(int coding, const std::vector<uint8_t> &data, int rows,
                                             const std::string &scratch)
{
    std::vector<std::vector<uint8_t>> out;
    TIFF *t = TIFFOpen(scratch.c_str(), "w");
    if (!t)
        return out;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    // The compression is set before the Group 3 options, since libtiff knows that tag only once
    // the Group 3 codec is chosen.
    TIFFSetField(t, TIFFTAG_COMPRESSION, coding == 2 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3);
    if (coding == 1)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
    else if (coding == 0)
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // One strip for the whole page, so that strip 0 is all of the data.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    std::vector<uint8_t> d = data;
    // An empty input still gets one zero octet, so that the strip exists and the failure shows up
    // as missing rows.
    if (d.empty())
        d.push_back(0);
    // Written raw: the octets are already coded and must not pass through libtiff's encoder.
    TIFFWriteRawStrip(t, 0, d.data(), tmsize_t(d.size()));
    TIFFClose(t);
    // This handler is global to libtiff and stays off for the rest of the process.
    TIFFSetWarningHandler(nullptr);
    t = TIFFOpen(scratch.c_str(), "r");
    if (!t)
        return out;
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    for (int y = 0; y < rows; y++) {
        if (TIFFReadScanline(t, row.data(), uint32_t(y), 0) < 0)
            break;
        out.push_back(row);
    }
    TIFFClose(t);
    unlink(scratch.c_str());
    return out;
}

namespace {

// Packs a line with the leftmost pixel in the top bit, 1 for black, as MINISWHITE has it. Pixel 10
// becomes bit 0x20 of octet 1.
std::vector<uint8_t> row_bits(const Page &p, int y)
{
    std::vector<uint8_t> r(kWidth / 8, 0);
    for (int x = 0; x < kWidth; x++)
        if (black(p, x, y))
            r[size_t(x / 8)] |= uint8_t(0x80 >> (x % 8));
    return r;
}

// Tags shared by the source, the host's coded pages and the received file, so that their sizes and
// resolutions can be compared. They belong to the current directory only and must be set again for
// each page, before its data is written.
void set_page_tags(TIFF *t, int rows, int res, uint16_t fill)
{
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, fill);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
    // Any res other than 0 means fine, 196 lines per inch; 0 is standard, 98.
    TIFFSetField(t, TIFFTAG_YRESOLUTION, res ? 196.0 : 98.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // A single strip per page; host_coded and write_received both rely on the page being strip 0.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
}

// The page as the host sends it: MH, most significant bit first, each line
// after its EOL (libtiff's coder).
std::vector<uint8_t> host_mh(const Page &p, const std::string &scratch) { return host_coded(p, 0, scratch); }

// The same in another coding: 0 MH, 1 MR (k of 2 or 4 by the resolution,
// libtiff's choice), 2 MMR.
std::vector<uint8_t> host_coded(const Page &p, int coding, const std::string &scratch)
{
    std::vector<uint8_t> out;
    TIFF *t = TIFFOpen(scratch.c_str(), "w");
    if (!t)
        return out;
    set_page_tags(t, p.rows, p.res, FILLORDER_MSB2LSB);
    // Overrides what set_page_tags chose, so it has to follow that call and come before the first
    // scanline.
    if (coding == 1) {
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
    } else if (coding == 2) {
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    }
    for (int y = 0; y < p.rows; y++)
        TIFFWriteScanline(t, row_bits(p, y).data(), uint32_t(y), 0);
    TIFFClose(t);
    // The file is reopened to get at the coded octets: libtiff encodes on writing, and the raw
    // read below hands them back undecoded.
    t = TIFFOpen(scratch.c_str(), "r");
    if (!t)
        return out;
    // libtiff owns this array; it is not to be freed. Entry 0 is the size of the only strip.
    uint64_t *counts = nullptr;
    if (TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) && counts) {
        out.resize(size_t(counts[0]));
        tmsize_t n = TIFFReadRawStrip(t, 0, out.data(), tmsize_t(out.size()));
        // A failed read gives -1 and so an empty vector, the same result as a file that would not
        // open.
        out.resize(n > 0 ? size_t(n) : 0);
    }
    TIFFClose(t);
    unlink(scratch.c_str());
    return out;
}

// ---- the host end ---------------------------------------------------------------------------

// A host command waiting for room on the packet handler.
struct Pending {
    int verb = 0, spec = 0;
    std::function<void(uint8_t *)> tags; // commands
    std::vector<uint8_t> data;           // DATA (verb 3)
};

// Tries once to hand the packet over. 0 means it was taken; anything else means the caller keeps
// the entry at the head of its queue and tries again on a later pass. The tags function is passed
// again on each try, so it must give the same tags every time.
int put(const Pending &c)
{
    if (c.verb != 3)
        return vbtest::PutCommand(g_fax, kHost, c.verb, c.spec, c.tags);
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PB_FormHeader(p, 0, &g_fax, &kHost);
    PB_AddCmd(p, 3, 0);
    memcpy(p + PH_Slot(p)->pos, c.data.data(), c.data.size());
    // The length is counted in bits: a full chunk of 512 octets is given as 4096.
    PB_FinishCmd(p, int(c.data.size() * 8));
    if (PH_PutPacket(p) != 0) {
        // The packet still belongs to this function when the handler refuses it; after a success
        // it must not be touched.
        PH_FreePacket(p);
        return -1;
    }
    return 0;
}

// What spandsp's callbacks leave for RunRow. They can run on another thread than RunRow's loop, so
// the fields are read and written under the lock.
struct PhaseE {
    std::mutex lock;
    bool done = false;
    int result = -1;
    std::string rxIdent;
};
// The caller holds the lock. An empty ident is ignored, so one read after an earlier page is not
// wiped out at the end of the call.
void note_ident(t30_state_t *t, PhaseE *p)
{
    const char *id = t30_get_rx_ident(t);
    if (id && *id)
        p->rxIdent = id;
}
// Marks the far end as finished; RunRow's loop ends only some frames later, when the board has
// finished too.
void phase_e(t30_state_t *t, void *user, int result)
{
    auto *p = static_cast<PhaseE *>(user);
    std::lock_guard<std::mutex> g(p->lock);
    p->done = true;
    p->result = result;
    note_ident(t, p);
}
// The ident spandsp received, read after each page (its phase D).
int phase_d(t30_state_t *t, void *user, int)
{
    auto *p = static_cast<PhaseE *>(user);
    std::lock_guard<std::mutex> g(p->lock);
    note_ident(t, p);
    // Any other value would make spandsp end the call.
    return T30_ERR_OK;
}

std::string ident_of(const std::vector<uint8_t> &frame)
{
    // Address, control, FCF, then 20 digits last first (T.30 5.3.6.2.4).
    std::string s;
    // Walks from the last octet down to index 3, which both skips the three header octets and
    // turns the digits round: a frame ending in "94+" gives "+49". Unprintable octets are dropped.
    for (size_t i = frame.size(); i > 3; i--)
        if (frame[i - 1] >= 0x20 && frame[i - 1] < 0x7F)
            s += char(frame[i - 1]);
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    // Padding on either side is cut off; an ident of blanks alone becomes the empty string.
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The host's view of the call.
struct Host {
    Outcome *out;
    std::vector<std::vector<uint8_t>> pages; // received page data, per PAGE_COMPLETE
    std::vector<uint8_t> current;
    bool started = false;

    void take(uint8_t *p)
    {
        const int length = PB_Length(p);
        if (length > 18 && p[13] == 3) { // DATA: bit count, stream, the octets
            int bits = p[14] | p[15] << 8;
            // Rounds the bit count up to whole octets, so 4093 bits take 512, but never reads past
            // what the packet really holds.
            int n = std::min((bits + 7) / 8, length - 18);
            current.insert(current.end(), p + 18, p + 18 + n);
            return;
        }
        vbtest::Event e;
        if (!vbtest::ParseEvent(p, length, &e) || e.verb != 8)
            return;
        switch (e.spec) {
        case 2:
            started = true;
            break;
        case 3:
            out->finished = true;
            if (e.has(13))
                out->ourCode = int(e.find(13)->u());
            break;
        case 5:
            if (e.has(15)) {
                // Tag 15 holds the HDLC frame, with its FCF in the third octet. Tag 14 equal to 1
                // marks a frame the board received; without it, or with another value, the frame
                // counts as sent.
                const std::vector<uint8_t> &f = e.find(15)->value;
                if (f.size() >= 3 && !(e.has(14) && e.find(14)->u() == 1))
                    out->ourSentFcfs.push_back(uint8_t(f[2] & 0xFE));
                else if (f.size() >= 3)
                    out->ourReceivedFcfs.push_back(uint8_t(f[2] & 0xFE));
                // The two frame types carrying a station ident. Received ones are put into reading
                // order by ident_of; sent ones are kept octet for octet, to show in a failure
                // message what went out.
                if (f.size() > 3 && ((f[2] & 0xFE) == 0x40 || (f[2] & 0xFE) == 0x42)) {
                    if (e.has(14) && e.find(14)->u() == 1)
                        out->ourRxIdents += ident_of(f) + ";";
                    else
                        out->ourTxIdents += std::string(f.begin() + 3, f.end()) + ";";
                }
            }
            break;
        case 6:
            out->pagesComplete++;
            // -1 stands for a page without a line count, which keeps this list in step with pages.
            out->pageLines.push_back(e.has(16) ? int(e.find(16)->u()) : -1);
            pages.push_back(current);
            current.clear();
            break;
        case 17: // LINEPARAM
            if (e.has(92))
                out->sigLevelCbm = int(int16_t(e.find(92)->u()));
            if (e.has(94))
                out->eqm = int(e.find(94)->u());
            break;
        case 125:
            if (e.has(124))
                out->diagnostics.append(e.find(124)->value.begin(), e.find(124)->value.end());
            break;
        case 127:
            if (e.has(126))
                out->diagnostics.append(e.find(126)->value.begin(), e.find(126)->value.end());
            break;
        default:
            break;
        }
    }
    void drain()
    {
        // Empties the queue. A packet is handed back only after take has copied what it needs from
        // it.
        while (uint8_t *p = PH_FetchHostPacket()) {
            take(p);
            PH_Delivered(p);
        }
    }
};

// The received pages into a TIFF: G3 1-D as the board's default receive
// format gives them (most significant bit first), the lines of each page.
bool write_received(const std::string &path, const Host &h, const Outcome &o, const std::vector<Page> &src)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    for (size_t i = 0; i < h.pages.size(); i++) {
        // The resolution is taken from the source page of the same number, since the events kept
        // here do not give one; surplus pages count as standard.
        int res = i < src.size() ? src[i].res : 0;
        // A missing or zero line count becomes 1, because a TIFF page needs a height.
        set_page_tags(t, o.pageLines[i] > 0 ? o.pageLines[i] : 1, res, FILLORDER_MSB2LSB);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(h.pages.size()));
        std::vector<uint8_t> d = h.pages[i];
        if (d.empty())
            d.push_back(0);
        TIFFWriteRawStrip(t, 0, d.data(), tmsize_t(d.size()));
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return true;
}

} // namespace

std::unique_ptr<FaxFarEnd> AudioFarEnd(const Row &row, bool caller)
{
    return std::unique_ptr<FaxFarEnd>(new Audio(row, caller));
}

// Writes the pages as G3 1-D, least significant bit first. The file is what spandsp sends when the
// board receives, and the reference for the pixel comparison either way.
bool WriteSourceTiff(const std::string &path, const std::vector<Page> &pages)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t)
        return false;
    for (size_t i = 0; i < pages.size(); i++) {
        set_page_tags(t, pages[i].rows, pages[i].res, FILLORDER_LSB2MSB);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(pages.size()));
        for (int y = 0; y < pages[i].rows; y++)
            if (TIFFWriteScanline(t, row_bits(pages[i], y).data(), uint32_t(y), 0) < 0) {
                TIFFClose(t);
                return false;
            }
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return true;
}

// Returns an empty string if both files hold the same pages, otherwise the first page's problem in
// words. The files may differ in coding, fill order and strips, since libtiff decodes both.
std::string ComparePixels(const std::string &a, const std::string &b)
{
    TIFFSetWarningHandler(nullptr);
    TIFF *x = TIFFOpen(a.c_str(), "r"), *y = TIFFOpen(b.c_str(), "r");
    std::string why;
    if (!x || !y) {
        why = std::string("cannot open ") + (x ? b : a);
    } else {
        for (int page = 0; why.empty(); page++) {
            uint32_t wx = 0, wy = 0, hx = 0, hy = 0;
            uint16_t px = 0, py = 0;
            TIFFGetField(x, TIFFTAG_IMAGEWIDTH, &wx);
            TIFFGetField(y, TIFFTAG_IMAGEWIDTH, &wy);
            TIFFGetField(x, TIFFTAG_IMAGELENGTH, &hx);
            TIFFGetField(y, TIFFTAG_IMAGELENGTH, &hy);
            TIFFGetFieldDefaulted(x, TIFFTAG_PHOTOMETRIC, &px);
            TIFFGetFieldDefaulted(y, TIFFTAG_PHOTOMETRIC, &py);
            // Checked before any line is read, because the row buffers can only be compared if
            // both pages have the same size.
            if (wx != wy || hx != hy) {
                why = "page " + std::to_string(page) + ": " + std::to_string(wx) + "x" + std::to_string(hx) +
                      " against " + std::to_string(wy) + "x" + std::to_string(hy);
                break;
            }
            std::vector<uint8_t> rx(size_t(TIFFScanlineSize(x))), ry(size_t(TIFFScanlineSize(y)));
            int differ = 0, first = -1;
            for (uint32_t r = 0; r < hx; r++) {
                if (TIFFReadScanline(x, rx.data(), r, 0) < 0 || TIFFReadScanline(y, ry.data(), r, 0) < 0) {
                    why = "page " + std::to_string(page) + ": row " + std::to_string(r) + " unreadable";
                    break;
                }
                // One file may store black as 1 and the other as 0; inverting one side makes the
                // bits comparable.
                if (px != py)
                    for (uint8_t &v : ry)
                        v = uint8_t(~v);
                if (rx != ry) {
                    differ++;
                    if (first < 0)
                        first = int(r);
                }
            }
            if (why.empty() && differ)
                why = "page " + std::to_string(page) + ": " + std::to_string(differ) + " rows differ, first " +
                      std::to_string(first);
            // Both files are moved on before the test, so that a file with pages left over is
            // noticed.
            bool nx = TIFFReadDirectory(x) != 0, ny = TIFFReadDirectory(y) != 0;
            if (why.empty() && nx != ny)
                why = "page count differs after page " + std::to_string(page);
            if (!nx || !ny)
                break;
        }
    }
    if (x)
        TIFFClose(x);
    if (y)
        TIFFClose(y);
    return why;
}

// A second opinion from the libtiff tools: both files are first unpacked to uncompressed copies,
// so that only pixels are compared and not the codings. Needs tiffcp and tiffcmp on the path. An
// empty string means equal.
std::string CompareWithTiffcmp(const std::string &a, const std::string &b)
{
    const std::string ra = a + ".none.tif", rb = b + ".none.tif";
    auto run = [](const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); };
    if (run("tiffcp -c none '" + a + "' '" + ra + "'") != 0)
        return "tiffcp failed on " + a;
    if (run("tiffcp -c none '" + b + "' '" + rb + "'") != 0)
        return "tiffcp failed on " + b;
    // The tags of the two writers differ (software, dates, strip sizes);
    // the pixels of every page must not.
    int rc = run("tiffcmp -t '" + ra + "' '" + rb + "'");
    unlink(ra.c_str());
    unlink(rb.c_str());
    return rc == 0 ? "" : "tiffcmp found differences between " + a + " and " + b;
}

// Runs the call and reports what happened without judging it. If the setup fails it returns early
// with the Outcome as filled so far, and RunAndCheck's checks are left to notice.
Outcome RunRow(const Row &row, const std::string &dir)
{
    Outcome o;
    o.sourceTiff = dir + "/source.tif";
    o.receivedTiff = dir + "/received.tif";
    // The manual clock is installed before the far end and the board are created, so neither
    // starts on another one.
    if (!row.realClock)
        vbclock_manual_install(1000);
    // The ends take opposite roles: when the board sends it also places the call, and spandsp
    // answers.
    std::unique_ptr<FaxFarEnd> far = row.farEnd(row, !row.weSend);
    t30_state_t *t = far->T30();
    if (!t)
        return o;
    PhaseE phase;
    t30_set_ecm_capability(t, row.farEcm);
    t30_set_supported_modems(t, row.farModems);
    t30_set_supported_compressions(t, row.farCompressions);
    t30_set_tx_ident(t, kFarIdent);
    t30_set_phase_e_handler(t, phase_e, &phase);
    t30_set_phase_d_handler(t, phase_d, &phase);
    if (getenv("FAX_ROW_LOG")) {
        // spandsp's own account of the call, for a row being looked into.
        logging_state_t *l = t30_get_logging_state(t);
        span_log_set_level(l, SPAN_LOG_SHOW_SEVERITY | SPAN_LOG_SHOW_PROTOCOL | SPAN_LOG_FLOW);
        span_log_set_message_handler(l, [](int, const char *text) {
            fprintf(stderr, "[%5u] %s", g_logFrame.load(std::memory_order_relaxed), text);
        });
    }
    // A file named by the row replaces the drawn pages as the source.
    if (!row.sendFile.empty())
        o.sourceTiff = row.sendFile;
    else if (!WriteSourceTiff(o.sourceTiff, row.pages))
        return o;
    // -1 sets no page limit: everything is received, or the whole file is sent.
    if (row.weSend)
        t30_set_rx_file(t, o.receivedTiff.c_str(), -1);
    else
        t30_set_tx_file(t, o.sourceTiff.c_str(), -1, -1);

    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 2;
    VirtBoardStart(&p);
    g_fax.channel = uint8_t(row.channel);
    if (p.status != 0 || !far->Attach(row.channel))
        return o;

    Host host;
    host.out = &o;
    std::deque<Pending> queue;
    // Setup of the channel, queued ahead of the call request so that its settings apply when the
    // call starts. Negative row values leave their tag out.
    queue.push_back({4, 0, [&](uint8_t *k) {
                         PB_AddTag(k, 46, 0, 0, uint32_t(row.ecmEnable));
                         // Last digit first, as the host library hands it over (T.30 5.3.6.2.4).
                         char id[20];
                         const size_t n = strlen(kOurIdent);
                         // Fills all 20 octets, with blanks after the digits if the ident is
                         // shorter. With kOurIdent, id[0] is '2' and id[19] is '+'.
                         for (size_t i = 0; i < sizeof id; i++)
                             id[i] = i < n ? kOurIdent[n - 1 - i] : ' ';
                         PB_AddTag(k, 37, 0x10, int(sizeof id), reinterpret_cast<uintptr_t>(id));
                         if (row.lineCompression >= 0)
                             PB_AddTag(k, 50, 0, 0, uint32_t(row.lineCompression));
                         if (row.restrictRes >= 0)
                             PB_AddTag(k, 53, 0, 0, uint32_t(row.restrictRes));
                         if (row.maxBitRate >= 0)
                             PB_AddTag(k, 63, 0, 0, uint32_t(row.maxBitRate));
                     },
                     {}});
    queue.push_back({1, 2, [&](uint8_t *k) {
                         PB_AddTag(k, 2, 0, 0, row.weSend ? 0 : 1);            // originate or answer
                         PB_AddTag(k, row.weSend ? 3 : 4, 0x20, 0, 1);         // CAN_XMIT or CAN_RCV
                         PB_AddTag(k, 41, 0, 0, row.answerTone ? 0 : 1);       // RCV_MODE
                         if (row.weSend && !row.pages.empty())
                             PB_AddTag(k, 5, 0, 0, uint32_t(row.pages[0].res)); // the first page's resolution
                         else
                             PB_AddTag(k, 42, 0, 0, 255);                       // RCV_RES_FORCE: as received
                     },
                     {}});
    // The pages, once the call has started.
    std::deque<Pending> pages;
    if (row.weSend) {
        for (size_t i = 0; i < row.pages.size(); i++) {
            const Page pg = row.pages[i];
            const bool last = i + 1 == row.pages.size();
            const int nextRes = last ? pg.res : row.pages[i + 1].res;
            const uint32_t coding = uint32_t(row.hostCoding);
            // The lambdas for the pages hold copies, since they run long after this loop's
            // variables are gone.
            if (i == 0 || row.stripStartEachPage)
                pages.push_back({10, 2, [pg, coding](uint8_t *k) { // XMIT_STRIP_START: the coding, A4, the page's resolution
                                     PB_AddTag(k, 22, 0, 0, coding);
                                     PB_AddTag(k, 23, 0, 0, uint32_t(pg.res));
                                     PB_AddTag(k, 24, 0, 0, 0);
                                 },
                                 {}});
            std::vector<uint8_t> mh = host_coded(pg, row.hostCoding, dir + "/page.tif");
            // Splits the page into packets of at most 512 octets; 1300 octets go as 512, 512 and
            // 276.
            for (size_t at = 0; at < mh.size(); at += 512)
                pages.push_back({3, 0, nullptr,
                                 std::vector<uint8_t>(mh.begin() + long(at),
                                                      mh.begin() + long(std::min(mh.size(), at + 512)))});
            // Closes the page. The tag tells whether it was the last; if not, the resolution of
            // the next page goes with it.
            pages.push_back({10, 3, [last, nextRes](uint8_t *k) { // XMIT_EOP
                                 PB_AddTag(k, 29, 0x20, 0, last ? 1 : 0);
                                 if (!last)
                                     PB_AddTag(k, 5, 0, 0, uint32_t(nextRes));
                             },
                             {}});
        }
    }

    auto far_done = [&] {
        std::lock_guard<std::mutex> g(phase.lock);
        return phase.done;
    };
    // At most 300 s of line (a page at 2400 bit/s takes about a minute),
    // and at most 120 s of real time whatever the clock.
    const auto begun = std::chrono::steady_clock::now();
    uint32_t frames = 0;
    int settle = 0; // frames after both ends finished (the DCN and spandsp's phase E)
    // 30000 frames of 10 ms make the 300 s. The second limit ends a call whose frames have stopped
    // moving.
    while (frames < 30000 && std::chrono::steady_clock::now() - begun < std::chrono::seconds(120)) {
        // Stops at the first packet refused, which keeps the order; the rest waits for the next
        // pass.
        while (!queue.empty() && put(queue.front()) == 0)
            queue.pop_front();
        if (host.started)
            while (queue.empty() && !pages.empty() && put(pages.front()) == 0)
                pages.pop_front();
        if (row.realClock) {
            usleep(2000);
            frames = far->FramesMoved();
        } else {
            const uint32_t before = far->FramesMoved();
            vbclock_manual_advance(10);
            // The frame is moved on the data mover; the tasks it woke (fax,
            // formatter, the far end) finish their work before time moves
            // on, however slow the machine.
            for (int i = 0; i < 20000 && far->FramesMoved() == before; i++) {
                if (i < 16) {
                    sched_yield();
                } else { // a busy board is left the processors
                    const timespec pause = {0, 50 * 1000};
                    nanosleep(&pause, nullptr);
                }
            }
            vbtest::SettleBoard(std::chrono::milliseconds(100));
            frames++;
        }
        // Only labels log lines, so no ordering with other data is needed.
        g_logFrame.store(far->FramesMoved(), std::memory_order_relaxed);
        host.drain();
        // Counts only while both ends are finished, and leaves on the 51st such pass, about half a
        // second of line on the manual clock.
        if (o.finished && far_done() && ++settle > 50)
            break;
    }
    host.drain();
    o.frames = frames;
    o.answerToneMs = far->AnswerToneMs();
    o.windowsLost = far->WindowsLost();
    {
        std::lock_guard<std::mutex> g(phase.lock);
        o.farDone = phase.done;
        o.farResult = phase.result;
        o.farRxIdent = phase.rxIdent;
    }
    t30_stats_t st;
    t30_get_transfer_statistics(t, &st);
    // spandsp counts pages by direction, so the far end's figure is the received count when the
    // board sends.
    o.farPages = row.weSend ? st.pages_rx : st.pages_tx;
    o.farBitRate = st.bit_rate;
    o.farEncoding = st.encoding;
    // When the board sends, spandsp itself has written this file.
    if (!row.weSend)
        write_received(o.receivedTiff, host, o, row.pages);
    return o;
}

void RunAndCheck(const Row &row)
{
    // mkdtemp fills in the X's in place, hence an array and not a literal.
    char dir[] = "/tmp/fax_row_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    if (RunAndCheck(row, dir))
        std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    else
        std::printf("the call's files stay in %s\n", dir);
}

// Returns whether the row passed. The call runs in a child, so the board, the clock and the
// globals start afresh for every row, and the exit code brings the verdict back.
bool RunAndCheck(const Row &row, const std::string &d)
{
    auto r = vbtest::RunInChild(
        [&] {
            Outcome o = RunRow(row, d);
            EXPECT_TRUE(o.finished) << "no XMIT_RCV_FINISHED after " << o.frames << " frames; " << o.diagnostics;
            EXPECT_EQ(o.ourCode, row.ourCode) << o.diagnostics << " EQM " << o.eqm << " rate " << o.farBitRate;
            EXPECT_TRUE(o.farDone) << "spandsp's phase E did not come";
            EXPECT_EQ(o.farResult, row.farResult) << t30_completion_code_to_str(o.farResult);
            // A negative farPages means as many as the row has pages.
            EXPECT_EQ(o.farPages, row.farPages < 0 ? int(row.pages.size()) : row.farPages);
            // Zero in this and the next two fields means no expectation.
            if (row.bitRate) {
                EXPECT_EQ(o.farBitRate, row.bitRate);
            }
            if (row.bitRateBelow) {
                EXPECT_LT(o.farBitRate, row.bitRateBelow);
            }
            if (row.encoding) {
                EXPECT_EQ(o.farEncoding, row.encoding);
            }
            EXPECT_EQ(o.farRxIdent, kOurIdent) << "we sent " << o.ourTxIdents;
            EXPECT_NE(o.ourRxIdents.find(std::string(kFarIdent) + ";"), std::string::npos) << o.ourRxIdents;
            // Seeded loss in phase C: windows were lost, and the error
            // correction answered them.
            if (row.line.phaseCWindows > 0 && o.windowsLost >= 0) {
                EXPECT_GE(o.windowsLost, 1) << "no window fell in phase C";
            }
            // Despite the names, theirs holds the frames of the receiving end and ours those of
            // the sending end, whichever of them is the board. PPRs (0xBC) come from the receiver
            // and CTCs (0x12) from the sender, so the same counts work in both directions.
            const std::vector<uint8_t> &theirs = row.weSend ? o.ourReceivedFcfs : o.ourSentFcfs;
            const std::vector<uint8_t> &ours = row.weSend ? o.ourSentFcfs : o.ourReceivedFcfs;
            const int pprs = int(std::count(theirs.begin(), theirs.end(), uint8_t(0xBC)));
            EXPECT_GE(pprs, row.minPprs) << "PPRs";
            if (row.maxPprs >= 0) {
                EXPECT_LE(pprs, row.maxPprs) << "PPRs";
            }
            if (row.ctcs >= 0) {
                EXPECT_EQ(std::count(ours.begin(), ours.end(), uint8_t(0x12)), row.ctcs) << "CTCs";
            }
            if (!row.weSend && o.answerToneMs >= 0) {
                // CED (3 s) before the DIS when RCV_MODE asks for it, none
                // otherwise.
                if (row.answerTone) {
                    EXPECT_NEAR(o.answerToneMs, 3000, 100) << "CED";
                } else {
                    EXPECT_EQ(o.answerToneMs, 0) << "CED";
                }
            }
            if (!row.weSend) {
                // The level the pump measured after the receive gain (at its
                // default, 6 dB above the line): spandsp's -14 dBm0 through
                // the line model.
                const int ftts = int(std::count(o.ourSentFcfs.begin(), o.ourSentFcfs.end(), uint8_t(0x44)));
                if (row.fttsAtLeast) {
                    EXPECT_GE(ftts, row.ftts) << "FTTs";
                } else {
                    EXPECT_EQ(ftts, row.ftts) << "FTTs";
                }
                if (row.checkLevel) {
                    // In tenths of a dB: a line gain of -10 dB gives 10 * (-14 - 10 + 6) = -180,
                    // with 2 dB allowed either way.
                    EXPECT_NEAR(o.sigLevelCbm, 10 * (kFarTxDbm0 + row.line.gainDb + 6), 20) << "SIG_LEVEL, cBm";
                }
                EXPECT_EQ(o.pagesComplete, int(row.pages.size()));
                // Bounded by both lists, as a wrong page count has only been reported above and
                // has not ended the test.
                for (size_t i = 0; i < o.pageLines.size() && i < row.pages.size(); i++)
                    EXPECT_EQ(o.pageLines[i], row.pages[i].rows) << "page " << i;
            }
            // Pixels are compared only after a successful call; a row that expects a failure may
            // leave a partial file.
            if (row.samePixels && o.farResult == T30_ERR_OK) {
                const std::string original = row.original.empty() ? o.sourceTiff : row.original;
                EXPECT_EQ(ComparePixels(original, o.receivedTiff), "");
                EXPECT_EQ(CompareWithTiffcmp(original, o.receivedTiff), "");
            }
        },
        150000);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    return r.exited && r.code == 0;
}

// gtest accepts only letters, digits and underscores in a parameter name, so "a-b c" becomes
// "a_b_c". Names must also be unique, so two rows must differ in more than punctuation.
std::string RowName(const ::testing::TestParamInfo<Row> &info)
{
    std::string s;
    for (const char *p = info.param.name; *p; p++)
        s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}

} // namespace faxtable
