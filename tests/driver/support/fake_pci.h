// PCI boards of the maker behind the fake board's PCI calls: register files
// of board types 0 to 4 and bridges of 1 to 4 processors, the serial word
// after a reset (at once, delayed, 0xFFFFFFFF or never), the command
// handshake (2->3, 8->9, 4->5, 6 resets), the I2O queue ports with their
// frames, the doorbell protocol of boards without I2O with offsets or
// refusals, the DMA channel's done bit, interrupts, and silence on demand.
//
// A processor raises its board's interrupt line (kerndep_user_irq_raise)
// whenever it sets a status bit, as the hardware would; the driver's
// interrupt routine then reads and clears the status.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "fake_board.h"

namespace varnel_test {

struct FakeProcessor {
    // Identity and place.
    uint32_t boardType = 0;
    bool child = false;
    uint32_t cpu = 0;
    uint64_t run = 0;       // bus address of its register window
    uint64_t bridgeRun = 0; // a child's bridge register window
    uint64_t mem = 0;       // bus address of its memory window
    uint32_t irq = 0;

    // Serial word after a reset: published after `serialDelayReads` reads
    // of the register; kForever: never.
    uint32_t serial = 0x00011234;  // capability bit 0 (packet version 1)
    uint32_t serialDelayReads = 0;
    bool published = true;
    uint32_t serialReadsLeft = 0;
    uint32_t resets = 0;

    // Command handshake.
    bool answerCommands = true;
    uint32_t i2oType = 0;           // negotiated: 0 none, 1, 2
    std::vector<uint32_t> commands; // every command rung

    // I2O: frames the host gave for packets from the board, packets posted
    // waiting to be read, free frames for packets to the board (type 1:
    // offsets in board memory; type 2: host frame addresses).
    std::deque<uint32_t> hostRcvFrames;
    std::deque<uint32_t> posted;
    std::deque<uint32_t> freeSend;
    uint32_t refuseFrames = 0;      // in-queue reads answering 0xFFFFFFFF first
    std::deque<uint32_t> forcedInQueue;   // values the in queue gives before the free list
    std::deque<uint32_t> forcedOutQueue;  // values the out queue gives before the posted ones

    // Non-I2O doorbell protocol.
    bool xmitReady = true;          // raise HM_READY when the interrupt is enabled and after each packet
    uint32_t xmitOffset = 0x1000;   // offset answered to a send request
    std::deque<uint32_t> forcedOffsets;  // answers before xmitOffset (0xFFFFFFFF refuses)
    uint32_t refuseSends = 0;
    bool silentSends = false;       // never answer a send request
    bool silentXferDone = false;    // never signal MH_XFERDONE
    uint32_t rcvRefusals = 0;       // 0xFFFFFFFF written to 0x4C
    struct Offer {
        uint32_t qmap;
        std::vector<uint8_t> data;  // after the length field
        uint32_t length;
    };
    std::deque<Offer> offers;
    bool offerAnnounced = false;

    // DMA channel.
    bool dmaWorks = true;
    uint32_t dmaRuns = 0;

    // What the board took: packets as on the wire (length field first for
    // I2O; for non-I2O the length field is put back in front).
    struct Taken {
        std::vector<uint8_t> bytes;
        uint32_t qmap = 0;          // non-I2O: the queue-map word
        uint32_t offset = 0;
    };
    std::vector<Taken> taken;

    uint32_t status = 0;            // pending status bits of this processor
};

class FakePci {
public:
    explicit FakePci(FakeBoard &board);
    ~FakePci();

    // A single-processor board: board type 0 (PLX; i2o: interface 0x10,
    // else 0x00), 2 (MPC8240, interface 0x30) or 4 (its second layout).
    // Returns the processor's index.
    int AddSingle(uint32_t boardType, bool i2o, uint32_t serial, uint32_t irq = 11, uint32_t memSize = 0x400000);
    // A bridge with `cpus` processors (the number goes into the interface
    // byte even when it is out of range); returns the first child's index.
    // boardType 1, or 3 for the second register layout.
    int AddBridge(uint32_t cpus, bool modctrl, uint32_t serialBase, uint32_t irq = 11, uint32_t memSize = 0,
                  uint32_t boardType = 1);
    // The size a board reports for its register window (runtime BAR) or
    // its module control window, set before the driver starts; processor
    // i's board (a child's: its bridge's).
    void SetRunSize(int i, uint32_t bytes);
    // Where the windows of the boards added from now on start (a 64-bit
    // memory BAR may be placed above 4 GB).
    void SetNextWindows(uint64_t run, uint64_t mem)
    {
        nextRun_ = run;
        nextMem_ = mem;
    }
    void SetModctrlSize(int i, uint32_t bytes);

    FakeProcessor &P(int i) { return procs_[static_cast<size_t>(i)]; }
    size_t Count() const { return procs_.size(); }
    FakeBoard::PciDevice &Device(int i) { return *devs_[static_cast<size_t>(procs_[static_cast<size_t>(i)].dev)]; }
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }

    // Board-initiated traffic (they raise the interrupt).
    // I2O: a packet as on the wire (length field first) into a host frame.
    bool Post(int i, const std::vector<uint8_t> &wire);
    // Non-I2O: offers a packet (bytes after the length field).
    void Offer(int i, uint32_t qmap, const std::vector<uint8_t> &data, uint32_t length = 0xFFFFFFFFu);
    // Raises the line of processor i with the given status bits.
    void Raise(int i, uint32_t bits);

private:
    struct Proc : FakeProcessor {
        size_t dev = 0;
    };
    bool Read(uint64_t bus, uint32_t width, uint32_t *value);
    void Write(uint64_t bus, uint32_t width, uint32_t value);
    // Register of processor p at offset o (relative to its window): the
    // processor and its offset, or null.
    Proc *Owner(uint64_t bus, uint32_t *offset, bool *bridgeReg);
    uint32_t StatusReg(const Proc &p) const;
    void SetStatus(Proc &p, uint32_t bits, std::vector<uint32_t> &raise);
    uint32_t ReadStatusLocked(Proc &p, uint32_t offset, bool bridge);
    uint8_t *Mem(uint64_t bus, uint32_t len);
    void Command(Proc &p, uint32_t cmd, std::vector<uint32_t> &raise);
    void Unpublish(Proc &p);

    FakeBoard &board_;
    std::mutex mutex_;
    std::deque<Proc> procs_;
    std::vector<FakeBoard::PciDevice *> devs_;
    uint64_t nextRun_ = 0xC0000000u;
    uint64_t nextMem_ = 0x40000000u;
    uint64_t nextMod_ = 0xE0000000u;
};

}  // namespace varnel_test
