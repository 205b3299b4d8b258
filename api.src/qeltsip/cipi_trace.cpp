/* Trace lines of the library. Each line is composed in a 4096-byte buffer
 * on the calling thread and handed to the host's callback with the format
 * "%s"; a line above the current level costs one comparison. */
#include "cipi_trace.h"
#include "cipi_names.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <iterator>

namespace {

// Filters trace calls by a shared level and callback, composes the accepted ones in a local buffer
// and passes the text to the host. The public trace functions test CipiTraceEnabled first, build
// prefix and message through append and vappend, which advance one running length, and end in
// deliver. The command and event functions turn a code into a name and go through
// CipiTraceMessage. Level and callback are separate atomics, so another thread may see one change
// before the other.
std::atomic<uint32_t> g_level{0};
std::atomic<CIPI_trace_callback> g_callback{nullptr};

const char* const kLevelNames[] = {"OFF", "ERROR", "WARNING", "BASIC", "VERBOSE"};

// Binding to an array reference of exactly CIPI_CMD_COUNT entries ties the table's length to the
// bound tested in CipiCommandName; a table of another length would not compile.
const char* const (&kCommandNames)[CIPI_CMD_COUNT] = cipi_command_names;
const char* const (&kEventNames)[CIPI_EVT_COUNT] = cipi_event_names;

constexpr size_t kLine = 4096;

/* Appends within the room left; snprintf's would-be length is clamped. */
void append(char* buf, size_t& used, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append(char* buf, size_t& used, const char* format, ...) {
  if (used >= kLine - 1) return;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf + used, kLine - used, format, ap);
  va_end(ap);
  // used never passes kLine - 1, the place of the terminator. With 4000 used, 96 bytes are left,
  // so a 200-character piece adds 95 and used becomes 4095; later pieces then return at once. A
  // negative result leaves used as it was.
  if (n > 0) used += static_cast<size_t>(n) < kLine - used ? static_cast<size_t>(n) : kLine - 1 - used;
}

// Twin of append for a va_list that is already started, because a variadic function cannot hand
// its own "..." on to another one.
void vappend(char* buf, size_t& used, const char* format, va_list ap) {
  if (used >= kLine - 1) return;
  int n = vsnprintf(buf + used, kLine - used, format, ap);
  if (n > 0) used += static_cast<size_t>(n) < kLine - used ? static_cast<size_t>(n) : kLine - 1 - used;
}

void deliver(uint32_t level, char* buf) {
  buf[kLine - 1] = '\0'; /* cut at 4095 characters */
  // Loaded once into a local so that the pointer tested is the pointer called, even if the host
  // replaces or clears the callback in between.
  CIPI_trace_callback cb = g_callback.load(std::memory_order_relaxed);
  if (cb != nullptr) cb(level, "%s", buf);
}

}  // namespace

void CipiSetTraceLevel(uint32_t level) { g_level.store(level, std::memory_order_relaxed); }
uint32_t CipiGetTraceLevel() { return g_level.load(std::memory_order_relaxed); }
void CipiSetTraceFunc(CIPI_trace_callback callback) { g_callback.store(callback); }
const char* CipiGetModuleName() { return "Qeltsip"; }

bool CipiTraceEnabled(uint32_t level) {
  return g_callback.load(std::memory_order_relaxed) != nullptr &&
         level <= g_level.load(std::memory_order_relaxed);
}

void CipiTraceMessage(uint32_t level, const char* source, int line, const char* format, ...) {
  if (!CipiTraceEnabled(level)) return;
  char buf[kLine];
  size_t used = 0;
  buf[0] = '\0';
  // A level above VERBOSE has no entry in kLevelNames and gives an empty name; the space after it
  // stays.
  append(buf, used, "%s ", level < std::size(kLevelNames) ? kLevelNames[level] : "");
  append(buf, used, "%s: ", CipiGetModuleName());
  if (level == CIPI_TRACE_ERROR) append(buf, used, "File %s, Line %d ", source, line);
  va_list ap;
  va_start(ap, format);
  vappend(buf, used, format, ap);
  va_end(ap);
  deliver(level, buf);
}

// Unlike CipiTraceMessage, the line carries neither the level name nor the library name; the
// caller's module takes their place, and a null or empty module leaves no prefix.
void CipiTraceModuleMessage(uint32_t level, const char* source, int line, const char* module,
                            const char* format, ...) {
  if (!CipiTraceEnabled(level)) return;
  char buf[kLine];
  size_t used = 0;
  buf[0] = '\0';
  if (module != nullptr && module[0] != '\0') append(buf, used, "%s: ", module);
  if (level == CIPI_TRACE_ERROR) append(buf, used, "File %s, Line %d ", source, line);
  va_list ap;
  va_start(ap, format);
  vappend(buf, used, format, ap);
  va_end(ap);
  deliver(level, buf);
}

const char* CipiCommandName(int32_t code) {
  return code >= 0 && code < CIPI_CMD_COUNT ? kCommandNames[code] : nullptr;
}

const char* CipiEventName(int32_t code) {
  return code >= 0 && code < CIPI_EVT_COUNT ? kEventNames[code] : nullptr;
}

// Tests the level before the name lookup, so a disabled trace costs no table access. A code
// without a name is printed as a number instead.
void CipiTraceCommand(const CIPI_cmd* cmd) {
  if (!CipiTraceEnabled(CIPI_TRACE_VERBOSE)) return;
  if (cmd == nullptr) {
    CipiTraceMessage(CIPI_TRACE_VERBOSE, "cipi_trace", __LINE__,
                     "Null command is received ZfkCallRef=?, CallContext=?");
  } else if (const char* name = CipiCommandName(cmd->command)) {
    CipiTraceMessage(CIPI_TRACE_VERBOSE, "cipi_trace", __LINE__,
                     "Command %s is received  ZfkCallRef=0x%p, CallContext=0x%p", name,
                     cmd->call_reference, cmd->channel);
  } else {
    CipiTraceMessage(CIPI_TRACE_VERBOSE, "cipi_trace", __LINE__,
                     "Unknown command %d is received ZfkCallRef=0x%p, CallContext=0x%p",
                     cmd->command, cmd->call_reference, cmd->channel);
  }
}

void CipiTraceEvent(const CIPI_evt* evt) {
  if (!CipiTraceEnabled(CIPI_TRACE_VERBOSE)) return;
  if (evt == nullptr) {
    CipiTraceMessage(CIPI_TRACE_VERBOSE, "cipi_trace", __LINE__, "Null event is sent");
  } else if (const char* name = CipiEventName(evt->event)) {
    CipiTraceMessage(CIPI_TRACE_VERBOSE, "cipi_trace", __LINE__,
                     "Event %s is sent ZfkCallRef=0x%p, CallContext=0x%p", name,
                     evt->call_reference, evt->channel);
  } else {
    CipiTraceMessage(CIPI_TRACE_VERBOSE, "cipi_trace", __LINE__, "Unknown event %d is sent",
                     evt->event);
  }
}
