// The run time's character classes (the C locale's, for 7-bit octets; none
// for octets above 0x7E), by which dumps judge what they may show.
#include "asn1rt.h"

namespace {

constexpr uint8_t U = RT_CT_UPPER, L = RT_CT_LOWER, D = RT_CT_DIGIT, S = RT_CT_SPACE, P = RT_CT_PUNCT,
                  C = RT_CT_CNTRL, X = RT_CT_HEX, B = RT_CT_BLANK;

} // namespace

extern "C" {

const uint8_t rtCtypeTable[256] = {
    C, C, C, C, C, C, C, C,
    C, S|C, S|C, S|C, S|C, S|C, C, C,
    C, C, C, C, C, C, C, C,
    C, C, C, C, C, C, C, C,
    S|B, P, P, P, P, P, P, P,
    P, P, P, P, P, P, P, P,
    D|X, D|X, D|X, D|X, D|X, D|X, D|X, D|X,
    D|X, D|X, P, P, P, P, P, P,
    P, U|X, U|X, U|X, U|X, U|X, U|X, U,
    U, U, U, U, U, U, U, U,
    U, U, U, U, U, U, U, U,
    U, U, U, P, P, P, P, P,
    P, L|X, L|X, L|X, L|X, L|X, L|X, L,
    L, L, L, L, L, L, L, L,
    L, L, L, L, L, L, L, L,
    L, L, L, P, P, P, P, C,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
};

int rtIsPrint(uint8_t c)
{
    return (rtCtypeTable[c] & (RT_CT_UPPER | RT_CT_LOWER | RT_CT_DIGIT | RT_CT_PUNCT | RT_CT_BLANK)) != 0;
}

} // extern "C"
