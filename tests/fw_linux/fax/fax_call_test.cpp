// Both sides of a fax call against a scripted far end: a started board on
// the manual clock, its media a scripted one. The far end answers the frames
// the channel sends (DIS, DCS, CFR, FTT, MCF ...) when the channel listens,
// sends TCF data, or stays silent and lets the clock run; each row ends with
// the call's termination code.
#include <cstring>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "board_settle.h"
#include "faxfac.h"
#include "gni_fax.h"
#include "pkt.h"
#include "tonegen.h"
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

using vbtest::Event;
using vbtest::MediaCall;
using vbtest::ScriptedMedia;

const PhAddr kHost = {2, 11, 0x7E, 1};
PhAddr fax(int channel) { return PhAddr{9, uint8_t(channel), 127, 127}; }
const int kCh = 2;
// The bound of one row in its child (a row of many trainings under the
// sanitizers on a loaded machine takes well over 30 s).
const int kRowMs = 180000;

// One frame of the far end: FCF and FIF.
struct Frame {
    uint8_t fcf;
    std::vector<uint8_t> fif;
};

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

// A page of white lines coded MH (T.4 clause 4.1), bits in line order
// least significant first (as the modem carries them) or, for the host's
// default strip format, most significant first: EOL, then each line (the
// white make-up run of 1728, a white run of 0) and its EOL, then RTC (six
// EOLs).
// A busy line instead alternates white and black pels (864 runs of 1 of
// each): about 7800 bits a line.
std::vector<uint8_t> white_mh_page(int lines, bool lsbFirst = true, bool busy = false)
{
    std::vector<uint8_t> out;
    int bit = 0;
    auto put = [&](const char *code) {
        for (const char *p = code; *p; p++) {
            if (bit % 8 == 0)
                out.push_back(0);
            if (*p == '1')
                out.back() |= uint8_t(lsbFirst ? 1u << (bit % 8) : 0x80u >> (bit % 8));
            bit++;
        }
    };
    const char *eol = "000000000001";
    put(eol);
    for (int i = 0; i < lines; i++) {
        if (busy) {
            for (int k = 0; k < 864; k++) {
                put("000111"); // white 1
                put("010");    // black 1
            }
        } else {
            put("010011011"); // white 1728
            put("00110101");  // white 0
        }
        put(eol);
    }
    for (int i = 0; i < 5; i++)
        put(eol);
    return out;
}

const std::vector<uint8_t> kDcs = {FCF_TSI, FCF_DCS};

struct Outcome {
    int code = -1;           // TERMINATION_CODE of XMIT_RCV_FINISHED
    std::string diagnostics; // the texts of the diagnostic reports
    std::string errors;      // the texts of the error reports
    int pagesComplete = 0;
    int trainings = 0;       // TRAINING_COMPLETED
    int pageLines = -1;      // the last PAGE_COMPLETE's lines and bad lines
    int pageBadLines = -1;
    int dataPackets = 0;     // page data to the host
    uint64_t startedMs = 0;  // the board's clock at XMIT_RCV_STARTED
    uint64_t firstSentMs = 0; // and when the channel sent its first frames
};
Outcome g_out; // what the host has read of the call so far

void note(const Event &e)
{
    if (e.verb != 8)
        return;
    if (e.spec == 125 && e.has(124))
        g_out.diagnostics.append(e.find(124)->value.begin(), e.find(124)->value.end());
    if (e.spec == 127 && e.has(126))
        g_out.errors.append(e.find(126)->value.begin(), e.find(126)->value.end());
    if (e.spec == 6) {
        g_out.pagesComplete++;
        if (e.has(16))
            g_out.pageLines = int(e.find(16)->u());
        if (e.has(18))
            g_out.pageBadLines = int(e.find(18)->u());
    }
    if (e.spec == 4)
        g_out.trainings++;
    if (e.spec == 3 && e.has(13))
        g_out.code = int(e.find(13)->u());
}

// The next packet for the host: an event parsed, or page data (a DATA
// command, counted); false when none came within the time.
bool take(Event *e, int timeoutMs)
{
    for (int waited = 0;; waited++) {
        if (uint8_t *p = PH_FetchHostPacket()) {
            int length = PB_Length(p);
            bool data = length > 13 && p[13] == 3;
            bool ok = data || vbtest::ParseEvent(p, length, e);
            PH_Delivered(p);
            if (data) {
                g_out.dataPackets++;
                *e = Event();
            }
            return ok;
        }
        if (waited >= timeoutMs)
            return false;
        usleep(1000);
    }
}

// The host reads what is there (the channel's packet credit comes back).
void drain()
{
    Event e;
    while (take(&e, 0))
        note(e);
}

// The next host event of a code (the others noted on the way).
bool host_event(int code, int timeoutMs = 3000)
{
    Event e;
    for (int i = 0; i < 256; i++) {
        if (!take(&e, timeoutMs))
            return false;
        note(e);
        if (e.verb == 8 && e.spec == code)
            return true;
    }
    return false;
}

// A DATA command of the host with octets [from, to) of a page.
int put_data(const std::vector<uint8_t> &data, size_t from, size_t to)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PhAddr dest = fax(kCh);
    PB_FormHeader(p, 0, &dest, &kHost);
    PB_AddCmd(p, 3, 0);
    PacketSlot *s = PH_Slot(p);
    for (size_t i = from; i < to; i++)
        p[s->pos + (i - from)] = data[i];
    PB_FinishCmd(p, int((to - from) * 8));
    int rc = PH_PutPacket(p);
    if (rc != 0)
        PH_FreePacket(p);
    return rc;
}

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
class FarEnd {
public:
    explicit FarEnd(ScriptedMedia &m) : m_(m) {}

    // The next call of the channel that satisfies pred; the clock runs on
    // (50 ms at a time) while the channel waits for it.
    bool next(const std::function<bool(const MediaCall &)> &pred, MediaCall *out)
    {
        uint64_t advanced = 0;
        size_t seen = 0;
        int quiet = 0;
        for (int spins = 0; spins < 20000; spins++) {
            std::vector<MediaCall> calls = m_.Calls(kCh);
            quiet = calls.size() == seen ? quiet + 1 : 0;
            seen = calls.size();
            for (; cursor_ < calls.size(); cursor_++)
                if (pred(calls[cursor_])) {
                    *out = calls[cursor_++];
                    return true;
                }
            drain();
            usleep(1000);
            if (quiet >= 10 && spins % 5 == 4 && advanced < 120000) {
                vbclock_manual_advance(50);
                advanced += 50;
            }
        }
        return false;
    }

    // The FCFs of the next frame sequence sent, and the DCS among them.
    bool frames(std::vector<uint8_t> *fcfs, std::vector<uint16_t> *dcs)
    {
        MediaCall c;
        if (!next([](const MediaCall &x) { return x.op == MediaCall::Send && x.owner == 126; }, &c))
            return false;
        size_t start = 0;
        for (size_t i = 0; i < c.words.size(); i++)
            if (c.words[i] & 0x8000) {
                if (i >= start + 3) {
                    uint8_t f = uint8_t(c.words[start + 2] & 0xFE);
                    fcfs->push_back(f);
                    if (f == FCF_DCS)
                        dcs->assign(c.words.begin() + long(start) + 3, c.words.begin() + long(i));
                }
                start = i + 1;
            }
        return true;
    }

    // When the channel listens for V.21 frames: the far end's frames.
    bool answer(const std::vector<Frame> &frames)
    {
        MediaCall c;
        if (!next([](const MediaCall &x) {
                return x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE && x.req.words[GNI_RX_FRAMING] == 9;
            },
                  &c))
            return false;
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 12); // flags
        for (size_t i = 0; i < frames.size(); i++) {
            bool final = i + 1 == frames.size();
            uint16_t status = uint16_t(0x8004 | (final ? 8 : 0) | ((number_++ & 0x7F) << 8));
            std::vector<uint16_t> w = {0xFF, uint16_t(final ? 0x13 : 0x03), frames[i].fcf};
            w.insert(w.end(), frames[i].fif.begin(), frames[i].fif.end());
            w.push_back(0x12);
            w.push_back(0x34);
            w.push_back(status);
            m_.QueueFrame(kCh, w);
            ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 15, {status});
        }
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 5); // carrier off
        return true;
    }

    // 1.5 s of TCF at V.29 9600 in two blocks (a word of ones in the middle
    // when not clean), the modem's quality good.
    bool send_tcf(bool clean)
    {
        MediaCall c;
        if (!next([](const MediaCall &x) {
                return x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE && x.req.words[GNI_RX_FRAMING] != 9;
            },
                  &c))
            return false;
        std::vector<uint16_t> a(500, 0), b(400, 0);
        if (!clean)
            a[450] = 0xFFFF;
        m_.QueueData(kCh, a);
        m_.QueueData(kCh, b);
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 11);
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 14, {100});
        for (uint32_t words : {500u, 400u}) {
            if (!next([](const MediaCall &x) { return x.op == MediaCall::Recv && x.code == 0; }, &c))
                return false;
            data(words * 16, words == 400);
        }
        return true;
    }

    // The V.21 carrier where the channel waits for a page or a command.
    bool v21()
    {
        MediaCall c;
        if (!next([](const MediaCall &x) {
                return x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE && x.req.words[GNI_RX_FRAMING] != 9;
            },
                  &c))
            return false;
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 8);
        return true;
    }

    // The page carrier where the channel waits for a page: its buffers
    // filled in turn (the last with the stream's end), then the carrier off.
    bool page_in(const std::vector<uint8_t> &page)
    {
        MediaCall c;
        if (!next([](const MediaCall &x) {
                return x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE && x.req.words[GNI_RX_FRAMING] != 9;
            },
                  &c))
            return false;
        m_.SetHoldData(true);
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 11);
        for (size_t at = 0; at < page.size(); at += 256) {
            std::vector<uint8_t> part(page.begin() + long(at), page.begin() + long(std::min(page.size(), at + 256)));
            bool last = at + 256 >= page.size();
            bool filled = false;
            // The line's time runs while the far end waits for a buffer (the
            // channel's data pump gives the media those it lacked).
            for (int spins = 0; spins < 6000 && !filled; spins++) {
                filled = m_.FillHeld(kCh, part, last);
                if (!filled) {
                    usleep(1000);
                    if (spins % 20 == 19)
                        vbclock_manual_advance(50);
                }
            }
            if (!filled)
                return false;
        }
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 5); // carrier off
        return true;
    }

    static void data(uint32_t bits, uint8_t eos)
    {
        uint8_t m[16] = {ZQ_SRC_MEDIA_DONE, 0};
        int32_t ch = kCh, owner = 170;
        memcpy(m + 2, &ch, 4);
        memcpy(m + 6, &owner, 4);
        memcpy(m + 10, &bits, 4);
        m[15] = eos;
        OSS_SendMessage(faxFac.faxMsgQID, m, sizeof m, 0);
    }

    bool tcf()
    {
        MediaCall c;
        return next([](const MediaCall &x) { return x.op == MediaCall::Send && x.owner == 207; }, &c);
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

private:
    ScriptedMedia &m_;
    size_t cursor_ = 0;
    int number_ = 1;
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
    g_out = Outcome();
    ScriptedMedia &m = ScriptedMedia::Get();
    FarEnd far(m);
    EXPECT_EQ(vbtest::PutCommand(fax(kCh), kHost, 1, 2,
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
    EXPECT_TRUE(host_event(2)); // XMIT_RCV_STARTED
    g_out.startedMs = vbclock_manual_ms();
    for (size_t i = 0; i < script.size(); i++) {
        const Step &s = script[i];
        std::string at = "step " + std::to_string(i);
        switch (s.op) {
        case SENT: {
            std::vector<uint8_t> fcfs;
            std::vector<uint16_t> dcs;
            if (!far.frames(&fcfs, &dcs)) {
                ADD_FAILURE() << at << ": no frames sent";
                return g_out;
            }
            EXPECT_EQ(fcfs, s.fcfs) << at;
            if (!g_out.firstSentMs)
                g_out.firstSentMs = vbclock_manual_ms();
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
                return g_out;
            }
            break;
        case PAGE:
            if (!far.page()) {
                ADD_FAILURE() << at << ": no page";
                return g_out;
            }
            if (s.lines) {
                std::vector<uint8_t> data = white_mh_page(s.lines, false);
                for (size_t at = 0; at < data.size(); at += 512)
                    EXPECT_EQ(put_data(data, at, std::min(data.size(), at + 512)), 0);
            }
            EXPECT_EQ(vbtest::PutCommand(fax(kCh), kHost, 10, 3,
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
                return g_out;
            }
            break;
        case V21:
            if (!far.v21()) {
                ADD_FAILURE() << at << ": the channel never waited for a page";
                return g_out;
            }
            break;
        case RXPAGE:
            if (!far.page_in(white_mh_page(s.value, true, s.res == 1))) {
                ADD_FAILURE() << at << ": the page did not go in";
                return g_out;
            }
            break;
        case JUDGED: {
            int before = g_out.pagesComplete;
            for (int k = 0; k < 400 && g_out.pagesComplete == before; k++)
                if (!host_event(6, 20))
                    vbclock_manual_advance(50);
            if (g_out.pagesComplete == before) {
                ADD_FAILURE() << at << ": the page was never judged";
                return g_out;
            }
            break;
        }
        case REPLY:
            if (!far.answer(s.frames)) {
                ADD_FAILURE() << at << ": the channel never listened";
                return g_out;
            }
            break;
        case FINISH: {
            // Let the clock run until the call has ended.
            for (int k = 0; k < 60 && g_out.code < 0; k++)
                if (!host_event(3, 100))
                    vbclock_manual_advance(1000);
            EXPECT_EQ(g_out.code, s.value) << at;
            break;
        }
        }
    }
    return g_out;
}

void board()
{
    vbclock_manual_install(1000);
    ScriptedMedia &m = ScriptedMedia::Get();
    m.Install();
    m.SetAutoTransmitDone(FAX_FACILITY);
    m.SetConfig(-1, 15, FAX_MEDIA_MODEM);
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 2;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

struct Row {
    const char *what;
    Start start;
    std::vector<Step> script;
};

// DCS bits 11-14 by speed.
const int k14400 = 0x20, k12000 = 0x28, k9600v17 = 0x24, k7200v17 = 0x2C, k9600v29 = 0x04, k7200v29 = 0x0C,
          k4800 = 0x08, k2400 = 0x00;

std::vector<Step> train_fails_twice(int speed)
{
    return {sent(kDcs, speed), tcf(), reply1(FCF_FTT), sent(kDcs, speed), tcf(), reply1(FCF_FTT)};
}

std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(FaxSender, PhaseBAgainstAScriptedFarEnd)
{
    const std::vector<Step> oneGoodPage = {tcf(), reply1(FCF_CFR), page(true), sent({FCF_EOP}), reply1(FCF_MCF),
                                           sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)};
    const Row rows[] = {
        {"one page at V.17 14400", {},
         cat({{reply({{FCF_CSI, {'1', '2'}}, dis(kV17)}), sent(kDcs, k14400)}, oneGoodPage})},
        {"FTT at 14400 twice: DCS at 12000", {},
         cat({{reply({dis(kV17)})}, train_fails_twice(k14400), {sent(kDcs, k12000)}, oneGoodPage})},
        {"V.17 7200 falls back to V.27 ter 4800", {},
         cat({{reply({dis(kV17)})}, train_fails_twice(k14400), train_fails_twice(k12000),
              train_fails_twice(k9600v17), train_fails_twice(k7200v17), {sent(kDcs, k4800)}, oneGoodPage})},
        {"a V.29-only remote: V.29 7200 is the lowest", {},
         cat({{reply({dis(kV29)})}, train_fails_twice(k9600v29), train_fails_twice(k7200v29),
              {sent({FCF_DCN}), finish(HNG_XMITB_TRAINFAIL)}})},
        {"FTT at 2400 twice: failure to train", {},
         cat({{reply({dis(kV27)})}, train_fails_twice(k4800), train_fails_twice(k2400),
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
        auto r = vbtest::RunInChild([&] {
            board();
            Outcome o = run(row.script, row.start);
            if (std::string(row.what) == "a second DIS without fine resolution") {
                EXPECT_NE(o.diagnostics.find("\nDIS has changed."), std::string::npos) << o.diagnostics;
                EXPECT_NE(o.diagnostics.find(
                              "\nPage Resolution has changed: Old Page Resolution 1  New Page Resolution 0"),
                          std::string::npos)
                    << o.diagnostics;
            }
        }, kRowMs);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

TEST(FaxSender, PhaseDWithoutEcm)
{
    const std::vector<Step> start = {reply({dis(kV17)}), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)};
    const Row rows[] = {
        {"MPS, MCF, then EOP, MCF", {},
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF), page(true), sent({FCF_EOP}), reply1(FCF_MCF),
                      sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"RTP to MPS: DCS and TCF at the same speed", {},
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR),
                      page(true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"RTN to MPS: DCS and TCF one speed lower", {},
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTN), sent(kDcs, k12000), tcf(), reply1(FCF_CFR),
                      page(true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"RTN to EOP", {},
         cat({start, {page(true), sent({FCF_EOP}), reply1(FCF_RTN), sent({FCF_DCN}), finish(HNG_XMITD_RTN_DCN)}})},
        {"RTP to EOP", {},
         cat({start, {page(true), sent({FCF_EOP}), reply1(FCF_RTP), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"PIP to EOP", {},
         cat({start, {page(true), sent({FCF_EOP}), reply1(FCF_PIP), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"PIP to MPS: phase B again", {},
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_PIP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR),
                      page(true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"EOM for a page of another resolution, then a new DIS", {},
         cat({start, {page(false, 1), sent({FCF_EOM}), reply1(FCF_MCF), reply({dis(kV17, kFine)}),
                      sent(kDcs, k14400), tcf(), reply1(FCF_CFR), page(true), sent({FCF_EOP}), reply1(FCF_MCF),
                      sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}})},
        {"EOP unanswered three times", {},
         cat({start, {page(true), sent({FCF_EOP}), sent({FCF_EOP}), sent({FCF_EOP}), sent({FCF_DCN}),
                      finish(HNG_XMITD_EOP_FTC)}})},
        {"CRP-less nonsense to MPS", {},
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_CFR), sent({FCF_DCN}), finish(HNG_XMITD_MPS_VCNR)}})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = vbtest::RunInChild([&] {
            board();
            run(row.script, row.start);
        }, kRowMs);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
    }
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
        {"MCF to MPS", 0, cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF)}, lastPage}), {1, 2}},
        {"RTP to MPS", 0,
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)},
              lastPage}),
         {1, 2}},
        {"RTN to MPS", 0,
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_RTN), sent(kDcs, k12000), tcf(), reply1(FCF_CFR)},
              lastPage}),
         {1, 2}},
        {"PIP to MPS", 0,
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_PIP), sent(kDcs, k14400), tcf(), reply1(FCF_CFR)},
              lastPage}),
         {1, 2}},
        {"three pages", 0,
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF), page(false), sent({FCF_MPS}), reply1(FCF_MCF)},
              lastPage}),
         {1, 2, 3}},
        {"the first page refused", 1, {reply({dis(kV17)}), sent({FCF_DCN}), finish(255)}, {1}},
        {"the second page refused", 2,
         cat({start, {page(false), sent({FCF_MPS}), reply1(FCF_MCF), sent({FCF_DCN}), finish(255)}}), {1, 2}},
    };
    for (const PageRow &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = vbtest::RunInChild([&] {
            g_refuseGoOfPage = row.refuse;
            board();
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
        }, kRowMs);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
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
         cat({start, {page_of(300, true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}}),
         {300}},
        {"a page of 2000 lines (more than the formatter's queue of buffers)",
         cat({start, {page_of(2000, true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}), finish(HNG_NORMAL_XMIT)}}),
         {2000}},
        {"three pages",
         cat({start, {page_of(100, false), sent({FCF_MPS}), reply1(FCF_MCF), page_of(200, false), sent({FCF_MPS}),
                      reply1(FCF_MCF), page_of(50, true), sent({FCF_EOP}), reply1(FCF_MCF), sent({FCF_DCN}),
                      finish(HNG_NORMAL_XMIT)}}),
         {100, 200, 50}},
    };
    for (const PageRow &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = vbtest::RunInChild([&] {
            board();
            run(row.script);
            std::vector<int> lines;
            for (const auto &p : sent_pages())
                lines.push_back(white_lines(p));
            EXPECT_EQ(lines, row.lines);
        }, kRowMs);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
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
         cat({toCfr, {v21(), reply1(FCF_EOP), sent({FCF_RTN}), reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}})},
        {"MPS answered, the next page awaited", answer,
         cat({toCfr, {v21(), reply1(FCF_MPS), sent({FCF_RTN}), v21(), reply1(FCF_EOP), sent({FCF_RTN}),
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
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = vbtest::RunInChild([&] {
            board();
            run(row.script, row.start);
        }, kRowMs);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
    }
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
        {"one page of 300 lines, EOP: MCF", cat({toCfr, {rx_page(300), judged(), reply1(FCF_EOP), sent({FCF_MCF}),
                                                          reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}}),
         300},
        {"a page of one buffer", cat({toCfr, {rx_page(20), judged(), reply1(FCF_EOP), sent({FCF_MCF}),
                                               reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}}),
         20},
        {"a page of 100 busy lines: more than the 320 buffers, each used again",
         cat({toCfr, {rx_busy_page(100), judged(), reply1(FCF_EOP), sent({FCF_MCF}), reply1(FCF_DCN),
                      finish(HNG_NORMAL_RCV)}}),
         100},
        {"two pages, MPS then EOP", cat({toCfr, {rx_page(100), judged(), reply1(FCF_MPS), sent({FCF_MCF}),
                                                  rx_page(150), judged(), reply1(FCF_EOP), sent({FCF_MCF}),
                                                  reply1(FCF_DCN), finish(HNG_NORMAL_RCV)}}),
         150},
    };
    for (const PageRow &row : rows) {
        SCOPED_TRACE(row.what);
        auto r = vbtest::RunInChild([&] {
            board();
            Outcome o = run(row.script, answer);
            EXPECT_EQ(o.pageLines, row.lines);
            EXPECT_EQ(o.pageBadLines, 0);
            EXPECT_GT(o.dataPackets, 0);
        }, kRowMs);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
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
        auto r = vbtest::RunInChild([&] {
            board();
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
        }, kRowMs);
        EXPECT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

// A page the formatter does not take (its go refused as the page's data
// begin): an error report and DCN, not a page nobody decodes.
TEST(FaxReceiver, APageTheFormatterRefusesEndsTheCallWithDcn)
{
    const Frame dcs9600 = {FCF_DCS, {0x00, 0x02 | 0x04, 0x70}};
    auto r = vbtest::RunInChild([&] {
        g_refuseReceiveGo = true;
        board();
        Start answer;
        answer.answer = true;
        answer.canXmit = false;
        Outcome o = run({sent({FCF_CSI, FCF_DIS}), reply({{FCF_TSI, {'9'}}, dcs9600}), train(true), sent({FCF_CFR}),
                         sent({FCF_DCN}), finish(255)},
                        answer);
        EXPECT_NE(o.errors.find("The formatter did not take the page."), std::string::npos) << o.errors;
    }, kRowMs);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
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
        drain();
        if (pred())
            return true;
        vbclock_manual_advance(10);
    }
    vbtest::SettleBoard(std::chrono::milliseconds(200));
    drain();
    return pred();
}

// The bit error test: the received words' bits and one bits counted by
// 2 s intervals, each interval reported with the totals and the change of
// its ones from the interval before (16-bit values); FINISH TEST_MODEM
// returns the channel to idle.
TEST(FaxTestModes, BitErrorTestReportsEveryTwoSeconds)
{
    auto r = vbtest::RunInChild([] {
        board();
        ScriptedMedia &m = ScriptedMedia::Get();
        m.SetHoldData(true);
        g_out = Outcome();
        ASSERT_EQ(vbtest::PutCommand(fax(kCh), kHost, 1, 5,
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
        ASSERT_TRUE(clock_until([&] { return g_out.diagnostics.find("Totals") != std::string::npos; }, 2500));
        EXPECT_EQ(g_out.diagnostics, "\nTotals: Bits 768\t1s 640\nLast: Bits 768\t1s 640\tDelta 1s 640\n");
        g_out.diagnostics.clear();
        fill(0x01, 16); // 128 bits, 16 ones
        ASSERT_TRUE(clock_until([&] { return g_out.diagnostics.find("Totals") != std::string::npos; }, 2500));
        EXPECT_EQ(g_out.diagnostics, "\nTotals: Bits 896\t1s 656\nLast: Bits 128\t1s 16\tDelta 1s -624\n");
        // An interval without data reports nothing new but the drop.
        g_out.diagnostics.clear();
        ASSERT_TRUE(clock_until([&] { return g_out.diagnostics.find("Totals") != std::string::npos; }, 2500));
        EXPECT_EQ(g_out.diagnostics, "\nTotals: Bits 896\t1s 656\nLast: Bits 0\t1s 0\tDelta 1s -16\n");
        ASSERT_EQ(vbtest::PutCommand(fax(kCh), kHost, 2, 5, nullptr), 0); // FINISH TEST_MODEM
        EXPECT_TRUE(clock_until([] { return state_of(kCh) == 0; }, 1000));
    }, kRowMs);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// FINISH TRANSCODE while the formatter's input queue is full waits (the
// dispatcher offers it again) instead of being lost: the stream's end goes
// to the formatter once there is room.
TEST(FaxTestModes, FinishTranscodeOnAFullQueueIsTakenLater)
{
    auto r = vbtest::RunInChild([] {
        board();
        ASSERT_EQ(vbtest::PutCommand(fax(kCh), kHost, 1, 6, nullptr), 0); // START TRANSCODE
        ASSERT_TRUE(clock_until([] { return state_of(kCh) == 28; }, 1000));
        g_inputQueueFull = true;
        ASSERT_EQ(vbtest::PutCommand(fax(kCh), kHost, 2, 6, nullptr), 0); // FINISH TRANSCODE
        clock_until([] { return false; }, 300);
        EXPECT_EQ(state_of(kCh), 28u);
        g_inputQueueFull = false;
        // Any packet for the channel makes the dispatcher look at its queue again.
        ASSERT_EQ(vbtest::PutCommand(fax(kCh), kHost, 6, 0, nullptr), 0);
        EXPECT_TRUE(clock_until([] { return state_of(kCh) != 28; }, 1000));
        EXPECT_EQ(state_of(kCh), 29u);
    }, kRowMs);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
