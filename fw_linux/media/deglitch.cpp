// The deglitcher: it turns a stream of sample values into segments of
// stable value, a run becoming stable ("deglitched") once it outlasts the
// glitch limit of its kind (the spike limit for sound, the dropout limit
// for silence). A short interruption of a stable run is absorbed into it;
// the clean-ups merge the glitches before a newly stable run into it, each
// in the way outbound, background and answer analysis need.
#include "detector.h"

namespace {

// A last deglitched segment longer than this is cut back, so counts never
// wrap on a line that stays in one state for days.
constexpr uint32_t kLongest = 0xF0000000u, kCutTo = 0x80000000u;

void cut_long(DeglitchStructure *d)
{
    if (d->lastDeglitched >= 0 && d->segments[d->lastDeglitched].duration > kLongest)
        d->segments[d->lastDeglitched].duration = kCutTo;
}

void refs_on_top(DeglitchStructure *d)
{
    d->pending = 0;
    d->lastDeglitched = int16_t(d->count ? d->count - 1 : -1);
    d->previousDeglitched = int16_t(d->count > 1 ? d->count - 2 : -1);
}

// The walk below the newly deglitched top segment N through the segments
// not yet deglitched: the oldest of N's value (M) and the durations up to
// it. False when N is a glitch after all.
struct Walk {
    int m = -1;
    uint32_t absorbed = 0;
    int lowBytes = 0;
};

bool walk_down(DeglitchStructure *d, PcpmCompare cmp, Walk *w)
{
    const int t = d->count - 1;
    Segment &n = d->segments[t];
    if (IsGlitch(&n, d)) {
        d->previousDeglitched = d->lastDeglitched;
        d->lastDeglitched = -1;
        d->pending = 0;
        return false;
    }
    uint32_t sum = 0;
    int low = 0;
    for (int i = t - 1; i >= 0 && !d->segments[i].deglitched; i--) {
        sum += d->segments[i].duration;
        low += d->segments[i].value & 0xFF;
        if (cmp(d->segments[i].value, n.value) == 0) {
            w->absorbed += sum;
            w->lowBytes += low;
            sum = 0;
            low = 0;
            w->m = i;
        }
    }
    return true;
}

// N moves into M's place with the absorbed durations; the segments above
// are dropped.
void merge_into_m(DeglitchStructure *d, const Walk &w)
{
    Segment n = d->segments[d->count - 1];
    n.duration += w.absorbed;
    d->segments[w.m] = n;
    d->count = uint16_t(w.m + 1);
    d->lastDeglitched = int16_t(w.m);
}

} // namespace

extern "C" {

void InitializeDeglitchStructure(DeglitchStructure *d, uint16_t spikeLimit, uint16_t dropoutLimit)
{
    ResetDeglitchStructure(d);
    d->spikeLimit = spikeLimit;
    d->dropoutLimit = dropoutLimit;
}

void ResetDeglitchStructure(DeglitchStructure *d)
{
    ResetStack(d);
    d->lastDeglitched = -1;
    d->previousDeglitched = -1;
    d->pending = 0;
}

int IsGlitch(const Segment *s, const DeglitchStructure *limits)
{
    return s->duration <= (s->value != 0 ? limits->spikeLimit : limits->dropoutLimit);
}

int Deglitch(DeglitchStructure *d, int value, PcpmCompare cmp, PcpmConsolidate consolidate, PcpmCleanup cleanup,
             PcpmAdjust adjust)
{
    int si = -1;
    if (d->count) {
        const int t = d->count - 1;
        if (cmp(d->segments[t].value, value) == 0) {
            si = t;
        } else if (d->lastDeglitched >= 0) {
            const Segment &last = d->segments[d->lastDeglitched];
            uint16_t limit = last.value == 0 ? d->spikeLimit : d->dropoutLimit;
            if (d->pending <= limit && cmp(last.value, value) == 0)
                si = d->lastDeglitched;
        }
    }
    if (si >= 0) {
        Segment *s = &d->segments[si];
        s->duration++;
        if (si != d->count - 1) {
            // The interruption since the stable run was a glitch.
            d->count = uint16_t(si + 1);
            s->duration += d->pending;
            d->pending = 0;
        }
        s->value = int16_t(consolidate(s->value, value));
        if (!IsGlitch(s, d)) {
            if (!s->deglitched) {
                s->deglitched = 1;
                d->previousDeglitched = d->lastDeglitched;
                d->lastDeglitched = int16_t(si);
                d->pending = 0;
                if (cleanup)
                    cleanup(d, cmp);
            }
            cut_long(d);
            return 1;
        }
    } else {
        Segment s;
        InitializeSegment(&s, value, 1);
        StackPush(d, &s);
    }
    d->pending++;
    if (adjust && adjust(d, cmp, cleanup)) {
        cut_long(d);
        return 1;
    }
    if (d->count > 18)
        PurgeDeglitchStructure(d, 6);
    return 0;
}

int GetPreviousDeglitchedSegment(const DeglitchStructure *d)
{
    if (d->lastDeglitched >= 0 && d->lastDeglitched == d->count - 1)
        return d->previousDeglitched;
    return d->lastDeglitched;
}

int GetLongestUndeglitchedSegment(const DeglitchStructure *d)
{
    if (d->count < 2)
        return -1;
    int best = -1;
    for (int i = d->count - 2; i >= 0 && !d->segments[i].deglitched; i--) {
        const Segment &s = d->segments[i];
        if ((s.value & 0x8800) && (best < 0 || s.duration >= d->segments[best].duration))
            best = i;
    }
    return best;
}

void CleanupOutboundDeglitchStructure(DeglitchStructure *d, PcpmCompare cmp)
{
    if (!d->count)
        return;
    Walk w;
    if (walk_down(d, cmp, &w) && w.m >= 0)
        merge_into_m(d, w);
}

void CleanupAnswerDeglitchStructure(DeglitchStructure *d, PcpmCompare cmp)
{
    if (!d->count)
        return;
    Walk w;
    if (!walk_down(d, cmp, &w))
        return;
    if (w.m >= 0) {
        Segment &n = d->segments[d->count - 1];
        n.value = int16_t(ConsolidateAnswer(n.value, PCPM_SOUND | (w.lowBytes > 255 ? 255 : w.lowBytes)));
        merge_into_m(d, w);
    }
    refs_on_top(d);
}

// Background analysis keeps only tones and one stretch of noise between
// them.
void CleanupBackgroundDeglitchStructure(DeglitchStructure *d, PcpmCompare cmp)
{
    if (!d->count)
        return;
    const int t = d->count - 1;
    const bool hasN = d->segments[t].deglitched;
    Segment n = d->segments[t];
    int i = hasN ? t - 1 : t;
    uint32_t sum = 0, absorbed = 0;
    int m = -1;
    for (; i >= 0; i--) {
        const Segment &s = d->segments[i];
        if (s.deglitched && (s.value & 0x8800))
            break;
        sum += s.duration;
        if (hasN && cmp(s.value, n.value) == 0) {
            absorbed += sum;
            sum = 0;
            m = i;
        }
    }
    int store = i + 1;
    if (hasN && m >= 0) {
        n.duration += absorbed;
        if (n.value == 0) {
            n.duration += sum;
            sum = 0;
        }
    }
    if ((!(hasN && m >= 0) || n.value != 0) && sum > d->dropoutLimit) {
        Segment noise;
        InitializeSegment(&noise, 0, sum);
        noise.deglitched = 1;
        d->segments[store++] = noise;
    }
    if (hasN) {
        if (store > 0 && cmp(d->segments[store - 1].value, n.value) == 0) {
            n.duration += d->segments[store - 1].duration;
            store--;
        }
        d->segments[store++] = n;
    }
    d->count = uint16_t(store);
    refs_on_top(d);
}

int AdjustBackgroundNoiseDuration(DeglitchStructure *d, PcpmCompare cmp, PcpmCleanup cleanup)
{
    if (d->lastDeglitched >= 0 && d->count && d->segments[d->count - 1].duration == 1 &&
        d->pending > d->dropoutLimit) {
        if (cleanup)
            cleanup(d, cmp);
        return 1;
    }
    return 0;
}

} // extern "C"
