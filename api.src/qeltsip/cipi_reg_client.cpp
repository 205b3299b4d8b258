/* Registration client settings and its registrar table. */
#include "cipi_reg_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "cipi_channel_mgr.h"
#include "cipi_trace.h"
#include "cipi_utils.h"

namespace {

const char kSource[] = "cipi_reg_client";

struct RegTable {
  CipiRegServer servers[CIPI_REG_MAX_SERVERS];
  int count;
};

struct RegClient {
  RegTable table;
  RegTable staged;
  bool staging;
  int index;
  int interval;
  int interval_delta;
  int max_forwards;
  int proxied;
  int use_options;
  char contact[256];
  char contact_v6[256];
  bool started;
  uint32_t sent, received;
};

RegClient g_reg;
std::mutex g_reg_lock;

/* The Expires to send: the decimal value of the key's text. An empty,
 * zero or non-numeric text would send Expires 0, which removes the
 * binding (RFC 3261 10.2.2) instead of registering: it gives the key's
 * default of 3600 seconds. */
int32_t expires_of(const char* text) {
  if (text == nullptr) return 3600;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || v <= 0) return 3600;
  return v > 1000000 ? 1000000 : static_cast<int32_t>(v);
}

}  // namespace

void CipiRegClientReset() {
  std::lock_guard<std::mutex> hold(g_reg_lock);
  memset(&g_reg, 0, sizeof g_reg);
  g_reg.interval_delta = 5;
  g_reg.max_forwards = 70;
}

int CipiRegClientAddRegistrationServer(const char* text, const char* aor, const char* username,
                                       const char* password, const char* expires) {
  RegTable& t = g_reg.staging ? g_reg.staged : g_reg.table;
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
             "CipiRegClientAddRegistrationServer: server=%s, aor=%s, count=%d", text ? text : "",
             aor ? aor : "", t.count);
  if (text == nullptr || t.count >= CIPI_REG_MAX_SERVERS) return 0;
  CipiRegServer& s = t.servers[t.count++];
  memset(&s, 0, sizeof s);
  char work[256];
  CipiStrncpy(work, text, sizeof work);
  /* The port separator follows a leading scheme, whose own colon is none:
   * "sip:host:5070" has the port 5070, not the host "sip". */
  char* body = work;
  if (strncmp(body, "sips:", 5) == 0)
    body += 5;
  else if (strncmp(body, "sip:", 4) == 0)
    body += 4;
  char* close = strchr(body, ']');
  char* sep = strchr(close != nullptr ? close : body, ':');
  if (sep != nullptr) {
    s.port = atoi(sep + 1);
    if (s.port == 0) *sep = '\0';
  }
  CipiConvertToSIPURI(s.uri, work, sizeof s.uri, CipiChannelMgrUseSips());
  if (sep != nullptr) *sep = '\0';
  /* the host without a scheme: the OPTIONS client sends to it */
  const char* host = work;
  if (strncmp(host, "sips:", 5) == 0)
    host += 5;
  else if (strncmp(host, "sip:", 4) == 0)
    host += 4;
  CipiStrncpy(s.host, host, sizeof s.host);
  CipiStrncpy(s.aor, aor != nullptr ? aor : "", sizeof s.aor);
  CipiStrncpy(s.username, username != nullptr ? username : "", sizeof s.username);
  CipiStrncpy(s.password, password != nullptr ? password : "", sizeof s.password);
  s.expires = expires_of(expires);
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
             "CipiRegClientAddRegistrationServer: [%d] host=%s, port=%d, uri=%s, aor=%s, "
             "expires=%d, count=%d",
             t.count - 1, s.host, s.port, s.uri, s.aor, s.expires, t.count);
  return 0;
}

void CipiRegClientBeginServerList() {
  memset(&g_reg.staged, 0, sizeof g_reg.staged);
  g_reg.staging = true;
}

void CipiRegClientCommitServerList() {
  std::lock_guard<std::mutex> hold(g_reg_lock);
  g_reg.table = g_reg.staged;
  g_reg.staging = false;
  if (g_reg.index < 0 || g_reg.index >= g_reg.table.count) g_reg.index = 0;
}

int CipiRegClientGetNumberOfServers() { return g_reg.table.count; }
const CipiRegServer* CipiRegClientGetServer(int i) {
  return i >= 0 && i < g_reg.table.count ? &g_reg.table.servers[i] : nullptr;
}
int CipiRegClientGetIndex() { return g_reg.index; }

int CipiRegClientSetRegistrationInterval(int m) { return g_reg.interval = m; }
int CipiRegClientGetRegistrationInterval() { return g_reg.interval; }
int CipiRegClientSetRegistrationIntervalDelta(int s) { return g_reg.interval_delta = s; }
int CipiRegClientGetRegistrationIntervalDelta() { return g_reg.interval_delta; }
int CipiRegClientSetMaxForwards(int n) { return g_reg.max_forwards = n; }
int CipiRegClientGetMaxForwards() { return g_reg.max_forwards; }
int CipiRegClientSetProxied(int on) { return g_reg.proxied = on; }
int CipiRegClientGetProxied() { return g_reg.proxied; }

int CipiRegClientSetUseOptions(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  if (strcmp(text, "true") == 0) return g_reg.use_options = 1, 0;
  if (strcmp(text, "false") == 0) return g_reg.use_options = 0, 0;
  return 1;
}
int CipiRegClientGetUseOptions() { return g_reg.use_options; }

int CipiRegClientSetContact(const char* user, const char* address) {
  char uri[256];
  CipiConvertToSIPContactURI(uri, user, address, sizeof uri, CipiChannelMgrUseSips());
  snprintf(g_reg.contact, sizeof g_reg.contact, "Contact:%.248s", uri);
  return 0;
}

int CipiRegClientSetContactV6(const char* user, const char* address) {
  char uri[256];
  CipiConvertToSIPContactURI(uri, user, address, sizeof uri, CipiChannelMgrUseSips());
  snprintf(g_reg.contact_v6, sizeof g_reg.contact_v6, "Contact:%.248s", uri);
  return 0;
}

const char* CipiRegClientGetContact() { return g_reg.contact; }
const char* CipiRegClientGetContactV6() { return g_reg.contact_v6; }

/* REGISTER comes with the registration part; the client only records that
 * it was started, so the start-once rule holds. */
bool CipiRegClientIsStarted() { return g_reg.started; }
int CipiRegClientStart() {
  g_reg.started = true;
  return 0;
}
int CipiRegClientStop() {
  g_reg.started = false;
  return 0;
}
uint32_t CipiRegClientMsgSent() { return g_reg.sent; }
uint32_t CipiRegClientMsgReceived() { return g_reg.received; }
