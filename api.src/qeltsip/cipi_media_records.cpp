/* Offer and answer records as SDP (RFC 4566), their secure-RTP crypto
 * lines (RFC 4568) and master keys with base64 (RFC 4648). */
#include <ctype.h>
#include <openssl/rand.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_media.h"
#include "cipi_trace.h"
#include "cipi_utils.h"
#include "stack/qs_sdp.h"

namespace {

const char kSource[] = "cipi_media";

// Has to follow RAND_bytes' convention: CipiGenerateSrtpKeys takes a return of exactly 1 as
// success and everything else as failure.
int (*g_random)(unsigned char*, int) = RAND_bytes;

// One a= line. With has_value false the writer puts out "a=name" without a colon, which is how
// flags travel; the reader sets has_value only when the parsed value is not empty.
struct Attr {
  std::string name, value;
  bool has_value = false;
};

/* One media line as the writer builds it and the reader takes it apart. */
struct Line {
  std::string media = "audio";
  // In the writer, 0 also means that no entry with an open port has claimed the line yet, so
  // encode_entry still fills in its header from the next entry.
  int port = 0;
  std::string proto = "RTP/AVP";
  bool has_c = false;
  std::string c_type, c_addr;
  std::vector<std::string> formats;
  std::vector<Attr> attrs;
};

bool starts_nocase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// room is the whole size of dst with its terminator and must be at least 1, because room - 1 is
// unsigned. Longer text is cut and dst is terminated either way.
void copy(char* dst, const std::string& src, size_t room) {
  size_t n = src.size() < room - 1 ? src.size() : room - 1;
  memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result holds at most 511 characters; vsnprintf cuts the rest without a word to the caller.
// Parts that may be longer have to be appended to a string instead.
std::string fmt(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return text;
}

void add_attr(Line& l, const std::string& name, const std::string& value, bool has_value = true) {
  l.attrs.push_back(Attr{name, value, has_value});
}

const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, the padding '=' among them, count as 0. The test for '\0' is
// needed because strchr also finds a string's terminator, which would give 64, a value that no
// longer fits in 6 bits.
int b64_value(char c) {
  const char* p = c != '\0' ? strchr(kB64, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - kB64) : 0;
}

/* ---- writing ---- */

bool encode_entry(std::vector<Line>& lines, CIPI_single_offer& e, uintptr_t flag) {
  // flag is the entry's continuation mark: 0 opens a new media line, 1 adds the entry to the line
  // built last. The entry is not const on purpose: its transport and payload types are settled
  // here and stay changed in the caller's record.
  if (flag == 0 || lines.empty()) {
    lines.push_back(Line{});
  } else {
    Line& last = lines.back();
    // An alternative with an open port replaces a line whose port is 0. Example: entry 0 has port
    // 0 and entry 1 continues it with port 4000, so the first line is thrown away and entry 1
    // starts from an empty one. In the other cases both sides must be RTP or secure RTP, since
    // only those can share one m= line here.
    if (last.port == 0 && e.port != 0) {
      lines.pop_back();
      lines.push_back(Line{});
    } else if ((last.proto != "RTP/AVP" && last.proto != "RTP/SAVP") ||
               (e.transport != CIPI_TRANSPORT_RTP && e.transport != CIPI_TRANSPORT_RTP_SAVP)) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncodeSingleOffer");
      return false;
    }
  }
  Line& l = lines.back();
  bool te_case = false;
  // The header (port, address, protocol, media) is written once per line, by the first entry that
  // reaches it while its port is still 0. Later entries on an open line take the else branch and
  // cannot change it.
  if (l.port == 0) {
    l.port = e.port;
    if (e.connection_address[0] == '\0') {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncodeSingleOffer");
      return false;
    }
    if (!l.has_c) {
      l.has_c = true;
      l.c_type = e.ip_family == 10 ? "IP6" : "IP4";
      l.c_addr = e.connection_address;
      const char* nat = CipiChannelGetNatMediaAddress();
      // The NAT address stands in for IPv4 connection addresses only. An IPv6 address is kept,
      // because the c= line already names its family and the two would no longer agree.
      if (nat != nullptr && nat[0] != '\0') {
        if (CipiIsIPv4(e.connection_address))
          l.c_addr = nat;
        else
          CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
                     "CipiMediaEncodeSingleOffer: Connection Address does not have an IPv4 "
                     "address, so don't replace it.");
      }
    }
    // Crypto lines are only written for the secure profile, so an entry that carries some is
    // raised from RTP/AVP to RTP/SAVP. This must come before the switch, which derives the
    // protocol text from the transport.
    if (e.crypto_count > 0 && e.transport == CIPI_TRANSPORT_RTP) e.transport = CIPI_TRANSPORT_RTP_SAVP;
    switch (e.transport) {
      case CIPI_TRANSPORT_UNKNOWN: l.proto = "Unknown"; break;
      case CIPI_TRANSPORT_RTP: l.proto = "RTP/AVP"; break;
      case CIPI_TRANSPORT_UDPTL: l.proto = "udptl"; break;
      case CIPI_TRANSPORT_UDP: l.proto = "UDP"; break;
      case CIPI_TRANSPORT_TCP: l.proto = "TCP"; break;
      case CIPI_TRANSPORT_RTP_SAVP: l.proto = "RTP/SAVP"; break;
      default:
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncodeSingleOffer");
        return false;
    }
    l.media = e.media_class;
  } else {
    // On a line that already has a port, only an entry for the same port whose first format is
    // telephone-event adds anything. Example: after PCMU on port 4000, a continuation with
    // telephone-event on port 4000 appends its payload type, rtpmap and fmtp; a continuation with
    // another codec is accepted but leaves the line as it was.
    te_case = e.port == l.port && e.format_count > 0 &&
              strcasecmp(e.formats[0].name, "telephone-event") == 0;
    if (!te_case) return true;
  }
  bool rtp = e.transport == CIPI_TRANSPORT_RTP || e.transport == CIPI_TRANSPORT_RTP_SAVP;
  // Counts come from the caller's record, so they are brought into 0..10 and 0..15 before they are
  // used to index the arrays.
  int nfmt = e.format_count < 0 ? 0 : (e.format_count > 10 ? 10 : e.format_count);
  int npar = e.parameter_count < 0 ? 0 : (e.parameter_count > 15 ? 15 : e.parameter_count);
  // Gives the value of the first parameter with this name, whatever its case, or null when the
  // entry has none. The pointer leads into the entry itself and is only good as long as that is
  // unchanged.
  auto param = [&](const char* name) -> const char* {
    for (int p = 0; p < npar; ++p)
      if (strcasecmp(e.parameters[p].name, name) == 0) return e.parameters[p].value;
    return nullptr;
  };
  for (int i = 0; i < nfmt; ++i) {
    CIPI_media_format& f = e.formats[i];
    // 255 marks a payload type that was not assigned. PCMU and PCMA have fixed numbers in RFC
    // 3551, 0 and 8; t38 may stay at 255, as outside RTP it is written by name. Another codec
    // without a number cannot be described, so the whole offer fails.
    if (f.payload_type == 255) {
      if (strcasecmp(f.name, "pcmu") == 0)
        f.payload_type = 0;
      else if (strcasecmp(f.name, "pcma") == 0)
        f.payload_type = 8;
      else if (strcasecmp(f.name, "t38") != 0) {
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncodeSingleOffer");
        return false;
      }
    }
    // Drops a format that repeats the primary's payload type, so that an m= line does not list it
    // twice. This happens with redundancy whose second encoding is the same codec as the first.
    if (i > 0 && f.payload_type == e.formats[0].payload_type) continue;
    if (rtp) {
      l.formats.push_back(std::to_string(f.payload_type));
      if (l.port != 0) add_attr(l, "rtpmap", fmt("%d %s/8000", f.payload_type, f.name));
    } else {
      l.formats.push_back(f.name);
    }
    // The format after "red" is its secondary encoding. If that has no payload type yet it takes
    // the primary's: PCMU (0), red (102), PCMU (255) gives "102 0/0", and the next round then
    // skips the third format as a repeat of the first.
    if (strcasecmp(f.name, "red") == 0 && i + 1 < nfmt) {
      if (e.formats[i + 1].payload_type == 255) e.formats[i + 1].payload_type = e.formats[0].payload_type;
      add_attr(l, "fmtp", fmt("%d %d/%d", f.payload_type, e.formats[0].payload_type,
                              e.formats[i + 1].payload_type));
    }
    // Parameters have two forms. When the line has or may get several formats they are tied to one
    // payload type through fmtp; a lone format of a first entry writes them as a= lines of their
    // own, further down.
    if (nfmt > 1 || flag != 0 || strcasecmp(f.name, "telephone-event") == 0) {
      if (!rtp) {
        if (e.transport > CIPI_TRANSPORT_TCP) {
          CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncodeSingleOffer");
          return false;
        }
        continue;
      }
      if (strcasecmp(f.name, "telephone-event") == 0) {
        if (const char* v = param("TelephoneEvents"))
          add_attr(l, "fmtp", fmt("%d %s", f.payload_type, v));
      } else if (strcasecmp(f.name, "parityfec") == 0) {
        if (const char* v = param("RTPFecAddress")) {
          /* "ipv4:address:port" */
          const char* c1 = strchr(v, ':');
          // The last colon is searched from the end because an IPv6 address contains colons
          // itself. With payload type 103, "ipv4:ADDR:5006" becomes "103 5006 IN IP4 ADDR"; the 4
          // is the character just before the first colon, which is why a text starting with a
          // colon is refused.
          const char* c2 = c1 != nullptr ? strrchr(c1 + 1, ':') : nullptr;
          if (c1 == nullptr || c2 == nullptr || c1 == v || c2 == c1) {
            CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncodeSingleOffer");
            return false;
          }
          add_attr(l, "fmtp", fmt("%d %s IN IP%c %.*s", f.payload_type, c2 + 1, c1[-1],
                                  static_cast<int>(c2 - c1 - 1), c1 + 1));
        }
      } else if (strcasecmp(f.name, "t38") == 0) {
        // Joins the T38 parameters into one fmtp value: "true" is written as the bare name and
        // "false" leaves the parameter out. For payload type 98, T38FaxVersion "0" with
        // T38FaxFillBitRemoval "true" gives "98 T38FaxVersion=0;T38FaxFillBitRemoval".
        std::string v;
        for (int p = 0; p < npar; ++p) {
          const CIPI_media_parameter& mp = e.parameters[p];
          if (!starts_nocase(mp.name, "T38") || strcmp(mp.value, "false") == 0) continue;
          bool bare = strcmp(mp.value, "true") == 0;
          if (v.empty())
            v = bare ? fmt("%d %s", f.payload_type, mp.name)
                     : fmt("%d %s=%s", f.payload_type, mp.name, mp.value);
          else
            v += bare ? fmt(";%s", mp.name) : fmt(";%s=%s", mp.name, mp.value);
        }
        if (!v.empty()) add_attr(l, "fmtp", v);
      } else if (strcasecmp(f.name, "pcmu") == 0 || strcasecmp(f.name, "pcma") == 0) {
        if (const char* v = param("ptime")) add_attr(l, "fmtp", fmt("%d ptime=%s", f.payload_type, v));
      }
      continue;
    }
    for (int p = 0; p < npar; ++p) {
      const CIPI_media_parameter& mp = e.parameters[p];
      // Same convention for flags as above: "false" means no line at all and "true" a line without
      // a value. Only T38 names and silenceSupp are written this way; other parameters are passed
      // over.
      if (strcmp(mp.value, "false") == 0) continue;
      if (!starts_nocase(mp.name, "T38") && strcasecmp(mp.name, "silenceSupp") != 0) continue;
      add_attr(l, mp.name, strcmp(mp.value, "true") == 0 ? "" : mp.value, strcmp(mp.value, "true") != 0);
    }
  }
  // A telephone-event entry added to an open line writes no crypto lines, since they describe the
  // whole m= line and come from the entry that opened it. Declined lines (port 0) get none either.
  if (e.transport == CIPI_TRANSPORT_RTP_SAVP && l.port != 0 && !te_case) {
    int ncrypto = e.crypto_count < 0 ? 0 : (e.crypto_count > 10 ? 10 : e.crypto_count);
    for (int c = 0; c < ncrypto; ++c) {
      const CIPI_crypto_line& cl = e.crypto[c];
      // The suite is written between spaces, so a space or line end in it would shift the fields
      // behind it. Such a suite, or an empty one, ends the crypto lines of this entry without
      // failing the offer.
      if (cl.crypto_suite[0] == '\0' || strpbrk(cl.crypto_suite, " \r\n") != nullptr) {
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncodeSingleOffer: no Crypto Attribute created");
        break;
      }
      // A tag of 0 counts as not set and is replaced by the position, starting from 1, so the
      // first line gets tag 1.
      std::string v = fmt("%d %s ", cl.tag != 0 ? cl.tag : c + 1, cl.crypto_suite);
      int nkeys = cl.key_count < 0 ? 0 : (cl.key_count > 4 ? 4 : cl.key_count);
      for (int k = 0; k < nkeys; ++k) {
        const CIPI_inline_parameter& key = cl.keys[k];
        if (k > 0) v += ";";
        // The length is bounded by strnlen, so a key text that fills its field without a
        // terminator is not read past 63 characters.
        v += "inline:" + std::string(key.key_text, strnlen(key.key_text, 63));
        if (key.lifetime != 0) v += fmt("|2^%d", key.lifetime);
        // The MKI tells several master keys apart, so it is written only when there is more than
        // one. Two keys come out as "inline:KEY|2^20|1:4;inline:KEY|2^20|2:4".
        if (nkeys > 1 && key.mki_value != 0) v += fmt("|%d:%d", key.mki_value, key.mki_length);
      }
      std::string sp;
      if (cl.kdr != 0) sp += fmt(" KDR=%u", cl.kdr);
      if (cl.unencrypted_srtp) sp += " UNENCRYPTED_SRTP";
      if (cl.unencrypted_srtcp) sp += " UNENCRYPTED_SRTCP";
      if (cl.unauthenticated_srtp) sp += " UNAUTHENTICATED_SRTP";
      if (cl.wsh != 0) sp += fmt(" WSH=%u", cl.wsh);
      add_attr(l, "crypto", v + sp);
    }
  }
  return true;
}

/* Equal audio lines become one when several m= lines are not wanted. */
void combine_audio(std::vector<Line>& lines) {
  int audio = 0;
  for (const Line& l : lines) audio += l.media == "audio";
  // Goes from the last line down to index 1, so an erase does not move lines still to be visited
  // and the first line is never removed. It stops as soon as a single audio line is left.
  for (size_t i = lines.size(); i-- > 1 && audio > 1;) {
    if (lines[i].media != "audio") continue;
    for (size_t j = 0; j < i; ++j) {
      Line& a = lines[j];
      const Line& b = lines[i];
      if (a.media != "audio" || a.port != b.port || a.proto != b.proto || a.c_type != b.c_type ||
          a.c_addr != b.c_addr)
        continue;
      // Port, protocol and connection are equal at this point, so the formats can share the
      // earlier line. Of the attributes only rtpmap moves along, as the appended payload types
      // need their names; the rest of the later line goes with it.
      a.formats.insert(a.formats.end(), b.formats.begin(), b.formats.end());
      for (const Attr& at : b.attrs)
        if (at.name == "rtpmap") a.attrs.push_back(at);
      // The erase invalidates the reference b, so the inner loop must end right after it.
      lines.erase(lines.begin() + static_cast<long>(i));
      --audio;
      break;
    }
  }
}

/* ---- reading ---- */

struct Reader {
  // Payload type and clock rate of the first telephone-event rtpmap, -1 until one is found.
  // CipiMediaDecode keeps one Reader for the whole description, so the values last from entry to
  // entry; decode_entry may see the rtpmap in one pass and name the format in a later one.
  int te_pt = -1;
  int te_rate = -1;
};

int rtpmap_pt(const Attr& a) { return a.name == "rtpmap" ? atoi(a.value.c_str()) : -1; }

// Takes "101 telephone-event/8000" apart into the name "telephone-event" and the rate 8000.
// Without a slash the rate is 0; without a space the name is empty and *rate is left alone.
std::string rtpmap_name(const Attr& a, int* rate) {
  const char* v = a.value.c_str();
  const char* sp = strchr(v, ' ');
  if (sp == nullptr) return "";
  std::string rest = sp + 1;
  size_t slash = rest.find('/');
  std::string name = rest.substr(0, slash);
  if (rate != nullptr) *rate = slash == std::string::npos ? 0 : atoi(rest.c_str() + slash + 1);
  return name;
}

/* One inline key ("inline:KEY|2^20|1:4"); false drops the crypto line. */
bool read_key(const std::string& param, const char* suite, CIPI_inline_parameter* k) {
  memset(k, 0, sizeof *k);
  // Skips "inline:", 7 characters. The caller must have checked that prefix, because substr throws
  // when the text is shorter.
  std::string text = param.substr(7);
  size_t bar = text.find('|');
  std::string key = text.substr(0, bar);
  copy(k->key_text, key, sizeof k->key_text);
  // The key length follows from the suite alone: 256 bits for the two AES_256_CM suites named
  // here, 128 for every other name. DecodeBase64 needs it to know where the key ends and the salt
  // begins.
  k->master_key_length =
      strcmp(suite, "AES_256_CM_HMAC_SHA1_80") == 0 || strcmp(suite, "AES_256_CM_HMAC_SHA1_32") == 0
          ? 256
          : 128;
  DecodeBase64(k->key_text, static_cast<int>(strlen(k->key_text)), k->master_key_length,
               k->master_key, k->master_salt, &k->master_salt_length);
  if (bar == std::string::npos) return true;
  std::string rest = text.substr(bar + 1);
  size_t bar2 = rest.find('|');
  bool colon = rest.find(':') != std::string::npos;
  std::string mki;
  // Lifetime and MKI are both optional, and only the colon tells them apart. "2^20|1:4" has both,
  // "2^20" is a lifetime and "1:4" alone an MKI.
  if (bar2 != std::string::npos || !colon) {
    std::string life = rest.substr(0, bar2);
    // Both "2^20" and "^20" are accepted: the leading 2 is dropped so that one test serves both. A
    // lifetime in another form or outside 1..48 is only traced; the key stays, with lifetime 0.
    if (!life.empty() && life[0] == '2' && life.size() > 1 && life[1] == '^') life = life.substr(1);
    if (!life.empty() && life[0] == '^') {
      std::string digits = life.substr(1);
      if (!digits.empty() && digits.size() <= 2 && isdigit(static_cast<unsigned char>(digits[0])) &&
          (digits.size() == 1 || isdigit(static_cast<unsigned char>(digits[1])))) {
        int n = atoi(digits.c_str());
        if (n >= 1 && n <= 48) {
          k->lifetime = n;
          // Example: 2^20 stores lifetime 20 and 3 here; exponents up to 17 store 0.
          k->lifetime_above_17 = n >= 17 ? n - 17 : 0;
        } else {
          CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
                     "CipiMediaDecodeSingleOffer: key lifetime = %d out of range", n);
        }
      } else {
        CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "CipiMediaDecodeSingleOffer: bad lifetime exponent");
      }
    } else {
      CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "CipiMediaDecodeSingleOffer: bad lifetime parameter");
    }
    if (bar2 != std::string::npos) mki = rest.substr(bar2 + 1);
  } else {
    mki = rest;
  }
  size_t c = mki.find(':');
  if (c != std::string::npos) {
    std::string len = mki.substr(c + 1);
    // A length that is not a single digit does not cost the key: it is kept, with MKI value and
    // length left at 0.
    if (len.size() != 1 || !isdigit(static_cast<unsigned char>(len[0]))) {
      CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
                 "CipiMediaDecodeSingleOffer: MKI byte length more than one digit");
      return true;
    }
    k->mki_length = len[0] - '0';
    if (k->mki_length > 4) {
      /* RFC 4568 6.1: an MKI of more than 4 bytes cannot be carried in the
       * record's 32-bit value: the crypto line is not offered to the host */
      CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "CipiMediaDecodeSingleOffer: MKI byte length too big");
      return false;
    }
    k->mki_value = atoi(mki.substr(0, c).c_str());
  }
  return true;
}

/* Reads a=crypto lines of one entry; 0, or a secure-RTP result. */
int read_crypto(Line& l, CIPI_single_offer& e) {
  bool any = false;
  for (const Attr& a : l.attrs) any = any || a.name == "crypto";
  if (!any) {
    // A line without crypto is a mismatch only when secure RTP is both enabled and enforced.
    // Otherwise it passes as plain RTP with result 0.
    if (CipiChannelMgrGetSrtpEnabled() && CipiChannelMgrGetSrtpEnforced() == 1) {
      CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
                 "CipiMediaDecodeSingleOffer: Secure RTP enabled, but no SRTP this offer");
      return 2;
    }
    return 0;
  }
  if (!CipiChannelMgrGetSrtpEnabled()) {
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
               "CipiMediaDecodeSingleOffer: a=crypto received, but Secure RTP NOT enabled");
    // The crypto lines are taken off even though they are not used; otherwise decode_entry would
    // hand them to the host as ordinary parameters.
    for (size_t i = l.attrs.size(); i-- > 0;)
      if (l.attrs[i].name == "crypto") l.attrs.erase(l.attrs.begin() + static_cast<long>(i));
    return 1;
  }
  for (size_t i = 0; i < l.attrs.size();) {
    if (l.attrs[i].name != "crypto") {
      ++i;
      continue;
    }
    std::string v = l.attrs[i].value;
    l.attrs.erase(l.attrs.begin() + static_cast<long>(i));
    // The line has already left l.attrs here, so crypto lines beyond the tenth are dropped quietly
    // and do not turn into parameters.
    if (e.crypto_count >= 10) continue;
    /* tag suite key-params [session-params] */
    std::vector<std::string> words;
    size_t p = 0;
    while (p < v.size()) {
      while (p < v.size() && v[p] == ' ') ++p;
      size_t q = v.find(' ', p);
      if (q == std::string::npos) q = v.size();
      if (q > p) words.push_back(v.substr(p, q - p));
      p = q;
    }
    if (words.size() < 3) continue;
    // The slot is claimed only by the increment at the end of the round. A line dropped on the way
    // leaves crypto_count as it was, and the next line clears and reuses the slot.
    CIPI_crypto_line& cl = e.crypto[e.crypto_count];
    memset(&cl, 0, sizeof cl);
    cl.tag = atoi(words[0].c_str());
    copy(cl.crypto_suite, words[1], 50);
    bool keep = true;
    size_t k0 = 0;
    // Splits the key parameters at ';'. The <= lets the last piece through, after which k0 is one
    // past the size and the loop ends. Key methods other than inline are skipped, as are keys
    // after the fourth, while a key that read_key refuses drops the whole crypto line.
    while (k0 <= words[2].size() && keep) {
      size_t k1 = words[2].find(';', k0);
      if (k1 == std::string::npos) k1 = words[2].size();
      std::string kp = words[2].substr(k0, k1 - k0);
      k0 = k1 + 1;
      if (kp.compare(0, 7, "inline:") != 0) {
        CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
                   "CipiMediaDecodeSingleOffer: received a non-'inline' key method");
        continue;
      }
      if (cl.key_count >= 4) continue;
      keep = read_key(kp, cl.crypto_suite, &cl.keys[cl.key_count]);
      if (keep) ++cl.key_count;
    }
    if (!keep) continue;
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiMediaDecodeSingleOffer: number of session params = %d",
               static_cast<int>(words.size()) - 3);
    for (size_t w = 3; w < words.size(); ++w) {
      const char* s = words[w].c_str();
      CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiMediaDecodeSingleOffer: Session param %d = '%s'",
                 static_cast<int>(w - 3), s);
      if (starts_nocase(s, "KDR")) {
        const char* eq = strchr(s, '=');
        int n = eq != nullptr ? atoi(eq + 1) : 0;
        // Values outside the accepted range, 0..24 here and 64..256 for WSH, become 0, which the
        // writer treats as not given.
        cl.kdr = n >= 0 && n <= 24 ? static_cast<uint32_t>(n) : 0;
      } else if (strcasecmp(s, "UNENCRYPTED_SRTP") == 0) {
        cl.unencrypted_srtp = 1;
      } else if (strcasecmp(s, "UNENCRYPTED_SRTCP") == 0) {
        cl.unencrypted_srtcp = 1;
      } else if (strcasecmp(s, "UNAUTHENTICATED_SRTP") == 0) {
        cl.unauthenticated_srtp = 1;
      } else if (starts_nocase(s, "WSH")) {
        const char* eq = strchr(s, '=');
        int n = eq != nullptr ? atoi(eq + 1) : 0;
        cl.wsh = n >= 64 && n <= 256 ? static_cast<uint32_t>(n) : 0;
      }
    }
    ++e.crypto_count;
  }
  if (e.crypto_count == 0) {
    /* every crypto line was unusable: a secure-RTP mismatch */
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
               "CipiMediaDecodeSingleOffer: Secure RTP enabled, but no SRTP this offer");
    return 2;
  }
  // Checked last, so the entry already holds its parsed crypto lines when 3 is returned. Like the
  // other positive results it makes CipiMediaDecode set the entry's port to 0.
  if (CipiChannelMgrGetSrtpAccepted() == 0) {
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
               "CipiMediaDecodeSingleOffer: Secure RTP enabled, but SRTP not Accepted");
    return 3;
  }
  return 0;
}

// Appends one parameter, or returns -1 when the entry already has 15. Callers on the RTP path turn
// that into a failure of the whole description; the T.38 path looks at the count first and just
// stops adding.
int add_param(CIPI_single_offer& e, const std::string& name, const std::string& value) {
  if (e.parameter_count >= 15) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaDecodeSingleOffer");
    return -1;
  }
  CIPI_media_parameter& p = e.parameters[e.parameter_count++];
  copy(p.name, name, sizeof p.name);
  copy(p.value, value, sizeof p.value);
  return 0;
}

// Reads one entry out of a media line and takes what it used off l, so the caller can call again
// with the same l while formats remain. Example: "0 8 101" without redundancy gives three entries
// in three calls. Returns 0, a secure-RTP result of 1 to 3, or -1 when the description must be
// refused.
int decode_entry(Line& l, CIPI_single_offer& e, Reader& r) {
  static const char* const kMedia[] = {"audio", "nas", "video", "application", "data", "image",
                                       "control"};
  copy(e.media_class, l.media, 50);
  for (const char* m : kMedia)
    if (l.media == m) copy(e.media_class, m, 50);
  for (const Attr& a : l.attrs)
    if (a.name == "sendonly" || a.name == "recvonly" || a.name == "sendrecv" || a.name == "inactive") {
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
                 "CipiMediaDecodeSingleOffer:  descriptor connection mode %s", a.name.c_str());
      e.non_sendrecv = a.name != "sendrecv";
    }
  // The caller has already filled in the session's address and family, so a line without its own
  // c= keeps those.
  if (l.has_c) {
    e.ip_family = strcasecmp(l.c_type.c_str(), "IP6") == 0 ? 10 : 2;
    copy(e.connection_address, l.c_addr, sizeof e.connection_address);
  }
  e.port = static_cast<uint16_t>(l.port);
  const char* proto = l.proto.c_str();
  if (strcmp(proto, "RTP/AVP") == 0) e.transport = CIPI_TRANSPORT_RTP;
  else if (strcmp(proto, "RTP/SAVP") == 0) e.transport = CIPI_TRANSPORT_RTP_SAVP;
  else if (strcmp(proto, "UDP") == 0) e.transport = CIPI_TRANSPORT_UDP;
  else if (strcmp(proto, "TCP") == 0) e.transport = CIPI_TRANSPORT_TCP;
  else if (strcasecmp(proto, "udptl") == 0) e.transport = CIPI_TRANSPORT_UDPTL;
  else e.transport = CIPI_TRANSPORT_UNKNOWN;
  e.parameter_count = 0;
  e.telephone_event_clock_rate = -1;
  int result = 0;
  if (e.transport == CIPI_TRANSPORT_RTP || e.transport == CIPI_TRANSPORT_RTP_SAVP) {
    // Redundancy and parity FEC are wrappers, not codecs, so their payload types leave the format
    // list first. What then stands first is the primary codec. Example: "102 0 8" with 102 mapped
    // to red leaves "0 8".
    int fec = -1, red = -1;
    for (size_t i = 0; i < l.formats.size();) {
      int pt = atoi(l.formats[i].c_str());
      bool removed = false;
      for (size_t a = 0; a < l.attrs.size(); ++a) {
        if (rtpmap_pt(l.attrs[a]) != pt) continue;
        int rate = 0;
        std::string name = rtpmap_name(l.attrs[a], &rate);
        if ((strcasecmp(name.c_str(), "parityfec") == 0 && fec < 0) ||
            (strcasecmp(name.c_str(), "red") == 0 && red < 0)) {
          (strcasecmp(name.c_str(), "red") == 0 ? red : fec) = pt;
          l.attrs.erase(l.attrs.begin() + static_cast<long>(a));
          l.formats.erase(l.formats.begin() + static_cast<long>(i));
          removed = true;
        } else if (strcasecmp(name.c_str(), "telephone-event") == 0 && r.te_pt < 0) {
          r.te_pt = pt;
          r.te_rate = rate > 0 ? rate : 8000;
        }
        break;
      }
      if (!removed) ++i;
      if (fec >= 0 && red >= 0) break;
    }
    int primary = l.formats.empty() ? -1 : atoi(l.formats[0].c_str());
    int secondary = -1;
    for (size_t a = 0; a < l.attrs.size();) {
      const Attr& at = l.attrs[a];
      int pt = at.name == "fmtp" ? atoi(at.value.c_str()) : -1;
      // The test for pt < 0 matters: red and fec are -1 when absent, and so is pt for anything but
      // an fmtp line. Without it, unrelated attributes would match an absent red or fec.
      if (pt < 0 || (pt != red && pt != fec)) {
        ++a;
        continue;
      }
      const char* sp = strchr(at.value.c_str(), ' ');
      std::string rest = sp != nullptr ? sp + 1 : "";
      if (pt == red) {
        size_t slash = rest.find('/');
        if (slash == std::string::npos) {
          CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
                     "CipiMediaDecodeSingleOffer: ignore missing encoding for redundancy");
        } else {
          // "102 0/8" names the primary and secondary encodings and overrides the order in the m=
          // line: primary 0, secondary 8. Without this fmtp there is no secondary, and the other
          // formats are left for later entries.
          primary = atoi(rest.c_str());
          secondary = atoi(rest.c_str() + slash + 1);
        }
      } else {
        /* "port IN IP4 address" */
        char in[8] = "", ip[8] = "", addr[128] = "";
        int port = 0;
        // The widths in the format keep each text inside its buffer, one byte being left for the
        // terminator. "103 5006 IN IP4 ADDR" becomes the parameter RTPFecAddress with
        // "ipv4:ADDR:5006", the form encode_entry reads back.
        if (sscanf(rest.c_str(), "%d %7s %7s %127s", &port, in, ip, addr) != 4 ||
            strcmp(in, "IN") != 0 || strncmp(ip, "IP", 2) != 0 || ip[2] == '\0') {
          CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaDecodeSingleOffer");
          return -1;
        }
        if (add_param(e, "RTPFecAddress", fmt("ipv%c:%s:%d", ip[2], addr, port)) != 0) return -1;
      }
      l.attrs.erase(l.attrs.begin() + static_cast<long>(a));
    }
    for (size_t i = 0; i < l.formats.size();) {
      int pt = atoi(l.formats[i].c_str());
      if (pt == primary || pt == secondary)
        l.formats.erase(l.formats.begin() + static_cast<long>(i));
      else
        ++i;
    }
    int fcount = 0;
    // The caller zeroed the record, but payload type 0 is PCMU. Unused slots therefore need 255 to
    // show that they are not assigned.
    for (CIPI_media_format& f : e.formats) {
      f.name[0] = '\0';
      f.payload_type = 255;
    }
    // Slots have a fixed order without gaps: primary, parityfec, red, secondary. The secondary is
    // thus in slot 3 with FEC and in slot 2 without; red, placed further down, moves from 1 to 2
    // the same way.
    int sec_slot = fec >= 0 ? 3 : 2;
    for (size_t a = 0; a < l.attrs.size();) {
      int pt = rtpmap_pt(l.attrs[a]);
      if (pt < 0 || (pt != primary && pt != secondary)) {
        ++a;
        continue;
      }
      std::string name = rtpmap_name(l.attrs[a], nullptr);
      int slot = pt == primary ? 0 : sec_slot;
      copy(e.formats[slot].name, name, 50);
      e.formats[slot].payload_type = static_cast<uint8_t>(pt);
      // With "0/0" both encodings share one rtpmap, which is erased below, so it has to fill both
      // slots in this round.
      if (pt == primary && pt == secondary) {
        copy(e.formats[sec_slot].name, name, 50);
        e.formats[sec_slot].payload_type = static_cast<uint8_t>(pt);
      }
      l.attrs.erase(l.attrs.begin() + static_cast<long>(a));
      // Without redundancy there is just the primary to name. With it the loop goes on to look for
      // the secondary's rtpmap.
      if (red < 0) break;
    }
    // Completes a slot after the rtpmap pass. A static payload type known to RFC 3551 gets its
    // name even when the description has no rtpmap for it. For telephone-event the exact
    // lower-case spelling is stored, which the strcmp on the fmtp lines below relies on.
    auto name_static = [&](int pt, int slot) {
      if (pt < 0) return;
      e.formats[slot].payload_type = static_cast<uint8_t>(pt);
      if (pt <= 95 && RFC3551CodecName(pt) != nullptr) copy(e.formats[slot].name, RFC3551CodecName(pt), 50);
      if (pt == r.te_pt) {
        copy(e.formats[slot].name, "telephone-event", 50);
        e.telephone_event_clock_rate = r.te_rate;
      }
    };
    name_static(primary, 0);
    name_static(secondary, sec_slot);
    if (fec >= 0) {
      copy(e.formats[1].name, "parityfec", 50);
      e.formats[1].payload_type = static_cast<uint8_t>(fec);
    }
    if (red >= 0) {
      int slot = fec >= 0 ? 2 : 1;
      copy(e.formats[slot].name, "red", 50);
      e.formats[slot].payload_type = static_cast<uint8_t>(red);
    }
    fcount = (primary >= 0) + (secondary >= 0) + (fec >= 0) + (red >= 0);
    e.format_count = fcount;
    // Has to run before the loop below, which turns leftover attributes into parameters:
    // read_crypto removes the crypto lines from l.
    result = read_crypto(l, e);
    for (size_t a = 0; a < l.attrs.size();) {
      const Attr& at = l.attrs[a];
      if (at.name == "fmtp") {
        int pt = atoi(at.value.c_str());
        // An fmtp line for another payload type stays in l.attrs for the entry that will take that
        // format.
        if (pt != primary && pt != secondary) {
          ++a;
          continue;
        }
        const char* sp = strchr(at.value.c_str(), ' ');
        std::string rest = sp != nullptr ? sp + 1 : "";
        if (strcmp(e.formats[pt == primary ? 0 : sec_slot].name, "telephone-event") == 0) {
          // For telephone-event the whole rest is one value: "101 0-15" gives TelephoneEvents
          // "0-15". For other codecs the rest is split at ';' into name and value, and an item
          // without '=' gets "true".
          if (add_param(e, "TelephoneEvents", rest) != 0) return -1;
        } else {
          size_t p = 0;
          while (p < rest.size()) {
            size_t q = rest.find(';', p);
            if (q == std::string::npos) q = rest.size();
            std::string item = rest.substr(p, q - p);
            p = q + 1;
            item.erase(0, item.find_first_not_of(' '));
            if (item.empty()) continue;
            size_t eq = item.find('=');
            if (add_param(e, item.substr(0, eq), eq == std::string::npos ? "true" : item.substr(eq + 1)) != 0)
              return -1;
          }
        }
      } else if (add_param(e, at.name, at.has_value ? at.value : "") != 0) {
        return -1;
      }
      l.attrs.erase(l.attrs.begin() + static_cast<long>(a));
    }
    return result;
  }
  if (e.transport == CIPI_TRANSPORT_UDPTL || e.transport == CIPI_TRANSPORT_TCP ||
      e.transport == CIPI_TRANSPORT_UNKNOWN) {
    if (e.transport != CIPI_TRANSPORT_UNKNOWN && !l.formats.empty() &&
        strcasecmp(l.formats[0].c_str(), "t38") == 0) {
      e.format_count = 1;
      copy(e.formats[0].name, "t38", 50);
      e.formats[0].payload_type = 255;
      for (const Attr& at : l.attrs) {
        if (e.parameter_count >= 15) break;
        // Flags arrive without a value and are stored as "true", which the writer turns back into
        // a bare a= line.
        add_param(e, at.name, at.has_value && !at.value.empty() ? at.value : "true");
      }
      l.attrs.clear();
    }
    // The first format goes even when it is not t38; that is what brings the caller's loop to its
    // end. Such an entry has a format count of 0.
    if (!l.formats.empty()) l.formats.erase(l.formats.begin());
    return 0;
  }
  CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "CipiMediaDecodeSingleOffer: Unhandled transport type");
  return 0;
}

/* The description without the session-level a= lines the reader never
 * reads (all but sendonly, recvonly, sendrecv and inactive). */
std::string session_attributes_read(const char* text) {
  std::string out;
  out.reserve(strlen(text));
  bool session = true;
  for (const char* p = text; *p != '\0';) {
    const char* end = p;
    while (*end != '\0' && *end != '\n') ++end;
    if (*end == '\n') ++end;
    size_t n = static_cast<size_t>(end - p);
    if (n >= 2 && p[0] == 'm' && p[1] == '=') session = false;
    bool drop = false;
    if (session && n >= 2 && p[0] == 'a' && p[1] == '=') {
      std::string name(p + 2, n - 2);
      // The name ends at the colon or the line end, so "a=sendonly\r\n" compares equal to
      // "sendonly". From the first m= line on nothing is dropped, and kept lines are copied byte
      // for byte.
      name = name.substr(0, name.find_first_of(":\r\n"));
      drop = name != "sendonly" && name != "recvonly" && name != "sendrecv" && name != "inactive";
    }
    if (!drop) out.append(p, n);
    p = end;
  }
  return out;
}

}  // namespace

// When bits ends inside the last byte, the bits behind it are cleared in a copy; the caller's
// bytes stay as they are. For 30 bytes and 237 bits, 5 bits of the last byte count and the mask is
// 0xf8. If bits does not round up to count, nothing is masked.
void EncodeBase64(const uint8_t* bytes, int count, int bits, char out[64]) {
  std::string s;
  std::vector<uint8_t> in(bytes, bytes + (count > 0 ? count : 0));
  if (bits > 0 && bits % 8 != 0 && !in.empty() && (bits + 7) / 8 == count)
    in.back() &= static_cast<uint8_t>(0xff << (8 - bits % 8));
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    s += kB64[(v >> 18) & 63];
    s += kB64[(v >> 12) & 63];
    s += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    s += i + 2 < in.size() ? kB64[v & 63] : '=';
  }
  // The cut to 63 characters loses no key material for the longest common case: a 32-byte key with
  // a 14-byte salt makes 46 bytes, hence 64 characters ending in "==", and just one '=' falls
  // away.
  copy(out, s, 64);
}

// key needs room for 32 bytes and salt for 14. Example: 40 characters give 30 bytes, which for a
// 128-bit key are 16 bytes of key and 14 of salt, so *salt_bits is 112. A text that is too short
// fills only part of the key and gives a salt of 0 bits.
void DecodeBase64(const char* text, int len, int key_bits, uint8_t* key, uint8_t* salt,
                  int* salt_bits) {
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "DecodeBase64: key text of %d characters, master key of %d bits",
             len, key_bits);
  uint8_t bytes[64] = {0};
  int n = 0;
  // Stops before a group would pass 63 bytes, so bytes cannot overflow however long the text is.
  // Positions behind len count as zero bits, which completes a last group that was cut.
  for (int i = 0; i < len && n + 3 <= 63; i += 4) {
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) v = (v << 6) | static_cast<uint32_t>(b64_value(i + j < len ? text[i + j] : '\0'));
    bytes[n++] = static_cast<uint8_t>(v >> 16);
    bytes[n++] = static_cast<uint8_t>(v >> 8);
    bytes[n++] = static_cast<uint8_t>(v);
  }
  /* the real length: padding carries no bytes */
  int pad = 0;
  for (int i = len - 1; i >= 0 && text[i] == '='; --i) ++pad;
  // Example: 63 characters ending in one '=' give 63 * 6 / 8 = 47, less 1 for the padding, so 46
  // bytes: a 32-byte key and a 14-byte salt.
  int real = len * 6 / 8 - pad;
  if (real < 0) real = 0;
  if (real > n) real = n;
  int kb = key_bits / 8;
  if (kb > 32) kb = 32;
  if (kb > real) kb = real;
  memcpy(key, bytes, static_cast<size_t>(kb));
  int sb = real - kb;
  if (sb > 14) sb = 14;
  if (sb < 0) sb = 0;
  memcpy(salt, bytes + kb, static_cast<size_t>(sb));
  *salt_bits = sb * 8;
}

void CipiMediaSetRandomSource(int (*source)(unsigned char*, int)) {
  g_random = source != nullptr ? source : RAND_bytes;
}

int CipiGenerateSrtpKeys(CIPI_inline_parameter* k) {
  // A key whose text is already set belongs to the caller and is kept, so calling again does not
  // change keys in use.
  if (k == nullptr || k->key_text[0] != '\0') return 0;
  int kb = (k->master_key_length + 7) / 8;
  int sb = (k->master_salt_length + 7) / 8;
  // Checked before anything is written: 32 and 16 bytes are the most that the copy into both, with
  // its 48 bytes, can take.
  if (kb < 0 || kb > 32 || sb < 0 || sb > 16) return 1;
  if (g_random(k->master_key, kb) != 1) {
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "CipiGenerateSrtpKeys() Master Key generation Seed insufficient");
    memset(k->master_key, 0, sizeof k->master_key);
    return 1;
  }
  if (g_random(k->master_salt, sb) != 1) {
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "CipiGenerateSrtpKeys() Salting Key generation Seed insufficient");
    // The master key was already drawn, so it is cleared together with the salt. A failure leaves
    // no half-made key, and key_text stays empty.
    memset(k->master_key, 0, sizeof k->master_key);
    memset(k->master_salt, 0, sizeof k->master_salt);
    return 1;
  }
  uint8_t both[48];
  memcpy(both, k->master_key, static_cast<size_t>(kb));
  memcpy(both + kb, k->master_salt, static_cast<size_t>(sb));
  /* the salt's unused low bits are cleared through the bit count */
  int bits = kb * 8 + k->master_salt_length;
  EncodeBase64(both, kb + sb, bits, k->key_text);
  return 0;
}

int CipiMediaEncode(CIPI_media_offer* offer, char* buf, size_t size) {
  if (offer == nullptr || buf == nullptr || size == 0) return -1;
  if (offer->count < 1) {
    memset(buf, 0, size);
    return 0;
  }
  int count = offer->count > 10 ? 10 : offer->count;
  const CipiMediaSettings& set = CipiMediaGetSettings();
  // The first entry alone decides the address family of the o= line and which of the two origin
  // settings is used.
  bool v6 = offer->offers[0].ip_family == 10;
  std::string origin = v6 ? set.origin_v6 : set.origin;
  const char* nat = CipiChannelGetNatSIPAddress();
  if (nat != nullptr && nat[0] != '\0') {
    if (CipiIsIPv4(origin.c_str()))
      origin = nat;
    else
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
                 "CipiMediaEncode: Owner Address does not have an IPv4 address, so don't replace it.");
  }
  std::vector<Line> lines;
  for (int i = 0; i < count; ++i) {
    uintptr_t flag = offer->offers[i].continuation;
    // The first entry has nothing to continue, and the mark may only be 0 or 1; anything else
    // refuses the offer.
    if ((i == 0 && flag != 0) || flag > 1) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncode");
      return -1;
    }
    if (!encode_entry(lines, offer->offers[i], flag)) return -1;
    // A media line ends where the next entry does not continue it. An m= line needs at least one
    // format, so one left empty, such as a declined line, gets "0".
    bool ends = i + 1 == count || offer->offers[i + 1].continuation == 0;
    if (ends && !lines.empty() && lines.back().formats.empty()) lines.back().formats.push_back("0");
  }
  if (!set.multiple_m_lines) combine_audio(lines);
  std::string t;
  t += "v=0\r\n";
  // The remainder and the precision together give exactly ten digits: 1234 is written as
  // 0000001234, and larger numbers keep their last ten.
  t += fmt("o=%s %10.10lu %10.10lu IN %s %s\r\n", set.user_name[0] ? set.user_name : "-",
           offer->session_id % 10000000000UL, offer->session_version % 10000000000UL,
           v6 ? "IP6" : "IP4", origin.empty() ? (v6 ? "::" : "0.0.0.0") : origin.c_str());
  t += fmt("s=%s\r\n", set.session_name[0] ? set.session_name : "-");
  if (set.session_description[0]) t += fmt("i=%s\r\n", set.session_description);
  if (set.description_uri[0]) t += fmt("u=%s\r\n", set.description_uri);
  if (set.email[0]) t += fmt("e=%s\r\n", set.email);
  if (set.phone[0] == '+') t += fmt("p=%s\r\n", set.phone);
  t += "t=0 0\r\n";
  for (const Line& l : lines) {
    std::string m = "m=" + l.media + " " + std::to_string(l.port) + " " + l.proto;
    for (const std::string& f : l.formats) m += " " + f;
    t += m + "\r\n";
    // RFC 4566 fixes the order within a media section: c= comes after m= and before the a= lines.
    if (l.has_c) t += "c=IN " + l.c_type + " " + l.c_addr + "\r\n";
    for (const Attr& a : l.attrs)
      t += "a=" + a.name + (a.has_value ? ":" + a.value : std::string()) + "\r\n";
  }
  /* a record's text that would break a line is refused, not sent */
  for (size_t i = 0; i < t.size(); ++i)
    if ((t[i] == '\r' && (i + 1 >= t.size() || t[i + 1] != '\n')) ||
        (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) || t[i] == '\0') {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncode");
      return -1;
    }
  // One byte more for the terminator. buf is written only after all checks, so a failure leaves
  // its content untouched.
  if (t.size() + 1 > size) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaEncode");
    return -1;
  }
  memcpy(buf, t.c_str(), t.size() + 1);
  return 0;
}

int CipiMediaDecode(CIPI_media_offer* offer, const char* text) {
  if (offer == nullptr || text == nullptr) return -1;
  /* what the records can never hold is refused before anything is
   * parsed: a peer's description costs one pass over its text */
  if (qs::Sdp::ScanLimits(text, CipiMediaGetSettings().reader_limits) != qs::SdpExcess::None) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaDecode (3)");
    return -1;
  }
  /* Of the session's own attributes the reader takes only the direction;
   * the others are left out of what oSIP parses, whose lists grow by a
   * walk to their end (quadratic in the lines of one list). */
  std::string kept = session_attributes_read(text);
  std::unique_ptr<qs::Sdp> sdp(qs::Sdp::Parse(kept.c_str()));
  if (!sdp) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaDecode");
    return -1;
  }
  // Up to here a refused description leaves the record as it was. A failure further down may leave
  // some entries filled in, so the caller must go by the return value.
  offer->count = 0;
  offer->session_id = strtoul(sdp->session_id().c_str(), nullptr, 10);
  offer->session_version = strtoul(sdp->session_version().c_str(), nullptr, 10);
  // Holds the secure-RTP result of the very first entry, -1 if that was fine. A later entry that
  // is accepted sets it to 0, so a mismatch is only reported when every entry has one.
  int mismatch = -1;
  int last = 0;
  Reader r;
  std::string session_c = sdp->has_own_connection(-1) ? sdp->connection_address(-1) : "";
  int session_family = strcasecmp(sdp->connection_addrtype(-1).c_str(), "IP6") == 0 ? 10 : 2;
  int session_dir = 0;
  for (const auto& att : sdp->attributes(-1)) {
    const std::string& n = att.first;
    if (n == "sendonly" || n == "recvonly" || n == "sendrecv" || n == "inactive") {
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiMediaDecode:  session connection mode %s", n.c_str());
      session_dir = n != "sendrecv";
    }
  }
  const int media_count = sdp->media_count();
  for (int m = 0; m < media_count; ++m) {
    Line l;
    l.media = sdp->media_type(m);
    l.port = sdp->media_port(m);
    // A port out of range is treated as a declined line, which also keeps the cast to 16 bits in
    // decode_entry exact.
    if (l.port < 0 || l.port > 65535) l.port = 0;
    l.proto = sdp->media_proto(m);
    l.has_c = sdp->has_own_connection(m);
    if (l.has_c) {
      l.c_type = sdp->connection_addrtype(m);
      l.c_addr = sdp->connection_address(m);
    }
    l.formats = sdp->formats(m);
    auto attributes = sdp->attributes(m);
    l.attrs.reserve(attributes.size());
    for (auto& att : attributes) {
      Attr at;
      at.name = std::move(att.first);
      at.value = std::move(att.second);
      at.has_value = !at.value.empty();
      l.attrs.push_back(std::move(at));
    }
    bool first = true;
    do {
      // The limit of 10 counts entries over all media lines, not lines: one m= line with several
      // formats can use up many. Going past it refuses the whole description.
      if (offer->count >= 10) {
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaDecode (3)");
        return -1;
      }
      CIPI_single_offer& e = offer->offers[offer->count];
      memset(&e, 0, sizeof e);
      // Session values go in first as defaults; decode_entry then overwrites them with the media
      // line's own address and direction where it has them.
      e.ip_family = static_cast<int16_t>(session_family);
      copy(e.connection_address, session_c, sizeof e.connection_address);
      e.non_sendrecv = session_dir;
      int rc = decode_entry(l, e, r);
      if (rc < 0) {
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiMediaDecode (2)");
        return -1;
      }
      if (rc > 0) {
        // A mismatched entry keeps its place in the record and is marked as declined by port 0.
        e.port = 0;
        if (offer->count == 0) mismatch = rc;
      } else if (mismatch >= 1 && mismatch <= 3) {
        mismatch = 0;
      }
      last = rc;
      // The first entry of a media line gets 0 and the others 1, the same marks CipiMediaEncode
      // uses to put entries back on one line.
      e.continuation = first ? 0 : 1;
      first = false;
      ++offer->count;
    } while (!l.formats.empty());
  }
  if (mismatch <= 0) return 0;
  static const char* const kWhy[] = {
      "", "CipiMediaDecode: only SRTP offers received when configured for RTP",
      "CipiMediaDecode: SRTP configured, but no incoming SRTP offers",
      "CipiMediaDecode: SRTP configured, but only incoming RTP offers accepted"};
  CIPI_TRACE(CIPI_TRACE_WARNING, kSource, "%s", kWhy[mismatch]);
  // With several mismatches the last one is returned while the trace names the first: results 2
  // and then 3 trace the text for 2 and return 3.
  return last > 0 ? last : mismatch;
}
