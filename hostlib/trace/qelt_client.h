// The trace client: one object per process that keeps the filters and
// settings, one TCP connection to the trace server, a listener on which the
// server may connect back, a worker thread that sends the queued messages
// and trace lines, and an optional local log.
//
// Locks: the connection lock (recursive; guards sending on and resetting of
// the active connection) is always taken before the filters lock
// (recursive; guards the application record, every filter and setting);
// the local log lock comes last. The queue has its own lock.
#ifndef QELT_CLIENT_H
#define QELT_CLIENT_H

#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Task.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qelt_config.h"
#include "qelt_connection.h"
#include "qelt_filter.h"
#include "qelt_msg.h"
#include "qelt_msglogger.h"
#include "qeltlog.h"

// Queue block types (the low four bits of the block's type).
enum QeltBlockType { QELT_BLOCK_TEXT = 1, QELT_BLOCK_LOG = 2, QELT_BLOCK_STOP = 7 };

// Most blocks that may wait in the worker's queue.
constexpr size_t kQeltQueueHighWater = 5000;

// One trace line waiting for the worker; the texts follow the fixed fields
// in the same allocation.
struct QeltLogRecord {
  uint32_t filter_id;
  QeltSettingKey key;
  uint32_t line;
  const char *text;
  const char *file;  // source base name, or null
  const char *timestamp;
};

class QeltLogClient : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // Reads the configuration from QeltLogConfigPath().
  QeltLogClient();
  // Reads the configuration from config_path at every Init.
  explicit QeltLogClient(std::string config_path);
  ~QeltLogClient() override;
  QeltLogClient(const QeltLogClient &) = delete;
  QeltLogClient &operator=(const QeltLogClient &) = delete;

  int Init(QeltLogReportCallback report, void *context, int level);
  // Safe from any thread: concurrent first calls initialise once, the
  // others get QELTLOG_E_ALREADY_INIT.
  bool Initialized() const { return initialised_; }

  // ---- Filters and settings (each under the filters lock) ----
  int SetAppName(const char *name);
  int GetAppName(int size, char *buffer);
  int AddFilter(uint32_t id, const CFilter &filter);
  int RemoveFilter(uint32_t id);
  int SetFilterName(uint32_t id, const char *name);
  int AddSetting(uint32_t id, QeltSettingKey key, const CSetting &setting);
  int ChangeSetting(uint32_t id, QeltSettingKey key, int32_t value);
  int SetSettingValue(uint32_t id, QeltSettingKey key, int32_t value, bool notify);
  int GetSettings(uint32_t id, int *count, SettingEntry **array);
  int GetSetting(uint32_t id, QeltSettingKey key, SettingEntry *entry);
  int GetFilters(int *count, FilterEntry **array);
  int GetFilter(uint32_t id, FilterEntry *entry);
  bool IsInterested(uint32_t id, QeltSettingKey key);
  // Enable-all (true) and disable-all (false), with the change callbacks.
  void ChangeAll(bool enable);

  // Queues one trace line for the worker; never waits.
  int LogMsg(uint32_t id, QeltSettingKey key, const char *text, const char *source_file,
             uint32_t line);

  // ---- Connection ----
  int SendMsg(const char *text);
  int StartListener();
  int AcceptConnection(CKwoConnectionHandler *handler);
  void ResetConnection(CKwoConnectionHandler *handler);
  void ProcessReceivedMsg(const char *text);

  // How long one whole frame may take to arrive, or to go out, before the
  // connection is closed (2 s); also the most the client's destruction
  // spends sending what is still queued. Set before Init.
  void SetFrameDeadline(int milliseconds) { frame_deadline_ms_ = milliseconds; }

  // ---- Observation ----
  bool Connected() const { return connected_; }
  uint16_t ListenerPort() const { return listener_port_; }
  bool LogOnClientSide() const { return log_on_client_side_; }
  // Lines and messages dropped because the queue was full.
  uint64_t DroppedCount() const { return dropped_; }
  // Path of the open local log, or empty.
  std::string LocalLogPath();
  const LoggingParameters &Configuration() const { return config_; }

  int svc() override;

 private:
  static int InputCallback(CKwoConnectionHandler *h, char *frame, uint32_t length, void *ctx);
  static void CloseCallback(CKwoConnectionHandler *h, void *ctx);
  static int OpenCallback(CKwoConnectionHandler *h, void *ctx);
  static void QeltXmlParserReport(void *ctx, int level, const char *text);

  void Report(int level, const char *file, int line, const char *fmt, ...)
      __attribute__((format(printf, 5, 6)));
  void ReportLong(int level, const char *file, int line, const char *fmt, ...)
      __attribute__((format(printf, 5, 6)));

  // Queues a heap text (type 1) or record (type 2); frees it when refused.
  int PutQ(void *payload, QeltBlockType type);
  int QueueText(const std::string &text);
  void SendOutIDMsg();
  void SendOutAddFilter(uint32_t id);
  void SendOutAppData();
  int SendLogMsg(const QeltLogRecord *record);
  int ProcessLogMsg(const QeltLogRecord *record);
  void ProcessInitLogFile(const MsgFields &msg);
  void SetLoggingFile(const char *name, uint64_t max_size, uint64_t max_num);
  void DrainQueue();

  std::string config_path_;
  bool use_env_path_;
  LoggingParameters config_{};

  CLogApp app_;
  ACE_Recursive_Thread_Mutex filters_lock_;
  ACE_Recursive_Thread_Mutex connection_lock_;
  CKwoConnectionHandler *active_ = nullptr;
  std::atomic<bool> connected_{false};

  CQeltMsgParser parser_;
  CKwoReactor reactor_;
  std::unique_ptr<CKwoConnectionListener> listener_;
  uint16_t listener_port_ = 0;

  std::mutex log_lock_;
  std::unique_ptr<CMsgLogger> local_log_;
  std::string local_log_path_;
  uint64_t local_log_max_size_ = 0;
  uint64_t local_log_max_num_ = 0;
  std::atomic<bool> log_on_client_side_{true};

  QeltLogReportCallback report_ = nullptr;
  void *report_context_ = nullptr;
  int report_level_ = QELT_REPORT_ERROR;

  uint32_t first_client_port_ = 0;
  uint32_t client_port_range_ = 0;
  std::string server_addr_;
  std::mutex init_lock_;  // held for the whole of Init
  std::atomic<bool> initialised_{false};
  bool worker_running_ = false;
  std::atomic<uint64_t> dropped_{0};
  int frame_deadline_ms_ = kTraceIoSeconds * 1000;
  // Set by the destructor: sending what is still queued ends by then.
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point stop_limit_{};
};

#endif
