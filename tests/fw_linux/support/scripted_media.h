// A scripted media for tests of the facilities that drive a channel's
// media (the fax engine, the T.38 relay): an interface put in the DSP entry
// of the board's interface list with GNI_SetInterface, which records every
// request it is given, answers configuration requests as the test set them,
// hands out the HDLC frames the test queued, and posts media events to a
// facility's queue as the DSP would (makeFakeDspEvent). One per process, as
// the board is.
#ifndef SCRIPTED_MEDIA_H
#define SCRIPTED_MEDIA_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "gni.h"
#include "gni_fax.h"

namespace vbtest {

struct MediaCall {
    enum Op { Reset, Start, Finish, Send, Recv, Config, MediaCtrl, StreamCtrl };
    int channel = -1;
    Op op = Reset;
    int code = 0;           // reset kind, config or control code, data stream
    int flags = 0;          // reset flags
    GniFaxRequest req = {}; // start and finish
    GniFaxV34Start v34 = {}; // a V.34 start (mode 18) whole
    std::vector<uint16_t> words; // sent data as 16-bit words
    uint32_t bits = 0;
    intptr_t owner = 0;
};

class ScriptedMedia {
public:
    static ScriptedMedia &Get();
    // Puts the interface into the DSP entry (before the board starts its
    // calls); Uninstall restores the built-in one.
    void Install();
    void Uninstall();
    const GniInterface *Interface() const;

    // Config answers: the result of code for a channel (-1: every channel)
    // and the bytes written to the caller's data. Unset codes answer 0.
    void SetConfig(int channel, int code, int result, std::vector<uint8_t> out = {});
    // HDLC frames (words) that receive stream 1 hands out in turn.
    void QueueFrame(int channel, std::vector<uint16_t> words);
    // Raw receive data (stream 0) that receive requests take in turn.
    void QueueData(int channel, std::vector<uint16_t> words);
    // Receive buffers of stream 0 for which no data is queued are held (as
    // a media holds them until its data come) instead of refused; a finish
    // of reception drops them.
    void SetHoldData(bool hold);
    // Receive buffers held for a channel now.
    size_t HeldCount(int channel);
    // The oldest held buffer of a channel gets these octets (at most its
    // size) and goes back to its owner's queue as filled, the last of the
    // stream when last is set. False when none is held.
    bool FillHeld(int channel, const std::vector<uint8_t> &octets, bool last);
    // After finish 42 (transmit) post media event 3 to the facility.
    void SetAutoTransmitDone(int facility) { autoDoneFacility_ = facility; }
    // Runs on the caller's task for every call (after it is recorded).
    void SetHook(std::function<void(const MediaCall &)> hook);

    std::vector<MediaCall> Calls(int channel = -1);
    void Clear();
    // Waits (bounded, real time) for a call that satisfies pred.
    bool WaitCall(const std::function<bool(const MediaCall &)> &pred, int timeoutMs = 3000, MediaCall *out = nullptr);

    // A media event with up to 10 data words to a facility's queue.
    static int PostEvent(int channel, int facility, int code, std::vector<uint16_t> data = {});

    // The channel whose media resource a call named.
    static int ChannelOf(void *resource);

private:
    ScriptedMedia() = default;
    int record(void *resource, MediaCall call);
    static int s_reset(void *r, int kind, int flags);
    static int s_start(void *r, void *request);
    static int s_finish(void *r, void *request);
    static int s_send(void *r, int kind, GniDataBuffer *b);
    static int s_recv(void *r, int kind, GniDataBuffer *b);
    static int s_config(void *r, int code, void *data);
    static int s_mctrl(void *r, int code, void *data);
    static int s_sctrl(void *r, int code, void *data);

    std::mutex lock_;
    std::vector<MediaCall> calls_;
    std::map<std::pair<int, int>, std::pair<int, std::vector<uint8_t>>> config_;
    std::map<int, std::vector<std::vector<uint16_t>>> frames_;
    std::map<int, std::vector<std::vector<uint16_t>>> data_;
    std::function<void(const MediaCall &)> hook_;
    int autoDoneFacility_ = -1;
    bool holdData_ = false;
    std::map<int, std::vector<GniDataBuffer>> held_;
};

} // namespace vbtest

#endif
