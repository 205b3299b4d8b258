/* TIFF Class F files of the host API library.
 *
 * A small reader and writer of TIFF 6.0 files with the fax conventions of
 * TIFF Class F (one bilevel page per image file directory, group 3 or
 * group 4 coding). The reader walks the IFDs of a file in either byte order
 * ("II" or "MM"), hands every entry to a caller's function, returns the
 * image data strip by strip and turns the XResolution and YResolution
 * entries into the system's resolution code. The writer produces Intel-order
 * files: per page the image data as one strip, the two resolution rationals
 * and the page's IFD, entries sorted by tag and everything an offset points
 * at on an even position.
 *
 * Every operation exists as the implementation (TovkInt...) in the
 * library's current layout and as the public form (Tovk...), which converts
 * the argument block of an application built against an older API.
 * C99 and C++. */
#ifndef TOVK_TIFF_H
#define TOVK_TIFF_H

#include "pyrn_export.h"
#include "tovk_res.h"
#include "tovk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* TIFF field types (TIFF 6.0 section 2). */
enum tovk_tiff_type {
    TIFF_TYPE_BYTE = 1,
    TIFF_TYPE_ASCII = 2,
    TIFF_TYPE_SHORT = 3,
    TIFF_TYPE_LONG = 4,
    TIFF_TYPE_RATIONAL = 5,
    TIFF_TYPE_SBYTE = 6,
    TIFF_TYPE_UNDEFINED = 7,
    TIFF_TYPE_SSHORT = 8,
    TIFF_TYPE_SLONG = 9,
    TIFF_TYPE_SRATIONAL = 10,
    TIFF_TYPE_FLOAT = 11,
    TIFF_TYPE_DOUBLE = 12
};

/* Tags the library itself reads or writes. */
#define TIFFTAG_NEWSUBFILETYPE 254
#define TIFFTAG_IMAGEWIDTH 256
#define TIFFTAG_IMAGELENGTH 257
#define TIFFTAG_BITSPERSAMPLE 258
#define TIFFTAG_COMPRESSION 259
#define TIFFTAG_PHOTOMETRIC 262
#define TIFFTAG_FILLORDER 266
#define TIFFTAG_STRIPOFFSETS 273
#define TIFFTAG_SAMPLESPERPIXEL 277
#define TIFFTAG_ROWSPERSTRIP 278
#define TIFFTAG_STRIPBYTECOUNTS 279
#define TIFFTAG_XRESOLUTION 282
#define TIFFTAG_YRESOLUTION 283
#define TIFFTAG_T4OPTIONS 292
#define TIFFTAG_T6OPTIONS 293
#define TIFFTAG_RESOLUTIONUNIT 296
#define TIFFTAG_PAGENUMBER 297
#define TIFFTAG_BADFAXLINES 326
#define TIFFTAG_CLEANFAXDATA 327

/* An IFD entry as applications and the entry callbacks see it. The value
 * holds the entry's data when it fits in 4 bytes, left-justified in its
 * low-order bytes as TIFF stores it (a SHORT in the low 16 bits), and
 * otherwise the file offset of the data. */
typedef struct TOVK_PACKED tovk_ifd_entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint64_t value;
} tovk_ifd_entry;
VARNEL_CHECK_SIZE(tovk_ifd_entry, 16);

/* The 12-byte form that applications built against a release before 6.7.0,
 * or 6.7.0 of interface 34 or lower, take in their entry callbacks. */
typedef struct TOVK_PACKED tovk_ifd_entry12 {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
} tovk_ifd_entry12;
VARNEL_CHECK_SIZE(tovk_ifd_entry12, 12);

/* The version word from which applications take the 16-byte entries. */
#define TOVK_TIFF_LONG_ENTRY_VERSION 3506700u

/* The TIFF handle; its fields are private to the library. */
typedef struct tovk_tiff TOVK_TIFF;

/* Entry callback of TovkTiffReadIFD: called for every entry (in the form
 * the application's version takes) and once with a null entry after the
 * last; a nonzero result stops the reading. */
typedef int (*TOVK_TIFF_IFD_FUNC)(TOVK_TIFF *tp, void *entry, void *arg);

/* Argument block of the TIFF operations (packed, 108 bytes). */
typedef struct TOVK_PACKED args_tiff {
    RES res;
    const char *fname;               /* file to open */
    const char *fmode;               /* open mode ("r...": read; "w...": new file) */
    TOVK_TIFF *tp;                   /* the handle */
    void *buf;                       /* image buffer */
    uint32_t size;                   /* bytes in, or room in, buf */
    tovk_ifd_entry *ifd_field;       /* entry to add; null writes the IFD */
    tovk_ifd_entry *horiz_ifd_field; /* XResolution entry, or null */
    tovk_ifd_entry *vert_ifd_field;  /* YResolution entry, or null */
    int32_t resolution;              /* resolution code to write */
    uint64_t horiz_offset;           /* out: offset of the horizontal rational */
    uint64_t vert_offset;            /* out: offset of the vertical rational */
    TOVK_TIFF_IFD_FUNC func;         /* entry callback */
    void *arg;                       /* its argument */
    uint32_t res_unit;               /* ResolutionUnit: 3 centimetre, else inch */
} args_tiff;
VARNEL_CHECK_SIZE(args_tiff, 108);
VARNEL_CHECK_OFFSET(args_tiff, ifd_field, 44);
VARNEL_CHECK_OFFSET(args_tiff, horiz_ifd_field, 52);
VARNEL_CHECK_OFFSET(args_tiff, vert_ifd_field, 60);
VARNEL_CHECK_OFFSET(args_tiff, resolution, 68);
VARNEL_CHECK_OFFSET(args_tiff, func, 88);
VARNEL_CHECK_OFFSET(args_tiff, res_unit, 104);

/* Number of the system's resolution codes (0 to 10) and width codes. */
#define TOVK_TIFF_RES_CODES 11
#define TOVK_TIFF_WIDTH_CODES 3

/* Layouts of args_tiff: the three entry pointers point at 12-byte entries
 * before TOVK_TIFF_LONG_ENTRY_VERSION, at 16-byte ones from it on. */
PYRN_API extern const tovk_compat_entry args_tiff_compat_info[];
PYRN_API uint32_t args_tiff_size_func(const void *structure);

PYRN_API TOVK_TIFF *TovkIntTiffOpen(args_tiff *args);
PYRN_API int TovkIntTiffClose(args_tiff *args);
PYRN_API int TovkIntTiffReadIFD(args_tiff *args);
PYRN_API int TovkIntTiffReadImage(args_tiff *args);
PYRN_API int TovkIntTiffReadRes(args_tiff *args);
PYRN_API int TovkIntTiffWriteIFD(args_tiff *args);
PYRN_API int TovkIntTiffWriteImage(args_tiff *args);
PYRN_API void TovkIntTiffWriteRes(args_tiff *args);

PYRN_API TOVK_TIFF *TovkTiffOpen(args_tiff *args);
PYRN_API int TovkTiffClose(args_tiff *args);
PYRN_API int TovkTiffReadIFD(args_tiff *args);
PYRN_API int TovkTiffReadImage(args_tiff *args);
PYRN_API int TovkTiffReadRes(args_tiff *args);
PYRN_API int TovkTiffWriteIFD(args_tiff *args);
PYRN_API int TovkTiffWriteImage(args_tiff *args);
PYRN_API void TovkTiffWriteRes(args_tiff *args);

/* Page width in pixels of a resolution code (0 to 10) and width code (0 A4,
 * 1 B4, 2 A3); 0 for codes out of range. */
PYRN_API uint32_t tovk_tiff_page_width(int resolution, int width);

#ifdef __cplusplus
}
#endif

#endif
