// Header and footer texts: the host sends them with format letters, and
// they are expanded once per page. The date and time letters are those of
// strftime in the POSIX locale (English names, AM and PM), on the board's
// wall clock in UTC plus the channel's time offset; the page letters give
// the page value, which a number after the "%" resets once. "%nf" changes
// the font from that point, "%n^" and "%n_" add blank lines above and
// below. The expansion writes only into the caller's fixed areas.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ff_text.h"
#include "vbclock.h"

namespace {

constexpr uint32_t kTokenMax = 64;

const char *const kDayAbbr[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kDayFull[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kMonthAbbr[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Expansion {
    char *text; // the stored source
    uint32_t at;
    char *out;
    uint32_t len;
    char token[kTokenMax + 1];
    uint32_t tokenLen;
};

// The next source character; the end of the text is read again and again.
char ReadChar(Expansion &e)
{
    char c = e.text[e.at];
    if (c)
        e.at++;
    return c;
}

bool WriteChar(Expansion &e, char c)
{
    if (e.len >= FF_TEXT_MAX)
        return false;
    e.out[e.len++] = c;
    e.out[e.len] = 0;
    return true;
}

void CopyTokenBuf(Expansion &e)
{
    for (uint32_t i = 0; i < e.tokenLen; i++)
        WriteChar(e, e.token[i]);
}

// Blank lines asked for add up to at most the longest page; the sum never
// wraps, as each part is below 10^8 and the sum below 2^31.
void addBlankLines(uint32_t &sum, uint32_t n)
{
    sum = sum + n > FF_TEXT_BLANK_MAX ? FF_TEXT_BLANK_MAX : sum + n;
}

// A page-number reset applies once: its digits in the stored text become
// zeros.
void DestroyNumber(Expansion &e, uint32_t from, uint32_t digits)
{
    for (uint32_t i = 0; i < digits; i++)
        e.text[from + i] = '0';
}

void LeadZeroToSpace(Expansion &e)
{
    if (e.tokenLen > 0 && e.token[0] == '0')
        e.token[0] = ' ';
}

void setToken(Expansion &e, const char *s)
{
    size_t n = strlen(s);
    if (n > kTokenMax)
        n = kTokenMax;
    memcpy(e.token, s, n);
    e.token[n] = 0;
    e.tokenLen = uint32_t(n);
}

void setNumber(Expansion &e, const char *fmt, int v)
{
    int n = snprintf(e.token, sizeof e.token, fmt, v);
    e.tokenLen = n < 0 ? 0 : uint32_t(n) > kTokenMax ? kTokenMax : uint32_t(n);
}

struct tm boardTime(int32_t tzOffsetMs)
{
    struct timespec ts = {};
    if (vbclock_ops()->gettime(VB_CLOCK_WALL, &ts) != 0)
        ts.tv_sec = 0;
    time_t t = ts.tv_sec + time_t(tzOffsetMs / 1000);
    struct tm tm = {};
    if (!gmtime_r(&t, &tm))
        memset(&tm, 0, sizeof tm);
    return tm;
}

// The token of a letter; false for a letter that is none of ours.
bool letter(Expansion &e, char c, const struct tm &tm, uint32_t page)
{
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    int p = int(page);
    switch (c) {
    case '%': setToken(e, "%"); return true;
    case 'a': setToken(e, kDayAbbr[unsigned(tm.tm_wday) % 7]); return true;
    case 'A': setToken(e, kDayFull[unsigned(tm.tm_wday) % 7]); return true;
    case 'b': setToken(e, kMonthAbbr[unsigned(tm.tm_mon) % 12]); return true;
    case 'd': setNumber(e, "%02d", tm.tm_mday); return true;
    case 'e': setNumber(e, "%02d", tm.tm_mday); LeadZeroToSpace(e); return true;
    case 'H': setNumber(e, "%02d", tm.tm_hour); return true;
    case 'h': setNumber(e, "%02d", tm.tm_hour); LeadZeroToSpace(e); return true;
    case 'I': setNumber(e, "%02d", hour12); return true;
    case 'm': setNumber(e, "%02d", tm.tm_mon + 1); return true;
    case 'g': setNumber(e, "%02d", tm.tm_mon + 1); LeadZeroToSpace(e); return true;
    case 'M': setNumber(e, "%02d", tm.tm_min); return true;
    case 'k': setNumber(e, "%02d", tm.tm_min); LeadZeroToSpace(e); return true;
    case 'p': setToken(e, tm.tm_hour < 12 ? "AM" : "PM"); return true;
    case 'S': setNumber(e, "%02d", tm.tm_sec); return true;
    case 'y': setNumber(e, "%02d", (tm.tm_year + 1900) % 100); return true;
    case 'Y': setNumber(e, "%d", tm.tm_year + 1900); return true;
    case 'P': setNumber(e, "%2d", p); return true;
    case 'Q': setNumber(e, "%02d", p); return true;
    case 'R': setNumber(e, "%3d", p); return true;
    case 'U': setNumber(e, "%03d", p); return true;
    default: return false;
    }
}

bool isPageLetter(char c) { return c == 'P' || c == 'Q' || c == 'R' || c == 'U'; }

} // namespace

extern "C" {

int FFParseHeaderFooterString(char *text, uint32_t *pageValue, char *expanded, FFParseResult *result,
                              int32_t tzOffsetMs)
{
    if (!text || !expanded || !result || !pageValue)
        return 1;
    memset(result, 0, sizeof *result);
    expanded[0] = 0;
    Expansion e = {};
    e.text = text;
    e.out = expanded;
    const struct tm tm = boardTime(tzOffsetMs);
    for (;;) {
        char c = ReadChar(e);
        if (!c)
            break;
        if (c != '%') {
            WriteChar(e, c);
            continue;
        }
        char l = ReadChar(e);
        if (!l) {
            WriteChar(e, '%');
            break;
        }
        if (l >= '0' && l <= '9') {
            // A numeric prefix of up to 8 digits.
            uint32_t from = e.at - 1;
            uint32_t n = 0, digits = 0;
            while (l >= '0' && l <= '9' && digits < 8) {
                n = n * 10 + uint32_t(l - '0');
                digits++;
                l = ReadChar(e);
            }
            if (isPageLetter(l)) {
                if (n != 0) {
                    *pageValue = n;
                    DestroyNumber(e, from, digits);
                }
                letter(e, l, tm, *pageValue);
                CopyTokenBuf(e);
            } else if (l == 'f') {
                if (result->count < FF_FONT_CHANGES) {
                    result->fonts[result->count] = n;
                    result->positions[result->count] = e.len;
                    result->count++;
                }
            } else if (l == '^') {
                addBlankLines(result->blankAbove, n);
            } else if (l == '_') {
                addBlankLines(result->blankBelow, n);
            } else {
                WriteChar(e, '%');
                for (uint32_t i = 0; i < digits; i++)
                    WriteChar(e, text[from + i]);
                if (l)
                    e.at--; // read again as ordinary text
            }
            continue;
        }
        if (letter(e, l, tm, *pageValue)) {
            CopyTokenBuf(e);
        } else {
            WriteChar(e, '%');
            WriteChar(e, l);
        }
    }
    return e.len == 0 ? 1 : 0;
}

} // extern "C"
