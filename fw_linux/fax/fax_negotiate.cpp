// T.30 capability negotiation of a fax channel (ITU-T T.30 §5.3, Table 2):
// the DIS/DTC FIF the channel offers, the DIS, DTC and DCS frame sequences,
// the DCS chosen from the remote's DIS or DTC, the reading of a received
// DCS, and the training check (TCF) sent and judged. FIF octet k holds T.30
// bits 8k+1 to 8k+8, the lowest-numbered bit in the least significant
// position; bit 8 of each octet is the extension bit.
#include <cstring>

#include "faxfac.h"
#include "fwutil.h"

extern "C" {

// Every speed in the negotiation is an index into this table. A row holds the rate in units of
// 2400 bit/s, the modulation family (1 V.27 ter, 2 V.29, 3 V.33, 4 V.17), the DCS bits for octet
// 1, the index of a slower speed (-1 at the end) and the training error value that already fails.
// faxSetMode picks the index for a sender, faxSetCurrentParams recovers it from a received DCS,
// and both TCF functions use it. kDcsSpeed, kCommon and kMaxRateUnits depend on this row order.
const FaxSpeed faxSpeeds[11] = {
    {0, 1, 0x00, -1, 0},     // 0 none
    {1, 1, 0x00, 0, 14336},  // 1 V.27 ter 2400
    {2, 1, 0x08, 1, 4480},   // 2 V.27 ter 4800
    {3, 2, 0x0C, 2, 2688},   // 3 V.29 7200
    {4, 2, 0x04, 3, 1280},   // 4 V.29 9600
    {3, 4, 0x2C, 2, 5632},   // 5 V.17 7200
    {4, 4, 0x24, 5, 2560},   // 6 V.17 9600
    {5, 4, 0x28, 6, 1152},   // 7 V.17 12000
    {6, 4, 0x20, 7, 512},    // 8 V.17 14400
    {5, 3, 0x18, 4, 1152},   // 9 V.33 12000
    {6, 3, 0x10, 9, 512},    // 10 V.33 14400
};

} // extern "C"

namespace {

static_assert(sizeof faxSpeeds / sizeof faxSpeeds[0] == 11, "speed indexes 0 to 10");

// Common speed index by rate units (0 to 6) and family (1 to 4).
const uint8_t kCommon[7][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {2, 3, 3, 5},
                               {2, 4, 4, 6}, {2, 4, 9, 7}, {2, 4, 10, 8}};

// The local speed offer (DIS speed codes) by MODULATION_TYPE and MAX_BIT_RATE.
const uint8_t kOffer[6][26] = {
    {1, 5, 2, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 1, 2, 11, 11, 5, 6, 7, 8, 9, 10},
    {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 2, 11, 11, 5, 6, 7, 8, 9, 10},
    {3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 1, 2, 11, 11, 5, 6, 7, 8, 9, 10},
    {9, 9, 9, 9, 9, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 1, 2, 11, 11, 5, 6, 7, 8, 9, 10},
    {5, 5, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 1, 2, 11, 11, 5, 6, 7, 8, 9, 10},
    {5, 5, 5, 6, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 1, 2, 11, 11, 5, 6, 7, 8, 9, 10},
};
// DIS octet 1 bits 11-14 for a speed code 0 to 11 (11 offers V.29 alone).
const uint8_t kDisSpeedBits[12] = {0x00, 0x00, 0x08, 0x0C, 0x0C, 0x2C, 0x2C, 0x2C, 0x2C, 0x1C, 0x1C, 0x04};
// Rate units of MAX_BIT_RATE 0 to 25 (the CFR check).
const uint8_t kMaxRateUnits[26] = {1, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                   14, 14, 14, 1, 2, 3, 4, 3, 4, 5, 6, 5, 6};
// Scan-time slots by T.30 code, per scan-time class.
const uint8_t kScanSlot[3][8] = {{3, 1, 2, 3, 4, 4, 2, 0}, {3, 1, 2, 2, 4, 3, 1, 0}, {2, 0, 1, 1, 3, 2, 0, 0}};
// Slots 0 to 4 stand for 0, 5, 10, 20 and 40 ms, so the larger slot is the slower one and two
// sides are reconciled by taking the maximum. Class 1 of kScanSlot halves the codes that allow it
// at finer resolution: code 3 gives slot 3 in class 0 but slot 2 in class 1.
const uint8_t kSlotBits[5] = {0x70, 0x10, 0x20, 0x00, 0x40};

// Resolution masks and the preference rows (resolution index by mask bit).
constexpr uint32_t R200x200 = 0x001, R200x400 = 0x002, R300x300 = 0x004, R400x400 = 0x008, R300x600 = 0x010,
                   R400x800 = 0x020, R600x600 = 0x040, R600x1200 = 0x080, R1200x1200 = 0x100;
// One step of a preference row. A mask of 0 marks the unused tail of a shorter row and has to be
// skipped.
struct Pref {
    uint32_t mask;
    uint8_t res;
};
// The row is the resolution index the page asks for, and its entries run from that resolution down
// to acceptable substitutes. The first one the remote supports wins: a request for 7 against a
// remote with only 300x300 and 200x200 gives 3.
const Pref kPrefs[10][9] = {
    {},
    {{R200x200, 1}},
    {{R200x400, 2}, {R200x200, 1}},
    {{R300x300, 3}, {R200x200, 1}},
    {{R400x400, 4}, {R200x400, 2}, {R300x300, 3}, {R200x200, 1}},
    {{R600x600, 5}, {R300x600, 7}, {R400x400, 4}, {R300x300, 3}, {R200x400, 2}, {R200x200, 1}},
    {{R1200x1200, 6}, {R600x1200, 9}, {R600x600, 5}, {R400x800, 8}, {R300x600, 7}, {R400x400, 4}, {R300x300, 3},
     {R200x400, 2}, {R200x200, 1}},
    {{R300x600, 7}, {R300x300, 3}, {R200x400, 2}, {R200x200, 1}},
    {{R400x800, 8}, {R300x600, 7}, {R400x400, 4}, {R300x300, 3}, {R200x400, 2}, {R200x200, 1}},
    {{R600x1200, 9}, {R600x600, 5}, {R400x800, 8}, {R300x600, 7}, {R400x400, 4}, {R300x300, 3}, {R200x400, 2},
     {R200x200, 1}},
};

// Bits are numbered from 1 as in T.30: bit 27 is octet 3, mask 0x04. A bit beyond the received
// length reads as 0, so callers can test late capabilities of a short FIF without checking its
// length first.
bool bit(const uint8_t *fif, int n, int length)
{
    int octet = (n - 1) / 8;
    return octet < length && (fif[octet] & (1u << ((n - 1) % 8))) != 0;
}

bool v34(const FaxChannel *c) { return (c->modemFlags & MF_V34) != 0; }

// The length of a FIF built from its last octet down: trailing empty octets
// are dropped (the three mandatory ones stay), and every kept octet from
// octet 2 on that another follows gets the extension bit (T.30 bits 24, 32,
// ...; bits 8 and 16 are capabilities).
int close_fif(uint8_t *o, int built)
{
    int n = built;
    // The mask ignores the extension bit, so an octet holding nothing else counts as empty. With
    // 16 octets built and the last content in o[3], n becomes 4, o[2] gets 0x80 and o[3] ends the
    // FIF with its top bit clear.
    while (n > 3 && (o[n - 1] & 0x7F) == 0)
        n--;
    for (int i = 2; i < n - 1; i++)
        o[i] |= 0x80;
    o[n - 1] &= 0x7F;
    for (int i = n; i < built; i++)
        o[i] = 0;
    return n;
}

// A row or position outside the table falls back to row 0 or position 14. Positions 16 to 25 are
// the same in every row because they name one exact speed, whatever MODULATION_TYPE says.
uint8_t offer_code(const FaxChannel *c)
{
    int row = c->MODULATION_TYPE <= 5 ? c->MODULATION_TYPE : 0;
    int pos = c->MAX_BIT_RATE >= 26 ? 14 : c->MAX_BIT_RATE;
    return kOffer[row][pos];
}

// The remote's highest speed index from its DIS speed code.
int remote_highest(int v)
{
    // This reverses kDisSpeedBits: V.17 is offered as 0x2C, which arrives here as 0x2C >> 2 = 11
    // and gives index 8. An unlisted code is taken as V.27 ter 2400.
    switch (v) {
    case 1: return 4;
    case 2: return 2;
    case 3: return 4;
    case 7: return 10;
    case 11: return 8;
    default: return 1;
    }
}

int units_of_max_rate(uint8_t m) { return m < 26 ? kMaxRateUnits[m] : kMaxRateUnits[14]; }

// Octets of a NUL-ended string of at most max octets.
int text_length(const uint8_t *s, int max)
{
    int n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

} // namespace

extern "C" {

// Builds the local offer in disFif, which serves for both DIS and DTC. It has to run before either
// frame sequence is prepared, and each run counts as one attempt in disCount.
void faxMakeDIS_FIF(FaxChannel *c)
{
    if (c->EXTENDED_RESTRICT_RES == 0)
        c->EXTENDED_RESTRICT_RES = c->RESTRICT_RES;
    c->disCount++;
    // The first four attempts carry all 16 octets; from the fifth on only octets 0 to 3 are
    // offered, for a remote that does not answer the long form. faxRB_DCS_Cont resets the count on
    // a DCS only while it is at most 4, so a channel that needed the short form keeps it.
    bool full = c->disCount < 5;
    // The extended page types and V.34 both depend on error correction, so it is switched on in
    // the channel itself and stays on for the later steps.
    if ((c->EFF_CAPS || v34(c)) && !c->ECM_ENABLE)
        c->ECM_ENABLE = 1;
    uint32_t er = c->EXTENDED_RESTRICT_RES, e = c->EFF_CAPS;
    uint8_t o[16] = {};
    if (full) {
        if (IAF_Allowed(c))
            o[15] |= 0x04;
        // The bits of er have the same values as the R... resolution masks, for example 0x040 for
        // 600x600. faxSetMode reads these octets back into those masks, so the two mappings must
        // stay in step.
        o[13] |= (er & 0x040 ? 0x01 : 0) | (er & 0x100 ? 0x02 : 0) | (er & 0x010 ? 0x04 : 0) |
                 (er & 0x020 ? 0x08 : 0) | (er & 0x080 ? 0x10 : 0);
        if (e & 1) {
            o[13] |= (er & 0x040 ? 0x20 : 0) | (er & 0x100 ? 0x40 : 0);
            o[12] |= 0x02 | (er & 0x00C ? 0x01 : 0);
            o[9] |= (e & 0x10 ? 0x01 : 0) | (e & 0x20 ? 0x02 : 0) | (e & 0x40 ? 0x04 : 0);
        }
        o[11] |= e & 0x8000 ? 0x40 : 0;
        o[9] |= (e & 0x100 ? 0x20 : 0) | (e & 0x200 ? 0x40 : 0);
        o[8] |= (e & 1 ? 0x08 : 0) | (e & 2 ? 0x10 : 0) | (e & 8 ? 0x40 : 0);
        o[6] |= (c->SUBPWDSEP_ENABLE & 4 ? 0x01 : 0) | (c->SUBPWDSEP_ENABLE & 2 ? 0x02 : 0);
        o[5] |= (er & 0x002 ? 0x01 : 0) | (er & 0x004 ? 0x02 : 0) | (er & 0x008 ? 0x04 : 0) |
                (er & 0x009 ? 0x10 : 0) | (c->SUBPWDSEP_ENABLE & 1 ? 0x40 : 0);
        o[4] |= (e & 0x400 ? 0x08 : 0) | (e & 0x4000 ? 0x10 : 0);
    }
    if (c->ECM_ENABLE) {
        o[3] |= 0x04;
        if (c->LINE_COMPRESSION == 4 || c->LINE_COMPRESSION == 5)
            o[3] |= 0x40;
    }
    o[2] |= c->MAX_WIDTH == 1 ? 0x01 : c->MAX_WIDTH == 2 ? 0x02 : 0;
    // The configured value is itself a T.30 code. Passing it through class 0 drops the half-time
    // variants: code 3 becomes slot 3 and is sent as 0x00, a plain 20 ms.
    o[2] |= 0x08 | kSlotBits[kScanSlot[0][c->MIN_SCAN_TIME & 7]];
    uint8_t code = offer_code(c);
    if ((code == 9 || code == 10) && !isV33Supported(c))
        code = 8; // no V.33 on this medium: offer V.17 and what it includes
    o[1] |= (c->CAN_XMIT ? 0x01 : 0) | (c->CAN_RCV ? 0x02 : 0) | kDisSpeedBits[code] | (er & 1 ? 0x40 : 0) |
            (c->LINE_COMPRESSION == 1 || c->LINE_COMPRESSION == 5 ? 0x80 : 0);
    o[0] |= (c->V34_ENABLE && c->V34_CI_ENABLE && !c->V34_TRANSMIT_ONLY_ENABLE ? 0x20 : 0) |
            (c->transport == FAX_TRANSPORT_T38 ? 0x04 : 0);
    memset(c->disFif, 0, sizeof c->disFif);
    memcpy(c->disFif, o, sizeof o);
    c->disFifLength = int16_t(close_fif(c->disFif, full ? 16 : 4));
}

// Each call returns the position after the frame it wrote, so the frames lie back to back in
// frameBuf and the final position gives the total word count. The optional NSF and the CSI go
// ahead of DIS, which closes the sequence.
int faxPrepareDIS_FrameBuf(FaxChannel *c)
{
    uint16_t *w = c->frameBuf;
    int nsf = text_length(c->localNsf, 113);
    if (nsf)
        w = PrepAndSendFskBuf(c, w, c->localNsf, nsf, 0, 0, nullptr, FCF_NSF);
    w = PrepAndSendFskBuf(c, w, reinterpret_cast<const uint8_t *>(c->LOCAL_ID), 20, 0, 0, nullptr, FCF_CSI);
    w = PrepAndSendFskBuf(c, w, c->disFif, c->disFifLength, 16, 0, nullptr, FCF_DIS);
    c->frameBufWords = int16_t(w - c->frameBuf);
    c->lastSentFcf = FCF_DIS;
    return 1;
}

int faxPrepareDTC_FrameBuf(FaxChannel *c)
{
    uint16_t *w = c->frameBuf;
    // Without stored remote capabilities the local FIF is read instead, but still only up to
    // remoteFifLength.
    const uint8_t *d = c->remoteCaps ? c->remoteCaps : c->disFif;
    int n = c->remoteFifLength;
    int nsf = text_length(c->localNsf, 113);
    if (nsf && text_length(c->remoteNsf, 113))
        w = PrepAndSendFskBuf(c, w, c->localNsf, nsf, 0, 0, nullptr, FCF_NSC);
    // A leading space marks an unset password or address. Both frames also need the remote's
    // capability bit, 50 or 47. These calls are given disFif before it is framed for DTC below, so
    // keep the order.
    if (bit(d, 50, n) && c->pollPassword[0] != ' ')
        w = PrepAndSendFskBuf(c, w, c->pollPassword, 20, 0, 50, c->disFif, FCF_PWD);
    if (bit(d, 47, n) && c->pollAddress[0] != ' ')
        w = PrepAndSendFskBuf(c, w, c->pollAddress, 20, 0, 47, c->disFif, FCF_SEP);
    w = PrepAndSendFskBuf(c, w, reinterpret_cast<const uint8_t *>(c->LOCAL_ID), 20, 0, 0, nullptr, FCF_CIG);
    w = PrepAndSendFskBuf(c, w, c->disFif, c->disFifLength, 16, 0, nullptr, FCF_DTC);
    c->frameBufWords = int16_t(w - c->frameBuf);
    // faxRB_RR_yes checks this value: a DIS that arrives after a DTC means the poll was not taken
    // up, and the DTC is sent again instead of turning the call around.
    c->lastSentFcf = FCF_DTC;
    return 1;
}

int faxPrepareDCS_FrameBuf(FaxChannel *c)
{
    uint16_t *w = c->frameBuf;
    const uint8_t *d = c->remoteCaps ? c->remoteCaps : c->disFif;
    int n = c->remoteFifLength;
    // The X bit is 1 once this side has received the remote's DIS and 0 while it sends its own,
    // and it goes into the FCF of every frame here. The receiving side therefore accepts both
    // FCF_DCS and FCF_DCS | 1.
    uint8_t x = c->xBit;
    if (bit(d, 50, n) && c->sendPassword[0] != ' ')
        w = PrepAndSendFskBuf(c, w, c->sendPassword, 20, 0, 50, c->dcsFif, uint8_t(FCF_SID | x));
    if (bit(d, 49, n) && c->subAddress[0] != ' ')
        w = PrepAndSendFskBuf(c, w, c->subAddress, 20, 0, 49, c->dcsFif, uint8_t(FCF_SUB | x));
    int nss = text_length(c->localNss, 113);
    if (text_length(c->remoteNsf, 113) && nss)
        w = PrepAndSendFskBuf(c, w, c->localNss, nss, 0, 0, nullptr, uint8_t(FCF_NSS | x));
    w = PrepAndSendFskBuf(c, w, reinterpret_cast<const uint8_t *>(c->LOCAL_ID), 20, 0, 0, nullptr, uint8_t(FCF_TSI | x));
    w = PrepAndSendFskBuf(c, w, c->dcsFif, c->dcsFifLength, 16, 0, nullptr, uint8_t(FCF_DCS | x));
    c->frameBufWords = int16_t(w - c->frameBuf);
    c->lastSentFcf = int16_t(FCF_DCS | x);
    return 1;
}

// Intersects the page, the local settings and the remote's FIF into dcsFif. It returns 0 on
// success, -1 when the page is too wide or the remote cannot receive, -2 when the page type is
// unsupported and -3 when an option of that type is. On a negative return dcsFif keeps its old
// octets, but dcsFifLength and several channel fields have already changed.
int faxSetMode(FaxChannel *c)
{
    // The capabilities are opened for writing because the V.33 bit may be cleared in them further
    // down.
    uint8_t *d = const_cast<uint8_t *>(c->remoteCaps ? c->remoteCaps : c->disFif);
    int n = c->remoteFifLength > 16 ? 16 : c->remoteFifLength;
    if (n < 3)
        n = 3;
    if (v34(c) && !c->ECM_ENABLE)
        c->ECM_ENABLE = 1;
    c->dcsFifLength = int16_t(n);
    uint32_t eff = c->start.effPageType;
    if (eff) {
        if (!c->ECM_ENABLE)
            c->ECM_ENABLE = 1;
        // Bit 78 lies in octet 9 and bit 68 in octet 8, so a shorter FIF cannot announce these
        // page types.
        if (((eff & 0x100) && n <= 9) || ((eff & 0x001) && n <= 8))
            return -2;
    }
    bool colour = (eff & 0x001) != 0;
    // The remote's resolutions.
    uint32_t mask = 0;
    if (n >= 14)
        mask |= (d[13] & 0x01 ? R600x600 : 0) | (d[13] & 0x02 ? R1200x1200 : 0) | (d[13] & 0x04 ? R300x600 : 0) |
                (d[13] & 0x08 ? R400x800 : 0) | (d[13] & 0x10 ? R600x1200 : 0);
    if (n >= 6)
        mask |= (d[5] & 0x01 ? R200x400 : 0) | (d[5] & 0x02 ? R300x300 : 0) | (d[5] & 0x04 ? R400x400 : 0);
    mask |= d[1] & 0x40 ? R200x200 : 0;
    uint8_t r = c->start.res;
    if (n >= 13 && bit(d, 98, n) && r == 10) {
        c->pageResolution = 10;
        c->scanTimeClass = 0;
    } else {
        // Resolution 0 is the base every remote can take. It remains when no preference matches,
        // and it sets no resolution bit in the DCS.
        c->pageResolution = 0;
        if (r < 10)
            for (const Pref &p : kPrefs[r])
                if (p.mask && (mask & p.mask)) {
                    c->pageResolution = p.res;
                    break;
                }
        uint8_t pr = c->pageResolution;
        if ((pr == 1 || pr == 3) && bit(d, 15, n))
            c->scanTimeClass = 1;
        else if ((pr == 2 || (pr >= 4 && pr <= 9)) && bit(d, 46, n))
            c->scanTimeClass = 2;
        else
            c->scanTimeClass = 0;
    }
    c->coding = 0;
    c->ecmMode = 0;
    uint8_t o[16] = {};
    uint8_t pr = c->pageResolution;
    // Needs a full 16-octet FIF as well as the remote's ECM bit 27, since bit 123 lies in the last
    // octet.
    if (n >= 16 && bit(d, 123, n) && bit(d, 27, n) && IAF_Allowed(c)) {
        o[15] |= 0x04;
        c->iafActive = 1;
    }
    // Indexed by resolution; kBy in faxSetCurrentParams is the reverse mapping and must change
    // together with it.
    static const uint8_t kRes13[10] = {0, 0, 0, 0, 0, 0x01, 0x02, 0x04, 0x08, 0x10};
    if (pr < 10) {
        o[13] |= kRes13[pr];
        if (colour && pr == 5)
            o[13] |= 0x20;
        if (colour && pr == 6)
            o[13] |= 0x40;
    }
    if (colour)
        o[12] |= (pr == 3 || pr == 4) ? 0x01 : pr == 10 ? 0x02 : 0;
    if (eff & 0x100) {
        o[9] |= 0x20;
        if (!bit(d, 78, n))
            return -2;
        if (eff & 0x200) {
            o[9] |= 0x40;
            if (!bit(d, 79, n))
                return -3;
        }
    }
    if (colour) {
        o[8] |= 0x08;
        if (!bit(d, 68, n))
            return -2;
        if (eff & 0x002) {
            o[8] |= 0x10;
            if (!bit(d, 69, n))
                return -3;
        }
    }
    o[5] |= pr == 2 ? 0x01 : pr == 3 ? 0x02 : pr == 4 ? 0x04 : 0;
    c->ecm64 = 0;
    // ECM needs both sides. An ECM_ENABLE of 1 selects the large frames and any other non-zero
    // value the 64-octet ones, so the places that force ECM on by writing 1 also choose large
    // frames.
    if (c->ECM_ENABLE && bit(d, 27, n)) {
        c->ecmMode = 1;
        o[3] |= 0x04;
        if (c->ECM_ENABLE != 1) {
            c->ecm64 = 1;
            o[3] |= 0x08;
        }
        if ((c->LINE_COMPRESSION == 4 || c->LINE_COMPRESSION == 5) && bit(d, 31, n)) {
            c->coding = 2;
            // For page type 0x100 the channel still works with coding 2, but bit 31 is left out of
            // the DCS.
            if (!(eff & 0x100))
                o[3] |= 0x40;
        }
    }
    uint32_t share = faxFac.ecmBufSize;
    // The buffer share is divided by the space one frame takes: 26600 octets give 100 large frames
    // or 359 small ones.
    c->frameCount = uint16_t(c->ecm64 ? share / 74 : share / 266);
    // Width.
    uint8_t remoteWidth = d[2] & 0x03;
    if (remoteWidth == 3)
        remoteWidth = 2;
    // A page wider than the remote accepts is refused only when WIDTH_RES_BEHAVIOR is 0; otherwise
    // the width is cut to the remote's. Page width 2 against a remote of 1 gives 1.
    if (c->start.width > remoteWidth && c->WIDTH_RES_BEHAVIOR == 0)
        return -1;
    uint8_t w = c->start.width < remoteWidth ? c->start.width : remoteWidth;
    c->width = w;
    o[2] |= w | (d[2] & 0x0C);
    // With ECM no minimum scan time applies, so slot 0 stays. Otherwise the slower side decides:
    // remote code 0 (slot 3) and local code 1 (slot 1) give slot 3, sent as 0x00.
    uint8_t slot = 0;
    if (!c->ecmMode) {
        uint8_t cls = c->scanTimeClass < 3 ? uint8_t(c->scanTimeClass) : 0;
        uint8_t remote = kScanSlot[cls][(d[2] >> 4) & 7];
        uint8_t local = kScanSlot[0][c->MIN_SCAN_TIME & 7];
        slot = remote > local ? remote : local;
    }
    c->scanTimeIndex = slot;
    o[2] |= kSlotBits[slot];
    // Speed.
    if (c->speedCeiling == 0) {
        // The ceiling is derived only while it is 0, so one set earlier in the call survives.
        // Settings 16 to 25 name a speed index directly: 19 gives 4, V.29 9600.
        if (c->MAX_BIT_RATE >= 16 && c->MAX_BIT_RATE <= 25)
            c->speedCeiling = int16_t(c->MAX_BIT_RATE - 15);
        else {
            int row = c->MODULATION_TYPE <= 5 ? c->MODULATION_TYPE : 0;
            c->speedCeiling = kOffer[row][c->MAX_BIT_RATE < 14 ? c->MAX_BIT_RATE : 14];
        }
        if (c->speedCeiling == 11)
            c->speedCeiling = 4; // V.29 alone: its highest rate
        if ((c->speedCeiling == 9 || c->speedCeiling == 10) && !isV33Supported(c))
            c->speedCeiling = int16_t(c->speedCeiling - 2); // V.33 counts as V.17 here
    }
    int v = (d[1] >> 2) & 0xF;
    if (c->transport == FAX_TRANSPORT_RTP && v == 7) {
        // V.33 is not used over RTP. Clearing the bit turns code 7 into 3, V.27 ter and V.29, and
        // changes the stored capabilities, so later readers see the reduced offer too.
        d[1] &= uint8_t(~0x10);
        v = 3;
    }
    if (!v34(c)) {
        int D = remote_highest(v);
        if (D == 10 && !isV33Supported(c))
            D = 4; // the remote's V.33 as V.29 9600
        int ceiling = c->speedCeiling > 10 || c->speedCeiling < 0 ? 8 : c->speedCeiling;
        // Rate and family are limited separately, then kCommon finds a speed that satisfies both.
        // A ceiling of V.17 14400 (6 units, family 4) and a remote of V.29 9600 (4 units, family
        // 2) give kCommon[4][1] = 4, V.29 9600.
        int u = faxSpeeds[ceiling].units < faxSpeeds[D].units ? faxSpeeds[ceiling].units : faxSpeeds[D].units;
        int f = faxSpeeds[D].family < faxSpeeds[ceiling].family ? faxSpeeds[D].family : faxSpeeds[ceiling].family;
        // The agreed speed also becomes the ceiling, so a later pass cannot climb above it.
        c->modulation = c->speedCeiling = kCommon[u][f - 1];
        // A remote with V.29 alone has no V.27 ter to fall back to; 3 is the lowest V.29 index.
        if (v == 1)
            c->minSpeed = 3;
        o[1] |= faxSpeeds[c->modulation].dcsBits;
    }
    // pagesSent is compared by its low eight bits to match the range of pagesQueued, so 256 pages
    // sent compare as 0.
    bool hasPage = c->morePages || c->pagesQueued != uint8_t(c->pagesSent & 0xFF);
    if (hasPage) {
        if (!bit(d, 10, n))
            return -1;
        o[1] |= 0x02;
    }
    if (pr == 1)
        o[1] |= 0x40;
    // Two-dimensional coding is only the second choice, taken when coding 2 was not agreed above.
    if ((c->LINE_COMPRESSION & 1) && c->coding != 2 && bit(d, 16, n)) {
        o[1] |= 0x80;
        c->coding = 1;
    }
    if (bit(d, 3, n) && c->transport == FAX_TRANSPORT_T38)
        o[0] |= 0x04;
    memset(c->dcsFif, 0, sizeof c->dcsFif);
    memcpy(c->dcsFif, o, sizeof o);
    // Passing n keeps the DCS from growing longer than the FIF the remote sent, apart from the
    // three mandatory octets.
    c->dcsFifLength = int16_t(close_fif(c->dcsFif, n));
    return 0;
}

// Follows the extension bits to the end of the FIF and caps the result at n. With n = 10 and the
// bit set in f[2] and f[3] but not in f[4], the result is 5. The caller must supply at least three
// octets.
int faxCheckDCSLength(const uint8_t *f, int n)
{
    if (!(f[2] & 0x80))
        return 3;
    int i = 4;
    while (i < n && (f[i - 1] & 0x80))
        i++;
    return i < n ? i : n;
}

// Loads the channel from the DCS saved in dcsFif. A return of 0 means the call has already been
// ended through faxPoint_C and the caller must not go on to training. A length outside 3 to 16
// returns 1 with coding, ECM and resolution at 0 and the modulation unchanged.
int faxSetCurrentParams(FaxChannel *c)
{
    const uint8_t *f = c->dcsFif;
    int n = c->dcsFifLength;
    c->coding = 0;
    c->ecmMode = 0;
    c->pageResolution = 0;
    if (n < 3 || n > 16)
        return 1;
    if (n == 16 && bit(f, 123, n) && bit(f, 27, n))
        c->iafActive = 1;
    if (n >= 14 && (f[13] & 0x7F)) {
        // Entry k belongs to mask 1 << k of octet 13. The last two are the colour forms of 600x600
        // and 1200x1200, which faxSetMode sets beside the plain bits.
        static const uint8_t kBy[7] = {5, 6, 7, 8, 9, 5, 6};
        c->pageResolution = kBy[FindFirstSetBitFromLeft(f[13] & 0x7F)];
    }
    if (n >= 13 && bit(f, 98, n))
        c->pageResolution = 10;
    // A page type is accepted only if this channel has the capability itself. If both bits are
    // present, 0x001 is tested later and wins.
    if (n >= 10 && (c->EFF_CAPS & 0x100) && bit(f, 78, n))
        c->start.effPageType = 0x100;
    if (n >= 9 && (c->EFF_CAPS & 0x001) && bit(f, 68, n))
        c->start.effPageType = 0x001;
    if (n >= 6) {
        if (bit(f, 41, n))
            c->pageResolution = 2;
        else if (bit(f, 42, n))
            c->pageResolution = 3;
        else if (bit(f, 43, n))
            c->pageResolution = 4;
    }
    if (n >= 4) {
        c->ecmMode = c->ECM_ENABLE && bit(f, 27, n);
        c->ecm64 = c->ecmMode && bit(f, 28, n);
        if (bit(f, 31, n)) {
            // Coding 2 requires ECM and the matching local setting. A sender that selects it
            // without them would deliver data this channel cannot decode, so the call ends here.
            if ((c->LINE_COMPRESSION == 4 || c->LINE_COMPRESSION == 5) && c->ecmMode) {
                c->coding = 2;
            } else {
                c->terminationCode = HNG_RCVB_INCOMPAT_REM;
                faxPoint_C(c);
                return 0;
            }
        }
    }
    c->width = f[2] & 0x03;
    if (!v34(c)) {
        // Reverses the DCS bits of faxSpeeds: 0x20 >> 2 = 8 gives index 8, V.17 14400. Codes
        // without a speed give 0, whose error threshold of 0 makes every training check fail.
        static const int8_t kDcsSpeed[16] = {1, 4, 2, 3, 10, 0, 9, 0, 8, 6, 7, 5, 0, 0, 0, 0};
        int m = kDcsSpeed[(f[1] >> 2) & 0xF];
        // Without V.33 on this medium the V.17 speed of the same rate is used: 9 becomes 7 and 10
        // becomes 8.
        if ((m == 9 || m == 10) && !isV33Supported(c))
            m -= 2;
        c->modulation = int16_t(m);
    }
    if ((c->LINE_COMPRESSION == 1 || c->LINE_COMPRESSION == 5) && bit(f, 16, n) && c->coding != 2)
        c->coding = 1;
    if (bit(f, 15, n))
        c->pageResolution = 1;
    return 1;
}

// Training passes when the longest run of zeros covers at least three quarters of what was counted
// and the error value is below the limit for the speed. Of 1000 counted, 750 are enough and 749
// are not; at V.17 14400 an error value of 511 passes and 512 fails. V.34 has no TCF and passes at
// once.
int faxCheckTCF_Results(FaxChannel *c)
{
    if (v34(c))
        return 1;
    uint32_t count = uint32_t(c->tcfCount);
    uint32_t zeros = uint32_t(c->tcfMaxZeroCount);
    uint32_t t = count * 3 / 4;
    // An empty count needs its own test: the required share would be 0, and a run of 0 would
    // satisfy it.
    if (count == 0 || zeros < t) {
        faxSendDebugChan(c->channel, "BAD tcfMaxZeroCount = %u tcfCount*0.75 = %u\n", zeros, t);
        return 0;
    }
    int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
    uint32_t threshold = faxSpeeds[m].tcfThreshold;
    if (c->tcfEqmValue >= threshold) {
        faxSendDebugChan(c->channel, "BAD tcfEqmValue = %u threshold = %u\n", unsigned(c->tcfEqmValue), threshold);
        return 0;
    }
    faxSendDebugChan(c->channel, "GOOD tcfMaxZeroCount = %u tcfCount*0.75 = %u tcfEqmValue = %u threshold = %u\n", zeros,
                     t, unsigned(c->tcfEqmValue), threshold);
    return 1;
}

int faxSendTCF_Training(FaxChannel *c)
{
    int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
    faxTransmitVxxTransparent(c, uint16_t(c->modulation), c->txGain, 1, 0, 0);
    uint8_t *zeros = reinterpret_cast<uint8_t *>(&faxFac.faxChannelData[0]); // 450 zero octets
    GniDataBuffer &x = faxFac.common.xfer;
    // One block of 3600 bits per rate unit keeps the training at 1.5 seconds for any speed: V.17
    // 14400 sends 6 blocks, 21600 bits. The last block carries the end-of-stream mark, so the
    // count and that test must use the same row.
    for (int i = 0; i < faxSpeeds[m].units; i++) {
        x.data = zeros;
        x.bits = 3600;
        x.owner = 207;
        x.queue = faxFac.faxMsgQID;
        x.endOfStream = i + 1 == faxSpeeds[m].units;
        if (c->media.iface)
            GNI_SendData(&c->media, 0, &x);
    }
    faxStopTransmit(c);
    faxSetTimer(FAX_TSTEP, 5000, c);
    c->nextStep = faxTB_ResponseToTCF;
    faxChangeState(35, c);
    return 1;
}

int faxGetTCF_Training(FaxChannel *c)
{
    // Until training succeeds again, faxRB_RR_yes answers a frame other than DIS, DTC or DCS by
    // ending the call instead of treating it as a post-message command.
    c->trainingDone = 0;
    faxSetTimer(FAX_TSTEP, 10000, c);
    c->nextStep = faxSendResponseToTCF;
    // TCF follows the long training; nothing of its zeros may be stripped.
    faxReceiveVxxTransparent(c, uint16_t(c->modulation), c->rxThreshold, 1, 3);
    c->tcfCount = 0;
    c->tcfMaxZeroCount = 0;
    c->tcfZeroRun = 0;
    // This start value lies above every threshold in faxSpeeds, so training without a measured
    // error value fails.
    c->tcfEqmValue = 0xFFFF;
    faxChangeState(51, c);
    return 1;
}

// Answers with CFR or FTT and sets where the call goes next: faxPoint_Fi starts page reception
// after CFR, while faxPoint_Fc waits for a new command, normally another DCS, after FTT.
int faxSendResponseToTCF(FaxChannel *c)
{
    faxLog(0xE033, c);
    if (c->abortRequested) {
        c->terminationCode = HNG_ABORT;
        return faxPoint_C(c);
    }
    faxEventToHost(c, 0, 4);
    int m = c->modulation >= 0 && c->modulation <= 10 ? c->modulation : 0;
    // A speed above the local maximum is refused even if its training was good, which makes the
    // sender step down. MAX_BIT_RATE 17 allows 2 units, so V.17 7200 with 3 units gets FTT; 255
    // turns the check off.
    if (!v34(c) && c->MAX_BIT_RATE != 255 && faxSpeeds[m].units > units_of_max_rate(c->MAX_BIT_RATE)) {
        c->nextStep = faxPoint_Fc;
        return faxSendHDLC_Cmd(FCF_FTT, c);
    }
    if (faxCheckTCF_Results(c)) {
        c->trainingDone = 1;
        c->nextStep = faxPoint_Fi;
        return faxSendHDLC_Cmd(FCF_CFR, c);
    }
    c->nextStep = faxPoint_Fc;
    return faxSendHDLC_Cmd(FCF_FTT, c);
}

// The V.34 way in, called by faxRB_DCS_Cont directly or after the IAF wait. Both the rate check
// and the TCF check let V.34 through, so the answer is CFR unless the call is being aborted.
int faxTrainingComplete(FaxChannel *c)
{
    c->trainingDone = 1;
    return faxSendResponseToTCF(c);
}

} // extern "C"
