// The trace client object: initialisation, filter operations, the worker
// with its queue, the connection operations and the handling of the
// server's messages.
#include "qelt_client.h"

#include <ace/Guard_T.h>
#include <ace/Message_Block.h>
#include <ace/Sched_Params.h>
#include <sys/time.h>

#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Recursive, because filter operations call one another with the lock already held, as AddFilter
// does with GetSettings and SetSettingValue.
typedef ACE_Guard<ACE_Recursive_Thread_Mutex> RecursiveGuard;

constexpr size_t kReportShort = 256;
constexpr size_t kReportLong = 8192;
constexpr size_t kLogLineBudget = 8191;
// Fixed overhead of a trace line's record size.
constexpr size_t kRecordOverhead = 116;
// The largest record size LogMsg lets through uncut: its test of size + 150 against 8192 is the
// same as size above 8042. Change the two together.
constexpr size_t kRecordLimit = 8042;

// Local time of now, "YYYY-MM-DD hh:mm:ss.uuuuuu".
void TimeStamp(char (&out)[64]) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The result is 26 characters
  // for a four-digit year.
  snprintf(out, sizeof out, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%06ld", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<long>(tv.tv_usec));
}

// Copies with malloc because the queue's consumers release payloads with free, texts and log
// records alike. Gives null when memory runs out.
char *HeapText(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

// With this constructor Init asks QeltLogConfigPath for the file at each call; the other one fixes
// the path. Both start the reactor before Init, which registers the listener and the connection
// with it.
QeltLogClient::QeltLogClient() : use_env_path_(true) { reactor_.run_reactor(); }

QeltLogClient::QeltLogClient(std::string config_path)
    : config_path_(std::move(config_path)), use_env_path_(false) {
  reactor_.run_reactor();
}

// The order matters: the worker ends first, then the reactor thread, then the listener and
// connection close, and last the queue, the log and the parser go. An earlier step may still use
// what a later one releases.
QeltLogClient::~QeltLogClient() {
  // Exit never waits on a peer: what is still queued may go out within one
  // frame deadline in all, and the rest is dropped.
  stop_limit_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(frame_deadline_ms_);
  stopping_.store(true, std::memory_order_release);
  if (worker_running_) {
    // The stop block waits for room: every block before it is handled.
    // The stop block owns its one byte; it carries nothing.
    auto *stop = new ACE_Message_Block(size_t{1});
    stop->msg_type(ACE_Message_Block::MB_USER + QELT_BLOCK_STOP);
    if (putq(stop) == -1) stop->release();
    wait();
    worker_running_ = false;
  }
  // No socket event runs once the reactor thread has ended, so the listener
  // and the connection are closed without racing it.
  reactor_.stop_reactor();
  if (listener_) {
    listener_->close();
    listener_.reset();
  }
  {
    RecursiveGuard guard(connection_lock_);
    if (active_) {
      CKwoConnectionHandler *h = active_;
      // Cleared before the close, so that a close callback finds another active handler than its
      // own and ResetConnection returns without touching filters or settings.
      active_ = nullptr;
      connected_ = false;
      h->close_connection();
    }
  }
  // Emptied only now: until the reactor thread ended, the handling of an
  // incoming message could still queue an announcement behind the worker.
  DrainQueue();
  {
    std::lock_guard<std::mutex> guard(log_lock_);
    local_log_.reset();
  }
  parser_.FiniParser();
}

// ---- Reports ----

void QeltLogClient::Report(int level, const char *file, int line, const char *fmt, ...) {
  // Until Init has stored a callback, reports are dropped. Text beyond 255 characters is cut, so
  // reports that carry names or whole messages go through ReportLong.
  if (!report_) return;
  char buf[kReportShort];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  report_(report_context_, level, buf, file, line);
}

// Same as Report with room for 8191 characters, in a heap buffer instead of on the stack.
void QeltLogClient::ReportLong(int level, const char *file, int line, const char *fmt, ...) {
  if (!report_) return;
  std::vector<char> buf(kReportLong);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf.data(), buf.size(), fmt, ap);
  va_end(ap);
  report_(report_context_, level, buf.data(), file, line);
}

void QeltLogClient::QeltXmlParserReport(void *ctx, int level, const char *text) {
  auto *self = static_cast<QeltLogClient *>(ctx);
  // Parser levels 0, 1, 2 are errors, warnings and information.
  if (level < 0 || level > 2 || !self->report_) return;
  // Shifts parser levels to report levels: 0 becomes 1 (error), 2 becomes 3 (information). The
  // text is passed as an argument, since a percent sign in it must not be read as a format.
  self->ReportLong(level + 1, __FILE__, __LINE__, "%s", text);
}

// ---- Initialisation ----

int QeltLogClient::Init(QeltLogReportCallback report, void *context, int level) {
  // Callers may race their first calls: one of them initialises, the others
  // wait for it and are then told it is done. Without the lock both would
  // start a listener and a worker, and the loser's listener would be
  // destroyed while still registered with the reactor.
  std::lock_guard<std::mutex> init_guard(init_lock_);
  // The file is read at every call; an initialised client keeps the
  // configuration it runs with, which its other threads read.
  LoggingParameters params;
  ReadLoggingParameters(&params, (use_env_path_ ? QeltLogConfigPath() : config_path_).c_str());
  if (initialised_) {
    // Answers through this call's callback; the stored one remains that of the call that
    // initialised the client.
    if (report)
      report(context, QELT_REPORT_ERROR, "Client has been already initialized\n", __FILE__,
             __LINE__);
    return QELTLOG_E_ALREADY_INIT;
  }
  if (parser_.InitParser() != 0) {
    if (report)
      report(context, QELT_REPORT_ERROR, "Error during Expat initialization\n", __FILE__,
             __LINE__);
    return QELTLOG_E_PARSER_INIT;
  }
  config_ = params;
  // Port and range are cut to 16 bits, so a configured range of 65536 becomes 0 and disables
  // tracing below.
  first_client_port_ = static_cast<uint32_t>(config_.client_port) & 0xFFFFu;
  client_port_range_ = static_cast<uint32_t>(config_.client_range) & 0xFFFFu;
  log_on_client_side_ = config_.log_on_client_side;
  server_addr_ = config_.server_addr.empty() ? "localhost" : config_.server_addr;
  report_ = report;
  report_context_ = context;
  report_level_ = level;

  // Returns before initialised_ is set, as a failed listener does too, so a later Init starts over
  // with a freshly read file.
  if (client_port_range_ == 0) {
    Report(QELT_REPORT_WARNING, __FILE__, __LINE__,
           "Warning: Init() Port range 0, tracing disabled\n");
    return QELTLOG_E_DISABLED;
  }
  // The listener has to be open first: the port it got is handed to the outgoing handler as its
  // local port.
  if (StartListener() != 0) return QELTLOG_E_NO_PORT;

  auto *h = new CKwoConnectionHandler();
  h->reactor(reactor_.reactor());
  h->SetInputCallBack(&QeltLogClient::InputCallback, this);
  h->SetCloseCallBack(&QeltLogClient::CloseCallback, this);
  h->SetLocalPort(listener_port_);
  h->SetRemotePort(static_cast<uint32_t>(config_.server_port) & 0xFFFFu);
  h->SetFrameDeadline(frame_deadline_ms_);
  {
    // Set before connecting, for two reasons: SendMsg needs active_ to send the greeting, and
    // ResetConnection acts on a closing handler just when it is the active one.
    RecursiveGuard guard(connection_lock_);
    active_ = h;
    connected_ = true;
  }
  // A failed attempt closes the handler, whose close callback resets the
  // connection; the client then waits for the server on its listener.
  if (h->connect(server_addr_.c_str(), nullptr) == 0) SendMsg("ClientInit");

  initialised_ = true;
  // PutQ's blocks count as one byte each, so the marks count messages. With both marks equal, a
  // waiting putq goes on as soon as there is room and not at some lower level.
  msg_queue()->high_water_mark(kQeltQueueHighWater);
  msg_queue()->low_water_mark(kQeltQueueHighWater);
  // The worker is wanted at the lowest priority; if the system refuses that, it starts with
  // default scheduling. If both attempts fail, Init still answers 0, worker_running_ stays false
  // and the destructor queues no stop block.
  const long prio = ACE_Sched_Params::priority_min(ACE_SCHED_OTHER, ACE_SCOPE_THREAD);
  if (activate(THR_NEW_LWP | THR_JOINABLE | THR_SCHED_DEFAULT, 1, 0, prio) == 0 ||
      activate(THR_NEW_LWP | THR_JOINABLE, 1, 0) == 0)
    worker_running_ = true;
  return 0;
}

// ---- Worker ----

int QeltLogClient::svc() {
  for (;;) {
    ACE_Message_Block *mb = nullptr;
    if (getq(mb) == -1) break;
    const int type = mb->msg_type() & 0xF;
    // Read before the block is released. The block merely refers to the payload, which outlives it
    // and is freed at the end of the loop.
    void *payload = mb->base();
    mb->release();
    // Must come before any use of the payload: the stop block's byte belonged to the block and
    // went with it.
    if (type == QELT_BLOCK_STOP) break;
    if (type == QELT_BLOCK_LOG) {
      auto *rec = static_cast<QeltLogRecord *>(payload);
      // Looked at for each record, so a switch between local log and server also applies to lines
      // already queued.
      if (log_on_client_side_)
        ProcessLogMsg(rec);
      else
        SendLogMsg(rec);
    } else {
      SendMsg(static_cast<const char *>(payload));
    }
    free(payload);
  }
  return 0;
}

// Takes over the payload whatever the result: on failure it is freed here and counted in dropped_,
// so a caller must not touch it after the call. Producers lose a message rather than wait for the
// worker.
int QeltLogClient::PutQ(void *payload, QeltBlockType type) {
  // A full queue is detected before the enqueue: a timed wait, even one
  // whose time has passed, costs a kernel round trip.
  if (msg_queue()->is_full()) {
    free(payload);
    ++dropped_;
    return -1;
  }
  // The size of 1 is not the payload's length; it makes the queue's byte count a count of
  // messages.
  ACE_Message_Block *mb =
      new (std::nothrow) ACE_Message_Block(static_cast<const char *>(payload), 1);
  if (!mb) {
    free(payload);
    ++dropped_;
    return -1;
  }
  mb->msg_type(ACE_Message_Block::MB_USER + type);
  ACE_Time_Value no_wait(ACE_Time_Value::zero);  // absolute: already passed
  // Can still fail after the check above, when another thread takes the last place in between.
  if (putq(mb, &no_wait) == -1) {
    mb->release();
    free(payload);
    ++dropped_;
    return -1;
  }
  return 0;
}

void QeltLogClient::DrainQueue() {
  ACE_Message_Block *mb = nullptr;
  ACE_Time_Value no_wait(ACE_Time_Value::zero);
  while (msg_queue()->message_count() > 0 && getq(mb, &no_wait) != -1) {
    // A stop block owns its byte and releases it itself; the other payloads came from malloc and
    // are freed here.
    if ((mb->msg_type() & 0xF) != QELT_BLOCK_STOP) free(mb->base());
    mb->release();
  }
}

// A text that is too long is refused here, because SendMsg would cut it and the server would get a
// message without its end.
int QeltLogClient::QueueText(const std::string &text) {
  if (text.size() > kMsgMaxText) return -1;
  char *p = HeapText(text);
  if (!p) return -1;
  return PutQ(p, QELT_BLOCK_TEXT);
}

// ---- Queuing trace lines ----

int QeltLogClient::LogMsg(uint32_t id, QeltSettingKey key, const char *text,
                          const char *source_file, uint32_t line) {
  RecursiveGuard guard(filters_lock_);
  int code = 0;
  if (!guard.locked())
    code = QELTLOG_E_LOCK;
  else if (!IsInterested(id, key))
    code = QELTLOG_E_NOT_WANTED;
  if (code != 0) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: LogMsg() returned error code %d\n",
           code);
    return code;
  }
  char stamp[64];
  // Stamped under the filters lock, which is held until the line is queued, so lines enter the
  // queue in the order they were stamped.
  TimeStamp(stamp);
  const char *base = nullptr;
  if (source_file) {
    // Keeps the part after the last slash: "src/a.cpp" gives "a.cpp". A path ending in a slash
    // leaves nothing and counts as no file.
    const char *slash = strrchr(source_file, '/');
    base = slash ? slash + 1 : source_file;
    if (!*base) base = nullptr;
  }
  size_t text_len = text ? strlen(text) : 0;
  size_t base_len = base ? strlen(base) : 0;
  const size_t stamp_len = strlen(stamp);
  size_t size = text_len + base_len + stamp_len + kRecordOverhead;
  if (size + 150 > 8192) {
    // Tells the caller that text was lost; the shortened line still goes to the queue.
    code = QELTLOG_E_TRUNCATED;
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: LogMsg() Truncate message\n");
    // Example: text 9000, file name 10, stamp 26 and overhead 116 make 9152. The cut is 1110, the
    // text shrinks to 7890 and the size is 8042 again.
    size_t cut = size - kRecordLimit;
    if (cut <= text_len) {
      text_len -= cut;
    } else {
      // The source name alone leaves no room: it is cut as well.
      base_len -= cut - text_len;
      text_len = 0;
    }
  }
  // Record and strings share one allocation, laid out as struct, text, optional file name, stamp,
  // each string with its NUL. The pointers in the record point into it, so one free releases the
  // lot.
  const size_t bytes = sizeof(QeltLogRecord) + text_len + 1 + (base ? base_len + 1 : 0) +
                       stamp_len + 1;
  auto *rec = static_cast<QeltLogRecord *>(malloc(bytes));
  if (!rec) return code;
  char *p = reinterpret_cast<char *>(rec + 1);
  rec->filter_id = id;
  rec->key = key;
  rec->line = line;
  rec->text = p;
  if (text_len) memcpy(p, text, text_len);
  p[text_len] = '\0';
  p += text_len + 1;
  rec->file = nullptr;
  if (base) {
    rec->file = p;
    memcpy(p, base, base_len);
    p[base_len] = '\0';
    p += base_len + 1;
  }
  rec->timestamp = p;
  memcpy(p, stamp, stamp_len + 1);
  PutQ(rec, QELT_BLOCK_LOG);  // a full queue drops the line
  return code;
}

// ---- Filter operations ----

int QeltLogClient::SetAppName(const char *name) {
  int rc;
  {
    RecursiveGuard guard(filters_lock_);
    rc = guard.locked() ? app_.SetName(name) : QELTLOG_E_LOCK;
  }
  if (rc != 0) {
    ReportLong(QELT_REPORT_ERROR, __FILE__, __LINE__,
               "Error: SetAppName() with name %s returned error code %d\n", name ? name : "(null)",
               rc);
    return rc;
  }
  SendOutIDMsg();
  return 0;
}

int QeltLogClient::GetAppName(int size, char *buffer) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.GetName(size, buffer) : QELTLOG_E_LOCK;
  if (rc != 0)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: GetAppName() returned error code %d\n",
           rc);
  return rc;
}

// Registers the filter, then makes it quiet if no server is connected or announces it if one is. A
// server that connects later gets the filter from SendOutAppData.
int QeltLogClient::AddFilter(uint32_t id, const CFilter &filter) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.AddFilter(id, filter) : QELTLOG_E_LOCK;
  if (rc != 0) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: AddFilter() with filter id %u returned error code %d\n", id, rc);
    return rc;
  }
  if (!connected_) {
    // Quiet state until the server switches settings on.
    int count = 0;
    SettingEntry *settings = nullptr;
    rc = GetSettings(id, &count, &settings);
    if (rc != 0) return rc;
    // Independent flags go to 0. An exclusive filter instead gets its first setting switched to 1,
    // when that is still 0. Untouched filters keep the values they were registered with.
    if (filter.SettingType() == QELT_SETTING_MULTI) {
      for (int i = 0; i < count; ++i)
        if (settings[i].value != 0) SetSettingValue(id, settings[i].key, 0, true);
    } else if (filter.SettingType() == QELT_SETTING_EXCLUSIVE && count > 0) {
      SettingEntry lowest;
      if (filter.GetSetting(settings[0].key, &lowest) == 0 && lowest.value == 0)
        SetSettingValue(id, settings[0].key, 1, true);
    }
    // The array from GetSettings belongs to the caller and must be handed back this way;
    // GetFilters has its counterpart in CLogApp::ReturnFilters.
    CFilter::ReturnSettings(count, &settings);
  }
  SendOutAddFilter(id);
  return 0;
}

int QeltLogClient::RemoveFilter(uint32_t id) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.RemoveFilter(id) : QELTLOG_E_LOCK;
  if (rc != 0) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: RemoveFilter() with filter id %u returned error code %d\n", id, rc);
    return rc;
  }
  // Without a connection there is nobody to tell: the next server gets the list as it stands then.
  if (connected_) QueueText(FormatRemoveFilterMsg(id));
  return 0;
}

int QeltLogClient::SetFilterName(uint32_t id, const char *name) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.SetFilterName(id, name) : QELTLOG_E_LOCK;
  if (rc != 0) {
    ReportLong(QELT_REPORT_ERROR, __FILE__, __LINE__,
               "Error: SetFilterName() with filter id %u and name %s returned error code %d\n", id,
               name ? name : "(null)", rc);
    return rc;
  }
  if (connected_) QueueText(FormatChangeFilterMsg(name, id));
  return 0;
}

int QeltLogClient::AddSetting(uint32_t id, QeltSettingKey key, const CSetting &setting) {
  RecursiveGuard guard(filters_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: AddSetting() failed to acquire lock. Returning error code %d.\n",
           QELTLOG_E_LOCK);
    return QELTLOG_E_LOCK;
  }
  FilterEntry filter;
  int rc = GetFilter(id, &filter);
  if (rc != 0) return rc;
  // Just kind 1 filters can grow after registration; exclusive and untouched ones both answer -18.
  if (filter.kind != QELT_SETTING_MULTI) {
    ReportLong(QELT_REPORT_ERROR, __FILE__, __LINE__,
               "Error: AddSetting() with filter id %u. Cannot add setting to a "
               "non-multiselection filter. Returning error code %d\n",
               id, QELTLOG_E_NOT_MULTI);
    return QELTLOG_E_NOT_MULTI;
  }
  rc = app_.AddSetting(id, key, setting);
  if (rc != 0) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: AddSetting() with filter id %u and setting id %" PRId64
           " returned error code %d\n",
           id, static_cast<int64_t>(key), rc);
    return rc;
  }
  if (!connected_) {
    // Same quiet rule as in AddFilter: a flag added without a server starts at 0, whatever value
    // it came with.
    if (setting.Value() != 0) SetSettingValue(id, key, 0, true);
  } else {
    char name[kQeltNameSize];
    rc = setting.GetName(sizeof name, name);
    if (rc != 0) {
      Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
             "Error: GetName() in AddSetting() returned error code %d\n", rc);
      return rc;
    }
    QueueText(FormatAddFilterSettingsMsg(id, key, name, setting.Value(), setting.DefValue()));
  }
  return 0;
}

// The component's own change: notify is false and the server is told. A server's filter request is
// the mirror image, with notify true and nothing sent back.
int QeltLogClient::ChangeSetting(uint32_t id, QeltSettingKey key, int32_t value) {
  RecursiveGuard guard(filters_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: ChangeSetting() failed to acquire lock. Returning error code %d.\n",
           QELTLOG_E_LOCK);
    return QELTLOG_E_LOCK;
  }
  SetSettingValue(id, key, value, false);
  if (connected_) QueueText(FormatChangeFilterSettingsMsg(id, key, value));
  return 0;
}

int QeltLogClient::SetSettingValue(uint32_t id, QeltSettingKey key, int32_t value, bool notify) {
  RecursiveGuard guard(filters_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: SetSettingValue() failed to acquire lock. Returning error code %d.\n",
           QELTLOG_E_LOCK);
    return QELTLOG_E_LOCK;
  }
  SettingEntry entry;
  int rc = GetSetting(id, key, &entry);
  if (rc != 0) return rc;
  // A value already in place ends the call here, so repeating a request causes no second
  // notification.
  if (entry.value == value) return 0;
  rc = app_.SetSettingValue(id, key, value, notify);
  if (rc != 0)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: SetSettingValue() with filter id %u, setting id %" PRId64
           " and value %d returned error code %d\n",
           id, static_cast<int64_t>(key), value, rc);
  return rc;
}

int QeltLogClient::GetSettings(uint32_t id, int *count, SettingEntry **array) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.GetSettings(id, count, array) : QELTLOG_E_LOCK;
  if (rc != 0)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: GetSettings() with filter id %u returned error code %d\n", id, rc);
  return rc;
}

int QeltLogClient::GetSetting(uint32_t id, QeltSettingKey key, SettingEntry *entry) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.GetSetting(id, key, entry) : QELTLOG_E_LOCK;
  if (rc != 0)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: GetSetting() for filter id %u and setting id %" PRId64
           " returned error code %d\n",
           id, static_cast<int64_t>(key), rc);
  return rc;
}

int QeltLogClient::GetFilters(int *count, FilterEntry **array) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.GetFilters(count, array) : QELTLOG_E_LOCK;
  if (rc != 0)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: GetFilters() returned error code %d\n",
           rc);
  return rc;
}

int QeltLogClient::GetFilter(uint32_t id, FilterEntry *entry) {
  RecursiveGuard guard(filters_lock_);
  int rc = guard.locked() ? app_.GetFilter(id, entry) : QELTLOG_E_LOCK;
  if (rc != 0)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: GetFilter() for filter id %u returned error code %d\n", id, rc);
  return rc;
}

// The connection is checked before the lock, so a trace call without a server costs next to
// nothing. It also means that lines are refused without a connection, even when the client writes
// them to a local log.
bool QeltLogClient::IsInterested(uint32_t id, QeltSettingKey key) {
  if (!connected_) return false;
  RecursiveGuard guard(filters_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: IsInterested() Failed to acquire lock\n");
    return false;
  }
  return app_.IsInterested(id, key);
}

// Walks the filters under one hold of the lock, so no other thread changes them halfway. Change
// callbacks run inside it. A filter whose settings cannot be read is passed over.
void QeltLogClient::ChangeAll(bool enable) {
  RecursiveGuard guard(filters_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: ChangeAll() Failed to acquire lock\n");
    return;
  }
  int nfilters = 0;
  FilterEntry *filters = nullptr;
  if (GetFilters(&nfilters, &filters) != 0) return;
  for (int f = 0; f < nfilters; ++f) {
    const FilterEntry &fe = filters[f];
    if (fe.kind == QELT_SETTING_UNTOUCHED) continue;
    // Matches the text anywhere in the group name and applies to enabling alone; disabling reaches
    // these groups as well.
    if (enable && strstr(fe.group, "VTTY")) continue;
    int count = 0;
    SettingEntry *settings = nullptr;
    if (GetSettings(fe.id, &count, &settings) != 0) continue;
    if (fe.kind == QELT_SETTING_MULTI) {
      for (int i = 0; i < count; ++i) SetSettingValue(fe.id, settings[i].key, enable ? 1 : 0, true);
    } else if (fe.kind == QELT_SETTING_EXCLUSIVE && count > 0) {
      // An exclusive filter is switched by choosing a level: of three settings, enabling sets the
      // last (index 2) to 1 and disabling the first (index 0), which is its quietest state.
      SetSettingValue(fe.id, settings[enable ? count - 1 : 0].key, 1, true);
    }
    CFilter::ReturnSettings(count, &settings);
  }
  CLogApp::ReturnFilters(nfilters, &filters);
}

// ---- Outgoing messages ----

void QeltLogClient::SendOutIDMsg() {
  if (!connected_) return;
  char name[kQeltNameSize];
  if (GetAppName(sizeof name, name) != 0) return;
  QueueText(FormatIdMsg(name));
}

void QeltLogClient::SendOutAddFilter(uint32_t id) {
  if (!connected_) return;
  RecursiveGuard guard(filters_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: SendOutAddFilter() Failed to acquire lock\n");
    return;
  }
  FilterEntry fe;
  if (GetFilter(id, &fe) != 0) return;
  std::string msg = FormatAddFilterHead(id, fe.name, fe.group, static_cast<uint32_t>(fe.kind),
                                        fe.parent_id);
  int count = 0;
  SettingEntry *settings = nullptr;
  if (GetSettings(id, &count, &settings) == 0) {
    // An announcement over the budget is dropped whole and reported, not cut, since a cut one
    // would show the server an incomplete list of settings.
    bool too_long = msg.size() >= kAddFilterBudget;
    for (int i = 0; i < count && !too_long; ++i) {
      std::string line = FormatAddFilterSettingLine(settings[i]);
      if (msg.size() + line.size() >= kAddFilterBudget)
        too_long = true;
      else
        msg += line;
    }
    CFilter::ReturnSettings(count, &settings);
    if (too_long) {
      Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
             "Error: SendOutAddFilter() received filter is longer than %d\n", 8192);
      return;
    }
  }
  msg += "</msg>\n";
  QueueText(msg);
}

// Queues the application name first and then the filters; the single worker keeps that order on
// the wire. Like other messages, an announcement is lost when the queue is full.
void QeltLogClient::SendOutAppData() {
  char name[kQeltNameSize];
  if (GetAppName(sizeof name, name) != 0) return;
  SendOutIDMsg();
  int count = 0;
  FilterEntry *filters = nullptr;
  if (GetFilters(&count, &filters) != 0) return;
  for (int i = 0; i < count; ++i) SendOutAddFilter(filters[i].id);
  CLogApp::ReturnFilters(count, &filters);
}

int QeltLogClient::SendLogMsg(const QeltLogRecord *rec) {
  std::string msg;
  int rc = FormatLogMsg(rec->filter_id, rec->key, rec->timestamp, rec->file, rec->line, rec->text,
                        &msg);
  // A truncated message is still sent; the code is reported afterwards.
  if (!msg.empty()) SendMsg(msg.c_str());
  if (rc == QELTLOG_E_TRUNCATED)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: SendLogMsg() received message is longer than %d\n",
           static_cast<int>(kLogMsgBudget));
  return rc;
}

// ---- Connection ----

int QeltLogClient::SendMsg(const char *text) {
  // Held during the whole send, so frames from different threads do not mix and the handler cannot
  // be reset underneath. Callers must not hold the filters lock, because AcceptConnection takes
  // the two in the order connection, filters.
  RecursiveGuard guard(connection_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: SendMsg() Failed to acquire lock\n");
    return -1;
  }
  if (!active_ || !text) return -1;
  // The frame: its length (4 bytes), the text, a NUL. The text is at most
  // kMsgMaxText bytes, so the frame fits a buffer of fixed size.
  std::array<char, 4 + kMsgMaxText + 1> frame;
  const size_t len = strnlen(text, kMsgMaxText);
  // The length counts itself and the NUL: "ClientInit" has 10 characters and gives 15.
  // InputCallback reads incoming frames by the same layout.
  const uint32_t length = static_cast<uint32_t>(len + 5);
  memcpy(frame.data() + 4, text, len);
  frame[len + 4] = '\0';
  memcpy(frame.data(), &length, 4);
  // Failures are not retried; one that leaves a frame half sent ends the
  // connection.
  // The exit writes its limit before it raises stopping_, so the limit is
  // read only once stopping_ is seen raised.
  if (!stopping_.load(std::memory_order_acquire)) return active_->send_msg(frame.data(), length, nullptr);
  const auto limit = stop_limit_;
  return active_->send_msg(frame.data(), length, &limit);
}

int QeltLogClient::StartListener() {
  // The server connects back from the address it has; the listener is
  // bound to the one address of this machine that faces it (loopback for a
  // server on this machine), so that nobody reaches it through any other.
  // LISTENADDR, when set, names the address instead.
  const std::string bind_addr =
      config_.listen_addr.empty() ? LocalAddressTowards(server_addr_.c_str()) : config_.listen_addr;
  for (uint32_t i = 0; i < client_port_range_; ++i) {
    // Tries the ports in turn: first port 5000 with range 3 gives 5000, 5001 and 5002, and the
    // first that opens is kept. The mask keeps the sum within 16 bits.
    uint16_t port = static_cast<uint16_t>((first_client_port_ + i) & 0xFFFFu);
    auto listener = std::make_unique<CKwoConnectionListener>(reactor_.reactor());
    // Set before listening, because a connection can arrive on the reactor thread at once.
    listener->SetOpenCallBack(&QeltLogClient::OpenCallback, this);
    if (listener->listen(&port, bind_addr.c_str()) == 0) {
      listener_ = std::move(listener);
      listener_port_ = port;
      return 0;
    }
  }
  Report(QELT_REPORT_ERROR, __FILE__, __LINE__, "Error: StartListener() Failed to open listener\n");
  return -1;
}

int QeltLogClient::AcceptConnection(CKwoConnectionHandler *h) {
  RecursiveGuard guard(connection_lock_);
  // One connection at a time: while one is active, a further one is turned away, even from the
  // right server.
  if (!guard.locked() || active_) return -1;
  char peer[64];
  if (!h->PeerAddress(peer, sizeof peer)) return -1;
  std::string expected = server_addr_.substr(0, kQeltServerAddrMax);
  if (expected == "localhost") expected = "127.0.0.1";
  // A textual comparison: any other host name never matches.
  if (expected != peer) return -1;
  h->SetInputCallBack(&QeltLogClient::InputCallback, this);
  h->SetCloseCallBack(&QeltLogClient::CloseCallback, this);
  h->SetFrameDeadline(frame_deadline_ms_);
  active_ = h;
  connected_ = true;
  // Takes the filters lock inside the connection lock. Filter operations therefore queue their
  // texts and leave the sending to the worker; calling SendMsg from them would reverse the order
  // and could deadlock.
  SendOutAppData();
  return 0;
}

void QeltLogClient::ResetConnection(CKwoConnectionHandler *h) {
  RecursiveGuard guard(connection_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: ResetConnection() Failed to acquire lock\n");
    return;
  }
  // Ignores the late close of a handler that is no longer the active one, which would otherwise
  // tear down its successor.
  if (active_ != h) return;
  active_ = nullptr;
  connected_ = false;
  {
    // Closes the log and forgets its limits, so the next server starts from nothing. The log lock
    // is released again before ChangeAll runs the components' callbacks.
    std::lock_guard<std::mutex> log_guard(log_lock_);
    local_log_.reset();
    local_log_path_.clear();
    local_log_max_size_ = 0;
    local_log_max_num_ = 0;
  }
  // SetLoggingFile may have switched to the server after a failed open; the configured choice
  // applies again from here.
  log_on_client_side_ = config_.log_on_client_side;
  ChangeAll(false);
}

int QeltLogClient::InputCallback(CKwoConnectionHandler *, char *frame, uint32_t length,
                                 void *ctx) {
  auto *self = static_cast<QeltLogClient *>(ctx);
  // The text ends at its NUL, and at most at the end of the frame.
  std::string text(frame + 4, strnlen(frame + 4, length - 4));
  // The frame is this callback's to free; from here on the copy is used.
  free(frame);
  self->ProcessReceivedMsg(text.c_str());
  return 0;
}

void QeltLogClient::CloseCallback(CKwoConnectionHandler *h, void *ctx) {
  static_cast<QeltLogClient *>(ctx)->ResetConnection(h);
}

int QeltLogClient::OpenCallback(CKwoConnectionHandler *h, void *ctx) {
  return static_cast<QeltLogClient *>(ctx)->AcceptConnection(h);
}

// ---- Incoming messages ----

void QeltLogClient::ProcessReceivedMsg(const char *text) {
  uint32_t type = MSG_NOT_PARSED;
  MsgFields msg{};
  int rc = parser_.ParseMsg(text, &type, &msg,
                            report_ ? &QeltLogClient::QeltXmlParserReport : nullptr, this);
  if (rc != 0) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: ParseMsg() with \n%s\nreturned error code %d\n", text, rc);
    if (rc != kMsgErrNoText) ReturnMsg(&msg);
    return;
  }
  switch (type) {
    case MSG_FILTERREQUEST: {
      RecursiveGuard guard(filters_lock_);
      if (!guard.locked()) {
        Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
               "Error: ProcessFilterRequestMsg() Failed to acquire lock\n");
        break;
      }
      SetSettingValue(msg.filter_id, static_cast<QeltSettingKey>(msg.setting_id),
                      static_cast<int32_t>(msg.value), true);
      break;
    }
    case MSG_DISABLEALL:
      ChangeAll(false);
      break;
    case MSG_ENABLEALL:
      ChangeAll(true);
      break;
    case MSG_LOGFILEINFO:
      ProcessInitLogFile(msg);
      break;
    default:
      Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
             "Error: ParseMsg() with \n%s\nunknown message type %d\n", text,
             static_cast<int>(type));
      break;
  }
  // The fields are handed back here, so whatever is needed longer must be copied first, as
  // SetLoggingFile does with the file name.
  ReturnMsg(&msg);
}

// ---- Local log ----

void QeltLogClient::ProcessInitLogFile(const MsgFields &msg) {
  RecursiveGuard guard(filters_lock_);
  if (!guard.locked()) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: ProcessInitLogFile() Failed to acquire lock\n");
    return;
  }
  // Also ignores requests after a failed open has turned local logging off; this lasts until the
  // connection is reset.
  if (!log_on_client_side_) return;
  // A size or number that does not fit is refused and the one kept so far
  // stays: a wrapped number would make the server's request mean another.
  uint64_t max_size = msg.max_size;
  uint64_t max_num = msg.max_num;
  {
    // Released before SetLoggingFile, which takes this lock itself; it is not recursive.
    std::lock_guard<std::mutex> log_guard(log_lock_);
    if (msg.max_size_unfit) max_size = local_log_max_size_;
    if (msg.max_num_unfit) max_num = local_log_max_num_;
  }
  if (msg.max_size_unfit)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: logfileinfo maxsize does not fit in 64 bits; keeping %" PRIu64 "\n", max_size);
  if (msg.max_num_unfit)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: logfileinfo maxnum does not fit in 32 bits; keeping %" PRIu64 "\n", max_num);
  SetLoggingFile(msg.file_name, max_size, max_num);
}

void QeltLogClient::SetLoggingFile(const char *name, uint64_t max_size, uint64_t max_num) {
  // The server names a file, never a place: only a plain name is taken, and
  // it is created in the configured log folder.
  if (!IsBareLogFileName(name)) {
    Report(QELT_REPORT_FATAL, __FILE__, __LINE__,
           "Error: Failed to open %s: not a plain file name\n", name ? name : "(null)");
    std::lock_guard<std::mutex> log_guard(log_lock_);
    // An open log stays in use; without one the lines go to the server.
    if (!local_log_) log_on_client_side_ = false;
    return;
  }
  std::string path = BuildLocalLogPath(name, listener_port_);
  if (!config_.log_dir.empty()) {
    std::string dir = config_.log_dir;
    // A folder given as "logs" or "logs/" leads to the same path. The joined path is cut at
    // kQeltLogPathMax.
    if (dir.back() != '/') dir += '/';
    path = (dir + path).substr(0, kQeltLogPathMax);
  }
  std::lock_guard<std::mutex> log_guard(log_lock_);
  // Remembered even if an open log stays in use, because ProcessInitLogFile falls back on these
  // limits when a later request has an unfit number.
  local_log_path_ = path;
  local_log_max_size_ = max_size;
  local_log_max_num_ = max_num;
  if (local_log_) return;  // an open log stays as it is
  std::string error;
  local_log_ = CMsgLogger::Create(path.c_str(), max_size, max_num, &error);
  if (!local_log_) {
    Report(QELT_REPORT_FATAL, __FILE__, __LINE__, "Error: %s\n", error.c_str());
    // From now on the worker sends its records to the server instead.
    log_on_client_side_ = false;
  }
}

std::string QeltLogClient::LocalLogPath() {
  std::lock_guard<std::mutex> log_guard(log_lock_);
  // Asks the open log and not local_log_path_, which may hold the path of a later request that was
  // not opened.
  return local_log_ ? local_log_->Path() : std::string();
}

int QeltLogClient::ProcessLogMsg(const QeltLogRecord *rec) {
  if (!rec) {
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: ProcessLogMsg() received a NULL pointer\n");
    return QELTLOG_E_NULL;
  }
  char app[kQeltNameSize];
  FilterEntry filter;
  SettingEntry setting;
  {
    // Names are looked up when the line is written, not when it was queued, so a line whose filter
    // was removed meanwhile is dropped. The lock ends before the file is written, so a slow disk
    // does not hold up tracing threads.
    RecursiveGuard guard(filters_lock_);
    if (!guard.locked()) return QELTLOG_E_LOCK;
    if (GetAppName(sizeof app, app) != 0) return -1;
    if (GetFilter(rec->filter_id, &filter) != 0) return -1;
    // Key 0 is not looked up and appears in the log as UNKNOWN.
    if (rec->key == 0)
      snprintf(setting.name, sizeof setting.name, "UNKNOWN");
    else if (GetSetting(rec->filter_id, rec->key, &setting) != 0)
      return -1;
  }
  std::lock_guard<std::mutex> log_guard(log_lock_);
  // Until the server has named a file there is no log; the line is dropped and this counts as
  // success.
  if (!local_log_) return 0;
  char head[kLogLineBudget];
  int n = snprintf(head, sizeof head, "%s\t%s\t%s\t%s\t%s Line %d\t", rec->timestamp, app,
                   filter.name, setting.name, rec->file ? rec->file : " ",
                   static_cast<int>(rec->line));
  int rc = 0;
  // A head that fills the budget alone means nothing is written. If just the text is too long, the
  // line is written shortened below, still ending in a newline, and both cases answer -2.
  if (n <= 0 || static_cast<size_t>(n) >= kLogLineBudget) {
    rc = QELTLOG_E_TRUNCATED;
  } else {
    std::string line(head, static_cast<size_t>(n));
    if (!QeltLogLineText(rec->text, &line, kLogLineBudget)) rc = QELTLOG_E_TRUNCATED;
    line += '\n';
    local_log_->PrintMsg(line.c_str());
  }
  if (rc != 0)
    Report(QELT_REPORT_ERROR, __FILE__, __LINE__,
           "Error: ProcessLogMsg() received message is longer than %d\n",
           static_cast<int>(kLogLineBudget));
  return rc;
}
