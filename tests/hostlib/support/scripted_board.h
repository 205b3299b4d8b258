// The scripting core of the scripted boards (fax, voice) on the scripted
// device: it reads every command the host sends to the board's facilities
// with the host library's own packet reader and records it, answers a
// command (facility, verb, specifier) with the commands a test scripted for
// it (in order, before the board's built-in answers), and hands board
// commands to the line at once (play) or one packet at a time when a
// receive of the line finds nothing queued (feed).
#ifndef PYRN_TESTS_SCRIPTED_BOARD_H
#define PYRN_TESTS_SCRIPTED_BOARD_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "scripted_device.h"
#include "tovk_types.h"

namespace pyrn::testing {

struct BoardTag {
    uint32_t id = 0;
    uint32_t type = 0;
    Bytes value;
    // The value as a little-endian integer (sign-extended for signed types).
    int64_t as_int() const;
};

struct BoardCommand {
    uint32_t facility = 0;
    uint32_t verb = 0;
    uint32_t specifier = 0;
    bool prio = false;
    std::vector<BoardTag> tags;
    Bytes data;  // a bulk data transfer (verb DATA): the bytes the driver took
    const BoardTag *find(uint32_t id) const;
    std::vector<uint32_t> tag_ids() const;
};

// Board commands of one facility, sent to the line in one packet.
struct BoardAnswer {
    uint32_t facility;
    std::vector<Bytes> commands;
};

class ScriptedBoard {
public:
    // What the board answers by itself to a command nothing was scripted
    // for; called with the core's lock held (it must not call back).
    using Builtin = std::function<void(const BoardCommand &, std::vector<BoardAnswer> *answers)>;

    // line: the attached line; board: its board channel's address;
    // facilities: those whose commands the board reads; bulk_facility: the
    // facility that bulk data is recorded under.
    ScriptedBoard(ScriptedDevice &dev, LINE_STRUCT *line, m_tovk_addr board, std::set<uint32_t> facilities,
                  uint32_t bulk_facility, Builtin builtin);
    ~ScriptedBoard();
    ScriptedBoard(const ScriptedBoard &) = delete;
    ScriptedBoard &operator=(const ScriptedBoard &) = delete;

    void on(uint32_t facility, uint32_t verb, uint32_t specifier, std::vector<Bytes> answer);
    void play(uint32_t facility, const std::vector<Bytes> &commands);
    void feed(uint32_t facility, const std::vector<Bytes> &commands);
    // No built-in answers (a board that never answers).
    void set_silent(bool silent);
    // Called (without the core's lock) when a receive of the line finds
    // nothing queued and nothing fed: a packet to hand the line, or none.
    using Generator = std::function<std::optional<Bytes>()>;
    void set_generator(Generator g);

    Bytes data() const;
    std::vector<BoardCommand> commands() const;
    std::vector<BoardCommand> take();

    // A packet of the board's facility to the line.
    Bytes to_line(uint32_t facility, const std::vector<Bytes> &commands) const;
    static Bytes event(uint32_t event, const std::vector<Bytes> &tags = {});

    ScriptedDevice &device() const { return dev_; }
    LINE_STRUCT *line() const { return line_; }

private:
    void on_send(const SentPacket &p);

    ScriptedDevice &dev_;
    LINE_STRUCT *line_;
    m_tovk_addr board_;
    std::set<uint32_t> facilities_;
    uint32_t bulk_facility_;
    Builtin builtin_;
    mutable std::mutex mu_;
    std::vector<BoardCommand> seen_;
    Bytes data_;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::deque<std::vector<Bytes>>> scripts_;
    std::deque<Bytes> feed_;
    bool silent_ = false;
    Generator generator_;
};

}  // namespace pyrn::testing

#endif
