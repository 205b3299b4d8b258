/* Free helpers of the configuration library: formatting, comparison and
 * case conversion, text to number and truth-value conversion, the bit-OR
 * expression reader, continuation lines, environment-variable expansion,
 * number tests, IPv4 address parsing, tokenising and file utilities.
 *
 * None keeps state and none writes to its input. The conversions never
 * fail: a text that is not a number converts to 0, so callers that must
 * tell a bad value from 0 test it first with cfg_str_holds_number or
 * cfg_str_holds_decimal_number.
 */
#ifndef CFG_HELPERS_H
#define CFG_HELPERS_H

#include <stdarg.h>

#include "cfgContainers.h"
#include "cfgString.h"
#include "pyrn_export.h"

#if defined(__GNUC__)
#define CFG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define CFG_PRINTF(f, a)
#endif

/* Largest text cfg_formatV builds (bytes, NUL included). A longer result
 * is cut to this size and reported through the overflow flag. */
const unsigned long cfgFormatLimit = 1UL << 20;

/* Formats into buf using at most size - 1 of its bytes; returns the length
 * of the complete text (negative on a formatting error). */
PYRN_API int cfg_vsnprintf(char* buf, int size, const char* format, va_list args);
PYRN_API int cfg_snprintf(char* buf, int size, const char* format, ...) CFG_PRINTF(3, 4);
PYRN_API cfgString cfg_format(const char* format, ...) CFG_PRINTF(1, 2);
/* The complete formatted text; when it would pass cfgFormatLimit, or the
 * formatter keeps failing up to that size, the text is cut (or empty) and
 * *overflowed (when given) is set. */
PYRN_API cfgString cfg_formatV(const char* format, va_list args, bool* overflowed = nullptr);

PYRN_API int cfg_strcmpi(const char* a, const char* b);
PYRN_API int cfg_strncmpi(const char* a, const char* b, unsigned long n);
PYRN_API cfgString cfg_str2lower(const cfgString& text);
PYRN_API cfgString cfg_str2upper(const cfgString& text);

PYRN_API bool cfg_str2bool(const cfgString& text);
PYRN_API long cfg_str2char(const cfgString& text, int base);
PYRN_API long cfg_str2int(const cfgString& text, int base);
PYRN_API long cfg_str2long(const cfgString& text, int base);
PYRN_API unsigned long cfg_str2uchar(const cfgString& text, int base);
PYRN_API unsigned long cfg_str2uint(const cfgString& text, int base);
PYRN_API unsigned long cfg_str2ulong(const cfgString& text, int base);
PYRN_API double cfg_str2double(const cfgString& text);
PYRN_API long cfg_strbitoredexp2long(const cfgString& text, int base);

PYRN_API bool cfg_continuation_line(const cfgString& text);
PYRN_API cfgString cfg_transliterate(const cfgString& text);
PYRN_API bool cfg_str_holds_number(const cfgString& text, bool signAllowed);
PYRN_API bool cfg_str_holds_decimal_number(const cfgString& text, bool signAllowed);
PYRN_API bool cfg_str2ipv4address(const cfgString& text, unsigned char& a, unsigned char& b,
                                  unsigned char& c, unsigned char& d);
PYRN_API bool cfg_str2ipv4addrport(const cfgString& text, unsigned char& a, unsigned char& b,
                                   unsigned char& c, unsigned char& d, long& port);
PYRN_API unsigned long cfg_tokenize(const cfgString& text, cfgStringArray& tokens,
                                    const char* delimiters, bool keepDelimiters);

PYRN_API bool cfg_file_exists(const cfgString& path);
PYRN_API bool is_path_separator(int c);
PYRN_API bool cfg_ends_with_path_separator(const cfgString& text);
PYRN_API bool cfg_dir_exists(const cfgString& path);
PYRN_API cfgString cfg_path_only(const cfgString& path);
PYRN_API cfgString cfg_os_name(bool& isUnix, bool& isOther);
/* Copies source to destination. The copy is written to a new file beside
 * the destination (created exclusively, links not followed), given the
 * source's permission bits and renamed over the destination, so nobody
 * sees a half-written file or one with the wrong mode. */
PYRN_API bool cfg_copy_file(const cfgString& source, const cfgString& destination,
                            bool failIfExists);
PYRN_API cfgString cfg_unix2dos_name(const cfgString& path);
PYRN_API cfgString cfg_dos2unix_name(const cfgString& path);

#endif
