// The structure of the T.38 coders, common to both syntaxes: the SEQUENCE,
// CHOICE and SEQUENCE OF parts of IFPPacket and UDPTLPacket (T.38 annex A).
// A syntax supplies its three enumeration coders and its routine names;
// everything else is coded identically in ALIGNED PER.
#ifndef T38_PER_H
#define T38_PER_H

#include <cstring>

#include "asn1rt.h"
#include "t38_coder.h"

namespace t38per {

// Encodes a SEQUENCE OF by its node count: lengths (fragmented at 16K
// items, a zero length after a fragment that ends exactly) and each item.
template <typename Item>
int encode_list(RtContext *ctx, const RtDList *list, Item item)
{
    // A null list is coded like an empty one: a single zero length and no items.
    uint32_t count = list ? list->count : 0;
    RtDListNode *n = list ? list->head : nullptr;
    uint32_t done = 0;
    for (;;) {
        int fragment = 0;
        // Returns how many of the remaining items this length covers, and sets fragment when
        // another length must follow. For 20,000 items the first pass covers 16,384 and the second
        // 3,616. With exactly 16,384 the second pass writes only the closing zero length.
        int k = pe_LengthEx(ctx, count - done, &fragment);
        if (k < 0)
            return k;
        // The node pointer is declared outside the loop over fragments, so each fragment carries
        // on where the last one stopped.
        for (int i = 0; i < k; i++, n = n ? n->next : nullptr) {
            // The count claims more items than are linked. The length has already been written by
            // now, so the output is unusable after this error, as it is after any other failure in
            // the middle of an encoding.
            if (!n)
                return RT_ERR_INVOPT;
            int rc = item(n->data);
            if (rc)
                return rc;
        }
        done += uint32_t(k);
        // The loop ends on the fragment flag and not on done reaching count, because a list that
        // ends exactly on a fragment still needs its zero length.
        if (!fragment)
            return 0;
    }
}

// Decodes a SEQUENCE OF into a list; make(ctx) gives each item's block
// (node first), fill decodes into it.
template <typename Block, typename Fill>
int decode_list(RtContext *ctx, RtDList *list, Fill fill)
{
    // Done before anything is read, so the list is valid and empty even if the first length fails.
    rtDListInit(list);
    for (;;) {
        uint32_t count = 0;
        // Three outcomes: a negative error, RT_LEN_FRAGMENT when another length follows these
        // items, or the last length.
        int more = pd_Length(ctx, &count);
        if (more < 0)
            return more;
        for (uint32_t i = 0; i < count; i++) {
            // One zeroed block holds both node and value, so optional parts that the item decoder
            // skips read as absent or null. It comes from the context's heap, and the error paths
            // below leave it there without freeing it.
            Block *b = static_cast<Block *>(rtMemHeapAllocZ(&ctx->heap, sizeof(Block)));
            if (!b)
                return RT_LOG_ERROR(ctx, "fw_linux/media/t38_coder", RT_ERR_NOMEM);
            // The item is decoded before it is linked. If that fails, the list still holds the
            // complete items before it and never a partial one.
            int rc = fill(&b->value);
            if (rc)
                return rc;
            // The address of the value is passed, not that of the block; the encoder's callbacks
            // likewise expect an item's data pointer to lead to the value.
            rtDListAppendNode(ctx, list, &b->value);
        }
        if (more != RT_LEN_FRAGMENT)
            return 0;
    }
}

// S supplies: static const char *const E, *const D (routine name prefixes
// for diagnostics); indicator, data and fieldType encoders and decoders.
template <class S>
struct Coder {
    // Each secondary packet is an already encoded IFPPacket, so it is written as an open type, a
    // length and its octets, without looking inside. The order of the list is the order on the
    // wire.
    static int E_secondary(RtContext *ctx, UDPTLPacket_error_recovery_secondary_ifp_packets *v)
    {
        rtdiag("%sUDPTLPacket_error_recovery_secondary_ifp_packets: start\n", S::E);
        int rc = encode_list(ctx, v, [ctx](void *d) {
            const RtOctStr *o = static_cast<const RtOctStr *>(d);
            // A node with no datum is refused here instead of being dereferenced.
            return o ? pe_OpenType(ctx, o->numocts, o->data) : RT_ERR_INVOPT;
        });
        if (rc == 0)
            rtdiag("%sUDPTLPacket_error_recovery_secondary_ifp_packets: end\n", S::E);
        return rc;
    }

    // No trace lines are written by the decoders; only the encoders report their start and end.
    static int D_secondary(RtContext *ctx, UDPTLPacket_error_recovery_secondary_ifp_packets *v)
    {
        return decode_list<T38OctStrItem>(ctx, v, [ctx](RtOctStr *o) {
            return pd_OpenType(ctx, &o->data, &o->numocts);
        });
    }

    static int E_fec_data(RtContext *ctx, UDPTLPacket_error_recovery_fec_info_fec_data *v)
    {
        rtdiag("%sUDPTLPacket_error_recovery_fec_info_fec_data: start\n", S::E);
        // The count goes out first and the entries follow in array order. Only a negative result
        // is an error here, as a successful call may return a positive number.
        int k = pe_Length(ctx, v->n);
        if (k < 0)
            return k;
        for (uint32_t i = 0; i < v->n; i++) {
            int rc = pe_OctetString(ctx, v->elem[i].numocts, v->elem[i].data);
            if (rc)
                return rc;
        }
        rtdiag("%sUDPTLPacket_error_recovery_fec_info_fec_data: end\n", S::E);
        return 0;
    }

    static int D_fec_data(RtContext *ctx, UDPTLPacket_error_recovery_fec_info_fec_data *v)
    {
        uint32_t n = 0;
        int rc = pd_Length(ctx, &n);
        // The array is allocated once from a single count, so a count that arrives in fragments
        // cannot be handled and is refused. This test has to come before the next one, which takes
        // any other nonzero result as an error to pass on.
        if (rc == RT_LEN_FRAGMENT)
            return RT_LOG_ERROR(ctx, "fw_linux/media/t38_coder", -5);
        if (rc)
            return rc;
        // Set before the first possible allocation failure, so that from here on the structure
        // describes a valid, if empty, array.
        v->n = 0;
        v->elem = nullptr;
        if (n == 0)
            return 0;
        // The product is formed in 64 bits so that it cannot wrap, and a total beyond 32 bits is
        // reported as lack of memory.
        if (uint64_t(n) * sizeof(RtOctStr) > 0xFFFFFFFFull)
            return RT_LOG_ERROR(ctx, "fw_linux/media/t38_coder", RT_ERR_NOMEM);
        RtOctStr *a = static_cast<RtOctStr *>(rtMemHeapAllocZ(&ctx->heap, size_t(n) * sizeof(RtOctStr)));
        if (!a)
            return RT_LOG_ERROR(ctx, "fw_linux/media/t38_coder", RT_ERR_NOMEM);
        v->elem = a;
        for (uint32_t i = 0; i < n; i++) {
            rc = pd_DynOctetString(ctx, &a[i]);
            if (rc)
                return rc;
            // Counted only after success: if the third of five entries fails, n stays at 2 and the
            // zeroed rest is not counted as decoded.
            v->n = i + 1;
        }
        return 0;
    }

    static int E_fec_info(RtContext *ctx, UDPTLPacket_error_recovery_fec_info *v)
    {
        rtdiag("%sUDPTLPacket_error_recovery_fec_info: start\n", S::E);
        // With no lower bound the number is coded as a signed integer with its own length, so
        // negative values survive the round trip. The decoder must pass the same bound or it would
        // misread the octets.
        int rc = pe_SemiConsInteger(ctx, v->fec_npackets, RT_NO_LOWER_BOUND);
        if (rc == 0)
            rc = E_fec_data(ctx, &v->fec_data);
        if (rc == 0)
            rtdiag("%sUDPTLPacket_error_recovery_fec_info: end\n", S::E);
        return rc;
    }

    static int D_fec_info(RtContext *ctx, UDPTLPacket_error_recovery_fec_info *v)
    {
        int rc = pd_SemiConsInteger(ctx, &v->fec_npackets, RT_NO_LOWER_BOUND);
        return rc ? rc : D_fec_data(ctx, &v->fec_data);
    }

    static int E_error_recovery(RtContext *ctx, UDPTLPacket_error_recovery *v)
    {
        rtdiag("%sUDPTLPacket_error_recovery: start\n", S::E);
        // Checked before any bit is written; without it, t - 1 for t = 0 would wrap and the choice
        // bit would be meaningless.
        if (v->t != 1 && v->t != 2)
            return RT_LOG_ERROR(ctx, "fw_linux/media/t38_coder", RT_ERR_INVOPT);
        int rc = pe_bit(ctx, int(v->t - 1));
        // Everything but 1 goes to the fec branch, which is sound only because of the check above.
        // The pointer for the chosen alternative must be set to match t.
        if (rc == 0)
            rc = v->t == 1 ? E_secondary(ctx, v->u.secondary_ifp_packets) : E_fec_info(ctx, v->u.fec_info);
        if (rc == 0)
            rtdiag("%sUDPTLPacket_error_recovery: end\n", S::E);
        return rc;
    }

    // The alternative's record is large enough for either.
    union Alternative {
        UDPTLPacket_error_recovery_secondary_ifp_packets list;
        UDPTLPacket_error_recovery_fec_info fec;
    };

    // Allocates the record of the chosen alternative itself, so the caller supplies only the outer
    // structure. The memory belongs to the context's heap.
    static int D_error_recovery(RtContext *ctx, UDPTLPacket_error_recovery *v)
    {
        uint32_t bit = 0;
        int rc = pd_bit(ctx, &bit);
        if (rc)
            return rc;
        // The bit is the index of the alternative: 0 gives t = 1, the secondary packets, and 1
        // gives t = 2, the fec record. No other value can come out of one bit.
        v->t = bit + 1;
        Alternative *a = static_cast<Alternative *>(rtMemHeapAllocZ(&ctx->heap, sizeof(Alternative)));
        if (!a)
            return RT_LOG_ERROR(ctx, "fw_linux/media/t38_coder", RT_ERR_NOMEM);
        if (v->t == 1) {
            // The pointer is stored before decoding starts, so it is valid even when the
            // alternative fails half way.
            v->u.secondary_ifp_packets = &a->list;
            return D_secondary(ctx, &a->list);
        }
        v->u.fec_info = &a->fec;
        return D_fec_info(ctx, &a->fec);
    }

    static int E_udptl(RtContext *ctx, UDPTLPacket *v)
    {
        rtdiag("%sUDPTLPacket: start\n", S::E);
        // The bounds cover the whole of uint16_t, so no sequence number can be refused. They also
        // fix the size of the field, and the decoder has to name the same ones.
        int rc = pe_ConsUnsigned(ctx, v->seq_number, 0, 65535);
        if (rc == 0)
            rc = pe_OpenType(ctx, v->primary_ifp_packet.numocts, v->primary_ifp_packet.data);
        if (rc == 0)
            rc = E_error_recovery(ctx, &v->error_recovery);
        // Throughout the encoders rc carries the first failure past the later steps, and the end
        // line is written only on success. A start without its end in the trace thus marks the
        // routine that failed.
        if (rc == 0)
            rtdiag("%sUDPTLPacket: end\n", S::E);
        return rc;
    }

    static int D_udptl(RtContext *ctx, UDPTLPacket *v)
    {
        int rc = pd_ConsUInt16(ctx, &v->seq_number, 0, 65535);
        // The primary packet is only cut out as octets here. Its content is checked when the
        // caller decodes it as an IFPPacket, so success from this routine says nothing about it.
        if (rc == 0)
            rc = pd_OpenType(ctx, &v->primary_ifp_packet.data, &v->primary_ifp_packet.numocts);
        if (rc == 0)
            rc = D_error_recovery(ctx, &v->error_recovery);
        return rc;
    }

    static int E_type_of_msg(RtContext *ctx, Type_of_msg *v)
    {
        rtdiag("%sType_of_msg: start\n", S::E);
        if (v->t != 1 && v->t != 2)
            return RT_LOG_ERROR(ctx, "fw_linux/media/t38_coder", RT_ERR_INVOPT);
        int rc = pe_bit(ctx, int(v->t - 1));
        // The value goes by pointer because the routines of S have the same signature in both
        // directions; the encoders only read it. This is one of the places where the two syntaxes
        // part.
        if (rc == 0)
            rc = v->t == 1 ? S::E_indicator(ctx, &v->u) : S::E_data(ctx, &v->u);
        if (rc == 0)
            rtdiag("%sType_of_msg: end\n", S::E);
        return rc;
    }

    static int D_type_of_msg(RtContext *ctx, Type_of_msg *v)
    {
        uint32_t bit = 0;
        int rc = pd_bit(ctx, &bit);
        if (rc)
            return rc;
        v->t = bit + 1;
        // For example, a choice bit of 0 followed by a 0 extension bit and the root value 3 gives
        // t = 1 and u = 3, the V.21 preamble.
        return v->t == 1 ? S::D_indicator(ctx, &v->u) : S::D_data(ctx, &v->u);
    }

    static int E_element(RtContext *ctx, Data_Field_element *v)
    {
        rtdiag("%sData_Field_element: start\n", S::E);
        // The presence bit leads the element, ahead of field_type, because the decoder must know
        // about optional parts before it reads the fields.
        int rc = pe_bit(ctx, v->m.field_dataPresent);
        if (rc == 0)
            rc = S::E_fieldType(ctx, &v->field_type);
        if (rc == 0 && v->m.field_dataPresent) {
            // The size range is not an argument of pe_OctetString; it travels in the context and
            // applies to the octet string coded next. It must therefore be added directly before
            // that call.
            rc = pu_addSizeConstraint(ctx, &field_data_lsize1);
            if (rc == 0)
                rc = pe_OctetString(ctx, v->field_data.numocts, v->field_data.data);
            // After a failure the constraint may still be attached, and it points to the range for
            // field_data. Cleared here, it cannot restrict an unrelated string coded later with
            // the same context.
            if (rc)
                ctx->sizeConstraint = nullptr;
        }
        if (rc == 0)
            rtdiag("%sData_Field_element: end\n", S::E);
        return rc;
    }

    static int D_element(RtContext *ctx, Data_Field_element *v)
    {
        uint32_t present = 0;
        int rc = pd_bit(ctx, &present);
        if (rc)
            return rc;
        v->m.field_dataPresent = present & 1;
        rc = S::D_fieldType(ctx, &v->field_type);
        // Without data the element ends here. field_data is left as it was, which is zero for
        // elements that decode_list allocated.
        if (rc || !present)
            return rc;
        rc = pu_addSizeConstraint(ctx, &field_data_lsize1);
        if (rc == 0)
            rc = pd_DynOctetString(ctx, &v->field_data);
        // Cleared on success and failure alike, so the range cannot carry over to the next element
        // or to another string.
        ctx->sizeConstraint = nullptr;
        return rc;
    }

    // The element count comes from the list, so a present but empty field is coded as a zero
    // length, which differs on the wire from an absent field.
    static int E_data_field(RtContext *ctx, Data_Field *v)
    {
        rtdiag("%sData_Field: start\n", S::E);
        int rc = encode_list(ctx, v, [ctx](void *d) {
            return d ? E_element(ctx, static_cast<Data_Field_element *>(d)) : RT_ERR_INVOPT;
        });
        if (rc == 0)
            rtdiag("%sData_Field: end\n", S::E);
        return rc;
    }

    static int D_data_field(RtContext *ctx, Data_Field *v)
    {
        return decode_list<T38FieldItem>(ctx, v, [ctx](Data_Field_element *e) { return D_element(ctx, e); });
    }

    static int E_ifp(RtContext *ctx, IFPPacket *v)
    {
        rtdiag("%sIFPPacket: start\n", S::E);
        // The flag is written first and tested again below; both must see the same value, or the
        // decoder would look for a list that is not there.
        int rc = pe_bit(ctx, v->m.data_fieldPresent);
        if (rc == 0)
            rc = E_type_of_msg(ctx, &v->type_of_msg);
        if (rc == 0 && v->m.data_fieldPresent)
            rc = E_data_field(ctx, &v->data_field);
        if (rc == 0)
            rtdiag("%sIFPPacket: end\n", S::E);
        return rc;
    }

    static int D_ifp(RtContext *ctx, IFPPacket *v)
    {
        // Clears the flag before the first read, so a packet that fails at once does not appear to
        // have a data field left from an earlier use of the structure.
        memset(&v->m, 0, sizeof v->m);
        uint32_t present = 0;
        int rc = pd_bit(ctx, &present);
        if (rc)
            return rc;
        v->m.data_fieldPresent = present & 1;
        rc = D_type_of_msg(ctx, &v->type_of_msg);
        // When the field is absent, data_field is not even initialised, so a caller has to test
        // data_fieldPresent before walking the list.
        if (rc == 0 && present)
            rc = D_data_field(ctx, &v->data_field);
        return rc;
    }
};

// An extensible enumeration (X.691 13): root values as a constrained whole
// number after a 0 bit; beyond the root a 1 bit and a normally small number.
inline int encode_extensible(RtContext *ctx, uint32_t value, uint32_t rootTop, uint32_t additions)
{
    int rc;
    // The range 0 to rootTop fixes the number of bits: with rootTop 15, indicator 3 is sent as 0
    // and then 0011. rootTop must be the same in the encoder and the decoder of a syntax.
    if (value <= rootTop) {
        rc = pe_bit(ctx, 0);
        if (rc == 0)
            rc = pe_ConsUnsigned(ctx, value, 0, rootTop);
        return rc;
    }
    rc = pe_bit(ctx, 1);
    if (rc)
        return rc;
    // The subtraction cannot wrap, since value is above rootTop here. With rootTop 15 and 7
    // additions, 16 is sent as 0 and 22 as 6, while 23 is past the additions and goes as 23. With
    // no additions the test is never true, so 16 is sent as 16.
    uint32_t index = value - (rootTop + 1) < additions ? value - (rootTop + 1) : value;
    return pe_SmallNonNegWholeNumber(ctx, index);
}

inline int decode_extensible(RtContext *ctx, uint32_t *value, uint32_t rootTop, uint32_t additions)
{
    uint32_t bit = 0;
    int rc = pd_bit(ctx, &bit);
    if (rc)
        return rc;
    // A 0 bit means a root value, and the constrained read delivers it directly.
    if (!bit)
        return pd_ConsUnsigned(ctx, value, 0, rootTop);
    // Read into a local first, so *value is untouched if the read fails. The index is then mapped
    // back: with rootTop 15 and 7 additions, 0 becomes 16 and 6 becomes 22, while 23 is kept as
    // 23. With no additions every index is kept, so 16 stays 16.
    uint32_t index = 0;
    rc = pd_SmallNonNegWholeNumber(ctx, &index);
    if (rc)
        return rc;
    *value = index < additions ? index + rootTop + 1 : index;
    return 0;
}

} // namespace t38per

// The named routines of one syntax over its Coder.
#define T38_DEFINE_SYNTAX(P, S)                                                                                 \
    int asn##P##E_UDPTLPacket(RtContext *c, UDPTLPacket *v) { return t38per::Coder<S>::E_udptl(c, v); }        \
    int asn##P##D_UDPTLPacket(RtContext *c, UDPTLPacket *v) { return t38per::Coder<S>::D_udptl(c, v); }        \
    int asn##P##E_UDPTLPacket_error_recovery(RtContext *c, UDPTLPacket_error_recovery *v)                      \
    {                                                                                                           \
        return t38per::Coder<S>::E_error_recovery(c, v);                                                        \
    }                                                                                                           \
    int asn##P##D_UDPTLPacket_error_recovery(RtContext *c, UDPTLPacket_error_recovery *v)                      \
    {                                                                                                           \
        return t38per::Coder<S>::D_error_recovery(c, v);                                                        \
    }                                                                                                           \
    int asn##P##E_UDPTLPacket_error_recovery_secondary_ifp_packets(                                            \
        RtContext *c, UDPTLPacket_error_recovery_secondary_ifp_packets *v)                                     \
    {                                                                                                           \
        return t38per::Coder<S>::E_secondary(c, v);                                                             \
    }                                                                                                           \
    int asn##P##D_UDPTLPacket_error_recovery_secondary_ifp_packets(                                            \
        RtContext *c, UDPTLPacket_error_recovery_secondary_ifp_packets *v)                                     \
    {                                                                                                           \
        return t38per::Coder<S>::D_secondary(c, v);                                                             \
    }                                                                                                           \
    int asn##P##E_UDPTLPacket_error_recovery_fec_info(RtContext *c, UDPTLPacket_error_recovery_fec_info *v)    \
    {                                                                                                           \
        return t38per::Coder<S>::E_fec_info(c, v);                                                              \
    }                                                                                                           \
    int asn##P##D_UDPTLPacket_error_recovery_fec_info(RtContext *c, UDPTLPacket_error_recovery_fec_info *v)    \
    {                                                                                                           \
        return t38per::Coder<S>::D_fec_info(c, v);                                                              \
    }                                                                                                           \
    int asn##P##E_UDPTLPacket_error_recovery_fec_info_fec_data(RtContext *c,                                   \
                                                               UDPTLPacket_error_recovery_fec_info_fec_data *v) \
    {                                                                                                           \
        return t38per::Coder<S>::E_fec_data(c, v);                                                              \
    }                                                                                                           \
    int asn##P##D_UDPTLPacket_error_recovery_fec_info_fec_data(RtContext *c,                                   \
                                                               UDPTLPacket_error_recovery_fec_info_fec_data *v) \
    {                                                                                                           \
        return t38per::Coder<S>::D_fec_data(c, v);                                                              \
    }                                                                                                           \
    int asn##P##E_IFPPacket(RtContext *c, IFPPacket *v) { return t38per::Coder<S>::E_ifp(c, v); }              \
    int asn##P##D_IFPPacket(RtContext *c, IFPPacket *v) { return t38per::Coder<S>::D_ifp(c, v); }              \
    int asn##P##E_Type_of_msg(RtContext *c, Type_of_msg *v) { return t38per::Coder<S>::E_type_of_msg(c, v); }  \
    int asn##P##D_Type_of_msg(RtContext *c, Type_of_msg *v) { return t38per::Coder<S>::D_type_of_msg(c, v); }  \
    int asn##P##E_Type_of_msg_t30_indicator(RtContext *c, uint32_t *v) { return S::E_indicator(c, v); }        \
    int asn##P##D_Type_of_msg_t30_indicator(RtContext *c, uint32_t *v) { return S::D_indicator(c, v); }        \
    int asn##P##E_Type_of_msg_t30_data(RtContext *c, uint32_t *v) { return S::E_data(c, v); }                  \
    int asn##P##D_Type_of_msg_t30_data(RtContext *c, uint32_t *v) { return S::D_data(c, v); }                  \
    int asn##P##E_Data_Field(RtContext *c, Data_Field *v) { return t38per::Coder<S>::E_data_field(c, v); }     \
    int asn##P##D_Data_Field(RtContext *c, Data_Field *v) { return t38per::Coder<S>::D_data_field(c, v); }     \
    int asn##P##E_Data_Field_element(RtContext *c, Data_Field_element *v)                                      \
    {                                                                                                           \
        return t38per::Coder<S>::E_element(c, v);                                                               \
    }                                                                                                           \
    int asn##P##D_Data_Field_element(RtContext *c, Data_Field_element *v)                                      \
    {                                                                                                           \
        return t38per::Coder<S>::D_element(c, v);                                                               \
    }                                                                                                           \
    int asn##P##E_Data_Field_element_field_type(RtContext *c, uint32_t *v) { return S::E_fieldType(c, v); }    \
    int asn##P##D_Data_Field_element_field_type(RtContext *c, uint32_t *v) { return S::D_fieldType(c, v); }

#endif
