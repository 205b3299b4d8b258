/*
 * Stands in for the media driver: the static s_ functions are the entries the board calls, and
 * each turns its resource into a channel number and logs the call through record. Tests load
 * answers beforehand (configuration results, frames, data blocks) or hold the receive buffers and
 * fill them later. Board tasks and the test thread meet in the one object from Get, and lock_
 * guards its lists. The lock is not recursive, so each entry lets go of it before record takes it
 * again.
 */
#include "scripted_media.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "oss.h"
#include "resreg.h"

namespace vbtest {

namespace {
constexpr uint32_t kNullMagic = 0x4E554C4Cu; // the null media resource's mark
GniInterface g_iface;
} // namespace

ScriptedMedia &ScriptedMedia::Get()
{
    static ScriptedMedia *m = new ScriptedMedia; // lives as long as the board's tasks
    return *m;
}

const GniInterface *ScriptedMedia::Interface() const { return &g_iface; }

void ScriptedMedia::Install()
{
    // The entries are in the order of GniInterface's members; the table is complete before it is
    // handed over. Calls and answers from before are kept.
    g_iface = GniInterface{s_reset, s_start, s_finish, s_send, s_recv, s_config, s_mctrl, s_sctrl};
    GNI_SetInterface(0, &g_iface);
}

void ScriptedMedia::Uninstall() { GNI_SetInterface(0, nullptr); }

int ScriptedMedia::ChannelOf(void *resource)
{
    if (!resource)
        return -1;
    // The registry is searched first. Any other resource is read as two words, the mark and the
    // channel, so a non-null pointer must have 8 readable bytes behind it.
    for (int ch = 0; ch < 258; ch++)
        if (ResReg_GetResource(DEV_DSP, uint32_t(ch)) == resource)
            return ch;
    uint32_t w[2];
    memcpy(w, resource, sizeof w);
    return w[0] == kNullMagic ? int(w[1]) : -1;
}

void ScriptedMedia::SetConfig(int channel, int code, int result, std::vector<uint8_t> out)
{
    std::lock_guard<std::mutex> g(lock_);
    // A later answer for the same channel and code replaces the earlier one.
    config_[{channel, code}] = {result, std::move(out)};
}

void ScriptedMedia::QueueFrame(int channel, std::vector<uint16_t> words)
{
    std::lock_guard<std::mutex> g(lock_);
    frames_[channel].push_back(std::move(words));
}

void ScriptedMedia::SetHook(std::function<void(const MediaCall &)> hook)
{
    std::lock_guard<std::mutex> g(lock_);
    hook_ = std::move(hook);
}

std::vector<MediaCall> ScriptedMedia::Calls(int channel)
{
    std::lock_guard<std::mutex> g(lock_);
    if (channel < 0)
        return calls_;
    // The copy holds this channel's calls in the order made, so an index into it stays good as
    // more are added; ScriptedFarEnd's cursor depends on that.
    std::vector<MediaCall> v;
    for (const MediaCall &c : calls_)
        if (c.channel == channel)
            v.push_back(c);
    return v;
}

void ScriptedMedia::Clear()
{
    std::lock_guard<std::mutex> g(lock_);
    // Only the log and the queued input go; configuration answers, held buffers, the hold setting
    // and the hook stay.
    calls_.clear();
    frames_.clear();
    data_.clear();
}

// Looks through the whole log on each pass, so a call made before the wait also matches. There is
// at least one pass, even with a timeout of 0.
bool ScriptedMedia::WaitCall(const std::function<bool(const MediaCall &)> &pred, int timeoutMs, MediaCall *out)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            for (const MediaCall &c : calls_)
                if (pred(c)) {
                    if (out)
                        *out = c;
                    return true;
                }
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int ScriptedMedia::PostEvent(int channel, int facility, int code, std::vector<uint16_t> d)
{
    // The event always carries ten data words: missing ones are 0 and further ones are dropped.
    d.resize(10, 0);
    int n = 10;
    return makeFakeDspEvent(channel, facility, code, n, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9]);
}

int ScriptedMedia::record(void *resource, MediaCall call)
{
    call.channel = ChannelOf(resource);
    std::function<void(const MediaCall &)> hook;
    {
        std::lock_guard<std::mutex> g(lock_);
        calls_.push_back(call);
        // The hook is copied and then run outside the lock, so it can queue frames or read Calls;
        // the call it is given is already in the log.
        hook = hook_;
    }
    if (hook)
        hook(call);
    if (call.op == MediaCall::Finish && call.req.mode == GNI_FAX_FINISH_RECEIVE) {
        std::lock_guard<std::mutex> g(lock_);
        // Once reception is finished the channel may reuse its buffers, so FillHeld must no longer
        // find them.
        held_.erase(call.channel);
    }
    // Comes after the log entry, so the transmitter's finish is on record before the channel can
    // react to its done event. A negative facility turns this off.
    if (call.op == MediaCall::Finish && call.req.mode == GNI_FAX_FINISH_TRANSMIT && autoDoneFacility_ >= 0)
        PostEvent(call.channel, autoDoneFacility_, 3);
    return 0;
}

int ScriptedMedia::s_reset(void *r, int kind, int flags)
{
    MediaCall c;
    c.op = MediaCall::Reset;
    c.code = kind;
    c.flags = flags;
    return Get().record(r, c);
}

int ScriptedMedia::s_start(void *r, void *request)
{
    MediaCall c;
    c.op = MediaCall::Start;
    if (request)
        memcpy(&c.req, request, sizeof c.req);
    // The V.34 start record is copied in full only when the mode shows that the request is one.
    if (request && c.req.mode == GNI_FAX_V34_START)
        memcpy(&c.v34, request, sizeof c.v34);
    return Get().record(r, c);
}

int ScriptedMedia::s_finish(void *r, void *request)
{
    MediaCall c;
    c.op = MediaCall::Finish;
    if (request)
        memcpy(&c.req, request, sizeof c.req);
    return Get().record(r, c);
}

int ScriptedMedia::s_send(void *r, int kind, GniDataBuffer *b)
{
    MediaCall c;
    c.op = MediaCall::Send;
    c.code = kind;
    if (b) {
        c.bits = b->bits;
        c.owner = b->owner;
        const uint16_t *w = static_cast<const uint16_t *>(b->data);
        // Owner 126 marks V.21 frames, whose buffer holds 16-bit words; others are logged one
        // octet per entry. 64 bits thus become 4 entries or 8.
        if (w && b->owner == 126)
            c.words.assign(w, w + b->bits / 16);
        else if (b->data)
            c.words.assign(static_cast<const uint8_t *>(b->data), static_cast<const uint8_t *>(b->data) + b->bits / 8);
    }
    return Get().record(r, c);
}

void ScriptedMedia::QueueData(int channel, std::vector<uint16_t> words)
{
    std::lock_guard<std::mutex> g(lock_);
    data_[channel].push_back(std::move(words));
}

int ScriptedMedia::s_recv(void *r, int kind, GniDataBuffer *b)
{
    MediaCall c;
    c.op = MediaCall::Recv;
    c.code = kind;
    int ch = ChannelOf(r);
    // 1 tells the channel that there is nothing to receive; it stays so for other kinds and for a
    // missing buffer.
    int rc = 1;
    if ((kind == 1 || kind == 0) && b && b->data) {
        ScriptedMedia &m = Get();
        std::lock_guard<std::mutex> g(m.lock_);
        auto &queue = kind == 1 ? m.frames_ : m.data_;
        auto it = queue.find(ch);
        if (it != queue.end() && !it->second.empty()) {
            std::vector<uint16_t> f = it->second.front();
            it->second.erase(it->second.begin());
            // What is copied is cut to the buffer's size, while the log keeps the whole block. The
            // buffer's bits field is left alone.
            size_t n = f.size() < b->bits / 16 ? f.size() : b->bits / 16;
            memcpy(b->data, f.data(), n * 2);
            c.words = f;
            rc = 0;
        } else if (kind == 0 && m.holdData_) {
            // Queued data is used up before any buffer is held. The descriptor is copied, but its
            // data pointer still leads to the channel's memory, which FillHeld writes later.
            m.held_[ch].push_back(*b);
            rc = 0;
        }
    }
    if (b) {
        c.bits = b->bits;
        c.owner = b->owner;
    }
    // Logged last, so whoever sees the Recv call knows that the data is in place or the buffer
    // held.
    Get().record(r, c);
    return rc;
}

void ScriptedMedia::SetHoldData(bool hold)
{
    std::lock_guard<std::mutex> g(lock_);
    holdData_ = hold;
}

size_t ScriptedMedia::HeldCount(int channel)
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = held_.find(channel);
    return it == held_.end() ? 0 : it->second.size();
}

bool ScriptedMedia::FillHeld(int channel, const std::vector<uint8_t> &octets, bool last)
{
    GniDataBuffer b;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = held_.find(channel);
        if (it == held_.end() || it->second.empty())
            return false;
        // The oldest buffer leaves the list under the lock, so no second call can fill it; the
        // copy and the message follow without the lock.
        b = it->second.front();
        it->second.erase(it->second.begin());
    }
    // Octets beyond the buffer's size are dropped, and the message gives the bits really written:
    // 266 octets that fit report 2128.
    size_t n = octets.size() < b.bits / 8 ? octets.size() : b.bits / 8;
    if (b.data && n)
        memcpy(b.data, octets.data(), n);
    // The media's data message: source, channel, owner, bits, direction 0
    // (filled), end of stream.
    uint8_t m[34] = {};
    uint16_t source = ZQ_SRC_MEDIA_DONE;
    int32_t ch = channel, owner = int32_t(b.owner), bits = int32_t(n * 8);
    memcpy(m, &source, 2);
    memcpy(m + 2, &ch, 4);
    memcpy(m + 6, &owner, 4);
    memcpy(m + 10, &bits, 4);
    m[14] = 0;
    m[15] = last ? 1 : 0;
    // The message goes to the queue named in the buffer itself. False can thus mean no held buffer
    // or a refused message.
    return OSS_SendMessage(b.queue, m, sizeof m, 0) == 0;
}

int ScriptedMedia::s_config(void *r, int code, void *data)
{
    MediaCall c;
    c.op = MediaCall::Config;
    c.code = code;
    int ch = ChannelOf(r);
    ScriptedMedia &m = Get();
    int result = 0;
    {
        std::lock_guard<std::mutex> g(m.lock_);
        auto it = m.config_.find({ch, code});
        // The channel's own answer wins over the one for all channels; with neither, the result is
        // 0 and data is untouched.
        if (it == m.config_.end())
            it = m.config_.find({-1, code});
        if (it != m.config_.end()) {
            result = it->second.first;
            if (data && !it->second.second.empty())
                memcpy(data, it->second.second.data(), it->second.second.size());
        }
    }
    m.record(r, c);
    return result;
}

int ScriptedMedia::s_mctrl(void *r, int code, void *)
{
    MediaCall c;
    c.op = MediaCall::MediaCtrl;
    c.code = code;
    return Get().record(r, c);
}

int ScriptedMedia::s_sctrl(void *r, int code, void *)
{
    MediaCall c;
    c.op = MediaCall::StreamCtrl;
    c.code = code;
    return Get().record(r, c);
}

} // namespace vbtest
