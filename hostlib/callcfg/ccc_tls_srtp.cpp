/* The SIP-over-TLS ("siptls.cfg") and secure-RTP ("srtp.cfg") files: their
 * keys stand in the root of a raw-opened file and fill a QZxTLSInfo or
 * QZxSRTPInfo record that the caller owns and hands to the SIP library.
 * The key pass phrases stay in the record; no message quotes them. */
#include <string.h>

#include "ccc_parser.h"
#include "cfgHelpers.h"

namespace {

// Reads one enumerated key and falls back to the value already in the record. A result of 0 or
// more, or -2, takes what the reader left in v; with any other negative result the caller gets
// current back unchanged. The caller's record must therefore hold meaningful values before the
// first read.
int64_t enum_value(ccc_handle* h, const char* key, const ccc_symbol* table, int64_t current,
                   int dflt) {
  int64_t v = current;
  int64_t raw = current;
  int rc = ccc_read_enumerated_setting(h, key, table, &v, dflt, 0, &raw);
  return rc >= 0 || rc == -2 ? v : current;
}

// The reader's result code is not passed on: the caller gets what the reader left in v, which is 0
// if it wrote nothing.
long num_value(ccc_handle* h, const char* key, long min, long max, long dflt) {
  long v = 0;
  ccc_read_number_setting(h, key, min, max, dflt, 0, &v);
  return v;
}

/* One file list: its count key, then its lines, one file name each. */
int32_t read_file_list(ccc_handle* h, const char* countKey, const char* listKey,
                       char (*names)[257]) {
  // The upper limit of 128 is the number of entries in each name array of QZxTLSInfo, so it must
  // change together with those arrays.
  int32_t count = static_cast<int32_t>(num_value(h, countKey, 0, 128, 0));
  cfgString text;
  ccc_read_multi_string_setting(h, listKey, "", &text, 0);
  int32_t taken = 0;
  unsigned long pos = 0;
  // Stops at the announced count or at the end of the text, whichever comes first. With count 3
  // and the text "a.pem\nb.pem", the first pass copies 5 characters and moves pos to 6, the second
  // finds no newline and sets pos to 11, the length, so taken ends as 2. An empty line between two
  // names is stored as an empty name and counted; a newline at the very end adds none.
  while (!text.empty() && taken < count && pos < text.length()) {
    unsigned long nl = text.find('\n', pos);
    unsigned long end = nl == cfgString::npos ? text.length() : nl;
    unsigned long n = end - pos;
    // An entry has 257 bytes, so a longer name is cut to 256 characters to leave room for the
    // terminator.
    if (n > 256) n = 256;
    memcpy(names[taken], text.c_str() + pos, n);
    names[taken][n] = '\0';
    ++taken;
    pos = nl == cfgString::npos ? text.length() : nl + 1;
  }
  // Lowering the count keeps it equal to the names copied in this call; entries beyond it are not
  // cleared. Lines beyond the count are dropped without a message.
  if (taken < count) {
    h->cfg->warning(-1, "Fewer %s than %d, %s will be changed to %d.\n", listKey, count, countKey,
                    taken);
    count = taken;
  }
  return count;
}

}  // namespace

// Returns -1 and leaves the record alone when the record is null or the handle fails its check;
// otherwise 0, whatever became of the single keys. It does not set tls_word_a and tls_word_b,
// which CIPI_Module::CM_LoadTLSConfig passes on, so the caller has to fill them.
int ccc_read_hm_siptls_settings(ccc_handle* h, QZxTLSInfo* t) {
  if (t == nullptr || !ccc_handle_ok(h)) return -1;
  t->sip_tls_method = static_cast<int32_t>(enum_value(h, "sip_tls_method", ccc_tls_method,
                                                      t->sip_tls_method, 3));
  ccc_read_string_setting(h, "local_rsa_private_key_filename", nullptr,
                          t->local_rsa_private_key_filename, 256, 0);
  // The limit is one less than the 2048-byte field, just as 256 is one less than the 257-byte file
  // names.
  ccc_read_string_setting(h, "local_rsa_private_key_password", nullptr,
                          t->local_rsa_private_key_password, 2047, 0);
  ccc_read_string_setting(h, "local_rsa_cert_filename", nullptr, t->local_rsa_cert_filename, 256,
                          0);
  ccc_read_string_setting(h, "local_dss_private_key_filename", nullptr,
                          t->local_dss_private_key_filename, 256, 0);
  ccc_read_string_setting(h, "local_dss_private_key_password", nullptr,
                          t->local_dss_private_key_password, 2047, 0);
  ccc_read_string_setting(h, "local_dss_cert_filename", nullptr, t->local_dss_cert_filename, 256,
                          0);
  t->ca_cert_number = read_file_list(h, "ca_cert_number", "ca_cert_filename", t->ca_cert_filename);
  t->chain_cert_number =
      read_file_list(h, "chain_cert_number", "chain_cert_filename", t->chain_cert_filename);
  t->crl_number = read_file_list(h, "crl_number", "crl_filename", t->crl_filename);
  ccc_read_string_setting(h, "local_cipher_suite", nullptr, t->local_cipher_suite, 256, 0);
  ccc_read_string_setting(h, "dh_param_512_filename", nullptr, t->dh_param_512_filename, 256, 0);
  ccc_read_string_setting(h, "dh_param_1024_filename", nullptr, t->dh_param_1024_filename, 256,
                          0);
  ccc_read_string_setting(h, "dh_param_2048_filename", nullptr, t->dh_param_2048_filename, 256,
                          0);
  ccc_read_string_setting(h, "session_id", nullptr, t->session_id, 256, 0);
  t->sip_persistence =
      static_cast<int32_t>(enum_value(h, "sip_persistence", ccc_sip_enabled, t->sip_persistence, 0));
  t->client_cert_required = static_cast<int32_t>(
      enum_value(h, "client_cert_required", ccc_sip_enabled, t->client_cert_required, 0));
  t->allow_self_signed_certs = static_cast<int32_t>(
      enum_value(h, "allow_self_signed_certs", ccc_sip_enabled, t->allow_self_signed_certs, 0));
  return 0;
}

int ccc_read_hm_srtp_settings(ccc_handle* h, QZxSRTPInfo* s) {
  if (s == nullptr || !ccc_handle_ok(h)) return -1;
  s->srtp_accept =
      static_cast<int32_t>(enum_value(h, "srtp_accept", ccc_sip_enabled, s->srtp_accept, 2));
  s->srtp_enforce =
      static_cast<int32_t>(enum_value(h, "srtp_enforce", ccc_sip_enabled, s->srtp_enforce, 2));
  ccc_read_string_setting(h, "srtp_crypto_suite", nullptr, s->srtp_crypto_suite, 256, 0);
  // Minimum, maximum and default are the same, which leaves 128 as the one accepted length; the
  // salting key length and both lifetimes are pinned in the same way.
  s->srtp_master_key_len = static_cast<int32_t>(num_value(h, "srtp_master_key_len", 128, 128, 128));
  s->srtp_salting_key_len =
      static_cast<int32_t>(num_value(h, "srtp_salting_key_len", 112, 112, 112));
  s->srtp_num_keys = static_cast<int32_t>(num_value(h, "srtp_num_keys", 1, 4, 1));
  s->srtp_mki_len = static_cast<int32_t>(num_value(h, "srtp_mki_len", 0, 4, 0));
  // The lifetimes are exponents: 48 stands for 2^48 SRTP packets, and 31 below for 2^31 SRTCP
  // packets.
  s->srtp_lifetime = static_cast<int32_t>(num_value(h, "srtp_lifetime", 48, 48, 48));
  s->srtcp_lifetime = static_cast<int32_t>(num_value(h, "srtcp_lifetime", 31, 31, 31));
  s->srtp_kdr = static_cast<int32_t>(num_value(h, "srtp_kdr", 0, 24, 0));
  long window = num_value(h, "srtp_window_size", 0, 256, 0);
  // A window is either off or at least 64 packets: 32 becomes 0, while 64 and 128 stay as they
  // are.
  s->srtp_window_size = static_cast<int32_t>(window >= 64 ? window : 0);
  s->srtp_unencrypted_flag = static_cast<int32_t>(
      enum_value(h, "srtp_unencrypted_flag", ccc_sip_enabled, s->srtp_unencrypted_flag, 0));
  s->srtcp_unencrypted_flag = static_cast<int32_t>(
      enum_value(h, "srtcp_unencrypted_flag", ccc_sip_enabled, s->srtcp_unencrypted_flag, 0));
  s->srtp_unauthenticated_flag = static_cast<int32_t>(enum_value(
      h, "srtp_unauthenticated_flag", ccc_sip_enabled, s->srtp_unauthenticated_flag, 0));
  h->cfg->info("Secure RTP accept is %d", s->srtp_accept);
  // Only the exact pair 0 and 1 counts as a conflict; the default of 2 for either key does not.
  // The record is completely filled by now, so 1 is a warning to the caller and not a failed read.
  if (s->srtp_accept == 0 && s->srtp_enforce == 1) {
    h->cfg->warning(-1, "Secure RTP accept of FALSE and enforce of TRUE prevent incoming media "
                        "streams.");
    h->cfg->warning(-1, "Please correct this conflict to permit Secure RTP usage.");
    return 1;
  }
  return 0;
}

int ccc_write_hm_siptls_settings(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  return r->tls != nullptr ? 0 : -2;
}

int ccc_write_hm_srtp_settings(ccc_handle* h, int64_t id) {
  QZxHostModuleInfo* r = get_host_module_with_checks(h, id);
  if (r == nullptr) return -1;
  return r->srtp != nullptr ? 0 : -2;
}
