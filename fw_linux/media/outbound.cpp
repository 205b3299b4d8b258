// Outbound analysis: follows a placed call sample by sample from the first
// silence through ringback, busy, special information and fax tones until
// the line is answered or the call-progress phase ends otherwise. Sound and
// frequency runs are deglitched apart; each finished segment is scanned
// against the tone table and the matches counted until a tone is
// recognised, or the line leaves the tones (result 10 with its reason).
#include "pcpm_int.h"

namespace {

// True for 0x1100 to 0x11FF. These codes have neither bit 15 nor bit 11 set, so is_tone rejects
// them and a caller wanting both groups must test both.
bool class11(int v) { return (uint16_t(v) & 0xFF00) == 0x1100; }
bool is_tone(int v) { return (uint16_t(v) & 0x8800) != 0; }

// Scratch for one call, built afresh for each sample. Bits 1 and 2 of changes mean a segment has
// just ended; bit 4 can also stand alone, when the first frequency appears with none before it.
struct Sample {
    uint16_t code, sound, answer;
    int changes = 0; // 1 frequency change, 2 sound change, 4 new frequency
    bool ending = false, soundBegan = false, silenceBegan = false;
};

// With answer analysis enabled, its result replaces the one passed in; otherwise the caller's
// value goes through unchanged.
int answer_step(PcpmState *s, const Sample &x, int result)
{
    if (s->EnableAnswerAnalysis)
        return AnswerAnalysis(s, x.code, x.sound, x.answer);
    return result;
}

// Step 14: the state is decided; a line that left call progress may still
// be judged by answer analysis.
int decide(PcpmState *s, const Sample &x, int code, int reason)
{
    ReportPcpmResult(s, code, reason);
    // Once this is set, later samples bypass the tone analysis at the top of OutboundPcpm, so a
    // decision is reported from here a single time.
    s->decided = 1;
    if (code != 10)
        return 1;
    // EnableAnswerAnalysis serves as a bit mask here: the condition belonging to the reason must
    // be among its bits. In answer_step any nonzero value is enough.
    if (!(PcpmReasonToAnswerCondition(reason) & s->EnableAnswerAnalysis))
        return 1;
    return answer_step(s, x, 1);
}

// The newest segment, still growing, or null when the store is empty; callers test for null before
// reading a duration.
Segment *top_of(DeglitchStructure *d) { return d->count ? &d->segments[d->count - 1] : nullptr; }

} // namespace

extern "C" {

// Takes one sample and returns 0 while the call is undecided. From the decision on it returns 1,
// or whatever answer analysis returns when that is enabled. The steps share state set earlier in
// the same call, so their order matters: changes are detected first, limits and tables are checked
// next, and the start-phase marks are updated last.
int OutboundPcpm(PcpmState *s, uint16_t code, uint16_t sound, uint16_t answer)
{
    Sample x;
    x.code = code;
    x.sound = sound;
    x.answer = answer;
    if (s->decided)
        return answer_step(s, x, 1);
    // The first PcpmDelay samples reach answer analysis but not the deglitchers. With a delay of
    // 3, the fourth call is the first one counted in samples.
    if (s->delayCount < s->PcpmDelay) {
        s->delayCount++;
        return answer_step(s, x, 0);
    }
    s->samples++;
    const PcpmTable *t = s->table;
    const bool wildcard = t->tableFlags & 2;
    // Unless table flag 2 is set, 0x1100 counts as silence. This has to precede both deglitchers,
    // and the copy in x is refreshed so that answer analysis after a decision sees the same
    // values.
    if (code == 0x1100 && !wildcard)
        code = sound = 0;
    x.code = code;
    x.sound = sound;
    DeglitchStructure &snd = s->soundSegments, &frq = s->frequencySegments;

    // Sound.
    const bool soundStable =
        Deglitch(&snd, sound, CompareSound, ConsolidateSound, CleanupOutboundDeglitchStructure, nullptr) != 0;
    // A lastSound of -1 means no stable value yet. The first one therefore raises soundBegan or
    // silenceBegan, but not change bit 2, because no earlier segment ended.
    if (soundStable && int16_t(sound) != s->lastSound) {
        if (s->lastSound != -1) {
            x.changes |= 2;
            x.ending = s->startPhase != 0;
        }
        s->lastSound = int16_t(sound);
        if (sound) {
            s->segments++;
            s->lastChange = 2;
            x.soundBegan = true;
            if (s->startPhase && !x.ending)
                s->firstSoundOpen = 1;
        } else {
            // Leading silence is not counted as a segment unless StartSegment is 0; after any
            // counted segment, silence counts too.
            if (s->segments || s->StartSegment == 0) {
                s->segments++;
                s->lastChange = 2;
            }
            x.silenceBegan = true;
            if (s->startPhase && !x.ending)
                s->firstSilenceOpen = 1;
        }
    }

    // Frequency.
    bool freqStable = false;
    // Once the sound is stable, a zero code is kept from the frequency deglitcher, and freqStable
    // stays false for that sample.
    if (!soundStable || code != 0) {
        int r = Deglitch(&frq, code, s->compareFrequency ? s->compareFrequency : CompareFrequency,
                         ConsolidateFrequency, CleanupOutboundDeglitchStructure, nullptr);
        if (r && frq.lastDeglitched >= 0) {
            int v = frq.segments[frq.lastDeglitched].value;
            freqStable = is_tone(v) || class11(v);
        }
    }
    // The comparison uses the raw code, but the deglitched segment's value is stored. A
    // lastFrequency of 0 or 0xFFFF means there was no tone to end, so only bit 4 is raised and no
    // segment is counted.
    if (soundStable && freqStable && CompareFrequency(s->lastFrequency, code) != 0) {
        if (s->lastFrequency != 0 && s->lastFrequency != 0xFFFF) {
            x.changes |= 1;
            s->segments++;
            s->lastChange = 1;
            if (s->startPhase)
                x.ending = true;
        }
        x.changes |= 4;
        s->lastFrequency = uint16_t(frq.segments[frq.lastDeglitched].value);
    }

    // The DSP's voice indication.
    if (s->EnablePvc) {
        // CheckPvd runs on each sample that gets this far, even before StartSegment is reached;
        // until then its reason is ignored.
        int reason = CheckPvd(s, answer);
        if (reason && s->segments >= s->StartSegment)
            return decide(s, x, 10, reason);
    }

    // Lengths of the running segment.
    bool measured = false, isSound = false;
    // lastChange picks the store that times the running segment: sound runs after a sound change,
    // frequency runs after a frequency change. If neither applies, lastDuration keeps its old
    // value and the limits below are skipped.
    if (soundStable && s->lastChange == 2 && top_of(&snd)) {
        s->lastDuration = top_of(&snd)->duration;
        isSound = top_of(&snd)->value != 0;
        measured = true;
    } else if (freqStable && s->lastChange == 1) {
        const Segment &g = frq.segments[frq.lastDeglitched];
        s->lastDuration = g.duration;
        isSound = !class11(g.value);
        measured = true;
    }
    if (measured) {
        // On the sample where sound begins, lastDuration already belongs to the sound, so the
        // first silence must not take it. The next test mirrors this for the first sound.
        if (s->firstSilenceOpen && !x.soundBegan)
            s->firstSilence = s->lastDuration;
        if (s->firstSoundOpen && !x.silenceBegan)
            s->firstSound = s->lastDuration;
        const bool inStart = s->startPhase && !x.ending;
        if (inStart)
            s->startDuration = s->lastDuration;
        if (inStart || s->firstSoundOpen) {
            // A limit of 0 turns the check off, and the limit itself is still allowed: with
            // MaxStartSilence at 500, a duration of 501 decides.
            if (!isSound && s->MaxStartSilence && s->lastDuration > s->MaxStartSilence)
                return decide(s, x, 9, 11);
            if (isSound && s->MaxStartSound && s->lastDuration > s->MaxStartSound)
                return decide(s, x, 9, 6);
        }
        if (!inStart && s->EnableRingbackTracking && (s->match.typeFlags & PCPM_TONE_CADENCE)) {
            // Wildcard tables shorten the allowed sound by 2, held at 0 because the subtraction is
            // unsigned. With longestOn 200, a sound of 199 ends ringback with reason 17 instead of
            // 201. With longestOff 400, silence ends it at 400 instead of 401.
            uint32_t on = s->longestOn > (wildcard ? 2 : 0) ? s->longestOn - (wildcard ? 2 : 0) : 0;
            if (isSound && s->lastDuration > on)
                return decide(s, x, 10, 17);
            if (!isSound && s->lastDuration + (wildcard ? 1 : 0) > s->longestOff)
                return decide(s, x, 10, 18);
        }
    }

    // Set when a tracking limit is passed before StartSegment: no decision is made, but this
    // sample is kept out of both table scans.
    bool skipToBookkeeping = false;
    if (s->PcpmOptimize == 1) {
        if (freqStable) {
            s->frequencyShifts = s->frequencyDrops = 0;
            s->trackingFirst = s->trackingLast = 0;
        } else if (Segment *ft = top_of(&frq)) {
            // Tracking a tone whose frequency will not settle.
            if (ft->duration == 1) {
                // A duration of 1 marks a frequency segment that has just started, so each new
                // unsettled segment is counted once, as a shift when it carries a code or as a
                // drop when the code is 0.
                if (!s->trackingFirst)
                    s->trackingFirst = s->samples;
                s->trackingLast = s->samples;
                if (code != 0 && frq.count > 1) {
                    s->frequencyShifts++;
                    if (s->frequencyShifts > s->mostShifts)
                        s->mostShifts = s->frequencyShifts;
                    if (s->MaxFrequencyShifts && s->frequencyShifts > s->MaxFrequencyShifts) {
                        if (s->segments >= s->StartSegment)
                            return decide(s, x, 10, 14);
                        skipToBookkeeping = true;
                    }
                } else if (code == 0) {
                    s->frequencyDrops++;
                    if (s->frequencyDrops > s->mostDrops)
                        s->mostDrops = s->frequencyDrops;
                    if (s->MaxFrequencyDrops && s->frequencyDrops > s->MaxFrequencyDrops) {
                        if (s->segments >= s->StartSegment)
                            return decide(s, x, 10, 15);
                        skipToBookkeeping = true;
                    }
                }
            } else if (s->trackingLast) {
                uint32_t limit = code == 0 ? frq.dropoutLimit : frq.spikeLimit;
                // Tracking lapses when no new segment has started for more than twice the deglitch
                // limit: with a limit of 4, on the ninth sample after the last start.
                if (s->samples - s->trackingLast > 2 * limit)
                    s->trackingFirst = s->trackingLast = 0;
            }
        }
    }

    // The segment being scanned is the one before the running segment, which is already counted,
    // hence the strict comparison. With StartSegment 1, the first scan happens when segments
    // reaches 2.
    if (!skipToBookkeeping && s->segments > s->StartSegment && (x.changes & 3)) {
        int scode = 0;
        uint32_t scanLen = 0, refLen = 0;
        const int kind = (x.changes & 2) ? 2 : 1;
        GetSegmentCharacteristics(&snd, &frq, kind, t->tableFlags, &scode, &scanLen, &refLen);
        const bool silenceSegment = scode == 0;
        if (!(silenceSegment && s->startPhase)) {
            if (!silenceSegment && kind == 2 && s->PcpmOptimize == 1 && s->FrequencyCover && refLen) {
                // Percentage of the sound during which the frequency was held, capped to fit 8
                // bits. For example, 45 of 60 gives 75, which fails a FrequencyCover of 80 with
                // reason 10.
                uint32_t c = scanLen * 100 / refLen;
                uint8_t cover = uint8_t(c > 255 ? 255 : c);
                if (cover < s->leastCover)
                    s->leastCover = cover;
                if (cover < s->FrequencyCover)
                    return decide(s, x, 10, 10);
            }
            bool relaxed = s->firstSoundOpen != 0;
            if ((x.changes & 3) == 1)
                relaxed = relaxed && s->segments <= (!silenceSegment && s->startPhase ? 2 : 3);
            // MergeMatchInfo writes into s->match, so the earlier match is copied first; the mask
            // comparison further down needs it as well.
            MatchInfo scan, prev = s->match;
            ResetMatchInfo(&scan);
            scan.valid = 1;
            scan.relaxed = relaxed;
            scan.mask = ScanToneTable(t, scode, refLen, 0, relaxed);
            bool overlap;
            if (!s->match.valid || !s->EnableRingbackTracking || relaxed) {
                overlap = MergeMatchInfo(&s->match, &scan, &prev, t) != 0;
                if (relaxed)
                    s->match.cycles = 1;
            } else {
                // A contradiction with the tracked tone decides before the merge, leaving the
                // stored match untouched.
                if (int reason = CompareMatches(&scan, &prev))
                    return decide(s, x, 10, reason);
                overlap = MergeMatchInfo(&s->match, &scan, &prev, t) != 0;
            }
            if (!overlap) {
                // Nothing in this procedure clears the count, so misses add up even with matches
                // between them. With a maximum of 2, the third miss decides.
                s->unmatched++;
                if (s->unmatched && s->unmatched > s->MaxUnmatchedSegments)
                    return decide(s, x, 10, 12);
            }
            uint32_t need = 0;
            int reason = 0;
            if (!(s->match.typeFlags & PCPM_TONE_CADENCE)) {
                if (s->match.toneId != 255) {
                    need = s->MinCycles;
                    reason = 3;
                }
            } else {
                // The longest on and off times depend on the set of matching tones, so they are
                // recomputed when the mask changes. The ringback limits above use them on later
                // samples.
                if (s->match.mask != prev.mask)
                    CalculateCadenceCharacteristics(t, s->match.mask, &s->longestOn, &s->longestOff);
                need = s->MaxRings;
                reason = 5;
            }
            // The threshold is doubled, or quadrupled for the first of a tone pair: MaxRings 3
            // requires 6 or 12. The reason test below matters because need is still 0 when no tone
            // has been identified.
            need *= (s->match.typeFlags & PCPM_TONE_PAIR_FIRST) ? 4 : 2;
            if (reason && s->match.toneId != 255 && s->match.cycles >= need)
                return decide(s, x, s->match.toneId, reason);
        }
    }

    bool emptySilence = !skipToBookkeeping;
    // Unlike the scan of ended segments, this looks at the running one, so reaching StartSegment
    // is enough.
    if (!skipToBookkeeping && s->segments >= s->StartSegment) {
        bool triedQuick = false;
        if ((t->tableFlags & 8) && code != 0) {
            triedQuick = true;
            if (CheckQuickCount(s, PCPM_TONE_CONTINUOUS))
                return decide(s, x, s->resultCode, s->reason);
        }
        if (x.changes & 4) {
            if (Segment *ft = top_of(&frq)) {
                MatchInfo scan;
                ResetMatchInfo(&scan);
                scan.valid = 1;
                scan.mask = ScanToneTable(t, ft->value, ft->duration, 0, 1);
                // An early scan of a new frequency seeds an empty match; against an existing one
                // it is compared but not merged.
                if (!s->match.valid) {
                    MatchInfo prev = s->match;
                    MergeMatchInfo(&s->match, &scan, &prev, t);
                } else if (s->EnableRingbackTracking) {
                    if (int reason = CompareMatches(&scan, &s->match))
                        return decide(s, x, 10, reason);
                }
            }
        } else if (triedQuick) {
            emptySilence = false;
        }
    }
    // Settled silence empties the frequency store, so the next tone does not build on segments
    // from before the gap.
    if (emptySilence && soundStable && sound == 0 && code == 0)
        ResetDeglitchStructure(&frq);

    // Bookkeeping.
    if (x.silenceBegan) {
        s->firstSoundOpen = 0;
        s->frequencyShifts = s->frequencyDrops = 0;
        s->trackingFirst = s->trackingLast = 0;
        // A first silence not yet measured starts from the current run and is left open, so later
        // samples keep extending it until sound begins.
        if (s->firstSilence == 0 && top_of(&snd)) {
            s->firstSilence = top_of(&snd)->duration;
            s->firstSilenceOpen = 1;
        }
    }
    if (x.soundBegan) {
        s->firstSilenceOpen = 0;
        if (s->firstSound == 0 && top_of(&snd)) {
            s->firstSound = top_of(&snd)->duration;
            s->firstSoundOpen = 1;
        }
    }
    // Cleared last, because the checks above still need to know that the segment just ended
    // belonged to the start phase.
    if (x.ending)
        s->startPhase = 0;
    return 0;
}

} // extern "C"
