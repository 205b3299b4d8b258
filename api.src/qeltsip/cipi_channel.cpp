/* Channel records and the channel module's data. */
#include "cipi_channel.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "cipi_channel_mgr.h"
#include "cipi_event_queue.h"
#include "cipi_trace.h"
#include "cipi_utils.h"
#include "stack/qs_message.h"

namespace {

// Keeps the rules for setting up and releasing a channel record, together with one module-wide set
// of addressing data. Setters turn configuration text into URIs, addresses and ports inside g_mod,
// and the getters return pointers into that same storage, so a text lasts until the next write to
// its field. Gateways go to the live list or, between Begin and Commit, to a staged one that then
// replaces it whole. On release the host and the stack let go separately, and the call that finds
// nothing left holding the record queues the Released event and tells its caller to free it.
struct GatewayList {
  char address[4][256];
  uint16_t port[4];
  int count;
};

// Cleared with memset, so the members must stay plain data. While staging is set, target_list
// sends gateway writes to staged, and the getters go on reading gateways.
struct ChannelModule {
  char from[256];
  char contact[256];
  char contact_v6[256];
  char route[256];
  GatewayList gateways;
  GatewayList staged;
  bool staging;
  int current_gateway;
  char nat_sip[256];
  char nat_media[256];
};

ChannelModule g_mod;
std::mutex g_gateway_lock;

GatewayList& target_list() { return g_mod.staging ? g_mod.staged : g_mod.gateways; }

}  // namespace

// Leaves dns_list, dns_query and has_resolver alone: a list page forgotten here would not go back
// to its pool. The channel manager sets those three itself when it creates a record.
void CipiChannelClean(CipiChannel* c, bool outbound) {
  c->call_leg = nullptr;
  c->host_reference = nullptr;
  c->sdp_state = 0;
  c->answered = outbound ? 1 : 0;
  c->idled = 0;
  c->host_released = 0;
  c->stack_released = 0;
  c->release_cause = 0;
  c->ip_family = 2;
  c->ipv4_found = c->ipv6_found = 0;
  c->dns_state = 0;
  c->queried_name[0] = '\0';
  c->transport = 1;
  c->proxy_index = 0;
  c->user_header_count = 0;
  c->bye_transc = nullptr;
  c->sip_status = 0;
  c->idle_location = 0;
  c->was_connected = 0;
  c->drop_when_connected = 0;
  c->early_media = 0;
  c->rel100 = -1;
  c->via_proxy = 0;
  c->sdp_session_id = c->sdp_session_version = 0;
  c->pending_response = nullptr;
  c->retry_closed = 0;
  c->session_timer_retry = 0;
  c->session_interval = 0;
  c->reinvite_failure = -1;
  c->reinvite_status = 0;
}

void CipiChannelSetUserData(CipiChannel* c, void* ref) { c->host_reference = ref; }

namespace {

/* Headers the stack writes into every request itself, long and compact
 * forms (RFC 3261 7.3.3, 20): one from the host as well would make two,
 * a second Content-Length breaking stream framing, a second Call-ID or
 * CSeq naming another dialog. */
const char* const kStackHeaders[] = {
    "Via", "From", "To", "Call-ID", "CSeq", "Contact", "Max-Forwards", "Content-Length",
    "Content-Type", "v", "f", "t", "i", "m", "l", "c",
};

bool stack_header(const char* name) {
  for (const char* owned : kStackHeaders)
    if (strcasecmp(name, owned) == 0) return true;
  return false;
}

}  // namespace

// Checks first and stores afterwards, so a refused list leaves the channel's earlier headers as
// they were. A count of 0 or less changes nothing, and entries past the fifth are dropped without
// an error: a count of 7 stores 5.
int CipiChannelSetUserSIPHeaders(CipiChannel* c, const CIPI_user_sip_headers* h) {
  if (h->count <= 0) return 0;
  int n = h->count > 5 ? 5 : h->count;
  /* A header the host hands over must stay one header: a name that is no
   * RFC 3261 token, or a CR or LF in a name or value, would let the text
   * add headers of its own (or a body) to the INVITE. The whole list is
   * refused and nothing is kept. */
  char names[5][64], values[5][128];
  for (int i = 0; i < n; ++i) {
    // The precision bounds the read as well as the copy, so a name that fills its field without a
    // terminator is not overrun. The checks below then see exactly the text that is stored, cut to
    // 63 and 127 characters.
    snprintf(names[i], sizeof names[i], "%.*s", 63, h->headers[i].name);
    snprintf(values[i], sizeof values[i], "%.*s", 127, h->headers[i].value);
    if (!qs::IsToken(names[i]) || !qs::IsSafeValue(values[i])) {
      CIPI_TRACE(CIPI_TRACE_ERROR, "cipi_channel",
                 "CipiChannelSetUserSIPHeaders: header %d refused: its name is no token or its "
                 "name or value holds CR or LF",
                 i);
      return Error_CIPI_InvalidParameter;
    }
    if (stack_header(names[i])) {
      CIPI_TRACE(CIPI_TRACE_ERROR, "cipi_channel",
                 "CipiChannelSetUserSIPHeaders: header %d refused: the stack writes %s itself", i,
                 names[i]);
      return Error_CIPI_InvalidParameter;
    }
  }
  c->user_header_count = n;
  for (int i = 0; i < n; ++i) {
    memcpy(c->user_headers[i].name, names[i], sizeof names[i]);
    memcpy(c->user_headers[i].value, values[i], sizeof values[i]);
  }
  return 0;
}

// Side 0 is the host, any other value the stack. The record may go once the host has released it
// and no call leg is attached, so a channel without a call leg goes on the host's release alone.
// The lock ends with the inner block, because the caller may destroy the record, mutex included,
// after a true result.
bool CipiChannelTryRelease(CipiChannel* c, int side) {
  bool may_go;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    /* each side lets go once: a second let-go of the same side would
     * queue a second Released and return the record to the pool again */
    if (side == 0) {
      if (c->host_released) return false;
      c->host_released = 1;
    } else {
      if (c->stack_released) return false;
      c->stack_released = 1;
      c->call_leg = nullptr;
    }
    may_go = c->host_released && c->call_leg == nullptr;
  }
  // A channel in a session-timer retry goes back without a Released event, yet the result still
  // tells the caller to free it. The event carries a null channel, since the record is about to be
  // reused; the host knows the call by its reference.
  if (may_go && c->session_timer_retry == 0) {
    CIPI_evt* evt = CipiEventScratch();
    evt->channel = nullptr;
    evt->call_reference = c->host_reference;
    evt->event = Event_CIPI_Released;
    evt->u.cause.cause = c->release_cause;
    CipiEventQueueAddEvent(evt);
  }
  return may_go;
}

void CipiChannelResetModule() {
  std::lock_guard<std::mutex> hold(g_gateway_lock);
  memset(&g_mod, 0, sizeof g_mod);
  // Zero would name the first gateway, while -1 makes the current-gateway getters return null and
  // port 0.
  g_mod.current_gateway = -1;
}

int CipiChannelSetFrom(const char* text) {
  CipiStrncpy(g_mod.from, text != nullptr ? text : "", sizeof g_mod.from);
  return 0;
}
const char* CipiChannelGetFrom() { return g_mod.from; }

int CipiChannelSetContact(const char* user, const char* address) {
  // The first Contact stays until the module is reset, so one set from configuration is not
  // replaced by the address the manager finds after the stack has started. The sip or sips scheme
  // is fixed at this moment, so transport and scheme must be set before.
  if (g_mod.contact[0] != '\0') return 0;
  CipiConvertToSIPContactURI(g_mod.contact, user, address, sizeof g_mod.contact,
                             CipiChannelMgrUseSips());
  return 0;
}

int CipiChannelSetContactV6(const char* user, const char* address) {
  if (g_mod.contact_v6[0] != '\0') return 0;
  CipiConvertToSIPContactURI(g_mod.contact_v6, user, address, sizeof g_mod.contact_v6,
                             CipiChannelMgrUseSips());
  return 0;
}

const char* CipiChannelGetContact() { return g_mod.contact; }
const char* CipiChannelGetContactV6() { return g_mod.contact_v6; }

int CipiChannelSetRoute(const char* text) {
  CipiConvertToSIPURI(g_mod.route, text, sizeof g_mod.route, CipiChannelMgrUseSips());
  return 0;
}
const char* CipiChannelGetRoute() { return g_mod.route; }

// Must run after Begin, which zeroes the staged ports, and before the first AddGateway, whose
// parsed ports it would overwrite. AddGateway sets no default of its own.
void CipiChannelInitializeGatewayPortArray() {
  uint16_t port = CipiChannelMgrGetSipTransportProtocol() == 3 ? 5061 : 5060;
  GatewayList& l = target_list();
  for (uint16_t& p : l.port) p = port;
}

int CipiChannelAddGateway(const char* text) {
  GatewayList& l = target_list();
  if (text == nullptr || text[0] == '\0' || l.count >= 4) return 1;
  if (!CipiPortInRange(text)) {
    /* the default port in its place would reach another peer */
    CIPI_TRACE(CIPI_TRACE_ERROR, "cipi_channel", "CipiChannelAddGateway: port out of range in %s, gateway ignored",
               text);
    return 1;
  }
  CipiGetPort(text, &l.port[l.count]);
  CipiGetIPAddress(text, l.address[l.count], sizeof l.address[l.count]);
  // A staged list leaves the current index to Commit, as the live list is still the old one.
  if (++l.count == 1 && !g_mod.staging) g_mod.current_gateway = 0;
  return 0;
}

void CipiChannelBeginGatewayList() {
  memset(&g_mod.staged, 0, sizeof g_mod.staged);
  g_mod.staging = true;
}

// With index 2 and a new list of two gateways the index falls back to 0; with three gateways it
// stays 2, even if another address now stands there.
void CipiChannelCommitGatewayList() {
  std::lock_guard<std::mutex> hold(g_gateway_lock);
  g_mod.gateways = g_mod.staged;
  g_mod.staging = false;
  if (g_mod.gateways.count == 0)
    g_mod.current_gateway = -1;
  else if (g_mod.current_gateway < 0 || g_mod.current_gateway >= g_mod.gateways.count)
    g_mod.current_gateway = 0;
}

int CipiChannelSetCurrentGatewayIndex(int index) {
  // The limit is the size of the array and not the number of gateways held: index 3 is accepted
  // with two gateways, and the current-gateway getters then return null and port 0.
  if (index < -1 || index > 3) return 1;
  g_mod.current_gateway = index;
  return 0;
}

const char* CipiChannelGetGateway(int n) {
  return n >= 0 && n < g_mod.gateways.count ? g_mod.gateways.address[n] : nullptr;
}
uint16_t CipiChannelGetGatewayPort(int n) {
  return n >= 0 && n < g_mod.gateways.count ? g_mod.gateways.port[n] : 0;
}
const char* CipiChannelGetCurrentGateway() { return CipiChannelGetGateway(g_mod.current_gateway); }
uint16_t CipiChannelGetCurrentGatewayPort() {
  return CipiChannelGetGatewayPort(g_mod.current_gateway);
}
int CipiChannelGetCurrentGatewayIndex() { return g_mod.current_gateway; }
int CipiChannelGetNumberOfGateways() { return g_mod.gateways.count; }

int CipiChannelSetNatSIPAddress(const char* text) {
  // Empty text is an error and keeps the previous address, unlike CipiChannelSetFrom, where it
  // clears the field.
  if (text == nullptr || text[0] == '\0') return 1;
  CipiGetIPAddress(text, g_mod.nat_sip, sizeof g_mod.nat_sip);
  return 0;
}
int CipiChannelSetNatMediaAddress(const char* text) {
  if (text == nullptr || text[0] == '\0') return 1;
  CipiGetIPAddress(text, g_mod.nat_media, sizeof g_mod.nat_media);
  return 0;
}
const char* CipiChannelGetNatSIPAddress() { return g_mod.nat_sip; }
const char* CipiChannelGetNatMediaAddress() { return g_mod.nat_media; }
