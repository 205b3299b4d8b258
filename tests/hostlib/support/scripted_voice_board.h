// A scripted voice board on the scripted device: the board's signal
// detection (facility 5), tone generation (6), call switching (7) and
// telephony control (8) as a host test sees them, on the scripting core of
// scripted_board.h. It records every command the host sends to them,
// answers by (facility, verb, specifier) what a test scripted and
// otherwise the starts and finishes of detection and generation with
// their events, sends unsolicited detection reports (SIGNAL_DETECTION) and
// the end of a tone pattern (TONE_PAT_FINISHED), and sets the module
// records that the host library asks the driver for.
#ifndef PYRN_TESTS_SCRIPTED_VOICE_BOARD_H
#define PYRN_TESTS_SCRIPTED_VOICE_BOARD_H

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "scripted_board.h"
#include "scripted_device.h"

namespace pyrn::testing {

class ScriptedVoiceBoard {
public:
    ScriptedVoiceBoard(ScriptedDevice &dev, LINE_STRUCT *line, m_tovk_addr board);
    ScriptedVoiceBoard(const ScriptedVoiceBoard &) = delete;
    ScriptedVoiceBoard &operator=(const ScriptedVoiceBoard &) = delete;

    // The next command (facility, verb, specifier) is answered with these
    // commands of the facility, in one packet, before the built-in answers.
    void on(uint32_t facility, uint32_t verb, uint32_t specifier, std::vector<Bytes> answer);
    void set_silent(bool silent);

    // Commands sent, in order; take() empties the list.
    std::vector<BoardCommand> commands() const;
    std::vector<BoardCommand> take();
    // Those of one facility and verb, in order.
    std::vector<BoardCommand> sent(uint32_t facility, uint32_t verb) const;

    // A SIGNAL_DETECTION report with these tags, queued to the line now,
    // or (feed) when a receive of the line finds nothing queued.
    void report(const std::vector<Bytes> &tags);
    void feed_report(const std::vector<Bytes> &tags);
    // The end of the tone pattern playing (TONE_PAT_FINISHED), now.
    void tone_pattern_finished();
    // Board commands of a facility to the line, now.
    void play(uint32_t facility, const std::vector<Bytes> &commands);

    // The module record the driver gives for the line's module: hardware
    // on bus type bus (1 an ISA board), or a virtual module.
    void set_module(bool hardware, uint32_t bus_type);

    // Report tags.
    static Bytes cp_value(uint8_t code);
    static Bytes cp_raw(bool high, uint16_t ms);
    static Bytes cp_cadence(const std::vector<uint16_t> &ms);
    // A CP_TONE_LIST of descriptions {frequency Hz, level cBm}.
    static Bytes cp_tone_list(const std::vector<std::pair<uint16_t, int16_t>> &tones);
    static Bytes dtmf(char digit);

    ScriptedBoard &core() { return core_; }

    // Call-progress tone tables: a LOAD_PCPM_TABLE start is answered
    // PCPM_TABLE_LOADED (the table's tags kept under its number) or, with
    // set_pcpm_loads(false), PCPM_TABLE_NOT_LOADED; a GET_PCPM_TABLE start
    // is answered by a SIGNAL_DETECTION with PCPM_TABLE_NUM and the kept
    // tags of that table (PCPM_TONE_COUNT 0 when none is kept).
    void set_pcpm_loads(bool loads);
    // The tags of table number (without PCPM_TABLE_NUM), as the board holds them.
    void set_pcpm_table(uint8_t number, const std::vector<Bytes> &tags);
    std::vector<Bytes> pcpm_table(uint8_t number) const;

private:
    static void builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers);
    void pcpm_builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers);

    ScriptedDevice &dev_;
    LINE_STRUCT *line_;
    mutable std::mutex pcpm_mu_;
    bool pcpm_loads_ = true;
    std::map<uint8_t, std::vector<Bytes>> pcpm_tables_;
    ScriptedBoard core_;
};

}  // namespace pyrn::testing

#endif
