/* Section paths of the configuration records.
 *
 * A record's section is found the way the section walk found it: by the
 * hexadecimal number after the first '.' of its name, names compared
 * ignoring case. So module.1F, MODULE.1f and module.01f are all the
 * section of module 31, and every reader and writer of module 31 works in
 * the section the file actually has. A record without a section of its
 * own (one created by a caller) gets the canonical name, "module.1f",
 * which the writers then create.
 */
#include <string.h>

#include "ccc_parser.h"
#include "cfgHelpers.h"

bool ccc_str_parse_number(const cfgString& name, long& number) {
  unsigned long dot = name.find('.');
  if (dot == cfgString::npos) return false;
  cfgString digits = name.substr(dot + 1);
  if (!cfg_str_holds_number(digits, true)) return false;
  number = cfg_str2long(digits, 16);
  return true;
}

bool ccc_name_starts_with(const cfgString& name, const char* prefix) {
  return cfg_strncmpi(name.c_str(), prefix, strlen(prefix)) == 0;
}

namespace {

/* The name of the first subsection "<kind>.<n>" of the parent, or the
 * canonical name when there is none. */
cfgString numbered_name(const cfgSection* parent, const char* kind, int64_t n) {
  cfgString prefix = cfgString(kind) + ".";
  if (parent != nullptr) {
    const cfgSections& subs = parent->sections();
    for (unsigned long i = 0; i < subs.count(); ++i) {
      const cfgString& name = subs[i]->name();
      long number = 0;
      if (ccc_name_starts_with(name, prefix.c_str()) && ccc_str_parse_number(name, number) &&
          number == n)
        return name;
    }
  }
  return cfg_format("%s.%lx", kind, static_cast<long>(n));
}

}  // namespace

cfgString ccc_section_path(ccc_handle* h, const char* top, int64_t id, const char* sub,
                           int64_t n) {
  if (!ccc_handle_ok(h) || top == nullptr) return cfgString("/");
  cfgSection* root = h->cfg->root();
  cfgString name = numbered_name(root, top, id);
  cfgString path = cfgString("/") + name + "/";
  if (sub == nullptr) return path;
  if (n < 0) return path + sub + "/";
  cfgSection* section = root != nullptr ? root->findSubsection(name) : nullptr;
  return path + numbered_name(section, sub, n) + "/";
}
