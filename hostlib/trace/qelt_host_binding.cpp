// The host API library's tracing over this trace client: an operations table
// in the shape of the host library's seam (tovk_trace_client_ops), each entry
// forwarding to the QeltLog* function of the same role.
//
// The seam is written without the client's types: filter objects travel as
// void *, setting keys as 32-bit values and the callbacks as untyped
// pointers. The adapters below restore the client's types; the host library
// only ever hands back what filter_new returned, and its keys (the level bits
// 0x01 to 0x80) fit any QeltSettingKey.
#include "qelt_host_binding.h"

#include "qeltlog.h"
#include "tovk_debug.h"

namespace {

int HostInitialized() { return QeltLogInitialized(); }

int HostInit(const char *app_name, void *report, void *context, int levels) {
  // The seam carries the report callback as an untyped pointer; POSIX
  // guarantees that a function pointer survives the round trip.
  return QeltLogInit(app_name, reinterpret_cast<QeltLogReportCallback>(report), context, levels);
}

void *HostFilterNew(const char *name, const char *group, int kind, uint32_t parent, void *cb,
                    void *ctx) {
  return QeltLogFilterNew(name, group, kind, parent, reinterpret_cast<QeltLogChangeCallback>(cb),
                          ctx);
}

int HostFilterAddSetting(void *filter, uint32_t key, const char *name, int value) {
  return QeltLogFilterAddSetting(static_cast<CFilter *>(filter), static_cast<QeltSettingKey>(key),
                                 name, value);
}

int HostAddFilter(uint32_t id, void *filter) {
  return QeltLogAddFilter(id, static_cast<CFilter *>(filter));
}

void HostFilterDelete(void *filter) { QeltLogFilterDelete(static_cast<CFilter *>(filter)); }

int HostIsInterested(uint32_t id, uint32_t key) {
  return QeltLogIsInterested(id, static_cast<QeltSettingKey>(key)) > 0 ? 1 : 0;
}

int HostLogMsg(uint32_t id, uint32_t key, const char *text, const char *file, uint32_t line) {
  return QeltLogLogMsg(id, static_cast<QeltSettingKey>(key), text, file, line);
}

const tovk_trace_client_ops kHostTraceClient = {
    HostInitialized,       // QeltLogInitialized
    HostInit,              // QeltLogInit
    HostFilterNew,         // QeltLogFilterNew
    HostFilterAddSetting,  // QeltLogFilterAddSetting
    HostAddFilter,         // QeltLogAddFilter
    HostFilterDelete,      // QeltLogFilterDelete
    HostIsInterested,      // QeltLogIsInterested
    HostLogMsg,            // QeltLogLogMsg
};

// Installs the table while the library loads. It stores one pointer and
// nothing else: the trace client (its threads and sockets) starts only on the
// host library's first traced call.
struct HostTracingInstaller {
  HostTracingInstaller() { pyrn_trace_bind_host_tracing(); }
};
const HostTracingInstaller kInstallHostTracing;

}  // namespace

extern "C" PYRN_API void pyrn_trace_bind_host_tracing(void) {
  tovk_debug_set_trace_client(&kHostTraceClient);
}
