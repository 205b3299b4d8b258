/* Routing-table handle: opening, dumping and closing the file. */
#include <new>

#include "ccc_handle.h"
#include "cfgTextFile.h"
#include "rtconf.h"

rtc_handle::rtc_handle(cfg_callback cb)
    : tag(RTC_MAGIC_ID), callback(cb), cfg(nullptr), module_type(nullptr), num_channels(nullptr) {}

// Deleting a null cfg is harmless, which lets rtc_open destroy a handle whose configuration could
// not be allocated.
rtc_handle::~rtc_handle() {
  delete cfg;
  tag = 0;
}

namespace {

/* Default message callback of a routing handle: the lines of ccc_trace,
 * with the routing handle as the report's context. */
int rtc_trace(cfg_callback_reason reason, cfg_context* context) {
  if (context == nullptr) return 0;
  const rtc_handle* h = static_cast<const rtc_handle*>(context->user_data);
  if (h == nullptr || h->callback == nullptr) return 0;
  const char* prefix = reason == cfg_reason_warning ? "warning: "
                       : reason == cfg_reason_error ? "error: "
                       : reason == cfg_reason_info  ? "info: "
                                                    : "trace: ";
  char where[48] = "";
  if (context->report_line > 0) snprintf(where, sizeof where, "on line %ld ", context->report_line);
  fprintf(stderr, "%s%s%s\n", prefix, where, context->report_text ? context->report_text : "");
  return 0;
}

}  // namespace

extern "C" {

rtc_handle* rtc_open(const char* file_name, cfg_callback callback) {
  if (file_name == nullptr) return nullptr;
  if (callback == nullptr) callback = rtc_trace;
  rtc_handle* h = new (std::nothrow) rtc_handle(callback);
  if (h == nullptr) return nullptr;
  h->file_name = file_name;
  // The handle is passed as the callback's user data, so it has to exist before the configuration
  // does.
  h->cfg = new (std::nothrow)
      cfgConfiguration(true, cfg_reason_warning | cfg_reason_error | cfg_reason_info, callback,
                       h, '=', false);
  if (h->cfg == nullptr) {
    delete h;
    return nullptr;
  }
  // Both failure messages go through h->cfg, so they are sent before the handle is deleted. The
  // inner block also ends the file object's life before that.
  bool ok = false;
  {
    cfgTextFile file(h->file_name);
    if (!file.open()) {
      h->cfg->info("The file '%s' does not exist.", file_name);
    } else if (h->cfg->load(file) != 0) {
      h->cfg->info("The file '%s' is either empty or has syntax errors.", file_name);
      file.close();
    } else {
      ok = true;
      file.close();
    }
  }
  if (!ok) {
    delete h;
    return nullptr;
  }
  return h;
}

int rtc_close(rtc_handle* h) {
  if (h == nullptr || h->tag != RTC_MAGIC_ID) return -4;
  delete h;
  return 0;
}

// Keeps the pointers without copying the tables, so the caller's arrays must stay valid while
// rules are checked. Null is accepted and puts the handle back to having no virtual board.
int rtc_set_module_tables(rtc_handle* h, const int32_t* module_type, const int32_t* num_channels) {
  if (h == nullptr || h->tag != RTC_MAGIC_ID) return -1;
  h->module_type = module_type;
  h->num_channels = num_channels;
  return 0;
}

int rtc_dump(rtc_handle* h, FILE* out) {
  if (h == nullptr || h->tag != RTC_MAGIC_ID || out == nullptr) return -1;
  // The configuration is written to a text buffer first, then copied to out one line at a time
  // with a newline added to each.
  cfgTextBuffer memory("memory");
  memory.create();
  h->cfg->dump(memory);
  for (unsigned long i = 0; i < memory.lineCount(); ++i)
    fprintf(out, "%s\n", memory.line(i).c_str());
  return 0;
}

}  // extern "C"
