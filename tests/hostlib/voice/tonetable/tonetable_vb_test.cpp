// The tone-table library against the virtual board: the board runs as
// virtual module 5 over the in-process driver core with a scripted DSP that
// can run call-progress tone tables; a host line on its signal detection
// loads a table file, edits and saves a tone, installs the table into the
// board's table 1 and reads it back into the master table.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "admin.h"
#include "scripted_dsp.h"
#include "tonetable_fixture.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_voice_vocab.h"
#include "varnel_inproc.h"
#include "vbtest_support.h"

namespace {

using namespace pyrn::pcpm;
using pyrn::testing::golden_image;

constexpr int kBoardKey = 5015, kAppKey = 6016;

// The board's signal detection shows its tone-table capability when asked.
bool capabilities(LINE_STRUCT *line)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = 127;  // GET_CAPABILITIES
    pa.incoming_flag = 2;
    pa.timeout = 2000;
    if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT))
        return false;
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_SIG_DET;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = 126;  // CAPABILITIES_LIST
    w.timeout = 3000;
    w.pkt_buf = buf;
    w.pkt_len = sizeof(buf);
    return TovkIntWaitCmd(line, &w) == 1;
}

TEST(ToneTableVirtualBoard, InstallAndReadBackAnEditedTable)
{
    auto r = vbtest::RunInChild([] {
        setenv("VARNEL_DEVICE", "inproc", 1);
        varnel_inproc_process_key_set(kBoardKey);
        vbtest::ScriptedDsp::Install();
        VirtBoardParams p;
        std::memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 4;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        ADM_DSPCapReport()->flags = 0x0100;  // the DSP runs tone tables

        varnel_inproc_process_key_set(kAppKey);
        args_line_admin la;
        std::memset(&la, 0, sizeof la);
        la.unit = -1;
        la.dest_addr = m_tovk_addr{5, 2, 5, 1};
        la.mode = TOVK_SESSION_MODE_LINE;
        LINE_STRUCT *line = TovkSessionAttach(&la);
        ASSERT_NE(line, nullptr) << la.res.status << " " << la.res.code;
        ASSERT_TRUE(vbtest::WaitFor([&] { return capabilities(line); }, 5000));

        // The table file, with its Busy tone edited to 0.4 s on and off.
        char dir[] = "/tmp/pyrn-tonetable-vb-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const std::string path = std::string(dir) + "/tones.tbl";
        const PcpmFileImage img = golden_image();
        ASSERT_EQ(RwSaveToneTable(path.c_str(), &img), 0);
        ASSERT_EQ(ZV_LoadPCPMtable(path.c_str()), 0);
        ZumeEntry z;
        ASSERT_EQ(ZV_LoadZumeEntry("Busy", &z), 0);
        z.Tone1.Seg[0].MinOn = z.Tone1.Seg[1].MinOn = 22;
        z.Tone1.Seg[0].MaxOn = z.Tone1.Seg[1].MaxOn = 28;
        z.OnTime1 = z.OffTime1 = 25;
        ASSERT_EQ(ZV_SaveZumeEntry(&z, 1, 2, 1, -1, 0, 0, "Busy"), 0x4000);
        ASSERT_EQ(ZV_SavePCPMtable(path.c_str()), 0);
        ASSERT_EQ(ZV_LoadPCPMtable(path.c_str()), 0);

        ASSERT_EQ(ZV_InstallNewPCPMtable(line, 1), 0);
        const PcpmParam2_s sent = state().MstrPCPM;
        PcpmTone2_s rows[16];
        std::memcpy(rows, state().MstrTones, sizeof(rows));
        DefaultAllVariables();
        ASSERT_EQ(ZV_LoadDriverPCPMtable(line, 1), 0);
        const PcpmParam2_s &back = state().MstrPCPM;
        EXPECT_EQ(back.TableSize, 4);
        EXPECT_EQ(back.StructureSize, sent.StructureSize);
        EXPECT_EQ(back.MaxStartSilence, sent.MaxStartSilence);
        EXPECT_EQ(back.SoundSpike, sent.SoundSpike);
        EXPECT_EQ(std::memcmp(back.Filter.Freq, sent.Filter.Freq, sizeof(sent.Filter.Freq)), 0);
        EXPECT_EQ(back.Filter.MinEnergy, sent.Filter.MinEnergy);
        // The rows: the same types, frequencies and codes; the board keeps
        // its times in its own units, which may widen a window by a unit.
        for (int i = 0; i < 4; ++i) {
            const PcpmTone2_s &a = rows[i], &b = state().MstrTones[i];
            EXPECT_EQ(b.Type, a.Type) << i;
            EXPECT_EQ(b.ToneId, a.ToneId) << i;
            for (int g = 0; g < 2; ++g) {
                EXPECT_EQ(b.Seg[g].Freq1, a.Seg[g].Freq1) << i;
                EXPECT_EQ(b.Seg[g].Freq2, a.Seg[g].Freq2) << i;
                if (a.Seg[g].MaxOn == 0xFFFF) {
                    EXPECT_EQ(b.Seg[g].MaxOn, 0xFFFF) << i;
                    continue;
                }
                EXPECT_NEAR(b.Seg[g].MinOn, a.Seg[g].MinOn, 1) << i << "/" << g;
                EXPECT_NEAR(b.Seg[g].MaxOn, a.Seg[g].MaxOn, 1) << i << "/" << g;
            }
        }
        EXPECT_NEAR(state().MstrTones[0].Seg[0].MinOn, 22, 1);
        EXPECT_EQ(state().ToneCount, 4);

        std::memset(&la, 0, sizeof la);
        TovkSessionDetach(line, &la);
        std::system((std::string("rm -rf ") + dir).c_str());
        varnel_inproc_process_key_set(kBoardKey);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
