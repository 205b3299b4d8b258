/*
 * Turns configuration keywords into the numbers stored for them and back, through constant tables
 * and one function that measures a table. Row order matters wherever a value repeats: for
 * emulation, "te" and "user" both read as 0, yet 0 is written back as "cpe", the topmost row with
 * that value. Moving an alias above its main keyword therefore changes the text written, though
 * not what is read. Each table is a number space of its own: "clock_a" is 0 for master_drive, 8
 * for master_ref_fallback and 11 for clock_source. The tables are shared, constant data, so
 * reading them needs no set-up and no locking.
 */
#include "ccc_symbols.h"

// Walks the rows until it meets a null keyword. The value CCC_SYMBOL_END is not tested, so it is
// the null pointer that ends a table, and a row with a keyword would be counted even if its value
// were 0xffff. A null table gives 0, because the pointer is tested before the first row is read.
// The table must hold a row with a null keyword: the function does not know the array's size and
// would otherwise read past its end. For ccc_framing_symbols it passes "d4" and "esf", stops at
// the third row and returns 2.
int ccc_symbol_count(const ccc_symbol* table) {
  // n is both the index of the row under test and the number of keywords passed so far. It counts
  // rows, not distinct values: ccc_emulation_symbols gives 9 although its values are just 0 and 1.
  // Nor is it a bound for the values, which need not follow the row position: in
  // ccc_port_config_symbols the row at index 9 holds 21, and ccc_bus_speed_symbols has 3 keywords
  // with values up to 8. A value must be searched for, not used as an index.
  int n = 0;
  while (table != nullptr && table[n].keyword != nullptr) ++n;
  // For a table that is not null, n is now the index of its end row, so rows 0 to n - 1 carry
  // keywords. The array bound is one more than this result: ccc_port_config_symbols is declared
  // with 16 rows and gives 15. A new keyword goes before the end row, since rows after it are not
  // reached, and the bound must then grow by one both in the definition and in the header, because
  // two declarations of one array with different bounds do not compile.
  return n;
}

/* port_config */
const ccc_symbol ccc_port_config_symbols[16] = {
    {0, "inactive"},
    {1, "mvip"},
    {2, "h1x0"},
    {3, "t1_isdn"},
    {4, "t1_robbed_bit"},
    {5, "e1_isdn"},
    {6, "e1_cas"},
    {7, "e1_r2_cas"},
    {8, "e1_dpnss"},
    {21, "e1_qsig"},
    {22, "t1_qsig"},
    {23, "bri_qsig"},
    {9, "bri"},
    {10, "analog"},
    {11, "analog_did"},
    {CCC_SYMBOL_END, nullptr},
};

/* emulation */
const ccc_symbol ccc_emulation_symbols[10] = {
    {0, "cpe"},
    {0, "te"},
    {0, "user"},
    {0, "dte"},
    {0, "slave"},
    {1, "co"},
    {1, "network"},
    {1, "dce"},
    {1, "master"},
    {CCC_SYMBOL_END, nullptr},
};

/* line_build_out */
const ccc_symbol ccc_t1_line_build_out_symbols[9] = {
    {0, "0_133"},
    {1, "133_266"},
    {2, "266_399"},
    {3, "399_533"},
    {4, "533_655"},
    {5, "7_5_db"},
    {6, "15_db"},
    {7, "22_5_db"},
    {CCC_SYMBOL_END, nullptr},
};

/* line_impedance */
const ccc_symbol ccc_e1_line_impedance_symbols[3] = {
    {0, "75"},
    {1, "120"},
    {CCC_SYMBOL_END, nullptr},
};

/* line_type */
const ccc_symbol ccc_framing_symbols[3] = {
    {3, "d4"},
    {2, "esf"},
    {CCC_SYMBOL_END, nullptr},
};

/* line_coding */
const ccc_symbol ccc_t1_line_coding_symbols[5] = {
    {1, "jbzs"},
    {2, "b8zs"},
    {4, "zbtsi"},
    {5, "ami"},
    {CCC_SYMBOL_END, nullptr},
};

/* did_mode */
const ccc_symbol ccc_did_mode_symbols[3] = {
    {0, "pre_connect"},
    {1, "post_connect"},
    {CCC_SYMBOL_END, nullptr},
};

/* did_format */
const ccc_symbol ccc_did_format_symbols[6] = {
    {0, "raw"},
    {1, "dnis_ani"},
    {2, "ani_dnis"},
    {3, "dnis"},
    {4, "ani"},
    {CCC_SYMBOL_END, nullptr},
};

/* did_encoding */
const ccc_symbol ccc_did_encoding_symbols[3] = {
    {0, "dtmf"},
    {1, "mf"},
    {CCC_SYMBOL_END, nullptr},
};

/* line_coding */
const ccc_symbol ccc_e1_line_coding_symbols[3] = {
    {3, "hdb3"},
    {5, "ami"},
    {CCC_SYMBOL_END, nullptr},
};

/* numbering_type */
const ccc_symbol ccc_numbering_type_symbols[10] = {
    {0, "unknown"},
    {1, "international"},
    {2, "national"},
    {4, "subscriber"},
    {6, "abbreviated"},
    {1, "level_2_region"},
    {2, "level_1_region"},
    {4, "level_0_region"},
    {3, "pisn_specific"},
    {CCC_SYMBOL_END, nullptr},
};

/* numbering_plan */
const ccc_symbol ccc_numbering_plan_symbols[5] = {
    {0, "unknown"},
    {1, "isdn"},
    {2, "telephony"},
    {9, "private"},
    {CCC_SYMBOL_END, nullptr},
};

/* presentation */
const ccc_symbol ccc_presentation_symbols[5] = {
    {255, "app_defined"},
    {0, "allowed"},
    {1, "restricted"},
    {2, "num_not_avail"},
    {CCC_SYMBOL_END, nullptr},
};

/* screening */
const ccc_symbol ccc_screening_symbols[6] = {
    {255, "app_defined"},
    {0, "user_not_screened"},
    {1, "user_verification_passed"},
    {2, "user_verification_failed"},
    {3, "network_provided"},
    {CCC_SYMBOL_END, nullptr},
};

/* datalink */
const ccc_symbol ccc_bri_datalink_symbols[4] = {
    {0, "auto"},
    {1, "point2point"},
    {2, "point2multipoint"},
    {CCC_SYMBOL_END, nullptr},
};

/* master_drive */
const ccc_symbol ccc_master_drive_symbols[5] = {
    {0, "clock_a"},
    {1, "clock_b"},
    {0, "clocka"},
    {1, "clockb"},
    {CCC_SYMBOL_END, nullptr},
};

/* slave_source */
const ccc_symbol ccc_slave_source_symbols[7] = {
    {0, "clock_a"},
    {1, "clock_b"},
    {2, "clock_a_nofallback"},
    {3, "clock_b_nofallback"},
    {0, "clocka"},
    {1, "clockb"},
    {CCC_SYMBOL_END, nullptr},
};

/* master_ref_fallback */
const ccc_symbol ccc_master_ref_fallback_symbols[17] = {
    {0, "trunka"},
    {1, "trunkb"},
    {2, "trunkc"},
    {3, "trunkd"},
    {4, "trunke"},
    {5, "trunkf"},
    {6, "trunkg"},
    {7, "trunkh"},
    {10, "disabled"},
    {126, "netref1"},
    {127, "netref2"},
    {128, "internal"},
    {8, "clock_a"},
    {9, "clock_b"},
    {8, "clocka"},
    {9, "clockb"},
    {CCC_SYMBOL_END, nullptr},
};

/* pcm_law */
const ccc_symbol ccc_line_encoding_symbols[7] = {
    {0, "alaw"},
    {1, "mulaw"},
    {0, "a-law"},
    {1, "ulaw"},
    {1, "mu-law"},
    {1, "u-law"},
    {CCC_SYMBOL_END, nullptr},
};

/* clock_mode */
const ccc_symbol ccc_clock_mode_symbols[4] = {
    {0, "slave"},
    {1, "master"},
    {2, "second_master"},
    {CCC_SYMBOL_END, nullptr},
};

/* clock_compatibility */
const ccc_symbol ccc_clock_compatibility_symbols[4] = {
    {0, "none"},
    {1, "mvip"},
    {2, "scsa"},
    {CCC_SYMBOL_END, nullptr},
};

/* clock_source */
const ccc_symbol ccc_clock_source_symbols[16] = {
    {0, "internal"},
    {1, "trunka"},
    {2, "trunkb"},
    {3, "trunkc"},
    {4, "trunkd"},
    {5, "trunke"},
    {6, "trunkf"},
    {7, "trunkg"},
    {8, "trunkh"},
    {9, "netref1"},
    {10, "netref2"},
    {11, "clock_a"},
    {12, "clock_b"},
    {11, "clocka"},
    {12, "clockb"},
    {CCC_SYMBOL_END, nullptr},
};

/* call_type */
const ccc_symbol ccc_ecc_call_type[4] = {
    {1, "speech"},
    {2, "modem"},
    {99, "auto"},
    {CCC_SYMBOL_END, nullptr},
};

/* auto_connect, caller_id, crc, disable_alerting, ... */
const ccc_symbol ccc_boolean_symbols[9] = {
    {0, "false"},
    {0, "no"},
    {0, "disabled"},
    {1, "true"},
    {1, "yes"},
    {1, "enabled"},
    {0, "0"},
    {1, "1"},
    {CCC_SYMBOL_END, nullptr},
};

/* api_trace, host_module_trace, internal_trace, ... */
const ccc_symbol ccc_trace_level_symbols[6] = {
    {0, "none"},
    {1, "error"},
    {2, "warning"},
    {3, "basic"},
    {4, "verbose"},
    {CCC_SYMBOL_END, nullptr},
};

/* set_api */
const ccc_symbol ccc_module_api_to_use_symbols[4] = {
    {0, "zfk"},
    {1, "vsmi"},
    {0, "ecc"},
    {CCC_SYMBOL_END, nullptr},
};

/* bus_speed */
const ccc_symbol ccc_bus_speed_symbols[4] = {
    {2, "2"},
    {4, "4"},
    {8, "8"},
    {CCC_SYMBOL_END, nullptr},
};

/* protocol */
const ccc_symbol ccc_t1_isdn_protocol_symbols[6] = {
    {0, "att"},
    {2, "isdn1"},
    {3, "isdn2"},
    {1, "nortel"},
    {4, "jate"},
    {CCC_SYMBOL_END, nullptr},
};

/* protocol */
const ccc_symbol ccc_e1_isdn_protocol_symbols[6] = {
    {6, "euro"},
    {8, "1tr6"},
    {9, "vn3"},
    {4, "jate"},
    {10, "q931"},
    {CCC_SYMBOL_END, nullptr},
};

/* layer_2_designation */
const ccc_symbol ccc_e1_dpnss_layer2_symbols[3] = {
    {0, "a"},
    {1, "b"},
    {CCC_SYMBOL_END, nullptr},
};

/* layer_3_designation */
const ccc_symbol ccc_e1_dpnss_layer3_symbols[3] = {
    {0, "x"},
    {1, "y"},
    {CCC_SYMBOL_END, nullptr},
};

/* NSF */
const ccc_symbol ccc_t1_isdn_nsf_symbols[10] = {
    {0, "0"},
    {1, "1"},
    {2, "2"},
    {3, "3"},
    {4, "4"},
    {5, "5"},
    {6, "6"},
    {8, "8"},
    {16, "16"},
    {CCC_SYMBOL_END, nullptr},
};

/* switch_type */
const ccc_symbol ccc_isdn_switch_type_symbols[10] = {
    {0, "att_4ess"},
    {1, "att_5ess"},
    {2, "nti_dms100"},
    {3, "nti_dms250"},
    {4, "md110_t1"},
    {5, "md110_e1"},
    {6, "siemens"},
    {7, "ntt"},
    {8, "unknown"},
    {CCC_SYMBOL_END, nullptr},
};

/* jate_redial_restriction */
const ccc_symbol ccc_jate_redial_restriction_symbols[4] = {
    {2, "none"},
    {1, "15times"},
    {0, "3in3mins"},
    {CCC_SYMBOL_END, nullptr},
};

/* transfer_variant */
const ccc_symbol ccc_transfer_variant_symbols[11] = {
    {0, "none"},
    {1, "etsi_exp_link"},
    {2, "etsi_imp_link"},
    {3, "dpnss"},
    {4, "ntt"},
    {5, "ntt_mp"},
    {6, "tbct"},
    {7, "rlt"},
    {8, "hookflash"},
    {9, "qsig"},
    {CCC_SYMBOL_END, nullptr},
};

/* ethernet_speed */
const ccc_symbol ccc_ethernet_speed_symbols[4] = {
    {0, "auto"},
    {1, "10"},
    {2, "100"},
    {CCC_SYMBOL_END, nullptr},
};

/* ethernet_duplex */
const ccc_symbol ccc_ethernet_duplex_symbols[3] = {
    {1, "half"},
    {2, "full"},
    {CCC_SYMBOL_END, nullptr},
};

/* ethernet_flow_control */
const ccc_symbol ccc_ethernet_flow_control_symbols[5] = {
    {0, "auto"},
    {1, "receive_only"},
    {2, "transmit_only"},
    {3, "both"},
    {CCC_SYMBOL_END, nullptr},
};

/* t38_max_bit_rate */
const ccc_symbol ccc_t38_bit_rate_symbols[15] = {
    {0, "2400"},
    {1, "4800"},
    {2, "7200"},
    {3, "9600"},
    {4, "12000"},
    {5, "14400"},
    {6, "16800"},
    {7, "19200"},
    {8, "21600"},
    {9, "24000"},
    {10, "26400"},
    {11, "28800"},
    {12, "31200"},
    {13, "33600"},
    {CCC_SYMBOL_END, nullptr},
};

/* t38_fax_rate_management */
const ccc_symbol ccc_t38_fax_rate_management_symbols[3] = {
    {9, "transferredtcf"},
    {8, "localtcf"},
    {CCC_SYMBOL_END, nullptr},
};

/* t38_fax_udp_EC */
const ccc_symbol ccc_t38_fax_udp_ec_symbols[3] = {
    {6, "t38udpredundancy"},
    {7, "t38udpfec"},
    {CCC_SYMBOL_END, nullptr},
};

/* t38_stream_renegotiation */
const ccc_symbol ccc_t38_stream_renegotiation_symbols[4] = {
    {0, "single"},
    {1, "replace"},
    {2, "append"},
    {CCC_SYMBOL_END, nullptr},
};

/* collision_priority */
const ccc_symbol ccc_qsig_collision_priority_symbols[3] = {
    {0, "a"},
    {1, "b"},
    {CCC_SYMBOL_END, nullptr},
};

/* qsig_support */
const ccc_symbol ccc_qsig_support_symbols[3] = {
    {0, "new"},
    {1, "old"},
    {CCC_SYMBOL_END, nullptr},
};

/* fax_transport_protocol */
const ccc_symbol ccc_fax_transport_protocol_symbols[4] = {
    {0, "t38_only"},
    {1, "t38_first"},
    {2, "t38_never"},
    {CCC_SYMBOL_END, nullptr},
};

/* rtp_silence_control */
const ccc_symbol ccc_rtp_silence_control_symbols[3] = {
    {237, "inband"},
    {236, "suppress"},
    {CCC_SYMBOL_END, nullptr},
};

/* rtp_voice_frame_replacement */
const ccc_symbol ccc_rtp_voice_frame_replacement_symbols[7] = {
    {0, "0"},
    {0, "silence"},
    {1, "1"},
    {1, "previous"},
    {2, "2"},
    {2, "previous_half_amp"},
    {CCC_SYMBOL_END, nullptr},
};

/* ip_preference */
const ccc_symbol ccc_ip_preference_symbols[5] = {
    {0, "ipv4_only"},
    {1, "ipv6_only"},
    {2, "ipv4_preferred"},
    {3, "ipv6_preferred"},
    {CCC_SYMBOL_END, nullptr},
};

/* sip_tls_method */
const ccc_symbol ccc_tls_method[6] = {
    {1, "sslv3"},
    {2, "tlsv1.0"},
    {3, "tlsv1.1"},
    {4, "tlsv1.2"},
    {5, "tlsv1.3"},
    {CCC_SYMBOL_END, nullptr},
};

/* allow_self_signed_certs, client_cert_required, ... */
const ccc_symbol ccc_sip_enabled[5] = {
    {0, "false"},
    {0, "FALSE"},
    {1, "true"},
    {1, "TRUE"},
    {CCC_SYMBOL_END, nullptr},
};
