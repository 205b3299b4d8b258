// A scripted fax board on the scripted device: the board's fax facility
// (facility 9) as a host test sees it. It records every command the host
// sends to the facility, answers START XMIT_RCV with XMIT_RCV_STARTED (and
// the relay's START and FINISH TRANSCODE with their events), and plays
// scripted events (FSK frames, training, DATA, page and confirmation
// reports, session end) when the host sends a given command, or at once.
//
// Commands are read with the host library's own packet reader, by the
// scripting core the scripted boards share (scripted_board.h).
#ifndef PYRN_TESTS_SCRIPTED_FAX_BOARD_H
#define PYRN_TESTS_SCRIPTED_FAX_BOARD_H

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "scripted_board.h"
#include "scripted_device.h"
#include "tovk_types.h"

namespace pyrn::testing {

using FaxTag = BoardTag;
using FaxCommand = BoardCommand;

class ScriptedFaxBoard {
public:
    // line: the attached line; board: its board channel's address.
    ScriptedFaxBoard(ScriptedDevice &dev, LINE_STRUCT *line, m_tovk_addr board);
    ~ScriptedFaxBoard();
    ScriptedFaxBoard(const ScriptedFaxBoard &) = delete;
    ScriptedFaxBoard &operator=(const ScriptedFaxBoard &) = delete;

    // The next command verb/specifier the host sends is answered with these
    // commands of the board (EVENT, DATA ...), in one packet; scripts for
    // the same command are used in order, before the built-in answers.
    void on(uint32_t verb, uint32_t specifier, std::vector<Bytes> answer);
    // Queues commands of the board to the line now.
    void play(const std::vector<Bytes> &commands);
    // Commands of the board given to the line one packet at a time, each
    // when a receive of the line finds nothing queued: a remote that speaks
    // only while the host waits, after the answers to its commands.
    void feed(const std::vector<Bytes> &commands);
    // XMIT_RCV_STARTED's IAF_MAX_BIT_RATE; nullopt: the event carries no tag.
    void set_iaf_max_bit_rate(std::optional<uint32_t> v);
    // No built-in answers (a board that never answers).
    void set_silent(bool silent);

    // Every bulk data byte sent to the board, in order (also listed among
    // the commands as verb DATA).
    Bytes data() const;

    // Commands sent to the fax facility, in order; take() empties the list.
    std::vector<FaxCommand> commands() const;
    std::vector<FaxCommand> take();

    // Board commands to script.
    static Bytes event(uint32_t event, const std::vector<Bytes> &tags = {});
    static Bytes fsk_event(bool sent_by_board, const Bytes &frame);

private:
    void builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers);

    mutable std::mutex mu_;  // iaf_, taken inside the core's lock
    std::optional<uint32_t> iaf_ = 9600;
    ScriptedBoard core_;
};

}  // namespace pyrn::testing

#endif
