// Trace filters, their named settings and the application record.
#include "qelt_filter.h"

#include <cstring>
#include <new>

namespace {

// Copies at most 49 characters of name (or the fallback for null).
void CopyName(char (&dest)[kQeltNameSize], const char *name, const char *fallback) {
  const char *src = name ? name : fallback;
  // The scan is bounded to leave room for the NUL, so a longer name is cut silently here. The
  // setters call CheckName first and refuse such a name instead.
  size_t n = strnlen(src, kQeltNameSize - 1);
  memcpy(dest, src, n);
  dest[n] = '\0';
}

int GetText(const char *text, int size, char *buffer) {
  if (!buffer) return QELTLOG_E_NULL;
  size_t n = strlen(text);
  // The text must fit with its NUL: "abc" needs a size of at least 4. When it does not fit, the
  // buffer is left untouched rather than filled with a cut text.
  if (size <= 0 || n >= static_cast<size_t>(size)) return QELTLOG_E_TRUNCATED;
  memcpy(buffer, text, n + 1);
  return 0;
}

// -1 null, empty_code for an empty text, -4 for 50 characters or more.
int CheckName(const char *name, int empty_code) {
  if (!name) return QELTLOG_E_NULL;
  if (!*name) return empty_code;
  // The bounded scan stops after kQeltNameSize characters however long the text is; 49 characters
  // pass and 50 are refused.
  if (strnlen(name, kQeltNameSize) >= static_cast<size_t>(kQeltNameSize))
    return QELTLOG_E_TOO_LONG;
  return 0;
}

}  // namespace

// ---- CSetting ----

CSetting::CSetting(const char *name, int32_t value) { Init(name, value, value); }

CSetting::CSetting(const char *name, int32_t def_value, int32_t value) {
  Init(name, def_value, value);
}

void CSetting::Init(const char *name, int32_t def_value, int32_t value) {
  // A null name is replaced by the default here, while SetName reports it as an error.
  CopyName(name_, name, "DefaultSettingName");
  def_value_ = def_value;
  value_ = value;
}

int CSetting::GetName(int size, char *buffer) const { return GetText(name_, size, buffer); }

int CSetting::SetName(const char *name) {
  int rc = CheckName(name, QELTLOG_E_EMPTY);
  // A refused name leaves the old one in place. The fallback is never used, since CheckName has
  // already turned null away.
  if (rc == 0) CopyName(name_, name, "");
  return rc;
}

// ---- CFilter ----

CFilter::CFilter(const char *name, const char *group, int kind, uint32_t parent_id,
                 QeltLogChangeCallback callback, void *context)
    : kind_(kind), parent_id_(parent_id), callback_(callback), context_(context) {
  CopyName(name_, name, "DefaultFilterName");
  CopyName(group_, group, "DefaultFilterGroup");
}

// Makes a deep copy: each setting is allocated anew, so later changes to one filter do not show in
// the other. The callback and its context pointer are shared by both, so the context has to stay
// valid for as long as either filter can notify. Null entries are not carried over.
std::unique_ptr<CFilter> CFilter::Clone() const {
  auto copy = std::make_unique<CFilter>(name_, group_, kind_, parent_id_, callback_, context_);
  for (const auto &[key, setting] : settings_) {
    if (setting)
      copy->settings_.emplace(key, std::make_unique<CSetting>(
                                       setting->Name(), setting->DefValue(), setting->Value()));
  }
  return copy;
}

int CFilter::GetName(int size, char *buffer) const { return GetText(name_, size, buffer); }
int CFilter::GetGroup(int size, char *buffer) const { return GetText(group_, size, buffer); }

int CFilter::SetName(const char *name) {
  int rc = CheckName(name, QELTLOG_E_EMPTY);
  if (rc == 0) CopyName(name_, name, "");
  return rc;
}

int CFilter::SetGroup(const char *group) {
  int rc = CheckName(group, QELTLOG_E_EMPTY_GROUP);
  if (rc == 0) CopyName(group_, group, "");
  return rc;
}

int CFilter::GetSettings(int *count, SettingEntry **array) const {
  if (!array || !count) return QELTLOG_E_NULL;
  // With no settings, *array is left as the caller had it, so it should be null beforehand if it
  // will be passed to ReturnSettings.
  if (settings_.empty()) {
    *count = 0;
    return 0;
  }
  // Sized for the whole map; null entries are skipped below, so the count handed back can be
  // smaller than the allocation. The caller gives the array back through ReturnSettings, which
  // matches this new[].
  auto *entries = new (std::nothrow) SettingEntry[settings_.size()];
  if (!entries) return QELTLOG_E_SETTING_NOT_STORED;
  int n = 0;
  for (const auto &[key, setting] : settings_) {
    if (!setting) continue;
    SettingEntry &e = entries[n++];
    e.key = key;
    // Copies the whole fixed-size field, not just up to the NUL, so the entry's name field must
    // not be larger than the setting's own name buffer.
    memcpy(e.name, setting->Name(), sizeof e.name);
    e.def_value = setting->DefValue();
    e.value = setting->Value();
  }
  *count = n;
  *array = entries;
  return 0;
}

void CFilter::ReturnSettings(int, SettingEntry **array) {
  if (!array) return;
  delete[] *array;
  *array = nullptr;
}

// Tells a missing key from a key whose entry is null by separate codes. The returned pointer stays
// owned by the map and may be used to change the setting, even though this method is const.
CSetting *CFilter::Find(QeltSettingKey key, int *code) const {
  auto it = settings_.find(key);
  if (it == settings_.end()) {
    *code = QELTLOG_E_NO_SETTING;
    return nullptr;
  }
  if (!it->second) {
    *code = QELTLOG_E_EMPTY_ENTRY;
    return nullptr;
  }
  *code = 0;
  return it->second.get();
}

int CFilter::GetSetting(QeltSettingKey key, SettingEntry *entry) const {
  if (!entry) return QELTLOG_E_NULL;
  int code;
  CSetting *s = Find(key, &code);
  if (!s) return code;
  entry->key = key;
  memcpy(entry->name, s->Name(), sizeof entry->name);
  entry->def_value = s->DefValue();
  entry->value = s->Value();
  return 0;
}

void CFilter::ReturnSetting(SettingEntry *entry) {
  // The entry holds its texts inline, so there is nothing to free; the struct itself remains the
  // caller's.
  if (entry) entry->name[0] = '\0';
}

int CFilter::AddSetting(QeltSettingKey key, const CSetting &setting) {
  // An existing setting is never overwritten; its value changes only through the setters.
  if (settings_.count(key)) return QELTLOG_E_SETTING_EXISTS;
  try {
    settings_.emplace(key, std::make_unique<CSetting>(setting.Name(), setting.DefValue(),
                                                      setting.Value()));
  } catch (const std::bad_alloc &) {
    return QELTLOG_E_SETTING_NOT_STORED;
  }
  return 0;
}

int CFilter::SetSettingValueInt(QeltSettingKey key, int32_t value) {
  int code;
  CSetting *s = Find(key, &code);
  if (!s) return code;
  s->Value(value);
  return 0;
}

int CFilter::SetSettingValue(QeltSettingKey key, int32_t value, bool notify) {
  // An unknown key returns before the exclusive step, so a failed call does not switch off the
  // other settings.
  int code = SetSettingValueInt(key, value);
  if (code != 0) return code;
  // Switching on one setting of an exclusive filter clears the rest: with keys 1, 2 and 3, setting
  // 3 to 1 leaves 1 and 2 at 0. Writing 0 touches only its own key, so all of them may be off at
  // once.
  if (kind_ == QELT_SETTING_EXCLUSIVE && value != 0) {
    for (auto &[other, setting] : settings_)
      if (other != key && setting) setting->Value(0);
  }
  // Runs after every value is in place, so a callback that reads the filter sees the final state.
  // It reports only the key that was set, not the ones cleared along with it.
  if (notify && callback_) callback_(key, value, context_);
  return 0;
}

int CFilter::SetSettingName(QeltSettingKey key, const char *name) {
  int code;
  CSetting *s = Find(key, &code);
  if (!s) return code;
  return s->SetName(name);
}

bool CFilter::IsInterested(QeltSettingKey key) const {
  int code;
  CSetting *s = Find(key, &code);
  if (!s) return false;
  if (kind_ == QELT_SETTING_EXCLUSIVE) {
    // The active level is the first level switched on; every level up to
    // it is wanted.
    QeltSettingKey active = 0;
    for (const auto &[level, setting] : settings_) {
      if (setting && setting->Value() != 0) {
        active = level;
        break;
      }
    }
    // With levels 1 to 4 and 3 switched on, active is 3: level 2 is wanted, level 4 is not. With
    // nothing switched on, active stays 0 and every level above 0 is refused.
    return active >= key;
  }
  return s->Value() != 0;
}

bool CFilter::ExistsSetting(QeltSettingKey key) const { return settings_.count(key) != 0; }

// ---- CLogApp ----

CLogApp::CLogApp() { CopyName(name_, nullptr, "DefaultApplicationName"); }

int CLogApp::GetName(int size, char *buffer) const { return GetText(name_, size, buffer); }

int CLogApp::SetName(const char *name) {
  int rc = CheckName(name, QELTLOG_E_EMPTY);
  if (rc == 0) CopyName(name_, name, "");
  return rc;
}

int CLogApp::GetFilters(int *count, FilterEntry **array) const {
  if (!array || !count) return QELTLOG_E_NULL;
  // As in CFilter::GetSettings, an empty result leaves *array untouched.
  if (filters_.empty()) {
    *count = 0;
    return 0;
  }
  auto *entries = new (std::nothrow) FilterEntry[filters_.size()];
  if (!entries) return QELTLOG_E_FILTER_NOT_STORED;
  int n = 0;
  for (const auto &[id, filter] : filters_) {
    if (!filter) continue;
    FilterEntry &e = entries[n++];
    e.id = id;
    memcpy(e.name, filter->Name(), sizeof e.name);
    memcpy(e.group, filter->Group(), sizeof e.group);
    e.kind = filter->SettingType();
    e.parent_id = filter->ParentID();
  }
  *count = n;
  *array = entries;
  return 0;
}

void CLogApp::ReturnFilters(int, FilterEntry **array) {
  if (!array) return;
  delete[] *array;
  *array = nullptr;
}

CFilter *CLogApp::Find(uint32_t id, int *code) const {
  auto it = filters_.find(id);
  if (it == filters_.end()) {
    *code = QELTLOG_E_NO_FILTER;
    return nullptr;
  }
  if (!it->second) {
    *code = QELTLOG_E_EMPTY_ENTRY;
    return nullptr;
  }
  *code = 0;
  return it->second.get();
}

CFilter *CLogApp::Filter(uint32_t id) const {
  int code;
  // The code is dropped, so an unknown id and a null entry both come back as null. The pointer is
  // owned by this object and dangles once RemoveFilter erases the id.
  return Find(id, &code);
}

int CLogApp::GetFilter(uint32_t id, FilterEntry *entry) const {
  if (!entry) return QELTLOG_E_NULL;
  int code;
  CFilter *f = Find(id, &code);
  if (!f) return code;
  entry->id = id;
  memcpy(entry->name, f->Name(), sizeof entry->name);
  memcpy(entry->group, f->Group(), sizeof entry->group);
  entry->kind = f->SettingType();
  entry->parent_id = f->ParentID();
  return 0;
}

void CLogApp::ReturnFilter(FilterEntry *entry) {
  if (entry) entry->name[0] = entry->group[0] = '\0';
}

int CLogApp::AddFilter(uint32_t id, const CFilter &filter) {
  if (filters_.count(id)) return QELTLOG_E_FILTER_EXISTS;
  try {
    // Stores a clone, so the caller keeps its own filter and later changes to that one have no
    // effect here. If memory runs out, nothing has been added.
    filters_.emplace(id, filter.Clone());
  } catch (const std::bad_alloc &) {
    return QELTLOG_E_FILTER_NOT_STORED;
  }
  return 0;
}

int CLogApp::RemoveFilter(uint32_t id) {
  int code;
  if (!Find(id, &code)) return code;
  filters_.erase(id);
  return 0;
}

int CLogApp::SetFilterName(uint32_t id, const char *name) {
  int code;
  CFilter *f = Find(id, &code);
  return f ? f->SetName(name) : code;
}

bool CLogApp::ExistsFilter(uint32_t id) const { return filters_.count(id) != 0; }

int CLogApp::GetSettings(uint32_t id, int *count, SettingEntry **array) const {
  int code;
  CFilter *f = Find(id, &code);
  // An unknown filter returns before count and array are looked at, so neither is written. The
  // other forwarding methods below also put the filter's error ahead of the setting's.
  return f ? f->GetSettings(count, array) : code;
}

int CLogApp::GetSetting(uint32_t id, QeltSettingKey key, SettingEntry *entry) const {
  int code;
  CFilter *f = Find(id, &code);
  return f ? f->GetSetting(key, entry) : code;
}

int CLogApp::AddSetting(uint32_t id, QeltSettingKey key, const CSetting &setting) {
  int code;
  CFilter *f = Find(id, &code);
  return f ? f->AddSetting(key, setting) : code;
}

int CLogApp::SetSettingName(uint32_t id, QeltSettingKey key, const char *name) {
  int code;
  CFilter *f = Find(id, &code);
  return f ? f->SetSettingName(key, name) : code;
}

int CLogApp::SetSettingValue(uint32_t id, QeltSettingKey key, int32_t value, bool notify) {
  int code;
  CFilter *f = Find(id, &code);
  return f ? f->SetSettingValue(key, value, notify) : code;
}

bool CLogApp::IsInterested(uint32_t id, QeltSettingKey key) const {
  // Key 0 is wanted unconditionally, even for an id that has no filter, because this test comes
  // before the lookup.
  if (key == 0) return true;
  int code;
  CFilter *f = Find(id, &code);
  // For other keys an unknown filter means no interest, and the lookup code is not reported.
  return f ? f->IsInterested(key) : false;
}
