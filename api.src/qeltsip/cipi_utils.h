/* Shared helpers: bounded and case-blind strings, SIP URI building,
 * address and port extraction, ISDN cause and SIP status mapping, and the
 * name tables of the traces. */
#ifndef CIPI_UTILS_H
#define CIPI_UTILS_H

#include <stddef.h>
#include <stdint.h>

int CipiStrncpy(char* dst, const char* src, size_t size);
int CipiStricmp(const char* a, const char* b);
int CipiStrnicmp(const char* a, const char* b, size_t n);
const char* CipiStrCaseStr(const char* text, const char* pattern);
const char* CipiStrpbrk(const char* text, const char* set);
int CipiItoA(int value, char* buf);

int CipiConvertToSIPURI(char* dst, const char* text, size_t size, int secure);
int CipiConvertToSIPContactURI(char* dst, const char* user, const char* host, size_t size,
                               int secure);
int UpdateSIPURI(char* uri, size_t size, const char* host, int port);

int CipiGetPort(const char* text, uint16_t* port);
/* False when the text's port has digits outside 0..65535. */
bool CipiPortInRange(const char* text);
int CipiGetIPAddress(const char* text, char* dst, size_t size);
int CipiIsIPv4(const char* text);
int CipiIsIPv6(const char* text);
int CipiIsHostname(const char* text);

int ConvertISDNccToSIPsc(int cause);
int ConvertSIPscToISDNcc(int status);

const char* CipiGetStackStateName(int state);
const char* CipiGetStackReasonName(int reason);
const char* CipiGetStackModifyStateName(int state);
const char* CipiGetConnectionName(int direction);
const char* CipiGetRequestMethodStr(int method);
const char* RFC3551CodecName(int payload_type); /* null when unassigned */

#endif
