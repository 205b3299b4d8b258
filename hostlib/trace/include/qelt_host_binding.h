/* Binding of the host API library's tracing to this process's trace client.
 *
 * The host library reaches the trace client only through its operations
 * table (tovk_debug_set_trace_client). Inside libpyrnlib_mt.so the table is
 * installed while the library loads, so the application calls nothing; a
 * program that links the modules itself calls the function below before its
 * first traced call. */
#ifndef QELT_HOST_BINDING_H
#define QELT_HOST_BINDING_H

#include "pyrn_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the trace client's operations as the host library's trace client.
 * Only stores a pointer: no thread, no I/O; the client itself starts on the
 * host library's first traced call. Calling it again changes nothing. */
PYRN_API void pyrn_trace_bind_host_tracing(void);

#ifdef __cplusplus
}
#endif

#endif
