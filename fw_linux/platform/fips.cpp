// FIPS mode of OpenSSL 3's libcrypto. Switching it on needs the "fips"
// provider; when none loads (a library built without it) the switch answers
// 0 and changes nothing. An explicit provider load that fails would also
// turn off libcrypto's fallback to its default provider, leaving the
// process without any cipher, so the fips provider is only tried, with the
// fallbacks kept.
#include <atomic>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "admin.h"

namespace {

int ossl_is_on(void) { return EVP_default_properties_is_fips_enabled(nullptr) ? 1 : 0; }

int ossl_enable(void)
{
    OSSL_PROVIDER *p = OSSL_PROVIDER_try_load(nullptr, "fips", 1);
    if (!p) {
        ERR_clear_error(); // the failed load's reasons are not the caller's errors
        return 0;
    }
    return EVP_default_properties_enable_fips(nullptr, 1) ? 1 : 0;
}

int ossl_disable(void) { return EVP_default_properties_enable_fips(nullptr, 0) ? 1 : 0; }

const FipsOps kOpenSsl = {ossl_is_on, ossl_enable, ossl_disable};
std::atomic<const FipsOps *> g_ops{&kOpenSsl};

} // namespace

extern "C" {

void FIPS_SetOps(const FipsOps *ops) { g_ops.store(ops ? ops : &kOpenSsl); }
const FipsOps *FIPS_Ops(void) { return g_ops.load(); }

void FIPS_StopSwitchOff(void)
{
    const FipsOps *o = FIPS_Ops();
    if (o->isOn())
        o->disable();
}

} // extern "C"
