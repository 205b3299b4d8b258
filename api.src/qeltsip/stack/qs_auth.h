/* The authenticator of our SIP stack layer: RFC 2617 digest answers to a
 * 401 WWW-Authenticate or 407 Proxy-Authenticate challenge (RFC 3261
 * section 22). The layer computes no digest of its own: the owner
 * installs an MD5 hook and a shared-secret hook. The secret hook gets the
 * challenge's realm and the challenged request's destination (the host it
 * was sent to, past any outbound proxy, not its Request-URI) and may
 * refuse, and then no Authorization is sent. */
#ifndef QS_AUTH_H
#define QS_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace qs {

struct Challenge {
  bool proxy = false; /* 407 Proxy-Authenticate */
  std::string realm, nonce, opaque, algorithm, qop, domain;
  bool stale = false;
};

/* Reads a challenge value ("Digest realm=\"x\", nonce=\"y\", ..."). False
 * for another scheme, a malformed parameter list or a missing realm or
 * nonce; quoted-pair escapes are undone. */
bool ParseChallenge(const char* value, size_t len, Challenge* out);

/* Whether Authenticator::Answer can answer c: MD5 (or no algorithm) and
 * no qop, or a qop list naming "auth" or "auth-int". */
bool CanAnswer(const Challenge& c);

class Message;
/* The challenge of a 401 (WWW-Authenticate) or 407 (Proxy-Authenticate)
 * to answer: the topmost that reads and that we can answer. A server may
 * offer several, the one it prefers first (RFC 8760 2.4, RFC 3261 22.3);
 * one we cannot answer, SHA-256 say, must not hide an MD5 one below it.
 * False when there is none. */
bool PickChallenge(const Message& response, Challenge* out);

class Authenticator {
 public:
  /* Writes the 32 lower-case hex digits of MD5(text) into out (33 bytes);
   * false when it cannot. */
  using Md5Hook = std::function<bool(const char* text, size_t len, char* out)>;
  /* The user name and password for a realm and a destination: the host
   * the challenged request was sent to, as it was given (a configured
   * name, or the address), which is the host that challenged it. The
   * Request-URI may name another host than the one that asks. False
   * refuses. */
  using SecretHook = std::function<bool(const std::string& realm, const std::string& destination,
                                        std::string* user, std::string* password)>;

  void SetMd5Hook(Md5Hook h) { m_md5 = std::move(h); }
  void SetSecretHook(SecretHook h) { m_secret = std::move(h); }
  /* The client nonce of qop answers: random unless a source is set. */
  void SetCnonceSource(std::function<std::string()> f) { m_cnonce = std::move(f); }

  /* The header ("Authorization" or "Proxy-Authorization") and its value
   * answering c for a request of that method, URI and body, which was sent
   * to the destination (for the secret hook). 0, or
   * QS_ERR_NOTSUPPORTED without hooks, for an algorithm other than MD5 or
   * a qop without "auth"/"auth-int", and QS_ERR_ILLEGAL_ACTION when the
   * secret hook refuses. */
  int Answer(const Challenge& c, const char* method, const char* uri, const std::string& body,
             const std::string& destination, std::string* header, std::string* value);

 private:
  bool Md5(const std::string& text, std::string* hex);
  Md5Hook m_md5;
  SecretHook m_secret;
  std::function<std::string()> m_cnonce;
  uint32_t m_nc = 0;
  std::string m_last_nonce;
};

}  // namespace qs

#endif
