// The line dump: the whole state of a line structure, field by field, for
// diagnosis. Every text field is printed within its own size (a field that
// is not terminated cannot run into its neighbours), and the password
// received during a fax session is never printed, only whether one is
// there.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config.h"
#include "tovk_hist.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// Writes a line's state to an open file as labelled text. TovkLineDumpStructure checks its two
// pointers, wraps the file in a Dump and runs four sections in a fixed order: line values, fax
// records, configuration and country parameters. Dump is a thin formatter whose methods differ in
// how they print a value: decimal, hexadecimal, pointer or bounded text. The fax and country
// sections are driven by tables in which a label's position or its stored offset picks the byte,
// so tables and record layouts have to change together.
class Dump {
public:
    explicit Dump(FILE *f) : f_(f) {}
    void I(const char *label, long v) { std::fprintf(f_, "%s is %ld\n", label, v); }
    void U(const char *label, unsigned long v) { std::fprintf(f_, "%s is %lu\n", label, v); }
    void x(const char *label, unsigned long v) { std::fprintf(f_, "%s is %lx\n", label, v); }
    void X(const char *label, unsigned long v) { std::fprintf(f_, "%s is %lX\n", label, v); }
    void P(const char *label, const void *p) { std::fprintf(f_, "%s is %p\n", label, p); }
    // A template, because the callbacks have different function pointer types and these do not
    // convert portably to const void *. Only null or not null is printed, not the address.
    template <typename F>
    void Null(const char *label, F fn)
    {
        std::fprintf(f_, "%s is %sNULL\n", label, fn ? "not " : "");
    }
    // A text field of `size` bytes, printed up to its NUL or its end.
    void S(const char *label, const void *text, size_t size)
    {
        const char *t = static_cast<const char *>(text);
        size_t n = 0;
        // The size is tested before the byte, so a field filled to its last byte is not read past
        // its end: eight bytes without a NUL print as eight.
        while (n < size && t[n])
            n++;
        // The precision must be an int, hence the cast. It also keeps fprintf from looking for a
        // NUL beyond n.
        std::fprintf(f_, "%s is %.*s\n", label, static_cast<int>(n), t);
    }
    // The attribute lets the compiler check the arguments against the format. In a member function
    // the hidden this counts as argument 1, so fmt is 2 and the values start at 3.
    void Raw(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(f_, fmt, ap);
        va_end(ap);
    }
    // Borrowed from the caller; Dump neither opens nor closes it.
    FILE *f_;
};

// Drops the top bit while the packet version is 0: 0x85 then prints as 05, and as 85 with other
// versions.
uint8_t AddrByte(uint8_t b) { return _tovk_pkt_version == 0 ? uint8_t(b & 0x7F) : b; }

// The numbers go through Raw and the date through S, which stops at the size of the date field.
// The date's label is built in 32 bytes, and snprintf cuts a longer name instead of overrunning;
// "Ctrl Proc date" takes 15 with its NUL.
void FwVersion(Dump &d, const char *name, const tovk_fw_ver &v)
{
    d.Raw("%s major is %d\n", name, v.major);
    d.Raw("%s middle is %d\n", name, v.middle);
    d.Raw("%s minor is %d\n", name, v.minor);
    d.Raw("%s build is %d\n", name, v.build);
    char label[32];
    std::snprintf(label, sizeof(label), "%s date", name);
    d.S(label, v.date, sizeof(v.date));
}

// Prints the fields one by one, in the order of the calls. Text fields are passed with sizeof,
// which is right only while they are arrays inside the structure; if one became a pointer, sizeof
// would give the pointer's size and the text would be cut or overread.
void LineValues(Dump &d, const LINE_STRUCT *l)
{
    d.Raw("\n\n>>***** Line Structure Values *****<<\n");
    d.I("Unit number", l->unit);
    // The destination is printed module first and with its bytes as stored. The session and source
    // addresses below start with the facility and go through AddrByte, so the same address can
    // look different in the two forms.
    d.Raw("Destination mod,chan,machine is %02X.%02X.%02X\n", l->dest_addr.mm_bModule, l->dest_addr.mm_bChannel,
          l->dest_addr.mm_bMachine);
    const m_tovk_addr &s = l->session_addr, &r = l->src_addr;
    d.Raw("Session fac,chan,mod,machine is %02X.%02X.%02X.%02X\n", AddrByte(s.mm_bFacility), AddrByte(s.mm_bChannel),
          AddrByte(s.mm_bModule), AddrByte(s.mm_bMachine));
    d.Raw("Source fac,chan,mod,machine is %02X.%02X.%02X.%02X\n", AddrByte(r.mm_bFacility), AddrByte(r.mm_bChannel),
          AddrByte(r.mm_bModule), AddrByte(r.mm_bMachine));
    // The handle is a number, so it is brought to pointer size first and then cast for the pointer
    // format.
    d.P("Driver handle", reinterpret_cast<const void *>(static_cast<intptr_t>(l->driver_handle)));
    d.U("Session handle", l->session_handle);
    d.Raw("Capabilities:");
    for (uint8_t c : l->capabilities)
        d.Raw(" %02X", c);
    d.Raw("\n");
    d.Null("Incoming_cmd_func", l->Incoming_cmd_func);
    d.I("Line state", l->line_state);
    d.S("DID digits", l->DID_digits, sizeof(l->DID_digits));
    d.I("Call type", l->Call_type);
    d.S("Info_res_buf.remote_id", l->Info_res_buf.remote_id, sizeof(l->Info_res_buf.remote_id));
    d.S("Info_res_buf.nsf_nss_frame", l->Info_res_buf.nsf_nss_frame, sizeof(l->Info_res_buf.nsf_nss_frame));
    d.S("Info_res_buf.subaddress", l->Info_res_buf.subaddress, sizeof(l->Info_res_buf.subaddress));
    // Only the first byte is looked at, so neither the text nor its length reaches the file; an
    // empty password counts as not present.
    d.Raw("Info_res_buf.password is %s\n", l->Info_res_buf.password[0] ? "present (not shown)" : "not present");
    d.S("Info_res_buf.selective_polling", l->Info_res_buf.selective_polling,
        sizeof(l->Info_res_buf.selective_polling));
    d.I("Nsf_nss_data_size", l->Nsf_nss_data_size);
    d.I("Resolution_file", l->Resolution_file);
    d.I("Width_file", l->Width_file);
    d.I("Resolution_file_rcv_force", l->Resolution_file_rcv_force);
    d.I("Confirm", l->Confirm);
    d.Raw("Confirm value is %x\n", l->Confirm_value);
    d.I("Disconnect", l->Disconnect);
    d.Raw("Final call progress is %x\n", l->Final_call_progress);
    d.I("Page complete", l->Page_complete);
    d.S("Tone buffer", l->Tone_buffer, sizeof(l->Tone_buffer));
    d.I("Tone buffer in", l->Tone_buffer_in);
    d.I("Tone buffer out", l->Tone_buffer_out);
    d.I("Tone buffer unget", l->Tone_buffer_unget);
    d.U("Last_error_value", l->Last_error_value);
    d.Raw("Teleph port types are:\n");
    for (uint32_t t : l->teleph_port_types)
        d.Raw("%X\n", t);
    d.Raw("\n");
    FwVersion(d, "Boot ROM", l->boot_rom_ver);
    FwVersion(d, "Ctrl Proc", l->ctrl_proc_ver);
    // The count is printed as stored, before it is limited for the loop, so an odd value stays
    // visible: a stored -1 prints as -1 and no DSP records follow.
    d.I("Num_dsp_vers", l->Num_dsp_vers);
    // Never more than the records the structure has.
    const int n = l->Num_dsp_vers < 0 ? 0 : l->Num_dsp_vers > TOVK_MAX_DSP_VERS ? TOVK_MAX_DSP_VERS : l->Num_dsp_vers;
    for (int i = 0; i < n; i++) {
        const tovk_fw_ver &v = l->dsp_ver[i];
        d.Raw("DSP %d major is %d\n", i, v.major);
        d.Raw("DSP %d middle is %d\n", i, v.middle);
        d.Raw("DSP %d minor is %d\n", i, v.minor);
        d.Raw("DSP %d build is %d\n", i, v.build);
        // Measured here instead of through S because the label contains the DSP number. The limit
        // is the same: the first NUL or the end of the field.
        size_t k = 0;
        while (k < sizeof(v.date) && v.date[k])
            k++;
        d.Raw("DSP %d date is %.*s\n", i, static_cast<int>(k), v.date);
    }
    d.I("Need end-of-page", l->Need_end_of_page);
    d.I("Silence timeout", l->Silence_timeout);
    d.I("Play_rec_stopped", l->Play_rec_stopped);
    d.I("Play_rec_state", l->Play_rec_state);
    d.I("Play_rec_rate", l->Play_rec_rate);
    d.I("Play_rec_coding_fmt", l->Play_rec_coding_fmt);
    d.I("Play_rec_bps", l->Play_rec_bps);
    d.I("Play_rec_afe", l->Play_rec_afe);
    d.I("Play_rec_dfmt", l->Play_rec_dfmt);
    d.I("Cont_page_cnt", l->Cont_page_cnt);
    // Only the address is printed; what it points to is not read, so a stale pointer does no harm
    // here. Saved_data_buf below is treated the same way.
    d.P("Fax_result", l->Fax_result);
    d.U("Last_fmt", l->Last_fmt);
    d.I("Tonedetect_state", l->Tonedetect_state);
    d.P("Saved_data_buf", l->Saved_data_buf);
    d.U("Saved_data_size", l->Saved_data_size);
    d.U("cpga_stopped", l->Play_rec_stopped);
    d.U("cp_det_mode", l->cp_det_mode);
    d.I("cp_last_cpc", l->cp_last_cpc);
    d.I("cp_last_cm", l->cp_last_cm);
    d.I("Cur_mode", l->Cur_mode);
    d.I("Cur_rcv_fmt", l->Cur_rcv_fmt);
    d.I("Mode_switched", l->Mode_switched);
    // Hexadecimal because it is a set of bits that callers add to, as the font download does with
    // its TOVK_RS bits.
    d.x("Reset_status", l->Reset_status);
    d.Null("Notify_func", l->Notify_func);
    d.Null("Signaling_func", l->Signaling_func);
    d.Null("Board_test_func", l->Board_test_func);
    d.x("Holdup_mode", l->Holdup_mode);
    d.Null("Holdup_func", l->Holdup_func);
    d.P("Holdup_arg", l->Holdup_arg);
    d.I("Cur_bft_file", l->Cur_bft_file);
    d.I("Cur_bft_mode", l->Cur_bft_mode);
    d.I("last_pg_total", l->last_pg_total);
    d.I("last_pg_bad", l->last_pg_bad);
    d.I("Page_ct", l->Page_ct);
    d.Null("Pri_req_func", l->Pri_req_func);
    d.P("Pri_req_arg", l->Pri_req_arg);
    d.I("Cur_pri_val", l->Cur_pri_val);
    d.x("Speech_start_time", l->Speech_start_time);
    d.I("Send alert", l->Send_alert);
    d.I("Alert_state", l->Alert_state);
    d.I("Alert_ctl", l->Alert_ctl);
    d.Null("Page_complete_func", l->Page_complete_func);
    d.P("Page_complete_arg", l->Page_complete_arg);
    d.U("g3_pt_enabled", l->g3_pt_enabled);
    d.X("cur_eff_page_type", l->cur_eff_page_type);
    d.U("page_params_set", l->page_params_set);
    d.U("page_top_margin", l->page_top_margin);
    d.U("page_bot_margin", l->page_bot_margin);
    d.U("page_len", l->page_len);
    d.U("page_ascii_pad", l->page_ascii_pad);
    d.U("page_image_pad", l->page_image_pad);
    d.U("page_image_break", l->page_image_break);
    d.U("page_image_margin", l->page_image_margin);
    d.U("v34_in_use", l->v34_in_use);
    d.U("v34_speed", l->v34_speed);
    d.U("err_context", l->err_context);
    d.U("err_value", l->err_value);
    d.X("eff_pt_file", l->eff_pt_file);
    d.U("can_xmit_cur", l->can_xmit_cur);
    d.U("can_rcv_cur", l->can_rcv_cur);
    d.I("overlay_page", l->overlay_page);
    d.U("play_rec_bytes_processed", l->play_rec_bytes_processed);
    d.U("caching_in_progress", l->caching_in_progress);
    d.U("cache_status", l->cache_status);
    // The async stacks and contexts appear as addresses and are not followed.
    d.Raw("async_stack %p\n", l->async_stack);
    d.Raw("async_stack_cur %p\n", l->async_stack_cur);
    d.Raw("waiting_context %p\n", l->waiting_context);
    // A value other than 0 is what makes the font download functions turn the line away.
    d.Raw("async_max_depth is %u\n", l->async_max_depth);
    d.Raw("async_cur_depth is %u\n", l->async_cur_depth);
    d.Raw("async_old_args %p\n", l->async_old_args);
    d.Raw("cur_async_lp %p\n", l->cur_async_lp);
}

// Labels in the order of the record's bytes: entry 0 names byte 1 and entry 67 names byte 68.
// Adding, dropping or moving an entry shifts the labels of the bytes after it. The assertion below
// the table notices a changed count, but not two entries that have swapped places.
const char *const kDisDtc[] = {
    "Transmitter_t4 value", "Receiver_t4 value", "Data_Signalling_Rate", "Resolution", "TwoD_Coding",
    "Recording_Width capabilities", "Max_Recording_Length", "Min_Scan_Line_Time Capabilities", "Handshake_2400_bit",
    "Uncompressed Mode", "Error_Correction_Mode capability", "Error_Limiting_Mode", "MMR capability",
    "Resolution_200H_400V", "Resolution_300H_300V", "Resolution_400H_400V", "Min_Scan_Higher", "Selective_Polling",
    "Subaddressing_Capability", "Password_Capability", "Resolution_Unit", "Data_File_Capable",
    "Binary File transfer capability", "Document_Transfer_Mode", "Edifact_Transfer", "Basic_Transfer_Mode",
    "Character_File_Capable", "Character_Mode", "Mixed_Mode", "Processable_Mode_26", "Store_And_Fwd_Internet_Fax",
    "Real_Time_Internet_Fax", "V8_Capability", "Num_Preferred_Octets", "Mult_Selective_Polling", "Polled_SubAddress",
    "Lossless_Mode", "Plane_Interleave_Mode", "ADPCM", "Digital_Network", "FullDuplex", "JPEG_Coding",
    "JPEG_FullColor", "JPEG_12Bit", "JPEG_NoSubSampling", "JPEG_CustomIlluminant", "JPEG_CustomGamut", "NA_Letter",
    "NA_Legal", "JBIG_Coding", "JBIG_L0", "HKM_Key_Mgt", "RSA_Key_Mgt", "Override_Mode", "HFX40_Cipher",
    "HFX40_Hashing", "MRC_Mode", "MRC_Page_Length_Strips", "ColorRes_300x300_400x400", "ColorRes_100x100",
    "PhaseC_BFT_Negotiations", "ISP", "IRA", "Resolution_600H_600V", "Resolution_1200H_1200V",
    "Resolution_300H_600V", "Resolution_400H_800V", "Resolution_600H_1200V",
};
static_assert(sizeof(kDisDtc) / sizeof(kDisDtc[0]) == 68, "bytes 1 to 68 of the DIS/DTC record");

// Works like kDisDtc but needs a list of its own, since the two records do not line up:
// Data_Signalling_Rate is byte 3 there and byte 2 here.
const char *const kDcs[] = {
    "Receiver_t4 value", "Data_Signalling_Rate", "Resolution", "TwoD_Coding", "Recording_Width",
    "Max_Recording_Length", "Min_Scan_Line_Time", "Handshake_2400_bit", "Uncompressed Mode", "Error_Correction_Mode",
    "Error_Limiting_Mode", "MMR", "Resolution_Unit", "Binary File transfer", "Document_Transfer_Mode",
    "Edifact_Transfer", "Basic_Transfer_Mode", "Character_Mode", "Mixed_Mode", "Processable_Mode_26",
    "Store_And_Fwd_Internet_Fax", "Real_Time_Internet_Fax", "Lossless_Mode", "Plane_Interleave_Mode", "ADPCM",
    "Digital_Network", "FullDuplex", "JPEG_Coding", "JPEG_FullColor", "JPEG_Default_Tables", "JPEG_12Bit",
    "JPEG_NoSubSampling", "JPEG_CustomIlluminant", "JPEG_CustomGamut", "NA_Letter", "NA_Legal", "JBIG_Coding",
    "JBIG_L0", "HKM_Key_Mgt", "RSA_Key_Mgt", "Override_Mode", "HFX40_Cipher", "HFX40_Hashing", "MRC_Mode",
    "MRC_Page_Length_Strips", "PhaseC_BFT_Negotiations", "IRA",
};
static_assert(sizeof(kDcs) / sizeof(kDcs[0]) == 47, "bytes 1 to 47 of the DCS record");

// Pairs label i with byte i + 1 of each record, so byte 0 is left out. The loop limits 68 and 47
// are written out and have to follow the table lengths.
void FaxRecords(Dump &d, const LINE_STRUCT *l)
{
    // The highest indexes read are 68 and 47, so the records must be larger than these numbers; a
    // size of exactly 68 would end at index 67.
    static_assert(sizeof(l->dis_dtc) > 68 && sizeof(l->dcs) > 47, "records hold the bytes printed");
    d.Raw("    >>******* DIS_DTC Info *******<<\n");
    for (size_t i = 0; i < 68; i++)
        d.U(kDisDtc[i], l->dis_dtc[i + 1]);
    d.Raw("\n  >>******* DCS Info *******<<\n");
    for (size_t i = 0; i < 47; i++)
        d.U(kDcs[i], l->dcs[i + 1]);
}

// The configuration values, from the user configuration record; every line
// indented by four blanks.
void Configuration(Dump &d, const LINE_STRUCT *l)
{
    // The line's user_config is viewed in place as a UserConfig, without a copy. This holds only
    // while both have the same layout, so a change to one has to be made in the other.
    const auto &c = *reinterpret_cast<const pyrn::config::UserConfig *>(&l->user_config);
    // These lambdas repeat Dump's formats with the indent in front. Lines printed directly with
    // d.Raw below have to carry the four blanks in their own format.
    auto I = [&](const char *label, long v) { d.Raw("    %s is %ld\n", label, v); };
    auto U = [&](const char *label, unsigned long v) { d.Raw("    %s is %lu\n", label, v); };
    auto x = [&](const char *label, unsigned long v) { d.Raw("    %s is %lx\n", label, v); };
    auto S = [&](const char *label, const char *text, size_t size) {
        size_t n = 0;
        // The size is tested first, as in Dump::S, so an unterminated text stops at the end of its
        // field.
        while (n < size && text[n])
            n++;
        d.Raw("    %s is %.*s\n", label, static_cast<int>(n), text);
    };
    d.Raw("\n >>**** Configuration Parameters ****<<\n");
    d.Raw("User values:\n");
    d.Raw("    Max timeout %d\n", static_cast<int>(c.max_timeout));
    // Shown as a signed decimal, while PhoneParameters prints the same value in hexadecimal: a
    // code of 49 appears as 49 here and as 31 there.
    I("The country code", static_cast<int32_t>(c.country_code));
    d.Raw("    Max length of the page report list = %d\n", static_cast<int>(c.max_pagelist));
    d.Raw("    The voice board timeout is %d secs\n", static_cast<int>(c.v_timeout));
    I("The CED timeout override value", c.ced_timeout);
    I("The CABS value override value", c.cabs);
    S("The default id string", c.id_string, sizeof(c.id_string));
    // Slots without a name are skipped. The number in brackets is the slot's index, so the printed
    // numbers can have gaps.
    for (int i = 0; i < pyrn::config::kFontSlots; i++) {
        const char *name = c.font_file[i];
        if (name != nullptr) {
            // A name is stored from a configuration line, at most 299 bytes.
            size_t n = 0;
            // The name is a pointer, so sizeof cannot give its length; kLineMax limits the scan
            // instead.
            while (n < pyrn::config::kLineMax && name[n])
                n++;
            d.Raw("    Font file name (%d): %.*s\n", i, static_cast<int>(n), name);
        }
    }
    I("The error multiplier value", c.error_mult);
    I("The error threshold value", c.error_thresh);
    I("Error enable", c.error_enable);
    I("For voice : silence threshold", c.v_silence_thresh);
    I("For voice : silence wait", c.v_silence_wait);
    d.Raw("    Wink (1) or immediate (2) : %d\n", c.wink);
    d.Raw("    The # of rings to answer on = %d\n", c.nrings);
    d.Raw("    Did digits to capture = %d\n", c.did_digits);
    d.Raw("    Tone (0) or pulse (1) dialing : %d\n", c.tone);
    I("The switch hook flash time", c.switch_hook);
    I("The CO loop break time", c.v_loop_break);
    S("The zq_cparm name", c.zq_cparm, sizeof(c.zq_cparm));
    I("The ECM enable value", c.ecm_enable);
    I("The max_width value", c.max_width);
    I("The width_res_behavior value", c.width_res_behavior);
    d.Raw("    Did variable = %d\n", c.did_variable);
    I("The line_compression", c.line_compression);
    x("The bft_rcv_cap", c.bft_rcv_cap);
    I("Afe_config_valid", c.afe_valid);
    // The three bytes are printed only when the flag just printed is not 0; otherwise the line is
    // missing from the dump.
    if (c.afe_valid != 0)
        d.Raw("        Afe_config_bytes are %02X %02X %02X\n", c.afe_config[0], c.afe_config[1], c.afe_config[2]);
    x("Subpwdsep", c.subpwdsep);
    I("Dtmf_playoff", c.dtmf_playoff);
    I("Dtmf_twist", c.dtmf_twist);
    I("Dtmf_thresh_voice", c.dtmf_thresh);
    I("Zqnsf", c.zqnsf);
    I("Min_length", c.min_length);
    U("Missing_wait", c.missing_wait);
    I("Agc", c.agc);
    I("V_play_gain", c.v_play_gain);
    I("Busy_dt_ct", c.busy_ct);
    U("V_record_gain", c.v_record_gain);
    x("Restrict_res", c.restrict_res);
    // Byte values that share one format are gathered in a local table and printed by one loop, in
    // the order of the rows. The members are uint8_t and the rows are brace-initialised, so a
    // field made wider than a byte becomes a narrowing conversion, which C++ does not allow there.
    // A value of 16 prints as 10.
    const struct {
        const char *label;
        uint8_t v;
    } hex1[] = {{"Play_preemph", c.play_preemph},
                {"Play_drc", c.play_drc},
                {"Play_cdm", c.play_cdm},
                {"Dtmf_play_snr", c.dtmf_play_snr},
                {"Dtmf_rdelta", c.dtmf_rdelta},
                {"v34_2400_baud_ctrl", c.v34_2400_baud_ctrl},
                {"v34_ci_enable", c.v34_ci_enable},
                {"v34_max_bit_rate", c.v34_max_bit_rate},
                {"Dtmf_skip_init", c.dtmf_skip_init}};
    for (const auto &h : hex1)
        x(h.label, h.v);
    // A signed byte in hexadecimal: widened with its sign, as an int.
    d.Raw("    Dtmf_back_noise is %x\n", static_cast<unsigned>(static_cast<int>(c.dtmf_back_noise)));
    // A separate table, because Dtmf_back_noise needs its own format and has to print between the
    // two runs. Merging the tables would change the order of the output.
    const struct {
        const char *label;
        uint8_t v;
    } hex2[] = {{"v34_enable", c.v34_enable},
                {"adpcm_exp", c.adpcm_exp},
                {"line_coding", c.line_encoding},
                {"badline_behavior", c.badline_behavior},
                {"underrun_ctrl", c.underrun_ctrl},
                {"error_mult_rtp", c.error_mult_rtp},
                {"rtp_enable", c.fax_rtp_enable},
                {"t38fillbit_enable", c.t38fillbit_enable},
                {"t38_v21preamble_repeat", c.t38_v21preamble_repeat}};
    for (const auto &h : hex2)
        x(h.label, h.v);
    I("flag_timer", c.flag_timer);
    I("iaf_enable", c.iaf_enable);
    I("iaf_max_bit_rate", c.iaf_max_bit_rate);
    // Converted in the same two steps as Dtmf_back_noise, so a level of -3 comes out as FFFFFFFD.
    d.Raw("    xmt_level_override is %X\n", static_cast<unsigned>(static_cast<int>(c.xmt_level_override)));
    d.Raw("    rcv_level_override is %X\n", static_cast<unsigned>(static_cast<int>(c.rcv_level_override)));
    // The third run of plain byte values, printed in hexadecimal like the two before it; here too
    // the order of the rows is the order in the file.
    const struct {
        const char *label;
        uint8_t v;
    } dtmf[] = {{"dtmf_in_to_in_ratio_idle", c.dtmf_in_to_in_ratio_idle},
                {"dtmf_in_to_out_ratio_idle", c.dtmf_in_to_out_ratio_idle},
                {"dtmf_hi_to_lo_twist_idle", c.dtmf_hi_to_lo_twist_idle},
                {"dtmf_lo_to_hi_twist_idle", c.dtmf_lo_to_hi_twist_idle},
                {"dtmf_in_to_in_ratio_play", c.dtmf_in_to_in_ratio_play},
                {"dtmf_in_to_out_ratio_play", c.dtmf_in_to_out_ratio_play},
                {"dtmf_hi_to_lo_twist_play", c.dtmf_hi_to_lo_twist_play},
                {"dtmf_lo_to_hi_twist_play", c.dtmf_lo_to_hi_twist_play},
                {"dtmf_min_on_idle", c.dtmf_min_on_idle},
                {"dtmf_min_off_idle", c.dtmf_min_off_idle},
                {"dtmf_min_on_play", c.dtmf_min_on_play},
                {"dtmf_min_off_play", c.dtmf_min_off_play}};
    for (const auto &h : dtmf)
        x(h.label, h.v);
}

// The country parameter record: byte 0 is not printed; bytes 1 to 201 in
// their order, each unsigned unless it is a signed level.
enum class Kind { u, d, x, X, word };
// One printed value: its label, the offset of its byte in the record and the way to print it. For
// Kind::word the offset is that of the low byte, and the byte after it is read too. A uint8_t
// offset reaches 255, enough for the 202-byte record.
struct PhoneField {
    const char *label;
    uint8_t at;
    Kind kind;
};
// Covers bytes 1 to 44. Each row stores its own offset, so unlike in the DIS/DTC table a row can
// be moved or removed without shifting the others. Bytes 16 to 19 are levels and are printed
// signed.
const PhoneField kPhoneHead[] = {
    {"Tone length", 1, Kind::u},        {"Tone_inter_time", 2, Kind::u},      {"Pulse_inter_time", 3, Kind::u},
    {"Pulse_make", 4, Kind::u},         {"Pulse_break", 5, Kind::u},          {"Ring_len", 6, Kind::u},
    {"Dtone_len", 7, Kind::u},          {"Dtone_timeout_lowbyte", 8, Kind::u}, {"Dtone_timeout_highbyte", 9, Kind::u},
    {"Loopcur_len", 10, Kind::u},       {"Loopcur_timeout", 11, Kind::u},     {"Loopcur_debounce", 12, Kind::u},
    {"Ring_lower", 13, Kind::u},        {"Ring_upper", 14, Kind::u},          {"Ring_blank", 15, Kind::u},
    {"Data_level", 16, Kind::d},        {"DTMF_low_level", 17, Kind::d},      {"DTMF_high_level", 18, Kind::d},
    {"Rec_level", 19, Kind::d},         {"Enable_loop_cur", 20, Kind::u},     {"Enable_beep", 21, Kind::u},
    {"Pulse_line", 22, Kind::u},        {"Dial_tone_min", 23, Kind::u},       {"Drop_out_time", 24, Kind::u},
    {"Wait_for_CED_low", 25, Kind::u},  {"Wait_for_CED_high", 26, Kind::u},   {"Internat_delay", 27, Kind::u},
    {"Fixed_id", 28, Kind::u},          {"Cabs", 29, Kind::u},                {"Min_on_hook", 30, Kind::u},
    {"Sil_thresh_high", 31, Kind::u},   {"Sil_thresh_low", 32, Kind::u},      {"Pulse_up_thresh", 33, Kind::u},
    {"Pulse_low_thresh", 34, Kind::u},  {"Ring_on_high", 35, Kind::u},        {"Ring_on_low", 36, Kind::u},
    {"Ring_off_high", 37, Kind::u},     {"Ring_off_low", 38, Kind::u},        {"Reorder_busy", 39, Kind::u},
    {"Reorder_var", 40, Kind::u},       {"Busy_high_thresh", 41, Kind::u},    {"Busy_low_thresh", 42, Kind::u},
    {"Busy_sum", 43, Kind::u},          {"Busy_ratio", 44, Kind::u},
};
// Filt_lev (45) has a line of its own; then AGC minima and blind dial.
const PhoneField kPhoneAgc[] = {
    {"Agc_min_high", 46, Kind::u}, {"Agc_min_low", 47, Kind::u}, {"Blind_dial", 48, Kind::u}};
// Five 12-byte coefficient sets from byte 49, five 8-byte ones from 109.
const char *const kCoefficients[] = {"Int_dial_coefficients are\t", "Cp_coefficients are\t\t",
                                     "Sit_1st_coefficients are\t", "Sit_2nd_coefficients are\t",
                                     "Sit_3rd_coefficients are\t"};
// Must keep five entries in the order of kCoefficients: the loop in PhoneParameters takes five
// labels from either list without knowing its length.
const char *const kCoefficients114[] = {"Int_dial_coefficients_114 are\t", "Cp_coefficients_114 are\t\t",
                                        "Sit_1st_coefficients_114 are\t", "Sit_2nd_coefficients_114 are\t",
                                        "Sit_3rd_coefficients_114 are\t"};
// From byte 149. The dialling-limit block keeps its 16-bit times on even
// bytes (180 to 190), byte 179 between them and the limits is not printed.
const PhoneField kPhoneTail[] = {
    {"Max_bitrate", 149, Kind::u},        {"Scan_time", 150, Kind::u},          {"gen_ring_on", 151, Kind::u},
    {"gen_ring_off", 152, Kind::u},       {"gen_busy_on", 153, Kind::u},        {"gen_busy_off", 154, Kind::u},
    {"gen_reorder_on", 155, Kind::u},     {"gen_reorder_off", 156, Kind::u},    {"fixed_ced", 157, Kind::u},
    {"loop_seizure", 158, Kind::u},       {"loop_max_break", 159, Kind::u},     {"pulse_min_break", 160, Kind::u},
    {"pulse_max_make", 161, Kind::u},     {"pulse_min_make", 162, Kind::u},     {"max_interdigit", 163, Kind::u},
    {"pre_wink", 164, Kind::u},           {"wink_time", 165, Kind::u},          {"dtmf_thresh_other", 166, Kind::d},
    {"dtmf_len_min", 167, Kind::d},       {"dtmf_interdigit_min", 168, Kind::u}, {"t30_behavior", 169, Kind::x},
    {"post_wink", 170, Kind::u},          {"jp_did_oh_time", 171, Kind::u},     {"busy_ratio_lh", 172, Kind::u},
    {"max_sil_timeout", 173, Kind::u},    {"dl_configuration", 174, Kind::X},   {"dl_wrong_limit", 175, Kind::u},
    {"dl_unsucc_limit", 176, Kind::u},    {"dl_sum_limit", 177, Kind::u},       {"dl_max_limit", 178, Kind::u},
    {"dl_wr_lmt_time", 180, Kind::word},  {"dl_uns_lmt_time", 182, Kind::word}, {"dl_min_wrong_first", 184, Kind::word},
    {"dl_min_wrong", 186, Kind::word},    {"dl_min_unsucc_first", 188, Kind::word},
    {"dl_min_unsucc", 190, Kind::word},   {"v_rec_busy_pow", 192, Kind::u},     {"v_rec_busy_dur", 193, Kind::u},
    {"v_rec_busy_diff", 194, Kind::u},    {"v_play_busy_pow", 195, Kind::u},    {"v_play_busy_dur", 196, Kind::u},
    {"v_play_busy_int", 197, Kind::u},    {"v_play_busy_num", 198, Kind::u},    {"v_play_busy_rep", 199, Kind::u},
    {"v_rp_jpn_dial", 200, Kind::u},      {"v_rp_cng_pow", 201, Kind::u},
};
// The highest offset in the tables is 201, so a shorter record would be read past its end, and a
// longer one would have bytes that the dump leaves out. The exact size is required so that either
// change stops the build until the tables are revised.
static_assert(TOVK_PHONE_PARAMS_SIZE == 202, "the country parameter record");

// Walks one table and prints each row according to its kind. The switch has no default, so
// compilers that warn about unhandled enumerators can point to a new Kind here; until it gets a
// case, its rows print nothing.
void PhoneFields(Dump &d, const uint8_t *pp, const PhoneField *f, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = pp[f[i].at];
        switch (f[i].kind) {
        case Kind::u: d.U(f[i].label, b); break;
        // The record holds unsigned bytes, so the cast brings the sign back: 0xF6 prints as -10
        // instead of 246.
        case Kind::d: d.I(f[i].label, static_cast<int8_t>(b)); break;
        case Kind::x: d.x(f[i].label, b); break;
        case Kind::X: d.X(f[i].label, b); break;
        // Put together low byte first, whatever the byte order of the host: 0x2C followed by 0x01
        // gives 300.
        case Kind::word: d.U(f[i].label, uint32_t(b) | uint32_t(pp[f[i].at + 1]) << 8); break;
        }
    }
}

// Prints the record in byte order by alternating tables with the parts that need their own format:
// bytes 1 to 44, 45, 46 to 48, the coefficients in 49 to 148, then 149 to 201. The order of the
// calls is therefore the order in the file.
void PhoneParameters(Dump &d, const LINE_STRUCT *l)
{
    const auto &c = *reinterpret_cast<const pyrn::config::UserConfig *>(&l->user_config);
    const uint8_t *pp = l->phone_params;
    d.Raw("\n >>**** Read-Only Phone Parameter Settings ****<<\n");
    d.Raw("For country code = %X\n", c.country_code);
    PhoneFields(d, pp, kPhoneHead, sizeof(kPhoneHead) / sizeof(kPhoneHead[0]));
    d.Raw("Filt_lev is 0x%02x\n", pp[45]);
    PhoneFields(d, pp, kPhoneAgc, sizeof(kPhoneAgc) / sizeof(kPhoneAgc[0]));
    // Prints five sets of width bytes each, one set to a line; set s starts at from + s * width.
    // The third 12-byte set thus starts at 49 + 2 * 12 = 73.
    auto coefficients = [&](const char *const *labels, size_t from, size_t width) {
        for (size_t set = 0; set < 5; set++) {
            d.Raw("%s", labels[set]);
            for (size_t k = 0; k < width; k++)
                d.Raw(k ? " %02x" : "%02x", pp[from + set * width + k]);
            d.Raw("\n");
        }
    };
    // The two groups and the tail table meet without a gap: 49 + 5 * 12 = 109, where the 8-byte
    // sets begin, and 109 + 5 * 8 = 149, the first offset in kPhoneTail.
    coefficients(kCoefficients, 49, 12);
    coefficients(kCoefficients114, 109, 8);
    PhoneFields(d, pp, kPhoneTail, sizeof(kPhoneTail) / sizeof(kPhoneTail[0]));
}

}  // namespace

extern "C" {

// With a null file or line nothing is written, and since there is no return value the only sign of
// it is the debug message. The file stays open and remains the caller's to close.
PYRN_API void TovkLineDumpStructure(LINE_STRUCT *line, FILE *fp)
{
    _tovk_debug_func_entry(line, "ZfkLineDumpStructure", "fp=0x%p", static_cast<void *>(fp));
    if (fp == nullptr || line == nullptr) {
        _tovk_debug(line, TOVK_DBG_ALWAYS, "Error: couldn't write to file.");
    } else {
        // Lives only for the four calls below, which share it so that their output lands in the
        // same file one after the other.
        Dump d(fp);
        LineValues(d, line);
        FaxRecords(d, line);
        Configuration(d, line);
        PhoneParameters(d, line);
    }
    // Reached on both paths, so the entry trace has its exit even when nothing was dumped.
    _tovk_debug_func_exit(line, "ZfkLineDumpStructure", nullptr, nullptr);
}

}  // extern "C"
