// Fuzz target of the device requests: the input is a short program of
// requests that a few processes make through the driver's open, close and
// request entry points. Every record field is hostile; pointers in a record
// point at buffers of exactly the length the record claims (the target
// plays a well-behaved copy of user memory, so an overrun shows as a
// sanitizer report) or are null. After each program every process closes
// the device: then no access session may be live, the driver memory must
// be consistent, and running the same program again must not leave more
// driver memory in use. Requests never block: every timeout is 0 and time
// only moves on the manual clock.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver_rig.h"

extern "C" {
#include "ubrent_io.h"
}

namespace {

const int kDevs[3] = {3, 7, 11};

// Reads the program; past its end every read answers 0.
class Reader {
public:
    Reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool More() const { return i_ < n_; }
    uint8_t U8() { return i_ < n_ ? d_[i_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    void Bytes(uint8_t *out, size_t n)
    {
        for (size_t k = 0; k < n; k++)
            out[k] = U8();
    }

private:
    const uint8_t *d_;
    size_t n_;
    size_t i_ = 0;
};

void Quiet(int, const char *, void *) {}

// User memory as the kernel's copy sees it: the zero page faults (a null
// pointer with an offset the driver added); every other address is one of
// the target's buffers, sized exactly as the record claims.
int CopyUser(const void *src, void *dest, uint32_t size, int dirIn, void *)
{
    if (size == 0)
        return 0;
    const void *user = dirIn ? src : dest;
    if (reinterpret_cast<uintptr_t>(user) < 4096)
        return 1;
    std::memmove(dest, src, size);
    return 0;
}

void Init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    varnel_test::DriverOptions o = varnel_test::ProcessOptions();
    o.manualClock = true;
    o.console = Quiet;
    o.history = {1, 64 * 1024, 4, 16, 0};
    o.regionBytes = 16u << 20;
    o.discovery = true;
    o.device = true;
    o.physBufSize = 64 * 1024;
    o.appOutBufSize = 4096;
    o.appInBufSize = 4096;
    varnel_test::StartForProcess(o);
    kerndep_user_copy_set(CopyUser, nullptr);
}

struct State {
    int opens[3] = {};
    std::vector<uint32_t> handles;  // hSession values the driver answered
    std::vector<TOVKANOR_ADDRESS> addrs;
    std::vector<uint32_t> reserved;  // module numbers reserved for virtual modules
};

int DevIndex(int dev) { return dev == kDevs[0] ? 0 : dev == kDevs[1] ? 1 : 2; }

// The process making a request. The platform glue reaches the request
// entry only through an open handle, so a process without one opens the
// device first.
State *g_state;
int DevOf(Reader &r)
{
    int dev = kDevs[r.U8() % 3];
    if (g_state->opens[DevIndex(dev)] == 0 && GDI_APL_IOCTL_INT_Open(dev) == 0)
        g_state->opens[DevIndex(dev)]++;
    return dev;
}

uint32_t Handle(Reader &r, const State &s)
{
    uint8_t b = r.U8();
    if (b < 200 && !s.handles.empty())
        return s.handles[b % s.handles.size()];
    if (b < 240)
        return b % 8;
    return r.U32();
}

TOVKANOR_ADDRESS Address(Reader &r, const State &s)
{
    uint8_t b = r.U8();
    if (b < 128 && !s.addrs.empty())
        return s.addrs[b % s.addrs.size()];
    if (b < 160)
        return varnel_test::Addr(0, 0, 0, 0);
    TOVKANOR_ADDRESS a;
    r.Bytes(reinterpret_cast<uint8_t *>(&a), 4);
    return a;
}

// A length: mostly small, sometimes at the driver's limits, rarely wild.
uint32_t Length(Reader &r, uint32_t cap)
{
    uint8_t b = r.U8();
    uint32_t v;
    switch (b & 7) {
    case 0: v = 0; break;
    case 1: v = b >> 3; break;
    case 2: v = 1024 + (b >> 3) - 16; break;
    case 3: v = 1006 * ((b >> 3) % 4 + 1) + (r.U8() % 32) - 16; break;
    default: v = r.U16(); break;
    }
    return v > cap ? v % (cap + 1) : v;
}

int Ioctl(int dev, uint32_t code, void *rec) { return GDI_APL_IOCTL_INT_Ioctl(dev, static_cast<int>(code), rec, nullptr); }

void Remember(State &s, uint32_t h, TOVKANOR_ADDRESS a)
{
    if (s.handles.size() < 16)
        s.handles.push_back(h);
    if (s.addrs.size() < 16)
        s.addrs.push_back(a);
}

void OpSessionCreate(Reader &r, State &s)
{
    int dev = DevOf(r);
    tovk_session_create_destroy rec{};
    uint8_t kind = r.U8();
    rec.options = r.U8() & 0xF;
    if (kind & 0x80)
        rec.options |= r.U32();
    switch (kind % 4) {
    case 0: rec.our_addr = varnel_test::Addr(0, 0, 0, 0); break;  // a dense address
    case 1: {
        // A virtual module on a reserved number.
        uint8_t m = static_cast<uint8_t>(2 + r.U8() % 6);
        if (fnGeneric_VELR_ModuleNumberReserve(m) == GDI_STS_OK)
            s.reserved.push_back(m);
        rec.options |= UBRENT_OPT_VIRTUAL_MODULE;
        rec.our_addr = varnel_test::Addr(1, 1, m, 0);
        break;
    }
    case 2: rec.our_addr = varnel_test::Addr(static_cast<uint8_t>(2 + r.U8() % 4), static_cast<uint8_t>(1 + r.U8() % 4), 40, 0); break;
    default: rec.our_addr = Address(r, s); break;
    }
    rec.hSession = r.U8();
    uint8_t bs = r.U8();
    rec.buf_size = bs < 200 ? 0 : bs < 250 ? static_cast<uint32_t>(bs) * 64 : r.U32() & 0xFFFFF;
    rec.vol_mon_upper_thresh = r.U8();
    rec.vol_mon_lower_thresh = r.U8();
    if (Ioctl(dev, TOVK_SESSION_CREATE, &rec) == 0 && rec.err == GDI_STS_OK)
        Remember(s, rec.hSession, rec.our_addr);
}

// Send, synchronous or asynchronous: the packet bytes come from the input.
void OpSend(Reader &r, State &s, uint32_t code)
{
    int dev = DevOf(r);
    tovk_send_rcv rec{};
    rec.hSession = Handle(r, s);
    uint8_t f = r.U8();
    rec.flags = f & 0xF;
    if (f & 0x80)
        rec.flags |= r.U32();
    rec.timeout = 0;
    uint32_t len = Length(r, 5000);
    rec.msg_len = len;
    std::vector<uint8_t> buf(len);
    uint8_t shape = r.U8();
    if (len >= 11 && (shape & 3)) {
        // A plausible head: its own length, a known destination and reply.
        uint32_t claim = (shape & 4) ? len - 2 : r.U16();
        buf[0] = static_cast<uint8_t>(claim);
        buf[1] = static_cast<uint8_t>(claim >> 8);
        buf[2] = r.U8();
        TOVKANOR_ADDRESS d = Address(r, s), a = Address(r, s);
        std::memcpy(&buf[3], &d, 4);
        std::memcpy(&buf[7], &a, 4);
        size_t n = len - 11 < 64 ? len - 11 : 64;
        r.Bytes(&buf[11], n);
    } else {
        size_t n = len < 64 ? len : 64;
        r.Bytes(buf.data(), n);
    }
    rec.msg = (shape & 0x40) ? nullptr : (len ? buf.data() : reinterpret_cast<void *>(&rec));
    if (!len && !(shape & 0x40))
        rec.msg = nullptr;
    rec.notif_addr = Address(r, s);
    rec.bulk_dest_addr = Address(r, s);
    rec.bulk_src_addr = Address(r, s);
    rec.bulk_bits = (shape & 0x20) ? r.U32() : r.U16();
    rec.bulk_stream = r.U8();
    Ioctl(dev, code, &rec);
}

void OpReceive(Reader &r, State &s, uint32_t code)
{
    int dev = DevOf(r);
    tovk_send_rcv rec{};
    rec.hSession = Handle(r, s);
    uint8_t f = r.U8();
    rec.flags = f & 0xF;
    if (f & 0x80)
        rec.flags |= r.U32();
    rec.timeout = 0;
    uint32_t len = Length(r, 5000);
    std::vector<uint8_t> buf(len);
    rec.msg_len = len;
    rec.msg = (f & 0x40) || !len ? nullptr : buf.data();
    rec.notif_addr = Address(r, s);
    rec.bulk_src_addr = Address(r, s);
    rec.bulk_bits = r.U16();
    Ioctl(dev, code, &rec);
}

void OpHistory(Reader &r, State &s, uint32_t code)
{
    int dev = DevOf(r);
    gethistory_buf rec{};
    rec.module = r.U8();
    rec.channel = r.U8();
    if (rec.module == 0xFF)
        rec.module = r.U16();
    if (rec.channel == 0xFF)
        rec.channel = r.U16();
    uint8_t f = r.U8();
    uint32_t len = Length(r, code == TOVK_ADDUSERHISTORY ? 2048 : 70000);
    if (f & 0x10)
        len = 64 * 1024 + (r.U8() & 0x1F) - 16;
    rec.historysize = len;
    std::vector<char> buf(len);
    if (code == TOVK_ADDUSERHISTORY && len) {
        size_t n = len < 48 ? len : 48;
        r.Bytes(reinterpret_cast<uint8_t *>(buf.data()), n);
        if (f & 0x20)
            buf[len - 1] = 0;
        else
            std::memset(buf.data(), 'u', len);  // no terminator anywhere
    }
    rec.history = (f & 1) || !len ? nullptr : buf.data();
    rec.use_start_pos = (f >> 1) & 1;
    rec.start_pos = (f & 4) ? r.U32() : r.U16();
    rec.no_running_time = (f >> 3) & 1;
    r.Bytes(reinterpret_cast<uint8_t *>(rec.mod_info), 4);
    Ioctl(dev, code, &rec);
    (void)s;
}

void OpOther(Reader &r, State &s)
{
    int dev = DevOf(r);
    uint8_t which = r.U8();
    switch (which % 12) {
    case 0: {
        tovk_mod_info rec{};
        rec.mod_num = r.U8() < 240 ? r.U8() : r.U32();
        Ioctl(dev, TOVK_MODULE_INFO, &rec);
        break;
    }
    case 1: {
        tovk_addr_check rec{};
        rec.search_addr = Address(r, s);
        Ioctl(dev, TOVK_ADDRESS_CHECK, &rec);
        break;
    }
    case 2: {
        tovk_mod_config_specs rec{};
        rec.mod_num = r.U8() < 240 ? r.U8() : r.U32();
        rec.config_spec_num = static_cast<int32_t>(r.U8() < 200 ? r.U8() % 16 : r.U32());
        rec.config_spec_value = r.U32();
        Ioctl(dev, TOVK_MODULE_CONFIG_SPECS, &rec);
        break;
    }
    case 3: {
        tovk_time_info rec{};
        Ioctl(dev, TOVK_GET_TIME_INFO, (r.U8() & 1) ? nullptr : &rec);
        break;
    }
    case 4: {
        tovk_clear_io rec{};
        rec.hSession = Handle(r, s);
        rec.clear_addr = Address(r, s);
        rec.clear_all = static_cast<int32_t>(r.U8() % 3);
        Ioctl(dev, (which & 0x10) ? TOVK_CLEAR_INPUT : TOVK_CLEAR_OUTPUT, &rec);
        break;
    }
    case 5: {
        tovk_async_cancel rec{};
        rec.hSession = Handle(r, s);
        Ioctl(dev, TOVK_ASYNC_CANCEL, &rec);
        break;
    }
    case 6: {
        tovk_addr_assoc rec{};
        rec.hSession = r.U8() < 230 ? Handle(r, s) : UBRENT_HSESSION_QUERY;
        rec.assoc_addr = Address(r, s);
        Ioctl(dev, TOVK_ADDRESS_ASSOC, &rec);
        break;
    }
    case 7: {
        tovk_session_create_destroy rec{};
        rec.hSession = Handle(r, s);
        Ioctl(dev, TOVK_SESSION_DESTROY, &rec);
        break;
    }
    case 8: {
        // The remaining requests with a plain record (never DISABLEHISTORY,
        // which would end history for the rest of the run).
        static const uint32_t kCodes[] = {TOVK_GET_VERSION, TOVK_INW, TOVK_OUTB, TOVK_IND, TOVK_CLEAR_HISTORY,
                                          TOVK_DEBUG, TOVK_ALLOW_UNLOAD, TOVK_MODULE_RECONFIG, TOVK_MODULE_RESET,
                                          TOVK_MODULE_DEACTIVATE, TOVK_FLOW_CTRL_FWD, TOVK_PARAMS_RECONFIG,
                                          TOVK_DRIVER_REINIT};
        uint32_t code = kCodes[r.U8() % (sizeof(kCodes) / sizeof(kCodes[0]))];
        uint8_t rec[320];
        r.Bytes(rec, 12);
        std::memset(rec + 12, 0, sizeof(rec) - 12);
        if (code == TOVK_CLEAR_HISTORY) {
            gethistory_buf h{};
            std::memcpy(&h, rec, 4);
            Ioctl(dev, code, &h);
        } else if (code == TOVK_FLOW_CTRL_FWD) {
            uint32_t h = Handle(r, s);
            std::memcpy(rec, &h, 4);
            Ioctl(dev, code, rec);
        } else {
            Ioctl(dev, code, rec);
        }
        break;
    }
    case 9: {
        tovk_direct_xfer rec{};
        rec.hSession = Handle(r, s);
        rec.mod_num = r.U8();
        uint32_t len = Length(r, 4096);
        std::vector<uint8_t> buf(len);
        rec.buf = len ? buf.data() : nullptr;
        rec.buf_len = len;
        rec.direction = static_cast<int32_t>(r.U8() % 3);
        rec.mod_addr = r.U32();
        Ioctl(dev, TOVK_DIRECT_XFER, &rec);
        break;
    }
    case 10: {
        // Unknown codes and codes with a null record.
        uint32_t code = (r.U8() & 1) ? 0x4600u + r.U8() : r.U32();
        Ioctl(dev, code, nullptr);
        break;
    }
    default: {
        if (which & 0x20) {
            // The board side of a virtual module announces a facility: its
            // traffic then reaches the module's process through a queue.
            uint32_t h = Handle(r, s);
            uint8_t f = static_cast<uint8_t>(2 + r.U8() % 6), c = static_cast<uint8_t>(1 + r.U8() % 4);
            GDI_SYS_LockAll();
            access_session_info *as = ubrent_session_get(h);
            if (as && as->vm_info.mod_handle) {
                dstFacility *fac = nullptr;
                TOVKANOR_ADDRESS a = varnel_test::Addr(f, c, as->m_addr.mm_bModule, as->m_addr.mm_bMachine);
                if (fnVELR_FacilityCreate(as->vm_info.mod_handle, a, &fac) == GDI_STS_OK && s.addrs.size() < 16)
                    s.addrs.push_back(a);
            }
            GDI_SYS_UnlockAll();
            break;
        }
        // The manual clock moves a little: timers of pending requests run.
        kerndep_user_clock_advance_ms(r.U8() % 40);
        break;
    }
    }
}

void Step(Reader &r, State &s)
{
    uint8_t op = r.U8();
    switch (op % 12) {
    case 0: {
        int dev = kDevs[r.U8() % 3];
        if (GDI_APL_IOCTL_INT_Open(dev) == 0)
            s.opens[DevIndex(dev)]++;
        break;
    }
    case 1: {
        int dev = kDevs[r.U8() % 3];
        if (GDI_APL_IOCTL_INT_Close(dev, nullptr) == 0 && s.opens[DevIndex(dev)] > 0)
            s.opens[DevIndex(dev)]--;
        break;
    }
    case 2: OpSessionCreate(r, s); break;
    case 3: OpSend(r, s, TOVK_MSG_SEND); break;
    case 4: OpReceive(r, s, TOVK_MSG_RECEIVE); break;
    case 5: OpSend(r, s, TOVK_MSG_SEND_ASYNC); break;
    case 6: OpReceive(r, s, TOVK_MSG_RECEIVE_ASYNC); break;
    case 7: OpHistory(r, s, TOVK_GETHISTORY); break;
    case 8: OpHistory(r, s, TOVK_ADDUSERHISTORY); break;
    case 9: kerndep_user_thread_caps_set((op & 0x10) ? KERNDEP_USER_CAPS_ALL : KERNDEP_USER_CAPS_NONE); break;
    default: OpOther(r, s); break;
    }
}

void Fail(const char *what)
{
    std::fprintf(stderr, "driver_ioctl_fuzz: %s\n", what);
    std::abort();
}

// Runs one program and takes every process away again; answers the driver
// memory in use afterwards (blocks).
uint32_t RunProgram(const uint8_t *data, size_t size)
{
    Reader r(data, size);
    State s;
    g_state = &s;
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_NONE);
    for (int steps = 0; steps < 64 && r.More(); steps++)
        Step(r, s);
    kerndep_user_thread_caps_set(KERNDEP_USER_CAPS_NONE);
    // Every process goes away: its last close frees its sessions.
    for (int i = 0; i < 3; i++)
        for (; s.opens[i] > 0; s.opens[i]--)
            if (GDI_APL_IOCTL_INT_Close(kDevs[i], nullptr) != 0)
                Fail("close of an open process failed");
    for (uint32_t m : s.reserved)
        fnGeneric_VELR_ModuleNumberUnreserve(m);
    GDI_SYS_LockAll();
    int live = ubrent_any_session_live();
    dstMemoryStatus st{};
    GDI_STS ms = DRO_VAK_MemStatus(&st);
    GDI_SYS_UnlockAll();
    if (live)
        Fail("an access session outlived the last close of its process");
    if (ms != GDI_STS_OK)
        Fail("driver memory inconsistent");
    return st.mm_uMemoryBlocksAllocTotal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint32_t highWater = 0;
    Init();
    if (size > 1024)
        return 0;
    uint32_t blocks = RunProgram(data, size);
    // Some driver memory grows once and stays (the session table, a module
    // number's first registration). Growth past every earlier input is
    // therefore checked again: the same program twice more must leave the
    // memory as it found it, else each run leaks.
    if (blocks > highWater) {
        uint32_t again = RunProgram(data, size);
        if (RunProgram(data, size) != again)
            Fail("driver memory grows with every run of the same program");
        highWater = again > blocks ? again : blocks;
    }
    return 0;
}
