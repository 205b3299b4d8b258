// The tone-table scan and the bookkeeping of matched tones: a finished
// segment (its code and length) is scanned against the rows of the board
// table, giving a mask of the rows it fits; the masks of successive
// segments are intersected, and the cycles counted while they keep meeting.
#include "detector.h"

namespace {

// Matches finished tone segments against the rows of a tone table and follows which rows still fit
// as segments arrive. ScanToneTable decodes a segment's code into filter frequencies and returns
// one bit per fitting row. MergeMatchInfo intersects that mask with the previous one, counts the
// cycles and has CalculateMode name the tone. CompareMatches classifies a scan that no longer fits
// the earlier cadence. A toneId of 255 with toneIndex 0 means that no single tone is settled.
uint16_t filter(const PcpmTable *t, int index) { return index < PCPM_FILTERS ? t->Frequencies[index] : 0; }

// A wildcard row ignores the lower frequency, and its PCPM_ANY_FREQUENCY accepts any high but 0.
// Other rows need both frequencies equal and in order.
bool segment_matches(const PcpmSegmentRow &g, bool wildcard, uint16_t low, uint16_t high)
{
    if (wildcard)
        return g.freq2 == high || (g.freq2 == PCPM_ANY_FREQUENCY && high != 0);
    return g.freq1 == low && g.freq2 == high;
}

uint16_t scan_pair(const PcpmTable *t, uint16_t low, uint16_t high, uint32_t duration, uint16_t required,
                   int relaxed)
{
    uint16_t mask = 0;
    for (int i = 0; i < t->toneCount && i < PCPM_TONE_ROWS; i++) {
        const PcpmToneRow &r = t->Tones[i];
        if ((r.type & required) != required)
            continue;
        const uint16_t pair = PCPM_TONE_PAIR_FIRST | PCPM_TONE_PAIR_SECOND;
        // A row with both pair flags reports on the bit of the row before it: row 5 sets bit 4.
        int bit = (r.type & pair) == pair && i > 0 ? i - 1 : i;
        const bool wildcard = r.type & PCPM_TONE_WILDCARD;
        bool hit = false;
        // A continuous tone is judged by its first segment and minimum length alone; relaxed does
        // not waive that minimum.
        if (r.type & PCPM_TONE_CONTINUOUS) {
            hit = segment_matches(r.seg[0], wildcard, low, high) && r.seg[0].minOn <= duration;
        } else {
            // One fitting segment is enough. With minOn 30 and maxOn 60, a duration of 20 hits
            // only when relaxed, and 70 never does.
            for (const PcpmSegmentRow &g : r.seg)
                hit = hit || (segment_matches(g, wildcard, low, high) && (relaxed || duration >= g.minOn) &&
                              duration <= g.maxOn);
        }
        if (hit)
            mask = uint16_t(mask | 1u << bit);
    }
    return mask;
}

} // namespace

extern "C" {

uint16_t ScanToneTable(const PcpmTable *t, int icode, uint32_t duration, uint16_t required, int relaxed)
{
    const uint16_t code = uint16_t(icode);
    if (code == 0)
        return scan_pair(t, 0, 0, duration, required, relaxed);
    if (code == PCPM_SOUND || !(code & 0x8800))
        return scan_pair(t, 0, PCPM_ANY_FREQUENCY, duration, required, relaxed);
    if ((code & 0x8800) == 0x0800)
        return scan_pair(t, 0, filter(t, code & 0xF), duration, required, relaxed);
    // Two filters sit in the low two nibbles. A top byte of 0x88 also tries the lowest nibble
    // alone: 0x8852 scans filter 2, then the pair 5 and 2.
    uint16_t mask = 0;
    if ((code & 0xFF00) == 0x8800)
        mask = scan_pair(t, 0, filter(t, code & 0xF), duration, required, relaxed);
    uint16_t a = filter(t, (code >> 4) & 0xF), b = filter(t, code & 0xF);
    // scan_pair wants the lower frequency first.
    if (a > b) {
        uint16_t x = a;
        a = b;
        b = x;
    }
    return uint16_t(mask | scan_pair(t, a, b, duration, required, relaxed));
}

void ResetMatchInfo(MatchInfo *m)
{
    m->valid = 0;
    // All bits set, so intersecting with a reset record keeps the scan's mask whole.
    m->mask = 0xFFFF;
    m->typeFlags = 0;
    m->toneId = 255;
    m->toneIndex = 0;
    m->cycles = 0;
    m->relaxed = 1;
}

void CalculateMode(const PcpmTable *t, MatchInfo *m)
{
    m->typeFlags = 0;
    m->toneIndex = 0;
    m->toneId = 255;
    int counted = 0;
    for (int i = 0; i < PCPM_TONE_ROWS; i++) {
        if (!(m->mask & (1u << i)))
            continue;
        const PcpmToneRow &r = t->Tones[i];
        // A row counts only if its id or type bit 0 differs from what was last taken, so
        // neighbouring rows of one tone count once. Ids 7 and 9 count as two, which leaves the
        // tone undecided though typeFlags keeps both rows' bits.
        if (r.toneId != m->toneId || (r.type & 1) != (m->typeFlags & 1)) {
            m->typeFlags = uint16_t(m->typeFlags | r.type);
            m->toneIndex = uint8_t(i);
            m->toneId = r.toneId;
            counted++;
        }
    }
    if (counted > 1) {
        m->toneIndex = 0;
        m->toneId = 255;
    }
}

int MergeMatchInfo(MatchInfo *cur, const MatchInfo *scan, const MatchInfo *prev, const PcpmTable *t)
{
    const uint16_t inter = uint16_t(scan->mask & prev->mask);
    const uint16_t oldMask = cur->mask;
    // Read before cur is written, so the count holds even when prev is cur.
    const uint32_t oldRelaxed = cur->relaxed, prevCycles = prev->cycles;
    if (!inter) {
        cur->mask = scan->mask;
        // A relaxed scan changes the mask but leaves the cycle count alone.
        if (!scan->relaxed)
            cur->cycles = scan->mask ? 1 : 0;
    } else {
        cur->mask = inter;
        if (!scan->relaxed)
            cur->cycles = prevCycles + 1;
    }
    cur->valid = 1;
    cur->relaxed = scan->relaxed;
    if (cur->mask != oldMask || cur->relaxed != oldRelaxed)
        CalculateMode(t, cur);
    // After four cycles without a decision, rows flagged PCPM_TONE_PAIR_FIRST are dropped. If mask
    // 0x0030 has that flag on row 4 only, 0x0020 remains and row 5 names the tone. If nothing
    // would remain, cur stays as it was.
    if (cur->cycles >= 4 && cur->toneId == 255) {
        uint16_t mask = 0, flags = 0;
        uint8_t index = 0, id = 255;
        int n = 0;
        for (int i = 0; i < PCPM_TONE_ROWS; i++) {
            const PcpmToneRow &r = t->Tones[i];
            if (!(cur->mask & (1u << i)) || (r.type & PCPM_TONE_PAIR_FIRST))
                continue;
            mask = uint16_t(mask | 1u << i);
            flags = uint16_t(flags | r.type);
            index = uint8_t(i);
            id = r.toneId;
            n++;
        }
        if (n > 0) {
            cur->mask = mask;
            cur->typeFlags = flags;
            cur->toneIndex = n > 1 ? 0 : index;
            cur->toneId = n > 1 ? 255 : id;
        }
    }
    return inter != 0;
}

// Returns 0 while the masks still meet or prev was no cadence. Otherwise the result is 1 (2 if
// relaxed) when other rows fit, and 8 (13 if relaxed) when none does.
int CompareMatches(const MatchInfo *scan, const MatchInfo *prev)
{
    if ((scan->mask & prev->mask) || !(prev->typeFlags & PCPM_TONE_CADENCE))
        return 0;
    if (scan->mask)
        return scan->relaxed ? 2 : 1;
    return scan->relaxed ? 13 : 8;
}

} // extern "C"
