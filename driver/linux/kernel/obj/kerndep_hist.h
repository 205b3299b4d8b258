/* Trace history service of the board driver.
 *
 * Every component records what it does in byte rings: one for the driver
 * itself (module 0, channel 0), one per board facility session that asks for
 * one (module, channel) and one per application address (numbered). The host
 * reads a ring through the history device request and prints it.
 *
 * Record format, all integers little-endian:
 *   0-1          u16 length: bytes of the record after this field
 *   2-5          u32 time: kerndep_jiffies() when the record was made
 *   6-9          u32 entry word: a driver-wide record sequence number
 *   10           code: bits 0-6 the kind, bit 7 a direction flag used for
 *                packet copies under packet version 0
 *   11           n: length of the kind's data
 *   12..11+n     data
 *   12+n..13+n   u16 L: length of the packet copy (0: none)
 *   14+n..       the packet from its own length field on, cut to fit
 * A ring is written circularly; records that do not fit push the oldest
 * ones out. The ring's start position is the oldest record, its end the
 * position of the next one; start = end means empty (the ring then holds
 * only zeros, so a reader taking the whole ring finds no record).
 *
 * Adding never fails in a way a caller acts on, and may be called from any
 * context that may take the driver lock (the service takes it itself). */
#ifndef KERNDEP_HIST_H
#define KERNDEP_HIST_H

#include "merosk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record kinds. */
#define DRO_VAK_HIST_KIND_DEBUG 1      /* bytes */
#define DRO_VAK_HIST_KIND_STRING 2     /* NUL-terminated text */
#define DRO_VAK_HIST_KIND_INIT_DONE 3  /* no data */
#define DRO_VAK_HIST_KIND_OPEN 4       /* no data */
#define DRO_VAK_HIST_KIND_CLOSE 5      /* no data */
#define DRO_VAK_HIST_KIND_IOCTL 6      /* u16 count, request number, details */
#define DRO_VAK_HIST_KIND_IOCTL_RET 7  /* u16 count, request number, 1 byte */
/* Bit 7 of the code: packet direction under packet version 0. */
#define DRO_VAK_HIST_CODE_DIRECTION 0x80

/* Fixed parts of a record: length field, time, entry word, code, n, L. */
#define DRO_VAK_HIST_RECORD_OVERHEAD 14u
/* The most data bytes of one record (n is one byte). */
#define DRO_VAK_HIST_DATA_MAX 255u
/* The most characters of text in one string record; longer texts are
 * recorded as several consecutive string records. */
#define DRO_VAK_HIST_TEXT_MAX (DRO_VAK_HIST_DATA_MAX - 1u)
/* Longest formatted text of the formatting variants. */
#define DRO_VAK_HIST_FMT_MAX 512u
/* The most packet bytes copied into one record (a 1024-byte packet plus
 * its length field). */
#define DRO_VAK_HIST_PACKET_MAX 1026u
/* Module number under which the host asks for an application ring by its
 * number. */
#define DRO_VAK_HIST_MODULE_APL_BY_NUMBER 254u

/* Configuration of the service (the driver's history parameters). */
typedef struct DRO_VAK_HISTORY_CONFIG {
    uint32_t uEnable;        /* 0: no history at all */
    uint32_t uSize;          /* bytes of each ring, at least 1024 */
    uint32_t uNumPhy;        /* board facility session rings */
    uint32_t uNumApl;        /* application address rings */
    int32_t iPhyAdminOnly;   /* board rings only for channel 0 (admin) */
} DRO_VAK_HISTORY_CONFIG;

/* Creates the rings (all at once, so that adding and ring creation never
 * allocate). 0, GDI_STS_INVALID_VALUE for a size below 1024, or
 * GDI_STS_RESOURCES. With uEnable 0 nothing is made and every call is a
 * no-op. A second call replaces the first. */
GDI_STS DRO_VAK_HistoryInit(const DRO_VAK_HISTORY_CONFIG *pstConfig);
/* Frees all rings. */
void DRO_VAK_HistoryTerm(void);

/* Records an entry: code uKind (kind and direction bit), uLength data bytes
 * (at most 255 are kept), and when pvPacket is given a copy of that board
 * packet (its u16 length field first). Pairs without a ring record nothing. */
void DRO_VAK_HistoryAdd(uint32_t uKind, const void *pvPacket, uint32_t uModule,
                        uint32_t uChannel, uint32_t uLength, const void *pvData);

/* Records a text entry (texts longer than DRO_VAK_HIST_TEXT_MAX become
 * several entries; the packet goes with the first). */
void DRO_VAK_HistoryAddString(const void *pvPacket, uint32_t uModule, uint32_t uChannel,
                              const char *pszText);

/* Formats with the driver formatter (at most DRO_VAK_HIST_FMT_MAX - 1
 * characters) and records the text. */
void DRO_VAK_HistoryAddStringFmt(const void *pvPacket, uint32_t uModule, uint32_t uChannel,
                                 const char *pszFormat, ...) DRO_VAK_FORMAT(4, 5);

/* Would an entry for the pair be recorded now (recording on, a ring for
 * the pair)? */
int DRO_VAK_HistoryWouldRecord(uint32_t uModule, uint32_t uChannel);

/* DRO_VAK_HistoryAddStringFmt for the traces of the message path: asks
 * first, so a text that would not be recorded costs one question, and its
 * arguments are not even evaluated (they must have no side effects). */
#define DRO_VAK_HISTORY_FMT(pvPacket, uModule, uChannel, ...)                          \
    do {                                                                                \
        uint32_t uHistModule_ = (uModule), uHistChannel_ = (uChannel);                  \
        if (DRO_VAK_HistoryWouldRecord(uHistModule_, uHistChannel_))                    \
            DRO_VAK_HistoryAddStringFmt((pvPacket), uHistModule_, uHistChannel_, __VA_ARGS__); \
    } while (0)

/* The same, and the text also goes to the console as "VARNEL: <text>\n". */
void DRO_VAK_HistoryAddStringFmt_printf(const void *pvPacket, uint32_t uModule,
                                        uint32_t uChannel, const char *pszFormat, ...)
    DRO_VAK_FORMAT(4, 5);

/* Makes the ring of a board facility session / an application address.
 * 0 (also when the pair has one already, or when board rings are limited to
 * the admin channel and uChannel is not 0: then nothing is made),
 * GDI_STS_RESOURCES when every ring of the kind is taken, GDI_STS_INIT when
 * the service is off. */
GDI_STS DRO_VAK_HistoryBufAllocPhy(uint32_t uModule, uint32_t uChannel);
GDI_STS DRO_VAK_HistoryBufAllocApl(uint32_t uModule, uint32_t uChannel);

/* Frees the ring of that pair; a pair without a ring does nothing. The
 * driver's own ring (0, 0) is never freed. */
void DRO_VAK_HistoryBufFree(uint32_t uModule, uint32_t uChannel);

/* The ring of a pair: its size in bytes (0 when there is none), the ring
 * memory, its oldest and next positions. Callers hold the driver lock while
 * they read the ring. */
uint32_t DRO_VAK_HistoryBufGet(const uint8_t **ppbRing, uint32_t uModule, uint32_t uChannel,
                               uint32_t *puStart, uint32_t *puEnd);
/* The same for an application ring by its number. */
uint32_t DRO_VAK_HistoryBufGetApl(const uint8_t **ppbRing, uint32_t uAplNumber,
                                  uint32_t *puStart, uint32_t *puEnd);

/* Copies the ring's bytes from uStart up to uEnd (oldest first, across the
 * wrap; uStart = uEnd takes the whole ring) into pbDest, which holds at least
 * uRingSize bytes. Returns the bytes copied. */
uint32_t DRO_VAK_HistoryRingCopy(const uint8_t *pbRing, uint32_t uRingSize, uint32_t uStart,
                                 uint32_t uEnd, uint8_t *pbDest);

/* Empties the ring of a pair (recording stays as it is switched). */
void DRO_VAK_HistoryClear(uint32_t uModule, uint32_t uChannel);

/* Resume or stop recording everywhere; what was recorded stays readable. */
void DRO_VAK_HistoryEnable(void);
void DRO_VAK_HistoryDisable(void);
/* Nonzero while recording. */
int DRO_VAK_HistoryIsEnabled(void);

#ifdef __cplusplus
}
#endif

#endif
