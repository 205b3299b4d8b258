/*
 * Gives the shared scripting core the one fax facility to watch and the answers a fax board makes
 * by itself. Scripts, recorded commands and events to play pass straight through to core_; the
 * core in turn calls builtin with a parsed command and a list to append answers to. The only state
 * kept here is iaf_, guarded by mu_ so that a test can change it while commands are being
 * answered.
 */
#include "scripted_fax_board.h"

#include "tovk_fax_vocab.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

// The callback holds this, so the object must not move; the deleted copy operations see to that.
// mu_ and iaf_ are declared before core_, so they exist before the core gets the callback and
// outlive it.
ScriptedFaxBoard::ScriptedFaxBoard(ScriptedDevice &dev, LINE_STRUCT *line, m_tovk_addr board)
    : core_(dev, line, board, {TOVK_FAX_FACILITY}, TOVK_FAX_FACILITY,
            [this](const BoardCommand &c, std::vector<BoardAnswer> *answers) { builtin(c, answers); })
{
}

ScriptedFaxBoard::~ScriptedFaxBoard() = default;

void ScriptedFaxBoard::on(uint32_t verb, uint32_t specifier, std::vector<Bytes> answer)
{
    core_.on(TOVK_FAX_FACILITY, verb, specifier, std::move(answer));
}

void ScriptedFaxBoard::set_iaf_max_bit_rate(std::optional<uint32_t> v)
{
    // mu_ is taken inside the core's lock, so do not call into core_ while holding it.
    std::lock_guard<std::mutex> g(mu_);
    iaf_ = v;
}

void ScriptedFaxBoard::set_silent(bool silent) { core_.set_silent(silent); }

std::vector<FaxCommand> ScriptedFaxBoard::commands() const { return core_.commands(); }

std::vector<FaxCommand> ScriptedFaxBoard::take() { return core_.take(); }

Bytes ScriptedFaxBoard::data() const { return core_.data(); }

Bytes ScriptedFaxBoard::event(uint32_t event, const std::vector<Bytes> &tags)
{
    return ScriptedBoard::event(event, tags);
}

Bytes ScriptedFaxBoard::fsk_event(bool sent_by_board, const Bytes &frame)
{
    // Direction 0 marks a frame the board sent, 1 one it did not.
    return event(FAXEV_FSK_DATA, {ScriptedDevice::tag_u8(FAXTAG_FSK_DIR, sent_by_board ? 0 : 1),
                                  ScriptedDevice::tag(FAXTAG_FSK_DATA, 0x00, frame)});
}

void ScriptedFaxBoard::play(const std::vector<Bytes> &commands) { core_.play(TOVK_FAX_FACILITY, commands); }

void ScriptedFaxBoard::feed(const std::vector<Bytes> &commands) { core_.feed(TOVK_FAX_FACILITY, commands); }

// START XMIT_RCV answers XMIT_RCV_STARTED (with the maximum bit rate of
// the IAF when one is set), the relay's START and FINISH TRANSCODE their
// events.
void ScriptedFaxBoard::builtin(const BoardCommand &c, std::vector<BoardAnswer> *answers)
{
    if (c.verb == TOVK_VERB_START && c.specifier == FAXMODE_XMIT_RCV) {
        std::vector<Bytes> tags;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (iaf_)
                tags.push_back(ScriptedDevice::tag_u32(FAXTAG_IAF_MAX_BIT_RATE, *iaf_));
        }
        answers->push_back({TOVK_FAX_FACILITY, {event(FAXEV_XMIT_RCV_STARTED, tags)}});
    } else if (c.verb == TOVK_VERB_START && c.specifier == FAXMODE_TRANSCODE) {
        answers->push_back({TOVK_FAX_FACILITY, {event(FAXEV_TRANSCODE_STARTED)}});
    } else if (c.verb == TOVK_VERB_FINISH && c.specifier == FAXMODE_TRANSCODE) {
        answers->push_back({TOVK_FAX_FACILITY, {event(FAXEV_TRANSCODE_FINISHED)}});
    }
}

}  // namespace pyrn::testing
