// The tone-table checks. The entry checks judge one tone with its table
// (a PcpmLibEntry taken by value) by ordered tables of (code, rule): the
// filter bank, the tone and the global parameters; the first rule that
// holds gives its code. The clash rule compares the tones of a file with
// the same frequencies; the file check runs them all on a table file. The
// master-table checks judge the master rows and name the failing tone.
#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// One check. The function returns true when the entry breaks the rule, and the code is then the
// answer. Codes are not unique: 10 stands in several rows, and 7, 43 and 45 occur in two tables.
struct Rule {
    int code;
    bool (*fails)(const PcpmLibEntry &e);
};

// Both limits are allowed, so 300 and 3700 pass. Zero is out of band as well, so rules that accept
// an unused frequency must test for 0 first.
bool out_of_band(unsigned f) { return f < 300 || f > 3700; }
// True for values that would not fit a signed 16-bit number, the type of the nominal times.
bool over(unsigned v) { return v > 32767; }
// The limits are inclusive: 250 lies within 200 to 300, as do 200 and 300 themselves. A negative
// nominal time is compared as a large unsigned number, -1 as 65535, and so falls above any usual
// maximum.
bool outside(int16_t nominal, uint16_t lo, uint16_t hi)
{
    const uint16_t n = uint16_t(nominal);
    return n < lo || n > hi;
}
// An exact match in the first slots of the bank; nothing is rounded here. The caller chooses
// between the whole bank and the first four slots that terminating tones are limited to.
bool in_bank(const PcpmFilter2_s &b, unsigned f, int slots)
{
    for (int i = 0; i < slots; ++i)
        if (b.Freq[i] == f)
            return true;
    return false;
}
// Looks for any bit besides the continuous one. A type of 0 gives false, just like a purely
// continuous tone, so both escape the cadence rules that use this.
bool other_than_continuous(uint16_t type) { return (type & ~PCPM_TYPE_CONTINUOUS) != 0; }
bool paired(const PcpmLibEntry &e) { return (e.Entry.Tone1.Type & PCPM_TYPE_PAIRED) != 0; }
bool has_freq(const PcpmSegment2_s &g) { return g.Freq1 != 0 || g.Freq2 != 0; }

// Shorthands for the rules: t1 and t2 are the first and second rows of a tone, s1 and s2 the on
// and off segments of the first. In the file check t2 is all zero for a tone of one row.
const PcpmTone2_s &t1(const PcpmLibEntry &e) { return e.Entry.Tone1; }
const PcpmTone2_s &t2(const PcpmLibEntry &e) { return e.Entry.Tone2; }
const PcpmSegment2_s &s1(const PcpmLibEntry &e) { return e.Entry.Tone1.Seg[0]; }
const PcpmSegment2_s &s2(const PcpmLibEntry &e) { return e.Entry.Tone1.Seg[1]; }

// Rules on the filter bank and the minimum speech time. They do not look at the tone, so one pass
// serves a whole file.
const Rule kFilterRules[] = {
    {1, [](const PcpmLibEntry &e) {
         // A slot holding 0 is unused and is passed over.
         for (uint16_t f : e.Filter.Freq)
             if (f != 0 && out_of_band(f))
                 return true;
         return false;
     }},
    {2, [](const PcpmLibEntry &e) {
         // Two filters must lie at least 40 Hz apart: 440 and 480 pass, 440 and 479 fail. The
         // second frequency needs no test for 0, because the rule before has already made sure
         // that the first is 300 or more.
         const uint16_t *f = e.Filter.Freq;
         for (int i = 0; i < kFilters; ++i)
             for (int j = i + 1; j < kFilters; ++j)
                 if (f[i] != 0 && std::abs(int(f[i]) - int(f[j])) <= 39)
                     return true;
         return false;
     }},
    {3, [](const PcpmLibEntry &e) { return e.Filter.MinEnergy == 0 || over(e.Filter.MinEnergy); }},
    {4, [](const PcpmLibEntry &e) { return e.Filter.Twist == 0 || over(e.Filter.Twist); }},
    {5, [](const PcpmLibEntry &e) { return e.Filter.InToOut == 0 || over(e.Filter.InToOut); }},
    {6, [](const PcpmLibEntry &e) { return e.Filter.InToIn == 0 || over(e.Filter.InToIn); }},
    {7, [](const PcpmLibEntry &e) { return e.Table.MinSpeech == 0; }},
};

// Rules on a single tone. The order matters: range limits are judged before the nominal time that
// must lie between them, and a tone with several errors reports the one listed first.
const Rule kToneRules[] = {
    {10, [](const PcpmLibEntry &e) {
         // The flag and the type bit must agree. A flag of 2 without the bit passes here and is
         // caught further down by code 35.
         const bool bit = (t1(e).Type & PCPM_TYPE_TERMINATING) != 0;
         return (bit && e.Entry.Terminating != 1) || (e.Entry.Terminating == 1 && !bit);
     }},
    {10, [](const PcpmLibEntry &e) {
         // This bit cannot be combined with either of the other two.
         const uint16_t t = t1(e).Type;
         return (t & PCPM_TYPE_3) != 0 && (t & (PCPM_TYPE_1 | PCPM_TYPE_PAIRED)) != 0;
     }},
    {38, [](const PcpmLibEntry &e) { return (t1(e).Type & PCPM_TYPE_1) != 0 && e.Entry.ContinuousOn > 0; }},
    {10, [](const PcpmLibEntry &e) { return (t1(e).Type & 0xFE30) != 0; }},
    {11, [](const PcpmLibEntry &e) { return s1(e).Freq1 != 0 && out_of_band(s1(e).Freq1); }},
    {36, [](const PcpmLibEntry &e) {
         // The frequencies of a terminating tone must sit in the first four slots, not just
         // anywhere in the bank. CheckTerminating applies the same limit to the master rows.
         if (e.Entry.Terminating != 1)
             return false;
         for (uint16_t f : {s1(e).Freq1, s1(e).Freq2})
             if (f != 0 && !in_bank(e.Filter, f, 4))
                 return true;
         return false;
     }},
    {57, [](const PcpmLibEntry &e) { return e.Entry.CadenceOnly == 0 && !has_freq(s1(e)); }},
    {12, [](const PcpmLibEntry &e) { return e.Entry.CadenceOnly == 0 && !in_bank(e.Filter, s1(e).Freq1, kFilters); }},
    {13, [](const PcpmLibEntry &e) { return s1(e).Freq2 != 0 && out_of_band(s1(e).Freq2); }},
    {14, [](const PcpmLibEntry &e) {
         // A cadence-only tone is judged by its timing, so its frequencies need no filter.
         return e.Entry.CadenceOnly == 0 && s1(e).Freq2 != 0 && !in_bank(e.Filter, s1(e).Freq2, kFilters);
     }},
    {15, [](const PcpmLibEntry &e) { return t1(e).ToneId == 0; }},
    {16, [](const PcpmLibEntry &e) { return e.Entry.ContinuousOn < -1; }},
    {17, [](const PcpmLibEntry &e) { return e.Entry.CadenceOnly != 0 && e.Entry.CadenceOnly != 1; }},
    {18, [](const PcpmLibEntry &e) { return e.Entry.ContinuousOn > 0 && e.Entry.CadenceOnly == 1; }},
    {20, [](const PcpmLibEntry &e) { return s1(e).MaxOn == 0; }},
    {21, [](const PcpmLibEntry &e) { return s1(e).MinOn == 0 || over(s1(e).MinOn); }},
    {22, [](const PcpmLibEntry &e) { return s1(e).MaxOn < s1(e).MinOn; }},
    {19, [](const PcpmLibEntry &e) {
         // Placed after codes 20 to 22, so the minimum and maximum are known to form a proper
         // range by now. Continuous tones have no cadence and are exempt.
         return other_than_continuous(t1(e).Type) && outside(e.Entry.OnTime1, s1(e).MinOn, s1(e).MaxOn);
     }},
    {28, [](const PcpmLibEntry &e) { return over(t2(e).Seg[0].MaxOn); }},
    {29, [](const PcpmLibEntry &e) { return over(t2(e).Seg[0].MinOn); }},
    {30, [](const PcpmLibEntry &e) { return t2(e).Seg[0].MaxOn < t2(e).Seg[0].MinOn; }},
    {27, [](const PcpmLibEntry &e) { return outside(e.Entry.OnTime2, t2(e).Seg[0].MinOn, t2(e).Seg[0].MaxOn); }},
    {24, [](const PcpmLibEntry &e) { return e.Entry.ContinuousOn != 0 && over(s2(e).MaxOn); }},
    {25, [](const PcpmLibEntry &e) { return e.Entry.ContinuousOn != 0 && over(s2(e).MinOn); }},
    {26, [](const PcpmLibEntry &e) { return s2(e).MaxOn < s2(e).MinOn; }},
    {23, [](const PcpmLibEntry &e) {
         // The off time's counterpart of code 19, likewise placed after the checks of its own
         // range.
         return other_than_continuous(t1(e).Type) && outside(e.Entry.OffTime1, s2(e).MinOn, s2(e).MaxOn);
     }},
    {32, [](const PcpmLibEntry &e) { return over(t2(e).Seg[1].MaxOn); }},
    {33, [](const PcpmLibEntry &e) { return over(t2(e).Seg[1].MinOn); }},
    {34, [](const PcpmLibEntry &e) { return t2(e).Seg[1].MaxOn < t2(e).Seg[1].MinOn; }},
    {31, [](const PcpmLibEntry &e) { return outside(e.Entry.OffTime2, t2(e).Seg[1].MinOn, t2(e).Seg[1].MaxOn); }},
    {35, [](const PcpmLibEntry &e) { return e.Entry.Terminating != 0 && e.Entry.Terminating != 1; }},
    {37, [](const PcpmLibEntry &e) {
         // A name must not be empty nor start with an asterisk or a space.
         const char *n = e.Entry.Name;
         return name_length(n) == 0 || n[0] == '*' || n[0] == ' ';
     }},
    {8, [](const PcpmLibEntry &e) {
         // Fails only when both bits are set together; either alone is accepted. Code 9 works the
         // same way for terminating and cadence-only.
         return (t1(e).Type & (PCPM_TYPE_TERMINATING | PCPM_TYPE_1)) == (PCPM_TYPE_TERMINATING | PCPM_TYPE_1);
     }},
    {9, [](const PcpmLibEntry &e) {
         return (t1(e).Type & (PCPM_TYPE_TERMINATING | PCPM_TYPE_CADENCE_ONLY)) ==
                (PCPM_TYPE_TERMINATING | PCPM_TYPE_CADENCE_ONLY);
     }},
    {43, [](const PcpmLibEntry &e) {
         // The shortest on time must be longer than the spike limit: with a limit of 5, a minimum
         // of 5 fails and 6 passes. Segments without a frequency are left to the parameter rules,
         // which use the same code again.
         return other_than_continuous(t1(e).Type) && has_freq(s1(e)) && s1(e).MinOn <= e.Table.SoundSpike;
     }},
    {45, [](const PcpmLibEntry &e) {
         return other_than_continuous(t1(e).Type) && has_freq(s2(e)) && s2(e).MinOn <= e.Table.SoundDropout;
     }},
};

// A spike limit of 0 counts as 2, so code 86 then refuses minimum on times of 2 or less. Leaving
// the value at 0 is therefore no error, unlike the terminating dropout, where 0 gives code 66.
unsigned term_spike(const PcpmParam2_s &t) { return t.TermSpike == 0 ? 2 : t.TermSpike; }
bool not_bool(uint8_t v) { return v != 0 && v != 1; }

// Rules on the global parameters. Many of them weigh a parameter against the tone's times, so they
// have to be run again for each tone although the table stays the same.
const Rule kParamRules[] = {
    {83, [](const PcpmLibEntry &e) { return e.Table.StructureSize != kStructureSize; }},
    {59, [](const PcpmLibEntry &e) { return e.Table.TableVersion <= 255; }},
    {49, [](const PcpmLibEntry &e) { return e.Table.MaxStartSilence == 0 || over(e.Table.MaxStartSilence); }},
    {84, [](const PcpmLibEntry &e) { return e.Table.MaxStartSilence <= e.Table.SoundDropout; }},
    {89, [](const PcpmLibEntry &e) {
         // The permitted start silence must be longer than the tone's longest off time: 4000
         // against a maximum of 4000 fails. The second row counts only if the type bit marks the
         // tone as paired.
         const unsigned m = e.Table.MaxStartSilence;
         return m <= s2(e).MaxOn || (paired(e) && m <= t2(e).Seg[1].MaxOn);
     }},
    {85, [](const PcpmLibEntry &e) { return e.Table.MaxStartSound == 0 || over(e.Table.MaxStartSound); }},
    {62, [](const PcpmLibEntry &e) { return e.Table.MaxStartSound <= e.Table.SoundSpike; }},
    {90, [](const PcpmLibEntry &e) {
         // The same comparison for the start sound and the longest on time.
         const unsigned m = e.Table.MaxStartSound;
         return m <= s1(e).MaxOn || (paired(e) && m <= t2(e).Seg[0].MaxOn);
     }},
    {7, [](const PcpmLibEntry &e) { return e.Table.MinSpeech == 0; }},
    {63, [](const PcpmLibEntry &e) { return e.Table.MinSpeech <= e.Table.PvcSpike; }},
    {52, [](const PcpmLibEntry &e) { return e.Table.MaxRings == 0; }},
    {55, [](const PcpmLibEntry &e) { return e.Table.MinCycles == 0; }},
    {42, [](const PcpmLibEntry &e) { return e.Table.SoundSpike == 0; }},
    {43, [](const PcpmLibEntry &e) {
         // A minimum of 0 in the second row means no limit there and is passed over; a 0 in the
         // first row fails.
         const unsigned k = e.Table.SoundSpike;
         const unsigned m2 = t2(e).Seg[0].MinOn;
         return other_than_continuous(t1(e).Type) && (s1(e).MinOn <= k || (paired(e) && m2 != 0 && m2 <= k));
     }},
    {44, [](const PcpmLibEntry &e) { return e.Table.SoundDropout == 0; }},
    {45, [](const PcpmLibEntry &e) {
         // Unlike the on time, an off time minimum of 0 is accepted in both rows.
         const unsigned k = e.Table.SoundDropout;
         const unsigned m1 = s2(e).MinOn, m2 = t2(e).Seg[1].MinOn;
         return other_than_continuous(t1(e).Type) && ((m1 != 0 && m1 <= k) || (paired(e) && m2 != 0 && m2 <= k));
     }},
    {46, [](const PcpmLibEntry &e) { return e.Table.PvcSpike == 0; }},
    {48, [](const PcpmLibEntry &e) { return e.Table.PvcDropout == 0; }},
    {86, [](const PcpmLibEntry &e) {
         // Applies to terminating tones alone, and is stricter than code 43: for a paired tone, a
         // second row with a minimum of 0 fails.
         const unsigned k = term_spike(e.Table);
         return (t1(e).Type & PCPM_TYPE_TERMINATING) != 0 &&
                (s1(e).MinOn <= k || (paired(e) && t2(e).Seg[0].MinOn <= k));
     }},
    {66, [](const PcpmLibEntry &e) { return e.Table.TermDropout == 0; }},
    {87, [](const PcpmLibEntry &e) {
         // Here too a minimum of 0 fails, although code 45 accepts it for other tones.
         const unsigned k = e.Table.TermDropout;
         return (t1(e).Type & PCPM_TYPE_TERMINATING) != 0 &&
                (s2(e).MinOn <= k || (paired(e) && t2(e).Seg[1].MinOn <= k));
     }},
    {67, [](const PcpmLibEntry &e) { return e.Table.FrequencyLock == 0; }},
    {68, [](const PcpmLibEntry &e) { return e.Table.FrequencyLock >= e.Table.SoundSpike; }},
    {88, [](const PcpmLibEntry &e) {
         // Skipped for a type with no bit besides continuous, or none besides cadence-only; a type
         // with both bits is checked.
         const uint16_t t = t1(e).Type;
         const unsigned k = e.Table.FrequencyLock;
         return (t & ~PCPM_TYPE_CONTINUOUS) != 0 && (t & ~PCPM_TYPE_CADENCE_ONLY) != 0 &&
                (s1(e).MinOn <= k || (paired(e) && t2(e).Seg[0].MinOn <= k));
     }},
    {91, [](const PcpmLibEntry &e) {
         // Optimizing and cadence-only tones exclude each other. The file check derives the
         // setting from the rows of the file, so there it is 1 only when none of them is
         // cadence-only.
         if (e.Table.PcpmOptimize != 1)
             return false;
         if ((t1(e).Type & PCPM_TYPE_CADENCE_ONLY) != 0)
             return true;
         // Looks beyond the entry at the shared master rows, so one cadence-only tone there
         // refuses the setting for any entry. The caller must hold the lock for this.
         for (const PcpmTone2_s &r : state().MstrTones)
             if ((r.Type & PCPM_TYPE_CADENCE_ONLY) != 0)
                 return true;
         return false;
     }},
    {72, [](const PcpmLibEntry &e) { return e.Table.PcpmOptimize == 1 && e.Table.FrequencyCover > 100; }},
    {73, [](const PcpmLibEntry &e) { return not_bool(e.Table.PcpmOptimize); }},
    {74, [](const PcpmLibEntry &e) { return not_bool(e.Table.IgnoreFrequencyDeviation); }},
    {75, [](const PcpmLibEntry &e) { return not_bool(e.Table.EnableRingbackTracking); }},
    {76, [](const PcpmLibEntry &e) { return not_bool(e.Table.EnablePvc); }},
    {77, [](const PcpmLibEntry &e) { return not_bool(e.Table.EnableAnswerAnalysis); }},
    {80, [](const PcpmLibEntry &e) { return e.Table.MaxAnswerVoice >= e.Table.MaxAnswerAnalysis; }},
    {82, [](const PcpmLibEntry &e) { return e.Table.MaxAnswerSilence >= e.Table.MaxAnswerAnalysis; }},
    {41, [](const PcpmLibEntry &e) { return e.Table.WbEnergy == 0 || over(e.Table.WbEnergy); }},
    {58, [](const PcpmLibEntry &e) { return e.Table.TableSize > kMaxTones; }},
};

// Walks a table from the top and gives the code of the first broken rule, or 0. The size is taken
// from the array type, so a rule can be added without changing a count.
template <size_t N>
int first_failure(const Rule (&rules)[N], const PcpmLibEntry &e)
{
    for (const Rule &r : rules)
        if (r.fails(e))
            return r.code;
    return 0;
}

// Records the name of the tone that row r belongs to as the error tone.
int row_failure(int row)
{
    // A row is not a tone, since a pair takes two rows; linear turns the one into the other, and
    // the result is capped to stay inside the name array.
    const ToneTableState &s = state();
    PostLibError(1, nullptr, s.ToneName[std::min(linear(row), kMaxTones - 1)]);
    // The row goes in the upper part and a 1 in the low byte, so row 0 still gives a failure: row
    // 0 is 1, row 3 is 769.
    return row * 256 + 1;
}

}  // namespace

int ZvVerifyPCPMfilters(const PcpmLibEntry &entry) { return first_failure(kFilterRules, entry); }
int ZvVerifyPCPMtones(const PcpmLibEntry &entry) { return first_failure(kToneRules, entry); }
int ZvVerifyPCPMparams(const PcpmLibEntry &entry) { return first_failure(kParamRules, entry); }

// Compares each tone with the next later one that has the same two frequencies in the same order;
// 440/480 and 480/440 are not taken as equal. Two continuous tones clash with code 39, and a
// continuous tone against a cadence is judged by its duration. Reads zvToneTable, so
// build_check_records must have run.
int ZvVerifyFreqQuickCountClash(int tone_count)
{
    const ZumeEntry *t = state().zvToneTable;
    // A negative count becomes 0 and passes as a file without clashes.
    const int n = std::clamp(tone_count, 0, kMaxTones);
    for (int i = 0; i < n; ++i) {
        const PcpmSegment2_s &a = t[i].Tone1.Seg[0];
        int j = i + 1;
        while (j < n && !(t[j].Tone1.Seg[0].Freq1 == a.Freq1 && t[j].Tone1.Seg[0].Freq2 == a.Freq2))
            ++j;
        if (j >= n)
            continue;
        if (t[i].ContinuousOn > 0 && t[j].ContinuousOn > 0)
            return 39;
        const ZumeEntry *cadence;
        int d;
        if (t[j].ContinuousOn > 0) {
            d = t[j].ContinuousOn;
            cadence = &t[i];
        } else if (t[i].ContinuousOn > 0) {
            d = t[i].ContinuousOn;
            cadence = &t[j];
        } else {
            continue;
        }
        // The continuous tone must last at least as long as the shorter of the cadence's two
        // minimum on times. With minima of 400 and 500, a duration of 300 gives code 40 and 400
        // passes.
        const int e = std::min(cadence->Tone1.Seg[0].MinOn, cadence->Tone2.Seg[0].MinOn);
        if (d < e)
            return 40;
    }
    return 0;
}

// The check records of a file image: the filter bank and table into
// zvPcpmTable, one entry per named tone into zvToneTable.
void build_check_records(const PcpmFileImage &image, int *tone_count)
{
    ToneTableState &s = state();
    // Clearing both records first matters for tones of one row, whose second row is never written
    // below and must read as zero.
    std::memset(&s.zvPcpmTable, 0, sizeof(s.zvPcpmTable));
    std::memset(s.zvToneTable, 0, sizeof(s.zvToneTable));
    s.zvPcpmTable.Filter = image.Table.Filter;
    s.zvPcpmTable.Table = image.Table;
    s.zvPcpmTable.Board.TableNumber = image.TableNumber;
    s.zvPcpmTable.Board.Table = image.Table;
    const int rows = std::clamp<int>(image.ToneCount, 0, kMaxTones);
    bool cadence_only = false;
    for (int r = 0; r < rows; ++r)
        cadence_only = cadence_only || (image.Table.Tones[r].Type & PCPM_TYPE_CADENCE_ONLY) != 0;
    // Replaces the file's own setting, but only in the table that the rules judge; the board copy
    // made just above keeps the original value.
    s.zvPcpmTable.Table.PcpmOptimize = cadence_only ? 0 : 1;
    int n = 0;
    // r counts rows and n counts tones. Rows named A, A, B, C, C are taken at r = 0, 2 and 3 and
    // give three tones.
    for (int r = 0; r < rows; ++n) {
        ZumeEntry &z = s.zvToneTable[n];
        const PcpmTone2_s &row = image.Table.Tones[r];
        const PcpmToneInfo &info = image.ToneInfo[r];
        z.Tone1 = row;
        copy_name(z.Name, info.Name);
        z.Terminating = (row.Type & PCPM_TYPE_TERMINATING) != 0 ? 1 : 0;
        z.CadenceOnly = (row.Type & PCPM_TYPE_CADENCE_ONLY) != 0 ? 1 : 0;
        // A continuous tone has one duration, held in its minimum on time. It is spread over the
        // nominal times and the other limits so that the range rules hold: 250 becomes a range of
        // 250 to 250 with a nominal 250.
        if (is_continuous(row)) {
            const uint16_t on = row.Seg[0].MinOn;
            z.ContinuousOn = int16_t(on);
            z.OnTime1 = int16_t(on);
            z.OffTime1 = int16_t(on);
            z.Tone1.Seg[0].MaxOn = on;
            z.Tone1.Seg[1].MinOn = on;
            z.Tone1.Seg[1].MaxOn = on;
        } else {
            // Marks a tone with a cadence. The rules accept -1, and the clash check takes only
            // values above 0 as a duration.
            z.ContinuousOn = -1;
            z.OnTime1 = info.OnTime;
            z.OffTime1 = info.OffTime;
        }
        // A pair is two neighbouring rows with the same name; the type bit is not consulted here.
        // Three such rows would give one pair and one single tone.
        const bool pair = r + 1 < rows && std::strncmp(info.Name, image.ToneInfo[r + 1].Name, kNameSize) == 0;
        // Only the times of the second row are taken over. Its frequencies and type are not, so
        // the tone rules judge those of the first row alone.
        if (pair) {
            const PcpmTone2_s &next = image.Table.Tones[r + 1];
            z.Tone2.Seg[0].MinOn = next.Seg[0].MinOn;
            z.Tone2.Seg[0].MaxOn = next.Seg[0].MaxOn;
            z.Tone2.Seg[1].MinOn = next.Seg[1].MinOn;
            z.Tone2.Seg[1].MaxOn = next.Seg[1].MaxOn;
            z.OnTime2 = image.ToneInfo[r + 1].OnTime;
            z.OffTime2 = image.ToneInfo[r + 1].OffTime;
        }
        r += pair ? 2 : 1;
    }
    *tone_count = n;
}

// Works in two passes: first each row's frequencies are aligned and looked up in the filter bank,
// then the bank's own spacing is checked. The aligned values are written back to the master rows,
// and those already written stay when a later row fails. Gives 0 or the code of the failing row.
int CheckFrequency()
{
    ToneTableState &s = state();
    for (int r = 0; r < s.ToneCount && r < kMaxTones; ++r) {
        PcpmTone2_s &row = s.MstrTones[r];
        // Needs no filter, as install_new replaces its frequencies by the nominal one.
        if ((row.Type & PCPM_TYPE_CADENCE_ONLY) != 0)
            continue;
        for (int k = 0; k < 2; ++k) {
            const uint16_t f = k == 0 ? row.Seg[0].Freq1 : row.Seg[0].Freq2;
            if (f == 0)
                continue;
            const unsigned snapped = aligned(f);
            // The lookup answers a slot index; kFilters or more means that no filter has this
            // frequency.
            if (in_rtfilts(snapped) >= kFilters)
                return row_failure(r);
            if (k == 0)
                row.Seg[0].Freq1 = uint16_t(snapped);
            else
                row.Seg[0].Freq2 = uint16_t(snapped);
        }
    }
    const uint16_t *f = s.MstrPCPM.Filter.Freq;
    // Finds a row to blame for a filter. If no row uses the frequency the answer is 0, so the
    // first row is named then.
    auto first_row_using = [&](uint16_t freq) {
        for (int r = 0; r < s.ToneCount && r < kMaxTones; ++r)
            if (s.MstrTones[r].Seg[0].Freq1 == freq || s.MstrTones[r].Seg[0].Freq2 == freq)
                return r;
        return 0;
    };
    for (int i = 0; i < kFilters; ++i)
        for (int j = i + 1; j < kFilters; ++j)
            if (f[i] != 0 && f[j] != 0 && std::abs(int(f[i]) - int(f[j])) <= 39) {
                // The error names both tones that use the two close filters, while the returned
                // code holds only the row of the first.
                const int ra = first_row_using(f[i]), rb = first_row_using(f[j]);
                char names[2][kNameSize];
                std::memcpy(names[0], s.ToneName[std::min(linear(ra), kMaxTones - 1)], kNameSize);
                std::memcpy(names[1], s.ToneName[std::min(linear(rb), kMaxTones - 1)], kNameSize);
                PostLibError(2, names, nullptr);
                return ra * 256 + 1;
            }
    return 0;
}

// Judges the times of each master row. A row fails when its four times are all 0, when a maximum
// lies below its minimum, or when a cadence is shorter than the spike or dropout limit. Here a
// minimum equal to the limit passes, whereas the entry rules 43 and 45 refuse it.
int CheckCadence(int)
{
    const ToneTableState &s = state();
    for (int r = 0; r < s.ToneCount && r < kMaxTones; ++r) {
        const PcpmTone2_s &row = s.MstrTones[r];
        const PcpmSegment2_s &a = row.Seg[0], &b = row.Seg[1];
        // Added as unsigned int, so four 16-bit times cannot wrap round to a false 0.
        const bool fails = unsigned(a.MinOn) + a.MaxOn + b.MinOn + b.MaxOn == 0 || a.MaxOn < a.MinOn ||
                           b.MaxOn < b.MinOn ||
                           (other_than_continuous(row.Type) &&
                            (a.MinOn < s.MstrPCPM.SoundSpike || (b.MinOn != 0 && b.MinOn < s.MstrPCPM.SoundDropout)));
        if (fails)
            return row_failure(r);
    }
    return 0;
}

// Looks for the exact frequencies in the first four slots, so in install_new it runs after
// CheckFrequency has aligned the rows.
int CheckTerminating()
{
    const ToneTableState &s = state();
    for (int r = 0; r < s.ToneCount && r < kMaxTones; ++r) {
        const PcpmTone2_s &row = s.MstrTones[r];
        // Only rows with the terminating bit and without the cadence-only bit go on; the latter
        // get a nominal frequency anyway.
        if ((row.Type & (PCPM_TYPE_TERMINATING | PCPM_TYPE_CADENCE_ONLY)) != PCPM_TYPE_TERMINATING)
            continue;
        for (uint16_t f : {row.Seg[0].Freq1, row.Seg[0].Freq2})
            if (f != 0 && !in_bank(s.MstrPCPM.Filter, f, 4))
                return row_failure(r);
    }
    return 0;
}

// Finds the first master row without a tone id, the case that code 15 covers for a single entry.
// install_new does not run this check.
int CheckPCPMcodes()
{
    const ToneTableState &s = state();
    for (int r = 0; r < s.ToneCount && r < kMaxTones; ++r)
        if (s.MstrTones[r].ToneId == 0)
            return row_failure(r);
    return 0;
}

}  // namespace pyrn::pcpm

extern "C" {

// Runs the three rule tables in turn and stops at the first failure, so a filter error hides any
// error of the tone or the parameters. The lock is needed although the entry is a copy, because
// code 91 reads the shared master rows.
PYRN_API int ZV_VerifyPCPMtableEntry(PcpmLibEntry entry)
{
    pyrn::pcpm::Guard g(pyrn::pcpm::lock());
    int r = pyrn::pcpm::ZvVerifyPCPMfilters(entry);
    if (r == 0)
        r = pyrn::pcpm::ZvVerifyPCPMtones(entry);
    if (r == 0)
        r = pyrn::pcpm::ZvVerifyPCPMparams(entry);
    return r;
}

// Judges the filter rules alone; the tone part of the entry has no influence on the result.
PYRN_API int ZV_VerifyPCPMfilter(PcpmLibEntry entry)
{
    pyrn::pcpm::Guard g(pyrn::pcpm::lock());
    return pyrn::pcpm::ZvVerifyPCPMfilters(entry);
}

// Loads the file into the shared state and checks it there, so the table held in pcpm_data before
// the call is lost. Answers 61 if the file cannot be loaded, otherwise the first rule code that
// applies, or 0.
PYRN_API int ZV_VerifyPCPMtableFile(const char *path)
{
    using namespace pyrn::pcpm;
    Guard g(lock());
    DefaultAllVariables();
    ToneTableState &s = state();
    if (RwLoadToneTable(path, &s.pcpm_data) != 0)
        return 61;
    int tones = 0;
    build_check_records(s.pcpm_data, &tones);
    // Once is enough, since all tones of a file share one filter bank.
    if (int r = ZvVerifyPCPMfilters(s.zvPcpmTable); r != 0)
        return r;
    for (int i = 0; i < tones; ++i) {
        // The rules judge one entry together with its table, so each tone is put in turn into the
        // same record.
        s.zvPcpmTable.Entry = s.zvToneTable[i];
        if (int r = ZvVerifyPCPMtones(s.zvPcpmTable); r != 0)
            return r;
        if (int r = ZvVerifyPCPMparams(s.zvPcpmTable); r != 0)
            return r;
    }
    // Comes last, so tones are compared with each other only after each has passed on its own.
    return ZvVerifyFreqQuickCountClash(tones);
}

}  // extern "C"
