// Printers of decoded IFP and UDPTL values (diagnostics), field by field
// with dotted names, on the run time's print services.
#include <cstdio>

// Names are cut at 256 characters, which diagnostics can bear.
#pragma GCC diagnostic ignored "-Wformat-truncation"

#include "t38_coder.h"

namespace {

// Prints one value as a single line: the looked-up text when there is one, otherwise the raw
// number, so a value without a name still shows up. The callers dereference the value for the
// lookup before they get here, so it must not be null.
void print_enum(const char *name, const uint32_t *value, const char *text)
{
    printf("%s = ", name);
    if (text)
        printf("%s\n", text);
    else
        printf("%u\n", *value);
}

} // namespace

extern "C" {

void asn1Print_Type_of_msg_t30_indicator(const char *name, const uint32_t *value)
{
    print_enum(name, value, t38_indicator_name(*value));
}

void asn1Print_Type_of_msg_t30_data(const char *name, const uint32_t *value)
{
    print_enum(name, value, t38_data_name(*value));
}

void asn1Print_Data_Field_element_field_type(const char *name, const uint32_t *value)
{
    print_enum(name, value, t38_field_type_name(*value));
}

// The number in t picks the alternative: 1 is printed as an indicator, 2 as a data type. With any
// other t, the t line is the whole output. Both alternatives are read from the same word u, so t
// must be right for the text to make sense.
void asn1Print_Type_of_msg(const char *name, const Type_of_msg *value)
{
    // Each level builds its longer name in its own buffer. For the name "ifp.type_of_msg" and t =
    // 1 the second line starts with "ifp.type_of_msg.u.t30_indicator". A name that does not fit is
    // cut, but still ends in a null.
    char n[256];
    printf("%s.t = %d\n", name, int(value->t));
    if (value->t == 1) {
        snprintf(n, sizeof n, "%s.u.t30_indicator", name);
        asn1Print_Type_of_msg_t30_indicator(n, &value->u);
    } else if (value->t == 2) {
        snprintf(n, sizeof n, "%s.u.t30_data", name);
        asn1Print_Type_of_msg_t30_data(n, &value->u);
    }
}

void asn1Print_Data_Field_element(const char *name, const Data_Field_element *value)
{
    char n[256];
    printf("%s.m.field_dataPresent = %d\n", name, int(value->m.field_dataPresent));
    snprintf(n, sizeof n, "%s.field_type", name);
    asn1Print_Data_Field_element_field_type(n, &value->field_type);
    // The octets are looked at only when the presence flag is set; without it, field_data may hold
    // nothing valid.
    if (value->m.field_dataPresent) {
        snprintf(n, sizeof n, "%s.field_data", name);
        rtPrintOctStr(n, value->field_data.numocts, value->field_data.data, ".");
    }
}

void asn1Print_Data_Field(const char *name, const Data_Field *value)
{
    char n[256];
    printf("%s.count = %d\n", name, int(value->count));
    int i = 0;
    // The walk follows the links to the null at the end and does not use count, so the printed
    // count and the number of elements can be compared. The index serves only the names.
    for (RtDListNode *x = value->head; x; x = x->next, i++) {
        snprintf(n, sizeof n, "%s.elem[%d]", name, i);
        asn1Print_Data_Field_element(n, static_cast<const Data_Field_element *>(x->data));
    }
}

void asn1Print_IFPPacket(const char *name, const IFPPacket *value)
{
    char n[256];
    printf("%s.m.data_fieldPresent = %d\n", name, int(value->m.data_fieldPresent));
    snprintf(n, sizeof n, "%s.type_of_msg", name);
    asn1Print_Type_of_msg(n, &value->type_of_msg);
    // The flag line above is printed either way, which tells an absent data field from a present
    // one with count 0.
    if (value->m.data_fieldPresent) {
        snprintf(n, sizeof n, "%s.data_field", name);
        asn1Print_Data_Field(n, &value->data_field);
    }
}

void asn1Print_UDPTLPacket_error_recovery_fec_info_fec_data(const char *name,
                                                            const UDPTLPacket_error_recovery_fec_info_fec_data *value)
{
    char n[256];
    printf("%s.n = %d\n", name, int(value->n));
    // A null array prints its n line and no elements.
    for (uint32_t i = 0; value->elem && i < value->n; i++) {
        snprintf(n, sizeof n, "%s.elem[%d]", name, int(i));
        rtPrintOctStr(n, value->elem[i].numocts, value->elem[i].data, ".");
    }
}

void asn1Print_UDPTLPacket_error_recovery_fec_info(const char *name, const UDPTLPacket_error_recovery_fec_info *value)
{
    char n[256];
    snprintf(n, sizeof n, "%s.fec_npackets", name);
    printf("%s = %d\n", n, value->fec_npackets);
    snprintf(n, sizeof n, "%s.fec_data", name);
    asn1Print_UDPTLPacket_error_recovery_fec_info_fec_data(n, &value->fec_data);
}

void asn1Print_UDPTLPacket_error_recovery_secondary_ifp_packets(
    const char *name, const UDPTLPacket_error_recovery_secondary_ifp_packets *value)
{
    char n[256];
    printf("%s.count = %d\n", name, int(value->count));
    int i = 0;
    for (RtDListNode *x = value->head; x; x = x->next, i++) {
        const RtOctStr *o = static_cast<const RtOctStr *>(x->data);
        snprintf(n, sizeof n, "%s.elem[%d]", name, i);
        // A secondary packet is printed as raw octets; it is not decoded into its IFP fields here.
        rtPrintOpenType(n, o->numocts, o->data, ".");
    }
}

void asn1Print_UDPTLPacket_error_recovery(const char *name, const UDPTLPacket_error_recovery *value)
{
    char n[256];
    printf("%s.t = %d\n", name, int(value->t));
    // Here the alternatives are pointers, unlike those of Type_of_msg, so each is checked as well
    // as t. With t = 1 and a null pointer only the t line appears.
    if (value->t == 1 && value->u.secondary_ifp_packets) {
        snprintf(n, sizeof n, "%s.u.secondary_ifp_packets", name);
        asn1Print_UDPTLPacket_error_recovery_secondary_ifp_packets(n, value->u.secondary_ifp_packets);
    } else if (value->t == 2 && value->u.fec_info) {
        snprintf(n, sizeof n, "%s.u.fec_info", name);
        asn1Print_UDPTLPacket_error_recovery_fec_info(n, value->u.fec_info);
    }
}

void asn1Print_UDPTLPacket(const char *name, const UDPTLPacket *value)
{
    char n[256];
    snprintf(n, sizeof n, "%s.seq_number", name);
    printf("%s = %u\n", n, unsigned(value->seq_number));
    snprintf(n, sizeof n, "%s.primary_ifp_packet", name);
    rtPrintOpenType(n, value->primary_ifp_packet.numocts, value->primary_ifp_packet.data, ".");
    snprintf(n, sizeof n, "%s.error_recovery", name);
    asn1Print_UDPTLPacket_error_recovery(n, &value->error_recovery);
}

} // extern "C"
