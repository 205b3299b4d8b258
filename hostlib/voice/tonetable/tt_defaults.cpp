// The tone-table library's shared routines: the three default parameter
// sets (library reset, table defaults, file reader's start image), the
// conversions between a file image and the master table, the backup of
// the master table around a file load, the error tones, the adjustment of
// a table's global parameters to its rows, and the print of a board table.
#include <algorithm>
#include <cstddef>

#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// The default parameter sets by column: the library reset
// (DefaultAllVariables), the table defaults (InitUninitPCPM) and the file
// reader's start image (InitPcpmStructs). One row per field.
struct DefaultRow {
    // Byte position inside PcpmParam2_s, so that one loop can write fields of either width without
    // naming them.
    size_t offset;
    uint8_t size;  // 1 or 2 bytes
    uint16_t reset, uninit, parse;
};

// The width is taken from the field itself, so changing a field between one and two bytes needs no
// edit in the rows below.
#define PCPM_ROW(field, r, u, p) \
    {offsetof(PcpmParam2_s, field), uint8_t(sizeof(PcpmParam2_s::field)), r, u, p}
// The columns differ in two rows only: MaxRings (4 after a reset, otherwise 2) and TermDropout (7
// after a reset, otherwise 10). ResPack0, Reserved0, Filter and Tones have no row, so each caller
// of apply has to deal with them itself.
const DefaultRow kDefaults[] = {
    PCPM_ROW(StructureSize, kStructureSize, kStructureSize, kStructureSize),
    PCPM_ROW(TableVersion, kTableVersion, kTableVersion, kTableVersion),
    PCPM_ROW(MaxStartSilence, 2500, 2500, 2500),
    PCPM_ROW(MaxStartSound, 312, 312, 312),
    PCPM_ROW(MinSpeech, 3, 3, 3),
    PCPM_ROW(PcpmDelay, 0, 0, 0),
    PCPM_ROW(StartSegment, 0, 0, 0),
    PCPM_ROW(MaxRings, 4, 2, 2),
    PCPM_ROW(MinCycles, 2, 2, 2),
    PCPM_ROW(SoundSpike, 7, 7, 7),
    PCPM_ROW(SoundDropout, 7, 7, 7),
    PCPM_ROW(PvcSpike, 1, 1, 1),
    PCPM_ROW(PvcDropout, 1, 1, 1),
    PCPM_ROW(TermSpike, 2, 2, 2),
    PCPM_ROW(TermDropout, 7, 10, 10),
    PCPM_ROW(FrequencyLock, 2, 2, 2),
    PCPM_ROW(MaxFrequencyShifts, 5, 5, 5),
    PCPM_ROW(MaxFrequencyDrops, 5, 5, 5),
    PCPM_ROW(MaxUnmatchedSegments, 3, 3, 3),
    PCPM_ROW(FrequencyCover, 70, 70, 70),
    PCPM_ROW(PcpmOptimize, 1, 1, 1),
    PCPM_ROW(IgnoreFrequencyDeviation, 1, 1, 1),
    PCPM_ROW(EnableRingbackTracking, 1, 1, 1),
    PCPM_ROW(EnablePvc, 1, 1, 1),
    PCPM_ROW(EnableAnswerAnalysis, 0, 0, 0),
    PCPM_ROW(MaxAnswerAnalysis, 187, 187, 187),
    PCPM_ROW(MaxAnswerVoice, 156, 156, 156),
    PCPM_ROW(MaxAnswerSilence, 34, 34, 34),
    PCPM_ROW(WbEnergy, 32, 32, 32),
    PCPM_ROW(TableSize, 0, 0, 0),
    PCPM_ROW(ResPack1, 0, 0, 0),
};
#undef PCPM_ROW

enum class Column { reset, uninit, parse };

// Writes the listed fields and leaves the other bytes of the table as they were. InitUninitPCPM
// depends on that to keep its reserved values.
void apply(PcpmParam2_s *table, Column c)
{
    unsigned char *base = reinterpret_cast<unsigned char *>(table);
    for (const DefaultRow &r : kDefaults) {
        const uint16_t v = c == Column::reset ? r.reset : c == Column::uninit ? r.uninit : r.parse;
        if (r.size == 1) {
            base[r.offset] = uint8_t(v);
        } else {
            // The low byte goes first, which is how a little-endian host stores a uint16_t: 312
            // (0x0138) is written as 0x38, then 0x01.
            base[r.offset] = uint8_t(v);
            base[r.offset + 1] = uint8_t(v >> 8);
        }
    }
}

// Sets the four thresholds and leaves Freq and Coeff alone. Callers run it after clearing the
// bank, since a later memset would wipe the values out.
void default_thresholds(PcpmFilter2_s &bank)
{
    bank.MinEnergy = 2;
    bank.Twist = 4096;
    bank.InToOut = 8192;
    bank.InToIn = 16384;
}

// The callers pass a duration minus 2, which can reach zero or below. A duration of 1 gives -1 and
// is stored as 1, and 300 is stored as 255 instead of wrapping to 44.
uint8_t clamp_byte(int v) { return uint8_t(std::clamp(v, 1, 255)); }

// A segment with no frequency is a pause. This test decides whether a duration counts for the
// silence scans or for the sound scans.
bool silent(const PcpmSegment2_s &s) { return s.Freq1 == 0 && s.Freq2 == 0; }

// A continuous tone with no other flag takes no part in the sound maximum.
bool plain_continuous(const PcpmTone2_s &r) { return (r.Type & ~PCPM_TYPE_CONTINUOUS) == 0; }

// Shared loop of the four duration scans. The two segments of a row are kept apart: first takes
// the result for Seg[0], second the one for Seg[1]. A result of 0 means that no matching segment
// supplied a duration, and callers test for it.
template <typename Fits>
void scan(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask, bool max, Fits fits)
{
    *first = 0;
    *second = 0;
    int bound[2] = {max ? rows[0].Seg[0].MaxOn : rows[0].Seg[0].MinOn,
                    max ? rows[0].Seg[1].MaxOn : rows[0].Seg[1].MinOn};
    int *out[2] = {first, second};
    for (int i = 0; i < kMaxTones; ++i) {
        const PcpmTone2_s &r = rows[i];
        // Unused rows have Type 0 and match no mask, so the loop can run over the whole array
        // without knowing the table size.
        if ((r.Type & mask) == 0)
            continue;
        for (int s = 0; s < 2; ++s) {
            if (!fits(r, r.Seg[s]))
                continue;
            const int v = max ? r.Seg[s].MaxOn : r.Seg[s].MinOn;
            // Equality has to count because the bound starts at row 0's own value; with a strict
            // test row 0 could not report itself. With MaxOn 50 in row 0 and 70 in row 1, the
            // result goes from 0 to 50 to 70. In a minimum scan a duration of 0 means unset and is
            // passed over.
            if (max ? v >= bound[s] : (v != 0 && v <= bound[s])) {
                bound[s] = v;
                *out[s] = v;
            }
        }
    }
}

}  // namespace

void reset_defaults(PcpmParam2_s *table)
{
    // The default rows do not cover the filter bank or the tones, so the whole table is cleared
    // first.
    std::memset(table, 0, sizeof(*table));
    apply(table, Column::reset);
}

void parse_defaults(PcpmParam2_s *table)
{
    std::memset(table, 0, sizeof(*table));
    apply(table, Column::parse);
}

// Keeps ResPack0 and the first four bytes of the reserved group.
void InitUninitPCPM(PcpmParam2_s *table)
{
    const uint8_t respack0 = table->ResPack0;
    const uint16_t r0 = table->Reserved0[0], r1 = table->Reserved0[1];
    apply(table, Column::uninit);
    std::memset(table->Reserved0, 0, sizeof(table->Reserved0));
    table->Reserved0[0] = r0;
    table->Reserved0[1] = r1;
    table->ResPack0 = respack0;
    // Filter and Tones hold no defaults of their own in kDefaults, so they are rebuilt here:
    // frequencies and rows become zero, and each coefficient takes the lowest int16_t value.
    std::memset(&table->Filter, 0, sizeof(table->Filter));
    for (int i = 0; i < kFilters; ++i)
        table->Filter.Coeff[i] = -32768;
    default_thresholds(table->Filter);
    std::memset(table->Tones, 0, sizeof(table->Tones));
}

void DefaultAllVariables()
{
    // Everything is zeroed before the defaults go in, because the structures cleared here contain
    // the tables that reset_defaults fills. BackupSaved and the error tones are not touched, so a
    // backup that is pending stays pending.
    ToneTableState &s = state();
    std::memset(&s.zvPcpmTable, 0, sizeof(s.zvPcpmTable));
    std::memset(s.zvToneTable, 0, sizeof(s.zvToneTable));
    std::memset(&s.pcpm_data, 0, sizeof(s.pcpm_data));
    std::memset(&s.TableData, 0, sizeof(s.TableData));
    reset_defaults(&s.TableData.Table);
    reset_defaults(&s.MstrPCPM);
    reset_defaults(&s.WorkPCPM);
    std::memset(s.MtOnOff, 0, sizeof(s.MtOnOff));
    std::memset(s.ToneName, 0, sizeof(s.ToneName));
    std::memset(s.MstrTones, 0, sizeof(s.MstrTones));
    s.WorkTonesHeld = false;
    std::memset(&s.InternalFreqs, 0, sizeof(s.InternalFreqs));
    default_thresholds(s.InternalFreqs);
    s.ToneCount = 0;
    s.MPCPMvalid = 0;
    s.PCPMtabSaved = 0;
    s.FreqScanDone = false;
    s.CadScanDone = false;
}

void AssignPcpmData(const PcpmFileImage &image)
{
    // The rows end up in two places, MstrTones and MstrPCPM.Tones, and both must agree. MPCPMvalid
    // is not changed here, and save_curr_pcpm makes no backup unless it is 1.
    ToneTableState &s = state();
    // The count comes from the file image, so it is limited to the number of rows the arrays can
    // hold.
    s.ToneCount = std::clamp<int>(image.ToneCount, 0, kMaxTones);
    s.MstrPCPM = image.Table;
    s.InternalFreqs = image.Table.Filter;
    // The coefficients are recomputed in both copies of the bank, so those listed in the file do
    // not stay in force by themselves.
    recompute_coefficients(s.MstrPCPM.Filter);
    recompute_coefficients(s.InternalFreqs);
    for (int i = 0; i < kMaxTones; ++i) {
        const PcpmTone2_s &r = image.Table.Tones[i];
        s.MstrTones[i] = r;
        s.MstrPCPM.Tones[i] = r;
        // A continuous row may have the open upper limit 0xFFFF, which makes a midpoint useless:
        // 100 and 65535 would give 32817, more than an int16_t holds. The minimum is therefore
        // used for both times.
        if (is_continuous(r)) {
            s.MtOnOff[i][0] = int16_t(r.Seg[0].MinOn);
            s.MtOnOff[i][1] = int16_t(r.Seg[0].MinOn);
        } else {
            // The nominal time is the middle of the allowed range, rounded down: 40 and 61 give
            // 50.
            s.MtOnOff[i][0] = int16_t((unsigned(r.Seg[0].MinOn) + r.Seg[0].MaxOn) / 2);
            s.MtOnOff[i][1] = int16_t((unsigned(r.Seg[1].MinOn) + r.Seg[1].MaxOn) / 2);
        }
        copy_name(s.ToneName[i], image.ToneInfo[i].Name);
    }
}

void RetrievePcpmData(PcpmFileImage *image)
{
    // Works back from the master rows to the nominal times and flags of a tone list. TableNumber
    // is not written and keeps the value the caller's image had.
    const ToneTableState &s = state();
    image->ToneCount = s.ToneCount;
    image->Table = s.MstrPCPM;
    // MstrTones is the source for the rows, so it replaces the copy that came along with MstrPCPM.
    std::memcpy(image->Table.Tones, s.MstrTones, sizeof(s.MstrTones));
    int tone = 0;
    for (int i = 0; i < kMaxTones; ++i) {
        const PcpmTone2_s &r = s.MstrTones[i];
        PcpmToneInfo &info = image->ToneInfo[i];
        // Unlike MtOnOff, which repeats the minimum, the image gets an off time of 0 for a
        // continuous row.
        if (is_continuous(r)) {
            info.OnTime = int16_t(r.Seg[0].MinOn);
            info.OffTime = 0;
        } else {
            info.OnTime = int16_t((unsigned(r.Seg[0].MinOn) + r.Seg[0].MaxOn) / 2);
            info.OffTime = int16_t((unsigned(r.Seg[1].MinOn) + r.Seg[1].MaxOn) / 2);
        }
        // Only bits 0x0040, 0x0002 and 0x0001 of Type are passed on; the terminating and
        // cadence-only flags travel in their own fields.
        info.Type = uint16_t(r.Type & 0x0043);
        info.Terminating = (r.Type & PCPM_TYPE_TERMINATING) != 0 ? 1 : 0;
        info.CadenceOnly = (r.Type & PCPM_TYPE_CADENCE_ONLY) != 0 ? 1 : 0;
        // The second row of a pair shares the name of the row before it, so the name index steps
        // back. With row 0 single and rows 1 and 2 a pair, the names used are 0, 1, 1, and row 3
        // goes on with 2. The test on tone keeps the index from going below zero when row 0
        // carries both flags.
        if ((r.Type & (PCPM_TYPE_PAIRED | PCPM_TYPE_SECOND)) == (PCPM_TYPE_PAIRED | PCPM_TYPE_SECOND) && tone > 0)
            --tone;
        copy_name(info.Name, s.ToneName[std::min(tone, kMaxTones - 1)]);
        ++tone;
    }
}

void save_curr_pcpm()
{
    ToneTableState &s = state();
    if (s.MPCPMvalid != 1) {
        // With no valid master table, an older backup must be dropped too, or a failed load would
        // bring back a table that is out of date.
        s.BackupSaved = false;
        return;
    }
    s.BackupPCPM = s.MstrPCPM;
    std::memset(s.BackupTones, 0, sizeof(s.BackupTones));
    // TableSize is a byte and can exceed the number of rows, so the copy is limited to the array.
    const int n = std::min<int>(s.MstrPCPM.TableSize, kMaxTones);
    std::memcpy(s.BackupTones, s.MstrTones, sizeof(PcpmTone2_s) * size_t(n));
    s.BackupSaved = true;
}

void restore_curr_pcpm()
{
    ToneTableState &s = state();
    // A backup can be restored once: the flag is cleared at the end, and a further call does
    // nothing until save_curr_pcpm has run again.
    if (!s.BackupSaved)
        return;
    s.MstrPCPM = s.BackupPCPM;
    const int n = std::min<int>(s.BackupPCPM.TableSize, kMaxTones);
    std::memcpy(s.MstrTones, s.BackupTones, sizeof(PcpmTone2_s) * size_t(n));
    s.ToneCount = n;
    s.MPCPMvalid = 1;
    s.BackupSaved = false;
}

void badtf()
{
    // The count is cleared before the restore because the restore sets it again. With no backup it
    // stays 0; in the other order a restored table would lose its count.
    state().ToneCount = 0;
    restore_curr_pcpm();
}

void PostLibError(int count, const char (*names)[kNameSize], const char *single)
{
    // The name list takes precedence over the single name. When both pointers are null, the tones
    // of the previous error remain.
    ToneTableState &s = state();
    if (names != nullptr) {
        // There is room for two names: a count of 5 becomes 2, and a negative one becomes 0, which
        // just clears the list.
        const int n = std::clamp(count, 0, 2);
        std::memset(s.ErrorTone, 0, sizeof(s.ErrorTone));
        for (int i = 0; i < n; ++i)
            copy_name(s.ErrorTone[i], names[i]);
        s.ErrorToneCount = n;
    } else if (single != nullptr) {
        std::memset(s.ErrorTone, 0, sizeof(s.ErrorTone));
        copy_name(s.ErrorTone[0], single);
        s.ErrorToneCount = 1;
    }
}

int in_rtfilts(unsigned frequency)
{
    // Returns the lowest matching slot, or kFilters when there is none, so the result must be
    // checked before it is used as an index. Looking for 0 finds the first empty slot.
    const PcpmFilter2_s &bank = state().MstrPCPM.Filter;
    for (int i = 0; i < kFilters; ++i)
        if (bank.Freq[i] == frequency)
            return i;
    return kFilters;
}

// 13 percent of value, rounded to the nearest whole number for values of zero or more: 100 gives
// 13, and 50 (6.5) gives 7.
int tol_13(int value) { return (13 * value + 50) / 100; }

void GetMaxSilDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask)
{
    scan(rows, first, second, mask, true, [](const PcpmTone2_s &, const PcpmSegment2_s &g) { return silent(g); });
}

void GetMaxSndDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask)
{
    // Rows whose single flag is the continuous one are left out of this maximum, since an upper
    // limit of 0xFFFF would win it and adding the margin of 2 would wrap to 1. A mask of just that
    // flag has nothing useful to scan.
    if (mask == PCPM_TYPE_CONTINUOUS) {
        *first = 0;
        *second = 0;
        return;
    }
    scan(rows, first, second, mask, true,
         [](const PcpmTone2_s &r, const PcpmSegment2_s &g) { return !silent(g) && !plain_continuous(r); });
}

void GetMinSilDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask)
{
    scan(rows, first, second, mask, false, [](const PcpmTone2_s &, const PcpmSegment2_s &g) { return silent(g); });
}

void GetMinSndDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask)
{
    scan(rows, first, second, mask, false,
         [](const PcpmTone2_s &, const PcpmSegment2_s &g) { return !silent(g); });
}

// Makes the global limits of a table fit its rows: start windows that
// cover the longest segments, spike and drop-out limits below the shortest
// ones. Byte fields are kept within 1 to 255.
void AdvancedParamAdjustment(PcpmParam2_s *t)
{
    // The order of the steps matters: later ones read limits that earlier ones may have moved, as
    // FrequencyLock does with SoundSpike. The scans use the table's own rows, so these must be
    // filled in first.
    const PcpmTone2_s *rows = t->Tones;
    int a = 0, b = 0;
    GetMaxSilDurations(rows, &a, &b, 0x018F);
    // The margin of 2 puts the window above the longest silence: with 3000 and 2600 against a
    // limit of 2500, the new limit is 3002.
    if (t->MaxStartSilence < a || (a != 0 && b != 0 && t->MaxStartSilence < b))
        t->MaxStartSilence = uint16_t(std::max(a, b) + 2);
    if (t->MaxStartSilence < t->SoundDropout)
        t->MaxStartSilence = uint16_t(t->SoundDropout + 2);
    GetMaxSndDurations(rows, &a, &b, 0x018F);
    if (t->MaxStartSound < a || (a != 0 && b != 0 && t->MaxStartSound < b))
        t->MaxStartSound = uint16_t(std::max(a, b) + 2);
    if (t->MaxStartSound < t->SoundSpike)
        t->MaxStartSound = uint16_t(t->SoundSpike + 2);
    if (t->MinSpeech < t->PvcSpike)
        t->MinSpeech = uint16_t(t->PvcSpike + 2);
    // Zero means that a scan found nothing, so it must not win as the smaller value: 0 and 40 give
    // 40, and 0 and 0 give 0, which leaves the limit alone.
    auto smaller_nonzero = [](int x, int y) { return x == 0 ? y : y == 0 ? x : std::min(x, y); };
    // This mask lacks bit 0x0008, which the other table-wide scans include, so a row with that bit
    // alone has no say in the spike limit.
    GetMinSndDurations(rows, &a, &b, 0x0187);
    // A shortest sound of 5 against a SoundSpike of 7 lowers it to 3; a shortest sound of 1 or 2
    // gives 1.
    if (int m = smaller_nonzero(a, b); m != 0 && (m & 0xFF) < t->SoundSpike)
        t->SoundSpike = clamp_byte(m - 2);
    GetMinSilDurations(rows, &a, &b, 0x018F);
    if (int m = smaller_nonzero(a, b); m != 0 && (m & 0xFF) < t->SoundDropout)
        t->SoundDropout = clamp_byte(m - 2);
    if ((t->MinSpeech & 0xFF) < t->PvcSpike)
        t->PvcSpike = clamp_byte(int(t->MinSpeech) - 2);
    if (t->TermSpike == 0)
        t->TermSpike = 2;
    GetMinSndDurations(rows, &a, &b, PCPM_TYPE_TERMINATING);
    if (a != 0 && b != 0) {
        if (a < b && a < t->TermSpike)
            t->TermSpike = clamp_byte(a - 2);
        else if (b < a && b < t->TermSpike)
            t->TermSpike = clamp_byte(b - 2);
    }
    GetMinSilDurations(rows, &a, &b, PCPM_TYPE_TERMINATING);
    // Both segments must have supplied a silence, or the limit stays as it is. With 6 and 40
    // against a TermDropout of 10, the new value is 4.
    if (a != 0 && b != 0) {
        if (a < b && a < t->TermDropout)
            t->TermDropout = clamp_byte(a - 2);
        else if (b < a && b < t->TermDropout)
            t->TermDropout = clamp_byte(b - 2);
    }
    // Must come after SoundSpike has its final value. With SoundSpike lowered to 1 and
    // FrequencyLock at 2, the lock becomes 1.
    if (t->SoundSpike < t->FrequencyLock)
        t->FrequencyLock = clamp_byte(int(t->SoundSpike) - 2);
    // One row with the high bit of ToneId set is enough to switch PcpmOptimize off for the whole
    // table; nothing here switches it on.
    for (const PcpmTone2_s &r : t->Tones)
        if ((r.ToneId & 0x80) != 0) {
            t->PcpmOptimize = 0;
            break;
        }
    if (t->MaxAnswerVoice > t->MaxAnswerAnalysis)
        t->MaxAnswerVoice = uint16_t(t->MaxAnswerAnalysis - 2);
    if (t->MaxAnswerSilence > t->MaxAnswerAnalysis)
        t->MaxAnswerSilence = uint16_t(t->MaxAnswerAnalysis - 2);
}

void DisplayToneTable(const PcpmBoardTable &b)
{
    // Not every line is a stored field: the answer spike, the answer drop-out and the initial
    // answer silence are worked out from the table by helpers at print time.
    const PcpmParam2_s &t = b.Table;
    struct Line {
        const char *label;
        unsigned value;
    };
    const Line lines[] = {
        {"TableNumber", b.TableNumber},
        {"StructureSize", t.StructureSize},
        {"TableVersion", t.TableVersion},
        {"TableSize", t.TableSize},
        {"MaxStartSilence", t.MaxStartSilence},
        {"MaxStartSound", t.MaxStartSound},
        {"MinSpeech", t.MinSpeech},
        {"PcpmDelay", t.PcpmDelay},
        {"SoundSpike", t.SoundSpike},
        {"SoundDropout", t.SoundDropout},
        {"PvcSpike", t.PvcSpike},
        {"PvcDropout", t.PvcDropout},
        {"TermSpike", t.TermSpike},
        {"TermDropout", t.TermDropout},
        {"AnswerSpike", answer_spike(t)},
        {"AnswerDropout", answer_dropout(t)},
        {"StartSegment", t.StartSegment},
        {"MaxRings", t.MaxRings},
        {"MinCycles", t.MinCycles},
        {"FrequencyLock", t.FrequencyLock},
        {"MaxFrequencyShifts", t.MaxFrequencyShifts},
        {"MaxFrequencyDrops", t.MaxFrequencyDrops},
        {"MaxUnmatchedSegments", t.MaxUnmatchedSegments},
        {"FrequencyCover", t.FrequencyCover},
        {"PcpmOptimize", t.PcpmOptimize},
        {"IgnoreFrequencyDeviation", t.IgnoreFrequencyDeviation},
        {"EnableRingbackTracking", t.EnableRingbackTracking},
        {"EnablePvc", t.EnablePvc},
        {"EnableAnswerAnalysis", t.EnableAnswerAnalysis},
        {"MaxAnswerAnalysis", t.MaxAnswerAnalysis},
        {"MaxAnswerVoice", t.MaxAnswerVoice},
        {"MaxAnswerSilence", t.MaxAnswerSilence},
        {"MaxInitialAnswerSilence", max_initial_answer_silence(t)},
        {"WbEnergy", t.WbEnergy},
        {"MinEnergy", t.Filter.MinEnergy},
        {"Twist", t.Filter.Twist},
        {"InToOut", t.Filter.InToOut},
        {"InToIn", t.Filter.InToIn},
    };
    for (const Line &l : lines)
        report_hook()("%-29s= %d\n", l.label, int(l.value));
    for (int i = 0; i < kFilters; ++i)
        report_hook()("Freq[%02d]                = %d\n", i, int(t.Filter.Freq[i]));
    for (int i = 0; i < kFilters; ++i)
        report_hook()("Coeff[%02d]               = %d\n", i, int(t.Filter.Coeff[i]));
    for (int i = 0; i < kMaxTones; ++i) {
        const PcpmTone2_s &r = t.Tones[i];
        // Rounds halves up, unlike the integer midpoint in AssignPcpmData: 40 and 61 print as 51
        // here but are held as 50 in MtOnOff.
        auto mean = [](const PcpmSegment2_s &g) { return int(0.5 + (double(g.MinOn) + double(g.MaxOn)) / 2); };
        report_hook()("Tone[%02d] (%04d) (%04d,%04d,%04d) (%04d,%04d,%04d) (%04d)\n", i, int(r.Type),
                       int(r.Seg[0].Freq1), int(r.Seg[0].Freq2), mean(r.Seg[0]), int(r.Seg[1].Freq1),
                       int(r.Seg[1].Freq2), mean(r.Seg[1]), int(r.ToneId));
    }
}

// Name i takes the name of the row that rlidx gives for tone i; names after
// the last tone are cleared.
void names_rows_to_tones()
{
    // Works in place from low to high, so rlidx(i) must be i or more; a lower source row would
    // already hold its new name. Name 0 stays where it is.
    ToneTableState &s = state();
    const int last = max_lnr();
    for (int i = 1; i <= last; ++i) {
        char tmp[kNameSize];
        // The copy goes through tmp because source and target can be the same row, and memcpy must
        // not be given overlapping memory.
        std::memcpy(tmp, s.ToneName[rlidx(i)], kNameSize);
        std::memcpy(s.ToneName[i], tmp, kNameSize);
    }
    for (int i = last + 1; i < kMaxTones; ++i)
        std::memset(s.ToneName[i], 0, kNameSize);
}

}  // namespace pyrn::pcpm
