// Call-control trace: filters, levels, outputs and the trace file.
//
// The decision whether a line is produced is made on the trace client's
// interest and on the local filter table (trace_map), so that a quiet
// process formats nothing. The trace file and its naming state are
// process-wide, as the file itself is shared: one state record, guarded by
// the machine-wide trace-file mutex while a line is written or the file is
// switched, and by a process-local lock against the opening and closing
// done by the set-up.
#include "ecc_trace.h"

#include <ace/Process_Mutex.h>
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ccc_handle.h"
#include "qeltlog.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"

#ifndef PYRN_VERSION_TEXT
#define PYRN_VERSION_TEXT "0"
#endif

namespace {

constexpr int kFilterCount = 6;
constexpr int kMapSize = 7;

const char *const kFilterNames[kFilterCount] = {
    "ECC API",          // 0 API
    "ECC L3L4",         // 1 layer 3 to layer 4 (board and stacks to call control)
    "ECC L4L3",         // 2 layer 4 to layer 3
    "ECC Internal",     // 3 internal
    "ECC Host Module",  // 4 host modules
    "ECC IP Stack",     // 5 the SIP stack
};

// The order in which the filters are registered with the trace client.
constexpr int kRegisterOrder[kFilterCount] = {ECC_TRACE_L3L4, ECC_TRACE_INTERNAL, ECC_TRACE_L4L3,
                                              ECC_TRACE_API, ECC_TRACE_HOST_MODULE, ECC_TRACE_IP_STACK};

struct LevelName {
    int key;
    const char *name;
    int initial;
};
// Exclusive levels; only "Verbose" starts enabled.
constexpr LevelName kLevels[] = {
    {ECC_TRACE_NONE, "None", 0},       {ECC_TRACE_ERROR, "Error", 0}, {ECC_TRACE_WARNING, "Warning", 0},
    {ECC_TRACE_BASIC, "Basic", 0},     {ECC_TRACE_VERBOSE, "Verbose", 1},
};

struct MapEntry {
    std::atomic<int> level{0};
    std::atomic<uint64_t> outputs{0};
};

struct TraceFileState {
    FILE *log_fh = nullptr;
    int64_t max_size = 10 * ECC_TRACE_SIZE_UNIT;
    int64_t max_files = 1;
    std::string path;       // directory of numbered files; empty: the current one
    bool have_path = false;
    std::string base;       // base name; empty: no numbered files
    std::string extension;  // empty: none
    int file_num = 0;
    bool using_mult = false;
    bool reopen_error = false;
    std::string dbg_name;   // name last set through the debug options
    bool dbg_name_set = false;
};

struct EccTraceState {
    MapEntry map[kMapSize];
    std::atomic<bool> initialised{false};
    std::recursive_mutex init_mutex;   // "Qelt_ECC_Trace_Init_Mutex"
    std::recursive_mutex file_lock;    // the file state within the process
    std::atomic<ACE_Process_Mutex *> file_mutex{nullptr};
    TraceFileState file;
};

EccTraceState &st()
{
    static EccTraceState s;
    return s;
}

// Holds the machine-wide trace-file mutex (when it exists) and the
// process-local lock of the file state.
class FileGuard {
public:
    explicit FileGuard(bool machine_wide)
    {
        st().file_lock.lock();
        if (machine_wide) {
            m_ = st().file_mutex.load();
            if (m_ != nullptr && m_->acquire() != 0)
                m_ = nullptr;
        }
    }
    ~FileGuard()
    {
        if (m_ != nullptr)
            m_->release();
        st().file_lock.unlock();
    }
    FileGuard(const FileGuard &) = delete;
    FileGuard &operator=(const FileGuard &) = delete;

private:
    ACE_Process_Mutex *m_ = nullptr;
};

void add_filter(int filter)
{
    CFilter *f = QeltLogFilterNew(kFilterNames[filter], "ECC", QELT_SETTING_EXCLUSIVE, 0, nullptr, nullptr);
    if (f == nullptr)
        return;
    for (const LevelName &l : kLevels)
        (void)QeltLogFilterAddSetting(f, static_cast<QeltSettingKey>(l.key), l.name, l.initial);
    (void)QeltLogAddFilter(static_cast<uint32_t>(filter + 1), f);
    QeltLogFilterDelete(f);
}

void init_client_tracer()
{
    if (!QeltLogInitialized())
        (void)QeltLogInit("Varnel", nullptr, nullptr, 0);
    for (int f : kRegisterOrder)
        add_filter(f);
}

std::string numbered_name(const TraceFileState &f, int number)
{
    std::string n;
    if (f.have_path)
        n = f.path + "/";
    n += f.base + "_" + std::to_string(number);
    if (!f.extension.empty())
        n += "." + f.extension;
    return n;
}

void write_banner(FILE *fh)
{
    std::fprintf(fh, "\n**************************\nECC Trace --- %s %s %s\n\n", PYRN_VERSION_TEXT, __DATE__,
                 __TIME__);
    std::fflush(fh);
}

// Opens a trace file with the state lock held; the caller holds the
// machine-wide mutex as it needs. The open file is closed first.
void open_log_locked(const char *path)
{
    TraceFileState &f = st().file;
    if (f.log_fh != nullptr) {
        std::fclose(f.log_fh);
        f.log_fh = nullptr;
    }
    if (path == nullptr) {
        f.path.clear();
        f.have_path = false;
        f.base.clear();
        f.extension.clear();
        f.using_mult = false;
        return;
    }
    FILE *fh = std::fopen(path, "r+");
    if (fh != nullptr) {
        std::fseek(fh, 0, SEEK_END);
        if (std::ftell(fh) >= f.max_size)
            std::fseek(fh, 0, SEEK_SET);
    } else {
        fh = std::fopen(path, "w+");
    }
    f.log_fh = fh;
    if (fh != nullptr)
        write_banner(fh);
}

void update_mult_mode()
{
    TraceFileState &f = st().file;
    f.using_mult = !f.base.empty() && f.max_files > 1;
}

// Step 6 of a trace line: the file part, under the machine-wide mutex.
void write_file_line(const char *stamp, const char *text)
{
    FileGuard g(true);
    TraceFileState &f = st().file;
    if (f.log_fh == nullptr && !f.reopen_error)
        return;
    const bool full = f.log_fh != nullptr && std::ftell(f.log_fh) >= f.max_size;
    if (f.reopen_error || full) {
        if (f.using_mult) {
            if (!f.reopen_error) {
                if (f.log_fh != nullptr)
                    std::fprintf(f.log_fh, "%s maximum trace file size reached, continuing trace to next file.\n",
                                 stamp);
                // The names' numbers end at the largest int: the next
                // file starts them again at 0.
                f.file_num = f.file_num < INT_MAX ? f.file_num + 1 : 0;
                if (f.file_num >= f.max_files)
                    EccDeleteTraceFile(static_cast<int>(f.file_num - f.max_files));
            }
            const std::string name = numbered_name(f, f.file_num);
            open_log_locked(name.c_str());
            if (f.log_fh != nullptr) {
                f.reopen_error = false;
                std::fprintf(f.log_fh, "%s trace continued from previous file.\n", stamp);
            } else {
                f.reopen_error = true;
            }
        } else if (f.log_fh != nullptr) {
            // One file: old lines are overwritten from the start.
            std::fseek(f.log_fh, 0, SEEK_SET);
            std::fprintf(f.log_fh, "%s trace continuing from end of file.\n", stamp);
        }
    }
    if (f.log_fh != nullptr) {
        if (f.using_mult)
            std::fseek(f.log_fh, 0, SEEK_END);
        std::fprintf(f.log_fh, "%s %s\n", stamp, text);
        std::fflush(f.log_fh);
    }
}

// Host API debug-trace mask of a filter; 0: the filter does not go there.
int host_debug_mask(int filter, int level)
{
    if (level == ECC_TRACE_ERROR)
        return DEBUG_ERR;
    switch (filter) {
    case ECC_TRACE_API: return 1;
    case ECC_TRACE_L3L4:
    case ECC_TRACE_L4L3: return 2;
    case ECC_TRACE_INTERNAL: return 4;
    default: return 0;
    }
}

}  // namespace

// ---- Filters and lines -----------------------------------------------------

void EccInitTrace()
{
    EccTraceState &s = st();
    if (s.initialised.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> lk(s.init_mutex);
    if (s.initialised.load())
        return;
    for (MapEntry &e : s.map) {
        e.level = 0;
        e.outputs = 0;
    }
    {
        std::lock_guard<std::recursive_mutex> fl(s.file_lock);
        s.file.log_fh = nullptr;
    }
    s.initialised.store(true, std::memory_order_release);
    init_client_tracer();
}

bool EccIsTracing(int filter, int level)
{
    if (filter >= 0 && QeltLogIsInterested(static_cast<uint32_t>(filter + 1), static_cast<QeltSettingKey>(level)) > 0)
        return true;
    if (filter < 0 || filter >= kMapSize)
        return false;
    const MapEntry &e = st().map[filter];
    return e.level.load() >= level && e.outputs.load() != 0;
}

void EccSetTraceLevel(int filter, int level, uint64_t outputs)
{
    EccInitTrace();
    if (filter < 0 || filter >= kMapSize)
        return;
    st().map[filter].level = level;
    st().map[filter].outputs = outputs;
}

void EccTrace(LINE_STRUCT *line, int filter, int level, const char *format, va_list args)
{
    EccInitTrace();
    if (format == nullptr || !EccIsTracing(filter, level))
        return;
    char text[ECC_TRACE_TEXT_MAX + 1];
    int n = 0;
    if (line != nullptr) {
        const uint32_t a = TovkLineDestAddrGet(line);
        n = std::snprintf(text, sizeof(text), "[%X,%X] ECC ", (a >> 16) & 0xFF, (a >> 8) & 0xFF);
    } else {
        n = std::snprintf(text, sizeof(text), "ECC ");
    }
    if (n < 0)
        n = 0;
    if (static_cast<size_t>(n) < sizeof(text))
        std::vsnprintf(text + n, sizeof(text) - static_cast<size_t>(n), format, args);
    (void)QeltLogLogMsg(static_cast<uint32_t>(filter + 1), static_cast<QeltSettingKey>(level), text, " ", 0);
    const uint64_t out = (filter >= 0 && filter < kMapSize) ? st().map[filter].outputs.load() : 0;
    if (out & ECC_OUT_HOST_DEBUG) {
        const int mask = host_debug_mask(filter, level);
        if (mask != 0)
            _tovk_debug(line, mask, "%s", text);
    }
    char stamp[40];
    if ((out & (ECC_OUT_STDOUT | ECC_OUT_FILE)) != 0)
        _tovk_lbolt_time(nullptr, stamp);
    if (out & ECC_OUT_STDOUT)
        std::printf("%s %s\n", stamp, text);
    if (out & ECC_OUT_FILE)
        write_file_line(stamp, text);
}

void EccTrace(int filter, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    EccTrace(nullptr, filter, level, format, ap);
    va_end(ap);
}

void EccTraceLP(LINE_STRUCT *line, int filter, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    EccTrace(line, filter, level, format, ap);
    va_end(ap);
}

extern "C" void EccTraceC(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    EccTrace(nullptr, ECC_TRACE_INTERNAL, level, format, ap);
    va_end(ap);
}

// ---- The trace file ----------------------------------------------------------

FILE *EccGetLogHandle()
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    return st().file.log_fh;
}

// A line holds the process-local lock for as long as it holds the
// machine-wide mutex: taking that lock here waits for a line in progress,
// so that the caller may delete the old mutex once this has returned.
void EccSetTraceFileMutex(ACE_Process_Mutex *mutex)
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    st().file_mutex.store(mutex);
}
ACE_Process_Mutex *EccTraceFileMutex() { return st().file_mutex.load(); }

void EccSetLogFile(const char *path, bool no_lock)
{
    EccInitTrace();  // before the file locks: it takes them itself
    FileGuard g(!no_lock);
    open_log_locked(path);
}

void EccSetMaxLogFileSize(int64_t size)
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    st().file.max_size = size * ECC_TRACE_SIZE_UNIT;
}

void EccSetMaxTraceFiles(int64_t count)
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    st().file.max_files = count;
    update_mult_mode();
}

void EccCreateTraceFileName(char *out, int number, size_t *size)
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    const TraceFileState &f = st().file;
    const std::string num = std::to_string(number);
    const size_t need = f.path.size() + f.base.size() + num.size() + f.extension.size() + 5;
    const std::string name = numbered_name(f, number);
    const size_t given = *size;
    *size = need;
    if (out != nullptr && given > name.size())
        std::memcpy(out, name.c_str(), name.size() + 1);
}

void EccDeleteTraceFile(int number)
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    if (number < 0)
        return;
    const std::string name = numbered_name(st().file, number);
    (void)std::remove(name.c_str());
}

void GetBaseFileName(char *out, const char *name, size_t *size)
{
    const char *dot = std::strrchr(name, '.');
    const size_t len = dot != nullptr ? static_cast<size_t>(dot - name) : std::strlen(name);
    const size_t given = *size;
    *size = len + 1;
    if (out != nullptr && given > len) {
        std::memcpy(out, name, len);
        out[len] = '\0';
    }
}

void GetExtension(char *out, const char *name, size_t *size)
{
    const char *dot = std::strrchr(name, '.');
    const char *ext = dot != nullptr ? dot + 1 : "";
    const size_t len = std::strlen(ext);
    const size_t given = *size;
    *size = len + 1;
    if (out != nullptr && given > len)
        std::memcpy(out, ext, len + 1);
}

int GetFileNum(const char *entry)
{
    const char *us = std::strrchr(entry, '_');
    if (us == nullptr || us[1] == '\0')
        return -1;
    std::string digits(us + 1);
    const size_t dot = digits.rfind('.');
    if (dot != std::string::npos)
        digits.resize(dot);
    if (digits.empty() || digits[0] < '0' || digits[0] > '9')
        return 0;
    errno = 0;
    const long v = std::strtol(digits.c_str(), nullptr, 10);
    if (errno != 0 || v > 0x7FFFFFFF)
        return 0;
    return static_cast<int>(v);
}

bool IsMatchingFile(const char *entry, const char *name)
{
    const char *ndot = std::strrchr(name, '.');
    const size_t blen = ndot != nullptr ? static_cast<size_t>(ndot - name) : std::strlen(name);
    const size_t elen = std::strlen(entry);
    if (elen < blen || std::strncmp(entry, name, blen) != 0)
        return false;
    if (elen >= blen + 2 && entry[blen] != '_')
        return false;
    const char *edot = std::strrchr(entry, '.');
    if ((edot == nullptr) != (ndot == nullptr))
        return false;
    return edot == nullptr || std::strcmp(edot + 1, ndot + 1) == 0;
}

int SetTraceFileName(const char *name)
{
    if (name == nullptr) {
        EccSetLogFile(nullptr, false);
        return 0;
    }
    if (name[0] == '\0')
        return 0;
    EccInitTrace();  // before the file locks: it takes them itself
    FileGuard g(true);
    TraceFileState &f = st().file;
    if (f.max_files < 2) {
        // One file that wraps; numbered mode ends with it.
        open_log_locked(nullptr);
        open_log_locked(name);
        return 1;
    }
    const char *slash = std::strrchr(name, '/');
    const std::string dir = slash != nullptr ? std::string(name, static_cast<size_t>(slash - name)) : std::string();
    const char *file = slash != nullptr ? slash + 1 : name;
    DIR *d = opendir(slash != nullptr ? (dir.empty() ? "/" : dir.c_str()) : "./");
    if (d == nullptr)
        return 1;
    int highest = 0;
    while (struct dirent *e = readdir(d)) {
        if (IsMatchingFile(e->d_name, file)) {
            const int n = GetFileNum(e->d_name);
            if (n > highest)
                highest = n;
        }
    }
    closedir(d);
    open_log_locked(nullptr);
    size_t bs = 0, es = 0;
    GetBaseFileName(nullptr, file, &bs);
    GetExtension(nullptr, file, &es);
    std::string base(bs, '\0'), ext(es, '\0');
    GetBaseFileName(base.data(), file, &bs);
    GetExtension(ext.data(), file, &es);
    base.resize(bs - 1);
    ext.resize(es - 1);
    f.have_path = slash != nullptr;
    f.path = dir;
    f.base = base;
    f.extension = ext;
    f.file_num = highest;
    f.reopen_error = false;
    update_mult_mode();
    // Opening by a path keeps the naming state; only closing forgets it.
    const std::string numbered = numbered_name(f, highest);
    open_log_locked(numbered.c_str());
    return 1;
}

int EccTraceFileNumber()
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    return st().file.file_num;
}

bool EccUsingNumberedFiles()
{
    std::lock_guard<std::recursive_mutex> lk(st().file_lock);
    return st().file.using_mult;
}

// ---- Set-up from the configuration --------------------------------------------

int mytrace(cfg_callback_reason reason, cfg_context *context)
{
    int level;
    switch (reason) {
    case cfg_reason_error: level = ECC_TRACE_ERROR; break;
    case cfg_reason_info: level = ECC_TRACE_BASIC; break;
    case cfg_reason_trace: return 0;
    default: level = ECC_TRACE_VERBOSE; break;
    }
    const char *text = context != nullptr && context->report_text != nullptr ? context->report_text : "";
    if (context != nullptr && context->report_line >= 0)
        EccTrace(ECC_TRACE_API, level, "LINE %d : %s", static_cast<int>(context->report_line), text);
    else
        EccTrace(ECC_TRACE_API, level, "%s", text);
    return 0;
}

int mytrace1(cfg_callback_reason, cfg_context *) { return 0; }

namespace {
std::atomic<void (*)()> g_config_dump_hook{nullptr};
}

void EccSetConfigDumpHookForTest(void (*hook)()) { g_config_dump_hook.store(hook); }

void ConfigTracing(ccc_handle **config, uint32_t set_log_file, const char *log_file, const char *path)
{
    EccInitTrace();
    ccc_handle *h = *config;
    uint64_t outputs = 0;
    int64_t files = 1;
    if (set_log_file != 0) {
        if (log_file != nullptr && log_file[0] != '\0')
            outputs = ECC_OUT_FILE;
    } else {
        if (ccc_get_max_trace_files(h, &files) != 0)
            files = 1;
        EccSetMaxTraceFiles(files);
        const char *name = nullptr;
        if (ccc_get_trace_file(h, &name) == 0 && SetTraceFileName(name) == 1)
            outputs = ECC_OUT_FILE;
    }
    using Getter = int (*)(ccc_handle *, int64_t *);
    struct Row {
        int filter;
        Getter get;
        int64_t fallback;
    };
    static const Row rows[] = {
        {ECC_TRACE_API, ccc_get_api_trace_level, ECC_TRACE_ERROR},
        {ECC_TRACE_INTERNAL, ccc_get_internal_trace_level, ECC_TRACE_NONE},
        {ECC_TRACE_L3L4, ccc_get_l3l4_trace_level, ECC_TRACE_NONE},
        {ECC_TRACE_L4L3, ccc_get_l4l3_trace_level, ECC_TRACE_ERROR},
        {ECC_TRACE_HOST_MODULE, ccc_get_host_module_trace_level, ECC_TRACE_NONE},
        {ECC_TRACE_IP_STACK, ccc_get_ip_stack_trace_level, ECC_TRACE_NONE},
    };
    int64_t api_level = ECC_TRACE_ERROR;
    for (const Row &r : rows) {
        int64_t level = r.fallback;
        if (r.get(h, &level) != 0)
            level = r.fallback;
        if (r.filter == ECC_TRACE_API)
            api_level = level;
        EccSetTraceLevel(r.filter, static_cast<int>(level), outputs);
    }
    int64_t size = 10;
    if (ccc_get_max_trace_file_size(h, &size) != 0)
        size = 10;
    EccSetMaxLogFileSize(size);
    if (ccc_get_max_trace_files(h, &files) != 0)
        files = 1;
    EccSetMaxTraceFiles(files);
    if (api_level != ECC_TRACE_NONE && path != nullptr) {
        // Opened again with the tracing callback, so that its warnings are
        // now traced.
        (void)ccc_close(h, 0, 0);
        *config = ccc_open(path, 0, mytrace, 0);
        h = *config;
    }
    // Passwords never reach the trace file. The handle is read under the
    // file locks: a line on another thread may switch to the next numbered
    // file (closing this one) or the set-up may close it at any moment
    // before they are held.
    if (h == nullptr || !EccIsTracing(ECC_TRACE_API, ECC_TRACE_BASIC))
        return;
    if (void (*hook)() = g_config_dump_hook.load())
        hook();
    FileGuard g(true);
    FILE *fh = st().file.log_fh;
    if (fh == nullptr)
        return;
    (void)ccc_dump_nopw(h, fh);
    std::fflush(fh);
}

void EccDumpToTraceFile(int (*dump)(void *what, FILE *out), void *what)
{
    EccInitTrace();  // before the file locks: it takes them itself
    if (dump == nullptr || !EccIsTracing(ECC_TRACE_API, ECC_TRACE_BASIC))
        return;
    FileGuard g(true);
    FILE *fh = EccGetLogHandle();
    if (fh == nullptr)
        return;
    (void)dump(what, fh);
    std::fflush(fh);
}

// ---- Debug options of the host API core ----------------------------------------

extern "C" void _tovk_handle_ecc_dbg_options(struct args_debug_mode *record)
{
    if (record == nullptr)
        return;
    struct Bit {
        uint32_t bit;
        int filter;
    };
    static const Bit bits[] = {
        {0x10, ECC_TRACE_API},         {0x20, ECC_TRACE_L3L4},   {0x40, ECC_TRACE_L4L3},
        {0x80, ECC_TRACE_INTERNAL},    {0x100, ECC_TRACE_HOST_MODULE}, {0x200, ECC_TRACE_IP_STACK},
    };
    for (const Bit &b : bits)
        if (record->debug_options & b.bit)
            EccSetTraceLevel(b.filter, static_cast<int>(record->cc_trace_level), ECC_OUT_FILE);
    if ((record->debug_options & 0x400) == 0)
        return;
    const char *name = record->cc_trace_file;
    bool same;
    {
        std::lock_guard<std::recursive_mutex> lk(st().file_lock);
        TraceFileState &f = st().file;
        same = name != nullptr ? (f.dbg_name_set && f.dbg_name == name) : !f.dbg_name_set;
        if (!same) {
            f.dbg_name_set = name != nullptr;
            f.dbg_name = name != nullptr ? std::string(name).substr(0, TOVK_DEBUG_FNAME_MAX - 1) : std::string();
        }
    }
    if (!same)
        (void)SetTraceFileName(name);
}

extern "C" void TovkEnableExceptionLogging(const char *) {}
extern "C" void TovkDisableExceptionLogging(void) {}

// The address helpers of the configuration library (adapter look-ups of the
// reader, the host modules and the IP ports) trace under Internal.
namespace {
void sysdep_trace(int level, const char *format, va_list args)
{
    EccTrace(nullptr, ECC_TRACE_INTERNAL, level, format, args);
}
const bool kSysdepTraceSet = (ccc_sysdep_set_trace(sysdep_trace), true);
}  // namespace
