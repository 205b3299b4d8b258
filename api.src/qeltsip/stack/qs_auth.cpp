/* Digest authentication (RFC 2617 section 3.2). */
#include "qs_auth.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "qs_message.h"
#include "qs_runtime.h"
#include "qs_transaction.h"

namespace qs {

namespace {

// Reads digest challenges, chooses one that can be answered and computes the header for the
// repeated request. PickChallenge runs ParseChallenge and CanAnswer over the headers of a
// response; the Challenge it fills is the input of Authenticator::Answer, which gets credentials
// and MD5 values from the installed hooks. Between answers the Authenticator keeps the last nonce
// and its use count. Answer changes both without a lock, so calls on one object must not overlap.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* A token of RFC 2616 section 2.2 */
bool is_token_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Control characters, space, DEL and bytes from 128 up are refused here; the cast to unsigned
  // puts the latter above 127 whether or not char is signed.
  if (u <= 32 || u >= 127) return false;
  return strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

/* Writes s as a quoted-string, escaping '"' and '\'. */
std::string quote(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

}  // namespace

// Walks the value once with the index i, one name=value pair per round. *out is cleared at the
// start and filled as pairs are read, so after a false return it may hold part of a challenge.
// Unknown parameters are skipped, and of a repeated one the last value stays.
bool ParseChallenge(const char* value, size_t len, Challenge* out) {
  if (value == nullptr || out == nullptr) return false;
  *out = Challenge{};
  size_t i = 0;
  while (i < len && is_space(value[i])) ++i;
  if (len - i < 6 || strncasecmp(value + i, "Digest", 6) != 0) return false;
  i += 6;
  // The scheme must end here, so a longer word that merely begins with "Digest" is refused.
  if (i < len && !is_space(value[i])) return false;
  bool have_realm = false;
  for (;;) {
    while (i < len && (is_space(value[i]) || value[i] == ',')) ++i;
    if (i >= len) break;
    size_t name_start = i;
    while (i < len && is_token_char(value[i])) ++i;
    if (i == name_start) return false;
    std::string name(value + name_start, i - name_start);
    while (i < len && is_space(value[i])) ++i;
    if (i >= len || value[i] != '=') return false;
    ++i;
    while (i < len && is_space(value[i])) ++i;
    std::string v;
    if (i < len && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < len) {
        char c = value[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= len) return false;
          c = value[i++];
        }
        // A zero byte would end the text early where it is later read through c_str(), so the
        // value is refused.
        if (c == '\0') return false;
        v += c;
      }
      if (!closed) return false;
    } else {
      size_t vs = i;
      while (i < len && is_token_char(value[i])) ++i;
      if (i == vs) return false;
      v.assign(value + vs, i - vs);
    }
    if (v.size() > 1024) return false;
    if (strcasecmp(name.c_str(), "realm") == 0) {
      out->realm = v;
      have_realm = true;
    } else if (strcasecmp(name.c_str(), "nonce") == 0) {
      out->nonce = v;
    } else if (strcasecmp(name.c_str(), "opaque") == 0) {
      out->opaque = v;
    } else if (strcasecmp(name.c_str(), "algorithm") == 0) {
      out->algorithm = v;
    } else if (strcasecmp(name.c_str(), "qop") == 0) {
      out->qop = v;
    } else if (strcasecmp(name.c_str(), "domain") == 0) {
      out->domain = v;
    } else if (strcasecmp(name.c_str(), "stale") == 0) {
      out->stale = strcasecmp(v.c_str(), "true") == 0;
    }
    while (i < len && is_space(value[i])) ++i;
    // After a value only a comma or the end may follow: realm="x" nonce="y" without a comma is
    // refused. The comma itself is consumed at the top of the loop, which also passes over empty
    // list elements.
    if (i < len && value[i] != ',') return false;
  }
  // An empty realm is accepted as long as the parameter was present, but an empty nonce counts as
  // missing.
  return have_realm && !out->nonce.empty();
}

bool Authenticator::Md5(const std::string& text, std::string* hex) {
  char out[33] = {0};
  if (!m_md5 || !m_md5(text.data(), text.size(), out)) return false;
  out[32] = '\0';
  // The hook must deliver exactly 32 characters; a zero byte written earlier shows up as a shorter
  // length and counts as failure. *hex is set only on success.
  if (strlen(out) != 32) return false;
  *hex = out;
  return true;
}

namespace {

/* The qop to answer with: "auth" is preferred over "auth-int"; empty
 * without a qop list; false when the list names neither. */
bool pick_qop(const std::string& list, std::string* qop) {
  qop->clear();
  if (list.empty()) return true;
  size_t p = 0;
  bool auth = false, auth_int = false;
  // p may equal the size, which gives an empty last item after a trailing comma. For
  // "auth,auth-int" the items end at 4 and 13, p becomes 5 and then 14, and the loop stops.
  while (p <= list.size()) {
    size_t e = list.find(',', p);
    if (e == std::string::npos) e = list.size();
    std::string item = list.substr(p, e - p);
    while (!item.empty() && is_space(item.front())) item.erase(item.begin());
    while (!item.empty() && is_space(item.back())) item.pop_back();
    if (strcasecmp(item.c_str(), "auth") == 0) auth = true;
    if (strcasecmp(item.c_str(), "auth-int") == 0) auth_int = true;
    p = e + 1;
  }
  if (auth)
    *qop = "auth";
  else if (auth_int)
    *qop = "auth-int";
  return auth || auth_int;
}

}  // namespace

// Repeats the algorithm and qop conditions of Answer, and the two must change together; otherwise
// PickChallenge could choose a challenge that Answer then rejects.
bool CanAnswer(const Challenge& c) {
  std::string qop;
  return (c.algorithm.empty() || strcasecmp(c.algorithm.c_str(), "MD5") == 0) && pick_qop(c.qop, &qop);
}

bool PickChallenge(const Message& response, Challenge* out) {
  int status = response.status();
  if (out == nullptr || (status != 401 && status != 407)) return false;
  const char* name = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
  std::string v;
  Challenge ch;
  /* a bounded walk: a response's header count is bounded by its size */
  for (int i = 0; response.GetHeaderByName(name, i, &v); ++i)
    if (ParseChallenge(v.c_str(), v.size(), &ch) && CanAnswer(ch)) {
      // Set after parsing because ParseChallenge resets the whole structure, this flag included.
      ch.proxy = status == 407;
      *out = ch;
      return true;
    }
  return false;
}

int Authenticator::Answer(const Challenge& c, const char* method, const char* uri,
                          const std::string& body, const std::string& destination, std::string* header,
                          std::string* value) {
  if (!m_md5 || !m_secret || method == nullptr || uri == nullptr) return QS_ERR_NOTSUPPORTED;
  if (!c.algorithm.empty() && strcasecmp(c.algorithm.c_str(), "MD5") != 0)
    return QS_ERR_NOTSUPPORTED;
  std::string qop;
  if (!pick_qop(c.qop, &qop)) return QS_ERR_NOTSUPPORTED;
  std::string user, password;
  // Asked only after algorithm and qop have passed, so the hook is not called for a challenge that
  // cannot be answered.
  if (!m_secret(c.realm, destination, &user, &password)) return QS_ERR_ILLEGAL_ACTION;
  std::string ha1, ha2, response;
  bool ok = Md5(user + ":" + c.realm + ":" + password, &ha1);
  // Done before ok is tested, so that the password string is overwritten on the failure path as
  // well.
  password.assign(password.size(), '\0');
  if (!ok) return QS_ERR_NOTSUPPORTED;
  std::string a2 = std::string(method) + ":" + uri;
  // With "auth-int" the digest also covers the body, so the body given here must be the one that
  // is sent.
  if (qop == "auth-int") {
    std::string hbody;
    if (!Md5(body, &hbody)) return QS_ERR_NOTSUPPORTED;
    a2 += ":" + hbody;
  }
  if (!Md5(a2, &ha2)) return QS_ERR_NOTSUPPORTED;
  std::string cnonce, nc;
  if (qop.empty()) {
    if (!Md5(ha1 + ":" + c.nonce + ":" + ha2, &response)) return QS_ERR_NOTSUPPORTED;
  } else {
    // The count belongs to one nonce: the first answer to a new nonce carries 00000001, the next
    // with the same nonce 00000002. The server uses it to detect replayed requests.
    if (c.nonce != m_last_nonce) {
      m_last_nonce = c.nonce;
      m_nc = 0;
    }
    char ncbuf[16];
    snprintf(ncbuf, sizeof ncbuf, "%08x", ++m_nc);
    nc = ncbuf;
    cnonce = m_cnonce ? m_cnonce() : NewTag();
    if (!Md5(ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2, &response))
      return QS_ERR_NOTSUPPORTED;
  }
  *header = c.proxy ? "Proxy-Authorization" : "Authorization";
  // Realm, nonce and opaque were unescaped by ParseChallenge, so quote escapes them again. The
  // header fields qop, nc and algorithm go unquoted, as the digest grammar asks. Both outputs are
  // written only after all digests have succeeded.
  std::string v = "Digest username=" + quote(user) + ", realm=" + quote(c.realm) +
                  ", nonce=" + quote(c.nonce) + ", uri=" + quote(uri) +
                  ", response=" + quote(response) + ", algorithm=MD5";
  if (!c.opaque.empty()) v += ", opaque=" + quote(c.opaque);
  if (!qop.empty()) v += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + quote(cnonce);
  *value = v;
  return QS_OK;
}

}  // namespace qs
