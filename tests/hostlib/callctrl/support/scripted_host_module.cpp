/*
 * Plays the host module's side of facility 19 for a port under test: one serving thread reads
 * requests, records them and sends events. Events have two sources: answer() derives replies from
 * a request, and the test's own calls build events that queue() hands to the serving thread. mu_
 * guards the calls, the request record and the pending events, and is released before anything is
 * sent or another locking method is called. start() must succeed before events are queued, since
 * only the serving thread sends them; stop() joins that thread before the sessions are closed.
 */
#include "scripted_host_module.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "ecc_packet.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

namespace {

// The facility-19 session reads with this time-out, so that events the
// test asks for go out from the serving thread soon.
constexpr uint32_t kReceiveMs = 5;
constexpr size_t kChunk = IP_CC_SIP_HEADER_CHUNK;

LINE_STRUCT *attach(m_tovk_addr local)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, local.mm_bModule, 0};
    la.local_addr = local;
    return TovkIntSessionAttach(&la);
}

// Clears the caller's pointer as well, so a second detach of the same session does nothing.
void detach(LINE_STRUCT *&lp)
{
    if (lp == nullptr)
        return;
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(lp, &la);
    lp = nullptr;
}

}  // namespace

// The wire type comes from the tag table. An id the table does not list, or lists as text, is sent
// as U32, so a test can still put a number under such an id.
ScriptedHostModule::Tag ScriptedHostModule::Int(uint32_t id, uint32_t value)
{
    const uint32_t t = tovk_ipcc_tag_type(id);
    return Tag{id, t == IP_CC_TYPE_NONE || t == IP_CC_TYPE_TEXT ? uint32_t(IP_CC_TYPE_U32) : t, value, {}};
}

ScriptedHostModule::Tag ScriptedHostModule::Text(uint32_t id, const std::string &text)
{
    return Tag{id, IP_CC_TYPE_TEXT, 0, text};
}

bool ScriptedHostModule::start(int host_module)
{
    module_ = static_cast<uint8_t>(host_module + TOVK_IPCC_HOST_MODULE_BASE);
    admin_ = attach(m_tovk_addr{TOVK_FAC_ADMIN, 1, module_, 0});
    if (admin_ == nullptr)
        return false;
    // This attach is addressed to the admin address of the same module, the one admin_ has just
    // taken. If it fails, the admin session is given back, so a failed start leaves no session
    // open.
    ipcc_ = attach(m_tovk_addr{TOVK_IPCC_FACILITY, TOVK_IPCC_HOST_CHANNEL, module_, 0});
    if (ipcc_ == nullptr) {
        detach(admin_);
        return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void ScriptedHostModule::stop()
{
    // The serving thread sees the flag at the top of its loop, after at most one receive time-out
    // and the work in hand. It uses ipcc_ for receiving and sending, so it must be joined before
    // the detach. A second stop finds no thread to join and both pointers null.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    detach(ipcc_);
    detach(admin_);
}

void ScriptedHostModule::set_gateways(std::vector<std::pair<uint16_t, uint16_t>> pairs)
{
    std::lock_guard<std::mutex> lk(mu_);
    gateways_ = std::move(pairs);
}

void ScriptedHostModule::serve()
{
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    while (!stop_) {
        // What the test asked for goes out first.
        for (;;) {
            // Each event is taken out under the lock but sent without it, so the test can queue or
            // look at requests during a send. Events leave in the order they were queued.
            Out o;
            {
                std::lock_guard<std::mutex> lk(mu_);
                if (pending_.empty())
                    break;
                o = std::move(pending_.front());
                pending_.pop_front();
            }
            send_now(o);
            std::lock_guard<std::mutex> lk(mu_);
            // Counted only after send_now has returned: queue() takes this count as proof that its
            // events have been dealt with.
            ++sent_;
        }
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = buf;
        // pkt_len goes in as the room in buf and is read below as the length received, so it has
        // to be set again for each receive.
        a.pkt_len = sizeof buf;
        a.timeout = kReceiveMs;
        if (TovkIntReceivePkt(ipcc_, &a) != TOVK_RCV_TAKEN || a.pkt_len < TOVK_PKT_HDR_LEN)
            continue;
        m_tovk_addr from;
        // The sender's reply address is copied out bytewise because buf has no alignment
        // guarantee. Each command in the packet gets the same address.
        std::memcpy(&from, &buf[TOVK_PKT_OFF_REPLY], sizeof from);
        // A packet may hold several commands, each recorded and answered in turn. The limit of 16
        // keeps a malformed packet from holding the thread.
        for (int n = 0; n < 16 && TovkIntGetCmdFromPkt(&a) == 1; ++n) {
            if (TovkIntParseCmd(&a) != 0)
                break;
            Request r;
            r.from = from;
            r.verb = a.verb;
            r.code = a.specifier;
            while (TovkIntGetTaggedValues(&a) == 1) {
                // Text and numbers go to separate maps by the table's type for the id, not by the
                // type in the packet. A tag that occurs twice keeps its last value, and one
                // closing NUL is taken off a text.
                if (tovk_ipcc_tag_type(a.tag_id) == IP_CC_TYPE_TEXT) {
                    std::string s(reinterpret_cast<const char *>(a.tag_data_ptr), a.tag_data_len);
                    if (!s.empty() && s.back() == '\0')
                        s.pop_back();
                    r.texts[a.tag_id] = s;
                } else {
                    r.ints[a.tag_id] = tovk_ipcc_tag_uint(&a);
                }
            }
            {
                // The lock ends with this block because answer() takes mu_ itself, and a
                // std::mutex cannot be locked twice by one thread.
                std::lock_guard<std::mutex> lk(mu_);
                requests_.push_back(r);
            }
            answer(r);
        }
    }
}

// Searches from the newest call back, so when a port uses a user reference again the latest call
// with it is found. Callers hold mu_ and use the pointer only while they hold it.
ScriptedHostModule::Call *ScriptedHostModule::find(uint32_t user_ref)
{
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
        if (it->user_ref == user_ref)
            return &*it;
    return nullptr;
}

// The state is read at the moment of the call, so a caller sets c.state before it builds the tags
// of the event that reports it.
std::vector<ScriptedHostModule::Tag> ScriptedHostModule::call_tags(const Call &c) const
{
    return {Int(IP_CC_USER_REF_TAG, c.user_ref), Int(IP_CC_STACK_REF_TAG, c.stack_ref),
            Int(IP_CC_CALL_STATE_TAG, c.state)};
}

// Each gateway adds a status tag followed directly by its response tag, and the pairs keep the
// order given to set_gateways(). Callers hold mu_, which guards gateways_.
std::vector<ScriptedHostModule::Tag> ScriptedHostModule::status_tags() const
{
    std::vector<Tag> tags = {Int(IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, IP_CC_HOST_STATUS_GATEWAY)};
    for (const auto &g : gateways_) {
        tags.push_back(Int(IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG, g.first));
        tags.push_back(Int(IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG, g.second));
    }
    return tags;
}

// Runs on the serving thread.
void ScriptedHostModule::answer(const Request &r)
{
    // Replies are collected under the lock and sent at the end without it. They go out straight
    // from this thread, not through pending_, so they do not count towards what queue() waits for.
    std::vector<Out> out;
    const auto with = [](std::vector<Tag> a, const std::vector<Tag> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    {
        std::lock_guard<std::mutex> lk(mu_);
        const uint32_t user_ref = r.value(IP_CC_USER_REF_TAG, 0);
        if (r.verb == TOVK_VERB_REQUEST) {
            switch (r.code) {
            case IP_CC_SETUP_REQUEST:
            case IP_CC_RING_DETECT_REQUEST: {
                Call c;
                c.user_ref = user_ref;
                // Each setup or ring detection gets a stack reference of its own, even when its
                // user reference has been seen before.
                c.stack_ref = next_stack_ref_++;
                c.reply_to = r.from;
                calls_.push_back(c);
                if (r.code == IP_CC_RING_DETECT_REQUEST) {
                    // armed_ keeps the user references in order of arrival, which is what offer()
                    // counts by. No event goes out until the test offers a call.
                    armed_.push_back(user_ref);
                    break;
                }
                Call &k = calls_.back();
                // Read once, so that one setup follows a single script even if the test changes
                // the setting meanwhile. The script runs through started, proceeding, headers and
                // alerting to connected, and kStartOnly and kAlertOnly cut it short.
                const Outbound how = outbound_.load();
                k.state = 1;
                const std::string call_id = "out-" + std::to_string(k.stack_ref);
                out.push_back({k.reply_to, IP_CC_OUTBOUND_STARTED_EVENT,
                               with(call_tags(k),
                                    {Int(IP_CC_CALL_TRANSPORT_TAG, 0), Text(IP_CC_SIP_CALL_ID_TAG, call_id)})});
                if (how == Outbound::kStartOnly)
                    break;
                k.state = 2;
                out.push_back({k.reply_to, IP_CC_PROCEEDING_EVENT, call_tags(k)});
                for (const auto &ch : chunks("P-Early-Media", "supported", true, true))
                    out.push_back({k.reply_to, IP_CC_PROCEEDING_HEADERS_EVENT,
                                   with(call_tags(k), {Int(IP_CC_SIP_HEADER_DATA_LEN_TAG, uint32_t(ch.second.size())),
                                                       Int(IP_CC_SIP_HEADER_DATA_FLAGS_TAG, ch.first),
                                                       Text(IP_CC_SIP_HEADER_DATA_TAG, ch.second)})});
                k.state = 3;
                out.push_back({k.reply_to, IP_CC_ALERTING_EVENT,
                               with(call_tags(k), {Int(IP_CC_NEEDS_CALL_PROGRESS_TAG, 0)})});
                if (how == Outbound::kAlertOnly)
                    break;
                k.state = 4;
                out.push_back({k.reply_to, how == Outbound::kConnAck ? IP_CC_CONN_ACK_EVENT : IP_CC_CONNECT_EVENT,
                               with(call_tags(k), {Int(IP_CC_MEDIA_TYPE_TAG, IP_CC_MEDIA_RTP)})});
                break;
            }
            case IP_CC_CONNECT_REQUEST:
                if (Call *c = find(user_ref)) {
                    c->state = 4;
                    out.push_back({c->reply_to, IP_CC_CONN_ACK_EVENT,
                                   with(call_tags(*c), {Int(IP_CC_MEDIA_TYPE_TAG, IP_CC_MEDIA_RTP)})});
                }
                break;
            case IP_CC_CLEAR_REQUEST:
            case IP_CC_RESET_REQUEST:
            case IP_CC_RELEASE_REQUEST:
                // A clear or reset without a stack reference gets no event. With one, it is
                // answered by a release, as a release request is.
                if (r.code != IP_CC_RELEASE_REQUEST && !r.has(IP_CC_STACK_REF_TAG)) {
                    // A withdrawal: the port has let the call go; no event.
                    if (Call *c = find(user_ref))
                        c->state = 0;
                    break;
                }
                if (Call *c = find(user_ref)) {
                    // A clear or reset brings its own cause, which the release event returns. A
                    // release request leaves the stored values alone: after far_end_clears(16, 0,
                    // 1) the release event carries 16, 0 and 1 again.
                    if (r.code != IP_CC_RELEASE_REQUEST) {
                        c->cause = r.value(IP_CC_CAUSE_CODE_TAG, 0);
                        c->subcause = r.value(IP_CC_SUBCAUSE_CODE_TAG, 0);
                        c->location = 0;
                    }
                    c->state = 0;
                    out.push_back({c->reply_to, IP_CC_RELEASE_EVENT,
                                   with(call_tags(*c), {Int(IP_CC_CAUSE_CODE_TAG, c->cause),
                                                        Int(IP_CC_SUBCAUSE_CODE_TAG, c->subcause),
                                                        Int(IP_CC_CAUSE_LOCATION_TAG, c->location),
                                                        Int(IP_CC_RETRY_NUMBER_TAG, retry_.load())})});
                }
                break;
            case IP_CC_NEGOTIATE_MEDIA_REQUEST:
                if (Call *c = find(user_ref))
                    out.push_back({c->reply_to, IP_CC_MEDIA_NEGOTIATED_EVENT,
                                   with(call_tags(*c), {Int(IP_CC_MEDIA_TYPE_TAG, r.value(IP_CC_MEDIA_TYPE_TAG, 0))})});
                break;
            case IP_CC_HOST_STATUS_REQUEST:
                out.push_back({r.from, IP_CC_HOST_STATUS_NOTIFY_EVENT, status_tags()});
                break;
            case IP_CC_RECONFIGURE_REQUEST: {
                std::vector<Tag> tags;
                // A negative setting leaves the error code out of the reply altogether, so a test
                // can see how the port takes an event without one.
                if (reconfigure_code_ >= 0)
                    tags.push_back(Int(IP_CC_ERROR_CODE_TAG, uint32_t(reconfigure_code_.load())));
                out.push_back({r.from, IP_CC_RECONFIGURE_EVENT, tags});
                break;
            }
            default: break;
            }
        } else if (r.code == IP_CC_HOST_STATUS_NOTIFY_REQUEST &&
                   (r.verb == TOVK_VERB_START || r.verb == TOVK_VERB_FINISH)) {
            // The address is kept for change(), which sends status events there for as long as the
            // subscription lasts.
            subscribed_ = r.verb == TOVK_VERB_START;
            subscriber_ = r.from;
            subscriber_ref_ = user_ref;
            const uint32_t code =
                subscribed_ ? IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT : IP_CC_HOST_STATUS_NOTIFY_FINISHED_EVENT;
            out.push_back({r.from, code, {Int(IP_CC_ERROR_CODE_TAG, 0)}});
        }
    }
    for (const Out &o : out)
        send_now(o);
}

void ScriptedHostModule::send_now(const Out &o)
{
    EccCmd c(TOVK_VERB_EVENT, o.code);
    for (const Tag &t : o.tags) {
        // Header data goes out as counted bytes, since a chunk can hold NULs inside it, between
        // name and value and at the end.
        if (t.id == IP_CC_SIP_HEADER_DATA_TAG)
            c.Bytes(t.id, t.text.data(), t.text.size());
        else if (t.type == IP_CC_TYPE_TEXT)
            c.Text(t.id, t.text.c_str(), t.text.size());
        else
            c.Int(t.id, t.type, t.value);
    }
    // A command that could not be built is not sent, but the serving thread still counts it, so
    // queue() does not wait for it in vain.
    if (!c.ok())
        return;
    EccSendFlags flags;
    flags.reply_fac = true;
    (void)ecc_send_formed(ipcc_, ecc_session_addr(ipcc_), o.to, c.pa(), 1000, flags);
}

// Hands events to the serving thread and waits until they have been dealt with. Both counters only
// grow: with queued_ at 3, a batch of two gives the target 5, and since events leave in order,
// sent_ reaching 5 covers the whole batch. After a time-out the events stay queued and may still
// go out. The caller must not hold mu_.
bool ScriptedHostModule::queue(std::vector<Out> out, uint32_t wait_ms)
{
    size_t target;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (Out &o : out)
            pending_.push_back(std::move(o));
        queued_ += out.size();
        target = queued_;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (sent_ >= target)
                return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ScriptedHostModule::offer(const Offer &o, size_t nth, uint32_t wait_ms)
{
    // The deadline is taken before the first wait, so both waits together share wait_ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // wait_for counts from one and armed_ from zero: nth 0 waits for the first ring detection and
    // then uses armed_[0].
    if (!wait_for(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST, nth + 1, wait_ms))
        return false;
    // A request is recorded before it is answered: the ring detection is
    // armed a moment after it is seen.
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (armed_.size() > nth)
                break;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (armed_.size() <= nth)
            return false;
        Call *c = find(armed_[nth]);
        if (c == nullptr)
            return false;
        c->state = 2;
        std::vector<Tag> tags = call_tags(*c);
        // Int() would take the type of the fax tag from the table, so that tag is written out to
        // fix it as S16. Empty texts in the offer are still sent as tags.
        const std::vector<Tag> rest = {
            Text(IP_CC_CALLED_ADDRESS_TAG, o.called),
            Text(IP_CC_CALLING_ADDRESS_TAG, o.calling),
            Text(IP_CC_DIVERT_ADDRESS_TAG, o.divert),
            Int(IP_CC_DIVERT_REASON_TAG, o.divert_reason),
            Int(IP_CC_DIVERT_COUNTER_TAG, o.divert_counter),
            Text(IP_CC_ORIGINAL_PARTY_TAG, o.original),
            Int(IP_CC_ORIGINAL_REASON_TAG, o.original_reason),
            Text(IP_CC_NAME_IDENT_TAG, o.name),
            Int(IP_CC_NAME_CHAR_SET_TAG, 0),
            Int(IP_CC_PRESENTATION_TAG, 0),
            Int(IP_CC_SCREENING_TAG, 0),
            Int(IP_CC_CALL_TYPE_TAG, 1),
            Int(IP_CC_CALL_PROTOCOL_TAG, 0),
            Text(IP_CC_REFERRED_ID_TAG, o.referred),
            Int(IP_CC_CALL_TRANSPORT_TAG, 0),
            Tag{IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, IP_CC_TYPE_S16, 1, {}},
            Text(IP_CC_SIP_CALL_ID_TAG, o.call_id),
        };
        tags.insert(tags.end(), rest.begin(), rest.end());
        out.push_back({c->reply_to, IP_CC_SETUP_IND_EVENT, tags});
        // The headers follow the setup event, and each chunk is an event of its own with the
        // call's references. Only the first header is marked as first and only the final one as
        // last; a single header is both.
        for (size_t i = 0; i < o.headers.size(); ++i)
            for (const auto &ch : chunks(o.headers[i].first, o.headers[i].second, i == 0, i + 1 == o.headers.size())) {
                std::vector<Tag> h = call_tags(*c);
                h.push_back(Int(IP_CC_SIP_HEADER_DATA_LEN_TAG, uint32_t(ch.second.size())));
                h.push_back(Int(IP_CC_SIP_HEADER_DATA_FLAGS_TAG, ch.first));
                h.push_back(Text(IP_CC_SIP_HEADER_DATA_TAG, ch.second));
                out.push_back({c->reply_to, IP_CC_INBOUND_SIP_HEADERS_EVENT, h});
            }
    }
    return queue(std::move(out));
}

// Clears the newest call from the far side. The cause is kept in the call because the port's later
// release request is answered with it.
bool ScriptedHostModule::far_end_clears(uint32_t cause, uint32_t subcause, uint32_t location)
{
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (calls_.empty())
            return false;
        Call &c = calls_.back();
        c.cause = cause;
        c.subcause = subcause;
        c.location = location;
        c.state = 5;
        std::vector<Tag> tags = call_tags(c);
        tags.push_back(Int(IP_CC_CAUSE_CODE_TAG, cause));
        tags.push_back(Int(IP_CC_SUBCAUSE_CODE_TAG, subcause));
        tags.push_back(Int(IP_CC_CAUSE_LOCATION_TAG, location));
        out.push_back({c.reply_to, IP_CC_DISCONNECT_EVENT, tags});
    }
    return queue(std::move(out));
}

// Sends any event for the newest call, with the call's references and state put ahead of the given
// tags. False when there has been no call yet.
bool ScriptedHostModule::call_event(uint32_t code, const std::vector<Tag> &tags)
{
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (calls_.empty())
            return false;
        std::vector<Tag> all = call_tags(calls_.back());
        all.insert(all.end(), tags.begin(), tags.end());
        out.push_back({calls_.back().reply_to, code, all});
    }
    return queue(std::move(out));
}

// Sends the given tags alone, without the call's references, so a test can leave them out or
// supply wrong ones. The newest call only provides the address.
bool ScriptedHostModule::bare_event(uint32_t code, const std::vector<Tag> &tags)
{
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (calls_.empty())
            return false;
        out.push_back({calls_.back().reply_to, code, tags});
    }
    return queue(std::move(out));
}

bool ScriptedHostModule::change()
{
    std::vector<Out> out;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!subscribed_)
            return false;
        out.push_back({subscriber_, IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT, status_tags()});
    }
    return queue(std::move(out));
}

uint32_t ScriptedHostModule::last_stack_ref() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.empty() ? 0 : calls_.back().stack_ref;
}

uint32_t ScriptedHostModule::last_user_ref() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return calls_.empty() ? 0 : calls_.back().user_ref;
}

std::vector<ScriptedHostModule::Request> ScriptedHostModule::requests() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
}

size_t ScriptedHostModule::count(uint32_t verb, uint32_t code) const
{
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const Request &r : requests_)
        n += r.verb == verb && r.code == code;
    return n;
}

// Counts matching requests from the start of the record, so ones that came before the call count
// too, and out receives the n-th of them. The record is looked at at least once, even with wait_ms
// 0. An n of 0 never matches and runs into the time-out.
bool ScriptedHostModule::wait_for(uint32_t verb, uint32_t code, size_t n, uint32_t wait_ms, Request *out) const
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            size_t seen = 0;
            for (const Request &r : requests_)
                if (r.verb == verb && r.code == code && ++seen == n) {
                    if (out != nullptr)
                        *out = r;
                    return true;
                }
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Cuts one header into pieces of at most kChunk bytes, each with flags that tell which parts it
// holds. If kChunk were 10, a name of 14 bytes and a value of 10, NULs included, would give 10
// name bytes, then 4 name and 6 value bytes, then the last 4 value bytes.
std::vector<std::pair<uint16_t, std::string>> ScriptedHostModule::chunks(const std::string &name,
                                                                         const std::string &value, bool first,
                                                                         bool last)
{
    // The closing NULs count towards the sizes, so even an empty value has one byte to send and
    // its end is always flagged.
    const std::string n = name + '\0', v = value + '\0';
    std::vector<std::pair<uint16_t, std::string>> out;
    // The last-header flag goes on every chunk of the last header, while the first-chunk flag
    // below goes on one chunk only.
    const uint16_t set = uint16_t((last ? IP_CC_SIP_LAST_HEADER : 0));
    if (n.size() + v.size() <= kChunk) {
        out.emplace_back(uint16_t(0x0F | set), n + v);
    } else {
        size_t at = 0;
        // The name fills whole chunks while more than a chunk of it remains.
        while (n.size() - at > kChunk) {
            out.emplace_back(uint16_t(IP_CC_SIP_NAME_BYTES | set), n.substr(at, kChunk));
            at += kChunk;
        }
        std::string chunk = n.substr(at);
        uint16_t flags = uint16_t(IP_CC_SIP_NAME_BYTES | IP_CC_SIP_NAME_END | set);
        size_t vat = 0;
        // The value starts in the room left after the name. When the name's remainder fills the
        // chunk exactly, there is none, and the value begins in a chunk of its own.
        if (chunk.size() < kChunk) {
            vat = std::min(kChunk - chunk.size(), v.size());
            chunk += v.substr(0, vat);
            flags = uint16_t(flags | IP_CC_SIP_VALUE_BYTES | (vat == v.size() ? IP_CC_SIP_VALUE_END : 0));
        }
        out.emplace_back(flags, chunk);
        while (vat < v.size()) {
            const size_t take = std::min(kChunk, v.size() - vat);
            out.emplace_back(uint16_t(IP_CC_SIP_VALUE_BYTES | (vat + take == v.size() ? IP_CC_SIP_VALUE_END : 0) | set),
                             v.substr(vat, take));
            vat += take;
        }
    }
    if (first)
        out.front().first = uint16_t(out.front().first | IP_CC_SIP_FIRST_CHUNK);
    return out;
}

}  // namespace pyrn::testing
