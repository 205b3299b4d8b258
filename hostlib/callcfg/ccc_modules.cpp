/* The section walk of the call-control configuration file and its
 * global, module and host-module section readers and writers.
 *
 * Global keys stand in the root, before the first section header. A board
 * module is the section module.<id> with its subsections clock_config,
 * port.<n>, ethernet.<n> and host_cc.<n>; a host module is the section
 * host_module.<id>. Ids and indexes are hexadecimal.
 */
#include <string.h>

#include <vector>

#include "ccc_parser.h"
#include "ccc_symbols.h"
#include "cfgHelpers.h"

namespace {

bool starts_with_nocase(const cfgString& name, const char* prefix) {
  return ccc_name_starts_with(name, prefix);
}

cfgString module_path(ccc_handle* h, int64_t id) { return ccc_section_path(h, "module", id); }

/* True, after a warning, when the section at own is not the one its
 * readers work in: a second section whose name gives the same number as an
 * earlier one (module.02 after module.2). Its keys are not read. */
bool repeats_number(ccc_handle* h, const cfgString& own, const cfgString& section) {
  if (own == section) return false;
  h->cfg->warning(-1, "section [%s] gives the same number as [%s]: skipped.",
                  own.substr(1, own.length() - 2).c_str(),
                  section.substr(1, section.length() - 2).c_str());
  return true;
}

/* The path of the module subsection named name. */
cfgString sub_path(ccc_handle* h, int64_t id, const cfgString& name) {
  return module_path(h, id) + name + "/";
}

/* Reads one module subsection kind; the rest of the readers follow. */
int read_module_subsection(ccc_handle* h, int64_t id, const cfgString& name) {
  cfgConfiguration& cfg = *h->cfg;
  long n = 0;
  const char* sec = name.c_str();
  long mod = static_cast<long>(id);
  if (starts_with_nocase(name, "clock_config")) {
    ccc_read_clock_settings(h, id);
    return 0;
  }
  if (starts_with_nocase(name, "port.")) {
    if (!ccc_str_parse_number(name, n)) {
      cfg.warning(-1, "expected number after '.' in '%s': skipping invalid [port.<id>]", sec);
    } else if (n <= 0) {
      cfg.warning(-1,
                  "port.0 in module.%lx is not configurable. Use the clock_config section.\n  "
                  "Skipping invalid [%s] configuration section.",
                  mod, sec);
    } else if (n >= 9) {
      cfg.warning(-1,
                  "port.%lx in module.%lx is not configurable. Port number should be less "
                  "than %x.\n  Skipping invalid [%s] configuration section.",
                  n, mod, 9, sec);
    } else if (!repeats_number(h, sub_path(h, id, name),
                               ccc_section_path(h, "module", id, "port", n))) {
      return ccc_read_port_settings(h, id, n);
    }
    return 0;
  }
  if (starts_with_nocase(name, "ethernet.")) {
    if (!ccc_str_parse_number(name, n)) {
      cfg.warning(-1, "expected number after '.' in '%s': skipping invalid [ethernet.<id>]", sec);
    } else if (n <= 0) {
      cfg.warning(-1,
                  "ethernet.0 in module.%lx is not configurable.\n  Skipping invalid [%s] "
                  "configuration section.",
                  mod, sec);
    } else if (n >= 3) {
      cfg.warning(-1,
                  "ethernet.%lx in module.%lx is not configurable. Ethernet port number should "
                  "be less or equal to %x.\n  Skipping invalid [%s] configuration section.",
                  n, mod, 2, sec);
    } else if (!repeats_number(h, sub_path(h, id, name),
                               ccc_section_path(h, "module", id, "ethernet", n))) {
      /* a refused address fails the reading: the port never silently
         takes another interface */
      return ccc_read_ethernet_port_settings(h, id, n);
    }
    return 0;
  }
  if (starts_with_nocase(name, "host_cc.")) {
    if (!ccc_str_parse_number(name, n)) {
      cfg.warning(-1, "expected number after '.' in '%s': skipping invalid [host_cc.<id>]", sec);
    } else if (n <= 0) {
      cfg.warning(-1,
                  "host_cc.0 in module.%lx is not configurable.\n  Skipping invalid [%s] "
                  "configuration section.",
                  mod, sec);
    } else if (n >= 10) {
      cfg.warning(-1,
                  "host_cc.%lx in module.%lx is not configurable. Host call control number "
                  "should be less or equal to %x.\n  Skipping invalid [%s] configuration "
                  "section.",
                  n, mod, 9, sec);
    } else if (!repeats_number(h, sub_path(h, id, name),
                               ccc_section_path(h, "module", id, "host_cc", n))) {
      ccc_read_hostcc_settings(h, id, n);
    }
    return 0;
  }
  return 0; /* other subsections are not ours */
}

int read_module_section(ccc_handle* h, int64_t id) {
  if (ccc_get_mod(h, id, 1) == nullptr) return -1;
  int rc = ccc_read_module_model(h, id);
  if (rc != 0) return rc;
  cfgConfiguration& cfg = *h->cfg;
  cfgString here = cfg.path();
  /* The names are copied first: the readers may add subsections. */
  cfgStringArray names;
  const cfgSections& subs = cfg.currentSection()->sections();
  for (unsigned long i = 0; i < subs.count(); ++i) names.add(subs[i]->name());
  for (unsigned long i = 0; i < names.count(); ++i) {
    rc = read_module_subsection(h, id, names[i]);
    cfg.path(here);
    if (rc != 0) return rc;
  }
  /* after the subsections: the default PCM law follows port 1 */
  return ccc_read_module_settings(h, id);
}

int read_host_module_section(ccc_handle* h, const cfgString& name) {
  cfgConfiguration& cfg = *h->cfg;
  long n = 0;
  if (!ccc_str_parse_number(name, n)) {
    cfg.warning(-1, "expected number after '.' in '%s': skipping invalid [host_module.<id>]",
                name.c_str());
  } else if (n <= 0) {
    cfg.warning(-1,
                "host_module.%lx is not configurable.\n  Skipping invalid [%s] configuration "
                "section.",
                n, name.c_str());
  } else if (n >= 10) {
    cfg.warning(-1,
                "host_module.%lx is not configurable. host_module number should be less or "
                "equal to %x.\n  Skipping invalid [%s] configuration section.",
                n, 9, name.c_str());
  } else if (repeats_number(h, "/" + name + "/", ccc_section_path(h, "host_module", n))) {
    return 0;
  } else if (ccc_get_host_mod(h, n, 1) == nullptr) {
    return -1;
  } else {
    ccc_read_host_module_settings(h, n);
  }
  return 0;
}

}  // namespace

int ccc_read_global_settings(ccc_handle* h) {
  if (!ccc_handle_ok(h)) return -1;
  cfgConfigurationPathChanger at(*h->cfg, "/");
  struct Level {
    const char* key;
    int64_t* field;
    int dflt;
  } levels[] = {
      {"l3l4_trace", &h->l3l4_trace, 0},         {"l4l3_trace", &h->l4l3_trace, 1},
      {"api_trace", &h->api_trace, 1},           {"internal_trace", &h->internal_trace, 0},
      {"host_module_trace", &h->host_module_trace, 0}, {"ip_stack_trace", &h->ip_stack_trace, 0},
  };
  for (const Level& l : levels)
    ccc_read_enumerated_setting(h, l.key, ccc_trace_level_symbols, l.field, l.dflt, 0, nullptr);
  char text[256];
  text[0] = '\0';
  if (ccc_read_file_setting(h, "trace_file", nullptr, text, sizeof text, 0, 0) == 0 && text[0])
    h->trace_file = text;
  long v = 0;
  ccc_read_number_setting(h, "max_trace_file_size", 0L, 2147483647L, 10L, 0, &v);
  h->max_trace_file_size = v;
  ccc_read_number_setting(h, "max_trace_files", 0L, 999L, 1L, 0, &v);
  h->max_trace_files = v;
  ccc_read_enumerated_setting(h, "vtty_trace", ccc_boolean_symbols, &h->vtty_trace, 3, 0,
                              nullptr);
  text[0] = '\0';
  if (ccc_read_file_setting(h, "vb_config_file", nullptr, text, sizeof text, 0, 0) == 0 && text[0])
    h->vb_config_file = text;
  return 0;
}

int ccc_write_global_settings(ccc_handle* h) {
  if (!ccc_handle_ok(h)) return -1;
  cfgConfigurationPathChanger at(*h->cfg, "/");
  ccc_write_enumerated_setting(h, "l3l4_trace", ccc_trace_level_symbols, h->l3l4_trace);
  ccc_write_enumerated_setting(h, "l4l3_trace", ccc_trace_level_symbols, h->l4l3_trace);
  ccc_write_enumerated_setting(h, "api_trace", ccc_trace_level_symbols, h->api_trace);
  ccc_write_number_setting(h, "max_trace_files", static_cast<long>(h->max_trace_files));
  ccc_write_enumerated_setting(h, "internal_trace", ccc_trace_level_symbols, h->internal_trace);
  ccc_write_enumerated_setting(h, "host_module_trace", ccc_trace_level_symbols,
                               h->host_module_trace);
  ccc_write_enumerated_setting(h, "ip_stack_trace", ccc_trace_level_symbols, h->ip_stack_trace);
  ccc_write_file_setting(h, "trace_file", h->trace_file.c_str(), 0);
  ccc_write_number_setting(h, "max_trace_file_size", static_cast<long>(h->max_trace_file_size));
  return 0;
}

int ccc_read_module_model(ccc_handle* h, int64_t id) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, module_path(h, id));
  ccc_read_string_setting(h, "model", nullptr, r->model, 255, 1);
  return 0;
}

int ccc_write_module_model(ccc_handle* h, int64_t id) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, module_path(h, id));
  ccc_write_string_setting(h, "model", r->model);
  return 0;
}

/* Writes a board-module record back as its section: the model, the module
 * settings, the clock settings when a clock_config section set them, every
 * port whose section was read or whose line type is set, every Ethernet
 * section that was read and every host_cc group that was read. */
int ccc_write_module_section(ccc_handle* h, int64_t id) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  ccc_write_module_model(h, id);
  ccc_write_module_settings(h, id);
  /* only a clock port that a clock_config section set: writing the creation
   * values would give the module a bus type it did not have */
  if (r->ports[0].port_config != QZX_PORT_INACTIVE) ccc_write_clock_settings(h, id);
  for (int64_t n = 1; n <= 8; ++n) {
    bool read = h->cfg->hasSection(ccc_section_path(h, "module", id, "port", n));
    if (read || r->ports[n].port_config != QZX_PORT_INACTIVE) ccc_write_port_settings(h, id, n);
  }
  for (int64_t n = 1; n <= 2; ++n)
    if (h->cfg->hasSection(ccc_section_path(h, "module", id, "ethernet", n)))
      ccc_write_ethernet_port_settings(h, id, n);
  for (int64_t n = 1; n <= 9; ++n)
    if (r->host_cc[n].host_module != 0) ccc_write_hostcc_settings(h, id, n);
  return 0;
}

int ccc_read_configuration(ccc_handle* h) {
  if (!ccc_handle_ok(h)) return -1;
  ccc_read_global_settings(h);
  cfgConfiguration& cfg = *h->cfg;
  cfg.rootPath();
  cfgStringArray names;
  const cfgSections& subs = cfg.root()->sections();
  for (unsigned long i = 0; i < subs.count(); ++i) names.add(subs[i]->name());
  for (unsigned long i = 0; i < names.count(); ++i) {
    const cfgString& name = names[i];
    int rc = 0;
    if (starts_with_nocase(name, "module.")) {
      cfg.path(cfgString("/") + name);
      long n = 0;
      if (!ccc_str_parse_number(name, n))
        cfg.warning(-1, "expected number after '.' in '%s': skipping invalid [module.<id>]",
                    name.c_str());
      else if (!repeats_number(h, "/" + name + "/", module_path(h, n)))
        rc = read_module_section(h, n);
    } else if (starts_with_nocase(name, "host_module.")) {
      cfg.path(cfgString("/") + name);
      rc = read_host_module_section(h, name);
    } else {
      cfg.warning(-1, "unrecognized top level element '%s': skipped.", name.c_str());
    }
    cfg.rootPath();
    if (rc != 0) return rc;
  }
  return 0;
}

/* The erase step of ccc_close: a tool that closes with erase keeps only
 * the records it selected through their write-back flag, so the sections
 * of every other board-module and host-module record leave the tree. A
 * section is matched to its record by the number the section walk parsed
 * from its name (module.1f and Module.01F are both record 31). Sections
 * that gave no record (skipped names, a raw-opened file) stay. */
void ccc_erase_configuration(ccc_handle* h) {
  if (!ccc_handle_ok(h)) return;
  cfgConfiguration& cfg = *h->cfg;
  cfg.rootPath();
  cfgSection* root = cfg.root();
  std::vector<cfgSection*> doomed;
  const cfgSections& subs = root->sections();
  for (unsigned long i = 0; i < subs.count(); ++i) {
    const cfgString& name = subs[i]->name();
    long n = 0;
    bool drop = false;
    if (starts_with_nocase(name, "module.") && ccc_str_parse_number(name, n)) {
      const QZxModuleInfo* r = h->modules.find(n);
      drop = r != nullptr && !r->write_back;
    } else if (starts_with_nocase(name, "host_module.") && ccc_str_parse_number(name, n)) {
      const QZxHostModuleInfo* r = h->host_modules.find(n);
      drop = r != nullptr && !r->write_back;
    }
    if (drop) doomed.push_back(subs[i]);
  }
  for (cfgSection* s : doomed) root->deleteSubsection(s);
}

void ccc_write_configuration(ccc_handle* h, bool erase) {
  if (!ccc_handle_ok(h)) return;
  ccc_write_global_settings(h);
  for (unsigned long i = 0; i < h->modules.count(); ++i) {
    QZxModuleInfo* r = h->modules.item(i);
    if (erase && !r->write_back) continue;
    ccc_write_module_section(h, r->module_id);
  }
  h->cfg->rootPath();
}

extern "C" int ccc_read_host_module_parameters(ccc_handle* h, int64_t id) {
  if (!ccc_handle_ok(h)) return 0;
  /* the record must have been created by the section walk; each step
   * reports a missing record itself */
  ccc_read_host_module_dll_parameters(h, id);
  ccc_read_host_module_t38_parameters(h, id);
  ccc_read_host_module_rtp_parameters(h, id);
  return 0;
}
