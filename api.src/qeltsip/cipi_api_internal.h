/* Internals of the exported layer that the library's modules and tests
 * reach: the configuration reading and its results. */
#ifndef CIPI_API_INTERNAL_H
#define CIPI_API_INTERNAL_H

#include "cipi_api.h"

#define CIPI_KEY_COUNT 83

/* What the last reading worked out of the interface and Contact keys. */
struct CipiConfiguredAddresses {
  char user[256];       /* IPv4 Contact user */
  char contact[256];    /* IPv4 Contact address */
  char kept[256];       /* host text kept for the call channel */
  char user_v6[256];
  char contact_v6[256]; /* without the scope */
  char local_v6[256];   /* with the scope, for the stack */
  char kept_v6[256];
};

/* 0 when every value was taken, 1 when one the library cannot run with
 * was found (mode 0 first reading, 1 reconfiguration). */
int CipiReadConfiguration(int mode);
/* Rewrites [addr%scope]:port as [addr]%scope:port in place. */
void ConvertToStackSyntax(char* text);
const CipiConfiguredAddresses& CipiGetConfiguredAddresses();
/* A fresh library's settings (for tests of one loaded instance). */
void CipiResetLibraryState();
void CipiSetConfigCallbackForTest(CIPI_config_callback cb, CIPI_trace_callback trace);

#endif
