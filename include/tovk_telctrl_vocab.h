/* Call switching (board facility 7, "CALL_SW") and telephony control
 * (board facility 8, "TELE_CTRL"): the events the board reports, the
 * requests the host sends and the tags, by number, with the one mode of
 * telephony control (call switching has none). The names are those the
 * packet pretty-printer prints for the two facilities.
 *
 * Each list is an X-macro of (number, name) and one enumeration per
 * facility and kind: CALLSW_EV_<name>, CALLSW_REQ_<name>, CALLSW_TAG_<name>,
 * TELCTRL_MODE_<name>, TELCTRL_EV_<name>, TELCTRL_REQ_<name> and
 * TELCTRL_TAG_<name>. Call-switch tags 11, 52 and 98 have no name.
 *
 * The types the host writes or reads are given beside the call-switch
 * tags (CALLSW_TYPE_<name>): an IPv4 address travels as a u32 whose value
 * is the address's number (a.b.c.d is a << 24 | b << 16 | c << 8 | d),
 * as the board reads it, an IPv6 address as 16 bytes of a byte tag. The call-switch tags from 71 on (bypass, IAF rate,
 * SRTP keys, DTMF payload type) are written by call control.
 *
 * Port classes, connection-mode bits and media types of the call switch
 * follow the tags.
 *
 * C99 and C++. */
#ifndef TOVK_TELCTRL_VOCAB_H
#define TOVK_TELCTRL_VOCAB_H

#define TOVK_CALL_SW_FACILITY   7
#define TOVK_TELE_CTRL_FACILITY 8

/* Slots of the facilities' name tables (the highest number plus one). */
#define TOVK_CALL_SW_NUM_MODES      0
#define TOVK_CALL_SW_NUM_EVENTS     6
#define TOVK_CALL_SW_NUM_REQUESTS   7
#define TOVK_CALL_SW_NUM_TAGS       105
#define TOVK_TELE_CTRL_NUM_MODES    3
#define TOVK_TELE_CTRL_NUM_EVENTS   16
#define TOVK_TELE_CTRL_NUM_REQUESTS 14
#define TOVK_TELE_CTRL_NUM_TAGS     116

#define TOVK_CALL_SW_EVENTS(X) \
    X(2, PCM_CONN_REPLY) \
    X(3, RESOURCE_LIST) \
    X(4, CONN_LIST) \
    X(5, SINGLE_CONN)

#define TOVK_CALL_SW_REQUESTS(X) \
    X(2, PCM_CONN) \
    X(3, RESOURCE_LIST) \
    X(4, CLEAR_CONNECTIONS) \
    X(5, QUERY_CONN) \
    X(6, QUERY_SINGLE_CONN)

#define TOVK_CALL_SW_TAGS(X) \
    X(3, CONN_MODE) \
    X(4, PCM_CONN_SOURCE) \
    X(5, PORT_TYPE) \
    X(6, PORT_UNIT) \
    X(7, PORT_STREAM) \
    X(8, PORT_STREAM_SLOT) \
    X(9, PCM_CONN_DEST) \
    X(10, PCM_CONN_REPLY) \
    X(12, PORT_DESC) \
    X(13, UNIT) \
    X(14, STREAM) \
    X(15, SLOT) \
    X(16, PORT_CLASS) \
    X(17, CONN_NUMBER) \
    X(18, LOCAL_IP) \
    X(19, REMOTE_IP) \
    X(20, LOCAL_UDP_PORT) \
    X(21, REMOTE_UDP_PORT) \
    X(22, LOCAL_PORT) \
    X(23, REMOTE_PORT) \
    X(24, MAX_BIT_RATE) \
    X(25, PACKET_SIZE) \
    X(26, ERROR_CORRECTION_TYPE) \
    X(27, REDUNDANCY_CTRL) \
    X(28, REDUNDANCY_IMAGE) \
    X(29, T38_VERSION) \
    X(30, FILL_BIT_REMOVAL) \
    X(31, MMR_TRANSCODING) \
    X(32, JBIG_TRANSCODING) \
    X(33, DATA_RATE_MANAGEMENT) \
    X(34, MAX_BUFFER) \
    X(35, MAX_DATAGRAM) \
    X(36, T38T30_FASTNOTIFY) \
    X(37, DCHAN) \
    X(38, BCHAN) \
    X(39, MEDIA_TYPE) \
    X(40, LOCAL_RTP_IP) \
    X(41, REMOTE_RTP_IP) \
    X(42, LOCAL_RTP_PORT) \
    X(43, REMOTE_RTP_PORT) \
    X(44, LOCAL_RTCP_IP) \
    X(45, REMOTE_RTCP_IP) \
    X(46, LOCAL_RTCP_PORT) \
    X(47, REMOTE_RTCP_PORT) \
    X(48, CODEC) \
    X(49, FRAME_DURATION) \
    X(50, SILENCE_CTRL) \
    X(51, FRAME_REPLACEMENT) \
    X(53, JITTER_DEPTH) \
    X(54, REORDER_ENABLE) \
    X(55, TOS) \
    X(56, T38_TOS) \
    X(57, IP_DEBUG_LEV) \
    X(58, LOCAL_IPV6) \
    X(59, REMOTE_IPV6) \
    X(60, LOCAL_RTP_IPV6) \
    X(61, REMOTE_RTP_IPV6) \
    X(62, LOCAL_RTCP_IPV6) \
    X(63, REMOTE_RTCP_IPV6) \
    X(64, LOCAL_SCOPEID) \
    X(65, REMOTE_SCOPEID) \
    X(66, LOCAL_RTP_SCOPEID) \
    X(67, REMOTE_RTP_SCOPEID) \
    X(68, LOCAL_RTCP_SCOPEID) \
    X(69, REMOTE_RTCP_SCOPEID) \
    X(70, KEEP_IP_PORT_OPEN) \
    X(71, BYPASS_RESET) \
    X(72, IAF_MAX_DATA_RATE) \
    X(73, SRTP_SRTP_ENABLE) \
    X(74, SRTP_KEY_NUM) \
    X(75, SRTP_LIFE_TIME_HIGH) \
    X(76, SRTP_LIFE_TIME_LOW) \
    X(77, SRTCP_LIFE_TIME) \
    X(78, SRTP_MKI_LENGTH) \
    X(79, SRTP_MKI_VALUE) \
    X(80, SRTP_MASTER_KEY_LENGTH) \
    X(81, SRTP_MASTER_KEY) \
    X(82, SRTP_MASTER_SALT_KEY_LENGTH) \
    X(83, SRTP_MASTER_SALT_KEY) \
    X(84, SRTP_TX_NUM_KEYS) \
    X(85, SRTP_TX_MODE) \
    X(86, SRTP_TX_KEY) \
    X(87, SRTP_TX_CRYPTO_SUITE) \
    X(88, SRTP_TX_KEY_DERIVATION_RATE) \
    X(89, SRTP_TX_WINDOWS_SIZE_HINT) \
    X(90, SRTP_TX_UNENCRYPTED_FLAG) \
    X(91, SRTCP_TX_UNENCRYPTED_FLAG) \
    X(92, SRTP_TX_UNAUTHENTICATED_FLAG) \
    X(93, SRTP_TX_LIFETIME_THRESHOLD) \
    X(94, SRTP_RX_NUM_KEYS) \
    X(95, SRTP_RX_MODE) \
    X(96, SRTP_RX_KEY) \
    X(97, SRTP_RX_CRYPTO_SUITE) \
    X(99, SRTP_RX_KEY_DERIVATION_RATE) \
    X(100, SRTP_RX_WINDOWS_SIZE_HINT) \
    X(101, SRTP_RX_UNENCRYPTED_FLAG) \
    X(102, SRTCP_RX_UNENCRYPTED_FLAG) \
    X(103, SRTP_RX_UNAUTHENTICATED_FLAG) \
    X(104, DTMF_PAYLOAD_TYPE)

#define TOVK_TELE_CTRL_MODES(X) \
    X(2, SIG_MON)

#define TOVK_TELE_CTRL_EVENTS(X) \
    X(2, HARDWARE_LIST) \
    X(3, CONTROLLER_RESET_DONE) \
    X(4, SIGNALING_DONE) \
    X(5, SIGNALING_POLL) \
    X(6, SIG_MON_STARTED) \
    X(7, SIG_MON_FINISHED) \
    X(8, SIG_FINISHED) \
    X(9, SIG_STATE) \
    X(10, PARAMS_SAVED) \
    X(11, LINE_COEFFICIENTS) \
    X(12, NETWORK_CONFIG_DONE) \
    X(13, NETWORK_CONFIG_INFO) \
    X(14, NETWORK_CONFIG_SAVED) \
    X(15, NET_QUERY_RESPONSE)

#define TOVK_TELE_CTRL_REQUESTS(X) \
    X(2, RESOURCE_LIST) \
    X(3, RESET_CONTROLLER) \
    X(4, SIGNALING) \
    X(5, SIGNALING_POLL) \
    X(6, SIG_SET) \
    X(7, PARAMS_SAVE) \
    X(8, DOWNLOAD_LINE_COEFFICIENTS) \
    X(9, UPLOAD_LINE_COEFFICIENTS) \
    X(10, NETWORK_CONFIG_SET) \
    X(11, NETWORK_CONFIG_GET) \
    X(12, NETWORK_CONFIG_SAVE) \
    X(13, NET_QUERY)

#define TOVK_TELE_CTRL_TAGS(X) \
    X(2, SYS_BUS_SELECT) \
    X(3, BUS_CLK) \
    X(4, MVIP_SEC8K) \
    X(5, LINE_TYPE) \
    X(6, CLK_CONFIG) \
    X(7, LINE_CODING) \
    X(8, LINE_LOOPBACK) \
    X(9, SIGNAL_MODE) \
    X(10, FACILITIES_DATA_LINK) \
    X(11, T1_SIGNAL_PROTOCOL) \
    X(13, T1_LINE_BUILD_OUT) \
    X(14, HARDWARE_LIST) \
    X(15, HARDWARE_DESC) \
    X(16, PORT_UNIT) \
    X(17, HARDWARE_CAPABILITIES) \
    X(18, PORT_TYPES) \
    X(19, LINE_ENCODING) \
    X(20, PORT_TYPE) \
    X(21, BUS_SPEED) \
    X(31, SIG_STATE_OUT_0) \
    X(32, SIG_DURATION_OUT_0) \
    X(33, SIG_STATE_OUT_1) \
    X(34, SIG_IN) \
    X(35, SIG_OUT) \
    X(36, TIME_SLOT) \
    X(37, STREAM) \
    X(38, SIG_DURATION_IN_0) \
    X(39, SIG_STATE_IN_1) \
    X(40, SIG_STATE_IN_0) \
    X(41, H110_CLOCK_MODE) \
    X(42, H110_MASTER_DRIVE) \
    X(43, H110_SLAVE_SOURCE) \
    X(44, H110_MASTER_REF) \
    X(45, H110_MASTER_REF_FALLBK) \
    X(46, H110_NETREF_DRIVE) \
    X(47, H110_NETREF_SOURCE) \
    X(57, MONITOR_RX_BITS) \
    X(58, MONITOR_TX_BITS) \
    X(59, LINE_COEFFICIENTS) \
    X(60, BIT_RATE) \
    X(61, INPUT_GAIN) \
    X(62, OUTPUT_GAIN) \
    X(63, UNIT) \
    X(64, ADDRESS_FAMILY) \
    X(65, LOCAL_ADDRESS) \
    X(66, NETMASK) \
    X(67, GATEWAY1) \
    X(68, SPEED) \
    X(69, DUPLEX) \
    X(70, FULLDUP_FLOW_CTRL) \
    X(71, MAC_ADDR) \
    X(72, ARP_TIMEOUT) \
    X(73, FLUSH_ARP) \
    X(74, REPORT_MASK) \
    X(75, DOT3X_INDEX) \
    X(76, DOT3_EXCESSIVE_COLL) \
    X(77, DOT3_LATE_COLL) \
    X(78, DOT3_INTERNAL_MAC_TX_ERRS) \
    X(79, DOT3_CARRIER_SENSE_ERRS) \
    X(80, DOT3_DEFERRED_TRANSMISSIONS) \
    X(81, DOT3_SINGLE_COLL_FRAMES) \
    X(82, DOT3_FCS_ERRS) \
    X(83, DOT3_ALLIGNMENT_ERRS) \
    X(84, DOT3_INTERNAL_MAC_RX_ERRS) \
    X(85, DOT3X_TX_GOOD_FRAMES) \
    X(86, DOT3X_RX_FLOW_CTRLS) \
    X(87, DOT3X_RX_GOOD_FRAMES) \
    X(88, DOT3X_RX_RESOURCE_ERRS) \
    X(89, DOT3X_RX_SHORT_FRAME_ERRS) \
    X(90, DOT3X_TX_FLOW_CTRLS) \
    X(91, IFXINDEX) \
    X(92, IFHIGHSPEED) \
    X(93, IFHCINOCTETS) \
    X(94, IFINUCASTPKTS) \
    X(95, IFINBROADCAST) \
    X(96, IFINMULTICASTPKTS) \
    X(97, IFHCINERRORS) \
    X(98, IFINUNKNOWNPROTOS) \
    X(99, IFHCOUTOCTETS) \
    X(100, IFOUTUCASTPKTS) \
    X(101, IFOUTBROADCASTPKTS) \
    X(102, IFOUTMULTICASTPKTS) \
    X(103, IFPHYSADDRESS) \
    X(104, UDPINDEX) \
    X(105, UDPINDATAGRAMS) \
    X(106, UDPNOPORTS) \
    X(107, UDPINERRORS) \
    X(108, UDPOUTDATAGRAMS) \
    X(109, ATINDEX) \
    X(110, ATPHYSADDRESS) \
    X(111, ATNETADDRESS) \
    X(112, ARP_TABLE) \
    X(113, ARP_ENTRY) \
    X(114, LINE_IMPEDANCE) \
    X(115, COUNTRY_CODE)

#define TOVK_VOCAB_ENUM_CALLSW_EV(n, name) CALLSW_EV_##name = n,
#define TOVK_VOCAB_ENUM_CALLSW_REQ(n, name) CALLSW_REQ_##name = n,
#define TOVK_VOCAB_ENUM_CALLSW_TAG(n, name) CALLSW_TAG_##name = n,
#define TOVK_VOCAB_ENUM_TELCTRL_MODE(n, name) TELCTRL_MODE_##name = n,
#define TOVK_VOCAB_ENUM_TELCTRL_EV(n, name) TELCTRL_EV_##name = n,
#define TOVK_VOCAB_ENUM_TELCTRL_REQ(n, name) TELCTRL_REQ_##name = n,
#define TOVK_VOCAB_ENUM_TELCTRL_TAG(n, name) TELCTRL_TAG_##name = n,

enum tovk_call_sw_event { TOVK_CALL_SW_EVENTS(TOVK_VOCAB_ENUM_CALLSW_EV) };
enum tovk_call_sw_request { TOVK_CALL_SW_REQUESTS(TOVK_VOCAB_ENUM_CALLSW_REQ) };
enum tovk_call_sw_tag { TOVK_CALL_SW_TAGS(TOVK_VOCAB_ENUM_CALLSW_TAG) };
enum tovk_tele_ctrl_mode { TOVK_TELE_CTRL_MODES(TOVK_VOCAB_ENUM_TELCTRL_MODE) };
enum tovk_tele_ctrl_event { TOVK_TELE_CTRL_EVENTS(TOVK_VOCAB_ENUM_TELCTRL_EV) };
enum tovk_tele_ctrl_request { TOVK_TELE_CTRL_REQUESTS(TOVK_VOCAB_ENUM_TELCTRL_REQ) };
enum tovk_tele_ctrl_tag { TOVK_TELE_CTRL_TAGS(TOVK_VOCAB_ENUM_TELCTRL_TAG) };

/* Types of the call-switch tags the host writes or reads (size class in
 * bits 0-1: byte, u16, u32, list; 0x20 a Boolean byte). */
#define CALLSW_TYPE_BYTE    0x00 /* CONN_MODE, PORT_CLASS, MEDIA_TYPE, CODEC, the T.38 options */
#define CALLSW_TYPE_U16     0x01 /* PORT_UNIT, PORT_STREAM, PORT_STREAM_SLOT, CONN_NUMBER, ports */
#define CALLSW_TYPE_U32     0x02 /* PORT_TYPE, IPv4 addresses, JITTER_DEPTH, scope ids */
#define CALLSW_TYPE_LIST    0x03 /* PCM_CONN_SOURCE, PCM_CONN_DEST, PORT_DESC */
#define CALLSW_TYPE_BOOLEAN 0x20 /* REORDER_ENABLE, KEEP_IP_PORT_OPEN */
#define CALLSW_IPV6_ADDR_LEN 16  /* value bytes of an IPv6 address tag (58 to 63) */

/* Port classes of an endpoint (tag PORT_CLASS). Other values name TDM
 * ports of the board and are passed through. */
#define CALLSW_CLASS_CHANNEL  0  /* a channel of the module; unit = channel number */
#define CALLSW_CLASS_UDPTL    12 /* T.38 over UDPTL */
#define CALLSW_CLASS_NETWORK  15 /* a network channel: unit = trunk, slot = B-channel */
#define CALLSW_CLASS_IP_ANY   16 /* with a disconnect: every IP connection of the unit */
#define CALLSW_CLASS_RTP      19 /* voice over RTP */

/* Connection mode (tag CONN_MODE). */
#define CALLSW_CONN_DIR_MASK   0x03 /* 1 or 2 one way each, 3 both ways */
#define CALLSW_CONN_BOTH_WAYS  0x03
#define CALLSW_CONN_MODIFY     0x40 /* change the parameters of a connection */
#define CALLSW_CONN_DISCONNECT 0x80

/* Media of the line's channel (tag MEDIA_TYPE). */
#define CALLSW_MEDIA_CIRCUIT 10
#define CALLSW_MEDIA_IP      11

/* Port units of telephony control: 0 is the module's bus, 1 to n its line
 * ports; a line on channel c owns unit c - 1. */
#define TELCTRL_MAX_PORT_UNITS 60

#endif
