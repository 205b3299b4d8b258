/*
 * Models processors behind FakeBoard's memory hooks. AddSingle and AddBridge create the PCI
 * device, its BARs and the processor records, and each register access finds its record by bus
 * address through Owner. Reads hand out serials, status bits and queue entries; writes acknowledge
 * status, run commands, collect what the host sends and deliver what the test offers. State
 * changes happen under mutex_, while interrupts are raised after it is released, so a handler can
 * access registers again. Where both locks are needed, mutex_ is taken before the board's lock.
 */
#include "fake_pci.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include "kerndep_user.h"
#include "tolvane.h"
}

namespace varnel_test {

namespace {

// Status bits as each processor keeps them: the PLX bits of board type 0,
// else bit 0 "command answered" and bit 1 "frames posted".
constexpr uint32_t kPlxRcv = 0x01, kPlxDone = 0x02, kPlxReady = 0x04, kPlxPending = 0x08, kPlxCmd = 0x10,
                   kPlxPost = 0x20;

// Gives the span of registers that belongs to one processor. AddSingle sizes the BAR with it and
// Owner matches addresses with it, so the two agree until SetRunSize changes the BAR alone.
uint32_t RunLength(const FakeProcessor &p)
{
    if (p.child)
        return 4096;
    switch (p.boardType) {
    case 0:
        return 0x100;
    case 2:
        return 0x1000;
    default:
        return 0x20000;
    }
}

// Callers test for a child first; otherwise the 0 returned for children would match the register
// at offset 0.
uint32_t SerialOffset(const FakeProcessor &p)
{
    switch (p.boardType) {
    case 0:
        return 0x5C;
    case 2:
        return 0xE1C;
    case 4:
        return 0x10188;
    default:
        return 0;  // children: in the bridge
    }
}

const tovk_ctrl_reg &Row(const FakeProcessor &p)
{
    // boardType is used directly as the index, so it must name an existing row of the table.
    return tovk_ctrl_regs[p.boardType];
}

uint32_t CmdBit(const FakeProcessor &p)
{
    return p.boardType == 0 ? kPlxCmd : 1u;
}

uint32_t PostBit(const FakeProcessor &p)
{
    return p.boardType == 0 ? kPlxPost : 2u;
}

void Put16(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void SetConfig16(FakeBoard::PciDevice &d, uint32_t off, uint32_t v)
{
    Put16(d.config + off, v);
}

// Writes the low half first, giving little-endian bytes: 0x12345678 is stored as 78 56 34 12.
void SetConfig32(FakeBoard::PciDevice &d, uint32_t off, uint32_t v)
{
    Put16(d.config + off, v);
    Put16(d.config + off + 2, v >> 16);
}

}  // namespace

FakePci::FakePci(FakeBoard &board) : board_(board)
{
    // The board has one hook of each kind, so the FakePci constructed last on a board receives its
    // accesses.
    board_.onMemRead = [this](uint64_t bus, uint32_t width, uint32_t *value) { return Read(bus, width, value); };
    board_.onMemWrite = [this](uint64_t bus, uint32_t width, uint32_t value) { Write(bus, width, value); };
}

FakePci::~FakePci()
{
    // The hooks capture this object, so they are removed before it goes away.
    board_.onMemRead = nullptr;
    board_.onMemWrite = nullptr;
}

int FakePci::AddSingle(uint32_t boardType, bool i2o, uint32_t serial, uint32_t irq, uint32_t memSize)
{
    FakeBoard::PciDevice &d = board_.AddPci();
    // The BAR numbers depend on the board type: registers and memory are in BARs 0 and 2 for type
    // 0, 1 and 2 for type 2, and 0 and 1 otherwise.
    uint32_t runBar = 0, memBar = 2;
    uint8_t interface = 0x30;
    switch (boardType) {
    case 0:
        d.vendor = TOVK_PCI_VENDOR_MAKER;
        d.device = TOVK_PCI_DEVICE_PLX_A;
        SetConfig16(d, 0x2C, 0x5555);
        SetConfig16(d, 0x2E, 0x0001);
        interface = i2o ? 0x10 : 0x00;
        break;
    case 2:
        d.vendor = TOVK_PCI_VENDOR_MOTOROLA;
        d.device = TOVK_PCI_DEVICE_MPC8240;
        SetConfig16(d, 0x2C, TOVK_PCI_VENDOR_MAKER);
        SetConfig16(d, 0x2E, 0x0007);
        runBar = 1;
        break;
    default:
        d.vendor = TOVK_PCI_VENDOR_MOTOROLA;
        d.device = TOVK_PCI_DEVICE_MPC8241;
        SetConfig16(d, 0x2C, TOVK_PCI_SUBVENDOR_FAMILY2);
        SetConfig16(d, 0x2E, TOVK_PCI_SUBID_TYPE4);
        memBar = 1;
        break;
    }
    SetConfig16(d, 0, d.vendor);
    SetConfig16(d, 2, d.device);
    // These fields follow the standard PCI header: the command register with memory access and bus
    // mastering enabled, then the revision, interface, subclass and class bytes.
    SetConfig16(d, 4, 0x0006);
    d.config[8] = 1;
    d.config[9] = interface;
    d.config[10] = 0x80;
    d.config[11] = 0x0B;
    d.config[0x3C] = static_cast<uint8_t>(irq);
    d.irq = irq;
    d.bus = static_cast<uint32_t>(devs_.size()) + 1;
    d.devfn = 0x08;
    Proc p;
    p.boardType = boardType;
    p.irq = irq;
    p.serial = serial;
    // A PLX board's 256-byte register window sits inside a page, not at its
    // start, as small BARs do.
    p.run = nextRun_ + (boardType == 0 ? 0x800 : 0);
    p.mem = nextMem_;
    // Each device gets 16 MiB of address space for registers and 64 MiB for memory; a larger
    // memSize would overlap the next device's window.
    nextRun_ += 0x01000000;
    nextMem_ += 0x04000000;
    d.bars[runBar].start = p.run;
    d.bars[runBar].flags = KERNDEP_PCI_RES_MEM;
    d.bars[runBar].bytes.assign(RunLength(p), 0);
    d.bars[memBar].start = p.mem;
    d.bars[memBar].flags = KERNDEP_PCI_RES_MEM;
    d.bars[memBar].bytes.assign(memSize, 0);
    // The configuration header must show the same address as the BAR record; BAR 2, for example,
    // is at 0x10 + 4 * 2 = 0x18.
    SetConfig32(d, 0x10 + 4 * runBar, static_cast<uint32_t>(p.run));
    SetConfig32(d, 0x10 + 4 * memBar, static_cast<uint32_t>(p.mem));
    p.dev = devs_.size();
    devs_.push_back(&d);
    std::lock_guard<std::mutex> g(mutex_);
    procs_.push_back(p);
    // This index is what Post, Offer, Raise and the size setters take as i.
    return static_cast<int>(procs_.size() - 1);
}

int FakePci::AddBridge(uint32_t cpus, bool modctrl, uint32_t serialBase, uint32_t irq, uint32_t memSize,
                       uint32_t boardType)
{
    FakeBoard::PciDevice &d = board_.AddPci();
    d.vendor = TOVK_PCI_VENDOR_INTEL;
    d.device = TOVK_PCI_DEVICE_21555;
    SetConfig16(d, 0, d.vendor);
    SetConfig16(d, 2, d.device);
    SetConfig16(d, 4, 0x0006);
    SetConfig16(d, 0x2C, TOVK_PCI_VENDOR_MAKER);
    SetConfig16(d, 0x2E, boardType == 3 ? TOVK_PCI_SUBID_BRIDGE3_A : 0x0010);
    d.config[8] = 1;
    // The low four bits tell the host how many processors to expect. The number can exceed the
    // records created below: cpus = 6 shows 0x26 but gets four.
    d.config[9] = static_cast<uint8_t>(0x20 | (cpus & 0x0F));
    d.config[10] = 0x80;
    d.config[11] = 0x0B;
    d.config[0x3C] = static_cast<uint8_t>(irq);
    d.irq = irq;
    d.bus = static_cast<uint32_t>(devs_.size()) + 1;
    uint32_t real = cpus == 0 ? 0 : (cpus > 4 ? 4 : cpus);
    uint64_t run = nextRun_, mem = nextMem_;
    nextRun_ += 0x01000000;
    nextMem_ += 0x04000000;
    // The default is 4 MiB for each modelled processor, and 4 MiB for a bridge with none. An
    // explicit smaller size can leave later children without memory behind them.
    if (memSize == 0)
        memSize = (real ? real : 1) * 0x400000u;
    d.bars[0].start = run;
    d.bars[0].flags = KERNDEP_PCI_RES_MEM;
    // Page 0 holds the bridge's own registers and page k + 1 those of child k, so two processors
    // need 12288 bytes.
    d.bars[0].bytes.assign(4096u * (cpus + 1u), 0);
    d.bars[2].start = mem;
    d.bars[2].flags = KERNDEP_PCI_RES_MEM;
    d.bars[2].bytes.assign(memSize, 0);
    SetConfig32(d, 0x10, static_cast<uint32_t>(run));
    SetConfig32(d, 0x18, static_cast<uint32_t>(mem));
    if (modctrl) {
        d.bars[3].start = nextMod_;
        d.bars[3].flags = KERNDEP_PCI_RES_MEM;
        d.bars[3].bytes.assign(0x100, 0);
        SetConfig32(d, 0x1C, static_cast<uint32_t>(nextMod_));
        nextMod_ += 0x1000;
    }
    size_t dev = devs_.size();
    devs_.push_back(&d);
    std::lock_guard<std::mutex> g(mutex_);
    int first = static_cast<int>(procs_.size());
    for (uint32_t k = 0; k < real; k++) {
        Proc p;
        p.boardType = boardType == 3 ? 3u : 1u;
        p.child = true;
        p.cpu = k;
        p.irq = irq;
        p.serial = serialBase + k;
        p.bridgeRun = run;
        // Child 1, for example, has its registers at run + 0x2000 and its memory at mem +
        // 0x400000.
        p.run = run + 4096u * (k + 1);
        p.mem = mem + k * 0x400000u;
        p.dev = dev;
        procs_.push_back(p);
    }
    // A bridge without processors is still added as a PCI device, but there is no processor index
    // to return.
    return real ? first : -1;
}

void FakePci::SetRunSize(int i, uint32_t bytes)
{
    const Proc &p = procs_[static_cast<size_t>(i)];
    // The BAR is found by its start address because its number varies with the board type. For a
    // child this resizes the bridge's whole register BAR, which its siblings share.
    uint64_t start = p.child ? p.bridgeRun : p.run;
    for (auto &b : devs_[p.dev]->bars)
        if (!b.bytes.empty() && b.start == start)
            b.bytes.resize(bytes);
}

void FakePci::SetModctrlSize(int i, uint32_t bytes)
{
    devs_[procs_[static_cast<size_t>(i)].dev]->bars[3].bytes.resize(bytes);
}

FakePci::Proc *FakePci::Owner(uint64_t bus, uint32_t *offset, bool *bridgeReg)
{
    *bridgeReg = false;
    for (auto &p : procs_) {
        if (bus >= p.run && bus < p.run + RunLength(p)) {
            *offset = static_cast<uint32_t>(bus - p.run);
            return &p;
        }
    }
    for (auto &p : procs_) {
        if (p.child && bus >= p.bridgeRun && bus < p.bridgeRun + 4096) {
            *offset = static_cast<uint32_t>(bus - p.bridgeRun);
            *bridgeReg = true;
            return &p;
        }
    }
    return nullptr;
}

uint8_t *FakePci::Mem(uint64_t bus, uint32_t len)
{
    // The caller must hold the board's lock for the lookup and for as long as it uses the pointer.
    return board_.Bytes(bus, len);
}

void FakePci::Unpublish(Proc &p)
{
    // A reset empties the frame queues and status and restarts the serial delay. The logs of
    // commands and taken packets survive for the test to inspect, and so do queued offers, which
    // can be announced again.
    p.resets++;
    p.published = false;
    p.serialReadsLeft = p.serialDelayReads;
    p.i2oType = 0;
    p.hostRcvFrames.clear();
    p.posted.clear();
    p.freeSend.clear();
    p.status = 0;
    p.offerAnnounced = false;
}

void FakePci::SetStatus(Proc &p, uint32_t bits, std::vector<uint32_t> &raise)
{
    p.status |= bits;
    // The line is only noted here because the caller holds mutex_. One register write may add it
    // more than once, for instance when a finished transfer is followed by the next announcement.
    raise.push_back(p.irq);
}

void FakePci::Command(Proc &p, uint32_t cmd, std::vector<uint32_t> &raise)
{
    p.commands.push_back(cmd);
    // Command 6 resets the processor and gets no answer, even when answerCommands is set.
    if (cmd == 6) {
        Unpublish(p);
        return;
    }
    if (!p.answerCommands)
        return;
    if (cmd == 2) {
        p.i2oType = 1;
        p.freeSend.clear();
        // Eight free frames of 1024 bytes are handed out as offsets into board memory, from 0x1000
        // to 0x2C00.
        for (uint32_t k = 0; k < 8; k++)
            p.freeSend.push_back(0x1000 + k * 0x400);
    } else if (cmd == 8) {
        // In this mode the list starts empty; the host fills it by writing frame addresses to the
        // in-queue.
        p.i2oType = 2;
        p.freeSend.clear();
    } else if (cmd == 4) {
        p.i2oType = 0;
    }
    {
        auto g = board_.Lock();
        uint8_t *r = Mem(p.run + Row(p).i2o_l2p_command, 4);
        if (r) {
            // The answer is the command plus one, so 2 is answered with 3. It is in place before
            // the status bit and interrupt announce it.
            Put16(r, cmd + 1);
            Put16(r + 2, 0);
        }
    }
    SetStatus(p, CmdBit(p), raise);
}

static uint32_t SerialRead(FakeProcessor &p)
{
    if (p.published)
        return p.serial;
    if (p.serialDelayReads == kForever)
        return 0;
    // After a reset with serialDelayReads at 2, two reads return 0 and the third returns the
    // serial. From then on it stays published until the next reset.
    if (p.serialReadsLeft > 0) {
        p.serialReadsLeft--;
        return 0;
    }
    p.published = true;
    return p.serial;
}

bool FakePci::Read(uint64_t bus, uint32_t width, uint32_t *value)
{
    std::lock_guard<std::mutex> g(mutex_);
    uint32_t o = 0;
    bool bridge = false;
    Proc *p = Owner(bus, &o, &bridge);
    // Returning false makes the board read the plain BAR bytes, which covers other widths and
    // registers without modelled behaviour.
    if (p == nullptr || width != 4)
        return false;
    if (bridge) {
        if (o == TOVK_BRIDGE_STATUS) {
            uint32_t v = 0;
            // Each child contributes two bits at position 2 * cpu: child 1 with status 2 shows as
            // 0x8.
            for (auto &c : procs_)
                if (c.child && c.bridgeRun == p->bridgeRun)
                    v |= (c.status & 3u) << (2 * c.cpu);
            *value = v;
            return true;
        }
        if (o >= TOVK_BRIDGE_SERIAL && o < TOVK_BRIDGE_SERIAL + 16) {
            // The serials are four consecutive 32-bit slots, so offset +8 belongs to cpu 2. A slot
            // without a processor falls through to the plain bytes.
            for (auto &c : procs_)
                if (c.child && c.bridgeRun == p->bridgeRun && c.cpu == (o - TOVK_BRIDGE_SERIAL) / 4) {
                    *value = SerialRead(c);
                    return true;
                }
        }
        return false;
    }
    const tovk_ctrl_reg &r = Row(*p);
    if (!p->child && o == SerialOffset(*p)) {
        *value = SerialRead(*p);
        return true;
    }
    if ((p->boardType == 0 && o == TOVK_PLX_STATUS) || (p->boardType == 2 && o == 0x60) ||
        (p->boardType == 4 && o == 0x10460)) {
        *value = p->status;
        return true;
    }
    if (p->i2oType != 0 && o == r.i2o_in_queue) {
        // Reading this queue removes an entry, so each free frame is handed out once. Forced
        // values come first and leave both the refusal count and the real frames untouched.
        if (!p->forcedInQueue.empty()) {
            *value = p->forcedInQueue.front();
            p->forcedInQueue.pop_front();
        } else if (p->refuseFrames > 0) {
            p->refuseFrames--;
            *value = TOVK_REFUSED;
        } else if (p->freeSend.empty()) {
            *value = TOVK_REFUSED;
        } else {
            *value = p->freeSend.front();
            p->freeSend.pop_front();
        }
        return true;
    }
    if (p->i2oType != 0 && o == r.i2o_out_queue) {
        // Frames placed by Post come out in posting order, and an empty queue reads as
        // TOVK_REFUSED.
        if (!p->forcedOutQueue.empty()) {
            *value = p->forcedOutQueue.front();
            p->forcedOutQueue.pop_front();
        } else if (p->posted.empty()) {
            *value = TOVK_REFUSED;
        } else {
            *value = p->posted.front();
            p->posted.pop_front();
        }
        return true;
    }
    return false;
}

void FakePci::Write(uint64_t bus, uint32_t width, uint32_t value)
{
    std::vector<uint32_t> raise;
    {
        std::lock_guard<std::mutex> g(mutex_);
        uint32_t o = 0;
        bool bridge = false;
        Proc *p = Owner(bus, &o, &bridge);
        if (p == nullptr)
            return;
        if (bridge) {
            if (o == TOVK_BRIDGE_STATUS) {
                // Writing a one clears that bit: 0x8 clears bit 1 of child 1 and leaves the other
                // children alone.
                for (auto &c : procs_)
                    if (c.child && c.bridgeRun == p->bridgeRun)
                        c.status &= ~((value >> (2 * c.cpu)) & 3u);
            } else if (o >= TOVK_BRIDGE_SERIAL && o < TOVK_BRIDGE_SERIAL + 16 && value == 0) {
                // Writing zero to a serial slot resets only the child that owns it.
                for (auto &c : procs_)
                    if (c.child && c.bridgeRun == p->bridgeRun && c.cpu == (o - TOVK_BRIDGE_SERIAL) / 4)
                        Unpublish(c);
            }
            return;
        }
        const tovk_ctrl_reg &r = Row(*p);
        if (!p->child && o == SerialOffset(*p) && value == 0) {
            Unpublish(*p);
        } else if ((p->boardType == 0 && o == TOVK_PLX_STATUS) || (p->boardType == 2 && o == 0x60) ||
                   (p->boardType == 4 && o == 0x10460)) {
            // Bits written as one are acknowledged: status 0x14 written with 0x10 leaves 0x04.
            p->status &= ~value;
        } else if (o == r.outgoing_doorbell && value == r.i2o_p2l_cmd_ready_bit && width == 4 &&
                   !(p->boardType == 0 && p->i2oType == 0 && value == 1)) {
            // The command word already lies in the BAR bytes, because the host stores it before
            // ringing the doorbell. The condition above lets value 1 on a type 0 board outside
            // queue mode pass on to the later branches.
            auto bg = board_.Lock();
            uint8_t *c = Mem(p->run + r.i2o_p2l_command, 4);
            uint32_t cmd = c ? (c[0] | c[1] << 8) : 0;
            // Command takes the board's lock itself, and that lock is not recursive, so it must be
            // free before the call.
            bg.unlock();
            Command(*p, cmd, raise);
        } else if (p->i2oType != 0 && o == r.i2o_in_queue) {
            auto bg = board_.Lock();
            if (p->i2oType == 1) {
                // In this mode the value is an offset into board memory, where a little-endian
                // length precedes the data. A length of 5 therefore copies 7 bytes.
                uint8_t *m = Mem(p->mem + value, 2);
                if (m) {
                    uint32_t len = m[0] | m[1] << 8;
                    uint8_t *all = Mem(p->mem + value, len + 2);
                    if (all)
                        p->taken.push_back({std::vector<uint8_t>(all, all + len + 2), 0, value});
                }
                // The frame becomes free again even when it could not be read, so the host does
                // not lose it.
                p->freeSend.push_back(value);
            } else {
                // The value combines a 1024-byte-aligned host address with the size minus one:
                // 0x00012C3F means 64 bytes at 0x12C00.
                uint32_t addr = value & ~0x3FFu, size = (value & 0x3FFu) + 1;
                auto *f = static_cast<uint8_t *>(kerndep_user_dma_at(addr, 1024));
                // A zero length field marks an empty frame that the host is only handing over for
                // later use. A filled frame is copied and then marked empty, so that offering it
                // again does not record it twice.
                if (f && (f[0] | f[1]) != 0) {
                    p->taken.push_back({std::vector<uint8_t>(f, f + size), 0, addr});
                    f[0] = f[1] = 0;
                }
                p->freeSend.push_back(addr);
            }
        } else if (p->i2oType != 0 && o == r.i2o_out_queue) {
            // The host supplies an empty receive frame here, and Post fills the oldest one.
            p->hostRcvFrames.push_back(value);
        } else if (p->boardType == 0 && p->i2oType == 0) {
            // Outside queue mode, type 0 exchanges packets through registers. The board's lock is
            // held to the end of this branch because the helpers below use regs directly.
            auto bg = board_.Lock();
            uint8_t *regs = Mem(p->run, 0x100);
            if (regs == nullptr)
                return;
            auto reg32 = [&](uint32_t off) {
                return static_cast<uint32_t>(regs[off] | regs[off + 1] << 8 | regs[off + 2] << 16 |
                                             static_cast<uint32_t>(regs[off + 3]) << 24);
            };
            auto set32 = [&](uint32_t off, uint32_t v) {
                Put16(regs + off, v);
                Put16(regs + off + 2, v >> 16);
            };
            auto announce = [&]() {
                // The registers describe one packet at a time, so the next offer waits until the
                // host has taken or refused the current one.
                if (p->offerAnnounced || p->offers.empty())
                    return;
                set32(TOVK_PLX_RCV_LEN, p->offers.front().length);
                set32(TOVK_PLX_RCV_QMAP, p->offers.front().qmap);
                p->offerAnnounced = true;
                SetStatus(*p, kPlxRcv, raise);
            };
            if (o == TOVK_PLX_XMIT_QMAP) {
                // The record is started with the queue map alone. The answer adds the offset, the
                // doorbell adds the bytes, and a refusal removes the record again.
                p->taken.push_back({{}, value, 0});
                if (!p->silentSends) {
                    uint32_t answer = p->xmitOffset;
                    // A forced offset takes precedence and does not use up a refusal.
                    if (!p->forcedOffsets.empty()) {
                        answer = p->forcedOffsets.front();
                        p->forcedOffsets.pop_front();
                    } else if (p->refuseSends > 0) {
                        p->refuseSends--;
                        answer = TOVK_REFUSED;
                    }
                    // The answer replaces the request in the same register, so the host reads back
                    // either an offset or TOVK_REFUSED.
                    set32(TOVK_PLX_XMIT_QMAP, answer);
                    if (answer == TOVK_REFUSED)
                        p->taken.pop_back();
                    else
                        p->taken.back().offset = answer;
                    // A refusal leaves the board ready for the next request.
                    SetStatus(*p, answer == TOVK_REFUSED && p->xmitReady ? (kPlxPending | kPlxReady) : kPlxPending,
                              raise);
                }
            } else if (o == TOVK_PLX_DOORBELL && value == 1 && !p->taken.empty()) {
                uint32_t len = reg32(TOVK_PLX_XMIT_LEN);
                auto &t = p->taken.back();
                uint8_t *m = Mem(p->mem + t.offset, len);
                // A length prefix is added so that these bytes have the same layout as packets
                // taken from frames. If the range lies outside board memory, only the prefix is
                // kept.
                t.bytes.assign(2, 0);
                Put16(t.bytes.data(), len);
                if (m)
                    t.bytes.insert(t.bytes.end(), m, m + len);
                if (p->xmitReady)
                    SetStatus(*p, kPlxReady, raise);
            } else if (o == TOVK_PLX_RCV_QMAP && p->offerAnnounced) {
                if (value == TOVK_REFUSED) {
                    p->rcvRefusals++;
                    // The refused packet stays at the front and is not announced again at once;
                    // that takes an interrupt-control write with bit 8 set or another Offer.
                    p->offerAnnounced = false;
                } else {
                    const auto &of = p->offers.front();
                    // The host answered with the address of its buffer. The copy stops at the
                    // shorter of the declared length and the actual data, leaving the rest of the
                    // buffer as it was.
                    auto *dst = static_cast<uint8_t *>(kerndep_user_dma_at(value, of.length));
                    if (dst)
                        std::memcpy(dst, of.data.data(), std::min<size_t>(of.length, of.data.size()));
                    p->offers.pop_front();
                    p->offerAnnounced = false;
                    // A silent completion also holds back the next announcement.
                    if (!p->silentXferDone) {
                        SetStatus(*p, kPlxDone, raise);
                        announce();
                    }
                }
            } else if (o == TOVK_PLX_INTCTRL && (value & 0x100u)) {
                // Setting bit 8 reports conditions that already hold, namely readiness to send and
                // a waiting offer that has not been announced.
                if (p->xmitReady)
                    SetStatus(*p, kPlxReady, raise);
                announce();
            } else if (o == TOVK_PLX_DMA_CSR && width == 1 && value == 3) {
                // The run is counted even when dmaWorks is off; the host then sees no completion
                // bit.
                p->dmaRuns++;
                if (p->dmaWorks) {
                    uint32_t host = reg32(TOVK_PLX_DMA_HOST), board = reg32(TOVK_PLX_DMA_BOARD),
                             len = reg32(TOVK_PLX_DMA_LEN), dir = reg32(TOVK_PLX_DMA_DIR);
                    auto *h = static_cast<uint8_t *>(kerndep_user_dma_at(host, len));
                    uint8_t *b = Mem(p->mem + board, len);
                    if (h && b) {
                        // Direction 8 copies from board to host, and any other value copies from
                        // host to board.
                        if (dir == 8)
                            std::memcpy(h, b, len);
                        else
                            std::memcpy(b, h, len);
                    }
                    // The host wrote 3, so the register now reads 0x13. No interrupt is queued for
                    // this transfer.
                    regs[TOVK_PLX_DMA_CSR] |= 0x10;
                }
            }
        }
    }
    // Both locks are released by now, so a handler that touches registers does not deadlock.
    for (uint32_t irq : raise)
        kerndep_user_irq_raise(irq);
}

bool FakePci::Post(int i, const std::vector<uint8_t> &wire)
{
    uint32_t irq;
    {
        std::lock_guard<std::mutex> g(mutex_);
        Proc &p = procs_[static_cast<size_t>(i)];
        // A packet can be posted only into a frame the host has supplied; false tells the test
        // that none was available or that its address is not mapped.
        if (p.hostRcvFrames.empty())
            return false;
        uint32_t addr = p.hostRcvFrames.front();
        auto *f = static_cast<uint8_t *>(kerndep_user_dma_at(addr, 1024));
        if (f == nullptr)
            return false;
        p.hostRcvFrames.pop_front();
        // Bytes beyond the 1024-byte frame are cut off.
        std::memcpy(f, wire.data(), std::min<size_t>(wire.size(), 1024));
        p.posted.push_back(addr);
        p.status |= PostBit(p);
        irq = p.irq;
    }
    kerndep_user_irq_raise(irq);
    return true;
}

void FakePci::Offer(int i, uint32_t qmap, const std::vector<uint8_t> &data, uint32_t length)
{
    std::vector<uint32_t> raise;
    {
        std::lock_guard<std::mutex> g(mutex_);
        Proc &p = procs_[static_cast<size_t>(i)];
        // A length of 0xFFFFFFFF means the size of the data; any other value is announced as
        // given, even if it disagrees with the data.
        p.offers.push_back({qmap, data, length == 0xFFFFFFFFu ? static_cast<uint32_t>(data.size()) : length});
        // The front of the queue may be an older packet the host refused, which is then announced
        // before the new one. The register layout is that of type 0, so i must name such a
        // processor.
        if (!p.offerAnnounced) {
            auto bg = board_.Lock();
            uint8_t *regs = Mem(p.run, 0x100);
            if (regs) {
                Put16(regs + TOVK_PLX_RCV_LEN, p.offers.front().length);
                Put16(regs + TOVK_PLX_RCV_LEN + 2, p.offers.front().length >> 16);
                Put16(regs + TOVK_PLX_RCV_QMAP, p.offers.front().qmap);
                Put16(regs + TOVK_PLX_RCV_QMAP + 2, p.offers.front().qmap >> 16);
            }
            p.offerAnnounced = true;
            SetStatus(p, kPlxRcv, raise);
        }
    }
    for (uint32_t irq : raise)
        kerndep_user_irq_raise(irq);
}

void FakePci::Raise(int i, uint32_t bits)
{
    uint32_t irq;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Only the status bits change, with no frame or offer behind them, which lets a test
        // present an interrupt that has no work attached.
        procs_[static_cast<size_t>(i)].status |= bits;
        irq = procs_[static_cast<size_t>(i)].irq;
    }
    kerndep_user_irq_raise(irq);
}

}  // namespace varnel_test
