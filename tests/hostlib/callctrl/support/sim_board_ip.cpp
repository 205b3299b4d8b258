// The simulated board's IP side: Ethernet port 1 in the module's network
// configuration, the Ethernet link notification, the switch's IP
// connections of DSP channels and the tone generator's pattern events.
#include <cstring>

#include "sim_board_module.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

namespace {

// Telephony control: network configuration of a unit (Ethernet port 1 is
// unit 0).
constexpr uint32_t kTcReqConfigSet = 10, kTcReqConfigGet = 11;
constexpr uint32_t kTcEvtConfigDone = 12, kTcEvtConfigInfo = 13;
constexpr uint32_t kTcTagUnit = 63, kTcTagFamily = 64, kTcTagAddress = 65, kTcTagMac = 71;
constexpr uint32_t kTagResultCode = 120;
constexpr uint16_t kFamilyIpv4 = 2;
// Call switching: a DSP channel's connection settings.
constexpr uint32_t kCsTagBchan = 38, kCsTagDchan = 37, kCsTagMediaType = 39;
constexpr uint32_t kComEvtGetRsp = 124;
constexpr int kMediaIp = 11;
// Signal generation: tone pattern and its events.
constexpr uint32_t kGenModeTonePattern = 4;
constexpr uint32_t kGenEvtPatternStarted = 6, kGenEvtPatternFinished = 7;
// Administration: the Ethernet link notification.
constexpr uint32_t kAdmEvtBoardNotify = 16;
constexpr uint32_t kAdmTagBoardNotifyType = 46, kAdmTagUnit = 47, kAdmTagEnetLinkStatus = 81;
constexpr uint8_t kNotifyEthernet = 6;

}  // namespace

void SimBoardModule::set_ethernet(const std::array<uint8_t, 6> &mac, const std::array<uint8_t, 4> &address)
{
    std::lock_guard<std::mutex> lk(mu_);
    mac_ = mac;
    ip_address_ = address;
}

// Channel numbers wrap at 64 here as they do in answer_ip(), so channel 64 reads the entry of
// channel 0. The copy is made under mu_ because the serving thread may be storing a SET into the
// same entry.
SimBoardModule::ChannelVars SimBoardModule::channel_vars(uint8_t dsp_channel) const
{
    std::lock_guard<std::mutex> lk(mu_);
    return vars_[dsp_channel & 63];
}

// Goes out through send(), so it blocks until the serving thread has taken the packet or the wait
// runs out, and it must not be called with mu_ held. The unit tag is 1 here, while the
// configuration requests count the port from 0.
bool SimBoardModule::send_link_status(m_tovk_addr to, uint8_t up)
{
    return send(to, TOVK_FAC_ADMIN, 1,
                {BoardPeer::command(TOVK_VERB_EVENT, kAdmEvtBoardNotify,
                                    {BoardPeer::tag_u8(kAdmTagBoardNotifyType, kNotifyEthernet),
                                     BoardPeer::tag_u8(kAdmTagUnit, 1),
                                     BoardPeer::tag_u8(kAdmTagEnetLinkStatus, up)})});
}

// Called by answer() with mu_ held, so it reads mac_, ip_address_, vars_ and conn_ without locking
// and must not call a method that locks mu_. True means the replies are complete; false hands the
// command on to the switch over facilities in answer().
bool SimBoardModule::answer_ip(const Cmd &c, const Bytes &in, std::vector<Bytes> &replies)
{
    Bytes ev;
    if (c.facility == TOVK_FAC_TELE_CTRL && c.verb == TOVK_VERB_REQUEST &&
        (c.specifier == kTcReqConfigGet || c.specifier == kTcReqConfigSet)) {
        const Bytes unit = tag_bytes(c, kTcTagUnit);
        const bool port1 = !unit.empty() && unit[0] == 0;
        if (c.specifier == kTcReqConfigSet) {
            // A SET is acknowledged but none of its values are stored: a later GET still reports
            // what set_ethernet() gave. The result is 0 for unit 0, and 1 for another unit or a
            // missing unit tag.
            ev = BoardPeer::command(TOVK_VERB_EVENT, kTcEvtConfigDone,
                                    {BoardPeer::tag_u32(kTagResultCode, port1 ? 0 : 1)});
        } else {
            bool any = false;
            for (uint8_t b : mac_)
                any = any || b != 0;
            std::vector<Bytes> tags;
            // A MAC address of six zero bytes counts as a port that is not set up. The event then
            // goes out without tags, as it does for another unit, so the asker still gets an
            // answer.
            if (port1 && any) {
                // The family is a 16-bit value, low byte first: 2 goes out as 02 00.
                tags.push_back(BoardPeer::tag(kTcTagFamily, TOVK_TYPE_SHORT, Bytes{uint8_t(kFamilyIpv4), 0}));
                tags.push_back(
                    BoardPeer::tag(kTcTagAddress, TOVK_TYPE_BYTE, Bytes(ip_address_.begin(), ip_address_.end())));
                tags.push_back(BoardPeer::tag(kTcTagMac, TOVK_TYPE_BYTE, Bytes(mac_.begin(), mac_.end())));
            }
            ev = BoardPeer::command(TOVK_VERB_EVENT, kTcEvtConfigInfo, tags);
        }
    } else if (c.facility == TOVK_FAC_CALL_SW && c.verb == TOVK_VERB_SET) {
        // Recorded; answered nothing, as the switch's SETs are.
        ChannelVars v;
        for (const auto &t : int_tags(c)) {
            if (t.first == kCsTagMediaType)
                v.media = int(t.second);
            else if (t.first == kCsTagDchan)
                v.dchan = t.second;
            else if (t.first == kCsTagBchan)
                v.bchan = t.second;
        }
        // The entry is replaced whole, so a D-channel or B-channel left out of this SET is not
        // carried over from an earlier one. A SET that leaves the media type negative changes
        // nothing.
        if (v.media >= 0)
            vars_[c.channel & 63] = v;
        return false;
    } else if (c.facility == TOVK_FAC_CALL_SW && c.verb == TOVK_VERB_GET && !conn_[c.channel & 63].set &&
               vars_[c.channel & 63].media == kMediaIp) {
        // An IP connection: the switch names the IP port and its B-channel.
        const ChannelVars &v = vars_[c.channel & 63];
        // A channel whose conn_ entry is set does not come here; answer() reports that one. Each
        // value is cut to 8 bits.
        ev = BoardPeer::command(TOVK_VERB_EVENT, kComEvtGetRsp,
                                {BoardPeer::tag_u8(kCsTagMediaType, uint8_t(v.media)),
                                 BoardPeer::tag_u8(kCsTagDchan, uint8_t(v.dchan)),
                                 BoardPeer::tag_u8(kCsTagBchan, uint8_t(v.bchan))});
    } else if (c.facility == TOVK_FAC_SIG_GEN && c.verb == TOVK_VERB_START && c.specifier == kGenModeTonePattern &&
               tone_answers_) {
        // The start event is pushed at once and the finish event leaves through the common push
        // below, so the two arrive in that order, in separate packets and with no tone time
        // between them.
        replies.push_back(BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, kGenEvtPatternStarted, {})}));
        ev = BoardPeer::command(TOVK_VERB_EVENT, kGenEvtPatternFinished, {});
    } else {
        return false;
    }
    replies.push_back(BoardPeer::reply(in, {ev}));
    return true;
}

}  // namespace pyrn::testing
