// The PCPM tone table: the built-in default table, the host table's checks
// and its conversion into the board table, the report of the board table
// in host form, the scaling between host time and board time, and the
// detector parameters for the DSP. The board holds one table, number 1.
#include <cstring>
#include <initializer_list>

#include "callprog.h"

namespace {

// A segment lists its two frequencies, then its shortest and longest duration. Both frequencies 0
// mean silence; a single tone has 0 first and its frequency second.
constexpr PcpmToneRow row(uint16_t type, PcpmSegmentRow s1, PcpmSegmentRow s2, uint8_t id)
{
    return PcpmToneRow{type, {s1, s2}, id, 0};
}

} // namespace

extern "C" {

// The default table in board form: dial tone, busy, reorder, ringback
// cadences (440 + 480 Hz, 2 s on 4 s off, and a short variant), the SIT
// tones (913, 985, 1370, 1428, 1776 Hz) and the fax tones CNG (1100 Hz) and
// CED (2100 Hz) as continuous tones; at 67 samples per second.
const PcpmTable DefaultPcpmTable = {
    512,                 // TableVersion
    2667, 333, 3, 0,     // MaxStartSilence, MaxStartSound, MinSpeech, PcpmDelay
    0, 2, 4, 2,          // StartSegment, spare, MaxRings, MinCycles
    7, 7, 1, 1, 2, 11,   // SoundSpike, SoundDropout, PvcSpike, PvcDropout, TermSpike, TermDropout
    3, 6,                // AnswerSpike, AnswerDropout
    2, 5, 5, 3, 70,      // FrequencyLock, MaxFrequencyShifts, MaxFrequencyDrops, MaxUnmatchedSegments, FrequencyCover
    1, 1, 1, 1, 0,       // PcpmOptimize, IgnoreFrequencyDeviation, EnableRingbackTracking, EnablePvc, EnableAnswerAnalysis
    200, 166, 34, 125,   // MaxAnswerAnalysis, MaxAnswerVoice, MaxAnswerSilence, MaxInitialAnswerSilence
    32,                  // WbEnergy
    0x0D, 15,            // table flags, tone count
    {350, 440, 480, 620, 0, 1100, 2100, 913, 985, 1370, 1428, 1776},
    {31538, 30831, 30467, 28959, -32768, 21281, -2570, 24698, 23442, 15560, 14231, 5735},
    2, 4125, 8171, 16304, // MinEnergy, Twist, InToOut, InToIn
    {
        row(0x0004, {350, 440, 14, 20}, {0, 0, 14, 20}, 7),
        row(0x0000, {480, 620, 15, 19}, {0, 0, 15, 19}, 7),
        row(0x0000, {480, 620, 29, 37}, {0, 0, 29, 37}, 7),
        row(0x0001, {440, 480, 121, 147}, {0, 0, 240, 293}, 8),
        row(0x0003, {350, 440, 29, 37}, {0, 0, 15, 19}, 8),
        row(0x0103, {350, 440, 29, 37}, {0, 0, 217, 283}, 8),
        row(0x0000, {350, 440, 29, 37}, {0, 0, 28, 55}, 7),
        row(0x0001, {440, 480, 60, 75}, {0, 0, 180, 220}, 8),
        row(0x0008, {0, 913, 4, 65535}, {0, 0, 0, 0}, 11),
        row(0x0008, {0, 985, 4, 65535}, {0, 0, 0, 0}, 11),
        row(0x0008, {0, 1370, 4, 65535}, {0, 0, 0, 0}, 11),
        row(0x0008, {0, 1428, 4, 65535}, {0, 0, 0, 0}, 11),
        row(0x0008, {0, 1776, 4, 65535}, {0, 0, 0, 0}, 11),
        row(0x0008, {0, 1100, 21, 65535}, {0, 0, 0, 0}, 15),
        row(0x0008, {0, 2100, 66, 65535}, {0, 0, 0, 0}, 15),
        row(0, {0, 0, 0, 0}, {0, 0, 0, 0}, 0),
    },
    PCPM_BOARD_TABLE_SIZE,
};

} // extern "C"

namespace {

// The board's one table, a copy of the default until a build succeeds.
PcpmTable PcpmTableArray[1] = {DefaultPcpmTable};

// Host time to board time and back; MaxOn above 61437 means "no limit".
uint32_t to_board(uint32_t x) { return (16u * x + 8u) / 15u; }
// The rounding constants 8 and 7 make the way back exact as long as nothing saturates: 100 becomes
// 1608 / 15 = 107, and 107 becomes 1612 / 16 = 100.
uint32_t to_host(uint32_t x) { return (15u * x + 7u) / 16u; }
uint16_t sat16(uint32_t x) { return x > 0xFFFFu ? 0xFFFFu : uint16_t(x); }
// Byte fields saturate from host value 240 on: 240 would be 256, is kept as 255 and comes back as
// 239.
uint8_t sat8(uint32_t x) { return x > 0xFFu ? 0xFFu : uint8_t(x); }

// Converts the durations of a host table in place, with f giving the direction. Counts such as
// MaxRings and MinCycles, and the frequencies, stay as they are. Every row is converted, also
// those beyond TableSize. A duration field added to the table must be added to one of the lists
// here.
template <typename F> void scale(PcpmParam2_s *h, F f)
{
    uint16_t *w[] = {&h->MaxStartSilence, &h->MaxStartSound, &h->MinSpeech, &h->PcpmDelay,
                     &h->MaxAnswerAnalysis, &h->MaxAnswerVoice, &h->MaxAnswerSilence,
                     &h->MaxInitialAnswerSilence};
    for (uint16_t *v : w)
        *v = sat16(f(*v));
    uint8_t *b[] = {&h->SoundSpike, &h->SoundDropout, &h->PvcSpike, &h->PvcDropout, &h->TermSpike,
                    &h->TermDropout, &h->AnswerSpike, &h->AnswerDropout};
    for (uint8_t *v : b)
        *v = sat8(f(*v));
    for (PcpmToneRow &r : h->Tones)
        for (PcpmSegmentRow &s : r.seg) {
            s.minOn = sat16(f(s.minOn));
            // The mark for "no limit" must survive both directions, so it is tested before
            // scaling; 0xFFFF stays 0xFFFF.
            s.maxOn = s.maxOn > 61437 ? 0xFFFF : sat16(f(s.maxOn));
        }
}

// Both ends belong to the band. 0 is outside it, so callers test for an unused frequency first.
bool in_band(uint16_t hz) { return hz >= 300 && hz <= 3700; }

// Every failed check ends in return value 3; the code and the place are told only through e, which
// may be null. An index or sub-index of -1 means that it does not apply.
int fail(PcpmTableError *e, int code, int index = -1, int sub = -1)
{
    if (e)
        *e = PcpmTableError{uint16_t(code), int16_t(index), int16_t(sub)};
    return 3;
}

// Must not be asked about frequency 0: an unused filter slot holds 0 and would match.
bool is_filter(const PcpmParam2_s *h, uint16_t hz)
{
    for (uint16_t f : h->Frequencies)
        if (f == hz)
            return true;
    return false;
}

// The checks of one tone row: 0, or the failure's code with its sub-index.
int check_row(const PcpmParam2_s *h, int i, int *sub)
{
    const PcpmToneRow &r = h->Tones[i];
    const uint16_t t = r.type;
    *sub = -1;
    // Only bits 0 to 3, 7 and 8 may be set in a type.
    if (t & 0xFE70)
        return 72;
    if ((t & PCPM_TONE_WILDCARD) && h->PcpmOptimize == 1)
        return 70;
    if ((t & PCPM_TONE_PAIR_SECOND) && !(t & PCPM_TONE_PAIR_FIRST))
        return 73;
    if ((t & PCPM_TONE_CADENCE) && (t & PCPM_TONE_TERMINATING))
        return 74;
    // A continuous tone may also be terminating, but carries no other bit.
    if ((t & PCPM_TONE_CONTINUOUS) && (t & ~(PCPM_TONE_TERMINATING | PCPM_TONE_CONTINUOUS)))
        return 76;
    const bool wildcard = t & PCPM_TONE_WILDCARD, terminating = t & PCPM_TONE_TERMINATING,
               continuous = t & PCPM_TONE_CONTINUOUS;
    for (int s = 0; s < 2; s++) {
        // From here on the sub-index names the segment, 0 or 1, in which a failure was found.
        const PcpmSegmentRow &g = r.seg[s];
        *sub = s;
        if (g.freq1 && !in_band(g.freq1) && !(wildcard && g.freq1 == PCPM_ANY_FREQUENCY))
            return 77;
        // Silence is tested by both frequencies together, because freq1 alone is also 0 for a
        // single tone such as {0, 1100}.
        if (g.freq1 == 0 && g.freq2 == 0) {
            // The second segment of a continuous tone may be left all zero, so its silence has no
            // duration limits to meet.
            if (!continuous) {
                // The shortest silence must exceed the dropout limit, and for a terminating tone
                // TermDropout as well; equal is already refused.
                if (g.minOn <= h->SoundDropout || (terminating && g.minOn <= h->TermDropout))
                    return 81;
                // The longest silence must stay below the start silence limit, unless that is 0.
                if (h->MaxStartSilence && g.maxOn >= h->MaxStartSilence)
                    return 85;
            }
        } else {
            if (g.freq2 && !in_band(g.freq2) && !(wildcard && g.freq2 == PCPM_ANY_FREQUENCY))
                return 78;
            // A wildcard row may name frequencies without a filter of their own; in other rows
            // each nonzero frequency needs its entry in Frequencies.
            if (!wildcard)
                for (uint16_t f : {g.freq1, g.freq2})
                    if (f != 0 && f != PCPM_ANY_FREQUENCY && !is_filter(h, f))
                        return 79;
            // Silence was handled above, so equal values here are the same nonzero frequency given
            // twice. A single tone leaves the other at 0.
            if (g.freq1 == g.freq2)
                return 80;
            if (continuous) {
                // Only the shortest duration is held against the limit, because a continuous tone
                // may have 65535 as its longest: the 2100 Hz row passes with 66 against 333.
                if (h->MaxStartSound && g.minOn >= h->MaxStartSound)
                    return 86;
            } else {
                // The counterpart for sound, against the spike limits: with SoundSpike 7 the
                // shortest duration must be at least 8.
                if (g.minOn <= h->SoundSpike || (terminating && g.minOn <= h->TermSpike))
                    return 81;
                if (h->MaxStartSound && g.maxOn >= h->MaxStartSound)
                    return 86;
            }
        }
        // Equal bounds are allowed and ask for one exact duration.
        if (g.maxOn < g.minOn)
            return 82;
    }
    *sub = -1;
    // With the same frequencies in both segments there would be no change between them to measure.
    if (r.seg[0].freq1 == r.seg[1].freq1 && r.seg[0].freq2 == r.seg[1].freq2)
        return 96;
    if ((t & PCPM_TONE_PAIR_FIRST) && !(t & PCPM_TONE_PAIR_SECOND)) {
        const uint16_t pair = PCPM_TONE_PAIR_FIRST | PCPM_TONE_PAIR_SECOND;
        // The first row of a pair needs a following row with both pair bits. The size is tested
        // first, so that the row behind the last one is never read.
        if (i + 1 >= h->TableSize || (h->Tones[i + 1].type & pair) != pair)
            return 71;
    }
    return 0;
}

// Stops at the first failure, so the order of the checks decides which code is reported. The table
// itself is not changed.
int check(const PcpmParam2_s *h, PcpmTableError *e)
{
    if (h->StructureSize != PCPM_HOST_TABLE_SIZE)
        return fail(e, 69);
    if (h->zero31)
        return fail(e, 68, 0);
    if (h->zero57)
        return fail(e, 68, 1);
    // The reserved bytes must be zero; they share code 68 with the two zero fields and are told
    // apart by index 100.
    for (uint8_t b : h->reserved44)
        if (b)
            return fail(e, 68, 100);
    if (h->TableVersion != 512)
        return fail(e, 67);
    if (h->FrequencyCover > 100)
        return fail(e, 95);
    // MinSpeech must be nonzero and above the spike limit of voice detection.
    if (h->MinSpeech == 0 || h->PvcSpike >= h->MinSpeech)
        return fail(e, 88);
    // This bound must come before the row loop, which reads Tones up to TableSize.
    if (h->TableSize == 0 || h->TableSize > PCPM_TONE_ROWS)
        return fail(e, 58);
    // Bit 3 only modifies the analysis and needs one of the bits 0 to 2 beside it: 8 is refused, 9
    // is accepted.
    if (h->EnableAnswerAnalysis > 15 || (h->EnableAnswerAnalysis && !(h->EnableAnswerAnalysis & 7)))
        return fail(e, 94);
    // Here and in the next four checks a limit of 0 is switched off and passes; any other must
    // exceed the glitch limit for its kind of segment.
    if (h->MaxStartSound && h->MaxStartSound <= h->SoundSpike)
        return fail(e, 62);
    if (h->MaxStartSilence && h->MaxStartSilence <= h->SoundDropout)
        return fail(e, 61);
    if (h->MaxAnswerVoice && h->MaxAnswerVoice <= h->AnswerSpike)
        return fail(e, 89);
    if (h->MaxAnswerSilence && h->MaxAnswerSilence <= h->AnswerDropout)
        return fail(e, 90);
    if (h->MaxInitialAnswerSilence && h->MaxInitialAnswerSilence <= h->AnswerDropout)
        return fail(e, 91);
    if (h->FrequencyLock > h->SoundSpike)
        return fail(e, 57);
    for (int i = 0; i < PCPM_FILTERS; i++)
        if (h->Frequencies[i] && !in_band(h->Frequencies[i]))
            return fail(e, 59, i);
    // Clears the sign bit of the 16-bit word, which is not the magnitude of a negative value:
    // -32768 becomes 0 and passes, -2570 becomes 30198 and passes, while -1 becomes 32767 and is
    // refused.
    for (int i = 0; i < PCPM_FILTERS; i++)
        if ((uint16_t(h->Coefficients[i]) & 0x7FFF) > 31900)
            return fail(e, 60, i);
    if (h->MinEnergy == 0)
        return fail(e, 63);
    if (h->Twist == 0)
        return fail(e, 64);
    if (h->InToOut == 0)
        return fail(e, 65);
    if (h->InToIn == 0)
        return fail(e, 66);
    for (int i = 0; i < h->TableSize; i++) {
        int sub;
        // check_row sets sub on each path, so it is valid whenever a code comes back.
        if (int code = check_row(h, i, &sub))
            return fail(e, code, i, sub);
    }
    return 0;
}

// A narrow window (at most 5 samples) is widened so that a tone a sample
// off still matches: one more at the top, and one less at the bottom unless
// that would reach the glitch limit, in which case two more at the top.
void widen(PcpmSegmentRow &g, uint16_t limit)
{
    // {14, 20} differs by 6 and stays as it is; {15, 19} with limit 7 becomes {14, 20}. The
    // callers' check that maxOn is not below minOn keeps the difference from being negative.
    if (g.maxOn - g.minOn > 5)
        return;
    uint32_t maxOn = uint32_t(g.maxOn) + 1;
    // The lowered minimum still lies above the limit: with limit 7, a minimum of 9 may become 8,
    // but 8 stays.
    if (g.minOn > limit + 1u)
        g.minOn = uint16_t(g.minOn - 1);
    else if (maxOn - g.minOn <= 5)
        maxOn = uint32_t(g.maxOn) + 2;
    g.maxOn = sat16(maxOn);
}

// Expects a host table that passed check, already in board time. It writes straight into the table
// in use, so nothing here may fail halfway.
void build(PcpmTable *b, const PcpmParam2_s *h)
{
    *b = DefaultPcpmTable;
    b->TableVersion = h->TableVersion;
    b->MaxStartSilence = h->MaxStartSilence;
    b->MaxStartSound = h->MaxStartSound;
    b->MinSpeech = h->MinSpeech;
    b->PcpmDelay = h->PcpmDelay;
    b->StartSegment = h->StartSegment;
    b->MaxRings = h->MaxRings;
    b->MinCycles = h->MinCycles;
    b->SoundSpike = h->SoundSpike;
    b->SoundDropout = h->SoundDropout;
    b->PvcSpike = h->PvcSpike;
    b->PvcDropout = h->PvcDropout;
    b->TermSpike = h->TermSpike;
    b->TermDropout = h->TermDropout;
    b->AnswerSpike = h->AnswerSpike;
    b->AnswerDropout = h->AnswerDropout;
    b->FrequencyLock = h->FrequencyLock;
    b->MaxFrequencyShifts = h->MaxFrequencyShifts;
    b->MaxFrequencyDrops = h->MaxFrequencyDrops;
    b->MaxUnmatchedSegments = h->MaxUnmatchedSegments;
    b->FrequencyCover = h->FrequencyCover;
    b->PcpmOptimize = h->PcpmOptimize;
    b->IgnoreFrequencyDeviation = h->IgnoreFrequencyDeviation;
    b->EnableRingbackTracking = h->EnableRingbackTracking;
    b->EnablePvc = h->EnablePvc;
    b->EnableAnswerAnalysis = h->EnableAnswerAnalysis;
    b->MaxAnswerAnalysis = h->MaxAnswerAnalysis;
    b->MaxAnswerVoice = h->MaxAnswerVoice;
    b->MaxAnswerSilence = h->MaxAnswerSilence;
    b->MaxInitialAnswerSilence = h->MaxInitialAnswerSilence;
    b->WbEnergy = h->WbEnergy;
    // Bit 2 is set for every built table, so the flags are never 0 afterwards; GetPcpmTable2 takes
    // 0 as no table.
    uint8_t flags = 4;
    // Only the rows in use count. Bit 3 tells the detectors that the table holds continuous tones;
    // BackgroundPcpm tests it before its quick count.
    for (int i = 0; i < h->TableSize; i++) {
        uint16_t t = h->Tones[i].type;
        if (t & PCPM_TONE_CONTINUOUS)
            flags |= 8;
        if (t & PCPM_TONE_TERMINATING)
            flags |= 1;
        if (t & PCPM_TONE_WILDCARD)
            flags |= 2;
    }
    b->tableFlags = flags;
    b->toneCount = h->TableSize;
    memcpy(b->Frequencies, h->Frequencies, sizeof b->Frequencies);
    memcpy(b->Coefficients, h->Coefficients, sizeof b->Coefficients);
    b->MinEnergy = h->MinEnergy;
    b->Twist = h->Twist;
    b->InToOut = h->InToOut;
    b->InToIn = h->InToIn;
    // Rows beyond TableSize are copied and widened too, an empty one to {0, 0, 0, 2}; toneCount
    // marks where the valid rows end.
    for (int i = 0; i < PCPM_TONE_ROWS; i++) {
        const PcpmToneRow &r = h->Tones[i];
        PcpmToneRow &o = b->Tones[i];
        o = r;
        const bool terminating = r.type & PCPM_TONE_TERMINATING;
        for (PcpmSegmentRow &g : o.seg) {
            // The lower frequency goes first, as in the default table, so that a single tone given
            // as {1100, 0} is stored as {0, 1100}.
            if (g.freq1 > g.freq2) {
                uint16_t f = g.freq1;
                g.freq1 = g.freq2;
                g.freq2 = f;
            }
            // The durations of a continuous tone are kept exactly; only its frequencies were put
            // in order.
            if (r.type & PCPM_TONE_CONTINUOUS)
                continue;
            bool sound = g.freq1 || g.freq2;
            // Reads the limits from the board table, so they must have been copied above before
            // the rows are treated.
            uint16_t limit = sound ? b->SoundSpike : b->SoundDropout;
            if (terminating) {
                uint16_t term = sound ? b->TermSpike : b->TermDropout;
                // A terminating tone has to clear both glitch limits, so the larger one bounds the
                // widening.
                if (term > limit)
                    limit = term;
            }
            widen(g, limit);
        }
    }
    b->size = PCPM_BOARD_TABLE_SIZE;
}

} // namespace

extern "C" {

// Points to the live table, whose contents change with the next build or reset; null for a number
// other than 1.
const PcpmTable *PCPM_BoardTable(int table) { return table == 1 ? &PcpmTableArray[0] : nullptr; }

// Building and reporting do not scale by themselves: a table in host time goes through
// TimeSliceAdjust before BuildPcpmTable2, and a report through TimeSliceReturn after
// GetPcpmTable2. Running either twice scales twice. host must not be null.
void TimeSliceAdjust(PcpmParam2_s *host) { scale(host, to_board); }
void TimeSliceReturn(PcpmParam2_s *host) { scale(host, to_host); }

// Returns 0, or 3 with the reason in error, which may be null. A refused table leaves the present
// one in force, since nothing is written before all checks have passed.
int BuildPcpmTable2(int table, const PcpmParam2_s *host, PcpmTableError *error)
{
    if (error)
        *error = PcpmTableError{0, -1, -1};
    if (table != 1)
        return fail(error, 83);
    if (!host)
        return fail(error, 69);
    if (int rc = check(host, error))
        return rc;
    build(&PcpmTableArray[0], host);
    // Called only after the table is complete, so that whoever is told finds the new values.
    PcpmTableModified(1);
    return 0;
}

// Reports in board time; 3 means a wrong table number and 4 an empty table, and h is left
// untouched in both cases. The rows come back as the board holds them, with ordered frequencies
// and widened durations: {15, 19} sent with limit 7 is reported as {14, 20}.
int GetPcpmTable2(int table, PcpmParam2_s *h)
{
    if (table != 1)
        return 3;
    const PcpmTable &b = PcpmTableArray[0];
    if (b.tableFlags == 0)
        return 4;
    // Clearing first also zeroes the reserved fields, which check demands, and the rows beyond the
    // tone count.
    memset(h, 0, sizeof *h);
    h->StructureSize = PCPM_HOST_TABLE_SIZE;
    h->TableVersion = b.TableVersion;
    h->MaxStartSilence = b.MaxStartSilence;
    h->MaxStartSound = b.MaxStartSound;
    h->MinSpeech = b.MinSpeech;
    h->PcpmDelay = b.PcpmDelay;
    h->StartSegment = b.StartSegment;
    h->MaxRings = b.MaxRings;
    h->MinCycles = b.MinCycles;
    // The host form has only a byte for each glitch limit, so a larger board value is reported as
    // 255.
    h->SoundSpike = sat8(b.SoundSpike);
    h->SoundDropout = sat8(b.SoundDropout);
    h->PvcSpike = sat8(b.PvcSpike);
    h->PvcDropout = sat8(b.PvcDropout);
    h->TermSpike = sat8(b.TermSpike);
    h->TermDropout = sat8(b.TermDropout);
    h->FrequencyLock = b.FrequencyLock;
    h->MaxFrequencyShifts = b.MaxFrequencyShifts;
    h->MaxFrequencyDrops = b.MaxFrequencyDrops;
    h->MaxUnmatchedSegments = b.MaxUnmatchedSegments;
    h->FrequencyCover = b.FrequencyCover;
    h->PcpmOptimize = b.PcpmOptimize;
    h->IgnoreFrequencyDeviation = b.IgnoreFrequencyDeviation;
    h->EnableRingbackTracking = b.EnableRingbackTracking;
    h->EnablePvc = b.EnablePvc;
    h->EnableAnswerAnalysis = b.EnableAnswerAnalysis;
    h->MaxAnswerAnalysis = b.MaxAnswerAnalysis;
    h->MaxAnswerVoice = b.MaxAnswerVoice;
    h->MaxAnswerSilence = b.MaxAnswerSilence;
    h->WbEnergy = b.WbEnergy;
    h->MaxInitialAnswerSilence = b.MaxInitialAnswerSilence;
    h->AnswerSpike = sat8(b.AnswerSpike);
    h->AnswerDropout = sat8(b.AnswerDropout);
    h->TableSize = b.toneCount;
    memcpy(h->Frequencies, b.Frequencies, sizeof h->Frequencies);
    memcpy(h->Coefficients, b.Coefficients, sizeof h->Coefficients);
    h->MinEnergy = b.MinEnergy;
    h->Twist = b.Twist;
    h->InToOut = b.InToOut;
    h->InToIn = b.InToIn;
    for (int i = 0; i < b.toneCount && i < PCPM_TONE_ROWS; i++)
        h->Tones[i] = b.Tones[i];
    return 0;
}

// Drops a table built by the host and returns to the default; a wrong number gives 3 and changes
// nothing.
int ResetPcpmTable(int table)
{
    if (table != 1)
        return 3;
    PcpmTableArray[0] = DefaultPcpmTable;
    PcpmTableModified(1);
    return 0;
}

void GetDspParams(int table, PcpmDspParams *out, uint16_t *wbEnergy)
{
    // Cleared before the table is looked up, so an unknown number yields all zeros rather than old
    // contents. out must not be null; wbEnergy may be.
    memset(out, 0, sizeof *out);
    if (wbEnergy)
        *wbEnergy = 0;
    const PcpmTable *b = PCPM_BoardTable(table);
    if (!b)
        return;
    memcpy(out->coefficients, b->Coefficients, sizeof out->coefficients);
    out->minEnergy = b->MinEnergy;
    out->twist = b->Twist;
    out->inToOut = b->InToOut;
    out->inToIn = b->InToIn;
    if (wbEnergy)
        *wbEnergy = b->WbEnergy;
}

} // extern "C"
