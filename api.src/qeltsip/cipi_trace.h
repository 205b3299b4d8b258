/* The library's trace: one level filter, the host's callback, and the
 * line format "LEVEL Module: [File f, Line n ]message". */
#ifndef CIPI_TRACE_H
#define CIPI_TRACE_H

#include <stdint.h>

#include "cipi_api.h"

#define CIPI_TRACE_ERROR 1u
#define CIPI_TRACE_WARNING 2u
#define CIPI_TRACE_BASIC 3u
#define CIPI_TRACE_VERBOSE 4u
#define CIPI_TRACE_ALL 256u /* CIPI_SetTrace(0): every line passes */

void CipiSetTraceLevel(uint32_t level);
uint32_t CipiGetTraceLevel();
void CipiSetTraceFunc(CIPI_trace_callback callback);
const char* CipiGetModuleName();
/* Whether a line of this level would reach the host: one comparison. */
bool CipiTraceEnabled(uint32_t level);

void CipiTraceMessage(uint32_t level, const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void CipiTraceModuleMessage(uint32_t level, const char* source, int line, const char* module,
                            const char* format, ...) __attribute__((format(printf, 5, 6)));
void CipiTraceCommand(const CIPI_cmd* cmd);
void CipiTraceEvent(const CIPI_evt* evt);

const char* CipiCommandName(int32_t code); /* null outside 0..26 */
const char* CipiEventName(int32_t code);   /* null outside 0..27 */

#define CIPI_TRACE(level, source, ...)                                               \
  do {                                                                               \
    if (CipiTraceEnabled(level)) CipiTraceMessage(level, source, __LINE__, __VA_ARGS__); \
  } while (0)

#endif
