// The marshalling table against the record layouts, and the host side of a
// request: frame checks, pointer confinement and the reply's extents.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devhost_call.h"
#include "devhost_client.h"
#include "devhost_wire.h"
#include "kerndep.h"

namespace {

// ---- The table ------------------------------------------------------------------

struct Row {
    uint32_t code;
    uint32_t rec_size;
    int rec_dir;
    int ptr_off;   // -1: no pointer field
    int len_off;
    int mode;
};

// Sizes and offsets as the device records lay them out.
const Row kRows[] = {
    {0x4600, 24, DEVHOST_REC_OUT, -1, 0, 0},
    {0x4601, 12, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4602, 12, DEVHOST_REC_IN, -1, 0, 0},
    {0x4603, 12, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4604, 12, DEVHOST_REC_IN, -1, 0, 0},
    {0x4605, 12, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4606, 12, DEVHOST_REC_IN, -1, 0, 0},
    {0x4607, 288, DEVHOST_REC_INOUT, 8, 4, DEVHOST_BUF_OUT},
    {0x4608, 288, DEVHOST_REC_IN, -1, 0, 0},
    {0x4609, 0, DEVHOST_REC_NONE, -1, 0, 0},
    {0x460A, 28, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x460B, 28, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x460C, 56, DEVHOST_REC_INOUT, 8, 16, DEVHOST_BUF_IN},
    {0x460D, 56, DEVHOST_REC_INOUT, 8, 16, DEVHOST_BUF_OUT},
    {0x460E, 12, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x460F, 16, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4610, 32, DEVHOST_REC_INOUT, 8, 16, DEVHOST_BUF_BY_DIRECTION},
    {0x4611, 0, DEVHOST_REC_NONE, -1, 0, 0},
    {0x4612, 316, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4613, 12, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4614, 8, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4615, 8, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4616, 8, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4617, 68, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4618, 12, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x4619, 56, DEVHOST_REC_INOUT, 8, 16, DEVHOST_BUF_IN},
    {0x461A, 56, DEVHOST_REC_INOUT, 8, 16, DEVHOST_BUF_OUT},
    {0x461B, 8, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x461C, 16, DEVHOST_REC_INOUT, -1, 0, 0},
    {0x461D, 0, DEVHOST_REC_NONE, -1, 0, 0},
    {0x461E, 12, DEVHOST_REC_OUT, -1, 0, 0},
    {0x461F, 0, DEVHOST_REC_NONE, -1, 0, 0},
    {0x4620, 288, DEVHOST_REC_IN, 8, 4, DEVHOST_BUF_IN},
    {0x4621, 0, DEVHOST_REC_NONE, -1, 0, 0},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == TOVK_IOCTL_COUNT, "every request code");

class DevhostTableRow : public ::testing::TestWithParam<Row> {};

TEST_P(DevhostTableRow, MatchesTheRecordLayout)
{
    const Row &r = GetParam();
    const devhost_request_desc *d = devhost_request_find(r.code);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->code, r.code);
    EXPECT_EQ(d->rec_size, r.rec_size) << d->name;
    EXPECT_EQ(d->rec_dir, r.rec_dir) << d->name;
    if (r.ptr_off < 0) {
        EXPECT_EQ(d->nptrs, 0u) << d->name;
    } else {
        ASSERT_EQ(d->nptrs, 1u) << d->name;
        EXPECT_EQ(d->ptrs[0].ptr_off, r.ptr_off) << d->name;
        EXPECT_EQ(d->ptrs[0].len_off, r.len_off) << d->name;
        EXPECT_EQ(d->ptrs[0].mode, r.mode) << d->name;
    }
}

INSTANTIATE_TEST_SUITE_P(DevhostRequests, DevhostTableRow, ::testing::ValuesIn(kRows));

TEST(DevhostTable, CodesOutsideTheRangeHaveNoRow)
{
    EXPECT_EQ(devhost_request_find(0x45FF), nullptr);
    EXPECT_EQ(devhost_request_find(0x4622), nullptr);
    EXPECT_EQ(devhost_request_find(0x4630), nullptr);
    EXPECT_EQ(devhost_request_at(TOVK_IOCTL_COUNT), nullptr);
}

TEST(DevhostTable, DirectTransferDirectionChoosesTheWay)
{
    const devhost_request_desc *d = devhost_request_find(TOVK_DIRECT_XFER);
    tovk_direct_xfer x{};
    x.direction = 0;
    EXPECT_EQ(devhost_ptr_seg_flags(&d->ptrs[0], &x), DEVHOST_SEG_IN);
    x.direction = 1;
    EXPECT_EQ(devhost_ptr_seg_flags(&d->ptrs[0], &x), DEVHOST_SEG_OUT);
    EXPECT_EQ(d->ptrs[0].dir_off, offsetof(tovk_direct_xfer, direction));
}

// ---- Frames -----------------------------------------------------------------------

// Builds a request frame's header and body.
struct Frame {
    devhost_frame_hdr h{};
    std::vector<uint8_t> body;

    explicit Frame(uint32_t code)
    {
        h.magic = DEVHOST_MAGIC_REQUEST;
        h.version = DEVHOST_WIRE_VERSION;
        h.code = code;
    }
    template <typename T> void record(const T &rec)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&rec);
        body.insert(body.end(), p, p + sizeof(T));
        h.rec_len = sizeof(T);
    }
    void seg(uint16_t region, uint16_t flags, uint32_t capacity, const std::vector<uint8_t> &data)
    {
        devhost_seg_hdr s{};
        s.region = region;
        s.flags = flags;
        s.capacity = capacity;
        s.len = static_cast<uint32_t>(data.size());
        const auto *p = reinterpret_cast<const uint8_t *>(&s);
        body.insert(body.end(), p, p + sizeof(s));
        body.insert(body.end(), data.begin(), data.end());
        h.nsegs++;
    }
    devhost_frame_hdr &done()
    {
        h.body_len = static_cast<uint32_t>(body.size());
        return h;
    }
};

tovk_send_rcv send_record(uint32_t len, uint64_t ptr = 0x1000)
{
    tovk_send_rcv r{};
    r.msg = reinterpret_cast<void *>(static_cast<uintptr_t>(ptr));
    r.msg_len = len;
    return r;
}

struct BadFrame {
    const char *what;
    Frame (*make)();
};

Frame bad_record_length()
{
    Frame f(TOVK_MSG_SEND);
    tovk_ver v{};
    f.record(v);  // 24 bytes where 56 belong
    return f;
}
Frame unknown_field()
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(4));
    f.seg(16, DEVHOST_SEG_IN, 4, {1, 2, 3, 4});
    return f;
}
Frame duplicate_field()
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(4));
    f.seg(8, DEVHOST_SEG_IN, 4, {1, 2, 3, 4});
    f.seg(8, DEVHOST_SEG_IN, 4, {1, 2, 3, 4});
    return f;
}
Frame wrong_direction()
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(4));
    f.seg(8, DEVHOST_SEG_OUT, 4, {});
    return f;
}
Frame capacity_too_big()
{
    Frame f(TOVK_MSG_RECEIVE);
    f.record(send_record(4));
    f.seg(8, DEVHOST_SEG_OUT, DEVHOST_REGION_MAX + 1, {});
    return f;
}
// The host would hold a buffer of the declared capacity for the request:
// never more than the record itself says the buffer holds.
Frame out_capacity_beyond_the_record()
{
    Frame f(TOVK_MSG_RECEIVE);
    f.record(send_record(16));
    f.seg(8, DEVHOST_SEG_OUT, DEVHOST_REGION_MAX, {});
    return f;
}
Frame in_capacity_beyond_the_record()
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(4));
    f.seg(8, DEVHOST_SEG_IN, 8, {1, 2, 3, 4});
    return f;
}
Frame data_beyond_capacity()
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(2));
    f.seg(8, DEVHOST_SEG_IN, 2, {1, 2, 3});
    return f;
}
Frame data_for_an_out_buffer()
{
    Frame f(TOVK_MSG_RECEIVE);
    f.record(send_record(2));
    f.seg(8, DEVHOST_SEG_OUT, 2, {1, 2});
    return f;
}
Frame segment_for_a_null_pointer()
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(2, 0));
    f.seg(8, DEVHOST_SEG_IN, 2, {1, 2});
    return f;
}
Frame record_for_a_request_without_one()
{
    Frame f(TOVK_DRIVER_REINIT);
    tovk_ver v{};
    f.record(v);
    return f;
}
Frame record_for_an_unknown_code()
{
    Frame f(0x4630);
    tovk_ver v{};
    f.record(v);
    return f;
}
Frame segment_without_record()
{
    Frame f(TOVK_MSG_SEND);
    f.seg(8, DEVHOST_SEG_IN, 2, {1, 2});
    return f;
}
Frame trailing_bytes()
{
    Frame f(TOVK_GET_VERSION);
    tovk_ver v{};
    f.record(v);
    f.body.push_back(0);
    return f;
}
Frame truncated_segment_header()
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(2));
    f.body.resize(f.body.size() + 8);
    f.h.nsegs = 1;
    return f;
}

const BadFrame kBadFrames[] = {
    {"bad_record_length", bad_record_length},
    {"unknown_field", unknown_field},
    {"duplicate_field", duplicate_field},
    {"wrong_direction", wrong_direction},
    {"capacity_too_big", capacity_too_big},
    {"out_capacity_beyond_the_record", out_capacity_beyond_the_record},
    {"in_capacity_beyond_the_record", in_capacity_beyond_the_record},
    {"data_beyond_capacity", data_beyond_capacity},
    {"data_for_an_out_buffer", data_for_an_out_buffer},
    {"segment_for_a_null_pointer", segment_for_a_null_pointer},
    {"record_for_a_request_without_one", record_for_a_request_without_one},
    {"record_for_an_unknown_code", record_for_an_unknown_code},
    {"segment_without_record", segment_without_record},
    {"trailing_bytes", trailing_bytes},
    {"truncated_segment_header", truncated_segment_header},
};

class DevhostMalformedFrame : public ::testing::TestWithParam<BadFrame> {};

TEST_P(DevhostMalformedFrame, IsRefusedWithEinval)
{
    Frame f = GetParam().make();
    devhost_frame_hdr &h = f.done();
    ASSERT_EQ(devhost_hdr_check(&h, DEVHOST_MAGIC_REQUEST), 0);
    devhost_call c;
    EXPECT_EQ(devhost_call_parse(&c, &h, f.body.data()), EINVAL);
    EXPECT_EQ(c.nregions, 0u);  // nothing to release
}

INSTANTIATE_TEST_SUITE_P(DevhostFrames, DevhostMalformedFrame, ::testing::ValuesIn(kBadFrames),
                         [](const ::testing::TestParamInfo<BadFrame> &i) { return std::string(i.param.what); });

TEST(DevhostFrameHeader, UnreadableHeadersEndTheConnection)
{
    devhost_frame_hdr h{};
    h.magic = DEVHOST_MAGIC_REQUEST;
    h.version = DEVHOST_WIRE_VERSION;
    EXPECT_EQ(devhost_hdr_check(&h, DEVHOST_MAGIC_REQUEST), 0);
    EXPECT_EQ(devhost_hdr_check(&h, DEVHOST_MAGIC_REPLY), -1);
    h.version = 2;
    EXPECT_EQ(devhost_hdr_check(&h, DEVHOST_MAGIC_REQUEST), -1);
    h.version = DEVHOST_WIRE_VERSION;
    h.body_len = DEVHOST_FRAME_MAX + 1;
    EXPECT_EQ(devhost_hdr_check(&h, DEVHOST_MAGIC_REQUEST), -1);
}

// ---- Running a request against a stand-in core ---------------------------------------

// The stand-in copies the record and its buffer through the layer's user
// copy, as the driver does.
struct Stub {
    static int ioctl(int, int cmd, void *arg, int *)
    {
        tovk_send_rcv r;
        if (GDI_APL_IOCTL_INT_CopyInOut(arg, &r, sizeof(r), 1))
            return EFAULT;
        uint8_t buf[64];
        if (cmd == TOVK_MSG_SEND) {
            // reads the whole packet
            if (r.msg_len > sizeof(buf) || GDI_APL_IOCTL_INT_CopyInOut(r.msg, buf, r.msg_len, 1))
                return EFAULT;
            r.err = buf[0];
        } else if (cmd == TOVK_MSG_RECEIVE) {
            // writes two separate extents: [0, 4) and [8, 12)
            std::memset(buf, 0xAB, sizeof(buf));
            if (GDI_APL_IOCTL_INT_CopyInOut(buf, r.msg, 4, 0) ||
                GDI_APL_IOCTL_INT_CopyInOut(buf, static_cast<uint8_t *>(r.msg) + 8, 4, 0))
                return EFAULT;
            r.msg_len = 12;
        }
        if (GDI_APL_IOCTL_INT_CopyInOut(&r, arg, sizeof(r), 0))
            return EFAULT;
        return 0;
    }
};

const devhost_entry_ops kStubOps = {nullptr, nullptr, Stub::ioctl, nullptr, nullptr};

TEST(DevhostCall, SendReadsTheMarshalledPacket)
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(3, 0x7777));
    f.seg(8, DEVHOST_SEG_IN, 3, {42, 1, 2});
    devhost_frame_hdr &h = f.done();
    devhost_call c;
    ASSERT_EQ(devhost_call_parse(&c, &h, f.body.data()), 0);
    EXPECT_EQ(devhost_call_run(&c, &kStubOps, 1), 0);
    tovk_send_rcv out;
    std::memcpy(&out, c.record, sizeof(out));
    EXPECT_EQ(out.err, 42u);
    // the client's pointer value comes back, not the host's copy
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.msg), 0x7777u);
    devhost_call_release(&c);
}

// A record that claims more than was sent faults, whatever its pointer.
TEST(DevhostCall, LengthBeyondWhatWasSentFaults)
{
    Frame f(TOVK_MSG_SEND);
    f.record(send_record(40, 0x7777));
    f.seg(8, DEVHOST_SEG_IN, 40, {1, 2, 3});  // the client could read only 3
    devhost_frame_hdr &h = f.done();
    devhost_call c;
    ASSERT_EQ(devhost_call_parse(&c, &h, f.body.data()), 0);
    EXPECT_EQ(devhost_call_run(&c, &kStubOps, 1), EFAULT);
    devhost_call_release(&c);
}

TEST(DevhostCall, PointerThatWasNotSentFaults)
{
    Frame f(TOVK_MSG_SEND);
    tovk_send_rcv r = send_record(3);
    // a pointer into the host's own memory must not be followed
    uint8_t host_memory[3] = {9, 9, 9};
    r.msg = host_memory;
    f.record(r);
    devhost_frame_hdr &h = f.done();
    devhost_call c;
    ASSERT_EQ(devhost_call_parse(&c, &h, f.body.data()), 0);
    EXPECT_EQ(devhost_call_run(&c, &kStubOps, 1), EFAULT);
    devhost_call_release(&c);
}

// The reply carries exactly the extents written, so bytes between them keep
// the caller's contents.
TEST(DevhostCall, ReplyCarriesOnlyWrittenExtents)
{
    Frame f(TOVK_MSG_RECEIVE);
    f.record(send_record(16));
    f.seg(8, DEVHOST_SEG_OUT, 16, {});
    devhost_frame_hdr &h = f.done();
    devhost_call c;
    ASSERT_EQ(devhost_call_parse(&c, &h, f.body.data()), 0);
    ASSERT_EQ(devhost_call_run(&c, &kStubOps, 1), 0);
    size_t len = 0;
    uint8_t *reply = devhost_reply_build(&c, h.code, 0, &len);
    ASSERT_NE(reply, nullptr);
    devhost_frame_hdr rh;
    std::memcpy(&rh, reply, sizeof(rh));
    EXPECT_EQ(rh.magic, DEVHOST_MAGIC_REPLY);
    EXPECT_EQ(rh.nsegs, 3u);  // the record, and two extents of the buffer
    size_t pos = sizeof(rh);
    std::vector<std::pair<uint32_t, uint32_t>> buffer_extents;
    for (unsigned i = 0; i < rh.nsegs; i++) {
        devhost_seg_hdr s;
        std::memcpy(&s, reply + pos, sizeof(s));
        pos += sizeof(s) + s.len;
        if (s.region == 8)
            buffer_extents.emplace_back(s.offset, s.len);
        else
            EXPECT_EQ(s.region, DEVHOST_REGION_RECORD);
    }
    EXPECT_EQ(pos, len);
    std::sort(buffer_extents.begin(), buffer_extents.end());
    ASSERT_EQ(buffer_extents.size(), 2u);
    EXPECT_EQ(buffer_extents[0], std::make_pair(0u, 4u));
    EXPECT_EQ(buffer_extents[1], std::make_pair(8u, 4u));
    free(reply);
    devhost_call_release(&c);
}

// A host's own buffer takes the written buffer when it fits (nothing is
// allocated for the request), cleared as a fresh one would be; a larger one
// is allocated.
TEST(DevhostCall, CallersScratchTakesTheWrittenBufferWhenItFits)
{
    uint8_t scratch[64];
    for (uint32_t want : {16u, 65u}) {
        SCOPED_TRACE(want);
        std::memset(scratch, 0x5A, sizeof(scratch));
        Frame f(TOVK_MSG_RECEIVE);
        f.record(send_record(want));
        f.seg(8, DEVHOST_SEG_OUT, want, {});
        devhost_frame_hdr &h = f.done();
        devhost_call c;
        ASSERT_EQ(devhost_call_parse_with(&c, &h, f.body.data(), scratch, sizeof(scratch)), 0);
        ASSERT_EQ(c.nregions, 2u);
        const bool fits = want <= sizeof(scratch);
        EXPECT_EQ(c.regions[1].base == scratch, fits);
        EXPECT_EQ(c.regions[1].owned, fits ? 0 : 1);
        for (uint32_t i = 0; i < want; i++)
            ASSERT_EQ(c.regions[1].base[i], 0) << i;
        // The reply is the same as without the scratch.
        ASSERT_EQ(devhost_call_run(&c, &kStubOps, 1), 0);
        size_t len = 0;
        uint8_t *built = devhost_reply_build(&c, h.code, 0, &len);
        ASSERT_NE(built, nullptr);
        ASSERT_EQ(devhost_reply_size(&c), len);
        std::vector<uint8_t> written(len);
        devhost_reply_write(&c, h.code, 0, written.data());
        EXPECT_EQ(std::memcmp(built, written.data(), len), 0);
        free(built);
        devhost_call_release(&c);
    }
}

TEST(DevhostCall, AdjacentWritesMerge)
{
    uint8_t rec[16] = {};
    devhost_call c{};
    c.nregions = 1;
    c.regions[0].base = rec;
    c.regions[0].size = sizeof(rec);
    c.regions[0].id = DEVHOST_REGION_RECORD;
    uint8_t src[8] = {};
    for (uint32_t off = 0; off < 16; off += 4)
        ASSERT_EQ(devhost_call_copy(src, rec + off, 4, 0, &c), 0);
    ASSERT_EQ(c.regions[0].next, 1u);
    EXPECT_EQ(c.regions[0].ext[0].off, 0u);
    EXPECT_EQ(c.regions[0].ext[0].len, 16u);
    // one byte past the end faults
    EXPECT_NE(devhost_call_copy(src, rec + 9, 8, 0, &c), 0);
    EXPECT_NE(devhost_call_copy(rec + 9, src, 8, 1, &c), 0);
}

// ---- The client against a host that answers wrongly ------------------------------

// Reads one request and answers with a reply whose one segment writes
// `len` bytes at `offset` of the receive buffer.
void answer_once(int fd, uint32_t offset, uint32_t len)
{
    devhost_frame_hdr h;
    ASSERT_EQ(devhost_read_full(fd, &h, sizeof(h)), 1);
    std::vector<uint8_t> body(h.body_len);
    ASSERT_EQ(devhost_read_full(fd, body.data(), body.size()), 1);
    devhost_frame_hdr r{};
    r.magic = DEVHOST_MAGIC_REPLY;
    r.version = DEVHOST_WIRE_VERSION;
    r.code = h.code;
    r.nsegs = 1;
    devhost_seg_hdr s{};
    s.region = 8;
    s.offset = offset;
    s.len = len;
    std::vector<uint8_t> out(sizeof(s) + len, 0xEE);
    std::memcpy(out.data(), &s, sizeof(s));
    r.body_len = static_cast<uint32_t>(out.size());
    devhost_write_full(fd, &r, sizeof(r), out.data(), out.size());
}

struct ReplyCase {
    const char *what;
    uint32_t offset, len;
    int want;
    int broken;
};

class DevhostClientReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DevhostClientReply, IsCheckedBeforeAnythingIsWritten)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const ReplyCase &c = GetParam();
    std::thread host([&] { answer_once(sv[1], c.offset, c.len); });
    uint8_t buf[32];
    std::memset(buf, 0x11, sizeof(buf));
    tovk_send_rcv r = send_record(16, 0);
    r.msg = buf;  // 16 bytes offered; the rest of buf must stay as it is
    int broken = 0;
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_MSG_RECEIVE, &r, &broken), c.want);
    EXPECT_EQ(broken, c.broken);
    host.join();
    for (uint32_t i = 0; i < sizeof(buf); i++) {
        bool written = c.want == 0 && i >= c.offset && i < c.offset + c.len;
        EXPECT_EQ(buf[i], written ? 0xEE : 0x11) << "byte " << i;
    }
    close(sv[0]);
    close(sv[1]);
}

const ReplyCase kReplyCases[] = {
    {"inside_the_buffer", 4, 8, 0, 0},
    {"up_to_its_end", 0, 16, 0, 0},
    {"past_its_end", 8, 9, EIO, 1},
    {"offset_beyond_it", 17, 0, EIO, 1},
};

INSTANTIATE_TEST_SUITE_P(DevhostClient, DevhostClientReply, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.what); });

// A driver that writes many separate pieces of a receive buffer (a table
// filled field by field): every other pair of bytes, more pieces than the
// region keeps in itself.
struct ScatterStub {
    static constexpr uint32_t kPieces = 40;
    static int ioctl(int, int, void *arg, int *)
    {
        tovk_send_rcv r;
        if (GDI_APL_IOCTL_INT_CopyInOut(arg, &r, sizeof(r), 1))
            return EFAULT;
        const uint8_t piece[2] = {0xAB, 0xCD};
        for (uint32_t i = 0; i < kPieces; i++) {
            // in an order that merges nothing: the odd pieces first
            uint32_t k = i < kPieces / 2 ? 2 * i + 1 : 2 * (i - kPieces / 2);
            if (GDI_APL_IOCTL_INT_CopyInOut(piece, static_cast<uint8_t *>(r.msg) + 4 * k, 2, 0))
                return EFAULT;
        }
        return 0;
    }
};

// Through the client and back: the driver's pieces arrive, and the gaps
// between them keep the caller's own bytes (merged into wider extents,
// the gaps would come back as the host's zeros).
TEST(DevhostCall, ManySeparatePiecesLeaveTheGapsAlone)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const devhost_entry_ops ops = {nullptr, nullptr, ScatterStub::ioctl, nullptr, nullptr};
    std::thread host([&] {
        devhost_frame_hdr h;
        ASSERT_EQ(devhost_read_full(sv[1], &h, sizeof(h)), 1);
        std::vector<uint8_t> body(h.body_len);
        ASSERT_EQ(devhost_read_full(sv[1], body.data(), body.size()), 1);
        devhost_call c;
        ASSERT_EQ(devhost_call_parse(&c, &h, body.data()), 0);
        int result = devhost_call_run(&c, &ops, 1);
        size_t len = 0;
        uint8_t *reply = devhost_reply_build(&c, h.code, result, &len);
        ASSERT_NE(reply, nullptr);
        devhost_write_full(sv[1], reply, len, nullptr, 0);
        free(reply);
        devhost_call_release(&c);
    });
    std::vector<uint8_t> buf(4 * ScatterStub::kPieces, 0x11);
    tovk_send_rcv r = send_record(static_cast<uint32_t>(buf.size()), 0);
    r.msg = buf.data();
    int broken = 0;
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_MSG_RECEIVE, &r, &broken), 0);
    host.join();
    for (size_t i = 0; i < buf.size(); i++) {
        uint8_t want = i % 4 == 0 ? 0xAB : i % 4 == 1 ? 0xCD : 0x11;
        EXPECT_EQ(buf[i], want) << "byte " << i;
    }
    close(sv[0]);
    close(sv[1]);
}

// A request that writes more separate pieces than a reply can carry faults
// instead of sending back anything it did not write.
TEST(DevhostCall, PiecesBeyondTheReplysCountFault)
{
    static std::vector<uint8_t> big(4 * (DEVHOST_MAX_WRITTEN_PIECES + 1));
    Frame f(TOVK_MSG_RECEIVE);
    f.record(send_record(static_cast<uint32_t>(big.size())));
    f.seg(8, DEVHOST_SEG_OUT, static_cast<uint32_t>(big.size()), {});
    devhost_frame_hdr &h = f.done();
    devhost_call c;
    ASSERT_EQ(devhost_call_parse(&c, &h, f.body.data()), 0);
    devhost_region *r = &c.regions[1];
    const uint8_t b = 1;
    int faults = 0;
    for (uint32_t k = 0; k <= DEVHOST_MAX_WRITTEN_PIECES; k++)
        faults += devhost_call_copy(&b, r->base + 4 * k, 1, 0, &c);
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(r->next, DEVHOST_MAX_WRITTEN_PIECES);
    size_t len = 0;
    uint8_t *reply = devhost_reply_build(&c, h.code, 0, &len);
    ASSERT_NE(reply, nullptr);
    devhost_frame_hdr rh;
    std::memcpy(&rh, reply, sizeof(rh));
    EXPECT_EQ(rh.nsegs, DEVHOST_MAX_WRITTEN_PIECES);
    free(reply);
    devhost_call_release(&c);
}

// ---- What the client sends of the caller's memory ---------------------------------

// Two pages, the second unreadable: `readable` bytes before its start are
// the caller's buffer or record, as far as it reads.
struct FaultingMemory {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uint8_t *base = nullptr;
    FaultingMemory()
    {
        void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return;
        base = static_cast<uint8_t *>(m);
        for (size_t i = 0; i < page; i++)
            base[i] = static_cast<uint8_t>(i * 7 + 1);
        mprotect(base + page, page, PROT_NONE);
    }
    ~FaultingMemory()
    {
        if (base)
            munmap(base, 2 * page);
    }
    uint8_t *ending(size_t readable) { return base + page - readable; }
};

// One request frame as the host read it.
struct SeenFrame {
    devhost_frame_hdr h;
    std::vector<uint8_t> body;
};

// Reads frames, answering each with an empty success, until a version
// request (the marker that ends the case) has come.
std::vector<SeenFrame> host_until_version(int fd)
{
    std::vector<SeenFrame> seen;
    for (;;) {
        SeenFrame f{};
        if (devhost_read_full(fd, &f.h, sizeof(f.h)) != 1 || devhost_hdr_check(&f.h, DEVHOST_MAGIC_REQUEST) != 0)
            return seen;
        f.body.resize(f.h.body_len);
        if (!f.body.empty() && devhost_read_full(fd, f.body.data(), f.body.size()) != 1)
            return seen;
        devhost_frame_hdr r{};
        r.magic = DEVHOST_MAGIC_REPLY;
        r.version = DEVHOST_WIRE_VERSION;
        r.code = f.h.code;
        devhost_write_full(fd, &r, sizeof(r), nullptr, 0);
        bool marker = f.h.code == TOVK_GET_VERSION;
        seen.push_back(std::move(f));
        if (marker)
            return seen;
    }
}

struct SentCase {
    const char *what;
    uint32_t code;          // TOVK_MSG_SEND: a packet of `size` bytes; else the record itself
    size_t size;            // bytes the caller names
    size_t readable;        // of them, readable before the fault
    int want;               // the call's answer
    bool sent;              // a frame went
    uint32_t want_len;      // MSG_SEND: the packet bytes it carried
};

class DevhostClientSends : public ::testing::TestWithParam<SentCase> {};

// A buffer or record whose memory ends in a fault: the frame that goes
// carries a buffer as far as it reads, a record that cannot be read sends
// nothing, and in every case the stream stays in step (the next request's
// frame follows whole).
TEST_P(DevhostClientSends, WhatTheCallersMemoryHolds)
{
    const SentCase &c = GetParam();
    FaultingMemory mem;
    ASSERT_NE(mem.base, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The smallest send buffer the system allows: a frame short enough to
    // go straight from the caller's memory still goes whole or not at all.
    int smallest = 1;
    ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest)), 0);
    std::vector<SeenFrame> seen;
    std::thread host([&] { seen = host_until_version(sv[1]); });
    int broken = 0;
    uint8_t *src = mem.ending(c.readable);
    if (c.code == TOVK_MSG_SEND) {
        tovk_send_rcv r = send_record(static_cast<uint32_t>(c.size), reinterpret_cast<uintptr_t>(src));
        EXPECT_EQ(devhost_client_call(sv[0], c.code, &r, &broken), c.want);
    } else {
        EXPECT_EQ(devhost_client_call(sv[0], c.code, src, &broken), c.want);
    }
    EXPECT_EQ(broken, 0);
    tovk_ver v{};
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_GET_VERSION, &v, &broken), 0);
    EXPECT_EQ(broken, 0);
    host.join();
    ASSERT_EQ(seen.size(), c.sent ? 2u : 1u);
    EXPECT_EQ(seen.back().h.code, static_cast<uint32_t>(TOVK_GET_VERSION));
    EXPECT_EQ(seen.back().h.rec_len, sizeof(tovk_ver));
    if (c.sent) {
        const SeenFrame &f = seen.front();
        ASSERT_EQ(f.h.code, c.code);
        if (c.code == TOVK_MSG_SEND) {
            ASSERT_EQ(f.h.nsegs, 1u);
            devhost_seg_hdr s;
            ASSERT_GE(f.body.size(), sizeof(tovk_send_rcv) + sizeof(s));
            std::memcpy(&s, f.body.data() + sizeof(tovk_send_rcv), sizeof(s));
            EXPECT_EQ(s.capacity, c.size);
            EXPECT_EQ(s.len, c.want_len);
            ASSERT_EQ(f.body.size(), sizeof(tovk_send_rcv) + sizeof(s) + c.want_len);
            EXPECT_EQ(std::memcmp(f.body.data() + sizeof(tovk_send_rcv) + sizeof(s), src, c.want_len), 0);
        } else {
            ASSERT_EQ(f.body.size(), c.size);
            EXPECT_EQ(std::memcmp(f.body.data(), src, c.size), 0);
        }
    }
    close(sv[0]);
    close(sv[1]);
}

const SentCase kSentCases[] = {
    // a packet that goes with the frame straight from the caller's memory
    {"packet_readable", TOVK_MSG_SEND, 1024, 1024, 0, true, 1024},
    // the same size cut by a fault: as far as it reads
    {"packet_cut_by_a_fault", TOVK_MSG_SEND, 1024, 300, 0, true, 300},
    {"packet_unreadable", TOVK_MSG_SEND, 64, 0, 0, true, 0},
    // too long to go straight: from checked copies, cut or whole
    {"long_packet_cut_by_a_fault", TOVK_MSG_SEND, 3000, 2500, 0, true, 2500},
    {"long_packet_readable", TOVK_MSG_SEND, 3000, 3000, 0, true, 3000},
    // a record without pointers: sent as it is, or nothing at all
    {"record_readable", TOVK_SESSION_CREATE, sizeof(tovk_session_create_destroy),
     sizeof(tovk_session_create_destroy), 0, true, 0},
    {"record_cut_by_a_fault", TOVK_SESSION_CREATE, sizeof(tovk_session_create_destroy), 8, EFAULT, false, 0},
};

INSTANTIATE_TEST_SUITE_P(DevhostClient, DevhostClientSends, ::testing::ValuesIn(kSentCases),
                         [](const ::testing::TestParamInfo<SentCase> &i) { return std::string(i.param.what); });

// ---- What the client writes of a reply into the caller's memory -----------------

// Answers one receive with its record and `len` bytes of the buffer (0xEE),
// the reply written in two pieces when `split` is nonzero (the first piece
// ends `split` bytes into the buffer's bytes), then answers frames until a
// version request has come.
void answer_receive(int fd, uint32_t len, uint32_t split)
{
    devhost_frame_hdr h;
    ASSERT_EQ(devhost_read_full(fd, &h, sizeof(h)), 1);
    std::vector<uint8_t> body(h.body_len);
    ASSERT_EQ(devhost_read_full(fd, body.data(), body.size()), 1);
    ASSERT_GE(body.size(), sizeof(tovk_send_rcv));
    std::vector<uint8_t> out(sizeof(devhost_frame_hdr));
    auto seg = [&out](uint16_t region, const uint8_t *p, uint32_t n) {
        devhost_seg_hdr s{};
        s.region = region;
        s.len = n;
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&s);
        out.insert(out.end(), b, b + sizeof(s));
        out.insert(out.end(), p, p + n);
    };
    seg(DEVHOST_REGION_RECORD, body.data(), sizeof(tovk_send_rcv));
    std::vector<uint8_t> data(len, 0xEE);
    seg(8, data.data(), len);
    devhost_frame_hdr r{};
    r.magic = DEVHOST_MAGIC_REPLY;
    r.version = DEVHOST_WIRE_VERSION;
    r.code = h.code;
    r.nsegs = 2;
    r.body_len = static_cast<uint32_t>(out.size() - sizeof(r));
    std::memcpy(out.data(), &r, sizeof(r));
    size_t first = split ? out.size() - len + split : out.size();
    devhost_write_full(fd, out.data(), first, nullptr, 0);
    if (first < out.size())
        devhost_write_full(fd, out.data() + first, out.size() - first, nullptr, 0);
    host_until_version(fd);
}

struct WrittenCase {
    const char *what;
    uint32_t writable;  // bytes of the 64-byte buffer before its memory faults
    uint32_t len;       // bytes of it the reply writes
    uint32_t split;     // the reply in two pieces, the first ending this far into them (0: one)
    int want;
};

class DevhostClientWrites : public ::testing::TestWithParam<WrittenCase> {};

// The reply's bytes go to the caller's buffer as far as its memory takes
// them, a fault is reported as EFAULT, the record comes back, and the
// stream stays in step (the next request's reply is read as its own),
// whether the reply came in one piece or in two and whichever faulted.
TEST_P(DevhostClientWrites, AsFarAsTheCallersMemoryTakes)
{
    const WrittenCase &c = GetParam();
    FaultingMemory mem;
    ASSERT_NE(mem.base, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread host([&] { answer_receive(sv[1], c.len, c.split); });
    uint8_t *buf = mem.ending(c.writable);
    std::memset(buf, 0x11, c.writable);
    tovk_send_rcv r = send_record(64, reinterpret_cast<uintptr_t>(buf));
    r.hSession = 0x12345678;
    int broken = 0;
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_MSG_RECEIVE, &r, &broken), c.want);
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(r.hSession, 0x12345678u);
    EXPECT_EQ(r.msg, buf);
    tovk_ver v{};
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_GET_VERSION, &v, &broken), 0);
    EXPECT_EQ(broken, 0);
    host.join();
    uint32_t reached = std::min(c.len, c.writable);
    for (uint32_t i = 0; i < c.writable; i++)
        EXPECT_EQ(buf[i], i < reached ? 0xEE : 0x11) << "byte " << i;
    close(sv[0]);
    close(sv[1]);
}

const WrittenCase kWrittenCases[] = {
    {"whole", 64, 64, 0, 0},
    {"shorter_than_the_buffer", 64, 20, 0, 0},
    {"cut_by_a_fault", 32, 64, 0, EFAULT},
    {"in_two_pieces", 64, 64, 16, 0},
    {"second_piece_faults", 32, 64, 16, EFAULT},
    {"first_piece_faults", 32, 64, 48, EFAULT},
    {"nothing_writable", 0, 64, 0, EFAULT},
};

INSTANTIATE_TEST_SUITE_P(DevhostClient, DevhostClientWrites, ::testing::ValuesIn(kWrittenCases),
                         [](const ::testing::TestParamInfo<WrittenCase> &i) { return std::string(i.param.what); });

// A record the reply cannot be written to (read-only memory) faults, and
// the stream stays in step.
TEST(DevhostClient, RecordThatCannotBeWrittenFaults)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    ASSERT_EQ(mprotect(m, page, PROT_READ), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread host([&] {
        devhost_frame_hdr h;
        if (devhost_read_full(sv[1], &h, sizeof(h)) != 1)
            return;
        std::vector<uint8_t> body(h.body_len);
        if (!body.empty() && devhost_read_full(sv[1], body.data(), body.size()) != 1)
            return;
        devhost_frame_hdr r{};
        r.magic = DEVHOST_MAGIC_REPLY;
        r.version = DEVHOST_WIRE_VERSION;
        r.code = h.code;
        r.nsegs = 1;
        devhost_seg_hdr s{};
        s.region = DEVHOST_REGION_RECORD;
        s.len = sizeof(tovk_ver);
        std::vector<uint8_t> out(sizeof(s) + sizeof(tovk_ver), 0x5A);
        std::memcpy(out.data(), &s, sizeof(s));
        r.body_len = static_cast<uint32_t>(out.size());
        devhost_write_full(sv[1], &r, sizeof(r), out.data(), out.size());
        host_until_version(sv[1]);
    });
    int broken = 0;
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_GET_VERSION, m, &broken), EFAULT);
    EXPECT_EQ(broken, 0);
    tovk_ver v{};
    EXPECT_EQ(devhost_client_call(sv[0], TOVK_GET_VERSION, &v, &broken), 0);
    EXPECT_EQ(broken, 0);
    host.join();
    EXPECT_EQ(static_cast<const uint8_t *>(m)[0], 0);
    munmap(m, page);
    close(sv[0]);
    close(sv[1]);
}

// The checked copies address the process by its pid, which the client
// keeps: a child made by fork (or by a raw clone, which runs no atfork
// handler) must copy its own memory, not its parent's at the same address.
TEST(DevhostClient, ChildCopiesItsOwnMemory)
{
    static volatile uint32_t value = 1;
    uint32_t got = 0;
    ASSERT_EQ(devhost_user_read(&got, const_cast<uint32_t *>(&value), sizeof(got)), sizeof(got));
    ASSERT_EQ(got, 1u);
    struct Child {
        static int run(void *)
        {
            value = 2;  // the child's copy of the page
            uint32_t seen = 0;
            if (devhost_user_read(&seen, const_cast<uint32_t *>(&value), sizeof(seen)) != sizeof(seen))
                return 3;
            return seen == 2 ? 0 : 4;
        }
    };
    pid_t forked = fork();
    ASSERT_GE(forked, 0);
    if (forked == 0)
        _exit(Child::run(nullptr));
    std::vector<uint8_t> stack(256 * 1024);
    pid_t cloned = clone(Child::run, stack.data() + stack.size(), SIGCHLD, nullptr);
    ASSERT_GT(cloned, 0);
    for (pid_t p : {forked, cloned}) {
        int status = 0;
        ASSERT_EQ(waitpid(p, &status, 0), p);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (p == forked ? "fork" : "clone");
    }
    EXPECT_EQ(value, 1u);
}

TEST(DevhostClient, BrokenConnectionIsNotUsedAgain)
{
    int broken = 1;
    tovk_ver v{};
    EXPECT_EQ(devhost_client_call(-1, TOVK_GET_VERSION, &v, &broken), EIO);
}

} // namespace

// ---- Reading a frame with as few reads as it takes ---------------------------------

namespace {

struct ReadSomeCase {
    const char *name;
    std::vector<size_t> chunks;  // written one after another, then the writer closes
    size_t min, cap;
    long want;                   // devhost_read_some's answer
};

class DevhostReadSome : public ::testing::TestWithParam<ReadSomeCase> {};

TEST_P(DevhostReadSome, ReadsAtLeastMinAndAtMostCap)
{
    const ReadSomeCase &c = GetParam();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
        uint8_t next = 0;
        for (size_t n : c.chunks) {
            std::vector<uint8_t> b(n);
            for (auto &x : b)
                x = next++;
            devhost_write_full(sv[1], b.data(), b.size(), nullptr, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::shutdown(sv[1], SHUT_WR);
    });
    std::vector<uint8_t> buf(c.cap + 8, 0xEE);
    long n = devhost_read_some(sv[0], buf.data(), c.min, c.cap);
    writer.join();
    EXPECT_EQ(n, c.want);
    for (long i = 0; i < n; i++)
        EXPECT_EQ(buf[static_cast<size_t>(i)], static_cast<uint8_t>(i)) << i;
    EXPECT_EQ(buf[c.cap], 0xEE);  // nothing beyond cap
    ::close(sv[0]);
    ::close(sv[1]);
}

const ReadSomeCase kReadSome[] = {
    // a frame that is there whole comes in one read, up to cap
    {"WholeFrame", {100}, 24, 4096, 100},
    {"CapBoundsTheRead", {100}, 24, 40, 40},
    // a header split over writes is waited for
    {"SplitHeader", {10, 10, 10}, 24, 4096, 30},
    {"MinEqualsCap", {3, 3, 3}, 9, 9, 9},
    // end of stream before the first byte, or inside the minimum
    {"EndBeforeAnything", {}, 24, 4096, 0},
    {"EndInsideTheMinimum", {10}, 24, 4096, -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, DevhostReadSome, ::testing::ValuesIn(kReadSome),
                         [](const ::testing::TestParamInfo<ReadSomeCase> &i) { return i.param.name; });

TEST(DevhostReadSomeArgs, MinOfZeroOrAboveCapIsRefused)
{
    uint8_t b[4];
    EXPECT_EQ(devhost_read_some(-1, b, 0, 4), -1);
    EXPECT_EQ(devhost_read_some(-1, b, 5, 4), -1);
}

} // namespace
