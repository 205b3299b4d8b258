/* Byte helpers of the driver runtime: the core links no C library. */
#include "dro_vak_rt.h"

void DRO_VAK_RtMemCopy(void *pvDest, const void *pvSrc, uint32_t uLen)
{
    uint8_t *d = (uint8_t *)pvDest;
    const uint8_t *s = (const uint8_t *)pvSrc;
    uint32_t i;

    /* Ranges apart (every caller's) take the platform's block copy, memcpy
     * of the kernel or of the C library; overlapping ones keep the forward
     * byte copy this function has always made. Nothing to copy touches
     * neither (a null pointer with 0 bytes stays allowed). */
    if (uLen == 0)
        return;
    if ((uintptr_t)d + uLen <= (uintptr_t)s || (uintptr_t)s + uLen <= (uintptr_t)d) {
        __builtin_memcpy(d, s, uLen);
        return;
    }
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
    /* The platform's memset (kernel or C library); 0 bytes touch nothing. */
    if (uLen != 0)
        __builtin_memset(pvDest, bValue, uLen);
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
