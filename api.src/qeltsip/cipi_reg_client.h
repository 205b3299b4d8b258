/* The registration client: the registrar table with its adding rule, the
 * intervals, Max-Forwards, proxied and OPTIONS flags, the header texts,
 * and "regClientThread", which keeps the library registered with one
 * registrar at a time (digest, 423, refresh, registrar and proxy
 * failover, NAT rewriting) through the stack's registration client. */
#ifndef CIPI_REG_CLIENT_H
#define CIPI_REG_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#define CIPI_REG_MAX_SERVERS 10

struct CipiRegServer {
  char host[64];
  int32_t port;
  char uri[256];
  char aor[256];
  char username[64];
  char password[64]; /* a secret: never traced */
  int32_t expires;
};

void CipiRegClientReset();
int CipiRegClientAddRegistrationServer(const char* text, const char* aor, const char* username,
                                       const char* password, const char* expires);
int CipiRegClientGetNumberOfServers();
const CipiRegServer* CipiRegClientGetServer(int index);
int CipiRegClientGetIndex();
/* A reconfiguration rebuilds the table: Begin stages an empty table that
 * Add fills; Commit swaps it in under the table's lock and keeps the
 * current index while it is valid, else 0. */
void CipiRegClientBeginServerList();
void CipiRegClientCommitServerList();

int CipiRegClientSetRegistrationInterval(int minutes);
int CipiRegClientGetRegistrationInterval();
int CipiRegClientSetRegistrationIntervalDelta(int seconds);
int CipiRegClientGetRegistrationIntervalDelta();
int CipiRegClientSetMaxForwards(int n);
int CipiRegClientGetMaxForwards();
int CipiRegClientSetProxied(int on);
int CipiRegClientGetProxied();
int CipiRegClientSetUseOptions(const char* text); /* empty ignored; 1 for other texts */
int CipiRegClientGetUseOptions();
int CipiRegClientSetContact(const char* user, const char* address);
int CipiRegClientSetContactV6(const char* user, const char* address);
const char* CipiRegClientGetContactStored();
const char* CipiRegClientGetContactV6Stored();
/* To and From header texts ("To:" or "From:" and the AOR as a SIP URI)
 * into a 256-byte buffer; the URI's length, 0 for an empty AOR. */
int CipiRegClientSetTo(char* out, const char* aor);
int CipiRegClientSetFrom(char* out, const char* aor);
/* The current registrar's URI with the transport parameter, and the
 * Contact with it (and the RFC 6913 fax tag on the IPv4 one); 1 when
 * size is below 1. */
int CipiRegClientGetRegistrar(char* out, int size);
int CipiRegClientGetContact(char* out, int size);
int CipiRegClientGetContactV6(char* out, int size);
int CipiRegClientGetRegistrationProxyServerCount();
/* Tells the OPTIONS client which registrar is registered (-1 none). */
int NotifyOptionsClientRegistrationChanged();
/* RFC 1321 MD5 of the text as 32 lower-case hex digits and a zero byte. */
bool AppAuthenticationMD5Ev(const char* text, size_t len, char* out);
bool CipiRegClientIsRegistered();
/* Tests: the thread's ticks come from AdvanceTicks instead of the clock;
 * AdvanceTicks returns once they have run. */
void CipiRegClientSetManualTicks(bool on);
bool CipiRegClientAdvanceTicks(int n);
bool CipiRegClientIsStarted();
int CipiRegClientStart();
int CipiRegClientStop();
uint32_t CipiRegClientMsgSent();
uint32_t CipiRegClientMsgReceived();

#endif
