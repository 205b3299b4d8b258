/* Call-control configuration handle: opening, record lists, getters, item
 * access, dumps and closing. */
#include "ccc_handle.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "ccc_parser.h"
#include "cfgTextFile.h"

// Opens a configuration file into a handle, serves its board-module and host-module records and
// trace settings, and closes it again. ccc_open loads the text into the tree held by cfg and,
// unless raw is set, has ccc_read_configuration build the records from it. Callers then look
// records up by id, walk them with a cursor, or read and write single tree items by path. Changes
// stay in memory until ccc_close, which can erase sections, write records back into the tree and
// store the file, in that order, before it frees everything. The public functions refuse a bad
// handle before touching it.
ccc_handle::ccc_handle(cfg_callback cb)
    : tag(CCC_MAGIC_ID),
      callback(cb),
      cfg(nullptr),
      l3l4_trace(0),
      l4l3_trace(0),
      api_trace(0),
      internal_trace(0),
      host_module_trace(0),
      ip_stack_trace(0),
      max_trace_file_size(10),
      max_trace_files(1),
      vtty_trace(1),
      ip_preference(0),
      netif(ccc_system_netif_ops()) {}

// Frees the tree only. ccc_close releases the records of both lists before it deletes the handle;
// ccc_open deletes a handle directly only while no record exists yet.
ccc_handle::~ccc_handle() {
  delete cfg;
  tag = 0;
}

bool ccc_handle_ok(const ccc_handle* h) { return h != nullptr && h->tag == CCC_MAGIC_ID; }

// Both arguments point straight at 64-bit ids. For 0x100000001 and 1 the difference is
// 0x100000000, whose low 32 bits are zero, so a cast to int would call the two equal; the
// comparisons give 1.
int CompareModules(const void* a, const void* b) {
  int64_t ia = *static_cast<const int64_t*>(a);
  int64_t ib = *static_cast<const int64_t*>(b);
  /* the sign of the difference; the difference itself may not fit an int */
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

namespace {

// A host-module record owns its key table, the texts of its type 5 keys and its codec list, so a
// plain free of the record would leak them.
void free_host_module(QZxHostModuleInfo* r) {
  if (r->keys != nullptr) {
    for (int32_t k = 0; k < r->key_count; ++k) {
      QZxHostModuleKey& key = r->keys[k];
      if (key.type == 5) {
        char* text = nullptr;
        // For type 5 the value bytes hold a pointer to heap text, not the text itself; memcpy
        // takes it out without relying on the alignment of the byte field. Other types keep their
        // value inline and own nothing.
        memcpy(&text, key.value, sizeof text);
        free(text);
      }
    }
    free(r->keys);
  }
  free(r->rtp.rtp_codec);
  free(r);
}

/* Writes one dump line, masking the value of a secret key. */
void dump_line(FILE* out, const cfgString& line) {
  unsigned long eq = line.find('=');
  // Only the first '=' separates name and value, so a value may contain more of them. A secret key
  // with nothing after the '=' is printed unchanged, which shows that it is empty.
  if (eq != cfgString::npos && eq + 1 < line.length() &&
      ccc_is_secret_key(line.substr(0, eq).c_str())) {
    fprintf(out, "%s***\n", line.substr(0, eq + 1).c_str());
    return;
  }
  fprintf(out, "%s\n", line.c_str());
}

int dump(ccc_handle* h, FILE* out) {
  if (!ccc_handle_ok(h) || out == nullptr) return -1;
  cfgTextBuffer memory("memory");
  memory.create();
  // The tree goes to a memory buffer first, so that each line passes through dump_line before it
  // reaches the output.
  h->cfg->dump(memory);
  for (unsigned long i = 0; i < memory.lineCount(); ++i) dump_line(out, memory.line(i));
  return 0;
}

// The cursor is the index of the record that next() will return: 0 for an empty list, 1 once
// record 0 has been handed out.
template <typename T>
T* first(CCC_QZxModules<T>& list, uint64_t* cursor) {
  *cursor = 0;
  if (list.count() == 0) return nullptr;
  *cursor = 1;
  return list.item(0);
}

template <typename T>
T* next(CCC_QZxModules<T>& list, uint64_t* cursor) {
  // At the end the cursor stays at the count, so further calls keep answering null. With two
  // records it goes 1, 2 and then stops.
  if (*cursor >= list.count()) return nullptr;
  T* r = list.item(*cursor);
  ++*cursor;
  return r;
}

// The caller's value argument is evaluated before the check here, so each getter tests the handle
// itself before reading a field; the 0 it passes for a bad handle is never stored.
int get_level(ccc_handle* h, int64_t* out, int64_t value) {
  if (!ccc_handle_ok(h) || out == nullptr) return -2;
  *out = value;
  return 0;
}

}  // namespace

// Sets every byte, so it also suits the uninitialised malloc block from ccc_get_mod. Fields whose
// default is not zero must be set after the memset.
void ccc_init_module_record(QZxModuleInfo* r) {
  memset(r, 0, sizeof *r);
  r->clock_mode = 1;
  r->clock_source = 1;
  QZxH1x0Clock& clock = r->ports[0].u.h1x0;
  clock.bus_speed = 2;
  clock.master_drive = 0;         /* clock_a */
  clock.slave_source = 2;         /* clock_a_nofallback */
  clock.master_ref_fallback = 10; /* disabled */
}

extern "C" {

// Returns null on failure. The create flag matters only when the file cannot be opened: the handle
// then starts with an empty tree instead of being refused.
ccc_handle* ccc_open(const char* file_name, int create, cfg_callback callback, int raw) {
  if (file_name == nullptr) return nullptr;
  if (callback == nullptr) callback = ccc_trace;
  ccc_handle* h = new (std::nothrow) ccc_handle(callback);
  if (h == nullptr) return nullptr;
  h->file_name = file_name;
  h->cfg = new (std::nothrow)
      cfgConfiguration(true, cfg_reason_warning | cfg_reason_error | cfg_reason_info, callback,
                       h, '=', false);
  if (h->cfg == nullptr) {
    delete h;
    return nullptr;
  }
  bool ok = true;
  {
    cfgTextFile file(h->file_name);
    if (file.open()) {
      if (h->cfg->load(file) != 0) {
        h->cfg->info("The file '%s' is either empty or has syntax errors.", file_name);
        ok = false;
      } else if (!raw && ccc_read_configuration(h) != 0) {
        ok = false;
      }
      file.close();
    } else if (create) {
      h->cfg->info("The file '%s' does not exist. Will be created during shutdown.", file_name);
    } else {
      h->cfg->info("The file '%s' does not exist.", file_name);
      ok = false;
    }
  }
  if (!ok) {
    /* the records made by a partial walk go with the handle */
    ccc_close(h, 0, 0);
    return nullptr;
  }
  return h;
}

int ccc_close(ccc_handle* h, int erase, int write_back) {
  if (!ccc_handle_ok(h)) return -4;
  /* the tree is only stored by the write-back: an erase alone changes no file */
  if (erase) ccc_erase_configuration(h);
  if (write_back) {
    ccc_write_configuration(h, erase != 0);
    if (h->cfg->isDirty()) {
      /* create() answers false for a file that exists; the text file
       * then rewrites it when it is closed */
      cfgTextFile file(h->file_name);
      file.create();
      if (h->cfg->store(file, false) && !file.close())
        h->cfg->error(-1, "The file '%s' could not be written.", h->file_name.c_str());
    }
  }
  // The pointer is cleared after the delete because the handle's destructor deletes cfg again.
  delete h->cfg;
  h->cfg = nullptr;
  for (unsigned long i = 0; i < h->modules.count(); ++i) free(h->modules.item(i));
  h->modules.clear();
  for (unsigned long i = 0; i < h->host_modules.count(); ++i)
    free_host_module(h->host_modules.item(i));
  h->host_modules.clear();
  delete h;
  return 0;
}

int ccc_dump(ccc_handle* h, FILE* out) { return dump(h, out); }

int ccc_dump_nopw(ccc_handle* h, FILE* out) { return dump(h, out); }

int64_t ccc_mod_count(ccc_handle* h) {
  return ccc_handle_ok(h) ? static_cast<int64_t>(h->modules.count()) : -1;
}

int64_t ccc_host_mod_count(ccc_handle* h) {
  return ccc_handle_ok(h) ? static_cast<int64_t>(h->host_modules.count()) : -1;
}

QZxModuleInfo* ccc_get_first_mod(ccc_handle* h, uint64_t* cursor) {
  if (!ccc_handle_ok(h) || cursor == nullptr) return nullptr;
  return first(h->modules, cursor);
}

QZxModuleInfo* ccc_get_next_mod(ccc_handle* h, uint64_t* cursor) {
  if (!ccc_handle_ok(h) || cursor == nullptr) return nullptr;
  return next(h->modules, cursor);
}

// With create set, a missing record is made from the defaults or, if record 0 exists, as a copy of
// it. The copy is taken once: later changes to record 0 do not reach it.
QZxModuleInfo* ccc_get_mod(ccc_handle* h, int64_t id, int create) {
  if (!ccc_handle_ok(h)) return nullptr;
  QZxModuleInfo* r = h->modules.find(id);
  if (r != nullptr || !create) return r;
  r = static_cast<QZxModuleInfo*>(malloc(sizeof *r));
  if (r == nullptr) return nullptr;
  ccc_init_module_record(r);
  QZxModuleInfo* tmpl = id != 0 ? h->modules.find(0) : nullptr;
  if (tmpl != nullptr) memcpy(r, tmpl, sizeof *r);
  // Must follow the memcpy, which brings in the template's id 0, and precede add(), since the list
  // is ordered by id.
  r->module_id = id;
  h->modules.add(r);
  return r;
}

QZxHostModuleInfo* ccc_get_first_host_mod(ccc_handle* h, uint64_t* cursor) {
  if (!ccc_handle_ok(h) || cursor == nullptr) return nullptr;
  return first(h->host_modules, cursor);
}

QZxHostModuleInfo* ccc_get_next_host_mod(ccc_handle* h, uint64_t* cursor) {
  if (!ccc_handle_ok(h) || cursor == nullptr) return nullptr;
  return next(h->host_modules, cursor);
}

// Works like ccc_get_mod, but without a template the new record is all zeros.
QZxHostModuleInfo* ccc_get_host_mod(ccc_handle* h, int64_t id, int create) {
  if (!ccc_handle_ok(h)) return nullptr;
  QZxHostModuleInfo* r = h->host_modules.find(id);
  if (r != nullptr || !create) return r;
  r = static_cast<QZxHostModuleInfo*>(calloc(1, sizeof *r));
  if (r == nullptr) return nullptr;
  QZxHostModuleInfo* tmpl = id != 0 ? h->host_modules.find(0) : nullptr;
  if (tmpl != nullptr) {
    memcpy(r, tmpl, sizeof *r);
    /* owned parts are not shared with the template: each record reads
     * its own key table and codec list */
    r->keys = nullptr;
    r->key_count = 0;
    r->rtp.rtp_codec = nullptr;
  }
  r->module_id = id;
  h->host_modules.add(r);
  return r;
}

// The name points into the handle's own string: do not free it, and copy it if it must outlive the
// handle.
int ccc_get_trace_file(ccc_handle* h, const char** name) {
  if (!ccc_handle_ok(h) || name == nullptr) return -2;
  *name = h->trace_file.c_str();
  return 0;
}

int ccc_get_l3l4_trace_level(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->l3l4_trace : 0);
}
int ccc_get_l4l3_trace_level(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->l4l3_trace : 0);
}
int ccc_get_api_trace_level(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->api_trace : 0);
}
int ccc_get_internal_trace_level(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->internal_trace : 0);
}
int ccc_get_host_module_trace_level(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->host_module_trace : 0);
}
int ccc_get_ip_stack_trace_level(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->ip_stack_trace : 0);
}
int ccc_get_max_trace_file_size(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->max_trace_file_size : 0);
}
int ccc_get_max_trace_files(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->max_trace_files : 0);
}
int ccc_get_vtty_trace_setting(ccc_handle* h, int64_t* v) {
  return get_level(h, v, ccc_handle_ok(h) ? h->vtty_trace : 0);
}

int ccc_get_ip_preference(ccc_handle* h, uint32_t* v) {
  if (!ccc_handle_ok(h) || v == nullptr) return -2;
  *v = h->ip_preference;
  return 0;
}

const char* ccc_get_vb_trace_config_filename(ccc_handle* h) {
  return ccc_handle_ok(h) ? h->vb_config_file.c_str() : "";
}

// A missing item gives -3 and an empty buffer; bad arguments give -3 and leave the buffer alone. A
// long value is cut without an error: size 4 turns "abcdef" into "abc" and returns 0.
int ccc_read_cfg_item(ccc_handle* h, const char* path, char* buffer, int size) {
  if (!ccc_handle_ok(h) || path == nullptr || buffer == nullptr || size <= 0) return -3;
  cfgString value;
  bool found = h->cfg->read(cfgString(path), value);
  snprintf(buffer, static_cast<size_t>(size), "%s", found ? value.c_str() : "");
  return found ? 0 : -3;
}

// Changes the tree only; the file is not written here but by ccc_close with write_back.
int ccc_write_cfg_item(ccc_handle* h, const char* path, const char* value) {
  if (!ccc_handle_ok(h) || path == nullptr || value == nullptr) return -2;
  return h->cfg->write(cfgString(path), value) ? 0 : -2;
}

int ccc_trace(cfg_callback_reason reason, cfg_context* context) {
  if (context == nullptr) return 0;
  ccc_handle* h = static_cast<ccc_handle*>(context->user_data);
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

}  // extern "C"
