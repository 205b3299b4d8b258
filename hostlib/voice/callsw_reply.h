// The readers of the call switch's answers about IP endpoints: one address
// or port tag into an endpoint's IP options (the connect reply's
// destination block and each block of a connection list), and a whole
// CONN_LIST event into the argument record. Pure functions of the tag
// bytes (the board's answers are outside input), shared by the IP connect,
// the connection listing and their fuzz target.
#ifndef PYRN_VOICE_CALLSW_REPLY_H
#define PYRN_VOICE_CALLSW_REPLY_H

#include <cstdint>

#include "tovk_pkt.h"
#include "tovk_telctrl.h"

namespace pyrn::telctrl {

// Whether an endpoint's options are in the IPv6 form: a family set in any
// of their four IPv6-capable records.
bool ipv6_form(const tovk_udptl_opts &o);
bool ipv6_form(const tovk_rtp_opts &o);

// Stores the tag t (positioned by the tag reader) into udptl and/or rtp
// (either may be null) in the IPv4 or IPv6 form, and counts it in *values
// when it is one of the address and port tags. An address tag whose value
// is not 4 bytes (IPv4) or 16 (IPv6) is neither stored nor counted.
void reply_tag(const args_packet &t, tovk_udptl_opts *udptl, tovk_rtp_opts *rtp, bool ipv6, int *values);

// The outcome of reading one connection of a CONN_LIST.
struct ConnRead {
    int ret;        // 1 a complete connection, 0 none (or incomplete), -1 refused (res set)
    int values;     // values read
    uint32_t kind;  // the IP options selected: 0 none, 12 UDPTL, 19 RTP
    bool ipv6;      // the form of the listing
};

// Reads the tags of a CONN_LIST command (cmd positioned on its first tag)
// into args: the mode, both endpoints and, for an IP endpoint, its options.
// line_ipv6: the line may use the IPv6 form (capability 97).
ConnRead read_conn_list(args_packet *cmd, args_tel_ctrl_call_sw *args, bool line_ipv6);

}  // namespace pyrn::telctrl

#endif
