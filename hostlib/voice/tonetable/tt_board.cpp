// Tone tables in boards: the master table loaded into a numbered table
// slot of the signal detector (facility 5) behind a line, or behind every
// qualifying board module; a slot read back into the master table; and
// one slot's table held aside while a test table is tried.
//
// The load is a START of mode LOAD_PCPM_TABLE with 41 tags in a fixed
// order, answered by the event PCPM_TABLE_LOADED; the read-back a START of
// mode GET_PCPM_TABLE answered by a SIGNAL_DETECTION event with the same
// tags, after the table number in any order. The sixteen tone rows travel as 320 bytes, each row's nine 16-bit
// words big-endian.
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <utility>
#include <algorithm>

#include "tovk_admin.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_voice_vocab.h"
#include "tt_state.h"

namespace pyrn::pcpm {

namespace {

// Bounds only the wait for the loaded event in install_pcpm; the read-back waits with
// kConfiguredTimeout instead.
constexpr uint32_t kLoadWaitMs = 2000;
constexpr uint32_t kConfiguredTimeout = 0xFFFFFFFFu;
// SIGNAL_DETECTION events of other kinds passed over while a read-back
// is awaited, at most.
constexpr int kMaxForeignEvents = 64;
// Given by install_pcpm and install_new when the table does not reach the board. install_pcpm also
// leaves it in PTableError[0], while the read-back code below is only returned.
constexpr int kBoardFailure = 516;
constexpr int kReadBackFailure = 512;

// How a value is laid out in the image. The table number is stored like a byte but has its own
// kind, because the read-back takes it from the first tag and must not match it again among the
// rest.
enum class Field : uint8_t { table_number, byte, word, coeffs, freqs, tones };

// One tag of the load command: id, type byte, and where its value lives
// (an offset into the board table image, of the field's width).
struct LoadTag {
    uint32_t id;
    uint8_t type;
    Field kind;
    // Counted from the start of PcpmBoardTable, not of the parameter block inside it, so the
    // helpers can add it directly to the image's address.
    size_t offset;
};

// Added to each parameter offset by the macros below, since the parameter block does not start the
// image.
constexpr size_t kT = offsetof(PcpmBoardTable, Table);
#define PCPM_B(tag, field) {SIGDET_TAG_##tag, 0x00, Field::byte, kT + offsetof(PcpmParam2_s, field)}
#define PCPM_BOOL(tag, field) {SIGDET_TAG_##tag, 0x20, Field::byte, kT + offsetof(PcpmParam2_s, field)}
#define PCPM_W(tag, type, field) {SIGDET_TAG_##tag, type, Field::word, kT + offsetof(PcpmParam2_s, field)}
#define PCPM_F(tag, field) \
    {SIGDET_TAG_##tag, 0x01, Field::word, kT + offsetof(PcpmParam2_s, Filter) + offsetof(PcpmFilter2_s, field)}
// Three answer-analysis values have no named member and share this area: a word at offset 0, then
// one byte each at offsets 2 and 3.
constexpr size_t kReserved0 = kT + offsetof(PcpmParam2_s, Reserved0);
// Used in both directions. install_pcpm sends the rows in exactly this order, while
// get_driver_table looks a row up by its id, so a wrong offset or kind here corrupts the load and
// the read-back alike.
const LoadTag kLoadTags[] = {
    {SIGDET_TAG_PCPM_TABLE_NUM, 0x00, Field::table_number, offsetof(PcpmBoardTable, TableNumber)},
    PCPM_B(PCPM_TONE_COUNT, TableSize),
    PCPM_W(PCPM_STRUCTURE_SIZE, 0x01, StructureSize),
    PCPM_W(PCPM_TABLE_VERSION, 0x01, TableVersion),
    PCPM_W(PCPM_MAX_START_SILENCE, 0x41, MaxStartSilence),
    PCPM_W(PCPM_MAX_START_SOUND, 0x41, MaxStartSound),
    PCPM_W(PCPM_MIN_SPEECH, 0x41, MinSpeech),
    PCPM_W(PCPM_PCPM_DELAY, 0x41, PcpmDelay),
    PCPM_B(PCPM_START_SEGMENT, StartSegment),
    PCPM_B(PCPM_MAX_RINGS, MaxRings),
    PCPM_B(PCPM_MIN_CYCLES, MinCycles),
    PCPM_B(PCPM_SOUND_SPIKE, SoundSpike),
    PCPM_B(PCPM_SOUND_DROPOUT, SoundDropout),
    PCPM_B(PCPM_PVC_SPIKE, PvcSpike),
    PCPM_B(PCPM_PVC_DROPOUT, PvcDropout),
    PCPM_B(PCPM_TERM_SPIKE, TermSpike),
    PCPM_B(PCPM_TERM_DROPOUT, TermDropout),
    PCPM_B(PCPM_FREQUENCY_LOCK, FrequencyLock),
    PCPM_B(PCPM_MAX_FREQUENCY_SHIFTS, MaxFrequencyShifts),
    PCPM_B(PCPM_MAX_FREQUENCY_DROPS, MaxFrequencyDrops),
    PCPM_B(PCPM_MAX_UNMATCHED_SEGMENTS, MaxUnmatchedSegments),
    PCPM_B(PCPM_FREQUENCY_COVER, FrequencyCover),
    PCPM_B(PCPM_PCPM_OPTIMIZE, PcpmOptimize),
    PCPM_BOOL(PCPM_IGNORE_FREQUENCY_DEVIATION, IgnoreFrequencyDeviation),
    PCPM_BOOL(PCPM_ENABLE_RINGBACK_TRACKING, EnableRingbackTracking),
    PCPM_BOOL(PCPM_ENABLE_PVC, EnablePvc),
    PCPM_BOOL(PCPM_ENABLE_ANSWER_ANALYSIS, EnableAnswerAnalysis),
    PCPM_W(PCPM_MAX_ANSWER_ANALYSIS, 0x41, MaxAnswerAnalysis),
    PCPM_W(PCPM_MAX_ANSWER_VOICE, 0x41, MaxAnswerVoice),
    PCPM_W(PCPM_MAX_ANSWER_SILENCE, 0x41, MaxAnswerSilence),
    {SIGDET_TAG_PCPM_MAX_INITIAL_ANSWER_SILENCE, 0x41, Field::word, kReserved0},
    {SIGDET_TAG_PCPM_ANSWER_SPIKE, 0x00, Field::byte, kReserved0 + 2},
    {SIGDET_TAG_PCPM_ANSWER_DROPOUT, 0x00, Field::byte, kReserved0 + 3},
    PCPM_W(PCPM_WB_ENERGY, 0x01, WbEnergy),
    PCPM_F(PCPM_MIN_ENERGY, MinEnergy),
    PCPM_F(PCPM_TWIST, Twist),
    PCPM_F(PCPM_IN_TO_OUT, InToOut),
    PCPM_F(PCPM_IN_TO_IN, InToIn),
    {SIGDET_TAG_PCPM_COEFFS, 0x05, Field::coeffs,
     kT + offsetof(PcpmParam2_s, Filter) + offsetof(PcpmFilter2_s, Coeff)},
    {SIGDET_TAG_PCPM_FREQS, 0x01, Field::freqs, kT + offsetof(PcpmParam2_s, Filter) + offsetof(PcpmFilter2_s, Freq)},
    {SIGDET_TAG_PCPM_TONE, 0x04, Field::tones, kT + offsetof(PcpmParam2_s, Tones)},
};
#undef PCPM_B
#undef PCPM_BOOL
#undef PCPM_W
#undef PCPM_F
static_assert(std::size(kLoadTags) == 41, "the load command carries 41 tags");

// The tag calls take a value through a pointer parameter. A scalar travels as the pointer's own
// bits, so the result must not be dereferenced.
void *val(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

// Reads a byte or a little-endian word out of the image: bytes 2C 01 give 0x012C, which is 300.
// Array kinds must not come here, as only their first byte would be returned.
uint32_t scalar(const PcpmBoardTable &b, const LoadTag &t)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&b) + t.offset;
    return t.kind == Field::word ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0]);
}

// The inverse of scalar, used by the read-back. Bits beyond the field's width are dropped: 0x12345
// put in a word field is stored as 0x2345.
void set_scalar(PcpmBoardTable &b, const LoadTag &t, uint32_t v)
{
    unsigned char *p = reinterpret_cast<unsigned char *>(&b) + t.offset;
    p[0] = uint8_t(v);
    if (t.kind == Field::word)
        p[1] = uint8_t(v >> 8);
}

// Meant for the three array kinds only; a byte or word would be given the size of a filter array.
size_t array_bytes(Field k) { return k == Field::tones ? sizeof(PcpmTone2_s) * kMaxTones : 2 * kFilters; }

// Starts each packet of this file, command or awaited event. Everything not set here is zero, so
// callers fill in only their buffers and the members that differ.
args_packet sig_det(uint32_t verb, uint32_t mode)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = verb;
    pa.specifier = mode;
    pa.timeout = kConfiguredTimeout;
    return pa;
}

// Records the code in the shared state and hands it back, so that each failure exit of
// install_pcpm is a single return.
int board_failed(int code)
{
    state().PTableError[0] = int16_t(code);
    return code;
}

}  // namespace

// Exchanges the two bytes of the first nine words of each row, so 2C 01 becomes 01 2C, and leaves
// the rest of the row alone. Running it twice restores the rows, which is why the load and the
// read-back share it.
void sdtToneArrayByteSwap(PcpmTone2_s *rows, int count)
{
    for (int i = 0; i < count; ++i) {
        unsigned char *p = reinterpret_cast<unsigned char *>(&rows[i]);
        for (int w = 0; w < 9; ++w)
            std::swap(p[2 * w], p[2 * w + 1]);
    }
}

// Folds every outcome but 1 into 2, so callers need to test only for 1. The block must be an
// args_packet whose event, timeout and buffer are already set.
int WaitForCmd(LINE_STRUCT *line, void *block)
{
    return TovkIntWaitCmd(line, static_cast<args_packet *>(block)) == 1 ? 1 : 2;
}

// Forms the command tag by tag, sends it and waits for the board's event; 0 means that the event
// came. The image's tone rows are swapped in place and stay swapped on failure too, so a caller
// must pass a copy or refill the image before the next call.
int install_pcpm(LINE_STRUCT *line, PcpmBoardTable *image)
{
    // Must come before the tags are formed, because the tone tag takes its bytes straight from the
    // image.
    sdtToneArrayByteSwap(image->Table.Tones, kMaxTones);
    unsigned char cmd[TOVK_PKT_MAX_SIZE];
    args_packet pa = sig_det(TOVK_VERB_START, SIGDET_MODE_LOAD_PCPM_TABLE);
    pa.cmd_ptr = cmd;
    pa.incoming_flag = 2;
    bool formed = TovkIntFormCmd(&pa, 0) > 0;
    const unsigned char *base = reinterpret_cast<const unsigned char *>(image);
    // The first tag that cannot be added ends the loop, and nothing is sent.
    for (const LoadTag &t : kLoadTags) {
        if (!formed)
            break;
        // Scalars pass their value with length 0; arrays pass an address into the image with a
        // byte count.
        if (t.kind == Field::byte || t.kind == Field::word || t.kind == Field::table_number)
            formed = TovkIntFormAddTags(&pa, int(t.id), int(t.type), 0, val(scalar(*image, t)), 0) > 0;
        else
            formed = TovkIntFormAddTags(&pa, int(t.id), int(t.type), int(array_bytes(t.kind)),
                                        const_cast<unsigned char *>(base + t.offset), 0) > 0;
    }
    if (!formed) {
        report_hook()("could not form tone table tag : code = %d,%d\n", int(pa.res.status), int(pa.res.code));
        return board_failed(kBoardFailure);
    }
    // Both conditions are needed: the sent bit in the answer and a good status in the packet.
    if (!(TovkIntSendCmd(line, &pa) & TOVK_SEND_SENT) || pa.res.status != ZQ_STATUS_OK) {
        report_hook()("api lib - could not send tone table packet : code = %d,%d\n", int(pa.res.status),
                       int(pa.res.code));
        return board_failed(kBoardFailure);
    }
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet w = sig_det(TOVK_VERB_EVENT, SIGDET_EV_PCPM_TABLE_LOADED);
    w.timeout = kLoadWaitMs;
    w.pkt_buf = buf;
    w.pkt_len = sizeof(buf);
    // Without the event inside the 2000 ms the load counts as failed, even though the command did
    // go out.
    if (WaitForCmd(line, &w) != 1) {
        report_hook()("api lib - could not load tone table : code = %d,%d\n", int(w.res.status), int(w.res.code));
        return board_failed(kBoardFailure);
    }
    return 0;
}

// Asks for the table, then sorts through the events until one starts with a table number. The
// image is written only once that event is found, so on failure it keeps its old content; on
// success it is in host order.
int get_driver_table(LINE_STRUCT *line, PcpmBoardTable *image, int table_number)
{
    args_packet pa = sig_det(TOVK_VERB_START, SIGDET_MODE_GET_PCPM_TABLE);
    pa.incoming_flag = 2;
    // Only the low byte of the number is sent, so 256 would ask for table 0.
    if (!(TovkIntFormSendCmd(line, &pa, int(SIGDET_TAG_PCPM_TABLE_NUM), 0x00, 0, val(uint32_t(table_number) & 0xFF),
                             0) &
          TOVK_SEND_SENT) ||
        pa.res.status != ZQ_STATUS_OK)
        return kReadBackFailure;
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    // Each pass uses up one event, so a busy line cannot hold the caller here without end.
    for (int tries = 0; tries < kMaxForeignEvents; ++tries) {
        args_packet w = sig_det(TOVK_VERB_EVENT, SIGDET_EV_SIGNAL_DETECTION);
        w.no_hangup = 1;
        w.pkt_buf = buf;
        w.pkt_len = sizeof(buf);
        if (WaitForCmd(line, &w) != 1)
            return kReadBackFailure;
        // A signal event whose first tag is something else belongs to another detection. It is
        // dropped and counts towards the limit.
        if (TovkIntGetTaggedValues(&w) != 1 || w.tag_id != SIGDET_TAG_PCPM_TABLE_NUM)
            continue;
        // A tag missing from the event therefore leaves its field at zero rather than at whatever
        // the caller had there.
        std::memset(image, 0, sizeof(*image));
        image->TableNumber = uint8_t(TovkIntParseTaggedValueInt(&w));
        while (TovkIntGetTaggedValues(&w) == 1) {
            const LoadTag *t = nullptr;
            for (const LoadTag &c : kLoadTags)
                if (c.id == w.tag_id && c.kind != Field::table_number)
                    t = &c;
            // Tags not in the load table are passed over.
            if (t == nullptr)
                continue;
            unsigned char *dst = reinterpret_cast<unsigned char *>(image) + t->offset;
            if (t->kind == Field::byte || t->kind == Field::word) {
                set_scalar(*image, *t, TovkIntParseTaggedValueInt(&w));
            } else if (t->kind == Field::tones) {
                // The tone count may still follow: every row the tag holds
                // is kept, and those beyond the count are cleared below.
                const size_t rows = std::min<size_t>(kMaxTones, w.tag_data_len / sizeof(PcpmTone2_s));
                if (w.tag_data_ptr != nullptr)
                    std::memcpy(dst, w.tag_data_ptr, rows * sizeof(PcpmTone2_s));
                // Swaps all the rows and not just those received; the ones not received are zero,
                // so the swap does not change them.
                sdtToneArrayByteSwap(image->Table.Tones, kMaxTones);
            } else {
                // Coefficients and frequencies are copied unswapped, as install_pcpm sends them;
                // only the tone rows change byte order. A short tag fills just the first words.
                const size_t n = std::min<size_t>(kFilters, w.tag_data_len / 2);
                if (w.tag_data_ptr != nullptr)
                    std::memcpy(dst, w.tag_data_ptr, n * 2);
            }
        }
        // The count comes from the board and later bounds loops over the rows, here and in
        // load_driver, so it must not exceed the array.
        if (image->Table.TableSize > kMaxTones)
            image->Table.TableSize = kMaxTones;
        // With a count of 3, rows 3 and up are cleared, whatever the tone tag held for them.
        for (int r = image->Table.TableSize; r < kMaxTones; ++r)
            std::memset(&image->Table.Tones[r], 0, sizeof(PcpmTone2_s));
        return 0;
    }
    // Reached when all the permitted events were foreign ones.
    return kReadBackFailure;
}

// Holds one table at a time: while the flag is set, a further save is refused with 1, whatever its
// slot. The flag does not tell which slot was saved, so the restore must be given the same number.
// Takes no lock itself.
int save_driver_table(LINE_STRUCT *line, int table_number)
{
    ToneTableState &s = state();
    if (s.PCPMtabSaved != 0 || table_number < 0 || table_number >= kTableSlots)
        return 1;
    // Read into a local first, so a failed read-back leaves the saved slot and the flag as they
    // were.
    PcpmBoardTable held;
    const int r = get_driver_table(line, &held, table_number);
    if (r == 0) {
        s.SaveTables[table_number] = held;
        s.PCPMtabSaved = 1;
    }
    return r;
}

// Installs a copy of the held image, so that the held one stays in host
// order for a later attempt.
int restore_driver_table(LINE_STRUCT *line, int table_number)
{
    ToneTableState &s = state();
    // Nothing held counts as success, so a restore without a save does no harm to the board's
    // table.
    if (s.PCPMtabSaved == 0)
        return 0;
    if (table_number < 0 || table_number >= kTableSlots)
        return 1;
    PcpmBoardTable copy = s.SaveTables[table_number];
    // The slot is chosen by the number inside the image, so it is set to the one asked for.
    copy.TableNumber = uint8_t(table_number);
    if (install_pcpm(line, &copy) != 0)
        return 1;
    // Cleared only once the board has confirmed the table. After a failure the restore can be
    // tried again, and until then no new save can overwrite the held table.
    s.PCPMtabSaved = 0;
    return 0;
}

namespace {

// Checks the master rows, adapts them for the board, loads them and puts them back. Its own codes
// replace those of the checks: 7 for the number, 6 for no tones, 2 for frequency, 1 for cadence, 3
// for terminating and 516 for the board. The failing tone is known only through the name the
// checks post.
int install_new(LINE_STRUCT *line, int table_number)
{
    ToneTableState &s = state();
    if (table_number < 1)
        return 7;
    if (s.ToneCount == 0)
        return 6;
    // Must run before CheckTerminating: it moves the rows' frequencies onto the aligned values,
    // and the later check compares them exactly with the filter bank.
    if (CheckFrequency() != 0)
        return 2;
    if (CheckCadence(0) != 0)
        return 1;
    if (CheckTerminating() != 0)
        return 3;
    const int used = std::min(s.ToneCount, kMaxTones);
    s.MstrPCPM.TableSize = uint8_t(used);
    // The rows are altered below for the board's sake only; these copies bring the table in use
    // back afterwards.
    PcpmTone2_s tones_copy[kMaxTones], table_copy[kMaxTones];
    std::memcpy(tones_copy, s.MstrTones, sizeof(PcpmTone2_s) * size_t(used));
    std::memcpy(table_copy, s.MstrPCPM.Tones, sizeof(PcpmTone2_s) * size_t(used));
    for (int r = 0; r < used; ++r) {
        s.MstrTones[r].Type &= uint16_t(~PCPM_TYPE_3);
        s.MstrPCPM.Tones[r].Type &= uint16_t(~PCPM_TYPE_3);
    }
    // The rows sent are those of MstrTones, with the frequencies that CheckFrequency has just
    // aligned.
    std::memcpy(s.MstrPCPM.Tones, s.MstrTones, sizeof(s.MstrTones));
    // A cadence-only tone still needs a frequency for the detector to time
    // its segments: a nominal 100 Hz stands for whatever sounds.
    for (PcpmTone2_s &r : s.MstrPCPM.Tones) {
        if ((r.Type & PCPM_TYPE_CADENCE_ONLY) == 0)
            continue;
        // Only one segment keeps a frequency. A row with 440 and 480 in the first segment becomes
        // 100 and 0 with a silent second; the second gets the 100 only if the first had none. A
        // row without frequencies stays as it is.
        PcpmSegment2_s &a = r.Seg[0], &b = r.Seg[1];
        if (a.Freq1 != 0 || a.Freq2 != 0) {
            a.Freq1 = 100;
            a.Freq2 = 0;
            b.Freq1 = 0;
            b.Freq2 = 0;
        } else if (b.Freq1 != 0 || b.Freq2 != 0) {
            b.Freq1 = 100;
            b.Freq2 = 0;
        }
    }
    recompute_coefficients(s.MstrPCPM.Filter);
    // A non-empty working table overrides the four detector thresholds. Unlike the rows, these are
    // not put back after the load, so the master table keeps them.
    if (s.WorkPCPM.TableSize != 0) {
        s.MstrPCPM.Filter.MinEnergy = s.WorkPCPM.Filter.MinEnergy;
        s.MstrPCPM.Filter.Twist = s.WorkPCPM.Filter.Twist;
        s.MstrPCPM.Filter.InToOut = s.WorkPCPM.Filter.InToOut;
        s.MstrPCPM.Filter.InToIn = s.WorkPCPM.Filter.InToIn;
    }
    s.TableData.TableNumber = uint8_t(table_number);
    s.TableData.Pad = 0;
    // Copied after the last change to the master table, and as a whole, so the byte swap in
    // install_pcpm touches only this copy.
    s.TableData.Table = s.MstrPCPM;
    const int r = install_pcpm(line, &s.TableData) != 0 ? kBoardFailure : 0;
    // Done after a failed load as well, since the outcome is already held in r.
    std::memcpy(s.MstrTones, tones_copy, sizeof(PcpmTone2_s) * size_t(used));
    std::memcpy(s.MstrPCPM.Tones, table_copy, sizeof(PcpmTone2_s) * size_t(used));
    return r;
}

// Makes a board's table the current one. The shared state is touched only after a complete
// read-back, so a failure leaves the previous table in use.
int load_driver(LINE_STRUCT *line, int table_number)
{
    ToneTableState &s = state();
    if (table_number < 1 || table_number > PCPM_MAX_TABLE_NUMBER)
        return 1;
    PcpmBoardTable b;
    if (get_driver_table(line, &b, table_number) != 0)
        return kReadBackFailure;
    s.pcpm_data.TableNumber = b.TableNumber;
    s.pcpm_data.Pad = 0;
    s.pcpm_data.Table = b.Table;
    s.MPCPMvalid = 1;
    s.pcpm_data.Reserved = 0;
    // Already limited to kMaxTones by get_driver_table, which keeps the loop below inside
    // ToneInfo.
    s.pcpm_data.ToneCount = b.Table.TableSize;
    // The load tags carry no names or nominal times, so these start from zero and only names are
    // made up below.
    std::memset(s.pcpm_data.ToneInfo, 0, sizeof(s.pcpm_data.ToneInfo));
    bool pairs = false;
    for (int r = 0; r < s.pcpm_data.ToneCount; ++r) {
        // Numbered by row, from Tone00, so the two rows of a pair first get different names; that
        // is why names_rows_to_tones must follow when any row is marked as paired.
        std::snprintf(s.pcpm_data.ToneInfo[r].Name, kNameSize, "Tone%02d", r);
        pairs = pairs || (b.Table.Tones[r].Type & PCPM_TYPE_PAIRED) != 0;
    }
    AssignPcpmData(s.pcpm_data);
    if (pairs)
        names_rows_to_tones();
    return 0;
}

// Decides from a filled module record whether the table goes to that module; all the conditions
// must hold.
bool qualifies(const args_addr_info &ai)
{
    // One byte longer than the field and zeroed, so the text search ends even when the comment
    // fills its field without a terminator.
    char comment[sizeof(ai.boot_ver_comment) + 1] = {};
    std::memcpy(comment, ai.boot_ver_comment, sizeof(ai.boot_ver_comment));
    return ai.res.status == ZQ_STATUS_OK && ai.exists != 0 && ai.hardware != 0 && ai.num_channels > 1 &&
           std::strstr(comment, "KORVESTAL") != nullptr;
}

}  // namespace

}  // namespace pyrn::pcpm

using namespace pyrn::pcpm;

extern "C" {

// The lock is taken here and not in install_new, which lets the loop over the modules below call
// that function under a lock it already holds.
PYRN_API int ZV_InstallNewPCPMtable(LINE_STRUCT *line, int table_number)
{
    Guard g(lock());
    return install_new(line, table_number);
}

PYRN_API int ZV_LoadDriverPCPMtable(LINE_STRUCT *line, int table_number)
{
    Guard g(lock());
    return load_driver(line, table_number);
}

// Installs the master table in each qualifying module from 2 to 127 and stops at the first failed
// install; modules loaded before that keep the new table. Modules that do not qualify or give no
// session are skipped silently, so 0 can also mean that no module was loaded.
PYRN_API int ZV_InstallLibTableToVPDriver(int table_number)
{
    Guard g(lock());
    int result = 0;
    for (uint32_t module = 2; module <= 127 && result == 0; ++module) {
        args_addr_info ai;
        std::memset(&ai, 0, sizeof(ai));
        ai.mod_num = module;
        TovkIntModuleInfo(nullptr, &ai);
        if (!qualifies(ai))
            continue;
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.dest_addr = m_tovk_addr{0, 2, uint8_t(module), 0};
        la.present = 1;
        LINE_STRUCT *line = TovkIntSessionAttach(&la);
        if (line == nullptr)
            continue;
        // The outcome of the reset is ignored; install_new alone decides the result.
        args_line_admin reset;
        std::memset(&reset, 0, sizeof(reset));
        reset.skip_teleph = 1;
        (void)TovkIntLineReset(line, &reset);
        result = install_new(line, table_number);
        // Runs after a failed install too, before the loop looks at the result, so no session
        // stays attached.
        args_line_admin detach;
        std::memset(&detach, 0, sizeof(detach));
        TovkIntSessionDetach(line, &detach);
    }
    return result;
}

}  // extern "C"
