/* Line-type keys of a port section: which keys each trunk line type reads
 * and writes, with its keyword table or range, default and mandatory flag,
 * and the field of QZxPortInfo it fills.
 *
 * Each line type is a table of key rows read in order and written back in
 * the same order (analog and analog DID write in their own order). Numbers
 * are read as signed 64-bit values and stored in the field's width;
 * enumerated keys store the row's value in the field's width.
 */
#include <stddef.h>
#include <string.h>

#include <iterator>

#include "ccc_parser.h"
#include "cfgHelpers.h"

namespace {

// Selects the branch taken in read_keys and write_keys. Text and file keys are written alike but
// read apart, since a file key goes through the file reader and can end the reading.
enum KeyKind { kEnum, kNumber, kText, kFile };

/* Defaults that depend on keys read before them. */
enum KeyFlag {
  kPlain = 0,
  // The row with this flag must stand after the "emulation" row of its table, because read_keys
  // works out the default from the value just read there.
  kSabme = 1,        /* "true" (row 3), or "false" (row 0) on the network side */
  // Needs both "protocol" and "switch_type" earlier in the same table; with either placed later,
  // the default would be chosen from the initial 0 instead of the value in the file.
  kBchannel = 2,     /* "true" for att_5ess or nti_dms250 with isdn1 or isdn2 */
  // Rows after the failing one are not read, so their fields keep what the record held before.
  kStopOnFail = 4,   /* a failing file key ends the reader with its result */
  kNoWrite = 8,      /* read but not written back */
};

// One key of a port section, tied to the place in the record where its value lives. The macros
// below fill the members by position, so a member added or moved here has to be changed in ENUM,
// NUM, UNUM, TEXT and FILEKEY as well.
struct PortKey {
  const char* key;
  KeyKind kind;
  const ccc_symbol* table; /* kEnum */
  // An index into the keyword table, not the value that ends up in the field; the field receives
  // the value belonging to the chosen row.
  int row;                 /* kEnum: default row */
  long min, max, dflt;     /* kNumber */
  int mandatory;
  // Counted from the start of the whole port record, with the line type's own part already
  // included, so a row fits just the line type it was written for.
  size_t offset; /* in QZxPortInfo */
  // For enumerated and number keys load and store know 1 and 4 and treat everything else as 8, so
  // a field of another size, such as 2 bytes, would touch its neighbours.
  int width;     /* bytes of the field; texts: buffer size */
  // Matters when writing back: a one-byte field holding 200 is written as 200 when this is false,
  // but as -56 when it is true. Wider fields ignore it.
  bool isSigned; /* kNumber fields of one byte */
  int flags;
};

// Supplies two initialisers at once, the offset and the width, so both come from the same field
// and follow a change of its type. The null pointer is never followed, because sizeof does not
// evaluate its operand.
#define F(variant, field) offsetof(QZxPortInfo, u.variant.field), \
    static_cast<int>(sizeof(((QZxPortInfo*)nullptr)->u.variant.field))

// The default is a row number, and the three number limits are filled with 0 because the
// enumerated branch does not look at them.
#define ENUM(k, t, row, m, v, f, fl) {k, kEnum, t, row, 0, 0, 0, m, F(v, f), false, fl}
// Differs from UNUM in the signedness alone, which decides how a one-byte field is widened on
// writing. Gains from -6 to 6 need this form.
#define NUM(k, lo, hi, d, m, v, f) {k, kNumber, nullptr, 0, lo, hi, d, m, F(v, f), true, kPlain}
#define UNUM(k, lo, hi, d, m, v, f) {k, kNumber, nullptr, 0, lo, hi, d, m, F(v, f), false, kPlain}
#define TEXT(k, m, v, f) {k, kText, nullptr, 0, 0, 0, 0, m, F(v, f), false, kPlain}
// Takes flags, unlike TEXT, because a failure is fatal for "protocol_file" but not for "country".
#define FILEKEY(k, m, v, f, fl) {k, kFile, nullptr, 0, 0, 0, 0, m, F(v, f), false, fl}

// Short name that keeps the rows below readable. In this table row 0 is "false" and row 3 is
// "true", so a default of 3 means the option is on when the key is absent.
const ccc_symbol* const B = ccc_boolean_symbols;

// The order is binding here: "protocol", "emulation" and "switch_type" come before "sabme" and
// "wait_for_bchannel_status", whose defaults are derived from them.
const PortKey kT1Isdn[] = {
    ENUM("line_build_out", ccc_t1_line_build_out_symbols, 0, 0, t1_isdn, line_build_out, kPlain),
    ENUM("line_coding", ccc_t1_line_coding_symbols, 1, 0, t1_isdn, line_coding, kPlain),
    ENUM("protocol", ccc_t1_isdn_protocol_symbols, 0, 0, t1_isdn, protocol, kPlain),
    ENUM("emulation", ccc_emulation_symbols, 0, 0, t1_isdn, emulation, kPlain),
    ENUM("NSF", ccc_t1_isdn_nsf_symbols, 0, 0, t1_isdn, NSF, kPlain),
    ENUM("switch_type", ccc_isdn_switch_type_symbols, 0, 0, t1_isdn, switch_type, kPlain),
    TEXT("default_caller_id", 1, t1_isdn, default_caller_id),
    ENUM("sabme", B, 3, 0, t1_isdn, sabme, kSabme),
    NUM("max_did_digits", 0, 255, 0, 1, t1_isdn, max_did_digits),
    ENUM("reject_incomplete_did", B, 0, 0, t1_isdn, reject_incomplete_did, kPlain),
    NUM("did_offset", 0, 255, 0, 0, t1_isdn, did_offset),
    ENUM("call_type", ccc_ecc_call_type, 2, 0, t1_isdn, call_type, kPlain),
    ENUM("disable_conn_ack", B, 0, 0, t1_isdn, disable_conn_ack, kPlain),
    ENUM("wait_for_conn_ack", B, 0, 0, t1_isdn, wait_for_conn_ack, kPlain),
    ENUM("wait_for_bchannel_status", B, 0, 0, t1_isdn, wait_for_bchannel_status, kBchannel),
    ENUM("numbering_plan", ccc_numbering_plan_symbols, 0, 0, t1_isdn, numbering_plan, kPlain),
    ENUM("numbering_type", ccc_numbering_type_symbols, 0, 0, t1_isdn, numbering_type, kPlain),
    ENUM("presentation", ccc_presentation_symbols, 0, 0, t1_isdn, presentation, kPlain),
    ENUM("screening", ccc_screening_symbols, 0, 0, t1_isdn, screening, kPlain),
    ENUM("transfer_variant", ccc_transfer_variant_symbols, 6, 0, t1_isdn, transfer_variant, kPlain),
};

// When "protocol_file" fails, the rows above it are already stored, while "flash_hook_duration"
// and everything below stay untouched. "num_rings" starts at 1 here, whereas E1 CAS and analog
// accept 0.
const PortKey kT1RobbedBit[] = {
    ENUM("line_build_out", ccc_t1_line_build_out_symbols, 0, 0, t1_robbed_bit, line_build_out, kPlain),
    ENUM("line_coding", ccc_t1_line_coding_symbols, 1, 0, t1_robbed_bit, line_coding, kPlain),
    ENUM("line_type", ccc_framing_symbols, 1, 0, t1_robbed_bit, line_type, kPlain),
    NUM("max_did_digits", 0, 255, 0, 1, t1_robbed_bit, max_did_digits),
    NUM("did_timeout", 0, 20, 5, 1, t1_robbed_bit, did_timeout),
    ENUM("reject_incomplete_did", B, 0, 0, t1_robbed_bit, reject_incomplete_did, kPlain),
    NUM("did_offset", 0, 255, 0, 0, t1_robbed_bit, did_offset),
    ENUM("require_answer_signal", B, 0, 0, t1_robbed_bit, require_answer_signal, kPlain),
    FILEKEY("protocol_file", 1, t1_robbed_bit, protocol_file, kStopOnFail),
    NUM("flash_hook_duration", 1, 500, 50, 0, t1_robbed_bit, flash_hook_duration),
    ENUM("transfer_variant", ccc_transfer_variant_symbols, 8, 0, t1_robbed_bit, transfer_variant, kPlain),
    ENUM("caller_id", B, 3, 0, t1_robbed_bit, caller_id, kPlain),
    UNUM("num_rings", 1, 255, 2, 0, t1_robbed_bit, num_rings),
    ENUM("loop_reversal_for_connect", B, 0, 0, t1_robbed_bit, loop_reversal_for_connect, kPlain),
    ENUM("loop_reversal_for_disconnect", B, 0, 0, t1_robbed_bit, loop_reversal_for_disconnect, kPlain),
    ENUM("did_mode", ccc_did_mode_symbols, 0, 0, t1_robbed_bit, did_mode, kPlain),
    ENUM("did_format", ccc_did_format_symbols, 0, 0, t1_robbed_bit, did_format, kPlain),
    ENUM("did_encoding", ccc_did_encoding_symbols, 0, 0, t1_robbed_bit, did_encoding, kPlain),
    TEXT("dnis_prefix", 0, t1_robbed_bit, dnis_prefix),
    NUM("dnis_digits", 0, 255, 0, 0, t1_robbed_bit, dnis_digits),
    TEXT("ani_prefix", 0, t1_robbed_bit, ani_prefix),
    NUM("ani_digits", 0, 255, 0, 0, t1_robbed_bit, ani_digits),
    TEXT("did_termination", 0, t1_robbed_bit, did_termination),
    NUM("missing_wait", 0, 1000, 100, 0, t1_robbed_bit, missing_wait),
};

// "emulation" must stay ahead of "sabme". The default row of "transfer_variant" differs between
// line types (1 here, 6 for T1 ISDN), so rows cannot be copied from one table to another
// unchanged.
const PortKey kE1Isdn[] = {
    ENUM("line_coding", ccc_e1_line_coding_symbols, 0, 0, e1_isdn, line_coding, kPlain),
    ENUM("line_impedance", ccc_e1_line_impedance_symbols, 1, 0, e1_isdn, line_impedance, kPlain),
    ENUM("crc", B, 5, 0, e1_isdn, crc, kPlain),
    ENUM("protocol", ccc_e1_isdn_protocol_symbols, 0, 0, e1_isdn, protocol, kPlain),
    ENUM("emulation", ccc_emulation_symbols, 0, 0, e1_isdn, emulation, kPlain),
    ENUM("switch_type", ccc_isdn_switch_type_symbols, 8, 0, e1_isdn, switch_type, kPlain),
    ENUM("sabme", B, 3, 0, e1_isdn, sabme, kSabme),
    TEXT("default_caller_id", 1, e1_isdn, default_caller_id),
    NUM("max_did_digits", 0, 255, 0, 1, e1_isdn, max_did_digits),
    NUM("did_timeout", 0, 20, 5, 1, e1_isdn, did_timeout),
    ENUM("reject_incomplete_did", B, 0, 0, e1_isdn, reject_incomplete_did, kPlain),
    NUM("did_offset", 0, 255, 0, 0, e1_isdn, did_offset),
    ENUM("call_type", ccc_ecc_call_type, 2, 0, e1_isdn, call_type, kPlain),
    ENUM("disable_conn_ack", B, 0, 0, e1_isdn, disable_conn_ack, kPlain),
    ENUM("wait_for_conn_ack", B, 0, 0, e1_isdn, wait_for_conn_ack, kPlain),
    ENUM("disable_call_proceed", B, 0, 0, e1_isdn, disable_call_proceed, kPlain),
    ENUM("numbering_plan", ccc_numbering_plan_symbols, 0, 0, e1_isdn, numbering_plan, kPlain),
    ENUM("numbering_type", ccc_numbering_type_symbols, 0, 0, e1_isdn, numbering_type, kPlain),
    ENUM("presentation", ccc_presentation_symbols, 0, 0, e1_isdn, presentation, kPlain),
    ENUM("screening", ccc_screening_symbols, 0, 0, e1_isdn, screening, kPlain),
    ENUM("send_dialcomplete", B, 3, 0, e1_isdn, send_dialcomplete, kPlain),
    ENUM("transfer_variant", ccc_transfer_variant_symbols, 1, 0, e1_isdn, transfer_variant, kPlain),
    UNUM("max_overlapped_digits", 1, 24, 20, 0, e1_isdn, max_overlapped_digits),
    ENUM("send_restart", B, 0, 0, e1_isdn, send_restart, kPlain),
};

// "suppress_auto_clear" is read into the record but skipped by write_keys, so a change made to
// that field does not reach the configuration tree through this table.
const PortKey kE1Cas[] = {
    ENUM("line_coding", ccc_e1_line_coding_symbols, 0, 0, e1_cas, line_coding, kPlain),
    ENUM("line_impedance", ccc_e1_line_impedance_symbols, 1, 0, e1_cas, line_impedance, kPlain),
    ENUM("crc", B, 5, 0, e1_cas, crc, kPlain),
    NUM("max_did_digits", 0, 255, 0, 1, e1_cas, max_did_digits),
    NUM("did_timeout", 0, 20, 5, 1, e1_cas, did_timeout),
    ENUM("reject_incomplete_did", B, 0, 0, e1_cas, reject_incomplete_did, kPlain),
    NUM("did_offset", 0, 255, 0, 0, e1_cas, did_offset),
    ENUM("require_answer_signal", B, 0, 0, e1_cas, require_answer_signal, kPlain),
    FILEKEY("protocol_file", 1, e1_cas, protocol_file, kStopOnFail),
    NUM("flash_hook_duration", 1, 500, 50, 0, e1_cas, flash_hook_duration),
    ENUM("transfer_variant", ccc_transfer_variant_symbols, 8, 0, e1_cas, transfer_variant, kPlain),
    ENUM("caller_id", B, 3, 0, e1_cas, caller_id, kPlain),
    UNUM("num_rings", 0, 255, 2, 0, e1_cas, num_rings),
    ENUM("loop_reversal_for_connect", B, 0, 0, e1_cas, loop_reversal_for_connect, kPlain),
    ENUM("loop_reversal_for_disconnect", B, 0, 0, e1_cas, loop_reversal_for_disconnect, kPlain),
    ENUM("suppress_auto_clear", B, 0, 0, e1_cas, suppress_auto_clear, kNoWrite),
    ENUM("did_mode", ccc_did_mode_symbols, 0, 0, e1_cas, did_mode, kPlain),
    ENUM("did_format", ccc_did_format_symbols, 0, 0, e1_cas, did_format, kPlain),
    ENUM("did_encoding", ccc_did_encoding_symbols, 0, 0, e1_cas, did_encoding, kPlain),
    TEXT("dnis_prefix", 0, e1_cas, dnis_prefix),
    NUM("dnis_digits", 0, 255, 0, 0, e1_cas, dnis_digits),
    TEXT("ani_prefix", 0, e1_cas, ani_prefix),
    NUM("ani_digits", 0, 255, 0, 0, e1_cas, ani_digits),
    TEXT("did_termination", 0, e1_cas, did_termination),
    NUM("missing_wait", 0, 1000, 100, 0, e1_cas, missing_wait),
};

// "protocol_file" stands before "default_caller_id" and "max_did_digits", so a failing file leaves
// these two unread. The default of "max_did_digits" is 4 here, against 0 in the other tables.
const PortKey kE1R2Cas[] = {
    ENUM("line_coding", ccc_e1_line_coding_symbols, 0, 0, e1_r2_cas, line_coding, kPlain),
    ENUM("line_impedance", ccc_e1_line_impedance_symbols, 1, 0, e1_r2_cas, line_impedance, kPlain),
    ENUM("crc", B, 5, 0, e1_r2_cas, crc, kPlain),
    FILEKEY("protocol_file", 1, e1_r2_cas, protocol_file, kStopOnFail),
    TEXT("default_caller_id", 1, e1_r2_cas, default_caller_id),
    NUM("max_did_digits", 0, 255, 4, 1, e1_r2_cas, max_did_digits),
};

// Has no flagged rows: no default depends on another key and no failure ends the reading, so once
// the record and port are accepted the reader's result is 0.
const PortKey kE1Dpnss[] = {
    ENUM("line_coding", ccc_e1_line_coding_symbols, 0, 0, e1_dpnss, line_coding, kPlain),
    ENUM("line_impedance", ccc_e1_line_impedance_symbols, 1, 0, e1_dpnss, line_impedance, kPlain),
    ENUM("crc", B, 5, 0, e1_dpnss, crc, kPlain),
    TEXT("default_caller_id", 1, e1_dpnss, default_caller_id),
    NUM("max_did_digits", 0, 255, 0, 1, e1_dpnss, max_did_digits),
    NUM("did_timeout", 0, 20, 5, 1, e1_dpnss, did_timeout),
    ENUM("reject_incomplete_did", B, 0, 0, e1_dpnss, reject_incomplete_did, kPlain),
    NUM("did_offset", 0, 255, 0, 0, e1_dpnss, did_offset),
    ENUM("layer_2_designation", ccc_e1_dpnss_layer2_symbols, 0, 0, e1_dpnss, layer_2_designation, kPlain),
    ENUM("layer_3_designation", ccc_e1_dpnss_layer3_symbols, 0, 0, e1_dpnss, layer_3_designation, kPlain),
    ENUM("send_dialcomplete", B, 3, 0, e1_dpnss, send_dialcomplete, kPlain),
    ENUM("transfer_variant", ccc_transfer_variant_symbols, 3, 0, e1_dpnss, transfer_variant, kPlain),
    UNUM("max_overlapped_digits", 1, 24, 20, 0, e1_dpnss, max_overlapped_digits),
};

/* The QSIG keys shared by T1 and E1 QSIG: the same offsets in both. */
#define QSIG_KEYS(v)                                                                     \
  ENUM("emulation", ccc_emulation_symbols, 3, 0, v, q.emulation, kPlain),                \
  ENUM("sabme", B, 3, 0, v, q.sabme, kSabme),                                            \
  TEXT("default_caller_id", 1, v, q.default_caller_id),                                  \
  NUM("max_did_digits", 0, 255, 0, 1, v, q.max_did_digits),                              \
  NUM("did_timeout", 0, 20, 5, 1, v, q.did_timeout),                                     \
  ENUM("reject_incomplete_did", B, 0, 0, v, q.reject_incomplete_did, kPlain),            \
  NUM("did_offset", 0, 255, 0, 0, v, q.did_offset),                                      \
  ENUM("call_type", ccc_ecc_call_type, 2, 0, v, q.call_type, kPlain),                    \
  ENUM("send_dialcomplete", B, 3, 0, v, q.send_dialcomplete, kPlain),                    \
  ENUM("disable_conn_ack", B, 0, 0, v, q.disable_conn_ack, kPlain),                      \
  ENUM("disable_call_proceed", B, 0, 0, v, q.disable_call_proceed, kPlain),              \
  ENUM("numbering_plan", ccc_numbering_plan_symbols, 0, 0, v, q.numbering_plan, kPlain), \
  ENUM("numbering_type", ccc_numbering_type_symbols, 0, 0, v, q.numbering_type, kPlain), \
  ENUM("presentation", ccc_presentation_symbols, 0, 0, v, q.presentation, kPlain),       \
  ENUM("screening", ccc_screening_symbols, 0, 0, v, q.screening, kPlain),                \
  ENUM("transfer_variant", ccc_transfer_variant_symbols, 9, 0, v, q.transfer_variant, kPlain), \
  UNUM("max_overlapped_digits", 1, 20, 20, 0, v, q.max_overlapped_digits),               \
  ENUM("collision_priority", ccc_qsig_collision_priority_symbols, 1, 0, v, q.collision_priority, kPlain), \
  ENUM("enable_call_diversion", B, 0, 0, v, q.enable_call_diversion, kPlain),            \
  NUM("call_diversion_completion_timer", 0, 20000, 3000, 0, v, q.call_diversion_completion_timer), \
  ENUM("disable_alerting", B, 0, 0, v, q.disable_alerting, kPlain),                      \
  ENUM("request_aoc", B, 0, 0, v, q.request_aoc, kPlain),                                \
  ENUM("qsig_support", ccc_qsig_support_symbols, 0, 0, v, q.qsig_support, kPlain)

/* The shared QSIG keys alone; the offsets are the same for both heads. */
const PortKey kQsigShared[] = {QSIG_KEYS(t1_qsig)};

// The two T1 line keys come first, then the shared block, which brings "emulation" and "sabme" in
// the order they need. "max_overlapped_digits" ends at 20 in that block, not at 24 as in the ISDN
// tables.
const PortKey kT1Qsig[] = {
    ENUM("line_coding", ccc_t1_line_coding_symbols, 1, 0, t1_qsig, line_coding, kPlain),
    ENUM("line_build_out", ccc_t1_line_build_out_symbols, 0, 0, t1_qsig, line_build_out, kPlain),
    QSIG_KEYS(t1_qsig),
};

// Same shared block behind the E1 line keys. A key added to QSIG_KEYS appears here, in the T1
// table and in the shared-only table together.
const PortKey kE1Qsig[] = {
    ENUM("line_coding", ccc_e1_line_coding_symbols, 0, 0, e1_qsig, line_coding, kPlain),
    ENUM("line_impedance", ccc_e1_line_impedance_symbols, 1, 0, e1_qsig, line_impedance, kPlain),
    ENUM("crc", B, 5, 0, e1_qsig, crc, kPlain),
    QSIG_KEYS(e1_qsig),
};

// Builds the key name and the array index from the same digit, so MSN(3) pairs the key "msn_3"
// with msn[3]. The argument must be a literal digit, because it is turned into text by the
// preprocessor.
#define MSN(i) TEXT("msn_" #i, 0, bri, msn[i])
// "emulation" is read like an ordinary key here, since no row of this table takes its default from
// it. The ten msn rows each fill their own element of the array.
const PortKey kBri[] = {
    ENUM("datalink", ccc_bri_datalink_symbols, 0, 0, bri, datalink, kPlain),
    ENUM("emulation", ccc_emulation_symbols, 0, 0, bri, emulation, kPlain),
    ENUM("preferred", B, 3, 0, bri, preferred, kPlain),
    TEXT("spid", 0, bri, spid),
    TEXT("default_caller_id_channel_0", 0, bri, default_caller_id_channel_0),
    TEXT("default_caller_id_channel_1", 0, bri, default_caller_id_channel_1),
    MSN(0), MSN(1), MSN(2), MSN(3), MSN(4), MSN(5), MSN(6), MSN(7), MSN(8), MSN(9),
    NUM("max_did_digits", 0, 255, 0, 1, bri, max_did_digits),
    NUM("did_timeout", 0, 20, 5, 1, bri, did_timeout),
    ENUM("reject_incomplete_did", B, 0, 0, bri, reject_incomplete_did, kPlain),
    NUM("did_offset", 0, 255, 0, 0, bri, did_offset),
    ENUM("call_type", ccc_ecc_call_type, 2, 0, bri, call_type, kPlain),
    ENUM("disable_conn_ack", B, 0, 0, bri, disable_conn_ack, kPlain),
    ENUM("wait_for_conn_ack", B, 0, 0, bri, wait_for_conn_ack, kPlain),
    ENUM("disable_call_proceed", B, 0, 0, bri, disable_call_proceed, kPlain),
    ENUM("numbering_plan", ccc_numbering_plan_symbols, 0, 0, bri, numbering_plan, kPlain),
    ENUM("numbering_type", ccc_numbering_type_symbols, 0, 0, bri, numbering_type, kPlain),
    ENUM("presentation", ccc_presentation_symbols, 0, 0, bri, presentation, kPlain),
    ENUM("screening", ccc_screening_symbols, 0, 0, bri, screening, kPlain),
    ENUM("send_dialcomplete", B, 3, 0, bri, send_dialcomplete, kPlain),
    ENUM("transfer_variant", ccc_transfer_variant_symbols, 2, 0, bri, transfer_variant, kPlain),
    UNUM("max_overlapped_digits", 1, 24, 20, 0, bri, max_overlapped_digits),
    ENUM("redirect_as_calling_party", B, 0, 0, bri, redirect_as_calling_party, kPlain),
};

// The analog rows are macros so that the read and write tables share one definition of each key
// and can differ in order alone.
#define A_PROTOCOL FILEKEY("protocol_file", 1, analog, protocol_file, kStopOnFail)
// Carries no stop flag: a country file that fails leaves the reader going on with the gains and
// the rest.
#define A_COUNTRY FILEKEY("country", 1, analog, country, kPlain)
#define A_IN NUM("input_gain", -6, 6, 0, 0, analog, input_gain)
#define A_OUT NUM("output_gain", -6, 6, 0, 0, analog, output_gain)
#define A_CID ENUM("caller_id", B, 3, 0, analog, caller_id, kPlain)
#define A_REST                                                                        \
  UNUM("num_rings", 0, 255, 2, 0, analog, num_rings),                                 \
  NUM("flash_hook_duration", 1, 500, 50, 0, analog, flash_hook_duration),             \
  NUM("missing_wait", 0, 1000, 100, 0, analog, missing_wait),                         \
  NUM("max_did_digits", 0, 255, 0, 1, analog, max_did_digits),                        \
  ENUM("transfer_variant", ccc_transfer_variant_symbols, 8, 0, analog, transfer_variant, kPlain), \
  ENUM("loop_reversal_for_connect", B, 0, 0, analog, loop_reversal_for_connect, kPlain), \
  ENUM("loop_reversal_for_disconnect", B, 0, 0, analog, loop_reversal_for_disconnect, kPlain)

// The protocol file comes first, so when it fails no other analog key is read.
const PortKey kAnalogRead[] = {A_PROTOCOL, A_COUNTRY, A_IN, A_OUT, A_CID, A_REST};
// Swaps "caller_id" and "output_gain" against the read order. A key added to one of the two arrays
// must also go into the other, or it would be read and not written, or the reverse.
const PortKey kAnalogWrite[] = {A_PROTOCOL, A_COUNTRY, A_IN, A_CID, A_OUT, A_REST};

// As with analog, each row is defined once and used in two arrays of different order. Unlike the
// analog type, "max_did_digits" and "did_timeout" are optional here.
#define D_PROTOCOL FILEKEY("protocol_file", 1, analog_did, protocol_file, kStopOnFail)
#define D_TIMEOUT NUM("did_timeout", 0, 20, 5, 0, analog_did, did_timeout)
#define D_COEF NUM("line_coef", 0, 5, 0, 0, analog_did, line_coef)
#define D_REJECT ENUM("reject_incomplete_did", B, 0, 0, analog_did, reject_incomplete_did, kPlain)
#define D_OFFSET NUM("did_offset", 0, 255, 0, 0, analog_did, did_offset)
#define D_IN NUM("input_gain", -6, 6, 0, 0, analog_did, input_gain)
#define D_OUT NUM("output_gain", -6, 6, 0, 0, analog_did, output_gain)
#define D_DIGITS NUM("max_did_digits", 0, 255, 0, 0, analog_did, max_did_digits)

// With "protocol_file" in front, a failing file leaves the other seven fields as they were.
const PortKey kAnalogDidRead[] = {D_PROTOCOL, D_TIMEOUT, D_COEF, D_REJECT,
                                  D_OFFSET,   D_IN,      D_OUT,  D_DIGITS};
// Holds the same eight rows as the read table, with the gains and digit count moved forward and
// "line_coef" last.
const PortKey kAnalogDidWrite[] = {D_PROTOCOL, D_IN,     D_OUT,    D_DIGITS,
                                   D_TIMEOUT,  D_REJECT, D_OFFSET, D_COEF};

// A view of one of the constant tables above; it owns nothing and can be copied freely.
struct KeyList {
  const PortKey* keys;
  size_t count;
};

// Needs the array itself: std::size does not accept a plain pointer, so passing one fails to
// compile instead of giving a wrong count. It expands to a braced list and therefore also serves
// as a function argument.
#define LIST(a) {a, std::size(a)}

// Keeps separate lists for the two directions because the analog types write in another order; the
// other rows name the same table twice.
struct LineType {
  int32_t config; /* QZxPortConfig */
  KeyList read;
  KeyList write;
};

/* One row per trunk line type. */
const LineType kLineTypes[] = {
    {QZX_PORT_T1_ISDN, LIST(kT1Isdn), LIST(kT1Isdn)},
    {QZX_PORT_T1_ROBBED_BIT, LIST(kT1RobbedBit), LIST(kT1RobbedBit)},
    {QZX_PORT_E1_ISDN, LIST(kE1Isdn), LIST(kE1Isdn)},
    {QZX_PORT_E1_CAS, LIST(kE1Cas), LIST(kE1Cas)},
    {QZX_PORT_E1_R2_CAS, LIST(kE1R2Cas), LIST(kE1R2Cas)},
    {QZX_PORT_E1_DPNSS, LIST(kE1Dpnss), LIST(kE1Dpnss)},
    {QZX_PORT_BRI, LIST(kBri), LIST(kBri)},
    {QZX_PORT_ANALOG, LIST(kAnalogRead), LIST(kAnalogWrite)},
    {QZX_PORT_ANALOG_DID, LIST(kAnalogDidRead), LIST(kAnalogDidWrite)},
    {QZX_PORT_E1_QSIG, LIST(kE1Qsig), LIST(kE1Qsig)},
    {QZX_PORT_T1_QSIG, LIST(kT1Qsig), LIST(kT1Qsig)},
};

// The result points into a constant table and stays valid for the life of the program. A
// configuration without a row gives null, which callers use to tell that the port has no line-type
// keys.
const LineType* find_line_type(int32_t config) {
  for (const LineType& t : kLineTypes)
    if (t.config == config) return &t;
  return nullptr;
}

// Widens a field of the record to 64 bits. The one-byte case follows isSigned: the byte 0xFA
// becomes -6 when signed and 250 when not. The wider cases keep their sign whatever isSigned says.
int64_t load(const unsigned char* p, int width, bool isSigned) {
  switch (width) {
    case 1: {
      if (isSigned) return static_cast<int8_t>(*p);
      return *p;
    }
    case 4: {
      int32_t v;
      // Copies the bytes instead of casting the pointer, which would break the aliasing and
      // alignment rules of the language for a raw byte address.
      memcpy(&v, p, 4);
      return v;
    }
    // Takes each remaining width as 8 bytes, so the tables must not name a field of 2 bytes.
    default: {
      int64_t v;
      memcpy(&v, p, 8);
      return v;
    }
  }
}

// The counterpart of load: it keeps the low bytes of the value, so -6 goes into a one-byte field
// as 0xFA. Nothing is checked here; the range in the table row has to fit the field.
void store(unsigned char* p, int width, int64_t v) {
  if (width == 1) {
    *p = static_cast<unsigned char>(v);
  } else if (width == 4) {
    int32_t w = static_cast<int32_t>(v);
    memcpy(p, &w, 4);
  } else {
    memcpy(p, &v, 8);
  }
}

/* Values read so far that later defaults depend on. */
struct ReadContext {
  // Starts at 0, which makes the "sabme" default "true" for as long as no emulation has been read.
  int64_t emulation = 0;
  int64_t switch_type = 0;
  int64_t protocol = 0;
};

// Walks the rows in table order, since later defaults use earlier values and a failing file cuts
// the walk short. The caller must have moved the tree to the port's section first, because the
// typed readers look keys up in the current section.
int read_keys(ccc_handle* h, QZxPortInfo& port, const KeyList& list) {
  unsigned char* base = reinterpret_cast<unsigned char*>(&port);
  ReadContext ctx;
  for (size_t i = 0; i < list.count; ++i) {
    const PortKey& k = list.keys[i];
    unsigned char* field = base + k.offset;
    switch (k.kind) {
      case kEnum: {
        int row = k.row;
        // Replaces the row given in the table: with an emulation value of 1 the default is row 0,
        // "false", and with another value it is row 3, "true".
        if (k.flags & kSabme) row = ctx.emulation == 1 ? 0 : 3;
        // Both conditions must hold. Switch type 1 with protocol 2 gives row 3, "true"; switch
        // type 1 with protocol 0 gives row 0, "false".
        if (k.flags & kBchannel)
          row = (ctx.switch_type == 1 || ctx.switch_type == 3) &&
                        (ctx.protocol == 2 || ctx.protocol == 3)
                    ? 3
                    : 0;
        // Both variables start from the field's present content, so the reader is never handed
        // uninitialised values. raw is needed for the call but not used afterwards.
        int64_t v = load(field, k.width, false);
        int64_t raw = v;
        int rc = ccc_read_enumerated_setting(h, k.key, k.table, &v, row, k.mandatory, &raw);
        // A result of -2 still stores the value, while other negative results, such as -1 for a
        // bad call, leave the field unchanged.
        if (rc >= 0 || rc == -2) store(field, k.width, v);
        // Taken from the field and not from v, so the later defaults follow what the record really
        // holds, also when nothing was stored.
        int64_t now = load(field, k.width, false);
        // The match is by key name, so renaming one of these three keys in a table without
        // changing it here would silently detach the defaults that depend on it.
        if (strcmp(k.key, "emulation") == 0) ctx.emulation = now;
        if (strcmp(k.key, "switch_type") == 0) ctx.switch_type = now;
        if (strcmp(k.key, "protocol") == 0) ctx.protocol = now;
        break;
      }
      case kNumber: {
        // The long limits pick the long reader for every field width, so the range is checked
        // before store narrows the value. The result is not looked at: a bad number never ends the
        // reading.
        long v = 0;
        ccc_read_number_setting(h, k.key, k.min, k.max, k.dflt, k.mandatory, &v);
        store(field, k.width, v);
        break;
      }
      case kText:
        // The field itself is the buffer and its width the size limit. No default text is given,
        // and a missing mandatory text does not stop the rows that follow.
        ccc_read_string_setting(h, k.key, nullptr, reinterpret_cast<char*>(field), k.width,
                                k.mandatory);
        break;
      case kFile: {
        // The last argument asks for the file to exist, so a key naming an absent file counts as a
        // failure here.
        int rc = ccc_read_file_setting(h, k.key, nullptr, reinterpret_cast<char*>(field), k.width,
                                       k.mandatory, 1);
        // Hands the file reader's own result to the caller, which lets it tell a failing protocol
        // file from the -1 of a missing record.
        if (rc != 0 && (k.flags & kStopOnFail)) return rc;
        break;
      }
    }
  }
  return 0;
}

// Mirrors read_keys without its derived defaults: it writes what the fields hold. The results of
// the single writers are dropped, so one key that cannot be written does not keep back the rest.
void write_keys(ccc_handle* h, const QZxPortInfo& port, const KeyList& list) {
  const unsigned char* base = reinterpret_cast<const unsigned char*>(&port);
  for (size_t i = 0; i < list.count; ++i) {
    const PortKey& k = list.keys[i];
    if (k.flags & kNoWrite) continue;
    const unsigned char* field = base + k.offset;
    switch (k.kind) {
      case kEnum:
        ccc_write_enumerated_setting(h, k.key, k.table, load(field, k.width, false));
        break;
      case kNumber:
        // The cast selects the long overload for every width, and the row's signedness makes a
        // one-byte 200 come out as 200 and a one-byte -6 as -6.
        ccc_write_number_setting(h, k.key, static_cast<long>(load(field, k.width, k.isSigned)));
        break;
      case kText:
      case kFile: {
        /* the field is terminated by its reader; a copy guards a record
         * filled by a caller without the terminator */
        char text[257];
        // Looks no further than the field's width, so a field filled to its last byte without a
        // terminator yields exactly that many characters and the next field is not read.
        size_t n = strnlen(reinterpret_cast<const char*>(field), static_cast<size_t>(k.width));
        // Leaves room for the terminator: at most 256 characters are copied, and a longer text is
        // cut at that length.
        if (n >= sizeof text) n = sizeof text - 1;
        memcpy(text, field, n);
        text[n] = '\0';
        ccc_write_string_setting(h, k.key, text);
        break;
      }
    }
  }
}

cfgString port_path(ccc_handle* h, int64_t id, int64_t port) {
  return ccc_section_path(h, "module", id, "port", port);
}

}  // namespace

namespace {

/* Reads one line type's keys into port n of module id, in its section. */
int read_listed(ccc_handle* h, int64_t id, int64_t port, const KeyList& list) {
  // Ports count from 1 to 8 and the number is used directly as the index, so element 0 of the
  // array is not reached from here. An unknown module or port returns before the tree's path is
  // touched.
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr || port < 1 || port > 8) return -1;
  // Must come before read_keys, which looks keys up in the current section. It is a named object
  // so that it lives until the function returns; an unnamed one would be gone at the end of this
  // statement.
  cfgConfigurationPathChanger at(*h->cfg, port_path(h, id, port));
  return read_keys(h, r->ports[port], list);
}

// Answers 0 once the record and port are accepted, whatever the single key writers report.
int write_listed(ccc_handle* h, int64_t id, int64_t port, const KeyList& list) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr || port < 1 || port > 8) return -1;
  cfgConfigurationPathChanger at(*h->cfg, port_path(h, id, port));
  write_keys(h, r->ports[port], list);
  return 0;
}

// Precondition: config has a row in kLineTypes, since the pointer is followed without a test. The
// functions generated below pass constants that each have one.
const LineType& line_type(int32_t config) { return *find_line_type(config); }

}  // namespace

bool ccc_has_line_type(int32_t config) { return find_line_type(config) != nullptr; }

// Chooses the table by the port's port_config, so that field must be filled before this call. A
// configuration without a row gives -1 and leaves the record unchanged.
int ccc_read_line_type_settings(ccc_handle* h, int64_t id, int64_t port) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr || port < 1 || port > 8) return -1;
  const LineType* t = find_line_type(r->ports[port].port_config);
  if (t == nullptr) return -1;
  return read_listed(h, id, port, t->read);
}

// Uses the write list of the line type, which for the two analog types differs in order from the
// list used for reading.
int ccc_write_line_type_settings(ccc_handle* h, int64_t id, int64_t port) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr || port < 1 || port > 8) return -1;
  const LineType* t = find_line_type(r->ports[port].port_config);
  if (t == nullptr) return -1;
  return write_listed(h, id, port, t->write);
}

/* The readers and writers of each line type by name: the keys of their
 * type whatever port_config holds. */
#define CCC_LINE_TYPE_FUNCTIONS(name, config)                                  \
  int ccc_read_##name##_settings(ccc_handle* h, int64_t id, int64_t port) {   \
    return read_listed(h, id, port, line_type(config).read);                  \
  }                                                                           \
  int ccc_write_##name##_settings(ccc_handle* h, int64_t id, int64_t port) {  \
    return write_listed(h, id, port, line_type(config).write);                \
  }

// Each line defines one reader and one writer. A new line type needs its key table, a row in
// kLineTypes, a line here and a matching declaration in the header.
CCC_LINE_TYPE_FUNCTIONS(t1_isdn, QZX_PORT_T1_ISDN)
CCC_LINE_TYPE_FUNCTIONS(t1_robbed_bit, QZX_PORT_T1_ROBBED_BIT)
CCC_LINE_TYPE_FUNCTIONS(e1_isdn, QZX_PORT_E1_ISDN)
CCC_LINE_TYPE_FUNCTIONS(e1_cas, QZX_PORT_E1_CAS)
CCC_LINE_TYPE_FUNCTIONS(e1_r2_cas, QZX_PORT_E1_R2_CAS)
CCC_LINE_TYPE_FUNCTIONS(e1_dpnss, QZX_PORT_E1_DPNSS)
CCC_LINE_TYPE_FUNCTIONS(bri, QZX_PORT_BRI)
CCC_LINE_TYPE_FUNCTIONS(analog, QZX_PORT_ANALOG)
CCC_LINE_TYPE_FUNCTIONS(analog_did, QZX_PORT_ANALOG_DID)
CCC_LINE_TYPE_FUNCTIONS(e1qsig, QZX_PORT_E1_QSIG)
CCC_LINE_TYPE_FUNCTIONS(t1qsig, QZX_PORT_T1_QSIG)

int ccc_read_qsig_settings(ccc_handle* h, int64_t port, QZxModuleInfo* r) {
  // Just module_id is taken from r. The record to fill is looked up again by that number, so r
  // should be the handle's own record for the module, not a detached copy.
  if (!ccc_handle_ok(h) || r == nullptr) return -1;
  return read_listed(h, r->module_id, port, LIST(kQsigShared));
}

int ccc_write_qsig_settings(ccc_handle* h, int64_t port, QZxModuleInfo* r) {
  // Writes the shared block without the line coding, impedance and similar keys ahead of it in the
  // full T1 and E1 tables. The null test must come first because module_id is read from r next.
  if (!ccc_handle_ok(h) || r == nullptr) return -1;
  return write_listed(h, r->module_id, port, LIST(kQsigShared));
}
