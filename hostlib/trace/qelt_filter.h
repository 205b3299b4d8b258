// Trace filters, their named settings and the application record.
//
// None of these classes locks by itself: the trace client reaches them only
// under its recursive filters lock. Settings and filters are kept in ordered
// maps, so "in order" always means ascending key or id.
#ifndef QELT_FILTER_H
#define QELT_FILTER_H

#include <cstdint>
#include <map>
#include <memory>

#include "qeltlog.h"

// Longest name, group or application name (49 characters and the NUL).
constexpr int kQeltNameSize = 50;

// Snapshot of one setting handed out by the queries.
struct SettingEntry {
  QeltSettingKey key;
  char name[kQeltNameSize];
  int32_t def_value;
  int32_t value;
};

// Snapshot of one filter handed out by the queries.
struct FilterEntry {
  uint32_t id;
  char name[kQeltNameSize];
  char group[kQeltNameSize];
  int32_t kind;
  uint32_t parent_id;
};

class CSetting {
 public:
  CSetting(const char *name, int32_t value);
  CSetting(const char *name, int32_t def_value, int32_t value);

  int32_t Value() const { return value_; }
  void Value(int32_t value) { value_ = value; }
  int32_t DefValue() const { return def_value_; }
  // -1 null buffer, -2 buffer too small for the name, else 0.
  int GetName(int size, char *buffer) const;
  // -1 null, -3 empty, -4 50 characters or more, else 0.
  int SetName(const char *name);
  const char *Name() const { return name_; }

 private:
  void Init(const char *name, int32_t def_value, int32_t value);

  char name_[kQeltNameSize];
  int32_t value_;
  int32_t def_value_;
};

class CFilter {
 public:
  CFilter(const char *name, const char *group, int kind, uint32_t parent_id,
          QeltLogChangeCallback callback, void *context);
  CFilter(const CFilter &) = delete;
  CFilter &operator=(const CFilter &) = delete;

  // The copy that registration stores: every field and a copy of each setting.
  std::unique_ptr<CFilter> Clone() const;

  int GetName(int size, char *buffer) const;
  int GetGroup(int size, char *buffer) const;
  int SetName(const char *name);
  int SetGroup(const char *group);
  const char *Name() const { return name_; }
  const char *Group() const { return group_; }
  int SettingType() const { return kind_; }
  uint32_t ParentID() const { return parent_id_; }
  QeltLogChangeCallback Callback() const { return callback_; }
  void *Context() const { return context_; }

  // Snapshots: free them with ReturnSettings / ReturnSetting.
  int GetSettings(int *count, SettingEntry **array) const;
  static void ReturnSettings(int count, SettingEntry **array);
  int GetSetting(QeltSettingKey key, SettingEntry *entry) const;
  static void ReturnSetting(SettingEntry *entry);

  int AddSetting(QeltSettingKey key, const CSetting &setting);
  int SetSettingValueInt(QeltSettingKey key, int32_t value);
  // Sets the value; a nonzero level of an exclusive filter turns every other
  // level off (without callbacks); then the change callback when notify.
  int SetSettingValue(QeltSettingKey key, int32_t value, bool notify);
  int SetSettingName(QeltSettingKey key, const char *name);
  bool IsInterested(QeltSettingKey key) const;
  bool ExistsSetting(QeltSettingKey key) const;
  size_t SettingCount() const { return settings_.size(); }

 private:
  CSetting *Find(QeltSettingKey key, int *code) const;

  char name_[kQeltNameSize];
  char group_[kQeltNameSize];
  int kind_;
  uint32_t parent_id_;
  QeltLogChangeCallback callback_;
  void *context_;
  std::map<QeltSettingKey, std::unique_ptr<CSetting>> settings_;
};

class CLogApp {
 public:
  CLogApp();

  int GetName(int size, char *buffer) const;
  int SetName(const char *name);
  const char *Name() const { return name_; }

  int GetFilters(int *count, FilterEntry **array) const;
  static void ReturnFilters(int count, FilterEntry **array);
  int GetFilter(uint32_t id, FilterEntry *entry) const;
  static void ReturnFilter(FilterEntry *entry);
  int AddFilter(uint32_t id, const CFilter &filter);
  int RemoveFilter(uint32_t id);
  int SetFilterName(uint32_t id, const char *name);
  bool ExistsFilter(uint32_t id) const;

  int GetSettings(uint32_t id, int *count, SettingEntry **array) const;
  int GetSetting(uint32_t id, QeltSettingKey key, SettingEntry *entry) const;
  int AddSetting(uint32_t id, QeltSettingKey key, const CSetting &setting);
  int SetSettingName(uint32_t id, QeltSettingKey key, const char *name);
  int SetSettingValue(uint32_t id, QeltSettingKey key, int32_t value, bool notify);
  bool IsInterested(uint32_t id, QeltSettingKey key) const;

  // The stored copy, or null (used for announcing a filter).
  CFilter *Filter(uint32_t id) const;

 private:
  CFilter *Find(uint32_t id, int *code) const;

  char name_[kQeltNameSize];
  std::map<uint32_t, std::unique_ptr<CFilter>> filters_;
};

#endif
