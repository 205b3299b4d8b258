/* Information-packet records and streams: typed, length-prefixed records
 * held back to back in a file or in the application's memory, the container
 * of fax documents, speech and prompt files.
 *
 * A record is a 4-byte header (u16 type, u16 length of the whole record,
 * header included, 4 to 29999) and its data, in the host's byte order. An
 * INDIR record names another information-packet file whose records are read
 * in its place; a stream follows such files at most 3 deep, counting the
 * file or memory buffer it was opened on.
 *
 * C99 and C++; the functions are the host library's exported C API. */
#ifndef TOVK_INFOPKT_H
#define TOVK_INFOPKT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ------------------------------------------------------------- */

#define INFOPKT_HDR_LEN        4
#define INFOPKT_MIN_LEN        4
#define INFOPKT_MAX_LEN        29999
#define INFOPKT_MAX_DEPTH      3      /* the stream's own entry and two nested files */

enum infopkt_type {
    FAX_DATA = 32490,
    ZQG3_DATA = 32491,
    TEXT_DATA = 32492,
    SPEECH_DATA = 32493,
    STRIP_PARAMETERS = 32494,
    TEXT_STRIP_PARAMETERS = 32495,
    PAGE_PARAMETERS = 32496,
    SPEECH_PARAMETERS = 32497,
    T30_PARAMETERS = 32498,
    NEW_PAGE = 32499,
    DOCUMENT_PARAMETERS = 32500,
    FAX_DATA_FILE = 32501,
    ZQG3_FILE = 32502,
    TEXT_FILE = 32503,
    SPEECH_FILE = 32504,
    INDIR = 32505,
    USER_DEFINED = 32506,      /* 32506 to 32515, and 32522 */
    USER_DEFINED_LAST = 32515,
    TIFF_FILE = 32516,
    SPEECH_END = 32517,
    SPEECH_PARAMETERS_2 = 32518,
    SPEECH_DATA_2 = 32519,
    SPEECH_FILE_2 = 32520,
    PHRASE_MAP = 32521,
    USER_DEFINED_2 = 32522,
    PAGE_HEADER = 32523,
    PAGE_PARAMETERS_2 = 32524,
    BFT = 32525,
    DCX_FILE = 32526,
    OVERLAY = 32527,
    SPACE = 32528,
    PAGE_TYPE = 32529,
    WAVE_FILE = 32530
};

/* A record as it lies in a stream's buffer or in the application's memory;
 * data holds length - 4 bytes. */
typedef struct TOVK_PACKED InfopktRecord {
    uint16_t type;
    uint16_t length;
    unsigned char data[1];
} InfopktRecord;

static inline int infopkt_is_user_defined(unsigned type)
{
    return (type >= USER_DEFINED && type <= USER_DEFINED_LAST) || type == USER_DEFINED_2;
}

/* Fields of a record's data by offset from the data's start: a field the
 * record is too short for reads as 0. */
PYRN_API uint32_t tovk_infopkt_u8(const InfopktRecord *rec, unsigned offset);
PYRN_API uint32_t tovk_infopkt_u16(const InfopktRecord *rec, unsigned offset);
PYRN_API uint32_t tovk_infopkt_u32(const InfopktRecord *rec, unsigned offset);

/* ---- Streams --------------------------------------------------------------- */

/* Opaque: allocated and owned by the stream operations. */
typedef struct InfopktStream InfopktStream;

/* Read modes of TovkIntInfopktGet. */
#define INFOPKT_MODE_FOLLOW      0   /* INDIR files are read in place of their record */
#define INFOPKT_MODE_SHOW_INDIR  1   /* the INDIR record is returned, then its file is read */
#define INFOPKT_MODE_RAW         2   /* INDIR records are returned and not followed */
#define INFOPKT_MODE_USER        3   /* as 0; USER_DEFINED records go to the user callback */

typedef void (*TOVK_INFOPKT_USER_FUNC)(InfopktRecord *rec, InfopktStream *ips, void *arg);
/* Moves a memory stream's window from the stream offset cur_start to
 * new_start: the buffer at *base of *size bytes must then hold (reading) or
 * accept (writing) the stream's bytes from new_start on; *size 0: no
 * further window. */
typedef void (*TOVK_INFOPKT_BUF_FUNC)(InfopktStream *ips, int64_t cur_start, int64_t new_start,
                                      unsigned char **base, int64_t *size, void *arg);

/* The argument block of every stream operation (and of the voice
 * subsystem's prompt operations). The caller zero-fills it, then sets the
 * fields the operation reads. */
typedef struct TOVK_PACKED args_infopkt {
    RES res;
    InfopktStream *ips;
    const char *fname;
    const char *fmode;        /* at most 3 characters */
    void *buf;
    int64_t buf_size;
    InfopktRecord *ip;
    uint32_t i_mode;
    TOVK_INFOPKT_USER_FUNC user_func;
    void *arg;
    int32_t use_open_file;
    FILE *fp;
    int64_t offset;
    int32_t origin;
    void *prompt_map;
    int32_t limited_read;
    int64_t valid_data;
    TOVK_INFOPKT_BUF_FUNC buf_func;
} args_infopkt;

PYRN_API extern const tovk_compat_entry args_infopkt_compat_info[];

PYRN_API InfopktStream *TovkIntInfopktOpen(args_infopkt *args);
PYRN_API InfopktStream *TovkIntInfopktOpenMem(args_infopkt *args);
PYRN_API int TovkIntInfopktClose(args_infopkt *args);
PYRN_API InfopktRecord *TovkIntInfopktGet(args_infopkt *args);
PYRN_API void TovkIntInfopktUser(args_infopkt *args);
PYRN_API int TovkIntInfopktPut(args_infopkt *args);
PYRN_API int TovkIntInfopktUnget(args_infopkt *args);
PYRN_API int64_t TovkIntInfopktFtell(args_infopkt *args);
PYRN_API int TovkIntInfopktFseek(args_infopkt *args);

PYRN_API InfopktStream *TovkInfopktOpen(args_infopkt *args);
PYRN_API InfopktStream *TovkInfopktOpenMem(args_infopkt *args);
PYRN_API int TovkInfopktClose(args_infopkt *args);
PYRN_API InfopktRecord *TovkInfopktGet(args_infopkt *args);
PYRN_API void TovkInfopktUser(args_infopkt *args);
PYRN_API int TovkInfopktPut(args_infopkt *args);
PYRN_API int TovkInfopktUnget(args_infopkt *args);
PYRN_API int64_t TovkInfopktFtell(args_infopkt *args);
PYRN_API int TovkInfopktFseek(args_infopkt *args);

#ifdef __cplusplus
}
static_assert(sizeof(args_infopkt) == 128, "args_infopkt");
static_assert(offsetof(args_infopkt, i_mode) == 56, "args_infopkt.i_mode");
static_assert(offsetof(args_infopkt, buf_func) == 120, "args_infopkt.buf_func");
#endif

#endif
