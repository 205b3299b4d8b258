// Answer analysis: after the line was found answered, it judges the
// answering party by the lengths of its voice and silence: a long initial
// silence (4), a long silence after voice (3), a long voice (2), or the end
// of the analysis time (1). A limit of 0 means no limit.
#include <initializer_list>

#include "pcpm_int.h"

namespace {

// The newest segment, or null while the structure is empty; callers test for null before they read
// it.
Segment *top_of(DeglitchStructure *d) { return d->count ? &d->segments[d->count - 1] : nullptr; }

// Closes the analysis with one result. g may be null when no deglitched segment exists, and the
// answer duration is then 0. The constant 1 is what AnswerAnalysis returns for a reported
// decision.
int decide(PcpmState *s, const Segment *g, int final, int result)
{
    UpdateAnswerSegmentStatistics(s, g, final);
    s->answerDuration = g ? g->duration : 0;
    ReportAnswerAnalysisResult(s, result);
    return 1;
}

// Answer analysis taking over from outbound analysis with bit 3 of
// EnableAnswerAnalysis: the answer segments since the start point are
// taken back into the answer time.
void take_back(PcpmState *s, int condition)
{
    DeglitchStructure &a = s->answerSegments;
    uint32_t start = 0;
    // The earlier of the two points that are set; 0 means a point was not set, so it must not win
    // the comparison.
    for (uint32_t v : {s->trackingFirst, s->pvdStart})
        if (v && (!start || v < start))
            start = v;
    if (condition == 2) {
        if (!s->trackingFirst)
            start = s->pvdStart;
        // With silence on top of the sound segments there is no answer sound to take back, so the
        // answer time starts empty.
        const Segment *st = top_of(&s->soundSegments);
        if (st && st->value == 0) {
            ResetDeglitchStructure(&a);
            return;
        }
        // Goes back at most SoundSpike samples: at sample 1000 with SoundSpike 7, a start of 900
        // becomes 993.
        if (start && s->samples > s->SoundSpike && start < s->samples - s->SoundSpike)
            start = s->samples - s->SoundSpike;
    }
    if (!start) {
        ResetDeglitchStructure(&a);
        return;
    }
    s->answerStart = s->samples;
    // Both ends count: from 993 to 1000 are 8 samples. A start beyond the current sample gives 0
    // instead of wrapping.
    uint32_t left = s->samples + 1 > start ? s->samples + 1 - start : 0;
    bool foundValue = false, walkedDeglitched = false;
    int i = a.count - 1, ended = -1;
    for (; i >= 0 && left; i--) {
        Segment &g = a.segments[i];
        // The oldest segment walked keeps only the samples since the start
        // point: the rest of it came before the answer time began.
        if (g.duration > left)
            g.duration = left;
        const uint32_t take = g.duration;
        s->answerTime += take;
        left -= take;
        ended = i;
        // The walk runs from newest to oldest, so the first deglitched segment met holds the
        // current answer value.
        if (g.deglitched) {
            if (!foundValue) {
                s->lastAnswerValue = g.value;
                foundValue = true;
            }
            walkedDeglitched = true;
        }
        // Once a deglitched segment was walked, a remainder no longer than a glitch is dropped:
        // before a silence it is held against the spike limit, before sound against the dropout
        // limit.
        if (walkedDeglitched && left <= (g.value == 0 ? a.spikeLimit : a.dropoutLimit))
            break;
    }
    // The oldest segment walked opens the answer time: as silence it becomes the initial silence,
    // otherwise it enters the statistics.
    if (ended >= 0 && a.segments[ended].deglitched && foundValue) {
        const Segment &g = a.segments[ended];
        if (g.value == 0)
            s->initialSilence = g.duration;
        else
            UpdateAnswerSegmentStatistics(s, &g, 0);
    }
    if (foundValue)
        s->silenceFirst = 0;
    // Moves the start back so that it spans the samples really taken: 8 samples up to sample 1000
    // start at 993.
    s->answerStart = s->samples - s->answerTime + 1;
    s->answerHistory = s->answerTime;
    if (ended > 0)
        PurgeDeglitchStructure(&a, ended);
}

} // namespace

extern "C" {

// Takes one sample per call and returns 1 once a result is reported, else 0. The segments are
// deglitched even before the state is decided, because take_back needs that history.
int AnswerAnalysis(PcpmState *s, uint16_t code, uint16_t sound, uint16_t answer)
{
    DeglitchStructure &a = s->answerSegments;
    // Voice wins over sound; sound counts only when the code has none of the bits 0x8800, and
    // everything else is silence.
    const int value = answer == PCPM_VOICE ? PCPM_VOICE : (sound && !(code & 0x8800)) ? PCPM_SOUND : 0;
    const bool stable =
        Deglitch(&a, value, CompareAnswer, ConsolidateAnswer, CleanupAnswerDeglitchStructure, nullptr) != 0;
    if (!s->decided)
        return 0;
    if (!s->answerStarted) {
        const int condition = PcpmReasonToAnswerCondition(s->reason);
        if (!(s->EnableAnswerAnalysis & 8)) {
            s->answerStart = s->samples;
            ResetDeglitchStructure(&a);
        } else if (condition == 1 || condition == 2) {
            take_back(s, condition);
        } else {
            s->answerStart = s->samples;
            ResetDeglitchStructure(&a);
        }
        s->answerStarted = 1;
        // After a reset there is nothing to judge yet; segments left by take_back are judged in
        // this same call.
        if (!a.count)
            return 0;
    } else {
        s->answerTime++;
    }
    bool changed = false, silenceFirstWasSet = false;
    if (stable && a.lastDeglitched >= 0) {
        const int v = a.segments[a.lastDeglitched].value;
        // A new stable value means the segment before it is complete, so its length can be entered
        // now. The value -1 stands for no earlier value.
        if (CompareAnswer(v, s->lastAnswerValue) != 0) {
            if (s->lastAnswerValue != -1) {
                int p = GetPreviousDeglitchedSegment(&a);
                if (p >= 0) {
                    const Segment &g = a.segments[p];
                    if (s->silenceFirst && g.value == 0)
                        s->initialSilence = g.duration;
                    else
                        UpdateAnswerSegmentStatistics(s, &g, 0);
                }
            }
            s->lastAnswerValue = int16_t(v);
            changed = true;
            silenceFirstWasSet = s->silenceFirst != 0;
        }
    }
    const Segment *top = top_of(&a);
    // While the initial silence lasts, only its own limit applies; the return below keeps the
    // other limits from being tested.
    if (s->silenceFirst && !(changed && silenceFirstWasSet) && s->lastAnswerValue == 0) {
        if (stable && top && s->MaxInitialAnswerSilence && top->duration >= s->MaxInitialAnswerSilence) {
            s->initialSilence = top->duration;
            s->answerDuration = top->duration;
            ReportAnswerAnalysisResult(s, 4);
            return 1;
        }
        return 0;
    }
    if (stable && top) {
        if (top->value == 0 && s->MaxAnswerSilence && top->duration >= s->MaxAnswerSilence)
            return decide(s, top, 1, 3);
        // Sound that is not voice counts against the voice limit too, as only 0 is silence here.
        if (top->value != 0 && s->MaxAnswerVoice && top->duration >= s->MaxAnswerVoice)
            return decide(s, top, 1, 2);
    }
    // The initial silence is not charged: with a limit of 200 and 40 samples of initial silence,
    // the time is up when answerTime reaches 240.
    if (s->MaxAnswerAnalysis && s->answerTime - s->initialSilence >= s->MaxAnswerAnalysis) {
        // A top segment not yet deglitched may still be a glitch, so the last deglitched one
        // before it is reported instead.
        if (top && top->deglitched)
            return decide(s, top, 1, 1);
        int p = GetPreviousDeglitchedSegment(&a);
        return decide(s, p >= 0 ? &a.segments[p] : nullptr, 1, 1);
    }
    if (changed && silenceFirstWasSet)
        s->silenceFirst = 0;
    return 0;
}

} // extern "C"
