// Bring-up of the driver core in a test, fuzz target or benchmark process:
// the user-space kernel-services layer (optionally on the manual clock), the
// console sink, the trace history, a driver memory region handed to the
// runtime, the packet router with or without its module discovery and the
// host-control facility, a buffer pool, and the device interface; taken
// down again in reverse order, exactly as far as it came up.
//
// Free of any test framework: a step answers the driver's GDI_STS and the
// rig names the step that failed, so a gtest fixture asserts on it and a
// fuzz target aborts. Also here: addresses, board packets, history readers
// and a console capture.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include "kerndep_hist.h"
#include "kerndep_user.h"
#include "ubrent.h"
#include "velr.h"
#include "velr_hostctrl.h"
}

namespace varnel_test {

// ---- addresses ----

inline TOVKANOR_ADDRESS Addr(uint8_t f, uint8_t c, uint8_t m, uint8_t mach = 0)
{
    TOVKANOR_ADDRESS a;
    a.mm_bFacility = f;
    a.mm_bChannel = c;
    a.mm_bModule = m;
    a.mm_bMachine = mach;
    return a;
}

inline bool Same(const TOVKANOR_ADDRESS &a, const TOVKANOR_ADDRESS &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// "{facility,channel,module,machine}"
std::string AddrText(const TOVKANOR_ADDRESS &a);

// ---- threads ----

// A thread joined when it goes out of scope, so that a failed assertion in
// a test body does not end the process.
class JoiningThread {
public:
    template <typename F>
    explicit JoiningThread(F &&f) : thread_(std::forward<F>(f))
    {
    }
    ~JoiningThread() { join(); }
    JoiningThread(const JoiningThread &) = delete;
    JoiningThread &operator=(const JoiningThread &) = delete;
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};

// ---- clock ----

// Puts the kernel-services layer on the manual clock at `hz` ticks per
// second, the tick counter reading `ticks` (before kerndep_init).
GDI_STS ManualClockStart(uint32_t hz = 1000, uint32_t ticks = 1000);

// ---- console ----

// Console sink that passes lines to standard error, except the warning
// about the first memory region (which a rig obtains itself, so the layer
// does not know it).
void ConsoleToStderr(int emergency, const char *text, void *ctx);

// Collects console text (thread-safe); install with Sink() and this.
class ConsoleCapture {
public:
    static void Sink(int emergency, const char *text, void *ctx);
    std::string Text() const;
    bool Has(const std::string &s) const { return Text().find(s) != std::string::npos; }
    void Clear();

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// ---- history ----

// The bytes of a history ring, oldest first (the driver's own by default);
// texts appear in it as written, NUL-terminated.
std::string HistoryBytes(uint32_t module = 0, uint32_t channel = 0);
bool HistoryHas(const std::string &text, uint32_t module = 0, uint32_t channel = 0);
// The text of each record of a ring, in order.
std::vector<std::string> HistoryTexts(uint32_t module = 0, uint32_t channel = 0);

// ---- packets ----

// A board packet: length, flags (0x04, high priority 0x40), destination,
// reply, one command of `verb` with `body` after the verb.
std::vector<uint8_t> BoardPacket(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, uint8_t verb,
                                 const std::vector<uint8_t> &body, bool high = false);
// A message from `pool` holding the bytes (null when the allocation fails).
GDI_MESSAGE *PacketMessage(PBUFFER_POOL pool, const std::vector<uint8_t> &bytes);
// The bytes of the packet a message holds (its own length field's worth).
std::vector<uint8_t> PacketBytes(GDI_MESSAGE *m);

// A board packet with one DATA command: the tag byte, then `payload`
// zero bytes; in a message from `pool`.
GDI_MESSAGE *DataPacket(PBUFFER_POOL pool, TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, bool high = false,
                        uint32_t payload = 0, uint8_t tag = 0);
// The tag byte of such a packet (0xEE when the message holds none).
uint8_t DataTag(GDI_MESSAGE *m);

// ---- router ----

// A datagram session at an exact address.
GDI_STS DatagramSession(dstSession **ps, TOVKANOR_ADDRESS a, PFN_SESSION_CALLBACK onAvail = nullptr,
                        void *inst = nullptr);
// Pending receive requests of a session.
uint32_t PendingReceives(dstSession *s);

// ---- bring-up ----

// Object types forgotten before the bring-up, so the runtime registers them
// afresh in the new memory region.
enum class TypeReset {
    kRuntime,      // the runtime's own types
    kRouter,       // and the router's, with its packet models
    kHostControl,  // and the host-control facility's
};

struct BufferPoolParams {
    uint32_t max = 0;  // 0: no pool
    uint32_t allocMin = 32;
    uint32_t allocMax = 2000;
    uint32_t unit = 8;
    uint32_t forTovPkt = 0;
};

struct DriverOptions {
    // Kernel-services layer: the manual clock at this rate and tick count.
    bool manualClock = true;
    uint32_t hz = 1000;
    uint32_t startTicks = 1000;
    // Console sink installed after the layer's init (null: the layer's
    // default, all of it to standard error).
    kerndep_user_console_fn console = ConsoleToStderr;
    void *consoleCtx = nullptr;
    DRO_VAK_HISTORY_CONFIG history{1, 256 * 1024, 4, 4, 0};
    TypeReset types = TypeReset::kRouter;
    // Runtime configuration.
    uint32_t lnodeInit = 4096;
    uint32_t lnodeAllocUnit = 256;
    uint32_t lnodeInitMax = 10000000;
    uint32_t allocMin = 0;
    uint32_t allocQuanta = 0;
    uint32_t pktVersion = 1;
    // The first driver memory region.
    uint32_t regionBytes = 8u << 20;
    uint32_t regionMax = 0x7FFFFFFF;
    uint32_t secondaryBytes = 1u << 20;
    // The runtime's ratio limits as the router's init sets them (for a
    // runtime without router).
    bool numerators = false;
    // Packet router.
    bool router = true;
    uint8_t machine = 0;
    bool hostControlInit = false;  // fnVELR_HostControlInit again after the router's init
    bool discovery = false;        // the router's module discovery
    bool postDiscovery = false;    // and its post-discovery
    uint32_t fcPollInterval = 0;   // credit polling (0: left as configured)
    BufferPoolParams pool{};
    // Device interface.
    bool device = false;
    uint32_t physBufSize = 32768;
    uint32_t appOutBufSize = 10240;
    uint32_t appInBufSize = 10240;
    // Called after the configuration records are set, before the region
    // is obtained; it may still change the options (region size ...).
    std::function<void(DriverOptions &)> configure;
};

class DriverRig {
public:
    DriverRig() = default;
    DriverRig(const DriverRig &) = delete;
    DriverRig &operator=(const DriverRig &) = delete;
    ~DriverRig() { Stop(); }

    // Brings the driver up; on a failure what came up stays up until Stop
    // and FailedStep() names the step.
    GDI_STS Start(const DriverOptions &o);
    // Takes down what Start brought up (no-op when nothing is up) and
    // answers the first failing termination status.
    GDI_STS Stop();
    // True once the runtime is up (from then on Stop runs every
    // termination the options ask for).
    bool RuntimeUp() const { return stage_ >= kRuntime; }
    const char *FailedStep() const { return failed_; }

    // The buffer pool the options asked for (null when none).
    PBUFFER_POOL Pool() const { return pool_; }

private:
    enum Stage { kNone, kLayer, kHistory, kRegion, kMemory, kRuntime, kRouter, kDevice };
    GDI_STS Fail(const char *step, GDI_STS sts)
    {
        failed_ = step;
        return sts;
    }

    DriverOptions opts_;
    Stage stage_ = kNone;
    const char *failed_ = "";
    void *region_ = nullptr;
    PBUFFER_POOL pool_ = nullptr;
};

// DriverRig::Start, ending the process (with the failing step on standard
// error) on a failure.
void StartOrAbort(DriverRig &rig, const DriverOptions &o);

// Options of a driver that lives as long as its process (fuzz targets,
// benchmarks): the real clock, the layer's own console, one small history
// ring.
DriverOptions ProcessOptions();
// Brings such a driver up on the first call (ending the process on a
// failure) and never takes it down; answers its buffer pool, on every call.
PBUFFER_POOL StartForProcess(const DriverOptions &o);

}  // namespace varnel_test
