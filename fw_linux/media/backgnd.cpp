// Background analysis: beside DIS detection, it looks only for the
// terminating tones of the table. Noise between tones is kept as one
// stretch; a tone is recognised after MinCycles x 2 matched segments.
// Decisions are recorded without marking the state decided.
#include "pcpm_int.h"

extern "C" {

int BackgroundPcpm(PcpmState *s, uint16_t code, uint16_t, uint16_t)
{
    s->samples++;
    if ((code & 0xFF00) == 0x1100)
        code = 0;
    const PcpmTable *t = s->table;
    DeglitchStructure &f = s->frequencySegments;
    PcpmCompare compare = s->compareFrequency ? s->compareFrequency : CompareFrequency;
    const bool quick = (t->tableFlags & 8) && code != 0;
    const uint16_t quickFlags = PCPM_TONE_CONTINUOUS | PCPM_TONE_TERMINATING;
    if (!Deglitch(&f, code, compare, ConsolidateFrequency, CleanupBackgroundDeglitchStructure,
                  AdjustBackgroundNoiseDuration))
        return quick && CheckQuickCount(s, quickFlags) ? 1 : 0;
    const int value = f.lastDeglitched >= 0 ? f.segments[f.lastDeglitched].value : 0;
    bool endStart = false;
    if (CompareFrequency(s->lastFrequency, value) != 0) {
        const bool first = s->lastFrequency == 0xFFFF;
        s->lastFrequency = uint16_t(value);
        if (!first) {
            s->segments++;
            endStart = true;
            int scode = 0;
            uint32_t scanLen = 0, refLen = 0;
            GetSegmentCharacteristics(&s->soundSegments, &f, 1, t->tableFlags, &scode, &scanLen, &refLen);
            if (scode != 0 || !s->startPhase) {
                MatchInfo scan, prev = s->match;
                ResetMatchInfo(&scan);
                scan.valid = 1;
                scan.relaxed = 0;
                scan.mask = ScanToneTable(t, scode, scanLen, PCPM_TONE_TERMINATING, 0);
                if (MergeMatchInfo(&s->match, &scan, &prev, t)) {
                    uint32_t need = uint32_t(s->MinCycles) * ((s->match.typeFlags & PCPM_TONE_PAIR_FIRST) ? 4 : 2);
                    if (s->match.toneId != 255 && s->match.cycles >= need) {
                        ReportPcpmResult(s, s->match.toneId, 3);
                        return 1;
                    }
                }
            }
        }
    }
    if (endStart)
        s->startPhase = 0;
    return quick && CheckQuickCount(s, quickFlags) ? 1 : 0;
}

} // extern "C"
