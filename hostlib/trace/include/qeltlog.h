/* Trace client API.
 *
 * A traced component describes what it can trace as filters: each filter has
 * a name, a group, a kind and named integer settings under small keys. A
 * trace line is filed under (filter id, setting key) and is passed on to the
 * trace server, or to a local log file, only while that setting is wanted.
 * The trace server switches settings remotely over one TCP connection.
 *
 * Calling order for a traced component: QeltLogInitialized; QeltLogInit when
 * it answered 0; for each filter QeltLogFilterNew, QeltLogFilterAddSetting
 * per setting, QeltLogAddFilter, QeltLogFilterDelete; then for each trace
 * line QeltLogIsInterested and, when it answers 1, QeltLogLogMsg.
 *
 * Every function returns 0 or a negative QELTLOG_E_* code and never throws.
 */
#ifndef QELTLOG_H
#define QELTLOG_H

#include <stdint.h>

#include "pyrn_export.h"

#ifdef __cplusplus
class CFilter;
extern "C" {
#else
typedef struct CFilter CFilter;
#endif

/* Kinds of filters. */
typedef enum SettingTypes {
  QELT_SETTING_EXCLUSIVE = 0,   /* exclusive levels: one nonzero setting */
  QELT_SETTING_MULTI = 1,       /* independent flags, switched by enable/disable-all */
  QELT_SETTING_UNTOUCHED = 2    /* independent flags left alone by enable/disable-all */
} SettingTypes;

/* Levels of the client's reports; 0 is used for a failed local log open. */
typedef enum ClientLogErrorLevels {
  QELT_REPORT_FATAL = 0,
  QELT_REPORT_ERROR = 1,
  QELT_REPORT_WARNING = 2,
  QELT_REPORT_INFO = 3
} ClientLogErrorLevels;

/* Setting keys are pointer-sized unsigned values. */
typedef uintptr_t QeltSettingKey;

/* Called when a setting of a registered filter changes: (key, new value,
 * context). Runs with the client's filters lock held. */
typedef void (*QeltLogChangeCallback)(QeltSettingKey key, int value, void *context);

/* The client's report callback: (context, level, text ending in "\n", source
 * file and line of the client code that reports). */
typedef void (*QeltLogReportCallback)(void *context, int level, const char *text,
                                      const char *file, int line);

/* Result codes. */
#define QELTLOG_OK 0
#define QELTLOG_E_NULL (-1)
#define QELTLOG_E_TRUNCATED (-2)
#define QELTLOG_E_EMPTY (-3)
#define QELTLOG_E_TOO_LONG (-4)
#define QELTLOG_E_NO_SETTING (-5)
#define QELTLOG_E_NO_FILTER (-6)
#define QELTLOG_E_EMPTY_ENTRY (-8)
#define QELTLOG_E_SETTING_EXISTS (-9)
#define QELTLOG_E_FILTER_EXISTS (-10)
#define QELTLOG_E_SETTING_NOT_STORED (-12)
#define QELTLOG_E_FILTER_NOT_STORED (-13)
#define QELTLOG_E_LOCK (-15)
#define QELTLOG_E_ALREADY_INIT (-16)
#define QELTLOG_E_DISABLED (-17)
#define QELTLOG_E_NOT_MULTI (-18)
#define QELTLOG_E_NOT_WANTED (-19)
#define QELTLOG_E_EMPTY_GROUP (-20)
#define QELTLOG_E_LOG_OPEN (-21)
#define QELTLOG_E_NO_PORT (-24)
#define QELTLOG_E_PARSER_INIT (-1018)

/* Environment variable naming the configuration file in place of
 * QELTLOG_CONFIG_FILE. */
#define QELTLOG_CONFIG_ENV "QELT_TRACE_CONF"
#define QELTLOG_CONFIG_FILE "/etc/qeltcctrace.conf"

PYRN_API int QeltLogInit(const char *app_name, QeltLogReportCallback report,
                         void *report_context, int report_level);
PYRN_API int QeltLogInitialized(void);
PYRN_API int QeltLogAddFilter(uint32_t filter_id, CFilter *filter);
PYRN_API int QeltLogRemoveFilter(uint32_t filter_id);
PYRN_API int QeltLogSetFilterName(uint32_t filter_id, const char *name);
PYRN_API int QeltLogGetSettingValue(uint32_t filter_id, QeltSettingKey key, int *value);
PYRN_API int QeltLogLogMsg(uint32_t filter_id, QeltSettingKey key, const char *text,
                           const char *source_file, uint32_t line);
PYRN_API int QeltLogIsInterested(uint32_t filter_id, QeltSettingKey key);
PYRN_API CFilter *QeltLogFilterNew(const char *name, const char *group, int kind,
                                   uint32_t parent_id, QeltLogChangeCallback callback,
                                   void *context);
PYRN_API void QeltLogFilterDelete(CFilter *filter);
PYRN_API int QeltLogFilterAddSetting(CFilter *filter, QeltSettingKey key, const char *name,
                                     int value);
PYRN_API int QeltLogFilterAppendSetting(uint32_t filter_id, QeltSettingKey key,
                                        const char *name, int value);
PYRN_API int QeltLogFilterChangeSetting(uint32_t filter_id, QeltSettingKey key, int value);

#ifdef __cplusplus
}
#endif

#endif
