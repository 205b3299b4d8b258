// The fixture of the voice tests on the scripted device: a line of the host
// library attached to the scripted voice board (module unit 0 at board
// address 0.3.2.0), its capabilities set, detached and the device
// uninstalled at the end; and the small helpers those tests share: the
// capability switch, a board command in a line of text, a result-block
// check and a temporary folder.
#ifndef PYRN_TESTS_SCRIPTED_VOICE_LINE_H
#define PYRN_TESTS_SCRIPTED_VOICE_LINE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "tovk_line.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

inline void set_cap(LINE_STRUCT *l, int bit, bool on = true)
{
    if (on)
        l->capabilities[bit / 8] |= uint8_t(1u << (bit % 8));
    else
        l->capabilities[bit / 8] &= uint8_t(~(1u << (bit % 8)));
}

// A command in a line of text: "SET 3=0", "START 3", "FINISH 3 2=1",
// "DATA 100" (its bytes), "REQUEST 2 8=-3".
inline std::string command_text(const BoardCommand &c)
{
    static const char *const verbs[] = {"NOTHING", "START", "FINISH", "DATA",     "SET",    "LET",
                                        "GET",     "RESTORE", "EVENT", "INDIRECT", "REQUEST"};
    std::string s = c.verb < 11 ? verbs[c.verb] : "?";
    if (c.verb == TOVK_VERB_DATA)
        return s + " " + std::to_string(c.data.size());
    if (c.verb != TOVK_VERB_SET)
        s += " " + std::to_string(c.specifier);
    for (const auto &t : c.tags)
        s += " " + std::to_string(t.id) + "=" + std::to_string(t.as_int());
    return s;
}

inline ::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status << ", "
                                         << code << ")";
}

// A folder under /tmp made at construction, removed with all it holds.
struct TempFolder {
    std::string path;
    explicit TempFolder(const std::string &prefix)
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            path = tmpl;
    }
    ~TempFolder()
    {
        if (!path.empty())
            (void)std::system(("rm -rf '" + path + "'").c_str());
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
};

// The device installed with one board unit at board, a line attached to
// it (what the attach sent dropped); null when the attach failed.
inline LINE_STRUCT *attach_scripted_line(ScriptedDevice &dev, m_tovk_addr board)
{
    dev.install();
    dev.add_unit(0, board);
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    LINE_STRUCT *line = TovkSessionAttach(&la);
    while (dev.pop_sent()) {
    }
    return line;
}
// The line detached (and forgotten), the device uninstalled.
inline void detach_scripted_line(ScriptedDevice &dev, LINE_STRUCT **line)
{
    if (*line != nullptr) {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(*line, &la);
        *line = nullptr;
    }
    dev.uninstall();
}

class ScriptedVoiceLine : public ::testing::Test {
public:
    const m_tovk_addr board_addr = addr(0, 3, 2, 0);
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    std::unique_ptr<ScriptedVoiceBoard> board;

    // The device installed with the board's unit, the line attached (what
    // the attach sent dropped), the capabilities on, the board behind it.
    void bring_up(std::initializer_list<int> caps)
    {
        line = attach_scripted_line(dev, board_addr);
        ASSERT_NE(line, nullptr);
        for (int cap : caps)
            set_cap(line, cap);
        board = std::make_unique<ScriptedVoiceBoard>(dev, line, board_addr);
    }
    // An idle line in a call: no operation running, connected.
    void in_call()
    {
        line->Cur_mode = 255;
        line->line_state = 3;
    }
    void TearDown() override
    {
        board.reset();
        detach_scripted_line(dev, &line);
    }
    // The commands of one facility sent since the last call, as text.
    std::vector<std::string> commands_of(uint32_t facility)
    {
        std::vector<std::string> out;
        for (const BoardCommand &c : board->take())
            if (c.facility == facility)
                out.push_back(command_text(c));
        return out;
    }
};

} // namespace pyrn::testing

#endif
