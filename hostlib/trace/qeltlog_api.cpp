// The exported trace API: plain C functions over the process's one client.
//
// The client is an ACE singleton, created on the first call of any QeltLog
// function and destroyed when the ACE library is finalised or at process
// exit, whichever comes first. No exception leaves these functions.
#include <ace/Init_ACE.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Singleton.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "qelt_client.h"
#include "qeltlog.h"

namespace {

typedef ACE_Singleton<QeltLogClient, ACE_Recursive_Thread_Mutex> QeltLogClientSingleton;

std::once_flag g_ace_init_once;

// At process exit the client goes first: its worker and reactor threads are
// stopped and joined before ACE's own statics (logging among them) are torn
// down; a reactor thread still running then would crash the exiting process.
// Registered after ACE::init(), so it runs before ACE's static destructors.
void StopClientAtExit() { QeltLogClientSingleton::close(); }

QeltLogClient *Client() {
  std::call_once(g_ace_init_once, [] {
    ACE::init();
    std::atexit(StopClientAtExit);
  });
  return QeltLogClientSingleton::instance();
}

// Runs fn, turning an exception into the given code.
template <typename Fn>
int Guarded(int on_exception, Fn fn) {
  try {
    return fn();
  } catch (...) {
    return on_exception;
  }
}

}  // namespace

extern "C" {

PYRN_API int QeltLogInit(const char *app_name, QeltLogReportCallback report, void *report_context,
                         int report_level) {
  return Guarded(QELTLOG_E_NULL, [&] {
    QeltLogClient *c = Client();
    if (!c) return QELTLOG_E_NULL;
    int rc = c->Init(report, report_context, report_level);
    if (rc != 0) return rc;
    return c->SetAppName(app_name);
  });
}

PYRN_API int QeltLogInitialized(void) {
  return Guarded(0, [] {
    QeltLogClient *c = Client();
    return c && c->Initialized() ? 1 : 0;
  });
}

PYRN_API int QeltLogAddFilter(uint32_t filter_id, CFilter *filter) {
  if (!filter) return QELTLOG_E_NULL;
  return Guarded(QELTLOG_E_FILTER_NOT_STORED, [&] {
    QeltLogClient *c = Client();
    return c ? c->AddFilter(filter_id, *filter) : QELTLOG_E_NULL;
  });
}

PYRN_API int QeltLogRemoveFilter(uint32_t filter_id) {
  return Guarded(QELTLOG_E_NULL, [&] {
    QeltLogClient *c = Client();
    return c ? c->RemoveFilter(filter_id) : QELTLOG_E_NULL;
  });
}

PYRN_API int QeltLogSetFilterName(uint32_t filter_id, const char *name) {
  return Guarded(QELTLOG_E_NULL, [&] {
    QeltLogClient *c = Client();
    return c ? c->SetFilterName(filter_id, name) : QELTLOG_E_NULL;
  });
}

PYRN_API int QeltLogGetSettingValue(uint32_t filter_id, QeltSettingKey key, int *value) {
  if (!value) return QELTLOG_E_NULL;
  return Guarded(QELTLOG_E_NULL, [&] {
    QeltLogClient *c = Client();
    if (!c) return QELTLOG_E_NULL;
    SettingEntry entry;
    int rc = c->GetSetting(filter_id, key, &entry);
    if (rc == 0) *value = entry.value;
    return rc;
  });
}

PYRN_API int QeltLogLogMsg(uint32_t filter_id, QeltSettingKey key, const char *text,
                           const char *source_file, uint32_t line) {
  return Guarded(QELTLOG_E_NOT_WANTED, [&] {
    QeltLogClient *c = Client();
    return c ? c->LogMsg(filter_id, key, text, source_file, line) : QELTLOG_E_NOT_WANTED;
  });
}

PYRN_API int QeltLogIsInterested(uint32_t filter_id, QeltSettingKey key) {
  return Guarded(0, [&] {
    QeltLogClient *c = Client();
    return c && c->IsInterested(filter_id, key) ? 1 : 0;
  });
}

PYRN_API CFilter *QeltLogFilterNew(const char *name, const char *group, int kind,
                                   uint32_t parent_id, QeltLogChangeCallback callback,
                                   void *context) {
  return new (std::nothrow) CFilter(name, group, kind, parent_id, callback, context);
}

PYRN_API void QeltLogFilterDelete(CFilter *filter) { delete filter; }

PYRN_API int QeltLogFilterAddSetting(CFilter *filter, QeltSettingKey key, const char *name,
                                     int value) {
  if (!filter) return QELTLOG_E_NULL;
  return Guarded(QELTLOG_E_SETTING_NOT_STORED,
                 [&] { return filter->AddSetting(key, CSetting(name, value)); });
}

PYRN_API int QeltLogFilterAppendSetting(uint32_t filter_id, QeltSettingKey key, const char *name,
                                        int value) {
  return Guarded(QELTLOG_E_SETTING_NOT_STORED, [&] {
    QeltLogClient *c = Client();
    return c ? c->AddSetting(filter_id, key, CSetting(name, value)) : QELTLOG_E_NULL;
  });
}

PYRN_API int QeltLogFilterChangeSetting(uint32_t filter_id, QeltSettingKey key, int value) {
  return Guarded(QELTLOG_E_NULL, [&] {
    QeltLogClient *c = Client();
    return c ? c->ChangeSetting(filter_id, key, value) : QELTLOG_E_NULL;
  });
}

}  // extern "C"
