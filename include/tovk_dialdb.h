/* The dial database: a flat file shared by every process on the machine,
 * one 96-byte record per dialled number (and, optionally, per line), that
 * enforces a country's rules on calling a number again after failed
 * attempts and bars some numbers altogether. Check before a dial, update
 * after it with its outcome, list for an application's callback; each
 * holds the cross-process lock named by the file while it touches it.
 *
 * The operations take the call-control block args_telephone (db_file,
 * raw_number, db_res, wait_time, reason, db_func, arg).
 *
 * C99 and C++. */
#ifndef TOVK_DIALDB_H
#define TOVK_DIALDB_H

#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_tel.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TOVK_DIALDB_KEY_SIZE 80

#pragma pack(push, 1)
typedef struct DialDBRecord {
    char number[TOVK_DIALDB_KEY_SIZE]; /* compacted number, or "x<unit>" for a line; first byte 0: free */
    int32_t blocked_until;             /* 0 free, -1 for good, else the epoch second it ends */
    uint32_t first_time;               /* the attempt that opened the counting window */
    uint16_t wrong_count;
    uint16_t unsucc_count;
    uint16_t attempts;
    uint16_t flags;                    /* TOVK_DIALDB_F_... */
} DialDBRecord;
#pragma pack(pop)
VARNEL_CHECK_SIZE(DialDBRecord, 96);
VARNEL_CHECK_OFFSET(DialDBRecord, blocked_until, 80);
VARNEL_CHECK_OFFSET(DialDBRecord, first_time, 84);
VARNEL_CHECK_OFFSET(DialDBRecord, wrong_count, 88);
VARNEL_CHECK_OFFSET(DialDBRecord, unsucc_count, 90);
VARNEL_CHECK_OFFSET(DialDBRecord, attempts, 92);
VARNEL_CHECK_OFFSET(DialDBRecord, flags, 94);

#define TOVK_DIALDB_F_LAST_WRONG    0x001
#define TOVK_DIALDB_F_LAST_UNSUCC   0x002
#define TOVK_DIALDB_F_NO_RESULT     0x004
#define TOVK_DIALDB_F_WRONG_LIMIT   0x008
#define TOVK_DIALDB_F_UNSUCC_LIMIT  0x010
#define TOVK_DIALDB_F_MAX_LIMIT     0x020
#define TOVK_DIALDB_F_EXISTED       0x040
#define TOVK_DIALDB_F_WRONG_WAIT    0x080
#define TOVK_DIALDB_F_UNSUCC_WAIT   0x100
#define TOVK_DIALDB_F_SUM_WAIT      0x200

/* Seconds to wait before dialling raw_number (wait_time, -1 never) and why
 * (reason): 0, or -1 with res set. */
PYRN_API int TovkIntDialDBCheck(LINE_STRUCT *line, args_telephone *args);
/* Records the outcome *db_res (null: no result) of an attempt: 0 or -1. */
PYRN_API int TovkIntDialDBUpdate(LINE_STRUCT *line, args_telephone *args);
/* Every record to db_func (record, arg) until it returns non-zero: 0 done,
 * 1 refused or not opened, 2 a read error. */
PYRN_API int TovkIntDialDBList(args_telephone *args);

PYRN_API int TovkDialDBCheck(LINE_STRUCT *line, args_telephone *args);
PYRN_API int TovkDialDBUpdate(LINE_STRUCT *line, args_telephone *args);
PYRN_API int TovkDialDBList(args_telephone *args);

/* The clock of the dial database in seconds since the epoch (tests); null
 * restores the system's. */
PYRN_API void tovk_dialdb_set_clock(uint32_t (*seconds)(void));

#ifdef __cplusplus
}
#endif

#endif
