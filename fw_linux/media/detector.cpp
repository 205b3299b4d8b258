// The per-channel PCPM analysis state: its records, the reset that binds a
// record to a table and an analysis kind, the entry for one DSP sample and
// the result record the host's tone-data reports read.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "pcpm_int.h"

namespace {

// The answer condition of each decision reason: 1 the line was answered by
// voice, 2 it left the tones otherwise.
constexpr uint8_t PcpmReasonMap[19] = {0, 2, 4, 0, 0, 0, 0, 0, 2, 1, 1, 0, 2, 2, 1, 1, 0, 2, 2};

// One record per channel, owned here: InitializePcpm allocates the array and TerminatePcpm frees
// it, so pointers obtained from PCPM_State do not outlive either call.
PcpmState *PcpmStateArray = nullptr;
// Length of PcpmStateArray, 0 whenever the array is null, so loops over the channels need no null
// check.
int NumberChannels = 0;

// ClearPcpmState zeroes these copies, so this has to run after a clear. Without a table the copies
// stay as they are.
void load_parameters(PcpmState *s)
{
    const PcpmTable *t = s->table;
    if (!t)
        return;
    s->MaxStartSilence = t->MaxStartSilence;
    s->MaxStartSound = t->MaxStartSound;
    s->MinSpeech = t->MinSpeech;
    s->PcpmDelay = t->PcpmDelay;
    s->StartSegment = t->StartSegment;
    s->MaxRings = t->MaxRings;
    s->MinCycles = t->MinCycles;
    s->SoundSpike = t->SoundSpike;
    s->SoundDropout = t->SoundDropout;
    s->PvcSpike = t->PvcSpike;
    s->PvcDropout = t->PvcDropout;
    s->TermSpike = t->TermSpike;
    s->TermDropout = t->TermDropout;
    s->FrequencyLock = t->FrequencyLock;
    s->MaxFrequencyShifts = t->MaxFrequencyShifts;
    s->MaxFrequencyDrops = t->MaxFrequencyDrops;
    s->MaxUnmatchedSegments = t->MaxUnmatchedSegments;
    s->FrequencyCover = t->FrequencyCover;
    s->PcpmOptimize = t->PcpmOptimize;
    s->IgnoreFrequencyDeviation = t->IgnoreFrequencyDeviation;
    s->EnableRingbackTracking = t->EnableRingbackTracking;
    s->EnablePvc = t->EnablePvc;
    s->EnableAnswerAnalysis = t->EnableAnswerAnalysis;
    s->MaxAnswerAnalysis = t->MaxAnswerAnalysis;
    s->MaxAnswerVoice = t->MaxAnswerVoice;
    s->MaxAnswerSilence = t->MaxAnswerSilence;
    s->WbEnergy = t->WbEnergy;
    s->MaxInitialAnswerSilence = t->MaxInitialAnswerSilence;
    s->AnswerSpike = t->AnswerSpike;
    s->AnswerDropout = t->AnswerDropout;
}

// Changes the binding only; the parameter copies keep their old values until load_parameters runs.
// dataUpdated falls back to 0 because it spoke for the previous binding.
void bind(PcpmState *s, int table)
{
    s->tableNumber = uint16_t(table);
    s->table = PCPM_BoardTable(table);
    s->dataUpdated = 0;
}

void put16(uint8_t *&p, uint32_t v)
{
    // Saturates instead of wrapping: 70000 goes out as FF FF, while 0x1234 goes out low octet
    // first, as 34 12.
    uint16_t h = v > 0xFFFF ? 0xFFFF : uint16_t(v);
    p[0] = uint8_t(h);
    p[1] = uint8_t(h >> 8);
    p += 2;
}

} // namespace

extern "C" {

PcpmState *PCPM_State(int channel)
{
    return PcpmStateArray && channel >= 0 && channel < NumberChannels ? &PcpmStateArray[channel] : nullptr;
}

// The memset also wipes the parameter copies, the procedure pointer and the deglitch structures,
// so a cleared record does no analysis until ResetPcpm has set them up again.
void ClearPcpmState(PcpmState *s)
{
    // The table binding and the parameters survive a clear.
    uint16_t table = s->tableNumber;
    const PcpmTable *t = s->table;
    uint8_t updated = s->dataUpdated;
    memset(s, 0, sizeof *s);
    s->tableNumber = table;
    s->table = t;
    s->dataUpdated = updated;
    s->match.mask = 0xFFFF;
    s->match.toneId = 255;
    s->match.relaxed = 1;
    s->startPhase = 1;
    s->lastSound = -1;
    s->lastFrequency = 0xFFFF;
    s->lastAnswerValue = -1;
    s->leastCover = 100;
    s->silenceFirst = 1;
    // Both reserved fields leave GetPcpmResult as octet 255.
    s->reserved1 = -1;
    s->reserved2 = -1;
}

// Returns 0 on success, 9 for a count below 1 (existing records untouched) and 10 when the
// allocation fails, by which time the old records are already gone.
int InitializePcpm(int channels)
{
    if (channels <= 0)
        return 9;
    free(PcpmStateArray);
    PcpmStateArray = static_cast<PcpmState *>(calloc(size_t(channels), sizeof(PcpmState)));
    if (!PcpmStateArray) {
        NumberChannels = 0;
        return 10;
    }
    NumberChannels = channels;
    // Has to precede the loop, in which each channel copies its parameters from table 1.
    ResetPcpmTable(1);
    for (int i = 0; i < channels; i++) {
        PcpmState *s = &PcpmStateArray[i];
        ClearPcpmState(s);
        bind(s, 1);
        load_parameters(s);
        // Kind 4 has no case in ResetPcpm and procedure is still null, so PcpmAnalysis returns 0
        // for the channel until a reset picks a kind from 0 to 3.
        s->kind = 4;
    }
    return 0;
}

// Returns 11 when there is nothing to free. Clearing both the pointer and the count makes
// PCPM_State answer null from here on.
int TerminatePcpm(void)
{
    if (!PcpmStateArray)
        return 11;
    free(PcpmStateArray);
    PcpmStateArray = nullptr;
    NumberChannels = 0;
    return 0;
}

void CalculateCadenceCharacteristics(const PcpmTable *t, uint16_t mask, uint16_t *longestOn, uint16_t *longestOff)
{
    *longestOn = *longestOff = 0;
    // Ascending order matters: a bit added for row i + 1 is tested on the next pass. With mask
    // 0x0001 and PCPM_TONE_PAIR_FIRST on row 0, the mask becomes 0x0003 and row 1 is measured too.
    for (int i = 0; i < PCPM_TONE_ROWS; i++) {
        if (!(mask & (1u << i)))
            continue;
        const PcpmToneRow &r = t->Tones[i];
        // A row that a second row continues brings that row in.
        if ((r.type & PCPM_TONE_PAIR_FIRST) && i + 1 < PCPM_TONE_ROWS)
            mask = uint16_t(mask | 1u << (i + 1));
        for (const PcpmSegmentRow &g : r.seg) {
            // A segment with neither frequency is silence; its maxOn then bounds the pause, not a
            // tone.
            uint16_t *longest = g.freq1 == 0 && g.freq2 == 0 ? longestOff : longestOn;
            if (g.maxOn > *longest)
                *longest = g.maxOn;
        }
    }
}

// Both results come from minOn of the rows' first segments: 20, 35 and 50 give 20 and 50. If no
// first segment has a frequency, 0xFFFF and 0 remain, a range in which CheckQuickCount finds no
// duration.
void CalculateQuickCountCharacteristics(const PcpmTable *t, uint16_t *minimum, uint16_t *maximum)
{
    *minimum = 0xFFFF;
    *maximum = 0;
    for (int i = 0; i < t->toneCount && i < PCPM_TONE_ROWS; i++) {
        const PcpmSegmentRow &g = t->Tones[i].seg[0];
        if (!g.freq1 && !g.freq2)
            continue;
        if (g.minOn < *minimum)
            *minimum = g.minOn;
        if (g.minOn > *maximum)
            *maximum = g.minOn;
    }
}

// The order is fixed: clear, bind, load the parameters, then build the deglitchers from the loaded
// limits. An unknown channel is ignored.
void ResetPcpm(int channel, int kind, int table)
{
    PcpmState *s = PCPM_State(channel);
    if (!s)
        return;
    ClearPcpmState(s);
    // Resetting to the same table skips bind, which keeps the dataUpdated mark that the clear
    // preserved.
    if (table != s->tableNumber)
        bind(s, table);
    s->kind = uint8_t(kind);
    load_parameters(s);
    InitializeDeglitchStructure(&s->pvcSegments, s->PvcSpike, s->PvcDropout);
    InitializeDeglitchStructure(&s->soundSegments, s->SoundSpike, s->SoundDropout);
    InitializeDeglitchStructure(&s->answerSegments, s->AnswerSpike, s->AnswerDropout);
    const PcpmTable *t = s->table;
    // Leaves procedure null, so samples for a channel without a table are ignored.
    if (!t)
        return;
    PcpmCompare compare = s->IgnoreFrequencyDeviation ? CompareFrequency : CompareFrequencyStrict;
    switch (kind) {
    case 0:
    case 2: {
        s->procedure = OutboundPcpm;
        s->compareFrequency = compare;
        // Outbound analysis takes FrequencyLock as the spike limit for frequency runs; background
        // analysis below uses the Term limits instead.
        InitializeDeglitchStructure(&s->frequencySegments, s->FrequencyLock, s->SoundDropout);
        uint16_t cadence = 0;
        for (int i = 0; i < t->toneCount && i < PCPM_TONE_ROWS; i++)
            if (t->Tones[i].type & PCPM_TONE_CADENCE)
                cadence = uint16_t(cadence | 1u << i);
        // Only rows flagged PCPM_TONE_CADENCE, plus the rows that continue them, shape the longest
        // on and off times.
        CalculateCadenceCharacteristics(t, cadence, &s->longestOn, &s->longestOff);
        CalculateQuickCountCharacteristics(t, &s->quickMin, &s->quickMax);
        break;
    }
    case 1:
        s->procedure = BackgroundPcpm;
        s->compareFrequency = compare;
        InitializeDeglitchStructure(&s->frequencySegments, s->TermSpike, s->TermDropout);
        CalculateQuickCountCharacteristics(t, &s->quickMin, &s->quickMax);
        break;
    case 3:
        // Answer analysis alone: the decision counts as made and the answer as begun, and no
        // frequency comparison or frequency deglitcher is set up.
        s->procedure = AnswerAnalysis;
        s->decided = 1;
        s->answerStarted = 1;
        break;
    default:
        break;
    }
}

// Reason 9 gives 1 and reason 8 gives 2; a reason outside the map, such as -1 or 19, gives 0.
int PcpmReasonToAnswerCondition(int reason) { return reason >= 0 && reason <= 18 ? PcpmReasonMap[reason] : 0; }

// PcpmAnalysis returns the resultCode stored here, so a procedure must report before it returns
// nonzero.
void ReportPcpmResult(PcpmState *s, int code, int reason)
{
    s->resultCode = uint8_t(code);
    s->reason = uint8_t(reason);
}

void ReportAnswerAnalysisResult(PcpmState *s, int result) { s->answerResult = uint8_t(result); }

// Tries to name a tone from the newest frequency segment alone, without waiting for its cadence.
// Returns 1 once a result has been reported, otherwise 0 with the match left alone.
int CheckQuickCount(PcpmState *s, uint16_t required)
{
    const DeglitchStructure &f = s->frequencySegments;
    if (!f.count || !s->table)
        return 0;
    const Segment &g = f.segments[f.count - 1];
    // The cast undoes the sign of the 16-bit field before the bits are tested. The duration range,
    // inclusive at both ends, rejects hopeless segments before the table scan.
    if (!(uint16_t(g.value) & 0x8800) || g.duration < s->quickMin || g.duration > s->quickMax)
        return 0;
    uint16_t mask = ScanToneTable(s->table, g.value, g.duration, required, 1);
    if (!mask)
        return 0;
    // Earlier matches are discarded: the mask from this one scan replaces them before
    // CalculateMode works on it.
    ResetMatchInfo(&s->match);
    s->match.valid = 1;
    s->match.relaxed = 1;
    s->match.mask = mask;
    CalculateMode(s->table, &s->match);
    ReportPcpmResult(s, s->match.toneId, s->table->TableVersion < 0x200 ? 3 : 16);
    return 1;
}

// Returns 9 once the newest deglitched segment is voice lasting at least MinSpeech samples,
// otherwise 0. With MinSpeech 5, a duration of 4 gives 0 and 5 gives 9.
int CheckPvd(PcpmState *s, uint16_t answer)
{
    DeglitchStructure &p = s->pvcSegments;
    int stable;
    if (answer == PCPM_VOICE) {
        // Zero means unset, so only the first voice sample of a stretch records the time.
        if (!s->pvdStart)
            s->pvdStart = s->samples;
        stable = Deglitch(&p, PCPM_VOICE, CompareSound, ConsolidateSound, CleanupOutboundDeglitchStructure, nullptr);
    } else {
        stable = Deglitch(&p, answer, CompareSound, ConsolidateSound, CleanupOutboundDeglitchStructure, nullptr);
        // Only silence that has outlasted its glitch limit ends the stretch; a shorter gap keeps
        // pvdStart.
        if (stable && p.lastDeglitched >= 0 && p.segments[p.lastDeglitched].value == 0) {
            s->pvdStart = 0;
            return 0;
        }
    }
    if (!stable || p.lastDeglitched < 0)
        return 0;
    const Segment &g = p.segments[p.lastDeglitched];
    return g.value != 0 && g.duration >= s->MinSpeech ? 9 : 0;
}

// Picks the code and two lengths for a table comparison. Kind 1 relies on the frequency segments
// alone; other kinds take the reference length from the sound segment and prefer the code of the
// frequency segment.
void GetSegmentCharacteristics(DeglitchStructure *snd, DeglitchStructure *frq, int kind, uint8_t tableFlags,
                               int *code, uint32_t *scanLength, uint32_t *referenceLength)
{
    const bool wildcard = tableFlags & 2;
    int ps = GetPreviousDeglitchedSegment(snd), pf = GetPreviousDeglitchedSegment(frq);
    const Segment *Ps = ps >= 0 ? &snd->segments[ps] : nullptr, *Pf = pf >= 0 ? &frq->segments[pf] : nullptr;
    if (kind == 1) {
        *code = Pf && (uint16_t(Pf->value) & 0xFF00) != 0x1100 ? Pf->value : 0;
        *scanLength = *referenceLength = Pf ? Pf->duration : 0;
        return;
    }
    if (!Ps) {
        *code = 0;
        *scanLength = *referenceLength = 0;
        return;
    }
    *code = Ps->value;
    // Silence has no frequency to look up. The wildcard flag lengthens the reference by one
    // sample, whereas for sound it takes two off, if there are two to take.
    if (Ps->value == 0) {
        *referenceLength = Ps->duration + (wildcard ? 1 : 0);
        *scanLength = Ps->duration;
        return;
    }
    *referenceLength = wildcard && Ps->duration >= 2 ? Ps->duration - 2 : Ps->duration;
    if (Pf) {
        *code = Pf->value;
        *scanLength = Pf->duration;
    } else {
        // No frequency run has settled, so the longest unsettled one stands in if its code passes
        // the bit test; otherwise the sound segment's own value and length are used.
        int l = GetLongestUndeglitchedSegment(frq);
        if (l >= 0 && (uint16_t(frq->segments[l].value) & 0x8800)) {
            *code = frq->segments[l].value;
            *scanLength = frq->segments[l].duration;
        } else {
            *scanLength = Ps->duration;
        }
    }
    // The scan length may not exceed the reference: sound of 50 samples with wildcard gives 48, so
    // a frequency run of 49 is cut to 48.
    if (*scanLength > *referenceLength)
        *scanLength = *referenceLength;
}

void UpdateAnswerSegmentStatistics(PcpmState *s, const Segment *g, int final)
{
    if (!g)
        return;
    const bool voice = g->value != 0;
    if (voice)
        s->voiceSegments++;
    else
        s->silenceSegments++;
    // A final segment is counted, but its length stays out of the extremes.
    if (final)
        return;
    uint32_t &shortest = voice ? s->shortestVoice : s->shortestSilence;
    uint32_t &longest = voice ? s->longestVoice : s->longestSilence;
    // Zero means no shortest yet. Only deglitched segments qualify here, while the longest accepts
    // any: deglitched 30, glitch 5, deglitched 20 give shortest 20 and longest 30.
    if (g->deglitched && (shortest == 0 || g->duration < shortest))
        shortest = g->duration;
    if (g->duration > longest)
        longest = g->duration;
}

int PcpmAnalysis(int channel, uint16_t code, int wideBand, int answerFlag)
{
    PcpmState *s = PCPM_State(channel);
    if (!s)
        return 1;
    if (!s->procedure)
        return 0;
    // Without wide-band energy the frequency code is suppressed as well, so the procedure sees
    // silence in both values.
    int r = s->procedure(s, wideBand ? code : 0, wideBand ? 0x9900 : 0, answerFlag ? 0x9901 : 0);
    // Only the low octet of the return value signals a result; the reason has to be fetched
    // through GetPcpmResult.
    return (r & 0xFF) ? s->resultCode : 0;
}

int GetPcpmResult(int channel, uint8_t out[PCPM_RESULT_SIZE])
{
    // Zeroed before the channel check, so a caller that ignores return value 7 still reads a
    // defined record.
    memset(out, 0, PCPM_RESULT_SIZE);
    const PcpmState *s = PCPM_State(channel);
    if (!s)
        return 7;
    uint8_t *p = out;
    *p++ = uint8_t(s->tableNumber);
    *p++ = s->resultCode;
    *p++ = s->reason;
    *p++ = s->answerResult;
    *p++ = s->match.toneIndex;
    // The order is the record's layout: 5 single octets, 11 saturated words, 10 octets and 3
    // words, 43 octets in all.
    for (uint32_t v : {s->samples, s->delayCount, s->startDuration, s->firstSound, s->firstSilence,
                       s->answerTime - s->initialSilence, s->answerStart, s->shortestVoice, s->longestVoice,
                       s->shortestSilence, s->longestSilence})
        put16(p, v);
    // These keep only the low octet, unlike the saturating words: 300 would go out as 44.
    for (uint32_t v : {uint32_t(s->mostShifts), uint32_t(s->mostDrops), uint32_t(s->unmatched),
                       uint32_t(s->leastCover), uint32_t(s->segments), uint32_t(s->voiceSegments),
                       uint32_t(s->reserved0), uint32_t(uint16_t(s->reserved1)), uint32_t(uint16_t(s->reserved2)),
                       uint32_t(s->silenceSegments)})
        *p++ = uint8_t(v);
    for (uint32_t v : {s->initialSilence, s->answerDuration, s->answerHistory})
        put16(p, v);
    return 0;
}

// Only the marks are cleared; channels already running keep their parameter copies until their
// next ResetPcpm.
void PcpmTableModified(int table)
{
    for (int i = 0; i < NumberChannels; i++)
        if (PcpmStateArray[i].tableNumber == table)
            PcpmStateArray[i].dataUpdated = 0;
}

int IsPcpmDataUpdated(int channel)
{
    const PcpmState *s = PCPM_State(channel);
    return s ? s->dataUpdated : 0;
}

void PcpmDataUpdated(int channel)
{
    // The mark holds until the channel is bound anew or PcpmTableModified names its table.
    if (PcpmState *s = PCPM_State(channel))
        s->dataUpdated = 1;
}

} // extern "C"
