/* Routing-table rules: reading, validation against the virtual-board
 * channels and the pattern syntax, and writing back. */
#include <ctype.h>
#include <string.h>

#include "ccc_parser.h"
#include "cfgHelpers.h"
#include "rtconf.h"

namespace {

// Tests for null before reading the tag, so the entry points can refuse a null handle and one
// whose tag differs with the same call.
bool ok(const rtc_handle* h) { return h != nullptr && h->tag == RTC_MAGIC_ID; }

const char* section(rtc_handle* h) { return h->cfg->path().c_str(); }

// Builds the key's path from the configuration's current path, so the caller must already have
// moved to the rule's section; read_rule and the rule writer do this with a path changer.
cfgString key_path(rtc_handle* h, const char* key) {
  cfgString p = h->cfg->path();
  p.append('/');
  p.append(key);
  return p;
}

/* Splits at one delimiter, dropping empty parts. */
cfgStringArray split(const cfgString& text, const char* delimiters) {
  cfgStringArray parts;
  cfgStringArray tokens;
  cfg_tokenize(text, tokens, delimiters, false);
  for (unsigned long i = 0; i < tokens.count(); ++i)
    if (!tokens[i].empty()) parts.add(tokens[i]);
  return parts;
}

// Walks the pattern one element at a time, a digit, an x or a whole range, and warns at the first
// element that does not fit. An empty pattern passes, since validate decides whether an empty
// address is allowed.
bool valid_pattern(rtc_handle* h, int rule, const char* which, const char* p) {
  for (size_t i = 0; p[i] != '\0';) {
    char c = p[i];
    if (isdigit(static_cast<unsigned char>(c)) || c == 'x' || c == 'X') {
      ++i;
    } else if (c == '[') {
      int n = rtc_validate_pattern_range(p + i);
      if (n == 0) {
        h->cfg->warning(-1, "WARNING: Invalid Routing Rule #%d - %s Address \"%s\" Bad Range Specified",
                        rule, which, p);
        return false;
      }
      // Skips the whole range at once: in "[2-9]xx" the range is 5 characters long, so the next
      // one looked at is the first x.
      i += static_cast<size_t>(n);
    } else {
      h->cfg->warning(-1,
                      "WARNING: Invalid Routing Rule #%d - %s Address \"%s\" Character '%c' Invalid",
                      rule, which, p, c);
      return false;
    }
  }
  return true;
}

// Checks run from the configuration as a whole down to the single fields and stop at the first
// failure, so a refused rule gives one warning. The rule is left unchanged; read_rule sets
// rule_valid.
bool validate(rtc_handle* h, int rule, const QZxRoutingRule& r) {
  int32_t lo = rtc_get_min_channel_ordinal(h);
  int32_t hi = rtc_get_max_channel_ordinal(h);
  if (lo == -1) {
    h->cfg->warning(-1, "WARNING: Routing Rule #%d, No QZ770 Modules Configured - Cannot Use Routing Rules",
                    rule);
    return false;
  }
  if (r.min_channel > r.max_channel) {
    h->cfg->warning(-1,
                    "WARNING: Invalid Routing Rule #%d - Bad Channel Range [%d-%d] Specified, Must "
                    "be [<min>-<max>]",
                    rule, r.min_channel, r.max_channel);
    return false;
  }
  // Ordinals are inclusive at both ends: with lo 30 and hi 89, channels 30 and 89 pass while 29
  // and 90 are refused.
  if (r.min_channel == -1 || r.min_channel < lo || r.min_channel > hi) {
    h->cfg->warning(-1, "WARNING: Invalid Routing Rule #%d - Channel %d Out Of Range for Current Configuration",
                    rule, r.min_channel);
    return false;
  }
  // A single channel has equal ends and was fully checked above, so the upper end is tested just
  // for a real range.
  if (r.max_channel != r.min_channel && (r.max_channel < lo || r.max_channel > hi)) {
    h->cfg->warning(-1, "WARNING: Invalid Routing Rule #%d - Channel %d Out Of Range for Current Configuration",
                    rule, r.max_channel);
    return false;
  }
  // One empty address is fine, but a rule with both empty would have no number to match on.
  if (r.called_address[0] == '\0' && r.calling_address[0] == '\0') {
    h->cfg->warning(-1,
                    "WARNING: Invalid Routing Rule #%d - Called Address and Calling Address CANNOT "
                    "Both Be Empty Strings",
                    rule);
    return false;
  }
  if (!valid_pattern(h, rule, "Called", r.called_address)) return false;
  if (!valid_pattern(h, rule, "Calling", r.calling_address)) return false;
  // Catches a rule number that was accepted earlier and is now read again, as can happen when
  // rtc_read_routing_rule_settings is called twice for the same number.
  if (r.rule_valid) {
    h->cfg->warning(-1, "WARNING: Invalid Routing Rule #%d - This Routing Rule Index Was Previously Specified",
                    rule);
    return false;
  }
  return true;
}

}  // namespace

// Counts the channels of the modules in front of the first virtual board, starting at module 2. If
// module 2 is another type with 30 channels and module 3 is type 4, the result is 30.
int32_t rtc_get_min_channel_ordinal(const rtc_handle* h) {
  if (!ok(h) || h->module_type == nullptr || h->num_channels == nullptr) return -1;
  int32_t sum = 0;
  for (int m = 2; m < RTC_MODULE_COUNT; ++m) {
    if (h->module_type[m] == 4) return sum;
    sum += h->num_channels[m];
  }
  return -1;
}

// Adds each module's channels before testing its type, so the result is the last ordinal of the
// last virtual board. With 30 channels on module 2 and 60 on a type 4 module 3, that is 30 + 60 -
// 1 = 89.
int32_t rtc_get_max_channel_ordinal(const rtc_handle* h) {
  if (!ok(h) || h->module_type == nullptr || h->num_channels == nullptr) return -1;
  int32_t sum = 0, last = -1;
  for (int m = 2; m < RTC_MODULE_COUNT; ++m) {
    sum += h->num_channels[m];
    if (h->module_type[m] == 4) last = sum - 1;
  }
  return last;
}

// Accepts blanks around the digits and the dash, and exactly one digit on each side, so "[ 2 - 9
// ]" passes and "[10-20]" does not. The text must be terminated, because the scan stops at the
// first character that does not fit.
int rtc_validate_pattern_range(const char* text) {
  const char* p = text;
  if (*p != '[') return 0;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  char low = *p++;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '-') return 0;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  char high = *p++;
  while (*p == ' ' || *p == '\t') ++p;
  // Digit characters are consecutive, so comparing them as characters orders their values: "[9-2]"
  // is refused and "[5-5]" is allowed.
  if (*p != ']' || low > high) return 0;
  // The closing bracket is included in the count: for "[2-9]" p stands at offset 4 and the result
  // is 5.
  return static_cast<int>(p - text + 1);
}

extern "C" {

// Returns 0 when the key was read, -3 when a non-empty default was used, -4 for an empty default,
// -2 when a mandatory key has no default and -1 for bad arguments. An empty default and a null one
// are different cases.
int rtc_read_string_setting(rtc_handle* h, const char* key, const char* dflt, char* buffer,
                            int size, int mandatory) {
  if (!ok(h) || key == nullptr || buffer == nullptr || size <= 0) return -1;
  cfgString v;
  if (h->cfg->read(key_path(h, key), v)) {
    v = ccc_get_last_token(v);
    // A value longer than the buffer is cut to size - 1 characters and still returns 0.
    snprintf(buffer, static_cast<size_t>(size), "%s", v.c_str());
    return 0;
  }
  const char* word = mandatory ? "mandatory" : "optional";
  if (dflt != nullptr && dflt[0] != '\0') {
    h->cfg->warning(-1,
                    "section [%s] in '%s' =>  The setting '%s' setting for %s parameter '%s' is "
                    "incorrect. The default setting '%s' for this parameter will be used instead.",
                    section(h), h->file_name.c_str(), "", word, key, dflt);
    snprintf(buffer, static_cast<size_t>(size), "%s", dflt);
    return -3;
  }
  // An empty default means the key may be absent without a message, mandatory or not; read_rule
  // relies on this for the two addresses.
  if (dflt != nullptr) {
    buffer[0] = '\0';
    return -4;
  }
  if (mandatory) {
    h->cfg->error(-1,
                  "section [%s] in '%s' =>  A %s setting for parameter '%s' is missing and no "
                  "default value can be applied. Please add this to your configuration file.",
                  section(h), h->file_name.c_str(), word, key);
    return -2;
  }
  // An optional key with a null default ends here with the buffer untouched, so a caller using
  // that combination must fill the buffer beforehand.
  return 0;
}

// Reads "<min>" or "<min>-<max>" and sets both outputs on each path past the argument check.
// Returns 0 when valid, -2 or -4 when a mandatory or optional key is absent, and -3 when the value
// was refused.
int rtc_read_number_range_setting(rtc_handle* h, const char* key, int32_t min, int32_t max,
                                  int32_t dflt, int mandatory, int32_t* first, int32_t* last) {
  if (!ok(h) || key == nullptr || first == nullptr || last == nullptr) return -1;
  cfgString v;
  if (!h->cfg->read(key_path(h, key), v)) {
    *first = *last = dflt;
    return mandatory ? -2 : -4;
  }
  const char* sec = section(h);
  bool invalid = false;
  cfgStringArray spaced = split(v, " \t");
  // Blanks are accepted just in the form "10 - 20", which gives three parts with the dash in the
  // middle. "10 -20" gives two parts and is refused, as is a list such as "10,20".
  if (spaced.count() >= 2) {
    invalid = !(spaced.count() == 3 && spaced[1] == "-");
  } else if (split(v, ",").count() >= 2 || split(v, ";").count() >= 2) {
    invalid = true;
  }
  if (invalid) {
    h->cfg->warning(-1,
                    "WARNING: Invalid Section [%s] - The setting '%s' for the parameter '%s' is "
                    "invalid. It should be %s=<min>[-<max>].",
                    sec, v.c_str(), key, key);
    *first = *last = dflt;
    return -3;
  }
  cfgStringArray parts = split(v, "-");
  int rc = 0;
  if (parts.count() == 1 || parts.count() == 2) {
    long a = cfg_str2long(parts[0], 10);
    // Each end is checked by itself and replaced by the default when out of range. With limits 0
    // to 512, "600-20" yields the default and 20, and rc stays -3 although the second end is good.
    if (a < min || a > max) {
      h->cfg->warning(-1, "WARNING: Invalid Section [%s] - The setting '%s' for the '%s' parameter is invalid.",
                      sec, v.c_str(), key);
      *first = dflt;
      rc = -3;
    } else {
      *first = static_cast<int32_t>(a);
    }
    if (parts.count() == 1) {
      *last = *first;
    } else {
      long b = cfg_str2long(parts[1], 10);
      if (b < min || b > max) {
        h->cfg->warning(-1, "WARNING: Invalid Section [%s] - The end of range setting '%s' is invalid.",
                        sec, parts[1].c_str());
        *last = dflt;
        rc = -3;
      } else {
        *last = static_cast<int32_t>(b);
      }
    }
    return rc;
  }
  h->cfg->warning(-1,
                  "WARNING Invalid Section [%s] - The setting '%s' for the '%s' parameter is "
                  "incorrect. It should be %s=<min>[-<max>].",
                  sec, v.c_str(), key, key);
  *first = *last = dflt;
  return -3;
}

int rtc_write_string_setting(rtc_handle* h, const char* key, const char* text) {
  if (!ok(h) || key == nullptr || text == nullptr) return -1;
  // The value goes to the configuration object under the current section; a failed write is
  // reported as a warning and as -5.
  if (h->cfg->write(key_path(h, key), text)) return 0;
  h->cfg->warning(-1,
                  "section [%s] in '%s' =>  A possible error occured when attempting to write the "
                  "setting '%s' for parameter '%s'.",
                  section(h), h->file_name.c_str(), text, key);
  return -5;
}

int rtc_write_number_range_setting(rtc_handle* h, const char* key, int32_t first, int32_t last) {
  if (!ok(h) || key == nullptr) return -1;
  /* the reader's own form, so a written rule reads back */
  cfgString text = first == last ? cfg_format("%d", first) : cfg_format("%d-%d", first, last);
  return rtc_write_string_setting(h, key, text.c_str());
}

}  // extern "C"

namespace {

// Moves to the section, fills the rule in place and validates it last, counting it only when
// accepted. A refused rule can therefore leave values in its entry, so readers of the table must
// test rule_valid.
void read_rule(rtc_handle* h, int64_t n, const cfgString& path, QZxHostModuleInfo* hm) {
  cfgConfigurationPathChanger at(*h->cfg, path);
  QZxRoutingRule& r = hm->routing_rules[n];
  int rule = static_cast<int>(n);
  r.rule_index = rule;
  int32_t first = -1, last = -1;
  // The fixed limits 0 to 512 are a first filter; validate then applies the ordinals of the
  // modules that are present.
  int rc = rtc_read_number_range_setting(h, "channel", 0, 512, -1, 1, &first, &last);
  if (rc == -2) {
    h->cfg->warning(-1, "WARNING: Invalid Routing Rule #%d - 'channel' Parameter Not Specified", rule);
    return;
  }
  // The range reader has already warned about a malformed value, so nothing more is reported here.
  if (rc != 0) return;
  r.min_channel = first;
  r.max_channel = last;
  // Size 255 keeps at most 254 characters of a number pattern. The return value is not needed, as
  // a missing key leaves an empty string that validate judges.
  rtc_read_string_setting(h, "called_address", "", r.called_address, 255, 0);
  rtc_read_string_setting(h, "calling_address", "", r.calling_address, 255, 0);
  if (validate(h, rule, r)) {
    r.rule_valid = 1;
    hm->routing_rule_count += 1;
  }
}

}  // namespace

extern "C" {

// Returns 1 whether or not the rule was accepted; the outcome is in rule_valid and in the rule
// count.
int rtc_read_routing_rule_settings(rtc_handle* h, int64_t n, QZxHostModuleInfo* hm) {
  if (!ok(h) || hm == nullptr || n < 1 || n > RTC_MAX_RULES) return 1;
  read_rule(h, n, cfg_format("/routing.%ld/", static_cast<long>(n)), hm);
  return 1;
}

// Writes the entry without looking at rule_valid, and returns 0 even if a key could not be
// written, which shows up as a warning.
int rtc_write_routing_rule_settings(rtc_handle* h, int64_t n, QZxHostModuleInfo* hm) {
  if (!ok(h) || hm == nullptr || n < 1 || n > RTC_MAX_RULES) return 0;
  cfgConfigurationPathChanger at(*h->cfg, cfg_format("/routing.%ld/", static_cast<long>(n)));
  const QZxRoutingRule& r = hm->routing_rules[n];
  rtc_write_number_range_setting(h, "channel", r.min_channel, r.max_channel);
  rtc_write_string_setting(h, "called_address", r.called_address);
  rtc_write_string_setting(h, "calling_address", r.calling_address);
  return 0;
}

int rtc_read_routing_info_from_cfg(rtc_handle* h, QZxHostModuleInfo* hm) {
  if (!ok(h) || hm == nullptr) return 1;
  cfgConfiguration& cfg = *h->cfg;
  cfg.rootPath();
  cfgStringArray names;
  const cfgSections& subs = cfg.root()->sections();
  // The section names are gathered before any rule is read, because read_rule moves the
  // configuration's current path while the loop below runs.
  for (unsigned long i = 0; i < subs.count(); ++i) names.add(subs[i]->name());
  for (unsigned long i = 0; i < names.count(); ++i) {
    const cfgString& name = names[i];
    if (cfg_strncmpi(name.c_str(), "routing.", 8) != 0) {
      cfg.warning(-1, "WARNING: unrecognized top level element '%s': skipped.", name.c_str());
      continue;
    }
    // The prefix test guarantees a dot at position 7, so "routing.12" leaves "12".
    cfgString digits = name.substr(name.find('.') + 1);
    /* the rule number is decimal */
    if (!cfg_str_holds_decimal_number(digits, true)) {
      cfg.warning(-1, "WARNING: expected number after '.' in '%s': skipping invalid [routing.<id>]",
                  name.c_str());
      continue;
    }
    long n = cfg_str2long(digits, 10);
    // The number becomes an index into routing_rules, so it has to be limited before the entry is
    // touched below.
    if (n < 1 || n > RTC_MAX_RULES) {
      cfg.warning(-1,
                  "WARNING: Skipping invalid [%s] configuration section. Routing Rule index should "
                  "be between 1 and %d inclusive.",
                  name.c_str(), RTC_MAX_RULES);
      continue;
    }
    // Tested before read_rule, which overwrites the entry's fields before it validates them; the
    // first accepted section thus keeps its values. A refused one does not block a later section
    // with the same number. The caller must supply a table whose rule_valid fields start at zero.
    if (hm->routing_rules[n].rule_valid) {
      cfg.warning(-1, "WARNING: routing.%ld is already configured and can only be specified once - skipping",
                  n);
      continue;
    }
    /* from the section by its own name, so routing.07 reads as rule 7 */
    read_rule(h, n, cfgString("/") + name + "/", hm);
    cfg.rootPath();
  }
  return 1;
}

}  // extern "C"
