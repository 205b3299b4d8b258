// The fax facility on a started board drives the software DSP of its
// channel; the channel's line goes to spandsp (a V.21 HDLC receiver, or its
// fax terminal), which decodes what the facility sends.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

extern "C" {
#include <spandsp.h>
}

#include "channel_link.h"
#include "faxfac.h"
#include "pkt.h"
#include "scripted_fax_board.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

// The engine's FCF octets are spandsp's (the X bit clear, first bit in bit 0).
static_assert(int(FCF_DIS) == int(T30_DIS), "DIS");
static_assert(int(FCF_DTC) == int(T30_DTC), "DTC");
static_assert(int(FCF_CSI) == int(T30_CSI), "CSI");
static_assert(int(FCF_CIG) == int(T30_CIG), "CIG");
static_assert(int(FCF_NSF) == int(T30_NSF), "NSF");
static_assert(int(FCF_NSC) == int(T30_NSC), "NSC");
static_assert(int(FCF_DCS) == int(T30_DCS), "DCS");
static_assert(int(FCF_TSI) == int(T30_TSI), "TSI");
static_assert(int(FCF_NSS) == int(T30_NSS), "NSS");
static_assert(int(FCF_CFR) == int(T30_CFR), "CFR");
static_assert(int(FCF_FTT) == int(T30_FTT), "FTT");
static_assert(int(FCF_MPS) == int(T30_MPS), "MPS");
static_assert(int(FCF_EOM) == int(T30_EOM), "EOM");
static_assert(int(FCF_EOP) == int(T30_EOP), "EOP");
static_assert(int(FCF_PRI_MPS) == int(T30_PRI_MPS), "PRI_MPS");
static_assert(int(FCF_PRI_EOM) == int(T30_PRI_EOM), "PRI_EOM");
static_assert(int(FCF_PRI_EOP) == int(T30_PRI_EOP), "PRI_EOP");
static_assert(int(FCF_MCF) == int(T30_MCF), "MCF");
static_assert(int(FCF_RTN) == int(T30_RTN), "RTN");
static_assert(int(FCF_RTP) == int(T30_RTP), "RTP");
static_assert(int(FCF_PIN) == int(T30_PIN), "PIN");
static_assert(int(FCF_PIP) == int(T30_PIP), "PIP");
static_assert(int(FCF_PPS) == int(T30_PPS), "PPS");
static_assert(int(FCF_EOR) == int(T30_EOR), "EOR");
static_assert(int(FCF_CTC) == int(T30_CTC), "CTC");
static_assert(int(FCF_CTR) == int(T30_CTR), "CTR");
static_assert(int(FCF_RR) == int(T30_RR), "RR");
static_assert(int(FCF_PPR) == int(T30_PPR), "PPR");
static_assert(int(FCF_RNR) == int(T30_RNR), "RNR");
static_assert(int(FCF_ERR) == int(T30_ERR), "ERR");
static_assert(int(FCF_DCN) == int(T30_DCN), "DCN");
static_assert(int(FCF_CRP) == int(T30_CRP), "CRP");
static_assert(int(FCF_SEP) == int(T30_SEP), "SEP");
static_assert(int(FCF_PWD) == int(T30_PWD), "PWD");
static_assert(int(FCF_SID) == int(T30_SID), "SID");
static_assert(int(FCF_SUB) == int(T30_SUB), "SUB");

namespace {

using vbtest::ChannelLink;
using vbtest::Event;
using vbtest::FaxAddress;
using vbtest::kFaxHost;
using vbtest::TakeEventOf;


// Scans the frames decoded so far, so callers poll it until the frame turns up. A DCN carries no
// FIF, hence a length of exactly three: address, final-frame control octet, FCF. The mask clears
// the X bit, so 0xFA and 0xFB both match.
bool heard_dcn(ChannelLink &link)
{
    for (const vbtest::HeardFrame &f : link.Frames())
        // DCN, its X bit set by a caller that has received DIS (T.30 5.3.6.1).
        if (f.goodFcs && f.octets.size() == 3 && f.octets[0] == 0xFF && f.octets[1] == 0x13 &&
            (f.octets[2] & 0xFE) == 0xFA)
            return true;
    return false;
}

// A call that ends with DCN: the caller against a far end whose DIS offers
// nothing to send to (spandsp's terminal without a document to receive).
void start_call_and_expect_dcn(ChannelLink &link, int origAns, int code)
{
    // The fatal assertions return from this helper only, not from the caller's lambda, so a caller
    // should have nothing after it that relies on success.
    ASSERT_EQ(vbtest::StartVirtBoard(2), 0u);
    ASSERT_TRUE(link.Attach(2));
    ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                 [&](uint8_t *pk) {
                                     PB_AddTag(pk, 2, 0, 0, uint32_t(origAns));
                                     // With origAns 0 the board calls and gets tag 3; with any
                                     // other value it answers and gets tag 4.
                                     PB_AddTag(pk, origAns ? 4 : 3, 0x20, 0, 1); // CAN_RCV or CAN_XMIT
                                     PB_AddTag(pk, 41, 0, 0, 1);                 // RCV_MODE 1: no CED
                                 }),
              0);
    Event e;
    ASSERT_TRUE(TakeEventOf(2, &e, 5000));
    ASSERT_TRUE(TakeEventOf(3, &e, 10000)) << "no XMIT_RCV_FINISHED";
    // Tag 13 of the finish event carries the call's end code, which the caller of this helper
    // gives as an HNG_ value.
    EXPECT_EQ(e.find(13)->u(), uint32_t(code));
    // The far end may decode the DCN a little after the host has its finish event, so this polls
    // instead of looking once.
    EXPECT_TRUE(vbtest::WaitFor([&] { return heard_dcn(link); }, 3000));
    // Shows that audio really crossed the line and that the result did not come from a call that
    // never moved a frame.
    EXPECT_GT(link.FramesMoved(), 20u);
}

// The answering side's CSI and DIS, decoded by spandsp's V.21 receiver with
// good FCSs; the host's FINISH then ends the call at its next step.
TEST(FaxLink, V21ReceiverDecodesTheAnswerersDis)
{
    // The board runs in a child process, so assertions that fail in there reach this test only
    // through the exit status and error text checked at the end.
    auto r = vbtest::RunInChild([] {
        ChannelLink link;
        vbtest::LineModel line;
        // The line takes 6 dB off the signal and adds noise at -60 dBm0, so the frames have to
        // decode at less than full level.
        line.gainDb = -6;
        line.noiseDbm0 = -60;
        link.SetLine(line);
        link.ToV21Receiver();
        ASSERT_EQ(vbtest::StartVirtBoard(2), 0u);
        ASSERT_TRUE(link.Attach(2));
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                     [](uint8_t *pk) {
                                         PB_AddTag(pk, 2, 0, 0, 1);
                                         PB_AddTag(pk, 4, 0x20, 0, 1);
                                         PB_AddTag(pk, 41, 0, 0, 1);
                                     }),
                  0);
        Event e;
        ASSERT_TRUE(TakeEventOf(2, &e, 5000));
        // Unlike heard_dcn this takes longer frames, because CSI and DIS carry a FIF, and it
        // ignores the control octet, which differs between the CSI (more frames follow) and the
        // DIS (the last one). The fcf passed in must have its X bit clear, or the masked
        // comparison cannot match.
        auto heard = [&](uint8_t fcf) {
            for (const vbtest::HeardFrame &f : link.Frames())
                if (f.goodFcs && f.octets.size() >= 3 && f.octets[0] == 0xFF && (f.octets[2] & 0xFE) == fcf)
                    return true;
            return false;
        };
        // Both frames must be in before FINISH is sent; sent earlier, it could end the call before
        // the DIS is out.
        ASSERT_TRUE(vbtest::WaitFor([&] { return heard(FCF_CSI) && heard(FCF_DIS); }, 5000));
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 2, 2, nullptr), 0); // FINISH XMIT_RCV
        ASSERT_TRUE(TakeEventOf(3, &e, 10000)) << "no XMIT_RCV_FINISHED";
        EXPECT_EQ(e.find(13)->u(), uint32_t(HNG_ABORT));
        // Goes over the whole list again, so any damaged frame heard during the call fails the
        // test, not just a damaged CSI or DIS.
        for (const vbtest::HeardFrame &f : link.Frames())
            EXPECT_TRUE(f.goodFcs) << "a frame with a bad FCS on a clean line";
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// Spandsp's answering terminal sends DIS over the line; the caller reads it
// (nothing to send to) and answers DCN, which spandsp's T.30 sees.
TEST(FaxLink, SpandspTerminalsDisIsReadAndAnsweredWithDcn)
{
    auto r = vbtest::RunInChild([] {
        ChannelLink link;
        // The terminal takes the answering side here, which is why the board gets origAns 0 on the
        // next line and places the call.
        link.ToFaxTerminal(false);
        start_call_and_expect_dcn(link, 0, HNG_XMITB_NORM);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- a page to spandsp's T.30 over the audio modems ------------------------------------------

struct PhaseE {
    // Shared between spandsp's handler and the polling test, so result is touched only under the
    // lock. It starts at -1, meaning phase E has not come; T30_ERR_OK is 0 and the error codes lie
    // above it, so a result of 0 or more means the call is over on spandsp's side.
    std::mutex lock;
    int result = -1;
};
void phase_e(t30_state_t *, void *user, int result)
{
    auto *p = static_cast<PhaseE *>(user);
    std::lock_guard<std::mutex> g(p->lock);
    p->result = result;
}

// The engine sends a page of white lines (V.29, MH, no ECM) to spandsp's
// answering terminal: spandsp's phase E is OK with one page received, all
// its lines white, and the call ends normally on our side.
TEST(FaxLink, APageToSpandspsTerminalWithoutEcm)
{
    char path[] = "/tmp/fax_rx_XXXXXX.tif";
    // The 4 is the length of the ".tif" suffix that mkstemps must leave alone. The file is made
    // before the child starts, so the child writes and the parent later reads the same path.
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    auto r = vbtest::RunInChild(
        [&] {
            ChannelLink link;
            link.ToFaxTerminal(false);
            t30_state_t *t = link.T30();
            ASSERT_NE(t, nullptr);
            PhaseE done;
            // The terminal is set up before Attach connects it to the channel, so that its very
            // first DIS already shows these limits.
            t30_set_ecm_capability(t, false);
            t30_set_supported_modems(t, T30_SUPPORT_V29);
            // The host hands over a page that is already MH coded, so the far end is held to
            // one-dimensional coding to match it.
            t30_set_supported_compressions(t, T30_SUPPORT_T4_1D_COMPRESSION);
            t30_set_rx_file(t, path, -1);
            t30_set_phase_e_handler(t, phase_e, &done);
            ASSERT_EQ(vbtest::StartVirtBoard(2), 0u);
            ASSERT_TRUE(link.Attach(2));
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 4, 0,
                                         [](uint8_t *pk) { PB_AddTag(pk, 46, 0, 0, 0); }), // SET ECM_ENABLE off
                      0);
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 1, 2,
                                         [&](uint8_t *pk) {
                                             PB_AddTag(pk, 2, 0, 0, 0);
                                             PB_AddTag(pk, 3, 0x20, 0, 1); // CAN_XMIT
                                             PB_AddTag(pk, 41, 0, 0, 1);
                                         }),
                      0);
            Event e;
            ASSERT_TRUE(TakeEventOf(2, &e, 5000));
            ASSERT_EQ(vbtest::PutFaxPage(2, vbtest::WhiteMhPage(200, false)), 0);
            ASSERT_EQ(vbtest::PutCommand(FaxAddress(2), kFaxHost, 10, 3,
                                         [](uint8_t *pk) { PB_AddTag(pk, 29, 0x20, 0, 1); }), // last page
                      0);
            ASSERT_TRUE(TakeEventOf(3, &e, 60000)) << "no XMIT_RCV_FINISHED";
            EXPECT_EQ(e.find(13)->u(), uint32_t(HNG_NORMAL_XMIT));
            // The board's finish event does not mean that spandsp is done: its phase E comes when
            // its own side of the call ends, so the test waits for the handler before it reads
            // result.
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
            EXPECT_EQ(st.pages_rx, 1);
        },
        90000);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    // Read only after the child has ended, when nothing writes to the file any more.
    TIFF *tif = TIFFOpen(path, "r");
    ASSERT_NE(tif, nullptr);
    uint32_t width = 0, rows = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &rows);
    EXPECT_EQ(width, 1728u);
    // The 200 lines given to WhiteMhPage must all arrive; a lost or an extra line shows up here.
    EXPECT_EQ(rows, 200u);
    std::vector<uint8_t> row(TIFFScanlineSize(tif));
    int black = 0;
    for (uint32_t y = 0; y < rows; y++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
        // A set bit counts as a black pixel, so a single wrong pixel anywhere in the page makes
        // the sum nonzero.
        for (uint8_t b : row)
            black += __builtin_popcount(b);
    }
    EXPECT_EQ(black, 0);
    TIFFClose(tif);
    unlink(path);
}

// ---- spandsp reads the FIFs the engine builds --------------------------------------------

std::vector<std::string> g_lines;
// The handler gets no user pointer, so the text goes to a global list. Pieces are kept in order
// and joined by decode without separators, so it does not matter how spandsp splits its lines.
void collect(int, const char *text) { g_lines.emplace_back(text); }

// spandsp's decoding of a DIS, DTC or DCS frame (address, control, FCF, FIF).
std::string decode(uint8_t fcf, const uint8_t *fif, int n)
{
    // A terminal made only for its decoder and its log; no audio runs through it.
    fax_state_t *f = fax_init(nullptr, 1);
    t30_state_t *t = fax_get_t30_state(f);
    logging_state_t *l = t30_get_logging_state(t);
    // The decoder reports the fields at flow level; with a lower level the text would stay empty
    // and every EXPECT_FALSE on it would pass for nothing.
    span_log_set_level(l, SPAN_LOG_FLOW);
    span_log_set_message_handler(l, collect);
    std::vector<uint8_t> frame = {0xFF, 0x13, fcf};
    frame.insert(frame.end(), fif, fif + n);
    // Cleared just before decoding, so neither set-up messages nor an earlier call's text can
    // satisfy a check.
    g_lines.clear();
    t30_decode_dis_dtc_dcs(t, frame.data(), int(frame.size()));
    fax_free(f);
    std::string all;
    for (auto &s : g_lines)
        all += s;
    return all;
}

// A channel record without a board behind it, owned by this object. It is zeroed, numbered, and
// then given the engine's defaults by initChanStruct; the tests below change a few fields and rely
// on those defaults for the rest.
struct Channel {
    FaxChannel *c = new FaxChannel();
    Channel()
    {
        memset(c, 0, sizeof *c);
        c->channel = 2;
        initChanStruct(c);
    }
    ~Channel() { delete c; }
};

// A plain substring search, so the expected texts must match the wording of spandsp's log to the
// letter.
bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST(FaxFifInSpandsp, DisAsMeant)
{
    Channel ch;
    FaxChannel *c = ch.c;
    // This is what the polling line checked below comes from.
    c->CAN_XMIT = 1;
    c->CAN_RCV = 2;
    faxMakeDIS_FIF(c);
    std::string t = decode(FCF_DIS, c->disFif, c->disFifLength);
    EXPECT_TRUE(has(t, "Ready to transmit a fax document (polling)")) << t;
    EXPECT_TRUE(has(t, "Supported data signalling rates: V.27 ter, V.29, and V.17")) << t;
    EXPECT_TRUE(has(t, "Error correction mode (ECM): ECM")) << t;
    EXPECT_TRUE(has(t, "T.6 coding: Set")) << t;
    EXPECT_TRUE(has(t, "2-D coding: Set")) << t;
    EXPECT_TRUE(has(t, "Receiver's minimum scan line time: 0ms")) << t;
    EXPECT_FALSE(has(t, "Invalid")) << t;
    // Without ECM: three octets, no ECM.
    c->ECM_ENABLE = 0;
    c->LINE_COMPRESSION = 0;
    faxMakeDIS_FIF(c);
    // Three octets hold bits 1 to 24, so the ECM bit (27) and the T.6 bit (31) have no place in
    // this FIF.
    ASSERT_EQ(c->disFifLength, 3);
    // The same FIF is decoded under the DTC code this time, so both frame types get used.
    t = decode(FCF_DTC, c->disFif, c->disFifLength);
    EXPECT_FALSE(has(t, "Error correction mode (ECM): ECM")) << t;
    EXPECT_TRUE(has(t, "2-D coding: Not set")) << t;
}

TEST(FaxFifInSpandsp, DcsAsMeant)
{
    Channel ch;
    FaxChannel *c = ch.c;
    // The remote's capabilities: the engine's own DIS of its defaults.
    Channel far;
    far.c->CAN_RCV = 2;
    far.c->EXTENDED_RESTRICT_RES = 0x001 | 0x002;
    faxMakeDIS_FIF(far.c);
    // remoteCaps points into the channel's own dtcFif, so the far record's octets are copied there
    // first. faxSetMode works from that pointer and from the settings below, so all of them must
    // be in place before it is called.
    memcpy(c->dtcFif, far.c->disFif, sizeof c->dtcFif);
    c->remoteCaps = c->dtcFif;
    c->remoteFifLength = uint8_t(far.c->disFifLength);
    c->morePages = 1;
    c->start.res = 2;
    ASSERT_EQ(faxSetMode(c), 0);
    std::string t = decode(FCF_DCS, c->dcsFif, c->dcsFifLength);
    EXPECT_TRUE(has(t, "Selected data signalling rate: V.17 14400bps")) << t;
    EXPECT_TRUE(has(t, "Error correction mode (ECM): ECM")) << t;
    EXPECT_TRUE(has(t, "T.6 coding: Set")) << t;
    EXPECT_TRUE(has(t, "Receive fax: Set")) << t;
    EXPECT_FALSE(has(t, "Invalid")) << t;
}

// ---- the DCS the engine chooses against spandsp's own --------------------------------------

// A one-page fine-resolution A4 TIFF (G3, all white) for spandsp to send.
bool write_page(const char *path)
{
    TIFF *t = TIFFOpen(path, "w");
    if (!t)
        return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 100);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    // 204 by 196 dots per inch is T.30's fine resolution; spandsp takes the resolution bit of its
    // DCS from these tags.
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 100);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, 0, 1);
    // 1728 pixels at one bit each make 216 bytes; zero bits are white under the min-is-white
    // photometric set above.
    std::vector<uint8_t> row(1728 / 8, 0);
    for (int y = 0; y < 100; y++)
        TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    TIFFClose(t);
    return true;
}

// The first DIS and the first DCS as whole frames, so the FIF starts at offset 3. Later repeats
// are dropped because a filled vector is not assigned again.
struct Captured {
    std::vector<uint8_t> dis, dcs;
};
// Set on both terminals with one Captured: the caller's handler receives the DIS, the answerer's
// receives the DCS. The length check keeps msg[2] in range, and the mask lets a DCS match whatever
// its X bit.
void capture(t30_state_t *, void *user, int direction, const uint8_t *msg, int len)
{
    auto *c = static_cast<Captured *>(user);
    if (direction || len < 3)
        return; // frames the terminal sent
    if ((msg[2] & 0xFE) == FCF_DIS && c->dis.empty())
        c->dis.assign(msg, msg + len);
    if ((msg[2] & 0xFE) == FCF_DCS && c->dcs.empty())
        c->dcs.assign(msg, msg + len);
}

TEST(FaxDcsAgainstSpandsp, SpeedResolutionWidthCodingAndEcm)
{
    char path[] = "/tmp/fax_dcs_XXXXXX.tif";
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(write_page(path));
    for (bool ecm : {true, false}) {
        // The second argument of fax_init makes tx the calling and rx the answering terminal.
        fax_state_t *tx = fax_init(nullptr, 1), *rx = fax_init(nullptr, 0);
        t30_state_t *t1 = fax_get_t30_state(tx), *t2 = fax_get_t30_state(rx);
        for (t30_state_t *t : {t1, t2}) {
            t30_set_ecm_capability(t, ecm);
            t30_set_supported_modems(t, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
            // T.6 coding has no protection against line errors and T.30 allows it only with ECM,
            // so it is offered in that pass alone.
            t30_set_supported_compressions(t, T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION |
                                                  (ecm ? T30_SUPPORT_T6_COMPRESSION : 0));
        }
        t30_set_tx_file(t1, path, -1, -1);
        // The received page is of no interest, as the loop below stops at the first DCS.
        t30_set_rx_file(t2, "/dev/null", -1);
        Captured got;
        t30_set_real_time_frame_handler(t1, capture, &got);
        t30_set_real_time_frame_handler(t2, capture, &got);
        int16_t a[160], b[160];
        for (int i = 0; i < 4000 && got.dcs.empty(); i++) { // 64 s of line at most
            // Both blocks are made before either is fed across, so the two terminals advance
            // together by 160 samples, 20 ms at 8000 Hz, per turn.
            int na = fax_tx(tx, a, 160), nb = fax_tx(rx, b, 160);
            // fax_tx may give fewer samples than asked for; the rest becomes silence, or the
            // receiver would hear what the last turn left in the buffer.
            for (int k = na; k < 160; k++)
                a[k] = 0;
            for (int k = nb; k < 160; k++)
                b[k] = 0;
            fax_rx(rx, a, 160);
            fax_rx(tx, b, 160);
        }
        fax_free(tx);
        fax_free(rx);
        // More than five octets means three of header and at least three of FIF, which the reads
        // of octets 1 and 2 below need.
        ASSERT_GT(got.dis.size(), 5u) << ecm;
        ASSERT_GT(got.dcs.size(), 5u) << ecm;
        // The engine as the sender, with the same settings, given that DIS.
        Channel ch;
        FaxChannel *c = ch.c;
        c->ECM_ENABLE = ecm;
        c->LINE_COMPRESSION = ecm ? 5 : 1;
        c->start.res = 1;
        c->morePages = 1;
        memset(c->dtcFif, 0, sizeof c->dtcFif);
        // The FIF is what follows the three header octets, at most 20 of them. A frame of 11
        // octets gives 8, copied and reported as 8; one of 25 gives 22, copied as 20 and reported
        // as 16. The memset before it leaves zeros beyond a short copy.
        size_t n = got.dis.size() - 3 < 20 ? got.dis.size() - 3 : 20;
        memcpy(c->dtcFif, got.dis.data() + 3, n);
        c->remoteCaps = c->dtcFif;
        c->remoteFifLength = uint8_t(n > 16 ? 16 : n);
        ASSERT_EQ(faxSetMode(c), 0) << ecm;
        const uint8_t *ours = c->dcsFif, *theirs = got.dcs.data() + 3;
        // Mask 0x3C of octet 1 is DCS bits 11 to 14, the modem and speed; 0x40 is bit 15 and 0x80
        // bit 16. In octet 2, mask 0x03 is bits 17 and 18.
        EXPECT_EQ(ours[1] & 0x3C, theirs[1] & 0x3C) << "speed, ecm " << ecm;
        EXPECT_EQ(ours[1] & 0x40, theirs[1] & 0x40) << "fine resolution, ecm " << ecm;
        EXPECT_EQ(ours[2] & 0x03, theirs[2] & 0x03) << "width, ecm " << ecm;
        EXPECT_EQ(ours[1] & 0x80, theirs[1] & 0x80) << "2-D coding, ecm " << ecm;
        // Seven octets or more mean that the FIF has its fourth octet. Without it ECM and T.6
        // count as off, so a short DCS on one side equals a longer one with those bits clear.
        bool theirsHave3 = got.dcs.size() > 6;
        // Bit 2 of octet 3 is DCS bit 3 x 8 + 3 = 27, and mask 0x40 on the next line is bit 31.
        // The length test comes first so that octet 3 is read only when it belongs to the FIF.
        EXPECT_EQ(c->dcsFifLength > 3 && (ours[3] & 0x04), theirsHave3 && (theirs[3] & 0x04)) << "ECM, ecm " << ecm;
        EXPECT_EQ(c->dcsFifLength > 3 && (ours[3] & 0x40), theirsHave3 && (theirs[3] & 0x40)) << "T.6, ecm " << ecm;
    }
    unlink(path);
}

} // namespace
