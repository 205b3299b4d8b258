// The history dump on fixture rings: the record printer (golden text), the
// raw and file dumps, and the dump engine, clears and added strings against
// a fake device. Times: the dump's seconds clock is injected and TZ is UTC.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "tovk_hist.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- records ----

void Put16(Bytes &b, uint32_t v)
{
    // Low byte first, so 0x1234 is stored as 34 12. The multi-byte fields that Record and Packet
    // write through these helpers share this order.
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes &b, uint32_t v)
{
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// One history record: ticks, entry word, code, data, packet copy.
Bytes Record(uint8_t code, uint32_t ticks, uint32_t entry, const Bytes &data, const Bytes &pkt = {})
{
    // The finished record is a 16-bit length, ticks at offset 2, entry at 6, code at 10, data
    // length n at 11, the data from 12, then a 16-bit packet length L and the packet bytes. Tests
    // that damage a record index straight into this layout, so moving a field means changing those
    // offsets too.
    Bytes body;
    Put32(body, ticks);
    Put32(body, entry);
    body.push_back(code);
    // One byte holds n, so data must stay within 255 bytes or the stored length wraps.
    body.push_back(uint8_t(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    // L is written even when there is no packet, so the smallest record is 14 bytes with a length
    // field of 12.
    Put16(body, uint32_t(pkt.size()));
    body.insert(body.end(), pkt.begin(), pkt.end());
    Bytes r;
    // The length counts the body only, not its own two bytes.
    Put16(r, uint32_t(body.size()));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

Bytes Cat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    // The terminating zero is part of the data and so is counted in n.
    b.push_back(0);
    return b;
}

// A board packet (version 1): dest, reply, commands of verb + body.
Bytes Packet(std::vector<Bytes> commands, uint8_t flags = 0x04)
{
    // Eleven header bytes come before the first command. The first two are placeholders for the
    // length, which is only known once the commands are in.
    Bytes b{0, 0, flags, 9, 1, 5, 0, 9, 1, 0x7D, 0};
    for (const Bytes &c : commands) {
        Put16(b, uint32_t(c.size()));
        b.insert(b.end(), c.begin(), c.end());
    }
    // The length leaves out its own two bytes: one 25-byte command gives 11 + 2 + 25 = 38 bytes
    // and a stored length of 36, or 24 00.
    b[0] = uint8_t(b.size() - 2);
    b[1] = uint8_t((b.size() - 2) >> 8);
    return b;
}

// ---- output ----

std::string Printed(const std::function<void(FILE *)> &print)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    print(f);
    // The stream must be closed before data and size are read, because open_memstream only brings
    // them up to date on a flush or close. The buffer then belongs to the caller, hence the free
    // below.
    std::fclose(f);
    // Building the string from pointer and size keeps zero bytes, which the unformatted raw dump
    // needs for its comparison.
    std::string s(data, size);
    std::free(data);
    return s;
}

std::string Walk(const Bytes &ring)
{
    return Printed([&](FILE *f) { _tovk_print_history_records(f, ring.data(), uint32_t(ring.size())); });
}

// ---- clock ----

time_t g_now;
time_t FakeNow() { return g_now++; }  // every reading one second on
unsigned g_slept;
// Adds up the requested pauses instead of waiting, so a test can check the total without being
// slowed down.
void FakeSleep(unsigned ms) { g_slept += ms; }

// ---- a fake device ----

struct FakeDevice {
    uint32_t hz = 1000;
    // Stays fixed unless a test changes it, so device time does not advance between calls.
    uint32_t ticks = 5000;
    uint32_t size = 4096;                 // the ring's size
    std::deque<Bytes> reads;              // answers to reads with a buffer; empty: the request fails
    std::vector<uint32_t> capacities;     // historysize of every read with a buffer
    std::vector<gethistory_buf> clears;
    std::vector<std::string> added;
    int disables = 0;
    tovk_ver ver{7, 42, 5112, TOVK_IOCTL_INTERFACE_VER, 1, 0};
};
// The device operations are plain functions with no context argument, so they reach the current
// test's device through this pointer. It must be set before any fake ioctl runs.
FakeDevice *g_dev;

int FakeOpen(const char *, int) { return 5; }
int FakeClose(int) { return 0; }
int FakeIoctl(int, unsigned long request, void *record)
{
    FakeDevice &d = *g_dev;
    switch (request) {
    case TOVK_GET_VERSION:
        std::memcpy(record, &d.ver, sizeof(d.ver));
        return 0;
    case TOVK_GET_TIME_INFO: {
        auto *t = static_cast<tovk_time_info *>(record);
        t->hz_value = d.hz;
        t->time_value = d.ticks;
        t->err = 0;
        return 0;
    }
    case TOVK_GETHISTORY: {
        auto *r = static_cast<gethistory_buf *>(record);
        // A null buffer is a question about the ring's size. It neither uses up an entry of reads
        // nor shows in capacities.
        if (r->history == nullptr) {
            r->historysize = d.size;
            return 0;
        }
        // Noted before the failure check, so a read that fails is counted as well.
        d.capacities.push_back(r->historysize);
        // An empty queue fails the request, while a queued empty Bytes is a successful read of
        // zero bytes. Tests rely on the difference to end a dump or to let it go on.
        if (d.reads.empty()) {
            errno = EIO;
            return -1;
        }
        Bytes b = d.reads.front();
        d.reads.pop_front();
        // An answer longer than the caller's buffer is cut to fit, and the rest is lost because
        // the entry has already been popped.
        const size_t n = b.size() < r->historysize ? b.size() : r->historysize;
        if (n)
            std::memcpy(r->history, b.data(), n);
        // The same field brings the capacity in and takes the byte count out, so a caller that
        // loops has to set it again before each read.
        r->historysize = uint32_t(n);
        return 0;
    }
    case TOVK_CLEAR_HISTORY:
        d.clears.push_back(*static_cast<gethistory_buf *>(record));
        return 0;
    case TOVK_ADDUSERHISTORY: {
        auto *r = static_cast<gethistory_buf *>(record);
        // The size includes the terminating zero, which is dropped here. The test for zero keeps
        // the unsigned subtraction from wrapping.
        d.added.emplace_back(r->history, r->historysize ? r->historysize - 1 : 0);
        return 0;
    }
    case TOVK_DISABLEHISTORY:
        d.disables++;
        return 0;
    default:
        return 0;
    }
}
const tovk_device_ops kFakeOps = {"fake", FakeOpen, FakeIoctl, FakeClose, nullptr};

class HistTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        // A changed TZ is only certain to reach the C library's local time conversion after tzset.
        tzset();
        g_now = 1000000;  // 13:46:40 UTC; the zero time is the next second
        g_slept = 0;
        tovk_hist_clock c{FakeNow, FakeSleep};
        tovk_hist_set_clock(&c);
        tovk_hist_reset();
        g_dev = &dev_;
        tovk_device_set_backend(&kFakeOps);
        _tovk_pkt_version = 1;
        // Zero point: 13:46:41 at 5000 ticks, 1000 per second.
        tovk_ver v{};
        ASSERT_EQ(_tovk_establish_driver_access(&fd_, &v), 0);
        FILE *null = std::fopen("/dev/null", "w");
        // This one empty answer lets the dump below succeed. That dump is run to fix the zero
        // point, and its output is thrown away.
        dev_.reads.push_back({});
        _tovk_dump_history(fd_, null, 1, 0, 0, &v, 0, 0);
        std::fclose(null);
        // Forgets the reads made by the setup dump, so that tests count only their own.
        dev_.capacities.clear();
    }
    void TearDown() override
    {
        // Access is closed while the fake backend is still installed, so the made-up descriptor
        // goes to FakeClose and not to a real close.
        _tovk_destroy_driver_access(&fd_);
        tovk_device_set_backend(nullptr);
        tovk_hist_set_clock(nullptr);
        g_dev = nullptr;
    }
    FakeDevice dev_;
    int fd_ = -1;
};

TEST_F(HistTest, DebugBytesTwelveOnTheLineThirteenIndented)
{
    Bytes twelve, thirteen;
    for (uint8_t i = 0; i < 13; i++) {
        if (i < 12)
            twelve.push_back(i);
        thirteen.push_back(uint8_t(0xA0 + i));
    }
    // 6500 ticks is 1500 past the zero point, or 1.50 seconds at 1000 per second, which turns
    // 13:46:41.00 into 13:46:42.50.
    EXPECT_EQ(Walk(Cat({Record(1, 6500, 0x11, twelve), Record(1, 6510, 0x12, thirteen)})),
              "13:46:42.50.00000011 Debug: 00 01 02 03 04 05 06 07 08 09 0A 0B\n"
              "13:46:42.51.00000012 Debug: \n"
              "        A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC\n");
}

TEST_F(HistTest, IoctlRecords)
{
    // The data opens with a 16-bit number, printed in hex after the #, and then the request byte.
    Bytes send{0x34, 0x12, 0x0C};
    Bytes xfer{0x01, 0x00, 0x10};
    tovk_direct_xfer x{};
    x.mod_num = 3;
    x.direction = 1;
    x.mod_addr = 0xC000;
    x.buf_len = 0x200;
    // The transfer details are the struct's raw bytes in host layout, so the expected line follows
    // the struct as built here.
    const uint8_t *px = reinterpret_cast<const uint8_t *>(&x);
    xfer.insert(xfer.end(), px, px + sizeof(x));
    Bytes shortXfer{0x02, 0x00, 0x10, 1, 2};  // details not held: none printed
    Bytes port{0x05, 0x00, 0x03, 0x78, 0x03, 0x5A, 0x00};
    // 0x77 has no name in the printer, so it is shown in decimal as 119.
    Bytes unknown{0x06, 0x00, 0x77};
    EXPECT_EQ(Walk(Cat({Record(6, 5000, 1, send), Record(6, 5000, 2, xfer), Record(6, 5000, 3, shortXfer),
                        Record(6, 5000, 4, port), Record(6, 5000, 5, unknown), Record(7, 5000, 6, {0x34, 0x12})})),
              "13:46:41.00.00000001 Ioctl TOVK_MSG_SEND #1234\n"
              "13:46:41.00.00000002 Ioctl TOVK_DIRECT_XFER #1 M3 read from C000 size 200\n"
              "13:46:41.00.00000003 Ioctl TOVK_DIRECT_XFER #2\n"
              "13:46:41.00.00000004 Ioctl TOVK_INB #5 Port 378 Value 5A\n"
              "13:46:41.00.00000005 Ioctl 119 #6\n"
              "13:46:41.00.00000006 Ioctl ret #1234\n");
}

TEST_F(HistTest, CodesZeroAndUnknownKinds)
{
    // Code 0x80 is reported as code 0, without its top bit. A plain 0 prints nothing, yet the walk
    // goes on to entry 3.
    EXPECT_EQ(Walk(Cat({Record(0x80, 5000, 1, {}), Record(0, 5000, 2, {1, 2}), Record(3, 5000, 3, {}),
                        Record(4, 5000, 4, {}), Record(5, 5000, 5, {})})),
              "13:46:41.00.00000001 <unknown history code 0>\n"
              "13:46:41.00.00000003 Init done\n"
              "13:46:41.00.00000004 Open syscall\n"
              "13:46:41.00.00000005 Close syscall\n");
}

TEST_F(HistTest, TextsAreBoundedByTheirLength)
{
    // With no zero byte at the end, only the record's data length tells the printer where the text
    // stops.
    Bytes noNul{'a', 'b', 'c'};
    EXPECT_EQ(Walk(Cat({Record(2, 5000, 1, Text("VELR: hello")), Record(2, 5000, 2, noNul)})),
              "13:46:41.00.00000001 \"VELR: hello\"\n"
              "13:46:41.00.00000002 \"abc\"\n");
}

TEST_F(HistTest, PacketBytesSixteenPerLine)
{
    Bytes data(24, 0x55);
    data[0] = 0;  // DATA stream 0
    Bytes cmd{TOVK_VERB_DATA};
    cmd.insert(cmd.end(), data.begin(), data.end());
    Bytes pkt = Packet({cmd});
    ASSERT_EQ(pkt.size(), 38u);
    pkt.push_back(0xEE);  // two bytes past the packet, as a copy may hold
    pkt.push_back(0xEE);
    std::string out = Walk(Record(2, 5000, 1, Text("x"), pkt));
    const std::string bytes = out.substr(out.find("  Pkt bytes:    "));
    // The nested finds locate the third newline, so just the three byte lines are compared: 38
    // packet bytes plus 2 extra make 16 + 16 + 8.
    EXPECT_EQ(bytes.substr(0, bytes.find('\n', bytes.find('\n', bytes.find('\n') + 1) + 1) + 1),
              "  Pkt bytes:    24 00 04 09 01 05 00 09 01 7D 00 19 00 03 00 55\n"
              "                55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55\n"
              "                55 55 55 55 55 55 EE EE\n");
}

TEST_F(HistTest, CutCommandsEndInTrunc)
{
    // A command whose bytes end 5 bytes after its start: "TRUNC".
    Bytes five = Packet({{TOVK_VERB_EVENT, 2, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7}});
    // Keeps the header, the command's two length bytes and three of its twelve bytes, which is the
    // 0C 00 08 02 02 expected below.
    five.resize(11 + 5);
    std::string a = Walk(Record(2, 5000, 1, Text("a"), five));
    EXPECT_NE(a.find("0C 00 08 02 02\n\nTRUNC\n"), std::string::npos) << a;
    // 20 bytes of a longer command present: its partial text, then "  TRUNC".
    Bytes cmd{TOVK_VERB_EVENT, 2};
    // Six five-byte items follow the two leading bytes, 32 in all. The cut to 20 keeps the command
    // length, those two bytes, three whole items and one byte of the fourth, so the last item
    // printed is 0C.
    for (int i = 0; i < 6; i++)
        cmd.insert(cmd.end(), {4, uint8_t(10 + i), 0, uint8_t(i), 0});
    Bytes twenty = Packet({cmd});
    twenty.resize(11 + 20);
    std::string b = Walk(Cat({Record(2, 5000, 1, Text("b"), twenty), Record(3, 5000, 2, {})}));
    EXPECT_NE(b.find("  L14 (09) FAX (08) EVENT (02) XMIT_RCV_STARTED \n"), std::string::npos) << b;
    EXPECT_NE(b.find("(0C) RCV_FORMAT [00: Fix Uns Byte Unitless] 02 00   TRUNC\n"), std::string::npos) << b;
    EXPECT_NE(b.find("Init done"), std::string::npos) << "the walk goes on after a cut packet copy";
}

TEST_F(HistTest, RecordsCutByTheBytesReturnedEndTheWalk)
{
    struct Case {
        const char *name;
        Bytes ring;
        std::string want;
    };
    Bytes rec = Record(2, 5000, 1, Text("hello"), Packet({{TOVK_VERB_START, 1}}));
    Bytes lenPast = rec;
    lenPast.resize(lenPast.size() - 3);  // the record's length passes the bytes
    Bytes nPast = Record(2, 5000, 2, Text("abc"));
    // Offset 11 is n, which was 4 for the text and its zero.
    nPast[11] = 40;  // n passes the record's end
    Bytes lPast = Record(1, 5000, 3, {1, 2}, {9, 9});
    // The last four bytes are L and the two packet bytes, so this is the low byte of L, raised
    // from 2 to 30.
    lPast[lPast.size() - 4] = 30;  // L passes the record's end
    const std::vector<Case> cases{
        {"length", lenPast, "13:46:41.00.00000001 \"hello\"\n  Pkt bytes:    "},
        {"n", nPast, "13:46:41.00.00000002 \"abc\"\nTRUNC\n"},
        {"L", lPast, "13:46:41.00.00000003 Debug: 01 02\n  Pkt bytes:    09 09\nTRUNC\nTRUNC\n"},
    };
    for (const Case &c : cases) {
        // The appended record shows whether the walk went on. In the "length" case its first three
        // bytes fill the gap, and stepping by the length then lands on 13 00, a length of 19 with
        // only 9 bytes left.
        std::string got = Walk(Cat({c.ring, Record(3, 5000, 9, {})}));
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
        EXPECT_EQ(got.substr(got.size() - 6), "TRUNC\n") << c.name;
        EXPECT_EQ(got.find("Init done"), std::string::npos) << c.name << ": the walk ended";
    }
}

TEST_F(HistTest, RawDumps)
{
    Bytes b{'A', 'B', 0x00, 0x7F};
    // Brings the buffer to 18 bytes, so the hex form needs a full line and a short one.
    for (int i = 0; i < 14; i++)
        b.push_back(uint8_t('a' + i));
    EXPECT_EQ(Printed([&](FILE *f) { _tovk_print_history_raw(f, b.data(), uint32_t(b.size()), 1); }),
              "00000000:  41 42 00 7F 61 62 63 64 65 66 67 68 69 6A 6B 6C    AB..abcdefghijkl\n"
              "00000010:  6D 6E    mn\n");
    // Mode 2 writes the bytes unchanged, including the zero.
    EXPECT_EQ(Printed([&](FILE *f) { _tovk_print_history_raw(f, b.data(), uint32_t(b.size()), 2); }),
              std::string(b.begin(), b.end()));
}

TEST_F(HistTest, SavedFileFromOffset100)
{
    // A saved ring whose oldest record starts at offset 100.
    Bytes newer = Record(2, 6000, 2, Text("newer"));
    Bytes older = Record(2, 5000, 1, Text("older"));
    Bytes ring = newer;
    ring.resize(100, 0);  // what follows the newest record is unused
    ring.insert(ring.end(), older.begin(), older.end());
    char path[] = "/tmp/hist_fileXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, ring.data(), ring.size()), ssize_t(ring.size()));
    close(fd);
    FILE *in = std::fopen(path, "rb");
    std::string out = Printed([&](FILE *f) { _tovk_dump_hist_file(in, 100, f, 1, 1); });
    std::fclose(in);
    unlink(path);
    EXPECT_NE(out.find("\"older\""), std::string::npos) << out;
    // Reading starts at offset 100 and carries on from the front of the file, so the text stored
    // first comes out last.
    EXPECT_LT(out.find("\"older\""), out.find("\"newer\"")) << out;
    EXPECT_EQ(Printed([&](FILE *f) { _tovk_dump_hist_file(nullptr, 0, f, 0, 0); }), "Error reading file\n");
}

TEST_F(HistTest, HeaderNamesTheHistory)
{
    struct Case {
        uint32_t module, channel;
        const char *head;
    };
    for (const Case &c : {Case{0, 3, "Hist App/unit 3 "}, Case{254, 5, "Hist App hist 5 "},
                          Case{0x12, 4, "Hist Mod 12/Chan 4 "}}) {
        dev_.reads.push_back(Record(3, 5000, 1, {}));
        std::string out = Printed([&](FILE *f) { _tovk_dump_history(fd_, f, c.module, c.channel, 0, &dev_.ver, 0, 0); });
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix check.
        EXPECT_EQ(out.rfind(c.head, 0), 0u) << out;
        EXPECT_NE(out.find(", Linux, V7/B42/P5112/I36:\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Init done"), std::string::npos);
    }
    // A ring size of zero is how the device reports a history that does not exist.
    dev_.size = 0;
    EXPECT_NE(Printed([&](FILE *f) { _tovk_dump_history(fd_, f, 1, 0, 0, &dev_.ver, 0, 0); }).find(
                  "Invalid module/channel.\n"),
              std::string::npos);
}

TEST_F(HistTest, ContinuousDumpKeepsReceivingAfterAnEmptyRead)
{
    dev_.reads.push_back(Record(2, 5000, 1, Text("one")));
    dev_.reads.push_back({});
    dev_.reads.push_back(Record(2, 5000, 2, Text("two")));
    std::string out = Printed([&](FILE *f) { _tovk_dump_history(fd_, f, 1, 0, 0, &dev_.ver, 0, 1); });
    EXPECT_NE(out.find("\"one\""), std::string::npos);
    EXPECT_NE(out.find("\"two\""), std::string::npos) << "the read after the empty one still had room";
    EXPECT_NE(out.find("GET_HISTORY error\n"), std::string::npos) << "a failed read ends it";
    // Four reads: "one", the empty answer, "two", and the failure once the queue has run out.
    ASSERT_EQ(dev_.capacities.size(), 4u);
    // The empty read set the size field to 0, so offering 4096 again shows that the dump restores
    // the capacity each time.
    for (uint32_t c : dev_.capacities)
        EXPECT_EQ(c, 4096u);
    EXPECT_EQ(g_slept, 100u) << "one pause, after the empty read";
}

TEST_F(HistTest, ClearsAddsAndDisable)
{
    args_dh a{};
    a.unit = 7;
    TovkHistoryClearUnit(&a);
    a = args_dh{};
    a.module = 0x21;
    a.channel = 2;
    TovkHistoryClearModChan(&a);
    ASSERT_EQ(dev_.clears.size(), 2u);
    // A unit is cleared as module 0 with the unit number as the channel.
    EXPECT_EQ(dev_.clears[0].module, 0);
    EXPECT_EQ(dev_.clears[0].channel, 7);
    EXPECT_EQ(dev_.clears[1].module, 0x21);
    EXPECT_EQ(dev_.clears[1].channel, 2);
    ZfkHistoryAddString(nullptr, "user %d", 5);
    ASSERT_EQ(dev_.added.size(), 1u);
    EXPECT_EQ(dev_.added[0], "user 5");
    ZfkHistoryDisable(nullptr);
    EXPECT_EQ(dev_.disables, 1);
}

TEST_F(HistTest, DumpWithoutDeviceIsAnOpenError)
{
    // With the fake removed, the device is looked up through the environment variable, and its
    // socket path does not exist.
    tovk_device_set_backend(nullptr);
    setenv("VARNEL_DEVICE", "unix:/nonexistent/varneld.sock", 1);
    args_dh a{};
    FILE *null = std::fopen("/dev/null", "w");
    a.fp = null;
    TovkHistoryDumpModChan(&a);
    std::fclose(null);
    // Unset again so that later tests in the same process do not inherit the bad device.
    unsetenv("VARNEL_DEVICE");
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_DRV_OPEN_ERR));
}

}  // namespace

namespace {

TEST_F(HistTest, TickRateZeroFallsBackToTheProcessClock)
{
    dev_.hz = 0;
    dev_.reads.push_back({});
    FILE *null = std::fopen("/dev/null", "w");
    _tovk_dump_history(fd_, null, 1, 0, 0, &dev_.ver, 0, 0);
    std::fclose(null);
    // 1500 ticks after the zero point at 1000 per second: one second and 50
    // hundredths, never a division by zero.
    std::string out = Walk(Record(3, 5000 + 1500, 1, {}));
    // The match begins at the hundredths, so the whole seconds are not checked here.
    EXPECT_NE(out.find(".50.00000001 Init done"), std::string::npos) << out;
}

}  // namespace
