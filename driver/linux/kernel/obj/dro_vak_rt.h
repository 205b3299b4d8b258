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

/* Cache-line placement. The driver's requests run on several processors
 * one after another under the driver lock, so a line one processor writes
 * and the next reads moves between their caches each time (some hundreds of
 * nanoseconds, and the moves of a request follow each other when each load
 * needs the one before it). DRO_VAK_LINE_ALIGNED starts a driver-wide record
 * on a line of its own, so that counters written for every packet do not
 * share a line with values every check reads; DRO_VAK_PREFETCH_W asks for a
 * line for writing ahead of its use, so that the moves of lines whose
 * addresses are known overlap instead of coming one after another. A
 * prefetch never faults and changes nothing: it may name any address, even
 * that of a record that no longer exists. */
#define DRO_VAK_LINE_SIZE 64u
#define DRO_VAK_LINE_ALIGNED __attribute__((aligned(64)))
#if defined(__x86_64__) || defined(__i386__)
/* The compilers' builtin asks for a line to read unless the target names
 * PREFETCHW, and a line fetched to be read must then be taken from the
 * other processor a second time at the first write. x86 processors without
 * the instruction run it as a no-op. */
#define DRO_VAK_PREFETCH_W(p) __asm__ __volatile__("prefetchw (%0)" : : "r"((const void *)(p)))
#else
#define DRO_VAK_PREFETCH_W(p) __builtin_prefetch((const void *)(p), 1, 3)
#endif

/* The lines one kind of request of one session worked on last time, asked
 * for at the start of its next one. A packet's steps find most of their
 * records through others (a session's queue, then the queue's list, then
 * its node), and when the other end of the traffic wrote them last each
 * step waits for its line before it knows the next address. The records a
 * session's traffic uses stay the same from one packet to the next, so the
 * addresses the steps noted last time, asked for together at the start,
 * bring the lines over at once. The notes are only hints: a noted record
 * may be gone by the next request (a prefetch of its address is harmless),
 * and nothing is ever read through them. Under the driver lock. */
#define DRO_VAK_PREFETCH_NOTES 32u
typedef struct dstPrefetchNotes {
    uint32_t mm_uCount;                      /* noted by the request under way */
    uint32_t mm_uCountLast;                  /* noted by the one before (from the first entry on) */
    const void *mm_apvLine[DRO_VAK_PREFETCH_NOTES];
} DRO_VAK_LINE_ALIGNED dstPrefetchNotes; /* on lines of its own: the notes of two
                                          * sessions served on two processors share none */

/* The notes of the request under way (null: none are taken). */
extern dstPrefetchNotes *gpstPrefetchNotes;

/* Notes a line the request under way works on. */
static inline void DRO_VAK_PrefetchNote(const void *pvLine)
{
    dstPrefetchNotes *n = gpstPrefetchNotes;

    if (n != 0 && pvLine != 0 && n->mm_uCount < DRO_VAK_PREFETCH_NOTES)
        n->mm_apvLine[n->mm_uCount++] = pvLine;
}

/* Asks for the line and notes it. */
static inline void DRO_VAK_PrefetchAndNote(const void *pvLine)
{
    DRO_VAK_PREFETCH_W(pvLine);
    DRO_VAK_PrefetchNote(pvLine);
}

/* Asks for every line of pstNotes, empties it and makes it the notes of the
 * request now starting (null: ends the taking of notes). */
void DRO_VAK_PrefetchNotesStart(dstPrefetchNotes *pstNotes);

/* After a sleep of the request under way (whose notes are pstNotes): while
 * it slept the lock served others, who wrote what it waited for. Asks again
 * for every line noted (by it and by the one before) and takes notes again. */
void DRO_VAK_PrefetchNotesResume(dstPrefetchNotes *pstNotes);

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
