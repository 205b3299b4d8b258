// Fax session control: abort, fax relay on and off, waiting for the remote's
// identification and for training, the turnaround, and a whole polling
// session. The waits receive and dispatch packets on the caller's thread
// until the line state, kept by the command dispatcher and the frame
// decoder, says what they wait for.
#include <cstring>

#include "async.h"
#include "config.h"
#include "fax_internal.h"
#include "tovk_debug.h"
#include "tovk_fax.h"
#include "tovk_os.h"

using pyrn::fax::async_refused;

namespace {

bool simple_cmd(LINE_STRUCT *line, RES *res, uint32_t verb, uint32_t spec, bool prio)
{
    args_packet a = pyrn::fax::fax_packet(verb, spec);
    a.prio = prio ? 1 : 0;
    const int r = TovkIntSendSimpleCmd(line, &a);
    if (a.res.status == 0 && (r & TOVK_SEND_FAILED) == 0)
        return true;
    *res = a.res;
    if (res->status == 0)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
    return false;
}

bool wait_event(LINE_STRUCT *line, RES *res, uint32_t event)
{
    args_packet w = pyrn::fax::fax_packet(TOVK_VERB_EVENT, event);
    if (TovkIntWaitCmd(line, &w) == 1 && w.res.status == 0)
        return true;
    *res = w.res;
    if (res->status == 0)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_RECEIVE);
    return false;
}

bool receive_one(LINE_STRUCT *line, RES *res)
{
    args_packet a = pyrn::fax::fax_packet();
    TovkIntRcvProcessPkt(line, &a);
    if (a.res.status == 0)
        return true;
    *res = a.res;
    return false;
}

void relay(LINE_STRUCT *line, args_fax *args, uint32_t verb, uint32_t event)
{
    if (line_has_cap_int(line, CAP_FAX_TRANSCODE, "CAP_FAX_TRANSCODE", &args->res) &&
        simple_cmd(line, &args->res, verb, FAXMODE_TRANSCODE, false))
        wait_event(line, &args->res, event);
}

// 1 with the remote information, 0 refused by the line's state, -1 when a
// receive failed.
int get_remote_info(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug(line, DEBUG_MON, "await remote info");
    if (line->line_state == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        return 0;
    }
    for (;;) {
        const int s = line->line_state;
        // The line's fax phase is the training-completed flag: the
        // dispatcher sets it with state 5 and clears it at a change of
        // direction, so the information gathered stays available while
        // the pages run.
        if (s == 4 || line->fax_phase != 0) {
            static_assert(sizeof(line->Info_res_buf) == 340, "remote information");
            std::memcpy(args->rem_id, &line->Info_res_buf, sizeof(line->Info_res_buf));
            line->Nsf_nss_data_size = 0;
            return 1;
        }
        if (s != 2 && s != 3 && s != 7) {
            if (s != 0)
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
            else
                _tovk_set_res_hangup_int(line, 0, &args->res);
            return 0;
        }
        if (!receive_one(line, &args->res))
            return -1;
    }
}

bool wait_for_training(LINE_STRUCT *line, args_fax *args)
{
    while (line->line_state == 4)
        if (!receive_one(line, &args->res))
            return false;
    line->Page_complete = 0;
    line->Confirm = 0;
    return true;
}

void poll(LINE_STRUCT *line, args_fax *args)
{
    RES *res = &args->res;
    // Without a page report list (configured length 0) no results are
    // collected and the line keeps no fax result pointer.
    if (pyrn::config::of(line).max_pagelist != 0)
        line->Fax_result = &args->fax_res;
    if (line->line_state != 2) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        return;
    }
    if (args->s_ips == nullptr && args->r_ips == nullptr) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return;
    }
    if (args->local_id != nullptr)
        TovkIntFaxSetLocalId(line, args);
    TovkIntFaxBegin(line, args);
    if (res->status != 0)
        return;
    bool sending;
    if (args->oa_flag == 90) {
        sending = false;
    } else if (args->oa_flag == 99) {
        sending = true;
    } else {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return;
    }
    while (line->line_state != 0) {
        if (get_remote_info(line, args) <= 0)
            return;
        std::memcpy(args->fax_res.remote_id, args->rem_id, sizeof(args->fax_res.remote_id));
        if (!wait_for_training(line, args))
            return;
        if (line->line_state == 7) {
            sending = !sending;
            continue;
        }
        if (sending) {
            int next;
            while ((next = TovkIntFaxNextPage(line, args)) > 0)
                if (TovkIntFaxSendPage(line, args) == -1)
                    return;
            if (next < 0) {
                tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
                return;
            }
            if (TovkIntFaxEndOfDocument(line, args) < 0)
                return;
        } else {
            TovkIntFaxReceivePages(line, args);
            if (res->status != 0)
                return;
        }
        if (line->line_state == 7)
            sending = !sending;
    }
}

// The resumable abort. Its frame on the line's asynchronous stack holds
// the state and the packet block of its FINISH, whose own asynchronous
// frames sit one level deeper; the first call carries the waiting context,
// every later one the resume marker, until the send is no longer pending.
// Between calls the frame says the chain is the abort's, so another
// operation's continuation is refused (and the abort refuses another's).
struct AbortLocals {
    uint32_t state;  // 0: prepare the FINISH, 1: send it
    args_packet pkt;
};
const char kAbortId = 0;

void abort_async(LINE_STRUCT *line, args_fax *args)
{
    namespace async = pyrn::async;
    const async::Block caller{args, sizeof(*args), &args->res, args->async_lp};
    async::Frame *f = async::enter(line, caller, &kAbortId, sizeof(AbortLocals), true);
    if (f == nullptr)
        return;
    auto *l = reinterpret_cast<AbortLocals *>(f->locals);
    auto *block = reinterpret_cast<args_fax *>(f->args);
    if (l->state == 0) {
        l->pkt = pyrn::fax::fax_packet(TOVK_VERB_FINISH, FAXMODE_XMIT_RCV);
        l->pkt.prio = 1;
        l->state = 1;
    }
    l->pkt.async_lp = args->async_lp;
    ++line->async_cur_depth;
    const int r = TovkIntSendSimpleCmd(line, &l->pkt);
    --line->async_cur_depth;
    if (async::pending(&l->pkt)) {
        args->res = l->pkt.res;
        return;
    }
    block->res = l->pkt.res;
    if (block->res.status == 0 && (r & TOVK_SEND_FAILED) != 0)
        tovk_res_set(&block->res, ZQ_STATUS_ERROR, APIERR_PACKET_SEND);
    async::complete(line, f, caller, 0);
}

}  // namespace

extern "C" {

void TovkIntFaxAbort(LINE_STRUCT *line, args_fax *args)
{
    if (args->async_lp != nullptr) {
        abort_async(line, args);
        return;
    }
    _tovk_debug_func_entry(line, "ZfkFaxAbort", nullptr);
    if (line->async_max_depth != 0)
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
    else
        simple_cmd(line, &args->res, TOVK_VERB_FINISH, FAXMODE_XMIT_RCV, true);
    _tovk_debug_func_exit(line, "ZfkFaxAbort", &args->res, nullptr);
}

void TovkIntFaxRelayStart(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxRelayStart", nullptr);
    relay(line, args, TOVK_VERB_START, FAXEV_TRANSCODE_STARTED);
    _tovk_debug_func_exit(line, "ZfkFaxRelayStart", &args->res, nullptr);
}

void TovkIntFaxRelayStop(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxRelayStop", nullptr);
    relay(line, args, TOVK_VERB_FINISH, FAXEV_TRANSCODE_FINISHED);
    _tovk_debug_func_exit(line, "ZfkFaxRelayStop", &args->res, nullptr);
}

void TovkIntFaxGetRemoteInfo(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxGetRemoteInfo", nullptr);
    if (async_refused(line, args->async_lp, &args->res)) {
        _tovk_debug_func_exit(line, "ZfkFaxGetRemoteInfo", &args->res, nullptr);
        return;
    }
    if (get_remote_info(line, args) < 0) {
        _tovk_debug_func_exit(line, "ZfkFaxGetRemoteInfo", &args->res, nullptr);
        return;
    }
    // Each field ends within its own bytes.
    char rem[22], nsf[257], sub[22], pw[22], sep[22];
    auto text = [](char *out, const void *in, size_t n) {
        std::memcpy(out, in, n);
        out[n] = '\0';
    };
    text(rem, args->rem_id, sizeof(args->rem_id));
    text(nsf, args->nsf_nss, sizeof(args->nsf_nss));
    text(sub, args->subaddr, sizeof(args->subaddr));
    text(pw, args->pw, sizeof(args->pw));
    text(sep, args->sel_poll, sizeof(args->sel_poll));
    _tovk_debug_func_exit(line, "ZfkFaxGetRemoteInfo", &args->res,
                          "remote_info=(rem_id=%s,nsf_nss=%s,subaddr=%s,pw=%s,sel_poll=%s),state=%d", rem, nsf, sub,
                          pw, sep, line->line_state);
}

void TovkIntFaxWaitForTraining(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxWaitForTraining", nullptr);
    if (!async_refused(line, args->async_lp, &args->res))
        wait_for_training(line, args);
    _tovk_debug_func_exit(line, "ZfkFaxWaitForTraining", &args->res, nullptr);
}

void TovkIntFaxTurnaround(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxTurnaround", "xmit_again=%d", args->xmit_again);
    async_refused(line, args->async_lp, &args->res);
    _tovk_debug_func_exit(line, "ZfkFaxTurnaround", &args->res, nullptr);
}

void TovkIntFaxPoll(LINE_STRUCT *line, args_fax *args)
{
    _tovk_debug_func_entry(line, "ZfkFaxPoll",
                           "oa_flag=%d,s_ips=0x%p,r_ips=0x%p,local_id=%s,xmit_mode=%u,rcv_mode=%u,zqg3=%d,"
                           "force_eom=%d,ecm_override=%d",
                           args->oa_flag, static_cast<void *>(args->s_ips), static_cast<void *>(args->r_ips),
                           args->local_id != nullptr ? args->local_id : "(NULL)", args->xmit_mode, args->rcv_mode,
                           args->zqg3, args->force_eom, args->ecm_override);
    if (!async_refused(line, args->async_lp, &args->res))
        poll(line, args);
    // No way out leaves the line pointing at the caller's block.
    line->Fax_result = nullptr;
    const fax_res &f = args->fax_res;
    char remote[22];
    std::memcpy(remote, f.remote_id, sizeof(f.remote_id));
    remote[21] = '\0';
    _tovk_debug_func_exit(line, "ZfkFaxPoll", &args->res,
                          "fax_res=(num_pages=%u,bad_pages=%u,remote_id=%s,duration=%lu,res_hd=0x%p,res_tl=0x%p,"
                          "initial_bit_rate=%u,ffom=%u,time_t1=%u,time_t38=%u,termination_phase=%u,count_RTP=%u,"
                          "count_RTN=%u,count_CRP=%u,count_CTC=%u,media_type=%u)",
                          f.num_pages, f.bad_pages, remote, static_cast<unsigned long>(f.duration),
                          static_cast<void *>(f.res_hd), static_cast<void *>(f.res_tl), f.initial_bit_rate, f.ffom,
                          f.time_t1, f.time_t38, f.termination_phase, f.count_RTP, f.count_RTN, f.count_CRP,
                          f.count_CTC, f.media_type);
}

// ---- Compatibility wrappers ----------------------------------------------------

#define PYRN_FAX_CTL_WRAP(name, exit, convert)                                                                \
    void TovkFax##name(LINE_STRUCT *line, args_fax *args)                                                      \
    {                                                                                                          \
        (void)pyrn::fax::call(args_fax_compat_info, line, args, 0, pyrn::compat::Exit::exit, convert,         \
                              [&](args_fax *a) {                                                               \
                                  TovkIntFax##name(line, a);                                                   \
                                  return 0;                                                                    \
                              });                                                                              \
    }
PYRN_FAX_CTL_WRAP(Abort, res_only, true)
PYRN_FAX_CTL_WRAP(RelayStart, res_only, true)
PYRN_FAX_CTL_WRAP(RelayStop, res_only, true)
PYRN_FAX_CTL_WRAP(GetRemoteInfo, full, true)
PYRN_FAX_CTL_WRAP(WaitForTraining, res_only, true)
PYRN_FAX_CTL_WRAP(Turnaround, res_only, false)
#undef PYRN_FAX_CTL_WRAP

// The poll points the line at the converted block's own record; the
// application's record (inside its block) is what callbacks see.
void TovkFaxPoll(LINE_STRUCT *line, args_fax *args)
{
    pyrn::fax::call_session(line, args, [&](args_fax *a) { TovkIntFaxPoll(line, a); });
}

}  // extern "C"
