// Operation arguments of decoded ROSE components: the explicit-call-transfer
// arguments (ETSI EN 300 369-1), the two-B-channel transfer arguments and
// the advice-of-charge arguments of ETSI EN 300 182-1 (AOC-S, AOC-D, AOC-E),
// laid out in the component's data area for the call-control users.
//
// Advice-of-charge layout in `data`: octet 0 charge not available (the
// NULL alternative 05 00); octets 4-7 the operation; then per operation:
//   31 AOC-S currency: 8 entry count, 10 + 28 n entry n (room for 18):
//      +0 charged item, +2 u16 kind (1 duration, 2 flat rate, 3 volume rate,
//      4 free of charge, 5 not available, 6 special charging code), +4 ten
//      octets currency text (or 1 for kinds 4, 5, the code for kind 6),
//      +14 i16 amount, +16 multiplier, +17 volume unit, +18 charging type,
//      +20 i16 time unit, +22 scale, +24 i16 granularity, +26 its scale;
//   32 AOC-S special arrangement: 8-11 u32 the code;
//   33, 35 currency: 8 text (10), 18 i16 amount, 20 free of charge,
//      21 multiplier, 22 type of charging information (33), 23 billing id;
//   34, 36 charging units: 8 free of charge, 9 entry count, 10 + 4 n entry
//      n (u16 units, 65535 not available, then the type of unit; room for
//      32), 138 the [2] element, 139 the [3] element.
#include <cstring>

#include "ecc_suppserv.h"

namespace suppserv {

namespace {

constexpr size_t kAocsEntries = 18;
constexpr size_t kAocsEntrySize = 28;
constexpr size_t kUnitsEntries = 32;
constexpr size_t kCurrencyText = 10;

void PutU16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void PutU32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// An INTEGER or ENUMERATED element's value; false when malformed (empty,
// or more octets than the 32-bit value holds).
bool IntOf(const Tlv &t, int32_t *v) { return DecodeIntegerContents(t.content, t.length, v); }

Cursor Inside(const Tlv &t) { return Cursor{t.content, t.content + t.length}; }

// Copies an IA5String currency text of at most ten characters, with a
// terminating zero when shorter.
int CopyCurrency(const Tlv &t, uint8_t *out) {
    if (t.length > kCurrencyText)
        return kMalformed;
    std::memcpy(out, t.content, t.length);
    if (t.length < kCurrencyText)
        out[t.length] = 0;
    return kOk;
}

// AmountParse and TimeParse: [1] into the i16, [2] into the u8.
int PairParse(const Tlv &outer, uint8_t *i16_out, uint8_t *u8_out) {
    Cursor c = Inside(outer);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        if (t.tag == 0x81) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            PutU16(i16_out, static_cast<uint16_t>(v));
        } else if (t.tag == 0x82) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            *u8_out = static_cast<uint8_t>(v);
        } else {
            return kMalformed;
        }
        c.p += t.total;
    }
    return kOk;
}

// RecordedCurrencyParse: [1] currency text into 8, [2] amount into 18/21.
int RecordedCurrencyParse(const Tlv &outer, uint8_t *d) {
    Cursor c = Inside(outer);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        int rc;
        if (t.tag == 0x81)
            rc = CopyCurrency(t, d + 8);
        else if (t.tag == 0xA2)
            rc = PairParse(t, d + 18, d + 21);
        else
            rc = kMalformed;
        if (rc != kOk)
            return rc;
        c.p += t.total;
    }
    return kOk;
}

// One duration, flat-rate or volume-rate currency of an AOC-S entry.
int AocsRate(const Tlv &outer, uint8_t *entry) {
    Cursor c = Inside(outer);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        int rc = kOk;
        switch (t.tag) {
        case 0x81:
            rc = CopyCurrency(t, entry + 4);
            break;
        case 0xA2:
            rc = PairParse(t, entry + 14, entry + 16);
            break;
        case 0x83: {
            // charging type (duration) or volume unit (volume rate)
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            entry[outer.tag == 0xA3 ? 17 : 18] = static_cast<uint8_t>(v);
            break;
        }
        case 0xA4:
            rc = PairParse(t, entry + 20, entry + 22);
            break;
        case 0xA5:
            rc = PairParse(t, entry + 24, entry + 26);
            break;
        default:
            break;
        }
        if (rc != kOk)
            return rc;
        c.p += t.total;
    }
    return kOk;
}

// AOC-S currency: a SEQUENCE OF SEQUENCE {charged item, one rate}.
int AocsCurrency(const Tlv &a, SuppServComponent *e) {
    uint8_t *d = e->data;
    Tlv first;
    if (a.tag != 0x30 || !PeekTlv(Inside(a), &first) || first.tag != 0x30)
        return kMalformed;
    e->data_len = static_cast<uint8_t>(a.length);
    d[8] = 0;
    Cursor c = Inside(a);
    uint8_t *entry = nullptr;
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        if (t.tag == 0x30) {
            if (d[8] >= kAocsEntries)
                return kMalformed;
            entry = d + 10 + kAocsEntrySize * d[8];
            d[8]++;
            entry[4] = 0;
            c.p = t.content;  // step into the entry
            continue;
        }
        c.p += t.total;
        if (entry == nullptr)
            continue;
        switch (t.tag) {
        case 0x0A: {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            entry[0] = static_cast<uint8_t>(v);
            break;
        }
        case 0x02: {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            PutU16(entry + 2, 6);
            entry[4] = static_cast<uint8_t>(v);
            break;
        }
        case 0x84:
        case 0x85:
            if (t.length != 0)
                return kMalformed;
            PutU16(entry + 2, t.tag == 0x84 ? 4 : 5);
            entry[4] = 1;
            break;
        case 0xA1:
        case 0xA2:
        case 0xA3: {
            PutU16(entry + 2, static_cast<uint16_t>(t.tag & 0x0F));
            const int rc = AocsRate(t, entry);
            if (rc != kOk)
                return rc;
            break;
        }
        default:
            break;
        }
    }
    return kOk;
}

int AocsSpecial(const Tlv &a, SuppServComponent *e) {
    e->data_len = static_cast<uint8_t>(a.length);
    Cursor c = Inside(a);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t) || t.tag != 0x02)
            return kMalformed;
        int32_t v = 0;
        if (!IntOf(t, &v))
            return kMalformed;
        PutU32(e->data + 8, static_cast<uint32_t>(v));
        c.p += t.total;
    }
    return kOk;
}

// AOC-D (33) and AOC-E (35) currency.
int AocCurrency(const Tlv &a, SuppServComponent *e, bool final_charge) {
    uint8_t *d = e->data;
    if (a.tag == 0x81) {
        if (a.length != 0)
            return kMalformed;
        d[20] = 1;
        e->data_len = 0;
        return kOk;
    }
    e->data_len = static_cast<uint8_t>(a.length);
    d[8] = 0;
    Cursor c = Inside(a);
    Tlv t;
    if (final_charge && PeekTlv(c, &t) && t.tag == 0x30)
        c = Inside(t);  // AOC-E: the specific currency one SEQUENCE further in
    while (c.left() > 0) {
        if (!PeekTlv(c, &t))
            return kMalformed;
        int rc = kOk;
        if (t.tag == 0xA1) {
            rc = RecordedCurrencyParse(t, d);
        } else if (t.tag == 0x82) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            d[final_charge ? 23 : 22] = static_cast<uint8_t>(v);
        } else if (t.tag == 0x83 && !final_charge) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            d[23] = static_cast<uint8_t>(v);
        } else {
            rc = kMalformed;
        }
        if (rc != kOk)
            return rc;
        c.p += t.total;
    }
    return kOk;
}

// One RecordedUnits: SEQUENCE {NULL (not available) or INTEGER units,
// INTEGER type of unit OPTIONAL}.
int RecordedUnits(const Tlv &entry_tlv, uint8_t *entry) {
    Cursor c = Inside(entry_tlv);
    bool first = true;
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        if (first && t.tag == 0x05) {
            PutU16(entry, 65535);
        } else if (first && t.tag == 0x02) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            PutU16(entry, static_cast<uint16_t>(v));
        } else if (!first && t.tag == 0x02) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            entry[2] = static_cast<uint8_t>(v);
        } else {
            return kMalformed;
        }
        first = false;
        c.p += t.total;
    }
    return kOk;
}

// AOC-D (34) and AOC-E (36) charging units.
int AocUnits(const Tlv &a, SuppServComponent *e) {
    uint8_t *d = e->data;
    if (a.tag == 0x81) {
        if (a.length != 0)
            return kMalformed;
        d[8] = 1;
        e->data_len = 0;
        return kOk;
    }
    e->data_len = static_cast<uint8_t>(a.length);
    Cursor c = Inside(a);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        switch (t.tag) {
        case 0xA1: {
            d[9] = 0;
            Cursor list = Inside(t);
            while (list.left() > 0) {
                Tlv u;
                if (!PeekTlv(list, &u))
                    return kMalformed;
                if (u.tag != 0x30)
                    return kNoProfile;
                if (static_cast<uint8_t>(d[9]) >= kUnitsEntries)
                    return kMalformed;
                const int rc = RecordedUnits(u, d + 10 + 4 * d[9]);
                if (rc != kOk)
                    return rc;
                d[9]++;
                list.p += u.total;
            }
            break;
        }
        case 0x82: {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            d[138] = static_cast<uint8_t>(v);
            break;
        }
        case 0x83: {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            d[139] = static_cast<uint8_t>(v);
            break;
        }
        case 0x30:
            c.p = t.content;  // step into the SEQUENCE
            continue;
        default:
            return kMalformed;
        }
        c.p += t.total;
    }
    return kOk;
}

int DecodeAoc(const Tlv &a, SuppServComponent *e) {
    PutU32(e->data + 4, e->operation);
    if (a.tag == 0x05) {
        if (a.length != 0)
            return kMalformed;
        e->data[0] = 1;
        e->data_len = 0;
        return kOk;
    }
    switch (e->operation) {
    case 31:
        return AocsCurrency(a, e);
    case 32:
        return AocsSpecial(a, e);
    case 33:
        return AocCurrency(a, e, false);
    case 35:
        return AocCurrency(a, e, true);
    default:
        return AocUnits(a, e);
    }
}

// An OCTET STRING of at most 31 octets into data.
int ShortOctets(const Tlv &t, SuppServComponent *e) {
    if (t.tag != 0x04 || t.length > 31)
        return kMalformed;
    std::memcpy(e->data, t.content, t.length);
    e->data_len = static_cast<uint8_t>(t.length);
    return kOk;
}

// ECT inform: SEQUENCE {ENUMERATED call status, redirection number
// (PresentedNumberScreened: [0] or [3] an address, [1] or [2] NULL)}.
int EctInform(const Tlv &a, SuppServComponent *e) {
    if (a.tag != 0x30)
        return kMalformed;
    Cursor c = Inside(a);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        switch (t.tag) {
        case 0x0A: {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            e->value1 = v;
            break;
        }
        case 0xA0:
        case 0xA3:
            e->value2 = t.tag & 0x17;
            std::memcpy(e->data, t.content, t.length);
            e->data_len = static_cast<uint8_t>(t.length);
            e->arg_form = 4;
            break;
        case 0x81:
        case 0x82:
            if (t.length != 0)
                return kMalformed;
            e->value2 = t.tag & 0x0F;
            break;
        default:
            return kMalformed;
        }
        c.p += t.total;
    }
    return kOk;
}

// Two-B-channel transfer execute: SEQUENCE {INTEGER, OCTET STRING}.
int TbctExecute(const Tlv &a, SuppServComponent *e) {
    e->value2 = -1;
    if (a.tag != 0x30)
        return kMalformed;
    Cursor c = Inside(a);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        if (t.tag == 0x02) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            e->value1 = v;
        } else {
            const int rc = ShortOctets(t, e);
            if (rc != kOk)
                return rc;
        }
        c.p += t.total;
    }
    return kOk;
}

// Transfers: SEQUENCE {[0] active, [1] available}.
int Transfers(const Tlv &a, SuppServComponent *e) {
    e->value2 = -1;
    if (a.tag != 0x30)
        return kMalformed;
    Cursor c = Inside(a);
    while (c.left() > 0) {
        Tlv t;
        if (!PeekTlv(c, &t))
            return kMalformed;
        if (t.tag == 0x80) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            e->value1 = v;
        } else if (t.tag == 0x81) {
            int32_t v = 0;
            if (!IntOf(t, &v))
                return kMalformed;
            e->value2 = v;
        } else {
            return kMalformed;
        }
        c.p += t.total;
    }
    return kOk;
}

}  // namespace

int DecodeContextConstruct(Cursor *c, SuppServComponent *e, ArgContext ctx) {
    Tlv a;
    if (!PeekTlv(*c, &a))
        return kMalformed;
    int rc = kOk;
    switch (e->operation) {
    case 20:
    case kOpEctExecuteLink:
    case kOpEctLinkIdRequest:
        if (a.tag != 0x02)
            return kMalformed;
        {
            int32_t v = 0;
            if (!IntOf(a, &v))
                return kMalformed;
            e->value1 = v;
        }
        break;
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
        rc = DecodeAoc(a, e);
        break;
    case kOpEctSubaddressTransfer:
        if (a.tag == 0x04) {
            std::memcpy(e->data, a.content, a.length);
            e->data_len = static_cast<uint8_t>(a.length);
            e->arg_form = 4;
        }
        break;
    case kOpEctInform:
        rc = EctInform(a, e);
        break;
    case kOpEctLoopTest:
        if ((ctx == ArgContext::kInvoke && a.tag != 0x02) || (ctx == ArgContext::kReturnResult && a.tag != 0x0A))
            return kMalformed;
        {
            int32_t v = 0;
            if (!IntOf(a, &v))
                return kMalformed;
            e->value1 = v;
        }
        break;
    case kOpTbctExecute:
        rc = TbctExecute(a, e);
        break;
    case kOpTransfers:
    case kOpTbct8197:
        rc = Transfers(a, e);
        break;
    case kOpTbct8198:
        if (a.tag != 0x80)
            return kMalformed;
        {
            int32_t v = 0;
            if (!IntOf(a, &v))
                return kMalformed;
            e->value1 = v;
        }
        break;
    case kOpDChannelId:
        rc = ShortOctets(a, e);
        break;
    default:
        // 30 (charging request) and the operations without an argument
        // of their own: not read.
        return kNotHandled;
    }
    if (rc == kOk)
        c->p += a.total;
    return rc;
}

}  // namespace suppserv
