/* OPTIONS keep-alive and gateway status: periodic OPTIONS to the
 * configured gateways (their up/down status picks the gateway calls use
 * and is reported to the host) or to the registered registrar (a
 * keep-alive, no events). One thread, "OptionsClientThread", ticks once a
 * second; responses and failures come in on the stack thread. */
#ifndef CIPI_OPTIONS_H
#define CIPI_OPTIONS_H

#include <stdint.h>

#include "cipi_api.h"

namespace qs {
class Transaction;
class Message;
}  // namespace qs

enum CipiOptionsOrigin { CIPI_OPTIONS_GATEWAYS = 0, CIPI_OPTIONS_REGISTRARS = 1 };

void CipiOptionsReset();
int CipiOptionsSetUpInterval(int seconds);
int CipiOptionsGetUpInterval();
int CipiOptionsSetDownInterval(int seconds);
int CipiOptionsGetDownInterval();
void CipiOptionsSetTargetOrigin(CipiOptionsOrigin origin);
CipiOptionsOrigin CipiOptionsGetTargetOrigin();
bool CipiOptionsIsStarted();
/* 0, 8 when there is no usable target, 1 when the thread cannot start. */
int CipiOptionsStart();
int CipiOptionsStop();

/* From the transaction callback (stack thread): true when the transaction
 * was one of the client's OPTIONS and was handled. */
bool CipiOptionsOnTransaction(qs::Transaction* t, int state, int reason);
int CipiOptionsHandleOptionsResponse(qs::Transaction* t, const qs::Message* m);
int CipiOptionsHandleOptionsSendFailure(qs::Transaction* t);
/* Queues Event_CIPI_GatewayStatus (change 0) or ...Change (change 1). */
int CipiOptionsSendGatewayStatusEvent(void* reference, int change);
/* Makes the registrar the only active target (-1: none); 8 out of range. */
int CipiOptionsHandleRegistrationChanged(int index);
void CipiOptionsUpdateCurrentGatewayIndex();
/* The delta-seconds of a Retry-After header, 0 when none. */
int CipiOptionsGetRetryAfterHeaderValue(const qs::Message* m);

/* Tests: ticks from AdvanceTicks instead of the clock. */
void CipiOptionsSetManualTicks(bool on);
bool CipiOptionsAdvanceTicks(int n);
/* Status and last code of target i (-1 when there is none). */
int CipiOptionsTargetStatus(int i, int* last_code);
int CipiOptionsTargetCount();

#endif
