/*
 * Plays a board by hooking into the scripted device's sends and receives. A packet the host sends
 * arrives in on_send(), which parses it, records each command for the board's facilities, and
 * collects a scripted or built-in answer to push into the line's receive queue. A receive that
 * finds that queue empty triggers the receive hook instead, which hands over one fed packet or
 * asks the generator for one. One mutex guards the scripts, the record and the feed; it is
 * released before the generator runs and before answers are pushed.
 */
#include "scripted_board.h"

#include <cstring>

#include "tovk_pkt.h"

namespace pyrn::testing {

int64_t BoardTag::as_int() const
{
    uint64_t v = 0;
    for (size_t i = 0; i < value.size() && i < 8; ++i)
        v |= uint64_t(value[i]) << (8 * i);
    // Bit 0x04 of the type marks a signed value: bytes FE FF give 0xFFFE, and filling the bits
    // from 16 up makes it -2. The size test also keeps the shift below 64, where it would be
    // undefined.
    if ((type & 0x04) && !value.empty() && value.size() < 8 && (value.back() & 0x80))
        v |= ~uint64_t(0) << (8 * value.size());
    return int64_t(v);
}

const BoardTag *BoardCommand::find(uint32_t id) const
{
    for (const BoardTag &t : tags)
        if (t.id == id)
            return &t;
    return nullptr;
}

std::vector<uint32_t> BoardCommand::tag_ids() const
{
    std::vector<uint32_t> ids;
    for (const BoardTag &t : tags)
        ids.push_back(t.id);
    return ids;
}

ScriptedBoard::ScriptedBoard(ScriptedDevice &dev, LINE_STRUCT *line, m_tovk_addr board,
                             std::set<uint32_t> facilities, uint32_t bulk_facility, Builtin builtin)
    : dev_(dev), line_(line), board_(board), facilities_(std::move(facilities)), bulk_facility_(bulk_facility),
      builtin_(std::move(builtin))
{
    dev_.set_send_hook([this](const SentPacket &p) { on_send(p); });
    dev_.set_receive_hook([this](uint32_t session, uint32_t) {
        if (session != line_->session_handle)
            return;
        Bytes pkt;
        Generator gen;
        {
            std::lock_guard<std::mutex> g(mu_);
            // Fed packets go before the generator, one for each call. The generator is copied out
            // and run after the lock is gone, so it may call feed() or on() itself.
            if (feed_.empty()) {
                if (!generator_)
                    return;
                gen = generator_;
            } else {
                pkt = std::move(feed_.front());
                feed_.pop_front();
            }
        }
        if (gen) {
            std::optional<Bytes> made = gen();
            if (!made)
                return;
            pkt = std::move(*made);
        }
        dev_.push_receive_to(session, std::move(pkt));
    });
}

ScriptedBoard::~ScriptedBoard()
{
    // Both hooks capture this, so they must not outlive the board.
    dev_.set_send_hook(nullptr);
    dev_.set_receive_hook(nullptr);
}

void ScriptedBoard::on(uint32_t facility, uint32_t verb, uint32_t specifier, std::vector<Bytes> answer)
{
    std::lock_guard<std::mutex> g(mu_);
    scripts_[{facility, verb, specifier}].push_back(std::move(answer));
}

void ScriptedBoard::set_silent(bool silent)
{
    std::lock_guard<std::mutex> g(mu_);
    silent_ = silent;
}

void ScriptedBoard::set_generator(Generator g)
{
    std::lock_guard<std::mutex> lock(mu_);
    generator_ = std::move(g);
}

std::vector<BoardCommand> ScriptedBoard::commands() const
{
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
}

std::vector<BoardCommand> ScriptedBoard::take()
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<BoardCommand> out;
    out.swap(seen_);
    return out;
}

Bytes ScriptedBoard::data() const
{
    std::lock_guard<std::mutex> g(mu_);
    return data_;
}

Bytes ScriptedBoard::event(uint32_t event, const std::vector<Bytes> &tags)
{
    return ScriptedDevice::command(TOVK_VERB_EVENT, event, tags);
}

Bytes ScriptedBoard::to_line(uint32_t facility, const std::vector<Bytes> &commands) const
{
    // Both addresses carry the facility: the line's own address as destination, the board's as
    // reply address.
    m_tovk_addr d = line_->src_addr;
    d.mm_bFacility = uint8_t(facility);
    m_tovk_addr r = board_;
    r.mm_bFacility = uint8_t(facility);
    return ScriptedDevice::packet(d, r, 0, commands, dev_.pkt_version());
}

void ScriptedBoard::play(uint32_t facility, const std::vector<Bytes> &commands)
{
    dev_.push_receive_to(line_->session_handle, to_line(facility, commands));
}

void ScriptedBoard::feed(uint32_t facility, const std::vector<Bytes> &commands)
{
    // to_line() takes the device's lock while mu_ is held. That order cannot deadlock with the
    // hooks, because the device releases its own lock before it calls them.
    std::lock_guard<std::mutex> g(mu_);
    for (const Bytes &c : commands)
        feed_.push_back(to_line(facility, {c}));
}

void ScriptedBoard::on_send(const SentPacket &p)
{
    if (p.flags & TOVK_MSG_FLAG_BULK) {
        // Bulk data: the driver cuts it into DATA commands of the line's
        // stream; the board sees the bytes.
        BoardCommand c;
        c.facility = bulk_facility_;
        c.verb = TOVK_VERB_DATA;
        c.data = p.bytes;
        std::lock_guard<std::mutex> g(mu_);
        data_.insert(data_.end(), p.bytes.begin(), p.bytes.end());
        seen_.push_back(std::move(c));
        return;
    }
    Bytes bytes = p.bytes;
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = bytes.data();
    a.pkt_len = uint32_t(bytes.size());
    a.fac_from_dest = 1;
    std::vector<BoardAnswer> answers;
    // At most 64 commands are read from one packet, which bounds the loop if the reader never
    // reports the end.
    for (int guard = 0; guard < 64 && TovkIntGetCmdFromPkt(&a) == 1; ++guard) {
        if (facilities_.count(a.facility) == 0 || TovkIntParseCmd(&a) != 0)
            continue;
        BoardCommand c;
        c.facility = a.facility;
        c.verb = a.verb;
        c.specifier = a.specifier;
        c.prio = bytes.size() > 2 && (bytes[2] & TOVK_PKT_FLAG_PRIO);
        // The payload of a DATA command is not a list of tags, so it is left unparsed.
        if (a.verb != TOVK_VERB_DATA)
            while (TovkIntGetTaggedValues(&a) > 0) {
                BoardTag t;
                t.id = a.tag_id;
                t.type = a.tag_type;
                if (a.tag_data_ptr != nullptr)
                    t.value.assign(a.tag_data_ptr, a.tag_data_ptr + a.tag_data_len);
                c.tags.push_back(std::move(t));
            }
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(c);
        // A scripted answer is used up once, and a silent board still gives it. When the scripts
        // for this command run out, the built-in answers take over.
        auto it = scripts_.find({c.facility, c.verb, c.specifier});
        if (it != scripts_.end() && !it->second.empty()) {
            answers.push_back({c.facility, std::move(it->second.front())});
            it->second.pop_front();
            continue;
        }
        if (!silent_ && builtin_)
            builtin_(c, &answers);
    }
    // Pushed only after the whole packet is read and mu_ is released, each answer as a packet of
    // its own.
    for (const BoardAnswer &ans : answers)
        dev_.push_receive_to(line_->session_handle, to_line(ans.facility, ans.commands));
}

}  // namespace pyrn::testing
