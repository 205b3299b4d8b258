// Fuzz target of the CAS and R2 ports. The input is a port byte and then a
// stream of steps: messages from the board's stack (raw, or around the
// references of the port's calls), events of a B-channel's DSP channel
// with arbitrary tags, call timer expiries (current or stale), the
// application's requests (place, enquiry, answer, alert, drop, hold,
// retrieve, transfer) and layer 1 going down and up. After each step the
// call-record lists must hold together and every call a B-channel names
// must be a call in use on that B-channel.
//
// Port byte: bits 0-2 the class (T1 robbed bit, E1 CAS, analog, analog
// DID, R2), bits 3-4 the signalling type of the file (0, 7, 9, 3), bit 5
// DID after connect, bit 6 MF digits, bit 7 a Japanese line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ecc_cas.h"
#include "ecc_packet.h"
#include "ecc_r2.h"
#include "ecc_trace.h"
#include "tovk_pkt.h"
#include "../support/fuzz_input.h"

namespace {

// Puts a 12-byte header in front of the data: two fixed bytes, then the data length, the kind and
// a checksum, each low byte first. The path comes back even when the file could not be opened, so
// a caller learns nothing of a failed write.
std::string write_file(const std::string &path, uint16_t kind, const std::vector<uint8_t> &data)
{
    // The bytes are summed as signed values: 0xFF counts as -1, not 255.
    long sum = 0;
    for (uint8_t b : data)
        sum += b >= 0x80 ? int(b) - 256 : int(b);
    // The remainder of a negative sum is negative in C++, so 65536 is added before the second
    // remainder: -5 becomes 65531. The 164-byte body built below with type 0 has 163 bytes of 5
    // and sums to 815.
    const uint16_t cs = uint16_t(((sum % 65536) + 65536) % 65536);
    std::vector<uint8_t> f = {0x4D, 0x3C, 12, 0, 0, 0, uint8_t(data.size()), uint8_t(data.size() >> 8),
                              uint8_t(kind), uint8_t(kind >> 8), uint8_t(cs), uint8_t(cs >> 8)};
    f.insert(f.end(), data.begin(), data.end());
    if (FILE *o = std::fopen(path.c_str(), "wb")) {
        (void)std::fwrite(f.data(), 1, f.size(), o);
        std::fclose(o);
    }
    return path;
}

// Built once per process through the static in the entry point, so the files are written before
// the first port is made and then shared by every later input. Nothing may change them between
// inputs, or a saved input would no longer replay the same way.
struct Setup {
    std::string files[4];
    std::string r2;
    Setup()
    {
        // PYRN_FUZZ_TRACE names a file for the trace of a reproduced input.
        const char *trace = std::getenv("PYRN_FUZZ_TRACE");
        EccSetLogFile(trace != nullptr ? trace : "/dev/null", trace == nullptr);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, trace != nullptr ? ECC_TRACE_VERBOSE : ECC_TRACE_BASIC, ECC_OUT_FILE);
        // mkdtemp replaces the X characters in place, so this must be a writable array, and it
        // holds the real directory name afterwards.
        char tmpl[] = "/tmp/ecc_cas_fuzz_XXXXXX";
        const std::string dir = ::mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        const uint8_t types[4] = {0, 7, 9, 3};
        // The four bodies differ only in the byte at offset 72, the signalling type. Types 7 and 9
        // also take file kind 7, the other two kind 0.
        for (int i = 0; i < 4; ++i) {
            std::vector<uint8_t> b(164, 0x05);
            b[72] = types[i];
            files[i] = write_file(dir + "/cas" + std::to_string(i), types[i] == 7 || types[i] == 9 ? 7 : 0, b);
        }
        r2 = write_file(dir + "/r2", 5, std::vector<uint8_t>(168, 0x21));
    }
};

using Input = pyrn::fuzz::FuzzInput;

// The characters of a dial string.
constexpr const char kDial[] = "0123456789*#,;WwTMP!I";

struct PortDeleter {
    void operator()(CECC_DChannel *p) const { delete p; }
};

// Checks one direction only, from channel to record: a record in use that no channel names passes
// here. Reference 0 means the slot holds no call.
bool bindings_hold(CECC_DChannel *port)
{
    for (int b = 0; b < port->GetBChannelCount(); ++b)
        for (CallRefIndex i : {ECC_ACTIVE_CALL, ECC_HELD_CALL}) {
            const int32_t c = port->GetOurCrefFromBChannel(b, i);
            if (c == 0)
                continue;
            const CECC_DChannel::call_record *r = port->GetCallRecord(c);
            if (r == nullptr || !r->in_use || r->bchannel != b)
                return false;
        }
    return true;
}

bool no_send(void *, CECC_DChannel *, const unsigned char *, uint32_t) { return true; }
bool board_send(void *ctx, CECC_VSMI *, const L4_to_L3_struct *) { return *static_cast<bool *>(ctx); }

// With the top bit set the low seven bits are used as they are, so 0x83 gives 3 and 0x80 gives 0,
// whether or not such a call exists. Otherwise the byte selects a record from 1 to the record
// count: 5 with four records gives 2. For the board side that record's board reference is
// returned, or the byte itself if the reference is negative.
uint16_t pick_ref(CECC_VSMI *port, Input &in, bool board)
{
    const uint8_t sel = in.byte();
    if ((sel & 0x80) != 0)
        return static_cast<uint16_t>(sel & 0x7F);
    const int32_t c = 1 + sel % port->GetCallRecSize();
    if (!board)
        return static_cast<uint16_t>(c);
    const int32_t ref = port->GetVSMICref(c);
    return static_cast<uint16_t>(ref >= 0 ? ref : sel);
}

// Message types for the steps built on the port's references. The index is taken modulo sizeof,
// which equals the number of entries only while they are one byte wide.
const uint8_t kTypes[] = {L3L4mSETUP_IND,     L3L4mALERTING,         L3L4mCONNECT,        L3L4mDISCONNECT,
                          L3L4mCLEAR_REQUEST, L3L4mSTATUS_IND,       L3L4mERROR,          L3L4mPRE_SEIZE,
                          L3L4mSEIZE_COMP,    L3L4mTXWINK_END,       L3L4mTX_HOOKFLASH_END, L3L4mREJECT_JATE_REDIAL,
                          L3L4mCAS_STATUS,    L3L4mEND_DIAL,         L3L4mCAS_CHAN_BLOCKED, L3L4mCAS_CHAN_UNBLOCKED,
                          L3L4mCALLER_ID_DETECTED, L3L4mPROGRESS};

}  // namespace

// LeakSanitizer finds this function by its exact name, so it needs C linkage and must stay outside
// the unnamed namespace.
extern "C" const char *__lsan_default_suppressions() { return "leak:ACE_Log_Category::per_thr_obj\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Setup setup;
    Input in(data, size);
    const uint8_t c = in.byte();
    // Parallel tables, both indexed by cls, so an entry added to one needs its partner in the
    // other. Class values 5 to 7 wrap to 0 to 2: port byte 0x2E gives class 6 % 5 = 1, file 1
    // (type 7) and DID after connect.
    static const QZxPortConfig kClasses[] = {4, 6, 10, 11, 7};
    static const uint64_t kCaps[] = {0x40, 0x80, 0x1, 0x2, 0x80};
    const int cls = (c & 7) % 5;
    QZxPortInfo cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.port_config = kClasses[cls];
    cfg.fractional_channel_count = -1;
    const std::string &file = setup.files[(c >> 3) & 3];
    switch (cls) {
    case 0:
    case 1: {
        // A generic lambda, because the two union members are separate types that share these
        // field names.
        auto set = [&](auto &t) {
            std::snprintf(t.protocol_file, sizeof t.protocol_file, "%s", file.c_str());
            t.max_did_digits = 4;
            t.did_timeout = 5;
            t.did_mode = (c & 32) != 0 ? 1 : 0;
            t.did_encoding = (c & 64) != 0 ? 1 : 0;
            t.transfer_variant = 8;
            t.missing_wait = 10;
        };
        if (cls == 0)
            set(cfg.u.t1_robbed_bit);
        else
            set(cfg.u.e1_cas);
        break;
    }
    // Here bit 5 switches caller ID instead of the DID mode, and bit 6 has no effect.
    case 2:
        std::snprintf(cfg.u.analog.protocol_file, 256, "%s", file.c_str());
        cfg.u.analog.max_did_digits = 3;
        cfg.u.analog.caller_id = (c & 32) != 0;
        cfg.u.analog.transfer_variant = 8;
        break;
    case 3:
        std::snprintf(cfg.u.analog_did.protocol_file, 256, "%s", file.c_str());
        cfg.u.analog_did.max_did_digits = 3;
        cfg.u.analog_did.did_timeout = 2;
        break;
    // R2 has a single file, so the signalling bits of the port byte are ignored.
    default:
        std::snprintf(cfg.u.e1_r2_cas.protocol_file, 256, "%s", setup.r2.c_str());
        cfg.u.e1_r2_cas.max_did_digits = 4;
        break;
    }
    std::unique_ptr<CECC_DChannel, PortDeleter> owner(NewDChannel(cfg.port_config, kCaps[cls]));
    auto *port = static_cast<CECC_VSMI *>(owner.get());
    if (port == nullptr)
        return 0;
    // The hook receives the address of this flag, so assigning it later changes the answer without
    // setting the hook again. Both hooks go in before VSMIInitialise so that anything sent from
    // there on meets them.
    bool board_ok = true;
    port->SetVsmiHookForTest(board_send, &board_ok);
    port->SetSendHookForTest(no_send, nullptr);
    if (!port->VSMIInitialise(nullptr, &cfg, 0, 1, 1, 30, nullptr, nullptr, false))
        return 0;
    // Null for a port that is not a CECC_SW56, in which case bit 7 has no effect.
    auto *sw56 = dynamic_cast<CECC_SW56 *>(port);
    if (sw56 != nullptr) {
        sw56->SetCountryCodeForTest((c & 128) != 0 ? CECC_SW56::kJapan : 0x44);
        for (size_t at : {1, 2, 7, 8, 9, 23, 30})
            sw56->SetCountryParamForTest(at, 3);
    }
    port->Layer1Recover();
    const int channels = port->GetBChannelCount();
    // Each channel gets its own nonzero DSP channel number, starting at 1.
    for (int b = 0; b < channels; ++b) {
        port->Layer2Recover(b);
        port->GetBChannelRecord(b)->dsp_channel = uint32_t(b + 1);
        port->GetBChannelRecord(b)->SetReject(false);
    }

    int err = 0;
    int32_t cref = 0;
    // The cap of 64 steps bounds the time one input can take, however long it is.
    for (int step = 0; step < 64 && in.more(); ++step) {
        const uint8_t op = in.byte();
        // Sends fail for the whole step only when both top bits are set, that is for op 0xC0 and
        // above. The same byte also selects the step and its options: 0xD2 is 210, 210 % 12 = 6,
        // so it answers a call, bit 4 picks the held one, and the board refuses.
        board_ok = (op & 0x80) == 0 || (op & 0x40) == 0;
        switch (op % 12) {
        case 0: {  // a raw message
            L3_to_L4_struct m;
            std::memset(&m, 0, sizeof m);
            (void)in.bytes(m.raw, sizeof m.raw, in.word());
            port->Process_L3L4m(&m);
            break;
        }
        case 1:
        case 2: {  // a message on the port's references
            L3_to_L4_struct m;
            std::memset(&m, 0, sizeof m);
            m.hdr.message_type = kTypes[in.byte() % (sizeof kTypes)];
            m.hdr.l4_ref = pick_ref(port, in, false);
            m.hdr.l3_ref = pick_ref(port, in, true);
            // The range runs to channels + 1, so numbers past the channel count are tried too.
            m.hdr.bchannel = in.byte() % (channels + 2);
            // The body starts at offset 16 to 95, and the room left in the message is passed along
            // so that the copy stays inside it.
            const uint8_t at = static_cast<uint8_t>(16 + in.byte() % 80);
            (void)in.bytes(m.raw + at, sizeof m.raw - at, in.byte() % 32);
            port->Process_L3L4m(&m);
            break;
        }
        case 3: {  // a DSP event with up to four tags
            // One channel number past the last is possible, and the added 1 keeps the divisor
            // nonzero on a port without channels.
            const int b = in.byte() % (channels + 1);
            const bool det = (op & 16) != 0;
            EccCmd e(TOVK_VERB_EVENT, in.byte() % 9);
            const int tags = in.byte() % 5;
            for (int t = 0; t < tags; ++t) {
                // Read into locals first: the order in which arguments are evaluated is
                // unspecified, and an input must replay identically.
                const uint32_t id = in.byte() % 12;
                const uint32_t type = (in.byte() & 1) != 0 ? 0x10 : 0;
                e.Int(id, type, in.byte());
            }
            if (det)
                port->ProcessSigDetEvent(e.pa(), b);
            else
                port->ProcessSigGenEvent(e.pa(), b);
            break;
        }
        case 4: {  // a timer expiry, current or stale
            const int32_t r = pick_ref(port, in, false);
            const uint32_t id = port->GetTimerID(r);
            // id + 1 plays a timer that is no longer the record's own.
            port->ProcessTimerEvt(r, (in.byte() & 1) != 0 ? id : id + 1);
            break;
        }
        case 5: {  // the application places a call or an enquiry
            // The signed cast makes negative channel numbers reachable: 0xFF becomes -1.
            const int b = static_cast<int8_t>(in.byte());
            const uint8_t flags = in.byte();
            const bool enquiry = (flags & 1) != 0;
            // A new call on a valid but busy channel is skipped, while an enquiry goes through,
            // since it is placed beside an existing call.
            if (port->IsValidBchan(b) && !enquiry && port->GetBChannelState(b) != VSMI_IDLE)
                break;
            // The upper six bits of flags set the length: 0x17 asks for an enquiry with the
            // 26-digit second string and a length of 5.
            const std::string number = in.text(flags >> 2, kDial);
            (void)port->MakeCall(&cref, b, number.c_str(), (flags & 2) != 0 ? "12345678901234567890123456" : "",
                                 0, 0, true, enquiry, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0, 1);
            break;
        }
        case 6:
        case 7:
        case 8: {  // answer, drop or alert the call of a channel
            if (channels == 0)
                break;
            const int b = in.byte() % channels;
            const int32_t r = port->GetOurCrefFromBChannel(b, (op & 16) != 0 ? ECC_HELD_CALL : ECC_ACTIVE_CALL);
            // Read before the test for a call, so the step uses the same number of input bytes
            // either way.
            const uint8_t cause = in.byte();
            if (r == 0)
                break;
            if (op % 12 == 6)
                (void)port->AnswerCall(r, b, 0, &err, nullptr, nullptr);
            else if (op % 12 == 7)
                (void)port->DropCall(r, cause, &err);
            else
                (void)port->SendAlerting(r, b);
            break;
        }
        case 9: {  // hold, retrieve or transfer
            if (channels == 0)
                break;
            const int b = in.byte() % channels;
            const int32_t active = port->GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL);
            const int32_t held = port->GetOurCrefFromBChannel(b, ECC_HELD_CALL);
            const uint8_t how = in.byte() % 4;
            if (how == 0 && active != 0) {
                (void)port->SendHold(active, b);
            } else if (how == 1 && held != 0) {
                (void)port->SendRetrieve(held, b);
            } else if (how == 2 && active != 0) {
                const channel_info leg{0, 0, int32_t(port->GetModule()), int32_t(port->GetPort()), b};
                (void)port->SendCompleteTransfer(active, &leg);
            } else if (active != 0) {
                (void)port->SetActive(active, b);
                (void)port->SendFlashHook(active, 0);
            }
            break;
        }
        case 10:  // layer 1 lost or back
            if ((op & 16) != 0)
                port->Layer1Fail();
            else
                port->Layer1Recover();
            break;
        default:  // ring detection on or off
            if (channels > 0)
                (void)port->GetBChannelRecord(in.byte() % channels)->SetReject((op & 16) != 0);
            break;
        }
        // Every record must be either in a call or free, so the two counts add up to the total; a
        // record lost or counted twice breaks the sum. The trap ends the process at the step that
        // did the damage, and libFuzzer keeps the input.
        if (!port->ValidCallRecords() || port->GetNumCalls() + port->CountFree() != port->GetCallRecSize() ||
            !bindings_hold(port))
            __builtin_trap();
    }
    return 0;
}
