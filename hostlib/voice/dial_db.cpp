// The dial database: the rules some countries set on automatic diallers.
// A number that failed may not be dialled again for a pause; after too
// many failures inside a window it waits for the window's end, or is
// barred for good; some numbers are never dialled. The rules are the
// line's country parameters (the dl_ fields); the state is a flat file of
// 96-byte records shared by every process, touched only under the
// cross-process lock the file names.
//
// Keys are compared within their 80 bytes; a compacted number too long
// for a key is refused ({2, 5}) and the file is left alone. A lock that is
// not obtained after its attempts gives {2, 17}: the file is neither read
// nor written.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "compat_call.h"
#include "config.h"
#include "tovk_debug.h"
#include "tovk_dialdb.h"
#include "tovk_os.h"
#include "voice_line.h"

namespace {

// Positions of the dl_ fields in the country parameter record (the 16-bit
// ones little-endian, as the line dump reads them).
constexpr size_t kDlConfiguration = 174, kDlWrongLimit = 175, kDlUnsuccLimit = 176, kDlSumLimit = 177,
                 kDlMaxLimit = 178, kDlWrLmtTime = 180, kDlUnsLmtTime = 182, kDlMinWrongFirst = 184,
                 kDlMinWrong = 186, kDlMinUnsuccFirst = 188, kDlMinUnsucc = 190;
// The first two bits choose which records are kept: one per dialled number, one per line, or both.
// With neither restart nor wrong-on-line set, the window runs from the first failure and a wrong
// result clears the line's record. A configuration byte of 0 switches the rules off.
constexpr uint8_t kConfNumbers = 0x01, kConfLines = 0x02, kConfRestartWindow = 0x04, kConfWrongOnLine = 0x08;

// Null means the system time. It is atomic because the clock can be replaced while other threads
// read it.
std::atomic<uint32_t (*)(void)> g_clock{nullptr};

uint32_t now_s()
{
    uint32_t (*c)(void) = g_clock.load();
    return c != nullptr ? c() : uint32_t(std::time(nullptr));
}

// A limit of 0 is not applied. The times are seconds, as they are added to and compared with
// now_s() values.
struct Rules {
    uint8_t conf, wrong_limit, unsucc_limit, sum_limit, max_limit;
    uint32_t wr_time, uns_time, min_wrong_first, min_wrong, min_unsucc_first, min_unsucc;
};

Rules rules_of(const LINE_STRUCT *line)
{
    const uint8_t *p = line->phone_params;
    // Built byte by byte, so neither alignment nor host byte order matters: bytes 0x2C, 0x01 give
    // 300.
    auto w = [p](size_t at) { return uint32_t(p[at] | p[at + 1] << 8); };
    return Rules{p[kDlConfiguration], p[kDlWrongLimit], p[kDlUnsuccLimit], p[kDlSumLimit], p[kDlMaxLimit],
                 w(kDlWrLmtTime),     w(kDlUnsLmtTime),  w(kDlMinWrongFirst), w(kDlMinWrong), w(kDlMinUnsuccFirst),
                 w(kDlMinUnsucc)};
}

// none leaves the file untouched; no_result is a call that ended without a result record and bars
// a counting record for good.
enum class Outcome { none, success, unsuccessful, wrong, no_result };

Outcome outcome_of(const RES *r)
{
    if (r == nullptr)
        return Outcome::no_result;
    // With an OK status each code not listed here counts as wrong, so a new result code is treated
    // as a failure until it is added.
    if (r->status == ZQ_STATUS_OK) {
        switch (r->code) {
        case 339: return Outcome::success;
        case 301: case 302: case 303: case 304: case 305: case 306: case 325: case 330: case 331:
            return Outcome::unsuccessful;
        default: return Outcome::wrong;
        }
    }
    if (r->status == ZQ_STATUS_ERROR_HANGUP && r->code == 3)
        return Outcome::wrong;
    return Outcome::none;
}

// The number's digits, '*' and '#'; false when they do not fit a key.
bool compact(const char *raw, char key[TOVK_DIALDB_KEY_SIZE])
{
    size_t n = 0;
    for (const char *c = raw != nullptr ? raw : ""; *c != '\0'; ++c) {
        if ((*c < '0' || *c > '9') && *c != '*' && *c != '#')
            continue;
        // One byte stays free for the terminator, so a key holds at most TOVK_DIALDB_KEY_SIZE - 1
        // characters. "12-34 #5" becomes "1234#5".
        if (n + 1 >= TOVK_DIALDB_KEY_SIZE)
            return false;
        key[n++] = *c;
    }
    // The whole key is filled because db_read copies all its bytes into a new record, which then
    // goes to the file.
    std::memset(key + n, 0, TOVK_DIALDB_KEY_SIZE - n);
    return true;
}

// Numbers that are refused whatever the database holds. The whole key must match: "110" is barred
// under the first code, "1100" is not.
bool barred(const LINE_STRUCT *line, const char *key)
{
    const uint32_t cc = pyrn::config::of(const_cast<LINE_STRUCT *>(line)).country_code;
    if (cc == 0x0810)
        return std::strcmp(key, "110") == 0 || std::strcmp(key, "119") == 0;
    if (cc == 0x8520)
        return std::strcmp(key, "999") == 0;
    return false;
}

// The leading 'x' cannot occur in a compacted number, so line records and number records share one
// file without clashing: unit 3 has the key "x3".
void line_key(const LINE_STRUCT *line, char key[TOVK_DIALDB_KEY_SIZE])
{
    std::memset(key, 0, TOVK_DIALDB_KEY_SIZE);
    std::snprintf(key, TOVK_DIALDB_KEY_SIZE, "x%d", int(line->unit));
}

// The cross-process lock of the file, held for the object's life.
struct Lock {
    // Borrowed, not copied: the string must outlive the lock, since the destructor passes it on
    // again.
    const char *name;
    int fd;
    explicit Lock(const char *n) : name(n), fd(_tovk_sysdep_lock_across_procs(n)) {}
    ~Lock()
    {
        // A lock that was not obtained must not be released, as another process may hold it.
        if (fd >= 0)
            _tovk_sysdep_unlock_across_procs(name, fd);
    }
    bool held() const { return fd >= 0; }
};

struct File {
    std::FILE *f = nullptr;
    ~File()
    {
        if (f != nullptr)
            std::fclose(f);
    }
};

// db_read: the record of key and its position (-1 for a new one, the work
// record zeroed with the key); false on a read error.
bool db_read(std::FILE *f, const char *key, DialDBRecord *r, long *pos)
{
    // Each search starts at the beginning, since one open file serves a number and then a line.
    // The seek is also what C requires between writing a stream and reading it again.
    if (std::fseek(f, 0, SEEK_SET) != 0)
        return false;
    for (;;) {
        const long at = std::ftell(f);
        const size_t n = std::fread(r, 1, sizeof(*r), f);
        if (n == sizeof(*r)) {
            // A record with an empty number is a free slot and never matches, not even an empty
            // key. The compare is bounded because a damaged file's number may lack its terminator.
            if (std::strncmp(r->number, key, TOVK_DIALDB_KEY_SIZE) == 0 && r->number[0] != '\0') {
                *pos = at;
                return true;
            }
            continue;
        }
        // A short read is either an error or the end of the file; an incomplete record at the end
        // is taken as the end.
        if (std::ferror(f)) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Dialdb read error");
            return false;
        }
        // Clears what a partial read may have left in the record, so that a new one starts with
        // zero counts, times and flags.
        std::memset(r, 0, sizeof(*r));
        std::memcpy(r->number, key, TOVK_DIALDB_KEY_SIZE);
        r->number[TOVK_DIALDB_KEY_SIZE - 1] = '\0';
        *pos = -1;
        return true;
    }
}

// db_update: back at its place, or into the first free record, or at the end.
bool db_update(std::FILE *f, const DialDBRecord &r, long pos)
{
    // A new record takes the first free slot, so slots emptied by db_remove are used again before
    // the file grows.
    if (pos < 0) {
        if (std::fseek(f, 0, SEEK_SET) != 0)
            return false;
        DialDBRecord x;
        for (;;) {
            const long at = std::ftell(f);
            if (std::fread(&x, 1, sizeof(x), f) != sizeof(x)) {
                if (std::ferror(f))
                    return false;
                // The offset where the failed read began, not the end of the file: a torn last
                // record is overwritten and records stay at multiples of their size. With three
                // full records that is 3 * 96 = 288.
                pos = at < 0 ? 0 : at;
                break;
            }
            if (x.number[0] == '\0') {
                pos = at;
                break;
            }
        }
    }
    // The seek is needed between reading and writing the same stream. The flush makes a write
    // error show here, where it can still be reported, rather than in the unchecked fclose.
    return std::fseek(f, pos, SEEK_SET) == 0 && std::fwrite(&r, 1, sizeof(r), f) == sizeof(r) &&
           std::fflush(f) == 0;
}

bool db_remove(std::FILE *f, long pos)
{
    // A key that was never stored has nothing to remove, which counts as success.
    if (pos < 0)
        return true;
    // Zeros mark the slot as free; the file does not shrink. Counts, window and flags go with it,
    // so the next failure starts from nothing.
    static const DialDBRecord kFree = {};
    return std::fseek(f, pos, SEEK_SET) == 0 && std::fwrite(&kFree, 1, sizeof(kFree), f) == sizeof(kFree) &&
           std::fflush(f) == 0;
}

// Sets the error and hands back the caller's return value, so that both fit in one statement.
// Check and update use -1, the list 1 or 2.
int fail(RES *res, uint32_t code, int ret = -1)
{
    tovk_res_set(res, ZQ_STATUS_ERROR, code);
    return ret;
}

// One look-up of check: 0 (wait_time and reason set when it applies), -1.
int look_up(std::FILE *f, const char *key, bool line_record, args_telephone *args, uint32_t now)
{
    DialDBRecord r;
    long pos;
    if (!db_read(f, key, &r, &pos))
        return fail(&args->res, APIERR_FILEIO);
    // A blocked_until of 0 is no block, and -1 is a block without end; other values are the second
    // at which dialling is allowed again.
    if (pos < 0 || r.blocked_until == 0)
        return 0;
    if (r.blocked_until == -1) {
        args->wait_time = -1;
        const struct {
            uint16_t bit;
            uint32_t reason;
        } kFor[] = {{TOVK_DIALDB_F_NO_RESULT, 4}, {TOVK_DIALDB_F_WRONG_LIMIT, 5}, {TOVK_DIALDB_F_UNSUCC_LIMIT, 6},
                    {TOVK_DIALDB_F_MAX_LIMIT, 7}};
        // 99 stays when no flag explains the block. The first matching entry wins, so the table's
        // order is the priority of the reasons.
        args->reason = 99;
        for (const auto &k : kFor)
            if (r.flags & k.bit) {
                args->reason = k.reason;
                break;
            }
        return 0;
    }
    const uint32_t until = uint32_t(r.blocked_until);
    // The signed difference keeps the comparison right when the 32-bit seconds wrap. With until
    // 1061 and now 1000 the wait is 61; at 1061 it is over.
    if (int32_t(until - now) <= 0)
        return 0;
    args->wait_time = int64_t(until - now);
    // The limit waits stand before the last-result flags because a record that reached a limit has
    // both, and the limit is the reason to report. Reason 11 is the line's counterpart of 2.
    const struct {
        uint16_t bit;
        uint32_t reason;
    } kFor[] = {{TOVK_DIALDB_F_WRONG_WAIT, 8}, {TOVK_DIALDB_F_UNSUCC_WAIT, 9}, {TOVK_DIALDB_F_SUM_WAIT, 10},
                {TOVK_DIALDB_F_LAST_WRONG, 1}, {TOVK_DIALDB_F_LAST_UNSUCC, line_record ? 11u : 2u}};
    args->reason = 99;
    for (const auto &k : kFor)
        if (r.flags & k.bit) {
            args->reason = k.reason;
            break;
        }
    return 0;
}

// The update of one record: 0 or -1.
int update_one(std::FILE *f, const char *key, bool line_record, Outcome out, uint32_t now, const Rules &u,
               RES *res)
{
    DialDBRecord r;
    long pos;
    if (!db_read(f, key, &r, &pos))
        return fail(res, APIERR_FILEIO);
    const bool existed = pos >= 0;
    // When both kinds of record are kept, only the number's record is held to the limits; the
    // line's record then only sets a pause.
    const bool counting = !line_record || (u.conf & kConfNumbers) == 0;
    if (counting && r.first_time != 0) {
        bool expired = false;
        if (u.wr_time != 0 && now - r.first_time >= u.wr_time) {
            r.wrong_count = 0;
            // A sum wait is made of both counts, so both must go: keeping one could leave the sum
            // at its limit after the window has ended.
            if (r.flags & TOVK_DIALDB_F_SUM_WAIT)
                r.unsucc_count = 0;
            expired = true;
        }
        if (u.uns_time != 0 && now - r.first_time >= u.uns_time) {
            r.unsucc_count = 0;
            if (r.flags & TOVK_DIALDB_F_SUM_WAIT)
                r.wrong_count = 0;
            expired = true;
        }
        if (expired) {
            // look_up prefers these flags to the last-result ones, so a stale one would give the
            // wrong reason for a later plain pause.
            r.flags &= uint16_t(~(TOVK_DIALDB_F_WRONG_WAIT | TOVK_DIALDB_F_UNSUCC_WAIT | TOVK_DIALDB_F_SUM_WAIT));
            r.first_time = now;
        }
    }
    // Success wipes the history of the record. A wrong result does the same for a line, unless the
    // configuration has wrong results count there too.
    if (out == Outcome::success || (out == Outcome::wrong && line_record && (u.conf & kConfWrongOnLine) == 0))
        return db_remove(f, pos) ? 0 : fail(res, APIERR_FILEIO);
    if (out == Outcome::wrong) {
        ++r.wrong_count;
        r.flags = uint16_t((r.flags & ~3u) | TOVK_DIALDB_F_LAST_WRONG);
    } else if (out == Outcome::unsuccessful) {
        ++r.unsucc_count;
        r.flags = uint16_t((r.flags & ~3u) | TOVK_DIALDB_F_LAST_UNSUCC);
    }
    // Not reset when a window expires, so max_limit counts over the record's whole life, until it
    // is removed.
    ++r.attempts;
    if (existed)
        r.flags |= TOVK_DIALDB_F_EXISTED;
    // Must come before the limits below, which compute the end of the wait from first_time. With
    // the restart bit the window runs from the latest failure instead of the first.
    if (r.first_time == 0 || (u.conf & kConfRestartWindow) != 0)
        r.first_time = now;
    bool limited = false;
    auto block = [&](int32_t until, uint16_t bit) {
        r.blocked_until = until;
        r.flags |= bit;
        limited = true;
    };
    // Only the first limit that applies takes effect, the endless blocks for a missing result and
    // for max_limit ahead of the windowed ones.
    if (counting) {
        if (out == Outcome::no_result) {
            block(-1, TOVK_DIALDB_F_NO_RESULT);
        } else if (u.max_limit != 0 && r.attempts >= u.max_limit) {
            block(-1, TOVK_DIALDB_F_MAX_LIMIT);
        } else if (u.wrong_limit != 0 && r.wrong_count >= u.wrong_limit) {
            // With a window the block ends one second after it, without one it is endless. With
            // wrong_limit 3, wr_time 600 and a first failure at 1000, a third wrong result at 1200
            // blocks until 1601: a check at 1200 reports 401 seconds, reason 8. The next update
            // then finds the window expired and starts counting again.
            if (u.wr_time != 0)
                block(int32_t(r.first_time + u.wr_time + 1), TOVK_DIALDB_F_WRONG_WAIT);
            else
                block(-1, TOVK_DIALDB_F_WRONG_LIMIT);
        } else if (u.unsucc_limit != 0 && r.unsucc_count >= u.unsucc_limit) {
            if (u.uns_time != 0)
                block(int32_t(r.first_time + u.uns_time + 1), TOVK_DIALDB_F_UNSUCC_WAIT);
            else
                block(-1, TOVK_DIALDB_F_UNSUCC_LIMIT);
        } else if (u.sum_limit != 0 && uint32_t(r.wrong_count) + r.unsucc_count >= u.sum_limit) {
            // The wrong window takes precedence when both are set. Without either, the block
            // shares the max-limit flag, so look_up reports reason 7.
            if (u.wr_time != 0 || u.uns_time != 0)
                block(int32_t(r.first_time + (u.wr_time != 0 ? u.wr_time : u.uns_time) + 1), TOVK_DIALDB_F_SUM_WAIT);
            else
                block(-1, TOVK_DIALDB_F_MAX_LIMIT);
        }
    }
    if (!limited) {
        // The "first" pause applies to a number's first failure and to every failure on a line
        // record; later failures of a number use the other one.
        uint32_t pause = 0;
        bool pausing = true;
        if (out == Outcome::wrong)
            pause = existed && !line_record ? u.min_wrong : u.min_wrong_first;
        else if (out == Outcome::unsuccessful)
            pause = existed && !line_record ? u.min_unsucc : u.min_unsucc_first;
        else
            pausing = false;  // no result on a record that does not count
        // The extra second makes up for the clock's whole seconds: a pause of 60 set at 1000 ends
        // at 1061, so at least 60 full seconds pass. A pause of 0 gives now itself, which look_up
        // treats as already over.
        if (pausing)
            r.blocked_until = int32_t(now + pause + (pause != 0 ? 1 : 0));
    }
    return db_update(f, r, pos) ? 0 : fail(res, APIERR_FILEIO);
}

bool exists(const char *path)
{
    // Any failure of stat counts as no file. The check then finds no history and allows the call.
    struct stat st;
    return ::stat(path, &st) == 0;
}

const char *or_null(const char *s) { return s != nullptr ? s : "(NULL)"; }

}  // namespace

extern "C" {

// Null restores the system time. The values are stored in the shared file, so every process using
// that file needs a clock with the same origin.
void tovk_dialdb_set_clock(uint32_t (*seconds)(void)) { g_clock.store(seconds); }

int TovkIntDialDBCheck(LINE_STRUCT *line, args_telephone *args)
{
    static const char *const name = "ZfkDialDBCheck";
    _tovk_debug_func_entry(line, name, "db_file=%s,raw_number=%s", or_null(args->db_file), or_null(args->raw_number));
    int r = 0;
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        r = fail(&args->res, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
        return r;
    }
    // Zero in both means the number may be dialled. The line look-up below also relies on reason
    // being 0 when the number's record did not block.
    args->reason = 0;
    args->wait_time = 0;
    const Rules u = rules_of(line);
    char key[TOVK_DIALDB_KEY_SIZE];
    if (u.conf == 0) {
    } else if (!compact(args->raw_number, key)) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Dialdb number too long for a key");
        r = fail(&args->res, APIERR_BADPARAMETER);
    } else if (barred(line, key)) {
        args->wait_time = -1;
        args->reason = 3;
    } else if (args->db_file != nullptr && exists(args->db_file)) {
        // The lock is declared before the file, so the file is closed first and the lock released
        // last. The opposite order would let another process in while this one still has the file
        // open.
        Lock lock(args->db_file);
        File file;
        if (!lock.held()) {
            r = fail(&args->res, APIERR_LOCK_FAILED);
        } else if ((file.f = std::fopen(args->db_file, "rb")) == nullptr) {
            r = fail(&args->res, APIERR_FILEIO);
        } else {
            // Read once the lock is held, so time spent waiting for it does not lengthen the
            // reported wait.
            const uint32_t now = now_s();
            if (u.conf & kConfNumbers)
                r = look_up(file.f, key, false, args, now);
            // The line is consulted only when the number itself is free, so its reason and wait do
            // not overwrite the number's.
            if (r == 0 && (u.conf & kConfLines) && ((u.conf & kConfNumbers) == 0 || args->reason == 0)) {
                char lk[TOVK_DIALDB_KEY_SIZE];
                line_key(line, lk);
                r = look_up(file.f, lk, true, args, now);
            }
        }
    }
    if (r == 0)
        _tovk_debug_func_exit(line, name, &args->res, "ret=0,wait_time=%ld,reason=%d", long(args->wait_time),
                              int(args->reason));
    else
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
    return r;
}

int TovkIntDialDBUpdate(LINE_STRUCT *line, args_telephone *args)
{
    static const char *const name = "ZfkDialDBUpdate";
    _tovk_debug_func_entry(line, name, "db_file=%s,raw_number=%s,db_res=0x%p", or_null(args->db_file),
                           or_null(args->raw_number), static_cast<void *>(args->db_res));
    const uint32_t now = now_s();
    int r = 0;
    const Rules u = rules_of(line);
    char key[TOVK_DIALDB_KEY_SIZE];
    // Stays none when the rules are off, as outcome_of is then not called; the update succeeds
    // without touching the file.
    Outcome out = Outcome::none;
    if (args->async_lp != nullptr || line->async_max_depth != 0) {
        r = fail(&args->res, APIERR_ASYNC_LP_ERR);
    } else if (u.conf == 0 || (out = outcome_of(args->db_res)) == Outcome::none) {
    } else if (!compact(args->raw_number, key)) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Dialdb number too long for a key");
        r = fail(&args->res, APIERR_BADPARAMETER);
    } else if (args->db_file == nullptr) {
        // Unlike the check, an update needs a file name, since it has something to record.
        r = fail(&args->res, APIERR_FILEIO);
    } else {
        Lock lock(args->db_file);
        File file;
        // "w+b" empties an existing file, so it is tried only when "r+b" failed with ENOENT; on
        // any other error the database is left as it is.
        if (!lock.held()) {
            r = fail(&args->res, APIERR_LOCK_FAILED);
        } else if ((file.f = std::fopen(args->db_file, "r+b")) == nullptr &&
                   (errno != ENOENT || (file.f = std::fopen(args->db_file, "w+b")) == nullptr)) {
            r = fail(&args->res, APIERR_FILEIO);
        } else {
            if (u.conf & kConfNumbers)
                r = update_one(file.f, key, false, out, now, u, &args->res);
            // A failure on the number's record ends the update, leaving the line's record
            // unchanged.
            if ((u.conf & kConfLines) && ((u.conf & kConfNumbers) == 0 || r == 0)) {
                char lk[TOVK_DIALDB_KEY_SIZE];
                line_key(line, lk);
                r = update_one(file.f, lk, true, out, now, u, &args->res);
            }
        }
    }
    if (r == 0)
        _tovk_debug_func_exit(line, name, &args->res, "ret=0");
    else
        _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
    return r;
}

// Returns 0 at the end or when the callback stops the list, 1 when the list could not start, and 2
// on a read error, by which time the callback may have seen some records.
int TovkIntDialDBList(args_telephone *args)
{
    static const char *const name = "ZfkDialDBList";
    _tovk_debug_func_entry(nullptr, name, "db_file=%s,db_func=0x%p,arg=0x%p", or_null(args->db_file),
                           reinterpret_cast<void *>(args->db_func), args->arg);
    int r = 0;
    if (args->async_lp != nullptr) {
        r = fail(&args->res, APIERR_ASYNC_LP_ERR, 1);
    } else if (args->db_file == nullptr) {
        r = fail(&args->res, APIERR_FILEIO, 1);
    } else {
        Lock lock(args->db_file);
        File file;
        if (!lock.held()) {
            r = fail(&args->res, APIERR_LOCK_FAILED, 1);
        } else if ((file.f = std::fopen(args->db_file, "rb")) == nullptr) {
            r = fail(&args->res, APIERR_FILEIO, 1);
        } else {
            DialDBRecord rec;
            for (;;) {
                if (std::fread(&rec, 1, sizeof(rec), file.f) != sizeof(rec)) {
                    if (std::ferror(file.f)) {
                        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Dialdb read error");
                        r = fail(&args->res, APIERR_FILEIO, 2);
                    }
                    break;
                }
                // A damaged file's number may fill its field: the callback
                // gets it ended within the field, as every record written
                // here is.
                rec.number[sizeof(rec.number) - 1] = 0;
                // Free slots are passed on too, with an empty number. The callback runs under the
                // lock, so a slow one keeps other processes waiting. It gets a copy that the next
                // read overwrites: changes do not reach the file, and what it wants to keep it
                // must copy.
                if (args->db_func != nullptr && args->db_func(&rec, args->arg) != 0)
                    break;
            }
        }
    }
    _tovk_debug_func_exit(nullptr, name, &args->res, "ret=%d", r);
    return r;
}

int TovkDialDBCheck(LINE_STRUCT *line, args_telephone *args)
{
    // Check fills wait_time and reason besides res and passes Exit::full; update and list set only
    // res and pass Exit::res_only.
    return pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::full,
                              [&](args_telephone *a) { return TovkIntDialDBCheck(line, a); });
}

int TovkDialDBUpdate(LINE_STRUCT *line, args_telephone *args)
{
    return pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, pyrn::compat::Exit::res_only,
                              [&](args_telephone *a) { return TovkIntDialDBUpdate(line, a); });
}

int TovkDialDBList(args_telephone *args)
{
    // There is no line here, and the value passed is 1, the list's own failure code, rather than
    // -1.
    return pyrn::compat::call(args_telephone_compat_info, nullptr, args, nullptr, 1, pyrn::compat::Exit::res_only,
                              [&](args_telephone *a) { return TovkIntDialDBList(a); });
}

}  // extern "C"
