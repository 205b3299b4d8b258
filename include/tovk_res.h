/* Results, API versions and argument compatibility of the host API library.
 *
 * Every public operation takes a packed argument block that begins with RES
 * (tovk_types.h). An application declares the API version it was built
 * against with ZQ_API_SET_VER() before its first call; when that version is
 * older than the library's, the public operations convert the application's
 * argument block into the library's current layout on the way in and back on
 * the way out, driven by one constant table per argument family.
 *
 * Version word: release code + interface number * 100000. The interface is
 * (word / 100000) % 1000, the release code the rest. Old release codes are
 * major*1000 + minor*100 + patch (4800 is 4.8), newer ones
 * major*100000000 + minor*100 + patch. Versions order by release code, then
 * by interface. Plain C99 and C++. */
#ifndef TOVK_RES_H
#define TOVK_RES_H

#include <stddef.h>
#include <stdint.h>

#include "pyrn_export.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- API version words ------------------------------------------------- */

#define ZQ_API_VERSION        0x240E10E2u   /* 604901602: interface 49, release 600001602 */
#define ZQ_API_BUILD          600201602u
#define ZQ_API_AUTO_BUILD     14u
#define ZQ_API_LOWEST_RELEASE 4800u         /* 4.8, interface above 0 */

PYRN_API extern uint32_t _tovk_api_ver_compiled;
PYRN_API extern uint32_t _tovk_api_ver_bld_comp;
PYRN_API extern uint32_t _tovk_api_ver_auto_comp;

/* Declares the version the application is built against. */
#define ZQ_API_SET_VER()                               \
    do {                                               \
        _tovk_api_ver_compiled = ZQ_API_VERSION;       \
        _tovk_api_ver_bld_comp = ZQ_API_BUILD;         \
        _tovk_api_ver_auto_comp = ZQ_API_AUTO_BUILD;   \
    } while (0)

/* Interface number and release code of a version word. */
PYRN_API uint32_t tovk_ver_interface(uint32_t word);
PYRN_API uint32_t tovk_ver_release(uint32_t word);
/* <0, 0, >0 as a is older than, equal to or newer than b. */
PYRN_API int tovk_ver_order(uint32_t a, uint32_t b);

/* ---- Compatibility tables ------------------------------------------------ */

/* An array embedded in a structure (a list ends with elsize 0). */
typedef struct tovk_emb_array {
    uint64_t offset;                       /* byte offset in its structure */
    uint32_t elsize;                       /* element size; 0 ends the list */
    uint32_t count;                        /* elements; 0 means 1 */
    uint32_t zero_last;                    /* copy back: zero the last element */
    const struct tovk_emb_array *nested;   /* list of one element, or null */
} tovk_emb_array;

typedef uint32_t (*TOVK_COMPAT_COUNT_FUNC)(const void *structure);

/* An array reached through a pointer field (a list ends with elsize 0). */
#define TOVK_EMBP_IN  1u   /* convert the pointed-to array on the way in */
#define TOVK_EMBP_OUT 2u   /* convert it back on the way out */
#define TOVK_EMBP_MAX 16
/* Most elements a pointed-to array may have in a converted call. */
#define TOVK_EMBP_MAX_COUNT 65535u

typedef struct tovk_emb_ptr {
    uint64_t offset;                       /* offset of the pointer field */
    uint32_t elsize;                       /* element size; 0 ends the list */
    uint32_t flags;                        /* TOVK_EMBP_IN | TOVK_EMBP_OUT */
    TOVK_COMPAT_COUNT_FUNC count;          /* elements of the array */
    const tovk_emb_array *nested;          /* list of one element, or null */
} tovk_emb_ptr;

/* One layout of an argument family; a table ends with version 0 and its
 * last entry describes the library's current layout. */
typedef struct tovk_compat_entry {
    uint32_t version;
    uint32_t size;
    const tovk_emb_array *arrays;
    const tovk_emb_ptr *pointers;
} tovk_compat_entry;

#ifdef __cplusplus
static_assert(sizeof(tovk_emb_array) == 32, "tovk_emb_array");
static_assert(sizeof(tovk_emb_ptr) == 32, "tovk_emb_ptr");
static_assert(sizeof(tovk_compat_entry) == 24, "tovk_compat_entry");
#endif

/* 0 when the application's version is acceptable, 1 when not. */
PYRN_API int _tovk_version_compare(const tovk_compat_entry *table, const void *app_struct);

PYRN_API int do_compat_entry(const tovk_compat_entry *table, const void *app, void *local,
                             const tovk_compat_entry **entry, void *saved[TOVK_EMBP_MAX]);
PYRN_API void do_compat_exit(const tovk_compat_entry *entry, void *app, void *local,
                             void *saved[TOVK_EMBP_MAX]);
PYRN_API void do_compat_empty_exit(const tovk_compat_entry *entry, void *local);
PYRN_API int do_compat_cb_start(const tovk_compat_entry *table, const void *lib, void *app_buf,
                                const tovk_compat_entry **entry);
PYRN_API void do_compat_cb_end(const tovk_compat_entry *entry, void *lib, const void *app_buf);

/* Table-driven copies. The new-to-old copy also takes the new structure's
 * size so that a table fault can never read past it. */
PYRN_API void copy_emb_struct_old_to_new(const void *old_s, const tovk_emb_array *old_list,
                                         uint32_t old_size, void *new_s,
                                         const tovk_emb_array *new_list, uint32_t new_size,
                                         int zero_fill);
PYRN_API void copy_emb_struct_new_to_old(void *old_s, const tovk_emb_array *old_list,
                                         uint32_t old_size, const void *new_s,
                                         const tovk_emb_array *new_list, uint32_t new_size);
PYRN_API int copy_emb_structp_old_to_new(const tovk_compat_entry *app_entry,
                                         const tovk_compat_entry *cur_entry, const void *app,
                                         void *local, void *saved[TOVK_EMBP_MAX], int zero_fill);
PYRN_API int copy_emb_structp_new_to_old(const tovk_compat_entry *app_entry,
                                         const tovk_compat_entry *cur_entry, void *app,
                                         void *local, void *saved[TOVK_EMBP_MAX]);

/* The current (last) entry of the table an entry belongs to. */
PYRN_API const tovk_compat_entry *tovk_compat_current(const tovk_compat_entry *entry);

/* Tables of the families built so far. */
PYRN_API extern const tovk_compat_entry args_line_admin_compat_info[];
PYRN_API extern const tovk_compat_entry args_packet_compat_info[];
PYRN_API extern const tovk_compat_entry args_debug_mode_compat_info[];
PYRN_API extern const tovk_compat_entry args_telephone_compat_info[];

/* ---- Result texts and mappings ------------------------------------------ */

#define TOVK_ERRMSG_NAME_LEN 31   /* name: at most 30 characters and a NUL */

/* Fills buf (size bytes, never more): the name in its first 31 bytes, the
 * message from byte 31 on. */
PYRN_API void TovkIntErrorMessage(LINE_STRUCT *line, const void *args, char *buf, size_t size);
PYRN_API void TovkErrorMessage(LINE_STRUCT *line, const void *args, char *buf, size_t size);

PYRN_API int _tovk_set_res_gdi_sts(RES *res, uint32_t status);
PYRN_API int _tovk_set_res_hangup_int(LINE_STRUCT *line, uint32_t no_hangup, RES *res);
PYRN_API int _tovk_set_res_hangup(LINE_STRUCT *line, uint32_t no_hangup, RES *res);
/* The name of a driver status; unknown codes: "GDI_STS_? %u" in storage
 * of the calling thread. */
PYRN_API const char *_tovk_gdi_sts_err_name(uint32_t status);
/* Traces "ioctl %s: %s" with the system's text of errno. */
PYRN_API void _tovk_p_e(LINE_STRUCT *line, const char *request);

#ifdef __cplusplus
}
#endif

#endif
