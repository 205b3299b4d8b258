/* Registration client settings: the registrar table with its adding rule,
 * the intervals, Max-Forwards, proxied and OPTIONS flags, and the header
 * texts. REGISTER itself comes with the registration part. */
#ifndef CIPI_REG_CLIENT_H
#define CIPI_REG_CLIENT_H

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
const char* CipiRegClientGetContact();
const char* CipiRegClientGetContactV6();
bool CipiRegClientIsStarted();
int CipiRegClientStart();
int CipiRegClientStop();
uint32_t CipiRegClientMsgSent();
uint32_t CipiRegClientMsgReceived();

#endif
