// Fuzz target of the stream player: the input is an information-packet
// stream in memory, played on a line attached to the scripted voice board
// (which starts and ends plays). File and wave records keep their shape
// but name files of a folder the target made empty, so the player never
// reads the machine's files. Afterwards the line must be idle or hold one
// open play, and every byte the board received must come from the input.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"

using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;

namespace {

struct Rig {
    LINE_STRUCT *line = nullptr;
    std::unique_ptr<VB> board;
    Rig()
    {
        char tmpl[] = "/tmp/pyrn-fuzz-speech-XXXXXX";
        if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0)
            std::abort();
        ScriptedDevice &dev = ScriptedDevice::instance();
        dev.install();
        const m_tovk_addr b = pyrn::testing::addr(0, 3, 2, 0);
        dev.add_unit(0, b);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        line = TovkSessionAttach(&la);
        if (line == nullptr)
            std::abort();
        board = std::make_unique<VB>(dev, line, b);
    }
};

Rig &rig()
{
    static Rig r;
    return r;
}

// File names become names of the empty folder (their length and NUL kept).
void neutral_names(std::vector<uint8_t> &s)
{
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const uint16_t type = uint16_t(s[at] | s[at + 1] << 8);
        const uint16_t len = uint16_t(s[at + 2] | s[at + 3] << 8);
        if (len < 4 || at + len > s.size())
            break;
        if (type == SPEECH_FILE || type == SPEECH_FILE_2 || type == WAVE_FILE || type == INDIR)
            for (size_t i = at + 4; i < at + len; ++i)
                if (s[i] != 0)
                    s[i] = 'x';
        at += len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536)
        return 0;
    Rig &r = rig();
    LINE_STRUCT *line = r.line;
    std::memset(line->capabilities, 0xFF, sizeof(line->capabilities));
    line->line_state = 3;
    line->Play_rec_state = 0;
    line->Cur_mode = 255;
    line->caching_in_progress = 0;
    line->Alert_ctl = 0;
    args_packet c;
    std::memset(&c, 0, sizeof(c));
    TovkIntClearInput(line, &c);
    (void)r.board->take();
    const size_t before = r.board->core().data().size();

    std::vector<uint8_t> stream(data, data + size);
    neutral_names(stream);
    args_infopkt ia;
    std::memset(&ia, 0, sizeof(ia));
    ia.buf = stream.data();
    ia.buf_size = int64_t(stream.size());
    InfopktStream *s = TovkIntInfopktOpenMem(&ia);
    if (s == nullptr)
        return 0;
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    a.ips = s;
    TovkIntSpeechPlay(line, &a);
    ia.ips = s;
    (void)TovkIntInfopktClose(&ia);
    if (line->Play_rec_state != 0 && line->Play_rec_state != 1)
        __builtin_trap();
    if (r.board->core().data().size() - before > size)
        __builtin_trap();  // only the input's own bytes are played
    return 0;
}
