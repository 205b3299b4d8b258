/*
 * Plays the board's side of a conversation through two hooks on the scripted device. The send hook
 * takes each packet apart, records its commands and collects answers from the settings the test
 * made; the receive hook hands out queued packets one at a time. Test thread and hooks share those
 * settings, the record and the learned line address under one mutex, which is released before a
 * packet is pushed to the device. The line's session must be the device's latest when the peer is
 * built, since that is how the peer knows its first line.
 */
#include "ecc_module_peer.h"

#include <cstring>
#include <string>

#include "tovk_pkt.h"

namespace pyrn::testing {

namespace {

constexpr uint32_t kCsTagDchan = 37, kCsTagBchan = 38, kCsTagMediaType = 39;
constexpr uint32_t kCsReqQuerySingleConn = 6;
// PCM_CONN and its reply, with the result tag.
constexpr uint32_t kCsReqPcmConn = 2, kCsEvtPcmConnReply = 2, kCsTagReply = 10;

// The top bit of channel and module is ignored, so channel 0x85 equals channel 0x05; the machine
// must match in full. The facility is not compared.
bool same(m_tovk_addr a, m_tovk_addr b)
{
    return (a.mm_bChannel & 0x7F) == (b.mm_bChannel & 0x7F) && (a.mm_bModule & 0x7F) == (b.mm_bModule & 0x7F) &&
           a.mm_bMachine == b.mm_bMachine;
}

}  // namespace

// Reads the value as little-endian; bytes after the eighth are ignored and an empty value gives 0.
int64_t EccTag::as_int() const
{
    uint64_t v = 0;
    for (size_t i = 0; i < value.size() && i < 8; ++i)
        v |= uint64_t(value[i]) << (8 * i);
    const size_t n = value.size();
    // Sign extension needs type bit 0x04, low type bits other than 3 and a set top bit: the single
    // byte 0xFE gives -2 with type 0x04, but 254 with type 0x00. The n < 8 test also keeps the
    // shift below 64 bits, where it would be undefined.
    if ((type & 0x3) != 0x3 && n > 0 && n < 8 && (type & 0x04) != 0 && (value[n - 1] & 0x80) != 0)
        v |= ~uint64_t(0) << (8 * n);
    return static_cast<int64_t>(v);
}

std::string EccTag::as_text() const
{
    std::string s(value.begin(), value.end());
    const size_t z = s.find('\0');
    return z == std::string::npos ? s : s.substr(0, z);
}

// Gives the first tag when an id repeats. The pointer leads into this command's own vector, so it
// must not outlive the command; beware of calling it on a temporary from seen().
const EccTag *EccCommand::find(uint32_t id) const
{
    for (const EccTag &t : tags)
        if (t.id == id)
            return &t;
    return nullptr;
}

std::vector<uint32_t> EccCommand::tag_ids() const
{
    std::vector<uint32_t> ids;
    for (const EccTag &t : tags)
        ids.push_back(t.id);
    return ids;
}

EccModulePeer::EccModulePeer(ScriptedDevice &dev, m_tovk_addr board, m_tovk_addr cc)
    : dev_(dev), board_(board), cc_(cc), line_session_(dev.last_session())
{
    dev_.set_send_hook([this](const SentPacket &p) { on_send(p); });
    dev_.set_receive_hook([this](uint32_t session, uint32_t) { on_receive(session); });
}

// The hooks hold this object's pointer, so they must be gone before it is.
EccModulePeer::~EccModulePeer()
{
    dev_.set_send_hook(nullptr);
    dev_.set_receive_hook(nullptr);
}

void EccModulePeer::set_media(std::optional<int> media_type, int dchan, int bchan)
{
    std::lock_guard<std::mutex> g(mu_);
    media_ = media_type;
    dchan_ = dchan;
    bchan_ = bchan;
}

void EccModulePeer::set_single_conn(Bytes command)
{
    std::lock_guard<std::mutex> g(mu_);
    single_conn_ = std::move(command);
}

void EccModulePeer::set_bchannel_state(int state, int calls_on_hold, int enabled, int needs_cp)
{
    std::lock_guard<std::mutex> g(mu_);
    state_ = state;
    held_ = calls_on_hold;
    enabled_ = enabled;
    needs_cp_ = needs_cp;
}

// A later call for the same command replaces the earlier one. The entry is not used up: it applies
// again each time the first line sends that command.
void EccModulePeer::set_state_after(uint32_t verb, uint32_t specifier, int state, int calls_on_hold)
{
    std::lock_guard<std::mutex> g(mu_);
    state_after_[{verb, specifier}] = {state, calls_on_hold};
}

void EccModulePeer::set_dsp(bool on)
{
    std::lock_guard<std::mutex> g(mu_);
    dsp_ = on;
}

std::string EccModulePeer::tones() const
{
    std::lock_guard<std::mutex> g(mu_);
    return tones_;
}

// An empty answer still takes its turn in the queue, and so silences the default state answer for
// that one command.
void EccModulePeer::on(uint32_t verb, uint32_t specifier, std::vector<Bytes> answer)
{
    std::lock_guard<std::mutex> g(mu_);
    scripts_[{verb, specifier}].push_back(std::move(answer));
}

// Call with mu_ held, as it reads line_addr_.
Bytes EccModulePeer::packet_from(m_tovk_addr from, const std::vector<Bytes> &cmds) const
{
    return packet_to(line_addr_, from, cmds);
}

Bytes EccModulePeer::packet_to(m_tovk_addr to, m_tovk_addr from, const std::vector<Bytes> &cmds) const
{
    // The receiver takes the commands' facility from the destination.
    to.mm_bFacility = from.mm_bFacility;
    return ScriptedDevice::packet(to, from, 0, cmds, dev_.pkt_version());
}

void EccModulePeer::add_line(uint32_t session, std::optional<int> state)
{
    std::lock_guard<std::mutex> g(mu_);
    other_lines_[session] = state;
}

void EccModulePeer::set_pcm_conn_reply(std::optional<int> result)
{
    std::lock_guard<std::mutex> g(mu_);
    pcm_conn_reply_ = result;
}

void EccModulePeer::play(const std::vector<Bytes> &commands)
{
    Bytes pkt;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Machine and module both zero mean that no address has been learned yet. It is then taken
        // from the device's session, so a test can play events before the line has sent anything.
        if (line_addr_.mm_bMachine == 0 && line_addr_.mm_bModule == 0) {
            auto s = dev_.session(line_session_);
            if (s)
                line_addr_ = s->addr;
        }
        pkt = packet_from(cc_, commands);
    }
    // Pushed after the lock is released: mu_ is not recursive, so a hook run from this call would
    // otherwise block on it.
    dev_.push_receive_to(line_session_, pkt);
}

void EccModulePeer::feed(const std::vector<std::vector<Bytes>> &packets)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &p : packets)
        feed_.push_back({cc_, p});
}

void EccModulePeer::feed_from(uint32_t facility, const std::vector<std::vector<Bytes>> &packets)
{
    std::lock_guard<std::mutex> g(mu_);
    // A copy, so that board_ keeps its own facility for the comparisons in on_send.
    m_tovk_addr from = board_;
    from.mm_bFacility = uint8_t(facility);
    for (const auto &p : packets)
        feed_.push_back({from, p});
}

std::vector<EccCommand> EccModulePeer::seen() const
{
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
}

std::vector<EccCommand> EccModulePeer::seen(uint32_t facility) const
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<EccCommand> out;
    for (const EccCommand &c : seen_)
        if (c.facility == facility)
            out.push_back(c);
    return out;
}

void EccModulePeer::clear_seen()
{
    std::lock_guard<std::mutex> g(mu_);
    seen_.clear();
}

Bytes EccModulePeer::event(uint32_t code, const std::vector<Bytes> &tags)
{
    return ScriptedDevice::command(TOVK_VERB_EVENT, code, tags);
}

Bytes EccModulePeer::text(uint32_t id, const std::string &s)
{
    Bytes v(s.begin(), s.end());
    // The zero is part of the tag's length; as_text() cuts it off again when such a tag is read
    // back.
    v.push_back(0);
    return ScriptedDevice::tag(id, 0x10, v);
}

Bytes EccModulePeer::bytes(uint32_t id, const Bytes &b) { return ScriptedDevice::tag(id, 0x10, b); }

// The value is the complete encoded tags, one after another, so lists can be nested by passing the
// result of another list().
Bytes EccModulePeer::list(uint32_t id, const std::vector<Bytes> &tags)
{
    Bytes v;
    for (const Bytes &t : tags)
        v.insert(v.end(), t.begin(), t.end());
    return ScriptedDevice::tag(id, 0x03, v);
}

void EccModulePeer::on_receive(uint32_t session)
{
    Bytes pkt;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (session != line_session_ || feed_.empty())
            return;
        auto next = std::move(feed_.front());
        // Removed before the test for emptiness: an empty entry costs exactly one receive, and the
        // following receive gets the next packet.
        feed_.pop_front();
        if (next.second.empty())
            return;
        if (line_addr_.mm_bMachine == 0 && line_addr_.mm_bModule == 0) {
            auto s = dev_.session(line_session_);
            if (s)
                line_addr_ = s->addr;
        }
        pkt = packet_from(next.first, next.second);
    }
    dev_.push_receive_to(line_session_, pkt);
}

void EccModulePeer::on_send(const SentPacket &p)
{
    const bool first_line = p.session == line_session_;
    std::optional<int> other_state;
    {
        std::lock_guard<std::mutex> g(mu_);
        // An entry for the exact session wins over the catch-all entry 0. A session with neither
        // is dropped unrecorded, unless it is the first line's.
        auto it = other_lines_.find(p.session);
        if (it == other_lines_.end())
            it = other_lines_.find(0);
        if (!first_line && it == other_lines_.end())
            return;
        // Copied under the lock, as the iterator is not used after it is released.
        if (!first_line)
            other_state = it->second;
    }
    m_tovk_addr reply{};
    // The reader takes a writable pointer, so it works on a copy of the const packet.
    Bytes bytes = p.bytes;
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = bytes.data();
    a.pkt_len = uint32_t(bytes.size());
    a.fac_from_dest = 1;
    std::vector<std::pair<m_tovk_addr, std::vector<Bytes>>> answers;
    // At most 64 turns, so a packet the reader never finishes cannot hang the test.
    for (int guard = 0; guard < 64 && TovkIntGetCmdFromPkt(&a) == 1; ++guard) {
        // A command that does not parse is skipped without a record; the ones after it are still
        // read.
        if (TovkIntParseCmd(&a) != 0)
            continue;
        EccCommand c;
        c.facility = a.facility;
        c.verb = a.verb;
        c.specifier = a.specifier;
        c.dest = a.dest;
        c.reply = a.reply;
        // A DATA command is recorded without tags, its content left unread.
        if (a.verb != TOVK_VERB_DATA)
            while (TovkIntGetTaggedValues(&a) > 0) {
                EccTag t;
                t.id = a.tag_id;
                t.type = a.tag_type;
                // For a GET only the tag ids are kept, and their values stay empty.
                if (a.tag_data_ptr != nullptr && a.verb != TOVK_VERB_GET)
                    t.value.assign(a.tag_data_ptr, a.tag_data_ptr + a.tag_data_len);
                c.tags.push_back(std::move(t));
            }
        // Taken anew for each command and released at the end of each turn, also on continue.
        std::lock_guard<std::mutex> g(mu_);
        // The last command read decides: all answers to this packet go to its reply address.
        reply = a.reply;
        if (first_line)
            line_addr_ = a.reply;
        // Recorded before an answer is chosen, so seen() also holds the commands that get none.
        seen_.push_back(c);
        // The switch is the module's: its queries go to channel 1.
        const bool to_switch = (c.dest.mm_bModule & 0x7F) == (board_.mm_bModule & 0x7F) &&
                               (same(c.dest, board_) || (c.dest.mm_bChannel & 0x7F) == 1);
        if (c.facility == TOVK_FAC_CALL_SW && to_switch) {
            m_tovk_addr from = board_;
            from.mm_bFacility = TOVK_FAC_CALL_SW;
            // The tags asked for are not looked at; the answer holds all three.
            if (c.verb == TOVK_VERB_GET && media_) {
                answers.push_back({from,
                                   {ScriptedDevice::command(TOVK_VERB_EVENT, TOVK_COM_EVENT_GET_RSP,
                                                            {ScriptedDevice::tag_u8(kCsTagMediaType, uint8_t(*media_)),
                                                             ScriptedDevice::tag_u8(kCsTagDchan, uint8_t(dchan_)),
                                                             ScriptedDevice::tag_u8(kCsTagBchan, uint8_t(bchan_))})}});
            } else if (c.verb == TOVK_VERB_REQUEST && c.specifier == kCsReqQuerySingleConn && !single_conn_.empty()) {
                answers.push_back({from, {single_conn_}});
            } else if (c.verb == TOVK_VERB_REQUEST && c.specifier == kCsReqPcmConn && pcm_conn_reply_) {
                answers.push_back({from, {ScriptedDevice::command(TOVK_VERB_EVENT, kCsEvtPcmConnReply,
                                                                  {ScriptedDevice::tag_u8(kCsTagReply,
                                                                                          uint8_t(*pcm_conn_reply_))})}});
            }
            // Switch commands end here, answered or not, and never reach the scripts.
            continue;
        }
        if (dsp_ && (c.facility == TOVK_FAC_SIG_GEN || c.facility == TOVK_FAC_SIG_DET)) {
            m_tovk_addr from = board_;
            from.mm_bFacility = uint8_t(c.facility);
            if (c.facility == TOVK_FAC_SIG_GEN && c.verb == TOVK_VERB_START && c.specifier == 2) {
                // Without tag 4 no digit is noted, but the tone's end is still reported.
                if (const EccTag *d = c.find(4))
                    tones_.push_back(char(d->as_int()));
                answers.push_back({from, {event(3)}});
            } else if (c.facility == TOVK_FAC_SIG_DET && c.specifier == 3 && c.verb == TOVK_VERB_START) {
                answers.push_back({from, {event(2)}});
            } else if (c.facility == TOVK_FAC_SIG_DET && c.specifier == 3 && c.verb == TOVK_VERB_FINISH) {
                answers.push_back({from, {event(3)}});
            }
            continue;
        }
        // Done before the answer is chosen, so a default answer to this very command already
        // carries the new state. Other lines do not trigger the change.
        if (c.facility == TOVK_FAC_ECC && first_line) {
            auto after = state_after_.find({c.verb, c.specifier});
            if (after != state_after_.end()) {
                state_ = after->second.first;
                held_ = after->second.second;
            }
        }
        if (c.facility == TOVK_FAC_ECC) {
            // Scripts are keyed by command alone, so the lines share them: whichever sends first
            // takes the next one. A waiting script goes before the default answers.
            auto it = scripts_.find({c.verb, c.specifier});
            if (it != scripts_.end() && !it->second.empty()) {
                if (!it->second.front().empty())
                    answers.push_back({cc_, std::move(it->second.front())});
                it->second.pop_front();
            } else if (first_line ? state_.has_value() : other_state.has_value()) {
                const int st_now = first_line ? *state_ : *other_state;
                // Only the state differs between lines; the enabled flag, the need for call
                // progress and the held count are the first line's values too.
                const std::vector<Bytes> st = {ScriptedDevice::tag_u8(19, 0), ScriptedDevice::tag_u8(16, uint8_t(st_now)),
                                               ScriptedDevice::tag_u8(17, uint8_t(enabled_)),
                                               ScriptedDevice::tag_u8(20, uint8_t(needs_cp_)),
                                               ScriptedDevice::tag_u32(42, uint32_t(held_))};
                if (c.verb == TOVK_VERB_START && c.specifier == 1)
                    answers.push_back({cc_, {event(3, st)}});
                else if (c.verb == TOVK_VERB_FINISH && c.specifier == 1)
                    answers.push_back({cc_, {event(4)}});
                else if (c.verb == TOVK_VERB_REQUEST && c.specifier == 5)
                    answers.push_back({cc_, {event(1, st)}});
            }
        }
    }
    // Sent once the whole packet is read, one packet per answered command and in the order of the
    // commands.
    for (const auto &a2 : answers) {
        Bytes pkt;
        {
            std::lock_guard<std::mutex> g(mu_);
            pkt = packet_to(reply, a2.first, a2.second);
        }
        // Goes to the session that sent the packet, which may be another line's, unlike play() and
        // the feeds.
        dev_.push_receive_to(p.session, pkt);
    }
}

}  // namespace pyrn::testing
