/* Small runtime helpers of the driver runtime library: byte moves and fills
 * that the core needs without the C library, the four-character signature
 * constructor and the little-endian accessors of the packet codec. */
#ifndef DRO_VAK_RT_H
#define DRO_VAK_RT_H

#include "varnel_types.h"
#include "gdi_sts.h"
#include "kerndep.h"
#include "merosk.h"
#include "kerndep_hist.h"
#include "dro_vak_text.h"

/* A 32-bit signature written most significant character first:
 * DRO_VAK_SIG('B','P','O','L') == 0x42504F4C. */
#define DRO_VAK_SIG(a, b, c, d) \
    ((uint32_t)(((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d)))

typedef void *GDI_HANDLE;
typedef uint32_t GDI_UINT;

#define GDI_YES 1u
#define GDI_NO 0u

void DRO_VAK_RtMemCopy(void *pvDest, const void *pvSrc, uint32_t uLen);
/* Overlapping copy (either direction). */
void DRO_VAK_RtMemMove(void *pvDest, const void *pvSrc, uint32_t uLen);
void DRO_VAK_RtMemFill(void *pvDest, uint8_t bValue, uint32_t uLen);

static inline uint16_t DRO_VAK_RtGetLe16(const uint8_t *p)
{
    return (uint16_t)(p[0] | ((uint16_t)p[1] << 8));
}

static inline uint32_t DRO_VAK_RtGetLe32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void DRO_VAK_RtPutLe16(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void DRO_VAK_RtPutLe32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* Signature as four characters, most significant first, for trace lines.
 * The destination holds at least 5 bytes. */
char *DRO_VAK_RtSigText(uint32_t uSig, char *pszOut);

/* Shorthands of the runtime for the driver lock, its history lines (the
 * general history: no packet, module 0, channel 0), console lines and status
 * names. */
#define UTL_LOCK() GDI_SYS_LockAll()
#define UTL_UNLOCK() GDI_SYS_UnlockAll()
#define UTL_LOG(...) DRO_VAK_HISTORY_FMT(0, 0, 0, __VA_ARGS__)
#define UTL_LOGC(...) DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0, __VA_ARGS__)
#define UTL_PRINTF(...) DRO_VAK_printf(__VA_ARGS__)
#define UTL_STSNAME(sts) DRO_VAK_GetString_GDI_STS(sts)

#endif
