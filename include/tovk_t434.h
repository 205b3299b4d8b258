/* T.434 attribute files of the host API library.
 *
 * Binary file transfer (ITU-T T.434) carries a file with its attributes
 * (name, dates, size, creator, contents) as one BER-encoded message:
 * [APPLICATION 23] holding SEQUENCEs of context-tagged attributes. The
 * parser walks such a message in an open file and hands every attribute to
 * the application's function; the emitter asks the application's function
 * for every attribute in a fixed order and writes what it returns; a third
 * operation names tag values. Input may use definite or indefinite lengths;
 * output writes every length in the long form with four length bytes, so
 * that it can be filled in after the content.
 *
 * C99 and C++. */
#ifndef TOVK_T434_H
#define TOVK_T434_H

#include <stdio.h>
#include <time.h>

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tag values: one byte each (class, constructed bit, number). */
#define T434_BINARY_MSG 0x77          /* [APPLICATION 23], constructed */
#define T434_SEQUENCE 0x30
#define T434_END_OF_SEQ 0xFE          /* type of an end-of-sequence call */
#define T434_USER_DEFINED 0xFF        /* type of raw content */
#define T434_PROTOCOL_VERSION 0x9C
#define T434_FILENAME 0xA0
#define T434_PERMITTED_ACTIONS 0x81
#define T434_CONTENTS_TYPE 0xA2
#define T434_STORAGE_ACCOUNT 0x83
#define T434_DTIME_CREATION 0x84
#define T434_DTIME_LAST_MODIFICATION 0x85
#define T434_DTIME_LAST_READ_ACCESS 0x86
#define T434_IDENTITY_OF_CREATOR 0x88
#define T434_IDENTITY_OF_LAST_MODIFIER 0x89
#define T434_IDENTITY_OF_LAST_READER 0x8A
#define T434_FILESIZE 0x8D
#define T434_FUTURE_FILESIZE 0x8E
#define T434_ACCESS_CONTROL 0xAF
#define T434_LEGAL_QUALIFICATIONS 0x90
#define T434_PRIVATE_USE 0xB1
#define T434_STRUCTURE 0x92
#define T434_APPLICATION_REFERENCE 0xB3
#define T434_MACHINE 0xB4
#define T434_OPERATING_SYSTEM 0x95
#define T434_RECIPIENT 0xB6
#define T434_CHARACTER_SET 0x97
#define T434_COMPRESSION 0xB8
#define T434_ENVIRONMENT 0xB9
#define T434_PATHNAME 0xBA
#define T434_STORE_AND_FORWARD 0xBB
#define T434_USER_VISIBLE_STRING 0xBD
#define T434_FILE_RETRIEVAL 0xBF      /* number 31: written as 0xBF 0x1F */
#define T434_DATA_FILE_CONTENT 0xBE

/* Types passed to the attribute functions besides the universal tags
 * (3 bit string, 4 octet string, 6 object identifier, 25 GraphicString,
 * 2 integer, 24 time): raw content of a constructed form. */
#define T434_TYPE_RAW_35 35
#define T434_TYPE_RAW_57 57

/* Zone offset of a time that carries no zone. */
#define T434_NO_ZONE 32000

/* A time value: zone offset in minutes, then the broken-down calendar time
 * (seconds, minutes, hours, day, month from 0, years since 1900; the
 * remaining fields 0). */
typedef struct TOVK_PACKED t434_time {
    int32_t zone;
    struct tm tm;
} t434_time;
VARNEL_CHECK_SIZE(t434_time, 60);

/* parse_func(tag, type, length, data, arg): 0 goes on. data: a NUL-
 * terminated string; an integer's value itself; a t434_time pointer; the
 * FILE positioned at raw content; null with type 254 at the end of a
 * sequence of strings (tag: the attribute) or of a SEQUENCE (tag 0x77). An
 * indefinite raw length is passed as 2147483647. */
typedef int (*T434_PARSE_FUNC)(uint32_t tag, uint32_t type, int32_t length, void *data, void *arg);

/* emit_func(tag, type, buffer, length, arg): the value to write (string
 * bytes, a uint32_t, a t434_time) or null to leave it out, *length its
 * length; *length -1 stops the emission. On entry *length is the room in
 * buffer. For raw content buffer is the FILE: the function writes the
 * content and returns nonzero if it wrote any. In a sequence of strings
 * bit 31 of *length asks for another element, bit 30 switches between text
 * and raw elements for the next one without writing this one. */
typedef void *(*T434_EMIT_FUNC)(uint32_t tag, uint32_t type, void *buffer, int32_t *length, void *arg);

#define T434_MORE 0x80000000u
#define T434_SWITCH 0x40000000u

/* Argument block of the T.434 operations (packed). */
typedef struct TOVK_PACKED args_t434 {
    RES res;
    FILE *fp;                   /* positioned at the message (parse) or where it is written */
    T434_PARSE_FUNC parse_func;
    T434_EMIT_FUNC emit_func;
    void *arg;                  /* both functions'; TagName: a buffer of 48 bytes or null */
    uint32_t tag;               /* TagName: the tag to name */
    uint32_t t434_version;      /* emit: 1 or 2 (0: 2); parse: the version found */
    int32_t raw_content;        /* data file content always as raw bytes */
    int32_t tag_compat;         /* parse: data file content with type 255 */
    int32_t emit_year2;         /* emit: two-digit years */
} args_t434;
VARNEL_CHECK_SIZE(args_t434, 60);

#define T434_TAG_NAME_MAX 48

PYRN_API extern const tovk_compat_entry args_t434_compat_info[];

PYRN_API int TovkIntT434ParseFile(args_t434 *args);
PYRN_API int TovkIntT434EmitFile(args_t434 *args);
PYRN_API const char *TovkIntT434TagName(args_t434 *args);

PYRN_API int TovkT434ParseFile(args_t434 *args);
PYRN_API int TovkT434EmitFile(args_t434 *args);
PYRN_API const char *TovkT434TagName(args_t434 *args);

#ifdef __cplusplus
}
#endif

#endif
