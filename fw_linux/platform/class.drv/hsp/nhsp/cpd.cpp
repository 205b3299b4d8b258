/*
 * Turns a channel's sound into tone matches, tone and gap lengths and a voice score, and sends the
 * findings through the registered event callback. qzxCPDdetectCP alternates two halves: front_end
 * leaves the spectrum and the bandTone flag in QzxCPD, and temporal reads them on the next call to
 * cut segments, compare cadences and score voice. Mode 1 is the full analysis; the other modes
 * pass a reduced set of results, wrapped in event 43. The data callback should be registered
 * before detection starts, since without it the spectrum is computed from zeros.
 */
#include "cpd.h"

#include <cstdlib>
#include <cstring>

#include "dsplib/dsplib.h"
#include "fwutil.h"

namespace nhsp {

namespace {

// Falling magnitude limits, one per 3 dB step: index k stands for -3k in level_of. The final 0
// catches every non-negative magnitude.
const int16_t AdBm[16] = {1965, 1415, 1019, 729, 525, 374, 255, 187, 131, 95, 65, 45, 32, 23, 16, 0};

// Keeps the low 16 bits, so a sum too large for its int16_t field wraps in a defined way.
inline int16_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v))); }
inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
// 0.15 × v > d, exactly as the double product compares for integers.
inline bool within15(int32_t v, int32_t d) { return 0.15 * v > d; }

void event(QzxCPD *c, int code, int words = 0, const uint16_t *data = nullptr)
{
    if (c->eventCb)
        c->eventCb(c->eventContext, code, words, words ? data : nullptr);
}

// A template or cadence result: its own event in full analysis, wrapped in
// event 43 in the other modes for the results that pass there.
void report(QzxCPD *c, int mode, int code)
{
    // Outside mode 1 a result travels as the single data word of event 43. Codes 32 and 51 are
    // renumbered to 41 and 75, and codes not listed, such as 33 and 36, are dropped.
    if (mode == 1) {
        event(c, code);
        return;
    }
    uint16_t w;
    switch (code) {
    case 34: case 38: case 39: case 73: case 74: w = uint16_t(code); break;
    case 32: w = 41; break;
    case 51: w = 75; break;
    default: return;
    }
    event(c, 43, 1, &w);
}

// back = 0 is the newest entry. Adding 32 keeps the index positive before the mask: with ringIndex
// 1 and back 3, 30 & 15 gives slot 14. The segmenter pushes tones and gaps in turn, so entries two
// apart are of the same kind.
int16_t &ring_at(QzxCPD *c, int back) { return c->ring[(c->ringIndex - back + 32) & 15]; }

void ring_push(QzxCPD *c, int16_t v)
{
    c->ringIndex = int16_t((c->ringIndex + 1) & 15);
    c->ring[c->ringIndex] = v;
}

void templates_init(QzxCPD *c)
{
    // A tolerance of 0 switches a slot off, because the match in front_end needs the tolerance to
    // be strictly greater than the distance.
    for (int i = 0; i < 16; i++)
        c->tones[i] = CpdToneTemplate{0, 0, 0, 1000, 3000, 0};
    c->tones[15].code = 73;
    c->tones[8] = {1100, 0, 30, 10, 15, 38};
    c->tones[9] = {1650, 0, 30, 1, 15, 46};
    c->tones[10] = {1650, 1850, 30, 1, 15, 46};
    c->tones[11] = {2100, 0, 30, 15, 15, 39};
    c->tones[12] = {1776, 0, 30, 12, 35, 40};
    memset(c->cadences, 0, sizeof c->cadences);
    // Durations run from the newest backwards. Slots 8 and 9 describe one double-burst cycle seen
    // from either burst: the tone just ended follows a gap of 20 ticks in the first and of 200 in
    // the second.
    c->cadences[8] = {{41, 20, 40, 200}, 1, 33};
    c->cadences[9] = {{41, 200, 40, 20}, 1, 33};
    c->cadences[10] = {{75, 220, 0, 0}, 1, 33};
    c->cadences[11] = {{0, 0, 0, 0}, 1000, 74};
}

// Bins are 62.5 Hz apart, and the stronger neighbour pulls the estimate 10, 20 or 30 Hz towards
// itself. For k = 16, peak 400, left 50 and right 150, the base is 1000 and 150 lies between a
// quarter and a half of the peak, so the result is 1020. k must be at least 1.
int32_t frequency_of(const int16_t *spec, int k)
{
    int32_t f = k * 62 + (k >> 1);
    int32_t peak = spec[k], left = spec[k - 1], right = k + 1 < 64 ? spec[k + 1] : 0;
    int32_t side = right > left ? right : left;
    int32_t step = side < peak / 4 ? 10 : side < peak / 2 ? 20 : 30;
    return right > left ? f + step : f - step;
}

// Takes the first limit not above mag: 600 passes 1415, 1019 and 729, stops at 525 (k = 4) and
// gives -12.
int16_t level_of(int32_t mag)
{
    if (mag > 1964)
        return 0;
    for (int k = 1; k < 16; k++)
        if (AdBm[k] <= mag)
            return int16_t(-3 * k);
    return -45;
}

void max3_report(QzxCPD *c, const int32_t f[3], const int32_t m[3])
{
    // Two bubble passes are enough for three entries. Magnitudes move with their frequencies, so
    // each pair in the event still belongs together, in ascending frequency.
    int32_t fr[3] = {f[0], f[1], f[2]}, mg[3] = {m[0], m[1], m[2]};
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 2; i++)
            if (fr[i] > fr[i + 1]) {
                int32_t t = fr[i];
                fr[i] = fr[i + 1];
                fr[i + 1] = t;
                t = mg[i];
                mg[i] = mg[i + 1];
                mg[i + 1] = t;
            }
    uint16_t w[6];
    for (int i = 0; i < 3; i++) {
        w[2 * i] = uint16_t(fr[i]);
        w[2 * i + 1] = uint16_t(level_of(mg[i]));
    }
    event(c, 59, 6, w);
}

// Counts the frequency report counter; true when a report is due.
bool report_due(QzxCPD *c)
{
    // The value before the increment is compared, so an interval of 100 makes every 101st call
    // due. front_end calls this on both its quiet and its loud path, which keeps the reports
    // evenly spaced whatever the signal does.
    int16_t before = c->reportCounter;
    c->reportCounter = wrap16(int32_t(before) + 1);
    if (before >= c->reportInterval) {
        c->reportCounter = 0;
        return true;
    }
    return false;
}

void sit_count(QzxCPD *c, int32_t f)
{
    if (iabs(f - 950) <= 64)
        c->sit950++;
    else if (iabs(f - 1400) <= 64)
        c->sit1400++;
}

void sit_classify(QzxCPD *c)
{
    // Grades each count as 0 (up to 20), 1 (21 to 30) or 2 (above 30). Counts of 35 at 950 and 25
    // at 1400 grade 2 and 1 and send 68. If either grade is 0 nothing is sent and the counts go on
    // growing.
    auto band = [](int v) { return v > 30 ? 2 : v >= 21 ? 1 : 0; };
    int a = band(c->sit950), b = band(c->sit1400);
    int code = a == 2 && b == 2 ? 70 : a == 2 && b == 1 ? 68 : a == 1 && b == 2 ? 69 : a == 1 && b == 1 ? 40 : 0;
    if (!code)
        return;
    event(c, code);
    c->sit950 = c->sit1400 = 0;
}

void front_end(QzxCPD *c, int32_t power, int32_t quietTimeout, int mode)
{
    // The threshold follows falling power down to twice its value, but not below the configured
    // minimum: at 1000, a power of 300 brings it to 600.
    if ((c->energyThreshold >> 1) > power) {
        c->energyThreshold = wrap16(2 * int64_t(power));
        if (c->energyThreshold < c->minEnergyThreshold)
            c->energyThreshold = c->minEnergyThreshold;
    }
    if (c->energyThreshold > power) {
        // A quiet frame must leave no old spectrum or tone flag behind, because the temporal half
        // reads both on the next call.
        memset(c->spectrum, 0, sizeof c->spectrum);
        c->bandEnergy = 0;
        c->bandTone = 0;
        if (mode == 2) {
            c->quiet++;
            // A timeout of 0 turns this report off. Otherwise it repeats for as long as the quiet
            // lasts, since the count restarts after each event.
            if (quietTimeout != 0 && c->quiet > quietTimeout) {
                uint16_t w = 42;
                event(c, 43, 1, &w);
                c->quiet = 0;
            }
        }
        if (mode == 1 && c->frequencyReports && report_due(c)) {
            uint16_t w[6] = {};
            event(c, 59, 6, w);
        }
        return;
    }
    c->quiet = 0;
    int16_t x[128] = {};
    if (c->dataCb)
        c->dataCb(c->dataContext, x, 128);
    int16_t re[64], im[64];
    dsp::fft128(x, re, im);
    dsp::abs16(re, re, 64);
    dsp::abs16(im, im, 64);
    for (int k = 0; k < 64; k++) {
        // Approximates the magnitude without a square root, as about 0.94 of the larger part plus
        // 0.47 of the smaller. Parts 400 and 300 give 1100 * 30719 >> 16 = 515, where the exact
        // value is 500.
        int32_t hi = re[k] > im[k] ? re[k] : im[k], lo = re[k] > im[k] ? im[k] : re[k];
        c->spectrum[k] = wrap16(((2 * hi + lo) * 30719) >> 16);
    }
    const int16_t *s = c->spectrum;
    int32_t band = 0;
    // Bins 5 to 10 cover about 312 to 625 Hz. bandTone says that this band dominates a reference
    // range higher up, and it is the segmenter's sole input from the spectrum.
    for (int k = 5; k <= 10; k++)
        band += s[k];
    c->bandEnergy = band;
    if (mode == 0) {
        int32_t sum = 0;
        for (int k = 16; k <= 39; k++)
            sum += s[k];
        c->bandTone = band > wrap16(2 * sum) ? 1 : 0;
    } else {
        // The added 30 keeps very weak spectra from counting as tone when the reference bins are
        // close to zero.
        c->bandTone = band > wrap16(4 * (int32_t(s[12]) + s[13] + s[14]) + 30) ? 1 : 0;
    }
    // The three strongest peaks among bins 4 to 63, each taking its
    // neighbours out of the search (inside bins 0 to 63).
    int16_t copy[64];
    // Peaks are cleared in a copy because frequency_of still needs the real neighbours in the
    // spectrum.
    memcpy(copy, s, sizeof copy);
    int k3[3];
    int32_t m3[3];
    for (int p = 0; p < 3; p++) {
        int best = 4;
        for (int k = 5; k < 64; k++)
            if (copy[k] >= copy[best])
                best = k;
        k3[p] = best;
        m3[p] = copy[best];
        for (int k = best - 1; k <= best + 1; k++)
            if (k >= 0 && k < 64)
                copy[k] = 0;
    }
    int32_t f3[3] = {frequency_of(s, k3[0]), frequency_of(s, k3[1]), frequency_of(s, k3[2])};
    if (mode == 1 && c->frequencyReports && report_due(c))
        max3_report(c, f3, m3);
    int32_t low, high;
    // A first peak above 2.5 times the second counts as a single tone, and high = 0 then fits
    // templates whose second frequency is 0. If instead the third peak exceeds 0.45 of the first,
    // the sound is neither one tone nor two, and every run of hits starts again. Peaks 1000, 700
    // and 500 end that way, as 10000 > 9000.
    if (2 * m3[0] > 5 * m3[1]) {
        low = f3[0];
        high = 0;
        if (mode == 1)
            sit_count(c, low);
    } else if (20 * m3[2] > 9 * m3[0]) {
        memset(c->toneHits, 0, sizeof c->toneHits);
        return;
    } else {
        low = f3[0] < f3[1] ? f3[0] : f3[1];
        high = f3[0] < f3[1] ? f3[1] : f3[0];
    }
    for (int t = 0; t < 16; t++) {
        const CpdToneTemplate &tp = c->tones[t];
        int32_t d1 = iabs(low - tp.low), d2 = iabs(high - tp.high);
        // Both frequencies must fit, so the worse of the two deviations decides.
        int32_t dist = d1 > d2 ? d1 : d2;
        if (tp.tolerance > dist && m3[0] > tp.minLevel)
            c->toneHits[t]++;
        else
            c->toneHits[t] = 0;
        // Hits must come in consecutive loud frames. Clearing the count makes a lasting tone
        // report again after another full run of hits, and hits must be at least 1, since a count
        // of 0 would satisfy 0.
        if (c->toneHits[t] >= tp.hits) {
            c->toneHits[t] = 0;
            if (tp.code == 40 && mode == 1) {
                sit_classify(c);
                continue;
            }
            report(c, mode, tp.code);
            if (mode == 1 && t == 13)
                event(c, 22);
            if (mode == 1 && t == 14)
                event(c, 23);
        }
    }
}

void segmenter(QzxCPD *c, int mode)
{
    // State 1 is a gap and state 2 a tone, and a change needs ten ticks in a row. A shorter burst
    // is folded into the running segment: after a gap of 200, three tone ticks and one quiet tick
    // give 201 + 3 = 204. The ten confirming ticks stay in the new segment's counter, so both
    // lengths are measured from the real edge.
    if (c->segState == 1) {
        if (!c->bandTone) {
            c->low++;
            if (c->high) {
                c->low = wrap16(int32_t(c->low) + c->high);
                c->high = 0;
            }
            if (c->low > c->workLongSilence)
                c->longSilenceFlag = 1;
        } else if (++c->high > 9) {
            c->segState = 2;
            c->marker = 2;
            ring_push(c, c->low);
            if (mode == 1 && c->segmentReports) {
                uint16_t w[2] = {0, uint16_t(c->low)};
                event(c, 57, 2, w);
            }
            c->low = 0;
        }
        return;
    }
    if (c->bandTone) {
        c->high++;
        if (c->low) {
            c->high = wrap16(int32_t(c->high) + c->low);
            c->low = 0;
        }
        // The flag is acted on in long_segments, which also restarts the count, so an unbroken
        // tone reports once per limit.
        if (c->high > (mode == 1 ? c->longToneLimit : 600))
            c->longToneFlag = 1;
    } else if (++c->low > 9) {
        c->segState = 1;
        c->completed++;
        c->marker = 1;
        ring_push(c, c->high);
        if (mode == 1 && c->segmentReports) {
            uint16_t w[2] = {1, uint16_t(c->high)};
            event(c, 57, 2, w);
        }
        c->high = 0;
    }
}

void long_segments(QzxCPD *c, int mode)
{
    if (c->longToneFlag) {
        c->longToneFlag = 0;
        c->high = 0;
        report(c, mode, 32);
    }
    if (mode != 1)
        return;
    if (c->longSilenceFlag) {
        c->longSilenceFlag = 0;
        c->low = 0;
        // Before any tone has completed, long silence is an event of its own. After one it becomes
        // answer evidence, which voice_detector turns into event 30.
        if ((c->wordB == 1 || c->wordB == 2) && c->wordA == 0)
            event(c, 52);
        else if (c->completed == 0)
            event(c, 31);
        else
            c->answerFlags[0] = 1;
    }
    // Must run before cadence_report clears the marker. Entry 0 is the tone just ended and entry 2
    // the tone before it; a change of more than 20 percent is answer evidence.
    if (c->marker == 1) {
        int32_t tone = ring_at(c, 0);
        if (c->completed > 2 && iabs(tone - ring_at(c, 2)) > 0.2 * tone)
            c->answerFlags[1] = 1;
        // Learns the caller's own rhythm. The silence before the first tone is left out by
        // starting at the second, and at the fourth tone the limit becomes three times the longest
        // gap, so gaps of 200 give 600 ticks.
        if (c->completed >= 2 && c->completed <= 4) {
            if (ring_at(c, 1) > c->longestGap)
                c->longestGap = ring_at(c, 1);
            if (c->completed == 4)
                c->workLongSilence = wrap16(3 * int32_t(c->longestGap));
        }
    }
}

void cadence_report(QzxCPD *c, int mode)
{
    c->marker = 0;
    const bool dataOnly = mode == 1 && c->cadenceOnly;
    if (!dataOnly)
        for (int t = 0; t < 12; t++) {
            const CpdCadenceTemplate &tp = c->cadences[t];
            // Two durations are compared unless the older pair is set. A zero duration among those
            // compared can't match, because within15 is strict, so an all-zero template is
            // inactive.
            int n = tp.d[2] || tp.d[3] ? 4 : 2;
            bool all = true;
            for (int i = 0; i < n && all; i++)
                all = within15(tp.d[i], iabs(tp.d[i] - ring_at(c, i)));
            if (!all)
                continue;
            c->cadenceMatched = 1;
            if (++c->cadenceMatches[t] >= tp.repeat) {
                // Holding the count one below the limit makes every later match report at once:
                // with repeat 3, the third match reports and so does the fourth.
                c->cadenceMatches[t] = int16_t(tp.repeat - 1);
                report(c, mode, tp.code);
            }
        }
    // kind selects the period to try, two segments or four. When the two-segment test yields
    // nothing, the same call falls through to the four-segment test, which sets kind back to 2 if
    // it fails as well.
    if (c->kind == 2) {
        int32_t t = ring_at(c, 0), g = ring_at(c, 1);
        bool regular = iabs(t - ring_at(c, 2)) <= int32_t(0.15 * t) && iabs(g - ring_at(c, 3)) <= int32_t(0.15 * g);
        if (regular && !c->cadenceMatched) {
            if (dataOnly) {
                uint16_t w[4] = {uint16_t(t), uint16_t(g), 0, 0};
                event(c, 58, 4, w);
                c->twoSeen = 1;
                return;
            }
            c->twoSeen = 1;
            // With both limits at 29, tone and gap of 50 give 34, and 25 with 25 give 51. A tone
            // of 25 with a gap of 60 gives nothing, as the longer part exceeds the reorder limit.
            if (t > 90)
                report(c, mode, 33);
            else if (t > c->busyLimit && g > c->busyLimit)
                report(c, mode, 34);
            else if (t > 22 && g > 22 && (t > g ? t : g) <= c->reorderLimit)
                report(c, mode, 51);
            return;
        }
        c->kind = 4;
        // A steady pattern seen earlier and now broken is answer evidence.
        if (c->twoSeen && !regular)
            c->answerFlags[2] = 1;
    }
    // Four segments a period.
    int32_t d[4];
    bool regular = true;
    for (int i = 0; i < 4; i++) {
        d[i] = ring_at(c, i);
        // The strict test also rejects slots that are still zero, so a four-segment period needs
        // eight recorded segments.
        if (!(iabs(d[i] - ring_at(c, i + 4)) < 0.15 * d[i]))
            regular = false;
    }
    if (!regular || c->cadenceMatched) {
        c->kind = 2;
        if (c->fourSeen && !regular)
            c->answerFlags[2] = 1;
        return;
    }
    c->fourSeen = 1;
    if (dataOnly) {
        uint16_t w[4] = {uint16_t(d[0]), uint16_t(d[1]), uint16_t(d[2]), uint16_t(d[3])};
        event(c, 58, 4, w);
        return;
    }
    for (int32_t v : d)
        if (v > 90)
            return;
    // Catches an uneven rhythm that the two-segment test refuses: tones of 46 and 54 differ by 8,
    // more than the 6 allowed there. Every sixth such report adds code 36.
    for (int32_t v : d)
        if (v < 46 || v > 54)
            return;
    report(c, mode, 34);
    if (++c->busyCount > 5) {
        report(c, mode, 36);
        c->busyCount = 0;
    }
}

void ringback_only(QzxCPD *c)
{
    c->marker = 0;
    // Runs when a gap has just ended, so the newest entry is a gap. Gaps of 200 and 20 around
    // tones of 40 and 41 pass: 200 > 100, and the tones differ by 1, less than 6.
    int32_t g0 = ring_at(c, 0), t0 = ring_at(c, 1), g1 = ring_at(c, 2), t1 = ring_at(c, 3);
    bool ratio = g0 > 5 * g1 || g1 > 5 * g0;
    if (ratio && iabs(t0 - t1) < 0.15 * t0 && !c->cadenceMatched && (g0 > 90 || g1 > 90))
        event(c, 33);
}

constexpr int16_t kVoiceFramesMax = 100;  // the longest run with a duration score

// Each of the four scores is 1 on a plateau and falls to about 0 outside it. This one rates the
// length in ticks: 5 frames give 0.5, 10 to 39 give 1, and 100 give 0.
double score_m(int n)
{
    if (n <= 10)
        return 0.1 * n;
    if (n <= 39)
        return 1;
    if (n <= 100)
        return 1.66 - 0.0166 * n;
    return 0;
}
double score_o(double r)
{
    return r <= 0.25 ? 4 * r : r <= 2 ? 1 : r <= 4 ? 2 - 0.5 * r : 0;
}
double score_t(double r)
{
    return r <= 0.2 ? 4 * r : r <= 1.8 ? 1 : r <= 3 ? 2.5 - 0.833 * r : 0;
}
double score_v(double r)
{
    return r >= 0 && r <= 0.18 ? 1 : r >= 0 && r < 0.4 ? 1.82 - 4.55 * r : 0;
}
// A ratio with a zero divisor counts as above every limit.
double ratio(double a, double b) { return b == 0 ? 1e30 : a / b; }

void voice_detector(QzxCPD *c, int32_t power)
{
    // A burst of power is collected in state 1 and judged one call after it ends, in state 2,
    // which then returns to waiting.
    switch (c->voiceState) {
    case 0:
        if (power > 200) {
            memset(c->voiceSums, 0, sizeof c->voiceSums);
            c->voiceFrames = 0;
            c->voiceMax = 0;
            c->voiceState = 1;
        }
        break;
    case 1:
        if (power <= 199) {
            c->voiceState = 2;
            break;
        }
        // A run of more than 100 frames scores no duration and is never
        // voice: past that nothing more is added, so the sums and the count
        // stay in range however long the signal lasts.
        if (c->voiceFrames <= kVoiceFramesMax) {
            int32_t tick = 0;
            for (int b = 4; b <= 39; b++) {
                c->voiceSums[b] += c->spectrum[b];
                tick += c->spectrum[b];
            }
            c->voiceFrames++;
            if (wrap16(tick) > c->voiceMax)
                c->voiceMax = wrap16(tick);
        }
        break;
    default: {
        c->voiceState = 0;
        const int32_t *acc = c->voiceSums;
        int64_t total = 0, low = 0, high = 0;
        for (int b = 4; b <= 39; b++)
            total += acc[b];
        int n = c->voiceFrames;
        // Bursts too weak or too short to judge are dropped.
        if (total <= 2999 || n <= 4)
            break;
        for (int b = 4; b <= 10; b++)
            low += acc[b];
        for (int b = 11; b <= 39; b++)
            high += acc[b];
        int p = 4;
        for (int b = 5; b <= 10; b++)
            if (acc[b] > acc[p])
                p = b;
        int32_t left = p > 4 ? acc[p - 1] : 0, right = acc[p + 1];
        int64_t peak = acc[p] + ((left > right ? left : right) >> 2);
        // Moves the centre inwards at the edges so that all three bins removed lie within 4 to 10
        // and were part of low.
        int q = p == 4 ? 5 : p == 10 ? 9 : p;
        int64_t rest = low - acc[q] - acc[q - 1] - acc[q + 1];
        double r1 = ratio(double(low), double(high + 1));
        double r2 = ratio(double(peak), double(rest));
        // Compares the loudest frame with the rest, so a click scores low: 20 equal frames give
        // 1/19 and full marks, 5 give 0.25 and about 0.68.
        double r3 = ratio(double(c->voiceMax), double(total - c->voiceMax));
        // The three middle scores add up to at most 3, so the product peaks near 0.999 and the
        // default threshold of 0.95 needs almost full marks in all of them.
        double score = score_v(r3) * (score_m(n) + score_o(r1) + score_t(r2)) * 0.333;
        if (score >= c->voiceThreshold) {
            c->voiceHoldOff = 50;
            event(c, 37);
        }
        break;
    }
    }
    // Recent voice holds event 30 back until temporal has counted the hold-off down.
    if (c->voiceHoldOff == 0 && (c->answerFlags[0] || c->answerFlags[1] || c->answerFlags[2]))
        event(c, 30);
}

void temporal(QzxCPD *c, int32_t power, int mode)
{
    // Answer flags and the match flag live for one call: the steps below set them and
    // voice_detector, which therefore comes last, consumes them.
    c->answerFlags[0] = c->answerFlags[1] = c->answerFlags[2] = 0;
    c->cadenceMatched = 0;
    if (c->voiceHoldOff)
        c->voiceHoldOff--;
    segmenter(c, mode);
    if (!(mode == 1 && c->cadenceOnly))
        long_segments(c, mode);
    if (c->marker == 1)
        cadence_report(c, mode);
    else if (mode == 1 && c->marker == 2)
        ringback_only(c);
    if (mode == 1)
        voice_detector(c, power);
}

} // namespace

QzxCPD *qzxCPDnew()
{
    void *b = getMemoryBlock(sizeof(QzxCPD));
    if (!b)
        return nullptr;
    QzxCPD *c = static_cast<QzxCPD *>(b);
    // qzxCPDinit leaves the callbacks, wordA, wordB and the minimum threshold alone, so their
    // first values come from this clearing.
    memset(c, 0, sizeof *c);
    qzxCPDinit(c, 1);
    return c;
}

// With full equal to 1 the settings and templates return to their defaults; other values reset
// just the running state and keep the callbacks.
void qzxCPDinit(QzxCPD *c, int full)
{
    if (full == 1) {
        c->segmentReports = c->cadenceOnly = c->frequencyReports = 0;
        c->longToneLimit = 650;
        c->longSilenceLimit = 700;
        c->busyLimit = c->reorderLimit = 29;
        c->reportInterval = 100;
        c->voiceThreshold = 0.95f;
        templates_init(c);
    }
    memset(c->spectrum, 0, sizeof c->spectrum);
    c->twoSeen = c->fourSeen = 0;
    // The working limit is copied here alone, so a new longSilenceLimit takes effect at the next
    // init.
    c->workLongSilence = c->longSilenceLimit;
    c->longestGap = 0;
    c->phase = 0;
    // Cleared on every init, so a threshold set through type 11 has to be set again afterwards.
    c->energyThreshold = 0;
    c->segState = 1;
    c->low = c->high = 0;
    c->longSilenceFlag = c->longToneFlag = 0;
    memset(c->ring, 0, sizeof c->ring);
    c->ringIndex = 0;
    c->completed = 0;
    c->marker = 0;
    c->bandTone = 0;
    c->bandEnergy = 0;
    c->busyCount = 0;
    c->kind = 2;
    memset(c->voiceSums, 0, sizeof c->voiceSums);
    c->voiceFrames = c->voiceState = c->voiceHoldOff = 0;
    memset(c->answerFlags, 0, sizeof c->answerFlags);
    c->cadenceMatched = 0;
    memset(c->toneHits, 0, sizeof c->toneHits);
    memset(c->cadenceMatches, 0, sizeof c->cadenceMatches);
    c->reportCounter = 0;
    c->sit950 = c->sit1400 = 0;
    c->quiet = 0;
    c->voiceMax = 0;
}

void qzxCPDregDataCb(QzxCPD *c, void *context, CpdDataCb fn)
{
    c->dataContext = context;
    c->dataCb = fn;
}

void qzxCPDregEventCb(QzxCPD *c, void *context, CpdEventCb fn)
{
    c->eventContext = context;
    c->eventCb = fn;
}

int qzxCPDsetConfig(QzxCPD *c, unsigned type, const void *value)
{
    if (!value)
        return 1;
    if (type <= 11) {
        int16_t v = *static_cast<const int16_t *>(value);
        // The position in this table is the configuration type, so its order is part of the
        // interface.
        int16_t *field[12] = {&c->segmentReports, &c->cadenceOnly, &c->reportInterval, &c->frequencyReports,
                              &c->wordA, &c->wordB, &c->longToneLimit, &c->longSilenceLimit,
                              &c->busyLimit, &c->reorderLimit, &c->minEnergyThreshold, &c->energyThreshold};
        *field[type] = v;
        return 0;
    }
    const CpdTemplateArg *a = static_cast<const CpdTemplateArg *>(value);
    // Types 12 and 13 read value as a CpdTemplateArg and use just the member that fits the type. A
    // bad index ends in the failure return of 1.
    if (type == 12 && a->index >= 0 && a->index < 16) {
        c->tones[a->index] = a->tone;
        return 0;
    }
    if (type == 13 && a->index >= 0 && a->index < 12) {
        c->cadences[a->index] = a->cadence;
        return 0;
    }
    return 1;
}

int qzxCPDgetConfig(QzxCPD *, unsigned, void *) { return 1; }

void qzxCPDdetectCP(QzxCPD *c, int32_t power, int32_t quietTimeout, int mode, const void *)
{
    if (c->phase == 0) {
        front_end(c, power, quietTimeout, mode);
        c->phase = 1;
    } else {
        temporal(c, power, mode);
        c->phase = 0;
    }
}

} // namespace nhsp
