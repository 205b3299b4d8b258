// The host modules' printable names of codes, used in every host-module
// trace: call and media states, IP call-control requests and events, the
// SIP library's commands, events and errors, offer transports and tone
// states. A code out of a table's range gets that table's fixed text.
#ifndef PYRN_HOSTMOD_HOST_UTIL_H
#define PYRN_HOSTMOD_HOST_UTIL_H

#include "pyrn_export.h"

PYRN_API const char *GetCallStateName(int code);
PYRN_API const char *GetIpCcRequestName(int code);
PYRN_API const char *GetIpCcEventName(int code);
PYRN_API const char *GetCipiCommandName(int code);
PYRN_API const char *GetCipiEventName(int code);
PYRN_API const char *GetCipiErrorName(int code);
PYRN_API const char *GetCipiMediaTransportName(int code);
PYRN_API const char *GetToneStateName(int code);

#endif
