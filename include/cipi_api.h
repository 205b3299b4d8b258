/* The SIP call-control library's records and entry points.
 *
 * The host loads libqeltsip.so at run time and binds the CIPI_ functions
 * by name. Commands go in as one CIPI_cmd record each (read during the
 * call; only the channel handle is written back), events come out as whole
 * CIPI_evt records copied from the library's queue. Every function returns
 * a CIPI_error code and never throws. */
#ifndef CIPI_API_H
#define CIPI_API_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of the exported functions. */
typedef enum CIPI_error {
  Error_CIPI_OK = 0,
  Error_CIPI_System = 1,
  Error_CIPI_BadCall = 2,
  Error_CIPI_Timeout = 3,
  Error_CIPI_BadFunctionForState = 4,
  Error_CIPI_NotInitialized = 5,
  Error_CIPI_ErrorCodeNotFound = 6,
  Error_CIPI_InvalidCallRecord = 7,
  Error_CIPI_InvalidConfiguration = 8,
  Error_CIPI_BadTransport = 9,
  Error_CIPI_InvalidParameter = 10,
  Error_CIPI_UnsupportedBodyType = 11,
  Error_CIPI_NoGatewayAvailable = 12,
  Error_CIPI_BadSDP = 13,
  Error_CIPI_Unknown = 14,
  /* misuse codes, with texts from CIPI_GetErrorString */
  Error_CIPI_CannotAllocateCall = -1,
  Error_CIPI_NullPointer = -2,
  Error_CIPI_InvalidParameterMisuse = -3
} CIPI_error;

typedef enum CIPI_cmd_id {
  Command_CIPI_NULL = 0,
  Command_CIPI_AnswerCall = 1,
  Command_CIPI_DropCall = 2,
  Command_CIPI_Hold = 3,
  Command_CIPI_MakeCall = 4,
  Command_CIPI_MediaSelectAck = 5,
  Command_CIPI_Recover = 6,
  Command_CIPI_Release = 7,
  Command_CIPI_RenegotiateMedia = 8,
  Command_CIPI_SendAlerting = 9,
  Command_CIPI_SendMessage = 10,
  Command_CIPI_SetMediaStream = 11,
  Command_CIPI_Transfer = 12,
  Command_CIPI_SetMediaCapabilities = 13,
  Command_CIPI_RefuseMediaOffer = 14,
  Command_CIPI_QuerySelectedMedia = 15,
  Command_CIPI_QueryConfiguredMedia = 16,
  Command_CIPI_MakeCallAuthenticated = 17,
  Command_CIPI_ResetCall = 18,
  Command_CIPI_DNSLookup = 19,
  Command_CIPI_RenegotiateMediaAuthenticated = 20,
  Command_CIPI_SetUserSIPHeaders = 21,
  Command_CIPI_SendAccepted = 22,
  Command_CIPI_MediaSelectAckDrop = 23,
  Command_CIPI_QueryGatewayStatus = 24,
  Command_CIPI_GenerateInboundSrtpKeys = 25,
  Command_CIPI_GenerateOutboundSrtpKeys = 26
} CIPI_cmd_id;
#define CIPI_CMD_COUNT 27

typedef enum CIPI_evt_id {
  Event_CIPI_WakeUp = -1, /* the event queue's internal wake-up record */
  Event_CIPI_NULL = 0,
  Event_CIPI_Active = 1,
  Event_CIPI_AlertingInbound = 2,
  Event_CIPI_AlertingOutbound = 3,
  Event_CIPI_CallError = 4,
  Event_CIPI_Idle = 5,
  Event_CIPI_MediaAcknowledged = 6,
  Event_CIPI_MediaRefused = 7,
  Event_CIPI_MediaSelected = 8,
  Event_CIPI_MediaOffer = 9,
  Event_CIPI_OutboundInitiated = 10,
  Event_CIPI_Released = 11,
  Event_CIPI_SendMessageComplete = 12,
  Event_CIPI_SendMessageDetected = 13,
  Event_CIPI_MediaCapabilitiesOffer = 14,
  Event_CIPI_DelayedMediaOffer = 15,
  Event_CIPI_QuerySelectedMedia = 16,
  Event_CIPI_QueryConfiguredMedia = 17,
  Event_CIPI_RemoteCapabilities = 18,
  Event_CIPI_MakeCallAuthenticated = 19,
  Event_CIPI_DNSLookupComplete = 20,
  Event_CIPI_RenegotiateMediaAuthenticated = 21,
  Event_CIPI_ProceedingOutbound = 22,
  Event_CIPI_InboundSIPHeaders = 23,
  Event_CIPI_GatewayStatus = 24,
  Event_CIPI_GatewayStatusChange = 25,
  Event_CIPI_InboundSrtpInitiated = 26,
  Event_CIPI_OutboundSrtpInitiated = 27
} CIPI_evt_id;
#define CIPI_EVT_COUNT 28

/* Reason of DropCall, ResetCall and RefuseMediaOffer: which SIP status a
 * rejection uses when the subcause is 0. */
typedef enum CIPI_reason {
  CIPI_REASON_NONE = 0,
  CIPI_REASON_CALL_NOT_ANSWERED = 1,
  CIPI_REASON_NO_SUPPORTED_MEDIA = 2,
  CIPI_REASON_NO_T38_SUPPORT = 3,
  CIPI_REASON_UNSUPPORTED_MEDIA_TYPE = 4, /* 415 */
  CIPI_REASON_RANGE_NOT_SATISFIABLE = 5   /* 416 */
} CIPI_reason;

/* SDP transport of one media description. */
typedef enum CIPI_transport {
  CIPI_TRANSPORT_UNKNOWN = 0,
  CIPI_TRANSPORT_RTP = 1,
  CIPI_TRANSPORT_UDPTL = 2,
  CIPI_TRANSPORT_UDP = 3,
  CIPI_TRANSPORT_TCP = 4,
  CIPI_TRANSPORT_RTP_TX_ONLY = 5,
  CIPI_TRANSPORT_RTP_RX_ONLY = 6,
  CIPI_TRANSPORT_TCP_TX_ONLY = 7,
  CIPI_TRANSPORT_TCP_RX_ONLY = 8,
  CIPI_TRANSPORT_RTP_SAVP = 9
} CIPI_transport;

/* One SDES inline key (RFC 4568 section 6.1). */
typedef struct CIPI_inline_parameter {
  int32_t master_key_length;  /* bits */
  int32_t master_salt_length; /* bits */
  char key_text[64];          /* base64 of key then salt; empty: to be generated */
  uint8_t master_key[32];
  uint8_t master_salt[16];
  int32_t lifetime;           /* exponent n of 2^n, 1..48; 0 not given */
  int32_t lifetime_above_17;  /* n - 17 for n >= 17, else 0 */
  int32_t mki_value;          /* 0: no MKI */
  int32_t mki_length;         /* bytes, 1..4; 0: no MKI */
} CIPI_inline_parameter;

/* One a=crypto line. */
typedef struct CIPI_crypto_line {
  int32_t tag; /* writing: 0 stands for the position plus one */
  char crypto_suite[52];
  int32_t key_count; /* 0..4 */
  CIPI_inline_parameter keys[4];
  uint32_t kdr; /* 0..24; 0 not given */
  uint32_t wsh; /* 64..256; 0 not given */
  uint32_t unencrypted_srtp;
  uint32_t unencrypted_srtcp;
  uint32_t unauthenticated_srtp;
} CIPI_crypto_line;

typedef struct CIPI_media_format {
  char name[50];
  uint8_t payload_type; /* 255: not given */
} CIPI_media_format;

typedef struct CIPI_media_parameter {
  char name[50];
  char value[50];
} CIPI_media_parameter;

/* One media description, or one further format of the media line before. */
typedef struct CIPI_single_offer {
  uintptr_t continuation; /* 1: continues the entry before it */
  char media_class[52];
  int32_t transport; /* CIPI_transport */
  char connection_address[256];
  uint16_t port; /* 0 disables the description */
  int16_t ip_family;
  int32_t format_count; /* 0..10 */
  int32_t non_sendrecv;
  CIPI_media_format formats[10];
  int32_t parameter_count; /* 0..15 */
  CIPI_media_parameter parameters[15];
  int32_t crypto_count; /* 0..10 */
  CIPI_crypto_line crypto[10];
  int32_t telephone_event_clock_rate; /* -1 when none */
} CIPI_single_offer;

/* One SDP session. */
typedef struct CIPI_media_offer {
  uintptr_t reserved;
  int32_t ip_family;
  int32_t count; /* 0..10 */
  uint8_t master_slave;
  CIPI_single_offer offers[10];
  unsigned long session_id;
  unsigned long session_version;
} CIPI_media_offer;

/* Payload of DropCall, ResetCall and RefuseMediaOffer. */
typedef struct CIPI_drop {
  intptr_t cause;
  intptr_t subcause;
  intptr_t unused;
  int32_t reason; /* CIPI_reason */
} CIPI_drop;

/* Payload of MakeCall, MakeCallAuthenticated, DNSLookup and
 * RenegotiateMediaAuthenticated. */
typedef struct CIPI_outbound_call {
  char from[256];
  char destination[260];
  CIPI_media_offer offer;
  uint8_t reserved[8];
  uint16_t ip_family; /* 2 IPv4, 10 IPv6 */
  int32_t transport;  /* 0 default, 1 UDP, 2 TCP, 3 TLS */
  int32_t fax_kind;   /* 0..3 */
  int32_t host_word;
  uint8_t retry;
} CIPI_outbound_call;

typedef struct CIPI_query_media {
  uint32_t reserved[13];
  CIPI_media_offer offer;
} CIPI_query_media;

/* Payload of SetUserSIPHeaders: up to five extra headers. */
typedef struct CIPI_user_sip_headers {
  int32_t count; /* 0..5 */
  struct {
    char name[64];
    char value[128];
  } headers[5];
} CIPI_user_sip_headers;

typedef struct CIPI_cmd {
  void* channel;        /* written by the library when it creates a channel */
  void* call_reference; /* the host's, echoed in every event of the channel */
  int32_t command;      /* CIPI_cmd_id */
  union {
    CIPI_drop drop;
    intptr_t release_cause;
    CIPI_media_offer offer;
    CIPI_query_media query;
    CIPI_outbound_call call;
    CIPI_user_sip_headers user_headers;
  } u;
} CIPI_cmd;

/* Payload of Idle, MediaRefused and Released. */
typedef struct CIPI_cause {
  long cause;
  long subcause;
  long location;
  uint32_t reserved;
  uint8_t proxy_count;
} CIPI_cause;

typedef struct CIPI_SIP_HEADER_NODE {
  char* name;
  char* value;
  struct CIPI_SIP_HEADER_NODE* next;
} CIPI_SIP_HEADER_NODE;

/* Headers of a received message, built in place: the pointers point into
 * the record, so a copy must re-base them. */
typedef struct CIPI_sip_header_list {
  int32_t count;
  CIPI_SIP_HEADER_NODE first;
  char area[4255];
} CIPI_sip_header_list;

/* Payload of AlertingInbound. */
typedef struct CIPI_alerting {
  char calling_party[256];
  char called_party[256];
  char first_redirecting_party[256];
  long call_type;
  uint8_t presentation_indicator;
  uint8_t screening_indicator;
  char calling_name[256];
  uint32_t name_character_set;
  uint32_t first_redirection_reason;
  uint32_t redirection_counter;
  char last_redirecting_party[256];
  uint32_t last_redirection_reason;
  char referred_by[1384];
  int16_t ip_family;
  int32_t sip_fax_preference;
  CIPI_sip_header_list headers;
} CIPI_alerting;

/* Payload of DNSLookupComplete. */
typedef struct CIPI_dns_result {
  uint8_t ipv4_found;
  uint8_t ipv6_found;
} CIPI_dns_result;

typedef struct CIPI_evt {
  void* channel;        /* null in Released */
  void* call_reference; /* the reference last given by a command */
  int32_t event;        /* CIPI_evt_id; -1 the queue's wake-up record */
  union {
    CIPI_cause cause;
    CIPI_alerting alerting;
    CIPI_sip_header_list headers;
    CIPI_media_offer offer;
    CIPI_dns_result dns;
  } u;
  int32_t call_transport; /* 1 UDP, 2 TCP, 3 TLS */
  char call_id[256];
} CIPI_evt;

/* Five RTP setting words; kept, not interpreted. */
typedef struct CIPI_RTPInfo {
  uint32_t words[5];
} CIPI_RTPInfo;

/* The host's T.38 settings, 26 words in the order of its T.38 record. */
typedef struct CIPI_T38Info {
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
  int32_t fax_transport_protocol; /* 2: never T.38 (pass-through) */
  int32_t t38_type_of_service;
  int32_t media_passthrough_timeout_inbound;
  int32_t media_passthrough_timeout_outbound;
  int32_t t38_initial_media;
  int32_t t38_stream_renegotiation;
  int32_t t38_iaf_mode;
  int32_t t38_iaf_max_bit_rate;
  int32_t t38_fax_max_datagram_iaf;
  int32_t g711_fallback_rtp_reinvite;
} CIPI_T38Info;

typedef struct CIPI_stats {
  uint32_t sent;
  uint32_t received;
  uint32_t reserved[2];
} CIPI_stats;

/* Secure-RTP settings; the library uses the first two words. */
typedef struct CIPI_SRTPConfig {
  int32_t srtp_accept;
  int32_t srtp_enforce;
  const char* crypto_suite;
  uint32_t numbers[11];
} CIPI_SRTPConfig;

/* SIP-over-TLS settings, kept for the TLS set-up. */
typedef struct CIPI_TLSConfig {
  uint16_t method;
  char rsa_key_file[257];
  char rsa_key_password[2048];
  char rsa_cert_file[257];
  char dss_key_file[257];
  char dss_key_password[2048];
  char dss_cert_file[257];
  int32_t ca_cert_number;
  const char* const* ca_cert_files;
  int32_t chain_cert_number;
  const char* const* chain_cert_files;
  int32_t crl_number;
  const char* const* crl_files;
  char cipher_suite[257];
  char dh_param_512[257];
  char dh_param_1024[257];
  char dh_param_2048[257];
  char session_id[257];
  uint32_t persistence;
  uint32_t client_cert_required;
  uint32_t block_udp;
  uint32_t block_tcp;
  uint32_t allow_self_signed;
} CIPI_TLSConfig;

typedef void (*CIPI_trace_callback)(uint32_t level, const char* format, ...);
/* 1 found and copied (length: text length + 1); -1 buffer too small
 * (length: size needed); 0 no such key (length 0). */
typedef int (*CIPI_config_callback)(const char* key, uint32_t* length, char* value);

struct CIPI_key_info; /* cipi_module.h */

/* The exported entry points. */
int32_t CIPI_OpenLibrary(CIPI_trace_callback trace, CIPI_config_callback config, uintptr_t unused,
                         char* version, char* build);
int32_t CIPI_CloseLibrary(uintptr_t unused);
int32_t CIPI_GetErrorString(int32_t code, uint32_t size, char* buffer);
int32_t CIPI_QueryConfigurationKeys(uint32_t index, struct CIPI_key_info* info);
void CIPI_QueryLibraryInfo(char* vendor, char* stack_name, char* stack_version);
int32_t CIPI_ReconfigureLibrary(void);
int32_t CIPI_SetTrace(uint32_t level);
int32_t CIPI_CapabilityQuery(uintptr_t unused1, uintptr_t unused2, int32_t* result);
int32_t CIPI_GetEvent(uint32_t timeout_ms, CIPI_evt* event);
int32_t CIPI_GetStats(CIPI_stats* stats);
int32_t CIPI_SendCommand(CIPI_cmd* command);
int32_t CIPI_SetMediaConfig(const CIPI_RTPInfo* rtp, const CIPI_T38Info* t38);
int32_t CIPI_SetTLSConfig(const CIPI_TLSConfig* tls);
int32_t CIPI_SetSRTPConfig(const CIPI_SRTPConfig* srtp);
/* The SDP layer's log callback, for hosts that route it themselves. */
void CipiChannelMgrOnSdpLog(int32_t filter, const char* text);

#ifdef __cplusplus
}
#endif

#endif
