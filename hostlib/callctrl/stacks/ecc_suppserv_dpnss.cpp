// DPNSS supplementary-service strings (BTNR 188): each service is a code
// introduced by an asterisk and closed by a hash sign, carried in the
// board's USER_INFO and in the strings of the call-control messages.
#include <cstdio>
#include <cstring>

#include "ecc_suppserv.h"
#include "ecc_vsmi.h"

namespace suppserv {

namespace {

// Offsets of the USER_INFO that is sent: a u16 length, then the text right behind it. The received
// USER_INFO keeps its pair at 16 and 18, so the two layouts must not be mixed.
constexpr size_t kUserInfoLength = 8;
constexpr size_t kUserInfoString = 10;
// No row of kLeads has this octet, so a string that starts with it decodes without a lead element.
constexpr char kLead = 0x22;

// Where a layer-3 message carries its DPNSS string: u16 length, then the text.
struct StringPlace {
    uint8_t code;
    uint16_t length_at;
    uint16_t string_at;
};
// In each row the text starts two octets after its length. A message code without a row is refused
// with kNotCoded.
constexpr StringPlace kStrings[] = {
    {L3L4mSETUP_IND, 140, 142}, {L3L4mPROGRESS, 60, 62},     {L3L4mALERTING, 60, 62},
    {L3L4mCONNECT, 60, 62},     {L3L4mCLEAR_REQUEST, 40, 42}, {L3L4mUSER_INFO, 16, 18},
};

// The first octet's element: operation by the octet's value.
struct LeadRow {
    uint8_t octet;
    uint16_t operation;
};
// An octet listed here is followed by a parameter octet. One that is not listed yields no element
// and shows up only in message_type.
constexpr LeadRow kLeads[] = {
    {0, 46},   {1, 46},   {2, 46},   {3, 46},   {38, 46},  {39, 46},  {68, 46},
    {8, 231},  {36, 231}, {37, 231}, {70, 231}, {10, 501}, {66, 501}, {69, 502},
};

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A bounded view of the string being decoded.
struct Text {
    const char *s;
    size_t len;
    bool At(size_t pos, const char *code) const {
        const size_t n = std::strlen(code);
        // The text has no terminating zero, so the length decides. pos is compared first because
        // len - pos would wrap if pos were beyond the end.
        return pos <= len && n <= len - pos && std::memcmp(s + pos, code, n) == 0;
    }
    // Index of ch from pos, or len.
    size_t Find(size_t pos, char ch) const {
        while (pos < len && s[pos] != ch)
            ++pos;
        return pos;
    }
};

}  // namespace

// Builds the whole string in text first and touches m only when the kind is known, so kNotCoded
// leaves the message unchanged. Kind 54 gives the lead octet and *54#, a length of 5; the
// terminating zero is not sent.
int CodeDPNSSelements(int kind, const SuppServMessage *request, uint8_t *m) {
    char text[32];
    int n;
    switch (kind) {
    case 54:
    case 55:
    case 61:
        n = std::snprintf(text, sizeof text, "%c*%d#", kLead, kind);
        break;
    case 60:
        n = std::snprintf(text, sizeof text, "%c*%s#", kLead, "60B");
        break;
    case 90: {
        // A missing request counts as T. The longest string, the one built here, has 11 octets and
        // fits text easily.
        const bool originating = request != nullptr && request->elements[0].ie_id == 'O';
        n = std::snprintf(text, sizeof text, "%c*%s*%s#*%s#", kLead, "82", originating ? "O" : "T", "61");
        break;
    }
    default:
        return kNotCoded;
    }
    m[1] = L4L3mUSER_INFO;
    const uint16_t length = static_cast<uint16_t>(n);
    std::memcpy(m + kUserInfoLength, &length, sizeof length);
    std::memcpy(m + kUserInfoString, text, length);
    return kOk;
}

// Finds the string by message code, takes the optional lead element, then reads one service per
// round of the loop. message_type becomes the first octet, or -1 when there is no usable string;
// L3L4mERROR leaves it as it was. A kMalformed from the later steps leaves the elements opened so
// far counted in the record.
int DecodeDPNSSElements(int *message_type, SuppServMessage *rec, const uint8_t *m) {
    rec->element_count = 0;
    rec->elements[0].ie_id = 0;
    if (m[1] == L3L4mERROR)
        return kNotCoded;
    const StringPlace *place = nullptr;
    for (const StringPlace &p : kStrings)
        if (p.code == m[1])
            place = &p;
    if (place == nullptr) {
        *message_type = -1;
        return kNotCoded;
    }
    uint16_t length;
    std::memcpy(&length, m + place->length_at, sizeof length);
    // The bound is what remains of the message behind string_at, so it differs per message. From
    // here on t.s[0] exists.
    if (length == 0 || length > ECC_VSMI_MSG_SIZE - place->string_at) {
        *message_type = -1;
        return kMalformed;
    }
    const Text t{reinterpret_cast<const char *>(m + place->string_at), length};
    *message_type = static_cast<uint8_t>(t.s[0]);

    uint32_t count = 0;
    // Opens the next element; null once the record is full.
    auto next = [&](uint32_t operation) -> SuppServComponent * {
        if (count >= SUPPSERV_MAX_ELEMENTS)
            return nullptr;
        // Only the operation is set here; the other fields keep what the record held before.
        SuppServComponent *e = &rec->elements[count++];
        rec->element_count = count;
        e->operation = operation;
        return e;
    };
    // data_len is one octet: a longer text is refused, not cut.
    bool too_long = false;
    auto put_text = [&too_long](SuppServComponent *e, const char *p, size_t n) {
        if (n > 255) {
            too_long = true;
            return;
        }
        std::memcpy(e->data, p, n);
        e->data_len = static_cast<uint8_t>(n);
        e->arg_form = 4;
    };

    size_t pos = 1;
    for (const LeadRow &row : kLeads) {
        if (row.octet == static_cast<uint8_t>(t.s[0])) {
            if (t.len < 2)
                return kMalformed;
            // No null check: this is the first element, so the record cannot be full yet.
            SuppServComponent *e = next(row.operation);
            e->arg_form = 2;
            // Signed: an octet of 0xFF gives -1.
            e->value1 = static_cast<int8_t>(t.s[1]);
            pos = 2;
            break;
        }
    }
    if (pos < t.len && t.s[pos] == '*')
        ++pos;

    while (pos < t.len) {
        SuppServComponent *e;
        // The text from `from` up to the next hash sign; consumed with it.
        auto to_hash = [&](size_t from) {
            // from may lie past the end: with 94 as the last two octets, pos + 3 is t.len + 1.
            // Without the clamp, hash - from would not be a length inside the text.
            from = from < t.len ? from : t.len;
            const size_t hash = t.Find(from, '#');
            put_text(e, t.s + from, hash - from);
            pos = hash < t.len ? hash + 1 : t.len;
        };
        if (t.At(pos, "60B")) {
            if ((e = next(60)) == nullptr)
                return kMalformed;
            pos += 4;
        } else if (t.At(pos, "55") || t.At(pos, "54") || t.At(pos, "61") || t.At(pos, "85")) {
            // The operation is the service code itself: '5' and '4' give 54. The step of 3 covers
            // both digits and the hash.
            if ((e = next(static_cast<uint32_t>((t.s[pos] - '0') * 10 + (t.s[pos + 1] - '0')))) == nullptr)
                return kMalformed;
            pos += 3;
        } else if (t.At(pos, "94")) {
            if ((e = next(94)) == nullptr)
                return kMalformed;
            to_hash(pos + 3);
        } else if (t.At(pos, "1#")) {
            if ((e = next(1)) == nullptr)
                return kMalformed;
            pos += 2;
        } else if (t.At(pos, "50")) {
            if ((e = next(50)) == nullptr)
                return kMalformed;
            to_hash(pos + 3);
        } else if (t.At(pos, "100")) {
            if ((e = next(100)) == nullptr)
                return kMalformed;
            to_hash(pos + 4);
        } else if (t.At(pos, "82")) {
            if ((e = next(82)) == nullptr)
                return kMalformed;
            to_hash(pos + 3);
        } else if (t.At(pos, "80")) {
            if ((e = next(80)) == nullptr)
                return kMalformed;
            int64_t v = 0;
            // The limit is tested before each digit, so 99999999 still takes one more and v never
            // exceeds 999999999.
            for (size_t i = pos + 3; i < t.len && IsDigit(t.s[i]) && v < 100000000; ++i)
                v = v * 10 + (t.s[i] - '0');
            e->value1 = v;
            e->arg_form = 2;
            pos += 5;
        } else {
            // An unknown service is kept whole under 500, with its asterisk put back and its hash
            // included: 77*1# is stored as *77*1#, data_len 6. stop is always beyond pos, so the
            // loop advances.
            if ((e = next(500)) == nullptr)
                return kMalformed;
            const size_t hash = t.Find(pos, '#');
            const size_t stop = hash < t.len ? hash + 1 : t.len;
            if (stop - pos + 1 > 255)
                return kMalformed;
            e->data[0] = '*';
            std::memcpy(e->data + 1, t.s + pos, stop - pos);
            e->data_len = static_cast<uint8_t>(stop - pos + 1);
            e->arg_form = 4;
            pos = stop;
        }
        // The fixed steps count on a closing hash. 60B at the very end without one puts pos at
        // t.len + 1.
        if (pos > t.len)
            pos = t.len;
        // Digits directly behind a service, with no asterisk between, become an element of their
        // own up to the next asterisk. A lead octet followed by *55#1234*61# gives 55, 503 with
        // 1234, then 61.
        if (pos < t.len && IsDigit(t.s[pos])) {
            if ((e = next(503)) == nullptr)
                return kMalformed;
            const size_t star = t.Find(pos, '*');
            put_text(e, t.s + pos, star - pos);
            pos = star;
        }
        // put_text cannot return an error itself, so one test per round covers both of its uses in
        // the loop.
        if (too_long)
            return kMalformed;
        if (pos < t.len && t.s[pos] == '*')
            ++pos;
    }
    return kOk;
}

}  // namespace suppserv
