// DID digits and protocol parameter files of the trunk-port base.
//
// DID: the digits collected on an incoming call (the called number and any
// further digits) are split into a DNIS and an ANI by the port's DID
// format: raw (the whole DID, optionally with digits stripped from its
// front), dnis_ani or ani_dnis (two parts told apart by the second part's
// prefix or by the first part's digit count), dnis or ani (one part). A
// part ends at the termination text or at its digit count.
//
// Protocol parameter files carry the signalling parameters of CAS, R2 and
// analog ports: a 12-byte little-endian header (signature 0x3C4D, header
// size 12, reserved, data size, kind, checksum) and the data block.
#include <cstdio>
#include <cstring>
#include <memory>

#include "ecc_dchannel.h"
#include "ecc_trace.h"

namespace {

// The reader rejects a file unless both values match exactly, before it looks at the kind or the
// data size. In the file the signature is the bytes 4D 3C.
constexpr uint16_t kSignature = 0x3C4D;
constexpr uint16_t kHeaderSize = 12;

// Formatting a null pointer with %s is undefined, so trace arguments that may be null pass through
// here.
const char *or_null(const char *s) { return s != nullptr ? s : "null"; }

// The first place of `needle` within text[0, length).
const char *find_in(const char *text, size_t length, const char *needle)
{
    const size_t n = std::strlen(needle);
    // An empty needle counts as not found, unlike strstr, so an unset prefix or termination can
    // never match at the start.
    if (n == 0 || n > length)
        return nullptr;
    // The length bounds the search because a part is a slice of a longer string and has no
    // terminator at its own end.
    for (size_t i = 0; i + n <= length; ++i)
        if (std::memcmp(text + i, needle, n) == 0)
            return text + i;
    return nullptr;
}

// Assembling the value from bytes keeps the result independent of the host's byte order and of the
// alignment of p.
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Returns true once the DID holds everything its format asks for, false while digits are still
// missing or the input is unusable. The results are pointers into did and ani, not copies: they
// live only as long as those strings, and a part must be read by its size because it need not be
// terminated there.
bool CECC_DChannel::GetDDIInfo(const char *did, const char **dnis, int *dnis_size, const char *ani,
                               const char **ani_out, int *ani_size)
{
    // The separately supplied ANI is handed out first, so it stands even when the DID is empty.
    // The raw format keeps it; the other formats overwrite it with what the DID yields.
    if (ani_out != nullptr && ani != nullptr && ani_size != nullptr) {
        *ani_out = ani;
        *ani_size = static_cast<int>(std::strlen(ani));
    }
    if (did == nullptr || dnis == nullptr || dnis_size == nullptr || ani == nullptr || ani_out == nullptr ||
        ani_size == nullptr || did[0] == '\0')
        return false;

    bool needed = false, reject = false;
    int max_digits = 0, timeout = 0;
    // Of these four values only max_digits is used here, and only by the raw format.
    GetDDIparameters(&needed, &max_digits, &timeout, &reject);
    int mode = 0, format = 0, encoding = 0, dnis_digits = 0, ani_digits = 0;
    char dnis_prefix[64] = "", ani_prefix[64] = "", termination[64] = "";
    GetDDIparametersEx(&mode, &format, &encoding, dnis_prefix, &dnis_digits, ani_prefix, &ani_digits, termination);
    // Forces an end on each text, so the strlen calls below stay inside the arrays even if a text
    // filled all 64 bytes.
    dnis_prefix[sizeof(dnis_prefix) - 1] = ani_prefix[sizeof(ani_prefix) - 1] = termination[sizeof(termination) - 1] =
        '\0';

    const size_t did_len = std::strlen(did);
    const char *const end = did + did_len;
    bool complete = false;

    if (format == 0) {
        const char *d = did;
        int n = static_cast<int>(did_len);
        // Digits are stripped only once the DID is long enough; until then the whole DID is
        // reported as incomplete. With max_digits 7 and offset 3, "5551234" gives "1234" and
        // complete, while "555123" comes back unchanged.
        if (n >= max_digits) {
            complete = true;
            const int offset = GetDIDOffset();
            if (offset != 0) {
                // An offset that covers the whole DID leaves no DNIS, yet the DID still counts as
                // complete. A negative offset strips nothing.
                if (offset >= n) {
                    d = nullptr;
                    n = 0;
                } else if (offset > 0) {
                    d += offset;
                    n -= offset;
                }
            }
        }
        *dnis = d;
        *dnis_size = n;
    } else {
        if (format > 4 || format < 0)
            return false;
        // Formats 1 to 4 are dnis_ani, ani_dnis, dnis and ani. From here the code works on a first
        // and a second part, and these flags map them back to DNIS and ANI at the end.
        const bool dnis_first = format == 1 || format == 3;
        const bool two_parts = format == 1 || format == 2;
        const char *first_prefix = dnis_first ? dnis_prefix : ani_prefix;
        const char *second_prefix = dnis_first ? ani_prefix : dnis_prefix;
        const int first_count = dnis_first ? dnis_digits : ani_digits;
        int second_count = dnis_first ? ani_digits : dnis_digits;

        // First part: after its prefix, to the end of the DID.
        const char *first = did;
        const char *first_prefix_at = nullptr;
        const size_t first_prefix_len = std::strlen(first_prefix);
        // The first prefix is optional: if the DID does not start with it, the first part begins
        // at the first digit.
        if (first_prefix_len != 0 && std::strncmp(did, first_prefix, first_prefix_len) == 0) {
            first_prefix_at = did;
            first += first_prefix_len;
        }
        size_t first_len = static_cast<size_t>(end - first);
        const char *second = nullptr;
        size_t second_len = 0;
        const char *second_prefix_at = nullptr;
        const size_t second_prefix_len = std::strlen(second_prefix);
        bool have_second = false;
        if (two_parts) {
            // A configured second prefix is the only separator tried; the first part's digit count
            // is not a fallback when the prefix is missing. With DNIS prefix "*", ANI prefix "#"
            // and termination "*", "*1234#567*" splits into "1234" and "567*", and the termination
            // then cuts the latter to "567".
            if (second_prefix_len != 0) {
                const char *q = find_in(first, first_len, second_prefix);
                if (q != nullptr) {
                    second_prefix_at = q;
                    first_len = static_cast<size_t>(q - first);
                    second = q + second_prefix_len;
                    second_len = static_cast<size_t>(end - second);
                    have_second = true;
                }
            } else if (first_count >= 0 && first_len > static_cast<size_t>(first_count)) {
                second = first + first_count;
                second_len = first_len - static_cast<size_t>(first_count);
                first_len = static_cast<size_t>(first_count);
                have_second = true;
            }
        } else {
            // A single part is treated as the second one, with its own digit count, so the ending
            // rules below serve both cases.
            second = first;
            second_len = first_len;
            second_count = first_count;
            have_second = true;
        }
        const char *term_at = nullptr;
        if (have_second) {
            // When a termination text is set, it alone completes the DID and the digit count is
            // ignored. Searching from the second part keeps the same text in the first prefix or
            // first part from ending the DID early.
            if (termination[0] != '\0') {
                term_at = find_in(second, second_len, termination);
                if (term_at != nullptr) {
                    second_len = static_cast<size_t>(term_at - second);
                    complete = true;
                }
            } else if (second_count >= 0 && second_len >= static_cast<size_t>(second_count)) {
                second_len = static_cast<size_t>(second_count);
                complete = true;
            }
        }
        // The parts are not terminated at their size, so each %s prints on to the end of the DID;
        // the size beside it tells how much belongs to the part.
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "did(%s), 1st_prefix_start(%s), 1st_prefix_size(%d), 1st_digits_start(%s), 1st_digits_size(%d), "
                 "2nd_prefix_start(%s), 2nd_prefix_size(%d), 2nd_digits_start(%s), 2nd_digits_size(%d), "
                 "term_start(%s), term_size(%d)",
                 did, or_null(first_prefix_at), int(first_prefix_at != nullptr ? first_prefix_len : 0),
                 or_null(first), int(first_len), or_null(second_prefix_at),
                 int(second_prefix_at != nullptr ? second_prefix_len : 0), or_null(second), int(second_len),
                 or_null(term_at), int(term_at != nullptr ? std::strlen(termination) : 0));
        const char **first_out = dnis_first ? dnis : ani_out;
        int *first_size = dnis_first ? dnis_size : ani_size;
        const char **second_out = dnis_first ? ani_out : dnis;
        int *second_size = dnis_first ? ani_size : dnis_size;
        *first_out = first;
        *first_size = static_cast<int>(first_len);
        *second_out = second;
        *second_size = static_cast<int>(second_len);
        // The ending rules shortened second_len, not first_len, so a single part takes its size
        // from there. The other number is cleared, including an ANI supplied by the caller.
        if (!two_parts) {
            *first_size = static_cast<int>(second_len);
            *second_out = nullptr;
            *second_size = 0;
        }
    }
    // Callers see one form of "no number": a null pointer with size 0.
    if (*dnis_size == 0)
        *dnis = nullptr;
    if (*ani_size == 0)
        *ani_out = nullptr;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
             "complete(%d) did_format(%d), did(%s), start_dnis(%s), dnis_size(%d), start_ani(%s), ani_size(%d)",
             int(complete), format, did, or_null(*dnis), *dnis_size, or_null(*ani_out), *ani_size);
    return complete;
}

// The data block is read into a scratch buffer and handed out only once its
// checksum holds: a failed read leaves the caller's buffer (often its
// defaults) as it was. A caller must say how much room it has.
uint16_t CECC_DChannel::ProtocolChecksum(const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint16_t sum = 0;
    // Bytes are added as signed values, modulo 65536: 01 FF sums to 0, and FF alone to 0xFFFF. An
    // unsigned sum would reject files with bytes above 0x7F.
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint16_t>(sum + static_cast<int8_t>(p[i]));
    return sum;
}

// capacity is in and out: the room in buffer on entry, the size of the data block on success. On
// failure it is left unchanged.
bool CECC_DChannel::ReadProtocolFile(const char *path, void *buffer, uint32_t *capacity)
{
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Reading protocol file %s", or_null(path));
    if (path == nullptr || path[0] == '\0') {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Unable to open protocol file <%s>", or_null(path));
        return false;
    }
    // The owning pointer closes the file on every return below.
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rb"), &std::fclose);
    if (!f) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Unable to open protocol file <%s>", path);
        return false;
    }
    unsigned char hdr[kHeaderSize];
    if (std::fread(hdr, 1, sizeof(hdr), f.get()) != sizeof(hdr)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Cannot read protocol header, file %s", path);
        return false;
    }
    const uint16_t signature = le16(hdr), header_size = le16(hdr + 2), data_size = le16(hdr + 6),
                   kind = le16(hdr + 8), checksum = le16(hdr + 10);
    if (signature != kSignature) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Incorrect protocol header signature (read(%x) != %x)",
                 unsigned(signature), unsigned(kSignature));
        return false;
    }
    // With the size fixed at 12, the data block starts right where the header read stopped, so no
    // seek is needed.
    if (header_size != kHeaderSize) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Incorrect protocol header size, file %s", path);
        return false;
    }
    // Only kinds with a zero high byte and a listed low byte have their size checked; others pass
    // on to the room and checksum tests.
    if ((kind >> 8) == 0) {
        struct Kind {
            uint8_t kind;
            const char *name;
            uint16_t size;
        };
        static const Kind kinds[] = {{0, "lec", 164}, {5, "r2", 168}, {7, "analog", 164}};
        for (const Kind &k : kinds)
            if ((kind & 0xFF) == k.kind && data_size != k.size) {
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                         "ERROR : Protocol (%s) size %d doesn't match data structure size %d", k.name, int(data_size),
                         int(k.size));
                return false;
            }
    }
    const uint32_t room = capacity != nullptr && buffer != nullptr ? *capacity : 0;
    // The null tests are needed besides the room test: an empty data block would pass with room 0
    // and *capacity would then be written through null.
    if (room < data_size || capacity == nullptr || buffer == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Protocol size %d too small for data structure size %d",
                 int(data_size), int(room));
        return false;
    }
    // The extra byte keeps the allocation non-empty for an empty block, and nothrow turns a lack
    // of memory into a false return.
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[data_size + 1u]);
    if (!scratch || std::fread(scratch.get(), 1, data_size, f.get()) != data_size) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Cannot read protocol data, file %s", path);
        return false;
    }
    if (ProtocolChecksum(scratch.get(), data_size) != checksum) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ERROR : Invalid checksum reading protocol, file %s", path);
        return false;
    }
    if (data_size > 0)
        std::memcpy(buffer, scratch.get(), data_size);
    *capacity = data_size;
    return true;
}
