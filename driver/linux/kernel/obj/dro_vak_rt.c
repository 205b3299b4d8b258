/* Byte helpers of the driver runtime: the core links no C library. */
#include "dro_vak_rt.h"

void DRO_VAK_RtMemCopy(void *pvDest, const void *pvSrc, uint32_t uLen)
{
    uint8_t *d = (uint8_t *)pvDest;
    const uint8_t *s = (const uint8_t *)pvSrc;
    uint32_t i;

    for (i = 0; i < uLen; i++)
        d[i] = s[i];
}

void DRO_VAK_RtMemMove(void *pvDest, const void *pvSrc, uint32_t uLen)
{
    uint8_t *d = (uint8_t *)pvDest;
    const uint8_t *s = (const uint8_t *)pvSrc;

    if (d == s || uLen == 0)
        return;
    if ((uintptr_t)d < (uintptr_t)s) {
        uint32_t i;
        for (i = 0; i < uLen; i++)
            d[i] = s[i];
    } else {
        while (uLen > 0) {
            uLen--;
            d[uLen] = s[uLen];
        }
    }
}

void DRO_VAK_RtMemFill(void *pvDest, uint8_t bValue, uint32_t uLen)
{
    uint8_t *d = (uint8_t *)pvDest;
    uint32_t i;

    for (i = 0; i < uLen; i++)
        d[i] = bValue;
}

char *DRO_VAK_RtSigText(uint32_t uSig, char *pszOut)
{
    int i;

    for (i = 0; i < 4; i++) {
        char c = (char)((uSig >> (24 - 8 * i)) & 0xFF);
        pszOut[i] = (c >= ' ' && c <= '~') ? c : '.';
    }
    pszOut[4] = '\0';
    return pszOut;
}
