// Two fax channels joined by T.38 over 127.0.0.1: each channel's T.38
// resource on a real UDPTL transport, the two transports sending to each
// other. The fax side of each channel is scripted (requests in; events,
// notifications and the schedule read); the data-mover heartbeat is the
// test's, the datagrams cross the loopback in real time. Each case runs in
// a forked child with the operating services and the UDP layer running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "t38r.h"
#include "udptl.h"
#include "vbtest_support.h"

namespace {

constexpr uint32_t kLoop = 0x7F000001;

// One event reported by a T.38 resource; the words are copied, so they can be read long after the
// callback.
struct Event {
    int channel, code;
    std::vector<uint16_t> words;
};
// A notification as the test reads it (the message itself is packed).
struct Note {
    OSS_QueueId queue;
    struct {
        uint32_t channel, id, bits;
        uint8_t direction, status;
    } n;
};
// A scheduled call. A nonzero return from fn asks for another run on the next heartbeat.
struct Job {
    void *object;
    DmJobFn fn;
};
// State shared by both channels and all the scripted services. It needs no reset between cases,
// because each case runs in a forked child with its own copy.
struct Side {
    uint32_t nowUs = 1000000;
    std::vector<Job> jobs;
    std::vector<Event> events;
    std::vector<Note> notes;
} g;

// Just queues the job; it runs on the next heartbeat of run_until, whatever interval was asked
// for.
int f_schedule(void *o, DmJobFn fn, int)
{
    g.jobs.push_back({o, fn});
    return 0;
}
// Runs the job at once, inside the caller, and queues it if it asks to go on.
int f_urgent(void *o, DmJobFn fn, int)
{
    if (fn(o) != 0)
        g.jobs.push_back({o, fn});
    return 0;
}
// Simulated time: it stands still except when run_until advances it, so timeouts in the resources
// don't depend on the speed of the machine.
uint32_t f_time(void) { return g.nowUs; }
int f_event(int channel, int, int code, int count, const uint16_t *w)
{
    g.events.push_back({channel, code, std::vector<uint16_t>(w, w + count)});
    return 0;
}
int f_send(OSS_QueueId q, const void *m, int)
{
    // Copied out of the raw message before its members are read, then unpacked into plain fields
    // that the googletest macros can bind references to.
    T38Notification t;
    memcpy(&t, m, sizeof t);
    Note n;
    n.queue = q;
    n.n = {t.channel, t.id, t.bits, t.direction, t.status};
    g.notes.push_back(n);
    return 0;
}
void f_log(int, uint32_t) {}
void f_text(int, const char *) {}
// Filled by position, so the functions must stay in the order of the T38Services members.
const T38Services kScripted = {f_schedule, f_urgent, f_time, f_event, f_send, f_log, f_text};

IPSockAddr v4(uint32_t addr, uint16_t port)
{
    IPSockAddr a = {};
    a.family = AF_INET;
    a.ipv4 = addr;
    a.port = port;
    return a;
}

// Each transport must be told the other's port before either is open, so the numbers are found in
// advance. The socket is closed again because the transport opens its own on that port.
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

void open_transport(UdptlTransportLayer *tl, int channel, uint16_t local, uint16_t remote)
{
    // Must come before udptl_morph, as clearing the object afterwards would wipe the control
    // function used below.
    memset(tl, 0, sizeof *tl);
    udptl_morph(tl, channel);
    UdptlAddresses a = {1, v4(kLoop, local), v4(kLoop, remote)};
    ASSERT_EQ(tl->control(tl, UDPTL_CTL_SET_ADDR, &a), 0u);
    int32_t mode = UDPTL_RXTX;
    ASSERT_EQ(tl->control(tl, UDPTL_CTL_CONNECT, &mode), 0u);
    // The version is passed as the pointer value, not as an address.
    ASSERT_EQ(tl->control(tl, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(3))), 0u);
    // Catches a transport that accepted the calls but has no socket.
    ASSERT_NE(tl->socket, nullptr);
}

// Channel 2 sends to channel 3.
struct Pair {
    // The resources are given the addresses of these members, so a Pair must not be copied or
    // moved once it is open.
    UdptlTransportLayer ta, tb;
    T38Resource *a = nullptr, *b = nullptr;

    // Brings up the operating services, then the channel tables, then the two resources. The
    // scripted services go in before T38R_init_channels, and both transports are open before they
    // are attached.
    void open()
    {
        ASSERT_EQ(ODS_Init(100), 0);
        ASSERT_EQ(OSS_init(), 0);
        ASSERT_EQ(OSS_InitQueues(42), 0);
        initializeMemoryManager();
        LIST_Init();
        fvlist_Init();
        ASSERT_EQ(UDP_Init(), 0);
        ASSERT_EQ(OSS_StartTasks(), 0);
        // Four channels, so that numbers 2 and 3 are in range.
        tl_init_channels(4);
        ASSERT_EQ(zqasn_init_channels(4), 0);
        T38R_SetServices(&kScripted);
        T38R_init_channels(4);
        a = T38R_GetObj(2);
        b = T38R_GetObj(3);
        uint16_t pa = free_port(), pb = free_port();
        // Local and remote ports are swapped between the two calls, which is what joins the
        // channels.
        open_transport(&ta, 2, pa, pb);
        open_transport(&tb, 3, pb, pa);
        t38_attachtl(a, &ta);
        t38_attachtl(b, &tb);
        uint8_t p[GNI_T38_PARAMS_SIZE] = {};
        uint16_t rx = 400, tx = 300;
        // Two-octet values are copied into the byte block, with no assumption about the alignment
        // of their offsets.
        memcpy(p + T38P_MAX_DGRAM_RX, &rx, 2);
        memcpy(p + T38P_MAX_DGRAM_TX, &tx, 2);
        p[T38P_IMAGE_REDUNDANCY] = 2;
        p[T38P_CTRL_REDUNDANCY] = 3;
        p[T38P_VERSION] = 3;
        ASSERT_EQ(T38R_Config(a, 8, p), 0);
        ASSERT_EQ(T38R_Config(b, 8, p), 0);
        start(a, 10);
        start(b, 10);
        // The condition is never true, so all 40 heartbeats run: 400 ms of simulated time.
        run_until([] { return false; }, 40); // the start-up hold-offs
    }
    // Fills the request words from the start of the array. A move-in value goes to its own member
    // for code 18; for other codes a nonzero one is written to the T38_REQUEST_WORD slot after the
    // loop, replacing a word given for that position.
    static int start(T38Resource *r, int32_t code, std::initializer_list<uint16_t> words = {}, uint16_t moveIn = 0)
    {
        T38Request q{};
        q.hsp.mode = code;
        int i = 0;
        for (uint16_t w : words)
            q.hsp.words[i++] = w;
        if (code == 18)
            q.moveIn = moveIn;
        else if (moveIn)
            q.hsp.words[T38_REQUEST_WORD] = moveIn;
        return T38R_Start(r, &q);
    }
    static int finish(T38Resource *r, int32_t code)
    {
        HspRequest q{};
        q.mode = code;
        return T38R_Finish(r, &q);
    }
    // Heartbeats of 10 ms until done says so, at most the count given; the
    // datagrams of each heartbeat get a millisecond of real time to cross.
    template <typename Fn> bool run_until(Fn done, int beats = 3000)
    {
        for (int k = 0; k < beats; k++) {
            if (done())
                return true;
            g.nowUs += 10000;
            std::vector<Job> now;
            // The queue is swapped out first, so jobs scheduled during this heartbeat wait for the
            // next one and the loop never walks a vector that is being appended to.
            now.swap(g.jobs);
            for (const Job &j : now)
                if (j.fn(j.object) != 0)
                    g.jobs.push_back(j);
            usleep(1000);
        }
        // Looks once more, because the last heartbeat may have met the condition. The default of
        // 3000 beats is 30 s of simulated time and at least 3 s of real time.
        return done();
    }
    static int count(int channel, int code)
    {
        int k = 0;
        for (const Event &e : g.events)
            k += e.channel == channel && e.code == code;
        return k;
    }
    static int notes_to(OSS_QueueId q)
    {
        int k = 0;
        for (const Note &n : g.notes)
            k += n.queue == q;
        return k;
    }
};

// The length is in bits, not octets. The id passed as owner comes back in the notification, which
// lets a test find the buffer it belongs to.
GniDataBuffer buffer(void *data, uint32_t bits, OSS_QueueId q, intptr_t id, uint32_t last = 0)
{
    GniDataBuffer b{};
    b.data = data;
    b.bits = bits;
    b.queue = q;
    b.owner = id;
    b.endOfStream = last;
    return b;
}

// Separate queues let notes_to tell finished send buffers from finished receive buffers.
constexpr OSS_QueueId kTxQueue = 100, kRxQueue = 200;

// V.21 frames: channel 3 gets each frame in the HDLC receiver's form with
// event 15 (4, then 12 for the final one) and reads them with receive-data
// kind 1; channel 2's buffer is notified once.
TEST(T38Loopback, V21Frames)
{
    auto r = vbtest::RunInChild([] {
        Pair p;
        p.open();
        // The receiver is started before the sender, so that it is ready when the first datagram
        // arrives.
        ASSERT_EQ(Pair::start(p.b, 11, {0x180, 0, 0x09, 0, 0, 0}), 0);
        ASSERT_EQ(Pair::start(p.a, 13, {0, 0x0A, 0, 0, 0, 0}), 0);
        const std::vector<std::vector<uint8_t>> frames = {{0xFF, 0x03, 0x40, 1, 2, 3, 4, 5, 6},
                                                          {0xFF, 0x13, 0x80, 0x00, 0x46, 0x70, 0x11}};
        // One octet per 16-bit word, with 0x8000 closing a frame. The two frames take 9 + 1 + 7 +
        // 1 = 18 words, or 288 bits.
        std::vector<uint16_t> words;
        for (const auto &f : frames) {
            words.insert(words.end(), f.begin(), f.end());
            words.push_back(0x8000);
        }
        GniDataBuffer tx = buffer(words.data(), uint32_t(words.size() * 16), kTxQueue, 1, 1);
        ASSERT_EQ(T38R_SendData(p.a, 0, &tx), 0);
        ASSERT_TRUE(p.run_until([] { return Pair::count(3, 15) == 2; })) << Pair::count(3, 15);
        EXPECT_EQ(Pair::notes_to(kTxQueue), 1);
        std::vector<uint16_t> got[2];
        for (int i = 0; i < 2; i++) {
            uint16_t out[128] = {};
            GniDataBuffer q = buffer(out, sizeof out * 8, kRxQueue, 50 + i);
            ASSERT_EQ(T38R_ReceiveData(p.b, 1, &q), 0);
            ASSERT_EQ(Pair::notes_to(kRxQueue), i + 1);
            size_t n = frames[size_t(i)].size();
            // The 9-octet frame gives 9 + 3 = 12 words, or 192 bits. Two FCS words follow the
            // octets, and the status word checked below is at index n + 2.
            EXPECT_EQ(g.notes.back().n.bits, 16u * uint32_t(n + 3)) << "16 bits per word, with FCS and status";
            for (size_t k = 0; k < n; k++)
                EXPECT_EQ(out[k], frames[size_t(i)][k]) << i << " " << k;
            // Good FCS; bit 3 for the final frame (control octet 0x13).
            EXPECT_EQ(out[n + 2], frames[size_t(i)][1] == 0x13 ? 0x800C : 0x8004) << i;
        }
        std::vector<uint16_t> status;
        for (const Event &e : g.events)
            if (e.channel == 3 && e.code == 15)
                status.push_back(e.words.at(0));
        // The same good and final bits as in the status words, reported in the order the frames
        // were received.
        EXPECT_EQ(status, (std::vector<uint16_t>{4, 12}));
        EXPECT_GE(Pair::count(3, 5), 1); // the signal's end
        ASSERT_EQ(Pair::finish(p.a, 42), 0);
        EXPECT_TRUE(p.run_until([] { return Pair::count(2, 3) == 1; }));
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

// ECM at V.17 14400: three 256-octet frames arrive whole in 266-octet
// buffers, good and complete, and the end of the stream ends the move-in.
TEST(T38Loopback, EcmFrames)
{
    auto r = vbtest::RunInChild([] {
        Pair p;
        p.open();
        ASSERT_EQ(Pair::start(p.b, 12, {0x80, 0, 0x21, 8, 0, 0}), 0);
        // Four buffers for three frames: the fourth stays open until the receive finish returns
        // it. The vectors keep their size, since the resource holds pointers into them.
        std::vector<std::vector<uint8_t>> in(4, std::vector<uint8_t>(266));
        for (int i = 0; i < 4; i++) {
            GniDataBuffer q = buffer(in[size_t(i)].data(), 266 * 8, kRxQueue, 10 + i);
            ASSERT_EQ(T38R_ReceiveData(p.b, 0, &q), 0);
        }
        ASSERT_EQ(Pair::start(p.a, 13, {0, 0x42, 8, 0, 0, 0}), 0);
        std::vector<std::vector<uint8_t>> out(3, std::vector<uint8_t>(258));
        for (int i = 0; i < 3; i++) {
            // The first two octets are the frame length, low octet first: 00 01 is 0x0100 = 256.
            // With the data that makes 258 octets.
            out[size_t(i)][0] = 0x00;
            out[size_t(i)][1] = 0x01; // 256
            // Frames step by 3, 4 and 5, so frames delivered in the wrong order would not compare
            // equal.
            for (int k = 0; k < 256; k++)
                out[size_t(i)][2 + size_t(k)] = uint8_t(k * (i + 3));
            // The end-of-stream mark goes on the third buffer alone.
            GniDataBuffer tx = buffer(out[size_t(i)].data(), 258 * 8, kTxQueue, i, i == 2);
            ASSERT_EQ(T38R_SendData(p.a, 0, &tx), 0);
        }
        ASSERT_TRUE(p.run_until([] { return Pair::notes_to(kRxQueue) == 3; })) << Pair::notes_to(kRxQueue);
        EXPECT_EQ(Pair::notes_to(kTxQueue), 3);
        for (int i = 0; i < 3; i++) {
            const std::vector<uint8_t> &b = in[size_t(i)];
            uint16_t head, flags;
            memcpy(&head, b.data(), 2);
            // Octet offset 260: two octets of head, 256 of data, then one more word before the
            // flags.
            memcpy(&flags, b.data() + 2 * (128 + 2), 2);
            EXPECT_EQ(head, 258) << i;
            EXPECT_EQ(flags, T38_ECM_FCS_GOOD | T38_ECM_COMPLETE) << i;
            EXPECT_EQ(0, memcmp(b.data() + 2, out[size_t(i)].data() + 2, 256)) << i;
        }
        EXPECT_GE(Pair::count(3, 5), 1);
        ASSERT_EQ(Pair::finish(p.b, 41), 0);
        // The finish hands back the unused fourth buffer, and its notification carries status 1.
        ASSERT_TRUE(p.run_until([] { return Pair::notes_to(kRxQueue) == 4; }));
        EXPECT_EQ(g.notes.back().n.status, 1);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

// Non-ECM at V.29 9600: a 1000-octet page fills 266-octet buffers in order;
// event 14 marks its end and the receive finish closes the last buffer.
TEST(T38Loopback, NonEcmData)
{
    auto r = vbtest::RunInChild([] {
        Pair p;
        p.open();
        ASSERT_EQ(Pair::start(p.b, 11, {0x80, 0, 0x01, 4, 0, 0}, 1), 0);
        // 1000 octets fill three buffers of 266, which is 798, and leave 202 for a fourth. The
        // fifth is spare and isn't notified.
        std::vector<std::vector<uint8_t>> in(5, std::vector<uint8_t>(266));
        for (int i = 0; i < 5; i++) {
            GniDataBuffer q = buffer(in[size_t(i)].data(), 266 * 8, kRxQueue, 10 + i);
            ASSERT_EQ(T38R_ReceiveData(p.b, 0, &q), 0);
        }
        ASSERT_EQ(Pair::start(p.a, 13, {0, 0x02, 4, 0, 0, 0}), 0);
        std::vector<uint8_t> page(1000), copy;
        // Adding k >> 8 shifts the pattern by one for each 256 octets: octet 0 is 0 and octet 256
        // is 1. Data displaced by 256 octets therefore shows.
        for (size_t k = 0; k < page.size(); k++)
            page[k] = uint8_t(k * 7 + (k >> 8));
        // The result is compared with a copy, so the check doesn't depend on the send buffer
        // staying unchanged.
        copy = page;
        GniDataBuffer tx = buffer(page.data(), 1000 * 8, kTxQueue, 1, 1);
        ASSERT_EQ(T38R_SendData(p.a, 0, &tx), 0);
        ASSERT_TRUE(p.run_until([] { return Pair::count(3, 14) == 1; }));
        // The fourth buffer is only partly filled, so its notification is awaited after the finish
        // that closes it.
        ASSERT_EQ(Pair::finish(p.b, 41), 0);
        ASSERT_TRUE(p.run_until([] { return Pair::notes_to(kRxQueue) == 4; })) << Pair::notes_to(kRxQueue);
        std::vector<uint8_t> got;
        for (const Note &n : g.notes)
            if (n.queue == kRxQueue) {
                // Ids start at 10, so id - 10 is the index of the buffer. Joining the pieces in
                // the order of notification also checks the order of delivery.
                const std::vector<uint8_t> &b = in[n.n.id - 10];
                got.insert(got.end(), b.begin(), b.begin() + n.n.bits / 8);
            }
        EXPECT_EQ(g.notes.back().n.status, 1);
        ASSERT_EQ(got.size(), 1000u);
        EXPECT_EQ(got, copy);
        EXPECT_EQ(Pair::notes_to(kTxQueue), 1);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
