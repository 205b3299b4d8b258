// The line's side of the HOST_CTRL facility (11): sending host-control
// commands to the driver, registering for the termination notification of a
// board module, and handling the driver's SESSION_TERM and SESSION_SUSP
// events and remote debug requests.
#include <cstdarg>
#include <cstring>

#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "pktcodec.h"

namespace {

// HOST_CTRL vocabulary used here.
constexpr uint32_t kReqSessionTermNotify = 2;
constexpr uint32_t kReqExtDebug = 9;
constexpr uint32_t kEvtReturnStatus = 3;
constexpr uint32_t kEvtSessionTerm = 4;
constexpr uint32_t kEvtSessionSusp = 7;
constexpr uint32_t kTagContextId = 3;
constexpr uint32_t kTagSessionAddress = 4;

constexpr uint32_t kTermNotifyWaitMs = 100;
constexpr uint32_t kConfiguredTimeout = 0xFFFFFFFFu;

// Only the failed bit counts. A send that returns neither sent nor failed is not taken as an
// error.
bool send_failed(int bits) { return (bits & TOVK_SEND_FAILED) != 0; }

// Forms a command into a buffer of ours, never past its end.
int form_cmd_in(args_packet *pa, unsigned char *buf, size_t size, ...)
{
    // form_cmd gets the start through cmd_ptr and the end as a pointer one past the buffer. A
    // negative return means the command could not be formed, with the reason in pa->res.
    pa->cmd_ptr = buf;
    va_list ap;
    va_start(ap, size);
    int len = pyrn::pkt::form_cmd(pa, buf + size, &ap);
    va_end(ap);
    return len;
}


} // namespace

extern "C" {

// Builds header and command in one local buffer and returns the send's bits, not 0 or -1. The
// length is checked first because the buffer only has room for TOVK_PKT_MAX_SIZE bytes after the
// header. A null cmd is accepted with len 0 and gives a packet that is header only.
PYRN_API int _tovk_host_ctrl_send_int(LINE_STRUCT *line, const unsigned char *cmd, unsigned len, uint32_t timeout,
                                      RES *res)
{
    if (len > TOVK_PKT_MAX_SIZE) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
        line->Reset_status |= TOVK_RS_PKT_TOO_LONG;
        return TOVK_SEND_FAILED;
    }
    if (!cmd && len) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return TOVK_SEND_FAILED;
    }
    unsigned char pkt[TOVK_PKT_HDR_LEN + TOVK_PKT_MAX_SIZE];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.pkt_buf = pkt;
    // The packet goes to the HOST_CTRL facility on the same machine as the line's board.
    pa.dest = m_tovk_addr{TOVK_FAC_HOST_CTRL, 1, 1, line->dest_addr.mm_bMachine};
    pa.reply = line->src_addr;
    pa.cmd_len = len;
    int hdr = pyrn::pkt::form_pkt_header(&pa, pkt + sizeof(pkt));
    // The sign must be tested before the cast: -1 as size_t plus a len of 10 would wrap to 9 and
    // pass the size check.
    if (hdr < 0 || static_cast<size_t>(hdr) + len > sizeof(pkt)) {
        *res = pa.res;
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return TOVK_SEND_FAILED;
    }
    if (len)
        std::memcpy(pkt + hdr, cmd, len);
    // Points pkt_buf at the start of the whole packet again, whatever forming the header did to
    // it.
    pa.pkt_buf = pkt;
    pa.pkt_len = static_cast<uint32_t>(hdr) + len;
    pa.incoming_flag = 2;
    pa.timeout = timeout;
    int bits = TovkIntSendPktProcess(line, &pa);
    *res = pa.res;
    return bits;
}

PYRN_API int _tovk_host_ctrl_send(LINE_STRUCT *line, const unsigned char *cmd, unsigned len, uint32_t timeout,
                                  RES *res)
{
    return _tovk_host_ctrl_send_int(line, cmd, len, timeout, res);
}

// Asks the driver to report when the given module goes away. Returns 0 when registered and 1 on
// failure, and res is written only on failure.
PYRN_API int _tovk_setup_term_notification(LINE_STRUCT *line, m_tovk_addr module_addr, RES *res)
{
    unsigned char cmd[64];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kReqSessionTermNotify;
    // Packet version 0 has its own address type; otherwise the address goes as bytes, with the
    // length of 4 given explicitly.
    const int addr_type = _tovk_pkt_version == 0 ? TOVK_TYPE_ADDR_V0 : TOVK_TYPE_BYTE;
    // The casts matter because variable arguments are read back with a fixed type. The group with
    // tag 0 ends the list.
    int len = form_cmd_in(&pa, cmd, sizeof(cmd), int(kTagContextId), int(TOVK_TYPE_LONG), 0, (void *)(uintptr_t)1,
                          int(kTagSessionAddress), addr_type, 4, (void *)&module_addr, 0, 0, 0, (void *)nullptr);
    if (len < 0) {
        *res = pa.res;
        return 1;
    }
    RES sr{};
    if (send_failed(_tovk_host_ctrl_send_int(line, cmd, static_cast<unsigned>(len), kConfiguredTimeout, &sr))) {
        *res = sr;
        return 1;
    }
    args_packet wa;
    std::memset(&wa, 0, sizeof(wa));
    wa.facility = TOVK_FAC_HOST_CTRL;
    wa.verb = TOVK_VERB_EVENT;
    wa.specifier = kEvtReturnStatus;
    wa.timeout = kTermNotifyWaitMs;
    int rc = TovkIntWaitCmd(line, &wa);
    if (rc == 1 || rc == 0)
        return 0;  // confirmed, or no confirmation in time: registered either way
    *res = wa.res;
    return 1;
}

// Acts on a remote debug request or on one of two session events and ignores all else. For an
// event the outcome is left in args->res and in line->Reset_status, since nothing is returned.
PYRN_API void _tovk_process_host_ctrl_cmd(LINE_STRUCT *line, struct args_packet *args)
{
    if (args->verb == TOVK_VERB_REQUEST && args->specifier == kReqExtDebug) {
        _tovk_handle_ext_dbg_req(line, args);
        return;
    }
    if (args->verb != TOVK_VERB_EVENT || (args->specifier != kEvtSessionTerm && args->specifier != kEvtSessionSusp))
        return;
    if (!line->term_notify)
        return;
    bool have = false;
    m_tovk_addr who{};
    while (TovkIntGetTaggedValues(args) == 1) {
        // The length test keeps the copy within the address. If the tag occurs more than once, the
        // last one counts.
        if (args->tag_id == kTagSessionAddress && args->tag_data_len == 4 && args->tag_data_ptr) {
            std::memcpy(&who, args->tag_data_ptr, 4);
            have = true;
        }
    }
    if (!have)
        return;
    // In version 0 only the low seven bits of these fields are compared, so 0x83 matches module 3.
    // The line's own module number is masked the same way below.
    if (_tovk_pkt_version == 0) {
        who.mm_bFacility &= 0x7F;
        who.mm_bChannel &= 0x7F;
        who.mm_bModule &= 0x7F;
    }
    const uint8_t mask = _tovk_pkt_version == 0 ? 0x7F : 0xFF;
    const uint8_t module = line->dest_addr.mm_bModule & mask;
    const uint8_t machine = line->dest_addr.mm_bMachine;
    // Only reports about this line's module on this machine, addressed to channel 1, concern the
    // line.
    if (who.mm_bModule != module || who.mm_bMachine != machine || who.mm_bChannel != 1)
        return;
    // For ADMIN the event decides between a dead and a removed module. For ECC both events give
    // the same error. Other facilities leave the line untouched.
    if (who.mm_bFacility == TOVK_FAC_ADMIN) {
        if (args->specifier == kEvtSessionSusp) {
            _tovk_debug(line, TOVK_DBG_ERROR, "Module %X has died.", module);
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
        } else {
            _tovk_debug(line, TOVK_DBG_ERROR, "Module %X has been removed.", module);
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MODULE_REMOVED);
        }
        line->Reset_status |= TOVK_RS_MODULE_GONE;
    } else if (who.mm_bFacility == TOVK_FAC_ECC) {
        _tovk_debug(line, TOVK_DBG_ERROR, "ECC server for module %X has died.", module);
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
        line->Reset_status |= TOVK_RS_MODULE_GONE;
    }
}

} // extern "C"
