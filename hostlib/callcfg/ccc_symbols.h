/* Keyword tables of the call-control configuration vocabulary.
 *
 * Each enumerated key of the call-control, SIP-over-TLS and secure-RTP files
 * is read and written through one of these tables: a reader takes the first
 * row whose keyword equals the lower-cased value, a writer emits the keyword
 * of the first row whose value matches. Several keywords may share a value.
 * Every table ends with the row {0xffff, nullptr}. Keywords are file-format
 * vocabulary (switch variants included) and stay exactly as written. */
#ifndef CCC_SYMBOLS_H
#define CCC_SYMBOLS_H

#include <stdint.h>

#include "pyrn_export.h"

struct ccc_symbol {
  int64_t value;
  const char* keyword; /* null ends the table */
};

const int64_t CCC_SYMBOL_END = 0xffff;

/* Number of keyword rows of a table (the end row not counted). */
PYRN_API int ccc_symbol_count(const ccc_symbol* table);

extern PYRN_API const ccc_symbol ccc_port_config_symbols[16];
extern PYRN_API const ccc_symbol ccc_emulation_symbols[10];
extern PYRN_API const ccc_symbol ccc_t1_line_build_out_symbols[9];
extern PYRN_API const ccc_symbol ccc_e1_line_impedance_symbols[3];
extern PYRN_API const ccc_symbol ccc_framing_symbols[3];
extern PYRN_API const ccc_symbol ccc_t1_line_coding_symbols[5];
extern PYRN_API const ccc_symbol ccc_did_mode_symbols[3];
extern PYRN_API const ccc_symbol ccc_did_format_symbols[6];
extern PYRN_API const ccc_symbol ccc_did_encoding_symbols[3];
extern PYRN_API const ccc_symbol ccc_e1_line_coding_symbols[3];
extern PYRN_API const ccc_symbol ccc_numbering_type_symbols[10];
extern PYRN_API const ccc_symbol ccc_numbering_plan_symbols[5];
extern PYRN_API const ccc_symbol ccc_presentation_symbols[5];
extern PYRN_API const ccc_symbol ccc_screening_symbols[6];
extern PYRN_API const ccc_symbol ccc_bri_datalink_symbols[4];
extern PYRN_API const ccc_symbol ccc_master_drive_symbols[5];
extern PYRN_API const ccc_symbol ccc_slave_source_symbols[7];
extern PYRN_API const ccc_symbol ccc_master_ref_fallback_symbols[17];
extern PYRN_API const ccc_symbol ccc_line_encoding_symbols[7];
extern PYRN_API const ccc_symbol ccc_clock_mode_symbols[4];
extern PYRN_API const ccc_symbol ccc_clock_compatibility_symbols[4];
extern PYRN_API const ccc_symbol ccc_clock_source_symbols[16];
extern PYRN_API const ccc_symbol ccc_ecc_call_type[4];
extern PYRN_API const ccc_symbol ccc_boolean_symbols[9];
extern PYRN_API const ccc_symbol ccc_trace_level_symbols[6];
extern PYRN_API const ccc_symbol ccc_module_api_to_use_symbols[4];
extern PYRN_API const ccc_symbol ccc_bus_speed_symbols[4];
extern PYRN_API const ccc_symbol ccc_t1_isdn_protocol_symbols[6];
extern PYRN_API const ccc_symbol ccc_e1_isdn_protocol_symbols[6];
extern PYRN_API const ccc_symbol ccc_e1_dpnss_layer2_symbols[3];
extern PYRN_API const ccc_symbol ccc_e1_dpnss_layer3_symbols[3];
extern PYRN_API const ccc_symbol ccc_t1_isdn_nsf_symbols[10];
extern PYRN_API const ccc_symbol ccc_isdn_switch_type_symbols[10];
extern PYRN_API const ccc_symbol ccc_jate_redial_restriction_symbols[4];
extern PYRN_API const ccc_symbol ccc_transfer_variant_symbols[11];
extern PYRN_API const ccc_symbol ccc_ethernet_speed_symbols[4];
extern PYRN_API const ccc_symbol ccc_ethernet_duplex_symbols[3];
extern PYRN_API const ccc_symbol ccc_ethernet_flow_control_symbols[5];
extern PYRN_API const ccc_symbol ccc_t38_bit_rate_symbols[15];
extern PYRN_API const ccc_symbol ccc_t38_fax_rate_management_symbols[3];
extern PYRN_API const ccc_symbol ccc_t38_fax_udp_ec_symbols[3];
extern PYRN_API const ccc_symbol ccc_t38_stream_renegotiation_symbols[4];
extern PYRN_API const ccc_symbol ccc_qsig_collision_priority_symbols[3];
extern PYRN_API const ccc_symbol ccc_qsig_support_symbols[3];
extern PYRN_API const ccc_symbol ccc_fax_transport_protocol_symbols[4];
extern PYRN_API const ccc_symbol ccc_rtp_silence_control_symbols[3];
extern PYRN_API const ccc_symbol ccc_rtp_voice_frame_replacement_symbols[7];
extern PYRN_API const ccc_symbol ccc_ip_preference_symbols[5];
extern PYRN_API const ccc_symbol ccc_tls_method[6];
extern PYRN_API const ccc_symbol ccc_sip_enabled[5];

#endif
