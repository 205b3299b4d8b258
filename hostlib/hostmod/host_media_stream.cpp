/*
 * Turns a stream's stored endpoints, and the SRTP keys given to it, into the tag lists that a
 * call-switch request carries. Each Build method opens a Cursor on the caller's buffer, puts its
 * tags in a fixed order starting with the port class or key number, and lets finish report the
 * length. The first failure sticks in the cursor, so the builders need not check each tag.
 * Addresses are kept as text and converted only while a list is built, under the local family.
 */
#include "host_media_stream.h"

#include <netinet/in.h>

#include <cstring>

#include "ccc_sysdep.h"
#include "tovk_telctrl_vocab.h"

namespace {

constexpr uint32_t kU8 = 0x00, kU16 = 0x01, kU32 = 0x02, kChars = 0x10;

// Keeps at most 127 characters and always ends them with a zero; null gives an empty address. The
// source must not be the target buffer itself, since that is cleared first.
void copy_address(char (&to)[128], const char *from)
{
    std::memset(to, 0, sizeof(to));
    if (from != nullptr)
        std::memcpy(to, from, strnlen(from, sizeof(to) - 1));
}

// A tag cursor over the caller's buffer: every tag is checked to fit
// before it is written.
struct Cursor {
    uint8_t *start, *at, *end;
    // Once false it stays false and later puts write nothing, so the single check in finish covers
    // the whole list.
    bool ok = true;
    // A len of 0 means that data is not an address but the number itself, carried in the pointer;
    // four bytes are then reserved for it.
    bool put(uint32_t id, uint32_t type, uint32_t len, const void *data)
    {
        if (!ok)
            return false;
        // length field, id, type (at most 2 bytes each as ext bytes) and the value
        const size_t value = len == 0 ? 4 : len;
        // The check takes the largest header, so an IPv6 address needs 22 free bytes. A list may
        // be refused near the end of the buffer even if its last tag would have come out shorter.
        if (size_t(end - at) < 6 + value) {
            ok = false;
            return false;
        }
        args_packet t;
        std::memset(&t, 0, sizeof(t));
        t.verb = TOVK_VERB_START;
        t.tag_ptr = at;
        t.tag_id = id;
        t.tag_type = type;
        t.tag_data_len = len;
        t.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
        if (TovkIntFormTag(&t) <= 0 || t.res.status != 0) {
            ok = false;
            return false;
        }
        // Advances by the length the tag really took, not by the reserve checked above.
        at += t.tag_len;
        return true;
    }
    bool value(uint32_t id, uint32_t type, uint32_t v)
    {
        return put(id, type, 0, reinterpret_cast<void *>(uintptr_t(v)));
    }
    // On failure *length keeps the buffer size it came in with, although some tags may already be
    // in the buffer.
    int finish(int *length)
    {
        if (!ok)
            return -1;
        *length = int(at - start);
        return 0;
    }
};

// A missing or non-positive length gives a cursor with no room, so the first put fails; a null
// buffer or length fails from the start.
Cursor cursor(uint8_t *buffer, int *length)
{
    const int size = length != nullptr && *length > 0 ? *length : 0;
    Cursor c{buffer, buffer, buffer + size};
    c.ok = buffer != nullptr && length != nullptr;
    return c;
}

// An address tag of the stream's family into the cursor.
bool address_tag(CHostMediaStream &s, Cursor &c, uint32_t id, const char *text)
{
    if (!c.ok)
        return false;
    args_packet t;
    std::memset(&t, 0, sizeof(t));
    // An address that does not convert fails the whole list, so none goes out without its
    // endpoint.
    if (!s.FillArgPktWithIPAddress(&t, id, text)) {
        c.ok = false;
        return false;
    }
    // For IPv6 the data pointer leads to the stream's v6_bytes_, so the tag must be written before
    // the next address is converted.
    return c.put(t.tag_id, t.tag_type, t.tag_data_len, t.tag_data_ptr);
}

}  // namespace

void CHostMediaStream::SetLocalMediaIpAddress(const char *a) { copy_address(local_address_, a); }
void CHostMediaStream::SetRemoteMediaIpAddress(const char *a) { copy_address(remote_address_, a); }

// A null line zeroes the stored one, so no earlier key stays behind; SetRemoteCryptoLine does the
// same.
void CHostMediaStream::SetLocalCryptoLine(const CIPI_crypto_line *l)
{
    if (l != nullptr)
        local_crypto_ = *l;
    else
        std::memset(&local_crypto_, 0, sizeof(local_crypto_));
}

void CHostMediaStream::SetRemoteCryptoLine(const CIPI_crypto_line *l)
{
    if (l != nullptr)
        remote_crypto_ = *l;
    else
        std::memset(&remote_crypto_, 0, sizeof(remote_crypto_));
}

bool CHostMediaStream::FillArgPktWithIPAddress(args_packet *t, uint32_t tag_id, const char *text)
{
    sockaddr_storage ss{};
    // On Linux family 10 is AF_INET6 and 2 is AF_INET, with socket addresses of 28 and 16 bytes. A
    // family other than 10 is handled as IPv4.
    socklen_t size = local_family_ == 10 ? 28 : 16;
    if (CECC_SysDep::ConvertStringToIPAddress(text, local_family_ == 10 ? QZxIPFamily(10) : QZxIPFamily(2),
                                              reinterpret_cast<sockaddr *>(&ss), &size) != 0)
        return false;
    t->tag_id = tag_id;
    if (local_family_ == 10) {
        std::memcpy(v6_bytes_, &reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr, 16);
        t->tag_type = kU8;
        t->tag_data_len = 16;
        t->tag_data_ptr = v6_bytes_;
        return true;
    }
    // The four address bytes in reverse: a.b.c.d as a << 24 | b << 16 | c << 8 | d.
    unsigned char b[4];
    std::memcpy(b, &reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr, 4);
    const uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    t->tag_type = kU32;
    t->tag_data_len = 0;
    t->tag_data_ptr = reinterpret_cast<unsigned char *>(uintptr_t(v));
    return true;
}

int CHostMediaStream::BuildRtpSourceConnectList(int mode, uint8_t *buffer, int *length)
{
    Cursor c = cursor(buffer, length);
    // The modify bit does not affect which endpoints are listed: 0x43 becomes 3, meaning both.
    // Mode 2 lists the local end alone and mode 1 the remote end.
    mode &= ~int(kModeModify);
    const bool v6 = local_family_ == 10;
    c.value(CALLSW_TAG_PORT_CLASS, kU8, kClassRtp);
    if (mode == 2 || mode == 3) {
        address_tag(*this, c, v6 ? CALLSW_TAG_LOCAL_RTP_IPV6 : CALLSW_TAG_LOCAL_RTP_IP, local_address_);
        if (v6)
            c.value(CALLSW_TAG_LOCAL_RTP_SCOPEID, kU32, scope_id_);
        c.value(CALLSW_TAG_LOCAL_RTP_PORT, kU16, local_port_);
        address_tag(*this, c, v6 ? CALLSW_TAG_LOCAL_RTCP_IPV6 : CALLSW_TAG_LOCAL_RTCP_IP, local_address_);
        if (v6)
            c.value(CALLSW_TAG_LOCAL_RTCP_SCOPEID, kU32, scope_id_);
        // RTCP uses the port after RTP, as is usual: RTP on 4000 gives RTCP on 4001. The remote
        // end follows the same rule.
        c.value(CALLSW_TAG_LOCAL_RTCP_PORT, kU16, local_port_ + 1);
    }
    if (mode == 1 || mode == 3) {
        // Both ends of a stream are of its local family and scope.
        address_tag(*this, c, v6 ? CALLSW_TAG_REMOTE_RTP_IPV6 : CALLSW_TAG_REMOTE_RTP_IP, remote_address_);
        if (v6)
            c.value(CALLSW_TAG_REMOTE_RTP_SCOPEID, kU32, scope_id_);
        c.value(CALLSW_TAG_REMOTE_RTP_PORT, kU16, remote_port_);
        address_tag(*this, c, v6 ? CALLSW_TAG_REMOTE_RTCP_IPV6 : CALLSW_TAG_REMOTE_RTCP_IP, remote_address_);
        if (v6)
            c.value(CALLSW_TAG_REMOTE_RTCP_SCOPEID, kU32, scope_id_);
        c.value(CALLSW_TAG_REMOTE_RTCP_PORT, kU16, remote_port_ + 1);
    }
    return c.finish(length);
}

// UDPTL has a single port at each end, so there are no RTCP tags here.
int CHostMediaStream::BuildUdptlSourceConnectList(int mode, uint8_t *buffer, int *length)
{
    Cursor c = cursor(buffer, length);
    const bool v6 = local_family_ == 10;
    c.value(CALLSW_TAG_PORT_CLASS, kU8, kClassUdptl);
    if (mode == 2 || mode == 3) {
        address_tag(*this, c, v6 ? CALLSW_TAG_LOCAL_IPV6 : CALLSW_TAG_LOCAL_IP, local_address_);
        if (v6)
            c.value(CALLSW_TAG_LOCAL_SCOPEID, kU32, scope_id_);
        c.value(CALLSW_TAG_LOCAL_PORT, kU16, local_port_);
    }
    if (mode == 1 || mode == 3) {
        address_tag(*this, c, v6 ? CALLSW_TAG_REMOTE_IPV6 : CALLSW_TAG_REMOTE_IP, remote_address_);
        if (v6)
            c.value(CALLSW_TAG_REMOTE_SCOPEID, kU32, scope_id_);
        c.value(CALLSW_TAG_REMOTE_PORT, kU16, remote_port_);
    }
    return c.finish(length);
}

// The board side is named by its unit, with stream and slot 0; nothing stored in the stream goes
// into this list.
int CHostMediaStream::BuildDestinationConnectList(uint8_t *buffer, int *length, int unit)
{
    Cursor c = cursor(buffer, length);
    c.value(CALLSW_TAG_PORT_CLASS, kU8, kClassBoard);
    c.value(CALLSW_TAG_PORT_UNIT, kU16, uint32_t(unit));
    c.value(CALLSW_TAG_PORT_STREAM, kU16, 0);
    c.value(CALLSW_TAG_PORT_STREAM_SLOT, kU16, 0);
    return c.finish(length);
}

int CHostMediaStream::BuildSrtpConnectList(uint8_t *buffer, int *length, const CIPI_inline_parameter *key,
                                           const QZxSRTPInfo *, int key_number)
{
    if (key == nullptr)
        return -1;
    Cursor c = cursor(buffer, length);
    // The key lifetime 2^n packets as two halves; n from the SDES
    // parameter (1 to 48; 0 none given, which stands for 2^32), bounded:
    // an exponent past 63 saturates.
    const int32_t n = key->lifetime < 0 ? 0 : key->lifetime;
    uint32_t high = 0, low = 0;
    if (n == 0)
        high = 1;
    else if (n <= 31)
        low = uint32_t(1) << n;
    else if (n <= 63)
        high = uint32_t(1) << (n - 32);
    else
        high = low = 0xFFFFFFFFu;
    // The SRTCP lifetime has a single 32-bit tag: 0 stays 0, 20 gives 1048576, and 32 or more
    // saturates.
    const int32_t m = key->lifetime_above_17 < 0 ? 0 : key->lifetime_above_17;
    const uint32_t srtcp = m == 0 ? 0 : (m <= 31 ? uint32_t(1) << m : 0xFFFFFFFFu);
    int32_t key_bits = key->master_key_length < 0 ? 0 : key->master_key_length;
    int32_t salt_bits = key->master_salt_length < 0 ? 0 : key->master_salt_length;
    // The lengths are in bits and are cut to the size of the key arrays, so the puts below cannot
    // read past them.
    if (key_bits > 8 * int32_t(sizeof(key->master_key)))
        key_bits = 8 * int32_t(sizeof(key->master_key));
    if (salt_bits > 8 * int32_t(sizeof(key->master_salt)))
        salt_bits = 8 * int32_t(sizeof(key->master_salt));
    c.value(CALLSW_TAG_SRTP_KEY_NUM, kU16, uint32_t(key_number));
    c.value(CALLSW_TAG_SRTP_LIFE_TIME_HIGH, kU32, high);
    c.value(CALLSW_TAG_SRTP_LIFE_TIME_LOW, kU32, low);
    c.value(CALLSW_TAG_SRTCP_LIFE_TIME, kU32, srtcp);
    c.value(CALLSW_TAG_SRTP_MKI_LENGTH, kU32, uint32_t(key->mki_length));
    c.value(CALLSW_TAG_SRTP_MKI_VALUE, kU32, uint32_t(key->mki_value));
    c.value(CALLSW_TAG_SRTP_MASTER_KEY_LENGTH, kU32, uint32_t(key_bits));
    // An empty key must be skipped, because put would take a length of 0 to mean that the pointer
    // is the value. Bits round up to bytes: 128 gives 16.
    if (key_bits > 0)
        c.put(CALLSW_TAG_SRTP_MASTER_KEY, kChars, uint32_t((key_bits + 7) / 8), key->master_key);
    c.value(CALLSW_TAG_SRTP_MASTER_SALT_KEY_LENGTH, kU32, uint32_t(salt_bits));
    // The salt follows the same rule: 112 bits give 14 bytes.
    if (salt_bits > 0)
        c.put(CALLSW_TAG_SRTP_MASTER_SALT_KEY, kU8, uint32_t((salt_bits + 7) / 8), key->master_salt);
    return c.finish(length);
}
