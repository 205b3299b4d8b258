// Two independent SDP parsers (RFC 4566) for cross-checks: sofia-sip's
// sdp_parse (strict) and oSIP's sdp_message_parse, each in a file of its
// own (their headers declare the same type names), behind one record.
#ifndef PYRN_TESTS_SDP_READERS_H
#define PYRN_TESTS_SDP_READERS_H

#include <map>
#include <string>
#include <vector>

namespace pyrn::testing {

// One SDP body as a parser read it: per media line its type, port and
// attributes (name -> value).
struct Media {
    std::string type;
    unsigned long port = 0;
    std::map<std::string, std::string> attributes;
};
struct Sdp {
    bool ok = false;
    std::string connection;
    std::vector<Media> media;
};

// ok false when the parser refused the text.
Sdp ReadSdpWithSofia(const std::string &body);
Sdp ReadSdpWithOsip(const std::string &body);

}  // namespace pyrn::testing

#endif
