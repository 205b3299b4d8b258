/* The channel manager: settings, channel pool, proxy list, DNS lookup and
 * the start and stop of the SIP stack beneath the library. */
#include "cipi_channel_mgr.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "cipi_call.h"
#include "cipi_channel.h"
#include "cipi_event_queue.h"
#include "cipi_media.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"
#include "cipi_sysdep.h"
#include "cipi_trace.h"
#include "cipi_tls.h"
#include "cipi_utils.h"
#include "cipi_version.h"
#include "stack/qs_stack.h"

namespace {

// Holds the library's settings and proxy list, and owns the running SIP stack with the pools its
// channels come from. Settings are written first; the start turns them into a stack configuration,
// builds the stack, learns the local addresses and then starts the OPTIONS and registration
// clients. Everything that exists while running hangs on g_run, which is null otherwise, and the
// channel and lookup functions test it first. Channels are taken from the pool for commands and
// given back once released. A DNS lookup runs on the stack thread as two queries, IPv6 and then
// IPv4, and ends in one event.
const char kSource[] = "cipi_channel_mgr";

struct ProxyEntry {
  char host[256];
  uint16_t port;
};

// Entries fill from the front, and count is both the number held and the next free slot.
struct ProxyList {
  ProxyEntry entries[10];
  int count;
};

// Reset by memset, so it must hold plain data: a std::string here would be corrupted. Zero is
// therefore the default of each field that CipiChannelMgrResetSettings does not set by name.
struct Settings {
  int num_channels;
  int max_forwards;
  // Index into the names of the setter: 0 ipv4_only, 1 ipv6_only, 2 ipv4_preferred, 3
  // ipv6_preferred.
  int ip_preference;
  bool tcp_enabled;
  // 1 udp, 2 tcp, 3 tls, the same numbering the channel record uses.
  int transport;
  char local_address[256];
  uint16_t local_port;
  char local_address_v6[256];
  uint16_t local_port_v6;
  uint16_t tls_port;
  int session_expires;
  int min_se;
  int refresh_method;
  int redirect_calling;
  int redirect_called;
  char user_agent[255];
  int rfc3325;
  int t1;
  int max_invite_retx;
  int reject_not_answered;
  int reject_unsupported;
  int reject_t38;
  bool sip100;
  bool tls_enabled;
  char tls_cfg[256];
  bool udp_blocked;
  bool tcp_blocked;
  bool srtp_enabled;
  int srtp_accepted;
  int srtp_enforced;
  char srtp_cfg[256];
  bool rfc6913;
  bool fips;
  bool ignore_reg_contact;
  bool ignore_nonin_rr;
  int sips_scheme;
  CIPI_RTPInfo rtp;
  CIPI_T38Info t38;
  CIPI_SRTPConfig srtp;
  CIPI_TLSConfig tls;
};

Settings g_set;
ProxyList g_proxies;
ProxyList g_proxies_staged;
bool g_proxy_staging = false;
// Shared by the whole library: when one channel moves on to the next proxy, later calls of the
// other channels start there too.
int g_proxy_index = 0;
// Exists between Init and End. The functions that lock it test for null first, so the list can
// also be used outside that span, without locking.
std::unique_ptr<std::mutex> g_proxy_lock;

/* Run-time state of a started manager. */
struct Running {
  std::mutex lock; /* the manager lock */
  std::unique_ptr<qs::ObjectPool> app_pool;
  std::unique_ptr<qs::ObjectPool> channels;
  // Declared after the pools so that it is destroyed before them: members go in reverse order, and
  // the stack's callbacks and lookups write into channels and DNS lists that live in pool memory.
  std::unique_ptr<qs::Stack> stack;
  bool fips_on = false;
};
// Set once the stack is built and reset by Stop or by a later failure of the start. A pointer
// taken from it must not be kept beyond that.
std::unique_ptr<Running> g_run;
/* counted on the stack thread, read by CIPI_GetStats on the host's */
std::atomic<uint32_t> g_msg_sent{0};
std::atomic<uint32_t> g_msg_received{0};

// Accepts exactly the lower-case words; null or other text gives 1 and leaves the setting as it
// was.
int true_false(const char* text, bool* out) {
  if (text != nullptr && strcmp(text, "true") == 0) {
    *out = true;
    return 0;
  }
  if (text != nullptr && strcmp(text, "false") == 0) {
    *out = false;
    return 0;
  }
  return 1;
}

// The destination must have 256 bytes, as the size is fixed here. Null clears the name.
int copy_name(char* dst, const char* text) {
  CipiStrncpy(dst, text != nullptr ? text : "", 256);
  return 0;
}

// A port equal to the TLS port is refused, but the address is still taken and the result is still
// 0. With a local port of 5060 and a TLS port of 5061, text that names port 5061 leaves 5060 in
// place. The comparison uses the TLS port set so far, so that one has to be set first.
int set_local(const char* name, const char* text, char* address, uint16_t* port, const char* reset) {
  if (text == nullptr || text[0] == '\0') return 1;
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "%s: currentPort = %d, contact = '%s'", name, *port, text);
  uint16_t previous = *port;
  CipiGetPort(text, port);
  if (*port == g_set.tls_port) {
    *port = previous;
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "%s: Resetting %s to %d", name, reset, *port);
  }
  CipiGetIPAddress(text, address, 256);
  return 0;
}

ProxyList& proxy_target() { return g_proxy_staging ? g_proxies_staged : g_proxies; }

}  // namespace

// The staged proxy list is left as it is, since Begin clears it before use. The proxy index
// returns to 0 together with the emptied list.
void CipiChannelMgrResetSettings() {
  memset(&g_set, 0, sizeof g_set);
  g_set.num_channels = 1;
  g_set.max_forwards = 70;
  g_set.transport = 1;
  g_set.local_port = 5060;
  g_set.local_port_v6 = 5060;
  g_set.tls_port = 5061;
  g_set.min_se = -1;
  snprintf(g_set.user_agent, sizeof g_set.user_agent, "Qeltsip/%s (%s)", CIPI_LIBRARY_VERSION,
           CIPI_VENDOR_SHORT);
  g_set.t1 = 500;
  g_set.max_invite_retx = 7;
  g_set.reject_not_answered = 486;
  g_set.reject_unsupported = 488;
  g_set.reject_t38 = 488;
  g_set.sip100 = true;
  snprintf(g_set.tls_cfg, sizeof g_set.tls_cfg, "siptls.cfg");
  g_set.srtp_accepted = 1;
  snprintf(g_set.srtp_cfg, sizeof g_set.srtp_cfg, "srtp.cfg");
  g_set.ignore_reg_contact = true;
  memset(&g_proxies, 0, sizeof g_proxies);
  g_proxy_index = 0;
  g_proxy_staging = false;
}

// The plain number setters return the stored value and check no range, unlike the text setters,
// which return 0 or 1. A number of channels below 1 is kept here and counted as 1 when the stack
// is configured.
int CipiChannelMgrSetNumOfChannels(int n) { return g_set.num_channels = n; }
int CipiChannelMgrGetNumOfChannels() { return g_set.num_channels; }
int CipiChannelMgrSetMaxForwards(int n) { return g_set.max_forwards = n; }
int CipiChannelMgrGetMaxForwards() { return g_set.max_forwards; }

int CipiChannelMgrSetIPFamilyPreference(const char* t) {
  static const char* const kNames[] = {"ipv4_only", "ipv6_only", "ipv4_preferred", "ipv6_preferred"};
  // The comma operator stores the index and makes the function return 0.
  for (int i = 0; i < 4; ++i)
    if (t != nullptr && strcmp(t, kNames[i]) == 0) return g_set.ip_preference = i, 0;
  return 1;
}
int CipiChannelMgrGetIPFamilyPreference() { return g_set.ip_preference; }

int CipiChannelMgrSetSipOverTcpEnabled(const char* t) { return true_false(t, &g_set.tcp_enabled); }
bool CipiChannelMgrGetSipOverTcpEnabled() { return g_set.tcp_enabled; }

int CipiChannelMgrSetSipTransportProtocol(const char* t) {
  static const char* const kNames[] = {"udp", "tcp", "tls"};
  for (int i = 0; i < 3; ++i)
    if (t != nullptr && strcmp(t, kNames[i]) == 0) return g_set.transport = i + 1, 0;
  return 1;
}
int CipiChannelMgrGetSipTransportProtocol() { return g_set.transport; }

int CipiChannelMgrSetLocalAddress(const char* t) {
  return set_local("CipiChannelMgrSetLocalAddress", t, g_set.local_address, &g_set.local_port,
                   "CipiChannelMgrLocalPort");
}
const char* CipiChannelMgrGetLocalAddress() { return g_set.local_address; }
uint16_t CipiChannelMgrGetLocalPort() { return g_set.local_port; }
int CipiChannelMgrSetLocalAddressV6(const char* t) {
  return set_local("CipiChannelMgrSetLocalAddressV6", t, g_set.local_address_v6,
                   &g_set.local_port_v6, "CipiChannelMgrLocalPortV6");
}
const char* CipiChannelMgrGetLocalAddressV6() { return g_set.local_address_v6; }
uint16_t CipiChannelMgrGetLocalPortV6() { return g_set.local_port_v6; }
int CipiChannelMgrSetTLSPort(int p) { return g_set.tls_port = static_cast<uint16_t>(p); }
uint16_t CipiChannelMgrGetTLSPort() { return g_set.tls_port; }

/* RFC 4028 section 4: Session-Expires and Min-SE are at least 90 s. */
int CipiChannelMgrSetSessionTimerSessionExpires(int v) {
  // 60 becomes 90. 0 is kept and leaves the session timer out of the stack configuration; a
  // negative value is kept too and leaves the timer on with an interval of 0.
  return g_set.session_expires = (v >= 1 && v <= 89) ? 90 : v;
}
int CipiChannelMgrGetSessionTimerSessionExpires() { return g_set.session_expires; }
// Here 0 is raised to 90 as well, while a negative value such as the default -1 passes through to
// the stack configuration unchanged.
int CipiChannelMgrSetSessionTimerMinSE(int v) { return g_set.min_se = (v >= 0 && v <= 89) ? 90 : v; }
int CipiChannelMgrGetSessionTimerMinSE() { return g_set.min_se; }
int CipiChannelMgrSetSessionTimerRefreshMethod(int v) { return g_set.refresh_method = v; }
int CipiChannelMgrGetSessionTimerRefreshMethod() { return g_set.refresh_method; }
int CipiChannelMgrSetRedirectAsCallingParty(int v) { return g_set.redirect_calling = v; }
int CipiChannelMgrGetRedirectAsCallingParty() { return g_set.redirect_calling; }
int CipiChannelMgrSetRedirectAsCalledParty(int v) { return g_set.redirect_called = v; }
int CipiChannelMgrGetRedirectAsCalledParty() { return g_set.redirect_called; }
int CipiChannelMgrSetUserAgent(const char* t) {
  CipiStrncpy(g_set.user_agent, t != nullptr ? t : "", sizeof g_set.user_agent);
  return 0;
}
const char* CipiChannelMgrGetUserAgent() { return g_set.user_agent; }
int CipiChannelMgrSetRFC3325Identity(int v) { return g_set.rfc3325 = v; }
int CipiChannelMgrGetRFC3325Identity() { return g_set.rfc3325; }
int CipiChannelMgrSetT1Timeout(int v) { return g_set.t1 = v; }
int CipiChannelMgrGetT1Timeout() { return g_set.t1; }
int CipiChannelMgrSetMaxInviteRetransmissions(int v) { return g_set.max_invite_retx = v; }
int CipiChannelMgrGetMaxInviteRetransmissions() { return g_set.max_invite_retx; }
int CipiChannelMgrSetRejectCallNotAnswered(int v) { return g_set.reject_not_answered = v; }
int CipiChannelMgrGetRejectCallNotAnswered() { return g_set.reject_not_answered; }
int CipiChannelMgrSetRejectUnsupportedMedia(int v) { return g_set.reject_unsupported = v; }
int CipiChannelMgrGetRejectUnsupportedMedia() { return g_set.reject_unsupported; }
int CipiChannelMgrSetRejectT38Renegotiation(int v) { return g_set.reject_t38 = v; }
int CipiChannelMgrGetRejectT38Renegotiation() { return g_set.reject_t38; }
int CipiChannelMgrSetSip100CallNotAnswered(const char* t) { return true_false(t, &g_set.sip100); }
bool CipiChannelMgrGetSip100CallNotAnswered() { return g_set.sip100; }
int CipiChannelMgrSetSipTlsEnabled(const char* t) { return true_false(t, &g_set.tls_enabled); }
bool CipiChannelMgrGetSipTlsEnabled() { return g_set.tls_enabled; }
void CipiChannelMgrDisableTls() { g_set.tls_enabled = false; }
int CipiChannelMgrSetSipTlsCfg(const char* t) { return copy_name(g_set.tls_cfg, t); }
const char* CipiChannelMgrGetSipTlsCfg() { return g_set.tls_cfg; }
int CipiChannelMgrSetSipUDPPortBlocked(const char* t) { return true_false(t, &g_set.udp_blocked); }
bool CipiChannelMgrGetSipUDPPortBlocked() { return g_set.udp_blocked; }
int CipiChannelMgrSetSipTCPPortBlocked(const char* t) { return true_false(t, &g_set.tcp_blocked); }
bool CipiChannelMgrGetSipTCPPortBlocked() { return g_set.tcp_blocked; }
int CipiChannelMgrSetSrtpEnabled(const char* t) { return true_false(t, &g_set.srtp_enabled); }
bool CipiChannelMgrGetSrtpEnabled() { return g_set.srtp_enabled; }
int CipiChannelMgrSetSrtpAccepted(int v) {
  if (v != 0 && v != 1) return 1;
  g_set.srtp_accepted = v;
  return 0;
}
int CipiChannelMgrGetSrtpAccepted() { return g_set.srtp_accepted; }
int CipiChannelMgrSetSrtpEnforced(int v) {
  if (v != 0 && v != 1) return 1;
  g_set.srtp_enforced = v;
  return 0;
}
int CipiChannelMgrGetSrtpEnforced() { return g_set.srtp_enforced; }
int CipiChannelMgrSetSrtpCfg(const char* t) { return copy_name(g_set.srtp_cfg, t); }
const char* CipiChannelMgrGetSrtpCfg() { return g_set.srtp_cfg; }
int CipiChannelMgrSetRFC6913Enabled(const char* t) {
  // Upper and lower case are equal here, unlike in the other true or false settings, which go
  // through true_false.
  if (t != nullptr && CipiStricmp(t, "true") == 0) return g_set.rfc6913 = true, 0;
  if (t != nullptr && CipiStricmp(t, "false") == 0) return g_set.rfc6913 = false, 0;
  return 1;
}
bool CipiChannelMgrGetRFC6913Enabled() { return g_set.rfc6913; }
int CipiChannelMgrSetFipsEnabled(const char* t) { return true_false(t, &g_set.fips); }
bool CipiChannelMgrGetFipsEnabled() { return g_set.fips; }
int CipiChannelMgrSetIgnoreRegContactMatching(const char* t) {
  return true_false(t, &g_set.ignore_reg_contact);
}
bool CipiChannelMgrGetIgnoreRegContactMatching() { return g_set.ignore_reg_contact; }
int CipiChannelMgrSetIgnoreNonInitialRecordRoute(const char* t) {
  return true_false(t, &g_set.ignore_nonin_rr);
}
bool CipiChannelMgrGetIgnoreNonInitialRecordRoute() { return g_set.ignore_nonin_rr; }
int CipiChannelMgrSetSipsSipURIScheme(const char* t) {
  if (t != nullptr && strcmp(t, "sips") == 0) return g_set.sips_scheme = 0, 0;
  if (t != nullptr && strcmp(t, "sip") == 0) return g_set.sips_scheme = 1, 0;
  return 1;
}
int CipiChannelMgrGetSipsSipURIScheme() { return g_set.sips_scheme; }
// The sips scheme needs both TLS as the transport and the sips setting. As the URI builders ask at
// the moment they run, a later change does not touch URIs already built.
int CipiChannelMgrUseSips() { return g_set.transport == 3 && g_set.sips_scheme == 0 ? 1 : 0; }

void CipiChannelMgrSetRTPInfo(const CIPI_RTPInfo* i) {
  if (i != nullptr) g_set.rtp = *i;
}
const CIPI_RTPInfo* CipiChannelMgrGetRTPInfo() { return &g_set.rtp; }
void CipiChannelMgrSetT38Info(const CIPI_T38Info* i) {
  if (i != nullptr) g_set.t38 = *i;
}
const CIPI_T38Info* CipiChannelMgrGetT38Info() { return &g_set.t38; }
void CipiChannelMgrSetSRTPInfo(const CIPI_SRTPConfig* i) {
  if (i != nullptr) g_set.srtp = *i;
}
void CipiChannelMgrSetTLSInfo(const CIPI_TLSConfig* i) {
  if (i != nullptr) g_set.tls = *i;
}
const CIPI_TLSConfig* CipiChannelMgrGetTLSInfo() { return &g_set.tls; }
// OPENSSL_cleanse is used because a plain memset of data that is not read again may be optimised
// away. The rest of the TLS settings stays readable through CipiChannelMgrGetTLSInfo.
void CipiChannelMgrForgetTLSPasswords() {
  OPENSSL_cleanse(g_set.tls.rsa_key_password, sizeof g_set.tls.rsa_key_password);
  OPENSSL_cleanse(g_set.tls.dss_key_password, sizeof g_set.tls.dss_key_password);
}

/* ---- proxy list ---- */

int CipiChannelMgrSetProxyServer(const char* text) {
  // The result is the index of the new entry, -1 for empty text, or -2 when ten entries are held.
  ProxyList& l = proxy_target();
  if (text == nullptr || text[0] == '\0') return -1;
  if (l.count >= 10) return -2;
  ProxyEntry& e = l.entries[l.count];
  // The default is stored first and then handed to CipiGetPort, which may replace it with the port
  // in the text. It depends on the transport set so far, so the transport has to be configured
  // before the proxies.
  e.port = g_set.transport == 3 ? 5061 : 5060;
  CipiGetPort(text, &e.port);
  CipiGetIPAddress(text, e.host, sizeof e.host);
  int index = l.count++;
  if (index == 0 && !g_proxy_staging)
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "Calling Proxy Server Initialized to %d) %s:%d",
               g_proxy_index, l.entries[g_proxy_index].host, l.entries[g_proxy_index].port);
  return index;
}

void CipiChannelMgrBeginProxyList() {
  memset(&g_proxies_staged, 0, sizeof g_proxies_staged);
  g_proxy_staging = true;
}

// Swaps the staged list in whole, so a reader that holds the lock sees the old list or the new one
// and no mixture. The current index survives if it still fits: index 2 stays with three entries
// and becomes 0 with two. An empty list also gets index 0, which is why readers test the count
// first.
void CipiChannelMgrCommitProxyList() {
  // Declared outside the if so that the lock lasts to the end of the function.
  std::unique_lock<std::mutex> hold;
  if (g_proxy_lock) hold = std::unique_lock<std::mutex>(*g_proxy_lock);
  bool was_empty = g_proxies.count == 0;
  g_proxies = g_proxies_staged;
  g_proxy_staging = false;
  if (g_proxy_index < 0 || g_proxy_index >= g_proxies.count) g_proxy_index = 0;
  if (was_empty && g_proxies.count > 0)
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "Calling Proxy Server Initialized to %d) %s:%d",
               g_proxy_index, g_proxies.entries[g_proxy_index].host,
               g_proxies.entries[g_proxy_index].port);
}

int CipiChannelMgrGetProxyServerCount() { return g_proxies.count; }

// Takes no lock itself, because CipiChannelMgrGetCurrentProxyServerForCalls calls it with the
// proxy lock held and a std::mutex cannot be locked twice by one thread. A host buffer must have
// 256 bytes. Either output may be null, but not both.
int CipiChannelMgrGetProxyServer(int index, char* host, uint16_t* port) {
  if (g_proxies.count == 0 || index < 0 || index >= g_proxies.count ||
      (host == nullptr && port == nullptr))
    return -1;
  if (host != nullptr) CipiStrncpy(host, g_proxies.entries[index].host, 256);
  if (port != nullptr) *port = g_proxies.entries[index].port;
  return index;
}

int CipiChannelMgrGetCurrentProxyServerForCalls(char* host, uint16_t* port) {
  if (g_proxies.count == 0) return -1;
  std::unique_lock<std::mutex> hold;
  if (g_proxy_lock) hold = std::unique_lock<std::mutex>(*g_proxy_lock);
  return CipiChannelMgrGetProxyServer(g_proxy_index, host, port);
}

// The caller passes the index of the proxy that failed it, so that several channels failing on one
// proxy move the list on by one step and not by several. With three proxies and index 0, two
// channels report 0: the first makes it 1, the second finds 0 no longer current and is given 1. A
// negative value forces a step, and the step after index 2 wraps to 0. With fewer than two proxies
// there is nothing to switch to, and the result is -1.
int CipiChannelMgrSwitchToNextProxyServerForCalls(int failed) {
  if (g_proxies.count < 2) return -1;
  std::unique_lock<std::mutex> hold;
  if (g_proxy_lock) hold = std::unique_lock<std::mutex>(*g_proxy_lock);
  if (failed < 0 || failed == g_proxy_index) {
    g_proxy_index = (g_proxy_index + 1) % g_proxies.count;
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "Calling Proxy Server Changed by THIS channel to %d) %s:%d",
               g_proxy_index, g_proxies.entries[g_proxy_index].host,
               g_proxies.entries[g_proxy_index].port);
  } else {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
               "Calling Proxy Server Changed by OTHER channel to %d) %s:%d", g_proxy_index,
               g_proxies.entries[g_proxy_index].host, g_proxies.entries[g_proxy_index].port);
  }
  return g_proxy_index;
}

/* ---- lifecycle ---- */

int CipiChannelMgrInit() {
  g_proxy_lock.reset(new std::mutex);
  return 0;
}

// Must not run while another thread is inside a proxy function, as that thread may hold the mutex
// destroyed here.
int CipiChannelMgrEnd() {
  g_proxy_lock.reset();
  return 0;
}

// Relaxed order is enough, since each counter is a total by itself and no other data is published
// through it.
void CipiChannelMgrCountSent() { g_msg_sent.fetch_add(1, std::memory_order_relaxed); }
void CipiChannelMgrCountReceived() { g_msg_received.fetch_add(1, std::memory_order_relaxed); }

qs::Stack* CipiChannelMgrStack() { return g_run ? g_run->stack.get() : nullptr; }

// Brings the stack's log filters down to the library's trace levels; a filter not named here is
// dropped.
void CipiChannelMgrOnPrintLog(void* /*context*/, int filter, const char* text) {
  uint32_t level;
  switch (filter) {
    case qs::LOG_DEBUG:
    case qs::LOG_LOCKDBG:
    case qs::LOG_ENTER:
    case qs::LOG_LEAVE:
      level = CIPI_TRACE_VERBOSE;
      break;
    case qs::LOG_INFO:
      level = CIPI_TRACE_BASIC;
      break;
    case qs::LOG_WARN:
      level = CIPI_TRACE_WARNING;
      break;
    case qs::LOG_ERROR:
    case qs::LOG_EXCEP:
      level = CIPI_TRACE_ERROR;
      break;
    default:
      return;
  }
  // The text is passed as an argument and not as the format, so percent signs in a logged SIP
  // message are not taken for conversions.
  if (CipiTraceEnabled(level))
    CipiTraceModuleMessage(level, kSource, __LINE__, "Stack", "%s", text != nullptr ? text : "");
}

namespace {

/* The headers of the 200 to an out-of-call OPTIONS: the methods the
 * library takes and its body type (RFC 3261 section 11.2). */
const std::vector<std::pair<std::string, std::string>>& options_answer() {
  // Built once, on first use, and shared afterwards; the standard makes that initialisation
  // thread-safe.
  static const std::vector<std::pair<std::string, std::string>> kAnswer = {
      {"Allow", "INVITE"}, {"Allow", "ACK"},     {"Allow", "CANCEL"},
      {"Allow", "BYE"},    {"Allow", "OPTIONS"}, {"Accept", "application/sdp"}};
  return kAnswer;
}

/* A request the transaction table has no room for is answered at once,
 * statelessly: an OPTIONS as ever, anything else 503. */
int stateless_answer(const qs::Message& req, std::vector<std::pair<std::string, std::string>>* headers) {
  if (strcmp(req.method(), "OPTIONS") != 0) return 503;
  *headers = options_answer();
  return 200;
}

/* The library's stand-alone transaction callback. An out-of-call OPTIONS
 * is answered 200 with the methods the library takes and its body type
 * (RFC 3261 section 11.2); other requests are not the library's: the
 * stack answers 501. Responses to the library's own OPTIONS go to the
 * keep-alive client. */
void on_transaction_state(qs::Transaction* t, qs::TranscState state, qs::TranscReason reason) {
  qs::Stack* s = CipiChannelMgrStack();
  // Also covers the teardown: a unique_ptr being reset is already null while its object is
  // destroyed, so a callback made by the dying stack ends here.
  if (s == nullptr) return;
  // The keep-alive client must see each transaction first, because its own OPTIONS report their
  // progress through this same callback.
  if (CipiOptionsOnTransaction(t, state, reason)) return;
  if (state != qs::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) return;
  g_msg_received.fetch_add(1, std::memory_order_relaxed);
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
             "CipiChannelMgrOnTransactionStateChangedEvHandler: transaction state %d, reason %d",
             static_cast<int>(state), 0);
  int rc;
  if (t->method() == "OPTIONS") {
    rc = s->transactions().Respond(t, 200, nullptr, options_answer());
  } else {
    rc = s->transactions().Respond(t, 501, nullptr);
  }
  // A response is counted after the stack has accepted it, so a failed one does not raise the
  // total.
  if (rc == QS_OK)
    g_msg_sent.fetch_add(1, std::memory_order_relaxed);
  else
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrOnTransactionStateChangedEvHandler: respond %d", rc);
}

// Depends on tls_enabled and the ports in their final form, so it has to follow the steps of
// CipiChannelMgrBuildStackConfig that may change them.
void fill_addresses(qs::StackConfig& cfg) {
  // With no address set, the socket binds to the unspecified one, and CipiChannelMgrUpdateContact
  // later finds an address to announce.
  qs::StackAddress v4{g_set.local_address[0] ? g_set.local_address : "0.0.0.0", g_set.local_port};
  qs::StackAddress v6{g_set.local_address_v6[0] ? g_set.local_address_v6 : "[0:0:0:0:0:0:0:0]",
                      g_set.local_port_v6};
  v4.ip = v4.ip.substr(0, 47);
  v6.ip = v6.ip.substr(0, 47);
  // Both families share the one TLS port. The order of the calls below puts the preferred family
  // first in the list.
  auto tls_add = [&](const qs::StackAddress& a, bool is_v6) {
    if (!g_set.tls_enabled) return;
    cfg.tls.push_back({a.ip, g_set.tls_port});
    cfg.numOfTlsAddresses = static_cast<int>(cfg.tls.size());
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, is_v6 ? "CipiChannelMgrStart: TLS adding IPv6 addr.\n"
                                                : "CipiChannelMgrStart: TLS adding IPv4 addr.\n");
  };
  // The preferred family takes the main UDP and TCP address, and the other one goes into the extra
  // lists. Value 0 falls to the default branch, IPv4 alone.
  switch (g_set.ip_preference) {
    case 1:
      cfg.localUdp = cfg.localTcp = v6;
      tls_add(v6, true);
      break;
    case 2:
      cfg.localUdp = cfg.localTcp = v4;
      cfg.extraUdp = cfg.extraTcp = {v6};
      // The clash is traced and the start goes on. Ports of 0 are left out because the system then
      // picks a port for each socket.
      if (v4.port == v6.port && v4.port != 0)
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                   "CipiChannelMgrStart: SIP Local IPv4 and IPv6 ports MUST be different on Linux");
      tls_add(v4, false);
      tls_add(v6, true);
      break;
    case 3:
      cfg.localUdp = cfg.localTcp = v6;
      cfg.extraUdp = cfg.extraTcp = {v4};
      if (v4.port == v6.port && v4.port != 0)
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                   "CipiChannelMgrStart: SIP Local IPv6 and IPv4 ports MUST be different on Linux");
      tls_add(v6, true);
      tls_add(v4, false);
      break;
    default:
      cfg.localUdp = cfg.localTcp = v4;
      tls_add(v4, false);
  }
}

}  // namespace

/* Test settings of the layer: the SIP timers (T1 shortened by tests). */
static qs::TimerSettings g_test_timers;
static std::string g_dns_servers;
void CipiChannelMgrSetStackTimers(const qs::TimerSettings& t) { g_test_timers = t; }
void CipiChannelMgrSetDnsServers(const char* csv) { g_dns_servers = csv != nullptr ? csv : ""; }
static int g_test_session_floor = 90;
void CipiChannelMgrSetSessionFloor(int seconds) { g_test_session_floor = seconds; }
static int g_test_provisional_ms = 210000;
void CipiChannelMgrSetProvisionalTimer(int ms) { g_test_provisional_ms = ms > 0 ? ms : 210000; }
static bool g_test_ephemeral = false;
void CipiChannelMgrSetEphemeralPorts(bool on) { g_test_ephemeral = on; }

/* Steps 3 to 9 of the start: the stack configuration from the settings
 * (TLS, FIPS, addresses by family preference, session timer, supported
 * list). 0, or 1 when FIPS mode cannot be switched on. */
int CipiChannelMgrBuildStackConfig(qs::StackConfig* cfg, bool* fips_on) {
  int n = g_set.num_channels > 0 ? g_set.num_channels : 1;
  cfg->regAlertTimeout = CipiRegClientGetRegistrationIntervalDelta() * 1000;
  cfg->sendReceiveBufferSize = 8192;
  cfg->maxCallLegs = n;
  // With 10 channels the table has 6420 places, 84 of them in reserve, which leaves 6336 for
  // requests from outside; that remainder is the same for any number of channels.
  cfg->maxTransactions = 2 * n + 6400;
  /* requests from outside our calls leave room for every call's own
   * transactions and a margin (the rest of the table is theirs) */
  cfg->transactionReserve = 2 * n + 64;
  cfg->logCallback = CipiChannelMgrOnPrintLog;
  cfg->manualAckOn2xx = true;
  cfg->bOldInviteHandling = true;
  cfg->tcpEnabled = g_set.tcp_enabled;
  cfg->numOfTlsAddresses = 0;
  cfg->timers = g_test_timers;
  cfg->sessionFloor = g_test_session_floor;
  // TLS runs over TCP, so without TCP it is switched off in the settings themselves. The FIPS test
  // and fill_addresses below, and later callers of the getter, then all see it off, and the start
  // continues without TLS.
  if (g_set.tls_enabled) {
    if (!g_set.tcp_enabled) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                 "CipiChannelMgrStart: TLS being DISABLED, TCP transport was not Enabled");
      g_set.tls_enabled = false;
    } else {
      cfg->numOfTlsEngines = 1;
      cfg->maxTlsSessions = n;
      cfg->maxConnections = n;
      /* the layer always carries its TLS transport */
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelMgrStart: TLS Enabled");
      cfg->DLAEnabled = g_set.tls.block_udp != 0 || g_set.tls.block_tcp != 0;
      cfg->ePersistencyLevel = 1;
      cfg->connectionCapacityPercent = 80;
    }
  }
  // FIPS mode matters where TLS or SRTP is in use. The test comes after the TLS decision above, so
  // a TLS setting just withdrawn does not count.
  if (g_set.fips && !*fips_on && (g_set.tls_enabled || g_set.srtp_enabled)) {
    /* FIPS mode needs a FIPS provider; none is loaded here, so this fails
     * and the open with it, as it must rather than run without one. */
    bool ok = EVP_default_properties_enable_fips(nullptr, 1) == 1;
    /* the property alone proves nothing: an algorithm must come from a
     * FIPS provider */
    EVP_MD* md = ok ? EVP_MD_fetch(nullptr, "SHA256", nullptr) : nullptr;
    // Reached both when the property could not be set and when no provider offered the digest
    // under it.
    if (md == nullptr) {
      unsigned long e = ERR_get_error();
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrStart - FIPS enable failure  Error %lx  %s",
                 e, text);
      // The property belongs to the process's default library context. Left on, it would make
      // later algorithm fetches elsewhere in the process fail too.
      EVP_default_properties_enable_fips(nullptr, 0);
      // ERR_get_error took one entry off the thread's queue; the rest would otherwise turn up in a
      // later, unrelated error report.
      ERR_clear_error();
      return 1;
    }
    EVP_MD_free(md);
    *fips_on = true;
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelMgrStart: *** FIPS mode enabled for SIP module ***");
  }
  cfg->ignoreRegContactMatching = g_set.ignore_reg_contact;
  // Port 0 lets the system choose. It must be set before the addresses are filled in, and the
  // start reads the real ports back once the sockets are bound.
  if (g_test_ephemeral) g_set.local_port = g_set.local_port_v6 = g_set.tls_port = 0;
  fill_addresses(*cfg);
  std::string supported;
  // Any value but 0 offers the timer extension; a negative one does so with an interval of 0.
  if (g_set.session_expires != 0) {
    supported = "timer";
    cfg->sessionExpires = g_set.session_expires > 0 ? g_set.session_expires : 0;
    cfg->minSE = g_set.min_se;
    cfg->manualSessionTimer = true;
  }
  cfg->provisionalTimer = g_test_provisional_ms;
  if (CipiGetTraceLevel() == CIPI_TRACE_ALL) cfg->logFilterMask = 0;
  cfg->manualPrack = false;
  // Gives "100rel" alone, or "timer,100rel" when the session timer is on.
  supported += supported.empty() ? "100rel" : ",100rel";
  cfg->addSupportedListToMsg = true;
  cfg->supportedExtensionList = supported;
  return 0;
}

// Everything is first built in a local object, so a failure before the move to g_run frees the
// pools and the stack by itself and leaves the manager stopped. After the move, each failure path
// has to reset g_run.
int CipiChannelMgrStart() {
  std::unique_ptr<Running> run(new (std::nothrow) Running);
  if (!run) return 1;
  int n = g_set.num_channels > 0 ? g_set.num_channels : 1;
  // One page for each channel, so every channel can hold the single DNS list it may need.
  run->app_pool.reset(new qs::ObjectPool(static_cast<size_t>(n), 1384));
  // The slots are raw memory of the right size; a CipiChannel is constructed in one when it is
  // taken and destroyed when it is given back.
  run->channels.reset(new qs::ObjectPool(static_cast<size_t>(n), sizeof(CipiChannel)));
  if (!run->app_pool->ok() || !run->channels->ok()) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMemAlloc");
    return 1;
  }
  static_assert(sizeof(qs::DnsList) <= 1384, "a DNS list fits a page of the application pool");
  qs::StackConfig cfg;
  if (CipiChannelMgrBuildStackConfig(&cfg, &run->fips_on) != 0) return 1;
  run->stack = qs::Stack::Construct(cfg);
  if (!run->stack) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrStart");
    return 1;
  }
  if (!g_dns_servers.empty() && run->stack->resolver().SetServers(g_dns_servers.c_str()) != QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrStart");
    return 1;
  }
  // Has to come before the steps below, which reach the stack through g_run.
  g_run = std::move(run);
  // Puts the ports the system chose into the settings before the Contacts are made from them;
  // otherwise port 0 would remain there.
  if (g_test_ephemeral) {
    std::string ip;
    uint16_t port = 0;
    if (g_run->stack->GetLocalAddressV4(0, &ip, &port) == QS_OK) g_set.local_port = port;
    if (g_run->stack->GetFirstLocalAddressV6(&ip, &port) == QS_OK) g_set.local_port_v6 = port;
    if (g_run->stack->tls() != nullptr && g_run->stack->tls()->LocalAddress(AF_INET, 0, &ip, &port))
      g_set.tls_port = port;
  }
  CipiChannelMgrUpdateContact();
  // The result of the update is not used; what counts is whether it left an address of either
  // family to announce.
  if (g_set.local_address[0] == '\0' && g_set.local_address_v6[0] == '\0') {
    g_run.reset();
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrStart");
    return 1;
  }
  g_run->stack->transactions().SetStateCallback(on_transaction_state);
  g_run->stack->transactions().SetStatelessAnswer(stateless_answer);
  CipiCallInstall(g_run->stack.get());
  CipiMediaRegisterAttributes();
  int regs = CipiRegClientGetNumberOfServers();
  int gws = CipiChannelGetNumberOfGateways();
  // Keep-alives are wanted for registrars that are set to use them, or when there is a choice
  // between gateways. One gateway and no registrar does not start the client; two gateways do.
  bool start_options = (regs > 0 && CipiRegClientGetUseOptions()) || gws > 1;
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
             "SIP OPTIONS Client %s - %d gateway(s), %d registrar(s), sip_registration_use_options=%s",
             start_options ? "Started" : "NOT Started", gws, regs,
             CipiRegClientGetUseOptions() ? "true" : "false");
  if (start_options && !CipiOptionsIsStarted() && CipiOptionsStart() != 0) {
    g_run.reset();
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrStart");
    return 1;
  }
  // With RFC 6913 mode on, no registration client is started here.
  if (!g_set.rfc6913 && !CipiRegClientIsStarted() && CipiRegClientStart() != 0) {
    // The OPTIONS client works through the stack, so it is stopped before the stack goes.
    CipiOptionsStop();
    g_run.reset();
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrStart");
    return 1;
  }
  return 0;
}

// The registration client is stopped while the stack still exists. A result of 1 means that FIPS
// mode could not be switched off; the stack is gone by then in any case.
int CipiChannelMgrStop() {
  CipiRegClientStop();
  CipiTlsEnd();
  // Read before the reset, since the flag is part of what the reset destroys.
  bool fips = g_run && g_run->fips_on;
  g_run.reset();
  if (fips) {
    if (EVP_default_properties_enable_fips(nullptr, 0) != 1) {
      unsigned long e = ERR_get_error();
      char text[256];
      ERR_error_string_n(e, text, sizeof text);
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrStop - FIPS disable failure  Error %lx  %s",
                 e, text);
      return 1;
    }
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelMgrStop: *** FIPS mode disabled for SIP module ***");
  }
  return 0;
}

// Fills in only what the configuration left empty and hands each address it finds to the
// registration client, the channel module and the media code. The address stays in the settings,
// so a later start without a settings reset binds to it directly.
int CipiChannelMgrUpdateContact() {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return QS_ERR_NULLPTR;
  if (g_set.ip_preference != 0 && g_set.local_address_v6[0] == '\0') {
    std::string ip;
    uint16_t port = 0;
    int rc = s->GetFirstLocalAddressV6(&ip, &port);
    // IPv4 is not looked at after this failure, so in the preferred modes the start then depends
    // on an IPv4 address that was configured.
    if (rc != QS_OK) return rc;
    // A concrete address is put in brackets so that the port can follow it: 2001:db8::1 with port
    // 5060 is announced as [2001:db8::1]:5060.
    char any[256];
    /* a socket on the unspecified address announces the host's first one */
    if (ip == "::" && ConvertAdapterNameToIpAddress("", any, sizeof any, 10) == 0)
      CipiStrncpy(g_set.local_address_v6, any, sizeof g_set.local_address_v6);
    else
      snprintf(g_set.local_address_v6, sizeof g_set.local_address_v6, "[%s]", ip.c_str());
    g_set.local_port_v6 = port;
    char contact[300];
    snprintf(contact, sizeof contact, "%s:%u", g_set.local_address_v6, port);
    CipiRegClientSetContactV6("", contact);
    CipiChannelSetContactV6("", contact);
    CipiMediaSetOriginV6(g_set.local_address_v6);
  }
  // Value 1 is ipv6_only, which has no IPv4 socket to ask.
  if (g_set.ip_preference == 1) return 0;
  if (g_set.local_address[0] == '\0') {
    std::string ip;
    uint16_t port = 0;
    int rc = s->GetLocalAddressV4(0, &ip, &port);
    if (rc != QS_OK) return rc;
    char any[256];
    // If no interface address can be found, the unspecified address itself is kept.
    if (ip == "0.0.0.0" && ConvertAdapterNameToIpAddress("", any, sizeof any, 2) == 0) ip = any;
    CipiStrncpy(g_set.local_address, ip.c_str(), sizeof g_set.local_address);
    g_set.local_port = port;
    char contact[300];
    snprintf(contact, sizeof contact, "%s:%u", ip.c_str(), port);
    CipiRegClientSetContact("", contact);
    CipiChannelSetContact("", contact);
    CipiMediaSetOrigin(g_set.local_address);
  } else if (g_set.local_port == 0) {
    /* a port the system handed out is the one to announce */
    std::string ip;
    uint16_t port = 0;
    if (s->GetLocalAddressV4(0, &ip, &port) == QS_OK) g_set.local_port = port;
  }
  return 0;
}

/* ---- channel pool ---- */

int CipiChannelMgrCreateChannel(CIPI_cmd* cmd) {
  if (!g_run) return -1;
  CipiChannel* c = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_run->lock);
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
               "CipiChannelMgrCreateChannel: CipiChannelMgrPool FreeList Count=%d",
               static_cast<int>(g_run->channels->free_count()));
    void* mem = g_run->channels->Take();
    // Constructed under the manager lock, because CipiChannelMgrSetReference, which takes the same
    // lock, would otherwise accept a slot that is taken but not yet built.
    if (mem != nullptr) c = new (mem) CipiChannel();
  }
  if (c == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrCreateChannel");
    return -1;
  }
  // Passing true marks the channel as outbound, which sets answered from the start.
  CipiChannelClean(c, true);
  c->dns_list = nullptr;
  c->dns_query = 0;
  c->has_resolver = false;
  cmd->channel = c;
  return 0;
}

bool CipiChannelMgrSetReference(void* handle, void* ref) {
  if (!g_run || handle == nullptr) return false;
  /* the record is set up and given back under this lock */
  std::lock_guard<std::mutex> hold(g_run->lock);
  // Asked before the handle is used as a record, as the host may pass one whose channel has
  // already gone back.
  if (!g_run->channels->taken(handle)) return false;
  CipiChannelSetUserData(static_cast<CipiChannel*>(handle), ref);
  return true;
}

bool CipiChannelMgrIsChannel(const void* handle) {
  /* a record back in the pool names no call: a late command on it would
   * act on whichever call takes the record next */
  return g_run && handle != nullptr && g_run->channels->taken(handle);
}

namespace {
void free_channel(CipiChannel* c);
}

int CipiChannelMgrDestroyChannel(CipiChannel* c, int side) {
  // The result is 0 in every case, also when the other side still holds the channel. TryRelease
  // has dropped the channel's own lock by now, which matters because free_channel destroys that
  // mutex.
  if (!g_run || c == nullptr || !CipiChannelTryRelease(c, side)) return 0;
  free_channel(c);
  return 0;
}

/* A channel made for a command that was refused: the host never had it,
 * so it goes back to the pool without a Released event. */
void CipiChannelMgrDiscardChannel(CipiChannel* c) {
  // Skips CipiChannelTryRelease, which is where the Released event is queued.
  if (!g_run || c == nullptr) return;
  free_channel(c);
}

namespace {
void free_channel(CipiChannel* c) {
  // Catches a second return of one record before its fields are touched.
  if (!g_run->channels->taken(c)) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrDestroyChannel: 0x%p is already in the pool",
               static_cast<void*>(c));
    return;
  }
  /* A lookup still in flight is forgotten first (waiting for a completion
   * that runs now), so it writes neither the list nor the channel again. */
  std::unique_lock<std::recursive_mutex> resolver(g_run->stack->resolver().lock());
  if (c->dns_state != 0) g_run->stack->resolver().Cancel(c->dns_query);
  c->dns_state = 0;
  // Released before the manager lock is taken, so this function does not hold both and sets no
  // order between them.
  resolver.unlock();
  std::lock_guard<std::mutex> hold(g_run->lock);
  if (c->has_resolver)
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiChannelMgrDestroyChannel: resolver of 0x%p ended",
               static_cast<void*>(c));
  if (c->dns_list != nullptr) {
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiChannelMgrDestroyChannel: DNS list 0x%p of 0x%p",
               static_cast<void*>(c->dns_list), static_cast<void*>(c));
    // The list was built by placement new in a pool page, so it needs an explicit destructor call,
    // and then the page goes back to its pool instead of being deleted.
    c->dns_list->~DnsList();
    g_run->app_pool->Give(c->dns_list);
    c->dns_list = nullptr;
  }
  // From here on c is an address and no longer an object; the lines below only pass or print it.
  c->~CipiChannel();
  if (!g_run->channels->Give(c))
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrDestroyChannel: the pool refused 0x%p",
               static_cast<void*>(c));
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
             "CipiChannelMgrDestroyChannel: CipiChannelMgrPool FreeList Count=%d",
             static_cast<int>(g_run->channels->free_count()));
}
}  // namespace

int CipiChannelMgrFreeChannels() { return g_run ? static_cast<int>(g_run->channels->free_count()) : 0; }

void CipiChannelMgrGetStatistics(CIPI_stats* st) {
  // Registration traffic is counted by its own client, so the totals are the sum of both.
  st->sent = CipiRegClientMsgSent() + g_msg_sent.load(std::memory_order_relaxed);
  st->received = CipiRegClientMsgReceived() + g_msg_received.load(std::memory_order_relaxed);
  st->reserved[0] = st->reserved[1] = 0;
}

/* ---- DNS lookup command ---- */

namespace {

void dns_complete(CipiChannel* c) {
  CIPI_evt* evt = CipiEventScratch();
  evt->channel = c;
  evt->call_reference = c->host_reference;
  evt->event = Event_CIPI_DNSLookupComplete;
  evt->u.dns.ipv4_found = c->ipv4_found ? 1 : 0;
  evt->u.dns.ipv6_found = c->ipv6_found ? 1 : 0;
  CipiEventQueueAddEvent(evt);
}

void dns_handler(CipiChannel* c, bool error);

// The completion holds the bare channel pointer. That works because free_channel cancels the
// query, by the id stored in dns_query, before the record is destroyed.
int start_query(CipiChannel* c, qs::QueryFamily family) {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return 1;
  // The port is that of the family asked for, as the two families may listen on different ones.
  uint16_t port = family == qs::QueryFamily::V6 ? g_set.local_port_v6 : g_set.local_port;
  qs::TransportType t = c->transport == 1 ? qs::TransportType::Udp : qs::TransportType::Tcp;
  return s->resolver().Resolve(c->queried_name, family, port, t, c->dns_list,
                               [c](bool error) { dns_handler(c, error); }, &c->dns_query) == QS_OK
             ? 0
             : 1;
}

/* On the stack thread, after each query (CipiDNSLookupEventHandler). */
void dns_handler(CipiChannel* c, bool error) {
  // A failed query leaves the found flags alone, so a name without IPv6 addresses simply goes on
  // to the IPv4 query.
  if (!error && c->dns_list != nullptr) {
    for (const qs::DnsEntry& a : *c->dns_list) {
      // The flag follows the family of each returned address and not the family that was asked
      // for.
      if (a.family == AF_INET6)
        c->ipv6_found = 1;
      else
        c->ipv4_found = 1;
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiDNSLookupEventHandler: \"%s\" DNS Query Returned %s",
                 c->queried_name, a.ip().c_str());
    }
    // Both queries fill the same list; without this the IPv6 results would be counted again after
    // the IPv4 query.
    c->dns_list->Clear();
  }
  // State 2 means the IPv6 query has just ended. For a name with an IPv4 address alone, the first
  // pass finds nothing and moves to state 1; the second sets ipv4_found, queues the event and
  // returns to 0.
  if (c->dns_state == 2) {
    if (start_query(c, qs::QueryFamily::V4) != 0) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                 "CipiChannelDNSLookupEventHandler - ResolverResolveExt");
      /* The host waits for the completion of every lookup it started: it
       * is sent with what the IPv6 query found. */
      c->dns_state = 0;
      dns_complete(c);
      return;
    }
    c->dns_state = 1;
    return;
  }
  dns_complete(c);
  c->dns_state = 0;
}

}  // namespace

// Starts a lookup and returns without its result: 0 means that the completion event will report
// what was found, 1 that the lookup did not start.
int CipiChannelDNSLookup(CipiChannel* c, const char* name) {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr || c == nullptr || name == nullptr) return 1;
  c->has_resolver = true;
  // A second lookup on the same channel reuses the list of the first, which free_channel gives
  // back.
  if (c->dns_list == nullptr) {
    void* page = g_run->app_pool->Take();
    if (page == nullptr) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelDNSLookup - TransportDNSListConstruct");
      return 1;
    }
    c->dns_list = new (page) qs::DnsList();
  }
  const char* at = strchr(name, '@');
  CipiStrncpy(c->queried_name, at != nullptr ? at + 1 : name, sizeof c->queried_name);
  c->ipv4_found = c->ipv6_found = 0;
  // TLS is looked up as TCP, so the channel's transport becomes 2 for both and 1 otherwise.
  c->transport = (g_set.transport == 2 || g_set.transport == 3) ? 2 : 1;
  /* the query starts on the stack thread, which owns the resolver; a
   * lookup given up on is dropped unrun: its channel may be gone */
  int rc = CipiRunOnStack(
      [c, s] {
        // The same lock that free_channel takes to cancel, so the state and the query id change
        // together from its point of view.
        std::lock_guard<std::recursive_mutex> resolver(s->resolver().lock());
        c->dns_state = 2;
        int r = start_query(c, qs::QueryFamily::V6);
        // Back to idle, so that free_channel does not try to cancel a query that was not started.
        if (r != 0) c->dns_state = 0;
        return r;
      },
      std::chrono::seconds(5));
  // Covers a query the resolver refused as well as a stack thread that did not come round within
  // the five seconds.
  if (rc != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelDNSLookup - ResolverResolveExt");
    return 1;
  }
  return 0;
}
