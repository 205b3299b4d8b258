// The SDP record as sofia-sip's parser reads a body.
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <string>

#include "sdp_readers.h"

namespace pyrn::testing {

Sdp ReadSdpWithSofia(const std::string &body)
{
    Sdp out;
    su_home_t *home = static_cast<su_home_t *>(su_home_new(sizeof(su_home_t)));
    sdp_parser_t *p = sdp_parse(home, body.c_str(), static_cast<issize_t>(body.size()), sdp_f_strict);
    // A null session means the parser refused the body; out then goes back with ok false.
    sdp_session_t *s = sdp_session(p);
    if (s != nullptr) {
        out.ok = true;
        if (s->sdp_connection != nullptr && s->sdp_connection->c_address != nullptr)
            out.connection = s->sdp_connection->c_address;
        // The rtpmap entries are put back into the text of their line, so 0, PCMU and 8000 give "0
        // PCMU/8000", the form in which the oSIP reader finds them. Entries marked rm_predef come
        // from sofia-sip's own table and are left out.
        for (sdp_media_t *m = s->sdp_media; m != nullptr; m = m->m_next) {
            Media md;
            md.type = m->m_type_name != nullptr ? m->m_type_name : "";
            md.port = m->m_port;
            if (out.connection.empty() && m->m_connections != nullptr && m->m_connections->c_address != nullptr)
                out.connection = m->m_connections->c_address;
            // sofia-sip keeps a=rtpmap lines apart from the other attributes
            for (sdp_rtpmap_t *rm = m->m_rtpmaps; rm != nullptr; rm = rm->rm_next)
                if (!rm->rm_predef)
                    md.attributes["rtpmap"] = std::to_string(rm->rm_pt) + " " + rm->rm_encoding + "/" +
                                              std::to_string(rm->rm_rate);
            // A later attribute of the same name replaces the earlier one, as in the oSIP reader.
            for (sdp_attribute_t *a = m->m_attributes; a != nullptr; a = a->a_next)
                md.attributes[a->a_name] = a->a_value != nullptr ? a->a_value : "";
            out.media.push_back(md);
        }
    }
    // The session belongs to the parser, so its strings had to be copied into out before this
    // point.
    sdp_parser_free(p);
    su_home_unref(home);
    return out;
}

}  // namespace pyrn::testing
