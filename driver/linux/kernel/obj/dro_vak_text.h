/* Text utilities of the driver: copying, padding and grouping texts,
 * rendering times, and the names of the driver status codes.
 *
 * Every operation that writes takes the size of its destination in bytes
 * and never writes beyond it. None keeps state, except the status-name
 * buffers of DRO_VAK_GetString_GDI_STS. */
#ifndef DRO_VAK_TEXT_H
#define DRO_VAK_TEXT_H

#include "kerndep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The names of the 60 status codes, in code order. */
extern const char *const apszGDI_STS[GDI_STS_COUNT];

/* Status name for 0 to 59; any other code gives "error: 0x%X unknown
 * GDI_STS_RETURN_STATUS" in the next of eight 50-byte buffers used in
 * rotation, so eight such texts can be alive at once. */
const char *DRO_VAK_GetString_GDI_STS(GDI_STS uStatus);

/* Length of a text (0 for a null text). */
uint32_t DRO_VAK_strlen(const char *psz);

/* Copies the whole text when it fits in uSize bytes with its NUL, else its
 * first uSize - 1 characters and a NUL. Returns the characters copied. */
uint32_t DRO_VAK_StringCopy(char *pszDest, const char *pszSrc, uint32_t uSize);

/* The same, but a text that does not fit keeps its last uSize - 1
 * characters. */
uint32_t DRO_VAK_StringEndCopy(char *pszDest, const char *pszSrc, uint32_t uSize);

/* Appends pszSrc to the text in pszDest (a buffer of uSize bytes), cutting
 * what does not fit. Returns pszDest. */
char *DRO_VAK_StringCat(char *pszDest, const char *pszSrc, uint32_t uSize);

/* Extends the text with the fill character to uSize - 1 characters and
 * terminates it there (a longer text is cut there). */
void DRO_VAK_StringPadRight(char *pszText, char cFill, uint32_t uSize);

/* A text shorter than uSize characters is moved right so that it ends
 * at uSize - 2, the front filled with the fill character, a NUL at
 * uSize - 1. Longer texts are left alone. */
void DRO_VAK_StringPadLeft(char *pszText, char cFill, uint32_t uSize);

/* Groups the characters (of the first 127) in threes from the right with
 * commas: "1234567" gives "1,234,567". Texts of 3 characters or fewer are
 * unchanged. When the result with its NUL would exceed 128 bytes or uSize,
 * the text becomes uSize - 1 '*' characters. */
void DRO_VAK_StringComma(char *pszText, uint32_t uSize);

/* "%02d:%02d:%02d.%03d" (hours, minutes, seconds, ms; hours run past 24),
 * at most uSize - 1 characters. Returns pszDest. */
char *DRO_VAK_TimeInMSToStringCvt(uint32_t uMS, char *pszDest, uint32_t uSize);

/* The value as "%u", grouped with commas. Returns pszDest. */
char *DRO_VAK_TimeStringGet(uint32_t uValue, char *pszDest, uint32_t uSize);

/* High part 0: the low part as "%u" grouped with commas; otherwise
 * "0x%X:0x%X" (high, low), or uSize - 1 '*' when that does not fit.
 * Returns pszDest. */
char *DRO_VAK_TimeHighResolutionStringGet(const GDI_TIME_LARGE *pstTime, char *pszDest,
                                          uint32_t uSize);

/* Milliseconds since uStartMS on the driver's ms clock (wrap-safe). */
uint32_t DRO_VAK_TimeSinceMSGet(uint32_t uStartMS);

/* Milliseconds since the router noted the driver's start
 * (gstUTL.mm_uDriverTimeStartMS). */
uint32_t DRO_VAK_TimeDriverRunningInMSGet(void);

/* 0: the driver has no high-resolution clock. */
int DRO_VAK_TimeHighResolutionIsSupported(void);

#ifdef __cplusplus
}
#endif

#endif
