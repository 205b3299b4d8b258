// The host modules' printable names of codes, used in every host-module
// trace: call and media states, IP call-control requests and events, the
// SIP library's commands, events and errors, offer transports and tone
// states. A code out of a table's range gets that table's fixed text.
#ifndef PYRN_HOSTMOD_HOST_UTIL_H
#define PYRN_HOSTMOD_HOST_UTIL_H

#include <cstdint>

#include "pyrn_export.h"

PYRN_API const char *GetCallStateName(int code);
PYRN_API const char *GetIpCcRequestName(int code);
PYRN_API const char *GetIpCcEventName(int code);
PYRN_API const char *GetCipiCommandName(int code);
PYRN_API const char *GetCipiEventName(int code);
PYRN_API const char *GetCipiErrorName(int code);
PYRN_API const char *GetCipiMediaTransportName(int code);
PYRN_API const char *GetToneStateName(int code);

// T.38 SDP attribute values (T.38 Annex D, RFC 4612) and their names.
struct PARAM_ENTRY {
    int32_t value;
    char name[52];
};
PYRN_API extern const PARAM_ENTRY T38BooleanValue[2];
PYRN_API extern const PARAM_ENTRY T38FaxVersionValue[4];
PYRN_API extern const PARAM_ENTRY T38FaxRateManagementValue[2];
PYRN_API extern const PARAM_ENTRY T38FaxUdpEcValue[2];
// Value n stands for (n + 1) x 2400 bit/s.
PYRN_API extern const PARAM_ENTRY T38FaxMaxBitRateValue[14];

// The name of the first entry of the value, or "Unknown".
PYRN_API const char *GetParamString(const PARAM_ENTRY *table, int count, int value);
// The value of the first entry named text (50 characters, any case), or -1.
PYRN_API int GetParamValue(const PARAM_ENTRY *table, int count, const char *text);
PYRN_API bool VerifyParamValue(const PARAM_ENTRY *table, int count, int value);
// A decimal number of an SDP attribute: optional spaces and sign, then
// digits; a text that is no number reads 0, and a number past the 32-bit
// range saturates at its end.
PYRN_API int32_t ReadSdpNumber(const char *text);

PYRN_API const char *GetT38FaxMaxBitRate(int value);
// An SDP bit rate to a table value: a table name gives its entry; any
// other text is rounded down to a table rate, 0 or no number and rates
// above 33600 giving 13, rates below 2400 giving 0.
PYRN_API int GetT38FaxMaxBitRate(const char *text);
PYRN_API const char *GetT38FaxFillBitRemoval(int value);
PYRN_API int GetT38FaxFillBitRemoval(const char *text);
PYRN_API const char *GetT38FaxTranscodingMMR(int value);
PYRN_API int GetT38FaxTranscodingMMR(const char *text);
PYRN_API const char *GetT38FaxTranscodingJBIG(int value);
PYRN_API int GetT38FaxTranscodingJBIG(const char *text);
PYRN_API const char *GetT38FaxRateManagement(int value);
PYRN_API int GetT38FaxRateManagement(const char *text);
PYRN_API const char *GetT38FaxUdpEC(int value);
PYRN_API int GetT38FaxUdpEC(const char *text);
PYRN_API bool VerifyT38FaxVersion(int value);
PYRN_API bool VerifyT38FaxMaxBitRate(int value);
PYRN_API bool VerifyT38FaxIAFMaxBitRate(int value);
PYRN_API bool VerifyT38FaxFillBitRemoval(int value);
PYRN_API bool VerifyT38FaxTranscodingMMR(int value);
PYRN_API bool VerifyT38FaxTranscodingJBIG(int value);
PYRN_API bool VerifyT38FaxRateManagement(int value);
PYRN_API bool VerifyT38FaxUdpEc(int value);
PYRN_API bool VerifyT38FaxMaxDatagramSend(int value);
PYRN_API bool VerifyT38FaxMaxDatagramIAF(int value);

#endif
