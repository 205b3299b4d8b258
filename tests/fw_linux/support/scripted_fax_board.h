// A started board for the fax engine's call tests: one channel driven on the
// manual clock, its media the scripted one (scripted_media.h). The host's
// side reads and notes the channel's events and puts its page data in; the
// far end reads the calls the channel makes of its media in order and
// answers as the remote terminal and its modem would (V.21 frames with
// their FCS status, TCF, the page carrier into held receive buffers).
// One board per process, as RunInChild gives each row.
#ifndef SCRIPTED_FAX_BOARD_H
#define SCRIPTED_FAX_BOARD_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "pkt.h"
#include "scripted_media.h"
#include "vbhost_packets.h"

namespace vbtest {

// The host's address and a fax channel's.
extern const PhAddr kFaxHost;
PhAddr FaxAddress(int channel);

// Runs a row's body in a child of its own (its own board) and expects the
// child to end by itself, within 180 s (a row of many trainings under the
// sanitizers on a loaded machine takes well over 30 s), with no failure.
void RunFaxRow(const std::function<void()> &body);

// One frame of the far end, or one the channel sent: FCF and FIF.
struct FaxFrame {
    uint8_t fcf;
    std::vector<uint8_t> fif;
};

// What the host has read of the call so far.
struct FaxCallRecord {
    int code = -1;            // TERMINATION_CODE of XMIT_RCV_FINISHED
    std::string diagnostics;  // the texts of the diagnostic reports
    std::string errors;       // the texts of the error reports
    int pagesComplete = 0;    // PAGE_COMPLETE events
    int pageLines = -1;       // the last PAGE_COMPLETE's lines and bad lines
    int pageBadLines = -1;
    int dataPackets = 0;      // page data to the host
    std::vector<int> v34Info; // V34_STATUS of each V34_INFO
    uint64_t startedMs = 0;   // the test's marks: the board's clock at XMIT_RCV_STARTED
    uint64_t firstSentMs = 0; // and when the channel sent its first frames
};

// Starts the board (module 5, two channels) on the manual clock, the
// scripted media in the DSP entry answering every channel's media kind as
// the software modem, transmitters done at their finish. Set the media's
// other answers (held data, a hook) before.
void StartScriptedFaxBoard();

// A call in error correction mode as the host starts it: SET (ECM_ENABLE
// on, and the rates and V.34 CI where given), then START XMIT_RCV with
// RCV_MODE 1 (no CED). The caller sends, the answerer receives.
struct FaxEcmCallStart {
    bool answer = false;
    int maxBitRate = -1;  // MAX_BIT_RATE (tag 63), -1 unset
    int v34MaxRate = -1;  // V34MAX_BIT_RATE (tag 163), -1 unset
    int ci = -1;          // V34_CI_ENABLE (tag 67), -1 unset
    bool canXmit = false; // the answerer may also send
};
void StartFaxEcmCall(int channel, const FaxEcmCallStart &k);

// The record of the call the host reads (one per process, as the board is).
FaxCallRecord &HostRecord();
void NoteHostEvent(const Event &e);
// The next packet for the host: an event parsed, or page data (a DATA
// command, counted, e left empty); false when none came within the time.
bool TakeHostPacket(Event *e, int timeoutMs);
// The host reads what is there (the channel's packet credit comes back).
void DrainHost();
// The next host event of a code (the others noted on the way).
bool WaitHostEvent(int code, int timeoutMs = 3000);
// The clock runs, a second at a time, until the call has ended (at most
// maxSeconds of the line).
void RunClockUntilTheCallEnds(int maxSeconds);

// The media hands a buffer back to the fax task: {source 3, channel, owner,
// bits, direction (1 transmit), end of stream}; the queue's result.
int PostMediaDone(int channel, int32_t owner, uint32_t bits, uint8_t direction, uint8_t endOfStream);

// A DATA command of the host with octets [from, to) of a page.
int PutFaxData(int channel, const std::vector<uint8_t> &data, size_t from, size_t to);
// A whole page in DATA commands of 512 octets; 0, or the first failure.
int PutFaxPage(int channel, const std::vector<uint8_t> &data);

// A page of white lines coded MH (T.4 clause 4.1), bits in line order
// least significant first (as the modem carries them) or, for the host's
// default strip format, most significant first: EOL, then each line (the
// white make-up run of 1728, a white run of 0) and its EOL, then RTC (six
// EOLs). A busy line instead alternates white and black pels (864 runs of
// 1 of each): about 7800 bits a line.
std::vector<uint8_t> WhiteMhPage(int lines, bool lsbFirst = true, bool busy = false);
// The page cut into ECM frames of 256 octets (the last padded with zeros).
std::vector<std::vector<uint8_t>> EcmFrames(const std::vector<uint8_t> &page);
// A good ECM frame (FCD, its number, 256 octets) as the media fills a
// receive buffer: the octet count, address, control, FCD, the frame number,
// the data, the status word 20.
std::vector<uint8_t> EcmSlot(int number, const std::vector<uint8_t> &octets);

// Vectors joined in order.
template <class T> std::vector<T> Cat(std::initializer_list<std::vector<T>> parts)
{
    std::vector<T> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The channel's media calls that a far end waits for.
bool IsV21Receiver(const MediaCall &x);       // V.21 HDLC reception (framing 9)
bool IsHighSpeedReceiver(const MediaCall &x); // reception of another framing (TCF, a page)
bool IsHdlcReceiver(const MediaCall &x);      // high-speed HDLC reception (ECM)
bool IsHdlcTransmitter(const MediaCall &x);   // high-speed HDLC transmission (ECM)

// The far end of a channel, reading the calls the channel makes in order.
class ScriptedFarEnd {
public:
    // While the channel waits for the far end (no call for 10 ms of real
    // time) the clock runs on, 50 ms at a time, at most advanceLimitMs for
    // one wait (0: the clock stands); while the channel is busy it stands,
    // so a slow run does not let the channel's timers run out under the far
    // end's answer. A wait gives up after spins milliseconds of real time.
    explicit ScriptedFarEnd(ScriptedMedia &m, int channel, uint64_t advanceLimitMs = 120000, int spins = 20000);

    // The next call that satisfies pred (the host's events read meanwhile).
    bool next(const std::function<bool(const MediaCall &)> &pred, MediaCall *out);
    bool next(const std::function<bool(const MediaCall &)> &pred, MediaCall *out, uint64_t advanceLimitMs);
    // The frames of the next sequence sent over V.21.
    bool frames(std::vector<FaxFrame> *sent);
    bool frames(std::vector<FaxFrame> *sent, uint64_t advanceLimitMs);
    bool v21_listening(MediaCall *c, uint64_t advanceLimitMs);
    // The far end's frames at once: flags, each frame (the last final) with
    // a good FCS, the carrier's end.
    void post_frames(const std::vector<FaxFrame> &frames);
    // When the channel listens for V.21: the far end's frames, after first
    // runs and, when asked, a wait of the line's time. (A timed answer waits
    // for the channel without moving the clock: the time before the answer
    // is the one asked.)
    bool answer(const std::vector<FaxFrame> &frames, int afterMs = 0, const std::function<void()> &first = nullptr);
    // The channel sends TCF.
    bool tcf();
    // The far end's TCF: 1.5 s at V.29 9600 in two blocks (a word of ones in
    // the middle when not clean), the modem's quality good.
    bool send_tcf(bool clean = true);
    // After the next call that satisfies pred, the media event code.
    bool event_after(const std::function<bool(const MediaCall &)> &pred, int code);
    // The oldest held receive buffer filled (the last of the stream when
    // last is set); the line's time runs while the far end waits for a
    // buffer unless the clock stands.
    bool fill_held(const std::vector<uint8_t> &octets, bool last, bool clockRuns = true);
    // The sends of a block up to the call that satisfies end: the numbers
    // of its frames and the RCPs.
    bool sends_until(const std::function<bool(const MediaCall &)> &end, std::vector<int> *numbers, int *rcps);
    // The cursor back to the last call seen (a block is read from its start).
    void back() { cursor_ = cursor_ ? cursor_ - 1 : 0; }

protected:
    ScriptedMedia &m_;
    const int ch_;

private:
    const uint64_t advanceLimit_;
    const int spins_;
    size_t cursor_ = 0;
    int number_ = 1;
};

} // namespace vbtest

#endif
