/*
 * Brings the driver core up inside an ordinary process and takes it down again, with helpers that
 * build and decode packets, read the trace history and capture console text. DriverRig::Start
 * starts kernel services and history, clears the driver's global records and fills them from the
 * options, then adds the memory region, runtime, router, pool and device as asked. It advances
 * stage_ on the way, and Stop uses that mark to undo the layers in reverse. The records are
 * process-wide, so two rigs must not be up at the same time.
 */
#include "driver_rig.h"

#include <cstdio>
#include <cstdlib>

#include "object_types.h"

namespace varnel_test {

namespace {

// The runtime's ratio limits (the router's init sets the same).
constexpr uint32_t kNumeratorMax = 0x028F5C28;
constexpr uint32_t kNumeratorMax2 = 0x19999999;

}  // namespace

std::string AddrText(const TOVKANOR_ADDRESS &a)
{
    char b[32];
    std::snprintf(b, sizeof(b), "{%u,%u,%u,%u}", a.mm_bFacility, a.mm_bChannel, a.mm_bModule, a.mm_bMachine);
    return b;
}

// ---- clock ----

GDI_STS ManualClockStart(uint32_t hz, uint32_t ticks)
{
    GDI_STS sts = kerndep_user_hz_set(hz);
    if (sts != GDI_STS_OK)
        return sts;
    kerndep_user_clock_manual();
    kerndep_user_ticks_set(ticks);
    return GDI_STS_OK;
}

// ---- console ----

void ConsoleToStderr(int, const char *text, void *)
{
    if (std::strstr(text, "for free not found in list") == nullptr)
        std::fputs(text, stderr);
}

void ConsoleCapture::Sink(int, const char *text, void *ctx)
{
    auto *self = static_cast<ConsoleCapture *>(ctx);
    // ctx must be the ConsoleCapture itself, which has to outlive its installation as sink. The
    // lock lets other threads append while a test reads through Text or clears.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->text_ += text;
}

std::string ConsoleCapture::Text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void ConsoleCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
}

// ---- history ----

std::string HistoryBytes(uint32_t module, uint32_t channel)
{
    const uint8_t *ring = nullptr;
    uint32_t start = 0, end = 0;
    std::string out;
    GDI_SYS_LockAll();
    uint32_t size = DRO_VAK_HistoryBufGet(&ring, module, channel, &start, &end);
    if (size) {
        out.resize(size);
        // The string was sized to the whole ring first because the copy writes straight into it;
        // this second resize trims it to the byte count the copy returned.
        out.resize(DRO_VAK_HistoryRingCopy(ring, size, start, end, reinterpret_cast<uint8_t *>(&out[0])));
    }
    GDI_SYS_UnlockAll();
    return out;
}

bool HistoryHas(const std::string &text, uint32_t module, uint32_t channel)
{
    return HistoryBytes(module, channel).find(text) != std::string::npos;
}

std::vector<std::string> HistoryTexts(uint32_t module, uint32_t channel)
{
    // Records: u16 length, u32 time, u32 entry, code, u8 text length, text
    // with its NUL, u16 packet length, packet.
    const std::string b = HistoryBytes(module, channel);
    // Going through uint8_t avoids sign extension where char is signed: a byte 0x80 would
    // otherwise widen to 0xFFFFFF80 and spoil the length.
    const auto at = [&b](uint32_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
    const uint32_t n = static_cast<uint32_t>(b.size());
    std::vector<std::string> texts;
    uint32_t pos = 0;
    // The fixed part is 12 bytes: 2 length, 4 time, 4 entry, 1 code and 1 text length.
    while (pos + 12 <= n) {
        uint32_t length = at(pos) | (at(pos + 1) << 8);
        // length leaves out its own two bytes, so the smallest record with a complete fixed part
        // has 10. A shorter value or a record running past the end stops the walk, and the texts
        // found so far are returned.
        if (length < 10 || pos + 2 + length > n)
            break;
        uint32_t textLen = at(pos + 11);
        // The stored text length counts the NUL: 6 yields the 5 characters of a text such as
        // hello. Records without text add no entry to the result.
        if (textLen)
            texts.emplace_back(b, pos + 12, textLen - 1);
        pos += 2 + length;
    }
    return texts;
}

// ---- packets ----

std::vector<uint8_t> BoardPacket(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, uint8_t verb,
                                 const std::vector<uint8_t> &body, bool high)
{
    // length, flags, destination, reply, command length, verb, body
    const uint32_t command = 1 + static_cast<uint32_t>(body.size());
    // 9 covers the flags and the two 4-byte addresses, 2 the command length field. A one-byte body
    // gives command 2 and length 13, and the vector holds 15 bytes because the length field does
    // not count itself.
    const uint32_t length = 9 + 2 + command;
    std::vector<uint8_t> b(2 + length, 0);
    b[0] = static_cast<uint8_t>(length);
    b[1] = static_cast<uint8_t>(length >> 8);
    b[2] = static_cast<uint8_t>(0x04 | (high ? 0x40 : 0));
    std::memcpy(&b[3], &dest, 4);
    std::memcpy(&b[7], &reply, 4);
    b[11] = static_cast<uint8_t>(command);
    b[12] = static_cast<uint8_t>(command >> 8);
    b[13] = verb;
    std::copy(body.begin(), body.end(), b.begin() + 14);
    return b;
}

GDI_MESSAGE *PacketMessage(PBUFFER_POOL pool, const std::vector<uint8_t> &bytes)
{
    GDI_MESSAGE *m = nullptr;
    void *pkt = nullptr;
    if (DRO_VAK_TovPktAlloc(pool, &m, &pkt, nullptr, static_cast<uint32_t>(bytes.size())) != GDI_STS_OK)
        return nullptr;
    std::memcpy(pkt, bytes.data(), bytes.size());
    return m;
}

std::vector<uint8_t> PacketBytes(GDI_MESSAGE *m)
{
    void *pkt = nullptr;
    uint32_t size = 0;
    std::vector<uint8_t> out;
    if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, &size) == GDI_STS_OK && size >= 2) {
        const uint8_t *p = static_cast<const uint8_t *>(pkt);
        uint32_t len = 2u + static_cast<uint32_t>(p[0] | (p[1] << 8));
        // The length field excludes its own two bytes, hence the 2 added above. Clamping to the
        // located size keeps a too large length field from reading past the packet; a message
        // without a packet gives an empty vector.
        out.assign(p, p + (len < size ? len : size));
    }
    return out;
}

GDI_MESSAGE *DataPacket(PBUFFER_POOL pool, TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, bool high,
                        uint32_t payload, uint8_t tag)
{
    std::vector<uint8_t> body(1 + payload, 0);
    body[0] = tag;
    return PacketMessage(pool, BoardPacket(dest, reply, GDI_TOVK_VERB_DATA, body, high));
}

uint8_t DataTag(GDI_MESSAGE *m)
{
    void *pkt = nullptr;
    if (DRO_VAK_TovPktLocate(m, &pkt, nullptr, nullptr) != GDI_STS_OK)
        return 0xEE;
    return static_cast<uint8_t *>(pkt)[14];
}

// ---- router ----

GDI_STS DatagramSession(dstSession **ps, TOVKANOR_ADDRESS a, PFN_SESSION_CALLBACK onAvail, void *inst)
{
    TOVKANOR_ADDRESS got{};
    GDI_STS reason = GDI_STS_OK;
    *ps = nullptr;
    return GDI_APL_VELR_DatagramSessionCreate(ps, &a, &got, onAvail, nullptr, nullptr, inst, &reason);
}

uint32_t PendingReceives(dstSession *s)
{
    uint32_t n = 0;
    GDI_SYS_LockAll();
    DRO_VAK_ListItemCount(s->mm_pstMsgRequestPendingList, &n);
    GDI_SYS_UnlockAll();
    return n;
}

// ---- bring-up ----

GDI_STS DriverRig::Start(const DriverOptions &o)
{
    GDI_STS sts;
    // Makes a second Start on the same rig possible. It has to come before opts_ is replaced,
    // because Stop decides from the old options whether to restore the real clock.
    Stop();
    opts_ = o;
    failed_ = "";
    if (opts_.manualClock) {
        if ((sts = ManualClockStart(opts_.hz, opts_.startTicks)) != GDI_STS_OK)
            return Fail("kerndep_user_hz_set", sts);
    }
    if ((sts = kerndep_init()) != GDI_STS_OK) {
        // stage_ is still kNone here, so Stop would return at once; the clock must be restored on
        // the spot.
        if (opts_.manualClock)
            kerndep_user_clock_real();
        return Fail("kerndep_init", sts);
    }
    stage_ = kLayer;
    kerndep_user_console_set(opts_.console, opts_.consoleCtx);
    kerndep_user_caps_default_set(KERNDEP_USER_CAPS_NONE);
    kerndep_user_thread_caps_clear();
    if ((sts = DRO_VAK_HistoryInit(&opts_.history)) != GDI_STS_OK)
        return Fail("DRO_VAK_HistoryInit", sts);
    stage_ = kHistory;

    // These globals outlive a rig, so values from an earlier bring-up would carry over into this
    // one. The clearing must precede the assignments below, which it would wipe out.
    std::memset(&gstUTL, 0, sizeof(gstUTL));
    std::memset(&gstListSystemCB, 0, sizeof(gstListSystemCB));
    std::memset(&gstUTLConfig, 0, sizeof(gstUTLConfig));
    std::memset(&gstBufferPoolsCB, 0, sizeof(gstBufferPoolsCB));
    std::memset(&gstUTLRequestServices, 0, sizeof(gstUTLRequestServices));
    varnel_test_types_reset_runtime();
    if (opts_.router) {
        std::memset(&gstVELRConfig, 0, sizeof(gstVELRConfig));
        std::memset(&gstVELRHooks, 0, sizeof(gstVELRHooks));
        std::memset(&gstVELRNewConfig, 0, sizeof(gstVELRNewConfig));
        std::memset(&gstVELRHostControl, 0, sizeof(gstVELRHostControl));
    }
    if (opts_.types != TypeReset::kRuntime)
        varnel_test_types_reset_router();
    if (opts_.types == TypeReset::kHostControl)
        varnel_test_types_reset_hostctrl();
    gstUTLConfig.tovk_mem_drv_alloc_min = opts_.allocMin;
    gstUTLConfig.tovk_mem_drv_alloc_quanta = opts_.allocQuanta;
    gstUTLConfig.tovk_lnode_init = opts_.lnodeInit;
    gstUTLConfig.tovk_lnode_alloc_unit = opts_.lnodeAllocUnit;
    gstUTLConfig.tovk_lnode_init_max = opts_.lnodeInitMax;
    gstUTLConfig.pkt_version = opts_.pktVersion;
    if (opts_.router) {
        gstVELRConfig.pkt_version = opts_.pktVersion;
        gstVELRConfig.machine_id = opts_.machine;
        fnVELR_AddressGeometrySet(opts_.pktVersion);
    }
    // The callback gets the rig's own copy of the options. Changing regionBytes or pool there
    // still takes effect, but the configuration records are already filled, so it must write a
    // value such as allocMin to gstUTLConfig directly.
    if (opts_.configure)
        opts_.configure(opts_);

    region_ = kerndep_vmalloc(opts_.regionBytes);
    if (region_ == nullptr)
        return Fail("kerndep_vmalloc", GDI_STS_MEMORY_SIZE);
    stage_ = kRegion;
    gstUTL.mm_pvMemoryReg = region_;
    gstUTL.mm_uMemoryRegNeeded = opts_.regionBytes;
    gstUTL.mm_uMemoryRegSizeMax = opts_.regionMax;
    // Rounds down to an even size, for example 1048577 to 1048576.
    gstUTL.mm_uMemoryRegSizeSecondaryAlloc = opts_.secondaryBytes & ~1u;
    if (opts_.numerators) {
        gstUTL.mm_uNumeratorMax = kNumeratorMax;
        gstUTL.mm_uNumeratorMax2 = kNumeratorMax2;
    }
    gstUTL.mm_uMemDeclared = 1;
    if ((sts = DRO_VAK_MemDeclare()) != GDI_STS_OK)
        return Fail("DRO_VAK_MemDeclare", sts);
    stage_ = kMemory;
    DRO_VAK_ObjectRecordFillInit();
    if ((sts = DRO_VAK_RuntimeTypesRegister()) != GDI_STS_OK)
        return Fail("DRO_VAK_RuntimeTypesRegister", sts);
    if ((sts = DRO_VAK_ListCreate(&gstBufferPoolsCB.mm_pstListBufferPools)) != GDI_STS_OK)
        return Fail("DRO_VAK_ListCreate", sts);
    stage_ = kRuntime;

    if (opts_.router) {
        // Set before the init, unlike the earlier stages, so that Stop also runs the router's
        // termination after an init that failed partway. The device stage below does the same.
        stage_ = kRouter;
        if ((sts = GDI_SYS_VELR_InitSoftware()) != GDI_STS_OK)
            return Fail("GDI_SYS_VELR_InitSoftware", sts);
        if (opts_.hostControlInit && (sts = fnVELR_HostControlInit()) != GDI_STS_OK)
            return Fail("fnVELR_HostControlInit", sts);
        if (opts_.fcPollInterval)
            gstVELRConfig.tovk_velr_recv_fc_poll_interval = opts_.fcPollInterval;
        if (opts_.discovery && (sts = GDI_SYS_VELR_ModuleDiscovery()) != GDI_STS_OK)
            return Fail("GDI_SYS_VELR_ModuleDiscovery", sts);
        if (opts_.postDiscovery && (sts = GDI_SYS_VELR_PostDiscovery()) != GDI_STS_OK)
            return Fail("GDI_SYS_VELR_PostDiscovery", sts);
    }
    if (opts_.pool.max) {
        const BufferPoolParams &p = opts_.pool;
        if ((sts = DRO_VAK_BufferPoolCreate(&pool_, nullptr, p.max, p.allocMin, p.allocMax, p.unit, p.forTovPkt,
                                            nullptr, nullptr)) != GDI_STS_OK)
            return Fail("DRO_VAK_BufferPoolCreate", sts);
    }
    if (opts_.device) {
        std::memset(&gstUbrentConfig, 0, sizeof(gstUbrentConfig));
        gstUbrentConfig.tovk_phys_buf_size = opts_.physBufSize;
        gstUbrentConfig.tovk_app_out_buf_size = opts_.appOutBufSize;
        gstUbrentConfig.tovk_app_in_buf_size = opts_.appInBufSize;
        gstUbrentConfig.tovk_history_enable = 1;
        ubrent_hw_ops_set(nullptr);
        stage_ = kDevice;
        if ((sts = GDI_SYS_APL_IOCTL_InitSoftware()) != GDI_STS_OK)
            return Fail("GDI_SYS_APL_IOCTL_InitSoftware", sts);
        if ((sts = GDI_SYS_APL_IOCTL_PostDiscovery()) != GDI_STS_OK)
            return Fail("GDI_SYS_APL_IOCTL_PostDiscovery", sts);
    }
    return GDI_STS_OK;
}

// The stage checks use >=, so a bring-up that stopped at some stage is undone from there
// downwards. A failing termination does not end the sequence; only the first bad status is kept.
GDI_STS DriverRig::Stop()
{
    GDI_STS first = GDI_STS_OK;
    const auto note = [&first](GDI_STS sts) {
        if (first == GDI_STS_OK)
            first = sts;
    };
    if (stage_ == kNone)
        return first;
    if (stage_ >= kDevice)
        note(GDI_SYS_APL_IOCTL_SoftwareTermination());
    if (stage_ >= kRouter)
        note(GDI_SYS_VELR_SoftwareTermination());
    pool_ = nullptr;
    // Must come before the region is freed, since the runtime was handed region_ as its memory.
    if (stage_ >= kMemory)
        DRO_VAK_MemRelease();
    if (stage_ >= kRegion)
        kerndep_vfree(region_);  // the first region is the rig's, not the layer's
    region_ = nullptr;
    if (stage_ >= kHistory)
        DRO_VAK_HistoryTerm();
    kerndep_user_console_set(nullptr, nullptr);
    kerndep_user_thread_caps_clear();
    kerndep_user_thread_copy_set(nullptr, nullptr);
    kerndep_term();
    if (opts_.manualClock)
        kerndep_user_clock_real();
    // Makes a further Stop, such as the destructor's, a no-op.
    stage_ = kNone;
    return first;
}

void StartOrAbort(DriverRig &rig, const DriverOptions &o)
{
    GDI_STS sts = rig.Start(o);
    if (sts != GDI_STS_OK) {
        std::fprintf(stderr, "driver bring-up failed at %s: %u\n", rig.FailedStep(), static_cast<unsigned>(sts));
        std::abort();
    }
}

DriverOptions ProcessOptions()
{
    DriverOptions o;
    o.manualClock = false;
    o.console = nullptr;
    o.history = {1, 64 * 1024, 0, 0, 0};
    return o;
}

PBUFFER_POOL StartForProcess(const DriverOptions &o)
{
    // Never destroyed: the driver ends with the process.
    static DriverRig *rig = nullptr;
    // Options count on the first call only; later calls ignore o and return the pool already made,
    // which is null if those options had a pool max of 0.
    if (rig == nullptr) {
        rig = new DriverRig;
        StartOrAbort(*rig, o);
    }
    return rig->Pool();
}

}  // namespace varnel_test
