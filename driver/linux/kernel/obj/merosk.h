/* The driver's own text formatter, console printer, hex dump and panic
 * report.
 *
 * The driver does not use the kernel's formatting for its texts. Its
 * formatter knows a small set of conversions, and those conversions are part
 * of the driver's message vocabulary:
 *   %%        one '%'
 *   %d %u     signed / unsigned 32-bit decimal; a width pads on the left with
 *             spaces, or with '0' under the '0' flag ('-' first)
 *   %x %X     unsigned 32-bit hexadecimal, upper-case digits in both cases,
 *             at least width digits filled with '0'
 *   %p        a pointer as at least 16 upper-case hexadecimal digits, no
 *             prefix
 *   %s        a text, right-aligned in the width (a null text prints
 *             "(null)")
 * Between '%' and the conversion a '0' (anywhere) sets zero padding and a
 * digit 1 to 9 sets the width (a later digit replaces an earlier one, so
 * "%10d" is width 1 with zero padding). Any other character ends the
 * conversion and is dropped without consuming an argument: "%lu" prints
 * "u", "%-5d" prints "5d", "%c" prints nothing.
 *
 * Every formatting call takes the size of its destination and never writes
 * beyond it; the result is always NUL-terminated (for a size above 0) and
 * the count returned is the characters actually written. */
#ifndef MEROSK_H
#define MEROSK_H

#include "kerndep.h"

#ifdef __KERNEL__
#include <linux/stdarg.h>
#else
#include <stdarg.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define DRO_VAK_FORMAT(fmt_pos, args_pos) __attribute__((format(printf, fmt_pos, args_pos)))
#else
#define DRO_VAK_FORMAT(fmt_pos, args_pos)
#endif

/* The panic report never returns. The kernel build does not tell its
 * callers so: the kernel's object checker knows only the kernel's own
 * stopping functions and would take a call with no code behind it for a
 * fall-through into the next function. */
#if defined(__GNUC__) && !defined(__KERNEL__)
#define DRO_VAK_NORETURN __attribute__((noreturn))
#else
#define DRO_VAK_NORETURN
#endif

/* Size of the console printer's buffer: longer texts are cut at 1023. */
#define DRO_VAK_PRINTF_BUFFER_SIZE 1024u

/* The formatter: writes at most uSize - 1 characters and a NUL into pszDest.
 * Returns the characters written, the NUL not counted. uSize 0 writes
 * nothing. */
int DRO_VAK_vsnprintf(char *pszDest, uint32_t uSize, const char *pszFormat, va_list args);

/* The same with variable arguments. */
int DRO_VAK_sprintf(char *pszDest, uint32_t uSize, const char *pszFormat, ...)
    DRO_VAK_FORMAT(3, 4);

/* Formats into the driver's printf buffer and prints it on the console at
 * notice level (GDI_SYS_StringPrint). Returns the characters printed. The
 * buffer is shared: printers run under the driver lock or single-threaded
 * at load and unload. */
int DRO_VAK_printf(const char *pszFormat, ...) DRO_VAK_FORMAT(1, 2);
int DRO_VAK_vprintf(const char *pszFormat, va_list args);

/* Console hex dump: a title line "VARNEL: UTL: PrintHex: %d bytes: %s\n"
 * and lines of 16 bytes with address, hexadecimal and character columns. */
void DRO_VAK_PrintHex(const void *pvData, uint32_t uLength, const char *pszTitle);

/* Reports a broken internal invariant and stops the machine: builds
 * "VARNEL: Panic: <last 30 characters of the file>:<line> <text>\n" (at most
 * 251 characters before the newline) and hands it to GDI_SYS_Panic. Does not
 * return. */
void DRO_VAK_PanicRaw(const char *pszText, const char *pszFile, uint32_t uLine)
    DRO_VAK_NORETURN;

#ifdef __cplusplus
}
#endif

#endif
