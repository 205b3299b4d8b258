// The call-progress tone-table library's entry points: reading a tone-table
// text file into the process's table and installing the table in a line's
// board. The library itself is not part of this build yet: both answer an
// error number, which their callers trace, and nothing is loaded.
#include "tone_table.h"

namespace {
constexpr unsigned long kNotAvailable = 1;
}

extern "C" {

PYRN_API int (*zumelib_printf)(const char *format, ...) = nullptr;

PYRN_API unsigned long ZV_LoadPCPMtable(const char *, void *, int (*)(const char *, ...)) { return kNotAvailable; }

PYRN_API unsigned long ZV_InstallNewPCPMtable(LINE_STRUCT *, int) { return kNotAvailable; }

}  // extern "C"
