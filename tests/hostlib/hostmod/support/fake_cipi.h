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
    // CIPI_OpenLibrary asks its configuration callback for this key (when
    // set) and keeps the answer.
    char asked_key[64];
    int config_result;
    char config_value[256];
    uint32_t config_size;
    // Nonzero: CIPI_GetEvent hands out the queued events (fake_cipi_push_event)
    // and otherwise waits a little and answers 3 (time-out); zero: it
    // answers result at once.
    int scripted_events;
    int32_t command_result;   // CIPI_SendCommand's answer when scripted_events is set
    // Nonzero: a command sent without a channel gets this one written back
    // (as the library does for a channel it creates).
    uintptr_t give_channel;
};

typedef FakeCipiScript *(*FakeCipiScriptFn)(void);
// Queues one event for CIPI_GetEvent (at most 16 wait).
typedef int (*FakeCipiPushEventFn)(const CIPI_evt *event);
// The codes and channel fields of the commands sent so far (at most max).
typedef int (*FakeCipiCommandsFn)(int32_t *codes, void **channels, int max);
// A whole command of the log (0), or -1 past its end.
typedef int (*FakeCipiCommandAtFn)(int index, CIPI_cmd *out);
// Empties the command log and the event queue, and the result queue.
typedef void (*FakeCipiClearFn)(void);
// The answers of the next n commands, in order (at most 16); then
// command_result again.
typedef void (*FakeCipiResultsFn)(const int32_t *results, int n);

#endif
