#include "scripted_fax_board.h"

#include <cstring>

#include "tovk_fax_vocab.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

int64_t FaxTag::as_int() const
{
    uint64_t v = 0;
    for (size_t i = 0; i < value.size() && i < 8; ++i)
        v |= uint64_t(value[i]) << (8 * i);
    if ((type & 0x04) && !value.empty() && value.size() < 8 && (value.back() & 0x80))
        v |= ~uint64_t(0) << (8 * value.size());
    return int64_t(v);
}

const FaxTag *FaxCommand::find(uint32_t id) const
{
    for (const FaxTag &t : tags)
        if (t.id == id)
            return &t;
    return nullptr;
}

std::vector<uint32_t> FaxCommand::tag_ids() const
{
    std::vector<uint32_t> ids;
    for (const FaxTag &t : tags)
        ids.push_back(t.id);
    return ids;
}

ScriptedFaxBoard::ScriptedFaxBoard(ScriptedDevice &dev, LINE_STRUCT *line, m_tovk_addr board)
    : dev_(dev), line_(line), board_(board)
{
    dev_.set_send_hook([this](const SentPacket &p) { on_send(p); });
    dev_.set_receive_hook([this](uint32_t session, uint32_t) {
        if (session != line_->session_handle)
            return;
        Bytes pkt;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (feed_.empty())
                return;
            pkt = std::move(feed_.front());
            feed_.pop_front();
        }
        dev_.push_receive_to(session, std::move(pkt));
    });
}

ScriptedFaxBoard::~ScriptedFaxBoard()
{
    dev_.set_send_hook(nullptr);
    dev_.set_receive_hook(nullptr);
}

void ScriptedFaxBoard::on(uint32_t verb, uint32_t specifier, std::vector<Bytes> answer)
{
    std::lock_guard<std::mutex> g(mu_);
    scripts_[{verb, specifier}].push_back(std::move(answer));
}

void ScriptedFaxBoard::set_iaf_max_bit_rate(std::optional<uint32_t> v)
{
    std::lock_guard<std::mutex> g(mu_);
    iaf_ = v;
}

void ScriptedFaxBoard::set_silent(bool silent)
{
    std::lock_guard<std::mutex> g(mu_);
    silent_ = silent;
}

std::vector<FaxCommand> ScriptedFaxBoard::commands() const
{
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
}

std::vector<FaxCommand> ScriptedFaxBoard::take()
{
    std::lock_guard<std::mutex> g(mu_);
    std::vector<FaxCommand> out;
    out.swap(seen_);
    return out;
}

Bytes ScriptedFaxBoard::event(uint32_t event, const std::vector<Bytes> &tags)
{
    return ScriptedDevice::command(TOVK_VERB_EVENT, event, tags);
}

Bytes ScriptedFaxBoard::fsk_event(bool sent_by_board, const Bytes &frame)
{
    return event(FAXEV_FSK_DATA, {ScriptedDevice::tag_u8(FAXTAG_FSK_DIR, sent_by_board ? 0 : 1),
                                  ScriptedDevice::tag(FAXTAG_FSK_DATA, 0x00, frame)});
}

Bytes ScriptedFaxBoard::to_line(const std::vector<Bytes> &commands) const
{
    m_tovk_addr d = line_->src_addr;
    d.mm_bFacility = TOVK_FAX_FACILITY;
    m_tovk_addr r = board_;
    r.mm_bFacility = TOVK_FAX_FACILITY;
    return ScriptedDevice::packet(d, r, 0, commands, dev_.pkt_version());
}

void ScriptedFaxBoard::play(const std::vector<Bytes> &commands) { dev_.push_receive(to_line(commands)); }

void ScriptedFaxBoard::feed(const std::vector<Bytes> &commands)
{
    std::lock_guard<std::mutex> g(mu_);
    for (const Bytes &c : commands)
        feed_.push_back(to_line({c}));
}

void ScriptedFaxBoard::on_send(const SentPacket &p)
{
    if (p.flags & TOVK_MSG_FLAG_BULK) {
        // Bulk data: the driver cuts it into DATA commands of the line's
        // stream; the board sees the bytes.
        FaxCommand c;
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
    std::vector<std::vector<Bytes>> answers;
    for (int guard = 0; guard < 64 && TovkIntGetCmdFromPkt(&a) == 1; ++guard) {
        if (a.facility != TOVK_FAX_FACILITY || TovkIntParseCmd(&a) != 0)
            continue;
        FaxCommand c;
        c.verb = a.verb;
        c.specifier = a.specifier;
        c.prio = bytes.size() > 2 && (bytes[2] & TOVK_PKT_FLAG_PRIO);
        if (a.verb != TOVK_VERB_DATA)
            while (TovkIntGetTaggedValues(&a) > 0) {
                FaxTag t;
                t.id = a.tag_id;
                t.type = a.tag_type;
                if (a.tag_data_ptr != nullptr)
                    t.value.assign(a.tag_data_ptr, a.tag_data_ptr + a.tag_data_len);
                c.tags.push_back(std::move(t));
            }
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(c);
        auto it = scripts_.find({c.verb, c.specifier});
        if (it != scripts_.end() && !it->second.empty()) {
            answers.push_back(std::move(it->second.front()));
            it->second.pop_front();
            continue;
        }
        if (silent_)
            continue;
        if (c.verb == TOVK_VERB_START && c.specifier == FAXMODE_XMIT_RCV) {
            std::vector<Bytes> tags;
            if (iaf_)
                tags.push_back(ScriptedDevice::tag_u32(FAXTAG_IAF_MAX_BIT_RATE, *iaf_));
            answers.push_back({event(FAXEV_XMIT_RCV_STARTED, tags)});
        } else if (c.verb == TOVK_VERB_START && c.specifier == FAXMODE_TRANSCODE) {
            answers.push_back({event(FAXEV_TRANSCODE_STARTED)});
        } else if (c.verb == TOVK_VERB_FINISH && c.specifier == FAXMODE_TRANSCODE) {
            answers.push_back({event(FAXEV_TRANSCODE_FINISHED)});
        }
    }
    for (const auto &cmds : answers)
        dev_.push_receive(to_line(cmds));
}

Bytes ScriptedFaxBoard::data() const
{
    std::lock_guard<std::mutex> g(mu_);
    return data_;
}

}  // namespace pyrn::testing
