/*
 * Turns a stream's connect or disconnect into one call-switch request for the board module
 * carrying the call, and tracks whether that request is outstanding. A connect is routed by the
 * stream's port class to the RTP or UDPTL sender; disconnects have one sender for both classes.
 * Each sender first builds its source and destination lists, then makes the stream active and puts
 * it in a pending state, then forms the tags in a local Request and hands the packet to Send. If a
 * list, the packet or the send fails, the stream goes back to Inactive, so IsSwitchEventPending
 * doesn't count a request that never left.
 */
#include "host_media_record.h"

#include <strings.h>

#include <cstring>

#include "ecc_packet.h"
#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_controller.h"
#include "host_util.h"
#include "pktcodec.h"
#include "tovk_telctrl_vocab.h"

// The format must be a string literal, since it is joined to the module and channel prefix. The
// macro calls member functions, so it works just inside CHostMediaRecord methods and lambdas that
// capture this.
#define HMR_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

namespace {

// Tag type codes passed to form_add_tag. A kList tag carries a pointer and a byte length; the
// others are sent through Request::value, which carries the number itself.
constexpr uint32_t kU8 = 0x00, kU16 = 0x01, kU32 = 0x02, kList = 0x03, kS32 = 0x06, kBool = 0x20;
constexpr uint32_t kPcmConn = 2;
// Capacity in bytes of every connect list and key list built here. It is also the starting value
// of the length arguments, which the builders take by pointer.
constexpr int kListSize = 256;

// One PCM_CONN request formed in its own buffer.
struct Request {
    // The packet header goes with the buffer below, so a Request has to stay in scope until Send
    // has returned.
    args_packet pa;
    unsigned char buf[TOVK_PKT_MAX_SIZE];
    // Sticky result: once forming the command or adding a tag fails, it stays false and later tags
    // are skipped. A sender can therefore chain all its tags and test ok once at the end.
    bool ok = true;
    Request()
    {
        std::memset(&pa, 0, sizeof(pa));
        pa.facility = TOVK_CALL_SW_FACILITY;
        pa.verb = TOVK_VERB_REQUEST;
        pa.specifier = kPcmConn;
        pa.timeout = 0xFFFFFFFFu;
        // Forming the command comes first because the tags are added to the packet it lays out in
        // buf. A failure here makes every later tag() call a no-op.
        ok = ecc_form_cmd(&pa, buf, sizeof(buf), 0, 0, 0, static_cast<void *>(nullptr)) >= 0;
    }
    Request &tag(uint32_t id, uint32_t type, uint32_t len, const void *data)
    {
        if (!ok)
            return *this;
        pa.tag_id = id;
        pa.tag_type = type;
        pa.tag_data_len = len;
        pa.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
        // The second argument is the end of buf, the limit for the added tag. A negative result
        // clears ok.
        ok = pyrn::pkt::form_add_tag(&pa, buf + sizeof(buf)) >= 0;
        return *this;
    }
    // The number travels in the data pointer itself with a length of 0, so no storage has to
    // outlive the call. For example, value(id, kBool, 1) passes the pointer value 1, which must
    // not be dereferenced.
    Request &value(uint32_t id, uint32_t type, uint32_t v)
    {
        return tag(id, type, 0, reinterpret_cast<void *>(uintptr_t(v)));
    }
    Request &list(uint32_t id, const uint8_t *l, int length) { return tag(id, kList, uint32_t(length), l); }
};

// Clamps a signed setting to 0..max before it is made unsigned, so a negative one can't turn into
// a huge number. With max 1024, -5 gives 0, 700 stays 700 and 2000 gives 1024.
uint32_t capped(int32_t v, int32_t max) { return v < 0 ? 0 : uint32_t(v > max ? max : v); }

// Clamps the count to 0..4, the number of rows in the tx and rx key arrays of the RTP sender, so a
// bad count can't index past them. A count of 7 is used as 4 and -1 as 0. The line itself must not
// be null.
int key_count(const CIPI_crypto_line *l)
{
    return l->key_count < 0 ? 0 : (l->key_count > 4 ? 4 : l->key_count);
}

}  // namespace

// The offer has no initializer in the class, so it is cleared here before anyone can read it. The
// controller may be null; the number getters then give 0 and Send fails.
CHostMediaRecord::CHostMediaRecord(CHostMediaController *controller) : controller_(controller)
{
    ClearMediaSingleOffer();
}

// Falls back to 0 without a controller, which keeps the trace macro usable in that state.
uint32_t CHostMediaRecord::GetModuleNum() const { return controller_ != nullptr ? controller_->GetModuleNum() : 0; }
uint32_t CHostMediaRecord::GetChannelNum() const { return controller_ != nullptr ? controller_->GetChannelNum() : 0; }

void CHostMediaRecord::SetMediaState(MediaState s)
{
    // Traced before the assignment, because the message shows both the old and the new state.
    HMR_TRACE(ECC_TRACE_VERBOSE, "Media state change from %s to %s: hmc=0x%p, hmr=0x%p, hms=0x%p ",
              GetCallStateName(state_), GetCallStateName(s), static_cast<void *>(controller_),
              static_cast<void *>(this), static_cast<void *>(active_));
    state_ = s;
}

void CHostMediaRecord::SetMediaSingleOffer(const CIPI_single_offer *o)
{
    // A null offer is ignored and the previous one stays in place; use ClearMediaSingleOffer to
    // drop it.
    if (o != nullptr)
        std::memcpy(&offer_, o, sizeof(offer_));
}

void CHostMediaRecord::ClearMediaSingleOffer()
{
    std::memset(&offer_, 0, sizeof(offer_));
    // Has to follow the memset, which would otherwise wipe it: a cleared offer is all zero except
    // for this family value.
    offer_.ip_family = 2;
}

CHostMediaStream *CHostMediaRecord::GetMediaStream(const char *media_class)
{
    if (media_class != nullptr && strcasecmp(media_class, "audio") == 0)
        return GetAudioMediaStream();
    if (media_class != nullptr && strcasecmp(media_class, "image") == 0) {
        // With no controller or no call record the unique-port setting can't be read, and the
        // image class then shares the audio stream.
        const CHostCallRecord *r = controller_ != nullptr ? controller_->GetCallRecord() : nullptr;
        return r != nullptr && r->UseUniqueMediaIpPort() ? GetImageMediaStream() : GetAudioMediaStream();
    }
    HMR_TRACE(ECC_TRACE_ERROR, "GetMediaStream:unknown media class %s: hmc=0x%p, hmr=0x%p",
              media_class != nullptr ? media_class : "", static_cast<void *>(controller_), static_cast<void *>(this));
    return nullptr;
}

// Goes by the streams' own states, not by active_, so the two can differ. Audio is looked at
// before image and wins if both are in use.
CHostMediaStream *CHostMediaRecord::FindActiveMediaStream()
{
    for (CHostMediaStream &s : streams_)
        if (s.GetMediaState() != CHostMediaStream::Inactive)
            return &s;
    return nullptr;
}

// Leaves active_ as it was, so GetActiveMediaStream can still return a stream that is now
// Inactive.
void CHostMediaRecord::SetAllMediaStreamsInactive()
{
    for (CHostMediaStream &s : streams_)
        s.SetMediaState(CHostMediaStream::Inactive);
}

// A request is outstanding while a stream connects, clears or is being
// modified: the board answers each one, and one reply at a time.
bool CHostMediaRecord::IsSwitchEventPending() const
{
    // Looks at the streams' states alone; the record's own state_ plays no part. One pending
    // stream is enough to report true.
    for (const CHostMediaStream &s : streams_) {
        const int32_t st = s.GetMediaState();
        if (st == CHostMediaStream::MediaConnecting || st == CHostMediaStream::MediaClearing ||
            st == CHostMediaStream::MediaModifying)
            return true;
    }
    return false;
}

int32_t CHostMediaRecord::SrtpSuiteCode(const char *suite)
{
    if (suite == nullptr)
        return 0;
    // The limit of 52 bounds the read for a suite field that has no terminator. Both names are
    // shorter than that, so their terminators are compared too and the whole name must match, in
    // any case: the same name with an extra letter at the end gives 0.
    if (strncasecmp(suite, "AES_CM_128_HMAC_SHA1_80", 52) == 0)
        return kSuiteAes128Sha1_80;
    if (strncasecmp(suite, "AES_CM_128_HMAC_SHA1_32", 52) == 0)
        return kSuiteAes128Sha1_32;
    return 0;
}

// Last step of all the senders. On success the stream keeps the pending state its caller gave it;
// on failure it becomes Inactive, though active_ still points to it.
bool CHostMediaRecord::Send(CHostMediaStream *s, args_packet *pa, m_tovk_addr address, const char *who)
{
    // Recorded before the send, so a formed request that could not be sent still reports its
    // length.
    last_length_ = pa->cmd_len;
    // Only the module and machine of the address are used here. Its channel has already gone into
    // the destination list built by the sender.
    m_tovk_addr to{TOVK_CALL_SW_FACILITY, 1, address.mm_bModule, address.mm_bMachine};
    const bool ok = controller_ != nullptr && controller_->SendPacket(&to, pa);
    if (!ok) {
        s->SetMediaState(CHostMediaStream::Inactive);
        HMR_TRACE(ECC_TRACE_ERROR, "%s:SendPacket failed: hmc=0x%p, hmr=0x%p", who, static_cast<void *>(controller_),
                  static_cast<void *>(this));
    }
    return ok;
}

bool CHostMediaRecord::SendSwitchConnectPacket(CHostMediaStream *s, CHostCallRecord *context, m_tovk_addr address)
{
    // Must come before the trace, which reads many fields of the stream.
    if (!CHostMediaStream::ValidMediaStream(s))
        return false;
    HMR_TRACE(ECC_TRACE_BASIC,
              "SendSwitchConnectPacket: context=0x%p, hmc=0x%p, hmr=0x%p, class=0x%x, mode=0x%x, codec=%d, "
              "local=%s:%d, remote=%s:%d, media_state=%s(%d)",
              static_cast<void *>(context), static_cast<void *>(controller_), static_cast<void *>(this),
              unsigned(s->GetSwitchConnectClass()), unsigned(s->GetSwitchConnectMode()), int(s->GetAudioCodec()),
              s->GetLocalMediaIpAddress(), int(s->GetLocalMediaIpPort()), s->GetRemoteMediaIpAddress(),
              int(s->GetRemoteMediaIpPort()), GetCallStateName(state_), int(state_));
    switch (s->GetSwitchConnectClass()) {
    case CHostMediaStream::kClassUdptl: return SendUdptlSwitchConnectPacket(s, context, address);
    case CHostMediaStream::kClassRtp: return SendRtpSwitchConnectPacket(s, context, address);
    default:
        // An unknown class is refused before anything is built, and the stream's state is left
        // unchanged.
        HMR_TRACE(ECC_TRACE_ERROR, "SendSwitchConnectPacket: invalid port class %d: hmc=0x%p, hmr=0x%p",
                  int(s->GetSwitchConnectClass()), static_cast<void *>(controller_), static_cast<void *>(this));
        return false;
    }
}

// Connects or modifies an RTP stream, with SRTP tags if both ends have keys. All lists and suites
// are settled before the stream's state changes to pending, and the packet is formed last.
bool CHostMediaRecord::SendRtpSwitchConnectPacket(CHostMediaStream *s, CHostCallRecord *context, m_tovk_addr address)
{
    if (!CHostMediaStream::ValidMediaStream(s) || context == nullptr || controller_ == nullptr)
        return false;
    const char *who = "SendRtpSwitchConnectPacket";
    // Common failure exit: traces the step, makes the stream Inactive and returns false, so a
    // caller can write return failed(...).
    auto failed = [&](const char *what) {
        HMR_TRACE(ECC_TRACE_ERROR, "SendRtpSwitchConnectPacket:%s failed: hmc=0x%p, hmr=0x%p", what,
                  static_cast<void *>(controller_), static_cast<void *>(this));
        s->SetMediaState(CHostMediaStream::Inactive);
        return false;
    };
    uint8_t source[kListSize], dest[kListSize];
    // Each length goes in as the buffer's capacity and comes back as the number of bytes used,
    // which is what the list tags below send.
    int source_len = sizeof(source), dest_len = sizeof(dest);
    if (s->BuildRtpSourceConnectList(s->GetSwitchConnectMode(), source, &source_len) != 0)
        return failed("BuildRtpSourceConnectList");
    if (s->BuildDestinationConnectList(dest, &dest_len, address.mm_bChannel) != 0)
        return failed("BuildDestinationConnectList");
    const CIPI_crypto_line *local = s->GetLocalCryptoLine(), *remote = s->GetRemoteCryptoLine();
    // The local keys decide whether the stream is secured, but not until the remote port is known.
    // With one local key and remote port 0, the request goes out without SRTP tags.
    const bool secure = s->GetRemoteMediaIpPort() != 0 && key_count(local) > 0;
    int32_t tx_suite = 0, rx_suite = 0;
    if (secure) {
        // Local keys without remote ones leave the receive direction without a key, so the connect
        // is refused rather than sent as plain RTP.
        if (key_count(remote) == 0) {
            HMR_TRACE(ECC_TRACE_ERROR,
                      "SendRtpSwitchConnectPacket: failed No crypto info: hmc=0x%p, hmr=0x%p, local crypto "
                      "line=0x%p (%d), remote crypto line=0x%p (%d)",
                      static_cast<void *>(controller_), static_cast<void *>(this), static_cast<const void *>(local),
                      key_count(local), static_cast<const void *>(remote), key_count(remote));
            s->SetMediaState(CHostMediaStream::Inactive);
            return false;
        }
        // Each direction is keyed by its own line's suite: a 32-bit tag
        // suite keyed as an 80-bit one would fail every packet.
        tx_suite = SrtpSuiteCode(local->crypto_suite);
        rx_suite = SrtpSuiteCode(remote->crypto_suite);
        // Code 0 means the suite has no board code. Either direction being unknown stops the whole
        // request, as both codes are sent below.
        if (tx_suite == 0 || rx_suite == 0) {
            HMR_TRACE(ECC_TRACE_ERROR,
                      "SendRtpSwitchConnectPacket: unsupported crypto suite: hmc=0x%p, hmr=0x%p, local=%.52s, "
                      "remote=%.52s",
                      static_cast<void *>(controller_), static_cast<void *>(this), local->crypto_suite,
                      remote->crypto_suite);
            s->SetMediaState(CHostMediaStream::Inactive);
            return false;
        }
    }
    // One row per key, up to the 4 that key_count allows. The rows must live until the tags are
    // added, because list() takes a pointer to them.
    uint8_t tx[4][kListSize], rx[4][kListSize];
    int tx_len[4] = {}, rx_len[4] = {};
    const QZxSRTPInfo *settings = controller_->GetSRTPInfo();
    // The secure test in the loop condition skips the key lists for plain RTP. The key's index k
    // is passed along with the key, and the local and remote lines are numbered separately from 0.
    for (int k = 0; secure && k < key_count(local); ++k) {
        tx_len[k] = kListSize;
        if (CHostMediaStream::BuildSrtpConnectList(tx[k], &tx_len[k], &local->keys[k], settings, k) != 0)
            return failed("BuildSrtpConnectList Tx");
    }
    for (int k = 0; secure && k < key_count(remote); ++k) {
        rx_len[k] = kListSize;
        if (CHostMediaStream::BuildSrtpConnectList(rx[k], &rx_len[k], &remote->keys[k], settings, k) != 0)
            return failed("BuildSrtpConnectList Rx");
    }
    // From here on the stream counts as active and pending. The state has to be set before Send,
    // which overwrites it with Inactive on failure; set afterwards, it would hide that failure.
    SetActiveMediaStream(s);
    s->SetMediaState((s->GetSwitchConnectMode() & CHostMediaStream::kModeModify) != 0 ? CHostMediaStream::MediaModifying
                                                                                     : CHostMediaStream::MediaConnecting);
    const QZxRTPInfo *rtp = controller_->GetRTPInfo();
    Request q;
    // A tag that doesn't fit makes the rest of the chain do nothing, and q.ok reports it below.
    // The payload type tag falls back to 2 when the stream has none: 101 is sent as 101, 0 as 2.
    q.value(CALLSW_TAG_BYPASS_RESET, kBool, 1)
        .value(CALLSW_TAG_CONN_MODE, kU8, s->GetSwitchConnectMode())
        .value(CALLSW_TAG_CODEC, kU8, uint32_t(s->GetAudioCodec()))
        .value(CALLSW_TAG_FRAME_DURATION, kU16, rtp->rtp_frame_duration)
        .value(CALLSW_TAG_JITTER_DEPTH, kU32, uint32_t(rtp->rtp_jitter_buffer_depth))
        .value(CALLSW_TAG_REORDER_ENABLE, kBool, rtp->rtp_reorder_enable)
        .value(CALLSW_TAG_SILENCE_CTRL, kU8, rtp->rtp_silence_control)
        .value(CALLSW_TAG_TOS, kU8, rtp->rtp_type_of_service)
        .value(CALLSW_TAG_FRAME_REPLACEMENT, kU8, rtp->rtp_voice_frame_replacement)
        .value(CALLSW_TAG_DTMF_PAYLOAD_TYPE, kU8, s->GetTelephoneEventType() != 0 ? s->GetTelephoneEventType() : 2)
        .list(CALLSW_TAG_PCM_CONN_SOURCE, source, source_len)
        .list(CALLSW_TAG_PCM_CONN_DEST, dest, dest_len)
        .value(TOVK_COM_HOST_CONTEXT, kU32, context->Reference());
    if (secure) {
        q.value(CALLSW_TAG_SRTP_SRTP_ENABLE, kBool, 1);
        // Each key gets its own tag, so the same tag id repeats. Two local keys and one remote key
        // give two TX_KEY tags and one RX_KEY tag, matched by the counts 2 and 1 that follow.
        for (int k = 0; k < key_count(local); ++k)
            q.list(CALLSW_TAG_SRTP_TX_KEY, tx[k], tx_len[k]);
        for (int k = 0; k < key_count(remote); ++k)
            q.list(CALLSW_TAG_SRTP_RX_KEY, rx[k], rx_len[k]);
        // Transmit settings come from the local crypto line and receive settings from the remote
        // one. Swapping them would key each direction with the other side's parameters.
        q.value(CALLSW_TAG_SRTP_TX_NUM_KEYS, kU8, uint32_t(key_count(local)))
            .value(CALLSW_TAG_SRTP_TX_MODE, kS32, 1)
            .value(CALLSW_TAG_SRTP_TX_CRYPTO_SUITE, kS32, uint32_t(tx_suite))
            .value(CALLSW_TAG_SRTP_TX_KEY_DERIVATION_RATE, kU16, local->kdr)
            .value(CALLSW_TAG_SRTP_TX_WINDOWS_SIZE_HINT, kU16, local->wsh)
            .value(CALLSW_TAG_SRTP_TX_UNENCRYPTED_FLAG, kU16, local->unencrypted_srtp)
            .value(CALLSW_TAG_SRTCP_TX_UNENCRYPTED_FLAG, kU16, local->unencrypted_srtcp)
            .value(CALLSW_TAG_SRTP_TX_UNAUTHENTICATED_FLAG, kU16, local->unauthenticated_srtp)
            .value(CALLSW_TAG_SRTP_RX_NUM_KEYS, kU8, uint32_t(key_count(remote)))
            .value(CALLSW_TAG_SRTP_RX_MODE, kS32, 1)
            .value(CALLSW_TAG_SRTP_RX_CRYPTO_SUITE, kS32, uint32_t(rx_suite))
            .value(CALLSW_TAG_SRTP_RX_KEY_DERIVATION_RATE, kU16, remote->kdr)
            .value(CALLSW_TAG_SRTP_RX_WINDOWS_SIZE_HINT, kU16, remote->wsh)
            .value(CALLSW_TAG_SRTP_RX_UNENCRYPTED_FLAG, kU16, remote->unencrypted_srtp)
            .value(CALLSW_TAG_SRTCP_RX_UNENCRYPTED_FLAG, kU16, remote->unencrypted_srtcp)
            .value(CALLSW_TAG_SRTP_RX_UNAUTHENTICATED_FLAG, kU16, remote->unauthenticated_srtp);
    }
    // This single test covers the command and all the tags. The stream was already marked pending
    // above, so that has to be undone here because Send won't run.
    if (!q.ok) {
        // a request past the packet's 1024 bytes is refused like a failed send
        last_length_ = 0;
        s->SetMediaState(CHostMediaStream::Inactive);
        HMR_TRACE(ECC_TRACE_ERROR, "%s:SendPacket failed: hmc=0x%p, hmr=0x%p", who, static_cast<void *>(controller_),
                  static_cast<void *>(this));
        return false;
    }
    return Send(s, &q.pa, address, who);
}

// Connects a T.38 fax stream over UDPTL. It follows the same order as the RTP sender, but has no
// key handling and takes its settings from the controller's T.38 block.
bool CHostMediaRecord::SendUdptlSwitchConnectPacket(CHostMediaStream *s, CHostCallRecord *context,
                                                    m_tovk_addr address)
{
    if (!CHostMediaStream::ValidMediaStream(s) || context == nullptr || controller_ == nullptr)
        return false;
    const char *who = "SendUdptlSwitchConnectPacket";
    auto failed = [&](const char *what) {
        HMR_TRACE(ECC_TRACE_ERROR, "SendUdptlSwitchConnectPacket:%s failed: hmc=0x%p, hmr=0x%p", what,
                  static_cast<void *>(controller_), static_cast<void *>(this));
        s->SetMediaState(CHostMediaStream::Inactive);
        return false;
    };
    uint8_t source[kListSize], dest[kListSize];
    int source_len = sizeof(source), dest_len = sizeof(dest);
    if (s->BuildUdptlSourceConnectList(s->GetSwitchConnectMode(), source, &source_len) != 0)
        return failed("BuildUdptlSourceConnectList");
    if (s->BuildDestinationConnectList(dest, &dest_len, address.mm_bChannel) != 0)
        return failed("BuildDestinationConnectList");
    SetActiveMediaStream(s);
    // Used for every mode, as this sender doesn't test the modify bit the way the RTP one does.
    s->SetMediaState(CHostMediaStream::MediaConnecting);
    const QZxT38Info *t = controller_->GetT38Info();
    Request q;
    // The packet size is clamped to 0..1024 before it goes into a 16-bit tag, so a setting of 1400
    // is sent as 1024. The other fax settings are passed on unclamped.
    q.value(CALLSW_TAG_BYPASS_RESET, kBool, 1)
        .value(CALLSW_TAG_CONN_MODE, kU8, s->GetSwitchConnectMode())
        .list(CALLSW_TAG_PCM_CONN_SOURCE, source, source_len)
        .list(CALLSW_TAG_PCM_CONN_DEST, dest, dest_len)
        .value(TOVK_COM_HOST_CONTEXT, kU32, context->Reference())
        .value(CALLSW_TAG_T38_VERSION, kU8, uint32_t(t->t38_fax_version))
        .value(CALLSW_TAG_FILL_BIT_REMOVAL, kU8, uint32_t(t->t38_fax_fill_bit_removal))
        .value(CALLSW_TAG_MMR_TRANSCODING, kU8, uint32_t(t->t38_fax_transcoding_MMR))
        .value(CALLSW_TAG_JBIG_TRANSCODING, kU8, uint32_t(t->t38_fax_transcoding_JBIG))
        .value(CALLSW_TAG_DATA_RATE_MANAGEMENT, kU8, uint32_t(t->t38_fax_rate_management))
        .value(CALLSW_TAG_ERROR_CORRECTION_TYPE, kU8, uint32_t(t->t38_fax_udp_EC))
        .value(CALLSW_TAG_PACKET_SIZE, kU16, capped(t->t38_fax_max_datagram_recv, 1024))
        .value(CALLSW_TAG_REDUNDANCY_CTRL, kU8, uint32_t(t->t38_UDPTL_redundancy_depth_control))
        .value(CALLSW_TAG_REDUNDANCY_IMAGE, kU8, uint32_t(t->t38_UDPTL_redundancy_depth_image))
        .value(CALLSW_TAG_T38T30_FASTNOTIFY, kU8, uint32_t(t->t38_t30_fastnotify))
        .value(CALLSW_TAG_T38_TOS, kU8, uint32_t(t->t38_type_of_service));
    // Chooses how the rate is expressed. With literal_values set, the bit rate itself goes in a
    // 32-bit tag and the datagram limit comes from the iaf field; otherwise an 8-bit rate value is
    // sent with the limit from the send field. Both branches clamp the buffer to 8192 and the
    // datagram to 1024.
    if (t->literal_values != 0)
        q.value(CALLSW_TAG_IAF_MAX_DATA_RATE, kU32, uint32_t(t->literal_bit_rate))
            .value(CALLSW_TAG_MAX_BUFFER, kU16, capped(t->t38_fax_max_buffer, 8192))
            .value(CALLSW_TAG_MAX_DATAGRAM, kU16, capped(t->t38_fax_max_datagram_iaf, 1024));
    else
        q.value(CALLSW_TAG_MAX_BIT_RATE, kU8, uint32_t(t->t38_max_bit_rate))
            .value(CALLSW_TAG_MAX_BUFFER, kU16, capped(t->t38_fax_max_buffer, 8192))
            .value(CALLSW_TAG_MAX_DATAGRAM, kU16, capped(t->t38_fax_max_datagram_send, 1024));
    // Here failed() also undoes the Connecting state set above, and the length of 0 tells
    // LastRequestLength callers that no request was formed.
    if (!q.ok) {
        last_length_ = 0;
        return failed("SendPacket");
    }
    return Send(s, &q.pa, address, who);
}

// Clears a connection of either class. The controller is not tested up front: without one, Send
// fails and makes the stream Inactive. A null context returns false with the state untouched.
bool CHostMediaRecord::SendSwitchDisconnectPacket(CHostMediaStream *s, CHostCallRecord *context, m_tovk_addr address)
{
    if (!CHostMediaStream::ValidMediaStream(s) || context == nullptr)
        return false;
    HMR_TRACE(ECC_TRACE_BASIC,
              "SendSwitchDisconnectPacket: context=0x%p, hmc=0x%p, hmr=0x%p, class=0x%x, mode=0x%x, local=%s:%d, "
              "remote=%s:%d, media_state=%s(%d)",
              static_cast<void *>(context), static_cast<void *>(controller_), static_cast<void *>(this),
              unsigned(s->GetSwitchConnectClass()), unsigned(s->GetSwitchConnectMode()), s->GetLocalMediaIpAddress(),
              int(s->GetLocalMediaIpPort()), s->GetRemoteMediaIpAddress(), int(s->GetRemoteMediaIpPort()),
              GetCallStateName(state_), int(state_));
    auto failed = [&](const char *what) {
        HMR_TRACE(ECC_TRACE_ERROR, "SendSwitchDisconnectPacket:%s failed: hmc=0x%p, hmr=0x%p", what,
                  static_cast<void *>(controller_), static_cast<void *>(this));
        s->SetMediaState(CHostMediaStream::Inactive);
        return false;
    };
    uint8_t source[kListSize], dest[kListSize];
    int source_len = sizeof(source), dest_len = sizeof(dest);
    // The source list has to be built by the builder of the stream's class. It gets the stream's
    // stored mode; the disconnect bit appears only in the mode tag below.
    switch (s->GetSwitchConnectClass()) {
    case CHostMediaStream::kClassUdptl:
        if (s->BuildUdptlSourceConnectList(s->GetSwitchConnectMode(), source, &source_len) != 0)
            return failed("BuildUdptlSourceConnectList");
        break;
    case CHostMediaStream::kClassRtp:
        if (s->BuildRtpSourceConnectList(s->GetSwitchConnectMode(), source, &source_len) != 0)
            return failed("BuildRtpSourceConnectList");
        break;
    default:
        HMR_TRACE(ECC_TRACE_ERROR, "SendSwitchDisconnectPacket: invalid port class %d: hmc=0x%p, hmr=0x%p",
                  int(s->GetSwitchConnectClass()), static_cast<void *>(controller_), static_cast<void *>(this));
        // Unlike a connect with an unknown class, a disconnect also makes the stream Inactive, so
        // it isn't left looking connected.
        s->SetMediaState(CHostMediaStream::Inactive);
        return false;
    }
    if (s->BuildDestinationConnectList(dest, &dest_len, address.mm_bChannel) != 0)
        return failed("BuildDestinationConnectList");
    SetActiveMediaStream(s);
    s->SetMediaState(CHostMediaStream::MediaClearing);
    // Drops the modify bit and adds the disconnect bit, keeping the other bits. A stream whose
    // mode is some base bits plus modify is sent as those base bits plus disconnect. The stream's
    // stored mode is not changed.
    const uint32_t mode = (uint32_t(s->GetSwitchConnectMode()) & ~uint32_t(CHostMediaStream::kModeModify)) |
                          CHostMediaStream::kModeDisconnect;
    Request q;
    // The connection is described by its mode, its two lists and the call's reference; codec, key
    // and fax tags are not sent for a disconnect.
    q.value(CALLSW_TAG_BYPASS_RESET, kBool, 1)
        .value(CALLSW_TAG_CONN_MODE, kU8, mode)
        .list(CALLSW_TAG_PCM_CONN_SOURCE, source, source_len)
        .list(CALLSW_TAG_PCM_CONN_DEST, dest, dest_len)
        .value(TOVK_COM_HOST_CONTEXT, kU32, context->Reference());
    // Takes the stream out of MediaClearing when the request could not be formed, since there will
    // be no reply to wait for.
    if (!q.ok) {
        last_length_ = 0;
        return failed("SendPacket");
    }
    return Send(s, &q.pa, address, "SendSwitchDisconnectPacket");
}
