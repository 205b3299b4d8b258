/* Call-control configuration records.
 *
 * One QZxModuleInfo per board module (section module.<id>) and one
 * QZxHostModuleInfo per host module (section host_module.<id>), with their
 * members: ports, Ethernet ports, host call-control groups, T.38 and RTP
 * parameters, IP-library key values and inbound routing rules; and the two
 * settings records filled from their own files, QZxTLSInfo (SIP over TLS)
 * and QZxSRTPInfo (secure RTP, RFC 3711).
 *
 * Call control copies these records byte for byte, so they are packed:
 * every field follows the previous one without a gap, in the order given.
 * Texts are zero-terminated in fixed arrays. Enumerated fields are 32-bit
 * integers holding the values of the enumerations below.
 */
#ifndef CCCONF_H
#define CCCONF_H

#include <stdint.h>

#include "pyrn_export.h"

#ifdef __cplusplus
#define CCC_STATIC_ASSERT static_assert
#else
#define CCC_STATIC_ASSERT _Static_assert
#endif

/* Interface type of a port: the clock port's bus (mvip, h1x0) or a trunk
 * line type. */
typedef int32_t QZxPortConfig;
enum {
  QZX_PORT_INACTIVE = 0,
  QZX_PORT_MVIP = 1,
  QZX_PORT_H1X0 = 2,
  QZX_PORT_T1_ISDN = 3,
  QZX_PORT_T1_ROBBED_BIT = 4,
  QZX_PORT_E1_ISDN = 5,
  QZX_PORT_E1_CAS = 6,
  QZX_PORT_E1_R2_CAS = 7,
  QZX_PORT_E1_DPNSS = 8,
  QZX_PORT_BRI = 9,
  QZX_PORT_ANALOG = 10,
  QZX_PORT_ANALOG_DID = 11,
  QZX_PORT_E1_QSIG = 21,
  QZX_PORT_T1_QSIG = 22,
  QZX_PORT_BRI_QSIG = 23,
};

typedef int32_t QZxLineEncoding; /* PCM law: 0 A-law, 1 mu-law */
enum { QZX_ALAW = 0, QZX_MULAW = 1 };

typedef int32_t QZxECCDIDMode;     /* 0 digits before connect, 1 after */
typedef int32_t QZxECCDIDFormat;   /* 0 raw, 1 DNIS+ANI, 2 ANI+DNIS, 3 DNIS, 4 ANI */
typedef int32_t QZxECCDIDEncoding; /* 0 DTMF, 1 MF */
typedef int32_t QZxECCCallType;    /* 1 speech, 2 modem, 99 automatic */
typedef int32_t TransferVariant;   /* 0 none ... 9 qsig */

typedef int32_t QZxIPPreference;
enum {
  QZX_IPV4_ONLY = 0,
  QZX_IPV6_ONLY = 1,
  QZX_IPV4_PREFERRED = 2,
  QZX_IPV6_PREFERRED = 3,
};

typedef int32_t QZxIPFamily; /* socket address family: 2 IPv4, 10 IPv6 */
enum { QZX_IP_FAMILY_V4 = 2, QZX_IP_FAMILY_V6 = 10 };

typedef int32_t QZxFaxTransportProtocol; /* 0 t38_only, 1 t38_first, 2 t38_never */

typedef int32_t ECC_TRACE_LEVEL;
enum {
  ECC_TRACE_NONE = 0,
  ECC_TRACE_ERROR = 1,
  ECC_TRACE_WARNING = 2,
  ECC_TRACE_BASIC = 3,
  ECC_TRACE_VERBOSE = 4,
};

#pragma pack(push, 1)

/* ---- Port records: a common head, then the line-type fields. -------- */

typedef struct {
  int32_t line_build_out;
  int32_t line_coding;
  int64_t protocol;
  int32_t emulation;
  int64_t switch_type;
  int64_t max_did_digits;
  int64_t unused_1; /* no key fills it */
  int64_t reject_incomplete_did;
  int64_t did_offset;
  int64_t disable_conn_ack;
  int64_t wait_for_conn_ack;
  int64_t wait_for_bchannel_status;
  char default_caller_id[15];
  int32_t numbering_type;
  int32_t numbering_plan;
  int32_t screening;
  int32_t presentation;
  QZxECCCallType call_type;
  int64_t NSF;
  int64_t sabme;
  TransferVariant transfer_variant;
} QZxT1IsdnPort;

typedef struct {
  int32_t line_build_out;
  int32_t line_type;
  int32_t line_coding;
  char protocol_file[256];
  int64_t max_did_digits;
  int64_t did_timeout;
  int64_t did_offset;
  int64_t reject_incomplete_did;
  int64_t flash_hook_duration;
  int64_t require_answer_signal;
  TransferVariant transfer_variant;
  uint8_t caller_id;
  uint8_t num_rings;
  int64_t loop_reversal_for_connect;
  int64_t loop_reversal_for_disconnect;
  QZxECCDIDMode did_mode;
  QZxECCDIDFormat did_format;
  QZxECCDIDEncoding did_encoding;
  char dnis_prefix[15];
  int64_t dnis_digits;
  char ani_prefix[15];
  int64_t ani_digits;
  char did_termination[15];
  int64_t missing_wait;
} QZxT1RobbedBitPort;

typedef struct {
  int32_t line_impedance;
  int32_t line_coding;
  int64_t crc;
  int64_t protocol;
  int32_t emulation;
  int64_t switch_type;
  int64_t max_did_digits;
  int64_t did_timeout;
  int64_t reject_incomplete_did;
  int64_t did_offset;
  int64_t send_dialcomplete;
  int64_t disable_conn_ack;
  int64_t wait_for_conn_ack;
  char default_caller_id[15];
  int32_t numbering_type;
  int32_t numbering_plan;
  int32_t screening;
  int32_t presentation;
  QZxECCCallType call_type;
  int64_t sabme;
  TransferVariant transfer_variant;
  uint8_t max_overlapped_digits;
  int64_t disable_call_proceed;
  int64_t send_restart;
} QZxE1IsdnPort;

typedef struct {
  int32_t line_impedance;
  int32_t line_coding;
  int64_t crc;
  char protocol_file[256];
  int64_t require_answer_signal;
  int64_t max_did_digits;
  int64_t did_timeout;
  int64_t did_offset;
  int64_t reject_incomplete_did;
  int64_t flash_hook_duration;
  TransferVariant transfer_variant;
  uint8_t caller_id;
  uint8_t num_rings;
  int64_t loop_reversal_for_connect;
  int64_t loop_reversal_for_disconnect;
  uint8_t suppress_auto_clear;
  QZxECCDIDMode did_mode;
  QZxECCDIDFormat did_format;
  QZxECCDIDEncoding did_encoding;
  char dnis_prefix[15];
  int64_t dnis_digits;
  char ani_prefix[15];
  int64_t ani_digits;
  char did_termination[15];
  int64_t missing_wait;
} QZxE1CasPort;

typedef struct {
  int32_t line_impedance;
  int32_t line_coding;
  int64_t crc;
  int64_t max_did_digits;
  char default_caller_id[15];
  char protocol_file[256];
} QZxE1R2CasPort;

typedef struct {
  int32_t line_impedance;
  int32_t line_coding;
  int64_t crc;
  int64_t max_did_digits;
  int64_t did_timeout;
  int64_t reject_incomplete_did;
  int64_t did_offset;
  int64_t send_dialcomplete;
  char default_caller_id[15];
  int64_t layer_2_designation;
  int64_t layer_3_designation;
  TransferVariant transfer_variant;
  uint8_t max_overlapped_digits;
} QZxE1DpnssPort;

/* The QSIG fields shared by T1 QSIG and E1 QSIG, after a 16-byte line head. */
typedef struct {
  int64_t max_did_digits;
  int64_t did_timeout;
  int64_t reject_incomplete_did;
  int64_t did_offset;
  int64_t send_dialcomplete;
  int64_t disable_conn_ack;
  char default_caller_id[15];
  int64_t collision_priority;
  int64_t emulation;
  int32_t numbering_type;
  int32_t numbering_plan;
  int32_t screening;
  int32_t presentation;
  QZxECCCallType call_type;
  int64_t sabme;
  TransferVariant transfer_variant;
  uint8_t max_overlapped_digits;
  int64_t enable_call_diversion;
  int64_t disable_alerting;
  int64_t request_aoc;
  int64_t disable_call_proceed;
  int64_t call_diversion_completion_timer;
  int64_t qsig_support;
} QZxQsigShared;

typedef struct {
  int32_t line_build_out;
  int32_t line_coding;
  int64_t unused_head; /* pads the head to the E1 head's room */
  QZxQsigShared q;
} QZxT1QsigPort;

typedef struct {
  int32_t line_impedance;
  int64_t crc;
  int32_t line_coding;
  QZxQsigShared q;
} QZxE1QsigPort;

typedef struct {
  int32_t emulation;
  int64_t max_did_digits;
  int64_t did_timeout;
  int64_t reject_incomplete_did;
  int64_t did_offset;
  int64_t send_dialcomplete;
  int64_t disable_conn_ack;
  int64_t wait_for_conn_ack;
  char default_caller_id_channel_0[15];
  char default_caller_id_channel_1[15];
  char unused_caller_id[2][15]; /* no key fills them */
  char msn[10][15];             /* msn_0 to msn_9 */
  int32_t numbering_type;
  int32_t numbering_plan;
  int32_t screening;
  int32_t presentation;
  QZxECCCallType call_type;
  int32_t datalink;
  int64_t preferred;
  int64_t redirect_as_calling_party;
  char spid[15];
  TransferVariant transfer_variant;
  uint8_t max_overlapped_digits;
  int64_t disable_call_proceed;
} QZxBriPort;

typedef struct {
  int8_t input_gain;
  int8_t output_gain;
  uint8_t caller_id;
  uint8_t num_rings;
  int64_t flash_hook_duration;
  int64_t missing_wait;
  char protocol_file[256];
  char country[256];
  int64_t max_did_digits;
  TransferVariant transfer_variant;
  int64_t loop_reversal_for_connect;
  int64_t loop_reversal_for_disconnect;
} QZxAnalogPort;

typedef struct {
  int8_t input_gain;
  int8_t output_gain;
  char protocol_file[256];
  int8_t line_coef;
  int64_t max_did_digits;
  int64_t did_timeout;
  int64_t did_offset;
  int64_t reject_incomplete_did;
} QZxAnalogDidPort;

/* Clock port (record 0), by its bus type. */
typedef struct {
  int64_t sec8k;
} QZxMvipClock;

typedef struct {
  int64_t bus_speed;
  int32_t master_drive;
  int32_t slave_source;
  int32_t master_ref_fallback;
} QZxH1x0Clock;

typedef struct {
  QZxPortConfig port_config;
  int64_t fractional_start_channel;
  int64_t fractional_channel_count;
  int64_t wait_for_service_timeout;
  uint64_t port_capabilities; /* filled by call control from the board */
  union {
    QZxT1IsdnPort t1_isdn;
    QZxT1RobbedBitPort t1_robbed_bit;
    QZxE1IsdnPort e1_isdn;
    QZxE1CasPort e1_cas;
    QZxE1R2CasPort e1_r2_cas;
    QZxE1DpnssPort e1_dpnss;
    QZxT1QsigPort t1_qsig;
    QZxE1QsigPort e1_qsig;
    QZxBriPort bri;
    QZxAnalogPort analog;
    QZxAnalogDidPort analog_did;
    QZxMvipClock mvip;
    QZxH1x0Clock h1x0;
  } u;
} QZxPortInfo;

/* ---- Board module ------------------------------------------------------ */

typedef struct {
  int32_t host_module;        /* the host module that serves the group, 1 to 9 */
  int32_t number_of_channels; /* 1 to 1024 */
  int64_t did_offset;         /* 0 to 255 */
} QZxHostCCInfo;

typedef struct {
  char primary_address[128]; /* address of the preferred family */
  char ip_netmask[128];
  char ip_gateway[128];
  char ip_broadcast[128];
  int32_t ip_arp_timeout;
  int32_t media_port_min;
  int32_t media_port_max;
  int32_t ethernet_speed;        /* 0 auto, 1 10, 2 100 */
  int32_t ethernet_duplex;       /* 1 half, 2 full */
  int32_t ethernet_flow_control; /* 0 auto, 1 receive, 2 transmit, 3 both */
  int32_t address_count;         /* addresses in use; 0 port unconfigured */
  int32_t ipv6_scope_id;         /* the number after '%' of the IPv6 address */
  char secondary_address[128];   /* address of the other family */
  QZxIPPreference ip_preference;
} QZxEthernetInfo;

typedef struct {
  int64_t module_id; /* first field: the sort key of the module list */
  QZxPortInfo ports[9];
  int32_t clock_mode;
  int32_t clock_source;
  int32_t clock_compatibility;
  int32_t module_type;
  QZxLineEncoding pcm_law;
  int64_t auto_connect;
  int64_t port_count;
  int64_t write_back;
  char preference_file[256];
  char connections[256];
  int64_t set_api;
  int32_t jate_redial_restriction;
  char jate_emergency_number[10][24];
  int64_t ethernet_count;
  QZxEthernetInfo ethernet[3];
  int64_t host_cc_count;
  QZxHostCCInfo host_cc[10];
  int32_t channels;
  char vb_firm[256];
  int64_t static_ring_detect_enable;
  char model[256];
} QZxModuleInfo;

/* ---- Host module ------------------------------------------------------- */

typedef struct {
  char name[256]; /* the key's name as the IP library declares it */
  int32_t type;   /* the library's key type, 0 to 7 */
  /* Types 0, 3, 4, 7: the text; 6: the selected keyword; 1: int32_t and
   * 2: uint32_t at the start; 5: a pointer at the start to an owned text. */
  unsigned char value[256];
} QZxHostModuleKey;

typedef struct {
  int32_t t38_fax_version;
  int32_t t38_max_bit_rate;
  int32_t t38_fax_fill_bit_removal;
  int32_t t38_fax_transcoding_MMR;
  int32_t t38_fax_transcoding_JBIG;
  int32_t t38_fax_rate_management;
  int32_t t38_fax_max_buffer;
  int32_t t38_fax_max_datagram_recv;
  int32_t t38_fax_udp_EC;
  int32_t t38_fax_max_datagram_send;
  int32_t t38_UDPTL_redundancy_depth_control;
  int32_t t38_UDPTL_redundancy_depth_image;
  int32_t t38_t30_fastnotify;
  int32_t media_renegotiate_delay_inbound;
  int32_t media_renegotiate_delay_outbound;
  int32_t rtp_ced_enable;
  QZxFaxTransportProtocol fax_transport_protocol;
  int32_t t38_type_of_service;
  int32_t media_passthrough_timeout_inbound;
  int32_t media_passthrough_timeout_outbound;
  int32_t t38_initial_media;
  int32_t t38_stream_renegotiation;
  int32_t literal_values;   /* use literal_bit_rate and the IAF datagram in an offer */
  int32_t literal_bit_rate; /* a peer's T38MaxBitRate in bit/s */
  int32_t t38_fax_max_datagram_iaf;
  int32_t g711_fallback_rtp_reinvite; /* 2 when enabled, 1 otherwise */
} QZxT38Info;

typedef struct {
  uint8_t rtp_frame_duration;
  int32_t rtp_jitter_buffer_depth;
  uint8_t rtp_reorder_enable;
  uint8_t rtp_voice_frame_replacement;
  uint8_t rtp_silence_control; /* 237 inband, 236 suppress */
  uint8_t rtp_type_of_service;
  char* rtp_codec; /* the key's whole value, repeated items on separate lines */
  uint8_t t38_offer_as_ced;
  uint8_t rtp_timing_control;
  uint8_t rfc_2833_outgoing_advertise;
  uint8_t rfc_2833_enabled;
} QZxRTPInfo;

typedef struct QZxSRTPInfo {
  int32_t srtp_accept;
  int32_t srtp_enforce;
  char srtp_crypto_suite[257];
  int32_t srtp_master_key_len;
  int32_t srtp_salting_key_len;
  int32_t srtp_num_keys;
  int32_t srtp_mki_len;
  int32_t srtp_lifetime;  /* key lifetime, a power of two of packets */
  int32_t srtcp_lifetime; /* likewise for SRTCP */
  int32_t srtp_kdr;       /* key derivation rate, a power of two */
  int32_t srtp_window_size;
  int32_t srtp_unencrypted_flag;
  int32_t srtcp_unencrypted_flag;
  int32_t srtp_unauthenticated_flag;
} QZxSRTPInfo;

typedef struct QZxTLSInfo {
  int16_t tls_word; /* the SIP library's own; never read from the file */
  int32_t sip_tls_method;
  char local_rsa_private_key_filename[257];
  char local_rsa_private_key_password[2048];
  char local_rsa_cert_filename[257];
  char local_dss_private_key_filename[257];
  char local_dss_private_key_password[2048];
  char local_dss_cert_filename[257];
  int32_t ca_cert_number;
  char ca_cert_filename[128][257];
  int32_t chain_cert_number;
  char chain_cert_filename[128][257];
  int32_t crl_number;
  char crl_filename[128][257];
  char local_cipher_suite[257];
  char dh_param_512_filename[257];
  char dh_param_1024_filename[257];
  char dh_param_2048_filename[257];
  char session_id[257];
  int32_t sip_persistence;
  int32_t client_cert_required;
  int32_t tls_word_a; /* the SIP library's own */
  int32_t tls_word_b;
  int32_t allow_self_signed_certs;
} QZxTLSInfo;

typedef struct {
  int32_t rule_index; /* n of the section routing.<n> */
  int32_t rule_valid; /* 1 once read and validated */
  int32_t min_channel;
  int32_t max_channel;
  char called_address[256];
  char calling_address[256];
} QZxRoutingRule;

typedef struct {
  int64_t module_id; /* first field: the sort key of the host-module list */
  int64_t write_back;
  int32_t inbound_call_timeout; /* ms */
  int64_t ip_stack_trace;
  char module_library[256];
  uint8_t enabled;
  uint8_t media_use_unique_port;
  int32_t key_count;
  QZxHostModuleKey* keys; /* owned */
  QZxT38Info t38;
  QZxRTPInfo rtp;
  QZxTLSInfo* tls;   /* not owned */
  QZxSRTPInfo* srtp; /* not owned */
  char routing_table[256];
  int64_t routing_rule_count;
  QZxRoutingRule routing_rules[101]; /* by rule number; entry 0 unused */
} QZxHostModuleInfo;

#pragma pack(pop)

/* Sizes follow from the packed field lists. */
CCC_STATIC_ASSERT(sizeof(QZxHostCCInfo) == 16, "QZxHostCCInfo");
CCC_STATIC_ASSERT(sizeof(QZxEthernetInfo) == 676, "QZxEthernetInfo");
CCC_STATIC_ASSERT(sizeof(QZxT38Info) == 104, "QZxT38Info");
CCC_STATIC_ASSERT(sizeof(QZxRTPInfo) == 9 + sizeof(char*) + 4, "QZxRTPInfo");
CCC_STATIC_ASSERT(sizeof(QZxSRTPInfo) == 309, "QZxSRTPInfo");
CCC_STATIC_ASSERT(sizeof(QZxRoutingRule) == 528, "QZxRoutingRule");
CCC_STATIC_ASSERT(sizeof(QZxHostModuleKey) == 516, "QZxHostModuleKey");
CCC_STATIC_ASSERT(sizeof(QZxTLSInfo) == 105135, "QZxTLSInfo");
CCC_STATIC_ASSERT(sizeof(QZxT1QsigPort) == sizeof(QZxE1QsigPort), "QSIG heads");
CCC_STATIC_ASSERT(sizeof(QZxAnalogPort) == 560, "QZxAnalogPort");
CCC_STATIC_ASSERT(sizeof(QZxPortInfo) == 36 + 560, "QZxPortInfo");
CCC_STATIC_ASSERT(sizeof(QZxModuleInfo) == 8908, "QZxModuleInfo");
CCC_STATIC_ASSERT(sizeof(QZxHostModuleInfo) == 54007 + 3 * sizeof(void*), "QZxHostModuleInfo");

#endif
