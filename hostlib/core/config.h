// The user configuration record of a line (1,268 bytes inside LINE_STRUCT)
// and the readers of the user configuration file and the country parameter
// file. Internal to the host core.
#ifndef PYRN_CORE_CONFIG_H
#define PYRN_CORE_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "tovk_types.h"

namespace pyrn::config {

constexpr size_t kTextLen = 256;          // a text key: up to 255 characters and its end
constexpr size_t kIdLen = 21;             // local fax id: 20 characters and its end
constexpr int kFontSlots = 32;            // slot 31 is the default font
constexpr int kDefaultFontSlot = 31;
constexpr size_t kLineMax = 300;          // a configuration line: 299 characters and its end
constexpr uint32_t kUsaCountry = 0x10;

#pragma pack(push, 1)
struct DebugControl {
    uint32_t facility;  // 0 ends the list
    uint32_t tag;
    uint32_t value;
};

struct UserConfig {
    DebugControl debug_control[4];
    // 32-bit keys.
    int32_t record_beep_dur, record_beep_freq, max_timeout;
    uint32_t eff_pt_caps, country_code;
    int32_t iaf_max_bit_rate, max_pagelist, v_timeout, ced_timeout, cabs, dtmf_harmonic, dtmf_record_silthr,
        silcompr_start, silcompr_middle;
    uint32_t restrict_res;
    int32_t cp_silence_duration, reorder_busy_max_dur, reorder_busy_min_dur, busy_min_dur, t4_recv_timer,
        t4_xmit_timer, t2_timer, flag_timer, t4_increment;
    char id_string[kIdLen];
    uint8_t unused_165[3];
    char *font_file[kFontSlots];
    // 8-bit and text keys.
    uint8_t error_mult, error_thresh, error_enable, v_silence_thresh, v_silence_wait, wink, nrings, did_digits,
        tone, switch_hook, v_loop_break;
    char zq_cparm[kTextLen];
    uint8_t ecm_enable, max_width, width_res_behavior;
    char call_control[kTextLen];
    char pcpm_table[kTextLen];
    uint8_t did_variable, line_compression, bft_rcv_cap;
    uint8_t afe_valid, afe_config[3];
    uint8_t subpwdsep, dtmf_playoff, dtmf_twist;
    int8_t dtmf_thresh;
    uint8_t zqnsf, min_length, missing_wait, agc;
    int8_t v_play_gain;
    uint8_t busy_ct, v_record_gain, play_preemph, play_drc, play_cdm, dtmf_play_snr, dtmf_rdelta,
        v34_2400_baud_ctrl, v34_ci_enable, dtmf_skip_init;
    int8_t dtmf_back_noise;
    uint8_t v34_enable, adpcm_exp, line_encoding, badline_behavior, underrun_ctrl, error_mult_rtp, fax_rtp_enable,
        dtmf_in_to_in_ratio_idle, dtmf_in_to_out_ratio_idle, dtmf_hi_to_lo_twist_idle, dtmf_lo_to_hi_twist_idle,
        dtmf_in_to_in_ratio_play, dtmf_in_to_out_ratio_play, dtmf_hi_to_lo_twist_play, dtmf_lo_to_hi_twist_play,
        dtmf_min_on_idle, dtmf_min_off_idle, dtmf_min_on_play, dtmf_min_off_play, v34_transmit_only,
        v34_interpolator_flag, dtmf_scalefactor, v34_control_delay, ud_reset_timer, t38fillbit_enable,
        t38_v21preamble_repeat, v34_max_bit_rate, allow_zero_lines, iaf_enable, post_dialing_enable, t4_timer_mode,
        cp_low_to_high_min, cp_high_to_low_min;
    int8_t xmt_level_override, rcv_level_override;
};
#pragma pack(pop)
static_assert(sizeof(UserConfig) == TOVK_USER_CONFIG_SIZE, "user configuration record");
static_assert(offsetof(UserConfig, max_timeout) == 56, "max_timeout");
static_assert(offsetof(UserConfig, id_string) == 144, "id string");
static_assert(offsetof(UserConfig, font_file) == 168, "font names");
static_assert(offsetof(UserConfig, error_mult) == 424, "8-bit keys");

inline UserConfig &of(LINE_STRUCT *line) { return *reinterpret_cast<UserConfig *>(&line->user_config); }

// Byte positions in the country parameter record (phone_params).
constexpr size_t kPhoneDialToneLen = 7;
constexpr size_t kPhoneDataLevel = 16;
constexpr size_t kPhoneDtmfLow = 17;
constexpr size_t kPhoneDtmfHigh = 18;
constexpr size_t kPhoneRecLevel = 19;
constexpr size_t kPhoneWaitCedLow = 25;
constexpr size_t kPhoneCabs = 29;
constexpr size_t kPhoneMaxBitrate = 149;
constexpr size_t kPhoneScanTime = 150;
constexpr size_t kPhoneFixedCed = 157;
constexpr size_t kPhoneDtmfLenMin = 167;
constexpr size_t kPhoneDtmfInterdigitMin = 168;

// The built-in records.
const UserConfig &default_config();
const uint8_t *usa_country_record();  // TOVK_PHONE_PARAMS_SIZE bytes

// One configuration line (at most kLineMax - 1 characters): 0 accepted,
// 1 a bad line, -1 an error.
int process_line(LINE_STRUCT *line, const char *text, bool no_fonts);
// The country parameter file into the line's phone_params (the USA record
// stays on any failure; Reset_status bits 0x20 and 0x40 say why).
void read_country_file(LINE_STRUCT *line, const char *path);
// The same from bytes in memory (the reader's core; used by the fuzz target).
void read_country_bytes(LINE_STRUCT *line, const uint8_t *data, size_t size, const char *name);
// The parameter adjustments of the user configuration on the country record.
void process_params(LINE_STRUCT *line);

}  // namespace pyrn::config

#endif
