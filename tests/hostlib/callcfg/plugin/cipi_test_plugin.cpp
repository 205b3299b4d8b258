/* A stand-in SIP call-control library for the configuration tests: it
 * declares a handful of configuration keys of every type through
 * CIPI_QueryConfigurationKeys. */
#include <stdio.h>
#include <string.h>

#include "cipi_module.h"

namespace {

// Refuses null and text with a space in it. An empty string passes, and so does a tab, as only ' '
// is searched for.
int no_blanks(const char* v) { return v != nullptr && strchr(v, ' ') == nullptr; }
int not_empty(const char* v) { return v != nullptr && v[0] != '\0'; }

}  // namespace

extern "C" {

// C linkage and default visibility keep the plain name findable by a symbol lookup, even in a
// build that hides symbols by default.
__attribute__((visibility("default"))) int CIPI_OpenLibrary(void) { return 0; }
__attribute__((visibility("default"))) int CIPI_CloseLibrary(void) { return 0; }

// The library's prototype (cipi_api.h): the host calls it through that type.
__attribute__((visibility("default"))) int32_t CIPI_QueryConfigurationKeys(uint32_t index,
                                                                           CIPI_key_info* k) {
  // Clears the whole record first, so limits and validators that a case does not set read as zero
  // or null, also when the answer is -1. k must not be null.
  memset(k, 0, sizeof *k);
  // The type tells which member of v a case fills: 1 for s32, 2 for u32, 0, 3 and 5 for str, 6 for
  // e and 7 for addr.
  switch (index) {
    case 0:
      snprintf(k->name, sizeof k->name, "sip_port");
      k->type = 2;
      k->v.u32.dflt = 5060;
      k->v.u32.min = 1;
      k->v.u32.max = 65535;
      return 0;
    case 1:
      snprintf(k->name, sizeof k->name, "sip_max_forwards");
      k->type = 1;
      k->v.s32.dflt = 70;
      k->v.s32.min = 0;
      k->v.s32.max = 100;
      return 0;
    case 2:
      snprintf(k->name, sizeof k->name, "sip_domain");
      k->type = 0;
      snprintf(k->v.str.dflt, sizeof k->v.str.dflt, "example.net");
      k->v.str.validate = no_blanks;
      return 0;
    case 3:
      snprintf(k->name, sizeof k->name, "sip_auth_password");
      k->type = 3;
      snprintf(k->v.str.dflt, sizeof k->v.str.dflt, "changeme");
      // No validator is set for this key, so the pointer stays null.
      return 0;
    case 4:
      snprintf(k->name, sizeof k->name, "sip_codecs");
      k->type = 5;
      snprintf(k->v.str.dflt, sizeof k->v.str.dflt, "pcmu");
      return 0;
    case 5:
      snprintf(k->name, sizeof k->name, "sip_transport");
      k->type = 6;
      k->v.e.dflt = 1;
      // Entries are separated by commas, each a value, a colon and its description.
      snprintf(k->v.e.list, sizeof k->v.e.list, "udp:UDP only,tcp:TCP only,tls:TLS over TCP");
      return 0;
    case 6:
      snprintf(k->name, sizeof k->name, "sip_future");
      // Type 9 fills nothing in v, which stays zero.
      k->type = 9;
      return 0;
    case 7:
      snprintf(k->name, sizeof k->name, "sip_proxy");
      k->type = 7;
      snprintf(k->v.addr.dflt, sizeof k->v.addr.dflt, "192.0.2.1");
      k->v.addr.kinds = 15;
      k->v.addr.validate = not_empty;
      return 0;
    // Keys are numbered 0 to 7 without gaps, so a caller counting up gets eight keys and then -1.
    default:
      return -1;
  }
}

}  // extern "C"
