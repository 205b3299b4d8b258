/* The channel manager: the library-wide SIP settings with their setters
 * and getters, the fixed channel pool, the proxy list and its failover
 * rule, the message counters, the DNS lookup command, and the start and
 * stop of the SIP stack beneath it. */
#ifndef CIPI_CHANNEL_MGR_H
#define CIPI_CHANNEL_MGR_H

#include <stdint.h>

#include "cipi_api.h"

struct CipiChannel;
namespace qs {
class Stack;
struct TimerSettings;
struct StackConfig;
}

/* ---- settings ---- */
int CipiChannelMgrSetNumOfChannels(int n);
int CipiChannelMgrGetNumOfChannels();
int CipiChannelMgrSetMaxForwards(int n);
int CipiChannelMgrGetMaxForwards();
int CipiChannelMgrSetIPFamilyPreference(const char* text); /* 0 ok, 1 invalid */
int CipiChannelMgrGetIPFamilyPreference();
int CipiChannelMgrSetSipOverTcpEnabled(const char* text);
bool CipiChannelMgrGetSipOverTcpEnabled();
int CipiChannelMgrSetSipTransportProtocol(const char* text);
int CipiChannelMgrGetSipTransportProtocol();
int CipiChannelMgrSetLocalAddress(const char* text);
const char* CipiChannelMgrGetLocalAddress();
uint16_t CipiChannelMgrGetLocalPort();
int CipiChannelMgrSetLocalAddressV6(const char* text);
const char* CipiChannelMgrGetLocalAddressV6();
uint16_t CipiChannelMgrGetLocalPortV6();
int CipiChannelMgrSetTLSPort(int port);
uint16_t CipiChannelMgrGetTLSPort();
int CipiChannelMgrSetSessionTimerSessionExpires(int v);
int CipiChannelMgrGetSessionTimerSessionExpires();
int CipiChannelMgrSetSessionTimerMinSE(int v);
int CipiChannelMgrGetSessionTimerMinSE();
int CipiChannelMgrSetSessionTimerRefreshMethod(int v);
int CipiChannelMgrGetSessionTimerRefreshMethod();
int CipiChannelMgrSetRedirectAsCallingParty(int v);
int CipiChannelMgrGetRedirectAsCallingParty();
int CipiChannelMgrSetRedirectAsCalledParty(int v);
int CipiChannelMgrGetRedirectAsCalledParty();
int CipiChannelMgrSetUserAgent(const char* text);
const char* CipiChannelMgrGetUserAgent();
int CipiChannelMgrSetRFC3325Identity(int v);
int CipiChannelMgrGetRFC3325Identity();
int CipiChannelMgrSetT1Timeout(int v);
int CipiChannelMgrGetT1Timeout();
int CipiChannelMgrSetMaxInviteRetransmissions(int v);
int CipiChannelMgrGetMaxInviteRetransmissions();
int CipiChannelMgrSetRejectCallNotAnswered(int v);
int CipiChannelMgrGetRejectCallNotAnswered();
int CipiChannelMgrSetRejectUnsupportedMedia(int v);
int CipiChannelMgrGetRejectUnsupportedMedia();
int CipiChannelMgrSetRejectT38Renegotiation(int v);
int CipiChannelMgrGetRejectT38Renegotiation();
int CipiChannelMgrSetSip100CallNotAnswered(const char* text);
bool CipiChannelMgrGetSip100CallNotAnswered();
int CipiChannelMgrSetSipTlsEnabled(const char* text);
bool CipiChannelMgrGetSipTlsEnabled();
void CipiChannelMgrDisableTls();
int CipiChannelMgrSetSipTlsCfg(const char* text);
const char* CipiChannelMgrGetSipTlsCfg();
int CipiChannelMgrSetSipUDPPortBlocked(const char* text);
bool CipiChannelMgrGetSipUDPPortBlocked();
int CipiChannelMgrSetSipTCPPortBlocked(const char* text);
bool CipiChannelMgrGetSipTCPPortBlocked();
int CipiChannelMgrSetSrtpEnabled(const char* text);
bool CipiChannelMgrGetSrtpEnabled();
int CipiChannelMgrSetSrtpAccepted(int v);
int CipiChannelMgrGetSrtpAccepted();
int CipiChannelMgrSetSrtpEnforced(int v);
int CipiChannelMgrGetSrtpEnforced();
int CipiChannelMgrSetSrtpCfg(const char* text);
const char* CipiChannelMgrGetSrtpCfg();
int CipiChannelMgrSetRFC6913Enabled(const char* text);
bool CipiChannelMgrGetRFC6913Enabled();
int CipiChannelMgrSetFipsEnabled(const char* text);
bool CipiChannelMgrGetFipsEnabled();
int CipiChannelMgrSetIgnoreRegContactMatching(const char* text);
bool CipiChannelMgrGetIgnoreRegContactMatching();
int CipiChannelMgrSetIgnoreNonInitialRecordRoute(const char* text);
bool CipiChannelMgrGetIgnoreNonInitialRecordRoute();
int CipiChannelMgrSetSipsSipURIScheme(const char* text);
int CipiChannelMgrGetSipsSipURIScheme();
/* 1 when URIs the library makes take "sips:" (TLS and the "sips" scheme). */
int CipiChannelMgrUseSips();
void CipiChannelMgrSetRTPInfo(const CIPI_RTPInfo* info);
const CIPI_RTPInfo* CipiChannelMgrGetRTPInfo();
void CipiChannelMgrSetT38Info(const CIPI_T38Info* info);
const CIPI_T38Info* CipiChannelMgrGetT38Info();
void CipiChannelMgrSetSRTPInfo(const CIPI_SRTPConfig* info);
void CipiChannelMgrSetTLSInfo(const CIPI_TLSConfig* info);
const CIPI_TLSConfig* CipiChannelMgrGetTLSInfo();
/* Wipes the key passwords of the kept TLS settings once they opened the keys. */
void CipiChannelMgrForgetTLSPasswords();

/* Puts every setting back to its module default (a fresh load). */
void CipiChannelMgrResetSettings();

/* ---- proxy list ---- */
int CipiChannelMgrSetProxyServer(const char* text);
int CipiChannelMgrGetProxyServerCount();
int CipiChannelMgrGetProxyServer(int index, char* host, uint16_t* port); /* host: 256 bytes */
int CipiChannelMgrGetCurrentProxyServerForCalls(char* host, uint16_t* port);
int CipiChannelMgrSwitchToNextProxyServerForCalls(int failed_index);
/* A reconfiguration rebuilds the list: Begin empties a staging list that
 * SetProxyServer fills, Commit swaps it in under the lock, keeping the
 * index in use while it is still valid (else 0). */
void CipiChannelMgrBeginProxyList();
void CipiChannelMgrCommitProxyList();

/* ---- lifecycle, pool, statistics ---- */
int CipiChannelMgrInit();
int CipiChannelMgrEnd();
int CipiChannelMgrStart();
/* The stack configuration the start builds (steps 3 to 9); 1 when FIPS
 * mode cannot be switched on. */
int CipiChannelMgrBuildStackConfig(qs::StackConfig* cfg, bool* fips_on);
int CipiChannelMgrStop();
int CipiChannelMgrUpdateContact();
int CipiChannelMgrCreateChannel(CIPI_cmd* cmd);
int CipiChannelMgrDestroyChannel(CipiChannel* channel, int side);
void CipiChannelMgrDiscardChannel(CipiChannel* channel);
void CipiChannelMgrGetStatistics(CIPI_stats* stats);
qs::Stack* CipiChannelMgrStack();
/* The message counters of the statistics. */
void CipiChannelMgrCountSent();
void CipiChannelMgrCountReceived();
int CipiChannelMgrFreeChannels();
/* Sets the host's reference of a command on a channel that is in use,
 * under the pool's lock: a late command naming a record that went back
 * to the pool, or is being set up again, writes nothing into it. false
 * when the handle names no channel in use. */
bool CipiChannelMgrSetReference(void* handle, void* ref);
bool CipiChannelMgrIsChannel(const void* handle);

/* Test settings of the stack layer, taken at the next start: the SIP
 * timers and the DNS servers ("ip:port,..."; empty: the system's). */
void CipiChannelMgrSetStackTimers(const qs::TimerSettings& t);
/* Tests: the smallest session interval the stack takes (90 s). */
void CipiChannelMgrSetSessionFloor(int seconds);
/* Tests: the provisional timer (210 s) shortened; 0 restores it. */
void CipiChannelMgrSetProvisionalTimer(int ms);
void CipiChannelMgrSetDnsServers(const char* csv);
/* Binds the local addresses with ports the system hands out. */
void CipiChannelMgrSetEphemeralPorts(bool on);

/* ---- DNS lookup command ---- */
int CipiChannelDNSLookup(CipiChannel* channel, const char* name);

/* The stack's log bridge: stack filter to trace level, module "Stack". */
void CipiChannelMgrOnPrintLog(void* context, int filter, const char* text);

#endif
