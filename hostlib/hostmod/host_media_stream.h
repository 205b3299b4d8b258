// One media connection of a call between the board channel that carries it
// and the SIP peer: the local (board) and remote endpoints, the codec and
// telephone-event payload type, the SDES crypto lines of both directions,
// and how the board's call switch is to connect it. The stream forms the
// port lists of its call-switch requests.
#ifndef PYRN_HOSTMOD_HOST_MEDIA_STREAM_H
#define PYRN_HOSTMOD_HOST_MEDIA_STREAM_H

#include <sys/socket.h>

#include <cstdint>

#include "ccconf.h"
#include "cipi_api.h"
#include "pyrn_export.h"
#include "tovk_pkt.h"

class PYRN_API CHostMediaStream {
public:
    using MediaState = int32_t;  // the values of the call and media states
    static constexpr uint32_t HMS_MAGIC_ID = 0xE4027F95u;
    static constexpr MediaState Inactive = -1, MediaConnecting = 18, MediaConnected = 19, MediaClearing = 20,
                                MediaModifying = 28;
    // Connect-mode bits.
    static constexpr uint8_t kModeRemote = 0x01, kModeLocal = 0x02, kModeModify = 0x40, kModeDisconnect = 0x80;
    // Port classes.
    static constexpr uint8_t kClassBoard = 0, kClassUdptl = 12, kClassRtp = 19;

    CHostMediaStream() = default;
    ~CHostMediaStream() { magic_ = 0; }
    CHostMediaStream(const CHostMediaStream &) = delete;
    CHostMediaStream &operator=(const CHostMediaStream &) = delete;

    static bool ValidMediaStream(const CHostMediaStream *s) { return s != nullptr && s->magic_ == HMS_MAGIC_ID; }

    MediaState GetMediaState() const { return state_; }
    void SetMediaState(MediaState s) { state_ = s; }
    const char *GetLocalMediaIpAddress() const { return local_address_; }
    void SetLocalMediaIpAddress(const char *a);
    uint32_t GetLocalMediaIpPort() const { return local_port_; }
    void SetLocalMediaIpPort(uint32_t p) { local_port_ = p; }
    uint32_t GetLocalMediaIpFamily() const { return local_family_; }
    void SetLocalMediaIpFamily(uint32_t f) { local_family_ = f; }
    uint32_t GetLocalMediaIpScopeId() const { return scope_id_; }
    void SetLocalMediaIpScopeId(uint32_t s) { scope_id_ = s; }
    const char *GetRemoteMediaIpAddress() const { return remote_address_; }
    void SetRemoteMediaIpAddress(const char *a);
    uint32_t GetRemoteMediaIpPort() const { return remote_port_; }
    void SetRemoteMediaIpPort(uint32_t p) { remote_port_ = p; }
    uint32_t GetRemoteMediaIpFamily() const { return remote_family_; }
    void SetRemoteMediaIpFamily(uint32_t f) { remote_family_ = f; }
    void SetTelephoneEvent(int32_t e) { telephone_event_ = e; }
    int32_t GetTelephoneEvent() const { return telephone_event_; }
    uint32_t GetTelephoneEventType() const { return telephone_event_type_; }
    void SetTelephoneEventType(uint32_t t) { telephone_event_type_ = t; }
    CIPI_crypto_line *GetLocalCryptoLine() { return &local_crypto_; }
    void SetLocalCryptoLine(const CIPI_crypto_line *l);
    CIPI_crypto_line *GetRemoteCryptoLine() { return &remote_crypto_; }
    void SetRemoteCryptoLine(const CIPI_crypto_line *l);
    uint8_t GetSwitchConnectMode() const { return uint8_t(mode_); }
    void SetSwitchConnectMode(uint32_t m) { mode_ = m & 0xFF; }
    uint8_t GetSwitchConnectClass() const { return uint8_t(class_); }
    void SetSwitchConnectClass(uint32_t c) { class_ = c & 0xFF; }
    int32_t GetSwitchConnectRetryCount() const { return retries_; }
    void SetSwitchConnectRetryCount(int32_t r) { retries_ = r; }
    int32_t GetAudioCodec() const { return codec_; }
    void SetAudioCodec(int32_t c) { codec_ = c; }
    int32_t GetAudioPTime() const { return ptime_; }
    void SetAudioPTime(int32_t p) { ptime_ = p; }

    // The port lists of a request, into the caller's buffer of size bytes
    // (*length in: its size; out: the list's length). 0, or -1 when a tag
    // does not fit or an address does not convert under the local family.
    int BuildRtpSourceConnectList(int mode, uint8_t *buffer, int *length);
    int BuildUdptlSourceConnectList(int mode, uint8_t *buffer, int *length);
    int BuildDestinationConnectList(uint8_t *buffer, int *length, int unit);
    // One SRTP key's list (key number from 0); the settings are not read.
    static int BuildSrtpConnectList(uint8_t *buffer, int *length, const CIPI_inline_parameter *key,
                                    const QZxSRTPInfo *settings, int key_number);
    // The address tag of text under the stream's local family: IPv6 as 16
    // bytes in network order (held by the stream until the next call),
    // IPv4 as the u32 a<<24|b<<16|c<<8|d. False when the text is no address
    // of that family.
    bool FillArgPktWithIPAddress(args_packet *cursor, uint32_t tag_id, const char *text);

private:
    uint32_t magic_ = HMS_MAGIC_ID;
    MediaState state_ = Inactive;
    int32_t codec_ = 0;
    int32_t ptime_ = 0;
    uint32_t mode_ = 0;
    uint32_t class_ = 0;
    int32_t retries_ = 0;
    uint32_t local_family_ = 2;
    uint32_t local_port_ = 0;
    uint32_t scope_id_ = 0;
    char local_address_[128] = {};
    CIPI_crypto_line local_crypto_{};
    uint32_t remote_family_ = 2;
    int32_t telephone_event_ = 0;
    uint32_t telephone_event_type_ = 2;
    uint32_t remote_port_ = 0;
    char remote_address_[128] = {};
    CIPI_crypto_line remote_crypto_{};
    unsigned char v6_bytes_[16] = {};  // the last IPv6 address tag's value
};

#endif
