// The line dump: field lines, DSP blocks bounded by the structure's records,
// texts bounded by their fields, and the password never printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config.h"
#include "tovk_hist.h"
#include "tovk_os.h"

namespace {

std::string DumpOf(LINE_STRUCT *l)
{
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    TovkLineDumpStructure(l, f);
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return s;
}

int Count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

TEST(LineDump, FieldsTextsAndDspBlocks)
{
    auto l = std::make_unique<LINE_STRUCT>();
    std::memset(l.get(), 0, sizeof(*l));
    l->unit = 3;
    l->dest_addr = {0, 4, 2, 1};
    l->Num_dsp_vers = 2;
    l->dsp_ver[1].major = 7;
    std::memcpy(l->dsp_ver[1].date, "2026-12-15", 10);
    std::memset(l->DID_digits, '5', sizeof(l->DID_digits));  // no terminator
    std::memcpy(l->Info_res_buf.password, "secret", 6);
    l->Confirm_value = 0xAB;
    l->dis_dtc[1] = 9;
    l->dcs[47] = 4;
    l->Notify_func = [](LINE_STRUCT *, unsigned, void *) { return 0; };
    std::string out = DumpOf(l.get());
    EXPECT_NE(out.find("\n\n>>***** Line Structure Values *****<<\nUnit number is 3\n"), std::string::npos);
    EXPECT_NE(out.find("Destination mod,chan,machine is 02.04.01\n"), std::string::npos);
    EXPECT_NE(out.find("DID digits is " + std::string(256, '5') + "\n"), std::string::npos) << "bounded by its field";
    EXPECT_EQ(out.find("secret"), std::string::npos) << "the password's text is never printed";
    EXPECT_NE(out.find("Info_res_buf.password is present"), std::string::npos);
    EXPECT_NE(out.find("Confirm value is ab\n"), std::string::npos);
    EXPECT_EQ(Count(out, " major is "), 4) << "boot ROM, control processor and two DSPs";
    EXPECT_NE(out.find("DSP 1 major is 7\nDSP 1 middle is 0\nDSP 1 minor is 0\nDSP 1 build is 0\nDSP 1 date is 2026-12-15\n"),
              std::string::npos);
    EXPECT_NE(out.find("Notify_func is not NULL\n"), std::string::npos);
    EXPECT_NE(out.find("Signaling_func is NULL\n"), std::string::npos);
    EXPECT_NE(out.find("    >>******* DIS_DTC Info *******<<\nTransmitter_t4 value is 9\n"), std::string::npos);
    EXPECT_NE(out.find("Resolution_Unit is 0\nData_File_Capable"), std::string::npos) << "after Password_Capability";
    EXPECT_NE(out.find("\nIRA is 4\n"), std::string::npos);
    EXPECT_NE(out.find("cur_async_lp (nil)\n"), std::string::npos);
    // A count past the structure's records prints only those.
    l->Num_dsp_vers = 1000;
    EXPECT_EQ(Count(DumpOf(l.get()), " major is "), 2 + TOVK_MAX_DSP_VERS);
}

std::string g_traced;
void Sink(LINE_STRUCT *, int, const char *text) { g_traced += std::string(text) + "\n"; }

TEST(LineDump, NullStreamIsTracedAtEveryLevel)
{
    auto l = std::make_unique<LINE_STRUCT>();
    std::memset(l.get(), 0, sizeof(*l));
    g_traced.clear();
    tovk_trace_set_sink(Sink);
    TovkLineDumpStructure(l.get(), nullptr);
    tovk_trace_set_sink(nullptr);
    EXPECT_NE(g_traced.find("Error: couldn't write to file."), std::string::npos) << g_traced;
}

// Compares with the golden file; PYRN_UPDATE_GOLDEN=1 writes it instead.
void Golden(const std::string &name, const std::string &text)
{
    const std::string path = std::string(HIST_GOLDEN_DIR) + "/" + name;
    if (std::getenv("PYRN_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << name;
}

// The built-in configuration and the USA country record with the values
// whose printing has a rule of its own: font slots, the AFE bytes, signed
// bytes in decimal and in hexadecimal, a text without its end, a 16-bit
// time and the byte of the record that is never printed.
TEST(LineDump, ConfigurationAndCountryParametersGolden)
{
    namespace cfg = pyrn::config;
    auto l = std::make_unique<LINE_STRUCT>();
    std::memset(l.get(), 0, sizeof(*l));
    cfg::UserConfig &c = cfg::of(l.get());
    c = cfg::default_config();
    char slot2[] = "with blank.fz8", slot31[] = "ibmpcps.fz8";
    c.font_file[2] = slot2;
    c.font_file[31] = slot31;
    c.afe_valid = 1;
    c.afe_config[0] = 0x0A;
    c.afe_config[1] = 0xB0;
    c.afe_config[2] = 0x01;
    c.dtmf_back_noise = -3;
    c.xmt_level_override = -2;
    c.v_play_gain = -5;
    c.dtmf_thresh = -40;
    std::memset(c.id_string, 'F', sizeof(c.id_string));  // no end within its field
    std::memcpy(l->phone_params, cfg::usa_country_record(), TOVK_PHONE_PARAMS_SIZE);
    uint8_t *pp = l->phone_params;
    pp[0] = 0x77;                  // unused
    pp[16] = uint8_t(-30);         // Data_level
    pp[45] = 0x1F;                 // Filt_lev
    pp[49] = 0x11, pp[108] = 0x22;  // first and last of the 12-byte sets
    pp[109] = 0x33, pp[148] = 0x44;  // first and last of the 8-byte sets
    pp[166] = uint8_t(-20);        // dtmf_thresh_other
    pp[169] = 0xAB;                // t30_behavior
    pp[174] = 0xCD;                // dl_configuration
    pp[179] = 0xEE;                // between the limits and the times
    pp[180] = 0x34, pp[181] = 0x12;  // dl_wr_lmt_time 4660
    pp[201] = 0x99;                // v_rp_cng_pow
    const std::string out = DumpOf(l.get());
    const size_t from = out.find("\n >>**** Configuration Parameters ****<<\n");
    ASSERT_NE(from, std::string::npos);
    Golden("line_dump_config.txt", out.substr(from));
}

}  // namespace
