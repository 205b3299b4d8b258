/* SDP objects of our stack layer on oSIP's SDP (RFC 4566): parse into an
 * object, read the origin, connection, media lines, formats and
 * attributes, build them up and encode. Media index -1 is the session. */
#ifndef QS_SDP_H
#define QS_SDP_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "qs_sdp_limits.h"

struct sdp_message;

namespace qs {

class Sdp {
 public:
  Sdp();
  ~Sdp();
  Sdp(const Sdp&) = delete;
  Sdp& operator=(const Sdp&) = delete;

  /* A parsed description, or null when the text is no SDP. */
  static Sdp* Parse(const char* text);
  /* One pass over the text's lines, no allocation: the first limit it
   * breaks. */
  static SdpExcess ScanLimits(const char* text, const SdpLimits& limits);
  bool ok() const { return m_sdp != nullptr; }

  std::string origin_user() const;
  std::string origin_address() const;
  std::string session_id() const;
  std::string session_version() const;
  std::string session_name() const;
  std::string connection_address(int media) const; /* media's own, else the session's */
  /* The address type ("IP4", "IP6") of the media's own c= line, or of the
   * session's for media -1; "" when that line is absent. */
  std::string connection_addrtype(int media) const;
  bool has_own_connection(int media) const;
  int media_count() const;
  std::string media_type(int media) const;
  int media_port(int media) const;
  std::string media_proto(int media) const;
  int format_count(int media) const;
  std::string format(int media, int pos) const;
  int attribute_count(int media) const;
  std::string attribute_name(int media, int pos) const;
  std::string attribute_value(int media, int pos) const;
  /* All formats and all attributes (name, value) of a media (-1: the
   * session's attributes), each list walked once. */
  std::vector<std::string> formats(int media) const;
  std::vector<std::pair<std::string, std::string>> attributes(int media) const;
  /* The value of the first attribute of that name; false when none. */
  bool FindAttribute(int media, const char* name, std::string* value) const;

  int SetOrigin(const char* user, const char* id, const char* version, const char* addrtype,
                const char* addr);
  int SetSessionName(const char* name);
  int SetConnection(int media, const char* addrtype, const char* addr);
  int AddMedia(const char* type, int port, const char* proto);
  int AddFormat(int media, const char* format);
  int AddAttribute(int media, const char* name, const char* value);
  int Encode(std::string* out) const;

 private:
  struct sdp_message* m_sdp; /* "struct": a peer library may declare a function of that name */
};

}  // namespace qs

#endif
