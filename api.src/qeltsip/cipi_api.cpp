/* The library's exported functions, its configuration keys and the
 * reading of their values through the host's configuration callback. */
#include <openssl/rand.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "cipi_api.h"
#include "cipi_api_internal.h"
#include "cipi_channel.h"
#include "cipi_call.h"
#include "cipi_channel_mgr.h"
#include "cipi_event_queue.h"
#include "cipi_media.h"
#include "cipi_module.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"
#include "cipi_regex.h"
#include "cipi_sip_thread.h"
#include "cipi_sysdep.h"
#include "cipi_tls.h"
#include "cipi_trace.h"
#include "cipi_utils.h"
#include "cipi_version.h"
#include "stack/qs_stack.h"

// extern "C" keeps the exported names unmangled so a host can look them up by plain name, and the
// visibility attribute exports them even when the build hides symbols by default.
#define CIPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kSource[] = "cipi_api";

/* ---- the key table ---------------------------------------------------- */

const char kTrueFalse[] = "false:FALSE,true:TRUE";
const char kNoYes[] = "false:No,true:Yes";
const char kPreference[] =
    "ipv4_only:IPv4 only,ipv6_only:IPv6 only,ipv4_preferred:IPv4 preferred,ipv6_preferred:IPv6 "
    "preferred";
// The positions in this list are not the codes CipiReadConfiguration works with: tcp stands at
// position 1 here, but the channel manager reports it as 2, and tls as 3.
const char kTransport[] = "udp:UDP,tcp:TCP,tls:TLS";
const char kScheme[] = "sips:SIPS,sip:SIP";
/* example.invalid is reserved (RFC 2606) and never resolves */
const char kDefaultFrom[] = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";
const char kDefaultUserAgent[] = "Qeltsip/" CIPI_LIBRARY_VERSION " (" CIPI_VENDOR_SHORT ")";
const char kRelPreference[] = "sip_ip_preference";
const char kRelGateways[] =
    "sip_default_gateway, sip_proxy_server1, sip_proxy_server2, sip_proxy_server3, "
    "sip_proxy_server4, sip_registration_server1, sip_registration_server2, "
    "sip_registration_server3, sip_registration_server4";
const char kRelMaxSessions[] = "CFG_HOST_MODULE_T38_SETTINGS:g711_fallback_rtp_reinvite";

// One row per configuration key. The type decides how dflt, min, max and text are read, both in
// describe and in CIPI_QueryConfigurationKeys, so a row that changes its type must have those
// columns rewritten too.
struct KeyRow {
  const char* name;
  const char* display;
  int32_t type;
  // For an address key this holds the kinds, not a default; the default address itself is in text.
  // A value of 1 makes describe speak of IPv4 only.
  int64_t dflt; /* numbers; enumerations: default index; addresses: kinds */
  int64_t min;
  int64_t max;
  const char* text; /* string and address default; enumeration list */
  CIPI_validate_fn validate;
  int32_t order;
  uint8_t flag1, mandatory, flag3;
  // Copied as it stands into the key info for the host; in the constants above it is a
  // comma-separated list of key names.
  const char* related;
};

// The position of a row is the index a host passes to CIPI_QueryConfigurationKeys, so inserting or
// moving a row renumbers the keys after it.
const KeyRow kKeys[] = {
#include "cipi_keys.inc"
};
// CIPI_QueryConfigurationKeys checks its index against the constant, not against the array, so the
// two must agree or it would read past the table or hide its last rows.
static_assert(std::size(kKeys) == CIPI_KEY_COUNT, "83 keys");

/* Descriptions that state behaviour in more than the table's words. */
struct KeyText {
  const char* name;
  const char* description;
};
// describe prefers these texts to the generated ones. An entry is found by exact name, so a key
// renamed in the table must be renamed here as well, or it silently falls back to the generated
// sentence.
const KeyText kDescriptions[] = {
    {"sip_max_sessions",
     "The number of SIP channels (calls, DNS look-ups and header-only commands) the library "
     "can run at once. Read when the library opens; a change takes effect at the next open."},
    {"sip_session_timer_session_expires",
     "A value of 0 means the session timer feature is disabled. Values in the range 1 to 89 "
     "will use 90."},
    {"sip_session_timer_minse",
     "The Min-SE of the session timer in seconds; -1 leaves it unset. Values in the range 0 to "
     "89 will use 90."},
    {"sip_session_timer_refresh_method",
     "A value of 0 means use the INVITE method and a value of 1 means use the UPDATE method."},
    {"sip_ip_preference",
     "Which IP families the SIP stack listens on and which it prefers for outbound calls."},
    {"sip_registration_server1_password",
     "The password for digest authentication with the primary registrar. It is never traced."},
    {"sip_registration_server2_password",
     "The password for digest authentication with registrar 2. It is never traced."},
    {"sip_registration_server3_password",
     "The password for digest authentication with registrar 3. It is never traced."},
    {"sip_registration_server4_password",
     "The password for digest authentication with registrar 4. It is never traced."},
    {"sip_transport_protocol",
     "The default SIP transport of outbound calls; tcp needs TCP enabled, tls needs TLS and TCP "
     "enabled."},
    {"sip_Contact",
     "The IPv4 Contact of the library: an optional user and \"@\", then an address with an "
     "optional port. 0.0.0.0 lets the stack choose its address."},
    {"sip_ContactV6",
     "The IPv6 Contact of the library: an optional user and \"@\", then a bracketed address with "
     "an optional \"%\" and scope, and an optional port."},
};

// Fills a fixed-size field and zeroes the remainder. With size 4, "ab" becomes two letters and two
// zero bytes, while "abcd" fills the field and leaves no terminator, so readers must bound the
// text by the field size.
void fill_text(char* dst, size_t size, const char* text) {
  size_t n = strnlen(text, size);
  memcpy(dst, text, n); /* a text of exactly size characters is not terminated */
  if (n < size) memset(dst + n, 0, size - n);
}

// Looks for a written description first and otherwise builds one from the row by its type. The
// text is cut to fit and always terminated.
void describe(const KeyRow& k, char* out, size_t size) {
  for (const KeyText& t : kDescriptions)
    if (strcmp(t.name, k.name) == 0) {
      snprintf(out, size, "%s", t.description);
      return;
    }
  switch (k.type) {
    case CIPI_KEY_SIGNED:
    case CIPI_KEY_UNSIGNED:
      snprintf(out, size, "%s: a number from %lld to %lld; the default is %lld.", k.display,
               static_cast<long long>(k.min), static_cast<long long>(k.max),
               static_cast<long long>(k.dflt));
      break;
    case CIPI_KEY_ENUM:
      snprintf(out, size, "%s: one of the values %s.", k.display, k.text);
      break;
    case CIPI_KEY_ADDRESS:
      snprintf(out, size, "%s: %s, with an optional port.", k.display,
               k.dflt == 1 ? "an IPv4 address" : "an IPv4 address, a bracketed IPv6 address or a host name");
      break;
    default:
      snprintf(out, size, "%s: a text of at most 255 characters.", k.display);
  }
}

/* ---- library state ---------------------------------------------------- */

struct Library {
  // Becomes true only after both the SIP thread and the event queue have started. Functions that
  // need them running test it first and answer 5 while it is false.
  bool open = false;
  // Stays set after the library has opened, because a reconfiguration asks for the keys through it
  // again.
  CIPI_config_callback config = nullptr;
  CIPI_trace_callback trace = nullptr;
  CipiConfiguredAddresses addresses;
};
Library g_lib;

// Puts the modules' settings and the worked-out addresses back to their defaults. It leaves the
// open flag and the two callbacks alone, so it neither closes the library nor detaches the host.
void reset_settings() {
  CipiChannelMgrResetSettings();
  CipiChannelResetModule();
  CipiMediaReset();
  CipiRegClientReset();
  CipiOptionsReset();
  g_lib.addresses = CipiConfiguredAddresses{};
}

/* Module defaults hold from the moment the library is loaded. */
__attribute__((constructor)) void load_defaults() { reset_settings(); }

/* ---- reading the configuration ---------------------------------------- */

/* Asks the host for a key; present only when the callback answers 1. */
bool ask(const char* key, char* buf, uint32_t size) {
  // The buffer is cleared before the callback runs, so a key the host leaves untouched reads as
  // empty text. Callers that ignore the result, as the registrar loop does, rely on this.
  memset(buf, 0, size);
  if (g_lib.config == nullptr) return false;
  uint32_t len = size;
  int rc = g_lib.config(key, &len, buf);
  // The terminator is forced because the host may fill the whole buffer. The length it writes back
  // is not used.
  buf[size - 1] = '\0';
  return rc == 1;
}

// Text that does not start with a number gives 0 and trailing text is ignored: "12abc" gives 12,
// "abc" and an empty value give 0.
int number(const char* text) { return atoi(text); }

bool is_empty(const char* t) { return t[0] == '\0'; }

#define READ_TRACE(level, ...) CIPI_TRACE(level, kSource, __VA_ARGS__)

/* "true"/"false" keys whose invalid value only leaves the setting. */
void lenient_bool(const char* key, int (*setter)(const char*), const char* message) {
  char v[256];
  // The setter runs only for a value that is present and not empty, so a missing or blank key
  // keeps the current setting and traces nothing.
  if (ask(key, v, sizeof v) && !is_empty(v) && setter(v) != 0)
    READ_TRACE(CIPI_TRACE_ERROR, "%s", message);
}

/* "true"/"false" keys whose invalid value ends the reading. */
bool strict_bool(const char* key, int (*setter)(const char*)) {
  char v[256];
  // A missing or blank key counts as success here; only a value the setter refuses returns false,
  // which makes CipiReadConfiguration return 1.
  if (ask(key, v, sizeof v) && !is_empty(v) && setter(v) != 0) {
    READ_TRACE(CIPI_TRACE_ERROR, "Invalid value specified for '%s' setting", key);
    return false;
  }
  return true;
}

// A key that is present but blank is not skipped: it reaches the setter as 0. The setter's result
// is ignored, so a refused number neither ends the reading nor leaves a trace here.
void ask_number(const char* key, int (*setter)(int)) {
  char v[256];
  if (ask(key, v, sizeof v)) setter(number(v));
}

/* Cuts "text" at the port separator unless it carries a valid port. */
void drop_invalid_port_v4(char* text) {
  uint16_t port = 0;
  CipiGetPort(text, &port);
  if (port != 0) return;
  // The scheme is stepped over so that its own colon is not taken for the port separator.
  // "sip:host:abc" has no valid port, the search starts at "host:abc", and the text becomes
  // "sip:host".
  char* t = text;
  if (strncmp(t, "sips:", 5) == 0)
    t += 5;
  else if (strncmp(t, "sip:", 4) == 0)
    t += 4;
  if (char* colon = strchr(t, ':')) *colon = '\0';
}

void drop_invalid_port_v6(char* text) {
  uint16_t port = 0;
  CipiGetPort(text, &port);
  if (port != 0) return;
  // The colons of a bracketed address all stand before "]", so the search for the port separator
  // starts there. A scope written after the bracket survives: "[a]%3:abc" is cut to "[a]%3".
  char* close = strchr(text, ']');
  char* from = close != nullptr ? close : text;
  if (char* colon = strchr(from, ':')) *colon = '\0';
}

// Splits at the first "@": "bob@host:5070" gives the user "bob" and the host "host:5070". Without
// "@" the user is empty and the whole value is the host. Both output buffers must hold 256 bytes.
void split_contact(const char* value, char* user, char* host) {
  const char* at = strchr(value, '@');
  user[0] = '\0';
  if (at != nullptr) {
    snprintf(user, 256, "%.*s", static_cast<int>(at - value), value);
    CipiStrncpy(host, at + 1, 256);
  } else {
    CipiStrncpy(host, value, 256);
  }
}

// Tries the interface key first and sip_Contact only when that gave no usable address. If neither
// does, the contact stays empty and the trace reports the default.
void read_ipv4(CipiConfiguredAddresses& a) {
  char v[256];
  // Cleared first because the structure outlives a reading: without this, a reconfiguration that
  // finds no address would keep the previous one.
  a.contact[0] = a.kept[0] = '\0';
  bool found = false;
  if (ask("sip_ip_interface", v, sizeof v) && !is_empty(v)) {
    char addr[256];
    if (ConvertAdapterNameToIpAddress(v, addr, sizeof addr, 2) == 0 &&
        !IsUnspecifiedIPAddress(addr, 2)) {
      char port[256];
      // The port is added only when it reads as a number other than 0. The limits of 200 and 32
      // characters plus the colon make at most 233, which fits the 256-byte field.
      if (ask("sip_ip_interface_port", port, sizeof port) && number(port) != 0)
        snprintf(a.contact, sizeof a.contact, "%.200s:%.32s", addr, port);
      else
        CipiStrncpy(a.contact, addr, sizeof a.contact);
      found = true;
      READ_TRACE(CIPI_TRACE_BASIC, "IPv4 configured using sip_ip_interface");
    }
  }
  if (!found && ask("sip_Contact", v, sizeof v)) {
    char host[256];
    split_contact(v, a.user, host);
    char addr[256];
    CipiStrncpy(addr, host, sizeof addr);
    if (CipiIsIPv4(addr) && IsUnspecifiedIPAddress(addr, 2)) {
      addr[0] = '\0';
      if (strstr(host, "0.0.0.0") == nullptr) CipiStrncpy(a.kept, host, sizeof a.kept);
    }
    if (addr[0] != '\0') {
      drop_invalid_port_v4(addr);
      CipiStrncpy(a.contact, addr, sizeof a.contact);
      found = true;
      READ_TRACE(CIPI_TRACE_BASIC, "IPv4 configured using sip_Contact");
    } else if (a.kept[0] != '\0') {
      drop_invalid_port_v4(a.kept);
    }
  }
  if (!found) READ_TRACE(CIPI_TRACE_BASIC, "IPv4 configured using default");
  READ_TRACE(CIPI_TRACE_BASIC, "IPv4 configured using \"%s\"", a.contact);
}

void contact_from_scoped(const char* scoped, char* contact) {
  /* the same text without "%" and the scope */
  const char* pct = strchr(scoped, '%');
  // Text without a scope passes through unchanged.
  if (pct == nullptr) {
    CipiStrncpy(contact, scoped, 256);
    return;
  }
  // Only the digits after "%" are dropped, so a port behind them is kept: "[a]%3:5070" becomes
  // "[a]:5070". This expects the form that ConvertToStackSyntax produces, with the scope outside
  // the brackets.
  const char* rest = pct + 1;
  while (*rest >= '0' && *rest <= '9') ++rest;
  snprintf(contact, 256, "%.*s%s", static_cast<int>(pct - scoped), scoped, rest);
}

// Follows the same order as read_ipv4, but works on a local address text and derives two results
// from it at the end: one with the scope for the stack and one without it for the Contact.
void read_ipv6(CipiConfiguredAddresses& a) {
  char v[256];
  char addr[256] = "";
  a.contact_v6[0] = a.local_v6[0] = a.kept_v6[0] = '\0';
  bool found = false;
  if (ask("sip_ip_interfaceV6", v, sizeof v) && !is_empty(v)) {
    char ifaddr[256];
    if (ConvertAdapterNameToIpAddress(v, ifaddr, sizeof ifaddr, 10) == 0 &&
        !IsUnspecifiedIPAddress(ifaddr, 10)) {
      char port[256];
      if (ask("sip_ip_interface_portV6", port, sizeof port) && number(port) != 0)
        snprintf(addr, sizeof addr, "%.200s:%.32s", ifaddr, port);
      else
        CipiStrncpy(addr, ifaddr, sizeof addr);
      found = true;
      READ_TRACE(CIPI_TRACE_BASIC, "IPv6 configured using sip_ip_interfaceV6");
    }
  }
  if (!found && ask("sip_ContactV6", v, sizeof v)) {
    char host[256];
    split_contact(v, a.user_v6, host);
    CipiStrncpy(addr, host, sizeof addr);
    // The scope is moved behind the bracket before the address is tested, so the later steps (the
    // port check, local_v6 and contact_from_scoped) all work on the same form. host keeps the text
    // as configured.
    ConvertToStackSyntax(addr);
    if (IsUnspecifiedIPAddress(addr, 10)) {
      addr[0] = '\0';
      // An unspecified address is kept for the call channel only when it is not written as a plain
      // "::", as "::/" with more behind it, or with eight zero groups; those spellings leave
      // kept_v6 empty.
      if (strcmp(host, "::") != 0 && strncmp(host, "::/", 3) != 0 &&
          strncmp(host, "0:0:0:0:0:0:0:0", 15) != 0)
        CipiStrncpy(a.kept_v6, host, sizeof a.kept_v6);
    }
    if (addr[0] != '\0') {
      drop_invalid_port_v6(addr);
      found = true;
      READ_TRACE(CIPI_TRACE_BASIC, "IPv6 configured using sip_ContactV6");
    } else if (a.kept_v6[0] != '\0') {
      drop_invalid_port_v6(a.kept_v6);
    }
  }
  // This also runs when sip_ContactV6 held an unspecified address. The stack then gets the address
  // selected here, while the call channel uses the text in kept_v6 if there is one. When the
  // look-up fails, both derived addresses stay empty.
  if (!found) {
    READ_TRACE(CIPI_TRACE_BASIC, "IPv6 configured using default");
    if (ConvertAdapterNameToIpAddress("", addr, sizeof addr, 10) == 0) {
      READ_TRACE(CIPI_TRACE_BASIC, "IPv6 Address \"%s\" selected for SIP Stack", addr);
    } else {
      addr[0] = '\0';
    }
  }
  // The scope belongs to the local stack's choice of interface, so local_v6 keeps it, while the
  // Contact that is handed on has it removed.
  if (addr[0] != '\0') {
    CipiStrncpy(a.local_v6, addr, sizeof a.local_v6);
    contact_from_scoped(addr, a.contact_v6);
  }
  const char* pct = strchr(a.local_v6, '%');
  if (pct != nullptr)
    READ_TRACE(CIPI_TRACE_BASIC, "IPv6 configured using \"%s\" and \"%.*s%%%s\"", a.contact_v6,
               static_cast<int>(pct - a.local_v6), a.local_v6, pct + 1);
  else
    READ_TRACE(CIPI_TRACE_BASIC, "IPv6 configured using \"%s\" and \"%s\"", a.contact_v6,
               a.local_v6);
}

/* nat_sip_address and nat_media_address. */
void read_nat(const char* key, int (*setter)(const char*)) {
  char v[256];
  if (!ask(key, v, sizeof v)) return;
  // An unspecified address becomes empty text, but the setter is still called with it, so a host
  // can replace an earlier NAT address this way. A refusal is only traced and does not end the
  // reading.
  if (CipiIsIPv4(v) && IsUnspecifiedIPAddress(v, 2)) v[0] = '\0';
  if (setter(v) != 0) READ_TRACE(CIPI_TRACE_BASIC, "'%s' is not set", key);
}

}  // namespace

// The reference points at the live structure, which the next reading rewrites in place; a caller
// that needs a stable value must copy it.
const CipiConfiguredAddresses& CipiGetConfiguredAddresses() { return g_lib.addresses; }

void CipiResetLibraryState() { reset_settings(); }

// Installs the callbacks without starting any thread and without marking the library open, so
// CipiReadConfiguration can be run on its own.
void CipiSetConfigCallbackForTest(CIPI_config_callback cb, CIPI_trace_callback trace) {
  g_lib.config = cb;
  g_lib.trace = trace;
  CipiSetTraceFunc(trace);
}

// "[a%3]:5070" becomes "[a]%3:5070": the first two characters are copied, then the bracket, the
// scope 3 and the port 5070 are written. Text that is null, has no "%", or has no "]" after it is
// left as it is, so already converted text does not change.
void ConvertToStackSyntax(char* text) {
  if (text == nullptr) return;
  char* pct = strchr(text, '%');
  if (pct == nullptr) return;
  char* close = strchr(pct, ']');
  if (close == nullptr) return;
  // strtol stops at the bracket. A scope that is not a number gives 0 and is written as "%0".
  long scope = strtol(pct + 1, nullptr, 10);
  long port = 0;
  // The colon is looked for after the bracket, so those inside the address are not mistaken for
  // the port separator.
  if (char* colon = strchr(close, ':')) port = strtol(colon + 1, nullptr, 10);
  // A scope that does not fit 32 bits falls back to 0. A port outside 0 to 65535 also becomes 0,
  // and the output then carries no port at all.
  if (scope < 0 || scope > 0xFFFFFFFFL) scope = 0;
  if (port < 0 || port > 65535) port = 0;
  char out[256];
  /* the bracketed address: from the start to "%", then "]" */
  if (port != 0)
    snprintf(out, sizeof out, "%.*s]%%%ld:%ld", static_cast<int>(pct - text), text, scope, port);
  else
    snprintf(out, sizeof out, "%.*s]%%%ld", static_cast<int>(pct - text), text, scope);
  /* the rewritten text is never longer than the original */
  CipiStrncpy(text, out, strlen(text) + 1);
}

// Each value goes to its module as soon as it is read, so a return of 1 leaves the earlier
// settings changed and the later keys unread. The order matters: the IP preference decides which
// addresses are read, TCP and TLS must be known before the transport is checked, and the
// registrars decide whether gateways are asked for.
int CipiReadConfiguration(int mode) {
  char v[256];
  /* 1: the SDP texts */
  if (ask("sip_username", v, sizeof v)) CipiMediaSetUserName(v);
  // The text settings are passed on even when blank, so a host can clear one by answering with an
  // empty value; a key it does not answer keeps the current text.
  if (ask("sip_session_name", v, sizeof v)) CipiMediaSetSessionName(v);
  if (ask("sip_session_description", v, sizeof v)) CipiMediaSetSessionDescription(v);
  if (ask("sip_description_URI", v, sizeof v)) CipiMediaSetDescriptionURI(v);
  if (ask("sip_email", v, sizeof v)) CipiMediaSetEmail(v);
  if (ask("sip_phone", v, sizeof v)) CipiMediaSetPhone(v);
  /* 2, 3 */
  if (ask("sip_multiple_m_lines", v, sizeof v) && CipiMediaSetMultipleMLines(v) != 0)
    READ_TRACE(CIPI_TRACE_ERROR, "Invalid value specified for 'sip_multiple_m_lines' setting");
  if (ask("sip_registration_use_options", v, sizeof v) && CipiRegClientSetUseOptions(v) != 0)
    READ_TRACE(CIPI_TRACE_ERROR, "Invalid value specified for 'sip_registration_use_options' setting");
  /* 4: the pool is sized once per open */
  if (mode == 0) ask_number("sip_max_sessions", CipiChannelMgrSetNumOfChannels);
  /* 5-8 */
  ask_number("sip_registration_interval_delta", CipiRegClientSetRegistrationIntervalDelta);
  ask_number("sip_registration_interval", CipiRegClientSetRegistrationInterval);
  // Unlike the other switches this one has no invalid value: whatever does not compare equal to
  // "true", blank included, turns it off.
  if (ask("sip_registration_proxied", v, sizeof v))
    CipiRegClientSetProxied(!is_empty(v) && CipiStricmp(v, "true") == 0 ? 1 : 0);
  // Calls and registrations hold this value separately, so both modules must be given the same
  // number.
  if (ask("sip_Max-Forwards", v, sizeof v)) {
    CipiChannelMgrSetMaxForwards(number(v));
    CipiRegClientSetMaxForwards(number(v));
  }
  if (ask("sip_From", v, sizeof v)) CipiChannelSetFrom(v);
  /* 9 */
  if (ask("sip_ip_preference", v, sizeof v) && !is_empty(v) &&
      CipiChannelMgrSetIPFamilyPreference(v) != 0) {
    READ_TRACE(CIPI_TRACE_ERROR, "Invalid value specified for 'sip_ip_preference' setting");
    return 1;
  }
  // Taken from the manager rather than from the text, so it is right even when the key was
  // missing. 0 reads IPv4 only, 1 reads IPv6 only, and other values read both families.
  int pref = CipiChannelMgrGetIPFamilyPreference();
  bool v4 = pref != 1;
  bool v6 = pref != 0;
  /* 10, 11 */
  if (!strict_bool("sip_tcp_enable", CipiChannelMgrSetSipOverTcpEnabled)) return 1;
  // The second spelling is asked for only while TCP is still off. It can therefore turn TCP on but
  // cannot undo a "true" from the first one.
  if (!CipiChannelMgrGetSipOverTcpEnabled() &&
      !strict_bool("sip_tcp_enabled", CipiChannelMgrSetSipOverTcpEnabled))
    return 1;
  /* 12, 13 */
  lenient_bool("sip_tls_enabled", CipiChannelMgrSetSipTlsEnabled,
               "Invalid value specified for 'sip_tls_enabled' setting, defaulting to false");
  // The same fallback as for TCP, with the two spellings in the opposite order.
  if (!CipiChannelMgrGetSipTlsEnabled())
    lenient_bool("sip_tls_enable", CipiChannelMgrSetSipTlsEnabled,
                 "Invalid value specified for 'sip_tls_enable' setting, defaulting to false");
  /* 14 */
  lenient_bool("sips_sip_uri_scheme", CipiChannelMgrSetSipsSipURIScheme,
               "Invalid value specified for 'sips_sip_uri_scheme' setting, defaulting to sips");
  /* 15 */
  if (ask("sip_transport_protocol", v, sizeof v) && !is_empty(v)) {
    if (CipiChannelMgrSetSipTransportProtocol(v) != 0) {
      READ_TRACE(CIPI_TRACE_ERROR, "Invalid value specified for 'sip_transport_protocol' setting");
      return 1;
    }
    // 2 stands for tcp and 3 for tls. The choice is compared with the switches read just above:
    // tcp needs the TCP switch, tls needs both, and a mismatch ends the reading. The checks run
    // only when the key is present and not blank.
    int t = CipiChannelMgrGetSipTransportProtocol();
    bool tcp = CipiChannelMgrGetSipOverTcpEnabled();
    bool tls = CipiChannelMgrGetSipTlsEnabled();
    if (t == 2 && !tcp) {
      READ_TRACE(CIPI_TRACE_ERROR,
                 "tcp specified for 'sip_transport_protocol' when tcp support not enabled");
      return 1;
    }
    if (t == 3 && !tls) {
      READ_TRACE(CIPI_TRACE_ERROR,
                 "tls specified for 'sip_transport_protocol' when tls support not enabled");
      return 1;
    }
    if (t == 3 && !tcp) {
      READ_TRACE(CIPI_TRACE_ERROR,
                 "tls specified for 'sip_transport_protocol' when tcp support not enabled");
      return 1;
    }
  }
  /* 16 */
  ask_number("sip_tls_port", CipiChannelMgrSetTLSPort);
  /* 17-19 */
  CipiConfiguredAddresses& a = g_lib.addresses;
  // A family that the preference excludes is skipped whole, so its addresses are neither read nor
  // passed to the modules.
  if (v4) {
    read_ipv4(a);
    CipiRegClientSetContact(a.user, a.contact);
    // Only the call channel gets the kept text; registration, the SDP origin and the local address
    // of the stack take the contact even when it is empty.
    CipiChannelSetContact(a.user, a.kept[0] != '\0' ? a.kept : a.contact);
    CipiMediaSetOrigin(a.contact);
    CipiChannelMgrSetLocalAddress(a.contact);
  }
  if (v6) {
    read_ipv6(a);
    CipiRegClientSetContactV6(a.user_v6, a.contact_v6);
    CipiChannelSetContactV6(a.user_v6, a.kept_v6[0] != '\0' ? a.kept_v6 : a.contact_v6);
    CipiMediaSetOriginV6(a.contact_v6);
    // The stack gets the address with its scope, while the other modules are given the one without
    // it.
    CipiChannelMgrSetLocalAddressV6(a.local_v6);
  }
  /* 20 */
  if (ask("sip_Route", v, sizeof v)) CipiChannelSetRoute(v);
  /* 21: the proxy list is rebuilt from the file on every reading */
  CipiChannelMgrBeginProxyList();
  // A key the host does not answer ends the list, but a blank one only leaves a gap. With 1 and 3
  // set, 2 blank and 4 unanswered, servers 1 and 3 are added and 5 is never asked for.
  for (int n = 1; n <= 10; ++n) {
    char key[64];
    snprintf(key, sizeof key, "sip_proxy_server%d", n);
    if (!ask(key, v, sizeof v)) break;
    if (!is_empty(v)) CipiChannelMgrSetProxyServer(v);
  }
  CipiChannelMgrCommitProxyList();
  /* 22: the registrars likewise */
  CipiRegClientBeginServerList();
  for (int n = 1; n <= 9; ++n) {
    char key[64];
    snprintf(key, sizeof key, "sip_registration_server%d", n);
    if (!ask(key, v, sizeof v)) break;
    // A blank registrar is skipped before its companion keys are asked for, and the numbering goes
    // on with the next one.
    if (is_empty(v)) continue;
    char aor[256], user[64], password[64], expires[64];
    snprintf(key, sizeof key, "sip_registration_server%d_aor", n);
    // These four results are ignored on purpose of the empty-text rule in ask: a missing key is
    // passed on as empty text, and the registration client decides whether the server is
    // acceptable.
    ask(key, aor, sizeof aor);
    snprintf(key, sizeof key, "sip_registration_server%d_username", n);
    ask(key, user, sizeof user);
    snprintf(key, sizeof key, "sip_registration_server%d_password", n);
    ask(key, password, sizeof password);
    snprintf(key, sizeof key, "sip_registration_server%d_expires", n);
    ask(key, expires, sizeof expires);
    // A refused server ends the loop, so the registrars after it are not read; the list is still
    // committed with those added before.
    if (CipiRegClientAddRegistrationServer(v, aor, user, password, expires) != 0) break;
    memset(password, 0, sizeof password);
  }
  CipiRegClientCommitServerList();
  /* 23: OPTIONS targets, and the gateways */
  CipiChannelBeginGatewayList();
  // Must follow the commit of the registrar list. With at least one registrar the OPTIONS client
  // targets the registrars, the gateway keys are not asked for, and an empty gateway list is
  // committed.
  if (CipiRegClientGetNumberOfServers() > 0) {
    CipiOptionsSetTargetOrigin(CIPI_OPTIONS_REGISTRARS);
  } else {
    CipiOptionsSetTargetOrigin(CIPI_OPTIONS_GATEWAYS);
    CipiChannelInitializeGatewayPortArray();
    static const char* const kGateways[] = {"sip_default_gateway", "sip_gateway2", "sip_gateway3",
                                            "sip_gateway4"};
    for (const char* key : kGateways) {
      // Unlike the proxies, a missing gateway does not end the list, since these keys do not form
      // one numbered series.
      if (!ask(key, v, sizeof v)) continue;
      // A "[" marks IPv6 text and selects family 10, otherwise 2 is used, as in read_ipv6 and
      // read_ipv4. An unspecified gateway is still added, as empty text, rather than skipped.
      if (IsUnspecifiedIPAddress(v, strchr(v, '[') != nullptr ? 10 : 2)) v[0] = '\0';
      CipiChannelAddGateway(v);
    }
  }
  CipiChannelCommitGatewayList();
  /* 24-27 */
  ask_number("sip_options_up_interval", CipiOptionsSetUpInterval);
  ask_number("sip_options_down_interval", CipiOptionsSetDownInterval);
  ask_number("sip_session_timer_session_expires", CipiChannelMgrSetSessionTimerSessionExpires);
  ask_number("sip_session_timer_minse", CipiChannelMgrSetSessionTimerMinSE);
  ask_number("sip_session_timer_refresh_method", CipiChannelMgrSetSessionTimerRefreshMethod);
  ask_number("sip_redirect_as_calling_party", CipiChannelMgrSetRedirectAsCallingParty);
  ask_number("sip_redirect_as_called_party", CipiChannelMgrSetRedirectAsCalledParty);
  if (ask("sip_user_agent", v, sizeof v)) CipiChannelMgrSetUserAgent(v);
  ask_number("sip_RFC3325_Identity", CipiChannelMgrSetRFC3325Identity);
  ask_number("sip_T1_timeout", CipiChannelMgrSetT1Timeout);
  ask_number("sip_max_invite_retransmissions", CipiChannelMgrSetMaxInviteRetransmissions);
  ask_number("sip_reject_call_not_answered", CipiChannelMgrSetRejectCallNotAnswered);
  ask_number("sip_reject_unsupported_media", CipiChannelMgrSetRejectUnsupportedMedia);
  ask_number("sip_reject_t38_renegotiation", CipiChannelMgrSetRejectT38Renegotiation);
  /* 28, 29 */
  if (!strict_bool("sip_RFC6913_enable", CipiChannelMgrSetRFC6913Enabled)) return 1;
  if (!strict_bool("sip_100_call_not_answered", CipiChannelMgrSetSip100CallNotAnswered)) return 1;
  /* 30-36 */
  if (ask("tls_config_filename", v, sizeof v)) CipiChannelMgrSetSipTlsCfg(v);
  lenient_bool("block_udp_port", CipiChannelMgrSetSipUDPPortBlocked,
               "Invalid value specified for 'block_udp_port' setting; port left UNBLOCKED");
  lenient_bool("block_tcp_port", CipiChannelMgrSetSipTCPPortBlocked,
               "Invalid value specified for 'block_tcp_port' setting; port left UNBLOCKED");
  lenient_bool("srtp_enabled", CipiChannelMgrSetSrtpEnabled,
               "Invalid value specified for 'srtp_enabled' setting, defaulting to false");
  if (ask("srtp_config_filename", v, sizeof v)) CipiChannelMgrSetSrtpCfg(v);
  lenient_bool("fips_enable", CipiChannelMgrSetFipsEnabled,
               "Invalid value specified for 'fips_enable' setting, defaulting to false");
  lenient_bool("sip_use_any_reg_contact_expire", CipiChannelMgrSetIgnoreRegContactMatching,
               "Invalid value specified for 'sip_use_any_reg_contact_expire' setting, defaulting to true");
  lenient_bool("ignore_non_initial_record_route", CipiChannelMgrSetIgnoreNonInitialRecordRoute,
               "Invalid value specified for 'ignore_non_initial_record_route' setting, defaulting to false");
  /* 37 */
  read_nat("nat_sip_address", CipiChannelSetNatSIPAddress);
  read_nat("nat_media_address", CipiChannelSetNatMediaAddress);
  /* 38 */
  if (mode == 1) CipiChannelMgrUpdateContact();
  return 0;
}

/* ---- exported functions ----------------------------------------------- */

CIPI_EXPORT int32_t CIPI_QueryConfigurationKeys(uint32_t index, CIPI_key_info* info) {
  // Valid indexes run from 0 to 82; 83 gives -1, so a host can count upwards until the call fails.
  if (info == nullptr || index >= CIPI_KEY_COUNT) return -1;
  const KeyRow& k = kKeys[index];
  memset(info, 0, sizeof *info);
  // name and display_name may fill their fields without a terminator, while the description, help
  // and other texts written with snprintf are always terminated and cut if too long.
  fill_text(info->name, sizeof info->name, k.name);
  describe(k, info->description, sizeof info->description);
  snprintf(info->help, sizeof info->help, "%s", k.display);
  info->flag1 = k.flag1;
  info->mandatory = static_cast<int8_t>(k.mandatory);
  info->flag3 = k.flag3;
  info->type = k.type;
  // The type tells the host which part of v was filled, and only that part may be read. The
  // table's 64-bit numbers are narrowed to 32 bits here, so a row's values must fit its type.
  switch (k.type) {
    case CIPI_KEY_SIGNED:
      info->v.s32.dflt = static_cast<int32_t>(k.dflt);
      info->v.s32.min = static_cast<int32_t>(k.min);
      info->v.s32.max = static_cast<int32_t>(k.max);
      break;
    case CIPI_KEY_UNSIGNED:
      info->v.u32.dflt = static_cast<uint32_t>(k.dflt);
      info->v.u32.min = static_cast<uint32_t>(k.min);
      info->v.u32.max = static_cast<uint32_t>(k.max);
      break;
    case CIPI_KEY_ENUM:
      info->v.e.dflt = static_cast<int32_t>(k.dflt);
      snprintf(info->v.e.list, sizeof info->v.e.list, "%s", k.text);
      break;
    case CIPI_KEY_ADDRESS:
      snprintf(info->v.addr.dflt, sizeof info->v.addr.dflt, "%s", k.text);
      info->v.addr.kinds = static_cast<uint32_t>(k.dflt);
      info->v.addr.validate = k.validate;
      break;
    default:
      snprintf(info->v.str.dflt, sizeof info->v.str.dflt, "%s", k.text);
      info->v.str.validate = k.validate;
  }
  fill_text(info->display_name, sizeof info->display_name, k.display);
  info->order = k.order;
  snprintf(info->related, sizeof info->related, "%s", k.related);
  return 0;
}

CIPI_EXPORT int32_t CIPI_OpenLibrary(CIPI_trace_callback trace, CIPI_config_callback config,
                                     uintptr_t /*unused*/, char* version, char* build) {
  // A second open succeeds at once and changes nothing: the arguments are not checked, the
  // callbacks are not replaced, and version and build are not written.
  if (g_lib.open) return 0;
  if (trace == nullptr || config == nullptr || version == nullptr || build == nullptr) return -2;
  // The host must supply at least 50 bytes for each of these two texts.
  snprintf(version, 50, "%s", CIPI_LIBRARY_VERSION);
  snprintf(build, 50, " %s %s", __DATE__, __TIME__);
  // The callbacks must be in place before the configuration is read, because the reading asks and
  // traces through them.
  g_lib.config = config;
  g_lib.trace = trace;
  CipiSetTraceFunc(trace);
  if (CipiReadConfiguration(0) != 0) return 8;
  // The thread and the queue are both initialised before either is started. Each failure undoes
  // the steps already done in reverse order and returns 1 with the library still closed, so a new
  // step needs its undo in every branch below it.
  if (CipiSipThreadInit() != 0) return 1;
  if (CipiEventQueueInit() != 0) {
    CipiSipThreadEnd();
    return 1;
  }
  if (CipiSipThreadStart() != 0) {
    CipiEventQueueEnd();
    CipiSipThreadEnd();
    return 1;
  }
  if (CipiEventQueueStart() != 0) {
    CipiSipThreadStop();
    CipiEventQueueEnd();
    CipiSipThreadEnd();
    return 1;
  }
  g_lib.open = true;
  return 0;
}

CIPI_EXPORT int32_t CIPI_CloseLibrary(uintptr_t /*unused*/) {
  if (!g_lib.open) return 5;
  // Mirrors the opening backwards: the queue stops before the thread, and both are stopped before
  // either is ended. The OPTIONS client goes first, while the stack thread that runs its ticks
  // still exists.
  CipiOptionsStop();
  CipiEventQueueStop();
  CipiSipThreadStop();
  CipiEventQueueEnd();
  CipiSipThreadEnd();
  g_lib.open = false;
  return 0;
}

CIPI_EXPORT int32_t CIPI_GetErrorString(int32_t code, uint32_t size, char* buffer) {
  if (buffer == nullptr) return 1;
  const char* text;
  switch (code) {
    case -1: text = "Cannot allocate new call"; break;
    case -2: text = "Null pointer parameter"; break;
    case -3: text = "Invalid Parameter"; break;
    // An unknown code leaves the buffer untouched. The code is checked before the size, so a size
    // of 0 gives 0 only for a known code.
    default: return 6;
  }
  if (size == 0) return 0;
  CipiStrncpy(buffer, text, size);
  return 0;
}

CIPI_EXPORT void CIPI_QueryLibraryInfo(char* vendor, char* stack_name, char* stack_version) {
  // Each pointer may be null when the host does not want that text; the others need room for 50
  // bytes.
  if (vendor != nullptr) snprintf(vendor, 50, "%s", CIPI_VENDOR);
  if (stack_name != nullptr) snprintf(stack_name, 50, "%s", "SIP");
  if (stack_version != nullptr) snprintf(stack_version, 50, "%s", qs::StackVersion());
}

CIPI_EXPORT int32_t CIPI_ReconfigureLibrary(void) {
  if (!g_lib.open) return 5;
  /* The settings read again here (addresses, transport, intervals, the
   * proxy, registrar and gateway lists) are read by the stack thread as it
   * works, and by the OPTIONS and registration ticks it runs: they are
   * rewritten there, between two of its tasks, never beside them. */
  return CipiRunOnStackThread([] { return CipiReadConfiguration(1); });
}

CIPI_EXPORT int32_t CIPI_SetTrace(uint32_t level) {
  // Level 0 does not silence the trace but selects everything. The library need not be open, so
  // tracing can be set up before the configuration is read.
  CipiSetTraceLevel(level == 0 ? CIPI_TRACE_ALL : level);
  return 0;
}

CIPI_EXPORT int32_t CIPI_CapabilityQuery(uintptr_t, uintptr_t, int32_t* result) {
  if (result != nullptr) *result = 1;
  return 0;
}

CIPI_EXPORT int32_t CIPI_GetEvent(uint32_t timeout_ms, CIPI_evt* event) {
  if (!g_lib.open) return 5;
  if (event == nullptr) return 1;
  int rc = CipiEventQueueGetEvent(event, timeout_ms);
  // Only a delivered event is traced; any other result means the event was not filled and is
  // passed back as it is.
  if (rc == 0) CipiTraceEvent(event);
  return rc;
}

CIPI_EXPORT int32_t CIPI_GetStats(CIPI_stats* stats) {
  if (!g_lib.open) return 5;
  if (stats == nullptr) return -2;
  CipiChannelMgrGetStatistics(stats);
  return 0;
}

CIPI_EXPORT int32_t CIPI_SendCommand(CIPI_cmd* cmd) {
  CipiTraceCommand(cmd);
  if (!g_lib.open) return 5;
  if (cmd == nullptr) return -2;
  int32_t code = cmd->command;
  /* answered by the OPTIONS client; its handle is no channel */
  if (code == Command_CIPI_QueryGatewayStatus) return CipiOptionsSendGatewayStatusEvent(cmd->call_reference, 0);
  // SetUserSIPHeaders always takes a new channel, even if the command carries one. The other three
  // create one only when the command has none, so a MakeCall that carries a channel runs on that
  // channel.
  bool create = code == Command_CIPI_SetUserSIPHeaders ||
                ((code == Command_CIPI_DNSLookup || code == Command_CIPI_MakeCall ||
                  code == Command_CIPI_GenerateOutboundSrtpKeys) &&
                 cmd->channel == nullptr);
  if (create) {
    // Cleared so that the test after the creation sees only what the manager stored, not a handle
    // left over from the host.
    cmd->channel = nullptr;
    if (CipiChannelMgrCreateChannel(cmd) != 0 || cmd->channel == nullptr) return -1;
  }
  if (cmd->channel == nullptr) return 2;
  // The handle comes from the host, so the manager must accept it before it is used as a channel
  // below. The same step ties the caller's reference to the channel.
  if (!CipiChannelMgrSetReference(cmd->channel, cmd->call_reference)) return 2;
  CipiChannel* c = static_cast<CipiChannel*>(cmd->channel);
  switch (code) {
    case Command_CIPI_SetMediaCapabilities:
      // Accepted for an existing channel, with no effect beyond the reference stored above.
      return 0;
    case Command_CIPI_DNSLookup: {
      // The field may arrive without a terminator, so it is copied whole and closed at index 260.
      // The copy takes its length from the field, so this buffer must grow if the field does.
      char destination[261];
      memcpy(destination, cmd->u.call.destination, sizeof cmd->u.call.destination);
      destination[260] = '\0';
      return CipiChannelDNSLookup(c, destination) == 0 ? 0 : 1;
    }
    case Command_CIPI_SetUserSIPHeaders: {
      int rc = CipiChannelSetUserSIPHeaders(c, &cmd->u.user_headers);
      // Without a stored header set the new channel has no use, so it is given back, and the
      // handle is cleared to keep the host from using a discarded channel.
      if (rc != 0 && create) {
        CipiChannelMgrDiscardChannel(c);
        cmd->channel = nullptr;
      }
      return rc;
    }
    default:
      // create is passed along so that the call layer knows whether this command made the channel.
      if (CipiCallIsCommand(code)) return CipiCallCommand(c, cmd, create);
      /* 0, 3, 6, 10, 12 and codes above 26 are not handled */
      return 2;
  }
}

CIPI_EXPORT int32_t CIPI_SetMediaConfig(const CIPI_RTPInfo* rtp, const CIPI_T38Info* t38) {
  CipiChannelMgrSetRTPInfo(rtp);
  CipiChannelMgrSetT38Info(t38);
  // The registration client is started from here once the media settings are stored, and only when
  // RFC 6913 support is on. The result is then that of the start; later calls find the client
  // running and return 0.
  if (CipiChannelMgrGetRFC6913Enabled() && !CipiRegClientIsStarted()) return CipiRegClientStart();
  return 0;
}

CIPI_EXPORT int32_t CIPI_SetTLSConfig(const CIPI_TLSConfig* tls) {
  if (tls == nullptr) return 1;
  // Stored before the stack thread is involved, because the task below captures nothing and
  // fetches the settings from the manager.
  CipiChannelMgrSetTLSInfo(tls);
  if (CipiChannelMgrStack() == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CIPI_SetTLSConfig: the SIP stack is not running");
    return 1;
  }
  /* the engine and the listeners belong to the stack thread */
  int rc = CipiRunOnStackThread(
      [] { return CIPI_InitTlsSecurity(CipiChannelMgrGetTLSInfo(), CipiChannelMgrStack()); });
  /* the keys are open (or refused): their passwords are not kept */
  CipiChannelMgrForgetTLSPasswords();
  return rc;
}

CIPI_EXPORT int32_t CIPI_SetSRTPConfig(const CIPI_SRTPConfig* srtp) {
  if (srtp == nullptr) return -2;
  CipiChannelMgrSetSRTPInfo(srtp);
  CipiChannelMgrSetSrtpAccepted(srtp->srtp_accept);
  CipiChannelMgrSetSrtpEnforced(srtp->srtp_enforce);
  RAND_poll(); /* master keys come from the system's entropy */
  return 0;
}

CIPI_EXPORT void CipiChannelMgrOnSdpLog(int32_t filter, const char* text) {
  CipiChannelMgrOnPrintLog(nullptr, filter, text);
}

/* Test seam of a host that loads the library: the name servers ("ip:port",
 * comma-separated; empty for the system's) the next start of the stack
 * resolves with. The configuration keys name none, so a test process can
 * point the loaded library at a responder of its own. */
CIPI_EXPORT void CipiSetDnsServersForTest(const char* csv) { CipiChannelMgrSetDnsServers(csv); }
