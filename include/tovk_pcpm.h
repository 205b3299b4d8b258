/* The call-progress tone-table library (the ZV_ operations): one tone table
 * per process (the master table) that a board's signal detector runs to
 * recognise busy, ringback, reorder, intercept and fax tones on a line.
 * The application builds and edits it by named tone, reads and writes it
 * as a text file, checks it, learns tones from a live line, test-runs it
 * and loads it into the numbered table slots of a board's detector.
 *
 * A table holds global detection parameters, a bank of twelve filter
 * frequencies (slots 0 to 3 are the only ones a terminating tone may use)
 * and up to sixteen tone rows. A row has a flag word and two segments
 * (the on part of a cadence and the off part after it), each with up to
 * two frequencies and a minimum and maximum duration in 16 ms units; a
 * tone of two cadence steps takes two consecutive rows.
 *
 * Every record is packed and little-endian; the board receives the tone
 * rows big-endian. The operations return plain int status words: 0
 * success, small refusal codes per operation, 512 and 516 for board
 * failures, flag bits for saves with adjustments. Board errors are
 * reported through the replaceable function pointer zumelib_printf.
 *
 * The table is process-wide; each operation holds the library's one
 * (recursive) lock while it runs, so operations from several threads run
 * one after another.
 *
 * C99 and C++. */
#ifndef TOVK_PCPM_H
#define TOVK_PCPM_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_types.h"
#include "varnel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of a tone row's Type. */
#define PCPM_TYPE_1          0x0001 /* tone type 1 */
#define PCPM_TYPE_PAIRED     0x0002 /* the tone continues in the next row */
#define PCPM_TYPE_TERMINATING 0x0004 /* frequencies in filter slots 0 to 3 */
#define PCPM_TYPE_CONTINUOUS 0x0008 /* no cadence: MinOn of segment 1 */
#define PCPM_TYPE_3          0x0040 /* tone type 3, host side only */
#define PCPM_TYPE_CADENCE_ONLY 0x0080 /* recognised by cadence alone */
#define PCPM_TYPE_SECOND     0x0100 /* second row of a pair */

#define PCPM_MAX_TONES   16
#define PCPM_NUM_FILTERS 12
#define PCPM_NAME_SIZE   32
#define PCPM_MAX_TABLE_NUMBER 10

#pragma pack(push, 1)

/* The filter bank: frequencies (Hz, 0 a free slot), their cosine
 * coefficients (Q15, always recomputed from the frequencies) and the
 * detector's four energy thresholds. */
typedef struct PcpmFilter2_s {
    uint16_t Freq[PCPM_NUM_FILTERS];
    int16_t Coeff[PCPM_NUM_FILTERS];
    uint16_t MinEnergy;
    uint16_t Twist;
    uint16_t InToOut;
    uint16_t InToIn;
} PcpmFilter2_s;

/* One segment of a tone row: frequencies (0 none) and its duration window. */
typedef struct PcpmSegment2_s {
    uint16_t Freq1;
    uint16_t Freq2;
    uint16_t MinOn;
    uint16_t MaxOn; /* 0xFFFF in segment 1 of a continuous tone */
} PcpmSegment2_s;

/* One tone row: flags, the on segment (Seg[0], "s1") and the off segment
 * (Seg[1], "s2"), and the code the board reports for the tone. */
typedef struct PcpmTone2_s {
    uint16_t Type;
    PcpmSegment2_s Seg[2];
    uint8_t ToneId; /* never 0 */
    uint8_t Reserved;
} PcpmTone2_s;

/* The table (version 2). Reserved0 carries MaxInitialAnswerSilence (u16
 * at 40), AnswerSpike (u8 at 42) and AnswerDropout (u8 at 43). */
typedef struct PcpmParam2_s {
    uint16_t StructureSize; /* 434 */
    uint16_t TableVersion;  /* 0x0200 */
    uint16_t MaxStartSilence;
    uint16_t MaxStartSound;
    uint16_t MinSpeech;
    uint16_t PcpmDelay;
    uint8_t StartSegment;
    uint8_t MaxRings;
    uint8_t MinCycles;
    uint8_t SoundSpike;
    uint8_t SoundDropout;
    uint8_t PvcSpike;
    uint8_t PvcDropout;
    uint8_t TermSpike;
    uint8_t TermDropout;
    uint8_t FrequencyLock;
    uint8_t MaxFrequencyShifts;
    uint8_t MaxFrequencyDrops;
    uint8_t MaxUnmatchedSegments;
    uint8_t FrequencyCover;
    uint8_t PcpmOptimize;
    uint8_t IgnoreFrequencyDeviation;
    uint8_t EnableRingbackTracking;
    uint8_t EnablePvc;
    uint8_t EnableAnswerAnalysis;
    uint8_t ResPack0;
    uint16_t MaxAnswerAnalysis;
    uint16_t MaxAnswerVoice;
    uint16_t MaxAnswerSilence;
    uint16_t WbEnergy;
    uint16_t Reserved0[8];
    uint8_t TableSize; /* rows in use, 0 to 16 */
    uint8_t ResPack1;
    PcpmFilter2_s Filter;
    PcpmTone2_s Tones[PCPM_MAX_TONES];
} PcpmParam2_s;

/* One named tone as the application sees it. */
typedef struct ZumeEntry {
    char Name[PCPM_NAME_SIZE];
    int16_t Terminating;
    int16_t CadenceOnly;
    int16_t ContinuousOn; /* on time of a continuous tone, else -1 */
    uint16_t Kind;        /* low bits: 1 cadence only, 2 frequency and cadence */
    int16_t OnTime1;
    int16_t OffTime1;
    int16_t OnTime2;
    int16_t OffTime2;
    PcpmTone2_s Tone1;
    PcpmTone2_s Tone2;
} ZumeEntry;

/* What is loaded into a board's table slot. */
typedef struct PcpmBoardTable {
    uint8_t TableNumber;
    uint8_t Pad;
    PcpmParam2_s Table;
} PcpmBoardTable;

/* One tone together with the whole table it belongs to. */
typedef struct PcpmLibEntry {
    PcpmFilter2_s Filter;
    ZumeEntry Entry;
    PcpmParam2_s Table;
    PcpmBoardTable Board;
} PcpmLibEntry;

/* One row of a table file's tone list. */
typedef struct PcpmToneInfo {
    char Name[PCPM_NAME_SIZE];
    int16_t OnTime;
    int16_t OffTime;
    uint16_t Type; /* the row's Type & 0x0043 */
    int16_t Terminating;
    int16_t CadenceOnly;
} PcpmToneInfo;

/* A table as read from or written to a text file. */
typedef struct PcpmFileImage {
    uint32_t Reserved; /* 0 */
    int32_t ToneCount;
    uint8_t TableNumber;
    uint8_t Pad;
    PcpmParam2_s Table;
    PcpmToneInfo ToneInfo[PCPM_MAX_TONES];
} PcpmFileImage;

#pragma pack(pop)

VARNEL_CHECK_SIZE(PcpmFilter2_s, 56);
VARNEL_CHECK_SIZE(PcpmTone2_s, 20);
VARNEL_CHECK_SIZE(PcpmParam2_s, 434);
VARNEL_CHECK_SIZE(ZumeEntry, 88);
VARNEL_CHECK_SIZE(PcpmLibEntry, 1014);
VARNEL_CHECK_SIZE(PcpmBoardTable, 436);
VARNEL_CHECK_SIZE(PcpmToneInfo, 42);
VARNEL_CHECK_SIZE(PcpmFileImage, 1116);
VARNEL_CHECK_OFFSET(PcpmFilter2_s, Coeff, 24);
VARNEL_CHECK_OFFSET(PcpmFilter2_s, MinEnergy, 48);
VARNEL_CHECK_OFFSET(PcpmTone2_s, Seg, 2);
VARNEL_CHECK_OFFSET(PcpmTone2_s, ToneId, 18);
VARNEL_CHECK_OFFSET(PcpmParam2_s, MaxStartSilence, 4);
VARNEL_CHECK_OFFSET(PcpmParam2_s, PcpmDelay, 10);
VARNEL_CHECK_OFFSET(PcpmParam2_s, StartSegment, 12);
VARNEL_CHECK_OFFSET(PcpmParam2_s, TermSpike, 19);
VARNEL_CHECK_OFFSET(PcpmParam2_s, FrequencyCover, 25);
VARNEL_CHECK_OFFSET(PcpmParam2_s, ResPack0, 31);
VARNEL_CHECK_OFFSET(PcpmParam2_s, MaxAnswerAnalysis, 32);
VARNEL_CHECK_OFFSET(PcpmParam2_s, WbEnergy, 38);
VARNEL_CHECK_OFFSET(PcpmParam2_s, Reserved0, 40);
VARNEL_CHECK_OFFSET(PcpmParam2_s, TableSize, 56);
VARNEL_CHECK_OFFSET(PcpmParam2_s, Filter, 58);
VARNEL_CHECK_OFFSET(PcpmParam2_s, Tones, 114);
VARNEL_CHECK_OFFSET(ZumeEntry, Terminating, 32);
VARNEL_CHECK_OFFSET(ZumeEntry, Kind, 38);
VARNEL_CHECK_OFFSET(ZumeEntry, OnTime1, 40);
VARNEL_CHECK_OFFSET(ZumeEntry, OnTime2, 44);
VARNEL_CHECK_OFFSET(ZumeEntry, Tone1, 48);
VARNEL_CHECK_OFFSET(ZumeEntry, Tone2, 68);
VARNEL_CHECK_OFFSET(PcpmLibEntry, Entry, 56);
VARNEL_CHECK_OFFSET(PcpmLibEntry, Table, 144);
VARNEL_CHECK_OFFSET(PcpmLibEntry, Board, 578);
VARNEL_CHECK_OFFSET(PcpmBoardTable, Table, 2);
VARNEL_CHECK_OFFSET(PcpmToneInfo, OnTime, 32);
VARNEL_CHECK_OFFSET(PcpmToneInfo, Type, 36);
VARNEL_CHECK_OFFSET(PcpmToneInfo, CadenceOnly, 40);
VARNEL_CHECK_OFFSET(PcpmFileImage, ToneCount, 4);
VARNEL_CHECK_OFFSET(PcpmFileImage, TableNumber, 8);
VARNEL_CHECK_OFFSET(PcpmFileImage, Table, 10);
VARNEL_CHECK_OFFSET(PcpmFileImage, ToneInfo, 444);

/* The report function of the library (default: formats to standard output). */
PYRN_API extern int (*zumelib_printf)(const char *format, ...);
PYRN_API int dflt_zumelib_printf(const char *format, ...);

/* A table the application may fill; no operation writes it. The tone
 * learner starts from it when a board table is held. */
PYRN_API extern PcpmParam2_s __SavePCPM;

/* ---- Table files and the master table */
PYRN_API int ZV_LoadPCPMtable(const char *path);
PYRN_API int ZV_SavePCPMtable(const char *path);
PYRN_API int ZV_SavePcpmTableEntryToFile(const PcpmLibEntry *entries, const char *path);
PYRN_API int ZV_ChangeDefaultPCPMparameters(PcpmLibEntry entry);
PYRN_API int ZV_GetErrorTone(char *names);
PYRN_API int16_t *ZV_GetInstallTableError(int16_t *words);
PYRN_API int ZV_ChangeToneName(const char *old_name, const char *new_name);
PYRN_API int ZV_DeleteTone(const char *name);
PYRN_API int ZV_GetToneNames(char *slots, int num_slots, int *count);
PYRN_API int ZV_LoadZumeEntry(const char *name, ZumeEntry *entry);
PYRN_API void ZV_ReportTableUsage(int *tones, int *rows_used, int *rows_free);
PYRN_API int ZV_SaveZumeEntry(ZumeEntry *entry, int replace, int tone_type, int tone_code, int continuous_on,
                              int terminating, int cadence_only, const char *name);
PYRN_API int ZV_ImportToLibTable(PcpmLibEntry entry);
PYRN_API int ZV_ExportFromLibTable(PcpmLibEntry *entry, int tone_number);
PYRN_API int ZV_LoadPCPMtableFileToEntryArray(const char *path, PcpmLibEntry *entries, int *count);

/* ---- Checks */
PYRN_API int ZV_VerifyPCPMtableEntry(PcpmLibEntry entry);
PYRN_API int ZV_VerifyPCPMfilter(PcpmLibEntry entry);
PYRN_API int ZV_VerifyPCPMtableFile(const char *path);

/* ---- Tables in boards */
PYRN_API int ZV_InstallNewPCPMtable(LINE_STRUCT *line, int table_number);
PYRN_API int ZV_InstallLibTableToVPDriver(int table_number);
PYRN_API int ZV_LoadDriverPCPMtable(LINE_STRUCT *line, int table_number);

/* ---- Tone learning and test runs */
/* The application's sample callback: (low frequency, high frequency,
 * wide-band flag); non-zero stops the learning or test run. */
typedef int (*ZV_ToneCallback)(int low, int high, int wideband);
/* The library-table callback: (low, high, wide-band flag, blip, 0, 0). */
typedef int (*ZV_LibToneCallback)(int low, int high, int wideband, int blip, int reserved1, int reserved2);

PYRN_API int ZV_ProgramZumeEntry(ZumeEntry *entry, int table_number, LINE_STRUCT *line, int log_fd, int binary_log,
                                 int verify_count, int high_band, int wide_step, int ignored1, int ignored2,
                                 ZV_ToneCallback callback);
PYRN_API int ZV_ProgramPCPMtableEntry(PcpmLibEntry *entry, int table_number, LINE_STRUCT *line, int log_fd,
                                      int binary_log, int cycle_count, int high_band, int wide_step, int ignored1,
                                      int ignored2, ZV_LibToneCallback callback);
PYRN_API int ZV_TestRunPCPMtable(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust,
                                 ZV_ToneCallback callback, int *result_code, char *name);
PYRN_API int ZV_TestRunLibTable(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust,
                                ZV_LibToneCallback callback, int *result_code, char *name);
PYRN_API int ZV_TestRunLibTableEx(int table_number, LINE_STRUCT *line, int log_fd, int binary_log, int adjust,
                                  ZV_LibToneCallback callback, int *result_code, char *name);
PYRN_API int ZV_TestRunPCPMtableEx(int table_number, LINE_STRUCT *line, int ignored1, int ignored2, int keep,
                                   int ignored3, int *result_code, char *name);
PYRN_API int ZV_RunBoardBasedPCPM(LINE_STRUCT *line, int table_number, int *code, int *index, int *type,
                                  int ignored);

/* ---- Library tables */
PYRN_API int ZV_LoadPCPMtableFileToLibTable(const char *path, void *ignored, int (*report)(const char *, ...));
PYRN_API void ZV_ReportLibTableUsage(int *tones, int *rows_used, int *rows_free);
PYRN_API int ZV_SaveLibTableToFile(const char *path, int table_number);
PYRN_API int ZV_SaveDefaultToneTable(int table_number, LINE_STRUCT *line, const char *path);
PYRN_API int ZV_CheckDriverVersion(void);
PYRN_API void ZV_RetrievePCPMfilter(PcpmFilter2_s *destination);

#ifdef __cplusplus
}
#endif

#endif
