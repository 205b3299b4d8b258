// The line dump: the whole state of a line structure, field by field, for
// diagnosis. Every text field is printed within its own size (a field that
// is not terminated cannot run into its neighbours), and the password
// received during a fax session is never printed, only whether one is
// there.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tovk_hist.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

class Dump {
public:
    explicit Dump(FILE *f) : f_(f) {}
    void I(const char *label, long v) { std::fprintf(f_, "%s is %ld\n", label, v); }
    void U(const char *label, unsigned long v) { std::fprintf(f_, "%s is %lu\n", label, v); }
    void x(const char *label, unsigned long v) { std::fprintf(f_, "%s is %lx\n", label, v); }
    void X(const char *label, unsigned long v) { std::fprintf(f_, "%s is %lX\n", label, v); }
    void P(const char *label, const void *p) { std::fprintf(f_, "%s is %p\n", label, p); }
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
        while (n < size && t[n])
            n++;
        std::fprintf(f_, "%s is %.*s\n", label, static_cast<int>(n), t);
    }
    void Raw(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(f_, fmt, ap);
        va_end(ap);
    }
    FILE *f_;
};

uint8_t AddrByte(uint8_t b) { return _tovk_pkt_version == 0 ? uint8_t(b & 0x7F) : b; }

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

void LineValues(Dump &d, const LINE_STRUCT *l)
{
    d.Raw("\n\n>>***** Line Structure Values *****<<\n");
    d.I("Unit number", l->unit);
    d.Raw("Destination mod,chan,machine is %02X.%02X.%02X\n", l->dest_addr.mm_bModule, l->dest_addr.mm_bChannel,
          l->dest_addr.mm_bMachine);
    const m_tovk_addr &s = l->session_addr, &r = l->src_addr;
    d.Raw("Session fac,chan,mod,machine is %02X.%02X.%02X.%02X\n", AddrByte(s.mm_bFacility), AddrByte(s.mm_bChannel),
          AddrByte(s.mm_bModule), AddrByte(s.mm_bMachine));
    d.Raw("Source fac,chan,mod,machine is %02X.%02X.%02X.%02X\n", AddrByte(r.mm_bFacility), AddrByte(r.mm_bChannel),
          AddrByte(r.mm_bModule), AddrByte(r.mm_bMachine));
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
    d.I("Num_dsp_vers", l->Num_dsp_vers);
    // Never more than the records the structure has.
    const int n = l->Num_dsp_vers < 0 ? 0 : l->Num_dsp_vers > TOVK_MAX_DSP_VERS ? TOVK_MAX_DSP_VERS : l->Num_dsp_vers;
    for (int i = 0; i < n; i++) {
        const tovk_fw_ver &v = l->dsp_ver[i];
        d.Raw("DSP %d major is %d\n", i, v.major);
        d.Raw("DSP %d middle is %d\n", i, v.middle);
        d.Raw("DSP %d minor is %d\n", i, v.minor);
        d.Raw("DSP %d build is %d\n", i, v.build);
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
    d.Raw("async_stack %p\n", l->async_stack);
    d.Raw("async_stack_cur %p\n", l->async_stack_cur);
    d.Raw("waiting_context %p\n", l->waiting_context);
    d.Raw("async_max_depth is %u\n", l->async_max_depth);
    d.Raw("async_cur_depth is %u\n", l->async_cur_depth);
    d.Raw("async_old_args %p\n", l->async_old_args);
    d.Raw("cur_async_lp %p\n", l->cur_async_lp);
}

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

void FaxRecords(Dump &d, const LINE_STRUCT *l)
{
    static_assert(sizeof(l->dis_dtc) > 68 && sizeof(l->dcs) > 47, "records hold the bytes printed");
    d.Raw("    >>******* DIS_DTC Info *******<<\n");
    for (size_t i = 0; i < 68; i++)
        d.U(kDisDtc[i], l->dis_dtc[i + 1]);
    d.Raw("\n  >>******* DCS Info *******<<\n");
    for (size_t i = 0; i < 47; i++)
        d.U(kDcs[i], l->dcs[i + 1]);
}

// The configuration values and the country parameters. The user
// configuration record's layout beyond its head, and the country parameter
// record's, belong to the configuration reader; until they are named there
// this prints the values the line structure names itself.
// SEAM(user configuration record): the remaining "User values" lines and
// the "Read-Only Phone Parameter Settings" lines.
void Configuration(Dump &d, const LINE_STRUCT *l)
{
    d.Raw("\n >>**** Configuration Parameters ****<<\n");
    d.Raw("User values:\n");
    d.Raw("    Max timeout %d\n", static_cast<int>(l->user_config.max_timeout));
    d.Raw("\n >>**** Read-Only Phone Parameter Settings ****<<\n");
}

}  // namespace

extern "C" {

PYRN_API void TovkLineDumpStructure(LINE_STRUCT *line, FILE *fp)
{
    _tovk_debug_func_entry(line, "ZfkLineDumpStructure", "fp=0x%p", static_cast<void *>(fp));
    if (fp == nullptr || line == nullptr) {
        _tovk_debug(line, TOVK_DBG_ALWAYS, "Error: couldn't write to file.");
    } else {
        Dump d(fp);
        LineValues(d, line);
        FaxRecords(d, line);
        Configuration(d, line);
    }
    _tovk_debug_func_exit(line, "ZfkLineDumpStructure", nullptr, nullptr);
}

}  // extern "C"
