/*
 * Brings up a virtual board and a host module in one process, counts what calls leave behind, and
 * takes both down again. Start runs the board under one driver process key and the host under
 * another, and fills the module's record only once the driver knows the board's channels. Flags
 * note how far Start came; Stop and Left go by them, so both also work after a start that failed
 * halfway.
 */
#include "ipcc_board_rig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <virtboard.h>

#include "callsw.h"
#include "ecc_trace.h"
#include "ecc_timer.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "host_sipp.h"
#include "qeltsip_harness.h"
#include "scripted_dsp.h"
#include "tovk_admin.h"
#include "varnel_inproc.h"
#include "vbtest_support.h"

namespace pyrn::testing {

namespace {

// The driver's process keys of the board's side and of the host's side.
constexpr int kBoardKey = 5031, kAppKey = 6032;

// Module 5's channel c has ordinal c - 1.
void module5(void *, args_addr_info *info)
{
    // Other module numbers leave info as the caller passed it.
    if (info->mod_num == IpccBoardRig::kModule)
        info->exists = 1, info->bus_type = 3, info->ordinal_start = 1, info->num_ordinals = IpccBoardRig::kChannels;
}

bool fail(std::string *why, const std::string &what)
{
    if (why != nullptr)
        *why = what;
    return false;
}

}  // namespace

// Draws whole sets of four, up to 20 times, until no port is 0 and each pair differs by at least
// 3: 40000 with 40002 is refused, 40000 with 40003 passes. After false the members still hold the
// last set drawn.
bool CallPorts::Hand()
{
    // Each is free when handed out, but a port closed again may come back
    // at the next ask: the four are kept apart, by more than the two SIPp
    // adds to its media port for its second stream (T.38 here).
    const auto apart = [](uint16_t a, uint16_t b) { return a > b + 2 || b > a + 2; };
    for (int attempt = 0; attempt < 20; ++attempt) {
        sip = qt::FreePort();
        board_rtp = FreeUdpPort();
        sipp_sip = qt::FreePort();
        sipp_media = FreeUdpPort();
        const uint16_t all[] = {sip, board_rtp, sipp_sip, sipp_media};
        bool ok = true;
        for (size_t i = 0; i < 4; ++i)
            for (size_t j = i + 1; j < 4; ++j)
                ok = ok && all[i] != 0 && all[j] != 0 && apart(all[i], all[j]);
        if (ok)
            return true;
    }
    return false;
}

SwitchNodes SwitchNodesOf(int unit)
{
    SwitchNodes n;
    CswUnitView v;
    std::memset(&v, 0, sizeof v);
    // A unit that cannot be read gives -1 for both kinds, so all() is -2 and cannot be mistaken
    // for an idle unit's 0.
    if (CSW_View(unit, &v) != 0)
        return SwitchNodes{-1, -1};
    for (int i = 0; i < 2; ++i) {
        n.rtp += v.rtp[i].mode != 0 ? 1 : 0;
        n.t38 += v.t38[i].mode != 0 ? 1 : 0;
    }
    return n;
}

std::string Leftovers::text() const
{
    return "call-switch nodes " + std::to_string(switch_nodes) + ", records active " + std::to_string(active) +
           " waiting " + std::to_string(waiting) + " pending " + std::to_string(pending) + ", armed timers " +
           std::to_string(armed_timers);
}

IpccBoardRig::IpccBoardRig() = default;
IpccBoardRig::~IpccBoardRig() { Stop(); }

bool IpccBoardRig::Start(const IpccRigSettings &s, std::string *why)
{
    setenv("VARNEL_DEVICE", "inproc", 1);
    varnel_inproc_process_key_set(kBoardKey);
    vbtest::ScriptedDsp::Install();
    VirtBoardParams p;
    std::memset(&p, 0, sizeof p);
    p.moduleId = kModule;
    p.channels = kChannels;
    VirtBoardStart(&p);
    varnel_inproc_process_key_set(kAppKey);
    // board_ is still false here, so a board that failed to start is not stopped later.
    if (p.status != 0)
        return fail(why, "the virtual board did not start: " + std::to_string(p.status));
    board_ = true;
    // The driver routes to the board once it took the board's configuration
    // (it then numbers its channels); a request sent before is refused.
    args_addr_info info;
    // Zeroed so that num_ordinals can match kChannels only once the driver has filled it in.
    std::memset(&info, 0, sizeof info);
    info.mod_num = kModule;
    if (!vbtest::WaitFor(
            [&] {
                TovkIntModuleInfo(nullptr, &info);
                return info.num_ordinals == kChannels;
            },
            10000))
        return fail(why, "the driver does not know module 5's channels");
    if (!s.trace.empty()) {
        EccSetLogFile(s.trace.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        tracing_ = true;
    }
    // The record, its keys and its TLS block are members of the rig, so the pointers between them
    // stay good after Start returns.
    rec_.reset(new QZxHostModuleInfo);
    QZxHostModuleInfo *rec = rec_.get();
    LibraryModuleRecord(rec, &keys_, s.library, s.sip_port, s.max_sessions);
    rec->t38.fax_transport_protocol = QZxFaxTransportProtocol(1);  // t38_first
    rec->t38.t38_fax_version = 0;
    rec->t38.t38_max_bit_rate = 5;
    rec->t38.t38_fax_rate_management = 9;  // transferredTCF
    rec->t38.t38_fax_max_buffer = 262;
    rec->t38.t38_fax_max_datagram_send = 176;
    rec->t38.t38_fax_udp_EC = 6;  // t38UDPRedundancy
    rec->tls = &tls_;
    rec->srtp = nullptr;  // no secure RTP unless the settings' configure sets it
    rec->routing_rules[3].rule_index = 3;
    rec->routing_rules[3].rule_valid = 1;
    rec->routing_rules[3].min_channel = 1;
    rec->routing_rules[3].max_channel = kChannels;
    std::snprintf(rec->routing_rules[3].called_address, sizeof rec->routing_rules[3].called_address, "55x");
    rec->routing_rule_count = 1;
    // Runs after the defaults, so it can override them, and before the test of srtp, which it may
    // have set.
    if (s.configure)
        s.configure(rec);
    if (rec->srtp != nullptr)  // the library takes SDES offers only with this key
        keys_.Set("srtp_enabled", "true");
    keys_.Bind(rec);
    // Set before the attempt, so that Stop looks for a leftover factory object after a failed
    // start too.
    host_started_ = true;
    std::string step;
    if (!host_.Start(*rec, module5, false, &step))
        return fail(why, "host module 1 on " + s.library + ": " + step);
    host_ready_ = true;
    return true;
}

// Carries on past a failure, so the board is stopped even when the host did not end well. The
// flags are cleared on the way, so the destructor's call after an explicit Stop leaves the board
// and the trace alone.
bool IpccBoardRig::Stop(std::string *why)
{
    std::string reasons;
    bool ok = host_.Stop(&reasons);
    if (host_started_ && CHostMsgFactory::Exists())
        ok = false, reasons += "a factory object was not given back; ";
    host_started_ = host_ready_ = false;
    // Tracing ends after the host has stopped, which keeps the host's shutdown in the trace.
    if (tracing_) {
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        tracing_ = false;
    }
    if (board_) {
        // The board is stopped under the key it was started with; that key stays set afterwards.
        varnel_inproc_process_key_set(kBoardKey);
        VirtBoardStop(nullptr);
        board_ = false;
    }
    if (why != nullptr)
        *why = reasons;
    return ok;
}

Leftovers IpccBoardRig::Left()
{
    Leftovers l;
    for (unsigned c = 0; c < kChannels; ++c) {
        const SwitchNodes n = SwitchNodesOf(int(c));
        // An unreadable unit counts as one node, so it shows up as a leftover instead of lowering
        // the sum.
        l.switch_nodes += n.all() < 0 ? 1 : n.all();
    }
    if (host_ready_) {
        // the lists are the task thread's: read under the module's lock
        host_.module().GetMutex().acquire();
        l.active = host_.facility().GetActiveList().GetSize();
        l.waiting = host_.facility().GetWaitingList().GetSize();
        l.pending = host_.facility().GetPendingList().GetSize();
        host_.module().GetMutex().release();
        l.armed_timers = host_.timer().ArmedCount();
    }
    return l;
}

// Armed timers do not prolong the wait, and running out of time is not reported: the caller judges
// by the counts returned.
Leftovers IpccBoardRig::WaitNothingLeft(int ms)
{
    Leftovers l;
    vbtest::WaitFor(
        [&] {
            l = Left();
            return l.switch_nodes == 0 && l.active + l.waiting + l.pending == 0;
        },
        ms);
    return l;
}

}  // namespace pyrn::testing
