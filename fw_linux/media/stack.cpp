// The segment stack of a deglitch structure: at most 20 runs, oldest first.
// A push onto a full stack drops the oldest; the structure's references to
// its deglitched segments follow the segments they name.
#include <cstring>
#include <initializer_list>

#include "detector.h"

extern "C" {

void ResetStack(DeglitchStructure *d)
{
    d->count = 0;
    d->dropped = 0;
}

void InitializeSegment(Segment *s, int value, uint32_t duration)
{
    s->value = int16_t(value);
    s->duration = duration;
    s->deglitched = 0;
}

void PurgeDeglitchStructure(DeglitchStructure *d, int n)
{
    if (n <= 0 || n > d->count)
        return;
    memmove(d->segments, d->segments + n, sizeof(Segment) * size_t(d->count - n));
    d->count = uint16_t(d->count - n);
    for (int16_t *ref : {&d->lastDeglitched, &d->previousDeglitched})
        *ref = *ref < n ? int16_t(-1) : int16_t(*ref - n);
}

void PurgeStack(DeglitchStructure *d, int n) { PurgeDeglitchStructure(d, n); }

int StackPush(DeglitchStructure *d, const Segment *s)
{
    if (d->count >= PCPM_STACK_SEGMENTS) {
        PurgeDeglitchStructure(d, 1);
        d->dropped++;
    }
    d->segments[d->count++] = *s;
    return d->count;
}

} // extern "C"
