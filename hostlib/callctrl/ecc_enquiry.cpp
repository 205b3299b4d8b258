// The enquiry call of a transfer: placed as an enquiry and followed to
// the state the transfer needs (alerting, ring-back heard, or answered).
#include <cstring>

#include "ecc_client.h"
#include "ecc_trace.h"

void MakeEnquiryCall(LINE_STRUCT *line, int transfer_line_state, args_cc *cc)
{
    cc->enquiry = 1;
    TovkIntCallSetup(line, cc);
    if (cc->res.status != ZQ_STATUS_OK)
        return;
    switch (transfer_line_state) {
    case 103:  // outgoing alerting
        (void)TovkIntCallWaitForAlerting(line, cc);
        break;
    case 104: {  // incoming alerting at the far end: wait for ring-back
        const bool own = cc->func != nullptr;
        if (!own)
            cc->func = call_progress_func;
        (void)TovkIntCallWaitForComplete(line, cc);
        if (!own)
            cc->func = nullptr;
        if (cc->res.status == ZQ_STATUS_USER_TERMINATED && !own) {
            tovk_res_set(&cc->res, ZQ_STATUS_OK, FCP_RING1);  // ring-back was heard
        } else if (cc->res.status == ZQ_STATUS_OK) {
            const uint32_t code = cc->res.code;
            const bool failed_outcome = code == FCP_DIALTON || (code >= FCP_BUSY1 && code <= FCP_PULSE) ||
                                        code == FCP_SITREORD || code == FCP_SITNOCIR;
            if (line->line_state == 0 || (line->line_state == 6 && failed_outcome))
                cc->res.status = ZQ_STATUS_ERROR_TRANSFER;
        }
        break;
    }
    case 109:  // active
        (void)TovkIntCallWaitForComplete(line, cc);
        if (cc->res.status == ZQ_STATUS_OK && line->line_state != 2)
            tovk_res_set(&cc->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        break;
    default:
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unknown transfer state (transfer_line_state:%d)",
                   transfer_line_state);
        tovk_res_set(&cc->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        break;
    }
}
