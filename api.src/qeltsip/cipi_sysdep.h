/* IP address helpers and the look-up of a network adapter's address. */
#ifndef CIPI_SYSDEP_H
#define CIPI_SYSDEP_H

#include <stddef.h>
#include <stdint.h>

int extractIpv6Addr(const char* text, char* out, size_t size);
int IsLoopbackIPAddress(const char* text, uint16_t family);
int IsUnspecifiedIPAddress(const char* text, uint16_t family);
int IsValidIpAddress(const char* text, uint16_t family);
/* 0 found, 1 not found, -1 error. The adapter text is a name or
 * "name:index" (the index-th address of that family on the adapter). */
int ConvertAdapterNameToIpAddress(const char* adapter, char* out, size_t size, int family);

#endif
