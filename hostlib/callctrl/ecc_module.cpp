/*
 * Brings one board module into call control and maps its DSP channels to ports. Create checks that
 * the module exists, opens a session and reads the board's capabilities, and the driver's name
 * service decides on the way whether this process is the module's master or a slave of another
 * process. A slave only shakes hands with the master and drops its session; a master keeps the
 * session, configures the ports and, unless the configuration says otherwise, starts the board.
 * The slots own the port objects, while the channel map merely points at them, so both are valid
 * only as long as the module lives.
 */
#include "ecc_module.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "ecc_dchannel.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "tovk_admin.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"

namespace {

// Host-control facility of the driver: the name service.
constexpr uint32_t kHcReqNameAdd = 4;
// Requests and events are numbered separately: 5 is a request here and also the event of a found
// name below, so a received specifier means something only together with its verb.
constexpr uint32_t kHcReqNameGetFirst = 5;
constexpr uint32_t kHcEvtReturnStatus = 3;
constexpr uint32_t kHcEvtNameFound = 5;
constexpr uint32_t kHcTagContextId = 3;
constexpr uint32_t kHcTagSessionAddress = 4;
constexpr uint32_t kHcTagStatus = 5;
constexpr uint32_t kHcTagNameMode = 8;
constexpr uint32_t kHcTagName = 9;
constexpr uint32_t kHcTagStatusList = 11;
constexpr int kTextType = 0x10;  // bytes of unit 1: a NUL-terminated text

// Call-control protocol: the slave's handshake.
constexpr uint32_t kEccReqSlaveConnect = 7;
constexpr uint32_t kEccEvtMasterReady = 5;
constexpr uint32_t kSlaveConnectSendTimeout = 100;

constexpr uint32_t kBusTypeVirtual = 3;
constexpr uint32_t kMaxDspChannels = 253;  // channels 2 to 254 of a module
constexpr uint32_t kMasterBufSize = 0x20000;

// Shared by every module object of the process. OpenSession and ConnectToMaster read it once at
// their start, so a change takes effect from the next call on.
std::atomic<uint32_t> g_wait_ms{2000};

LINE_STRUCT *attach(args_line_admin &la)
{
    // Overrides whatever unit the caller's record holds, so callers fill in only the addresses and
    // options.
    la.unit = -1;
    return TovkIntSessionAttach(&la);
}

// Takes the pointer by reference and nulls it, so detaching twice, or detaching a session that
// never opened, does nothing. The destructor relies on this after the paths that have already
// detached.
void detach(LINE_STRUCT *&lp)
{
    if (lp == nullptr)
        return;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(lp, &la);
    lp = nullptr;
}

// One received packet's first command.
struct Received {
    // The parsed command in pa points into buf, so tag data must be used or copied before the same
    // Received takes another packet.
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet pa;
};

// Takes the next packet on the session within wait_ms; false when none
// came or it holds no command.
bool next_packet(LINE_STRUCT *lp, Received &r, uint32_t wait_ms)
{
    std::memset(&r.pa, 0, sizeof(r.pa));
    r.pa.pkt_buf = r.buf;
    r.pa.pkt_len = sizeof(r.buf);
    r.pa.timeout = wait_ms;
    r.pa.no_hangup = 1;
    if (TovkIntReceivePkt(lp, &r.pa) != 1)
        return false;
    return TovkIntGetCmdFromPkt(&r.pa) == 1 && TovkIntParseCmd(&r.pa) == 0;
}

// Sends one host-control request from the session's own address.
bool send_host_ctrl(LINE_STRUCT *lp, args_packet &pa)
{
    const m_tovk_addr own = ecc_session_addr(lp);
    const m_tovk_addr to{TOVK_FAC_HOST_CTRL, 1, 1, lp->dest_addr.mm_bMachine};
    return ecc_send_formed(lp, own, to, &pa, 0);
}

// A nonzero STATUS inside the STATUS_LIST of a RETURN_STATUS.
bool status_list_failed(args_packet &pa)
{
    // Two nested walks: the outer one finds a status list among the command's tags, the inner one
    // goes through the entries in it. Statuses 0, 0, 7 give true at the third entry; an empty or
    // absent list gives false, which the caller takes as success.
    while (TovkIntGetTaggedValues(&pa) == 1) {
        if (pa.tag_id != kHcTagStatusList)
            continue;
        unsigned char *cur = pa.tag_data_ptr;
        uint32_t left = pa.tag_data_len;
        uint32_t len = 0, id = 0, type = 0, vlen = 0;
        unsigned char *val = nullptr;
        while (left > 0 && _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_EVENT) == 1) {
            if (id != kHcTagStatus)
                continue;
            uint32_t taken = 0, v = 0;
            // Parsing gets copies of the value's pointer and length, which leaves those of the
            // walk as they were. A status that cannot be parsed is passed over.
            unsigned char *vc = val;
            uint32_t vl = vlen;
            if (_tovk_parsetaggedvalueint(&vc, &vl, type, &taken, &v) == 0 && v != 0)
                return true;
        }
    }
    return false;
}

}  // namespace

CECC_Module::CECC_Module() = default;

CECC_Module::~CECC_Module()
{
    // The event thread has to end before the ports and the session it may be using are released
    // below, so this step must stay first.
    if (thread_.joinable())
        (void)StopBoard();
    for (CECC_DChannel *&p : slots_) {
        delete p;
        p = nullptr;
    }
    detach(session_);
    delete[] channels_;
}

// Takes ownership of the port in either case: a slot out of range deletes it at once, otherwise it
// replaces and deletes the slot's former port.
void CECC_Module::SetDChannelForTest(uint32_t slot, CECC_DChannel *port)
{
    if (slot >= ECC_DCHANNEL_SLOTS) {
        delete port;
        return;
    }
    delete slots_[slot];
    slots_[slot] = port;
}

void CECC_Module::SetBoardForTest(int kind, int dsp_channels)
{
    kind_ = kind;
    num_dsp_channels_ = dsp_channels;
    delete[] channels_;
    // The trailing parentheses zero the entries, so each channel starts as unused and lookups fail
    // until UpdateChannelData fills it in. A count of zero or less leaves no map at all.
    channels_ = dsp_channels > 0 ? new ChannelEntry[dsp_channels]() : nullptr;
}

void CECC_Module::SetWaitForTest(uint32_t ms) { g_wait_ms.store(ms); }

// Runs before any session is open, hence the null line. The module has to be both known to the
// driver and backed by hardware.
bool CECC_Module::VerifyModule()
{
    args_addr_info ai;
    std::memset(&ai, 0, sizeof(ai));
    ai.mod_num = module_;
    TovkIntModuleInfo(nullptr, &ai);
    if (ai.res.status != 0 || ai.exists == 0 || ai.hardware == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X does not exist", module_);
        return false;
    }
    return true;
}

// Returns the session to go on with and sets slave_, or returns null with nothing left attached.
// The name is looked up on a temporary administration session; if it is found that session is
// returned, otherwise it is replaced by one at the module's call-control address, which then
// registers the name.
LINE_STRUCT *CECC_Module::OpenSession()
{
    slave_ = false;
    char name[32];
    // The prefix has 20 characters and a 32-bit number at most 8 hex digits, so with the NUL the
    // longest name takes 29 of the 32 bytes. Every process must build the same text, since it is
    // the key by which a slave finds its master.
    std::snprintf(name, sizeof(name), "ECC_FACILITY_MODULE_%x", module_);
    const uint32_t wait = g_wait_ms.load();

    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module_), 0};
    LINE_STRUCT *lp = attach(la);
    if (lp == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to create session to query ECC module name, module 0x%X",
                 module_);
        return nullptr;
    }
    unsigned char cmd[128];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kHcReqNameGetFirst;
    Received r;
    // Each tag takes four arguments: id, type, length and value, and a zero id ends the list. A
    // LONG travels in the pointer argument itself with length 0; the text goes by address with its
    // NUL counted, so module 1 gives length 22.
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kHcTagContextId), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(1)), int(kHcTagName), kTextType,
                     int(std::strlen(name) + 1), static_cast<void *>(name), 0, 0, 0,
                     static_cast<void *>(nullptr)) < 0 ||
        !send_host_ctrl(lp, pa) || !next_packet(lp, r, wait)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to query ECC module name, module 0x%X", module_);
        detach(lp);
        return nullptr;
    }
    if (r.pa.verb == TOVK_VERB_EVENT && r.pa.specifier == kHcEvtNameFound) {
        // Another process serves the module: its session is the master.
        slave_ = true;
        while (TovkIntGetTaggedValues(&r.pa) == 1)
            if (r.pa.tag_id == kHcTagSessionAddress && r.pa.tag_data_len == 4)
                std::memcpy(&master_addr_, r.pa.tag_data_ptr, 4);
        return lp;
    }
    if (!(r.pa.verb == TOVK_VERB_EVENT && r.pa.specifier == kHcEvtReturnStatus)) {
        // Neither answer of the name service: whether another process
        // serves the module is not known. Serving it anyway would make a
        // master nobody finds (and a second master in the next process),
        // on a session without the module's call-control address.
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to query ECC module name, module 0x%X", module_);
        detach(lp);
        return nullptr;
    }
    // Not registered: this process is the master, on a session of its own
    // at the module's call-control address.
    detach(lp);
    std::memset(&la, 0, sizeof(la));
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, static_cast<uint8_t>(module_), 0};
    la.local_addr = m_tovk_addr{TOVK_FAC_ECC, 1, static_cast<uint8_t>(module_), 0};
    la.present = 1;
    la.unique = 0;
    la.reset_on_close = 1;
    la.err_on_deact = 1;
    la.buf_size = kMasterBufSize;
    lp = attach(la);
    if (lp == nullptr)
        return nullptr;
    m_tovk_addr own = ecc_session_addr(lp);
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kHcReqNameAdd;
    // The address is four bytes long either way; only the type code it is announced with depends
    // on the packet version in use.
    const int addr_type = _tovk_pkt_version == 0 ? TOVK_TYPE_ADDR_V0 : TOVK_TYPE_BYTE;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kHcTagContextId), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(1)), int(kHcTagSessionAddress), addr_type, 4,
                     static_cast<void *>(&own), int(kHcTagNameMode), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(1)), int(kHcTagName), kTextType, int(std::strlen(name) + 1),
                     static_cast<void *>(name), 0, 0, 0, static_cast<void *>(nullptr)) < 0 ||
        !send_host_ctrl(lp, pa) || !next_packet(lp, r, wait)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to register ECC module name (1), module 0x%X", module_);
        detach(lp);
        return nullptr;
    }
    // Another process registered the name first: a slave that does not
    // know its master (the handshake fails).
    if (r.pa.verb == TOVK_VERB_EVENT && r.pa.specifier == kHcEvtReturnStatus && status_list_failed(r.pa))
        slave_ = true;
    return lp;
}

// Sends the slave's connect request, a command without tags, and waits for the master's ready
// event. It needs session_ open and master_addr_ filled in by OpenSession.
bool CECC_Module::ConnectToMaster()
{
    unsigned char cmd[16];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kEccReqSlaveConnect;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)) < 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to send to master module 0x%X, skipping...", module_);
        return false;
    }
    int stage = 0;
    const m_tovk_addr own = ecc_session_addr(session_);
    // Only a failure at stage -1 gives up here. After any other send failure the wait below still
    // runs, and the master's answer or the timeout decides.
    if (!ecc_send_formed(session_, own, master_addr_, &pa, kSlaveConnectSendTimeout, {}, &stage) && stage == -1) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to send to master module 0x%X, skipping...", module_);
        return false;
    }
    Received r;
    const uint32_t wait = g_wait_ms.load();
    // Packets other than the ready event are dropped and the wait starts afresh, so the time limit
    // holds for the gap between packets and not for the whole handshake: with 2000 ms, an
    // unrelated packet after 1500 ms allows another 2000.
    for (;;) {
        std::memset(&r.pa, 0, sizeof(r.pa));
        r.pa.pkt_buf = r.buf;
        r.pa.pkt_len = sizeof(r.buf);
        r.pa.timeout = wait;
        r.pa.no_hangup = 1;
        if (TovkIntReceivePkt(session_, &r.pa) != 1) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
                     "Timeout waiting for master response module 0x%X, skipping...", module_);
            return false;
        }
        if (TovkIntGetCmdFromPkt(&r.pa) == 1 && TovkIntParseCmd(&r.pa) == 0 && r.pa.facility == TOVK_FAC_ECC &&
            r.pa.verb == TOVK_VERB_EVENT && r.pa.specifier == kEccEvtMasterReady)
            return true;
    }
}

bool CECC_Module::GetCapabilities()
{
    session_ = OpenSession();
    if (session_ == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to access administration channel module 0x%X", module_);
        return false;
    }
    args_addr_info ai;
    std::memset(&ai, 0, sizeof(ai));
    ai.mod_num = module_;
    TovkIntModuleInfo(session_, &ai);
    // A count of exactly one channel is taken to mean that the board runs no firmware yet.
    if (ai.num_channels == 1) {
        detach(session_);
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Firmware not loaded module 0x%X", module_);
        return false;
    }
    if (ai.bus_type == kBusTypeVirtual) {
        kind_ = ECC_KIND_VIRTUAL;
    } else {
        // Unit 0 with a port type: digital trunks; else unit 1 tells BRI
        // from analog.
        args_tel_ctrl_call_sw t;
        std::memset(&t, 0, sizeof(t));
        uint32_t unit0 = 0, unit1 = 0;
        int r;
        // Each return of 1 delivers one port record, 0 ends the list and a negative value is an
        // error. The record is cleared only once, before the loop, and handed back as it is for
        // each further call.
        while ((r = TovkIntTelephGetInfo(session_, &t)) == 1) {
            if (t.src_port_unit == 0)
                unit0 = t.port_type;
            else if (t.src_port_unit == 1)
                unit1 = t.port_type;
        }
        if (r < 0) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to get telephony info. module 0x%X", module_);
            return false;
        }
        // The order of the tests decides: any port type on unit 0 wins over unit 1, and the BRI
        // bit over the analog bits. With unit 0 at 0 and unit 1 at 0x801 the board is BRI although
        // an analog bit is set too.
        if (unit0 != 0)
            kind_ = ECC_KIND_DIGITAL;
        else if (unit1 & 0x800)
            kind_ = ECC_KIND_BRI;
        else if (unit1 & 0x3)
            kind_ = ECC_KIND_ANALOG;
        else {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unrecognized board type. module 0x%X", module_);
            return false;
        }
    }
    // The driver numbers a module's channels 2 to 254 (255 in the channel
    // byte is the wildcard): a larger count is a broken record, and would
    // size the DSP-channel map.
    if (ai.num_ordinals > kMaxDspChannels) {
        detach(session_);
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid DSP channel count %u, module 0x%X",
                 unsigned(ai.num_ordinals), module_);
        return false;
    }
    num_dsp_channels_ = static_cast<int>(ai.num_ordinals);
    first_dsp_channel_ = 2;
    // A slave must leave here, before its own session address would overwrite the master's
    // address, which the handshake still needs.
    if (slave_)
        return true;
    master_addr_ = ecc_session_addr(session_);
    if (kind_ == ECC_KIND_DIGITAL || kind_ == ECC_KIND_VIRTUAL) {
        delete[] channels_;
        // Only digital and virtual boards need a stored map; for BRI and analog boards the port
        // follows from the channel number. If the allocation fails the pointer stays null, and
        // lookups then report that the channel is unknown.
        channels_ = num_dsp_channels_ > 0 ? new (std::nothrow) ChannelEntry[num_dsp_channels_]() : nullptr;
    }
    return ReadPortHardware();
}

// Each step relies on the one before, and created_ is set only once all have succeeded, so after a
// failure Destroy does not stop the board. A session still open at that point is released by the
// destructor.
bool CECC_Module::Create(const QZxModuleInfo *record, uint32_t module)
{
    if (created_) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Module 0x%X already running.", module_);
        return false;
    }
    module_ = module;
    // Without a record the module goes on with the configuration it already holds.
    if (record != nullptr)
        config_ = *record;
    if (!VerifyModule())
        return false;
    if (!GetCapabilities()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to get capabilities module 0x%X, skipping...", module_);
        return false;
    }
    if (slave_) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module 0x%X running in another process.", module_);
        // A nonzero set_api skips the handshake altogether. Otherwise a failed first attempt is
        // repeated once, and only a second failure makes Create fail.
        if (config_.set_api == 0 && !ConnectToMaster() && !ConnectToMaster()) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to connect to master. Module 0x%X, skipping...",
                     module_);
            return false;
        }
        // The session served only to find and greet the master. A running slave therefore has a
        // null session_, and Destroy must not stop a board on its behalf.
        detach(session_);
        created_ = true;
        return true;
    }
    if (!VerifyCapabilities()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Invalid configuration specified for module 0x%X, skipping...",
                 module_);
        return false;
    }
    if (!ConfigPorts()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to configure ports module 0x%X, skipping...", module_);
        return false;
    }
    if (!MakeAutoConnect()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to make autoconnect module 0x%X, skipping...", module_);
        return false;
    }
    // The board takes its trace configuration from this session only, and
    // the event thread's receive holds the session once it runs.
    if (kind_ == ECC_KIND_VIRTUAL && trace_config_file_[0] != '\0')
        (void)SetTraceConfigFile(trace_config_file_, trace_firmware_dir_);
    if (config_.set_api == 0) {
        (void)CEccTimer::Instance();
        if (!StartBoard()) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unable to start QISDN module 0x%X, skipping...", module_);
            return false;
        }
    }
    created_ = true;
    return true;
}

// Has to be called before Create, which reads these copies. A null becomes an empty text, an empty
// configuration file name means that no trace configuration is sent, and a path longer than its
// buffer is cut off.
void CECC_Module::SetTraceConfigForStart(const char *config_file, const char *firmware_dir)
{
    std::snprintf(trace_config_file_, sizeof(trace_config_file_), "%s", config_file != nullptr ? config_file : "");
    std::snprintf(trace_firmware_dir_, sizeof(trace_firmware_dir_), "%s", firmware_dir != nullptr ? firmware_dir : "");
}

void CECC_Module::Destroy()
{
    // StopBoard is called for a master even if set_api kept Create from starting the board. Ports,
    // session and channel map stay until the destructor, but clearing created_ lets Create run
    // again.
    if (created_ && !slave_)
        (void)StopBoard();
    created_ = false;
}

// Finds the port and B channel behind a DSP channel. On false the outputs are left untouched, and
// a caller may pass null for one it does not need.
bool CECC_Module::GetChannelDataInt(int channel, CECC_DChannel **dchannel, int *bchannel) const
{
    const int d = channel - first_dsp_channel_;
    if (d < 0 || d >= num_dsp_channels_)
        return false;
    CECC_DChannel *dc = nullptr;
    int b = 0;
    switch (kind_) {
    case ECC_KIND_BRI:
        // Two neighbouring channels share a BRI port, and slots count from 1. With the first
        // channel at 2, channel 5 gives d = 3, hence slot 2 and B channel 1.
        dc = GetDChannel(static_cast<uint32_t>(d / 2 + 1));
        b = d % 2;
        break;
    case ECC_KIND_ANALOG:
        // One port per channel, with the B channel left at 0: channel 5 gives d = 3 and slot 4.
        dc = GetDChannel(static_cast<uint32_t>(d + 1));
        break;
    default:
        if (channels_ == nullptr || !channels_[d].used)
            return false;
        dc = channels_[d].dchannel;
        b = channels_[d].bchannel;
        break;
    }
    if (dc == nullptr)
        return false;
    if (dchannel != nullptr)
        *dchannel = dc;
    if (bchannel != nullptr)
        *bchannel = b;
    return true;
}

// Ignored for BRI and analog boards, whose mapping is computed, and for channels outside the
// module. The map does not take over the port, and an entry stored with a null port still fails
// the lookup.
void CECC_Module::UpdateChannelData(int channel, CECC_DChannel *dchannel, int bchannel)
{
    if (kind_ == ECC_KIND_BRI || kind_ == ECC_KIND_ANALOG || channels_ == nullptr)
        return;
    const int d = channel - first_dsp_channel_;
    if (d < 0 || d >= num_dsp_channels_)
        return;
    channels_[d] = ChannelEntry{true, dchannel, bchannel};
}

