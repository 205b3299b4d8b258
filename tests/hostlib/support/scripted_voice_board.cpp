/*
 * Acts as the voice side of a board: it answers commands on six facilities, builds signal reports
 * and speech data, keeps tone tables and makes up raw frequency reports from a described tone.
 * Each command from the core passes through builtin and then pcpm_builtin, which append to the
 * same answer list. pcpm_builtin also records the tables and the detection mode that next_blips
 * reads when the core asks its generator for an event. Those tables, the mode, the tone and the
 * blip log are shared under pcpm_mu_. Raw reports need both set_blip_tone and a call progress
 * start with mode 3 or 4.
 */
#include "scripted_voice_board.h"

#include <cstdlib>
#include <cstring>

#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "tovk_voice_vocab.h"

namespace pyrn::testing {

namespace {

// Low byte first: 0x1234 becomes 34 12.
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// Puts encoded tags back to back to form the value of an enclosing tag. Nothing is added between
// them, so each must already carry its own header.
Bytes join(const std::vector<Bytes> &tags)
{
    Bytes out;
    for (const Bytes &t : tags)
        out.insert(out.end(), t.begin(), t.end());
    return out;
}

}  // namespace

ScriptedVoiceBoard::ScriptedVoiceBoard(ScriptedDevice &dev, LINE_STRUCT *line, m_tovk_addr board)
    : dev_(dev), line_(line),
      core_(dev, line, board,
            {TOVK_FAC_SIG_DET, TOVK_FAC_SIG_GEN, TOVK_FAC_CALL_SW, TOVK_FAC_TELE_CTRL, TOVK_FAC_SPEECH, TOVK_FAC_ADMIN},
            TOVK_FAC_SPEECH,
            [this](const BoardCommand &c, std::vector<BoardAnswer> *a) {
                // Both handlers see each command. builtin has no case for the table load and
                // read-back, and pcpm_builtin answers nothing else, so no command is answered
                // twice.
                builtin(c, a);
                pcpm_builtin(c, a);
            })
{
    core_.set_generator([this] { return next_blips(); });
}

void ScriptedVoiceBoard::on(uint32_t facility, uint32_t verb, uint32_t specifier, std::vector<Bytes> answer)
{
    core_.on(facility, verb, specifier, std::move(answer));
}

void ScriptedVoiceBoard::set_silent(bool silent) { core_.set_silent(silent); }

std::vector<BoardCommand> ScriptedVoiceBoard::commands() const { return core_.commands(); }

std::vector<BoardCommand> ScriptedVoiceBoard::take() { return core_.take(); }

// Filters a copy of the core's list, so the recorded commands stay there, unlike with take().
std::vector<BoardCommand> ScriptedVoiceBoard::sent(uint32_t facility, uint32_t verb) const
{
    std::vector<BoardCommand> out;
    for (const BoardCommand &c : core_.commands())
        if (c.facility == facility && c.verb == verb)
            out.push_back(c);
    return out;
}

void ScriptedVoiceBoard::report(const std::vector<Bytes> &tags)
{
    core_.play(TOVK_FAC_SIG_DET, {ScriptedBoard::event(SIGDET_EV_SIGNAL_DETECTION, tags)});
}

void ScriptedVoiceBoard::feed_report(const std::vector<Bytes> &tags)
{
    // Unlike report(), the event waits until a receive of the line finds nothing queued.
    core_.feed(TOVK_FAC_SIG_DET, {ScriptedBoard::event(SIGDET_EV_SIGNAL_DETECTION, tags)});
}

void ScriptedVoiceBoard::tone_pattern_finished()
{
    core_.play(TOVK_FAC_SIG_GEN, {ScriptedBoard::event(SIGGEN_EV_TONE_PAT_FINISHED)});
}

void ScriptedVoiceBoard::play(uint32_t facility, const std::vector<Bytes> &commands)
{
    core_.play(facility, commands);
}

void ScriptedVoiceBoard::set_module(bool hardware, uint32_t bus_type)
{
    tovk_mod_info mi;
    std::memset(&mi, 0, sizeof(mi));
    // The module number comes from the attached line, so its destination address must be filled in
    // before this call.
    mi.mod_num = line_->dest_addr.mm_bModule;
    mi.exists = 1;
    mi.num_channels = 8;
    mi.is_hardware = hardware ? 1 : 0;
    mi.bus_type = bus_type;
    dev_.set_module(mi.mod_num, mi);
}

Bytes ScriptedVoiceBoard::cp_value(uint8_t code) { return ScriptedDevice::tag_u8(SIGDET_TAG_CP_VALUE, code); }

// A tag holding two tags: the level, 1 for high, and the duration in milliseconds as two bytes.
Bytes ScriptedVoiceBoard::cp_raw(bool high, uint16_t ms)
{
    return ScriptedDevice::tag(SIGDET_TAG_CP_RAW_VALUE, SIGDET_TYPE_CP_RAW_VALUE,
                               join({ScriptedDevice::tag_u8(SIGDET_TAG_RAW_HIGH_OR_LOW, high ? 1 : 0),
                                     ScriptedDevice::tag(SIGDET_TAG_RAW_DURATION, SIGDET_TYPE_RAW_DURATION, le16(ms))}));
}

// The durations follow each other without a count, two bytes each: {500, 250} gives F4 01 FA 00. A
// reader gets their number from the tag's length.
Bytes ScriptedVoiceBoard::cp_cadence(const std::vector<uint16_t> &ms)
{
    Bytes v;
    for (uint16_t m : ms) {
        const Bytes b = le16(m);
        v.insert(v.end(), b.begin(), b.end());
    }
    return ScriptedDevice::tag(SIGDET_TAG_CP_CADENCE, SIGDET_TYPE_CP_CADENCE, v);
}

// Tags nest three deep: the list holds one descriptor for each tone, and each descriptor holds a
// frequency and a level. A negative level travels as two's complement, so -20 becomes 0xFFEC, sent
// as EC FF.
Bytes ScriptedVoiceBoard::cp_tone_list(const std::vector<std::pair<uint16_t, int16_t>> &tones)
{
    std::vector<Bytes> descs;
    for (const auto &[freq, level] : tones)
        descs.push_back(ScriptedDevice::tag(
            SIGDET_TAG_CP_TONE_DESC, SIGDET_TYPE_CP_TONE_DESC,
            join({ScriptedDevice::tag(SIGDET_TAG_CP_FREQ, SIGDET_TYPE_CP_FREQ, le16(freq)),
                  ScriptedDevice::tag(SIGDET_TAG_CP_LEVEL, SIGDET_TYPE_CP_LEVEL, le16(uint16_t(level)))})));
    return ScriptedDevice::tag(SIGDET_TAG_CP_TONE_LIST, SIGDET_TYPE_CP_TONE_LIST, join(descs));
}

Bytes ScriptedVoiceBoard::dtmf(char digit)
{
    return ScriptedDevice::tag(SIGDET_TAG_DTMF_VALUE, SIGDET_TYPE_DTMF_VALUE, {uint8_t(digit)});
}

Bytes ScriptedVoiceBoard::bytes_processed(uint32_t n) { return ScriptedDevice::tag_u32(SPEECH_TAG_BYTES_PROCESSED, n); }

void ScriptedVoiceBoard::playback_finished(uint32_t bytes)
{
    core_.play(TOVK_FAC_SPEECH, {ScriptedBoard::event(SPEECH_EV_PLAYBACK_FINISHED, {bytes_processed(bytes)})});
}

Bytes ScriptedVoiceBoard::speech_data(const Bytes &bytes, uint32_t bits)
{
    // Zero bits means that all the bytes count: 3 bytes give 24. Pass a number when the last byte
    // is only partly used. The field holds 16 bits, so a piece must stay below 8192 bytes.
    if (bits == 0)
        bits = uint32_t(8 * bytes.size());
    Bytes body = le16(uint16_t(bits));
    // The data follows a four-byte header: the bit count, then a stream number of zero.
    const Bytes stream = le16(0);
    body.insert(body.end(), stream.begin(), stream.end());
    body.insert(body.end(), bytes.begin(), bytes.end());
    return ScriptedDevice::command(TOVK_VERB_DATA, 0, {body});
}

void ScriptedVoiceBoard::record_data(const Bytes &bytes, uint32_t bits)
{
    core_.play(TOVK_FAC_SPEECH, {speech_data(bytes, bits)});
}

void ScriptedVoiceBoard::feed_record_data(const std::vector<Bytes> &pieces)
{
    std::vector<Bytes> cmds;
    // Each piece becomes its own DATA command with its full bit count, so the line gets them one
    // packet at a time.
    for (const Bytes &p : pieces)
        cmds.push_back(speech_data(p));
    core_.feed(TOVK_FAC_SPEECH, cmds);
}

Bytes ScriptedVoiceBoard::rtp_notify(uint8_t kind, uint16_t unit, const Bytes &report, bool continued)
{
    std::vector<Bytes> tags = {ScriptedDevice::tag(46, 0x04, {kind}), ScriptedDevice::tag(79, 0x05, le16(unit)),
                               ScriptedDevice::tag_u8(117, continued ? 1 : 0)};
    // An empty report leaves its tag out altogether rather than sending one of zero length.
    if (!report.empty())
        tags.push_back(ScriptedDevice::tag(205, 0x00, report));
    return ScriptedBoard::event(16, tags);
}

// Starts and finishes of detection and generation answer their events; a
// digit played is done at once (started, then finished).
void ScriptedVoiceBoard::builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers)
{
    // Puts all the given events into a single answer in list order, so a digit's started event
    // stays ahead of its finished event.
    auto ev = [&](uint32_t fac, std::vector<uint32_t> events) {
        BoardAnswer a{fac, {}};
        for (uint32_t e : events)
            a.commands.push_back(ScriptedBoard::event(e));
        answers->push_back(std::move(a));
    };
    const bool start = c.verb == TOVK_VERB_START, finish = c.verb == TOVK_VERB_FINISH;
    if (c.facility == TOVK_FAC_SIG_DET && (start || finish)) {
        switch (c.specifier) {
        case SIGDET_MODE_DISS: ev(c.facility, {start ? SIGDET_EV_DISS_STARTED : SIGDET_EV_DISS_FINISHED}); break;
        case SIGDET_MODE_CALL_PROGRESS_DETECT:
            ev(c.facility, {start ? SIGDET_EV_CP_DETECTION_STARTED : SIGDET_EV_CP_DETECTION_FINISHED});
            break;
        case SIGDET_MODE_DTMF_DETECTION:
            ev(c.facility, {start ? SIGDET_EV_TONE_DETECT_STARTED : SIGDET_EV_TONE_DETECT_FINISHED});
            break;
        default: break;
        }
    } else if (c.facility == TOVK_FAC_SIG_GEN && start) {
        switch (c.specifier) {
        case SIGGEN_MODE_TONE: ev(c.facility, {SIGGEN_EV_DTMF_STARTED, SIGGEN_EV_TONE_FINISHED}); break;
        case SIGGEN_MODE_CP: ev(c.facility, {SIGGEN_EV_CP_STARTED}); break;
        // Only the start is answered here; the test ends the pattern itself with
        // tone_pattern_finished().
        case SIGGEN_MODE_TONE_PAT: ev(c.facility, {SIGGEN_EV_TONE_PAT_STARTED}); break;
        default: break;
        }
    } else if (c.facility == TOVK_FAC_SIG_GEN && finish && c.specifier == SIGGEN_MODE_CP) {
        ev(c.facility, {SIGGEN_EV_CP_FINISHED});
    } else if (c.facility == TOVK_FAC_SPEECH && (start || finish)) {
        // A play or record starts at once and ends when asked to.
        if (c.specifier == SPEECH_MODE_PLAY)
            ev(c.facility, {start ? SPEECH_EV_PLAYBACK_STARTED : SPEECH_EV_PLAYBACK_FINISHED});
        else if (c.specifier == SPEECH_MODE_RECORD)
            ev(c.facility, {start ? SPEECH_EV_RECORD_STARTED : SPEECH_EV_RECORD_FINISHED});
    }
}

void ScriptedVoiceBoard::set_pcpm_loads(bool loads)
{
    std::lock_guard<std::mutex> g(pcpm_mu_);
    // Affects later load commands only. A refused load leaves the table already under that number
    // as it was.
    pcpm_loads_ = loads;
}

void ScriptedVoiceBoard::set_pcpm_table(uint8_t number, const std::vector<Bytes> &tags)
{
    std::lock_guard<std::mutex> g(pcpm_mu_);
    // Stores the table whatever set_pcpm_loads() says. Leave the table number out of the tags,
    // since the read-back adds it.
    pcpm_tables_[number] = tags;
}

std::vector<Bytes> ScriptedVoiceBoard::pcpm_table(uint8_t number) const
{
    std::lock_guard<std::mutex> g(pcpm_mu_);
    auto it = pcpm_tables_.find(number);
    // An unknown number and a table stored without tags both come back empty.
    return it == pcpm_tables_.end() ? std::vector<Bytes>{} : it->second;
}

// The board's tone-table slots: a load keeps the command's tags under its
// table number; a read-back hands them back.
void ScriptedVoiceBoard::pcpm_builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers)
{
    if (c.facility != TOVK_FAC_SIG_DET)
        return;
    std::lock_guard<std::mutex> g(pcpm_mu_);
    // Stops the raw reports but keeps the tables, the tone and the blip log for the next start.
    if (c.specifier == SIGDET_MODE_CALL_PROGRESS_DETECT && c.verb == TOVK_VERB_FINISH)
        raw_mode_ = 0;
    if (c.verb != TOVK_VERB_START)
        return;
    const BoardTag *num = c.find(SIGDET_TAG_PCPM_TABLE_NUM);
    // A command without a table number means table 0.
    const uint8_t number = num != nullptr ? uint8_t(num->as_int()) : 0;
    if (c.specifier == SIGDET_MODE_CALL_PROGRESS_DETECT) {
        const BoardTag *mode = c.find(SIGDET_TAG_PCPM_MODE);
        // Modes 3 and 4 turn the generator on; a start with another mode, or none, turns it off.
        // Each start also resets the sample count and the reported flag, so the cadence begins
        // again from its first entry.
        raw_mode_ = mode != nullptr && (mode->as_int() == 3 || mode->as_int() == 4) ? int(mode->as_int()) : 0;
        raw_table_ = number;
        sample_ = 0;
        reported_ = false;
        return;
    }
    if (c.specifier == SIGDET_MODE_LOAD_PCPM_TABLE) {
        if (pcpm_loads_) {
            std::vector<Bytes> kept;
            // The tags are encoded again without the table number, because the read-back puts its
            // own in front and would otherwise carry it twice.
            for (const BoardTag &t : c.tags)
                if (t.id != SIGDET_TAG_PCPM_TABLE_NUM)
                    kept.push_back(ScriptedDevice::tag(t.id, uint8_t(t.type), t.value));
            pcpm_tables_[number] = std::move(kept);
        }
        answers->push_back(
            {c.facility,
             {ScriptedBoard::event(pcpm_loads_ ? SIGDET_EV_PCPM_TABLE_LOADED : SIGDET_EV_PCPM_TABLE_NOT_LOADED)}});
    } else if (c.specifier == SIGDET_MODE_GET_PCPM_TABLE) {
        std::vector<Bytes> tags = {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TABLE_NUM, number)};
        auto it = pcpm_tables_.find(number);
        // A number that was never stored answers with a tone count of 0, so the host still gets a
        // reply.
        if (it != pcpm_tables_.end())
            tags.insert(tags.end(), it->second.begin(), it->second.end());
        else
            tags.push_back(ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_TONE_COUNT, 0));
        answers->push_back({c.facility, {ScriptedBoard::event(SIGDET_EV_SIGNAL_DETECTION, tags)}});
    }
}

void ScriptedVoiceBoard::set_blip_tone(const BlipTone &tone)
{
    std::lock_guard<std::mutex> g(pcpm_mu_);
    // Leaves sample_ and reported_ alone: a tone changed during detection goes on from the current
    // sample, and a finished report is not repeated until the next start.
    tone_ = tone;
    tone_set_ = true;
}

std::vector<std::pair<uint16_t, bool>> ScriptedVoiceBoard::blips() const
{
    std::lock_guard<std::mutex> g(pcpm_mu_);
    // The log grows over all runs, silent samples included, because a new start does not clear it.
    return blips_;
}

// Encodes five blips and then a flags word, 12 bytes in all. The wideband flags run downwards from
// bit 12 for the first blip to bit 8 for the fifth, so the first and third set give 0x1400.
Bytes ScriptedVoiceBoard::freq_buffer(const uint16_t blips[5], const bool wideband[5])
{
    Bytes v;
    uint16_t flags = 0;
    for (int i = 0; i < 5; ++i) {
        const Bytes b = le16(blips[i]);
        v.insert(v.end(), b.begin(), b.end());
        if (wideband[i])
            flags = uint16_t(flags | 1u << (12 - i));
    }
    const Bytes f = le16(flags);
    v.insert(v.end(), f.begin(), f.end());
    return ScriptedDevice::tag(SIGDET_TAG_PCPM_DSP_FREQ_BUFFER, 0x01, v);
}

// The next report of the running raw mode, from the tone and the filters
// of the table in use.
std::optional<Bytes> ScriptedVoiceBoard::next_blips()
{
    Bytes event;
    {
        std::lock_guard<std::mutex> g(pcpm_mu_);
        if (raw_mode_ == 0 || !tone_set_)
            return std::nullopt;
        // Mode 3 sends blips until report_after samples have passed, then one final value, then
        // nothing until the next start. Samples advance by five, so a report_after of 12 fires on
        // the fourth call, when sample_ is 15. A negative report_after never fires, and mode 4
        // ignores it.
        if (raw_mode_ == 3 && tone_.report_after >= 0 && sample_ >= tone_.report_after) {
            if (reported_)
                return std::nullopt;
            reported_ = true;
            event = ScriptedBoard::event(SIGDET_EV_SIGNAL_DETECTION,
                                         {ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_VALUE, tone_.value),
                                          ScriptedDevice::tag_u8(SIGDET_TAG_PCPM_VALUE_INDEX, tone_.index)});
        } else {
            uint16_t freqs[12] = {};
            // Looked up again for each event, so a table loaded during detection takes effect at
            // the next one.
            auto it = pcpm_tables_.find(raw_table_);
            if (it != pcpm_tables_.end())
                for (const Bytes &t : it->second) {
                    // a kept tag: length, id, type, value; PCPM_FREQS carries 12 u16
                    args_packet a;
                    std::memset(&a, 0, sizeof(a));
                    // The tag reader takes writable pointers and moves them along, so it works on
                    // a copy and the stored table stays intact.
                    Bytes copy = t;
                    unsigned char *cur = copy.data(), *val = nullptr;
                    uint32_t left = uint32_t(copy.size()), len, id, type, vlen;
                    if (_tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_START) == 1 &&
                        id == SIGDET_TAG_PCPM_FREQS)
                        for (uint32_t i = 0; i < 12 && 2 * i + 1 < vlen; ++i)
                            freqs[i] = uint16_t(val[2 * i] | val[2 * i + 1] << 8);
                }
            // Returns the first filter slot within the tolerance, or -1. With a tolerance of 20,
            // 440 Hz matches a slot at 450. Zero marks an unused tone or slot and never matches.
            auto slot_of = [&](uint16_t f) {
                for (int i = 0; i < 12; ++i)
                    if (f != 0 && freqs[i] != 0 && std::abs(int(freqs[i]) - int(f)) <= tone_.tolerance)
                        return i;
                return -1;
            };
            // The cadence counts samples, not milliseconds, and its entries alternate on and off
            // from the first. With {4, 4}, samples 0 to 3 are on, 4 to 7 off, and 8 is on again.
            // An empty cadence gives a steady tone.
            long period = 0;
            for (int c : tone_.cadence)
                period += c;
            uint16_t blips[5];
            bool wide[5];
            for (int i = 0; i < 5; ++i, ++sample_) {
                bool on = true;
                if (period > 0) {
                    long at = sample_ % period;
                    size_t k = 0;
                    // at starts below the sum of the entries, so the walk stops before k passes
                    // the end.
                    while (at >= tone_.cadence[k]) {
                        at -= tone_.cadence[k];
                        ++k;
                    }
                    on = k % 2 == 0;
                }
                uint16_t b = 0;
                if (on) {
                    int a = slot_of(tone_.freq1), c = slot_of(tone_.freq2);
                    // An alternating tone sends freq1 on even samples and freq2 on odd ones, so
                    // each blip carries at most one slot.
                    if (tone_.alternate) {
                        a = sample_ % 2 == 0 ? a : c;
                        c = -1;
                    }
                    // Two slots set bit 15, the second slot in bits 4 to 7 and the first in bits 0
                    // to 3: slots 1 and 3 with both set and reason2 2 give 0xA831. A single slot
                    // sets bit 11 with reason1 from bit 8: slot 5 with reason1 1 gives 0x0905.
                    if (a >= 0 && c >= 0)
                        b = uint16_t(0x8000 | (tone_.both ? 0x0800 : 0) | (tone_.reason2 & 7) << 12 | c << 4 | a);
                    else if (a >= 0 || c >= 0)
                        b = uint16_t(0x0800 | (tone_.reason1 & 7) << 8 | (a >= 0 ? a : c));
                }
                blips[i] = b;
                // Follows the cadence alone, so a tone that matches no filter shows as a zero blip
                // with its wideband flag set.
                wide[i] = on;
                blips_.emplace_back(b, on);
            }
            event = ScriptedBoard::event(SIGDET_EV_SIGNAL_DETECTION, {freq_buffer(blips, wide)});
        }
    }
    // Done after pcpm_mu_ is released, so neither the device nor the core is called with it held.
    // Each event moves the virtual clock on by 75 ms, or 15 ms a blip, so a waiting host sees time
    // pass.
    dev_.advance_ms(75);
    return core_.to_line(TOVK_FAC_SIG_DET, {event});
}

}  // namespace pyrn::testing
