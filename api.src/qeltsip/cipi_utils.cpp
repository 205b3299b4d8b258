/* Helpers shared by the library's modules. */
#include "cipi_utils.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>

namespace {

// Gives the other modules bounded string copies, case-blind comparison, SIP URI building and
// parsing, and conversions from numbers to names or other codes. The two cause tables are searched
// by key through lookup, while the name tables are indexed directly by code through name_of, so
// the order of entries matters in both kinds. The address and port functions share scheme_skip and
// port_colon and therefore split a text at the same place. The code keeps no mutable state;
// results go into buffers of the caller or come back as pointers to constant text.
struct CausePair {
  int key;
  int value;
};

/* ISDN (Q.850) cause to SIP status, after RFC 3398 section 7.2.4.1 with the
 * deliberate differences the callers rely on (see the table test). */
const CausePair kCauseToStatus[] = {
    {1, 404},   {2, 404},   {3, 404},   {16, 200},  {17, 486},  {18, 408},  {19, 480},
    {20, 480},  {21, 603},  {22, 410},  {23, 410},  {26, 404},  {27, 502},  {28, 484},
    {29, 501},  {31, 480},  {34, 503},  {38, 503},  {41, 503},  {42, 503},  {47, 503},
    {55, 403},  {57, 403},  {58, 503},  {65, 488},  {70, 488},  {79, 501},  {87, 403},
    {88, 503},  {102, 504}, {127, 500},
};
// Guards only the number of pairs. The ascending order of the keys, which lookup needs, is not
// checked here and has to be kept by hand when a pair is added.
static_assert(std::size(kCauseToStatus) == 31, "31 pairs");

/* SIP status to ISDN cause, after RFC 3398 section 8.2.6.1. */
const CausePair kStatusToCause[] = {
    {200, 16}, {301, 22}, {302, 22}, {400, 41}, {401, 21}, {402, 21}, {403, 21}, {404, 1},
    {405, 63}, {406, 79}, {407, 21}, {408, 102}, {409, 102}, {410, 22}, {413, 127}, {414, 127},
    {415, 79}, {416, 127}, {420, 127}, {423, 127}, {480, 18}, {481, 41}, {482, 25}, {483, 25},
    {484, 28}, {485, 1}, {486, 17}, {487, 21}, {488, 31}, {500, 41}, {501, 79}, {502, 38},
    {503, 41}, {504, 102}, {505, 127}, {513, 127}, {600, 17}, {603, 21}, {604, 1}, {606, 31},
};
static_assert(std::size(kStatusToCause) == 40, "40 pairs");

// Binary search, so the table must be sorted by key. lower_bound gives the first key not below the
// wanted one, which still has to be compared: cause 24 lands on the pair for 26, differs, and
// returns missing.
template <size_t N>
int lookup(const CausePair (&table)[N], int key, int missing) {
  const CausePair* end = table + N;
  const CausePair* it =
      std::lower_bound(table, end, key, [](const CausePair& p, int k) { return p.key < k; });
  return it != end && it->key == key ? it->value : missing;
}

// The position is the state number: 0 is IDLE and 6 is CONNECTED. An entry inserted in the middle
// would shift the names of all later states.
const char* const kStateNames[] = {
    "CALL_LEG_STATE_IDLE",         "CALL_LEG_STATE_INVITING",
    "CALL_LEG_STATE_REDIRECTED",   "CALL_LEG_STATE_UNAUTHENTICATED",
    "CALL_LEG_STATE_OFFERING",     "CALL_LEG_STATE_ACCEPTED",
    "CALL_LEG_STATE_CONNECTED",    "CALL_LEG_STATE_DISCONNECTED",
    "CALL_LEG_STATE_DISCONNECTING", "CALL_LEG_STATE_TERMINATED",
    "CALL_LEG_STATE_REMOTE_ACCEPTED", "CALL_LEG_STATE_CANCELLED",
    "CALL_LEG_STATE_CANCELLING",   "CALL_LEG_STATE_PROCEEDING",
    "CALL_LEG_STATE_PROCEEDING_TIMEOUT", "CALL_LEG_STATE_MSG_SEND_FAILURE",
};

const char* const kReasonNames[] = {
    "CALL_LEG_REASON_LOCAL_INVITING",
    "CALL_LEG_REASON_REMOTE_INVITING",
    "CALL_LEG_REASON_LOCAL_REFER",
    "CALL_LEG_REASON_REMOTE_REFER",
    "CALL_LEG_REASON_LOCAL_REFER_NOTIFY",
    "CALL_LEG_REASON_REMOTE_REFER_NOTIFY",
    "CALL_LEG_REASON_LOCAL_ACCEPTED",
    "CALL_LEG_REASON_REMOTE_ACCEPTED",
    "CALL_LEG_REASON_REMOTE_ACK",
    "CALL_LEG_REASON_REDIRECTED",
    "CALL_LEG_REASON_LOCAL_REJECT",
    "CALL_LEG_REASON_REQUEST_FAILURE",
    "CALL_LEG_REASON_SERVER_FAILURE",
    "CALL_LEG_REASON_GLOBAL_FAILURE",
    "CALL_LEG_REASON_LOCAL_DISCONNECTING",
    "CALL_LEG_REASON_DISCONNECTED",
    "CALL_LEG_REASON_REMOTE_DISCONNECTED",
    "CALL_LEG_REASON_LOCAL_FAILURE",
    "CALL_LEG_REASON_LOCAL_TIME_OUT",
    "CALL_LEG_REASON_CALL_TERMINATED",
    "CALL_LEG_REASON_AUTH_NEEDED",
    "CALL_LEG_REASON_UNSUPPORTED_AUTH_PARAMS",
    "CALL_LEG_REASON_LOCAL_CANCELLING",
    "CALL_LEG_REASON_REMOTE_CANCELED",
    "CALL_LEG_REASON_ACK_SENT",
    "CALL_LEG_REASON_CALL_CONNECTED",
    "CALL_LEG_REASON_REMOTE_PROVISIONAL_RESP",
    "CALL_LEG_REASON_REMOTE_REFER_REPLACES",
    "CALL_LEG_REASON_REMOTE_INVITING_REPLACES",
    "CALL_LEG_REASON_REMOTE_DISCONNECT_REQUESTED",
    "CALL_LEG_REASON_DISCONNECT_LOCAL_REJECT",
    "CALL_LEG_REASON_DISCONNECT_REMOTE_REJECT",
    "CALL_LEG_REASON_DISCONNECT_LOCAL_ACCEPT",
    "CALL_LEG_REASON_NETWORK_ERROR",
    "CALL_LEG_REASON_503_RECEIVED",
    "CALL_LEG_REASON_GIVE_UP_DNS",
    "CALL_LEG_REASON_CONTINUE_DNS",
    "CALL_LEG_REASON_OUT_OF_RESOURCES",
    "CALL_LEG_REASON_FORKED_CALL_NO_FINAL_RESPONSE",
};
static_assert(std::size(kReasonNames) == 39, "reasons 0 to 38");

const char* const kModifyNames[] = {
    "CALL_LEG_MODIFY_STATE_IDLE",
    "CALL_LEG_MODIFY_STATE_REINVITE_RCVD",
    "CALL_LEG_MODIFY_STATE_REINVITE_RESPONSE_SENT",
    "CALL_LEG_MODIFY_STATE_REINVITE_SENT",
    "CALL_LEG_MODIFY_STATE_REINVITE_RESPONSE_RCVD",
    "CALL_LEG_MODIFY_STATE_REINVITE_REMOTE_ACCEPTED",
    "CALL_LEG_MODIFY_STATE_REINVITE_CANCELLING",
    "CALL_LEG_MODIFY_STATE_REINVITE_PROCEEDING",
    "CALL_LEG_MODIFY_STATE_REINVITE_CANCELLED",
    "CALL_LEG_MODIFY_STATE_REINVITE_PROCEEDING_TIMEOUT",
    "CALL_LEG_MODIFY_STATE_MSG_SEND_FAILURE",
    "CALL_LEG_MODIFY_STATE_ACK_SENT",
    "CALL_LEG_MODIFY_STATE_ACK_RCVD",
    "CALL_LEG_MODIFY_STATE_TERMINATED",
};
static_assert(std::size(kModifyNames) == 14, "modify states 0 to 13");

const char* const kConnectionNames[] = {"not set", "sendonly", "recvonly", "sendrecv", "inactive"};
const char* const kMethodNames[] = {"INVITE", "ACK", "BYE",  "REGISTER", "REFER", "NOTIFY",
                                    "OTHER",  "PRACK", "CANCEL", "SUBSCRIBE"};

/* RFC 3551 tables 4 and 5; null for reserved and unassigned types. */
const char* const kStaticPayloads[35] = {
    "PCMU", nullptr, nullptr, "GSM",  "G723", "DVI4", "DVI4",  "LPC",   "PCMA",
    "G722", "L16",   "L16",   "QCELP", "CN",  "MPA",  "G728",  "DVI4",  "DVI4",
    "G729", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "CelB", "JPEG",
    nullptr, "nv",   nullptr, nullptr, "H261", "MPV",  "MP2T",  "H263",
};

template <size_t N>
const char* name_of(const char* const (&table)[N], int v, const char* undefined) {
  // -1 gets the table's own undefined text if there is one. Other values outside the table, and -1
  // when undefined is null, give "UNKNOWN", so the result is never null as long as the table holds
  // no null.
  if (v == -1 && undefined != nullptr) return undefined;
  return v >= 0 && static_cast<size_t>(v) < N ? table[v] : "UNKNOWN";
}

/* The scheme prefix to skip: "sip:" when the text holds it, else "sips:". */
size_t scheme_skip(const char* text) {
  // "sips:" does not contain "sip:", because the s stands before the colon, so this test cannot
  // take a secure URI for a plain one.
  if (strstr(text, "sip:") != nullptr) return 4;
  if (strstr(text, "sips:") != nullptr) return 5;
  return 0;
}

/* The ":" before the port: the first after "]" or, without "]", the first. */
const char* port_colon(const char* t) {
  // An IPv6 address has colons of its own, so the search starts at the closing bracket: in
  // "[::1]:5060" it finds the colon before 5060. The scheme must be skipped first, or its colon
  // would be found instead.
  const char* close = strchr(t, ']');
  return strchr(close != nullptr ? close : t, ':');
}

void cut_copy(char* dst, size_t size, const char* src, size_t len) {
  // Without this return, size - 1 would wrap round to the largest size_t and the length limit
  // below would have no effect.
  if (size == 0) return;
  if (len > size - 1) len = size - 1;
  memcpy(dst, src, len);
  dst[len] = '\0';
}

}  // namespace

// Copies at most size - 1 characters and terminates the result whenever size is not 0. The return
// value is 1 even when the text was cut, so it tells nothing about truncation. src must not be
// null.
int CipiStrncpy(char* dst, const char* src, size_t size) {
  cut_copy(dst, size, src, strlen(src));
  return 1;
}

int CipiStricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // When one text ends first, the longer one is the greater: "ab" against "abc" gives -1. Both
    // ending together gives 0, whatever the case of the letters before.
    if (*a == '\0' || *b == '\0') return *a ? 1 : (*b ? -1 : 0);
    int d = tolower(static_cast<unsigned char>(*a)) - tolower(static_cast<unsigned char>(*b));
    if (d != 0) return d;
  }
}

// Compares like CipiStricmp but stops after n characters; n of 0 counts as equal.
int CipiStrnicmp(const char* a, const char* b, size_t n) {
  for (; n > 0; --n, ++a, ++b) {
    if (*a == '\0' || *b == '\0') return *a ? 1 : (*b ? -1 : 0);
    int d = tolower(static_cast<unsigned char>(*a)) - tolower(static_cast<unsigned char>(*b));
    if (d != 0) return d;
  }
  return 0;
}

const char* CipiStrCaseStr(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  size_t n = strlen(pattern);
  for (const char* p = text; *p; ++p)
    if (CipiStrnicmp(p, pattern, n) == 0) return p;
  // The loop does not run for an empty text, so an empty pattern is matched here, as strstr would
  // do.
  return n == 0 ? text : nullptr;
}

const char* CipiStrpbrk(const char* text, const char* set) {
  if (text == nullptr || set == nullptr) return nullptr;
  return strpbrk(text, set);
}

// Returns the number of characters written without the terminator. The caller provides the room: a
// 32-bit int takes up to 12 bytes, as in "-2147483648" with its terminator.
int CipiItoA(int value, char* buf) { return sprintf(buf, "%d", value); }

int CipiConvertToSIPURI(char* dst, const char* text, size_t size, int secure) {
  if (dst == nullptr || size == 0) return 0;
  dst[0] = '\0';
  if (text == nullptr || text[0] == '\0') return 0;
  // A text that already holds a scheme, at any position, is copied unchanged; secure does not turn
  // "sip:" into "sips:".
  if (strstr(text, "sip:") != nullptr || strstr(text, "sips:") != nullptr) {
    CipiStrncpy(dst, text, size);
    return static_cast<int>(strlen(dst));
  }
  const char* scheme = secure == 1 ? "sips:" : "sip:";
  // With a display name the scheme belongs inside the angle bracket: for "Bob <100@host>" the
  // first 5 characters are kept, and the result is "Bob <sip:100@host>".
  const char* lt = strchr(text, '<');
  if (lt == nullptr)
    snprintf(dst, size, "%s%s", scheme, text);
  else
    snprintf(dst, size, "%.*s%s%s", static_cast<int>(lt - text + 1), text, scheme, lt + 1);
  // Measured on dst because snprintf returns the length the uncut text would have had, which can
  // exceed what the buffer holds.
  return static_cast<int>(strlen(dst));
}

int CipiConvertToSIPContactURI(char* dst, const char* user, const char* host, size_t size,
                               int secure) {
  if (dst == nullptr || host == nullptr || size == 0) return 0;
  dst[0] = '\0';
  if (host[0] == '\0') return 0;
  if (user == nullptr) user = "";
  const char* scheme = strstr(host, "sip:");
  if (scheme == nullptr) scheme = strstr(host, "sips:");
  if (scheme != nullptr) {
    if (user[0] != '\0') {
      const char* colon = strchr(scheme, ':');
      snprintf(dst, size, "%.*s:%s@%s", static_cast<int>(colon - host), host, user, colon + 1);
    } else {
      CipiStrncpy(dst, host, size);
    }
    return static_cast<int>(strlen(dst));
  }
  const char* s = secure == 1 ? "s" : "";
  const char* lt = strchr(host, '<');
  int keep = lt != nullptr ? static_cast<int>(lt - host + 1) : 0;
  const char* rest = host + keep;
  if (user[0] != '\0')
    snprintf(dst, size, "%.*ssip%s:%s@%s", keep, host, s, user, rest);
  else
    snprintf(dst, size, "%.*ssip%s:%s", keep, host, s, rest);
  return static_cast<int>(strlen(dst));
}

int UpdateSIPURI(char* uri, size_t size, const char* host, int port) {
  if (uri == nullptr || host == nullptr || size == 0) return 0;
  // A URI that already names a host stays as it is, so a second call does not append another one.
  if (strchr(uri, '@') != nullptr) return static_cast<int>(strlen(uri));
  // A separate buffer is needed because uri is both a source and the destination, and snprintf
  // must not read from the memory it writes.
  char out[256];
  if (port != 0)
    snprintf(out, sizeof out, "%s@%s:%d", uri, host, port);
  else
    snprintf(out, sizeof out, "%s@%s", uri, host);
  CipiStrncpy(uri, out, size);
  return static_cast<int>(strlen(uri));
}

// Returns 1 only for a null or empty text. A missing, unreadable or out-of-range port still
// returns 0 and leaves *port untouched, so the caller can store its default there before the call.
int CipiGetPort(const char* text, uint16_t* port) {
  if (text == nullptr || text[0] == '\0') return 1;
  const char* t = text + scheme_skip(text);
  const char* colon = port_colon(t);
  if (colon != nullptr && port != nullptr) {
    char* end = nullptr;
    long v = strtol(colon + 1, &end, 10);
    if (end != colon + 1 && v >= 1 && v <= 65535) *port = static_cast<uint16_t>(v);
  }
  return 0;
}

// Tells a wrong port from an absent one, which CipiGetPort does not: "host:70000" gives false,
// while "host" and "host:" give true. Port 0 passes here, although CipiGetPort does not store it.
bool CipiPortInRange(const char* text) {
  if (text == nullptr) return true;
  const char* t = text + scheme_skip(text);
  const char* colon = port_colon(t);
  if (colon == nullptr) return true;
  char* end = nullptr;
  long v = strtol(colon + 1, &end, 10);
  return end == colon + 1 || (v >= 0 && v <= 65535);
}

int CipiGetIPAddress(const char* text, char* dst, size_t size) {
  if (text == nullptr || text[0] == '\0' || dst == nullptr) return 1;
  const char* t = text + scheme_skip(text);
  const char* colon = port_colon(t);
  // The brackets of an IPv6 address are kept: "sip:[::1]:5060" gives "[::1]", a form that
  // CipiIsIPv6 recognises. A host longer than size - 1 is cut.
  cut_copy(dst, size, t, colon != nullptr ? static_cast<size_t>(colon - t) : strlen(t));
  return 0;
}

int CipiIsIPv4(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    if (part < 3) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  return 1;
}

int CipiIsIPv6(const char* text) { return text != nullptr && strchr(text, '[') != nullptr; }

int CipiIsHostname(const char* text) {
  return text != nullptr && text[0] != '\0' && !CipiIsIPv4(text) && !CipiIsIPv6(text);
}

// A cause without a pair becomes 500, and in the other direction a status without a pair becomes
// 127. The tables are not inverses: cause 1 gives 404 and back 1, but cause 2 also gives 404.
int ConvertISDNccToSIPsc(int cause) { return lookup(kCauseToStatus, cause, 500); }
int ConvertSIPscToISDNcc(int status) { return lookup(kStatusToCause, status, 127); }

const char* CipiGetStackStateName(int s) {
  return name_of(kStateNames, s, "CALL_LEG_STATE_UNDEFINED");
}
const char* CipiGetStackReasonName(int r) {
  return name_of(kReasonNames, r, "CALL_LEG_REASON_UNDEFINED");
}
const char* CipiGetStackModifyStateName(int s) {
  return name_of(kModifyNames, s, "CALL_LEG_MODIFY_STATE_UNDEFINED");
}
// Passes no undefined text, so -1 gives "UNKNOWN" here; "not set" belongs to 0.
const char* CipiGetConnectionName(int d) { return name_of(kConnectionNames, d, nullptr); }
const char* CipiGetRequestMethodStr(int m) { return name_of(kMethodNames, m, "UNDEFINED"); }

const char* RFC3551CodecName(int pt) {
  return pt >= 0 && pt < static_cast<int>(std::size(kStaticPayloads)) ? kStaticPayloads[pt]
                                                                      : nullptr;
}
