// The tone-table operations on the master table: load a table file and
// save it, add, replace, rename and delete named tones, read tones and
// names back, hand tones in and out as library-table entries, and report
// the names behind the last failure. Each holds the library's lock.
#include <unistd.h>

#include <algorithm>
#include <type_traits>

#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// The number of named tones in the master table.
int tone_total()
{
    // max_lnr returns 0 both for an empty table and for a table of one tone, so the row count has
    // to be tested first to tell 0 tones from 1.
    return state().ToneCount > 0 ? max_lnr() + 1 : 0;
}

// A name is not valid when empty, beginning with a blank or "**", longer
// than 31 characters, ending with a blank, or holding "#".
bool valid_name(const char *name)
{
    // name_length stops at kNameSize, so a buffer without a NUL measures one more than the longest
    // valid name and is refused here.
    const size_t n = name_length(name);
    if (n == 0 || n > size_t(kMaxNameLength))
        return false;
    // A single leading "*" is accepted; two are not. The earlier test for n == 0 is what makes
    // name[n - 1] a valid index.
    if (name[0] == ' ' || (n >= 2 && name[0] == '*' && name[1] == '*') || name[n - 1] == ' ')
        return false;
    return std::memchr(name, '#', n) == nullptr;
}

bool empty_name(const char *name) { return name == nullptr || name[0] == '\0'; }

// Returns a tone number, not a row: a caller that needs the row passes the result through rlidx.
// The match ignores case, and the first tone that matches wins.
int find_tone(const char *name)
{
    const int n = tone_total();
    for (int t = 0; t < n; ++t)
        if (names_equal_nocase(state().ToneName[t], name))
            return t;
    return -1;
}

// The last row never counts as the start of a pair, whatever its flag says, since there is no row
// after it. With 5 rows, row 4 is treated as a single tone.
bool pairs_row(const PcpmTone2_s *rows, int row, int count)
{
    return row < count - 1 && (rows[row].Type & PCPM_TYPE_PAIRED) != 0;
}

// A failure of the load after the file passed its check.
int load_failed(int code, const char *name)
{
    if (name != nullptr)
        PostLibError(1, nullptr, name);
    badtf();
    return code;
}

// Resets the state, has the file checked, copies its data into the master table and then
// cross-checks that data in stages. The reset comes before the check, so a refused file does not
// leave the earlier table in place. A failed file check returns its own code directly; later
// failures go through load_failed.
int load_table(const char *path)
{
    ToneTableState &s = state();
    DefaultAllVariables();
    if (int r = ZV_VerifyPCPMtableFile(path); r != 0)
        return r;
    // The flag is 1 only around save_curr_pcpm. It then goes back to 0, and this function sets it
    // to 1 again only after the last check has passed.
    s.MPCPMvalid = 1;
    save_curr_pcpm();
    s.MPCPMvalid = 0;
    AssignPcpmData(s.pcpm_data);
    if (s.ToneCount == 0)
        return load_failed(8, nullptr);
    bool pairs = false;
    // Each row is compared with the info record at the same index. During this loop ToneName is
    // still indexed by row; the change to one name per tone comes afterwards.
    for (int r = 0; r < s.ToneCount; ++r) {
        const PcpmToneInfo &L = s.pcpm_data.ToneInfo[r];
        PcpmTone2_s &R = s.MstrTones[r];
        // Rows may share a name only if they agree on the paired flag. Unlike find_tone, this
        // comparison is case-sensitive.
        for (int q = 0; q < r; ++q)
            if (std::strncmp(s.ToneName[q], s.ToneName[r], kNameSize) == 0 &&
                ((s.MstrTones[q].Type ^ R.Type) & PCPM_TYPE_PAIRED) != 0)
                return load_failed(5, s.ToneName[r]);
        // XOR leaves the bits in which row and info disagree, and the mask keeps those that must
        // match.
        const bool flags_differ = ((R.Type ^ L.Type) & (PCPM_TYPE_PAIRED | PCPM_TYPE_1)) != 0;
        const bool term_differs = ((R.Type & PCPM_TYPE_TERMINATING) != 0) != (L.Terminating != 0);
        // A continuous tone with an on time of up to 32767 cannot also be marked cadence-only or
        // type 1 in its info record.
        const bool continuous_clash =
            is_continuous(R) && R.Seg[0].MinOn <= 32767 && (L.CadenceOnly != 0 || (L.Type & PCPM_TYPE_1) != 0);
        if (flags_differ || term_differs || continuous_clash)
            return load_failed(11, s.ToneName[r]);
        // The type 3 bits come from the info record, not from the row. The result goes into both
        // copies of the row, which the later checks go through separately.
        R.Type = uint16_t((R.Type & ~PCPM_TYPE_3) | (L.Type & PCPM_TYPE_3));
        s.MstrPCPM.Tones[r].Type = R.Type;
        pairs = pairs || (R.Type & PCPM_TYPE_PAIRED) != 0;
    }
    // From here on names are looked up by tone number, hence linear(r) in the error reports below.
    // With a pair in rows 0 and 1 and a single tone in row 2, linear(2) is 1.
    if (pairs)
        names_rows_to_tones();
    // save_entry refuses a MinOn that is not above TermSpike, so with the value 2 its smallest
    // acceptable MinOn is 3.
    if (s.MstrPCPM.TermSpike == 0)
        s.MstrPCPM.TermSpike = 2;
    // Marks the row after each paired row as its second half. The extra ++r steps over that second
    // row; otherwise its own paired flag would make it look like the start of another pair.
    for (int r = 0; r < s.ToneCount; ++r) {
        if ((s.MstrTones[r].Type & PCPM_TYPE_PAIRED) == 0)
            continue;
        // A pair that starts in the last row has no second half, which gives code 6.
        if (r == s.ToneCount - 1)
            return load_failed(6, s.ToneName[std::min(linear(r), kMaxTones - 1)]);
        s.MstrTones[r + 1].Type |= PCPM_TYPE_PAIRED | PCPM_TYPE_SECOND;
        s.MstrPCPM.Tones[r + 1].Type |= PCPM_TYPE_PAIRED | PCPM_TYPE_SECOND;
        ++r;
    }
    // In both copies, a second row must carry the paired flag and follow a paired row that is not
    // itself a second row. Three rows in one chain are refused with 11.
    for (const PcpmTone2_s *rows : {static_cast<const PcpmTone2_s *>(s.MstrTones),
                                    static_cast<const PcpmTone2_s *>(s.MstrPCPM.Tones)})
        for (int r = 1; r < s.ToneCount; ++r) {
            if ((rows[r].Type & PCPM_TYPE_SECOND) == 0)
                continue;
            const uint16_t before = rows[r - 1].Type;
            if ((rows[r].Type & PCPM_TYPE_PAIRED) == 0 || (before & PCPM_TYPE_PAIRED) == 0 ||
                (before & PCPM_TYPE_SECOND) != 0)
                return load_failed(11, s.ToneName[std::min(linear(r), kMaxTones - 1)]);
        }
    // The checks run in a fixed order and the first failure decides the code, so a table with both
    // a frequency and a cadence fault reports 2, not 1.
    if (CheckFrequency() != 0)
        return load_failed(2, nullptr);
    if (CheckCadence(0) != 0)
        return load_failed(1, nullptr);
    if (CheckTerminating() != 0)
        return load_failed(4, nullptr);
    if (CheckPCPMcodes() != 0)
        return load_failed(10, nullptr);
    s.MPCPMvalid = 1;
    s.MstrPCPM.TableSize = uint8_t(s.ToneCount);
    return 0;
}

// Runs the same four checks as load_table before anything is written. The codes are not the same,
// though: a failed CheckTerminating gives 3 here and 4 there, because 4 here stands for a path or
// write failure.
int save_table(const char *path)
{
    ToneTableState &s = state();
    if (s.ToneCount == 0 || s.ToneName[0][0] == '\0')
        return 5;
    if (CheckFrequency() != 0)
        return 2;
    if (CheckCadence(0) != 0)
        return 1;
    if (CheckTerminating() != 0)
        return 3;
    if (CheckPCPMcodes() != 0)
        return 10;
    // A path that does not exist yet passes; only an existing file without write permission is
    // refused at this point.
    if (path == nullptr || (::access(path, F_OK) == 0 && ::access(path, W_OK) != 0))
        return 4;
    if (s.MPCPMvalid == 0)
        InitUninitPCPM(&s.MstrPCPM);
    PcpmFileImage image;
    // Clearing the whole image first means that bytes RetrievePcpmData leaves alone are zeros
    // rather than stack contents.
    std::memset(&image, 0, sizeof(image));
    RetrievePcpmData(&image);
    return RwSaveToneTable(path, &image) != 0 ? 4 : 0;
}

// Despite its name this fills one info row from an entry. For the second row of a pair only the
// two times differ: name and flags still come from the entry and its Tone1.
void clear_tone_list_info(PcpmToneInfo &info, const ZumeEntry &z, bool second)
{
    copy_name(info.Name, z.Name);
    info.Type = uint16_t(z.Tone1.Type & 0x0043);
    info.Terminating = (z.Tone1.Type & PCPM_TYPE_TERMINATING) != 0 ? 1 : 0;
    info.CadenceOnly = (z.Tone1.Type & PCPM_TYPE_CADENCE_ONLY) != 0 ? 1 : 0;
    info.OnTime = second ? z.OnTime2 : z.OnTime1;
    info.OffTime = second ? z.OffTime2 : z.OffTime1;
}

// Builds a file image from the caller's entries without reading the master table. Parameters,
// filter bank and size are taken from entries[0]. TableSize counts rows, not entries: with a size
// of 3, a paired entry followed by a single one fills all the rows, and only two entries are read.
int save_entries(const PcpmLibEntry *entries, const char *path)
{
    if (entries == nullptr || path == nullptr)
        return 4;
    PcpmFileImage image;
    std::memset(&image, 0, sizeof(image));
    image.Table = entries[0].Table;
    image.Table.Filter = entries[0].Filter;
    const int rows = std::min<int>(entries[0].Table.TableSize, kMaxTones);
    image.ToneCount = rows;
    int row = 0;
    for (int i = 0; row < rows && i < kMaxTones; ++i) {
        const ZumeEntry &z = entries[i].Entry;
        PcpmTone2_s &r = image.Table.Tones[row];
        r = z.Tone1;
        clear_tone_list_info(image.ToneInfo[row], z, false);
        // A continuous tone has no upper limit and no second segment, so MaxOn becomes 0xFFFF and
        // the off data is cleared.
        if (is_continuous(r)) {
            image.ToneInfo[row].OffTime = 0;
            r.Seg[0].MaxOn = 0xFFFF;
            std::memset(&r.Seg[1], 0, sizeof(r.Seg[1]));
        }
        ++row;
        // The second half is written only while rows remain. If the table size ends after the
        // first half, the second is left out.
        if ((z.Tone1.Type & PCPM_TYPE_PAIRED) != 0 && row < rows) {
            image.Table.Tones[row] = z.Tone2;
            clear_tone_list_info(image.ToneInfo[row], z, true);
            ++row;
        }
    }
    return RwSaveToneTable(path, &image) != 0 ? 4 : 0;
}

// Returns 3 for an empty table, 1 for no name, 2 for an invalid name and 4 for an unknown one.
// Otherwise it closes the gap in rows, times and names, then releases filters that no row needs
// any more.
int delete_tone(const char *name)
{
    ToneTableState &s = state();
    if (s.ToneCount == 0)
        return 3;
    if (empty_name(name))
        return 1;
    if (!valid_name(name)) {
        PostLibError(1, nullptr, name);
        return 2;
    }
    const int tone = find_tone(name);
    if (tone < 0) {
        PostLibError(1, nullptr, name);
        return 4;
    }
    const int row = rlidx(tone);
    const bool pair = pairs_row(s.MstrTones, row, s.ToneCount);
    const int width = pair ? 2 : 1;
    // The frequencies must be noted before the shift below overwrites the row. For a cadence-only
    // tone both stay 0, and the release loop skips them.
    uint16_t noted[2] = {0, 0};
    if ((s.MstrTones[row].Type & PCPM_TYPE_CADENCE_ONLY) == 0) {
        noted[0] = s.MstrTones[row].Seg[0].Freq1;
        noted[1] = s.MstrTones[row].Seg[0].Freq2;
    }
    // Counted before ToneCount drops, as it is used to find the last occupied name slot.
    const int tones = tone_total();
    // Rows and their times move together, by the width of the tone. Deleting a pair at row 2
    // brings row 4 to row 2 and row 5 to row 3.
    for (int r = row; r + width < kMaxTones; ++r) {
        s.MstrTones[r] = s.MstrTones[r + width];
        s.MtOnOff[r][0] = s.MtOnOff[r + width][0];
        s.MtOnOff[r][1] = s.MtOnOff[r + width][1];
    }
    for (int r = kMaxTones - width; r < kMaxTones; ++r) {
        std::memset(&s.MstrTones[r], 0, sizeof(s.MstrTones[r]));
        s.MtOnOff[r][0] = s.MtOnOff[r][1] = 0;
    }
    // Names are kept per tone, so they move up by one even when a pair is deleted.
    for (int t = tone; t + 1 < kMaxTones; ++t)
        std::memcpy(s.ToneName[t], s.ToneName[t + 1], kNameSize);
    std::memset(s.ToneName[std::min(tones, kMaxTones) - 1], 0, kNameSize);
    std::memset(s.ToneName[kMaxTones - 1], 0, kNameSize);
    s.ToneCount -= width;
    if (s.ToneCount < 0)
        s.ToneCount = 0;
    // A filter is freed only if no remaining row has the frequency in its first segment. Other
    // tones may share it, and clearing it then would leave them without their filter.
    for (uint16_t f : noted) {
        if (f == 0)
            continue;
        bool used = false;
        for (int r = 0; r < s.ToneCount; ++r)
            used = used || s.MstrTones[r].Seg[0].Freq1 == f || s.MstrTones[r].Seg[0].Freq2 == f;
        const int slot = in_filts(s.MstrPCPM.Filter, f);
        if (!used && slot >= 0 && slot < kFilters) {
            s.MstrPCPM.Filter.Freq[slot] = 0;
            // This is what CalcCos gives for 0 Hz, so a freed slot keeps frequency and coefficient
            // in step.
            s.MstrPCPM.Filter.Coeff[slot] = -32768;
        }
    }
    s.MstrPCPM.TableSize = uint8_t(s.ToneCount);
    // 0x1000 also means success, but tells the caller that the last tone has gone.
    return s.ToneCount == 0 ? 0x1000 : 0;
}

// Copies a named tone from the master table into an entry, including the second row if it is
// paired. Returns 1 for a missing argument and 2 for an unknown name.
int load_entry(const char *name, ZumeEntry *z)
{
    ToneTableState &s = state();
    if (z == nullptr || empty_name(name))
        return 1;
    const int tone = find_tone(name);
    if (tone < 0)
        return 2;
    const int row = rlidx(tone);
    const PcpmTone2_s &r = s.MstrTones[row];
    // Done only after the look-up, so a failed call leaves the caller's entry as it was. It also
    // resets the two scan-done flags in the shared state, and it leaves Tone2 and its times at
    // zero for a tone that is not paired.
    InitZumeEntry(z);
    z->Tone1 = r;
    z->OnTime1 = s.MtOnOff[row][0];
    z->OffTime1 = s.MtOnOff[row][1];
    copy_name(z->Name, s.ToneName[tone]);
    z->Terminating = (r.Type & PCPM_TYPE_TERMINATING) != 0 ? 1 : 0;
    z->CadenceOnly = (r.Type & PCPM_TYPE_CADENCE_ONLY) != 0 ? 1 : 0;
    z->Kind = z->CadenceOnly != 0 ? 1 : 2;
    // A continuous tone has a single time, held in MinOn. It is repeated in the other limits so
    // that all of them agree: a MinOn of 100 gives 100 in all four and in ContinuousOn.
    if (is_continuous(r)) {
        const uint16_t on = r.Seg[0].MinOn;
        z->ContinuousOn = int16_t(on);
        z->Tone1.Seg[0].MaxOn = on;
        z->Tone1.Seg[1].MinOn = on;
        z->Tone1.Seg[1].MaxOn = on;
    } else {
        z->ContinuousOn = -1;
    }
    if (pairs_row(s.MstrTones, row, s.ToneCount)) {
        z->Tone2 = s.MstrTones[row + 1];
        z->OnTime2 = s.MtOnOff[row + 1][0];
        z->OffTime2 = s.MtOnOff[row + 1][1];
    }
    return 0;
}

// Moves both frequencies onto nearby ones already in the master bank and notes in bits which of
// them changed. With 440 in the bank, a first frequency of 450 becomes 440 and sets 0x1000. A lone
// frequency is put in f1 first, so the bits refer to the order after that swap.
void snap(uint16_t &f1, uint16_t &f2, int *bits)
{
    if (f1 == 0) {
        f1 = f2;
        f2 = 0;
    }
    const uint16_t a = uint16_t(aligned(f1)), b = uint16_t(aligned(f2));
    if (bits != nullptr) {
        if (a != f1)
            *bits |= 0x1000;
        if (b != f2)
            *bits |= 0x2000;
    }
    f1 = a;
    f2 = b;
}

// Puts the tone's frequencies into the filter bank: 0, 14 or 7.
int place_frequencies(const uint16_t freqs[2], bool terminating)
{
    PcpmFilter2_s &bank = state().MstrPCPM.Filter;
    // Kept so that the bank can be put back whole if the first frequency finds a slot and the
    // second does not.
    const PcpmFilter2_s before = bank;
    for (int k = 0; k < 2; ++k) {
        const uint16_t f = freqs[k];
        if (f == 0)
            continue;
        const int at = in_filts(bank, f);
        // The frequencies of a terminating tone must sit in slots 0 to 3. One found higher up is
        // moved: if 620 is in slot 9 and slot 2 is the first free low one, slot 9 is cleared and
        // slot 2 takes 620. With no low slot free the result is 14.
        if (terminating) {
            if (at < 4)
                continue;
            int free = -1;
            for (int i = 0; i < 4 && free < 0; ++i)
                if (bank.Freq[i] == 0)
                    free = i;
            if (free < 0) {
                bank = before;
                return 14;
            }
            if (at < kFilters) {
                bank.Freq[at] = 0;
                bank.Coeff[at] = CalcCos(0);
            }
            bank.Freq[free] = f;
            bank.Coeff[free] = CalcCos(f);
        } else {
            if (at < kFilters)
                continue;
            // Other tones take the highest free slot, so an empty bank fills from slot 11
            // downwards and the low slots needed by terminating tones are used last.
            const int free = in_filts(bank, 0);
            if (free < 0) {
                bank = before;
                return 7;
            }
            bank.Freq[free] = f;
            bank.Coeff[free] = CalcCos(f);
        }
    }
    return 0;
}

// Opens a gap of shift rows at from, or closes one if shift is negative. ToneCount is left to the
// caller. The rows in an opened gap keep their old contents, so the caller must overwrite them.
void move_rows(int from, int shift)
{
    ToneTableState &s = state();
    if (shift > 0) {
        // Runs from the top down because source and target overlap; going upwards would copy the
        // same row over and over.
        for (int r = kMaxTones - 1; r >= from + shift; --r) {
            s.MstrTones[r] = s.MstrTones[r - shift];
            std::memcpy(s.MtOnOff[r], s.MtOnOff[r - shift], sizeof(s.MtOnOff[r]));
        }
    } else if (shift < 0) {
        for (int r = from; r - shift < kMaxTones; ++r) {
            s.MstrTones[r] = s.MstrTones[r - shift];
            std::memcpy(s.MtOnOff[r], s.MtOnOff[r - shift], sizeof(s.MtOnOff[r]));
        }
        for (int r = kMaxTones + shift; r < kMaxTones; ++r) {
            std::memset(&s.MstrTones[r], 0, sizeof(s.MstrTones[r]));
            s.MtOnOff[r][0] = s.MtOnOff[r][1] = 0;
        }
    }
}

// Tests whether the six times of the second tone are all set or all zero. A mixture gives false
// for both questions, and save_entry then leaves the paired flag as the caller set it.
bool times_all(const ZumeEntry &z, bool nonzero)
{
    const int v[] = {z.OnTime2, z.OffTime2, z.Tone2.Seg[0].MinOn, z.Tone2.Seg[0].MaxOn, z.Tone2.Seg[1].MinOn,
                     z.Tone2.Seg[1].MaxOn};
    for (int x : v)
        if ((x != 0) != nonzero)
            return false;
    return true;
}

// Checks an entry, fits its frequencies into the bank and stores it as a new tone or over an
// existing one. Filter placement is the last step that can refuse, so the rows, names and row
// count are unchanged whenever an error comes back. The caller's entry is not: its type flags and
// code may already have been altered.
int save_entry(ZumeEntry *z, int replace, int tone_type, int tone_code, int continuous_on, int terminating,
               int cadence_only, const char *name)
{
    ToneTableState &s = state();
    if (z == nullptr || empty_name(name) || !valid_name(name))
        return 12;
    const bool continuous = continuous_on > 0;
    PcpmSegment2_s &a1 = z->Tone1.Seg[0];
    if (cadence_only != 0 && continuous)
        return 5;
    if (continuous && a1.Freq1 == 0 && a1.Freq2 == 0)
        return 3;
    if (continuous && tone_type == 1)
        return 38;
    if (tone_type < 1 || tone_type > 3)
        return 4;
    if (tone_code == 0)
        return 2;
    // Step 1: continuous or cadence, paired or not.
    if (continuous) {
        // Only ContinuousOn is set here. The continuous flag and the row's times must already be
        // in Tone1.
        z->ContinuousOn = int16_t(continuous_on);
    } else {
        z->ContinuousOn = -1;
        if (times_all(*z, true))
            z->Tone1.Type |= PCPM_TYPE_PAIRED;
        else if (times_all(*z, false))
            z->Tone1.Type &= uint16_t(~PCPM_TYPE_PAIRED);
    }
    // Step 2: the tone type and code.
    if (tone_type == 1)
        z->Tone1.Type |= PCPM_TYPE_1;
    else if (tone_type == 2)
        z->Tone1.Type &= uint16_t(~PCPM_TYPE_1);
    else
        z->Tone1.Type |= PCPM_TYPE_3;
    z->Tone1.ToneId = uint8_t(tone_code);
    const bool pair = (z->Tone1.Type & PCPM_TYPE_PAIRED) != 0;
    const int existing = find_tone(name);
    if (existing >= 0 && replace == 0) {
        PostLibError(1, nullptr, name);
        return 6;
    }
    // A new tone goes into the first row after those in use; a replaced one keeps its place.
    const int old_row = existing >= 0 ? rlidx(existing) : s.ToneCount;
    const bool old_pair = existing >= 0 && pairs_row(s.MstrTones, old_row, s.ToneCount);
    // Extra rows needed: 1 when a single tone becomes a pair, 0 for any other replacement, and 1
    // or 2 for a new tone. With one row left, a new single tone fits and a new pair gives 13.
    const int need = existing >= 0 ? (pair && !old_pair ? 1 : 0) : (pair ? 2 : 1);
    if (s.ToneCount + need > kMaxTones)
        return 13;
    const bool freq_based = cadence_only == 0;
    if (freq_based && a1.Freq1 == 0 && a1.Freq2 == 0)
        return 9;
    const PcpmTone2_s &t2 = z->Tone2;
    const PcpmParam2_s &m = s.MstrPCPM;
    if (!continuous) {
        if (z->OnTime1 == 0 || a1.MinOn == 0 || a1.MaxOn == 0)
            return 10;
        if (pair && (z->OnTime2 == 0 || t2.Seg[0].MinOn == 0 || t2.Seg[0].MaxOn == 0))
            return 11;
        const PcpmSegment2_s &b1 = z->Tone1.Seg[1];
        if ((z->Tone1.Type & ~PCPM_TYPE_CONTINUOUS) != 0) {
            bool order = a1.MinOn > a1.MaxOn || b1.MinOn > b1.MaxOn;
            if (pair)
                order = order || t2.Seg[0].MinOn > t2.Seg[0].MaxOn || t2.Seg[1].MinOn > t2.Seg[1].MaxOn;
            if (order || a1.MinOn <= m.SoundSpike || b1.MinOn <= m.SoundDropout)
                return 1;
        }
        // Both limits must be exceeded, not just reached. With a TermDropout of 10, a
        // second-segment MinOn of 10 is refused here and 11 passes.
        if (a1.MinOn <= m.TermSpike || b1.MinOn <= m.TermDropout)
            return 1;
        // A row still flagged continuous although continuous_on is not positive contradicts itself
        // and is refused.
        if ((z->Tone1.Type & PCPM_TYPE_CONTINUOUS) != 0)
            return 3;
    }
    // Step 3: frequencies onto the filters in the bank.
    int bits = 0;
    // Snapping comes before placement so that a close frequency finds its existing slot instead of
    // using up another. Only changes in the first segment are reported to the caller.
    if (freq_based)
        snap(a1.Freq1, a1.Freq2, &bits);
    snap(z->Tone1.Seg[1].Freq1, z->Tone1.Seg[1].Freq2, nullptr);
    // Step 4: the filter bank.
    if (freq_based) {
        const uint16_t freqs[2] = {a1.Freq1, a1.Freq2};
        if (int r = place_frequencies(freqs, terminating != 0); r != 0)
            return r;
    }
    // Step 5: the rows.
    int row = old_row, tone = existing;
    // When a replacement changes width, the rows after it shift by one and ToneCount follows; the
    // tone keeps its number, so the names stay where they are.
    if (existing >= 0) {
        if (old_pair && !pair) {
            move_rows(row + 1, -1);
            s.ToneCount -= 1;
        } else if (!old_pair && pair) {
            move_rows(row + 1, 1);
            s.ToneCount += 1;
        }
    } else {
        // Must be read before ToneCount grows: the old total is the number of the new tone.
        tone = tone_total();
        s.ToneCount += pair ? 2 : 1;
    }
    // Also wipes the row that move_rows opened, which still holds a copy of its neighbour.
    std::memset(&s.MstrTones[row], 0, sizeof(PcpmTone2_s) * (pair ? 2 : 1));
    copy_name(s.ToneName[std::min(tone, kMaxTones - 1)], name);
    copy_name(z->Name, name);
    // Step 6: flags and kind.
    z->Tone1.Type = uint16_t(terminating != 0 ? z->Tone1.Type | PCPM_TYPE_TERMINATING
                                                 : z->Tone1.Type & ~PCPM_TYPE_TERMINATING);
    z->Tone1.Type = uint16_t(cadence_only != 0 ? z->Tone1.Type | PCPM_TYPE_CADENCE_ONLY
                                                  : z->Tone1.Type & ~PCPM_TYPE_CADENCE_ONLY);
    const uint16_t kind = cadence_only != 0 ? 1 : 2;
    // Times are adjusted only when the kind really switches between 1 and 2. An entry fresh from
    // InitZumeEntry has kind 0x3000 and is stored with its times as given. This has to happen
    // before the rows are written from the entry.
    if ((z->Kind == 1 || z->Kind == 2) && z->Kind != kind)
        AdjustCadence(z, kind == 1 ? 1 : 0);
    z->CadenceOnly = int16_t(cadence_only != 0 ? 1 : 0);
    z->Kind = uint16_t((z->Kind & ~3u) | kind);
    // Step 7: the row or rows.
    PcpmTone2_s &r1 = s.MstrTones[row];
    r1 = z->Tone1;
    r1.Reserved = 0;
    s.MtOnOff[row][0] = z->OnTime1;
    s.MtOnOff[row][1] = z->OffTime1;
    // Copied back so that the caller's entry shows the row as stored, with Reserved cleared.
    z->Tone1 = r1;
    if (pair && row + 1 < kMaxTones) {
        PcpmTone2_s &r2 = s.MstrTones[row + 1];
        // The second row takes its type, code and frequencies from the first; only the times come
        // from Tone2. Whatever frequencies the caller had in Tone2 are replaced.
        r2.Type = uint16_t(z->Tone1.Type | PCPM_TYPE_SECOND);
        r2.ToneId = z->Tone1.ToneId;
        for (int g = 0; g < 2; ++g) {
            r2.Seg[g].Freq1 = z->Tone1.Seg[g].Freq1;
            r2.Seg[g].Freq2 = z->Tone1.Seg[g].Freq2;
            r2.Seg[g].MinOn = z->Tone2.Seg[g].MinOn;
            r2.Seg[g].MaxOn = z->Tone2.Seg[g].MaxOn;
        }
        s.MtOnOff[row + 1][0] = z->OnTime2;
        s.MtOnOff[row + 1][1] = z->OffTime2;
        z->Tone2 = r2;
    }
    s.MPCPMvalid = 1;
    // Success codes use high bits that can combine: 0x5000 means that a tone was replaced and its
    // first frequency was snapped. The refusals above are all small numbers below 0x1000.
    return (existing >= 0 ? 0x4000 : 0) | bits;
}

}  // namespace

// With flag 1, 2 units are added to each non-zero sound time of the tone;
// with flag 0, 2 are taken from each that is above 2.
void AdjustCadence(ZumeEntry *z, int flag)
{
    // Zero stays zero when adding, and values of 2 or less stay put when subtracting. So 50
    // becomes 52 and then 50 again, but subtracting first does not always reverse: 2 stays 2 and
    // then becomes 4.
    auto adjust = [flag](auto &v) {
        if (flag == 1 && v != 0)
            v = static_cast<std::remove_reference_t<decltype(v)>>(v + 2);
        else if (flag == 0 && v > 2)
            v = static_cast<std::remove_reference_t<decltype(v)>>(v - 2);
    };
    int16_t on1 = z->OnTime1;
    uint16_t min1 = z->Tone1.Seg[0].MinOn, max1 = z->Tone1.Seg[0].MaxOn;
    adjust(on1);
    adjust(min1);
    adjust(max1);
    z->OnTime1 = on1;
    z->Tone1.Seg[0].MinOn = min1;
    z->Tone1.Seg[0].MaxOn = max1;
    if ((z->Tone1.Type & PCPM_TYPE_PAIRED) != 0) {
        int16_t on2 = z->OnTime2;
        uint16_t min2 = z->Tone2.Seg[0].MinOn, max2 = z->Tone2.Seg[0].MaxOn;
        adjust(on2);
        adjust(min2);
        adjust(max2);
        z->OnTime2 = on2;
        z->Tone2.Seg[0].MinOn = min2;
        z->Tone2.Seg[0].MaxOn = max2;
    }
}

}  // namespace pyrn::pcpm

using namespace pyrn::pcpm;

extern "C" {

PYRN_API int ZV_LoadPCPMtable(const char *path)
{
    // The lock is a recursive mutex, so a thread that already holds it can enter these functions
    // again without blocking itself.
    Guard g(lock());
    return load_table(path);
}

PYRN_API int ZV_SavePCPMtable(const char *path)
{
    Guard g(lock());
    return save_table(path);
}

PYRN_API int ZV_SavePcpmTableEntryToFile(const PcpmLibEntry *entries, const char *path)
{
    Guard g(lock());
    return save_entries(entries, path);
}

PYRN_API int ZV_ChangeDefaultPCPMparameters(PcpmLibEntry entry)
{
    Guard g(lock());
    // A table size of 0 asks for a reset to defaults before the entry's parameters are verified.
    if (entry.Table.TableSize == 0)
        DefaultAllVariables();
    return ZvVerifyPCPMparams(entry);
}

PYRN_API int ZV_GetErrorTone(char *names)
{
    Guard g(lock());
    ToneTableState &s = state();
    if (names == nullptr)
        return 1;
    if (s.ErrorToneCount == 0)
        return 2;
    // The caller's buffer must have room for the whole ErrorTone array. Reading also clears it, so
    // a second call in a row returns 2.
    std::memcpy(names, s.ErrorTone, sizeof(s.ErrorTone));
    std::memset(s.ErrorTone, 0, sizeof(s.ErrorTone));
    s.ErrorToneCount = 0;
    return 0;
}

PYRN_API int16_t *ZV_GetInstallTableError(int16_t *words)
{
    Guard g(lock());
    // Copies the whole error array, so the buffer must be that large. Unlike ZV_GetErrorTone, this
    // does not clear what it reads.
    if (words != nullptr)
        std::memcpy(words, state().PTableError, sizeof(state().PTableError));
    return words;
}

PYRN_API int ZV_ChangeToneName(const char *old_name, const char *new_name)
{
    Guard g(lock());
    ToneTableState &s = state();
    if (empty_name(old_name) || empty_name(new_name))
        return 1;
    // Both names are judged before returning, so that if both are invalid they are posted
    // together.
    const bool old_ok = valid_name(old_name), new_ok = valid_name(new_name);
    if (!old_ok || !new_ok) {
        char names[2][kNameSize] = {};
        int n = 0;
        if (!old_ok)
            copy_name(names[n++], old_name);
        if (!new_ok)
            copy_name(names[n++], new_name);
        PostLibError(n, names, nullptr);
        return 3;
    }
    const int tone = find_tone(old_name);
    if (tone < 0)
        return 4;
    // The first test allows a change of case only: renaming "dial" to "Dial" would otherwise find
    // the tone itself and be refused as a duplicate.
    if (!names_equal_nocase(old_name, new_name) && find_tone(new_name) >= 0)
        return 2;
    copy_name(s.ToneName[tone], new_name);
    return 0;
}

PYRN_API int ZV_DeleteTone(const char *name)
{
    Guard g(lock());
    return delete_tone(name);
}

PYRN_API int ZV_GetToneNames(char *slots, int num_slots, int *count)
{
    Guard g(lock());
    if (slots == nullptr || num_slots <= 0 || count == nullptr)
        return 1;
    const int n = tone_total();
    // A short buffer still gets as many names as fit. With 5 tones and 3 slots, 3 names are
    // copied, count is 3 and the result is 2. Each slot takes kNameSize bytes.
    const int copied = std::min(n, num_slots);
    for (int t = 0; t < copied; ++t)
        std::memcpy(slots + size_t(t) * kNameSize, state().ToneName[t], kNameSize);
    *count = copied;
    return n > num_slots ? 2 : 0;
}

PYRN_API int ZV_LoadZumeEntry(const char *name, ZumeEntry *entry)
{
    Guard g(lock());
    return load_entry(name, entry);
}

PYRN_API void ZV_ReportTableUsage(int *tones, int *rows_used, int *rows_free)
{
    Guard g(lock());
    // Tones and rows differ once there are pairs: one pair and one single tone give 2 tones and 3
    // rows used. Pointers that are null are skipped.
    if (tones != nullptr)
        *tones = tone_total();
    if (rows_used != nullptr)
        *rows_used = state().ToneCount;
    if (rows_free != nullptr)
        *rows_free = kMaxTones - state().ToneCount;
}

PYRN_API int ZV_SaveZumeEntry(ZumeEntry *entry, int replace, int tone_type, int tone_code, int continuous_on,
                              int terminating, int cadence_only, const char *name)
{
    Guard g(lock());
    return save_entry(entry, replace, tone_type, tone_code, continuous_on, terminating, cadence_only, name);
}

PYRN_API int ZV_ImportToLibTable(PcpmLibEntry entry)
{
    Guard g(lock());
    ToneTableState &s = state();
    ZumeEntry z = entry.Entry;
    const int tone_type = (z.Tone1.Type & PCPM_TYPE_1) != 0 ? 1 : 2;
    // Negative means not continuous, as InitZumeEntry sets it. A value of 0 gets the flag too, but
    // it also makes OnTime1 zero, and save_entry then refuses the tone.
    if (z.ContinuousOn >= 0) {
        z.Tone1.Type = uint16_t((z.Tone1.Type | PCPM_TYPE_CONTINUOUS) & ~PCPM_TYPE_CADENCE_ONLY);
        z.OnTime1 = z.ContinuousOn;
        z.OffTime1 = z.ContinuousOn;
    }
    if (z.CadenceOnly == 1)
        z.Tone1.Type = uint16_t((z.Tone1.Type & ~PCPM_TYPE_CONTINUOUS) | PCPM_TYPE_CADENCE_ONLY);
    if (z.Terminating == 1)
        z.Tone1.Type |= PCPM_TYPE_TERMINATING;
    // The parameters and filters must be in place before save_entry runs, since it checks the
    // times against them and places frequencies in that bank. They stay replaced even if the tone
    // is then refused.
    s.MstrPCPM = entry.Table;
    s.MstrPCPM.Filter = entry.Filter;
    char name[kNameSize + 1] = {};
    std::memcpy(name, z.Name, kNameSize);  // 32 characters without a NUL: not a valid name
    const int r = save_entry(&z, 1, tone_type, z.Tone1.ToneId, z.ContinuousOn, z.Terminating, z.CadenceOnly, name);
    s.MstrPCPM.TableSize = entry.Table.TableSize;
    // save_entry may have moved or added filters; the entry's own bank is put back, and its
    // coefficients are worked out again from the frequencies.
    s.MstrPCPM.Filter = entry.Filter;
    recompute_coefficients(s.MstrPCPM.Filter);
    if ((r & 0xFFF) != 0)
        s.TableData.TableNumber = entry.Board.TableNumber;
    return r;
}

PYRN_API int ZV_ExportFromLibTable(PcpmLibEntry *entry, int tone_number)
{
    Guard g(lock());
    ToneTableState &s = state();
    if (entry == nullptr)
        return 1;
    const int tones = tone_total();
    ZumeEntry z;
    // A number out of range, or a table not marked valid, is not an error: the caller gets a blank
    // entry with the current parameters and filters, and 0.
    if (tone_number >= 0 && tone_number < tones && s.MPCPMvalid == 1) {
        if (int r = load_entry(s.ToneName[tone_number], &z); r != 0)
            return r;
    } else {
        InitZumeEntry(&z);
    }
    // The caller's entry is cleared only once the tone has been read, so an error from load_entry
    // leaves it untouched.
    std::memset(entry, 0, sizeof(*entry));
    entry->Entry = z;
    if (z.Terminating == 1)
        entry->Entry.Tone1.Type |= PCPM_TYPE_TERMINATING;
    if (s.MPCPMvalid == 0)
        InitUninitPCPM(&s.MstrPCPM);
    entry->Filter = s.MstrPCPM.Filter;
    recompute_coefficients(entry->Filter);
    entry->Table = s.MstrPCPM;
    entry->Board.TableNumber = s.TableData.TableNumber;
    return 0;
}

PYRN_API int ZV_LoadPCPMtableFileToEntryArray(const char *, PcpmLibEntry *entries, int *count)
{
    Guard g(lock());
    ToneTableState &s = state();
    int n = 0;
    build_check_records(s.pcpm_data, &n);
    // With entries null only the count is returned, which lets a caller size the array before a
    // second call. Otherwise the array must have room for all n entries.
    if (entries != nullptr)
        for (int i = 0; i < n; ++i) {
            std::memset(&entries[i], 0, sizeof(entries[i]));
            entries[i].Filter = s.pcpm_data.Table.Filter;
            entries[i].Entry = s.zvToneTable[i];
            entries[i].Entry.Kind = s.zvToneTable[i].CadenceOnly != 0 ? 1 : 2;
            // Every entry carries the same table and filter bank, so save_entries finds them in
            // the first one.
            entries[i].Table = s.pcpm_data.Table;
        }
    if (count != nullptr)
        *count = n;
    return 0;
}

}  // extern "C"
