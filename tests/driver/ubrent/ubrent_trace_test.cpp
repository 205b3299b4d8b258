// The traced-request entries (kind 6) that device requests leave in the
// history: the request counter, the request's low byte and, for a direct
// transfer, its whole record, in the ring of the access session's address.
#include "ubrent_fixture.h"

#include <cstring>

namespace ubrent_test {
namespace {

// The device number that both tests create their sessions on and send their requests to.
constexpr int kDev = 100;

// One decoded history entry. The data stays empty when the entry carries none or when its data
// length does not fit.
struct Entry {
    uint8_t kind = 0;
    std::vector<uint8_t> data;
};

// The entries of a ring, oldest first: {u16 length, ..., kind at 10, data
// length at 11, data from 12}.
std::vector<Entry> Entries(const std::vector<uint8_t> &r)
{
    std::vector<Entry> out;
    // Twelve bytes must remain, so that the length, the kind at 10 and the data length at 11 can
    // be read.
    for (size_t i = 0; i + 12 <= r.size();) {
        // The length does not count its own two bytes, so an entry spans 2 + len. A length under
        // 10 would not reach byte 11, and it ends the walk, as does an entry running past the
        // ring.
        uint32_t len = r[i] | (r[i + 1] << 8);
        if (len < 10 || i + 2 + len > r.size())
            break;
        Entry e;
        e.kind = r[i + 10];
        uint32_t n = r[i + 11];
        // For len 13 the entry spans 15 bytes, so at most 3 data bytes fit. A larger n leaves the
        // data empty, but the entry is still kept.
        if (12 + n <= 2 + len)
            e.data.assign(r.begin() + (long)i + 12, r.begin() + (long)i + 12 + n);
        out.push_back(e);
        i += 2 + len;
    }
    return out;
}

class UbrentTraceTest : public UbrentTest {
protected:
    // The address of an access session, as its history ring is keyed.
    TOVKANOR_ADDRESS SessionAddr(uint32_t hSession)
    {
        // The check hands out the session record, which is released once the address is copied. If
        // it fails, the expectation is recorded and an all-zero address is returned.
        access_session_info *as = nullptr;
        TOVKANOR_ADDRESS a{};
        EXPECT_EQ(ubrent_session_check(ubrent_process_key(kDev), hSession, 0, &as), GDI_STS_OK);
        if (as) {
            a = as->m_addr;
            ubrent_session_release(as);
        }
        return a;
    }
};

TEST_F(UbrentTraceTest, DirectTransferIsTracedWithItsWholeRecord)
{
    tovk_session_create_destroy s = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(s.err, 0u);
    TOVKANOR_ADDRESS a = SessionAddr(s.hSession);
    kerndep_user_thread_caps_set(1u << KERNDEP_CAP_RAWIO);
    uint8_t data[16] = {};
    tovk_direct_xfer x{};
    x.hSession = s.hSession;
    x.mod_num = 9;
    x.buf = data;
    x.buf_len = sizeof(data);
    x.direction = 1;
    x.mod_addr = 0x1234;
    // The request writes its result into x, so the comparison needs a copy taken before the call.
    tovk_direct_xfer sent = x;
    ASSERT_EQ(Ioctl(kDev, TOVK_DIRECT_XFER, &x), 0);
    EXPECT_EQ(x.err, (uint32_t)GDI_STS_PORTNOTEXIST) << "no board transport here";

    std::vector<Entry> e = Entries(Ring(a.mm_bModule, a.mm_bChannel));
    const Entry *found = nullptr;
    // There is no break, so the newest matching entry wins. The size is two counter bytes, one
    // request byte and the record.
    for (const Entry &i : e)
        if (i.kind == DRO_VAK_HIST_KIND_IOCTL && i.data.size() == 3 + sizeof(tovk_direct_xfer))
            found = &i;
    ASSERT_NE(found, nullptr) << "a kind-6 entry carrying the record, in the session's ring";
    EXPECT_EQ(found->data[0] | (found->data[1] << 8), tovk_ioctl_ct);
    EXPECT_EQ(found->data[2], (uint8_t)TOVK_DIRECT_XFER);
    EXPECT_EQ(std::memcmp(found->data.data() + 3, &sent, sizeof(sent)), 0);
}

TEST_F(UbrentTraceTest, TrafficRequestIsTracedAtStartAndEndWithOneCount)
{
    tovk_session_create_destroy s = Create(kDev, Addr(0, 0, 0, 0));
    ASSERT_EQ(s.err, 0u);
    TOVKANOR_ADDRESS a = SessionAddr(s.hSession);
    uint8_t buf[64] = {};
    tovk_send_rcv r{};
    r.hSession = s.hSession;
    r.msg = buf;
    r.msg_len = sizeof(buf);
    r.timeout = 0;
    uint16_t before = tovk_ioctl_ct;
    ASSERT_EQ(Ioctl(kDev, TOVK_MSG_RECEIVE, &r), 0);
    // The cast keeps the difference right when the 16-bit counter wraps: from 65535 to 0 it is
    // still 1.
    EXPECT_EQ((uint16_t)(tovk_ioctl_ct - before), 1u) << "the request is counted once";

    std::vector<Entry> e = Entries(Ring(a.mm_bModule, a.mm_bChannel));
    const Entry *start = nullptr, *end = nullptr;
    for (const Entry &i : e) {
        // The size is tested before the bytes are indexed. Matching the current counter leaves out
        // the entries of earlier requests, such as the session's creation.
        if (i.data.size() < 3 || (i.data[0] | (i.data[1] << 8)) != tovk_ioctl_ct ||
            i.data[2] != (uint8_t)TOVK_MSG_RECEIVE)
            continue;
        if (i.kind == DRO_VAK_HIST_KIND_IOCTL)
            start = &i;
        else if (i.kind == DRO_VAK_HIST_KIND_IOCTL_RET)
            end = &i;
    }
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->data.size(), 3u);
    ASSERT_NE(end, nullptr);
    // The end entry has one byte more than the three of the start entry.
    EXPECT_EQ(end->data.size(), 4u);
}

}  // namespace
}  // namespace ubrent_test
