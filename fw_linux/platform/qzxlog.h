// The trace logger of the board's IP media code: settings from the trace
// configuration file, one log file for all channels or one per channel,
// size limits and rotation; and Util_DebugOutput, the sink of the UDP
// layer's debug lines.
#ifndef QZXLOG_H
#define QZXLOG_H

#include <stdint.h>
#include <stdio.h>

#include "oss.h"

extern "C" {

#define QZX_MODULES 12
#define QZX_NAME_SIZE 1024
#define QZX_MAX_FILES 1000 // log files that rotate, at most

struct QzxChannelSettings {
    int32_t channel; // -1: the module-wide record
    uint32_t module;
    uint32_t fileIndex;
    FILE *file;
    OSS_CritRegion region;
    char fileName[QZX_NAME_SIZE];
    uint32_t mask;
    uint32_t level[QZX_MODULES];
    QzxChannelSettings *next;
    // The files of this record (by index) that the board created in this
    // run, outside its own log folder: only those it may empty again.
    uint64_t made[(QZX_MAX_FILES + 63) / 64];
    uint8_t appending; // the open file is not the board's: lines go after its contents
};

struct QzxModuleSettings {
    uint8_t module;
    uint32_t channels;
    char fileName[QZX_NAME_SIZE];
    int64_t maxSize; // negative: no limit
    uint32_t fileCount;
    uint32_t timestamps;
    uint32_t fileMode; // 0 none, 1 CHANNEL, 2 ALL
    uint32_t ownFolder; // the log file's name had no directory: it lies in the board's firmware folder
};

int qzxlog_parseConfigFile(const char *path, const char *firmwareDir);
void qzxlog_closeLogfiles(void);
void qzxlog_trace(uint32_t moduleBit, uint32_t level, const char *fmt, ...);
void qzxlog_tracechannel(int channel, uint32_t moduleBit, uint32_t level, const char *fmt, ...);
void qzxlog_SetChannelDebugOptions(QzxChannelSettings *record, uint32_t mask, uint32_t level);
// Forgets what was read and closes the files: a new board run (and tests)
// may read a file again. Module and channel count of the board (0: the
// start settings').
void qzxlog_Reset(uint8_t module, uint32_t channels);
const QzxModuleSettings *qzxlog_Module(void);
// Test hook: the log files named are not opened (all lines to stdout).
void qzxlog_SetNoFiles(int on);
QzxChannelSettings *qzxlog_ChannelRecord(int channel); // -1: module-wide; null when none
int qzxlog_Initialized(void);

void Util_DebugOutput(const char *fmt, ...);
void Util_DebugTargetSet(uint32_t target);
uint32_t Util_DebugTarget(void);
extern uint32_t IP_DebugLevel;
void cswEnableQZxLogging(uint32_t level);

} // extern "C"

#endif
