// Call-control trace: the one trace of call control, of the protocol stacks
// and of the host modules.
//
// Every line goes to the trace client under one of six filters ("ECC API",
// "ECC L3L4", ...; trace-client filter id = filter + 1, setting key = level)
// and, per filter, to the local outputs chosen by the configuration: the
// call-control trace file, standard output and the host API library's own
// debug trace. The trace file is either one file that wraps to its start at
// its size limit, or a series of numbered files (ecc_1.txt, ecc_2.txt, ...)
// of which only the newest few are kept. Several processes may share one
// file: it is written and switched under the machine-wide mutex
// "Qelt_ECC_Trace_File_Mutex".
#ifndef PYRN_CALLCTRL_ECC_TRACE_H
#define PYRN_CALLCTRL_ECC_TRACE_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "ccconf.h"
#include "cfgConfiguration.h"
#include "pyrn_export.h"
#include "tovk_types.h"

struct ccc_handle;
struct args_debug_mode;
class ACE_Process_Mutex;

enum ECC_TRACE_FILTER {
    ECC_TRACE_API = 0,
    ECC_TRACE_L3L4 = 1,
    ECC_TRACE_L4L3 = 2,
    ECC_TRACE_INTERNAL = 3,
    ECC_TRACE_HOST_MODULE = 4,
    ECC_TRACE_IP_STACK = 5,
};

// Levels (ECC_TRACE_LEVEL, ECC_TRACE_NONE .. ECC_TRACE_VERBOSE) are the
// configuration's (ccconf.h); a line of level L passes a threshold T when
// T >= L.

// Output bits of a filter.
constexpr uint64_t ECC_OUT_STDOUT = 0x1;
constexpr uint64_t ECC_OUT_FILE = 0x2;
constexpr uint64_t ECC_OUT_HOST_DEBUG = 0x4;

// Trace file: size limits count in units of 1,024,000 bytes.
constexpr int64_t ECC_TRACE_SIZE_UNIT = 1024000;
// Prefix and text of one line are cut to this many characters.
constexpr size_t ECC_TRACE_TEXT_MAX = 1021;

PYRN_API void EccTrace(LINE_STRUCT *line, int filter, int level, const char *format, va_list args);
PYRN_API void EccTrace(int filter, int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
PYRN_API void EccTraceLP(LINE_STRUCT *line, int filter, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
PYRN_API bool EccIsTracing(int filter, int level);
PYRN_API void EccSetTraceLevel(int filter, int level, uint64_t outputs);
PYRN_API void EccInitTrace();
PYRN_API FILE *EccGetLogHandle();
PYRN_API void EccSetLogFile(const char *path, bool no_lock);
PYRN_API int SetTraceFileName(const char *name);
PYRN_API void EccSetMaxLogFileSize(int64_t size);
PYRN_API void EccSetMaxTraceFiles(int64_t count);
PYRN_API void EccDeleteTraceFile(int number);
// Size protocol: *size gets the length needed with the terminating zero; the
// text is copied only when the given *size is larger than the text.
PYRN_API void EccCreateTraceFileName(char *out, int number, size_t *size);
PYRN_API void GetBaseFileName(char *out, const char *name, size_t *size);
PYRN_API void GetExtension(char *out, const char *name, size_t *size);
PYRN_API int GetFileNum(const char *entry);
PYRN_API bool IsMatchingFile(const char *entry, const char *name);

// Set-up from the call-control configuration. `config` may be replaced by a
// handle opened again on `path` (so that its warnings are traced).
PYRN_API void ConfigTracing(ccc_handle **config, uint32_t set_log_file, const char *log_file, const char *path);

// Writes into the trace file under its locks, when a file is open and
// filter API traces at Basic (configuration dumps of the start-up).
PYRN_API void EccDumpToTraceFile(int (*dump)(void *what, FILE *out), void *what);

// The machine-wide mutex of the trace file; null until call control starts
// (the start-up makes it and removes it at close).
PYRN_API void EccSetTraceFileMutex(ACE_Process_Mutex *mutex);
PYRN_API ACE_Process_Mutex *EccTraceFileMutex();

// Message callbacks of the configuration library for call-control files:
// mytrace traces the messages under filter API, mytrace1 is silent.
PYRN_API int mytrace(cfg_callback_reason reason, cfg_context *context);
PYRN_API int mytrace1(cfg_callback_reason reason, cfg_context *context);

// Test hook: the number of the current numbered file and whether numbered
// files are in use.
PYRN_API int EccTraceFileNumber();
PYRN_API bool EccUsingNumberedFiles();
// Test hook: called by ConfigTracing just before it takes the file locks
// for the configuration dump (null: none).
PYRN_API void EccSetConfigDumpHookForTest(void (*hook)());

extern "C" {
PYRN_API void EccTraceC(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
PYRN_API void _tovk_handle_ecc_dbg_options(struct args_debug_mode *record);
PYRN_API void TovkEnableExceptionLogging(const char *path);
PYRN_API void TovkDisableExceptionLogging(void);
}

#endif
