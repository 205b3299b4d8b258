// Tone learning: a tone present on a live line is sampled in the signal
// detector's automatic raw mode. First a comb of twelve filters sweeps the
// band in steps of 5 (or 10) Hz and the frequencies the detector names
// while the tone sounds go into a histogram; its peaks are the tone's one
// or two frequencies. Then, with those two filters installed, the lengths
// of the sound and silence segments go into on- and off-time histograms,
// whose peaks give the cadence, each with a tolerance window.
#include <algorithm>
#include <cmath>

#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// Learns one tone from a live line and fills a ZumeEntry with its frequencies, cadence windows and
// type. Both exported functions take the module lock and hand over to learn(), which saves the
// driver's table, runs the frequency sweep, installs the two frequencies found, runs the cadence
// scan, analyzes the histograms and restores the table. The steps depend on that order, since they
// pass results through the shared Learner and the working table WorkPCPM. Errors travel as nonzero
// status numbers, and learn() adds flag bits for scans that were not completed.
constexpr int kInstallFailed = 512;
constexpr int kRawFailed = 768;
constexpr int kOutOfMemory = 3;
constexpr int kStopped = 1;
// Samples read at one comb position, or in one round of the cadence scan,
// at most (60 s of line signal): a line that never brings the sound or the
// segment ends asked for fails as a failed sample fetch would.
constexpr int kMaxSamples = 4000;

// The only row installed while learning: a cadence-only row on a
// nominal frequency, so that the detector runs without a real tone.
constexpr PcpmTone2_s kLearningRow = {PCPM_TYPE_CADENCE_ONLY, {{100, 0, 260, 280}, {0, 0, 200, 220}}, 0, 0};

// Overwrites the four thresholds of the working table. learn() keeps the earlier values and puts
// them back at the end.
void learning_thresholds(PcpmParam2_s &t)
{
    t.Filter.MinEnergy = 1;
    t.Filter.Twist = 4096;
    t.Filter.InToOut = 512;
    t.Filter.InToIn = 768;
}

// d ms in 16 ms units, rounded.
int units(double d, double bias = 8.0)
{
    // With the default bias this is d / 16 + 1 with the fraction cut off: 100 ms gives 7, and so
    // does 96 ms. The bias of 8.0005 used by analyze_tone lifts values a hair below a multiple of
    // 16 over the edge.
    const int u = int(0.5 + (d + bias) / 16);
    return u < 0 ? 0 : u;
}

// Hands the driver a copy of WorkPCPM, so changes to the working table take effect on the line
// only after this call. Every driver error is reported as 512.
int install_work(LINE_STRUCT *line)
{
    ToneTableState &s = state();
    PcpmBoardTable b;
    b.TableNumber = uint8_t(s.learn.table_number);
    b.Pad = 0;
    b.Table = s.WorkPCPM;
    return install_pcpm(line, &b) == 0 ? 0 : kInstallFailed;
}

// A cursor over the automatic mode's batches.
struct AutoSamples {
    // Has no initial value: the owner must set batch.count to 0 before the first take(), so that
    // the cursor starts out used up and fetches.
    RawAutoBatch batch;
    uint64_t next = 0;
    bool used_up() const { return next >= batch.count; }
    // 0, or 768 for a failed or empty batch.
    int take(LINE_STRUCT *line, RawSample *s)
    {
        if (used_up()) {
            // An empty batch counts as a failure, because entry 0 would otherwise be read without
            // having been filled.
            if (get_raw_auto_samples(line, &batch) != 0 || batch.count == 0)
                return kRawFailed;
            // Keeps the index below 16 whatever count the driver reports.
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

int wide_scan(LINE_STRUCT *line, int log_fd, ZV_ToneCallback callback)
{
    ToneTableState &s = state();
    Learner &L = s.learn;
    // The sweep moves the comb across one filter spacing. In the low band the starts run from 300
    // up to, but not including, 420: 24 positions in steps of 5 Hz, 12 in steps of 10. The high
    // band covers 80 Hz from 800 in 16 or 8 positions.
    const int start0 = L.high_band ? 800 : 300, limit = L.high_band ? 880 : 420, spacing = L.high_band ? 80 : 120;
    bool started = false;
    int status = 0;
    AutoSamples cur;
    cur.batch.count = 0;
    priority_critical();
    for (double start = start0; start < limit && status == 0; start += L.step) {
        PcpmFilter2_s &f = s.WorkPCPM.Filter;
        for (int i = 0; i < kFilters; ++i) {
            // The cap takes effect near the end of the sweep: with twelve filters and start 380,
            // the last would be at 380 + 11 * 120 = 1700 and is set to 1699.
            f.Freq[i] = uint16_t(std::min(start + spacing * i, 1699.0));
            f.Coeff[i] = CalcCos(f.Freq[i]);
        }
        s.WorkPCPM.Tones[0] = kLearningRow;
        // Clears the remaining rows so that no tone of the table copied into WorkPCPM is matched
        // during the sweep.
        std::memset(&s.WorkPCPM.Tones[1], 0, sizeof(PcpmTone2_s) * (kMaxTones - 1));
        if ((status = install_work(line)) != 0)
            break;
        // Raw mode is started once, after the first comb is installed; later combs are installed
        // while it runs.
        if (!started) {
            if ((status = start_pre_raw_auto(line, L.table_number)) != 0)
                break;
            started = true;
        }
        int stable = 0, taken = 0;
        bool before_wide = false;
        uint32_t before_pair = 0;
        // A position ends only when the batch is used up as well. Otherwise samples left over from
        // this comb would be decoded against the frequencies of the next one.
        while (status == 0 && !(stable >= 10 && cur.used_up())) {
            if (++taken > kMaxSamples) {
                status = kRawFailed;
                break;
            }
            RawSample smp;
            if ((status = cur.take(line, &smp)) != 0)
                break;
            // A negative result is a status with its sign turned, not a frequency pair.
            const int32_t pair = decode_blip(smp, log_fd, L.binary_log, line, f, true, callback);
            if (pair < 0) {
                status = -pair;
                break;
            }
            const bool wide = (smp.wideband & 1) != 0;
            if (L.level == 1 && wide && before_wide) {
                // The first four stable samples at a position are passed over, the next six go
                // into the histogram, and the rest only count up. What is entered is the pair of
                // the sample before, now known to be followed by another wideband sample. The
                // count is not reset when the sound breaks off.
                if (stable >= 4 && stable <= 9)
                    detected(&L.freq, before_pair);
                ++stable;
            }
            cadence();
            before_wide = wide;
            before_pair = uint32_t(pair);
        }
    }
    priority_normal();
    // Errors above leave by break, not return, so that the priority is lowered and raw mode is
    // finished. The result of finish_raw counts only if nothing failed earlier.
    if (started) {
        const int r = finish_raw(line);
        if (status == 0)
            status = r;
    }
    return status;
}

// Reads the frequency histogram, with a second pair of limits if the first yields no peak, and
// stores 0 for each frequency not found. It runs twice: before the cadence scan, which needs the
// filters, and again in analyze_tone.
void set_freqs(ZumeEntry *z)
{
    Learner &L = state().learn;
    double peaks[3] = {}, widths[3] = {};
    int n = sample_peaks(L.freq, 0.24, 0.046, peaks, widths, true, L.verify);
    if (n == 0)
        n = sample_peaks(L.freq, 0.4, 0.08, peaks, widths, true, L.verify);
    z->Tone1.Seg[0].Freq1 = n >= 1 ? uint16_t(peaks[0]) : 0;
    z->Tone1.Seg[0].Freq2 = n >= 2 ? uint16_t(peaks[1]) : 0;
}

// A segment's window: nominal time t plus and minus its tolerance.
void window(PcpmSegment2_s &g, int t, double width)
{
    if (t == 0) {
        g.MinOn = 0;
        g.MaxOn = 0;
        return;
    }
    // With t 30 and a tolerance of 4 the window is 26 to 34. If the tolerance exceeds t, the
    // absolute value keeps the lower bound from wrapping in the unsigned field: t 2 and tolerance
    // 5 store 3.
    const int tol = calcu(t, width);
    g.MaxOn = uint16_t(t + tol);
    g.MinOn = uint16_t(std::abs(t - tol));
}

// Reads samples in rounds until enough segment ends are counted. It writes *status only on
// failure, so the caller must pass in 0.
int cadence_scan(LINE_STRUCT *line, int log_fd, ZV_ToneCallback callback, int *status)
{
    ToneTableState &s = state();
    Learner &L = s.learn;
    AutoSamples cur;
    cur.batch.count = 0;
    bool first = true;
    priority_critical();
    for (;;) {
        if (L.LibUsage == 0)
            L.ends = 0;
        // Outside library use each round counts 10 ends from zero. In library use the count is not
        // reset and the goal is two ends per cycle: 3 cycles need 6.
        const int goal = L.LibUsage == 0 ? 10 : 2 * L.MinimumCycles;
        int r = 0, taken = 0;
        while (L.ends < goal) {
            if (++taken > kMaxSamples) {
                r = kRawFailed;
                break;
            }
            RawSample smp;
            if ((r = cur.take(line, &smp)) != 0)
                break;
            const int32_t pair = decode_blip(smp, log_fd, L.binary_log, line, s.WorkPCPM.Filter, true, callback);
            if (pair < 0) {
                r = -pair;
                break;
            }
            cadence();
        }
        // A stop in a later round still leaves at least one complete round of data, so the scan
        // counts as done; a stop in the first round does not.
        if (r == 0 || (r == kStopped && !first)) {
            s.CadScanDone = true;
            L.WideBand = uint16_t(L.WideBand ^ 1);
        }
        first = false;
        if (r != 0) {
            *status = r;
            break;
        }
        // A verify count of 2 gives three rounds and leaves the counter at -1, which is why
        // learn() sets it again before the analysis.
        if (L.verify-- <= 0)
            break;
    }
    priority_normal();
    return *status;
}

}  // namespace

// Turns the histograms into nominal times and windows. It gives the number of segments whose lower
// bound lies under the table's SoundSpike or SoundDropout, and learn() reports any such segment as
// status 4.
int analyze_tone(ZumeEntry *z)
{
    ToneTableState &s = state();
    Learner &L = s.learn;
    const PcpmParam2_s &w = s.WorkPCPM;
    int below = 0;
    set_freqs(z);
    z->Terminating = 0;
    double p[3] = {}, wd[3] = {};
    const int offs = sample_peaks(L.off, 0.4, 0.04, p, wd, false, L.verify);
    z->OffTime1 = int16_t(offs >= 1 ? units(p[0], 8.0005) : 0);
    window(z->Tone1.Seg[1], z->OffTime1, wd[0]);
    if (z->OffTime1 != 0 && z->Tone1.Seg[1].MinOn < w.SoundDropout)
        ++below;
    // Exactly two silence lengths make a paired tone, which is why the off times are analyzed
    // before the on times.
    const bool pair = offs == 2;
    if (pair) {
        z->Tone1.Type |= PCPM_TYPE_PAIRED;
        z->OffTime2 = int16_t(units(p[1], 8.0005));
        window(z->Tone2.Seg[1], z->OffTime2, wd[1]);
        if (z->OffTime2 != 0 && z->Tone2.Seg[1].MinOn < w.SoundDropout)
            ++below;
    } else {
        z->OffTime2 = 0;
        z->Tone2.Seg[1].MinOn = z->Tone2.Seg[1].MaxOn = 0;
    }
    double q[3] = {}, qw[3] = {};
    const int ons = sample_peaks(L.on, 0.4, 0.04, q, qw, false, L.verify);
    z->OnTime1 = int16_t(ons >= 1 ? units(q[0]) : 0);
    window(z->Tone1.Seg[0], z->OnTime1, qw[0]);
    if (z->OnTime1 != 0 && z->Tone1.Seg[0].MinOn < w.SoundSpike)
        ++below;
    if (pair) {
        // Both halves of a pair share the one on time; only their silences differ.
        z->OnTime2 = z->OnTime1;
        z->Tone2.Seg[0].MinOn = z->Tone1.Seg[0].MinOn;
        z->Tone2.Seg[0].MaxOn = z->Tone1.Seg[0].MaxOn;
        if (z->Tone2.Seg[0].MinOn < w.SoundSpike)
            ++below;
    } else {
        z->OnTime2 = 0;
        z->Tone2.Seg[0].MinOn = z->Tone2.Seg[0].MaxOn = 0;
    }
    // Without any frequency the entry can be recognized by its cadence alone and is marked so.
    const bool freqs = z->Tone1.Seg[0].Freq1 != 0 || z->Tone1.Seg[0].Freq2 != 0;
    if (freqs) {
        z->CadenceOnly = 0;
        AdjustCadence(z, 0);
    } else {
        z->CadenceOnly = 1;
    }
    z->Kind = uint16_t(z->Kind | (freqs ? 2 : 1));
    return below;
}

namespace {

int learn(ZumeEntry *z, int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int verify_count,
          int high_band, int wide_step, ZV_ToneCallback callback)
{
    ToneTableState &s = state();
    Learner &L = s.learn;
    if (s.ToneCount == 0)
        DefaultAllVariables();
    InitZumeEntry(z);
    L.verify = verify_count;
    L.table_number = table_number;
    L.binary_log = binary_log != 0;
    L.step = wide_step != 0 ? 10 : 5;
    L.high_band = high_band != 0;
    L.ends = 0;
    L.pending_ms = 0;
    // Its destructor runs on every return below, so the histograms are freed even if only some of
    // them could be made.
    struct Held {
        Learner &L;
        ~Held()
        {
            histogram_free(&L.freq);
            histogram_free(&L.on);
            histogram_free(&L.off);
            state().WorkTonesHeld = false;
        }
    } held{L};
    if (!histogram_make(&L.freq, L.step, L.high_band ? 780 : 280, 1720) || !histogram_make(&L.on, 15, 30, 10000) ||
        !histogram_make(&L.off, 15, 30, 10000))
        return kOutOfMemory;
    s.WorkTonesHeld = true;
    const int saved = save_driver_table(line, table_number);
    // Low bytes 0 and 189 let the learning go on. Other values return here, before anything has
    // been installed.
    if ((saved & 0xFF) != 0 && (saved & 0xFF) != 189)
        return (saved & 0xFF) | 2;
    // The working table starts from the valid master table, else from a saved table that is not
    // empty, else from the defaults. Library use skips the saved table.
    if (s.MPCPMvalid != 0)
        s.WorkPCPM = s.MstrPCPM;
    else if (s.PCPMtabSaved != 0 && __SavePCPM.TableSize != 0)
        s.WorkPCPM = __SavePCPM;
    else
        InitUninitPCPM(&s.WorkPCPM);
    if (L.LibUsage != 0 && s.MPCPMvalid == 0)
        InitUninitPCPM(&s.WorkPCPM);
    const PcpmFilter2_s thresholds = s.WorkPCPM.Filter;
    // SoundSpike is in 16 ms units: 3 becomes 48 ms.
    L.spike_ms = s.WorkPCPM.SoundSpike * 16;
    s.TableData.TableNumber = uint8_t(table_number);
    // Matches the single learning row that wide_scan puts into row 0.
    s.WorkPCPM.TableSize = 1;
    s.WorkPCPM.PcpmOptimize = 0;
    learning_thresholds(s.WorkPCPM);
    L.level = 0;
    L.samples = 0;
    L.past = false;
    L.pending_ms = 0;
    L.ends = 0;
    z->Kind = 0;

    int status = wide_scan(line, log_fd, callback);
    if (status == 0) {
        set_freqs(z);
        s.FreqScanDone = true;
        PcpmFilter2_s &f = s.WorkPCPM.Filter;
        const PcpmFilter2_s &bank = s.PCPMtabSaved != 0 ? __SavePCPM.Filter : s.InternalFreqs;
        std::memcpy(f.Freq, bank.Freq, sizeof(f.Freq));
        // Filters 0 and 1 get their coefficients from the learned frequencies just below; the
        // others keep this fixed value.
        for (int16_t &c : f.Coeff)
            c = int16_t(-32768);
        f.Freq[0] = z->Tone1.Seg[0].Freq1;
        f.Freq[1] = z->Tone1.Seg[0].Freq2;
        f.Coeff[0] = CalcCos(f.Freq[0]);
        f.Coeff[1] = CalcCos(f.Freq[1]);
        learning_thresholds(s.WorkPCPM);
        if (install_work(line) != 0)
            status = 514;
        else if (start_pre_raw_auto(line, table_number) != 0)
            status = 770;
        if (status == 0) {
            cadence_scan(line, log_fd, callback, &status);
            const int r = finish_raw(line);
            if (status == 0)
                status = r;
        }
    } else if (status == kInstallFailed || status == kRawFailed || status == 1024) {
        // Turns 512 into 514 and 768 into 770, the same codes the start of the cadence scan uses.
        // A failed sample fetch within that scan stays 768.
        status += 2;
    }
    // A stop by the user still yields an entry if a cadence round was completed; the status then
    // stays 1 unless the analysis changes it to 4.
    if (status == 0 || (status == kStopped && s.CadScanDone)) {
        L.verify = verify_count;
        if (analyze_tone(z) != 0)
            status = 4;
    }
    s.WorkPCPM.Filter.MinEnergy = thresholds.MinEnergy;
    s.WorkPCPM.Filter.Twist = thresholds.Twist;
    s.WorkPCPM.Filter.InToOut = thresholds.InToOut;
    s.WorkPCPM.Filter.InToIn = thresholds.InToIn;
    // The driver's table is put back whatever the status, but a failure to do so is reported only
    // if there was no earlier error.
    if (restore_driver_table(line, table_number) != 0 && status == 0)
        status = 0x10;
    // The flags are added to the status: a stop during the sweep, with neither scan done, gives
    // 0x3001.
    if (!s.FreqScanDone)
        status |= 0x1000;
    if (!s.CadScanDone)
        status |= 0x2000;
    // The second half of a paired tone sounds on the same frequencies, so they are copied once the
    // first half is final.
    if ((z->Tone1.Type & PCPM_TYPE_PAIRED) != 0) {
        z->Tone2.Seg[0].Freq1 = z->Tone1.Seg[0].Freq1;
        z->Tone2.Seg[0].Freq2 = z->Tone1.Seg[0].Freq2;
    }
    return status;
}

}  // namespace

}  // namespace pyrn::pcpm

using namespace pyrn::pcpm;

extern "C" {

// Holds the lock for the whole learning run. The two unnamed arguments are accepted and ignored.
PYRN_API int ZV_ProgramZumeEntry(ZumeEntry *entry, int table_number, LINE_STRUCT *line, int log_fd, int binary_log,
                                 int verify_count, int high_band, int wide_step, int, int, ZV_ToneCallback callback)
{
    Guard g(lock());
    if (entry == nullptr || line == nullptr)
        return kOutOfMemory;
    return learn(entry, table_number, line, log_fd, binary_log, verify_count, high_band, wide_step, callback);
}

PYRN_API int ZV_ProgramPCPMtableEntry(PcpmLibEntry *entry, int table_number, LINE_STRUCT *line, int log_fd,
                                      int binary_log, int cycle_count, int high_band, int wide_step, int, int,
                                      ZV_LibToneCallback callback)
{
    Guard g(lock());
    if (entry == nullptr || line == nullptr)
        return kOutOfMemory;
    Learner &L = state().learn;
    // The library settings live in the shared Learner, so the previous ones are kept here and put
    // back after learn(); otherwise a later ZV_ProgramZumeEntry would run with them.
    const int usage = L.LibUsage, cycles = L.MinimumCycles;
    const ZV_LibToneCallback routine = L.NewUserRoutine;
    L.LibUsage = 1;
    L.NewUserRoutine = callback;
    L.MinimumCycles = cycle_count;
    ZumeEntry z;
    const int status = learn(&z, table_number, line, log_fd, binary_log, 0, high_band, wide_step, nullptr);
    L.LibUsage = usage;
    L.NewUserRoutine = routine;
    L.MinimumCycles = cycles;
    // The result is copied whatever the status, so after a failure the caller's entry holds
    // whatever was learned up to then.
    ZumeEntry &e = entry->Entry;
    e.Tone1 = z.Tone1;
    e.Tone2 = z.Tone2;
    e.OnTime1 = z.OnTime1;
    e.OffTime1 = z.OffTime1;
    e.OnTime2 = z.OnTime2;
    e.OffTime2 = z.OffTime2;
    e.Terminating = z.Terminating;
    e.CadenceOnly = z.CadenceOnly;
    e.ContinuousOn = z.ContinuousOn;
    e.Kind = z.Kind;
    std::memcpy(e.Name, z.Name, sizeof(e.Name));
    return status;
}

}  // extern "C"
