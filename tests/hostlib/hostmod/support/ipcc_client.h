// A scripted IP_CC client: the boards' call control as the host module's
// IP call-control facility sees it. It holds a driver session of its own,
// sends requests (1 to 21), START and FINISH of host-status notification
// (21) to {19, 1, module, machine}, and reads the events the facility
// sends back, tags and all. Every wait is bounded.
#ifndef PYRN_TESTS_IPCC_CLIENT_H
#define PYRN_TESTS_IPCC_CLIENT_H

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ecc_packet.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

class IpccClient {
public:
    // One tag of a request: a 32-bit value or a text.
    struct Tag {
        uint32_t id;
        uint32_t value;
        std::string text;
        bool is_text;
        Tag(uint32_t i, uint32_t v) : id(i), value(v), is_text(false) {}
        Tag(uint32_t i, const char *t) : id(i), value(0), text(t), is_text(true) {}
    };
    // One event read: its specifier and its tags (texts as bytes).
    struct Event {
        uint32_t verb = 0;
        uint32_t specifier = 0;
        std::vector<std::pair<uint32_t, uint32_t>> values;
        std::vector<std::pair<uint32_t, std::string>> texts;
        uint32_t value(uint32_t id, uint32_t otherwise = 0xFFFFFFFFu) const
        {
            for (const auto &v : values)
                if (v.first == id)
                    return v.second;
            return otherwise;
        }
    };

    explicit IpccClient(uint8_t host_module_byte) : module_(host_module_byte)
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_IPCC_FACILITY, TOVK_IPCC_HOST_CHANNEL, module_, 0};
        line_ = TovkIntSessionAttach(&la);
    }
    ~IpccClient() { Close(); }
    IpccClient(const IpccClient &) = delete;
    IpccClient &operator=(const IpccClient &) = delete;

    bool ok() const { return line_ != nullptr; }
    LINE_STRUCT *line() const { return line_; }
    m_tovk_addr address() const { return *TovkLineSrcAddrAccess(line_); }
    // Ends the session: the client's address is gone.
    void Close()
    {
        if (line_ == nullptr)
            return;
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(line_, &la);
        line_ = nullptr;
    }

    bool Request(uint32_t code, const std::vector<Tag> &tags) { return Send(TOVK_VERB_REQUEST, code, tags); }
    bool Start(uint32_t specifier, const std::vector<Tag> &tags) { return Send(TOVK_VERB_START, specifier, tags); }
    bool Finish(uint32_t specifier, const std::vector<Tag> &tags) { return Send(TOVK_VERB_FINISH, specifier, tags); }
    bool Send(uint32_t verb, uint32_t specifier, const std::vector<Tag> &tags)
    {
        if (line_ == nullptr)
            return false;
        EccCmd c(verb, specifier);
        for (const Tag &t : tags) {
            if (t.is_text)
                c.Text(t.id, t.text.c_str(), t.text.size());
            else
                c.Int(t.id, TOVK_TYPE_LONG, t.value);
        }
        if (!c.ok())
            return false;
        EccSendFlags flags;
        flags.reply_fac = true;
        const m_tovk_addr to{TOVK_IPCC_FACILITY, TOVK_IPCC_HOST_CHANNEL, module_, address().mm_bMachine};
        return ecc_send_formed(line_, address(), to, c.pa(), 1000, flags);
    }

    // The next packet's first command within ms; false on none.
    bool Read(Event *e, uint32_t ms = 3000)
    {
        *e = Event{};
        if (line_ == nullptr)
            return false;
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = buf_;
        a.pkt_len = sizeof buf_;
        a.timeout = ms;
        if (TovkIntReceivePkt(line_, &a) != TOVK_RCV_TAKEN || TovkIntGetCmdFromPkt(&a) != 1 ||
            TovkIntParseCmd(&a) != 0)
            return false;
        e->verb = a.verb;
        e->specifier = a.specifier;
        while (TovkIntGetTaggedValues(&a) == 1) {
            if (tovk_ipcc_tag_type(a.tag_id) == IP_CC_TYPE_TEXT && a.tag_data_ptr != nullptr)
                e->texts.emplace_back(a.tag_id, std::string(reinterpret_cast<const char *>(a.tag_data_ptr),
                                                            a.tag_data_len));
            else
                e->values.emplace_back(a.tag_id, tovk_ipcc_tag_uint(&a));
        }
        return true;
    }

private:
    uint8_t module_;
    LINE_STRUCT *line_ = nullptr;
    unsigned char buf_[1200];
};

}  // namespace pyrn::testing

#endif
