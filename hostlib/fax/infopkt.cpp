// Information-packet streams: records read from and written to a file, a
// file the caller opened or a window on the application's memory, with
// INDIR records followed into nested files.
//
// The stream keeps a stack of at most three entries: the bottom one is the
// stream's own file, the caller's file or the memory window; INDIR files are
// pushed above it and popped at their end, where reading goes on just after
// the INDIR record. Every record read lands in one buffer owned by the
// stream; the buffer always holds a NUL behind the record's data and zeros
// behind that, so a name never runs past its record and a field the record
// is too short for reads as 0, never as a byte of an earlier record.
#include <cstdio>
#include <cstring>

#include "compat_call.h"
#include "tovk_debug.h"
#include "tovk_infopkt.h"
#include "tovk_os.h"

namespace {

// Set by Unget and cleared by the next Get. The stream's pushed field means something only while
// this bit is set, so test the bit and not the pointer.
constexpr uint16_t kFlagPushed = 1u;
constexpr uint16_t kFlagMemory = 2u;
constexpr uint16_t kFlagCallerFile = 4u;
// Smallest first buffer, so that short records do not each force a new allocation.
constexpr uint32_t kFirstBuffer = 1000;
// Data end for a memory stream that has a window callback and no stated limit. The callback then
// ends the data itself by supplying an empty window.
constexpr int64_t kUnboundedEnd = 2147483647;
// Longest mode string Open accepts. push_file sizes its copy from it, with room for an added '+'
// and the NUL.
constexpr size_t kMaxMode = 3;

// Two coordinate systems meet here: pos counts within the window, while start and end are offsets
// in the whole stream. The stream position is start + pos, and cursor must stay equal to base +
// pos, so change both together.
struct MemWindow {
    unsigned char *base;
    int64_t size;   // bytes in the window; 0: no further window
    int64_t end;    // end of the stream's data
    int64_t pos;    // next byte within the window
    int64_t start;  // stream offset of the window's first byte
    unsigned char *cursor;
    TOVK_INFOPKT_BUF_FUNC func;
    void *arg;
};

// For a file, own decides who closes it: pop_file and Close skip a file the caller opened. An
// entry has either fp or mem set, and mem is what the entry_ functions test first.
struct Entry {
    FILE *fp;        // null for the memory window
    bool own;        // opened (and so closed) by the stream
    MemWindow *mem;  // bottom entry of a memory stream only
};

}  // namespace

// While depth is above 0, current points at entries[depth - 1]. Push and pop must update both,
// because reads, writes and seeks go through current alone.
struct InfopktStream {
    Entry entries[INFOPKT_MAX_DEPTH];
    int depth;
    Entry *current;
    unsigned char *buffer;
    uint16_t buffer_size;
    uint16_t flags;
    // An upper bound that lets Get clear just the tail of a longer earlier record instead of the
    // whole buffer each time.
    uint32_t dirty;  // bytes of the buffer that may be nonzero
    InfopktRecord *pushed;
    TOVK_INFOPKT_USER_FUNC user_func;
    void *user_arg;
};

namespace {

void fail(args_infopkt *args, uint32_t code)
{
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
}

// Passing a null pointer to a %s conversion is undefined, and the entry traces print arguments
// before they are checked.
const char *or_null(const char *s) { return s != nullptr ? s : "(NULL)"; }

// ---- Entries --------------------------------------------------------------

void call_window(InfopktStream *ips, MemWindow *w, int64_t new_start)
{
    // Base and size go in with the current values. A callback that leaves them alone therefore
    // reuses the same memory for the next stretch of the stream.
    unsigned char *base = w->base;
    int64_t size = w->size;
    w->func(ips, w->start, new_start, &base, &size, w->arg);
    // A null base or a negative size counts as no window, which leaves size 0 as the single case
    // the callers have to test.
    if (base == nullptr || size < 0)
        size = 0;
    w->base = base;
    w->size = size;
    w->cursor = base;
    w->pos = 0;
    w->start = new_start;
}

// Elements of size s read: whole elements only, and never past the end of
// the stream's data.
size_t mem_read(InfopktStream *ips, MemWindow *w, unsigned char *dst, size_t s, size_t n)
{
    // Example with s = 4, n = 3 and 10 bytes left before end: the 12 bytes asked for are cut to 10
    // / 4 * 4 = 8, so two elements are returned and the last 2 bytes stay unread.
    int64_t bytes = int64_t(s) * int64_t(n);
    const int64_t at = w->start + w->pos;
    if (w->end < at + bytes) {
        const int64_t avail = w->end > at ? w->end - at : 0;
        bytes = avail / int64_t(s) * int64_t(s);
    }
    int64_t copied = 0;
    while (copied < bytes) {
        const int64_t in_window = w->size - w->pos;
        if (in_window > 0) {
            const int64_t c = in_window < bytes - copied ? in_window : bytes - copied;
            std::memcpy(dst + copied, w->cursor, size_t(c));
            w->pos += c;
            w->cursor += c;
            copied += c;
        }
        // The window is used up but the request is not. With a callback the next window starts
        // where this one stops; without one, or when it supplies nothing, the loop ends and the
        // count comes out short.
        if (copied < bytes) {
            if (w->func == nullptr)
                break;
            call_window(ips, w, w->start + w->size);
            if (w->size == 0)
                break;
        }
    }
    return size_t(copied) / s;
}

// Counterpart of mem_read, except that the data end does not limit it: only window space does.
// When space runs out midway, the bytes that fitted stay in place and just the whole elements are
// counted.
size_t mem_write(InfopktStream *ips, MemWindow *w, const unsigned char *src, size_t s, size_t n)
{
    const int64_t bytes = int64_t(s) * int64_t(n);
    int64_t copied = 0;
    while (copied < bytes) {
        const int64_t in_window = w->size - w->pos;
        if (in_window > 0) {
            const int64_t c = in_window < bytes - copied ? in_window : bytes - copied;
            std::memcpy(w->cursor, src + copied, size_t(c));
            w->pos += c;
            w->cursor += c;
            copied += c;
            // Writing moves the data end forward so that the new bytes can be read back. With
            // valid_data 0 and a 100-byte window, a 10-byte record raises end from 0 to 10, and a
            // seek to 0 followed by Get finds it.
            if (w->start + w->pos > w->end)
                w->end = w->start + w->pos;
        }
        if (copied < bytes) {
            if (w->func != nullptr)
                call_window(ips, w, w->start + w->size);
            if (w->func == nullptr || w->size == 0) {
                _tovk_debug(nullptr, DEBUG_ERR, "Out of buffer space writing to memory infopkt.");
                break;
            }
        }
    }
    return size_t(copied) / s;
}

// -1 on a read error; otherwise the whole elements read (fewer at the end).
long entry_read(InfopktStream *ips, unsigned char *dst, size_t s, size_t n)
{
    Entry *e = ips->current;
    if (e->mem != nullptr)
        return long(mem_read(ips, e->mem, dst, s, n));
    const size_t got = std::fread(dst, s, n, e->fp);
    // A short count alone does not tell the end of a file from a failure. Anything short that is
    // not a plain end of file is reported as -1, so Get does not mistake an error for the end of
    // an entry.
    if (got < n && (std::ferror(e->fp) || !std::feof(e->fp)))
        return -1;
    return long(got);
}

size_t entry_write(InfopktStream *ips, const unsigned char *src, size_t s, size_t n)
{
    Entry *e = ips->current;
    if (e->mem != nullptr)
        return mem_write(ips, e->mem, src, s, n);
    return std::fwrite(src, s, n, e->fp);
}

// 0, or 1 with RES set (the code only for a bad origin).
int entry_seek(InfopktStream *ips, int64_t offset, int origin, RES *res)
{
    Entry *e = ips->current;
    if (origin < 0 || origin > 2) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 1;
    }
    if (e->mem == nullptr) {
        static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        // Besides moving, a successful seek clears the end-of-file state and lets a file opened
        // for update change between reading and writing. Seeking past the end of a regular file is
        // no error here; the next read just comes back short.
        if (fseeko(e->fp, off_t(offset), whence[origin]) != 0) {
            res->status = ZQ_STATUS_ERROR;
            return 1;
        }
        return 0;
    }
    MemWindow *w = e->mem;
    // From the end of the current window, not from the end of the data.
    const int64_t from = origin == 0 ? 0 : origin == 1 ? w->start + w->pos : w->start + w->size;
    // Saturates instead of overflowing. The result is then clamped to the data end below, like any
    // other target that is too large.
    int64_t target = (offset > 0 && from > INT64_MAX - offset) ? INT64_MAX : from + offset;
    bool failed = false;
    if (target < 0) {
        target = 0;
        failed = true;
    } else if (target > w->end) {
        // An out-of-range seek fails but still moves, to the nearest valid offset. With a 100-byte
        // window and data end 100, going 20 forward from 90 gives 110: the position becomes 100
        // and the call returns 1.
        target = w->end;
        failed = true;
    }
    // The upper bound is inclusive: a position just behind the window is valid, and the next read
    // or write asks for a following window from there.
    if (target >= w->start && target <= w->start + w->size) {
        w->pos = target - w->start;
        w->cursor = w->base + w->pos;
    } else if (w->func != nullptr) {
        // The target lies outside the window, before or after it, so the callback must be able to
        // supply memory for an arbitrary offset, not just the next one.
        call_window(ips, w, target);
        if (w->size == 0)
            failed = true;
    } else {
        failed = true;
    }
    if (failed) {
        res->status = ZQ_STATUS_ERROR;
        return 1;
    }
    return 0;
}

// The offset is that of the current entry. While an INDIR file is being read it counts from the
// start of that nested file, and a record pushed back does not change it.
int64_t entry_tell(const InfopktStream *ips)
{
    const Entry *e = ips->current;
    if (e->mem != nullptr)
        return e->mem->start + e->mem->pos;
    return int64_t(ftello(e->fp));
}

// ---- The stack ------------------------------------------------------------

// 0, or an APIERR code.
uint32_t push_file(InfopktStream *ips, const char *name, const char *mode, FILE *caller_fp)
{
    if (ips->depth >= INFOPKT_MAX_DEPTH) {
        _tovk_debug(nullptr, DEBUG_ERR, "Infopkt INDIR files nested more than %d deep", INFOPKT_MAX_DEPTH);
        return APIERR_INFOPKT_NESTING;
    }
    // Built aside and stored only once the file is open, so a failed open leaves the stack and
    // current as they were.
    Entry e{};
    if (caller_fp != nullptr) {
        ips->flags |= kFlagCallerFile;
        e.fp = caller_fp;
    } else {
        // A mode that opens for writing also reads back ("w" as "w+").
        char m[kMaxMode + 2] = {};
        // The mode is 1 to 3 characters long, checked by Open or given as "r" by Get, so m[n - 1]
        // exists. Example: "wb" has n = 2, and '+' goes to m[2], giving "wb+".
        std::strncpy(m, mode, kMaxMode);
        const size_t n = std::strlen(m);
        if (m[0] == 'w' && m[n - 1] != '+')
            m[n] = '+';
        e.fp = std::fopen(name, m);
        if (e.fp == nullptr) {
            _tovk_debug(nullptr, DEBUG_ERR, "Cannot open infopkt file '%s'", name);
            return APIERR_FILEIO;
        }
        e.own = true;
    }
    ips->entries[ips->depth] = e;
    ips->current = &ips->entries[ips->depth];
    ++ips->depth;
    return 0;
}

// The end of a nested file: close it and go on in the file below. 0 when the
// bottom entry was reached (the stream has ended), 1 after a pop, -1 when
// closing failed.
int pop_file(InfopktStream *ips)
{
    // The bottom entry stays in place, which keeps the stream usable after its end: it can still
    // be sought, written or read again.
    if (ips->depth <= 1)
        return 0;
    Entry *e = &ips->entries[ips->depth - 1];
    int rc = 0;
    if (e->own && e->fp != nullptr && std::fclose(e->fp) != 0)
        rc = -1;
    *e = Entry{};
    // The entry is removed even when closing failed, since the FILE may not be touched after
    // fclose whatever it returned.
    --ips->depth;
    ips->current = &ips->entries[ips->depth - 1];
    return rc < 0 ? -1 : 1;
}

// Moves past a record's data (length - 4 as an unsigned 32-bit value, so a
// length below 4 moves past the end of the entry); pops when that fails.
void skip_data(InfopktStream *ips, uint16_t length)
{
    // Example: length 20 skips 16 bytes, while length 2 wraps to 4294967294. In a memory stream a
    // failed seek leaves the position at the data end, so the next Get finds no header there.
    const uint32_t skip = uint32_t(length) - INFOPKT_HDR_LEN;
    RES ignored{0, 0};
    if (entry_seek(ips, int64_t(skip), 1, &ignored) != 0)
        pop_file(ips);
}

// Makes the buffer hold length + 1 bytes; false when it cannot.
bool grow_buffer(InfopktStream *ips, uint32_t length)
{
    // The extra byte is for the NUL behind the data. Old contents are not carried over, as Get
    // refills the buffer for each record; a record pointer handed out earlier is dead once the
    // buffer is replaced.
    const uint32_t want = length + 1;
    if (ips->buffer != nullptr && ips->buffer_size >= want)
        return true;
    // A first record of length 20 wants 21 bytes and gets 1000. Later growth is to exactly length
    // + 1.
    const uint32_t size = ips->buffer == nullptr && want < kFirstBuffer ? kFirstBuffer : want;
    if (ips->buffer != nullptr)
        _tovk_free_func(ips->buffer, 0, TOVK_ALLOC_IPS_DATA);
    ips->buffer = static_cast<unsigned char *>(_tovk_alloc_func(size, 0, TOVK_ALLOC_IPS_DATA));
    if (ips->buffer == nullptr) {
        ips->buffer_size = 0;
        ips->dirty = 0;
        return false;
    }
    std::memset(ips->buffer, 0, size);
    ips->buffer_size = static_cast<uint16_t>(size);
    ips->dirty = 0;
    return true;
}

bool open_stream(args_infopkt *args, InfopktStream **out)
{
    auto *ips = static_cast<InfopktStream *>(_tovk_alloc_func(sizeof(InfopktStream), 0, TOVK_ALLOC_IPS_STREAM));
    if (ips == nullptr) {
        _tovk_debug(nullptr, DEBUG_ERR, "Cannot allocate infopkt stream");
        fail(args, APIERR_MEMORY);
        return false;
    }
    // The zeros matter: depth 0, no flags, no buffer and no window are what let free_stream run on
    // a stream whose opening stopped halfway.
    std::memset(ips, 0, sizeof(*ips));
    *out = ips;
    return true;
}

// Releases memory only. Files must be closed beforehand, and the application's own window memory
// is left alone.
void free_stream(InfopktStream *ips)
{
    if (ips->entries[0].mem != nullptr)
        _tovk_free_func(ips->entries[0].mem, 0, TOVK_ALLOC_MEM_STREAM);
    if (ips->buffer != nullptr)
        _tovk_free_func(ips->buffer, 0, TOVK_ALLOC_IPS_DATA);
    _tovk_free_func(ips, 0, TOVK_ALLOC_IPS_STREAM);
}

bool require_stream(args_infopkt *args)
{
    if (args->ips != nullptr && args->ips->depth > 0)
        return true;
    fail(args, APIERR_BADPARAMETER);
    return false;
}

}  // namespace

extern "C" {

const tovk_compat_entry args_infopkt_compat_info[] = {{0, 0, nullptr, nullptr}};

uint32_t tovk_infopkt_u8(const InfopktRecord *rec, unsigned offset)
{
    // Length counts the 4 header bytes, so a record of length 10 has data offsets 0 to 5: offset 5
    // is read, and offset 6 gives 0.
    if (rec == nullptr || rec->length < INFOPKT_HDR_LEN || offset + 1u > unsigned(rec->length) - INFOPKT_HDR_LEN)
        return 0;
    return rec->data[offset];
}

// Little-endian, with each byte checked on its own. A field cut by the end of the record keeps its
// low byte: with 3 data bytes, offset 2 yields data[2] and a high byte of 0.
uint32_t tovk_infopkt_u16(const InfopktRecord *rec, unsigned offset)
{
    return tovk_infopkt_u8(rec, offset) | tovk_infopkt_u8(rec, offset + 1) << 8;
}

uint32_t tovk_infopkt_u32(const InfopktRecord *rec, unsigned offset)
{
    return tovk_infopkt_u16(rec, offset) | tovk_infopkt_u16(rec, offset + 2) << 16;
}

InfopktStream *TovkIntInfopktOpen(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktOpen", "fname=%s,fmode=%s,use_open_file=%d,fp=0x%p",
                           or_null(args->fname), or_null(args->fmode), args->use_open_file,
                           static_cast<void *>(args->fp));
    InfopktStream *ips = nullptr;
    const bool caller = args->use_open_file != 0;
    // The mode is checked even for a caller's file, where it is not used afterwards. The file name
    // is needed only when the stream opens the file itself.
    if (args->fmode == nullptr || std::strlen(args->fmode) > kMaxMode || args->fmode[0] == '\0' ||
        (caller && args->fp == nullptr) || (!caller && args->fname == nullptr)) {
        fail(args, APIERR_BADPARAMETER);
    } else if (open_stream(args, &ips)) {
        const uint32_t code = push_file(ips, args->fname, args->fmode, caller ? args->fp : nullptr);
        if (code != 0) {
            fail(args, code);
            // No file can be open at this point, because push_file fails before it stores an
            // entry, so freeing the memory is enough.
            free_stream(ips);
            ips = nullptr;
        }
    }
    _tovk_debug_func_exit(nullptr, "ZfkInfopktOpen", &args->res, nullptr);
    return ips;
}

InfopktStream *TovkIntInfopktOpenMem(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktOpenMem",
                           "buf=0x%p,buf_size=%lu,limited_read=%d,valid_data=%lu,buf_func=0x%p,arg=0x%p", args->buf,
                           static_cast<unsigned long>(args->buf_size), args->limited_read,
                           static_cast<unsigned long>(args->valid_data), reinterpret_cast<void *>(args->buf_func),
                           args->arg);
    InfopktStream *ips = nullptr;
    // A null buffer is accepted with size 0; with a callback, the first read or write then fetches
    // the first window. Without a callback, the valid data may not exceed the buffer.
    if (args->buf_size < 0 || (args->buf == nullptr && args->buf_size > 0) ||
        (args->limited_read && (args->valid_data < 0 || (args->buf_func == nullptr && args->valid_data > args->buf_size)))) {
        fail(args, APIERR_BADPARAMETER);
    } else if (open_stream(args, &ips)) {
        auto *w = static_cast<MemWindow *>(_tovk_alloc_func(sizeof(MemWindow), 0, TOVK_ALLOC_MEM_STREAM));
        if (w == nullptr) {
            _tovk_debug(nullptr, DEBUG_ERR, "Cannot allocate infopkt stream");
            fail(args, APIERR_MEMORY);
            free_stream(ips);
            ips = nullptr;
        } else {
            *w = MemWindow{};
            w->base = w->cursor = static_cast<unsigned char *>(args->buf);
            w->size = args->buf_size;
            // A stated limit wins, then a callback makes the end open, and otherwise the whole
            // buffer is data. A 4096-byte buffer thus ends at 300 with limited_read and valid_data
            // 300, and at 4096 without a limit or callback.
            w->end = args->limited_read ? args->valid_data : args->buf_func != nullptr ? kUnboundedEnd : args->buf_size;
            w->func = args->buf_func;
            w->arg = args->arg;
            ips->entries[0].mem = w;
            ips->current = &ips->entries[0];
            ips->depth = 1;
            ips->flags |= kFlagMemory;
        }
    }
    _tovk_debug_func_exit(nullptr, "ZfkInfopktOpenMem", &args->res, nullptr);
    return ips;
}

int TovkIntInfopktClose(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktClose", "ips=0x%p", static_cast<void *>(args->ips));
    int rc = 0;
    InfopktStream *ips = args->ips;
    if (ips == nullptr) {
        fail(args, APIERR_BADPARAMETER);
        rc = -1;
    } else {
        // Goes from the top down so that INDIR files still open are closed too, not just the
        // bottom one.
        for (int i = ips->depth - 1; i >= 0; --i) {
            Entry &e = ips->entries[i];
            if (e.own && e.fp != nullptr)
                rc = std::fclose(e.fp) == 0 ? 0 : -1;
        }
        if (rc != 0)
            fail(args, APIERR_FILEIO);
        // The stream is freed even when closing a file failed, so neither the handle nor a record
        // it returned may be used after this call.
        free_stream(ips);
    }
    _tovk_debug_func_exit(nullptr, "ZfkInfopktClose", &args->res, nullptr);
    return rc;
}

// Returns a pointer into the stream's buffer, valid until a later Get reads another record or the
// stream is closed. Null with no error set means the end of the stream; after most errors the
// position is already past the bad record, so the caller may go on.
InfopktRecord *TovkIntInfopktGet(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktGet", "ips=0x%p,i_mode=%u", static_cast<void *>(args->ips),
                           args->i_mode);
    InfopktRecord *rec = nullptr;
    InfopktStream *ips = args->ips;
    if (!require_stream(args))
        goto out;
    // A pushed-back record is returned as it is, whatever i_mode says. An INDIR record shown once
    // already had its file pushed, so handling it again would open that file twice.
    if (ips->flags & kFlagPushed) {
        ips->flags &= ~kFlagPushed;
        rec = ips->pushed;
        goto out;
    }
    for (;;) {
        unsigned char hdr[INFOPKT_HDR_LEN];
        const long got = entry_read(ips, hdr, 1, sizeof(hdr));
        if (got < 0) {
            _tovk_debug(nullptr, DEBUG_ERR, "Error reading infopkt header");
            fail(args, APIERR_FILEFORMAT);
            goto out;
        }
        // Fewer than 4 bytes left ends this entry. Reading goes on in the file below, or the
        // stream ends if there is none.
        if (got < long(sizeof(hdr))) {
            const int popped = pop_file(ips);
            if (popped == 0)
                goto out;  // the end of the stream
            continue;
        }
        uint16_t type, length;
        // Copied out bytewise because hdr has no alignment guarantee; both fields are in the
        // host's byte order.
        std::memcpy(&type, hdr, 2);
        std::memcpy(&length, hdr + 2, 2);
        // Checked before the length is used to size the buffer or the read.
        if (length < INFOPKT_MIN_LEN || length > INFOPKT_MAX_LEN) {
            fail(args, APIERR_FILEFORMAT);
            _tovk_debug(nullptr, DEBUG_MON | DEBUG_ERR, "Skipping infopkt of bad length %u", length);
            skip_data(ips, length);
            goto out;
        }
        if (!grow_buffer(ips, length)) {
            _tovk_debug(nullptr, DEBUG_ERR, "Cannot allocate infopkt buffer");
            fail(args, APIERR_MEMORY);
            _tovk_debug(nullptr, DEBUG_MON | DEBUG_ERR, "Skipping infopkt of bad length %u", length);
            skip_data(ips, length);
            goto out;
        }
        std::memcpy(ips->buffer, hdr, sizeof(hdr));
        const size_t want = size_t(length) - INFOPKT_HDR_LEN;
        const long data = want == 0 ? 0 : entry_read(ips, ips->buffer + INFOPKT_HDR_LEN, 1, want);
        // Zero what the previous record left behind this one, NUL included.
        if (ips->dirty > length)
            std::memset(ips->buffer + length, 0, ips->dirty - length);
        ips->buffer[length] = 0;
        // Example: after a record of length 50, dirty is 51. A record of length 20 then clears
        // bytes 20 to 50 and sets dirty to 21. This is done before the short-read test, so the
        // count also holds after a failed read.
        ips->dirty = uint32_t(length) + 1;
        if (data < long(want)) {
            _tovk_debug(nullptr, DEBUG_ERR, data < 0 ? "Error reading infopkt data" : "EOF reading infopkt data");
            fail(args, APIERR_FILEFORMAT);
            goto out;
        }
        auto *r = reinterpret_cast<InfopktRecord *>(ips->buffer);
        if (type == INDIR && args->i_mode != INFOPKT_MODE_RAW) {
            // The record's data is the file name, ended at the latest by the NUL behind it. The
            // file below already stands after the INDIR record, so a failed open does not make the
            // next Get meet the same record again.
            const uint32_t code = push_file(ips, reinterpret_cast<const char *>(r->data), "r", nullptr);
            if (code != 0) {
                fail(args, code);
                goto out;
            }
            // The nested file is already on the stack when the INDIR record is returned, so the
            // next Get delivers that file's first record.
            if (args->i_mode == INFOPKT_MODE_SHOW_INDIR) {
                rec = r;
                goto out;
            }
            continue;
        }
        // In this mode such records go to the registered function, or are dropped without one, and
        // are never returned. The function must copy what it wants to keep, as the next read
        // overwrites the buffer.
        if (args->i_mode == INFOPKT_MODE_USER && infopkt_is_user_defined(type)) {
            if (ips->user_func != nullptr)
                ips->user_func(r, ips, ips->user_arg);
            continue;
        }
        rec = r;
        goto out;
    }
out:
    _tovk_debug_func_exit(nullptr, "ZfkInfopktGet", &args->res, nullptr);
    return rec;
}

// A null stream is ignored without an error. A later call replaces the earlier function, and a
// null function turns the callback off.
void TovkIntInfopktUser(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktUser", "ips=0x%p,user_func=0x%p,arg=0x%p",
                           static_cast<void *>(args->ips), reinterpret_cast<void *>(args->user_func), args->arg);
    if (args->ips != nullptr) {
        args->ips->user_func = args->user_func;
        args->ips->user_arg = args->arg;
    }
    _tovk_debug_func_exit(nullptr, "ZfkInfopktUser", &args->res, nullptr);
}

int TovkIntInfopktPut(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktPut", "ips=0x%p,ip=0x%p", static_cast<void *>(args->ips),
                           static_cast<void *>(args->ip));
    int rc = -1;
    if (require_stream(args)) {
        // The record's own length field, at bytes 2 and 3, decides how much is written. It goes
        // out as one element, so a partial write counts as 0 and is reported as a failure.
        uint16_t length = 0;
        if (args->ip != nullptr)
            std::memcpy(&length, reinterpret_cast<const unsigned char *>(args->ip) + 2, 2);
        if (args->ip == nullptr || length < INFOPKT_MIN_LEN || length > INFOPKT_MAX_LEN)
            fail(args, APIERR_BADPARAMETER);  // a record no reader would take
        else if (entry_write(args->ips, reinterpret_cast<const unsigned char *>(args->ip), length, 1) != 1)
            fail(args, APIERR_FILEIO);
        else
            rc = 0;
    }
    _tovk_debug_func_exit(nullptr, "ZfkInfopktPut", &args->res, nullptr);
    return rc;
}

int TovkIntInfopktUnget(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktUnget", "ips=0x%p,ip=0x%p", static_cast<void *>(args->ips),
                           static_cast<void *>(args->ip));
    int rc = -1;
    if (require_stream(args) && !(args->ips->flags & kFlagPushed)) {
        // Only the pointer is kept, so the record must stay valid until the next Get hands it
        // back. There is one slot: a second Unget before that returns -1 and leaves RES alone.
        args->ips->pushed = args->ip;
        args->ips->flags |= kFlagPushed;
        rc = 0;
    }
    _tovk_debug_func_exit(nullptr, "ZfkInfopktUnget", &args->res, nullptr);
    return rc;
}

int64_t TovkIntInfopktFtell(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktFtell", "ips=0x%p", static_cast<void *>(args->ips));
    const int64_t pos = require_stream(args) ? entry_tell(args->ips) : -1;
    _tovk_debug_func_exit(nullptr, "ZfkInfopktFtell", &args->res, nullptr);
    return pos;
}

// Moves within the current entry and does not leave a nested file. A pushed-back record survives
// the seek and is still what the next Get returns.
int TovkIntInfopktFseek(args_infopkt *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkInfopktFseek", "ips=0x%p,offset=%ld,origin=%d",
                           static_cast<void *>(args->ips), static_cast<long>(args->offset), args->origin);
    int rc = 1;
    if (require_stream(args))
        rc = entry_seek(args->ips, args->offset, args->origin, &args->res);
    _tovk_debug_func_exit(nullptr, "ZfkInfopktFseek", &args->res, nullptr);
    return rc;
}

// The compatibility wrappers: args_infopkt has one layout, so only the
// version check applies, and only RES is copied back.
#define PYRN_IPS_WRAP(ret, name, fail)                                                                        \
    ret Tovk##name(args_infopkt *args)                                                                        \
    {                                                                                                         \
        return pyrn::compat::call(args_infopkt_compat_info, nullptr, args, nullptr, static_cast<ret>(fail),   \
                                  pyrn::compat::Exit::res_only, [](args_infopkt *a) { return TovkInt##name(a); }); \
    }
PYRN_IPS_WRAP(InfopktStream *, InfopktOpen, nullptr)
PYRN_IPS_WRAP(InfopktStream *, InfopktOpenMem, nullptr)
PYRN_IPS_WRAP(int, InfopktClose, -1)
PYRN_IPS_WRAP(InfopktRecord *, InfopktGet, nullptr)
PYRN_IPS_WRAP(int, InfopktPut, -1)
PYRN_IPS_WRAP(int, InfopktUnget, -1)
PYRN_IPS_WRAP(int64_t, InfopktFtell, -1)
PYRN_IPS_WRAP(int, InfopktFseek, -1)
#undef PYRN_IPS_WRAP

void TovkInfopktUser(args_infopkt *args)
{
    (void)pyrn::compat::call(args_infopkt_compat_info, nullptr, args, nullptr, 0, pyrn::compat::Exit::res_only,
                             [](args_infopkt *a) {
                                 // The operation returns nothing, so the lambda supplies a 0 to
                                 // match the int failure value given to call; the result is
                                 // discarded.
                                 TovkIntInfopktUser(a);
                                 return 0;
                             });
}

}  // extern "C"
