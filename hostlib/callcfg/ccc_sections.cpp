/* Module, clock, port-head, host_cc, host-module, T.38 and RTP section
 * readers and writers of the call-control configuration file. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ccc_parser.h"
#include "ccc_symbols.h"
#include "cfgHelpers.h"

namespace {

/* Enumerated key: the value to store, the current one when neither a row
 * nor a raw number was chosen. Fields of packed records are passed by
 * value, never by address. */
int64_t enum_value(ccc_handle* h, const char* key, const ccc_symbol* table, int64_t current,
                   int dflt, int mandatory) {
  // Both locals start from the field's present value, so a reader that leaves v alone hands that
  // value back unchanged. The caller must assign the result to the field itself, because nothing
  // is written through a pointer into the record.
  int64_t v = current;
  int64_t raw = current;
  int rc = ccc_read_enumerated_setting(h, key, table, &v, dflt, mandatory, &raw);
  // A result of zero or more, or exactly -2, lets v through. Any other negative result drops
  // whatever v holds by then and keeps the current value. For example, with current 1 and v set to
  // 0, a result of -2 returns 0, while -1 returns 1.
  return rc >= 0 || rc == -2 ? v : current;
}

/* Number key read as 64-bit; the caller stores it in the field's width. */
long num_value(ccc_handle* h, const char* key, long min, long max, long dflt, int mandatory) {
  // Unlike enum_value, this takes no current value: v starts at 0, and the field's earlier content
  // plays no part in what is stored.
  long v = 0;
  ccc_read_number_setting(h, key, min, max, dflt, mandatory, &v);
  return v;
}

// Chooses the default for pcm_law from the kind of port 1. It looks at ports[1] as it stands at
// the moment of the call, so a port_config that is stored later has no influence on a default
// already chosen.
bool port1_wants_mulaw(const QZxModuleInfo* r) {
  switch (r->ports[1].port_config) {
    // These five kinds share one answer. A port kind added to the enumeration falls to the default
    // branch and so gives false until it is listed here.
    case QZX_PORT_T1_ISDN:
    case QZX_PORT_T1_ROBBED_BIT:
    case QZX_PORT_INACTIVE:
    case QZX_PORT_ANALOG:
    case QZX_PORT_ANALOG_DID:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Fills the module record from its own section, one key after another. A key that yields no usable
// value does not stop the others: the single failure result, -1, means that no record was found
// for the id.
int ccc_read_module_settings(ccc_handle* h, int64_t id) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  // The record lookup comes first, and h->cfg is dereferenced only after it has succeeded. The
  // other readers and writers below keep the same order.
  if (r == nullptr) return -1;
  // The calls below pass bare key names, so the path has to be changed before the first of them.
  // The object needs its name: an unnamed temporary would be destroyed at the end of this
  // statement, before any key is read.
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id));
  // The present value of the field goes in as the fallback and the result comes back into the same
  // field, which is the pattern for enumerated keys in all these readers.
  r->set_api = enum_value(h, "set_api", ccc_module_api_to_use_symbols, r->set_api, 0, 0);
  r->auto_connect = enum_value(h, "auto_connect", ccc_boolean_symbols, r->auto_connect, 3, 0);
  ccc_read_string_setting(h, "connections", "", r->connections, 255, 0);
  /* rows "mulaw" 1 and "alaw" 0 */
  r->pcm_law = enum_value(h, "pcm_law", ccc_line_encoding_symbols, r->pcm_law, port1_wants_mulaw(r) ? 1 : 0, 0);
  r->jate_redial_restriction = enum_value(h, "jate_redial_restriction", ccc_jate_redial_restriction_symbols, r->jate_redial_restriction, 2, 0);
  r->static_ring_detect_enable = enum_value(h, "static_ring_detect_enable", ccc_boolean_symbols, r->static_ring_detect_enable, 3, 0);
  // The keys run from jate_emergency_number0 to jate_emergency_number9, the digit being the array
  // index. The longest key has 22 characters and a terminator, so it fits the buffer of 32. A
  // change of the count must be made in the writer's loop as well.
  for (int i = 0; i < 10; ++i) {
    char key[32];
    snprintf(key, sizeof key, "jate_emergency_number%d", i);
    ccc_read_string_setting(h, key, nullptr, r->jate_emergency_number[i], 24, 0);
  }
  r->channels = num_value(h, "channels", 0, 253, 0, 0);
  ccc_read_string_setting(h, "vb_firm", nullptr, r->vb_firm, 255, 0);
  return 0;
}

// Stores the record under the same section path and with the same symbol tables as the reader, so
// that the keywords it writes are ones the reader looks up. A table changed on one side must be
// changed on the other.
int ccc_write_module_settings(ccc_handle* h, int64_t id) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id));
  ccc_write_enumerated_setting(h, "set_api", ccc_module_api_to_use_symbols, r->set_api);
  ccc_write_enumerated_setting(h, "auto_connect", ccc_boolean_symbols, r->auto_connect);
  ccc_write_string_setting(h, "connections", r->connections);
  ccc_write_enumerated_setting(h, "pcm_law", ccc_line_encoding_symbols, r->pcm_law);
  ccc_write_enumerated_setting(h, "jate_redial_restriction", ccc_jate_redial_restriction_symbols,
                               r->jate_redial_restriction);
  ccc_write_enumerated_setting(h, "static_ring_detect_enable", ccc_boolean_symbols,
                               r->static_ring_detect_enable);
  // Builds the key names exactly as the reader does; the two format strings have to stay identical
  // for the numbers to be found again.
  for (int i = 0; i < 10; ++i) {
    char key[32];
    snprintf(key, sizeof key, "jate_emergency_number%d", i);
    ccc_write_string_setting(h, key, r->jate_emergency_number[i]);
  }
  return 0;
}

// Reads the clock_config subsection partly into the module record and partly into ports[0]. The
// bus kind is not a key of its own: it follows from whether sec8k is present, and the clock mode
// then decides which of the remaining keys are read.
int ccc_read_clock_settings(ccc_handle* h, int64_t id) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id, "clock_config"));
  // Slot 0 of ports belongs to the clock, which is why the port reader and writer accept numbers
  // from 1 upwards only.
  QZxPortInfo& clock = r->ports[0];
  // The clock section counts as a port. A module whose clock section and ports 1 and 2 are each
  // read once has its count raised by 3.
  r->port_count += 1;
  // This has to be read before the rest, since the tests on clock_mode below use the value just
  // stored, not the one the record had on entry.
  r->clock_mode = enum_value(h, "clock_mode", ccc_clock_mode_symbols, r->clock_mode, 1, 0);
  r->clock_compatibility = enum_value(h, "clock_compatibility", ccc_clock_compatibility_symbols, r->clock_compatibility, 0, 0);
  // In any other mode the key is not looked at, and clock_source keeps what the record already
  // held.
  if (r->clock_mode == 1)
    r->clock_source = enum_value(h, "clock_source", ccc_clock_source_symbols, r->clock_source, 1, 0);
  // The mere presence of the key selects MVIP, whatever its value is. The lookup works on the
  // current section, so it depends on the path change above.
  if (h->cfg->currentSection()->findItem("sec8k") != nullptr) {
    clock.port_config = QZX_PORT_MVIP;
    clock.u.mvip.sec8k = enum_value(h, "sec8k", ccc_boolean_symbols, clock.u.mvip.sec8k, 0, 0);
  } else {
    // Without sec8k the bus is taken to be H1X0. The kind is stored together with the matching
    // part of u, and the writer relies on that pairing to know which part to use.
    clock.port_config = QZX_PORT_H1X0;
    clock.u.h1x0.bus_speed = enum_value(h, "bus_speed", ccc_bus_speed_symbols, clock.u.h1x0.bus_speed, 0, 0);
    // Mode 1 reads the two master keys, and every other mode reads slave_source instead. The
    // fields of the side not chosen are not assigned here.
    if (r->clock_mode == 1) {
      clock.u.h1x0.master_drive = enum_value(h, "master_drive", ccc_master_drive_symbols, clock.u.h1x0.master_drive, 0, 0);
      clock.u.h1x0.master_ref_fallback = enum_value(h, "master_ref_fallback", ccc_master_ref_fallback_symbols, clock.u.h1x0.master_ref_fallback, 8, 0);
    } else {
      clock.u.h1x0.slave_source = enum_value(h, "slave_source", ccc_slave_source_symbols, clock.u.h1x0.slave_source, 2, 0);
    }
  }
  return 0;
}

// Mirrors the reader's branches: the keys written depend on clock_mode and on the bus kind in
// ports[0], so both must be set in the record before this is called.
int ccc_write_clock_settings(ccc_handle* h, int64_t id) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id, "clock_config"));
  const QZxPortInfo& clock = r->ports[0];
  ccc_write_enumerated_setting(h, "clock_mode", ccc_clock_mode_symbols, r->clock_mode);
  ccc_write_enumerated_setting(h, "clock_compatibility", ccc_clock_compatibility_symbols,
                               r->clock_compatibility);
  if (r->clock_mode == 1)
    ccc_write_enumerated_setting(h, "clock_source", ccc_clock_source_symbols, r->clock_source);
  // The kind itself is not written as a key. It is carried by sec8k, which the reader takes as the
  // sign of MVIP, so writing sec8k in the other branch too would make an H1X0 clock read back as
  // MVIP.
  if (clock.port_config == QZX_PORT_MVIP) {
    ccc_write_enumerated_setting(h, "sec8k", ccc_boolean_symbols, clock.u.mvip.sec8k);
  } else {
    ccc_write_enumerated_setting(h, "bus_speed", ccc_bus_speed_symbols, clock.u.h1x0.bus_speed);
    // The same condition as in the reader. If the two differ, one side stores keys that the other
    // does not look for in that mode.
    if (r->clock_mode == 1) {
      ccc_write_enumerated_setting(h, "master_drive", ccc_master_drive_symbols,
                                   clock.u.h1x0.master_drive);
      ccc_write_enumerated_setting(h, "master_ref_fallback", ccc_master_ref_fallback_symbols,
                                   clock.u.h1x0.master_ref_fallback);
    } else {
      ccc_write_enumerated_setting(h, "slave_source", ccc_slave_source_symbols,
                                   clock.u.h1x0.slave_source);
    }
  }
  return 0;
}

// Reads the keys common to all ports, then leaves the rest to the line type reader if the port
// kind has a line type. The result is 0 for a kind that needs nothing more, the line type reader's
// own result where that is called, and -1 for a bad port number or an unknown kind.
int ccc_read_port_settings(ccc_handle* h, int64_t id, int64_t port) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  // The bound is tested before the port number is used as an index or counted. Port 0 is refused
  // because that slot holds the clock.
  if (port < 1 || port > 8) return -1;
  // Numbers in section names are hexadecimal, so port 2 of module 31 is at /module.1f/port.2/
  // unless the file already spells those names differently.
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id, "port", port));
  QZxPortInfo& p = r->ports[port];
  r->port_count += 1;
  p.port_config = enum_value(h, "port_config", ccc_port_config_symbols, p.port_config, 0, 0);
  // The start channel must be read before the channel count, which uses it to decide whether its
  // own key is mandatory.
  p.fractional_start_channel = num_value(h, "fractional_start_channel", 0, 29, 0, 0);
  p.wait_for_service_timeout = num_value(h, "wait_for_service_timeout", 0, 10000, 10, 0);
  // The last argument makes the count mandatory as soon as a start channel is set. With a start of
  // 5 it is 1 and the key is required; with a start of 0 it is 0, and the count may be left out,
  // with -1 as its default.
  p.fractional_channel_count = num_value(h, "fractional_channel_count", -1, 29, -1, p.fractional_start_channel != 0);
  int rc = 0;
  // This is a range test on the enumeration, so it depends on the order of the constants: every
  // kind from QZX_PORT_INACTIVE to QZX_PORT_H1X0 is accepted without any line type settings. A
  // constant inserted between them would be accepted in the same way.
  if (p.port_config <= QZX_PORT_H1X0 && p.port_config >= QZX_PORT_INACTIVE)
    rc = 0;
  else if (ccc_has_line_type(p.port_config))
    rc = ccc_read_line_type_settings(h, id, port);
  else
    rc = -1;
  // Reached both for an unknown port kind and for a failure in the line type reader. The values
  // stored above stay in the record. The numbers are printed in hexadecimal to match the section
  // names, so module 31 appears as module.1f.
  if (rc != 0)
    h->cfg->error(-1,
                  "invalid port configuration encountered for module.%lx/port.%lx.\n This port "
                  "configuration may not be stable.",
                  static_cast<long>(id), static_cast<long>(port));
  return rc;
}

// Takes the same port range and sorts the port kinds the same way as the reader, so a kind added
// to one has to be added to the other.
int ccc_write_port_settings(ccc_handle* h, int64_t id, int64_t port) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  if (port < 1 || port > 8) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id, "port", port));
  const QZxPortInfo& p = r->ports[port];
  /* as its keyword, so that it reads back without the raw-number warning */
  ccc_write_enumerated_setting(h, "port_config", ccc_port_config_symbols, p.port_config);
  ccc_write_number_setting(h, "fractional_start_channel", static_cast<long>(p.fractional_start_channel));
  ccc_write_number_setting(h, "wait_for_service_timeout", static_cast<long>(p.wait_for_service_timeout));
  ccc_write_number_setting(h, "fractional_channel_count", static_cast<long>(p.fractional_channel_count));
  // These kinds have no line type settings, so the common keys are all there is to write. As in
  // the reader, the test depends on the order of the constants.
  if (p.port_config >= QZX_PORT_INACTIVE && p.port_config <= QZX_PORT_H1X0) return 0;
  // The line type writer's result becomes the result of this function, so a failure there reaches
  // the caller without a message from here.
  if (ccc_has_line_type(p.port_config)) return ccc_write_line_type_settings(h, id, port);
  h->cfg->error(-1,
                "Invalid port configuration encountered for module.%lx/port.%lx. This port "
                "configuration will not be written.",
                static_cast<long>(id), static_cast<long>(port));
  return -1;
}

// Reads one numbered host_cc subsection of a module into the slot with the same number, and raises
// the module's host_cc_count.
int ccc_read_hostcc_settings(ccc_handle* h, int64_t id, int64_t n) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  // Slots 1 to 9 can be reached, and slot 0 is refused. The test stands before the count is
  // raised, so a refused number leaves the record untouched.
  if (n < 1 || n > 9) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id, "host_cc", n));
  QZxHostCCInfo& c = r->host_cc[n];
  r->host_cc_count += 1;
  // This key and number_of_channels are passed as mandatory, while did_offset is optional and has
  // 0 as its default.
  c.host_module = num_value(h, "host_module", 1, 9, 1, 1);
  c.number_of_channels = num_value(h, "number_of_channels", 1, 1024, 1, 1);
  c.did_offset = num_value(h, "did_offset", 0, 255, 0, 0);
  return 0;
}

// Takes its values from slot n without consulting host_cc_count, so the caller decides which slots
// are worth writing.
int ccc_write_hostcc_settings(ccc_handle* h, int64_t id, int64_t n) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  if (n < 1 || n > 9) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "module", id, "host_cc", n));
  const QZxHostCCInfo& c = r->host_cc[n];
  ccc_write_number_setting(h, "host_module", static_cast<long>(c.host_module));
  ccc_write_number_setting(h, "number_of_channels", static_cast<long>(c.number_of_channels));
  ccc_write_number_setting(h, "did_offset", static_cast<long>(c.did_offset));
  return 0;
}

// Fills the general part of a host module record. The T.38 and RTP parts of the same record come
// from subsections and have their own readers, which have to be called separately.
int ccc_read_host_module_settings(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "host_module", id));
  r->enabled = enum_value(h, "enabled", ccc_boolean_symbols, r->enabled, 3, 0);
  // The upper limit is the largest signed 32-bit value, which also fits a long on platforms where
  // long has only 32 bits.
  r->inbound_call_timeout = num_value(h, "inbound_call_timeout", 0, 2147483647L, 5000, 0);
  r->media_use_unique_port = enum_value(h, "media_use_unique_port", ccc_boolean_symbols, r->media_use_unique_port, 0, 0);
  // The library is the one mandatory key of this section and has no default text, whereas
  // routing_table may be missing and falls back to an empty string.
  ccc_read_string_setting(h, "module_library", nullptr, r->module_library, 255, 1);
  ccc_read_string_setting(h, "routing_table", "", r->routing_table, 255, 0);
  return 0;
}

// Writes the general part only; the t38parameters and rtp subsections are left to their own
// writers.
int ccc_write_host_module_settings(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "host_module", id));
  ccc_write_enumerated_setting(h, "enabled", ccc_boolean_symbols, r->enabled);
  ccc_write_number_setting(h, "inbound_call_timeout", static_cast<long>(r->inbound_call_timeout));
  ccc_write_enumerated_setting(h, "media_use_unique_port", ccc_boolean_symbols,
                               r->media_use_unique_port);
  ccc_write_string_setting(h, "module_library", r->module_library);
  ccc_write_string_setting(h, "routing_table", r->routing_table);
  return 0;
}

// Fills the t38 part of the host module record from the t38parameters subsection. Nearly every key
// maps directly to the field of the same name; the exception is g711_fallback_rtp_reinvite at the
// end, whose stored form differs from the form in the file.
int ccc_read_host_module_t38_parameters(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "host_module", id, "t38parameters"));
  QZxT38Info& t = r->t38;
  // For number keys the arguments after the name are the minimum, the maximum, the default and the
  // mandatory flag: here 0 to 3, with 3 as the default, and optional.
  t.t38_fax_version = num_value(h, "t38_fax_version", 0, 3, 3, 0);
  t.t38_max_bit_rate = enum_value(h, "t38_max_bit_rate", ccc_t38_bit_rate_symbols, t.t38_max_bit_rate, 13, 1);
  t.t38_fax_fill_bit_removal = enum_value(h, "t38_fax_fill_bit_removal", ccc_boolean_symbols, t.t38_fax_fill_bit_removal, 0, 1);
  t.t38_fax_transcoding_MMR = enum_value(h, "t38_fax_transcoding_MMR", ccc_boolean_symbols, t.t38_fax_transcoding_MMR, 0, 1);
  t.t38_fax_transcoding_JBIG = enum_value(h, "t38_fax_transcoding_JBIG", ccc_boolean_symbols, t.t38_fax_transcoding_JBIG, 0, 1);
  t.t38_fax_rate_management = enum_value(h, "t38_fax_rate_management", ccc_t38_fax_rate_management_symbols, t.t38_fax_rate_management, 0, 1);
  t.t38_fax_max_buffer = num_value(h, "t38_fax_max_buffer", 64, 65535, 200, 1);
  t.t38_fax_max_datagram_recv = num_value(h, "t38_fax_max_datagram_recv", 0, 65535, 125, 1);
  t.t38_fax_udp_EC = enum_value(h, "t38_fax_udp_EC", ccc_t38_fax_udp_ec_symbols, t.t38_fax_udp_EC, 0, 1);
  t.t38_fax_max_datagram_send = num_value(h, "t38_fax_max_datagram_send", 1, 65535, 72, 1);
  t.t38_fax_max_datagram_iaf = num_value(h, "t38_fax_max_datagram_iaf", 1, 65535, 270, 0);
  t.t38_UDPTL_redundancy_depth_image = num_value(h, "t38_UDPTL_redundancy_depth_image", 0, 2, 2, 1);
  t.t38_UDPTL_redundancy_depth_control = num_value(h, "t38_UDPTL_redundancy_depth_control", 0, 5, 5, 1);
  t.t38_t30_fastnotify = enum_value(h, "t38_t30_fastnotify", ccc_boolean_symbols, t.t38_t30_fastnotify, 0, 1);
  // The lower limit of -1 lets this key and the three other delay and timeout keys hold a negative
  // value, so their fields must be signed. The two directions have different defaults: 3000
  // inbound and -1 outbound.
  t.media_renegotiate_delay_inbound = num_value(h, "media_renegotiate_delay_inbound", -1, 60000, 3000, 0);
  t.media_renegotiate_delay_outbound = num_value(h, "media_renegotiate_delay_outbound", -1, 60000, -1, 0);
  t.rtp_ced_enable = enum_value(h, "rtp_ced_enable", ccc_boolean_symbols, t.rtp_ced_enable, 3, 0);
  t.fax_transport_protocol = enum_value(h, "fax_transport_protocol", ccc_fax_transport_protocol_symbols, t.fax_transport_protocol, 0, 0);
  t.t38_type_of_service = num_value(h, "t38_type_of_service", 0, 63, 0, 0);
  t.media_passthrough_timeout_inbound = num_value(h, "media_passthrough_timeout_inbound", -1, 60000, 3000, 0);
  t.media_passthrough_timeout_outbound = num_value(h, "media_passthrough_timeout_outbound", -1, 60000, 4000, 0);
  t.t38_initial_media = enum_value(h, "t38_initial_media", ccc_boolean_symbols, t.t38_initial_media, 0, 0);
  t.t38_stream_renegotiation = enum_value(h, "t38_stream_renegotiation", ccc_t38_stream_renegotiation_symbols, t.t38_stream_renegotiation, 0, 0);
  // The field holds 1 or 2 and not a boolean, so its own value must not be passed as the current
  // one: a kept 1 would be taken for true and stored as 2. A local that starts at 0 avoids this.
  int64_t fallback = 0;
  fallback = enum_value(h, "g711_fallback_rtp_reinvite", ccc_boolean_symbols, fallback, 0, 0);
  // A read value of 1 is stored as 2, and anything else as 1. After a read the field is therefore
  // never 0, which sets it apart from a record whose section has not been read.
  t.g711_fallback_rtp_reinvite = fallback == 1 ? 2 : 1;
  return 0;
}

// Writes the t38 part key by key under the names the reader uses. A new parameter needs a line in
// both functions, with the same table if it is enumerated.
int ccc_write_host_module_t38_parameters(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "host_module", id, "t38parameters"));
  const QZxT38Info& t = r->t38;
  ccc_write_number_setting(h, "t38_fax_version", t.t38_fax_version);
  ccc_write_enumerated_setting(h, "t38_max_bit_rate", ccc_t38_bit_rate_symbols, t.t38_max_bit_rate);
  ccc_write_enumerated_setting(h, "t38_fax_fill_bit_removal", ccc_boolean_symbols,
                               t.t38_fax_fill_bit_removal);
  ccc_write_enumerated_setting(h, "t38_fax_transcoding_MMR", ccc_boolean_symbols,
                               t.t38_fax_transcoding_MMR);
  ccc_write_enumerated_setting(h, "t38_fax_transcoding_JBIG", ccc_boolean_symbols,
                               t.t38_fax_transcoding_JBIG);
  ccc_write_enumerated_setting(h, "t38_fax_rate_management", ccc_t38_fax_rate_management_symbols,
                               t.t38_fax_rate_management);
  ccc_write_number_setting(h, "t38_fax_max_buffer", t.t38_fax_max_buffer);
  ccc_write_number_setting(h, "t38_fax_max_datagram_recv", t.t38_fax_max_datagram_recv);
  ccc_write_enumerated_setting(h, "t38_fax_udp_EC", ccc_t38_fax_udp_ec_symbols, t.t38_fax_udp_EC);
  ccc_write_number_setting(h, "t38_fax_max_datagram_send", t.t38_fax_max_datagram_send);
  ccc_write_number_setting(h, "t38_fax_max_datagram_iaf", t.t38_fax_max_datagram_iaf);
  ccc_write_number_setting(h, "t38_UDPTL_redundancy_depth_image",
                           t.t38_UDPTL_redundancy_depth_image);
  ccc_write_number_setting(h, "t38_UDPTL_redundancy_depth_control",
                           t.t38_UDPTL_redundancy_depth_control);
  ccc_write_enumerated_setting(h, "t38_t30_fastnotify", ccc_boolean_symbols, t.t38_t30_fastnotify);
  ccc_write_number_setting(h, "media_renegotiate_delay_inbound", t.media_renegotiate_delay_inbound);
  ccc_write_number_setting(h, "media_renegotiate_delay_outbound",
                           t.media_renegotiate_delay_outbound);
  ccc_write_enumerated_setting(h, "rtp_ced_enable", ccc_boolean_symbols, t.rtp_ced_enable);
  ccc_write_enumerated_setting(h, "fax_transport_protocol", ccc_fax_transport_protocol_symbols,
                               t.fax_transport_protocol);
  ccc_write_number_setting(h, "t38_type_of_service", t.t38_type_of_service);
  ccc_write_number_setting(h, "media_passthrough_timeout_inbound",
                           t.media_passthrough_timeout_inbound);
  ccc_write_number_setting(h, "media_passthrough_timeout_outbound",
                           t.media_passthrough_timeout_outbound);
  ccc_write_enumerated_setting(h, "t38_initial_media", ccc_boolean_symbols, t.t38_initial_media);
  ccc_write_enumerated_setting(h, "t38_stream_renegotiation", ccc_t38_stream_renegotiation_symbols,
                               t.t38_stream_renegotiation);
  // Reverses the reader's mapping: 2 is written as 1, and everything else as 0. A field still at 0
  // is thus written like a 1, and reading the file back gives 1.
  ccc_write_enumerated_setting(h, "g711_fallback_rtp_reinvite", ccc_boolean_symbols,
                               t.g711_fallback_rtp_reinvite == 2 ? 1 : 0);
  return 0;
}

// Fills the rtp part of the host module record. All fields are plain values except rtp_codec,
// which is a heap string that the record owns.
int ccc_read_host_module_rtp_parameters(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "host_module", id, "rtp"));
  QZxRTPInfo& p = r->rtp;
  p.rtp_frame_duration = num_value(h, "rtp_frame_duration", 10, 30, 20, 0);
  p.rtp_jitter_buffer_depth = num_value(h, "rtp_jitter_buffer_depth", 0, 500, 100, 0);
  p.rtp_reorder_enable = enum_value(h, "rtp_reorder_enable", ccc_boolean_symbols, p.rtp_reorder_enable, 0, 0);
  p.rtp_silence_control = enum_value(h, "rtp_silence_control", ccc_rtp_silence_control_symbols, p.rtp_silence_control, 0, 0);
  p.rtp_type_of_service = num_value(h, "rtp_type_of_service", 0, 63, 0, 0);
  p.rtp_voice_frame_replacement = enum_value(h, "rtp_voice_frame_replacement", ccc_rtp_voice_frame_replacement_symbols, p.rtp_voice_frame_replacement, 0, 0);
  // The list is first collected in a local string, because its length is not known beforehand, and
  // is then copied to the heap for the record. With no codec in the file the record gets an
  // allocated empty string, not a null pointer.
  cfgString codecs;
  ccc_read_multi_string_setting(h, "rtp_codec", "", &codecs, 0);
  char* text = strdup(codecs.c_str());
  // The old list is released only once the copy exists, so running out of memory leaves the
  // earlier list in place. Since free is called on the field, it must hold either null or memory
  // from malloc or strdup, never a literal or an uninitialised pointer.
  if (text != nullptr) {
    free(p.rtp_codec); /* a repeated section replaces its earlier list */
    p.rtp_codec = text;
  }
  p.t38_offer_as_ced = enum_value(h, "t38_offer_as_ced", ccc_boolean_symbols, p.t38_offer_as_ced, 3, 0);
  p.rtp_timing_control = enum_value(h, "rtp_timing_control", ccc_boolean_symbols, p.rtp_timing_control, 0, 0);
  p.rfc_2833_outgoing_advertise = enum_value(h, "rfc_2833_outgoing_advertise", ccc_boolean_symbols, p.rfc_2833_outgoing_advertise, 0, 0);
  p.rfc_2833_enabled = enum_value(h, "rfc_2833_enabled", ccc_boolean_symbols, p.rfc_2833_enabled, 0, 0);
  return 0;
}

// Uses the same subsection and the same symbol tables as the RTP reader. The record is only read
// here, and ownership of its strings does not change.
int ccc_write_host_module_rtp_parameters(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  cfgConfigurationPathChanger at(*h->cfg, ccc_section_path(h, "host_module", id, "rtp"));
  const QZxRTPInfo& p = r->rtp;
  ccc_write_number_setting(h, "rtp_frame_duration", static_cast<int>(p.rtp_frame_duration));
  ccc_write_number_setting(h, "rtp_jitter_buffer_depth", p.rtp_jitter_buffer_depth);
  ccc_write_enumerated_setting(h, "rtp_reorder_enable", ccc_boolean_symbols, p.rtp_reorder_enable);
  ccc_write_enumerated_setting(h, "rtp_silence_control", ccc_rtp_silence_control_symbols,
                               p.rtp_silence_control);
  ccc_write_number_setting(h, "rtp_type_of_service", static_cast<int>(p.rtp_type_of_service));
  ccc_write_enumerated_setting(h, "rtp_voice_frame_replacement",
                               ccc_rtp_voice_frame_replacement_symbols,
                               p.rtp_voice_frame_replacement);
  ccc_write_enumerated_setting(h, "t38_offer_as_ced", ccc_boolean_symbols, p.t38_offer_as_ced);
  ccc_write_enumerated_setting(h, "rtp_timing_control", ccc_boolean_symbols, p.rtp_timing_control);
  ccc_write_enumerated_setting(h, "rfc_2833_outgoing_advertise", ccc_boolean_symbols,
                               p.rfc_2833_outgoing_advertise);
  ccc_write_enumerated_setting(h, "rfc_2833_enabled", ccc_boolean_symbols, p.rfc_2833_enabled);
  return 0;
}
