// The SDP record as oSIP's parser reads a body.
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

#include <cstdlib>

#include "sdp_readers.h"

namespace pyrn::testing {

Sdp ReadSdpWithOsip(const std::string &body)
{
    Sdp out;
    sdp_message_t *s = nullptr;
    if (sdp_message_init(&s) != 0)
        return out;
    if (sdp_message_parse(s, body.c_str()) == 0) {
        out.ok = true;
        // Position -1 asks oSIP for the session's own c= line; media lines count from 0.
        if (const char *c = sdp_message_c_addr_get(s, -1, 0))
            out.connection = c;
        for (int m = 0; !sdp_message_endof_media(s, m); ++m) {
            Media md;
            md.type = sdp_message_m_media_get(s, m) != nullptr ? sdp_message_m_media_get(s, m) : "";
            // A missing port reads as 0, and strtoul stops at the first character that is not a
            // digit.
            md.port = std::strtoul(sdp_message_m_port_get(s, m) != nullptr ? sdp_message_m_port_get(s, m) : "0",
                                   nullptr, 10);
            // Without a session address, the first media line that has one supplies it, and later
            // ones are ignored.
            if (out.connection.empty())
                if (const char *c = sdp_message_c_addr_get(s, m, 0))
                    out.connection = c;
            for (int a = 0;; ++a) {
                sdp_attribute_t *at = sdp_message_attribute_get(s, m, a);
                if (at == nullptr)
                    break;
                // The map keeps one value per name, so of two rtpmap lines the second remains. An
                // attribute without a value is stored as empty text.
                md.attributes[at->a_att_field != nullptr ? at->a_att_field : ""] =
                    at->a_att_value != nullptr ? at->a_att_value : "";
            }
            out.media.push_back(md);
        }
    }
    sdp_message_free(s);
    return out;
}

}  // namespace pyrn::testing
