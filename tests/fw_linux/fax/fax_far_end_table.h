// Fax calls between a channel of a started board and spandsp's T.30, as a
// table: one row is one call, one direction, with the far end, the pages,
// the line and what both ends must report. The far end sits behind one
// interface (FaxFarEnd), so a far end over other media (T.38) or with
// other procedures (ECM) adds rows to the same table with a maker of its
// own.
//
// The host end of the call is the test's own thread on the board's packet
// handler: it starts the channel, sends each page as MH data coded by
// libtiff (strip format and resolution of the page), and collects the
// page data the channel receives into a TIFF (G3, the lines of each
// PAGE_COMPLETE). The board and the far end run on the board's manual
// clock, one 10 ms frame at a time as fast as the tasks take them, unless
// the row asks for the real clock.
#ifndef FAX_FAR_END_TABLE_H
#define FAX_FAR_END_TABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel_link.h"

struct t30_state_s;

namespace faxtable {

// One page of the source document: its lines, its vertical resolution
// (0 normal, 1 fine: the host's resolution codes) and the seed of its
// pattern (stripes, a diagonal and blocks; 0 all white).
struct Page {
    int rows = 100;
    int res = 0;
    int seed = 1;
};

// The far end of a row: spandsp's T.30 joined to a board channel.
class FaxFarEnd {
public:
    virtual ~FaxFarEnd() = default;
    // The T.30 the row configures (files, modems, ECM, idents, handlers).
    virtual t30_state_s *T30() = 0;
    // Joins it to the board channel's media; false when refused.
    virtual bool Attach(int channel) = 0;
    // Frames of 10 ms the far end has exchanged with the board so far: the
    // manual clock goes on once the board's side has moved the last one.
    virtual uint32_t FramesMoved() = 0;
    // Milliseconds of answer tone (2100 Hz) the far end heard from the
    // board; -1 when it cannot tell.
    virtual int AnswerToneMs() { return -1; }
    // The 20 ms windows its line lost in phase C (seeded loss); -1 when it
    // has no such line.
    virtual int WindowsLost() { return -1; }
};

struct Row;
// Makes the far end of a row; caller is true when the far end calls (the
// board's channel answers and receives).
typedef std::unique_ptr<FaxFarEnd> (*FarEndMaker)(const Row &row, bool caller);

// spandsp's fax terminal on the audio line of the channel's software DSP.
std::unique_ptr<FaxFarEnd> AudioFarEnd(const Row &row, bool caller);

struct Row {
    const char *name;
    FarEndMaker farEnd = AudioFarEnd;
    bool weSend = true;            // the board's channel sends (it calls); else it answers and receives
    int channel = 2;               // the board channel (2 or 3)
    std::string sendFile;          // receiving: the TIFF spandsp sends instead of one made of the pages
    std::string original;          // the TIFF the received one must equal (default: the one sent)
    std::vector<Page> pages;
    // The host's strips (sending): their coding (0 MH, 1 MR, 2 MMR), and
    // whether an XMIT_STRIP_START goes before every page or, as the host
    // library does while the format stays the same, before the first only.
    int hostCoding = 0;
    bool stripStartEachPage = true;
    // The far end's T.30.
    int farModems = 0;             // T30_SUPPORT_V27TER | T30_SUPPORT_V29 | ...
    int farCompressions = 0;       // T30_SUPPORT_T4_1D_COMPRESSION | ...
    bool farEcm = false;
    // The board channel (SET before START; -1 leaves the board's default).
    int ecmEnable = 0;             // ECM_ENABLE
    int lineCompression = -1;      // LINE_COMPRESSION
    int maxBitRate = -1;           // MAX_BIT_RATE
    int restrictRes = -1;          // RESTRICT_RES (1: fine offered too)
    bool answerTone = false;       // RCV_MODE 0: CED first (else RCV_MODE 1)
    vbtest::LineModel line;
    bool realClock = false;
    // What both ends report.
    int ourCode = 0;               // TERMINATION_CODE of XMIT_RCV_FINISHED
    int farResult = 0;             // spandsp's phase E result (T30_ERR_OK)
    int farPages = -1;             // pages spandsp sent or received (-1: all of them)
    int bitRate = 0;               // spandsp's bit rate of the last page (0: not checked)
    int encoding = 0;              // spandsp's line coding (T4_COMPRESSION_ITU_...; 0: not checked)
    bool samePixels = true;        // the received document equals the source
    bool checkLevel = true;        // receiving: SIG_LEVEL is the far end's level through the line, +6 dB
    int ftts = 0;                  // FTTs the channel sends (receiving)
    bool fttsAtLeast = false;      // ftts is the least count, not the count
    int bitRateBelow = 0;          // spandsp's bit rate of the last page is below this (0: not checked)
    // Error correction: PPRs the receiving end sends (at least, at most;
    // -1 not checked) and CTCs the sending end sends (-1 not checked).
    int minPprs = 0, maxPprs = -1;
    int ctcs = -1;
};

// What a call gave.
struct Outcome {
    bool finished = false;         // XMIT_RCV_FINISHED came
    int ourCode = -1;
    bool farDone = false;          // spandsp's phase E came
    int farResult = -1;
    int farPages = 0;              // pages spandsp sent or received
    int farBitRate = 0, farEncoding = 0;
    std::string farRxIdent;        // the ident spandsp received
    std::string ourRxIdents;       // the idents in the frames the host was shown (FSK_DATA), received
    std::string ourTxIdents;       // and sent (their FIFs as sent)
    std::vector<uint8_t> ourSentFcfs; // the FCF (X bit clear) of every frame the channel sent
    std::vector<uint8_t> ourReceivedFcfs; // and received
    int windowsLost = -1;          // 20 ms windows lost in phase C (-1: the far end cannot tell)
    int pagesComplete = 0;         // PAGE_COMPLETE to the host
    std::vector<int> pageLines;    // lines of each PAGE_COMPLETE
    std::string sourceTiff, receivedTiff;
    std::string diagnostics;       // the channel's debug texts
    uint32_t frames = 0;           // 10 ms frames the call took
    int answerToneMs = -1;         // answer tone the far end heard (-1: it cannot tell)
    int sigLevelCbm = 1;           // SIG_LEVEL of the last LINEPARAM (cBm; 1: none came)
    int eqm = -1;                  // its EQM
};

extern const char kOurIdent[];     // LOCAL_ID of the board channel
extern const char kFarIdent[];     // spandsp's ident

// Writes a libtiff-made TIFF of the pages (G3 1-D, minimum-is-white, A4
// width); false when it cannot.
bool WriteSourceTiff(const std::string &path, const std::vector<Page> &pages);
// A page's rows (1728 pixels, most significant bit first, 1 black).
std::vector<uint8_t> PageRow(const Page &page, int y);
// The page as the host sends it: MH by libtiff's coder, most significant
// bit first, each line after its EOL (scratch: a file it may use).
std::vector<uint8_t> HostMh(const Page &page, const std::string &scratch);
// Rows decoded by libtiff from page data of a coding (0 MH, 1 MR, 2 MMR,
// most significant bit first, 1728 pixels); empty when it cannot.
std::vector<std::vector<uint8_t>> DecodeRows(int coding, const std::vector<uint8_t> &data, int rows,
                                             const std::string &scratch);

// Pixel comparison of two TIFFs page by page (width, length, every row);
// "" when equal, else what differs.
std::string ComparePixels(const std::string &a, const std::string &b);
// The same through libtiff's tools: both made uncompressed with tiffcp -c
// none, then tiffcmp; "" when equal.
std::string CompareWithTiffcmp(const std::string &a, const std::string &b);

// Runs the row's call on a board started in the calling process (a forked
// child: one board per process) with the far end the row makes; the files
// of the call stay in dir.
Outcome RunRow(const Row &row, const std::string &dir);
// Runs the call and checks what the row asks (gtest expectations); the
// second form keeps the call's files in dir and says whether all held.
void RunAndCheck(const Row &row);
bool RunAndCheck(const Row &row, const std::string &dir);
// A row's name as a test's (letters, digits and '_').
std::string RowName(const ::testing::TestParamInfo<Row> &info);

} // namespace faxtable

#endif
