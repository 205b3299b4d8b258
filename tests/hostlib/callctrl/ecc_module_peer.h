// A scripted board module for tests of the application side of call
// control, on the scripted device: the line's board channel answers the
// call switch's connection queries (GET of the media type, D- and
// B-channel; QUERY_SINGLE_CONN), and the module's call control records
// every facility-18 request that reaches it and answers it as the test
// scripts (or not at all). Answers come from the address the request was
// sent to. Commands are read with the host library's own packet reader.
#ifndef PYRN_TESTS_ECC_MODULE_PEER_H
#define PYRN_TESTS_ECC_MODULE_PEER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scripted_device.h"
#include "tovk_types.h"

namespace pyrn::testing {

struct EccTag {
    uint32_t id = 0;
    uint32_t type = 0;
    Bytes value;
    int64_t as_int() const;
    std::string as_text() const;
};

struct EccCommand {
    uint32_t facility = 0;
    uint32_t verb = 0;
    uint32_t specifier = 0;
    m_tovk_addr dest{};
    m_tovk_addr reply{};
    std::vector<EccTag> tags;
    const EccTag *find(uint32_t id) const;
    std::vector<uint32_t> tag_ids() const;
};

class EccModulePeer {
public:
    // board: the line's board channel address; cc: the module's
    // call-control address (facility 18, channel 1).
    EccModulePeer(ScriptedDevice &dev, m_tovk_addr board, m_tovk_addr cc);
    ~EccModulePeer();
    EccModulePeer(const EccModulePeer &) = delete;
    EccModulePeer &operator=(const EccModulePeer &) = delete;

    // The GET of facility 7: answered with these three tags when set.
    void set_media(std::optional<int> media_type, int dchan, int bchan);
    // QUERY_SINGLE_CONN: answered with this command (facility 7 EVENT 5),
    // or not at all when empty.
    void set_single_conn(Bytes command);
    // The next facility-18 command of (verb, specifier) is answered with
    // these commands, in one packet; scripts for the same command are used
    // in order. An empty script answers nothing (beside recording).
    void on(uint32_t verb, uint32_t specifier, std::vector<Bytes> answer);
    // Default answers of the module while no script is given: the event
    // monitor's start (EVENT_MONITOR_STARTED with this state), its finish
    // and the state query (BCHANNEL_STATE_CHANGE). Off until set.
    void set_bchannel_state(int state, int calls_on_hold = 0, int enabled = 1, int needs_cp = 0);
    // Once the first line sends (verb, specifier), the state answers give
    // this state and count of held calls (a hold leaves the B-channel idle
    // with one call held, a transfer's completion leaves none).
    void set_state_after(uint32_t verb, uint32_t specifier, int state, int calls_on_hold);
    // The DSP channel: a DTMF tone is played and ends at once (its digits
    // in tones()); call-progress detection starts and finishes at once.
    void set_dsp(bool on);
    std::string tones() const;
    // Queues commands of the module's call control to the line now.
    void play(const std::vector<Bytes> &commands);
    // Commands given one packet at a time, each when a receive of the line
    // finds nothing queued.
    // An empty packet lets that receive find nothing.
    void feed(const std::vector<std::vector<Bytes>> &packets);
    // The same from the line's board channel on another facility (signal
    // detection, tone generation).
    void feed_from(uint32_t facility, const std::vector<std::vector<Bytes>> &packets);

    // A second line of the test (another session on the device): its
    // commands are recorded and answered like the first line's, to its own
    // session, the default state answers with `state` when set. Session 0
    // stands for every session but the first line's.
    void add_line(uint32_t session, std::optional<int> state = std::nullopt);
    // The call switch's PCM_CONN: answered with PCM_CONN_REPLY carrying
    // this result when set (off until set).
    void set_pcm_conn_reply(std::optional<int> result);

    std::vector<EccCommand> seen() const;
    std::vector<EccCommand> seen(uint32_t facility) const;
    void clear_seen();

    // A facility-18 command of the module (verb EVENT).
    static Bytes event(uint32_t code, const std::vector<Bytes> &tags = {});
    static Bytes text(uint32_t id, const std::string &s);   // with its zero
    static Bytes bytes(uint32_t id, const Bytes &b);
    static Bytes list(uint32_t id, const std::vector<Bytes> &tags);

private:
    void on_send(const SentPacket &p);
    void on_receive(uint32_t session);
    Bytes packet_from(m_tovk_addr from, const std::vector<Bytes> &cmds) const;
    Bytes packet_to(m_tovk_addr to, m_tovk_addr from, const std::vector<Bytes> &cmds) const;

    ScriptedDevice &dev_;
    m_tovk_addr board_;
    m_tovk_addr cc_;
    m_tovk_addr line_addr_{};
    uint32_t line_session_ = 0;
    mutable std::mutex mu_;
    std::optional<int> media_;
    int dchan_ = 0, bchan_ = 0;
    Bytes single_conn_;
    std::map<std::pair<uint32_t, uint32_t>, std::deque<std::vector<Bytes>>> scripts_;
    std::deque<std::pair<m_tovk_addr, std::vector<Bytes>>> feed_;
    std::vector<EccCommand> seen_;
    std::optional<int> state_;
    int held_ = 0, enabled_ = 1, needs_cp_ = 0;
    bool dsp_ = false;
    std::string tones_;
    std::map<uint32_t, std::optional<int>> other_lines_;
    std::optional<int> pcm_conn_reply_;
    std::map<std::pair<uint32_t, uint32_t>, std::pair<int, int>> state_after_;
};

}  // namespace pyrn::testing

#endif
