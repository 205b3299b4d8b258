/* The call channel: the channel record and the channel module's data (the
 * default From, the local Contacts, the Route, up to four gateways and the
 * NAT addresses). The call operations come with the call legs. */
#ifndef CIPI_CHANNEL_H
#define CIPI_CHANNEL_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "cipi_api.h"
#include "stack/qs_resolver.h"

struct CipiChannel {
  std::mutex lock;
  void* call_leg;       /* null until call legs exist */
  /* echoed in every event; the host sets it with each command while the
   * stack thread reads it for the events it queues */
  std::atomic<void*> host_reference;
  int32_t sdp_state;
  int32_t answered;
  int32_t idled;
  int32_t host_released;
  int32_t stack_released;
  int32_t release_cause;
  int16_t ip_family;
  int32_t ipv4_found, ipv6_found;
  int32_t dns_state; /* 0 idle, 2 IPv6 query, 1 IPv4 query */
  char queried_name[256];
  qs::DnsList* dns_list; /* from the application pool */
  uint64_t dns_query;    /* the resolver's id of the query in flight */
  bool has_resolver;
  int32_t transport; /* 1 UDP, 2 TCP, 3 TLS */
  int32_t proxy_index;
  int32_t user_header_count;
  struct {
    char name[64];
    char value[128];
  } user_headers[5];
  /* call state kept beside the stack's call leg */
  void* bye_transc;       /* a BYE received and not yet answered */
  int32_t sip_status;     /* the status that ended the call; Idle's subcause */
  int32_t idle_location;  /* 1 local, 3, 5 remote */
  int32_t was_connected;
  int32_t drop_when_connected;
  int32_t early_media;
  int32_t rel100;         /* 1: the INVITE requires reliable provisional responses */
  int32_t via_proxy;      /* 1: the call was sent through a proxy of the list */
  uint32_t sdp_session_id, sdp_session_version;
  const void* pending_response; /* a provisional response whose SDP is read */
  int32_t retry_closed;         /* 1: no further session-timer retry */
  int32_t session_timer_retry;  /* 0 none, 1 we answered 422, 2 a 422 to repeat */
  int32_t session_interval;     /* the Min-SE of the 422 */
  int32_t reinvite_failure;     /* -1, or the reason our last re-INVITE failed (11, 13) */
  int32_t reinvite_status;      /* the final status of our last failed re-INVITE, 0 none */
};

void CipiChannelClean(CipiChannel* c, bool outbound);
void CipiChannelSetUserData(CipiChannel* c, void* ref);
int CipiChannelSetUserSIPHeaders(CipiChannel* c, const CIPI_user_sip_headers* h);
/* 1 when both the host and the stack have let go of the channel. */
bool CipiChannelTryRelease(CipiChannel* c, int side);

/* ---- module data ---- */
void CipiChannelResetModule();
int CipiChannelSetFrom(const char* text);
const char* CipiChannelGetFrom();
int CipiChannelSetContact(const char* user, const char* address);
int CipiChannelSetContactV6(const char* user, const char* address);
const char* CipiChannelGetContact();
const char* CipiChannelGetContactV6();
int CipiChannelSetRoute(const char* text);
const char* CipiChannelGetRoute();
void CipiChannelInitializeGatewayPortArray();
int CipiChannelAddGateway(const char* text);
int CipiChannelSetCurrentGatewayIndex(int index);
const char* CipiChannelGetGateway(int n);
uint16_t CipiChannelGetGatewayPort(int n);
const char* CipiChannelGetCurrentGateway();
uint16_t CipiChannelGetCurrentGatewayPort();
int CipiChannelGetCurrentGatewayIndex();
int CipiChannelGetNumberOfGateways();
int CipiChannelSetNatSIPAddress(const char* text);
int CipiChannelSetNatMediaAddress(const char* text);
const char* CipiChannelGetNatSIPAddress();
const char* CipiChannelGetNatMediaAddress();
/* A reconfiguration rebuilds the gateway list: Begin stages an empty list
 * that AddGateway fills, Commit swaps it in under the list's lock and
 * keeps the current index while it is valid, else 0 (or -1 when empty). */
void CipiChannelBeginGatewayList();
void CipiChannelCommitGatewayList();

#endif
