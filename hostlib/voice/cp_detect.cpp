// Call-progress detection on a line: the board's signal detection
// (facility 5) runs its call-progress detector (mode 3) or, while speech
// plays or records, its reduced detector (DISS, mode 2); the results it
// reports are queued on the line, and TovkDataCP hands them out one entry
// at a time. A program request sets the frequencies or cadence of one of
// the detector's eight templates, or of the DISS detector.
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
#include "tovk_voice_vocab.h"

namespace {

constexpr int kCapCallProgress = 86;
constexpr uint32_t kModeDiss = SIGDET_MODE_DISS;
constexpr uint32_t kModeCallProgress = SIGDET_MODE_CALL_PROGRESS_DETECT;
constexpr uint32_t kEvtCpStarted = SIGDET_EV_CP_DETECTION_STARTED;
constexpr uint32_t kEvtCpFinished = SIGDET_EV_CP_DETECTION_FINISHED;
constexpr uint32_t kEvtDissStarted = SIGDET_EV_DISS_STARTED;
constexpr uint32_t kEvtDissFinished = SIGDET_EV_DISS_FINISHED;
constexpr int kTagDetectionType = SIGDET_TAG_CP_DETECTION_TYPE;
constexpr int kTagOrigAnswer = SIGDET_TAG_CP_DETECT_ORIG_ANSWER;
constexpr int kTagReportRaw = SIGDET_TAG_REPORT_RAW;
constexpr int kTagReportCadence = SIGDET_TAG_REPORT_CADENCE;
constexpr int kTagReportFreq = SIGDET_TAG_REPORT_FREQ;
constexpr int kTagSilenceDuration = SIGDET_TAG_CP_SILENCE_DURATION;
constexpr uint32_t kVarFreqReportTime = SIGDET_TAG_FREQ_REPORT_TIME;
// A tag type combines a value size with a unit. The flags go out as one byte, and the times in
// milliseconds as a long.
constexpr int kTypeBool = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_BOOLEAN);
constexpr int kTypeMsec32 = TOVK_TYPE_LONG | TOVK_TYPE_UNIT(TOVK_UNIT_MSEC);

// kEnabled and kDissOnly hold what the program asked for, kRunning and kDiss what was started for
// it. Enabled on an idle line gives 0x05. A play that starts turns this into 0x06, and after the
// play it becomes 0x05 again.
constexpr uint8_t kRunning = 0x01, kDiss = 0x02, kEnabled = 0x04, kDissOnly = 0x08, kRecordSilence = 0x10;
constexpr int kCurModeRecording = 2, kCurModePlaying = 3;
constexpr uint32_t kBusIsa = 1;

// Carries an integer in the pointer argument that the tag-forming calls take. The callers pair it
// with a length of 0, while real arrays go with their length. The step through uintptr_t widens
// the value to pointer size before the cast.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

bool has_cap(LINE_STRUCT *line, args_telephone *args)
{
    // The lookup gets the caller's result block, so the callers just return -1 on a refusal and
    // set no error themselves.
    return line_has_cap_int(line, kCapCallProgress, "CAP_SIG_DET_CALL_PROGRESS", &args->res) != 0;
}

// Builds the common part of each signal detection command. Callers that send tags add cmd_ptr or
// the tag fields themselves.
args_packet sig_det(uint32_t verb, uint32_t mode, uint32_t send_mode)
{
    // Cleared first, so the fields not set below go out as zero and the result status is not stack
    // garbage.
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
    // A failed lookup or a hardware value of 0 counts as not ISA, and the DISS commands are then
    // sent as usual.
    return ai.res.status == ZQ_STATUS_OK && ai.hardware != 0 && ai.bus_type == kBusIsa;
}

// Sends START or FINISH of DISS; while recording the command goes out
// without waiting for the detector's answer.
bool diss_command(LINE_STRUCT *line, args_telephone *args, uint32_t verb, uint32_t answer)
{
    const bool recording = line->Cur_mode == kCurModeRecording;
    // Send mode 0 goes with the recording case, which awaits no answer. The other commands of this
    // file use 2.
    args_packet pa = sig_det(verb, kModeDiss, recording ? 0 : 2);
    if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
        args->res = pa.res;
        // A send can fail while the packet's own status still reads OK. An error is forced here,
        // so a false return comes with a failed result block.
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, 0);
        return false;
    }
    // While recording, true means just that the command was sent. Otherwise it means that the
    // expected event, started or finished, was waited for successfully.
    return recording || pyrn::voice::wait_sig_det(line, answer, &args->res);
}

// Traces the exit and hands ret back, so that a method can trace and return in one statement.
int trace_exit(LINE_STRUCT *line, const char *name, args_telephone *args, int ret)
{
    _tovk_debug_func_exit(line, name, &args->res, ret == 0 ? "ret=0" : "ret=%d", ret);
    return ret;
}


// A wrapper's record and line, before anything reads them: a null record
// is refused with a trace (there is no result block to write); a null line
// with a record gets (ZQ_STATUS_ERROR, APIERR_BADPARAMETER) in it.
template <typename Args>
bool refused_null(LINE_STRUCT *line, Args *args, const char *name)
{
    // The record is checked before the line, because the refusal of a null line is written into
    // the record.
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

// DISS in place of the call-progress detector. always 0: only when the
// detector runs (a play or a record that starts); 1: in any case.
int _tovk_diss_enable(LINE_STRUCT *line, args_telephone *args, int always)
{
    if (pyrn::voice::refused_async(line, args))
        return -1;
    // With DISS already on, a starting play or record has nothing to do. An explicit enable also
    // succeeds if the recorder's silence watch is on, since both then share the one DISS.
    // Otherwise a second explicit enable is a state error.
    if ((line->cp_det_mode & kDiss) != 0) {
        if ((line->cp_det_mode & kRecordSilence) != 0 || always == 0)
            return 0;
        _tovk_debug(line, TOVK_DBG_ERROR, "DISS already enabled.");
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return -1;
    }
    if ((line->cp_det_mode & kRunning) != 0) {
        // The full detector is stopped before DISS starts. The disable clears kEnabled along with
        // kRunning, so 0x05 becomes 0x00, and the next line sets 0x04 again as the mark that a
        // restart is due.
        if (TovkIntLineCallProgressDisable(line, args) != 0)
            return -1;
        line->cp_det_mode |= kEnabled;  // restarted after the play or record
    } else if (always == 0) {
        // No detector runs, so a play or record has nothing to replace and goes on without DISS.
        return 0;
    }
    // On an ISA board nothing is sent, yet kDiss is still set below. The later stop and restart
    // then follow the same path on both kinds of board.
    if (!isa_board(line) && !diss_command(line, args, TOVK_VERB_START, kEvtDissStarted))
        return -1;
    line->cp_det_mode |= kDiss;
    return 0;
}

// Stops DISS. restart 1 (after a play or record) starts the detector again
// when DISS had replaced it.
void _tovk_diss_disable(LINE_STRUCT *line, args_telephone *args, int restart)
{
    if (pyrn::voice::refused_async(line, args))
        return;
    // A reference to the line's own field, so changes made by the enable call at the end land in
    // the same byte.
    uint8_t &mode = line->cp_det_mode;
    if ((mode & kDiss) == 0) {
        // After a play or record it is normal that DISS was never started, so restart 1 returns
        // quietly. An explicit stop gets a state error.
        if (restart == 0) {
            _tovk_debug(line, TOVK_DBG_ERROR, "DISS not enabled.");
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        }
        return;
    }
    // DISS keeps running while someone still needs it. In mode 0x16 the recorder's silence watch
    // and call progress share it, so one of them ending must not stop it. In mode 0x0A the program
    // asked for DISS alone, so the end of a play leaves it on, while an explicit disable (restart
    // 0) stops it.
    if (((mode & kRecordSilence) != 0 && (mode & (kEnabled | kDissOnly)) != 0) ||
        ((mode & kDissOnly) != 0 && restart != 0))
        return;
    // When the stop fails, kDiss stays set and the detector is not restarted. The error is in
    // args->res.
    if (!isa_board(line) && !diss_command(line, args, TOVK_VERB_FINISH, kEvtDissFinished))
        return;
    mode &= static_cast<uint8_t>(~kDiss);
    if ((mode & kEnabled) != 0 && restart != 0) {
        // Enable refuses a line whose kEnabled bit is set, so the bit is cleared just before the
        // call, which sets it again.
        mode &= static_cast<uint8_t>(~kEnabled);
        // The record here comes from the play or record, so the protocol code and call mode of the
        // last enable are put back into it. Cur_mode must have left playing and recording by now,
        // or Enable would start DISS again instead of the full detector.
        args->call_protocol_code = static_cast<uint32_t>(line->cp_last_cpc);
        args->call_mode = static_cast<uint32_t>(line->cp_last_cm);
        (void)TovkIntLineCallProgressEnable(line, args);
    }
}

// Notes the request in cp_det_mode, then starts either DISS (during a play or record, or when
// asked for) or the full detector with one START command. Returns 0 when started and -1 with the
// reason in args->res.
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
    // Saved before the choice of detector, so that an enable made during a play can still be
    // turned into the full detector by _tovk_diss_disable afterwards.
    line->cp_last_cpc = static_cast<int32_t>(args->call_protocol_code);
    line->cp_last_cm = static_cast<int32_t>(args->call_mode);
    // The full detector is not started during a play or record. Because kEnabled is already set,
    // the end of the play or record brings it up.
    if (line->Cur_mode == kCurModeRecording || line->Cur_mode == kCurModePlaying || args->diss_only != 0)
        return trace_exit(line, name, args, _tovk_diss_enable(line, args, 1));
    uint32_t type;
    bool raw = true;
    // Codes 4 and 5 select the same detection types as 1 and 2 but leave out the raw report tag.
    // Code 3 is type 2 with raw reports.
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
    // The report time is a variable of its own, set before the START command, and matters only if
    // frequency reports are wanted. A failure here ends the enable before the detector is started.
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
    // The command is built in buf on this stack frame, so it has to be sent before the method
    // returns.
    args_packet pa = sig_det(TOVK_VERB_START, kModeCallProgress, 2);
    pa.cmd_ptr = buf;
    // Each tag is given as id, type, length and value, and a final 0 ends the list. Call mode 90
    // sends 1 in the second tag, any other mode 0.
    bool formed = TovkIntFormCmd(&pa, kTagDetectionType, int(TOVK_TYPE_BYTE), 0, val(type), kTagOrigAnswer,
                                 int(TOVK_TYPE_BYTE), 0, val(args->call_mode == 90 ? 1 : 0), 0) > 0;
    // From here on each optional tag is added only if all before it fitted. One failure thus skips
    // the rest and the send as well.
    if (formed && raw)
        formed = TovkIntFormAddTags(&pa, kTagReportRaw, kTypeBool, 0, val(1), 0) > 0;
    if (formed && args->report_cadence != 0)
        formed = TovkIntFormAddTags(&pa, kTagReportCadence, kTypeBool, 0, val(args->report_cadence & 0xFF), 0) > 0;
    if (formed && args->report_freq != 0)
        formed = TovkIntFormAddTags(&pa, kTagReportFreq, kTypeBool, 0, val(args->report_freq & 0xFF), 0) > 0;
    // The silence duration comes from the line's configuration, not from the caller's record. At 0
    // the tag is left out.
    const int32_t silence = pyrn::config::of(line).cp_silence_duration;
    if (formed && silence != 0)
        formed = TovkIntFormAddTags(&pa, kTagSilenceDuration, kTypeMsec32, 0, val(uint32_t(silence)), 0) > 0;
    if (!formed || !(TovkIntSendCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
        // If the command could not be formed, the packet status may still be OK, and the packet
        // creation error takes its place.
        args->res = pa.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return trace_exit(line, name, args, -1);
    }
    if (!pyrn::voice::wait_sig_det(line, kEvtCpStarted, &args->res))
        return trace_exit(line, name, args, -1);
    // Set only after the started event. If the wait fails, the mode holds kEnabled without
    // kRunning, and a later disable clears it without sending a FINISH.
    line->cp_det_mode |= kRunning;
    return trace_exit(line, name, args, 0);
}

// Ends call progress in whichever form it runs: the full detector is finished and its event
// awaited, DISS goes through _tovk_diss_disable, and a request with neither running just loses its
// bits.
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
            // The mode bits are left as they were on this failure and on a failed wait, so the
            // disable can be called again.
            return trace_exit(line, name, args, -1);
        }
        if (!pyrn::voice::wait_sig_det(line, kEvtCpFinished, &args->res))
            return trace_exit(line, name, args, -1);
        mode &= static_cast<uint8_t>(~(kRunning | kEnabled | kDissOnly));
        return trace_exit(line, name, args, 0);
    }
    // A failed DISS stop still ends call progress.
    if ((mode & (kRunning | kDiss)) == kDiss)
        _tovk_diss_disable(line, args, 0);
    // Cleared after the DISS stop, which looks at these bits. With the recorder's watch on, 0x16
    // keeps DISS and becomes 0x12 here, so the recorder goes on alone.
    mode &= static_cast<uint8_t>(~(kEnabled | kDissOnly));
    // _tovk_diss_disable returns nothing, so its outcome is read from the result block cleared
    // above.
    return trace_exit(line, name, args, args->res.status == ZQ_STATUS_OK ? 0 : -1);
}

// Sends one REQUEST that programs either frequencies or a cadence. If both are asked for, the
// frequencies win and the cadence is not sent. The outcome is only in args->res.
void TovkIntLineCallProgressProgram(LINE_STRUCT *line, args_telephone *args)
{
    static const char *const name = "ZfkLineCallProgressProgram";
    _tovk_debug_func_entry(line, name,
                           "template_number=%u,prog_freq=%u,prog_cadence=%u,diss_mode=%u,frequencies=(%u,%u),"
                           "duration=%u,level=%d,cadence_pattern=(%u,%u,%u,%u)",
                           args->template_number, args->prog_freq, args->prog_cadence, args->diss_mode,
                           unsigned(args->frequencies[0]), unsigned(args->frequencies[1]), args->duration,
                           int(args->level), unsigned(args->cadence_pattern[0]), unsigned(args->cadence_pattern[1]),
                           unsigned(args->cadence_pattern[2]), unsigned(args->cadence_pattern[3]));
    if (pyrn::voice::refused_async(line, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    // Frequencies and cadence values go out as arrays of u16, low byte first.
    uint8_t freqs[4], cadence[8];
    for (int i = 0; i < 2; ++i) {
        // For example, 440 is 0x01B8 and goes out as B8 01.
        freqs[2 * i] = uint8_t(args->frequencies[i]);
        freqs[2 * i + 1] = uint8_t(args->frequencies[i] >> 8);
    }
    for (int i = 0; i < 4; ++i) {
        cadence[2 * i] = uint8_t(args->cadence_pattern[i]);
        cadence[2 * i + 1] = uint8_t(args->cadence_pattern[i] >> 8);
    }
    const int tFreq = SIGDET_TYPE_CP_FREQ, tDur = SIGDET_TYPE_CP_DURATION, tLevel = SIGDET_TYPE_CP_LEVEL,
              tCad = SIGDET_TYPE_CP_CADENCE, tTmpl = SIGDET_TYPE_CP_TEMPLATE;
    void *const level = val(uint32_t(args->level));
    unsigned char buf[64];
    args_packet pa = sig_det(TOVK_VERB_REQUEST, 0, 2);
    pa.cmd_ptr = buf;
    int formed = 0;
    bool bad = false;  // nothing to program, or no such template
    if (args->diss_mode != 0) {
        // The DISS detector has no templates to choose from, so a template number other than 0 is
        // refused.
        if (args->template_number != 0) {
            bad = true;
        } else if (args->prog_freq != 0) {
            pa.specifier = SIGDET_REQ_CP_DIS_PROGRAM_FREQ;
            // The length is in bytes: 2 sends frequencies[0] alone, whereas the template request
            // below sends 4, both frequencies.
            formed = TovkIntFormCmd(&pa, SIGDET_TAG_CP_FREQ, tFreq, 2, freqs, SIGDET_TAG_CP_DURATION, tDur, 0,
                                    val(args->duration), SIGDET_TAG_CP_LEVEL, tLevel, 0, level, 0);
        } else if (args->prog_cadence != 0) {
            pa.specifier = SIGDET_REQ_CP_DIS_PROGRAM_CADENCE;
            // Four bytes are the first two cadence values. A template takes all four values, eight
            // bytes.
            formed = TovkIntFormCmd(&pa, SIGDET_TAG_CP_CADENCE, tCad, 4, cadence, SIGDET_TAG_CP_FREQ, tFreq, 2, freqs,
                                    SIGDET_TAG_CP_LEVEL, tLevel, 0, level, 0);
        } else {
            bad = true;
        }
    } else if (args->template_number >= 8) {
        bad = true;
    } else if (args->prog_freq != 0) {
        pa.specifier = SIGDET_REQ_CP_PROGRAM_FREQ;
        formed = TovkIntFormCmd(&pa, SIGDET_TAG_CP_TEMPLATE, tTmpl, 0, val(args->template_number),
                                SIGDET_TAG_CP_FREQ, tFreq, 4, freqs, SIGDET_TAG_CP_DURATION, tDur, 0,
                                val(args->duration), SIGDET_TAG_CP_LEVEL, tLevel, 0, level, 0);
    } else if (args->prog_cadence != 0) {
        pa.specifier = SIGDET_REQ_CP_PROGRAM_CADENCE;
        formed = TovkIntFormCmd(&pa, SIGDET_TAG_CP_TEMPLATE, tTmpl, 0, val(args->template_number),
                                SIGDET_TAG_CP_CADENCE, tCad, 8, cadence, 0);
    } else {
        bad = true;
    }
    if (bad) {
        // Nothing has been sent in this case.
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    } else if (formed <= 0 || !(TovkIntSendCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
        args->res = pa.res;
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Hands out the oldest queued report. Returns 0 with a report in args, 1 when the queue is empty
// and -1 when the call is refused.
int TovkIntDataCP(LINE_STRUCT *line, args_telephone *args)
{
    static const char *const name = "ZfkDataCP";
    _tovk_debug_func_entry(line, name, nullptr);
    if (pyrn::voice::refused_async(line, args) || !has_cap(line, args))
        return trace_exit(line, name, args, -1);
    // What has arrived is dispatched first: its reports join the queue.
    args_packet rp;
    do {
        // The packet is reused, so the result and fields of the previous round are cleared.
        // Timeout 0 takes what is already there without waiting.
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = 0;
    } while (TovkIntRcvProcessPkt(line, &rp) == 1 && rp.res.status == ZQ_STATUS_OK);
    // A timeout is the normal end of the loop and is not reported. Another error is passed on in
    // args->res, but the queue is still read and decides the return value.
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
            // A cadence report is four 16-bit values, 8 bytes. A frequency report is three pairs
            // of 16-bit frequency and level, 12 bytes.
            const int n = kind == TOVK_CP_KIND_CADENCE ? 8 : 12;
            bytes[0] = value;
            // The first byte is already taken, so this starts at 1. If the queue runs out early,
            // the remaining bytes stay 0.
            for (int i = 1; i < n && pyrn::voice::cp_queue_take(line, &kind, &value); ++i)
                bytes[i] = value;
            // Tests args->type and not kind, because each take in the loop above overwrites kind.
            if (args->type == TOVK_CP_KIND_CADENCE) {
                // For example, the bytes F4 01 give 0x01F4, a value of 500.
                for (int i = 0; i < 4; ++i)
                    args->cadence_pattern[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            } else {
                for (int i = 0; i < 3; ++i) {
                    args->freq_data[i].frequency = static_cast<uint16_t>(bytes[4 * i] | bytes[4 * i + 1] << 8);
                    // The cast restores the sign: E2 FF gives 0xFFE2, which is -30. For i = 1 the
                    // frequency is in bytes 4 and 5 and the level in bytes 6 and 7.
                    args->freq_data[i].level = static_cast<int16_t>(bytes[4 * i + 2] | bytes[4 * i + 3] << 8);
                }
            }
        } else {
            // Any other kind of report is a single byte.
            args->data = value;
        }
    }
    // With ret 1 no report was stored, and the traced fields show what the record held on entry.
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

// Compatibility wrappers: enable, disable and program hand back the result block,
// TovkDataCP the whole record (its outputs).
int TovkLineCallProgressEnable(LINE_STRUCT *line, args_telephone *args)
{
    if (refused_null(line, args, "ZfkLineCallProgressEnable"))
        return -1;
    // The lambda must work on the record it is given, a, and not on the caller's args.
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

void TovkLineCallProgressProgram(LINE_STRUCT *line, args_telephone *args)
{
    if (refused_null(line, args, "ZfkLineCallProgressProgram"))
        return;
    (void)pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                             [&](args_telephone *a) {
                                 TovkIntLineCallProgressProgram(line, a);
                                 // The program call returns nothing, so a fixed 0 stands for its
                                 // return value. Callers find the outcome in the result block.
                                 return 0;
                             });
}

int TovkDataCP(LINE_STRUCT *line, args_telephone *args)
{
    if (refused_null(line, args, "ZfkDataCP"))
        return -1;
    return pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_telephone *a) { return TovkIntDataCP(line, a); });
}

}  // extern "C"
