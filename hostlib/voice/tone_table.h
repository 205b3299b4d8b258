// The call-progress tone-table library: a tone-table text file read into
// the process's table (reporting through a print hook), and the table
// installed in the board of a line. Both answer 0 or an error number.
#ifndef PYRN_VOICE_TONE_TABLE_H
#define PYRN_VOICE_TONE_TABLE_H

#include "pyrn_export.h"
#include "tovk_types.h"

extern "C" {

// The print hook of the library's reports.
PYRN_API extern int (*zumelib_printf)(const char *format, ...);
PYRN_API unsigned long ZV_LoadPCPMtable(const char *file, void *table, int (*print)(const char *, ...));
PYRN_API unsigned long ZV_InstallNewPCPMtable(LINE_STRUCT *line, int flag);

}  // extern "C"

#endif
