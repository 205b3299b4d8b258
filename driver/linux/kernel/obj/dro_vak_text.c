/* Text utilities of the driver: copying, padding and grouping texts,
 * rendering times, and the names of the driver status codes. */
#include "dro_vak_text.h"
#include "merosk.h"
#include "dro_vak_mem.h"

/* The designator puts each name at the index equal to its code, so a lookup by status is right
   whatever the order of the rows in GDI_STS_LIST. */
#define GDI_STS_NAME_ROW_(name, value) [value] = #name,
const char *const apszGDI_STS[GDI_STS_COUNT] = {
    GDI_STS_LIST(GDI_STS_NAME_ROW_)
};
#undef GDI_STS_NAME_ROW_

/* Texts for unknown status codes: eight buffers used in rotation, the index
 * advanced under the driver lock. */
#define UNKNOWN_STS_BUFFERS 8u
#define UNKNOWN_STS_BUFFER_SIZE 50u
static char g_aszUnknownSts[UNKNOWN_STS_BUFFERS][UNKNOWN_STS_BUFFER_SIZE];
static uint32_t g_uUnknownStsNext;

/* Known codes return a constant string without taking the lock. An unknown code's text stays
   intact until the eighth later unknown code reuses its buffer, so a caller that needs it longer
   must copy it. */
const char *DRO_VAK_GetString_GDI_STS(GDI_STS uStatus)
{
    char *pszText;

    if (uStatus < GDI_STS_COUNT)
        return apszGDI_STS[uStatus];
    /* The lock covers both the choice of buffer and the formatting, so two tasks cannot be given
       the same slot. It is recursive, so a caller may already hold it. */
    GDI_SYS_LockAll();
    pszText = g_aszUnknownSts[g_uUnknownStsNext];
    g_uUnknownStsNext = (g_uUnknownStsNext + 1u) % UNKNOWN_STS_BUFFERS;
    DRO_VAK_sprintf(pszText, UNKNOWN_STS_BUFFER_SIZE, "error: 0x%X unknown GDI_STS_RETURN_STATUS",
                    uStatus);
    GDI_SYS_UnlockAll();
    return pszText;
}

uint32_t DRO_VAK_strlen(const char *psz)
{
    uint32_t uLength = 0;

    if (psz == 0)
        return 0;
    while (psz[uLength] != '\0')
        uLength++;
    return uLength;
}

/* Length of a text, looking at no more than uMax characters. */
static uint32_t fnStringLengthMax(const char *psz, uint32_t uMax)
{
    uint32_t uLength = 0;

    while (uLength < uMax && psz[uLength] != '\0')
        uLength++;
    return uLength;
}

/* Shared body of the two copies; bKeepEnd picks which end survives a cut. With uSize 4, "abcdef"
   becomes "abc" when it is 0 and "def" otherwise. */
static uint32_t fnStringCopyPart(char *pszDest, const char *pszSrc, uint32_t uSize, int bKeepEnd)
{
    uint32_t uLength;
    uint32_t i;

    /* With size 0 there is no room even for the NUL, and uSize - 1u below would wrap to a huge
       count. */
    if (pszDest == 0 || uSize == 0)
        return 0;
    if (pszSrc == 0)
        pszSrc = "";
    uLength = DRO_VAK_strlen(pszSrc);
    if (uLength + 1u > uSize) {
        if (bKeepEnd)
            pszSrc += uLength - (uSize - 1u);
        uLength = uSize - 1u;
    }
    /* The ranges may overlap only when the caller copies a text onto its
     * own front, which a forward copy handles. */
    for (i = 0; i < uLength; i++)
        pszDest[i] = pszSrc[i];
    pszDest[uLength] = '\0';
    return uLength;
}

uint32_t DRO_VAK_StringCopy(char *pszDest, const char *pszSrc, uint32_t uSize)
{
    return fnStringCopyPart(pszDest, pszSrc, uSize, 0);
}

uint32_t DRO_VAK_StringEndCopy(char *pszDest, const char *pszSrc, uint32_t uSize)
{
    return fnStringCopyPart(pszDest, pszSrc, uSize, 1);
}

char *DRO_VAK_StringCat(char *pszDest, const char *pszSrc, uint32_t uSize)
{
    uint32_t uLength;

    if (pszDest == 0 || uSize == 0)
        return pszDest;
    uLength = fnStringLengthMax(pszDest, uSize);
    if (uLength >= uSize) {
        /* Not terminated within its buffer: terminate it there. */
        pszDest[uSize - 1u] = '\0';
        return pszDest;
    }
    /* The scan stopped before uSize, so at least one byte remains for the NUL. "abc" in 8 bytes
       leaves 5: four more characters and the terminator. */
    fnStringCopyPart(pszDest + uLength, pszSrc, uSize - uLength, 0);
    return pszDest;
}

void DRO_VAK_StringPadRight(char *pszText, char cFill, uint32_t uSize)
{
    uint32_t uLength;

    if (pszText == 0 || uSize == 0)
        return;
    /* The scan stops at uSize - 1, so a longer text skips the fill loop and is cut by the final
       NUL. */
    uLength = fnStringLengthMax(pszText, uSize - 1u);
    while (uLength < uSize - 1u)
        pszText[uLength++] = cFill;
    pszText[uSize - 1u] = '\0';
}

void DRO_VAK_StringPadLeft(char *pszText, char cFill, uint32_t uSize)
{
    uint32_t uLength;
    uint32_t uShift;
    uint32_t i;

    if (pszText == 0 || uSize == 0)
        return;
    uLength = fnStringLengthMax(pszText, uSize);
    if (uLength >= uSize)
        return;
    /* The text's last character goes to uSize - 2. */
    uShift = uSize - 1u - uLength;
    /* Source and target overlap, so the move runs from the last character down; going forward
       would overwrite characters not yet moved. "12" in 6 bytes has a shift of 3 and lands at
       indexes 3 and 4. */
    for (i = uLength; i > 0; i--)
        pszText[i - 1u + uShift] = pszText[i - 1u];
    for (i = 0; i < uShift; i++)
        pszText[i] = cFill;
    pszText[uSize - 1u] = '\0';
}

/* Comma grouping works on at most this many characters, and its result with
 * the NUL must fit in this many bytes. */
#define COMMA_TEXT_MAX 127u
#define COMMA_RESULT_MAX 128u

void DRO_VAK_StringComma(char *pszText, uint32_t uSize)
{
    char szGrouped[COMMA_RESULT_MAX];
    uint32_t uLength;
    uint32_t uResult;
    uint32_t uFirst;
    uint32_t uIn;
    uint32_t uOut = 0;
    uint32_t i;

    if (pszText == 0 || uSize == 0)
        return;
    uLength = fnStringLengthMax(pszText, COMMA_TEXT_MAX);
    if (uLength <= 3u)
        return;
    /* One comma goes before each group of three except the first: 7 characters need 2 commas, 6
       need 1. The longest text that still fits COMMA_RESULT_MAX has 96 characters, giving 127 and
       the NUL. */
    uResult = uLength + (uLength - 1u) / 3u;
    if (uResult + 1u > COMMA_RESULT_MAX || uResult + 1u > uSize) {
        for (i = 0; i < uSize - 1u; i++)
            pszText[i] = '*';
        pszText[uSize - 1u] = '\0';
        return;
    }
    /* The leading group takes the remainder, or a full three when there is none: 7 characters
       start with 1, 8 with 2, 6 with 3. */
    uFirst = uLength % 3u;
    if (uFirst == 0)
        uFirst = 3u;
    for (uIn = 0; uIn < uLength; uIn++) {
        /* Testing uIn >= uFirst first keeps the unsigned subtraction from wrapping. For "1234567"
           uFirst is 1, so commas precede indexes 1 and 4. */
        if (uIn >= uFirst && (uIn - uFirst) % 3u == 0)
            szGrouped[uOut++] = ',';
        szGrouped[uOut++] = pszText[uIn];
    }
    szGrouped[uOut] = '\0';
    /* The bound includes uOut so that the NUL is copied too. */
    for (i = 0; i <= uOut; i++)
        pszText[i] = szGrouped[i];
}

/* For example, 3723004 ms gives "01:02:03.004". Hours reach at most 1193 for a 32-bit count, so
   the casts to int keep every value. */
char *DRO_VAK_TimeInMSToStringCvt(uint32_t uMS, char *pszDest, uint32_t uSize)
{
    uint32_t uHours = uMS / 3600000u;
    uint32_t uMinutes = (uMS / 60000u) % 60u;
    uint32_t uSeconds = (uMS / 1000u) % 60u;

    DRO_VAK_sprintf(pszDest, uSize, "%02d:%02d:%02d.%03d", (int)uHours, (int)uMinutes,
                    (int)uSeconds, (int)(uMS % 1000u));
    return pszDest;
}

char *DRO_VAK_TimeStringGet(uint32_t uValue, char *pszDest, uint32_t uSize)
{
    char szValue[16];

    DRO_VAK_sprintf(szValue, sizeof(szValue), "%u", uValue);
    DRO_VAK_StringCopy(pszDest, szValue, uSize);
    DRO_VAK_StringComma(pszDest, uSize);
    return pszDest;
}

char *DRO_VAK_TimeHighResolutionStringGet(const GDI_TIME_LARGE *pstTime, char *pszDest,
                                          uint32_t uSize)
{
    char szValue[32];
    uint32_t uLength;
    uint32_t i;

    if (pszDest == 0 || uSize == 0 || pstTime == 0)
        return pszDest;
    if (pstTime->uHighPart == 0)
        return DRO_VAK_TimeStringGet(pstTime->uLowPart, pszDest, uSize);
    /* Two halves of at most 10 characters and a colon make 21, well within szValue. */
    uLength = (uint32_t)DRO_VAK_sprintf(szValue, sizeof(szValue), "0x%X:0x%X",
                                        pstTime->uHighPart, pstTime->uLowPart);
    if (uLength + 1u > uSize) {
        for (i = 0; i < uSize - 1u; i++)
            pszDest[i] = '*';
        pszDest[uSize - 1u] = '\0';
        return pszDest;
    }
    DRO_VAK_StringCopy(pszDest, szValue, uSize);
    return pszDest;
}

uint32_t DRO_VAK_TimeSinceMSGet(uint32_t uStartMS)
{
    /* Unsigned subtraction gives the right span across a wrap: start 0xFFFFFFF0 and now 0x10 yield
       32. Spans of 2^32 ms or more cannot be told from shorter ones. */
    return GDI_SYS_ClockMillisecondGet() - uStartMS;
}

uint32_t DRO_VAK_TimeDriverRunningInMSGet(void)
{
    return DRO_VAK_TimeSinceMSGet(gstUTL.mm_uDriverTimeStartMS);
}

int DRO_VAK_TimeHighResolutionIsSupported(void)
{
    return 0;
}
