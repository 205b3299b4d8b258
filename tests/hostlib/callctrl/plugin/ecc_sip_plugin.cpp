/* A SIP call-control library for the start-up tests: it declares the
 * security keys that call-control start-up reads of a host module (SIP over
 * TLS, secure RTP, FIPS), all texts defaulting to "false" or empty. The
 * key named by ECC_TEST_PLUGIN_MULTI_STRING_KEY is declared a multi-string,
 * whose value the reader keeps as a text of its own length. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cipi_module.h"

namespace {

const char *const kKeys[][2] = {
    {"sip_tls_enabled", "false"},  {"sip_tls_enable", "false"}, {"tls_config_filename", ""},
    {"srtp_enabled", "false"},     {"fips_enable", "false"},    {"srtp_config_filename", ""},
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int CIPI_OpenLibrary(void) { return 0; }
__attribute__((visibility("default"))) int CIPI_CloseLibrary(void) { return 0; }

// The library's prototype (cipi_api.h): the host calls it through that type.
__attribute__((visibility("default"))) int32_t CIPI_QueryConfigurationKeys(uint32_t index, CIPI_key_info *k)
{
    memset(k, 0, sizeof *k);
    if (index >= sizeof kKeys / sizeof kKeys[0])
        return -1;
    snprintf(k->name, sizeof k->name, "%s", kKeys[index][0]);
    const char *multi = getenv("ECC_TEST_PLUGIN_MULTI_STRING_KEY");
    k->type = multi != nullptr && strcmp(multi, kKeys[index][0]) == 0 ? CIPI_KEY_MULTI_STRING : 0;
    snprintf(k->v.str.dflt, sizeof k->v.str.dflt, "%s", kKeys[index][1]);
    return 0;
}

}  // extern "C"
