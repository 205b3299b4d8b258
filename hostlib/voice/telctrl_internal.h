// What the telephony-control and call-switch operations share: the common
// preamble (no asynchronous form, a capability), commands to channel 1 of a
// facility (the module's own instance) formed in a local buffer, the wait
// for an answering event that leaves the answer's tags to the caller, the
// drain of what is left pending, endpoint blocks, and the handling of a
// connect's result.
#ifndef PYRN_VOICE_TELCTRL_INTERNAL_H
#define PYRN_VOICE_TELCTRL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"
#include "tovk_telctrl_vocab.h"

namespace pyrn::telctrl {

constexpr uint32_t kConfigured = 0xFFFFFFFFu;  // the line's configured time-out

inline void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Reset-status bits.
constexpr uint32_t kRsListing = 0x1000000u;        // a port or connection listing failed
constexpr uint32_t kRsConnectFailed = 0x40000000u;  // the board refused a connection
constexpr uint32_t kRsConnectResult10 = 0x10000u;
constexpr uint32_t kRsConnectOther = 0x200000u;

// The entry trace is the caller's. An asynchronous context, a line in
// asynchronous mode (2, 29) or a missing capability (2, 3; cap 0: none
// tested) ends the call: false, with the exit traced.
inline bool preamble(LINE_STRUCT *line, args_tel_ctrl_call_sw *args, const char *name, int cap,
                     const char *cap_name)
{
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", -1);
        return false;
    }
    if (cap != 0 && !line_has_cap_int(line, cap, cap_name, &args->res)) {
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", -1);
        return false;
    }
    return true;
}

// A command of one facility to its channel 1, formed tag by tag within the
// largest command the driver takes.
class Command {
public:
    Command(uint32_t facility, uint32_t verb, uint32_t specifier)
    {
        std::memset(&a_, 0, sizeof(a_));
        a_.facility = facility;
        a_.verb = verb;
        a_.specifier = specifier;
        a_.cmd_ptr = buf_;
        ok_ = TovkIntFormCmd(&a_, 0, 0, 0, val(0)) > 0;
    }
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    // One tag: len value bytes at data, or (len 0) one element of the
    // type's size with the value v. False, and nothing more added, when it
    // does not fit.
    bool add(uint32_t id, uint32_t type, uint32_t len, const void *data)
    {
        if (!ok_)
            return false;
        // Length (up to 2), id (1), type (1) and the value.
        if (a_.cmd_len + 4u + (len == 0 ? 4u : len) > kRoom) {
            tovk_res_set(&a_.res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
            return ok_ = false;
        }
        a_.tag_id = id;
        a_.tag_type = type;
        a_.tag_data_len = len;
        a_.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
        if (TovkIntFormAddTag(&a_) <= 0) {
            if (a_.res.status == ZQ_STATUS_OK)
                tovk_res_set(&a_.res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
            return ok_ = false;
        }
        return true;
    }
    bool add_int(uint32_t id, uint32_t type, uint32_t v) { return add(id, type, 0, val(v)); }

    // Sends the command to channel 1 of the facility (own_channel: to the
    // line's own channel), send mode 2, without the hang-up check.
    bool send(LINE_STRUCT *line, RES *res, bool own_channel = false)
    {
        if (ok_) {
            a_.use_alt_chan = own_channel ? 0 : 1;
            a_.no_hangup = 1;
            a_.incoming_flag = 2;
            a_.timeout = kConfigured;
            if ((TovkIntSendCmd(line, &a_) & TOVK_SEND_FAILED) == 0)
                return true;
        }
        *res = a_.res;
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
        return false;
    }
    bool ok() const { return ok_; }
    const RES &res() const { return a_.res; }

private:
    static constexpr uint32_t kRoom = 1000;  // the packet header takes the rest of 1024
    unsigned char buf_[TOVK_PKT_MAX_SIZE];
    args_packet a_;
    bool ok_ = false;
};

// The tags of a list (an endpoint block), formed into a buffer of the
// block's size.
template <size_t N>
class Block {
public:
    bool add(uint32_t id, uint32_t type, uint32_t len, const void *data)
    {
        if (!ok_)
            return false;
        if (used_ + 4u + (len == 0 ? 4u : len) > N)
            return ok_ = false;
        args_packet t;
        std::memset(&t, 0, sizeof(t));
        t.verb = TOVK_VERB_REQUEST;
        t.tag_ptr = buf_ + used_;
        t.tag_id = id;
        t.tag_type = type;
        t.tag_data_len = len;
        t.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
        if (TovkIntFormTag(&t) <= 0 || t.res.status != ZQ_STATUS_OK)
            return ok_ = false;
        used_ += t.tag_len;
        return true;
    }
    bool add_int(uint32_t id, uint32_t type, uint32_t v) { return add(id, type, 0, val(v)); }
    bool ok() const { return ok_; }
    const unsigned char *data() const { return buf_; }
    uint32_t size() const { return used_; }

private:
    unsigned char buf_[N];
    uint32_t used_ = 0;
    bool ok_ = true;
};

// The TDM endpoint block: class, then unit, stream and slot (u16 each).
constexpr size_t kTdmBlock = 80;
inline bool tdm_block(Block<kTdmBlock> *b, uint32_t cls, uint32_t unit, uint32_t stream, uint32_t slot)
{
    return b->add_int(CALLSW_TAG_PORT_CLASS, CALLSW_TYPE_BYTE, cls) &&
           b->add_int(CALLSW_TAG_PORT_UNIT, CALLSW_TYPE_U16, unit) &&
           b->add_int(CALLSW_TAG_PORT_STREAM, CALLSW_TYPE_U16, stream) &&
           b->add_int(CALLSW_TAG_PORT_STREAM_SLOT, CALLSW_TYPE_U16, slot);
}

// Waits for an EVENT of the facility, leaving the rest of the answer
// pending; *w positioned on the answer's tags. 1 the event, 0 the time
// ran out, -1 another failure (w->res says why).
inline int wait_event(LINE_STRUCT *line, args_packet *w, uint32_t facility, uint32_t event, uint32_t timeout)
{
    std::memset(w, 0, sizeof(*w));
    w->facility = facility;
    w->verb = TOVK_VERB_EVENT;
    w->specifier = event;
    w->no_hangup = 1;
    w->no_flush = 1;
    w->timeout = timeout;
    const int r = TovkIntWaitCmd(line, w);
    if (r == 1)
        return 1;
    if (r == 0 || w->res.status == ZQ_STATUS_TIMEOUT)
        return 0;
    if (w->res.status == ZQ_STATUS_OK)
        tovk_res_set(&w->res, ZQ_STATUS_ERROR, APIERR_PACKET_RECEIVE);
    return -1;
}

// The commands left pending after the answer the wait w found (the rest
// of its packet, then whatever else has arrived), dispatched at once.
inline void drain(LINE_STRUCT *line, args_packet *w)
{
    w->timeout = 0;
    w->no_flush = 0;
    for (int guard = 0; guard < 256 && TovkIntRcvCmds(line, w) == 1; ++guard) {
    }
}

// A non-zero result of a connect: traced, (2, 26), the reset-status bits
// by the result and the line's error detail (context 3).
inline void connect_refused(LINE_STRUCT *line, RES *res, uint32_t result)
{
    _tovk_debug(line, TOVK_DBG_ERROR, "Telephony connection setup error %d.", int(result));
    tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED);
    line->Reset_status |= kRsConnectFailed;
    line->Reset_status |= result == 1 ? kRsListing : result == 10 ? kRsConnectResult10 : kRsConnectOther;
    line->err_context = 3;
    line->err_value = result;
}

// Sends PCM_CONN with the mode and the two endpoint blocks, then whatever
// extra(c) adds; false with res set when it is not sent.
template <typename Extra>
bool send_pcm_conn(LINE_STRUCT *line, args_tel_ctrl_call_sw *args, const unsigned char *src, uint32_t src_len,
                   const unsigned char *dst, uint32_t dst_len, Extra &&extra)
{
    Command c(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_PCM_CONN);
    (void)(c.add_int(CALLSW_TAG_CONN_MODE, CALLSW_TYPE_BYTE, args->conn_mode) &&
           c.add(CALLSW_TAG_PCM_CONN_SOURCE, CALLSW_TYPE_LIST, src_len, src) &&
           c.add(CALLSW_TAG_PCM_CONN_DEST, CALLSW_TYPE_LIST, dst_len, dst) && extra(c));
    if (!c.ok()) {
        args->res = c.res();
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return false;
    }
    return c.send(line, &args->res);
}

// Waits for PCM_CONN_REPLY; its tags other than the result go to on_tag.
// The board's result (0 when it gives none), or -1 with res set.
template <typename OnTag>
int await_pcm_conn(LINE_STRUCT *line, args_tel_ctrl_call_sw *args, OnTag &&on_tag)
{
    args_packet w;
    if (wait_event(line, &w, TOVK_FAC_CALL_SW, CALLSW_EV_PCM_CONN_REPLY, kConfigured) != 1) {
        args->res = w.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
        return -1;
    }
    uint32_t result = 0;
    while (TovkIntGetTaggedValues(&w) == 1) {
        if (w.tag_id == CALLSW_TAG_PCM_CONN_REPLY) {
            args_packet v = w;
            result = TovkIntParseTaggedValueInt(&v);
        } else {
            on_tag(w);
        }
    }
    drain(line, &w);
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    if (result != 0)
        connect_refused(line, &args->res, result);
    return static_cast<int>(result);
}

}  // namespace pyrn::telctrl

#endif
