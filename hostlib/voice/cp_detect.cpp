// Call-progress detection on a line: the board's signal detection
// (facility 5) runs its call-progress detector (mode 3) or, while speech
// plays or records, its reduced detector (DISS, mode 2); the results it
// reports are queued on the line, and TovkDataCP hands them out one entry
// at a time.
//
// The line's cp_det_mode bits: 0x01 the detector runs, 0x02 DISS runs,
// 0x04 call progress is enabled, 0x08 enabled in DISS-only mode, 0x10 the
// recorder watches for silence through DISS.
#include <cstring>

#include "compat_call.h"
#include "config.h"
#include "voice_line.h"
#include "tovk_admin.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"

namespace {

constexpr int kCapCallProgress = 86;
constexpr uint32_t kModeDiss = 2;
constexpr uint32_t kModeCallProgress = 3;
constexpr uint32_t kEvtCpStarted = 2;
constexpr uint32_t kEvtCpFinished = 3;
constexpr uint32_t kEvtDissStarted = 7;
constexpr uint32_t kEvtDissFinished = 8;
constexpr int kTagDetectionType = 2;
constexpr int kTagOrigAnswer = 3;
constexpr int kTagReportRaw = 27;
constexpr int kTagReportCadence = 28;
constexpr int kTagReportFreq = 29;
constexpr int kTagSilenceDuration = 56;
constexpr uint32_t kVarFreqReportTime = 38;
constexpr int kTypeBool = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_BOOLEAN);
constexpr int kTypeMsec32 = TOVK_TYPE_LONG | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);

constexpr uint8_t kRunning = 0x01, kDiss = 0x02, kEnabled = 0x04, kDissOnly = 0x08, kRecordSilence = 0x10;
constexpr int kCurModeRecording = 2, kCurModePlaying = 3;
constexpr uint32_t kBusIsa = 1;

void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

bool has_cap(LINE_STRUCT *line, args_telephone *args)
{
    return line_has_cap_int(line, kCapCallProgress, "CAP_SIG_DET_CALL_PROGRESS", &args->res) != 0;
}

args_packet sig_det(uint32_t verb, uint32_t mode, uint32_t send_mode)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = verb;
    pa.specifier = mode;
    pa.incoming_flag = send_mode;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    return pa;
}

// An ISA board (hardware on bus type 1) has no DISS detector to command.
bool isa_board(LINE_STRUCT *line)
{
    args_addr_info ai;
    std::memset(&ai, 0, sizeof(ai));
    ai.mod_num = line->dest_addr.mm_bModule;
    TovkIntModuleInfo(line, &ai);
    return ai.res.status == ZQ_STATUS_OK && ai.hardware != 0 && ai.bus_type == kBusIsa;
}

// Sends START or FINISH of DISS; while recording the command goes out
// without waiting for the detector's answer.
bool diss_command(LINE_STRUCT *line, args_telephone *args, uint32_t verb, uint32_t answer)
{
    const bool recording = line->Cur_mode == kCurModeRecording;
    args_packet pa = sig_det(verb, kModeDiss, recording ? 0 : 2);
    if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
        args->res = pa.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, 0);
        return false;
    }
    return recording || pyrn::voice::wait_sig_det(line, answer, &args->res);
}

int trace_exit(LINE_STRUCT *line, const char *name, args_telephone *args, int ret)
{
    _tovk_debug_func_exit(line, name, &args->res, ret == 0 ? "ret=0" : "ret=%d", ret);
    return ret;
}


// DISS in place of the call-progress detector. always 0: only when the
// detector runs (a play or a record that starts); 1: in any case.
int diss_enable(LINE_STRUCT *line, args_telephone *args, int always)
{
    if ((line->cp_det_mode & kDiss) != 0) {
        if ((line->cp_det_mode & kRecordSilence) != 0 || always == 0)
            return 0;
        _tovk_debug(line, TOVK_DBG_ERROR, "DISS already enabled.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return -1;
    }
    if ((line->cp_det_mode & kRunning) != 0) {
        if (TovkIntLineCallProgressDisable(line, args) != 0)
            return -1;
        line->cp_det_mode |= kEnabled;  // restarted after the play or record
    } else if (always == 0) {
        return 0;
    }
    if (!isa_board(line) && !diss_command(line, args, TOVK_VERB_START, kEvtDissStarted))
        return -1;
    line->cp_det_mode |= kDiss;
    return 0;
}

// Stops DISS. restart 1 (after a play or record) starts the detector again
// when DISS had replaced it.
void diss_disable(LINE_STRUCT *line, args_telephone *args, int restart)
{
    uint8_t &mode = line->cp_det_mode;
    if ((mode & kDiss) == 0) {
        if (restart == 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "DISS not enabled.");
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        }
        return;
    }
    if (((mode & kRecordSilence) != 0 && (mode & (kEnabled | kDissOnly)) != 0) ||
        ((mode & kDissOnly) != 0 && restart != 0))
        return;
    if (!isa_board(line) && !diss_command(line, args, TOVK_VERB_FINISH, kEvtDissFinished))
        return;
    mode &= static_cast<uint8_t>(~kDiss);
    if ((mode & kEnabled) != 0 && restart != 0) {
        mode &= static_cast<uint8_t>(~kEnabled);
        args->call_protocol_code = static_cast<uint32_t>(line->cp_last_cpc);
        args->call_mode = static_cast<uint32_t>(line->cp_last_cm);
        (void)TovkIntLineCallProgressEnable(line, args);
    }
}

// A wrapper's record and line, before anything reads them: a null record
// is refused with a trace (there is no result block to write); a null line
// with a record gets (ZQ_STATUS_ERROR, APIERR_BADPARAMETER) in it.
template <typename Args>
bool refused_null(LINE_STRUCT *line, Args *args, const char *name)
{
    if (args == nullptr) {
        _tovk_debug(line, TOVK_DBG_ERROR, "%s: null record refused", name);
        return true;
    }
    if (line == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "%s: null line refused", name);
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

int TovkIntLineCallProgressEnable(LINE_STRUCT *line, args_telephone *args)
{
    static const char *const name = "ZfkLineCallProgressEnable";
    _tovk_debug_func_entry(line, name,
                           "call_protocol_code=%d,call_mode=%d,report_cadence=%u,report_freq=%u,freq_report_time=%u,"
                           "diss_only=%d",
                           int(args->call_protocol_code), int(args->call_mode), args->report_cadence,
                           args->report_freq, args->freq_report_time, int(args->diss_only));
    if (pyrn::voice::refused_async(line, args) || !has_cap(line, args))
        return trace_exit(line, name, args, -1);
    if ((line->cp_det_mode & (kEnabled | kDissOnly)) != 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Call progress already enabled.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return trace_exit(line, name, args, -1);
    }
    // Only failures are written below (the reduced detector's start while
    // recording awaits no answer): the result block starts clear.
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    // These bits stay when a later step fails; a disable clears them.
    line->cp_det_mode |= args->diss_only != 0 ? kDissOnly : kEnabled;
    line->cp_last_cpc = static_cast<int32_t>(args->call_protocol_code);
    line->cp_last_cm = static_cast<int32_t>(args->call_mode);
    if (line->Cur_mode == kCurModeRecording || line->Cur_mode == kCurModePlaying || args->diss_only != 0)
        return trace_exit(line, name, args, diss_enable(line, args, 1));
    uint32_t type;
    bool raw = true;
    switch (args->call_protocol_code) {
    case 1: type = 1; break;
    case 2: type = 0; break;
    case 3: type = 2; break;
    case 4: type = 1; raw = false; break;
    case 5: type = 0; raw = false; break;
    default:
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return trace_exit(line, name, args, -1);
    }
    if (args->report_freq != 0 && args->freq_report_time != 0) {
        args_packet v = sig_det(TOVK_VERB_SET, 0, 2);
        v.tag_id = kVarFreqReportTime;
        v.tag_type = kTypeMsec32;
        v.var_value = args->freq_report_time;
        v.tag_data_ptr = static_cast<unsigned char *>(val(args->freq_report_time));
        (void)TovkIntSetSingleVar(line, &v);
        if (v.res.status != ZQ_STATUS_OK) {
            args->res = v.res;
            return trace_exit(line, name, args, -1);
        }
    }
    unsigned char buf[64];
    args_packet pa = sig_det(TOVK_VERB_START, kModeCallProgress, 2);
    pa.cmd_ptr = buf;
    bool formed = TovkIntFormCmd(&pa, kTagDetectionType, int(TOVK_TYPE_BYTE), 0, val(type), kTagOrigAnswer,
                                 int(TOVK_TYPE_BYTE), 0, val(args->call_mode == 90 ? 1 : 0), 0) > 0;
    if (formed && raw)
        formed = TovkIntFormAddTags(&pa, kTagReportRaw, kTypeBool, 0, val(1), 0) > 0;
    if (formed && args->report_cadence != 0)
        formed = TovkIntFormAddTags(&pa, kTagReportCadence, kTypeBool, 0, val(args->report_cadence & 0xFF), 0) > 0;
    if (formed && args->report_freq != 0)
        formed = TovkIntFormAddTags(&pa, kTagReportFreq, kTypeBool, 0, val(args->report_freq & 0xFF), 0) > 0;
    const int32_t silence = pyrn::config::of(line).cp_silence_duration;
    if (formed && silence != 0)
        formed = TovkIntFormAddTags(&pa, kTagSilenceDuration, kTypeMsec32, 0, val(uint32_t(silence)), 0) > 0;
    if (!formed || !(TovkIntSendCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
        args->res = pa.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return trace_exit(line, name, args, -1);
    }
    if (!pyrn::voice::wait_sig_det(line, kEvtCpStarted, &args->res))
        return trace_exit(line, name, args, -1);
    line->cp_det_mode |= kRunning;
    return trace_exit(line, name, args, 0);
}

int TovkIntLineCallProgressDisable(LINE_STRUCT *line, args_telephone *args)
{
    static const char *const name = "ZfkLineCallProgressDisable";
    _tovk_debug_func_entry(line, name, nullptr);
    if (pyrn::voice::refused_async(line, args) || !has_cap(line, args))
        return trace_exit(line, name, args, -1);
    uint8_t &mode = line->cp_det_mode;
    if ((mode & (kEnabled | kDissOnly)) == 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Call progress not enabled.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return trace_exit(line, name, args, -1);
    }
    // The outcome is read back from the result block: it starts clear, so
    // that a result the record held from an earlier call is no failure.
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    if ((mode & (kRunning | kDiss)) == kRunning) {
        args_packet pa = sig_det(TOVK_VERB_FINISH, kModeCallProgress, 2);
        if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
            args->res = pa.res;
            if (args->res.status == ZQ_STATUS_OK)
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, 0);
            return trace_exit(line, name, args, -1);
        }
        if (!pyrn::voice::wait_sig_det(line, kEvtCpFinished, &args->res))
            return trace_exit(line, name, args, -1);
        mode &= static_cast<uint8_t>(~(kRunning | kEnabled | kDissOnly));
        return trace_exit(line, name, args, 0);
    }
    // A failed DISS stop still ends call progress.
    if ((mode & (kRunning | kDiss)) == kDiss)
        diss_disable(line, args, 0);
    mode &= static_cast<uint8_t>(~(kEnabled | kDissOnly));
    return trace_exit(line, name, args, args->res.status == ZQ_STATUS_OK ? 0 : -1);
}

int TovkIntDataCP(LINE_STRUCT *line, args_telephone *args)
{
    static const char *const name = "ZfkDataCP";
    _tovk_debug_func_entry(line, name, nullptr);
    if (pyrn::voice::refused_async(line, args) || !has_cap(line, args))
        return trace_exit(line, name, args, -1);
    // What has arrived is dispatched first: its reports join the queue.
    args_packet rp;
    do {
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = 0;
    } while (TovkIntRcvProcessPkt(line, &rp) == 1 && rp.res.status == ZQ_STATUS_OK);
    if (rp.res.status != ZQ_STATUS_TIMEOUT && rp.res.status != ZQ_STATUS_OK)
        args->res = rp.res;
    uint8_t kind = 0, value = 0;
    int ret = 1;
    if (pyrn::voice::cp_queue_take(line, &kind, &value)) {
        ret = 0;
        args->type = kind;
        if (kind == TOVK_CP_KIND_CADENCE || kind == TOVK_CP_KIND_FREQ) {
            // The report's bytes, low byte first, one entry each.
            uint8_t bytes[12] = {};
            const int n = kind == TOVK_CP_KIND_CADENCE ? 8 : 12;
            bytes[0] = value;
            for (int i = 1; i < n && pyrn::voice::cp_queue_take(line, &kind, &value); ++i)
                bytes[i] = value;
            if (args->type == TOVK_CP_KIND_CADENCE) {
                for (int i = 0; i < 4; ++i)
                    args->cadence_pattern[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            } else {
                for (int i = 0; i < 3; ++i) {
                    args->freq_data[i].frequency = static_cast<uint16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8);
                    args->freq_data[i].level = static_cast<int16_t>(bytes[4 * i + 2] | bytes[4 * i + 3] << 8);
                }
            }
        } else {
            args->data = value;
        }
    }
    _tovk_debug_func_exit(line, name, &args->res,
                          "ret=%d,type=%u,data=%u,cadence_pattern=(%u,%u,%u,%u),freq_data=((%u,%d),(%u,%d),(%u,%d))",
                          ret, unsigned(args->type), unsigned(args->data), unsigned(args->cadence_pattern[0]),
                          unsigned(args->cadence_pattern[1]), unsigned(args->cadence_pattern[2]),
                          unsigned(args->cadence_pattern[3]), unsigned(args->freq_data[0].frequency),
                          int(args->freq_data[0].level), unsigned(args->freq_data[1].frequency),
                          int(args->freq_data[1].level), unsigned(args->freq_data[2].frequency),
                          int(args->freq_data[2].level));
    return ret;
}

// Compatibility wrappers: enable and disable hand back the result block,
// TovkDataCP the whole record (its outputs).
int TovkLineCallProgressEnable(LINE_STRUCT *line, args_telephone *args)
{
    if (refused_null(line, args, "ZfkLineCallProgressEnable"))
        return -1;
    return pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_telephone *a) { return TovkIntLineCallProgressEnable(line, a); });
}

void TovkLineCallProgressDisable(LINE_STRUCT *line, args_telephone *args)
{
    if (refused_null(line, args, "ZfkLineCallProgressDisable"))
        return;
    (void)pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                             [&](args_telephone *a) { return TovkIntLineCallProgressDisable(line, a); });
}

int TovkDataCP(LINE_STRUCT *line, args_telephone *args)
{
    if (refused_null(line, args, "ZfkDataCP"))
        return -1;
    return pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_telephone *a) { return TovkIntDataCP(line, a); });
}

}  // extern "C"
