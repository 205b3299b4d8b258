// The SIP headers of a call in the application's buffer.
//
// Call control hands the headers of an inbound INVITE, or of the 183
// Session Progress responses of an outbound call, to the line in chunks of
// at most 900 bytes; a header may be split over several chunks, its name
// and its value each ended by a zero in the chunk that ends it. The chunks
// come from the module, so every length is taken as a bound: a name or
// value ends at its zero or at the chunk's end, whichever comes first, and
// every string stored gets a zero that the fit check counts. The buffer
// holds native pointers and unaligned nodes, so nodes are read and written
// byte-wise.
#include <cstddef>
#include <cstring>

#include "ecc_client.h"
#include "ecc_trace.h"

namespace {

constexpr size_t kNodeSize = sizeof(EccSipHeaderNode);
constexpr size_t kFirstNode = 4;

// The application's buffer as a byte range [base, end).
struct Buffer {
    char *base;
    char *end;

    bool holds(const char *p, size_t n) const
    {
        return p >= base && p <= end && n <= static_cast<size_t>(end - p);
    }
    EccSipHeaderNode load(const char *at) const
    {
        EccSipHeaderNode n;
        std::memcpy(&n, at, kNodeSize);
        return n;
    }
    void store(char *at, const EccSipHeaderNode &n) const { std::memcpy(at, &n, kNodeSize); }
    // Length of the string at p up to its zero, never past the end.
    size_t length(const char *p) const
    {
        if (p == nullptr || p < base || p >= end)
            return 0;
        const void *z = std::memchr(p, 0, static_cast<size_t>(end - p));
        return z == nullptr ? static_cast<size_t>(end - p) : static_cast<size_t>(static_cast<const char *>(z) - p);
    }
    // The byte after a string and its zero (or its end when it has none).
    char *after(char *p) const
    {
        const size_t n = length(p);
        return p + n + (p + n < end ? 1 : 0);
    }
    uint32_t count() const
    {
        uint32_t c;
        std::memcpy(&c, base, sizeof(c));
        return c;
    }
    void set_count(uint32_t c) const { std::memcpy(base, &c, sizeof(c)); }
};

bool usable(const args_cc *cc)
{
    return cc != nullptr && cc->sip_headers_buf != nullptr && cc->sip_headers_buf_size >= ECC_SIP_BUF_MIN &&
           cc->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW;
}

Buffer buffer_of(args_cc *cc)
{
    return Buffer{cc->sip_headers_buf, cc->sip_headers_buf + cc->sip_headers_buf_size};
}

// Bytes of a name or value in the chunk: up to its zero or the chunk's end.
size_t text_length(const uint8_t *data, size_t len)
{
    const void *z = std::memchr(data, 0, len);
    return z == nullptr ? len : static_cast<size_t>(static_cast<const uint8_t *>(z) - data);
}

// Walks the nodes from byte 4 (each inside the buffer, at most as many as
// the buffer can hold). cur: the first unused node, or null when every node
// is in use; last: the last node in use (null when none).
struct Walk {
    char *cur = nullptr;
    char *last = nullptr;
    char *prev_of_cur = nullptr;
};

Walk walk(const Buffer &b)
{
    Walk w;
    char *at = b.base + kFirstNode;
    size_t steps = static_cast<size_t>(b.end - b.base) / kNodeSize + 1;
    while (at != nullptr && steps-- > 0 && b.holds(at, kNodeSize)) {
        const EccSipHeaderNode n = b.load(at);
        if (n.name == nullptr && n.value == nullptr) {
            w.cur = at;
            w.prev_of_cur = w.last;
            return w;
        }
        w.last = at;
        at = reinterpret_cast<char *>(n.next);
    }
    return w;
}

void mark_overflow(LINE_STRUCT *line, args_cc *cc)
{
    cc->sip_headers_buf_size = ECC_SIP_BUF_OVERFLOW;
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    ws->sip_name_cont = nullptr;
    ws->sip_value_cont = nullptr;
}

// Drops the current node: the first node is emptied, a later one is cut
// off its predecessor.
void drop_current(const Buffer &b, char *cur, char *prev)
{
    if (prev == nullptr) {
        b.store(cur, EccSipHeaderNode{nullptr, nullptr, nullptr});
        return;
    }
    EccSipHeaderNode p = b.load(prev);
    p.next = nullptr;
    b.store(prev, p);
}

// Copies n bytes of text and a zero to dst when they fit.
bool put_text(const Buffer &b, char *dst, const uint8_t *src, size_t n)
{
    if (!b.holds(dst, n + 1))
        return false;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return true;
}

}  // namespace

void EccResetSIPHeaderBuffer(LINE_STRUCT *line, args_cc *cc)
{
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    ws->sip_name_cont = nullptr;
    ws->sip_value_cont = nullptr;
    if (!usable(cc))
        return;
    const Buffer b = buffer_of(cc);
    b.set_count(0);
    b.store(b.base + kFirstNode, EccSipHeaderNode{nullptr, nullptr, nullptr});
}

void EccAddSIPHeaderChunk(LINE_STRUCT *line, args_cc *cc, const EccSipChunk &chunk)
{
    if (!usable(cc))
        return;
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    const Buffer b = buffer_of(cc);
    const uint8_t *data = chunk.data;
    size_t left = chunk.data == nullptr ? 0 : chunk.length;
    if (left > ECC_SIP_DATA_MAX)
        left = ECC_SIP_DATA_MAX;
    // A continuation position outside this buffer belongs to another one.
    if (ws->sip_name_cont != nullptr && !b.holds(ws->sip_name_cont, 0))
        ws->sip_name_cont = nullptr;
    if (ws->sip_value_cont != nullptr && !b.holds(ws->sip_value_cont, 0))
        ws->sip_value_cont = nullptr;

    // 1, 2: the node this chunk belongs to.
    Walk w = walk(b);
    char *cur = w.cur;
    char *prev = w.prev_of_cur;
    if (cur == nullptr) {
        if (w.last == nullptr) {
            mark_overflow(line, cc);  // the list was lost (the buffer was changed)
            return;
        }
        if (ws->sip_name_cont != nullptr || ws->sip_value_cont != nullptr) {
            cur = w.last;
            // The node before the last one, for a cut.
            Walk again;
            char *at = b.base + kFirstNode;
            while (at != nullptr && at != w.last && b.holds(at, kNodeSize)) {
                again.last = at;
                at = reinterpret_cast<char *>(b.load(at).next);
            }
            prev = again.last;
        } else {
            EccSipHeaderNode last = b.load(w.last);
            char *place = last.value != nullptr ? b.after(last.value)
                          : last.name != nullptr ? b.after(last.name)
                                                 : w.last + kNodeSize;
            if (!b.holds(place, kNodeSize)) {
                last.next = nullptr;
                b.store(w.last, last);
                mark_overflow(line, cc);
                return;
            }
            b.store(place, EccSipHeaderNode{nullptr, nullptr, nullptr});
            last.next = reinterpret_cast<EccSipHeaderNode *>(place);
            b.store(w.last, last);
            cur = place;
            prev = w.last;
        }
    }
    EccSipHeaderNode node = b.load(cur);

    // 3: where the name goes. A fresh node gets its name pointer only from
    // a chunk that holds name characters, so that no node ever points at
    // text it does not have.
    char *name_pos = ws->sip_name_cont;
    if (name_pos == nullptr && (chunk.flags & ECC_SIP_NAME) != 0) {
        node.name = cur + kNodeSize;
        name_pos = node.name;
    }
    char *value_pos = nullptr;

    // 4: the name's characters.
    if ((chunk.flags & ECC_SIP_NAME) != 0) {
        const size_t n = text_length(data, left);
        if (!put_text(b, name_pos, data, n)) {
            drop_current(b, cur, prev);
            mark_overflow(line, cc);
            return;
        }
        if ((chunk.flags & ECC_SIP_NAME_END) == 0) {
            ws->sip_name_cont = name_pos + n;
            b.store(cur, node);
            return;
        }
        // The value follows the name's zero; the node points at it once
        // it is written.
        value_pos = name_pos + n + 1;
        ws->sip_name_cont = nullptr;
        const size_t used = n + (n < left ? 1 : 0);
        data += used;
        left -= used;
    }

    // 5: white space between the name's zero and the value (not inside a
    // value that goes on from the previous chunk: its spaces are its own).
    while ((value_pos != nullptr || ws->sip_value_cont == nullptr) && left > 0 && (*data == ' ' || *data == '\t')) {
        ++data;
        --left;
    }

    // 6, 7: where the value goes.
    if ((chunk.flags & ECC_SIP_VALUE) == 0) {
        b.store(cur, node);
        return;
    }
    if (value_pos == nullptr)
        value_pos = ws->sip_value_cont;
    if (value_pos == nullptr) {
        if (node.name == nullptr)
            return;  // a value without a name: nothing to attach it to
        value_pos = b.after(node.name);
    }

    // 8: the value's characters.
    const size_t n = text_length(data, left);
    if (!put_text(b, value_pos, data, n)) {
        drop_current(b, cur, prev);
        mark_overflow(line, cc);
        return;
    }
    if (node.value == nullptr)
        node.value = value_pos;
    ws->sip_value_cont = (chunk.flags & ECC_SIP_VALUE_END) != 0 ? nullptr : value_pos + n;
    b.store(cur, node);
}

void EccCalculateSIPHeaderBufferMemoryUsed(args_cc *cc)
{
    if (!usable(cc)) {
        if (cc != nullptr && cc->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "EccCalculateSIPHeaderBufferMemoryUsed called with no SIPHeaderNode");
            cc->sip_headers_buf_size = 0;
        }
        return;
    }
    const Buffer b = buffer_of(cc);
    char *last = nullptr;
    char *at = b.base + kFirstNode;
    size_t steps = static_cast<size_t>(b.end - b.base) / kNodeSize + 1;
    while (at != nullptr && steps-- > 0 && b.holds(at, kNodeSize)) {
        last = at;
        at = reinterpret_cast<char *>(b.load(at).next);
    }
    if (last == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "EccCalculateSIPHeaderBufferMemoryUsed called with no SIPHeaderNode");
        cc->sip_headers_buf_size = 0;
        return;
    }
    // The end of the last node's value; of its name when no value came.
    const EccSipHeaderNode n = b.load(last);
    const char *stop = n.value != nullptr ? b.after(n.value)
                       : n.name != nullptr ? b.after(n.name)
                                           : last + kNodeSize;
    cc->sip_headers_buf_size = stop > b.base ? static_cast<uint32_t>(stop - b.base) : 0;
}

void EccCollectSIPHeaderChunk(LINE_STRUCT *line, args_cc *cc, const EccSipChunk &chunk,
                              EccSipCollection *collection, bool start_any)
{
    if (!collection->started && (start_any || (chunk.flags & ECC_SIP_FIRST) != 0)) {
        EccResetSIPHeaderBuffer(line, cc);
        collection->started = true;
    }
    if (!collection->started)
        return;
    if (cc->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW)
        EccAddSIPHeaderChunk(line, cc, chunk);
    if ((chunk.flags & ECC_SIP_VALUE_END) != 0) {
        if (usable(cc)) {
            const Buffer b = buffer_of(cc);
            b.set_count(b.count() + 1);
        }
        if ((chunk.flags & ECC_SIP_LAST) != 0)
            collection->all_received = true;
    }
}
