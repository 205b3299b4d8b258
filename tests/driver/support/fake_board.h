// A fake board behind the kernel-services layer's port and PCI calls
// (kerndep_user_board_set): ISA boards speaking the four-port protocol of
// the ISA transport, and a PCI device list with configuration space and
// memory registers for the layer's own tests.
//
// ISA board at address a: a + 0 identification, a + 2 reset, a + 4 status
// and command, a + 6 data. The board takes packets from the host (send
// request, then the data words) and offers its own (status bit 12 with the
// queue-map id, length, accept or refuse, data words). Knobs make it busy,
// slow, silent or refusing, so every wait and refusal of the transport can
// be reached; every port access is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

extern "C" {
#include "kerndep_user.h"
}

namespace varnel_test {

// "Never" for the read counts below.
constexpr uint32_t kForever = 0xFFFFFFFFu;

struct FakeIsaBoard {
    uint16_t id = 0x1000;          // a + 0; bits 12-15 the data mover type, 0xFFFF: no board
    uint32_t resetReads = 0;       // reads of a + 2 that still show a reset running
    uint32_t busyReads = 0;        // status reads with the active bit on before a send may start
    uint32_t acceptSilentReads = 0;  // status reads without an answer after a send request
    uint32_t refuseSends = 0;      // send requests to refuse (0x6000) before taking one
    uint32_t offerSilentReads = 0; // status reads without an answer after the host accepted
    uint32_t withdrawOffers = 0;   // accepted offers the board withdraws (0x6000)

    // What the host did.
    uint32_t resets = 0;
    uint32_t refusalsSeen = 0;     // 0x6000 written for an offered packet
    uint32_t sendsRefused = 0;
    std::vector<uint16_t> commands;             // every write to a + 4
    struct Received {
        uint16_t command;          // the send request
        uint32_t length;           // the length word
        std::vector<uint16_t> words;  // the data words as written
        std::vector<uint8_t> Bytes() const;  // the first `length` bytes of the words
    };
    std::vector<Received> received;

    // Packets the board offers: queue-map id and bytes after the length field.
    struct Offer {
        uint8_t qmap;
        std::vector<uint8_t> data;
        uint32_t length;           // the length word the board gives (normally data.size())
    };
    std::deque<Offer> offers;

    // Protocol state.
    enum class Phase { kIdle, kSendRequested, kSendData, kOfferAccepted, kOfferData, kOfferLengthRead };
    Phase phase = Phase::kIdle;
    uint32_t pendingLength = 0;
    uint16_t pendingCommand = 0;
    bool lengthWritten = false;
    bool dummyRead = false;        // a type-2 board's data read after a refusal
    uint32_t silentLeft = 0;
    uint32_t wordsExpected = 0;
    std::vector<uint16_t> words;
    uint32_t wordIndex = 0;
};

class FakeBoard {
public:
    FakeBoard();
    ~FakeBoard();  // uninstalls
    FakeBoard(const FakeBoard &) = delete;
    FakeBoard &operator=(const FakeBoard &) = delete;

    // Installs this board behind the layer's calls (replacing any other).
    void Install();
    void Uninstall();

    // ISA boards by address. Access the returned board only under Lock().
    FakeIsaBoard &Isa(uint32_t address);
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }
    // Offers a packet (bytes after the length field) on a board.
    void Offer(uint32_t address, uint8_t qmap, const std::vector<uint8_t> &data);

    // PCI devices: ids, place, line, 256 bytes of configuration space and
    // memory BARs whose registers are a byte array each.
    struct PciDevice {
        uint32_t vendor = 0, device = 0, bus = 0, devfn = 0, irq = 0;
        uint8_t config[256] = {};
        struct Bar {
            uint64_t start = 0;
            uint32_t flags = 0;
            std::vector<uint8_t> bytes;  // its length is the BAR's
        } bars[6];
    };
    PciDevice &AddPci();
    // Called on every register write (bus address, width, value) after it
    // landed in the bytes.
    std::function<void(uint64_t, uint32_t, uint32_t)> onMemWrite;
    // Asked first on every register read (bus address, width); true with
    // the value when it answers the read itself, false to read the bytes.
    // Called without the board's lock (it may touch the bytes through
    // Bytes()).
    std::function<bool(uint64_t, uint32_t, uint32_t *)> onMemRead;
    // The bytes behind a bus range of a BAR (null outside every BAR).
    // Only under Lock().
    uint8_t *Bytes(uint64_t bus, uint32_t width) { return MemAt(bus, width); }

    uint32_t portReads() const { return portReads_; }
    // Register reads and writes that fell outside every BAR: a driver that
    // trusts a window larger than the board reported.
    uint32_t strayAccesses() const { return stray_.load(); }

private:
    static uint32_t PortRead(void *ctx, uint32_t port, uint32_t width);
    static void PortWrite(void *ctx, uint32_t port, uint32_t width, uint32_t value);
    static void PciIds(void *ctx, uint32_t dev, uint32_t *v, uint32_t *d, uint32_t *bus, uint32_t *devfn,
                       uint32_t *irq);
    static int ConfigRead(void *ctx, uint32_t dev, uint32_t off, uint32_t width, uint32_t *value);
    static int ConfigWrite(void *ctx, uint32_t dev, uint32_t off, uint32_t width, uint32_t value);
    static void Bar(void *ctx, uint32_t dev, uint32_t bar, uint64_t *start, uint64_t *len, uint32_t *flags);
    static uint32_t MemRead(void *ctx, uint64_t bus, uint32_t width);
    static void MemWrite(void *ctx, uint64_t bus, uint32_t width, uint32_t value);

    uint16_t IsaRead(FakeIsaBoard &b, uint32_t offset);
    void IsaWrite(FakeIsaBoard &b, uint32_t offset, uint16_t value);
    uint8_t *MemAt(uint64_t bus, uint32_t width);

    std::mutex mutex_;
    std::map<uint32_t, FakeIsaBoard> isa_;
    std::deque<PciDevice> pci_;
    kerndep_user_board table_{};
    bool installed_ = false;
    uint32_t portReads_ = 0;
    std::atomic<uint32_t> stray_{0};
};

}  // namespace varnel_test
