/* IP-library configuration keys: the SIP call-control library declares its
 * own keys (name, type, default, range, keywords, validation); a host
 * module's values for them stand in host_module.<id>/parameters. The
 * library is loaded for the duration of one read, asked for its key
 * descriptors, and each value is read, checked and stored in the
 * host-module record's key table. Values of secret keys are never quoted
 * in a message. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "ccc_parser.h"
#include "cfgHelpers.h"
#include "cipi_module.h"

namespace {

cfgString params_path(ccc_handle* h, int64_t id) {
  return ccc_section_path(h, "host_module", id, "parameters");
}

const char* shown(const char* key, const char* value) {
  return ccc_is_secret_key(key) ? "***" : value;
}

void set_text(QZxHostModuleKey& k, const char* text) {
  snprintf(reinterpret_cast<char*>(k.value), sizeof k.value, "%s", text);
}

void set_owned(QZxHostModuleKey& k, char* text) { memcpy(k.value, &text, sizeof text); }

}  // namespace

int ccc_create_host_module_symbols(const char* list, ccc_symbol** table) {
  if (table == nullptr) return -1;
  *table = nullptr;
  if (list == nullptr) return -1;
  int n = 0;
  for (const char* p = list; *p; ++p)
    if (*p == ':') ++n;
  if (n == 0) return -1;
  ccc_symbol* rows = static_cast<ccc_symbol*>(calloc(static_cast<size_t>(n) + 1, sizeof *rows));
  if (rows == nullptr) return -1;
  rows[n].value = CCC_SYMBOL_END;
  const char* pos = list;
  for (int i = 0; i < n && pos != nullptr; ++i) {
    const char* colon = strchr(pos, ':');
    if (colon == nullptr) break;
    size_t len = static_cast<size_t>(colon - pos);
    if (len > 255) len = 255;
    char* keyword = static_cast<char*>(malloc(len + 1));
    if (keyword == nullptr) break;
    memcpy(keyword, pos, len);
    keyword[len] = '\0';
    rows[i].value = i;
    rows[i].keyword = keyword;
    const char* comma = strchr(colon, ',');
    pos = comma ? comma + 1 : nullptr;
  }
  /* rows left without a keyword end the table early; the end row stays */
  *table = rows;
  return 0;
}

int ccc_destroy_host_module_symbols(ccc_symbol* table) {
  if (table == nullptr) return 0;
  for (int i = 0; table[i].keyword != nullptr; ++i) free(const_cast<char*>(table[i].keyword));
  free(table);
  return 0;
}

int ccc_read_multi_string_key_setting(ccc_handle* h, const char* key, const char* dflt,
                                      int mandatory, char** out) {
  if (out == nullptr) return 0;
  cfgString text;
  ccc_read_multi_string_setting(h, key, dflt, &text, mandatory);
  *out = strdup(text.c_str());
  return 0;
}

/* The readers of one IP-library key of a host module: each enters the
 * module's parameters subsection for its own duration. -1 for a bad call
 * or a missing record (after the record error). */
namespace {

/* The call names a key, an output and an existing host-module record. */
bool key_call_ok(ccc_handle* h, int64_t id, const char* key, const void* out) {
  if (!ccc_handle_ok(h) || key == nullptr || out == nullptr) return false;
  return get_host_module_with_checks(h, id) != nullptr;
}

}  // namespace

int ccc_read_host_module_string_key_setting(ccc_handle* h, int64_t id, const char* key,
                                            const char* dflt, int mandatory, char* out) {
  if (!key_call_ok(h, id, key, out)) return -1;
  cfgConfigurationPathChanger at(*h->cfg, params_path(h, id));
  ccc_read_string_setting(h, key, dflt, out, CCC_HM_KEY_TEXT_SIZE, mandatory);
  return 0;
}

int ccc_read_host_module_number_key_setting(ccc_handle* h, int64_t id, const char* key,
                                            int min, int max, int dflt, int mandatory,
                                            int* out) {
  if (!key_call_ok(h, id, key, out)) return -1;
  cfgConfigurationPathChanger at(*h->cfg, params_path(h, id));
  ccc_read_number_setting(h, key, min, max, dflt, mandatory, out);
  return 0;
}

int ccc_read_host_module_number_key_setting(ccc_handle* h, int64_t id, const char* key,
                                            unsigned min, unsigned max, unsigned dflt,
                                            int mandatory, unsigned* out) {
  if (!key_call_ok(h, id, key, out)) return -1;
  cfgConfigurationPathChanger at(*h->cfg, params_path(h, id));
  ccc_read_number_setting(h, key, min, max, dflt, mandatory, out);
  return 0;
}

int ccc_read_host_module_multi_string_key_setting(ccc_handle* h, int64_t id, const char* key,
                                                  const char* dflt, int mandatory, char** out) {
  if (!key_call_ok(h, id, key, out)) return -1;
  cfgConfigurationPathChanger at(*h->cfg, params_path(h, id));
  return ccc_read_multi_string_key_setting(h, key, dflt, mandatory, out);
}

int ccc_read_host_module_enumerated_setting(ccc_handle* h, int64_t id, const char* key,
                                            const ccc_symbol* table, int dflt, int mandatory,
                                            char* out) {
  if (table == nullptr || !key_call_ok(h, id, key, out)) return -1;
  cfgConfigurationPathChanger at(*h->cfg, params_path(h, id));
  int count = ccc_symbol_count(table);
  /* a default position outside the table counts as no default */
  int pos = dflt >= 0 && dflt < count ? dflt : -1;
  int64_t v = 0;
  int rc = ccc_read_enumerated_setting(h, key, table, &v, pos, mandatory, nullptr);
  /* no keyword chosen: position 0, the empty text for an empty table */
  int row = rc >= 0 ? rc : 0;
  snprintf(out, CCC_HM_KEY_TEXT_SIZE, "%s", row < count ? table[row].keyword : "");
  return 0;
}

int ccc_read_host_module_dll_parameters(ccc_handle* h, int64_t id) {
  if (!ccc_handle_ok(h)) return 0;
  cfgConfiguration& cfg = *h->cfg;
  long hid = static_cast<long>(id);
  QZxHostModuleInfo* r = ccc_get_host_mod(h, id, 0);
  if (r == nullptr) {
    cfg.error(-1, "host_module.%lx unable to get host module.", hid);
    return 0;
  }
  const char* path = r->module_library;
  /* An empty name is no library: the loader would hand back the main
   * program, whose lookups search every library loaded with global
   * symbols, and report it as loaded. */
  if (path[0] == '\0') {
    cfg.error(-1, "host_module.%lx module_library is empty: no library to load.", hid);
    return 0;
  }
  cfg.info("loading host_module.%lx, path %s.", hid, path);
  std::unique_ptr<CIPI_Module> lib(new CIPI_Module());
  char why[512] = "";
  if (lib->CM_LoadModule(path, why, sizeof why) != 0) {
    cfg.error(-1, "host_module.%lx path %s failed to load.", hid, path);
    cfg.error(-1, "load error: %s", why);
    return 0;
  }
  cfgString entries = cfg_format("host_module.%lx path %s loaded successfully. Function arguments:\n",
                                 hid, path);
  /* Whether each entry point is there; its address would tell a reader of
   * the log where the library lies in memory. */
  for (int e = 0; e < CIPI_Module::EntryCount; ++e) {
    const bool found = lib->entry(static_cast<CIPI_Module::Entry>(e)) != nullptr;
    entries.append(
        cfg_format("%-28s= %s\n", CIPI_Module::kEntryNames[e], found ? "found" : "missing"));
  }
  cfg.info("%s", entries.c_str());
  int n = lib->CM_QueryNumberOfConfigurationKeys();
  if (n < 1) {
    cfg.error(-1, "host_module.%lx path %s reported 0 configuration keys.", hid, path);
  } else {
    QZxHostModuleKey* keys =
        static_cast<QZxHostModuleKey*>(calloc(static_cast<size_t>(n), sizeof(QZxHostModuleKey)));
    if (keys == nullptr) {
      cfg.error(-1, "host_module.%lx path %s unable to allocate memory for configuration keys.",
                hid, path);
    } else {
      /* a second run replaces the table: free the earlier one's owned values */
      if (r->keys != nullptr) {
        for (int32_t k = 0; k < r->key_count; ++k) {
          if (r->keys[k].type == 5) {
            char* text = nullptr;
            memcpy(&text, r->keys[k].value, sizeof text);
            free(text);
          }
        }
        free(r->keys);
        r->key_count = 0;
      }
      r->keys = keys;
      cfg.info("host_module.%lx path %s reported %d configuration keys.", hid, path, n);
      int stored = 0;
      for (int i = 0; i < n; ++i) {
        CIPI_key_info d;
        lib->CM_QueryConfigurationKeys(i, &d);
        QZxHostModuleKey& k = keys[stored];
        memset(&k, 0, sizeof k);
        /* the name field is 50 bytes; a full field has no terminator */
        size_t len = strnlen(d.name, sizeof d.name);
        memcpy(k.name, d.name, len);
        k.name[len] = '\0';
        k.type = d.type;
        const char* name = k.name;
        switch (d.type) {
          case 1: {
            int v = 0;
            ccc_read_host_module_number_key_setting(h, id, name, d.v.s32.min, d.v.s32.max,
                                                    d.v.s32.dflt, d.mandatory, &v);
            int32_t s = v;
            memcpy(k.value, &s, sizeof s);
            cfg.info("host_module.%lx int key %s min %d max %d default %d returned %d", hid, name,
                     d.v.s32.min, d.v.s32.max, d.v.s32.dflt, v);
            break;
          }
          case 2: {
            unsigned v = 0;
            ccc_read_host_module_number_key_setting(h, id, name, d.v.u32.min, d.v.u32.max,
                                                    d.v.u32.dflt, d.mandatory, &v);
            uint32_t u = v;
            memcpy(k.value, &u, sizeof u);
            cfg.info("host_module.%lx unsigned int key %s min %u max %u default %u returned %u",
                     hid, name, d.v.u32.min, d.v.u32.max, d.v.u32.dflt, v);
            break;
          }
          case 0:
          case 3:
          case 4:
          case 7: {
            /* the address layout starts with the same default text */
            char* dflt = d.type == 7 ? d.v.addr.dflt : d.v.str.dflt;
            dflt[255] = '\0';
            char text[256] = "";
            ccc_read_host_module_string_key_setting(h, id, name, dflt, d.mandatory, text);
            cfg.info("host_module.%lx string key %s default \"%s\" returned \"%s\"", hid, name,
                     shown(name, dflt), shown(name, text));
            CIPI_validate_fn check = d.type == 7 ? d.v.addr.validate : d.v.str.validate;
            if (check != nullptr && !check(text)) {
              cfg.warning(-1, "string key %s value \"%s\" failed validation, using default \"%s\"",
                          name, shown(name, text), shown(name, dflt));
              snprintf(text, sizeof text, "%s", dflt);
            }
            set_text(k, text);
            break;
          }
          case 5: {
            d.v.str.dflt[255] = '\0';
            char* text = nullptr;
            ccc_read_host_module_multi_string_key_setting(h, id, name, d.v.str.dflt, d.mandatory,
                                                          &text);
            cfg.info("host_module.%lx string key %s returned \"%s\".", hid, name,
                     shown(name, text ? text : ""));
            if (d.v.str.validate != nullptr && (text == nullptr || !d.v.str.validate(text))) {
              cfg.warning(-1, "string key %s value \"%s\" failed validation, using default \"%s\".",
                          name, shown(name, text ? text : ""), shown(name, d.v.str.dflt));
              free(text);
              text = strdup(d.v.str.dflt);
            }
            set_owned(k, text);
            break;
          }
          case 6: {
            d.v.e.list[sizeof d.v.e.list - 1] = '\0';
            ccc_symbol* table = nullptr;
            const char* dflt = "";
            char chosen[256] = "";
            if (ccc_create_host_module_symbols(d.v.e.list, &table) == 0) {
              int count = ccc_symbol_count(table);
              if (d.v.e.dflt >= 0 && d.v.e.dflt < count) dflt = table[d.v.e.dflt].keyword;
              ccc_read_host_module_enumerated_setting(h, id, name, table, d.v.e.dflt, d.mandatory,
                                                      chosen);
              cfg.info("host_module.%lx string enumeration key %s default \"%s\" returned \"%s\"",
                       hid, name, dflt, chosen);
              ccc_destroy_host_module_symbols(table);
            } else {
              /* no keyword list: nothing to choose from, the empty text */
              cfg.info("host_module.%lx string enumeration key %s default \"%s\" returned \"%s\"",
                       hid, name, dflt, chosen);
            }
            set_text(k, chosen);
            break;
          }
          default:
            cfg.info("host_module.%lx path %s key %s unknown key type %d.", hid, path, name, d.type);
            continue;
        }
        ++stored;
        r->key_count += 1;
      }
    }
  }
  cfg.info("unloading host_module.%lx, path %s.", hid, path);
  lib->CM_UnloadModule();
  return 0;
}

/* Looks a key up by exact name among the first key_count entries. */
const QZxHostModuleKey* ccc_find_host_module_key(const QZxHostModuleInfo* r, const char* name) {
  if (r == nullptr || name == nullptr || r->keys == nullptr) return nullptr;
  for (int32_t i = 0; i < r->key_count; ++i)
    if (strcmp(r->keys[i].name, name) == 0) return &r->keys[i];
  return nullptr;
}
