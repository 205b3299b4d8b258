/* The driver's formatter, console printer, hex dump and panic report.
 *
 * The formatter implements the driver's own small set of conversions (see
 * merosk.h); it is bounded by the destination's size everywhere, so a text
 * that a module supplies can never run past a buffer. */
#include "merosk.h"

/* The console printer's one buffer (callers are serialised by the driver
 * lock, or run single-threaded at load and unload). */
static char g_szDroVakPrintfBuffer[DRO_VAK_PRINTF_BUFFER_SIZE];

/* Output cursor of one formatting call. */
typedef struct dstFmtOut {
    char *pszDest;
    uint32_t uSize;   /* bytes of the destination */
    uint32_t uCount;  /* characters written so far */
} dstFmtOut;

static void fnFmtPut(dstFmtOut *pstOut, char c)
{
    if (pstOut->uCount + 1u < pstOut->uSize) {
        pstOut->pszDest[pstOut->uCount] = c;
        pstOut->uCount++;
    }
}

static void fnFmtRepeat(dstFmtOut *pstOut, char c, uint32_t uTimes)
{
    uint32_t i;

    for (i = 0; i < uTimes; i++)
        fnFmtPut(pstOut, c);
}

static const char g_acHexDigits[] = "0123456789ABCDEF";

/* Writes the digits of a value in a base (10 or 16), most significant first,
 * into a caller's scratch array; returns the digit count. */
static uint32_t fnFmtDigits(uint64_t uValue, uint32_t uBase, char *pcDigits)
{
    char acReverse[24];
    uint32_t uCount = 0;
    uint32_t i;

    do {
        acReverse[uCount++] = g_acHexDigits[uValue % uBase];
        uValue /= uBase;
    } while (uValue != 0);
    for (i = 0; i < uCount; i++)
        pcDigits[i] = acReverse[uCount - 1u - i];
    return uCount;
}

/* %d and %u: sign, then the digits, padded on the left to the width. */
static void fnFmtDecimal(dstFmtOut *pstOut, uint32_t uMagnitude, int bNegative,
                         uint32_t uWidth, int bZeroPad)
{
    char acDigits[24];
    uint32_t uDigits = fnFmtDigits(uMagnitude, 10u, acDigits);
    uint32_t uTotal = uDigits + (bNegative ? 1u : 0u);
    uint32_t uPad = uWidth > uTotal ? uWidth - uTotal : 0u;
    uint32_t i;

    if (bZeroPad) {
        if (bNegative)
            fnFmtPut(pstOut, '-');
        fnFmtRepeat(pstOut, '0', uPad);
    } else {
        fnFmtRepeat(pstOut, ' ', uPad);
        if (bNegative)
            fnFmtPut(pstOut, '-');
    }
    for (i = 0; i < uDigits; i++)
        fnFmtPut(pstOut, acDigits[i]);
}

/* %x, %X and %p: upper-case hexadecimal, at least uMinDigits digits. */
static void fnFmtHex(dstFmtOut *pstOut, uint64_t uValue, uint32_t uMinDigits)
{
    char acDigits[24];
    uint32_t uDigits = fnFmtDigits(uValue, 16u, acDigits);
    uint32_t i;

    if (uMinDigits > uDigits)
        fnFmtRepeat(pstOut, '0', uMinDigits - uDigits);
    for (i = 0; i < uDigits; i++)
        fnFmtPut(pstOut, acDigits[i]);
}

static void fnFmtText(dstFmtOut *pstOut, const char *pszText, uint32_t uWidth)
{
    uint32_t uLength = 0;

    if (pszText == 0)
        pszText = "(null)";
    while (pszText[uLength] != '\0')
        uLength++;
    if (uWidth > uLength)
        fnFmtRepeat(pstOut, ' ', uWidth - uLength);
    while (*pszText != '\0')
        fnFmtPut(pstOut, *pszText++);
}

int DRO_VAK_vsnprintf(char *pszDest, uint32_t uSize, const char *pszFormat, va_list args)
{
    dstFmtOut stOut;
    const char *p = pszFormat;

    stOut.pszDest = pszDest;
    stOut.uSize = pszDest != 0 ? uSize : 0u;
    stOut.uCount = 0;
    if (p == 0)
        p = "";

    while (*p != '\0') {
        uint32_t uWidth = 0;
        int bZeroPad = 0;
        int bInConversion = 1;

        if (*p != '%') {
            fnFmtPut(&stOut, *p++);
            continue;
        }
        p++;
        /* Flags and width until the conversion character; anything else
         * ends the conversion and is dropped. */
        while (bInConversion && *p != '\0') {
            char c = *p++;

            bInConversion = 0;
            switch (c) {
            case '%':
                fnFmtPut(&stOut, '%');
                break;
            case '0':
                bZeroPad = 1;
                bInConversion = 1;
                break;
            case '1': case '2': case '3': case '4': case '5':
            case '6': case '7': case '8': case '9':
                uWidth = (uint32_t)(c - '0');
                bInConversion = 1;
                break;
            case 'd': {
                int32_t iValue = (int32_t)va_arg(args, int);
                uint32_t uMagnitude = iValue < 0 ? 0u - (uint32_t)iValue : (uint32_t)iValue;

                fnFmtDecimal(&stOut, uMagnitude, iValue < 0, uWidth, bZeroPad);
                break;
            }
            case 'u':
                fnFmtDecimal(&stOut, (uint32_t)va_arg(args, unsigned int), 0, uWidth, bZeroPad);
                break;
            case 'x':
            case 'X':
                fnFmtHex(&stOut, (uint32_t)va_arg(args, unsigned int), uWidth);
                break;
            case 'p':
                fnFmtHex(&stOut, (uint64_t)(uintptr_t)va_arg(args, void *), 16u);
                break;
            case 's':
                fnFmtText(&stOut, va_arg(args, const char *), uWidth);
                break;
            default:
                /* Not a conversion: dropped, no argument consumed. */
                break;
            }
        }
    }
    if (stOut.uSize > 0)
        stOut.pszDest[stOut.uCount] = '\0';
    return (int)stOut.uCount;
}

int DRO_VAK_sprintf(char *pszDest, uint32_t uSize, const char *pszFormat, ...)
{
    va_list args;
    int iCount;

    va_start(args, pszFormat);
    iCount = DRO_VAK_vsnprintf(pszDest, uSize, pszFormat, args);
    va_end(args);
    return iCount;
}

int DRO_VAK_vprintf(const char *pszFormat, va_list args)
{
    int iCount = DRO_VAK_vsnprintf(g_szDroVakPrintfBuffer, sizeof(g_szDroVakPrintfBuffer),
                                   pszFormat, args);

    GDI_SYS_StringPrint(g_szDroVakPrintfBuffer);
    return iCount;
}

int DRO_VAK_printf(const char *pszFormat, ...)
{
    va_list args;
    int iCount;

    va_start(args, pszFormat);
    iCount = DRO_VAK_vprintf(pszFormat, args);
    va_end(args);
    return iCount;
}

/* Hex dump geometry: 16 bytes a line, an extra blank after the 8th and the
 * 16th byte in both columns. */
#define HEX_BYTES_PER_LINE 16u
#define HEX_COLUMN_WIDTH (HEX_BYTES_PER_LINE * 3u + 2u)
#define CHAR_COLUMN_WIDTH (HEX_BYTES_PER_LINE + 2u)

void DRO_VAK_PrintHex(const void *pvData, uint32_t uLength, const char *pszTitle)
{
    const uint8_t *pbData = (const uint8_t *)pvData;
    uint32_t uOffset;

    DRO_VAK_printf("VARNEL: UTL: PrintHex: %d bytes: %s\n", (int)uLength,
                   pszTitle != 0 ? pszTitle : " ");
    if (pbData == 0)
        return;
    for (uOffset = 0; uOffset < uLength; uOffset += HEX_BYTES_PER_LINE) {
        char szHex[HEX_COLUMN_WIDTH + 1];
        char szChars[CHAR_COLUMN_WIDTH + 1];
        uint32_t uHex = 0;
        uint32_t uChars = 0;
        uint32_t i;

        for (i = 0; i < HEX_BYTES_PER_LINE && uOffset + i < uLength; i++) {
            uint8_t b = pbData[uOffset + i];

            szHex[uHex++] = g_acHexDigits[b >> 4];
            szHex[uHex++] = g_acHexDigits[b & 0x0F];
            szHex[uHex++] = ' ';
            szChars[uChars++] = (b >= '!' && b <= '~') ? (char)b : '.';
            if (i == 7u || i == 15u) {
                szHex[uHex++] = ' ';
                szChars[uChars++] = ' ';
            }
        }
        if (i < HEX_BYTES_PER_LINE) {
            /* A last partial line: aligned under full lines when there were
             * any, else one trailing blank. */
            if (uOffset > 0) {
                while (uHex < HEX_COLUMN_WIDTH)
                    szHex[uHex++] = ' ';
            } else {
                szHex[uHex++] = ' ';
            }
        }
        szHex[uHex] = '\0';
        szChars[uChars] = '\0';
        DRO_VAK_printf("VARNEL: 0x%p %s %s\n", (const void *)(pbData + uOffset), szHex, szChars);
    }
}

/* Characters of the source file name kept in a panic line, and the most
 * characters of the line before its newline. */
#define PANIC_FILE_TAIL 30u
#define PANIC_TEXT_MAX 251u

void DRO_VAK_PanicRaw(const char *pszText, const char *pszFile, uint32_t uLine)
{
    char szPanic[PANIC_TEXT_MAX + 2u];
    const char *pszFileTail = pszFile != 0 ? pszFile : "";
    uint32_t uFileLength = 0;
    uint32_t uCount;
    const char *pszAppend = pszText != 0 ? pszText : "";

    while (pszFileTail[uFileLength] != '\0')
        uFileLength++;
    if (uFileLength > PANIC_FILE_TAIL)
        pszFileTail += uFileLength - PANIC_FILE_TAIL;

    uCount = (uint32_t)DRO_VAK_sprintf(szPanic, PANIC_TEXT_MAX + 1u, "VARNEL: Panic: %s:%u ",
                                       pszFileTail, uLine);
    while (uCount < PANIC_TEXT_MAX && *pszAppend != '\0')
        szPanic[uCount++] = *pszAppend++;
    szPanic[uCount++] = '\n';
    szPanic[uCount] = '\0';

    GDI_SYS_Panic(szPanic);

    /* The stop request came back: say so and never return. */
    DRO_VAK_printf("%s", szPanic);
    DRO_VAK_printf("VARNEL: Panic: request returned and GDI_PANIC_HALT == GDI_YES; "
                   "driver thread now looping\n");
    for (;;)
        kerndep_delay(kerndep_HZ());
}
