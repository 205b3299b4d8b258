// The tone-table library's process-wide state and the helpers its files
// share: the master table and its rows, names and nominal times, the
// filter bank copy, the tables of the tone learner and of the last board
// install, the board tables held aside during a test run, the image of the
// last file read, the check records and the error tones. One state object
// holds all of it; every public operation takes the library's recursive
// lock (Guard) for its whole run.
#ifndef PYRN_VOICE_TONETABLE_STATE_H
#define PYRN_VOICE_TONETABLE_STATE_H

#include "pyrn_export.h"
#include <cstdint>
#include <cstring>
#include <mutex>

#include "tovk_pcpm.h"

namespace pyrn::pcpm {

constexpr int kMaxTones = PCPM_MAX_TONES;
constexpr int kFilters = PCPM_NUM_FILTERS;
constexpr int kNameSize = PCPM_NAME_SIZE;
constexpr int kMaxNameLength = kNameSize - 1;
constexpr uint16_t kStructureSize = 434;
constexpr uint16_t kTableVersion = 0x0200;
constexpr int kTableSlots = PCPM_MAX_TABLE_NUMBER + 1;

// One raw sample of the detector: the blip and the wide-band flag.
struct RawSample {
    uint16_t blip;
    uint16_t wideband;
};

#pragma pack(push, 1)
// A batch of the automatic raw mode: a count and up to 16 entries of 16
// bytes (blip, wide-band flag, then bytes not read).
struct RawAutoBatch {
    uint64_t count;
    struct {
        uint16_t blip;
        uint16_t wideband;
        uint8_t unused[12];
    } entry[16];
};
// A batch of the plain raw mode: entries of 12 bytes; the board's final
// report as one entry whose byte 4 is its value and byte 6 its second value.
struct RawBatch {
    uint64_t count;
    struct {
        uint16_t blip;
        uint16_t wideband;
        uint8_t value;
        uint8_t unused5;
        uint8_t second;
        uint8_t unused[5];
    } entry[16];
};
#pragma pack(pop)
static_assert(sizeof(RawAutoBatch) == 264, "automatic raw batch");
static_assert(sizeof(RawBatch) == 200, "plain raw batch");

// A histogram of sample values: bins of step from lower (exclusive) to
// upper (exclusive), with a margin of 20 bins.
struct Histogram {
    double step;
    int32_t lower;
    int32_t upper;
    int32_t *counts;  // (upper - lower) / step + 20, zeroed
};

// The tone learner's state, one learning at a time.
struct Learner {
    Histogram freq, on, off;
    int level;          // 0 silence, 1 sound
    int samples;        // spent in the current level
    int pending_ms;     // the previous qualified segment (0: none)
    bool past;          // a first qualified segment has ended
    int ends;           // qualified segment ends
    int spike_ms;       // SoundSpike of the work table x 16
    uint16_t Blip;
    uint16_t WideBand;
    int verify;
    int table_number;
    bool high_band;
    double step;
    bool binary_log;
    double peak[3];
    double width[3];
    int LibUsage;
    ZV_LibToneCallback NewUserRoutine;
    int MinimumCycles;
};

// The filter adjuster's counters: frequency changes, the wide-band run,
// and the detector's reason codes of two- and one-frequency samples.
struct Adjuster {
    uint32_t last_freq;
    int changes;
    int wideband_run;
    int dropouts;
    int Fmin1, Ftwist, Fin_out, Fin_in;  // two frequencies (Fmin1 shared)
    int FSin_out, FSin_in;               // one frequency
};

struct ToneTableState {
    PcpmParam2_s MstrPCPM;
    PcpmTone2_s MstrTones[kMaxTones];
    char ToneName[kMaxTones][kNameSize];
    int ToneCount;
    int MPCPMvalid;
    PcpmFilter2_s InternalFreqs;
    int16_t MtOnOff[kMaxTones][2];
    PcpmParam2_s WorkPCPM;
    PcpmBoardTable TableData;
    PcpmBoardTable SaveTables[kTableSlots];
    int PCPMtabSaved;
    int16_t PTableError[12];
    PcpmFileImage pcpm_data;
    PcpmLibEntry zvPcpmTable;
    ZumeEntry zvToneTable[kMaxTones];
    // error tones
    char ErrorTone[2][kNameSize];
    int ErrorToneCount;
    // current-table backup
    PcpmParam2_s BackupPCPM;
    PcpmTone2_s BackupTones[kMaxTones];
    bool BackupSaved;
    // marks of the tone learner
    bool FreqScanDone;
    bool CadScanDone;
    bool WorkTonesHeld;  // the learning row exists
    Learner learn;
    Adjuster adjust;
};

PYRN_API ToneTableState &state();
std::recursive_mutex &lock();
using Guard = std::lock_guard<std::recursive_mutex>;

// The report function as it stands now. The pointer is the application's
// to replace, and call control points it at its own trace from whichever
// module's thread comes up first, while another thread may be reporting:
// it is read (and written by call control) as one atomic word.
inline int (*report_hook())(const char *format, ...)
{
    return __atomic_load_n(&zumelib_printf, __ATOMIC_ACQUIRE);
}

// ---- Reserved0 group: MaxInitialAnswerSilence (u16), AnswerSpike, AnswerDropout (u8)
uint16_t max_initial_answer_silence(const PcpmParam2_s &t);
uint8_t answer_spike(const PcpmParam2_s &t);
uint8_t answer_dropout(const PcpmParam2_s &t);
void set_max_initial_answer_silence(PcpmParam2_s &t, uint16_t v);
void set_answer_spike(PcpmParam2_s &t, uint8_t v);
void set_answer_dropout(PcpmParam2_s &t, uint8_t v);

// ---- The model's helpers
int16_t CalcCos(unsigned frequency);
PYRN_API void recompute_coefficients(PcpmFilter2_s &bank);
void InitZumeEntry(ZumeEntry *entry);
int rlidx(int tone);
int linear(int row);
int max_lnr();
int in_filts(const PcpmFilter2_s &bank, unsigned frequency);
unsigned aligned(unsigned frequency);
bool is_continuous(const PcpmTone2_s &row);
// A bounded copy of a name into a slot: at most 31 characters and a NUL.
void copy_name(char (&dst)[kNameSize], const char *src);
size_t name_length(const char *name);  // within 32 bytes
bool names_equal_nocase(const char *a, const char *b);

// ---- Defaults, conversions and backup
PYRN_API void DefaultAllVariables();
void InitUninitPCPM(PcpmParam2_s *table);
PYRN_API void reset_defaults(PcpmParam2_s *table);  // the library reset's column
void parse_defaults(PcpmParam2_s *table);  // the file reader's column
void AssignPcpmData(const PcpmFileImage &image);
void RetrievePcpmData(PcpmFileImage *image);
void save_curr_pcpm();
void restore_curr_pcpm();
void badtf();
void PostLibError(int count, const char (*names)[kNameSize], const char *single);
int in_rtfilts(unsigned frequency);
int tol_13(int value);
void AdvancedParamAdjustment(PcpmParam2_s *table);
void GetMaxSilDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask);
void GetMaxSndDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask);
void GetMinSilDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask);
void GetMinSndDurations(const PcpmTone2_s *rows, int *first, int *second, uint16_t mask);
void DisplayToneTable(const PcpmBoardTable &table);
// Moves the names from row numbers to tone numbers (tables with pairs).
void names_rows_to_tones();

// ---- The text file
PYRN_API int RwSaveToneTable(const char *path, const PcpmFileImage *image);
int RwLoadToneTable(const char *path, PcpmFileImage *image);
// The reader on text in memory (the file reader's core).
int read_tone_table_text(const char *text, size_t length, PcpmFileImage *image);

// ---- Checks
int ZvVerifyPCPMfilters(const PcpmLibEntry &entry);
int ZvVerifyPCPMtones(const PcpmLibEntry &entry);
int ZvVerifyPCPMparams(const PcpmLibEntry &entry);
int ZvVerifyFreqQuickCountClash(int tone_count);
void build_check_records(const PcpmFileImage &image, int *tone_count);
int CheckFrequency();
int CheckCadence(int flag);
int CheckTerminating();
int CheckPCPMcodes();

// ---- Tables in boards
void sdtToneArrayByteSwap(PcpmTone2_s *rows, int count);
int install_pcpm(LINE_STRUCT *line, PcpmBoardTable *image);
int get_driver_table(LINE_STRUCT *line, PcpmBoardTable *image, int table_number);
int save_driver_table(LINE_STRUCT *line, int table_number);
int restore_driver_table(LINE_STRUCT *line, int table_number);
int WaitForCmd(LINE_STRUCT *line, void *args_packet_block);
void AdjustCadence(ZumeEntry *entry, int flag);

// ---- Raw sampling and learning
int start_pre_raw_auto(LINE_STRUCT *line, int table_number);
int start_pre_raw(LINE_STRUCT *line, int table_number);
int get_raw_auto_samples(LINE_STRUCT *line, RawAutoBatch *batch);
int get_raw_samples(LINE_STRUCT *line, RawBatch *batch);
int finish_raw(LINE_STRUCT *line);
void priority_critical();
void priority_normal();
int32_t decode_blip(RawSample sample, int log_fd, bool binary, LINE_STRUCT *line, const PcpmFilter2_s &bank,
                    bool freqs_known, ZV_ToneCallback callback);
void cadence();
bool histogram_make(Histogram *h, double step, int32_t lower, int32_t upper);
void histogram_free(Histogram *h);
void sample_point(Histogram *h, double value);
void detected(Histogram *h, uint32_t packed);
int sample_peaks(const Histogram &h, double min_share, double max_width, double peaks[3], double widths[3],
                 bool freqs, int verify);
int calcu(int t, double w);
int analyze_tone(ZumeEntry *entry);

// ---- Test runs
void init_adjuster();
int FilterAdjuster(uint32_t packed, int apply, PcpmFilter2_s *bank);

}  // namespace pyrn::pcpm

#endif
