// The trace logger and its configuration file.
//
//   # comment
//   DEBUG "name.log" [max size [file count [time stamps]]]
//   DEBUG_OPTIONS <hex module mask> <level> ALL|CHANNEL [channel | first:last ...]
//   MODULE.<hex module>      starts that board module's own section
//
// Lines before any section apply to every module; this board reads those
// and its own section and skips the others.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "fwutil.h"
#include "qzxlog.h"
#include "vb_start.h"

extern "C" void ADM_SendDiagnostic(const char *text);

uint32_t IP_DebugLevel = 0;

namespace {

const char *const kModuleNames[QZX_MODULES] = {"UDPTL_RX ", "UDPTL_TX ", "UDPTL_CFG", "T38D_RX  ",
                                               "T38D_TX  ", "T38R     ", "RTPD_RX  ", "RTPD_TX  ",
                                               "RTPD_CFG ", "RTPR     ", "JBD      ", "IPUTIL   "};
const char *const kLevels[7] = {"OFF", "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

struct Logger {
    QzxModuleSettings mod = {};
    QzxChannelSettings wide = {};
    QzxChannelSettings **pointers = nullptr; // channel c at c - 2
    QzxChannelSettings *chain = nullptr;
    // Set once the file was read and its log files opened (release): a
    // media task that sees it (acquire) sees the records and files whole.
    std::atomic<int> initialized{0};
    uint32_t target = 0;
};
Logger g;

void defaults()
{
    memset(&g.mod, 0, sizeof g.mod);
    g.mod.maxSize = 10240000;
    g.mod.fileCount = 1;
    g.mod.timestamps = 1;
    memset(&g.wide, 0, sizeof g.wide);
    g.wide.channel = -1;
}

const char *module_name(uint32_t bit)
{
    for (int i = 0; i < QZX_MODULES; i++)
        if (bit == (1u << i))
            return kModuleNames[i];
    return "---------";
}

int bit_index(uint32_t bit)
{
    for (int i = 0; i < QZX_MODULES; i++)
        if (bit == (1u << i))
            return i;
    return -1;
}

bool verbose() { return IsVerboseOpt() != 0; }

void time_text(char *buf, size_t size)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t t = tv.tv_sec;
    localtime_r(&t, &tm);
    snprintf(buf, size, "%02d/%02d/%d %02d:%02d:%02d.%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
             tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 10000));
}

// The file name of a record and index: stem, module, channel, index, extension.
void file_name(const QzxChannelSettings *r, uint32_t index, char *out, size_t size)
{
    const char *name = g.mod.fileName;
    const char *dot = strrchr(name, '.');
    const char *slash = strrchr(name, '/');
    if (dot && slash && dot < slash)
        dot = nullptr;
    char stem[QZX_NAME_SIZE];
    size_t n = dot ? size_t(dot - name) : strlen(name);
    memcpy(stem, name, n);
    stem[n] = '\0';
    const char *ext = dot ? dot : ".log";
    bool several = g.mod.fileCount > 1;
    if (r->channel < 0) {
        if (several)
            snprintf(out, size, "%.900s_m%02x_%u%.60s", stem, g.mod.module, index, ext);
        else
            snprintf(out, size, "%.900s_m%02x%.60s", stem, g.mod.module, ext);
    } else if (several) {
        snprintf(out, size, "%.900s_m%02xc%03d_%u%.60s", stem, g.mod.module, r->channel, index, ext);
    } else {
        snprintf(out, size, "%.900s_m%02xc%03d%.60s", stem, g.mod.module, r->channel, ext);
    }
}

bool g_noFiles = false;

// A log file: created 0640 if new. An existing one is emptied only when it
// is the board's: a name in the board's own log folder (the firmware folder
// of a DEBUG name without a directory), or a file the board created in this
// run (a rotation coming round again). Any other existing file is written
// after its contents, never emptied. A symbolic link, a device, a FIFO
// (opened without waiting for a reader) or someone else's file is refused.
FILE *open_log(QzxChannelSettings *r, const char *name)
{
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    const uint32_t index = r->fileIndex;
    const bool indexed = index < QZX_MAX_FILES;
    bool made = false, ours = true;
    int fd = open(name, flags | O_CREAT | O_EXCL, 0640);
    if (fd >= 0) {
        made = true;
    } else {
        if (errno != EEXIST)
            return nullptr;
        ours = g.mod.ownFolder || (indexed && (r->made[index / 64] >> (index % 64) & 1));
        fd = open(name, flags | (ours ? 0 : O_APPEND));
        if (fd < 0)
            return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (ours && !made && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    if (made && indexed)
        r->made[index / 64] |= uint64_t(1) << (index % 64);
    r->appending = ours ? 0 : 1;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *f = fdopen(fd, ours ? "w" : "a");
    if (!f) {
        close(fd);
        return nullptr;
    }
    // An appended stream reports its position from where it opened, not
    // from the end its lines go to: measured from the end, the file's old
    // contents count against its limit.
    if (!ours && fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// The trace configuration file that call control names: a regular file of
// the board's user or of root that only its owner may write. It is opened
// without waiting (a FIFO gives no reader's hang) and checked before a
// byte is read.
constexpr long kConfigMaxBytes = 64 * 1024;
constexpr int kConfigMaxLines = 2000;

FILE *open_config(const char *path)
{
    if (!path)
        return nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    bool good = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) &&
                !(st.st_mode & (S_IWGRP | S_IWOTH)) && st.st_size <= kConfigMaxBytes;
    FILE *f = good ? fdopen(fd, "r") : nullptr;
    if (!f)
        close(fd);
    return f;
}

int open_file(QzxChannelSettings *r)
{
    if (!r->region)
        OSS_CreateCriticalRegion(&r->region);
    if (g_noFiles) {
        r->file = stdout;
        return 0;
    }
    if (!g.mod.fileName[0]) {
        r->file = stdout;
        r->fileName[0] = '\0';
        return 0;
    }
    file_name(r, r->fileIndex, r->fileName, sizeof r->fileName);
    r->file = open_log(r, r->fileName);
    if (!r->file) {
        fprintf(stderr, "ERROR: qzxlog_openLogfile failure opening logfile \"%s\"\n", r->fileName);
        return -1;
    }
    return 0;
}

// A notice about the file's end, written only where it still fits within
// the limit (a file the board did not make may be past it already).
void size_notice(QzxChannelSettings *r, long at, long limit, const char *text)
{
    char t[40] = "";
    if (g.mod.timestamps)
        time_text(t, sizeof t);
    char line[160];
    int n = snprintf(line, sizeof line, "%s%s%s\n", t, g.mod.timestamps ? " " : "", text);
    if (n > 0 && size_t(n) < sizeof line && at + n <= limit)
        fputs(line, r->file);
}

// Ends the trace into the record's file.
bool size_end(QzxChannelSettings *r, long at, long limit)
{
    size_notice(r, at, limit, "*** Maximum trace file size reached, trace ends ***");
    fclose(r->file);
    r->file = nullptr;
    return false;
}

// Room a line may take in a file: the limit less the room kept for the
// notice of the file's end.
long line_room()
{
    long limit = long(g.mod.maxSize);
    return limit < 200 ? limit : limit - 100;
}

// Before a line of `length` bytes: a file it would take past its limit
// starts over, or the next file opens. A file the board did not make (its
// old contents count) is never written over: when the line does not fit
// there, the trace ends.
bool size_check(QzxChannelSettings *r, long length)
{
    if (!r->file || r->file == stdout || g.mod.maxSize < 0)
        return r->file != nullptr;
    const long limit = long(g.mod.maxSize), room = line_room();
    long at = ftell(r->file);
    if (at >= 0 && at + length <= room)
        return true;
    if (at < 0)
        at = limit;
    if (g.mod.fileCount <= 1 && r->appending)
        return size_end(r, at, limit);
    if (g.mod.fileCount <= 1) {
        fseek(r->file, 0, SEEK_SET);
        size_notice(r, 0, limit, "*** Trace continuing from end of file ***");
        return true;
    }
    size_notice(r, at, limit, "*** Maximum trace file size reached, continuing trace to next file ***");
    fclose(r->file);
    r->file = nullptr;
    r->fileIndex = (r->fileIndex + 1) % g.mod.fileCount;
    if (open_file(r) != 0)
        return false;
    at = ftell(r->file);
    if (at >= 0 && at + length <= room)
        return true;
    return size_end(r, at < 0 ? limit : at, limit);
}

void write_line(QzxChannelSettings *r, int channel, uint32_t bit, uint32_t level, const char *fmt, va_list ap)
{
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n')
        text[n - 1] = '\0';
    char line[1200];
    char t[40] = "";
    if (g.mod.timestamps)
        time_text(t, sizeof t);
    int len = snprintf(line, sizeof line, "%s%s%s [%x,%d] %s: %s\n", t, g.mod.timestamps ? " " : "",
                       module_name(bit), g.mod.module, channel, kLevels[level], text);
    if (len < 0)
        return;
    // A line longer than a file holds is cut to fit one.
    long most = long(sizeof line) - 1;
    if (g.mod.maxSize >= 0 && line_room() < most)
        most = line_room();
    if (len > most) {
        len = int(most);
        line[len - 1] = '\n';
        line[len] = '\0';
    }
    OSS_EnterCriticalRegion(&r->region);
    if (size_check(r, len)) {
        fputs(line, r->file);
        fflush(r->file);
    }
    OSS_LeaveCriticalRegion(&r->region);
}

bool wanted(const QzxChannelSettings *r, uint32_t bit, uint32_t level, const char *fmt)
{
    if (bit > 4095 || level > 6 || !fmt || !g.initialized.load(std::memory_order_acquire) || !r || !r->file ||
        !(r->mask & bit))
        return false;
    int i = bit_index(bit);
    return i >= 0 && r->level[i] >= level;
}

// ---- the file's syntax ----------------------------------------------------

struct Tokens {
    char tok[16][256];
    int count;
};

void tokenize(const char *p, Tokens *t)
{
    t->count = 0;
    while (*p && t->count < 16) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        if (!*p || *p == '#')
            break;
        char *out = t->tok[t->count];
        size_t n = 0;
        if (*p == '"') {
            p++;
            while (*p && *p != '"') {
                if (n < 255)
                    out[n++] = *p;
                p++;
            }
            if (*p == '"')
                p++;
        } else {
            while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '#') {
                if (n < 255)
                    out[n++] = *p;
                p++;
            }
        }
        out[n] = '\0';
        t->count++;
    }
}

bool starts(const char *line, const char *kw) { return strncasecmp(line, kw, strlen(kw)) == 0; }

void ignored(const char *path, const char *line)
{
    fprintf(stderr, "         The following line will be ignored:\n");
    fprintf(stderr, ">>>>>    \"%s\"\n", line);
    (void)path;
}

int level_of(const char *s)
{
    for (int i = 0; i < 7; i++)
        if (strcasecmp(s, kLevels[i]) == 0)
            return i;
    return -1;
}

void debug_line(const Tokens &t, const char *firmwareDir)
{
    if (t.count < 1)
        return;
    g.mod.ownFolder = strchr(t.tok[0], '/') ? 0 : 1;
    if (!g.mod.ownFolder)
        snprintf(g.mod.fileName, sizeof g.mod.fileName, "%s", t.tok[0]);
    else
        snprintf(g.mod.fileName, sizeof g.mod.fileName, "%s%s", firmwareDir ? firmwareDir : "", t.tok[0]);
    if (t.count >= 2) {
        long size = strtol(t.tok[1], nullptr, 10);
        if (size < 0) {
            g.mod.maxSize = -1;
        } else if (size < 1024) {
            fprintf(stderr, "WARNING: Specified Maximum Logfile Size Too Small (%ld) - Setting to %d\n", size, 1024);
            g.mod.maxSize = 1024;
        } else {
            g.mod.maxSize = size;
        }
    }
    if (t.count >= 3) {
        long n = strtol(t.tok[2], nullptr, 10);
        if (n <= 0) {
            fprintf(stderr, "WARNING: Invalid Number of Logfiles Specified (%d) - Setting to 1\n", int(n));
            n = 1;
        }
        g.mod.fileCount = uint32_t(n > QZX_MAX_FILES ? QZX_MAX_FILES : n);
    }
    if (t.count >= 4)
        g.mod.timestamps = strtol(t.tok[3], nullptr, 10) != 0;
}

QzxChannelSettings *make_record(int channel, uint32_t mask, uint32_t level)
{
    QzxChannelSettings *r = static_cast<QzxChannelSettings *>(calloc(1, sizeof *r));
    if (!r)
        return nullptr;
    r->channel = channel;
    r->module = g.mod.module;
    qzxlog_SetChannelDebugOptions(r, mask, level);
    g.pointers[channel - 2] = r;
    QzxChannelSettings **tail = &g.chain;
    while (*tail)
        tail = &(*tail)->next;
    *tail = r;
    return r;
}

int channel_token(const char *tok, uint32_t mask, uint32_t level)
{
    int maxCh = int(g.mod.channels) + 1;
    char *end = nullptr;
    long a = strtol(tok, &end, 10);
    long b = a;
    bool range = end && *end == ':';
    if (range)
        b = strtol(end + 1, nullptr, 10);
    if (a < -100000 || a > 100000 || b < -100000 || b > 100000)
        return 0;
    // Channels that have records take the options; nothing is made then.
    bool applied = false;
    for (long c = a; c <= b; c++) {
        if (c >= 2 && c <= maxCh && g.pointers[c - 2]) {
            qzxlog_SetChannelDebugOptions(g.pointers[c - 2], mask, level);
            applied = true;
        }
    }
    if (applied)
        return 0;
    if (!range) {
        if (a < 2) {
            if (verbose())
                fprintf(stderr, "WARNING: Trace logging not enabled for channel %d: Min. channel enabled on module %x is %d\n",
                        int(a), g.mod.module, 2);
            return 0;
        }
        if (a > maxCh) {
            if (verbose())
                fprintf(stderr, "WARNING: Trace logging not enabled for channel %d: Max. channel enabled on module %x is %d\n",
                        int(a), g.mod.module, maxCh);
            return 0;
        }
        return make_record(int(a), mask, level) ? 0 : -1;
    }
    if (b < 2) {
        if (verbose())
            fprintf(stderr, "WARNING: Trace logging not enabled for channels %d-%d: Min. channel enabled on module %x is %d\n",
                    int(a), int(b), g.mod.module, 2);
        return 0;
    }
    if (a < 2) {
        if (verbose())
            fprintf(stderr, "WARNING: Trace logging not enabled for channels %d-%d: Min. channel enabled on module %x is %d\n",
                    int(a), 1, g.mod.module, 2);
        a = 2;
    }
    if (b > maxCh) {
        if (verbose())
            fprintf(stderr, "WARNING: Trace logging not enabled for channels %d-%d: Max. channel enabled on module %x is %d\n",
                    int(a > maxCh + 1 ? a : maxCh + 1), int(b), g.mod.module, maxCh);
        b = maxCh;
    }
    for (long c = a; c <= b; c++)
        if (!make_record(int(c), mask, level))
            return -1;
    return 0;
}

int options_line(const Tokens &t)
{
    if (t.count < 1) {
        fprintf(stderr, "ERROR: Invalid syntax for 'debug_options' keyword - missing <sw_modules>\n");
        return -1;
    }
    uint32_t mask = _atox(t.tok[0]);
    if (t.count < 2) {
        fprintf(stderr, "ERROR: Invalid syntax for 'debug_options' keyword - missing <debug_level>\n");
        return -1;
    }
    int level = level_of(t.tok[1]);
    if (level < 0) {
        fprintf(stderr, "ERROR: Invalid syntax for 'debug_options' keyword - Invalid <debug_level> setting: \"%s\"\n",
                t.tok[1]);
        return -1;
    }
    if (t.count < 3) {
        fprintf(stderr, "ERROR: Invalid syntax for 'debug_options' keyword - missing <file_mode>\n");
        return -1;
    }
    uint32_t mode;
    if (strcasecmp(t.tok[2], "ALL") == 0)
        mode = 2;
    else if (strcasecmp(t.tok[2], "CHANNEL") == 0)
        mode = 1;
    else {
        fprintf(stderr, "ERROR: Invalid setting for 'debug_options' keyword - missing <file_mode>\n");
        return -1;
    }
    qzxlog_SetChannelDebugOptions(&g.wide, mask, uint32_t(level));
    g.mod.fileMode = mode;
    if (mode != 1)
        return 0;
    for (int i = 3; i < t.count; i++) {
        if (channel_token(t.tok[i], mask, uint32_t(level)) != 0) {
            fprintf(stderr, "ERROR: Channel Structure Memory Allocation Failure\n");
            fprintf(stderr, "ERROR: Failure parsing channels for 'debug_options' keyword\n");
            return -1;
        }
    }
    return 0;
}

void free_records()
{
    for (QzxChannelSettings *r = g.chain; r;) {
        QzxChannelSettings *n = r->next;
        if (r->file && r->file != stdout)
            fclose(r->file);
        if (r->region)
            OSS_DeleteCriticalRegion(&r->region);
        free(r);
        r = n;
    }
    g.chain = nullptr;
    if (g.pointers)
        memset(g.pointers, 0, sizeof(*g.pointers) * (g.mod.channels + 1));
}

} // namespace

extern "C" {

void qzxlog_Reset(uint8_t module, uint32_t channels)
{
    qzxlog_closeLogfiles();
    free_records();
    free(g.pointers);
    g.pointers = nullptr;
    if (g.wide.region)
        OSS_DeleteCriticalRegion(&g.wide.region);
    defaults();
    g.initialized = 0;
    if (!module)
        GetVbModuleIdOpt(&module);
    g.mod.module = module;
    g.mod.channels = channels ? channels : uint32_t(VB_ActiveChannels());
}

const QzxModuleSettings *qzxlog_Module(void) { return &g.mod; }
void qzxlog_SetNoFiles(int on) { g_noFiles = on != 0; }
int qzxlog_Initialized(void) { return g.initialized.load(std::memory_order_acquire); }

QzxChannelSettings *qzxlog_ChannelRecord(int channel)
{
    if (channel < 0)
        return &g.wide;
    if (!g.pointers || channel < 2 || uint32_t(channel) > g.mod.channels + 1)
        return nullptr;
    return g.pointers[channel - 2];
}

int qzxlog_parseConfigFile(const char *path, const char *firmwareDir)
{
    if (g.initialized)
        return -1;
    if (!g.mod.module && !g.mod.channels)
        qzxlog_Reset(0, 0);
    FILE *f = open_config(path);
    if (!f) {
        if (verbose())
            fprintf(stderr, "Failure opening configuration file \"%s\" for module %x\n", path ? path : "", g.mod.module);
        return -1;
    }
    if (!g.pointers) {
        g.pointers = static_cast<QzxChannelSettings **>(calloc(g.mod.channels + 1, sizeof(QzxChannelSettings *)));
        if (!g.pointers) {
            fclose(f);
            return -1;
        }
    }
    bool global = false, inOwn = false, inOther = false, any = false;
    char line[1024];
    int rc = 0;
    long bytes = 0;
    int lines = 0;
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        bytes += long(n);
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n' && bytes <= kConfigMaxBytes)
                bytes++;
        }
        // The file may have grown since it was checked: its reading stays
        // bounded all the same.
        if (bytes > kConfigMaxBytes || ++lines > kConfigMaxLines) {
            fprintf(stderr, "ERROR: Configuration file \"%s\" is longer than %ld bytes or %d lines\n", path,
                    kConfigMaxBytes, kConfigMaxLines);
            rc = -1;
            break;
        }
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p || *p == '#')
            continue;
        Tokens t;
        if (starts(p, "MODULE")) {
            if (p[6] != '.') {
                fprintf(stderr, "ERROR: Invalid syntax for 'module' keyword\n");
                rc = -1;
                break;
            }
            if (global) {
                fprintf(stderr, "WARNING: MODULE keyword detected when parsing settings for ALL modules in  \"%s\"\n", path);
                ignored(path, line);
                continue;
            }
            if (inOwn)
                break; // the section of this board ends here
            uint32_t m = _atox(p + 7);
            inOwn = m == g.mod.module;
            inOther = !inOwn;
            continue;
        }
        bool options = starts(p, "DEBUG_OPTIONS");
        bool debug = !options && starts(p, "DEBUG");
        if (!options && !debug) {
            fprintf(stderr, "WARNING: Unrecognized keyword in \"%s\"\n", path);
            ignored(path, line);
            continue;
        }
        if (inOther)
            continue;
        if (!inOwn)
            global = true;
        any = true;
        tokenize(p + (options ? 13 : 5), &t);
        if (debug) {
            debug_line(t, firmwareDir);
        } else if (options_line(t) != 0) {
            rc = -1;
            break;
        }
    }
    fclose(f);
    if (rc != 0) {
        uint8_t module = g.mod.module;
        uint32_t channels = g.mod.channels;
        free_records();
        defaults();
        g.mod.module = module;
        g.mod.channels = channels;
        return -1;
    }
    // The file counts as read whether or not its log files open.
    int result = 0;
    if (any && open_file(&g.wide) != 0)
        result = -1;
    if (any && result == 0 && g.mod.fileMode == 1)
        for (QzxChannelSettings *r = g.chain; r; r = r->next)
            if (open_file(r) != 0) {
                result = -1;
                break;
            }
    g.initialized.store(1, std::memory_order_release);
    return result;
}

void qzxlog_closeLogfiles(void)
{
    QzxChannelSettings *records[2] = {&g.wide, g.chain};
    for (int i = 0; i < 2; i++) {
        for (QzxChannelSettings *r = records[i]; r; r = i ? r->next : nullptr) {
            if (r->file && r->file != stdout) {
                OSS_EnterCriticalRegion(&r->region);
                fclose(r->file);
                r->file = nullptr;
                OSS_LeaveCriticalRegion(&r->region);
            }
        }
    }
}

void qzxlog_SetChannelDebugOptions(QzxChannelSettings *r, uint32_t mask, uint32_t level)
{
    if (!r)
        return;
    r->mask |= mask;
    for (int i = 0; i < QZX_MODULES; i++)
        if (mask & (1u << i))
            r->level[i] = level;
    if (mask & 0x100)
        cswEnableQZxLogging(level);
    if (mask & 0x800) {
        IP_DebugLevel = level;
        g.target = 4;
    }
}

void qzxlog_trace(uint32_t bit, uint32_t level, const char *fmt, ...)
{
    if (!wanted(&g.wide, bit, level, fmt))
        return;
    va_list ap;
    va_start(ap, fmt);
    write_line(&g.wide, -1, bit, level, fmt, ap);
    va_end(ap);
}

void qzxlog_tracechannel(int channel, uint32_t bit, uint32_t level, const char *fmt, ...)
{
    QzxChannelSettings *r = nullptr;
    if (g.mod.fileMode == 1)
        r = qzxlog_ChannelRecord(channel);
    else if (g.mod.fileMode == 2)
        r = &g.wide;
    if (!wanted(r, bit, level, fmt))
        return;
    va_list ap;
    va_start(ap, fmt);
    write_line(r, channel, bit, level, fmt, ap);
    va_end(ap);
}

void Util_DebugTargetSet(uint32_t target) { g.target = target; }
uint32_t Util_DebugTarget(void) { return g.target; }

// A debug line of the UDP layer, by the debug target: 1 the error stream, 2
// the console, 4 the trace log, anything else a diagnostic event to the host.
void Util_DebugOutput(const char *fmt, ...)
{
    char text[DBG_LINE_MAX + 2];
    va_list ap;
    va_start(ap, fmt);
    vksnprintf(text, DBG_LINE_MAX, fmt, ap);
    va_end(ap);
    size_t n = strlen(text);
    bool nl = n && text[n - 1] == '\n';
    switch (g.target) {
    case 1:
        fprintf(stderr, nl ? "%s" : "%s\n", text);
        return;
    case 2:
        if (!nl) {
            text[n] = '\n';
            text[n + 1] = '\0';
        }
        dbg_show("%s", text);
        return;
    default:
        break;
    }
    if (nl)
        text[n - 1] = '\0';
    if (g.target == 4) {
        qzxlog_trace(0x800, IP_DebugLevel, "%s", text);
        return;
    }
    ADM_SendDiagnostic(text);
}

} // extern "C"
