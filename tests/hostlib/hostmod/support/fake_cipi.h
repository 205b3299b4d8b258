// The fake SIP call-control library's script, reached by the test through
// the loader (fake_cipi_script) once the binding has loaded the library.
#ifndef PYRN_TESTS_FAKE_CIPI_H
#define PYRN_TESTS_FAKE_CIPI_H

#include <stdint.h>

#include "cipi_api.h"

struct FakeCipiScript {
    int32_t result;           // what every entry point answers
    char stack_name[50];      // CIPI_QueryLibraryInfo's stack name
    uint32_t trace_level;     // last CIPI_SetTrace
    uint32_t close_value;     // last CIPI_CloseLibrary
    uint32_t event_timeout;   // last CIPI_GetEvent
    uintptr_t capability[2];  // last CIPI_CapabilityQuery
    CIPI_TLSConfig tls;       // copy of the record CIPI_SetTLSConfig saw
    CIPI_SRTPConfig srtp;     // likewise
    int32_t keys;             // keys CIPI_QueryConfigurationKeys describes; -1 every index
    int calls;                // entry-point calls
};

typedef FakeCipiScript *(*FakeCipiScriptFn)(void);

#endif
