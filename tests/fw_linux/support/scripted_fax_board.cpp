/*
 * Builds a fax test out of three parties in one process: the board under test, a host that
 * exchanges command and event packets with it, and a far end that reacts to the media calls it
 * makes. StartScriptedFaxBoard comes first, then StartFaxEcmCall; after that the test alternates
 * between waiting for a media call and answering it with queued data and events. What the host
 * reads collects in the single HostRecord. Time on the line moves only where a helper advances the
 * manual clock, so the waits here poll in real time and decide when the line may run on. Those
 * waits also drain the host's packets.
 */
#include "scripted_fax_board.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "faxfac.h"
#include "gni_fax.h"
#include "oss.h"
#include "vbclock.h"
#include "vbtest_support.h"

namespace vbtest {

const PhAddr kFaxHost = {2, 11, 0x7E, 1};
PhAddr FaxAddress(int channel) { return PhAddr{9, uint8_t(channel), 127, 127}; }

void RunFaxRow(const std::function<void()> &body)
{
    // The child's own error text is attached to both checks, since a failure inside it is
    // otherwise seen here only as an exit code.
    ChildResult r = RunInChild(body, 180000);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

void StartScriptedFaxBoard()
{
    // The clock, the scripted interface and its answers are all in place before StartVirtBoard, so
    // the board's tasks meet them from their first call.
    vbclock_manual_install(1000);
    ScriptedMedia &m = ScriptedMedia::Get();
    m.Install();
    m.SetAutoTransmitDone(FAX_FACILITY);
    // Channel -1 is the fallback entry that s_config uses for a channel without an answer of its
    // own.
    m.SetConfig(-1, 15, FAX_MEDIA_MODEM);
    ASSERT_EQ(StartVirtBoard(2), 0u);
}

void StartFaxEcmCall(int channel, const FaxEcmCallStart &k)
{
    // ECM_ENABLE and the rates are settings of SET.
    EXPECT_EQ(PutCommand(FaxAddress(channel), kFaxHost, 4, 0,
                         [&](uint8_t *p) {
                             PB_AddTag(p, 46, 0, 0, 1); // ECM_ENABLE
                             // A negative setting leaves its tag out altogether, so the board
                             // keeps its own value; 0 is sent as a real value.
                             if (k.maxBitRate >= 0)
                                 PB_AddTag(p, 63, 0, 0, uint32_t(k.maxBitRate));
                             if (k.v34MaxRate >= 0)
                                 PB_AddTag(p, 163, 0, 0, uint32_t(k.v34MaxRate));
                             if (k.ci >= 0)
                                 PB_AddTag(p, 67, 0, 0, uint32_t(k.ci));
                         }),
              0);
    EXPECT_EQ(PutCommand(FaxAddress(channel), kFaxHost, 1, 2,
                         [&](uint8_t *p) {
                             PB_AddTag(p, 2, 0, 0, k.answer ? 1 : 0);                   // ORIG_ANS
                             // A caller gets 1 whatever canXmit says; an answerer gets 1 only with
                             // canXmit set.
                             PB_AddTag(p, 3, 0x20, 0, k.answer && !k.canXmit ? 0 : 1); // CAN_XMIT
                             PB_AddTag(p, 4, 0x20, 0, k.answer ? 1 : 0);                // CAN_RCV
                             PB_AddTag(p, 41, 0, 0, 1);                                 // RCV_MODE 1: no CED
                         }),
              0);
}

// ---- the host's side -------------------------------------------------------------------------

FaxCallRecord &HostRecord()
{
    // Nothing here resets the record, so a second call in the same process would add to the first
    // one's texts and counts.
    static FaxCallRecord r;
    return r;
}

void NoteHostEvent(const Event &e)
{
    if (e.verb != 8)
        return;
    FaxCallRecord &r = HostRecord();
    if (e.spec == 125 && e.has(124)) // DIAGNOSTIC_REPORT: its text
        r.diagnostics.append(e.find(124)->value.begin(), e.find(124)->value.end());
    if (e.spec == 127 && e.has(126)) // ERROR_REPORT: its text
        r.errors.append(e.find(126)->value.begin(), e.find(126)->value.end());
    if (e.spec == 6) { // PAGE_COMPLETE: lines and bad lines
        r.pagesComplete++;
        if (e.has(16))
            r.pageLines = int(e.find(16)->u());
        if (e.has(18))
            r.pageBadLines = int(e.find(18)->u());
    }
    if (e.spec == 15 && e.has(68)) // V34_INFO: V34_STATUS
        r.v34Info.push_back(int(e.find(68)->u()));
    // A code of 0 or more is what ends RunClockUntilTheCallEnds; an event without the tag leaves
    // -1 and the clock runs on.
    if (e.spec == 3 && e.has(13)) // XMIT_RCV_FINISHED: TERMINATION_CODE
        r.code = int(e.find(13)->u());
}

bool TakeHostPacket(Event *e, int timeoutMs)
{
    // With a timeout of 0 the queue is tried once and there is no sleep, which is what DrainHost
    // relies on.
    for (int waited = 0;; waited++) {
        if (uint8_t *p = PH_FetchHostPacket()) {
            int length = PB_Length(p);
            bool data = length > 13 && p[13] == 3;
            bool ok = data || ParseEvent(p, length, e);
            // The packet is given back on every path, parsed or not, and only after the last read
            // of p; the kind was put in data beforehand for that reason.
            PH_Delivered(p);
            if (data) {
                HostRecord().dataPackets++;
                *e = Event();
            }
            return ok;
        }
        if (waited >= timeoutMs)
            return false;
        usleep(1000);
    }
}

void DrainHost()
{
    Event e;
    while (TakeHostPacket(&e, 0))
        NoteHostEvent(e);
}

bool WaitHostEvent(int code, int timeoutMs)
{
    Event e;
    // The timeout holds for each packet, not for the whole wait; the limit of 256 packets ends a
    // wait that other events would keep alive.
    for (int i = 0; i < 256; i++) {
        if (!TakeHostPacket(&e, timeoutMs))
            return false;
        NoteHostEvent(e);
        if (e.verb == 8 && e.spec == code)
            return true;
    }
    return false;
}

void RunClockUntilTheCallEnds(int maxSeconds)
{
    // The host gets 100 ms of real time to see event 3 before each further second of line time, so
    // the board's tasks can finish the work of the last step first.
    for (int k = 0; k < maxSeconds && HostRecord().code < 0; k++)
        if (!WaitHostEvent(3, 100))
            vbclock_manual_advance(1000);
}

int PostMediaDone(int channel, int32_t owner, uint32_t bits, uint8_t direction, uint8_t endOfStream)
{
    // The fields lie packed at offsets 2, 6 and 10, which are not aligned for 32-bit values, hence
    // the memcpy calls.
    uint8_t m[16] = {ZQ_SRC_MEDIA_DONE, 0};
    int32_t ch = channel;
    memcpy(m + 2, &ch, 4);
    memcpy(m + 6, &owner, 4);
    memcpy(m + 10, &bits, 4);
    m[14] = direction;
    m[15] = endOfStream;
    return OSS_SendMessage(faxFac.faxMsgQID, m, sizeof m, 0);
}

int PutFaxData(int channel, const std::vector<uint8_t> &data, size_t from, size_t to)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PhAddr dest = FaxAddress(channel);
    PB_FormHeader(p, 0, &dest, &kFaxHost);
    PB_AddCmd(p, 3, 0);
    PacketSlot *s = PH_Slot(p);
    // The octets go in at the slot's current position, behind the command that PB_AddCmd opened;
    // PB_FinishCmd then takes their length in bits. The caller keeps from <= to <= data.size() and
    // the piece small enough for a packet.
    for (size_t i = from; i < to; i++)
        p[s->pos + (i - from)] = data[i];
    PB_FinishCmd(p, int((to - from) * 8));
    int rc = PH_PutPacket(p);
    // Only a refused packet is freed here; an accepted one belongs to the queue.
    if (rc != 0)
        PH_FreePacket(p);
    return rc;
}

int PutFaxPage(int channel, const std::vector<uint8_t> &data)
{
    // A page of 1300 octets goes out as 512, 512 and 276. An empty page sends nothing and returns
    // 0, and after a failure the pieces already accepted stay queued.
    for (size_t at = 0; at < data.size(); at += 512) {
        int rc = PutFaxData(channel, data, at, std::min(data.size(), at + 512));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- pages and frames ------------------------------------------------------------------------

std::vector<uint8_t> WhiteMhPage(int lines, bool lsbFirst, bool busy)
{
    std::vector<uint8_t> out;
    int bit = 0;
    // Appends a code given as text, opening a new octet at every eighth bit. The first EOL has its
    // 1 at bit 11, so the page starts 00 08 with the least significant bit first and 00 10 with
    // the most significant first.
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
    // The last line's EOL, or the opening one when lines is 0, counts as the first of the six, so
    // five more complete the RTC.
    for (int i = 0; i < 5; i++)
        put(eol);
    return out;
}

std::vector<std::vector<uint8_t>> EcmFrames(const std::vector<uint8_t> &page)
{
    std::vector<std::vector<uint8_t>> frames;
    for (size_t at = 0; at < page.size(); at += 256) {
        // Each frame starts as 256 zeros, so 600 octets give three frames, the last with 88 octets
        // of data and 168 of padding.
        std::vector<uint8_t> f(256, 0);
        std::copy(page.begin() + long(at), page.begin() + long(std::min(page.size(), at + 256)), f.begin());
        frames.push_back(f);
    }
    return frames;
}

std::vector<uint8_t> EcmSlot(int number, const std::vector<uint8_t> &octets)
{
    std::vector<uint8_t> slot(266, 0);
    // The count of 262 covers all between itself and the status word: 4 header octets, 256 of data
    // and 2 left at zero. That puts the status at offset 264. Data beyond 256 octets is cut, and
    // shorter data is followed by zeros.
    uint16_t n = 262, good = 20;
    memcpy(slot.data(), &n, 2);
    slot[2] = 0xFF;
    slot[3] = 0x03;
    slot[4] = 0x06; // FCD
    slot[5] = uint8_t(number);
    std::copy(octets.begin(), octets.begin() + long(std::min<size_t>(octets.size(), 256)), slot.begin() + 6);
    memcpy(slot.data() + 264, &good, 2);
    return slot;
}

// ---- the far end -----------------------------------------------------------------------------

bool IsV21Receiver(const MediaCall &x)
{
    return x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE && x.req.words[GNI_RX_FRAMING] == 9;
}
bool IsHighSpeedReceiver(const MediaCall &x)
{
    return x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE && x.req.words[GNI_RX_FRAMING] != 9;
}
bool IsHdlcReceiver(const MediaCall &x) { return x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE_HDLC; }
bool IsHdlcTransmitter(const MediaCall &x)
{
    return x.op == MediaCall::Start && x.req.mode == GNI_FAX_TRANSMIT && x.req.words[GNI_TX_MODE] == 11;
}

ScriptedFarEnd::ScriptedFarEnd(ScriptedMedia &m, int channel, uint64_t advanceLimitMs, int spins)
    : m_(m), ch_(channel), advanceLimit_(advanceLimitMs), spins_(spins)
{
}

bool ScriptedFarEnd::next(const std::function<bool(const MediaCall &)> &pred, MediaCall *out)
{
    return next(pred, out, advanceLimit_);
}

// Scans the channel's calls from cursor_ on and stops just behind the match. Calls that fail pred
// are passed for good, so waits must be made in the order the channel acts. The cursor is an index
// into the whole recorded list, so ScriptedMedia::Clear must not be used while a far end is in the
// middle of a call.
bool ScriptedFarEnd::next(const std::function<bool(const MediaCall &)> &pred, MediaCall *out,
                          uint64_t advanceLimitMs)
{
    uint64_t advanced = 0;
    size_t seen = 0;
    int quiet = 0;
    for (int spins = 0; spins < spins_; spins++) {
        std::vector<MediaCall> calls = m_.Calls(ch_);
        // Counts the polls in a row that brought no new call; any new call, wanted or not, sets it
        // back to 0 and holds the clock.
        quiet = calls.size() == seen ? quiet + 1 : 0;
        seen = calls.size();
        for (; cursor_ < calls.size(); cursor_++)
            if (pred(calls[cursor_])) {
                *out = calls[cursor_++];
                return true;
            }
        // Reading the host's packets here returns the channel's packet credit, without which it
        // could stall during a long wait.
        DrainHost();
        usleep(1000);
        // After ten quiet polls the clock moves 50 ms on every fifth poll, roughly ten times real
        // speed. A limit of 0 never lets it move.
        if (quiet >= 10 && spins % 5 == 4 && advanced < advanceLimitMs) {
            vbclock_manual_advance(50);
            advanced += 50;
        }
    }
    return false;
}

bool ScriptedFarEnd::frames(std::vector<FaxFrame> *sent) { return frames(sent, advanceLimit_); }

bool ScriptedFarEnd::frames(std::vector<FaxFrame> *sent, uint64_t advanceLimitMs)
{
    MediaCall c;
    if (!next([](const MediaCall &x) { return x.op == MediaCall::Send && x.owner == 126; }, &c, advanceLimitMs))
        return false;
    // The words of each frame: address, control, FCF, FIF; bit 15 marks the
    // frame's last word.
    size_t start = 0;
    for (size_t i = 0; i < c.words.size(); i++)
        if (c.words[i] & 0x8000) {
            // Needs address, control and FCF ahead of the marked word; shorter runs are skipped.
            // The words FF 13 85 11 8000 give FCF 84, its low bit cleared, and FIF 11; the marked
            // word itself is not part of the FIF. Results are appended to sent.
            if (i >= start + 3) {
                FaxFrame f{uint8_t(c.words[start + 2] & 0xFE), {}};
                for (size_t k = start + 3; k < i; k++)
                    f.fif.push_back(uint8_t(c.words[k]));
                sent->push_back(f);
            }
            start = i + 1;
        }
    return true;
}

bool ScriptedFarEnd::v21_listening(MediaCall *c, uint64_t advanceLimitMs)
{
    return next(IsV21Receiver, c, advanceLimitMs);
}

void ScriptedFarEnd::post_frames(const std::vector<FaxFrame> &frames)
{
    ScriptedMedia::PostEvent(ch_, FAX_FACILITY, 12); // flags
    for (size_t i = 0; i < frames.size(); i++) {
        bool final = i + 1 == frames.size();
        // The running number sits in bits 8 to 14 and the mask keeps it off bit 15. On a new far
        // end, two frames get 0x8104 and 0x820C, the 8 marking the final one. The count carries on
        // over later calls.
        uint16_t status = uint16_t(0x8004 | (final ? 8 : 0) | ((number_++ & 0x7F) << 8));
        std::vector<uint16_t> w = {0xFF, uint16_t(final ? 0x13 : 0x03), frames[i].fcf};
        w.insert(w.end(), frames[i].fif.begin(), frames[i].fif.end());
        w.push_back(0x12);
        w.push_back(0x34);
        w.push_back(status);
        // The frame is queued before its event, because the event makes the channel come for it
        // and s_recv must then find it.
        m_.QueueFrame(ch_, w);
        ScriptedMedia::PostEvent(ch_, FAX_FACILITY, 15, {status});
    }
    ScriptedMedia::PostEvent(ch_, FAX_FACILITY, 5); // carrier off
}

bool ScriptedFarEnd::answer(const std::vector<FaxFrame> &frames, int afterMs, const std::function<void()> &first)
{
    MediaCall c;
    // With afterMs set, the clock must stand during this wait, or the delay the channel sees would
    // be longer than the one asked for.
    if (!v21_listening(&c, afterMs ? 0 : advanceLimit_))
        return false;
    if (first)
        first();
    if (afterMs) {
        vbclock_manual_advance(uint32_t(afterMs));
        usleep(5000); // the timers due by now are taken first
    }
    post_frames(frames);
    return true;
}

bool ScriptedFarEnd::tcf()
{
    MediaCall c;
    return next([](const MediaCall &x) { return x.op == MediaCall::Send && x.owner == 207; }, &c);
}

bool ScriptedFarEnd::send_tcf(bool clean)
{
    MediaCall c;
    if (!next(IsHighSpeedReceiver, &c))
        return false;
    // 900 words are 14400 bits, which is 1.5 s at 9600 bit/s. Word 450, the spoiled one, is the
    // exact middle.
    std::vector<uint16_t> a(500, 0), b(400, 0);
    if (!clean)
        a[450] = 0xFFFF;
    m_.QueueData(ch_, a);
    m_.QueueData(ch_, b);
    ScriptedMedia::PostEvent(ch_, FAX_FACILITY, 11);
    ScriptedMedia::PostEvent(ch_, FAX_FACILITY, 14, {100});
    // s_recv has already copied the block when the Recv call shows up, so the buffer is handed
    // back only then: 8000 bits, then 6400 with the end of stream set.
    for (uint32_t words : {500u, 400u}) {
        if (!next([](const MediaCall &x) { return x.op == MediaCall::Recv && x.code == 0; }, &c))
            return false;
        PostMediaDone(ch_, 170, words * 16, 0, words == 400); // the receive buffer back
    }
    return true;
}

bool ScriptedFarEnd::event_after(const std::function<bool(const MediaCall &)> &pred, int code)
{
    MediaCall c;
    if (!next(pred, &c))
        return false;
    ScriptedMedia::PostEvent(ch_, FAX_FACILITY, code);
    return true;
}

bool ScriptedFarEnd::fill_held(const std::vector<uint8_t> &octets, bool last, bool clockRuns)
{
    // (The channel's data pump gives the media the buffers it lacked as the
    // line's time runs.)
    for (int spins = 0; spins < 6000; spins++) {
        if (m_.FillHeld(ch_, octets, last))
            return true;
        usleep(1000);
        if (clockRuns && spins % 20 == 19)
            vbclock_manual_advance(50);
    }
    return false;
}

bool ScriptedFarEnd::sends_until(const std::function<bool(const MediaCall &)> &end, std::vector<int> *numbers,
                                 int *rcps)
{
    for (;;) {
        MediaCall c;
        // V.21 sends, owner 126, are passed over unless end asks for them. The end is tested first
        // below, so a send that ends the block is not counted.
        if (!next([&](const MediaCall &x) { return (x.op == MediaCall::Send && x.owner != 126) || end(x); }, &c))
            return false;
        if (end(c))
            return true;
        if (c.owner == 0x7FFF)
            ++*rcps;
        else if (c.words.size() > 5)
            numbers->push_back(c.words[5]);
    }
}

} // namespace vbtest
