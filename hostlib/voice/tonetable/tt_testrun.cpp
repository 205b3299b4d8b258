// Tone-table test runs: the master table is installed into a board table
// slot and the signal detector analyses the line, in its plain raw mode
// (each sample decoded on the host, optionally logged and passed to a
// callback, with a filter adjuster that may lower the table's detection
// thresholds and run again) or by itself (only its result). The slot's
// previous table is read back before and written back after every run.
// Also the thin operations on library tables and the default-table writer.
#include <algorithm>
#include <cstdio>

#include "tovk_pkt.h"
#include "tovk_voice_vocab.h"
#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// The number of threshold changes a run may make. The 40th change leads to one last pass with the
// saved thresholds and adjusting switched off.
constexpr int kAttempts = 40;
constexpr int kFinalReport = 239;
constexpr int kBoardRunFailed = 0xC;
// A caller's name buffer must hold this many bytes. The longest fixed text below has 41
// characters, so it just fits with its NUL.
constexpr size_t kNameBuffer = 42;
constexpr int kMaxForeignEvents = 64;

// The master table's tunable thresholds as they stood before a run. Filter frequencies and
// coefficients are not held, since FilterAdjuster never changes them.
struct Snapshot {
    uint16_t MinEnergy, Twist, InToOut, InToIn, MinSpeech;
};

Snapshot save_mstr_filters()
{
    const PcpmParam2_s &m = state().MstrPCPM;
    return {m.Filter.MinEnergy, m.Filter.Twist, m.Filter.InToOut, m.Filter.InToIn, m.MinSpeech};
}

void restore_mstr_filters(const Snapshot &s)
{
    PcpmParam2_s &m = state().MstrPCPM;
    m.Filter.MinEnergy = s.MinEnergy;
    m.Filter.Twist = s.Twist;
    m.Filter.InToOut = s.InToOut;
    m.Filter.InToIn = s.InToIn;
    m.MinSpeech = s.MinSpeech;
}

// Formats without a conversion may be passed too, as printf ignores a surplus argument. A null
// name means the caller wants no text.
void put_name(char *name, const char *format, unsigned v)
{
    if (name != nullptr)
        std::snprintf(name, kNameBuffer, format, v);
}

void put_tone_name(char *name, int row)
{
    if (name == nullptr)
        return;
    // Names are kept per tone, not per row, so the row is mapped through linear(). Both the row
    // and the mapped tone are clamped, which keeps the array access in range even for a row such
    // as 255.
    const int tone = std::min(linear(std::clamp(row, 0, kMaxTones - 1)), kMaxTones - 1);
    std::snprintf(name, kNameBuffer, "%.31s", state().ToneName[tone]);
}

// The preparation both runs share: 0 to go on, else the run's status.
int prepare(int table_number, LINE_STRUCT *line, int *result, Snapshot *snap)
{
    // The checks come before any change to state. On each nonzero return the snapshot is unset or
    // unneeded, so callers must return at once without restoring anything.
    ToneTableState &s = state();
    if (s.ToneCount == 0)
        return 11;
    if (result == nullptr)
        return 2;
    if (table_number < 1 || table_number > PCPM_MAX_TABLE_NUMBER)
        return 5;
    // Initialisation must precede the snapshot. Otherwise a later restore would put back the
    // values from before it.
    if (s.MPCPMvalid == 0) {
        recompute_coefficients(s.MstrPCPM.Filter);
        InitUninitPCPM(&s.MstrPCPM);
    }
    *snap = save_mstr_filters();
    s.TableData.TableNumber = uint8_t(table_number);
    s.MstrPCPM.TableSize = uint8_t(s.ToneCount);
    const int saved = save_driver_table(line, table_number);
    const int low = saved & 0xFF;
    // Only the low byte of the save's status is judged, and 189 is accepted like 0. Other codes
    // move to the high byte above a 7: 12 becomes 12 * 256 + 7 = 3079.
    if (low != 0 && low != 189)
        return low * 256 + 7;
    return 0;
}

// Translates an install status into a run status by its low byte. Code 4 keeps bits 8-11, so 0x304
// gives 0x309; codes 5 to 7 move up a byte and drop the old high byte, so 0x105 gives 0x508.
int map_install(int r)
{
    switch (r & 0xFF) {
    case 0: return r;
    case 1: return 3;
    case 2: return 4;
    case 3: return 6;
    case 4: return (r & 0xF00) | 9;
    case 5:
    case 6:
    case 7: return ((r * 256) & 0xFFFF) | 8;
    default: return r;
    }
}

// The plain raw mode's samples, batch by batch.
struct PlainSamples {
    // The batch has no initial value: its count must be set to 0 before the first take(), so that
    // the first call fetches.
    RawBatch batch;
    uint64_t next = 0;
    // 0 a sample; 239 the final report (value, second value); 12 a failed fetch.
    int take(LINE_STRUCT *line, RawSample *s, uint8_t *value, uint8_t *second)
    {
        // A fetch happens only when the batch is used up, so one board report of five samples
        // serves five calls.
        if (next >= batch.count) {
            const int r = get_raw_samples(line, &batch);
            if (r == kFinalReport) {
                *value = batch.entry[0].value;
                *second = batch.entry[0].second;
                // Discards the one-entry report batch, so that it can't be handed out as a sample
                // by a further call.
                batch.count = 0;
                return r;
            }
            if (r != 0 || batch.count == 0)
                return 12;
            // Keeps the index within the 16 entries of the batch.
            if (batch.count > 16)
                batch.count = 16;
            next = 0;
        }
        s->blip = batch.entry[next].blip;
        s->wideband = batch.entry[next].wideband;
        ++next;
        return 0;
    }
};

// The report of a raw run classified: the status bits it adds.
int classify_raw(unsigned v, unsigned t, unsigned i, int *result, char *name)
{
    const ToneTableState &s = state();
    *result = int(v);
    // The index is compared with ToneCount before it is used on MstrTones, so an index beyond the
    // table falls through to the general texts.
    if (i < unsigned(s.ToneCount) && (t == 3 || (t == 5 && (s.MstrTones[i].Type & PCPM_TYPE_1) != 0))) {
        put_tone_name(name, int(i));
        return 0;
    }
    if (v == 9) {
        if (t == 6)
            put_name(name, "(TOO MUCH CONTINUOUS TONE)", 0);
        else if (t == 11)
            put_name(name, "(NO TONE PRESENT)", 0);
        else
            put_name(name, "(TONE NOT INDENTIFIED [%u])", t);
    } else if (v == 10) {
        put_name(name, "(CALL ANSWERED [%u])", t);
    } else if (i < unsigned(s.ToneCount)) {
        put_tone_name(name, int(i));
    } else {
        put_name(name, "(TONE NOT INDENTIFIED [%u])", t);
    }
    // The mark lies above the low byte, so raw_run still treats the run as completed and keeps
    // adjusted thresholds if asked to.
    return 0x1000;
}

int raw_run(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust, ZV_ToneCallback callback,
            int *result, char *name)
{
    ToneTableState &s = state();
    Snapshot snap;
    if (int r = prepare(table_number, line, result, &snap); r != 0)
        return r;
    int attempts = kAttempts, flags = 0, status = 0;
    int outcome = 0;
    bool have_outcome = false, running = false;
    uint8_t value = 0, second = 0;
    // Each pass installs the master table, starts the detector and samples until a report, a
    // failure, a callback stop or an applied threshold change. Only the last of these leads to
    // another pass.
    for (;;) {
        // The adjusting attempts are used up: this pass runs with the thresholds the caller
        // started with and can't ask for another one.
        if ((flags & 0x4000) != 0) {
            restore_mstr_filters(snap);
            adjust = 0;
        }
        // The install is repeated on every pass because FilterAdjuster edits only the host's
        // master table; the board sees new thresholds only after this call.
        if (int r = ZV_InstallNewPCPMtable(line, table_number); r != 0) {
            status = map_install(r);
            break;
        }
        if (start_pre_raw(line, table_number) != 0) {
            status = 768;
            break;
        }
        // Set only once the start has succeeded, so the cleanup after the loop finishes exactly
        // those detections that are still active.
        running = true;
        init_adjuster();
        bool again = false;
        PlainSamples cur;
        // Forces a fresh fetch, so no sample of an earlier pass is judged against the new
        // thresholds.
        cur.batch.count = 0;
        priority_critical();
        for (;;) {
            RawSample smp;
            const int r = cur.take(line, &smp, &value, &second);
            if (r != 0) {
                outcome = r;
                have_outcome = true;
                break;
            }
            // Must come before FilterAdjuster, which reads the blip and wide-band flag that this
            // call leaves in the learner state. A negative result is -1 when the callback stops
            // the run or -1024 when the log can't be written.
            const int32_t pair = decode_blip(smp, log_fd, binary_log != 0, line, s.MstrPCPM.Filter, true, callback);
            if (pair < 0) {
                outcome = pair;
                have_outcome = true;
                break;
            }
            // With adjust 0 a result of 1 means only that a change would apply. It is noted as
            // 0x2000 and sampling goes on in the same pass.
            if (FilterAdjuster(uint32_t(pair), adjust, &s.MstrPCPM.Filter) != 1)
                continue;
            if ((flags & 0x4000) == 0)
                flags |= 0x2000;
            if (adjust == 0)
                continue;
            // Cleared before the finish is tried, so a failed finish isn't repeated after the
            // loop.
            running = false;
            if (finish_raw(line) != 0) {
                status = 7;
                break;
            }
            if (--attempts <= 0) {
                // Replaces the 0x2000 mark rather than adding to it: the thresholds finally used
                // are the original ones.
                flags = 0x4000;
                attempts = 1;
            }
            again = true;
            break;
        }
        priority_normal();
        if (!again || status != 0)
            break;
    }
    if (running) {
        const int r = finish_raw(line);
        // A failed finish takes precedence over a report already received: the status is then
        // nonzero, so the report isn't classified and the caller's result stays unwritten.
        if (status == 0 && r != 0)
            status = r;
    }
    if (status == 0 && have_outcome) {
        if (outcome == kFinalReport) {
            status = flags;
            status |= classify_raw(value, 0, second, result, name);
        } else if (outcome >= 0) {
            // The only such outcome is a failed fetch, 12, which gives 12 * 256 + 7 = 3079.
            status = (outcome & 0xFF) * 256 + 7;
        } else {
            // Gives 1 for a callback stop and 1024 for a failed log write.
            status = -outcome;
        }
    }
    // Done whatever the run's status, including after a failed install. The added bit makes the
    // low byte nonzero, so the check below then also puts back the thresholds.
    if (restore_driver_table(line, table_number) != 0)
        status |= 0x10;
    // After a run with a zero low byte and adjusting still on, the changed thresholds stay in the
    // master table for later installs or saves.
    if (adjust == 0 || (status & 0xFF) != 0)
        restore_mstr_filters(snap);
    return status;
}

// Runs the detector in mode 2 and waits for its own verdict instead of decoding samples. Once
// START is accepted, FINISH is sent on every path, even when a wait fails, so the detector isn't
// left running.
int board_run(LINE_STRUCT *line, int table_number, int *code, int *index, int *type)
{
    *code = *index = *type = 0;
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = TOVK_VERB_START;
    pa.specifier = SIGDET_MODE_CALL_PROGRESS_DETECT;
    pa.timeout = 0xFFFFFFFFu;
    pa.no_hangup = 1;
    pa.incoming_flag = 2;
    // Widens each 32-bit value to pointer size, so that the variadic call receives an argument of
    // the pointer type.
    auto val = [](uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); };
    if (!(TovkIntFormSendCmd(line, &pa, int(SIGDET_TAG_CP_DETECTION_TYPE), int(TOVK_TYPE_BYTE), 0, val(0),
                             int(SIGDET_TAG_CP_DETECT_ORIG_ANSWER), int(TOVK_TYPE_BYTE), 0, val(0),
                             int(SIGDET_TAG_PCPM_MODE), int(TOVK_TYPE_SHORT), 0, val(2), int(SIGDET_TAG_PCPM_TABLE_NUM),
                             int(TOVK_TYPE_BYTE), 0, val(uint32_t(table_number) & 0xFF), 0) &
          TOVK_SEND_SENT) ||
        pa.res.status != ZQ_STATUS_OK)
        return kBoardRunFailed;
    // One buffer serves every wait, so the values of an event must be copied out before the next
    // wait overwrites it.
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    auto wait = [&](uint32_t event, args_packet *w) {
        std::memset(w, 0, sizeof(*w));
        w->facility = TOVK_FAC_SIG_DET;
        w->verb = TOVK_VERB_EVENT;
        w->specifier = event;
        w->timeout = 0xFFFFFFFFu;
        w->no_hangup = 1;
        w->pkt_buf = buf;
        w->pkt_len = sizeof(buf);
        return TovkIntWaitCmd(line, w) == 1;
    };
    int status = 0;
    args_packet w;
    if (!wait(SIGDET_EV_CP_DETECTION_STARTED, &w)) {
        status = kBoardRunFailed;
    } else {
        bool got = false;
        // Events whose first tagged value isn't the detection value are passed over, at most 64 of
        // them, which stops a stream of unrelated events from holding the loop forever.
        for (int tries = 0; tries < kMaxForeignEvents && !got; ++tries) {
            if (!wait(SIGDET_EV_SIGNAL_DETECTION, &w)) {
                status = kBoardRunFailed;
                break;
            }
            if (TovkIntGetTaggedValues(&w) != 1 || w.tag_id != SIGDET_TAG_CP_VALUE)
                continue;
            got = true;
            *code = w.tag_data_len > 0 && w.tag_data_ptr != nullptr ? w.tag_data_ptr[0] : 0;
            // The second tagged value is optional and its tag isn't checked; without it the index
            // keeps its 0.
            if (TovkIntGetTaggedValues(&w) == 1 && w.tag_data_len > 0 && w.tag_data_ptr != nullptr)
                *index = w.tag_data_ptr[0];
        }
        if (!got && status == 0)
            status = kBoardRunFailed;
    }
    args_packet f;
    std::memset(&f, 0, sizeof(f));
    f.facility = TOVK_FAC_SIG_DET;
    f.verb = TOVK_VERB_FINISH;
    f.specifier = SIGDET_MODE_CALL_PROGRESS_DETECT;
    f.timeout = 0xFFFFFFFFu;
    f.no_hangup = 1;
    f.incoming_flag = 2;
    // A failed finish turns even a received verdict into a failed run, though code and index stay
    // filled.
    if (!(TovkIntSendSimpleCmd(line, &f) & TOVK_SEND_SENT) || f.res.status != ZQ_STATUS_OK ||
        !wait(SIGDET_EV_CP_DETECTION_FINISHED, &w))
        status = kBoardRunFailed;
    return status;
}

// result must not be null, which prepare() has already checked for board_test_run. name may be
// null on every path.
void classify_board(unsigned v, unsigned i, unsigned t, int *result, char *name)
{
    *result = int(v);
    if (v != 9 && v != 10 && v >= 1 && v <= 255) {
        if (i != 255 && (t == 3 || t == 5 || t == 16)) {
            put_tone_name(name, int(i));
        } else if (i == 255) {
            put_name(name, "Internal Error. Contact Technical Support", 0);
        } else {
            *result = int(t);
            if (name != nullptr)
                std::snprintf(name, kNameBuffer, "No tone detected [%d]", int(t));
        }
    } else if (v == 9) {
        if (t == 6)
            put_name(name, "(TOO MUCH CONTINUOUS TONE)", 0);
        else if (t == 11)
            put_name(name, "(NO TONE PRESENT)", 0);
        else
            put_name(name, "(TONE NOT INDENTIFIED [%u])", t);
    } else if (v == 10) {
        put_name(name, "(CALL ANSWERED [%u])", t);
    } else {
        put_name(name, "(TONE NOT INDENTIFIED [%u])", t);
    }
}

int board_test_run(int table_number, LINE_STRUCT *line, int keep, int *result, char *name)
{
    Snapshot snap;
    if (int r = prepare(table_number, line, result, &snap); r != 0)
        return r;
    int status;
    // There is a single pass: FilterAdjuster plays no part here, as no samples reach the host.
    if (int r = ZV_InstallNewPCPMtable(line, table_number); r != 0) {
        status = map_install(r);
    } else {
        int code = 0, index = 0, type = 0;
        status = board_run(line, table_number, &code, &index, &type);
        if (status == 0)
            classify_board(unsigned(code), unsigned(index), unsigned(type), result, name);
    }
    if (restore_driver_table(line, table_number) != 0)
        status |= 0x10;
    if (keep == 0 || (status & 0xFF) != 0)
        restore_mstr_filters(snap);
    return status;
}

int lib_run(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust, ZV_LibToneCallback cb,
            int *result, char *name)
{
    Learner &L = state().learn;
    // decode_blip picks its callback from these learner fields. They are saved and put back around
    // the run so that another user of the learner state finds its own routine again.
    const int usage = L.LibUsage;
    const ZV_LibToneCallback routine = L.NewUserRoutine;
    L.LibUsage = 1;
    L.NewUserRoutine = cb;
    // The plain callback is null, so a null library routine simply means that no callback is made.
    const int r = raw_run(table_number, line, log_fd, binary_log, adjust, nullptr, result, name);
    L.LibUsage = usage;
    L.NewUserRoutine = routine;
    return r;
}

// The default tone list of a table file written from a board's table.
struct DefaultTone {
    const char *name;
    int16_t on, off;
    uint16_t type;
};
// Entry i describes row i of the board's table, so the order must follow the rows; a double ring
// takes two of them.
const DefaultTone kDefaultTones[15] = {
    {"Fast busy A", 16, 16, 0},       {"Fast busy B", 16, 16, 0},      {"Busy", 31, 31, 0},
    {"Ring", 125, 250, 1},            {"Double ring", 31, 16, 3},      {"Double ring", 31, 234, 3},
    {"Busy, long off", 31, 39, 0},    {"Ring, short", 63, 187, 1},     {"Intercept 913", 4, 0, 0},
    {"Intercept 985hz", 4, 0, 0},     {"Intercept 1370hz", 4, 0, 0},   {"Intercept 1428hz", 4, 0, 0},
    {"Intercept 1776hz", 4, 0, 0},    {"Fax 1100hz", 20, 0, 0},        {"Fax 2100hz", 62, 0, 0},
};

}  // namespace

void init_adjuster() { std::memset(&state().adjust, 0, sizeof(state().adjust)); }

// Lowers the detection thresholds that kept a tone with energy from being
// recognised, judged by the detector's reason codes; 1 when a threshold
// was (or, with apply 0, would be) changed.
int FilterAdjuster(uint32_t packed, int apply, PcpmFilter2_s *bank)
{
    ToneTableState &s = state();
    Adjuster &a = s.adjust;
    // packed must come from the same sample as this stored blip, since the frequencies are taken
    // from one and the reason code from the other.
    const uint16_t blip = s.learn.Blip;
    // Silence ends the current sound but leaves the reason counts, which therefore add up over
    // several sounds of a pass.
    if ((s.learn.WideBand & 1) == 0) {
        a.last_freq = 0;
        a.changes = 0;
        a.wideband_run = 0;
        a.dropouts = 0;
        return 0;
    }
    // The first slot's frequency is in the low half and the second's in the high half: 480 and 620
    // Hz arrive as 0x026C01E0, and the lower one, 480, is tracked.
    const uint32_t f1 = packed & 0xFFFF, f2 = packed >> 16;
    const bool two = f2 != 0;
    const uint32_t beep = two ? std::min(f1, f2) : f1;
    // The first frequency of a sound already counts as one change. A sample without a frequency
    // clears the memory, so the same tone coming back counts again.
    if (beep != 0 && beep != a.last_freq) {
        ++a.changes;
        a.last_freq = beep;
    } else if (beep == 0) {
        a.last_freq = 0;
    }
    ++a.wideband_run;
    // The first three wide-band samples, 45 ms, aren't counted, so the onset of a sound doesn't
    // weigh on the reasons.
    if (a.wideband_run >= 4) {
        if (two) {
            // For example, blip 0xB021 names slots 1 and 2 with reason 3, which counts towards
            // Ftwist.
            switch ((blip >> 12) & 0x7) {
            case 1:
            case 2: ++a.Fmin1; break;
            case 3: ++a.Ftwist; break;
            case 4: ++a.Fin_out; break;
            case 5: ++a.Fin_in; break;
            default: break;
            }
        } else {
            // For example, blip 0x0A05 names slot 5 with reason 2, which counts towards FSin_out.
            switch ((blip >> 8) & 0x7) {
            case 1: ++a.Fmin1; break;
            case 2: ++a.FSin_out; break;
            case 3: ++a.FSin_in; break;
            default: break;
            }
        }
    }
    const bool both = (blip & 0x8800) == 0x8800;
    // A verdict needs an eleventh wide-band sample in a row, 165 ms of sound, unless the blip
    // carries both the one- and two-slot marks, which is judged at once.
    if (!(a.wideband_run > 10 || both))
        return 0;
    const PcpmFilter2_s before = *bank;
    auto halve = [](uint16_t &v, uint16_t floor) { v = std::max<uint16_t>(uint16_t(v / 2), floor); };
    bool applies = false;
    // Notes that a rule applies even when apply is 0, which is how a dry run learns of a change
    // without making it. Rules are independent, so one call may change several thresholds.
    auto rule = [&](bool cond, auto change) {
        if (!cond)
            return;
        applies = true;
        if (apply != 0)
            change();
    };
    if (two) {
        rule(a.Fmin1 >= 3 && bank->MinEnergy > 2, [&] { halve(bank->MinEnergy, 2); });
        rule(a.Ftwist > 2, [&] { halve(bank->Twist, 2); });
        rule(a.Fin_out > 2, [&] { halve(bank->InToOut, 2); });
        rule(a.Fin_in > 2, [&] { halve(bank->InToIn, 1000); });
        // The one rule that raises a value, capped at 30000. It runs after the halving above: with
        // both in force 4000 goes to 2000 and then to 3300.
        rule(both, [&] { bank->InToIn = uint16_t(std::min(30000.0, bank->InToIn * 1.65)); });
    } else {
        rule(a.Fmin1 >= 3 && bank->MinEnergy > 2, [&] { halve(bank->MinEnergy, 2); });
        rule(a.FSin_out > 2, [&] { halve(bank->InToOut, 2); });
        rule(a.FSin_in > 2, [&] { halve(bank->InToIn, 1000); });
    }
    // The fallback for a frequency that keeps changing while no reason stands out: three
    // thresholds drop to about 79 percent, 1000 to 794, and InToIn is left alone.
    if (!applies && a.changes > 1) {
        applies = true;
        if (apply != 0) {
            auto scale = [](uint16_t &v) { v = std::max<uint16_t>(uint16_t(v * 0.7944), 2); };
            scale(bank->MinEnergy);
            scale(bank->Twist);
            scale(bank->InToOut);
        }
    }
    if (apply == 0)
        return applies ? 1 : 0;
    // A rule can apply to a threshold already at its floor. Reporting no change then spares the
    // caller a new pass with an identical table.
    if (std::memcmp(&before, bank, sizeof(before)) == 0)
        return 0;
    // Evidence gathered under the old thresholds must not count against the new ones.
    init_adjuster();
    return 1;
}

}  // namespace pyrn::pcpm

using namespace pyrn::pcpm;

extern "C" {

PYRN_API int ZV_TestRunPCPMtable(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust,
                                 ZV_ToneCallback callback, int *result_code, char *name)
{
    // The lock is held for the whole run, callbacks included. Being recursive, it lets the run and
    // its callback enter other public operations on this thread, while other threads wait until
    // the run ends.
    Guard g(lock());
    return raw_run(table_number, line, log_fd, binary_log, adjust, callback, result_code, name);
}

PYRN_API int ZV_TestRunLibTable(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust,
                                ZV_LibToneCallback callback, int *result_code, char *name)
{
    Guard g(lock());
    return lib_run(table_number, line, log_fd, binary_log, adjust, callback, result_code, name);
}

PYRN_API int ZV_TestRunLibTableEx(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust,
                                  ZV_LibToneCallback callback, int *result_code, char *name)
{
    Guard g(lock());
    return lib_run(table_number, line, log_fd, binary_log, adjust, callback, result_code, name);
}

PYRN_API int ZV_TestRunPCPMtableEx(int table_number, LINE_STRUCT *line, int, int, int keep, int, int *result_code,
                                   char *name)
{
    Guard g(lock());
    return board_test_run(table_number, line, keep, result_code, name);
}

PYRN_API int ZV_RunBoardBasedPCPM(LINE_STRUCT *line, int table_number, int *code, int *index, int *type, int)
{
    // Uses whatever table the slot already holds: nothing is installed, saved or restored here.
    Guard g(lock());
    // Locals let the caller pass null for any output. board_run zeroes them first, so they are
    // defined even when the start fails.
    int c, i, t;
    const int r = board_run(line, table_number, &c, &i, &t);
    if (code != nullptr)
        *code = c;
    if (index != nullptr)
        *index = i;
    if (type != nullptr)
        *type = t;
    return r;
}

PYRN_API int ZV_LoadPCPMtableFileToLibTable(const char *path, void *, int (*)(const char *, ...))
{
    return ZV_LoadPCPMtable(path);
}

PYRN_API void ZV_ReportLibTableUsage(int *tones, int *rows_used, int *rows_free)
{
    ZV_ReportTableUsage(tones, rows_used, rows_free);
}

PYRN_API int ZV_SaveLibTableToFile(const char *path, int table_number)
{
    Guard g(lock());
    ToneTableState &s = state();
    // The table number is replaced only for the duration of the save and put back whether or not
    // it succeeds.
    const uint8_t before = s.TableData.TableNumber;
    s.TableData.TableNumber = uint8_t(table_number);
    const int r = ZV_SavePCPMtable(path);
    s.TableData.TableNumber = before;
    return r;
}

PYRN_API int ZV_SaveDefaultToneTable(int table_number, LINE_STRUCT *line, const char *path)
{
    Guard g(lock());
    PcpmBoardTable b;
    if (int r = get_driver_table(line, &b, table_number); r != 0)
        return r;
    PcpmFileImage img;
    std::memset(&img, 0, sizeof(img));
    // Limits the count to the rows the image can hold.
    img.ToneCount = std::min<int>(b.Table.TableSize, kMaxTones);
    img.TableNumber = b.TableNumber;
    img.Table = b.Table;
    // All 15 entries are filled whatever the board's table size; later ones stay zero from the
    // memset.
    for (int i = 0; i < 15; ++i) {
        PcpmToneInfo &info = img.ToneInfo[i];
        copy_name(info.Name, kDefaultTones[i].name);
        info.OnTime = kDefaultTones[i].on;
        info.OffTime = kDefaultTones[i].off;
        info.Type = kDefaultTones[i].type;
        // These two flags come from the board's own row, while name, times and type come from the
        // default list.
        info.Terminating = (b.Table.Tones[i].Type & PCPM_TYPE_TERMINATING) != 0 ? 1 : 0;
        info.CadenceOnly = (b.Table.Tones[i].Type & PCPM_TYPE_CADENCE_ONLY) != 0 ? 1 : 0;
    }
    return RwSaveToneTable(path, &img);
}

PYRN_API int ZV_CheckDriverVersion(void) { return 0; }

PYRN_API void ZV_RetrievePCPMfilter(PcpmFilter2_s *destination)
{
    // The lock keeps the copy consistent while another thread may be adjusting the filter in a
    // test run.
    Guard g(lock());
    if (destination != nullptr)
        *destination = state().MstrPCPM.Filter;
}

}  // extern "C"
