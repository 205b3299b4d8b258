// Both sides of a fax call against a scripted far end: a started board on
// the manual clock, its media a scripted one. The far end answers the frames
// the channel sends (DIS, DCS, CFR, FTT, MCF ...) when the channel listens,
// sends TCF data, or stays silent and lets the clock run; each row ends with
// the call's termination code.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_settle.h"
#include "faxfac.h"
#include "gni_fax.h"
#include "pkt.h"
#include "tonegen.h"
#include "scripted_fax_board.h"
#include "scripted_media.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

// The formatter's page commands as the channel sends them (the operations
// are wrapped at the link): which page, which queue, and a refusal on demand.
struct FormatterCmd {
    char kind; // 'P' page, 'F' format, 'G' go
    int page;  // go: the page number
    int async; // 1 priority queue, 0 input queue
};
namespace {
std::mutex g_ffLock;
std::vector<FormatterCmd> g_ffCmds;
int g_refuseGoOfPage = 0; // the go of this page is refused (0 none)
bool g_refuseReceiveGo = false; // the receiver's go (mode 0) is refused
std::atomic<bool> g_inputQueueFull{false}; // the formatter's input queue reads as full

void record(char kind, int page, int async)
{
    std::lock_guard<std::mutex> l(g_ffLock);
    g_ffCmds.push_back({kind, page, async});
}
std::vector<FormatterCmd> recorded()
{
    std::lock_guard<std::mutex> l(g_ffLock);
    return g_ffCmds;
}
} // namespace

extern "C" {
int __real_FF_GoCmd(int channel, int mode, int fontSlot, int page, int async);
int __real_FF_PageCmd(int channel, int coding, int width, int res, int eolAligned, int bitOrder, int pageBreak,
                      int pad, int imageLimits, int bottomMargin, int topMargin, int minLength, int async);
int __real_FF_FormatCmd(int channel, int direction, int badLines, int coding, int width, int res, int eolAligned,
                        int bitOrder, int async);

int __real_FF_CheckQFull(int channel, int which);
int __wrap_FF_CheckQFull(int channel, int which)
{
    if (which == 1 && g_inputQueueFull)
        return 1;
    return __real_FF_CheckQFull(channel, which);
}

int __wrap_FF_GoCmd(int channel, int mode, int fontSlot, int page, int async)
{
    if (mode == 1) {
        record('G', page, async);
        std::lock_guard<std::mutex> l(g_ffLock);
        if (page == g_refuseGoOfPage)
            return 0;
    } else if (g_refuseReceiveGo) {
        return 0;
    }
    return __real_FF_GoCmd(channel, mode, fontSlot, page, async);
}
int __wrap_FF_PageCmd(int channel, int coding, int width, int res, int eolAligned, int bitOrder, int pageBreak,
                      int pad, int imageLimits, int bottomMargin, int topMargin, int minLength, int async)
{
    record('P', 0, async);
    return __real_FF_PageCmd(channel, coding, width, res, eolAligned, bitOrder, pageBreak, pad, imageLimits,
                             bottomMargin, topMargin, minLength, async);
}
int __wrap_FF_FormatCmd(int channel, int direction, int badLines, int coding, int width, int res, int eolAligned,
                        int bitOrder, int async)
{
    if (direction == 1)
        record('F', 0, async);
    return __real_FF_FormatCmd(channel, direction, badLines, coding, width, res, eolAligned, bitOrder, async);
}
} // extern "C"

namespace {

using vbtest::Cat;
using vbtest::FaxAddress;
using vbtest::HostRecord;
using vbtest::kFaxHost;
using vbtest::MediaCall;
using vbtest::ScriptedMedia;
using vbtest::WhiteMhPage;
using Frame = vbtest::FaxFrame;
using Outcome = vbtest::FaxCallRecord;

const int kCh = 2;

// DIS FIFs: a receiver (bit 10) with the modems named (bits 11-14), in octet 1.
Frame dis(uint8_t modems, uint8_t octet1Extra = 0)
{
    return {FCF_DIS, {0x00, uint8_t(0x02 | modems | octet1Extra), 0x70}};
}
const uint8_t kV17 = 0x2C, kV29 = 0x04, kV27V29 = 0x0C, kV27 = 0x08;
const uint8_t kFine = 0x40;

enum Op {
    SENT,   // the channel sends frames with these FCFs (the last one checked for its speed bits)
    TCF,    // the channel sends TCF
    PAGE,   // the channel sends a page; the host ends it (last page or not), the media reports it sent
    REPLY,  // the far end answers when the channel listens
    FINISH, // the call ends with this code
    TRAIN,  // the far end's TCF: value 1 clean, 0 with a break in the middle
    V21,    // the far end's V.21 carrier where the channel waits for a page
    RXPAGE, // the far end's page: value lines of white MH (T.4) at 1728 pels, in 256-octet buffers
    JUDGED, // the host hears PAGE_COMPLETE (the formatter has judged the page)
    AHEAD,  // the host hands over a page (its lines and its end) at once, without waiting for the channel
    OUT,    // the channel sends a page the host handed over before
};

struct Step {
    Op op;
    std::vector<uint8_t> fcfs = {}; // SENT
    int dcsSpeed = -1;              // SENT: the DCS's bits 11-14 (octet 1 & 0x3C), -1 unchecked
    std::vector<Frame> frames = {}; // REPLY
    int value = 0;                  // PAGE: 1 last page; FINISH: the code
    int res = -1;                   // PAGE: the next page's resolution (XMIT_EOP), -1 none
    int lines = 0;                  // PAGE: white MH lines the host sends before its end of page
};

Step sent(std::vector<uint8_t> fcfs, int speed = -1) { return Step{SENT, std::move(fcfs), speed}; }
Step reply(std::vector<Frame> f) { return Step{REPLY, {}, -1, std::move(f)}; }
Step reply1(uint8_t fcf) { return reply({{fcf, {}}}); }
Step tcf() { return Step{TCF}; }
Step page(bool last, int res = -1, int lines = 10) { return Step{PAGE, {}, -1, {}, last ? 1 : 0, res, lines}; }
Step page_of(int lines, bool last) { return page(last, -1, lines); }
Step finish(int code) { return Step{FINISH, {}, -1, {}, code}; }
Step train(bool clean) { return Step{TRAIN, {}, -1, {}, clean ? 1 : 0}; }
Step v21() { return Step{V21}; }
Step rx_page(int lines) { return Step{RXPAGE, {}, -1, {}, lines}; }
// A page of busy lines (res 1 marks it).
Step rx_busy_page(int lines) { return Step{RXPAGE, {}, -1, {}, lines, 1}; }
Step judged() { return Step{JUDGED}; }
Step ahead(bool last, int lines = 10) { return Step{AHEAD, {}, -1, {}, last ? 1 : 0, -1, lines}; }
Step out() { return Step{OUT}; }

const std::vector<uint8_t> kDcs = {FCF_TSI, FCF_DCS};

// The white lines of MH data (least significant bit first): each line
// after an EOL (eleven or more zeros, then a one) that is the white
// make-up run of 1728 and a white run of 0.
int white_lines(const std::vector<uint8_t> &data)
{
    auto bit = [&](size_t i) { return (data[i / 8] >> (i % 8)) & 1; };
    const char *line = "01001101100110101";
    size_t n = data.size() * 8;
    int zeros = 0, lines = 0;
    for (size_t i = 0; i < n; i++) {
        if (!bit(i)) {
            zeros++;
            continue;
        }
        if (zeros >= 11) {
            size_t k = 0;
            while (line[k] && i + 1 + k < n && bit(i + 1 + k) == line[k] - '0')
                k++;
            if (!line[k])
                lines++;
        }
        zeros = 0;
    }
    return lines;
}

// The page data the channel gave the media, page by page (from each start
// of the high-speed transmitter to its finish).
std::vector<std::vector<uint8_t>> sent_pages()
{
    std::vector<std::vector<uint8_t>> pages;
    bool inPage = false;
    for (const MediaCall &x : ScriptedMedia::Get().Calls(kCh)) {
        if (x.op == MediaCall::Start && x.req.mode == GNI_FAX_TRANSMIT && x.req.words[GNI_TX_FRAMING] == 40) {
            pages.emplace_back();
            inPage = true;
        } else if (x.op == MediaCall::Finish && x.req.mode == GNI_FAX_FINISH_TRANSMIT) {
            inPage = false;
        } else if (inPage && x.op == MediaCall::Send && x.owner != 126 && x.owner != 207) {
            auto bytes = std::vector<uint8_t>(x.words.begin(), x.words.end());
            pages.back().insert(pages.back().end(), bytes.begin(), bytes.end());
        }
    }
    return pages;
}

// The far end, reading the calls the channel makes in order.
class FarEnd : public vbtest::ScriptedFarEnd {
public:
    explicit FarEnd(ScriptedMedia &m) : ScriptedFarEnd(m, kCh) {}

    // The FCFs of the next frame sequence sent, and the DCS's FIF among them.
    bool frames(std::vector<uint8_t> *fcfs, std::vector<uint8_t> *dcs)
    {
        std::vector<Frame> sent;
        if (!ScriptedFarEnd::frames(&sent))
            return false;
        for (const Frame &f : sent) {
            fcfs->push_back(f.fcf);
            if (f.fcf == FCF_DCS)
                *dcs = f.fif;
        }
        return true;
    }

    // The V.21 carrier where the channel waits for a page or a command.
    bool v21() { return event_after(vbtest::IsHighSpeedReceiver, 8); }

    // The page carrier where the channel waits for a page: its buffers
    // filled in turn (the last with the stream's end), then the carrier off.
    bool page_in(const std::vector<uint8_t> &page)
    {
        MediaCall c;
        if (!next(vbtest::IsHighSpeedReceiver, &c))
            return false;
        m_.SetHoldData(true);
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 11);
        for (size_t at = 0; at < page.size(); at += 256) {
            std::vector<uint8_t> part(page.begin() + long(at), page.begin() + long(std::min(page.size(), at + 256)));
            if (!fill_held(part, at + 256 >= page.size()))
                return false;
        }
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 5); // carrier off
        return true;
    }

    bool page()
    {
        MediaCall c;
        return next(
            [](const MediaCall &x) {
                return x.op == MediaCall::Start && x.req.mode == GNI_FAX_TRANSMIT && x.req.words[GNI_TX_FRAMING] == 40;
            },
            &c);
    }
};

struct Start {
    int res = 0;
    int maxBitRate = -1;
    bool answer = false;
    bool canXmit = true;
    int rcvMode = 1; // RCV_MODE: 1 no CED
};

Outcome run(const std::vector<Step> &script, const Start &st = {})
{
    HostRecord() = Outcome();
    ScriptedMedia &m = ScriptedMedia::Get();
    FarEnd far(m);
    EXPECT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 1, 2,
                                 [&](uint8_t *p) {
                                     PB_AddTag(p, 2, 0, 0, st.answer ? 1 : 0);
                                     PB_AddTag(p, 3, 0x20, 0, st.canXmit ? 1 : 0); // CAN_XMIT
                                     PB_AddTag(p, 4, 0x20, 0, st.answer ? 1 : 0);  // CAN_RCV
                                     PB_AddTag(p, 41, 0, 0, uint32_t(st.rcvMode)); // RCV_MODE
                                     PB_AddTag(p, 46, 0, 0, 0);                    // ECM_ENABLE off
                                     PB_AddTag(p, 5, 0, 0, uint32_t(st.res));
                                     if (st.maxBitRate >= 0)
                                         PB_AddTag(p, 63, 0, 0, uint32_t(st.maxBitRate));
                                 }),
              0);
    EXPECT_TRUE(vbtest::WaitHostEvent(2)); // XMIT_RCV_STARTED
    HostRecord().startedMs = vbclock_manual_ms();
    for (size_t i = 0; i < script.size(); i++) {
        const Step &s = script[i];
        std::string at = "step " + std::to_string(i);
        switch (s.op) {
        case SENT: {
            std::vector<uint8_t> fcfs;
            std::vector<uint8_t> dcs;
            if (!far.frames(&fcfs, &dcs)) {
                ADD_FAILURE() << at << ": no frames sent";
                return HostRecord();
            }
            EXPECT_EQ(fcfs, s.fcfs) << at;
            if (!HostRecord().firstSentMs)
                HostRecord().firstSentMs = vbclock_manual_ms();
            if (s.dcsSpeed >= 0) {
                EXPECT_GE(dcs.size(), 3u) << at;
                if (dcs.size() >= 2) {
                    EXPECT_EQ(dcs[1] & 0x3C, s.dcsSpeed) << at;
                }
            }
            break;
        }
        case TCF:
            if (!far.tcf()) {
                ADD_FAILURE() << at << ": no TCF";
                return HostRecord();
            }
            break;
        case OUT:
            if (!far.page()) {
                ADD_FAILURE() << at << ": no page";
                return HostRecord();
            }
            break;
        case PAGE:
        case AHEAD:
            if (s.op == PAGE && !far.page()) {
                ADD_FAILURE() << at << ": no page";
                return HostRecord();
            }
            if (s.lines) {
                EXPECT_EQ(vbtest::PutFaxPage(kCh, WhiteMhPage(s.lines, false)), 0);
            }
            EXPECT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 10, 3,
                                         [&](uint8_t *p) {
                                             PB_AddTag(p, 29, 0x20, 0, uint32_t(s.value)); // IS_LAST_PAGE
                                             if (s.res >= 0)
                                                 PB_AddTag(p, 5, 0, 0, uint32_t(s.res));
                                         }),
                      0);
            // The page goes out through the formatter and the channel's
            // ring; the media reports it sent when the channel stops.
            break;
        case TRAIN:
            if (!far.send_tcf(s.value == 1)) {
                ADD_FAILURE() << at << ": no TCF reception";
                return HostRecord();
            }
            break;
        case V21:
            if (!far.v21()) {
                ADD_FAILURE() << at << ": the channel never waited for a page";
                return HostRecord();
            }
            break;
        case RXPAGE:
            if (!far.page_in(WhiteMhPage(s.value, true, s.res == 1))) {
                ADD_FAILURE() << at << ": the page did not go in";
                return HostRecord();
            }
            break;
        case JUDGED: {
            int before = HostRecord().pagesComplete;
            for (int k = 0; k < 400 && HostRecord().pagesComplete == before; k++)
                if (!vbtest::WaitHostEvent(6, 20))
                    vbclock_manual_advance(50);
            if (HostRecord().pagesComplete == before) {
                ADD_FAILURE() << at << ": the page was never judged";
                return HostRecord();
            }
            break;
        }
        case REPLY:
            if (!far.answer(s.frames)) {
                ADD_FAILURE() << at << ": the channel never listened";
                return HostRecord();
            }
            break;
        case FINISH: {
            // Let the clock run until the call has ended.
            vbtest::RunClockUntilTheCallEnds(60);
            EXPECT_EQ(HostRecord().code, s.value) << at;
            break;
        }
        }
    }
    return HostRecord();
}

struct Row {
    const char *what;
    Start start;
    std::vector<Step> script;
};

// Each row on a board of its own.
template <size_t N> void run_rows(const Row (&rows)[N])
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            vbtest::StartScriptedFaxBoard();
            run(row.script, row.start);
        });
    }
}

// DCS bits 11-14 by speed.
const int k14400 = 0x20, k12000 = 0x28, k9600v17 = 0x24, k7200v17 = 0x2C, k9600v29 = 0x04, k7200v29 = 0x0C,
          k4800 = 0x08, k2400 = 0x00;

std::vector<Step> train_fails_twice(int speed)
{
    return {sent(kDcs, speed), tcf(), reply1(FCF_FTT), sent(kDcs, speed), tcf(), reply1(FCF_FTT)};
}

TEST(FaxSender, PhaseBAgainstAScriptedFarEnd)
{
    const std::vector<Step> oneGoodPage = {tcf(), reply1(FCF_CFR), page(true), sent({FCF_EOP}), reply1(FCF_MCF),
                                           sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)};
    const Row rows[] = {
        {"one page at V.17 14400", {},
         Cat({{reply({{FCF_CSI, {'1', '2'}}, dis(kV17)}), sent(kDcs, k14400)}, oneGoodPage})},
        {"FTT at 14400 twice: DCS at 12000", {},
         Cat({{reply({dis(kV17)})}, train_fails_twice(k14400), {sent(kDcs, k12000)}, oneGoodPage})},
        {"V.17 7200 falls back to V.27 ter 4800", {},
         Cat({{reply({dis(kV17)})}, train_fails_twice(k14400), train_fails_twice(k12000),
              train_fails_twice(k9600v17), train_fails_twice(k7200v17), {sent(kDcs, k4800)}, oneGoodPage})},
        {"a V.29-only remote: V.29 7200 is the lowest", {},
         Cat({{reply({dis(kV29)})}, train_fails_twice(k9600v29), train_fails_twice(k7200v29),
              {sent({FCF_DCN}), finish(HNG_XMITB_TRAINFAIL)}})},
        {"FTT at 2400 twice: failure to train", {},
         Cat({{reply({dis(kV27)})}, train_fails_twice(k4800), train_fails_twice(k2400),
              {sent({FCF_DCN}), finish(HNG_XMITB_TRAINFAIL)}})},
        {"three DCS unanswered", {},
         {reply({dis(kV27V29)}), sent(kDcs), tcf(), sent(kDcs), tcf(), sent(kDcs), tcf(), sent({FCF_DCN}),
          finish(HNG_XMITB_DCS_FTC)}},
        {"a third DIS after DCS", {},
         {reply({dis(kV17)}), sent(kDcs), tcf(), reply({dis(kV17)}), sent(kDcs), tcf(), reply({dis(kV17)}),
          sent(kDcs), tcf(), reply({dis(kV17)}), sent({FCF_DCN}), finish(HNG_XMITB_DIS_FTC)}},
        {"a second DIS without fine resolution", {1},
         {reply({dis(kV17, kFine)}), sent(kDcs), tcf(), reply({dis(kV17)}), sent({FCF_DCN}),
          finish(HNG_PHASEB_INCOMPAT_FMT)}},
        {"a remote that neither receives nor sends", {},
         {reply({{FCF_DIS, {0x00, kV17, 0x70}}}), sent({FCF_DCN}), finish(HNG_XMITB_NORM)}},
        {"an unexpected command instead of DIS", {},
         {reply1(FCF_MCF), finish(HNG_XMITB_COMREC_VCNR)}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            vbtest::StartScriptedFaxBoard();
            Outcome o = run(row.script, row.start);
            if (std::string(row.what) == "a second DIS without fine resolution") {
                EXPECT_NE(o.diagnostics.find("\nDIS has changed."), std::string::npos) << o.diagnostics;
                EXPECT_NE(o.diagnostics.find(
                              "\nPage Resolution has changed: Old Page Resolution 1  New Page Resolution 0"),
                          std::string::npos)
                    << o.diagnostics;
            }
        });
    }
}

// A host abort (FINISH XMIT_RCV) applies to the call it was sent for. One
// that reaches an idle channel, before any call or crossing the end of the
// call it was meant for, is not held for the next call: that call runs to
// its normal end.
TEST(FaxSender, AnAbortOnAnIdleChannelLeavesTheNextCallAlone)
{
    const std::vector<Step> call = {reply({dis(kV17)}), sent(kDcs, k14400), tcf(), reply1(FCF_CFR), page(true),
                                    sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)};
    auto abort_call = [] {
        EXPECT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 2, 2, [](uint8_t *) {}), 0);
    };
    const struct {
        const char *what;
        bool callFirst;
    } rows[] = {{"on a channel that never ran a call", false}, {"right after a call that ended well", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            vbtest::StartScriptedFaxBoard();
            if (row.callFirst) {
                EXPECT_EQ(run(call).code, HNG_NORMAL_XMIT);
                ScriptedMedia::Get().Clear(); // the next far end reads the next call's media calls
            }
            abort_call();
            EXPECT_EQ(run(call).code, HNG_NORMAL_XMIT);
        });
    }
}

TEST(FaxSender, PhaseDWithoutEcm)
{
    const std::vector<Step> start = {reply({dis(kV17)}), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)};
    const Row rows[] = {
        {"MPS, MCF, then EOP, MCF", {},
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF), page(true), sent({FCF_EOP}), reply1(FCF_MCF),
                      sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"RTP to MPS: DCS and TCF at the same speed", {},
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR),
                      page(true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"RTN to MPS: DCS and TCF one speed lower", {},
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTN), sent(kDcs, k12000), tcf(), reply1(FCF_CFR),
                      page(true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"RTN to EOP", {},
         Cat({start, {page(true), sent({FCF_EOP}), reply1(FCF_RTN), sent({FCF_DCN}), finish(HNG_XMITD_RTN_DCN)}})},
        {"RTP to EOP", {},
         Cat({start, {page(true), sent({FCF_EOP}), reply1(FCF_RTP), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"PIP to EOP", {},
         Cat({start, {page(true), sent({FCF_EOP}), reply1(FCF_PIP), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"PIP to MPS: phase B again", {},
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_PIP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR),
                      page(true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"EOM for a page of another resolution, then a new DIS", {},
         Cat({start, {page(false, 1), sent({FCF_EOM}), reply1(FCF_MCF), reply({dis(kV17, kFine)}),
                      sent(kDcs, k14400), tcf(), reply1(FCF_CFR), page(true), sent({FCF_EOP}), reply1(FCF_MCF),
                      sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"EOP unanswered three times", {},
         Cat({start, {page(true), sent({FCF_EOP}), sent({FCF_EOP}), sent({FCF_EOP}), sent({FCF_DCN}),
                      finish(HNG_XMITD_EOP_FTC)}})},
        {"CRP-less nonsense to MPS", {},
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_CFR), sent({FCF_DCN}), finish(HNG_XMITD_MPS_VCNR)}})},
    };
    run_rows(rows);
}

// A host that hands over its pages faster than the line takes them (a
// short document, a far end slow to answer): every page it ended goes out,
// with MPS after each but the last, whatever the last XMIT_EOP said of the
// last page while the first was still on its way.
TEST(FaxSender, PagesHandedOverAheadAllGoOut)
{
    const std::vector<Step> start = {reply({dis(kV17)}), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)};
    const std::vector<Step> end = {sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)};
    const Row rows[] = {
        {"two pages before the DIS", {}, Cat({{ahead(false), ahead(true)}, start, {out(), sent({FCF_MPS}),
                                                                                  reply1(FCF_MCF), out()}, end})},
        {"three pages before the DIS", {},
         Cat({{ahead(false), ahead(false), ahead(true)}, start,
              {out(), sent({FCF_MPS}), reply1(FCF_MCF), out(), sent({FCF_MPS}), reply1(FCF_MCF), out()}, end})},
        {"the second page while the first is on the line", {},
         Cat({start, {page(false), ahead(true), sent({FCF_MPS}), reply1(FCF_MCF), out()}, end})},
    };
    run_rows(rows);
}

// Every page the sender sends has its page command, output format and go
// in the formatter, on the priority queue: the input queue may hold the next
// page's data already (the host streams it once the page before is out),
// and a command behind it is never read. A go the formatter refuses ends
// the call.
TEST(FaxSender, EachPageIsStartedInTheFormatter)
{
    const std::vector<Step> start = {reply({dis(kV17)}), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)};
    const std::vector<Step> lastPage = {page(true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}),
                                        finish(HNG_NORMAL_XMIT)};
    struct PageRow {
        const char *what;
        int refuse;              // the page whose go is refused
        std::vector<Step> script;
        std::vector<int> goPages; // the pages started, in order
    };
    const PageRow rows[] = {
        {"MCF to MPS", 0, Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF)}, lastPage}), {1, 2}},
        {"RTP to MPS", 0,
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)},
              lastPage}),
         {1, 2}},
        {"RTN to MPS", 0,
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTN), sent(kDcs, k12000), tcf(), reply1(FCF_CFR)},
              lastPage}),
         {1, 2}},
        {"PIP to MPS", 0,
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_PIP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)},
              lastPage}),
         {1, 2}},
        {"three pages", 0,
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF), page(false), sent({FCF_MPS}), reply1(FCF_MCF)},
              lastPage}),
         {1, 2, 3}},
        {"the first page refused", 1, {reply({dis(kV17)}), sent({FCF_DCN}), finish(255)}, {1}},
        {"the second page refused", 2,
         Cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF), sent({FCF_DCN}), finish(255)}}), {1, 2}},
    };
    for (const PageRow &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            g_refuseGoOfPage = row.refuse;
            vbtest::StartScriptedFaxBoard();
            Outcome o = run(row.script);
            if (row.refuse) {
                EXPECT_NE(o.errors.find("The formatter did not take the page."), std::string::npos) << o.errors;
            }
            std::vector<int> goPages;
            for (const FormatterCmd &f : recorded()) {
                EXPECT_EQ(f.async, 1) << f.kind << " of page " << f.page;
                if (f.kind == 'G')
                    goPages.push_back(f.page);
            }
            EXPECT_EQ(goPages, row.goPages);
            // Each go follows its page command and output format.
            std::string kinds;
            for (const FormatterCmd &f : recorded())
                kinds += f.kind;
            std::string want;
            for (size_t i = 0; i < row.goPages.size(); i++)
                want += "PFG";
            EXPECT_EQ(kinds, want);
        });
    }
}

// The host's page goes out whole without ECM: its data through the
// formatter into the channel's ring and to the modem, every line there,
// one page after another.
TEST(FaxSender, APageGoesOutWhole)
{
    const std::vector<Step> start = {reply({dis(kV17)}), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)};
    struct PageRow {
        const char *what;
        std::vector<Step> script;
        std::vector<int> lines; // each page's white lines on the line
    };
    const PageRow rows[] = {
        {"one page of 300 lines",
         Cat({start, {page_of(300, true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}}),
         {300}},
        {"a page of 2000 lines (more than the formatter's queue of buffers)",
         Cat({start,
              {page_of(2000, true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}}),
         {2000}},
        {"three pages",
         Cat({start, {page_of(100, false), sent({FCF_MPS}), reply1(FCF_MCF), page_of(200, false), sent({FCF_MPS}),
                      reply1(FCF_MCF), page_of(50, true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}),
                      finish(HNG_NORMAL_XMIT)}}),
         {100, 200, 50}},
    };
    for (const PageRow &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            vbtest::StartScriptedFaxBoard();
            run(row.script);
            std::vector<int> lines;
            for (const auto &p : sent_pages())
                lines.push_back(white_lines(p));
            EXPECT_EQ(lines, row.lines);
        });
    }
}

// The answering side: DIS, the caller's DCS and TCF, the answer to TCF, then
// the post-message commands (no page data comes here: the page counts as
// not yet judged, so RTN where errors are checked).
TEST(FaxReceiver, PhaseBAndDWithoutEcm)
{
    const Frame dcs9600 = {FCF_DCS, {0x00, 0x02 | 0x04, 0x70}}; // V.29 9600, normal, no ECM
    const std::vector<Step> toCfr = {sent({FCF_CSI, FCF_DIS}), reply({{FCF_TSI, {'9'}}, dcs9600}), train(true),
                                     sent({FCF_CFR})};
    Start answer;
    answer.answer = true;
    answer.canXmit = false;
    const Row rows[] = {
        {"EOP answered, then the caller's DCN", answer,
         Cat({toCfr, {v21(), reply1(FCF_EOP), sent({FCF_RTN}), reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}})},
        {"MPS answered, the next page awaited", answer,
         Cat({toCfr, {v21(), reply1(FCF_MPS), sent({FCF_RTN}), v21(), reply1(FCF_EOP), sent({FCF_RTN}),
                      reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}})},
        {"a broken TCF: FTT, then DCS and TCF again", answer,
         {sent({FCF_CSI, FCF_DIS}), reply({dcs9600}), train(false), sent({FCF_FTT}), reply({dcs9600}), train(true),
          sent({FCF_CFR}), v21(), reply1(FCF_EOP), sent({FCF_RTN}), reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}},
        {"a post-message command before training", answer,
         {sent({FCF_CSI, FCF_DIS}), reply1(FCF_MPS), sent({FCF_DCN}), finish(HNG_RCVD_COMREC_VCNR)}},
        {"a DIS in answer without CAN_XMIT: polling refused", answer,
         {sent({FCF_CSI, FCF_DIS}), reply({dis(kV17)}), finish(HNG_INVALID_POLLING_ATTEMPT)}},
        {"no answer to DIS: repeated until T1", answer,
         {sent({FCF_CSI, FCF_DIS}), sent({FCF_CSI, FCF_DIS}), sent({FCF_CSI, FCF_DIS}), finish(HNG_T1_TIMEOUT)}},
    };
    run_rows(rows);
}

// A page received whole without ECM: the media's buffers go to the
// formatter, which judges the page before the post-message command, so
// the answer is MCF (RTN while nothing came).
TEST(FaxReceiver, APageIsReceivedWhole)
{
    const Frame dcs9600 = {FCF_DCS, {0x00, 0x02 | 0x04, 0x70}}; // V.29 9600, normal, no ECM
    const std::vector<Step> toCfr = {sent({FCF_CSI, FCF_DIS}), reply({{FCF_TSI, {'9'}}, dcs9600}), train(true),
                                     sent({FCF_CFR})};
    Start answer;
    answer.answer = true;
    answer.canXmit = false;
    struct PageRow {
        const char *what;
        std::vector<Step> script;
        int lines; // of the last page
    };
    const PageRow rows[] = {
        {"one page of 300 lines, EOP: MCF", Cat({toCfr, {rx_page(300), judged(), reply1(FCF_EOP), sent({FCF_MCF}),
                                                          reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}}),
         300},
        {"a page of one buffer", Cat({toCfr, {rx_page(20), judged(), reply1(FCF_EOP), sent({FCF_MCF}),
                                               reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}}),
         20},
        {"a page of 100 busy lines: more than the 320 buffers, each used again",
         Cat({toCfr, {rx_busy_page(100), judged(), reply1(FCF_EOP), sent({FCF_MCF}), reply1(FCF_DCN),
                      finish(HNG_NORMAL_RCV)}}),
         100},
        {"two pages, MPS then EOP", Cat({toCfr, {rx_page(100), judged(), reply1(FCF_MPS), sent({FCF_MCF}),
                                                  rx_page(150), judged(), reply1(FCF_EOP), sent({FCF_MCF}),
                                                  reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}}),
         150},
    };
    for (const PageRow &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            vbtest::StartScriptedFaxBoard();
            Outcome o = run(row.script, answer);
            EXPECT_EQ(o.pageLines, row.lines);
            EXPECT_EQ(o.pageBadLines, 0);
            EXPECT_GT(o.dataPackets, 0);
        });
    }
}

// The answering channel on the software modem plays CED (2100 Hz, 3 s, one
// pattern of the tone generation) before its DIS, unless RCV_MODE is 1; the
// DIS follows the tone's end or, without the tone's events, its timer.
TEST(FaxReceiver, AnswerToneBeforeTheDis)
{
    const Frame dcs9600 = {FCF_DCS, {0x00, 0x02 | 0x04, 0x70}};
    struct CedRow {
        const char *what;
        int rcvMode;
        bool tone;
    };
    const CedRow rows[] = {{"RCV_MODE 0: CED first", 0, true}, {"RCV_MODE 1: DIS at once", 1, false}};
    for (const CedRow &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            vbtest::StartScriptedFaxBoard();
            Start answer;
            answer.answer = true;
            answer.canXmit = false;
            answer.rcvMode = row.rcvMode;
            Outcome o = run({sent({FCF_CSI, FCF_DIS}), reply({{FCF_TSI, {'9'}}, dcs9600}), train(true),
                             sent({FCF_CFR}), rx_page(20), judged(), reply1(FCF_EOP), sent({FCF_MCF}),
                             reply1(FCF_DCN), finish(HNG_NORMAL_RCV)},
                            answer);
            TgnChannel *t = TGN_Channel(kCh);
            ASSERT_NE(t, nullptr);
            // The tone generation's record is packed: its fields read by value.
            const int groups = t->groupCount, frequency = t->groups[0].desc[0].frequency;
            const uint32_t count = t->count, duration = t->groups[0].durationMs;
            if (row.tone) {
                EXPECT_GE(o.firstSentMs - o.startedMs, 3000u);
                EXPECT_EQ(groups, 1);
                EXPECT_EQ(count, 1u);
                EXPECT_EQ(frequency, 2100);
                EXPECT_EQ(duration, 3000u);
            } else {
                EXPECT_LT(o.firstSentMs - o.startedMs, 1000u);
                EXPECT_EQ(groups, 0);
            }
        });
    }
}

// A page the formatter does not take (its go refused as the page's data
// begin): an error report and DCN, not a page nobody decodes.
TEST(FaxReceiver, APageTheFormatterRefusesEndsTheCallWithDcn)
{
    const Frame dcs9600 = {FCF_DCS, {0x00, 0x02 | 0x04, 0x70}};
    vbtest::RunFaxRow([&] {
        g_refuseReceiveGo = true;
        vbtest::StartScriptedFaxBoard();
        Start answer;
        answer.answer = true;
        answer.canXmit = false;
        Outcome o = run({sent({FCF_CSI, FCF_DIS}), reply({{FCF_TSI, {'9'}}, dcs9600}), train(true), sent({FCF_CFR}),
                         sent({FCF_DCN}), finish(255)},
                        answer);
        EXPECT_NE(o.errors.find("The formatter did not take the page."), std::string::npos) << o.errors;
    });
}

// The channel's state, read as the fax task stores it (atomically).
uint32_t state_of(int channel) { return __atomic_load_n(&faxChannelOf(channel)->state, __ATOMIC_ACQUIRE); }

// Runs the board's clock on, 10 ms at a time, noting the host's events,
// until pred holds within maxMs of board time. Each step waits (bounded in
// real time) for the board to have done the step's work before the next,
// so a loaded machine does not let board time run ahead of the fax task.
bool clock_until(const std::function<bool()> &pred, int maxMs = 10000)
{
    for (int ms = 0; ms <= maxMs; ms += 10) {
        vbtest::SettleBoard(std::chrono::milliseconds(200));
        vbtest::DrainHost();
        if (pred())
            return true;
        vbclock_manual_advance(10);
    }
    vbtest::SettleBoard(std::chrono::milliseconds(200));
    vbtest::DrainHost();
    return pred();
}

// The bit error test: the received words' bits and one bits counted by
// 2 s intervals, each interval reported with the totals and the change of
// its ones from the interval before (16-bit values); FINISH TEST_MODEM
// returns the channel to idle.
TEST(FaxTestModes, BitErrorTestReportsEveryTwoSeconds)
{
    vbtest::RunFaxRow([] {
        vbtest::StartScriptedFaxBoard();
        ScriptedMedia &m = ScriptedMedia::Get();
        m.SetHoldData(true);
        HostRecord() = Outcome();
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 1, 5,
                                     [](uint8_t *p) {
                                         PB_AddTag(p, 59, 0, 0, 1); // TEST_BERT_RECV
                                         PB_AddTag(p, 61, 1, 0, 4); // V.29 9600
                                     }),
                  0);
        // 200 ms later the receiver runs and has a buffer.
        ASSERT_TRUE(clock_until([&] { return m.HeldCount(kCh) == 1; }, 1000));
        const uint64_t begun = vbclock_manual_ms();
        auto fill = [&](uint8_t octet, size_t n) {
            ASSERT_TRUE(m.FillHeld(kCh, std::vector<uint8_t>(n, octet), false));
            // Counted once the channel has given the media its next buffer.
            ASSERT_TRUE(vbtest::WaitFor([&] { return m.HeldCount(kCh) == 1; }, 3000));
        };
        fill(0xFF, 64); // 512 bits, all ones: 16 a word
        fill(0xAA, 32); // 256 bits, 128 ones
        ASSERT_LT(vbclock_manual_ms() - begun, 1900u);
        ASSERT_TRUE(clock_until([&] { return HostRecord().diagnostics.find("Totals") != std::string::npos; }, 2500));
        EXPECT_EQ(HostRecord().diagnostics, "\nTotals: Bits 768\t1s 640\nLast: Bits 768\t1s 640\tDelta 1s 640\n");
        HostRecord().diagnostics.clear();
        fill(0x01, 16); // 128 bits, 16 ones
        ASSERT_TRUE(clock_until([&] { return HostRecord().diagnostics.find("Totals") != std::string::npos; }, 2500));
        EXPECT_EQ(HostRecord().diagnostics, "\nTotals: Bits 896\t1s 656\nLast: Bits 128\t1s 16\tDelta 1s -624\n");
        // An interval without data reports nothing new but the drop.
        HostRecord().diagnostics.clear();
        ASSERT_TRUE(clock_until([&] { return HostRecord().diagnostics.find("Totals") != std::string::npos; }, 2500));
        EXPECT_EQ(HostRecord().diagnostics, "\nTotals: Bits 896\t1s 656\nLast: Bits 0\t1s 0\tDelta 1s -16\n");
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 2, 5, nullptr), 0); // FINISH TEST_MODEM
        EXPECT_TRUE(clock_until([] { return state_of(kCh) == 0; }, 1000));
    });
}

// FINISH TRANSCODE while the formatter's input queue is full waits (the
// dispatcher offers it again) instead of being lost: the stream's end goes
// to the formatter once there is room.
TEST(FaxTestModes, FinishTranscodeOnAFullQueueIsTakenLater)
{
    vbtest::RunFaxRow([] {
        vbtest::StartScriptedFaxBoard();
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 1, 6, nullptr), 0); // START TRANSCODE
        ASSERT_TRUE(clock_until([] { return state_of(kCh) == 28; }, 1000));
        g_inputQueueFull = true;
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 2, 6, nullptr), 0); // FINISH TRANSCODE
        clock_until([] { return false; }, 300);
        EXPECT_EQ(state_of(kCh), 28u);
        g_inputQueueFull = false;
        // Any packet for the channel makes the dispatcher look at its queue again.
        ASSERT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 6, 0, nullptr), 0);
        EXPECT_TRUE(clock_until([] { return state_of(kCh) != 28; }, 1000));
        EXPECT_EQ(state_of(kCh), 29u);
    });
}

} // namespace
