// The tone-table model: the process-wide state, the cosine coefficient of
// a filter frequency, the mapping between named tones and table rows, the
// filter-slot look-ups and the library's report function.
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "tt_state.h"

extern "C" {

PYRN_API int dflt_zumelib_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    const int n = std::vprintf(format, ap);
    va_end(ap);
    return n;
}

PYRN_API int (*zumelib_printf)(const char *format, ...) = dflt_zumelib_printf;

PYRN_API PcpmParam2_s __SavePCPM;

}  // extern "C"

namespace pyrn::pcpm {

namespace {

// Before the first reset the master table holds the reset's defaults with
// the older answer-analysis limits and termination drop-out.
ToneTableState make_initial_state()
{
    ToneTableState s;
    std::memset(&s, 0, sizeof(s));
    reset_defaults(&s.MstrPCPM);
    s.MstrPCPM.TermDropout = 10;
    s.MstrPCPM.MaxAnswerAnalysis = 125;
    s.MstrPCPM.MaxAnswerVoice = 31;
    s.MstrPCPM.MaxAnswerSilence = 31;
    reset_defaults(&s.WorkPCPM);
    reset_defaults(&s.TableData.Table);
    s.InternalFreqs.MinEnergy = 2;
    s.InternalFreqs.Twist = 4096;
    s.InternalFreqs.InToOut = 8192;
    s.InternalFreqs.InToIn = 16384;
    return s;
}

}  // namespace

ToneTableState &state()
{
    static ToneTableState s = make_initial_state();
    return s;
}

std::recursive_mutex &lock()
{
    static std::recursive_mutex m;
    return m;
}

uint16_t max_initial_answer_silence(const PcpmParam2_s &t) { return t.Reserved0[0]; }
uint8_t answer_spike(const PcpmParam2_s &t) { return uint8_t(t.Reserved0[1] & 0xFF); }
uint8_t answer_dropout(const PcpmParam2_s &t) { return uint8_t(t.Reserved0[1] >> 8); }
void set_max_initial_answer_silence(PcpmParam2_s &t, uint16_t v) { t.Reserved0[0] = v; }
void set_answer_spike(PcpmParam2_s &t, uint8_t v) { t.Reserved0[1] = uint16_t((t.Reserved0[1] & 0xFF00) | v); }
void set_answer_dropout(PcpmParam2_s &t, uint8_t v)
{
    t.Reserved0[1] = uint16_t((t.Reserved0[1] & 0x00FF) | unsigned(v) << 8);
}

// cos(2 pi f / 8000) in Q15, rounded; 0 Hz gives -32768. Frequencies below
// 8 Hz would round to 32768, one above the largest Q15 value: they give
// 32767.
int16_t CalcCos(unsigned frequency)
{
    if (frequency == 0)
        return -32768;
    const double v = 0.5 + 32768.0 * std::cos(double(frequency) * 0.0007853981634);
    const long n = long(v);  // truncation towards zero
    if (n > 32767)
        return 32767;
    return int16_t(n);
}

void recompute_coefficients(PcpmFilter2_s &bank)
{
    for (int i = 0; i < kFilters; ++i)
        bank.Coeff[i] = CalcCos(bank.Freq[i]);
}

void InitZumeEntry(ZumeEntry *entry)
{
    std::memset(entry, 0, sizeof(*entry));
    entry->ContinuousOn = -1;
    entry->Kind = 0x3000;
    state().FreqScanDone = false;
    state().CadScanDone = false;
}

namespace {

bool starts_pair(int row)
{
    const ToneTableState &s = state();
    return row < s.ToneCount - 1 && (s.MstrTones[row].Type & PCPM_TYPE_PAIRED) != 0;
}

}  // namespace

// The row of tone n.
int rlidx(int tone)
{
    int row = 0;
    for (int t = 0; t < tone && row < kMaxTones - 1; ++t)
        row += starts_pair(row) ? 2 : 1;
    return row > kMaxTones - 1 ? kMaxTones - 1 : row;
}

// The tone number of row r: the tones that start before it.
int linear(int row)
{
    int tones = 0;
    for (int r = 0; r < row && r < kMaxTones;) {
        r += starts_pair(r) ? 2 : 1;
        ++tones;
    }
    return tones;
}

int max_lnr()
{
    const ToneTableState &s = state();
    int tones = 0;
    for (int r = 0; r < s.ToneCount;) {
        r += starts_pair(r) ? 2 : 1;
        ++tones;
    }
    return tones > 0 ? tones - 1 : 0;
}

// The first slot holding f, or 12; for 0 the highest free slot, or -1.
int in_filts(const PcpmFilter2_s &bank, unsigned frequency)
{
    if (frequency == 0) {
        for (int i = kFilters - 1; i >= 0; --i)
            if (bank.Freq[i] == 0)
                return i;
        return -1;
    }
    for (int i = 0; i < kFilters; ++i)
        if (bank.Freq[i] == frequency)
            return i;
    return kFilters;
}

// The first filter frequency of the master bank within 19 Hz, else f.
unsigned aligned(unsigned frequency)
{
    if (frequency == 0)
        return 0;
    const PcpmFilter2_s &bank = state().MstrPCPM.Filter;
    for (int i = 0; i < kFilters; ++i) {
        const unsigned f = bank.Freq[i];
        if (f != 0 && (f > frequency ? f - frequency : frequency - f) <= 19)
            return f;
    }
    return frequency;
}

bool is_continuous(const PcpmTone2_s &row) { return (row.Type & PCPM_TYPE_CONTINUOUS) != 0; }

size_t name_length(const char *name)
{
    return name == nullptr ? 0 : strnlen(name, kNameSize);
}

void copy_name(char (&dst)[kNameSize], const char *src)
{
    size_t n = name_length(src);
    if (n > size_t(kMaxNameLength))
        n = kMaxNameLength;
    char tmp[kNameSize] = {};
    if (n > 0)
        std::memcpy(tmp, src, n);
    std::memcpy(dst, tmp, kNameSize);
}

bool names_equal_nocase(const char *a, const char *b)
{
    const size_t n = name_length(a);
    if (n != name_length(b))
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace pyrn::pcpm
