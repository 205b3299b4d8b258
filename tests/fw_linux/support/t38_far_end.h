// A T.38 fax terminal at the far end of a UDP path on 127.0.0.1: spandsp's
// t38_terminal behind a small UDPTL of its own (sequence number, primary
// IFP, secondary IFPs newest first, recovery of lost numbers from the
// secondaries of a later datagram), and a shim that drops a seeded share of
// the datagrams each way. The terminal's time-outs are clocked from the
// board's clock (the manual one when a test installed it), 10 ms at a time;
// every datagram either end sends is written to a capture file before the
// shim drops it or not.
#ifndef T38_FAR_END_H
#define T38_FAR_END_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct t30_state_s;
struct t38_terminal_state_s;
struct t38_core_state_s;

namespace vbtest {

struct T38FarEndOptions {
    bool caller = false;   // the far terminal places the call (and sends)
    int version = 0;       // T.38 version of the terminal's IFP coding
    int controlDepth = 4;  // secondary IFPs behind control and indicator datagrams
    int imageDepth = 3;    // behind datagrams carrying image data
    double loss = 0;       // share of datagrams dropped, each way
    uint32_t seed = 1;
    // The datagram from the board carrying frame data of error correction
    // mode of this ordinal (1 the first; 0 none) is dropped, and with it the imageDepth datagrams after it that
    // carry it as a secondary: that IFP never reaches the terminal.
    uint32_t dropImageFromBoard = 0;
    std::string capture;   // pcap of every datagram either end sent ("" none)
    // The board runs on the manual clock and the far end moves it: 10 ms
    // of board time for every realMsPer10 ms of real time (0: the clock is
    // not the far end's to move).
    int realMsPer10 = 0;
    // The terminal sends what it makes at once instead of at the modem's
    // pace: for a terminal that only receives pages, whose own datagrams
    // are its few control frames (a sender must keep to the far buffer).
    bool noPacing = false;
};

struct T38FarEndStats {
    uint32_t sent = 0, received = 0;   // datagrams that crossed the socket (the capture also holds droppedOut)
    uint32_t droppedOut = 0, droppedIn = 0;
    uint32_t recovered = 0;            // IFPs taken from secondaries
    uint32_t lost = 0;                 // numbers neither primary nor secondary brought
    uint32_t malformed = 0;            // datagrams the UDPTL decoding refused
    uint32_t forcedDrops = 0;          // datagrams dropped for dropImageFromBoard
    uint32_t strays = 0;               // datagrams from elsewhere than the board's port, not heard
};

// Joins a started board's channel to UDPTL on 127.0.0.1 through the call
// switch (PCM_CONN to class 12, both ways; from the host address `host`):
// the local and remote ports, the T.38 version, 14400 bit/s at most and the
// redundancy depths. The answer is read from the host queue; false when
// it did not come or refused the connection (the reason in *why).
bool JoinByT38(int channel, uint16_t local, uint16_t remote, int version, int controlDepth, int imageDepth,
               std::string *why);
// Breaks that connection both ways (PCM_CONN, disconnect); false when the
// answer did not come or refused it.
bool LeaveT38(int channel, uint16_t local, uint16_t remote, std::string *why);
// IFPs the board channel's UDPTL took from secondaries since its transport
// last started (-1: the channel has no T.38 transport).
int BoardRecoveredIfps(int channel);
// A UDP port on 127.0.0.1 free a moment ago.
uint16_t FreeUdpPort();

class T38FarEnd {
public:
    explicit T38FarEnd(const T38FarEndOptions &o);
    ~T38FarEnd();
    T38FarEnd(const T38FarEnd &) = delete;
    T38FarEnd &operator=(const T38FarEnd &) = delete;

    uint16_t Port() const { return port_; }
    // spandsp's T.30, to set up before Start.
    t30_state_s *T30();
    // Starts exchanging datagrams with the board's port on 127.0.0.1.
    void Start(uint16_t boardPort);
    void Stop();
    // spandsp's phase E result (-1 until the call ended).
    int PhaseE();
    // The 10-ms steps of the terminal's clock taken so far.
    uint32_t Steps() const { return steps_.load(); }
    T38FarEndStats Stats();

    // The UDPTL of the far end, apart from the board's coders (public for
    // the fixture's own rows). Encode: seq, primary, secondaries newest
    // first. Decode: false for a datagram that is not one.
    static std::vector<uint8_t> EncodeUdptl(uint16_t seq, const std::vector<uint8_t> &primary,
                                            const std::vector<std::vector<uint8_t>> &secondaries);
    static bool DecodeUdptl(const uint8_t *p, size_t n, uint16_t *seq, std::vector<uint8_t> *primary,
                            std::vector<std::vector<uint8_t>> *secondaries);

private:
    static int txPacket(t38_core_state_s *core, void *user, const uint8_t *buf, int len, int count);
    static void phaseE(t30_state_s *t, void *user, int result);
    void run();
    void received(const uint8_t *p, size_t n);
    void deliver(uint16_t seq, const std::vector<uint8_t> &ifp);
    void record(bool fromBoard, const uint8_t *p, size_t n);
    bool drop();
    bool forced_image(const uint8_t *p, size_t n);
    uint64_t nowMs() const;

    T38FarEndOptions o_;
    int fd_ = -1;
    uint16_t port_ = 0, boardPort_ = 0;
    t38_terminal_state_s *term_ = nullptr;
    std::mutex lock_; // the terminal, the statistics and the capture
    std::thread thread_;
    std::atomic<bool> stop_{false};
    int phaseE_ = -1;
    std::atomic<uint32_t> steps_{0};
    T38FarEndStats stats_;
    uint16_t txSeq_ = 0;
    std::vector<std::vector<uint8_t>> history_; // sent IFPs, newest last
    uint32_t imageIn_ = 0;      // datagrams of ECM frame data from the board so far
    uint32_t forcedLeft_ = 0;   // datagrams still to drop after the chosen one
    bool anyIn_ = false;
    uint16_t nextIn_ = 0;
    uint32_t rng_;
    FILE *cap_ = nullptr;
    bool log_ = false; // the drops and spandsp's log on standard error
};

// What tshark prints (-V, with its standard error) of a capture's UDPTL
// datagrams to or from port read as T.38, under the dissector's 1998 ASN.1
// (preCorrigendum) or the 2002 corrigendum's, reassembly and T.30 off.
std::string TsharkReadT38(const std::string &capture, uint16_t port, bool preCorrigendum);

// A call's capture read by tshark's T.38 dissector (the far end on port,
// T.38 version as negotiated, which says the IFP coding): expects every one
// of the datagrams a T.38 frame and none malformed.
void ExpectCleanT38Capture(const std::string &capture, uint16_t port, int version, uint32_t datagrams);

} // namespace vbtest

#endif
