/*
 * Plays a board module to the code under test: it answers the commands sent to its facilities and
 * sends events of its own on demand. A received packet goes from the peer's handler to answer(),
 * which splits it into commands, records each one and offers it in turn to the test's hook, the
 * capability reply, answer_ip() and a switch over facilities. Events the test starts take the
 * opposite way: send() queues a packet and pokes the module, and answer() hands the queue out as
 * its reply. The record, the queue and the scripted state are shared between the test's threads
 * and the serving thread under mu_. The test calls start() before it sends and stop() at the end.
 */
#include "sim_board_module.h"

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "ecc_packet.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

namespace {

// Common to every facility.
constexpr uint32_t kComReqGetCapabilities = 127;
constexpr uint32_t kComEvtCapabilitiesList = 126;
constexpr uint32_t kComCapabilities = 118;
// Administration.
constexpr uint32_t kAdmModeBoardNotify = 5;
constexpr uint32_t kAdmEvtBoardNotify = 16;
constexpr uint32_t kAdmEvtBoardNotifyStarted = 20;
constexpr uint32_t kAdmEvtBoardNotifyFinished = 21;
constexpr uint32_t kAdmReqFipsEnable = 20;
constexpr uint32_t kAdmEvtFipsEnableResponse = 28;
constexpr uint32_t kAdmTagBoardNotifyType = 46;
constexpr uint32_t kAdmTagUnit = 47;
constexpr uint32_t kAdmTagNetworkError = 48;
constexpr uint32_t kAdmTagNetworkAlarm = 49;
constexpr uint32_t kTagResultCode = 120;
constexpr uint32_t kAdmReqCritSecAcquire = 11;
constexpr uint32_t kAdmReqCritSecRelease = 12;
constexpr uint32_t kAdmEvtCritSecAcquired = 15;
constexpr uint32_t kAdmEvtCritSecReleased = 22;
constexpr uint32_t kAdmTagCritSecId = 39;
// Call switching.
constexpr uint32_t kCsReqPcmConn = 2;
constexpr uint32_t kCsEvtPcmConnReply = 2;
constexpr uint32_t kCsTagReply = 10;
// The switch's view of a DSP channel's connection.
constexpr uint32_t kCsTagConnMode = 3, kCsTagSource = 4, kCsTagDest = 9;
constexpr uint32_t kCsTagPortType = 5, kCsTagPortUnit = 6, kCsTagPortStream = 7, kCsTagStreamSlot = 8;
constexpr uint32_t kCsTagPortClass = 16;
constexpr uint32_t kCsTagDchan = 37, kCsTagBchan = 38, kCsTagMediaType = 39;
constexpr uint32_t kCsReqQuerySingleConn = 6, kCsEvtSingleConn = 5;
constexpr uint32_t kComEvtGetRsp = 124;
constexpr uint8_t kClassTrunk = 15, kClassDsp = 0;
// Signal detection: call-progress analysis.
constexpr uint32_t kDetModeCallProgress = 3;
constexpr uint32_t kDetEvtStarted = 2, kDetEvtFinished = 3, kDetEvtSignal = 6;
// A call-progress tone table loaded into a table slot, and its answer.
constexpr uint32_t kDetModeLoadPcpm = 1282, kDetEvtPcpmLoaded = 1282;
constexpr uint32_t kDetTagCpValue = 5;
constexpr uint32_t kTcReqResetController = 3;
constexpr uint32_t kTcEvtControllerResetDone = 3;
// Telephony control.
constexpr uint32_t kTcReqResourceList = 2;
constexpr uint32_t kTcEvtHardwareList = 2;
constexpr uint32_t kTcTagHardwareDesc = 15;
constexpr uint32_t kTcTagPortUnit = 16;
constexpr uint32_t kTcTagPortTypes = 18;
// ISDN.
constexpr uint32_t kIsdnReqReset = 2;
constexpr uint32_t kIsdnEvtReset = 4;
constexpr uint32_t kIsdnModeTxrx = 2;
constexpr uint32_t kIsdnEvtTxrxStarted = 2;
constexpr uint32_t kIsdnEvtTxrxFinished = 3;
constexpr uint32_t kIsdnTagVersion = 2;
// The board's signalling stack: 512-byte messages as DATA on facility 14.
// Layer 4 to layer 3: byte 0 the interface, byte 1 the type, byte 12 the
// B-channel of a RESTART. Layer 3 to layer 4: byte 6 the B-channel, byte 16
// the status of PROTOCOL_STATUS and B_CHANNEL_STATUS.
constexpr size_t kL3MessageSize = 512;
constexpr uint8_t kL4L3EnableProtocol = 182;
constexpr uint8_t kL4L3Restart = 164;
constexpr uint8_t kL3L4ProtocolStatus = 33;
constexpr uint8_t kL3L4BChannelStatus = 34;
constexpr uint8_t kL4L3CallRequest = 129, kL4L3ClearRequest = 133;
constexpr uint8_t kL3L4CallProceeding = 58, kL3L4Alerting = 3, kL3L4Connect = 4, kL3L4Release = 6;
constexpr uint8_t kPortUp = 2;
constexpr uint8_t kInService = 3;
// 2 + 1 + 2 + 2 bytes, the layout data() writes. A DATA command with a whole signalling message is
// therefore 7 + 512 = 519 bytes long.
constexpr size_t kDataHeaderLen = 7;  // length, verb, bit count, stream
// The test's own request to the board: send what is queued.
constexpr uint32_t kPokeRequest = 0x7E;

// Low byte first, as the other 16-bit fields here: 0x0102 goes out as 02 01.
BoardPeer::Bytes tag_u16(uint32_t id, uint16_t v)
{
    return BoardPeer::tag(id, TOVK_TYPE_SHORT, BoardPeer::Bytes{uint8_t(v), uint8_t(v >> 8)});
}

// Every command of a packet, with the destination's facility and channel.
std::vector<SimBoardModule::Cmd> split(const BoardPeer::Bytes &in)
{
    std::vector<SimBoardModule::Cmd> out;
    // A packet too short for its header yields no commands, and the fixed header offsets read
    // below depend on this check.
    if (in.size() < TOVK_PKT_HDR_LEN)
        return out;
    // The parser takes a writable buffer and keeps its position in the args_packet, so it works on
    // a copy and the caller's packet stays as received for BoardPeer::reply().
    BoardPeer::Bytes buf(in);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = static_cast<uint32_t>(buf.size());
    // At most 64 commands are taken from one packet, which bounds the loop whatever the contents
    // are.
    for (int n = 0; n < 64 && TovkIntGetCmdFromPkt(&a) == 1; ++n) {
        SimBoardModule::Cmd c{};
        // Facility and channel come from the packet header, so the commands of one packet share
        // them, and the sender's four address bytes at offset 7 as well.
        c.facility = in[3];
        c.channel = in[4];
        std::memcpy(&c.from, &in[7], 4);
        // The raw command is copied before it is parsed, because int_tags() and tag_bytes() later
        // parse it again from the start. If parsing fails here the split ends, and the commands
        // already found are still returned.
        c.cmd.assign(a.cmd_ptr, a.cmd_ptr + a.cmd_len);
        if (TovkIntParseCmd(&a) != 0)
            break;
        c.verb = a.verb;
        c.specifier = a.specifier;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

bool SimBoardModule::start(uint8_t module, int key, std::vector<Port> ports, bool inproc)
{
    // The driver has to be chosen before peer_.start() opens anything on it.
    if (inproc)
        BoardPeer::use_inproc_driver();
    module_ = module;
    ports_ = std::move(ports);
    // The handler, the module number and the ports are in place before the peer starts, since a
    // packet can reach answer() as soon as it serves.
    peer_.set_handler([this](const Bytes &in) { return answer(in); });
    if (!peer_.start(module, key,
                     {{TOVK_FAC_ADMIN, 1, 4},
                      {TOVK_FAC_SIG_DET, 2, last_dsp_},
                      {TOVK_FAC_SIG_GEN, 2, last_dsp_},
                      {TOVK_FAC_CALL_SW, 1, last_dsp_},
                      {TOVK_FAC_TELE_CTRL, 1, 12},
                      {TOVK_FAC_ISDN, 1, 4}}) ||
        !peer_.configured())
        return false;
    started_ = true;
    return true;
}

void SimBoardModule::stop()
{
    // Makes a second stop(), or one without a successful start(), do nothing.
    if (!started_)
        return;
    started_ = false;
    // The test's own session is detached before the peer's process ends. Clearing poke_ lets a
    // send() after a new start() attach again. Neither mutex is taken here, so no send() may be in
    // progress.
    if (poke_ != nullptr) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(poke_, &la);
        poke_ = nullptr;
    }
    peer_.end_process();
}

// Stored in the order in which the bytes go out with the TXRX start event: set_isdn_version(1, 2,
// 3) is sent as 01 02 03.
void SimBoardModule::set_isdn_version(uint8_t minor, uint8_t middle, uint8_t major)
{
    std::lock_guard<std::mutex> lk(mu_);
    version_[0] = minor;
    version_[1] = middle;
    version_[2] = major;
}

// Runs on the serving thread and returns the packets to send, in order. mu_ is held over the whole
// packet, so the hook and answer_ip() must not call commands(), count(), send() or another method
// that locks it. It also means a waiting test sees a command only once the replies to its packet
// have been built, though perhaps not yet sent.
std::vector<SimBoardModule::Bytes> SimBoardModule::answer(const Bytes &in)
{
    std::vector<Cmd> cmds = split(in);
    std::vector<Bytes> replies;
    std::lock_guard<std::mutex> lk(mu_);
    for (const Cmd &c : cmds) {
        // The poke from send() is not recorded, so it does not show up in count() or commands().
        // The queued packets already carry their own addresses and are passed on as they are, not
        // wrapped as replies to the poke.
        if (c.facility == TOVK_FAC_ADMIN && c.verb == TOVK_VERB_REQUEST && c.specifier == kPokeRequest) {
            replies.insert(replies.end(), queued_.begin(), queued_.end());
            queued_.clear();
            continue;
        }
        // Recorded before an answer is looked for, so commands that get no reply can be counted
        // too.
        cmds_.push_back(c);
        // The test's hook comes before the built-in answers and can replace one by returning true.
        // It adds its own packets to replies.
        if (stack_ && stack_(c, in, replies))
            continue;
        Bytes ev;
        // Handled ahead of the facility switch because each facility gets this request; the value
        // sent is the one held for the facility asked.
        if (c.verb == TOVK_VERB_REQUEST && c.specifier == kComReqGetCapabilities) {
            // Entry 118 of the facility's capability list.
            ev = BoardPeer::command(TOVK_VERB_EVENT, kComEvtCapabilitiesList,
                                    {BoardPeer::tag_u32(kComCapabilities, caps_[c.facility & 31])});
            replies.push_back(BoardPeer::reply(in, {ev}));
            continue;
        }
        // Has to come before the switch: a GET for an IP connection is answered there, and the
        // CALL_SW case below would leave it without a reply.
        if (answer_ip(c, in, replies))
            continue;
        switch (c.facility) {
        case TOVK_FAC_ADMIN:
            if ((c.verb == TOVK_VERB_START || c.verb == TOVK_VERB_FINISH) && c.specifier == kAdmModeBoardNotify) {
                const Bytes type = tag_bytes(c, kAdmTagBoardNotifyType);
                // The type asked for is echoed, or 0 if the request had no type tag.
                ev = BoardPeer::command(TOVK_VERB_EVENT,
                                        c.verb == TOVK_VERB_START ? kAdmEvtBoardNotifyStarted
                                                                  : kAdmEvtBoardNotifyFinished,
                                        {BoardPeer::tag_u8(kAdmTagBoardNotifyType, type.empty() ? 0 : type[0])});
            } else if (c.verb == TOVK_VERB_REQUEST && c.specifier == kAdmReqCritSecAcquire) {
                // 0: the section is the asker's; nonzero: the board is
                // configured already.
                const Bytes id = tag_bytes(c, kAdmTagCritSecId);
                // The section's id goes back with the bytes it came with. On a board not yet
                // configured the first acquire gets 0; after a release with result code 1, the
                // next acquire gets 1, which tells the asker to skip the configuration.
                ev = BoardPeer::command(TOVK_VERB_EVENT, kAdmEvtCritSecAcquired,
                                        {BoardPeer::tag(kAdmTagCritSecId, TOVK_TYPE_LONG, id),
                                         BoardPeer::tag_u32(kTagResultCode, configured_ ? 1 : 0)});
            } else if (c.verb == TOVK_VERB_REQUEST && c.specifier == kAdmReqCritSecRelease) {
                // Only a result code of 1 marks the board as configured. A release with another
                // code, or with none, leaves the next asker to do the work.
                for (const auto &t : int_tags(c))
                    if (t.first == kTagResultCode && t.second == 1)
                        configured_ = true;
                ev = BoardPeer::command(TOVK_VERB_EVENT, kAdmEvtCritSecReleased, {});
            } else if (c.verb == TOVK_VERB_REQUEST && c.specifier == kAdmReqFipsEnable) {
                ev = BoardPeer::command(TOVK_VERB_EVENT, kAdmEvtFipsEnableResponse,
                                        {BoardPeer::tag_u32(kTagResultCode, fips_result_.load())});
            }
            break;
        case TOVK_FAC_TELE_CTRL:
            if (c.verb == TOVK_VERB_REQUEST && c.specifier == kTcReqResourceList) {
                // One list tag for each port, holding its unit and its type bits. Without ports
                // the event still goes out, with no tags.
                std::vector<Bytes> descs;
                for (const Port &p : ports_) {
                    Bytes inner = tag_u16(kTcTagPortUnit, uint16_t(p.unit));
                    const Bytes t = BoardPeer::tag_u32(kTcTagPortTypes, p.types);
                    inner.insert(inner.end(), t.begin(), t.end());
                    descs.push_back(BoardPeer::tag(kTcTagHardwareDesc, TOVK_TYPE_LIST, inner));
                }
                ev = BoardPeer::command(TOVK_VERB_EVENT, kTcEvtHardwareList, descs);
            } else if (c.verb == TOVK_VERB_REQUEST && c.specifier == kTcReqResetController) {
                ev = BoardPeer::command(TOVK_VERB_EVENT, kTcEvtControllerResetDone,
                                        {BoardPeer::tag_u32(kTagResultCode, reset_result_)});
            }
            break;
        case TOVK_FAC_CALL_SW:
            if (c.verb == TOVK_VERB_REQUEST && c.specifier == kCsReqPcmConn) {
                ev = BoardPeer::command(TOVK_VERB_EVENT, kCsEvtPcmConnReply,
                                        {BoardPeer::tag_u8(kCsTagReply, uint8_t(connect_result_))});
            } else if (c.verb == TOVK_VERB_GET && conn_[c.channel & 63].set) {
                // The port number is sent as it is stored, counted from 1; the single-connection
                // query below counts it from 0. A channel with no connection gets no reply to its
                // GET.
                const Conn &k = conn_[c.channel & 63];
                ev = BoardPeer::command(TOVK_VERB_EVENT, kComEvtGetRsp,
                                        {BoardPeer::tag_u8(kCsTagMediaType, 0), BoardPeer::tag_u8(kCsTagDchan, k.port),
                                         BoardPeer::tag_u8(kCsTagBchan, k.bchannel)});
            } else if (c.verb == TOVK_VERB_REQUEST && c.specifier == kCsReqQuerySingleConn) {
                // The asked unit is the DSP channel; the answer names both
                // ends, the trunk's by its 0-based unit and timeslot.
                uint32_t unit = 0xFFFF;
                // Without a unit tag the unit stays 0xFFFF, fails the range check below and the
                // query goes unanswered, as it does for a channel that is not connected. The check
                // also keeps the index inside the 64 entries.
                for (const auto &t : int_tags(c))
                    if (t.first == kCsTagPortUnit)
                        unit = t.second;
                if (unit < 64 && conn_[unit].set) {
                    const Conn &k = conn_[unit];
                    // Builds the contents of one end of the connection: five tags one after
                    // another, to be wrapped in a list tag by the caller.
                    const auto end = [](uint8_t cls, uint16_t u, uint16_t slot) {
                        Bytes v;
                        for (const Bytes &t : {BoardPeer::tag_u8(kCsTagPortType, 1), tag_u16(kCsTagPortUnit, u),
                                               tag_u16(kCsTagPortStream, 0), tag_u16(kCsTagStreamSlot, slot),
                                               BoardPeer::tag_u8(kCsTagPortClass, cls)})
                            v.insert(v.end(), t.begin(), t.end());
                        return v;
                    };
                    // For DSP channel 5 connected to port 1, B-channel 3, the source is trunk unit
                    // 0, slot 3 and the destination is DSP unit 5, slot 0.
                    ev = BoardPeer::command(
                        TOVK_VERB_EVENT, kCsEvtSingleConn,
                        {BoardPeer::tag_u8(kCsTagConnMode, 1),
                         BoardPeer::tag(kCsTagSource, TOVK_TYPE_LIST, end(kClassTrunk, uint16_t(k.port - 1), k.bchannel)),
                         BoardPeer::tag(kCsTagDest, TOVK_TYPE_LIST, end(kClassDsp, uint16_t(unit), 0))});
                }
            }
            break;
        case TOVK_FAC_SIG_DET:
            if (c.specifier == kDetModeCallProgress && c.verb == TOVK_VERB_START) {
                // The start event is pushed first so that it precedes the result. A scripted
                // result of 0 means that the analysis starts and then reports nothing.
                replies.push_back(BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, kDetEvtStarted, {})}));
                if (cp_result_[c.channel & 63] != 0)
                    ev = BoardPeer::command(TOVK_VERB_EVENT, kDetEvtSignal,
                                            {BoardPeer::tag_u8(kDetTagCpValue, cp_result_[c.channel & 63])});
            } else if (c.specifier == kDetModeCallProgress && c.verb == TOVK_VERB_FINISH) {
                ev = BoardPeer::command(TOVK_VERB_EVENT, kDetEvtFinished, {});
            } else if (c.specifier == kDetModeLoadPcpm && c.verb == TOVK_VERB_START) {
                ev = BoardPeer::command(TOVK_VERB_EVENT, kDetEvtPcpmLoaded, {});
            }
            break;
        case TOVK_FAC_ISDN:
            if (c.verb == TOVK_VERB_REQUEST && c.specifier == kIsdnReqReset)
                ev = BoardPeer::command(TOVK_VERB_EVENT, kIsdnEvtReset, {});
            else if (c.verb == TOVK_VERB_START && c.specifier == kIsdnModeTxrx)
                ev = BoardPeer::command(TOVK_VERB_EVENT, kIsdnEvtTxrxStarted,
                                        {BoardPeer::tag(kIsdnTagVersion, TOVK_TYPE_BYTE,
                                                        Bytes(version_, version_ + 3))});
            else if (c.verb == TOVK_VERB_FINISH && c.specifier == kIsdnModeTxrx)
                ev = BoardPeer::command(TOVK_VERB_EVENT, kIsdnEvtTxrxFinished, {});
            else if (c.verb == TOVK_VERB_DATA && l3_answers_ && c.cmd.size() == kDataHeaderLen + kL3MessageSize) {
                // The scripted signalling stack: the port is up as soon as
                // its protocol is enabled; a restarted B-channel is back in
                // service.
                const uint8_t *m = &c.cmd[kDataHeaderLen];
                // The reply begins as zeros, and its type at byte 1 doubles as the mark that there
                // is something to send. Byte 0, the interface, is copied from the request so that
                // the answer belongs to the same one.
                uint8_t a[kL3MessageSize] = {};
                a[0] = m[0];
                if (m[1] == kL4L3EnableProtocol) {
                    a[1] = kL3L4ProtocolStatus;
                    a[16] = kPortUp;
                } else if (m[1] == kL4L3Restart) {
                    a[1] = kL3L4BChannelStatus;
                    // The B-channel moves from byte 12 of the request to byte 6 of the status: a
                    // restart of channel 5 is answered with channel 5 in service.
                    a[6] = m[12];
                    a[16] = kInService;
                }
                // Message types other than the two above leave byte 1 at 0 and get no status
                // message.
                if (a[1] != 0)
                    ev = data(0, a, sizeof(a));
                // The network's part is switched on separately. Its two message types differ from
                // those handled above, so ev is still empty here and the replies are pushed
                // directly.
                if (network_ && (m[1] == kL4L3CallRequest || m[1] == kL4L3ClearRequest)) {
                    // The network's side: references are little-endian at
                    // bytes 2 (ours) and 4 (the network's), the B-channel
                    // at 6 of a layer-3 message, 12 of a call request; the
                    // cause at 10 of a clearing, 18 of its release.
                    const uint16_t l4 = uint16_t(m[2] | m[3] << 8);
                    // For a clearing this is the reference the network gave out when the call was
                    // made: bytes 01 04 read as 0x0401. For a new call it is replaced below.
                    uint16_t l3 = uint16_t(m[4] | m[5] << 8);
                    std::vector<std::array<uint8_t, 3>> script;  // type, with l4_ref, cause
                    if (m[1] == kL4L3CallRequest) {
                        // Each new call takes the next reference. When the counter comes round to
                        // 0 it goes on at 0x401, so a call after the wrap does not get reference
                        // 0.
                        l3 = next_l3_ref_++;
                        if (next_l3_ref_ == 0)
                            next_l3_ref_ = 0x401;
                        // Kept for the life of the call, because the release sent after a clearing
                        // has to name the B-channel again.
                        bchan_of_[l3] = m[12];
                        // The connect message is sent with our reference left at 0, so the
                        // receiver has to find the call by the network's reference, which it
                        // learned from the proceeding message.
                        script = {{kL3L4CallProceeding, 1, 0}, {kL3L4Alerting, 1, 0}, {kL3L4Connect, 0, 0}};
                    } else {
                        // The cause is handed back unchanged: a clearing with 16 at byte 10 gives
                        // a release with 16 at byte 18.
                        script = {{kL3L4Release, 1, m[10]}};
                    }
                    for (const auto &step : script) {
                        uint8_t r[kL3MessageSize] = {};
                        r[0] = m[0];
                        r[1] = step[0];
                        if (step[1] != 0) {
                            r[2] = uint8_t(l4);
                            r[3] = uint8_t(l4 >> 8);
                        }
                        r[4] = uint8_t(l3);
                        r[5] = uint8_t(l3 >> 8);
                        r[6] = bchan_of_[l3];
                        r[18] = step[2];
                        // Each step is a packet of its own, in script order, so one call request
                        // brings three replies.
                        replies.push_back(BoardPeer::reply(in, {data(0, r, sizeof(r))}));
                    }
                }
            }
            break;
        default: break;
        }
        // The common way out for cases that leave a single event in ev. An empty ev means a
        // command this module does not answer, or one whose replies were pushed already.
        if (!ev.empty())
            replies.push_back(BoardPeer::reply(in, {ev}));
    }
    return replies;
}

// Returns a copy, so the caller can go through it while the serving thread records more. Facility
// 0 stands for the whole record.
std::vector<SimBoardModule::Cmd> SimBoardModule::commands(uint8_t facility) const
{
    std::lock_guard<std::mutex> lk(mu_);
    if (facility == 0)
        return cmds_;
    std::vector<Cmd> out;
    for (const Cmd &c : cmds_)
        if (c.facility == facility)
            out.push_back(c);
    return out;
}

// The comparison adds 1 or 0 for each recorded command, and the sender and channel play no part.
size_t SimBoardModule::count(uint8_t facility, uint32_t verb, uint32_t specifier) const
{
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const Cmd &c : cmds_)
        n += c.facility == facility && c.verb == verb && c.specifier == specifier;
    return n;
}

// Polls the record every 2 ms. n is a total over the record and not a number of new arrivals, so
// waiting for a second request of a kind needs n = 2. The count is checked before the deadline: a
// wait of 0 ms still tests once, and n = 0 succeeds at once.
bool SimBoardModule::wait_for(uint8_t facility, uint32_t verb, uint32_t specifier, size_t n, uint32_t wait_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (count(facility, verb, specifier) < n) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The driver takes one request at a time on a session and the board's
// session is in its receive: a board packet goes out from the serving
// thread, as the answer to a request of the test's own session.
bool SimBoardModule::send(m_tovk_addr to, uint8_t facility, uint8_t channel, const std::vector<Bytes> &commands)
{
    const m_tovk_addr from{facility, channel, module_, to.mm_bMachine};
    // Held to the end, so one send is completed before another thread's begins. mu_ is taken only
    // for short stretches inside it, since answer() needs it on the serving thread to empty the
    // queue; holding it throughout would block the very reply awaited here.
    std::lock_guard<std::mutex> send_lk(send_mu_);
    // The session is attached on the first send and kept for the later ones until stop() detaches
    // it.
    if (poke_ == nullptr) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, module_, 0};
        poke_ = TovkIntSessionAttach(&la);
        if (poke_ == nullptr)
            return false;
    }
    {
        // The packet is queued before the poke goes out. In the other order the serving thread
        // could answer the poke with an empty queue and the packet would stay behind.
        std::lock_guard<std::mutex> lk(mu_);
        queued_.push_back(BoardPeer::packet(to, from, commands));
    }
    unsigned char cmd[16];
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_REQUEST;
    a.specifier = kPokeRequest;
    if (ecc_form_cmd(&a, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return false;
    // The poke leaves from the test session's own address and goes to administration channel 1 of
    // this module on the same machine, where answer() recognises it.
    const m_tovk_addr own = ecc_session_addr(poke_);
    if (!ecc_send_formed(poke_, own, m_tovk_addr{TOVK_FAC_ADMIN, 1, module_, own.mm_bMachine}, &a, 1000))
        return false;
    // Sent once the serving thread has taken the request and answered.
    for (int i = 0; i < 1000; ++i) {
        {
            // The lock ends with this block, before the sleep, so that answer() can get in between
            // two checks. With 1000 rounds of 1 ms the wait lasts about a second or somewhat more.
            std::lock_guard<std::mutex> lk(mu_);
            if (queued_.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lk(mu_);
    // True means that answer() has taken the queue as its reply; it does not show that the
    // destination has read the packet.
    return queued_.empty();
}

// The type decides the tag that carries the value: type 1 sends it as a network alarm, another
// type as a network error. It blocks as send() does.
bool SimBoardModule::send_notify(m_tovk_addr to, uint8_t type, uint8_t unit, uint8_t value)
{
    return send(to, TOVK_FAC_ADMIN, 1,
                {BoardPeer::command(TOVK_VERB_EVENT, kAdmEvtBoardNotify,
                                    {BoardPeer::tag_u8(kAdmTagBoardNotifyType, type),
                                     BoardPeer::tag_u8(kAdmTagUnit, unit),
                                     BoardPeer::tag_u8(type == 1 ? kAdmTagNetworkAlarm : kAdmTagNetworkError,
                                                       value)})});
}

SimBoardModule::Bytes SimBoardModule::data(uint16_t stream, const uint8_t *bytes, size_t len)
{
    // The length field leaves out its own two bytes. A message of 512 bytes has a bit count of
    // 4096, sent as 00 10, and a command length of 519 - 2 = 517, sent as 05 02. The bit count has
    // 16 bits, so len must not exceed 8191.
    const uint32_t bits = static_cast<uint32_t>(len * 8);
    Bytes c(7 + len);
    c[2] = TOVK_VERB_DATA;
    c[3] = uint8_t(bits);
    c[4] = uint8_t(bits >> 8);
    c[5] = uint8_t(stream);
    c[6] = uint8_t(stream >> 8);
    if (len > 0)
        std::memcpy(&c[7], bytes, len);
    const size_t l = c.size() - 2;
    c[0] = uint8_t(l);
    c[1] = uint8_t(l >> 8);
    return c;
}

// Sent from ISDN channel 1 on stream 0, the stream that the scripted replies use too. The length
// is not checked against the 512 bytes of a signalling message.
bool SimBoardModule::send_l3l4(m_tovk_addr to, const uint8_t *msg, size_t len)
{
    return send(to, TOVK_FAC_ISDN, 1, {data(0, msg, len)});
}

// Gives the tags in the order of the command and keeps repeated ones, so a caller that assigns in
// a loop ends up with the last. A command that cannot be parsed gives an empty list.
std::vector<std::pair<uint32_t, uint32_t>> SimBoardModule::int_tags(const Cmd &c)
{
    std::vector<std::pair<uint32_t, uint32_t>> out;
    Bytes buf(c.cmd);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.cmd_ptr = buf.data();
    a.cmd_len = static_cast<uint32_t>(buf.size());
    if (TovkIntParseCmd(&a) != 0)
        return out;
    while (TovkIntGetTaggedValues(&a) == 1) {
        // The value is read through a copy of the parser state, so that reading it cannot disturb
        // the step to the next tag.
        args_packet v = a;
        out.emplace_back(a.tag_id, static_cast<uint32_t>(TovkIntParseTaggedValueInt(&v)));
    }
    return out;
}

// Returns the data of the first tag with this id, unlike the loops over int_tags(), where the last
// one counts. An empty result means a missing tag, a tag without data or a command that cannot be
// parsed, so callers test for it before they read byte 0.
SimBoardModule::Bytes SimBoardModule::tag_bytes(const Cmd &c, uint32_t id)
{
    Bytes buf(c.cmd);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.cmd_ptr = buf.data();
    a.cmd_len = static_cast<uint32_t>(buf.size());
    if (TovkIntParseCmd(&a) != 0)
        return {};
    while (TovkIntGetTaggedValues(&a) == 1)
        if (a.tag_id == id)
            return Bytes(a.tag_data_ptr, a.tag_data_ptr + a.tag_data_len);
    return {};
}

}  // namespace pyrn::testing
