/* Typed setting readers and writers of the call-control configuration. */
#include "ccc_parser.h"

#include <stdio.h>
#include <string.h>

#include <type_traits>

#include "cfgHelpers.h"

// Reads and writes single settings as numbers, keywords, strings or file names, and reports
// missing or bad values through the configuration's warning and error calls. Keys are resolved
// against the configuration's current path, so a caller must move to the right section first.
// Readers go through one lookup, then convert and check the text or fall back to a default, and
// their return code tells which of these happened. Writers build the same key path and warn when
// the write is refused. Messages name the section and the file, and values of keys that look like
// credentials are masked in them.
#define CCC_PREFIX "section [%s] in '%s' =>  "

namespace {

const char* flag_word(int mandatory) { return mandatory ? "mandatory" : "optional"; }

const char* section(ccc_handle* h) { return h->cfg->path().c_str(); }

// Builds the full path from the configuration's current path at the moment of the call, so the
// same key names a different setting once the path has changed.
cfgString key_path(ccc_handle* h, const char* key) {
  cfgString p = h->cfg->path();
  p.append('/');
  p.append(key);
  return p;
}

/* What a message may show of a value. */
const char* shown(const char* key, const cfgString& value) {
  return ccc_is_secret_key(key) ? "***" : value.c_str();
}

/* Reads a key of the current section; a repeated key gives its last value. */
bool lookup(ccc_handle* h, const char* key, cfgString& value, bool lower, bool lastOnly) {
  if (!h->cfg->read(key_path(h, key), value, lower)) return false;
  // Values of a repeated key arrive joined by newlines. With lastOnly set, "a\nb" becomes "b"; the
  // multi-string reader leaves it unset to keep them all.
  if (lastOnly && value.find('\n') != cfgString::npos) value = ccc_get_last_token(value);
  return true;
}

// snprintf cuts text that is too long and still terminates it, so a size of 255 holds at most 254
// characters. The text goes through "%s" so that a percent sign in a setting is not taken as a
// format.
void copy_text(char* buffer, int size, const char* text) {
  if (size <= 0) return;
  snprintf(buffer, static_cast<size_t>(size), "%s", text);
}

/* Conversions by output type. */
long convert(const cfgString& t, char*) { return cfg_str2char(t, 10); }
// The unnamed pointer only selects the overload from the type of the caller's output; it is not
// dereferenced. Results come back as long or unsigned long, and read_number casts them to the
// output type.
unsigned long convert(const cfgString& t, unsigned char*) { return cfg_str2uchar(t, 10); }
long convert(const cfgString& t, int*) { return cfg_str2int(t, 10); }
unsigned long convert(const cfgString& t, unsigned*) { return cfg_str2uint(t, 10); }
long convert(const cfgString& t, long*) { return cfg_str2long(t, 10); }
unsigned long convert(const cfgString& t, unsigned long*) { return cfg_str2ulong(t, 10); }

/* Numbers in messages: signed types as %ld, unsigned long as %lu. */
cfgString number_text(long v) { return cfg_format("%ld", v); }
cfgString number_text(unsigned long v) { return cfg_format("%lu", v); }

// Casts to exactly one of the two number_text overloads, as a char or an int would otherwise be an
// ambiguous call. Only unsigned long takes the unsigned one; a char prints as its number, not as a
// character.
template <typename T>
cfgString text_of(T v) {
  return number_text(static_cast<typename std::conditional<std::is_same<T, unsigned long>::value,
                                                           unsigned long, long>::type>(v));
}

// Returns 0 when the value is stored or an optional key is absent, 1 when a mandatory key is
// absent or the value is out of range, and -1 for bad arguments. Past the argument check, out is
// always set. With max_trace_files (0 to 999, default 1), "1000" stores 1, warns and returns 1,
// while an absent key stores 1 silently and returns 0.
template <typename T>
int read_number(ccc_handle* h, const char* key, T min, T max, T dflt, int mandatory, T* out) {
  if (!ccc_handle_ok(h) || key == nullptr || out == nullptr) return -1;
  cfgString value;
  if (!lookup(h, key, value, false, true)) {
    *out = dflt;
    if (!mandatory) return 0;
    h->cfg->warning(-1,
                    CCC_PREFIX
                    "A mandatory setting for '%s' parameter is missing in the configuration "
                    "file. The default setting '%s' will be used for this parameter. This may "
                    "not be the optimal setting for this parameter.",
                    section(h), h->file_name.c_str(), key, text_of(dflt).c_str());
    return 1;
  }
  T v = static_cast<T>(convert(value, out));
  // Both limits are inclusive. The default is not checked against them, so the caller must pass
  // one that fits.
  if (v >= min && v <= max) {
    *out = v;
    return 0;
  }
  *out = dflt;
  h->cfg->warning(-1,
                  CCC_PREFIX
                  "The setting '%s' for the %s parameter '%s' is incorrect. It should be between "
                  "%s and %s. Choosing default if applicable.",
                  section(h), h->file_name.c_str(), shown(key, value), flag_word(mandatory), key,
                  text_of(min).c_str(), text_of(max).c_str());
  return 1;
}

template <typename T>
int write_number(ccc_handle* h, const char* key, T value) {
  if (!ccc_handle_ok(h) || key == nullptr) return -1;
  if (h->cfg->write(key_path(h, key), value)) return 0;
  h->cfg->warning(-1,
                  CCC_PREFIX
                  "A possible error occured when attempting to write the setting '%s' for "
                  "parameter '%s'.",
                  section(h), h->file_name.c_str(),
                  ccc_is_secret_key(key) ? "***" : text_of(value).c_str(), key);
  return -1;
}

// Tries the word at each start position, so it matches anywhere in the text; an empty text gives
// false.
bool contains_nocase(const char* text, const char* word) {
  size_t n = strlen(word);
  for (const char* p = text; *p; ++p)
    if (cfg_strncmpi(p, word, n) == 0) return true;
  return false;
}

}  // namespace

// Decides from the key's name alone whether its value is masked as "***". A name counts when it
// contains one of the three words in any case, or when it ends in "_key": "srtp_key" is masked,
// "key_id" is not.
bool ccc_is_secret_key(const char* name) {
  if (name == nullptr) return false;
  /* the key name only: a dump line may carry blanks around it */
  cfgString n(name);
  unsigned long b = n.find_first_not_of(" \t");
  unsigned long e = n.find_last_not_of(" \t");
  // An empty or all-blank name has no first character to cut from, so it must leave before substr
  // uses the positions.
  if (b == cfgString::npos) return false;
  n = n.substr(b, e - b + 1);
  if (contains_nocase(n.c_str(), "password") || contains_nocase(n.c_str(), "passwd") ||
      contains_nocase(n.c_str(), "secret"))
    return true;
  // The blanks have to be gone by now, since "srtp_key " would end in "key " and miss the suffix.
  // The length test keeps the pointer from starting before the text.
  return n.length() >= 4 && cfg_strcmpi(n.c_str() + n.length() - 4, "_key") == 0;
}

// Without a newline the whole text is returned; a text that ends in a newline gives an empty
// string.
cfgString ccc_get_last_token(const cfgString& text) {
  unsigned long nl = text.rfind('\n');
  return nl == cfgString::npos ? text : text.substr(nl + 1);
}

// Looks the record up with a last argument of 0, where the section walk passes 1, and reports an
// error when there is none. The message prints the id in decimal, so module.1f appears there as
// 31. Callers must test for null, which also stands for a bad handle.
QZxModuleInfo* get_module_with_checks(ccc_handle* h, int64_t id) {
  if (!ccc_handle_ok(h)) return nullptr;
  QZxModuleInfo* r = ccc_get_mod(h, id, 0);
  if (r == nullptr)
    h->cfg->error(-1,
                  "(null module %ld): A module must exist prior to reading parameters in "
                  "section [%s].\n",
                  static_cast<long>(id), section(h));
  return r;
}

QZxHostModuleInfo* get_host_module_with_checks(ccc_handle* h, int64_t id) {
  if (!ccc_handle_ok(h)) return nullptr;
  QZxHostModuleInfo* r = ccc_get_host_mod(h, id, 0);
  if (r == nullptr)
    h->cfg->error(-1,
                  "(null host module %ld): A host module must exist prior to reading "
                  "parameters in section [%s].\n",
                  static_cast<long>(id), section(h));
  return r;
}

// Returns the index of the table row used, not its value: -2 means a raw number was taken, -1 that
// nothing could be chosen. default_index is a row number too, and a negative one means no default.
// The lookup asks for lower case and compares exactly, so table keywords must be in lower case. An
// absent key is reported even when it is optional.
int ccc_read_enumerated_setting(ccc_handle* h, const char* key, const ccc_symbol* table,
                                int64_t* value, int default_index, int mandatory, int64_t* raw) {
  if (!ccc_handle_ok(h) || key == nullptr || table == nullptr || value == nullptr) return -1;
  // An index past the last row would read beyond the table below, so it is treated as having no
  // default.
  if (default_index >= ccc_symbol_count(table)) default_index = -1;
  cfgString v;
  int result = -1;
  if (lookup(h, key, v, true, true)) {
    for (int i = 0; table[i].keyword != nullptr; ++i) {
      if (v == table[i].keyword) {
        result = i;
        break;
      }
    }
    if (result < 0) {
      // Numbers are tried only after the keywords, so a keyword made of digits still wins. A
      // caller that passes no raw pointer refuses plain numbers, and they end in the default or
      // the error below.
      if (raw != nullptr && cfg_str_holds_number(v, true)) {
        *raw = cfg_str2long(v, 10);
        result = -2;
        h->cfg->warning(
            -1,
            CCC_PREFIX
            "A non-enumerated setting '%s' for the %s parameter '%s' was encountered. This "
            "setting cannot be validated and ideally should be used only in development "
            "environments. If this is a production system consider this message as an error "
            "condition - your configuration may not be stable.",
            section(h), h->file_name.c_str(), shown(key, v), flag_word(mandatory), key);
      } else if (default_index < 0) {
        h->cfg->error(-1,
                      CCC_PREFIX
                      "The setting '%s' for the enumerated %s parameter '%s' is incorrect. "
                      "Unable to select a default setting. Please correct this setting in your "
                      "configuration file.",
                      section(h), h->file_name.c_str(), shown(key, v), flag_word(mandatory),
                      key);
      } else {
        result = default_index;
        h->cfg->error(-1,
                      CCC_PREFIX
                      "The setting '%s' for the enumerated %s parameter '%s' is incorrect. The "
                      "default setting '%s' for this parameter will be used instead.",
                      section(h), h->file_name.c_str(), shown(key, v), flag_word(mandatory), key,
                      table[default_index].keyword);
      }
    }
  } else if (default_index < 0) {
    h->cfg->error(-1,
                  CCC_PREFIX
                  "A %s setting for parameter '%s' is missing and no default value can be "
                  "applied. Please add this to your configuration file.",
                  section(h), h->file_name.c_str(), flag_word(mandatory), key);
  } else {
    result = default_index;
    h->cfg->warning(-1,
                    CCC_PREFIX
                    "The setting for the enumerated %s parameter '%s' is missing. The default "
                    "setting '%s' for this parameter will be used instead.",
                    section(h), h->file_name.c_str(), flag_word(mandatory), key,
                    table[default_index].keyword);
  }
  // With -2 the value is the number just parsed. With -1 it becomes whatever the caller had put in
  // raw beforehand, or stays untouched when raw is null.
  if (result >= 0)
    *value = table[result].value;
  else if (raw != nullptr)
    *value = *raw;
  return result;
}

namespace {

/* The absent-key rules shared by the string readers; -1 when the key is
 * present. */
int absent_key(ccc_handle* h, const char* key, const char* dflt, int mandatory, bool& useDefault,
               bool& empty) {
  // Both flags are cleared first because the callers pass them uninitialised.
  useDefault = false;
  empty = false;
  // A default outranks the mandatory flag, which decides the result only when dflt is null. The
  // codes are -3 for a default to copy, -4 for an empty default, -2 for a missing mandatory key
  // and 0 for a missing optional one.
  if (dflt != nullptr && dflt[0] != '\0') {
    h->cfg->warning(-1,
                    CCC_PREFIX
                    "The setting '%s' setting for %s parameter '%s' is incorrect. The default "
                    "setting '%s' for this parameter will be used instead.",
                    section(h), h->file_name.c_str(), "", flag_word(mandatory), key,
                    ccc_is_secret_key(key) ? "***" : dflt);
    useDefault = true;
    return -3;
  }
  if (dflt != nullptr) {
    empty = true;
    return -4;
  }
  if (mandatory) {
    h->cfg->error(-1,
                  CCC_PREFIX
                  "A %s setting for parameter '%s' is missing and no default value can be "
                  "applied. Please add this to your configuration file.",
                  section(h), h->file_name.c_str(), flag_word(mandatory), key);
    return -2;
  }
  return 0;
}

}  // namespace

// A result of 0 covers both a value that was read and an optional key that is absent without a
// default. In the second case the buffer is not touched, so callers clear it first and test its
// first character, as ccc_read_global_settings does.
int ccc_read_string_setting(ccc_handle* h, const char* key, const char* dflt, char* buffer,
                            int size, int mandatory) {
  if (!ccc_handle_ok(h) || key == nullptr || buffer == nullptr || size <= 0) return -1;
  cfgString v;
  if (lookup(h, key, v, false, true)) {
    copy_text(buffer, size, v.c_str());
    return 0;
  }
  bool useDefault, empty;
  int result = absent_key(h, key, dflt, mandatory, useDefault, empty);
  if (useDefault) copy_text(buffer, size, dflt);
  if (empty) buffer[0] = '\0';
  return result;
}

// Keeps all values of a repeated key, separated by newlines. A value or a default is appended to
// what out already holds, but an empty default replaces it with an empty string.
int ccc_read_multi_string_setting(ccc_handle* h, const char* key, const char* dflt,
                                  cfgString* out, int mandatory) {
  if (!ccc_handle_ok(h) || key == nullptr || out == nullptr) return -1;
  cfgString v;
  if (lookup(h, key, v, false, false)) {
    out->append(v);
    return 0;
  }
  bool useDefault, empty;
  int result = absent_key(h, key, dflt, mandatory, useDefault, empty);
  if (useDefault) out->append(dflt);
  if (empty) *out = cfgString();
  return result;
}

// With must_exist set, a file that is found gives 0 even if its name came from the default, and a
// missing one gives -1 with the name left in the buffer. Without it the string reader's code is
// passed on.
int ccc_read_file_setting(ccc_handle* h, const char* key, const char* dflt, char* buffer,
                          int size, int mandatory, int must_exist) {
  int result = ccc_read_string_setting(h, key, dflt, buffer, size, mandatory);
  if ((result != 0 && result != -3) || !must_exist) return result;
  // An absent optional key also arrives here with 0 and an untouched buffer, so the caller must
  // have initialised it; an old name left there would be checked as if it had been read.
  if (buffer[0] == '\0') return result;
  return cfg_file_exists(cfgString(buffer)) ? 0 : -1;
}

// The limits, the default and the output should share one type, since together they pick the
// overload. This is why ccc_read_global_settings writes 0L and 999L for its long variable.
int ccc_read_number_setting(ccc_handle* h, const char* key, char min, char max, char dflt,
                            int mandatory, char* value) {
  return read_number(h, key, min, max, dflt, mandatory, value);
}
int ccc_read_number_setting(ccc_handle* h, const char* key, unsigned char min, unsigned char max,
                            unsigned char dflt, int mandatory, unsigned char* value) {
  return read_number(h, key, min, max, dflt, mandatory, value);
}
int ccc_read_number_setting(ccc_handle* h, const char* key, int min, int max, int dflt,
                            int mandatory, int* value) {
  return read_number(h, key, min, max, dflt, mandatory, value);
}
int ccc_read_number_setting(ccc_handle* h, const char* key, unsigned min, unsigned max,
                            unsigned dflt, int mandatory, unsigned* value) {
  return read_number(h, key, min, max, dflt, mandatory, value);
}
int ccc_read_number_setting(ccc_handle* h, const char* key, long min, long max, long dflt,
                            int mandatory, long* value) {
  return read_number(h, key, min, max, dflt, mandatory, value);
}
int ccc_read_number_setting(ccc_handle* h, const char* key, unsigned long min, unsigned long max,
                            unsigned long dflt, int mandatory, unsigned long* value) {
  return read_number(h, key, min, max, dflt, mandatory, value);
}

// Writes the keyword of the first row that holds the value, so when two keywords share a value the
// earlier one is written back. A value without a row is written as a number, which the enumerated
// reader takes only from callers that pass raw.
int ccc_write_enumerated_setting(ccc_handle* h, const char* key, const ccc_symbol* table,
                                 int64_t value) {
  if (!ccc_handle_ok(h) || key == nullptr || table == nullptr) return -1;
  for (int i = 0; table[i].keyword != nullptr; ++i) {
    if (table[i].value == value) return ccc_write_string_setting(h, key, table[i].keyword);
  }
  h->cfg->warning(-1,
                  CCC_PREFIX
                  "No symbol was found for the enumerated parameter '%s' corresponding to the "
                  "setting '%ld'. The raw value will be written.",
                  section(h), h->file_name.c_str(), key, static_cast<long>(value));
  return write_number(h, key, static_cast<long>(value));
}

// A null text is refused with -1 and no message, while an empty text is passed on to be written.
int ccc_write_string_setting(ccc_handle* h, const char* key, const char* text) {
  if (!ccc_handle_ok(h) || key == nullptr || text == nullptr) return -1;
  if (h->cfg->write(key_path(h, key), text)) return 0;
  h->cfg->warning(-1,
                  CCC_PREFIX
                  "A possible error occured when attempting to write the setting '%s' for "
                  "parameter '%s'.",
                  section(h), h->file_name.c_str(), ccc_is_secret_key(key) ? "***" : text, key);
  return -1;
}

// The last argument is ignored: the name is written as plain text, with no check that the file
// exists.
int ccc_write_file_setting(ccc_handle* h, const char* key, const char* text, int) {
  return ccc_write_string_setting(h, key, text);
}

// The argument's type picks the overload and reaches the configuration's write unchanged, so
// callers cast wider fields first, as ccc_write_global_settings does with static_cast<long>.
int ccc_write_number_setting(ccc_handle* h, const char* key, char value) {
  return write_number(h, key, value);
}
int ccc_write_number_setting(ccc_handle* h, const char* key, unsigned char value) {
  return write_number(h, key, value);
}
int ccc_write_number_setting(ccc_handle* h, const char* key, int value) {
  return write_number(h, key, value);
}
int ccc_write_number_setting(ccc_handle* h, const char* key, unsigned value) {
  return write_number(h, key, value);
}
int ccc_write_number_setting(ccc_handle* h, const char* key, long value) {
  return write_number(h, key, value);
}
int ccc_write_number_setting(ccc_handle* h, const char* key, unsigned long value) {
  return write_number(h, key, value);
}
