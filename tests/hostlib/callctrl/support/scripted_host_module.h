// A scripted host module: the process-side service that an IP port of a
// board module talks to, played by the test. It holds host module n's
// administration address {1, 1, n + 128} (so call control finds the module
// served by another process) and takes facility 19 on channel 1 of module
// n + 128, on whichever driver the process uses (in process, or varneld).
//
// It answers as a host module does: every event of a call goes to the
// source of the request that made or armed the call, echoes its USER_REF,
// carries the module's own STACK_REF (one per call, stable) and a
// CALL_STATE. Scripts:
//   SETUP            OUTBOUND_STARTED, PROCEEDING, PROCEEDING_HEADERS,
//                    ALERTING, then CONNECT or CONN_ACK (or nothing more);
//   RING_DETECT      arms a call; offer() sends SETUP_IND with every tag
//                    and the SIP headers as INBOUND_SIP_HEADERS chunks of at
//                    most 900 bytes;
//   CONNECT          CONN_ACK;
//   CLEAR, RESET     RELEASE with the request's cause and the retry number;
//                    without STACK_REF (a withdrawal of a call the port has
//                    let go) nothing;
//   RELEASE          (after the far end's DISCONNECT) RELEASE with the
//                    cause of the clearing and the retry number;
//   NEGOTIATE_MEDIA  MEDIA_NEGOTIATED with the medium asked for;
//   HOST_STATUS      HOST_STATUS_NOTIFY with the gateway pairs set;
//   HOST_STATUS_NOTIFY START / FINISH  STARTED / FINISHED, and while
//                    subscribed change() sends HOST_STATUS_CHANGE_NOTIFY;
//   RECONFIGURE      RECONFIGURE, with or without ERROR_CODE.
// On demand: the far end clears, ERROR with or without USER_REF,
// IP_PORT_BUSY, the 2100 Hz tone commands, CP, any event of a call.
// Every request is recorded. Every wait is bounded.
#ifndef PYRN_TESTS_SCRIPTED_HOST_MODULE_H
#define PYRN_TESTS_SCRIPTED_HOST_MODULE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovk_types.h"

namespace pyrn::testing {

class ScriptedHostModule {
public:
    // One request received, its tags by id (the last of a repeated tag).
    struct Request {
        m_tovk_addr from{};
        uint32_t verb = 0, code = 0;
        std::map<uint32_t, uint32_t> ints;
        std::map<uint32_t, std::string> texts;
        bool has(uint32_t id) const { return ints.count(id) != 0 || texts.count(id) != 0; }
        uint32_t value(uint32_t id, uint32_t otherwise = 0xFFFFFFFFu) const
        {
            auto it = ints.find(id);
            return it == ints.end() ? otherwise : it->second;
        }
        std::string text(uint32_t id) const
        {
            auto it = texts.find(id);
            return it == texts.end() ? std::string() : it->second;
        }
    };

    // How an outbound call goes on after OUTBOUND_STARTED.
    enum class Outbound { kConnect, kConnAck, kAlertOnly, kStartOnly };

    // One tag of an event: a 32-bit value of a type, or a text.
    struct Tag {
        uint32_t id;
        uint32_t type;  // IP_CC_TYPE_*
        uint32_t value;
        std::string text;
    };
    static Tag Int(uint32_t id, uint32_t value);  // in the tag's own type
    static Tag Text(uint32_t id, const std::string &text);

    // An incoming call as SETUP_IND carries it, and its SIP headers.
    struct Offer {
        std::string called = "5678", calling = "0201234", name = "Alice", referred;
        std::string divert, original;
        uint32_t divert_reason = 0, original_reason = 0, divert_counter = 0;
        std::string call_id = "in-1@host";
        std::vector<std::pair<std::string, std::string>> headers;
    };

    ScriptedHostModule() = default;
    ~ScriptedHostModule() { stop(); }
    ScriptedHostModule(const ScriptedHostModule &) = delete;
    ScriptedHostModule &operator=(const ScriptedHostModule &) = delete;

    // Holds the addresses of host module n (1 to 9) and starts serving.
    bool start(int host_module);
    void stop();
    uint8_t module_byte() const { return module_; }

    void set_outbound(Outbound o) { outbound_ = o; }
    // RETRY_NUMBER of every RELEASE event.
    void set_retry_number(uint8_t n) { retry_ = n; }
    // Gateway (status, response) pairs of HOST_STATUS_NOTIFY and changes.
    void set_gateways(std::vector<std::pair<uint16_t, uint16_t>> pairs);
    // ERROR_CODE of the RECONFIGURE event; -1: none.
    void set_reconfigure_code(int code) { reconfigure_code_ = code; }

    // Sends SETUP_IND (and the SIP header chunks) on the nth RING_DETECT
    // received (0: the first), once it came (bounded).
    bool offer(const Offer &o, size_t nth = 0, uint32_t wait_ms = 3000);
    // The far end clears the last call with DISCONNECT and cause.
    bool far_end_clears(uint32_t cause, uint32_t subcause = 0, uint32_t location = 0);
    // An event of the last call (USER_REF, STACK_REF, CALL_STATE first).
    bool call_event(uint32_t code, const std::vector<Tag> &tags);
    // An event to the last call's board side without any call tags.
    bool bare_event(uint32_t code, const std::vector<Tag> &tags);
    // HOST_STATUS_CHANGE_NOTIFY to the subscriber.
    bool change();

    // The host module's STACK_REF of the last call (0: none yet).
    uint32_t last_stack_ref() const;
    uint32_t last_user_ref() const;

    std::vector<Request> requests() const;
    size_t count(uint32_t verb, uint32_t code) const;
    // Waits (bounded) until n requests of verb and code came; the nth.
    bool wait_for(uint32_t verb, uint32_t code, size_t n = 1, uint32_t wait_ms = 3000, Request *out = nullptr) const;

    // The chunks of one SIP header (name, zero, value, zero) as the host
    // module sends them: (flags, bytes) with the set's first and last
    // marks as given.
    static std::vector<std::pair<uint16_t, std::string>> chunks(const std::string &name, const std::string &value,
                                                                bool first, bool last);

private:
    struct Call {
        uint32_t user_ref = 0, stack_ref = 0;
        m_tovk_addr reply_to{};
        uint32_t cause = 0, subcause = 0, location = 0;
        uint8_t state = 0;
    };
    struct Out {
        m_tovk_addr to;
        uint32_t code;
        std::vector<Tag> tags;
    };

    void serve();
    void answer(const Request &r);
    void send_now(const Out &o);
    bool queue(std::vector<Out> out, uint32_t wait_ms = 2000);
    Call *find(uint32_t user_ref);
    std::vector<Tag> call_tags(const Call &c) const;
    std::vector<Tag> status_tags() const;

    uint8_t module_ = 0;
    LINE_STRUCT *admin_ = nullptr;
    LINE_STRUCT *ipcc_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<Outbound> outbound_{Outbound::kConnect};
    std::atomic<uint8_t> retry_{0};
    std::atomic<int> reconfigure_code_{0};

    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::deque<Out> pending_;
    size_t sent_ = 0, queued_ = 0;
    std::vector<Call> calls_;
    std::vector<uint32_t> armed_;  // USER_REFs of RING_DETECTs, in order
    uint32_t next_stack_ref_ = 0x5A000001;
    std::vector<std::pair<uint16_t, uint16_t>> gateways_;
    bool subscribed_ = false;
    m_tovk_addr subscriber_{};
    uint32_t subscriber_ref_ = 0;
};

}  // namespace pyrn::testing

#endif
