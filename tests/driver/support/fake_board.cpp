/*
 * Answers the kernel-services layer's port, configuration and memory calls from in-process models.
 * The constructor fills a table of static callbacks whose context pointer leads back to the
 * object, and Install hands that table over. Port accesses drive a state machine per ISA board, in
 * which reads advance the phase as well as writes. Memory accesses go to BAR byte arrays, with
 * hooks that can answer a read or follow a write. One mutex guards the models; it is released
 * before a hook runs, because a hook may take it itself.
 */
#include "fake_board.h"

#include <cerrno>
#include <cstring>

namespace varnel_test {

std::vector<uint8_t> FakeIsaBoard::Received::Bytes() const
{
    std::vector<uint8_t> b;
    for (uint16_t w : words) {
        b.push_back(static_cast<uint8_t>(w));
        b.push_back(static_cast<uint8_t>(w >> 8));
    }
    // An odd length leaves one padding byte: 5 bytes arrive as 3 words, so the sixth byte is
    // dropped. Too few words are not padded out.
    if (b.size() > length)
        b.resize(length);
    return b;
}

FakeBoard::FakeBoard()
{
    table_.pfnPortRead = PortRead;
    table_.pfnPortWrite = PortWrite;
    table_.pfnPciIds = PciIds;
    table_.pfnConfigRead = ConfigRead;
    table_.pfnConfigWrite = ConfigWrite;
    table_.pfnBar = Bar;
    table_.pfnMemRead = MemRead;
    table_.pfnMemWrite = MemWrite;
    table_.pvContext = this;
}

FakeBoard::~FakeBoard()
{
    Uninstall();
}

void FakeBoard::Install()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        table_.uPciCount = static_cast<uint32_t>(pci_.size());
    }
    kerndep_user_board_set(&table_);
    installed_ = true;
}

void FakeBoard::Uninstall()
{
    // A board that was never installed leaves the layer's current table alone when it is
    // destroyed.
    if (installed_)
        kerndep_user_board_set(nullptr);
    installed_ = false;
}

FakeIsaBoard &FakeBoard::Isa(uint32_t address)
{
    // The first use of an address creates a board there with default knobs, and its eight ports
    // start answering. No lock is taken here, because mutex_ is not recursive and the caller may
    // already hold it.
    return isa_[address];
}

void FakeBoard::Offer(uint32_t address, uint8_t qmap, const std::vector<uint8_t> &data)
{
    std::lock_guard<std::mutex> g(mutex_);
    isa_[address].offers.push_back({qmap, data, static_cast<uint32_t>(data.size())});
}

FakeBoard::PciDevice &FakeBoard::AddPci()
{
    std::lock_guard<std::mutex> g(mutex_);
    // Growing a deque at its end keeps references to its elements valid, so devices returned
    // earlier can still be used after more are added.
    pci_.emplace_back();
    table_.uPciCount = static_cast<uint32_t>(pci_.size());
    return pci_.back();
}

// ---- ISA ----

// Words a board of this data mover takes for a packet of `length` bytes:
// type 2 takes one more when the length is 0 or 3 modulo 4.
static uint32_t WordsFor(const FakeIsaBoard &b, uint32_t length)
{
    // For type 2, lengths 3 and 4 both take 3 words, and length 0 takes 1. For other types they
    // take 2, 2 and 0.
    uint32_t sent = length;
    if ((b.id >> 12) == 2 && (length % 4 == 0 || length % 4 == 3))
        sent += 2;
    return (sent + 1) / 2;
}

uint16_t FakeBoard::IsaRead(FakeIsaBoard &b, uint32_t offset)
{
    using P = FakeIsaBoard::Phase;
    switch (offset) {
    case 0:
        return b.id;
    case 2:
        // Each read uses up one count: with resetReads at 2, two reads show 0x8000 and the third
        // shows 0. kForever is never decremented, so that reset never ends.
        if (b.resetReads == 0)
            return 0;
        if (b.resetReads != kForever)
            b.resetReads--;
        return 0x8000;
    case 4: {
        if (b.phase == P::kSendRequested) {
            if (b.silentLeft > 0) {
                if (b.silentLeft != kForever)
                    b.silentLeft--;
                return 0;
            }
            // A refusal ends the request, so the host must write the length again before retrying.
            // On type 2 the next data read is swallowed, even if an offered packet's length is
            // waiting there.
            if (b.refuseSends > 0) {
                b.refuseSends--;
                b.sendsRefused++;
                b.phase = P::kIdle;
                b.dummyRead = (b.id >> 12) == 2;
                return 0x6000;
            }
            b.phase = P::kSendData;
            b.wordsExpected = WordsFor(b, b.pendingLength);
            b.words.clear();
            // With no data word to come, IsaWrite would never complete this packet, so it is
            // recorded as received at once.
            if (b.wordsExpected == 0) {
                b.received.push_back({b.pendingCommand, b.pendingLength, {}});
                b.phase = P::kIdle;
            }
            return 0x8000;
        }
        if (b.phase == P::kOfferAccepted) {
            if (b.silentLeft > 0) {
                if (b.silentLeft != kForever)
                    b.silentLeft--;
                return 0x1000;
            }
            // The packet is not removed from the queue, so a later status read announces it again.
            if (b.withdrawOffers > 0) {
                b.withdrawOffers--;
                b.phase = P::kIdle;
                return 0x6000;
            }
            b.phase = P::kOfferData;
            b.wordIndex = 0;
            return 0x8000 | 0x1000;
        }
        // A busy status also hides a waiting offer, since bit 12 stays off until the count runs
        // out.
        if (b.busyReads > 0) {
            if (b.busyReads != kForever)
                b.busyReads--;
            return 0x8000;
        }
        uint16_t s = 0;
        if (!b.offers.empty())
            s = static_cast<uint16_t>(0x1000 | b.offers.front().qmap);
        return s;
    }
    case 6:
        if (b.dummyRead) {
            b.dummyRead = false;
            return 0;
        }
        // Reading the length is what opens the decision: only in this phase does a command write
        // count as accepting or refusing the offer.
        if (b.phase == P::kIdle && !b.offers.empty()) {
            b.phase = P::kOfferLengthRead;
            return static_cast<uint16_t>(b.offers.front().length);
        }
        if (b.phase == P::kOfferData && !b.offers.empty()) {
            const auto &d = b.offers.front().data;
            // Words carry the low byte first: data 01 02 03 reads as 0x0201, then 0x0003. Past the
            // end of the data the bytes read as zero, so a declared length may exceed it.
            uint32_t i = 2 * b.wordIndex++;
            uint16_t w = 0;
            if (i < d.size())
                w = d[i];
            if (i + 1 < d.size())
                w = static_cast<uint16_t>(w | d[i + 1] << 8);
            // The declared length, not the data size, decides when the packet is finished and
            // leaves the queue.
            if (b.wordIndex >= (b.offers.front().length + 1) / 2) {
                b.offers.pop_front();
                b.phase = P::kIdle;
            }
            return w;
        }
        return 0;
    default:
        return 0xFFFF;
    }
}

void FakeBoard::IsaWrite(FakeIsaBoard &b, uint32_t offset, uint16_t value)
{
    using P = FakeIsaBoard::Phase;
    switch (offset) {
    case 2:
        if (value & 0x8000) {
            // A reset drops whatever handshake was under way; a packet the
            // board offered stays offered.
            b.resets++;
            b.phase = P::kIdle;
            b.lengthWritten = false;
        }
        break;
    case 4:
        b.commands.push_back(value);
        // Any other command here is logged but leaves the offer undecided.
        if (b.phase == P::kOfferLengthRead) {
            if (value == 0xA000) {
                b.phase = P::kOfferAccepted;
                b.silentLeft = b.offerSilentReads;
            } else if (value == 0x6000) {
                b.refusalsSeen++;
                b.phase = P::kIdle;  // the packet stays offered
            }
        } else if ((value & 0x8000) && b.lengthWritten) {
            // A send needs its length on the data port first, then a command with bit 15 set.
            // Clearing lengthWritten makes each request need a fresh length.
            b.pendingCommand = value;
            b.lengthWritten = false;
            b.phase = P::kSendRequested;
            b.silentLeft = b.acceptSilentReads;
        }
        break;
    case 6:
        if (b.phase == P::kSendData) {
            b.words.push_back(value);
            // The count was fixed when the status read granted the send. The last expected word
            // files the packet and frees the board for the next handshake.
            if (b.words.size() >= b.wordsExpected) {
                b.received.push_back({b.pendingCommand, b.pendingLength, b.words});
                b.phase = P::kIdle;
            }
        } else if (b.phase == P::kIdle) {
            // Outside a transfer, a data write is taken as the length of the next send; a second
            // write replaces the first.
            b.pendingLength = value;
            b.lengthWritten = true;
        }
        break;
    default:
        break;
    }
}

uint32_t FakeBoard::PortRead(void *ctx, uint32_t port, uint32_t width)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::lock_guard<std::mutex> g(self->mutex_);
    self->portReads_++;
    for (auto &kv : self->isa_) {
        if (port >= kv.first && port < kv.first + 8) {
            // A byte read performs the whole word read, including its side effects, and then picks
            // one half: port a + 5 gives the high byte of the status word.
            uint16_t w = self->IsaRead(kv.second, (port - kv.first) & ~1u);
            if (width == 1)
                return (port & 1) ? (w >> 8) : (w & 0xFF);
            return w;
        }
    }
    // An unclaimed port reads as all ones in the requested width: 0xFF for one byte, 0xFFFF for
    // two.
    return 0xFFFFFFFFu >> (32 - 8 * width);
}

void FakeBoard::PortWrite(void *ctx, uint32_t port, uint32_t width, uint32_t value)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::lock_guard<std::mutex> g(self->mutex_);
    // Only 16-bit writes reach a board; other widths are dropped without changing its state.
    for (auto &kv : self->isa_)
        if (port >= kv.first && port < kv.first + 8 && width == 2)
            self->IsaWrite(kv.second, port - kv.first, static_cast<uint16_t>(value));
}

// ---- PCI ----

void FakeBoard::PciIds(void *ctx, uint32_t dev, uint32_t *v, uint32_t *d, uint32_t *bus, uint32_t *devfn,
                       uint32_t *irq)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::lock_guard<std::mutex> g(self->mutex_);
    // An unknown device leaves the caller's outputs untouched.
    if (dev >= self->pci_.size())
        return;
    const PciDevice &p = self->pci_[dev];
    *v = p.vendor;
    *d = p.device;
    *bus = p.bus;
    *devfn = p.devfn;
    *irq = p.irq;
}

int FakeBoard::ConfigRead(void *ctx, uint32_t dev, uint32_t off, uint32_t width, uint32_t *value)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::lock_guard<std::mutex> g(self->mutex_);
    if (dev >= self->pci_.size() || off + width > 256)
        return -ENODEV;
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v |= static_cast<uint32_t>(self->pci_[dev].config[off + i]) << (8 * i);
    *value = v;
    return 0;
}

int FakeBoard::ConfigWrite(void *ctx, uint32_t dev, uint32_t off, uint32_t width, uint32_t value)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::lock_guard<std::mutex> g(self->mutex_);
    if (dev >= self->pci_.size() || off + width > 256)
        return -ENODEV;
    for (uint32_t i = 0; i < width; i++)
        self->pci_[dev].config[off + i] = static_cast<uint8_t>(value >> (8 * i));
    return 0;
}

void FakeBoard::Bar(void *ctx, uint32_t dev, uint32_t bar, uint64_t *start, uint64_t *len, uint32_t *flags)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::lock_guard<std::mutex> g(self->mutex_);
    if (dev >= self->pci_.size() || bar >= 6)
        return;
    const auto &b = self->pci_[dev].bars[bar];
    *start = b.start;
    *len = b.bytes.size();
    *flags = b.flags;
}

// The whole access must fit inside one BAR; a range that crosses its end gives null. The caller
// holds mutex_, since the pointer refers to a vector that can be resized.
uint8_t *FakeBoard::MemAt(uint64_t bus, uint32_t width)
{
    for (auto &p : pci_)
        for (auto &b : p.bars)
            if (!b.bytes.empty() && bus >= b.start && bus + width <= b.start + b.bytes.size())
                return &b.bytes[bus - b.start];
    return nullptr;
}

uint32_t FakeBoard::MemRead(void *ctx, uint64_t bus, uint32_t width)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::function<bool(uint64_t, uint32_t, uint32_t *)> hook;
    {
        std::lock_guard<std::mutex> g(self->mutex_);
        // The hook is copied under the lock and called after it is released. A stray access is
        // counted first, so it counts even when the hook supplies the answer.
        hook = self->onMemRead;
        if (self->MemAt(bus, width) == nullptr)
            self->stray_++;
    }
    uint32_t answer = 0;
    if (hook && hook(bus, width, &answer))
        return answer;
    std::lock_guard<std::mutex> g(self->mutex_);
    // The address is looked up again because the lock was dropped around the hook, and the bytes
    // may have moved since.
    uint8_t *p = self->MemAt(bus, width);
    if (p == nullptr)
        return 0xFFFFFFFFu >> (32 - 8 * width);
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

void FakeBoard::MemWrite(void *ctx, uint64_t bus, uint32_t width, uint32_t value)
{
    auto *self = static_cast<FakeBoard *>(ctx);
    std::function<void(uint64_t, uint32_t, uint32_t)> hook;
    {
        std::lock_guard<std::mutex> g(self->mutex_);
        uint8_t *p = self->MemAt(bus, width);
        if (p != nullptr)
            for (uint32_t i = 0; i < width; i++)
                p[i] = static_cast<uint8_t>(value >> (8 * i));
        else
            self->stray_++;
        // The bytes are stored before the hook is called, so it can read the new value and its
        // neighbours from the BAR.
        hook = self->onMemWrite;
    }
    if (hook)
        hook(bus, width, value);
}

}  // namespace varnel_test
