// Calls on the simulated E1 board, in this process: call control started
// from a configuration written here, the E1 ISDN port on the board's
// signalling stack (which plays the network), and a line of DSP channel 3
// placing an outbound call and answering an inbound one with the call
// commands and waits. Each state change of the line's B-channel is printed.
// Exits nonzero when a step fails.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "board_peer.h"
#include "ecc_callevent.h"
#include "ecc_client.h"
#include "ecc_module.h"
#include "ecc_tables.h"
#include "ecc_vsmi.h"
#include "sim_board_module.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr uint8_t kDsp = 3;
constexpr uint8_t kBoardBChan = 1;
constexpr int kCapCallProgress = 86;

// Attached in main() and used by all the call steps below.
LINE_STRUCT *g_line = nullptr;
// Kept by show_state(), and also read after the polling loops to see whether they ended in the
// idle state.
int g_last_state = -1;

// The B-channel's state now; printed when it changed.
int show_state(const char *when)
{
    int enabled = 0, err = 0;
    EccCallEvent ev;
    RES res{};
    GetBChannelState(g_line, 1, 0, &enabled, nullptr, &ev, &err, &res);
    // A state that can't be read becomes -1, which is also the starting value, so failed reads
    // before the first good one print nothing.
    const int s = res.status == ZQ_STATUS_OK ? ev.state : -1;
    if (s != g_last_state)
        std::printf("  %-34s state %s\n", when, s >= 0 ? GetVsmiEventString(s) : "(unknown)");
    g_last_state = s;
    return s;
}

// Each command takes a fresh block, because results come back in the same structure as the
// arguments. The zero fill leaves unset pointers null and unset options 0.
args_cc cc()
{
    args_cc a;
    std::memset(&a, 0, sizeof(a));
    a.timeout = 3000;
    a.call_protocol_code = 2;
    return a;
}

// A step passes only with status 0 and exactly the expected code. Most commands expect 0, while
// the waits for completion and for set-up expect 333 and 352, so a wait that ends with another
// event counts as a failure.
bool ok(const char *what, const RES &r, uint32_t code = 0)
{
    std::printf("  %-34s result (%u, %u)\n", what, unsigned(r.status), unsigned(r.code));
    return r.status == 0 && r.code == code;
}

// The stream is closed on return, so the text is on file before call control is started and reads
// it.
void write_file(const fs::path &p, const std::string &text)
{
    std::ofstream out(p);
    out << text;
}

// Both references default to nothing: a caller passes 0 as l4_ref where it has no layer-4
// reference to give, as the inbound set-up does.
L3_to_L4_struct message(uint8_t type, uint16_t l4_ref, uint16_t l3_ref)
{
    L3_to_L4_struct m;
    std::memset(&m, 0, sizeof(m));
    m.hdr.message_type = type;
    m.hdr.bchannel = kBoardBChan;
    m.hdr.l4_ref = l4_ref;
    m.hdr.l3_ref = l3_ref;
    return m;
}

// The l4_ref of the nth layer-4 message of a type the board received.
bool l4_sent(const SimBoardModule &board, uint8_t type, size_t nth, uint16_t *l4_ref)
{
    // Up to 1000 looks, 2 ms apart, so about two seconds before giving up. nth counts from 0, and
    // the count restarts with each look because the whole command list is scanned again.
    for (int i = 0; i < 1000; ++i) {
        size_t seen = 0;
        for (const SimBoardModule::Cmd &c : board.commands(TOVK_FAC_ISDN))
            if (c.verb == TOVK_VERB_DATA && c.cmd.size() >= 7 + 512) {
                // The message is the last 512 bytes of the command, and the size test ensures at
                // least 7 bytes come before it. Byte 1 is the type and bytes 2 and 3 the
                // reference, low byte first: 0x34, 0x12 reads as 0x1234.
                const uint8_t *m = &c.cmd[c.cmd.size() - 512];
                // The count moves only on a matching type, because && skips the increment
                // otherwise.
                if (m[1] == type && seen++ == nth) {
                    *l4_ref = uint16_t(m[2] | m[3] << 8);
                    return true;
                }
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Only the line's side is driven here; the network's replies come from the board, which main() has
// told to answer. It ends with the line idle again, which inbound() depends on.
bool outbound()
{
    std::printf("outbound call to 0123 (the network proceeds, alerts and connects):\n");
    char number[] = "0123";
    args_cc a = cc();
    a.phonenum = number;
    TovkCallSetup(g_line, &a);
    if (!ok("TovkCallSetup", a.res))
        return false;
    show_state("set-up sent");
    args_cc w = cc();
    (void)TovkCallWaitForComplete(g_line, &w);
    // The wait's return value is ignored; the outcome is judged from the result block.
    if (!ok("TovkCallWaitForComplete", w.res, 333))
        return false;
    show_state("connected");
    args_cc d = cc();
    d.cause = 16;
    TovkCallDisconnect(g_line, &d);
    if (!ok("TovkCallDisconnect (cause 16)", d.res))
        return false;
    args_cc r = cc();
    TovkCallWaitForRelease(g_line, &r);
    if (!ok("TovkCallWaitForRelease", r.res))
        return false;
    return show_state("released") == VSMI_IDLE;
}

// Here the code plays the network itself, sending layer-3 messages through the board and running
// the matching line command after each one. All of them carry kRef, which ties them to one call.
bool inbound(SimBoardModule &board, m_tovk_addr master)
{
    std::printf("inbound call from 0201234 \"Alice\" to 5678 (the far end clears):\n");
    args_cc rd = cc();
    rd.mode = 1;
    TovkCallRingDetect(g_line, &rd);
    if (!ok("TovkCallRingDetect", rd.res))
        return false;
    constexpr uint16_t kRef = 0x301;
    const std::string calling = "0201234", called = "5678", name = "Alice";
    L3_to_L4_struct id = message(L3L4mCALLER_ID_DETECTED, 0, kRef);
    // The text field holds the number and the name back to back with no separator, so the name is
    // found by offset: "0201234Alice" has a number length of 7, a name offset of 7 and a name
    // length of 5.
    id.caller_id.data.number_length = uint8_t(calling.size());
    id.caller_id.data.name_offset = uint8_t(calling.size());
    id.caller_id.data.name_length = uint8_t(name.size());
    std::memcpy(id.caller_id.data.text, (calling + name).data(), calling.size() + name.size());
    L3_to_L4_struct s = message(L3L4mSETUP_IND, 0, kRef);
    s.setup.call_type = 1;
    s.setup.called_count = uint16_t(called.size());
    std::memcpy(s.setup.called, called.data(), called.size());
    s.setup.calling_count = uint16_t(calling.size());
    std::memcpy(s.setup.calling, calling.data(), calling.size());
    s.setup.sending_complete = 1;
    // The caller's identity goes ahead of the set-up, so that the name is there when the set-up is
    // reported; the || stops at the first send that fails.
    if (!board.send_l3l4(master, id.raw, sizeof(id.raw)) || !board.send_l3l4(master, s.raw, sizeof(s.raw)))
        return false;
    args_cc w = cc();
    (void)TovkCallWaitForSetup(g_line, &w);
    if (!ok("TovkCallWaitForSetup", w.res, 352))
        return false;
    std::printf("  %-34s called %s, calling %s, name \"%s\"\n", "the call", w.cres.called_pn, w.cres.calling_pn,
                w.cres.name_ident);
    show_state("set up");
    args_cc a = cc();
    TovkCallAccept(g_line, &a);
    if (!ok("TovkCallAccept", a.res))
        return false;
    // The acknowledgement must carry the reference that layer 4 chose for this call, and that is
    // learned only from the connect request the board receives after the accept.
    uint16_t l4 = 0;
    if (!l4_sent(board, L4L3mCONNECT_REQUEST, 0, &l4))
        return false;
    const L3_to_L4_struct ack = message(L3L4mCONN_ACK_IND, l4, kRef);
    if (!board.send_l3l4(master, ack.raw, sizeof(ack.raw)))
        return false;
    args_cc wa = cc();
    TovkCallWaitForAccept(g_line, &wa);
    if (!ok("TovkCallWaitForAccept", wa.res))
        return false;
    show_state("connected");
    L3_to_L4_struct disc = message(L3L4mDISCONNECT, 0, kRef);
    disc.clearing.cause = 16;
    if (!board.send_l3l4(master, disc.raw, sizeof(disc.raw)))
        return false;
    std::printf("  %-34s cause 16\n", "the far end disconnects");
    args_cc r = cc();
    TovkCallWaitForRelease(g_line, &r);
    if (!ok("TovkCallWaitForRelease", r.res))
        return false;
    // The idle state may come a little after the release is reported, so it is polled for up to
    // about one second. show_state() updates g_last_state, which the return then tests.
    for (int i = 0; i < 500 && show_state("released") != VSMI_IDLE; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return g_last_state == VSMI_IDLE;
}

}  // namespace

// The order matters: the in-process driver is chosen first, then the board starts, then call
// control, then the line is attached. The teardown runs the other way, and the driver shutdown and
// directory removal happen whether or not the calls succeeded.
int main()
{
    BoardPeer::use_inproc_driver();
    const fs::path dir = fs::temp_directory_path() / ("ecc_call_demo_" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto board = std::make_unique<SimBoardModule>();
    // Stays 1 unless both calls pass, so every step that is skipped or fails ends in a nonzero
    // exit.
    int rc = 1;
    if (board->start(kModule, 7321, {{0, 0x20}, {1, 0x200}})) {
        board->set_connection(kDsp, 1, 0);
        board->set_network_answers(true);
        write_file(dir / "callctrl.cfg", "[module.2]\n[module.2/port.1]\nport_config = e1_isdn\n");
        // The paths are held in named strings because init keeps only their c_str() pointers,
        // which must stay valid through TovkCallCtrlInit.
        const std::string pref = (dir / "zqcall.cfg").string();
        write_file(pref, "call_control = " + (dir / "callctrl.cfg").string() + "\n");
        const std::string log = (dir / "ecc.txt").string();
        args_cc init = cc();
        init.zqcall_file = pref.c_str();
        init.set_log_file = 1;
        init.log_file = log.c_str();
        CECC_Module::SetWaitForTest(200);
        // Success is 1 here, unlike the 0 status of the call commands. The module entry is checked
        // as well because it is dereferenced just below.
        if (TovkCallCtrlInit(&init) == 1 && g_pModules[kModule] != nullptr) {
            // The simulated board registers on the virtual bus; its lines
            // are those of the hardware E1 board it plays.
            g_module_type[kModule] = ECC_KIND_DIGITAL;
            const m_tovk_addr master = g_pModules[kModule]->MasterAddress();
            std::printf("call control up: module 2, an E1 ISDN trunk on port 1; its layer 1 comes up\n");
            (void)board->send_notify(master, 1, 1, 1);
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            la.unit = -1;
            la.dest_addr = m_tovk_addr{0, kDsp, kModule, 0};
            g_line = TovkIntSessionAttach(&la);
            if (g_line != nullptr) {
                // Sets one bit in a byte array: 86 / 8 is byte 10 and 86 % 8 is bit 6, so the mask
                // is 0x40. It is done before any call is placed on the line.
                g_line->capabilities[kCapCallProgress / 8] |= uint8_t(1u << (kCapCallProgress % 8));
                std::printf("line on DSP channel 3, switched to B-channel 0 of port 1:\n");
                // Waits up to about two seconds for the trunk, since a call can start only from
                // the idle state.
                for (int i = 0; i < 1000 && show_state("trunk in service") != VSMI_IDLE; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // The && runs the inbound call only after the outbound one has succeeded and left
                // the line idle.
                if (g_last_state == VSMI_IDLE && outbound() && inbound(*board, master))
                    rc = 0;
                TovkIntSessionDetach(g_line, &la);
            }
        }
        (void)TovkCallCtrlClose();
        CECC_Module::SetWaitForTest(2000);
        // Stopped after call control has closed, so the board is still there to answer while the
        // module shuts down.
        board->stop();
    }
    (void)varnel_inproc_shutdown();
    // Comes last because the log file and both configuration files are in this directory.
    fs::remove_all(dir);
    std::printf(rc == 0 ? "both calls done\n" : "a step failed\n");
    return rc;
}
