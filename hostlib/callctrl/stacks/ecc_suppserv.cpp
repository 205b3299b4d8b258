// Supplementary services of the Q.931 family: coding of the layer-4
// messages (hold, retrieve and their answers, FACILITY with ROSE
// components, the NTT feature-activation INFORMATION) and decoding of the
// information elements of layer-3 messages.
//
// Components follow ITU-T Q.932 clause 8 and X.880 (ROSE): a Facility
// element (0x1C) whose first octet is the remote-operations protocol
// profile 0x91, then the component: invoke [1], return result [2], return
// error [3] or reject [4], each starting with the invoke id INTEGER. The
// coder writes X.690 INTEGERs (two's complement in the fewest octets, a
// leading 00 when the top bit would read as a sign) and definite lengths in
// the long form from 128 on (X.690 8.1.3.5). A Q.931 element length is one
// octet (Q.931 4.5.1), so a component whose element would pass 255 octets
// is not coded.
#include "ecc_suppserv.h"

#include <atomic>
#include <cstring>

#include "ecc_vsmi.h"

using namespace suppserv;

// ---- exported tables ----------------------------------------------------------------

namespace {
constexpr uint8_t kIeCause = 0x08;
constexpr uint8_t kIeChannelId = 0x18;
constexpr uint8_t kIeFacility = 0x1C;
constexpr uint8_t kIeProgress = 0x1E;
constexpr uint8_t kIeNotification = 0x27;
constexpr uint8_t kIeSignal = 0x34;
constexpr uint8_t kIeFeatureActivation = 0x38;
constexpr uint8_t kIeFeatureIndication = 0x39;
constexpr uint8_t kProfileRose = 0x91;

constexpr uint8_t kTagInvoke = 0xA1;
constexpr uint8_t kTagReturnResult = 0xA2;
constexpr uint8_t kTagReturnError = 0xA3;
constexpr uint8_t kTagReject = 0xA4;

// Q.931 message types of the coder's message kinds.
enum : int {
    kHold = 36,
    kHoldAck = 40,
    kHoldReject = 48,
    kRetrieve = 49,
    kRetrieveAck = 51,
    kRetrieveReject = 55,
    kFacility = 98,
    kInformation = 123,
};

// Component types as the users give them to the coder.
enum : uint32_t { kCodeInvoke = 161, kCodeReturnResult = 162, kCodeReturnError = 65536, kCodeReject = 65537 };

// The layer-4 UNIVERSAL: message type at 8, element count at 28, elements from 32.
constexpr size_t kUniType = 8;
constexpr size_t kUniCount = 28;
constexpr size_t kUniFirst = 32;
// The call request's extra elements: count at 354, first at 392.
constexpr size_t kCallIeCount = 354;
constexpr size_t kCallIeFirst = 392;
// INFO_REQUEST: count at 9, the feature-activation element at 96.
constexpr size_t kInfoCount = 9;
constexpr size_t kInfoElement = 96;
}  // namespace

const uint8_t FIp2mp_p2plookup[64] = {
    /* 0 */ 0, 1, 0, 0, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0,
    /* 16 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 32 */ 32, 33, 34, 35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 48 */ 0, 48, 0, 50, 0, 52, 0, 54, 0, 0, 56, 57, 0, 0, 0, 0,
};

const uint8_t FIp2p_p2mplookup[64] = {
    /* 0 */ 0, 1, 0, 0, 0, 0, 6, 7, 8, 9, 10, 8, 0, 0, 0, 0,
    /* 16 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 32 */ 32, 33, 34, 35, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 48 */ 49, 0, 51, 0, 53, 0, 55, 0, 58, 59, 0, 0, 0, 0, 0, 0,
};

namespace {

// Numbers above the tables' 64 entries translate to 0, as unlisted ones.
int64_t Lookup(const uint8_t (&table)[64], int64_t n) { return (n >= 0 && n < 64) ? table[n] : 0; }

// ---- the process-wide counters ------------------------------------------------------

// The last invoke id handed out (ids run 1..65535, the first being 89) and
// the last link id (1..127). Shared by every port of the process, so taken
// with compare-and-swap.
std::atomic<uint32_t> g_ident{88};
std::atomic<uint32_t> g_linkid{0};

uint32_t NextCounter(std::atomic<uint32_t> &counter, uint32_t modulus) {
    uint32_t old = counter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = (old + 1) % modulus;
        if (next == 0)
            next = 1;
    } while (!counter.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}

// ---- BER writing --------------------------------------------------------------------

// A small bounded buffer; a write past its room marks it failed.
struct Writer {
    uint8_t buf[ECC_VSMI_MSG_SIZE];
    size_t n = 0;
    bool failed = false;

    void Put(uint8_t b) {
        if (n >= sizeof buf) {
            failed = true;
            return;
        }
        buf[n++] = b;
    }
    void Put(const uint8_t *p, size_t len) {
        if (len > sizeof buf - n) {
            failed = true;
            return;
        }
        std::memcpy(buf + n, p, len);
        n += len;
    }
    void PutLength(size_t len) {
        if (len < 128) {
            Put(static_cast<uint8_t>(len));
        } else if (len < 256) {
            Put(0x81);
            Put(static_cast<uint8_t>(len));
        } else {
            Put(0x82);
            Put(static_cast<uint8_t>(len >> 8));
            Put(static_cast<uint8_t>(len));
        }
    }
    void PutTlv(uint8_t tag, const uint8_t *content, size_t len) {
        Put(tag);
        PutLength(len);
        Put(content, len);
    }
    void PutTlv(uint8_t tag, const Writer &inner) {
        failed = failed || inner.failed;
        PutTlv(tag, inner.buf, inner.n);
    }
    // An X.690 INTEGER (or ENUMERATED) of the value.
    void PutInteger(uint8_t tag, int64_t value);
};

// EncodeInteger: two's complement, most significant first, in the fewest
// octets that keep the sign (X.690 8.3.2). Returns the octet count.
size_t EncodeInteger(uint8_t *out, int64_t value) {
    uint8_t be[8];
    const uint64_t u = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        be[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
    size_t start = 0;
    while (start < 7 && ((be[start] == 0x00 && (be[start + 1] & 0x80) == 0) ||
                         (be[start] == 0xFF && (be[start + 1] & 0x80) != 0)))
        ++start;
    std::memcpy(out, be + start, 8 - start);
    return 8 - start;
}

void Writer::PutInteger(uint8_t tag, int64_t value) {
    uint8_t v[8];
    const size_t len = EncodeInteger(v, value);
    PutTlv(tag, v, len);
}

// EncodeNumberCont: 7-bit groups, most significant first, bit 8 on the last.
size_t EncodeNumberCont(uint8_t *out, uint32_t value) {
    uint8_t groups[5];
    size_t n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0 && n < sizeof groups);
    for (size_t i = 0; i < n; ++i)
        out[i] = groups[n - 1 - i];
    out[n - 1] |= 0x80;
    return n;
}

// Object identifiers of the operations the coder writes (X.690 8.19 contents).
constexpr uint8_t kOidEct[] = {0x04, 0x00, 0x82, 0x71, 0x01};  // {0 4 0 369 1 x}
constexpr uint8_t kOidTbct[] = {0x2A, 0x86, 0x48, 0xCE, 0x15, 0x00};  // {1 2 840 10005 0 x}

void PutEctOid(Writer &w, uint8_t last) {
    uint8_t oid[sizeof kOidEct + 1];
    std::memcpy(oid, kOidEct, sizeof kOidEct);
    oid[sizeof kOidEct] = last;
    w.PutTlv(0x06, oid, sizeof oid);
}

void PutTbctOid(Writer &w, uint8_t last) {
    uint8_t oid[sizeof kOidTbct + 1];
    std::memcpy(oid, kOidTbct, sizeof kOidTbct);
    oid[sizeof kOidTbct] = last;
    w.PutTlv(0x06, oid, sizeof oid);
}

// The invoke's octets after its invoke id; false for an operation not coded.
bool PutInvokeRest(Writer &w, const SuppServComponent &e) {
    switch (e.operation) {
    case 6:
        w.PutInteger(0x02, 6);
        return true;
    case 20:
    case 30:
        w.PutInteger(0x02, e.operation);
        if (e.arg_form == 10)
            w.PutInteger(0x0A, e.value1);
        return true;
    case 21:
    case 22:
        w.PutInteger(0x02, e.operation);
        if (e.arg_form == 2)
            w.PutInteger(0x02, e.value1);
        return true;
    case kOpEctExecuteLink:
        PutEctOid(w, 0x01);
        w.PutInteger(0x02, e.value1);
        return true;
    case kOpEctRequestSubaddress:
        PutEctOid(w, 0x02);
        return true;
    case kOpEctSubaddressTransfer:
        // The subaddress is sent even when empty (04 00).
        PutEctOid(w, 0x03);
        w.PutTlv(0x04, e.data, e.data_len);
        return true;
    case kOpEctLinkIdRequest:
        PutEctOid(w, 0x04);
        return true;
    case kOpTbctExecute: {
        PutTbctOid(w, 0x08);
        Writer seq;
        seq.PutInteger(0x02, e.value1);
        if (e.data_len != 0)
            seq.PutTlv(0x04, e.data, e.data_len);
        w.PutTlv(0x30, seq);
        return true;
    }
    case kOpDChannelId:
        PutTbctOid(w, 0x09);
        return true;
    default:
        return false;
    }
}

// The return result's octets after its invoke id; false when not coded.
bool PutReturnResultRest(Writer &w, const SuppServComponent &e) {
    Writer seq;
    switch (e.operation) {
    case kOpEctLinkIdRequest:
        PutEctOid(seq, 0x04);
        seq.PutInteger(0x02, NextCounter(g_linkid, 128));
        break;
    case kOpEctLoopTest:
        PutEctOid(seq, 0x06);
        seq.PutInteger(0x0A, e.value1);
        break;
    case kOpDChannelId:
        PutTbctOid(seq, 0x09);
        seq.PutTlv(0x04, e.data, e.data_len);
        break;
    default:
        return false;
    }
    w.PutTlv(0x30, seq);
    return true;
}

// Appends a Facility element carrying one component to the UNIVERSAL (or,
// for the charging request, places it as the call request's extra element).
int PlaceFacility(uint8_t *m, const Writer &component, bool in_call_request, size_t *pos) {
    if (component.failed || component.n + 1 > 255)
        return kInvokeNotCoded;
    const size_t element = 2 + 1 + component.n;
    if (in_call_request) {
        if (kCallIeFirst + element > ECC_VSMI_MSG_SIZE)
            return kInvokeNotCoded;
        std::memset(m + 1, 0, ECC_VSMI_MSG_SIZE - 1);
        m[1] = L4L3mCALL_REQUEST;
        m[kCallIeCount] = 1;
        uint8_t *p = m + kCallIeFirst;
        p[0] = kIeFacility;
        p[1] = static_cast<uint8_t>(component.n + 1);
        p[2] = kProfileRose;
        std::memcpy(p + 3, component.buf, component.n);
        return kOk;
    }
    if (*pos + element > ECC_VSMI_MSG_SIZE || m[kUniCount] == 255)
        return kInvokeNotCoded;
    uint8_t *p = m + *pos;
    p[0] = kIeFacility;
    p[1] = static_cast<uint8_t>(component.n + 1);
    p[2] = kProfileRose;
    std::memcpy(p + 3, component.buf, component.n);
    *pos += element;
    m[kUniCount]++;
    return kOk;
}

// Builds "tag, length, 02 n invoke-id, rest" of one component.
void WrapComponent(Writer &out, uint8_t tag, int64_t invoke_id, const Writer &rest) {
    Writer body;
    body.PutInteger(0x02, invoke_id);
    body.Put(rest.buf, rest.n);
    body.failed = body.failed || rest.failed;
    out.PutTlv(tag, body);
}

// InvokeFacility: takes the next invoke id and writes it back on success.
int InvokeFacility(uint8_t *m, SuppServComponent &e, size_t *pos) {
    Writer rest;
    if (!PutInvokeRest(rest, e))
        return kInvokeNotCoded;
    const uint32_t id = NextCounter(g_ident, 65536);
    Writer component;
    WrapComponent(component, kTagInvoke, id, rest);
    const int rc = PlaceFacility(m, component, e.operation == 30, pos);
    if (rc == kOk)
        e.invoke_id = id;
    return rc;
}

int ReturnResultFacility(uint8_t *m, const SuppServComponent &e, size_t *pos) {
    Writer rest;
    if (!PutReturnResultRest(rest, e))
        return kNotCoded;
    Writer component;
    WrapComponent(component, kTagReturnResult, e.invoke_id, rest);
    return PlaceFacility(m, component, false, pos);
}

int ReturnErrorFacility(uint8_t *m, const SuppServComponent &e, size_t *pos) {
    Writer rest;
    rest.PutInteger(0x02, e.value1);
    Writer component;
    WrapComponent(component, kTagReturnError, e.invoke_id, rest);
    return PlaceFacility(m, component, false, pos);
}

int RejectFacility(uint8_t *m, const SuppServComponent &e, size_t *pos) {
    Writer rest;
    rest.PutInteger(static_cast<uint8_t>(e.operation), e.value1);
    Writer component;
    WrapComponent(component, kTagReject, e.invoke_id, rest);
    return PlaceFacility(m, component, false, pos);
}

// Element 0 of a HOLD, RETRIEVE or acknowledgement given as a ready element.
int PutPlainElement(uint8_t *m, const SuppServComponent &e) {
    m[kUniCount] = 1;
    m[kUniFirst] = e.ie_id;
    m[kUniFirst + 1] = e.data_len;
    std::memcpy(m + kUniFirst + 2, e.data, e.data_len);
    return kOk;
}

int CodeQ931elements(int kind, SuppServMessage *request, uint8_t *m, int variant) {
    const bool any = request != nullptr && request->element_count != 0;
    size_t pos = kUniFirst;
    switch (kind) {
    case kHold:
    case kRetrieve:
        m[1] = L4L3mUNIVERSAL;
        m[kUniType] = static_cast<uint8_t>(kind);
        if (!any)
            return kOk;
        if (request->elements[0].ie_id != 0)
            return PutPlainElement(m, request->elements[0]);
        return InvokeFacility(m, request->elements[0], &pos);
    case kHoldAck:
    case kRetrieveAck:
        m[1] = L4L3mUNIVERSAL;
        m[kUniType] = static_cast<uint8_t>(kind);
        if (any && request->elements[0].ie_id != 0)
            return PutPlainElement(m, request->elements[0]);
        return kOk;
    case kHoldReject:
    case kRetrieveReject: {
        if (request == nullptr)
            return kNotHandled;
        m[1] = L4L3mUNIVERSAL;
        m[kUniType] = static_cast<uint8_t>(kind);
        m[kUniCount] = 1;
        const uint8_t cause[] = {kIeCause, 3, 0x80, static_cast<uint8_t>(request->elements[0].value1 | 0x80), 0x00};
        std::memcpy(m + kUniFirst, cause, sizeof cause);
        return kOk;
    }
    case kFacility: {
        if (request == nullptr)
            return kNotHandled;
        m[1] = L4L3mUNIVERSAL;
        m[kUniType] = kFacility;
        int result = kOk;
        const uint32_t count =
            request->element_count < SUPPSERV_MAX_ELEMENTS ? request->element_count : SUPPSERV_MAX_ELEMENTS;
        for (uint32_t i = 0; i < count; ++i) {
            SuppServComponent &e = request->elements[i];
            int rc;
            switch (e.component_type) {
            case kCodeInvoke:
                rc = InvokeFacility(m, e, &pos);
                break;
            case kCodeReturnResult:
                rc = ReturnResultFacility(m, e, &pos);
                break;
            case kCodeReturnError:
                rc = ReturnErrorFacility(m, e, &pos);
                break;
            case kCodeReject:
                rc = RejectFacility(m, e, &pos);
                break;
            default:
                rc = kNotHandled;
                break;
            }
            if (rc != kOk)
                result = rc;
        }
        return result;
    }
    case kInformation: {
        if (request == nullptr || request->elements[0].ie_id != kIeFeatureActivation)
            return kNotHandled;
        const SuppServComponent &e = request->elements[0];
        int64_t number = e.value1;
        if (variant == 4)
            number = Lookup(FIp2mp_p2plookup, number);
        if (e.value2 > 1)
            number += (e.value2 + 1) * 32;
        if (number < 0 || number >= 16384)
            return kNotHandled;
        m[1] = L4L3mINFO_REQUEST;
        m[kInfoCount] = static_cast<uint8_t>(request->element_count);
        m[kInfoElement] = kIeFeatureActivation;
        m[kInfoElement + 1] = static_cast<uint8_t>(EncodeNumberCont(m + kInfoElement + 2, static_cast<uint32_t>(number)));
        return kOk;
    }
    default:
        return kNotCoded;
    }
}

// ---- decoding -----------------------------------------------------------------------

// Where the elements of a layer-3 message lie, by message code.
struct ElementPlace {
    uint8_t code;
    int message_type;  // -1: the UNIVERSAL's carried type (octet 16)
    uint16_t count_at;
    uint16_t first_at;
};

constexpr ElementPlace kPlaces[] = {
    {L3L4mPROGRESS, 3, 176, 212},
    {L3L4mALERTING, 1, 408, 412},
    {L3L4mCONNECT, 7, 408, 412},
    {L3L4mDISCONNECT, 69, 228, 232},
    {L3L4mCLEAR_REQUEST, 69, 228, 232},
    {L3L4mCLEAR_WITH_RESTART_REQUEST, 70, 228, 232},
    {L3L4mSETUP_ACK, 13, 26, 28},
    {L3L4mINFO, 123, 17, 104},
    {15, 0, 16, 20},
    {L3L4mUNIVERSAL, -1, 36, 40},
    {L3L4mCALL_PROCEEDING, 2, 26, 32},
};

// The Channel identification element (Q.931 4.5.13) is no BER INTEGER:
// its octets are read most significant first, keeping the low 32 bits.
int32_t ChannelIdContents(const uint8_t *p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return static_cast<int32_t>(v);
}

// DecodeOctetExtension: octets up to and including the first with bit 8
// set; the last octet's low 7 bits plus the one before it shifted by 7.
bool DecodeOctetExtension(Cursor *c, int64_t *value) {
    int64_t prev = 0;
    while (c->p < c->end) {
        const uint8_t b = *c->p++;
        if (b & 0x80) {
            *value = (prev << 7) | (b & 0x7F);
            return true;
        }
        prev = b & 0x7F;
    }
    return false;
}

// A component carried as the ROSE component of `e`; the cursor bounded by
// the element. Advances past the component.
int DecodeROSEMsg(Cursor *c, SuppServComponent *e) {
    e->operation = 0;
    e->arg_form = 0;
    Cursor comp;
    ArgContext ctx;
    if (e->ie_id == kIeNotification) {
        e->component_type = 0;
        comp = *c;
        c->p = c->end;
        ctx = ArgContext::kNotification;
    } else {
        Tlv t;
        if (!PeekTlv(*c, &t))
            return kMalformed;
        e->component_type = t.tag;
        if (t.tag < kTagInvoke || t.tag > kTagReject)
            return kNotHandled;
        c->p += t.total;
        comp = {t.content, t.content + t.length};
        Tlv id;
        if (comp.left() == 0 || comp.p[0] != 0x02)
            return kNoProfile;
        if (!PeekTlv(comp, &id))
            return kMalformed;
        int32_t invoke_id = 0;
        if (!DecodeIntegerContents(id.content, id.length, &invoke_id))
            return kMalformed;
        e->invoke_id = invoke_id;
        comp.p += id.total;
        ctx = t.tag == kTagReturnResult ? ArgContext::kReturnResult : ArgContext::kInvoke;
        if (t.tag == kTagReject) {
            Tlv pr;
            if (!PeekTlv(comp, &pr))
                return kMalformed;
            e->operation = pr.tag;
            int32_t problem = 0;
            if (!DecodeIntegerContents(pr.content, pr.length, &problem))
                return kMalformed;
            e->arg_form = 2;
            e->value1 = problem;
            return kOk;
        }
        if (t.tag == kTagReturnError) {
            Tlv ev;
            if (!PeekTlv(comp, &ev))
                return kMalformed;
            if (ev.tag == 0x02) {
                int32_t error = 0;
                if (!DecodeIntegerContents(ev.content, ev.length, &error))
                    return kMalformed;
                e->arg_form = 2;
                e->value1 = error;
                return kOk;
            }
            uint32_t code = 0;
            if (ev.tag != 0x06 || DecodeOBJID(ev.content, ev.length, &code) != kOk)
                return kNotCoded;
            e->value1 = code;
            return kOk;
        }
    }
    // Invoke, return result, notification: walk the elements; a SEQUENCE
    // opens a level, the first INTEGER or OBJECT IDENTIFIER is the
    // operation and what follows it on its level is the argument.
    const uint8_t *level_end[kMaxLevels + 1];
    int depth = 0;
    level_end[0] = comp.end;
    bool have_operation = false;
    Cursor w = comp;
    while (true) {
        while (depth > 0 && w.p >= level_end[depth])
            --depth;
        if (w.p >= level_end[depth])
            break;
        Cursor lvl{w.p, level_end[depth]};
        Tlv t;
        if (!PeekTlv(lvl, &t))
            return kMalformed;
        if (t.tag == 0x30) {
            if (depth == kMaxLevels)
                return kMalformed;
            w.p = t.content;
            level_end[++depth] = t.content + t.length;
            continue;
        }
        if (t.tag != 0x02 && t.tag != 0x06)
            return kNotCoded;
        uint32_t code = 0;
        if (t.tag == 0x06 && DecodeOBJID(t.content, t.length, &code) != kOk)
            return kNotCoded;
        int32_t number = 0;
        if (t.tag == 0x02 && !DecodeIntegerContents(t.content, t.length, &number))
            return kMalformed;
        w.p += t.total;
        if (!have_operation) {
            have_operation = true;
            if (t.tag == 0x02) {
                e->operation = static_cast<uint8_t>(number);
                e->arg_form = 6;
            } else {
                e->operation = code;
            }
            if (w.p < level_end[depth]) {
                Cursor arg{w.p, level_end[depth]};
                const int rc = DecodeContextConstruct(&arg, e, ctx);
                if (rc != kOk)
                    return rc;
                w.p = arg.p;
            }
        } else if (t.tag == 0x02) {
            e->data_len = static_cast<uint8_t>(t.length);
            e->arg_form = 2;
            e->value1 = number;
        } else {
            e->value1 = code;
        }
    }
    return kOk;
}

// DecodeFacilityIE: the components of one Facility or Notification element.
int DecodeFacilityIE(SuppServMessage *rec, Cursor c, uint32_t *index) {
    SuppServComponent *e = &rec->elements[*index];
    if (c.left() == 0)
        return kNoProfile;
    const uint8_t first = *c.p;
    if (!((first & 0x1F) == 0x11 || (e->ie_id == kIeNotification && first == 0x83)))
        return kNoProfile;
    ++c.p;
    const uint8_t ie = e->ie_id;
    while (c.left() > 0) {
        const int rc = DecodeROSEMsg(&c, e);
        if (rc != kOk) {
            e->invoke_id = 0;
            return rc;
        }
        if (c.left() == 0)
            break;
        if (*index + 1 >= SUPPSERV_MAX_ELEMENTS)
            return kMalformed;
        ++*index;
        rec->element_count = *index;
        e = &rec->elements[*index];
        e->ie_id = ie;
    }
    return kOk;
}

// DecodeIEData: one element; c spans its contents.
int DecodeIEData(SuppServMessage *rec, Cursor c, uint32_t *index, uint8_t bchannel, int variant) {
    SuppServComponent *e = &rec->elements[*index];
    const size_t len = c.left();
    switch (e->ie_id) {
    case kIeCause:
    case kIeProgress:
        if (len < 2)
            return kMalformed;
        e->arg_form = 2;
        e->value1 = c.p[1] & 0x7F;
        e->data_len = 0;
        return kOk;
    case kIeChannelId:
        e->arg_form = 2;
        e->value1 = ChannelIdContents(c.p, len);
        e->data_len = 0;
        return kOk;
    case kIeFacility:
        return DecodeFacilityIE(rec, c, index);
    case kIeNotification:
        if (len == 0)
            return kMalformed;
        if (c.p[0] == 0x83)
            return DecodeFacilityIE(rec, c, index);
        e->arg_form = 2;
        e->value1 = c.p[0] & 0x7F;
        e->data_len = 0;
        return kOk;
    case kIeSignal:
        if (len == 0)
            return kMalformed;
        e->arg_form = 2;
        e->value1 = c.p[0];
        e->data_len = 0;
        return kOk;
    case kIeFeatureActivation:
    case kIeFeatureIndication: {
        int64_t number = 0;
        if (!DecodeOctetExtension(&c, &number))
            return kMalformed;
        if (number > 64)
            number -= (static_cast<int64_t>(bchannel) + 1) * 32;
        if (variant == 4)
            number = Lookup(FIp2p_p2mplookup, number);
        e->arg_form = 2;
        e->value1 = number;
        if (e->ie_id == kIeFeatureIndication) {
            if (c.left() == 0)
                return kMalformed;
            e->value2 = *c.p;
        }
        e->data_len = 0;
        return kOk;
    }
    default:
        e->arg_form = 4;
        std::memcpy(e->data, c.p, len);
        e->data_len = static_cast<uint8_t>(len);
        return kOk;
    }
}

// GetIEs: count elements from `first`, each identifier, length (one
// octet), contents; the whole element must lie in the message.
int GetIEs(SuppServMessage *rec, const uint8_t *m, size_t first, unsigned count, int variant) {
    size_t pos = first;
    uint32_t index = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (index >= SUPPSERV_MAX_ELEMENTS)
            return kMalformed;
        if (pos + 2 > ECC_VSMI_MSG_SIZE)
            return kMalformed;
        const size_t len = m[pos + 1];
        if (pos + 2 + len > ECC_VSMI_MSG_SIZE)
            return kMalformed;
        SuppServComponent *e = &rec->elements[index];
        e->ie_id = m[pos];
        e->data_len = static_cast<uint8_t>(len);
        const int rc = DecodeIEData(rec, Cursor{m + pos + 2, m + pos + 2 + len}, &index, m[6], variant);
        if (rc != kOk)
            return rc;
        ++index;
        rec->element_count = index;
        pos += 2 + len;
    }
    return kOk;
}

int DecodeQ931Elements(int *message_type, SuppServMessage *rec, const uint8_t *m, int variant) {
    rec->element_count = 0;
    rec->elements[0].ie_id = 0;
    const ElementPlace *place = nullptr;
    for (const ElementPlace &p : kPlaces)
        if (p.code == m[1])
            place = &p;
    if (place == nullptr) {
        *message_type = 0;
        return kNotHandled;
    }
    *message_type = place->message_type >= 0 ? place->message_type : m[16];
    if (place->code == L3L4mUNIVERSAL && m[16] == kFacility && m[place->count_at] != 0 &&
        m[place->first_at] != kIeFacility)
        return kMalformed;
    return GetIEs(rec, m, place->first_at, m[place->count_at], variant);
}

}  // namespace

// ---- shared readers -----------------------------------------------------------------

namespace suppserv {

void SetCounters(uint32_t last_invoke_id, uint32_t last_link_id) {
    g_ident.store(last_invoke_id % 65536);
    g_linkid.store(last_link_id % 128);
}

bool PeekTlv(const Cursor &c, Tlv *out) {
    if (c.left() < 2)
        return false;
    const uint8_t *p = c.p;
    out->tag = p[0];
    size_t len = p[1];
    size_t header = 2;
    if (len & 0x80) {
        const size_t octets = len & 0x7F;
        if (octets == 0 || octets > 4 || c.left() < 2 + octets)
            return false;
        len = 0;
        for (size_t i = 0; i < octets; ++i)
            len = (len << 8) | p[2 + i];
        header += octets;
    }
    if (len > c.left() - header)
        return false;
    out->content = p + header;
    out->length = len;
    out->total = header + len;
    return true;
}

bool DecodeIntegerContents(const uint8_t *p, size_t n, int32_t *value) {
    if (n == 0 || n > 4)
        return false;
    // The first octet's top bit is the sign: it fills the octets above.
    uint32_t v = (p[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    *value = static_cast<int32_t>(v);
    return true;
}

namespace {
struct OidRow {
    uint32_t code;
    uint8_t n;
    uint32_t arcs[7];  // the first octet's two arcs, then the rest
};
constexpr OidRow kOids[] = {
    {kOpEctExecuteLink, 6, {0, 4, 0, 369, 1, 1}},
    {kOpEctRequestSubaddress, 6, {0, 4, 0, 369, 1, 2}},
    {kOpEctSubaddressTransfer, 6, {0, 4, 0, 369, 1, 3}},
    {kOpEctLinkIdRequest, 6, {0, 4, 0, 369, 1, 4}},
    {kOpEctInform, 6, {0, 4, 0, 369, 1, 5}},
    {kOpEctLoopTest, 6, {0, 4, 0, 369, 1, 6}},
    {kErrEct61, 6, {0, 4, 0, 369, 1, 21}},
    {kOpTbct8192, 6, {1, 2, 840, 10005, 1, 1}},
    {kOpTbctExecute, 6, {1, 2, 840, 10005, 0, 8}},
    {kOpTransfers, 6, {1, 3, 17, 102, 3, 2}},
    {kOpTransfers, 6, {1, 3, 17, 102, 3, 3}},
    {kOpTbct8197, 6, {1, 2, 840, 10005, 2, 1}},
    {kOpTbct8198, 6, {1, 2, 840, 10005, 0, 10}},
    {kOpDChannelId, 6, {1, 2, 840, 10005, 0, 9}},
};
}  // namespace

int DecodeOBJID(const uint8_t *p, size_t n, uint32_t *code) {
    // The first octet holds two arcs (X.690 8.19.4); the table's first arcs
    // are {0 4}, {1 2} or {1 3}, all in one octet.
    if (n == 0 || (p[0] & 0x80))
        return kNotHandled;
    uint32_t arcs[7];
    size_t count = 0;
    arcs[count++] = p[0] / 40;
    arcs[count++] = p[0] % 40;
    size_t i = 1;
    while (i < n) {
        if (count == 7)
            return kNotHandled;
        uint64_t arc = 0;
        bool ended = false;
        while (i < n) {
            const uint8_t b = p[i++];
            arc = (arc << 7) | (b & 0x7F);
            if (arc > 0xFFFFFFFFu)
                return kNotHandled;
            if ((b & 0x80) == 0) {
                ended = true;
                break;
            }
        }
        if (!ended)
            return kNotHandled;
        arcs[count++] = static_cast<uint32_t>(arc);
    }
    for (const OidRow &row : kOids) {
        if (row.n == count && std::memcmp(row.arcs, arcs, count * sizeof arcs[0]) == 0) {
            *code = row.code;
            return kOk;
        }
    }
    return kNotHandled;
}

}  // namespace suppserv

// ---- entry points -------------------------------------------------------------------

extern "C" int smi_CodeSuppServ(int kind, SuppServMessage *request, L4_to_L3_struct *message, int variant) {
    if (message == nullptr)
        return kNotHandled;
    uint8_t *m = reinterpret_cast<uint8_t *>(message);
    std::memset(m, 0, ECC_VSMI_MSG_SIZE);
    switch (variant) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
        return CodeQ931elements(kind, request, m, variant);
    case 3:
        return CodeDPNSSelements(kind, request, m);
    default:
        return kNotHandled;
    }
}

extern "C" int smi_DecodeSuppServ(int *message_type, SuppServMessage *record, const L3_to_L4_struct *message,
                                  int variant) {
    if (message_type == nullptr || record == nullptr || message == nullptr)
        return kNotHandled;
    const uint8_t *m = reinterpret_cast<const uint8_t *>(message);
    switch (variant) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
        return DecodeQ931Elements(message_type, record, m, variant);
    case 3:
        return DecodeDPNSSElements(message_type, record, m);
    default:
        return kNotHandled;
    }
}
