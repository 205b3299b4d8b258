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
#include <optional>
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
    // Speech (facility 2): a play or record starts at once (its STARTED
    // event) and ends on FINISH (its FINISHED event, no byte count); bulk
    // data is recorded under the facility. A BYTES_PROCESSED tag, and the
    // end of the play sent by the board itself, now.
    static Bytes bytes_processed(uint32_t n);
    void playback_finished(uint32_t bytes);
    // Recorded speech: a DATA of the facility (stream 0; bits 0 means 8 x
    // the bytes), now, or one per receive that finds nothing queued.
    static Bytes speech_data(const Bytes &bytes, uint32_t bits = 0);
    void record_data(const Bytes &bytes, uint32_t bits = 0);
    void feed_record_data(const std::vector<Bytes> &pieces);
    // An administration BOARD_NOTIFY event of an RTP notification: its
    // kind, the channel, an RTCP report (or a piece of one; none when
    // empty) and whether it continues in a following command.
    static Bytes rtp_notify(uint8_t kind, uint16_t unit, const Bytes &report, bool continued);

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

    // A tone on the line as the detector's raw modes report it (START of
    // CALL_PROGRESS_DETECT with PCPM_MODE 4, automatic, or 3, plain, until
    // its FINISH): 15 ms samples, five to a SIGNAL_DETECTION with
    // PCPM_DSP_FREQ_BUFFER, each naming the filter slots of the table in
    // use that lie within tolerance of the tone's frequencies while it
    // sounds. Each such event moves the virtual clock on by 75 ms. In the
    // plain mode the board ends with one PCPM_VALUE report.
    struct BlipTone {
        uint16_t freq1 = 0, freq2 = 0;  // Hz, 0 none
        std::vector<int> cadence;       // samples of sound, silence, sound, ... repeated; empty: steady
        uint8_t reason2 = 0;            // reason code of two-frequency blips (bits 12-14)
        uint8_t reason1 = 0;            // of one-frequency blips (bits 8-10)
        bool both = false;              // two-frequency blips with bit 11 set as well
        int report_after = -1;          // plain mode: samples before the PCPM_VALUE report
        uint8_t value = 0;              // its PCPM_VALUE
        uint8_t index = 0;              // and PCPM_VALUE_INDEX
        int tolerance = 10;             // Hz
        bool alternate = false;         // the two frequencies in turn, one per sample
    };
    void set_blip_tone(const BlipTone &tone);
    // The samples generated so far (blip, wide-band flag).
    std::vector<std::pair<uint16_t, bool>> blips() const;
    // A PCPM_DSP_FREQ_BUFFER of five blips and their wide-band flags.
    static Bytes freq_buffer(const uint16_t blips[5], const bool wideband[5]);

private:
    static void builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers);
    void pcpm_builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers);
    std::optional<Bytes> next_blips();

    ScriptedDevice &dev_;
    LINE_STRUCT *line_;
    mutable std::mutex pcpm_mu_;
    bool pcpm_loads_ = true;
    std::map<uint8_t, std::vector<Bytes>> pcpm_tables_;
    BlipTone tone_;
    bool tone_set_ = false;
    int raw_mode_ = 0;       // PCPM_MODE of the running raw mode, 0 none
    uint8_t raw_table_ = 0;  // its table number
    long sample_ = 0;        // samples generated in this raw mode
    bool reported_ = false;
    std::vector<std::pair<uint16_t, bool>> blips_;
    ScriptedBoard core_;
};

}  // namespace pyrn::testing

#endif
