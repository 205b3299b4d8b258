// The media session of a call: its media state, the SDP description
// chosen for it, and its two streams (audio, image). It sends the
// streams' call-switch requests (PCM_CONN of facility 7) to the board
// module that carries the call: RTP, secure RTP and UDPTL connects, the
// modify of a connected RTP stream, and disconnects.
#ifndef PYRN_HOSTMOD_HOST_MEDIA_RECORD_H
#define PYRN_HOSTMOD_HOST_MEDIA_RECORD_H

#include <cstdint>

#include "cipi_api.h"
#include "host_media_stream.h"
#include "pyrn_export.h"
#include "tovk_types.h"

class CHostMediaController;
class CHostCallRecord;

class PYRN_API CHostMediaRecord {
public:
    using MediaState = int32_t;
    static constexpr uint32_t HMR_MAGIC_ID = 0x1F406275u;
    static constexpr int NumberOfMediaStreams = 2;
    // The suites' codes of the board's secure-RTP tags.
    static constexpr int32_t kSuiteAes128Sha1_80 = 1, kSuiteAes128Sha1_32 = 2;

    explicit CHostMediaRecord(CHostMediaController *controller);
    ~CHostMediaRecord() { magic_ = 0; }
    CHostMediaRecord(const CHostMediaRecord &) = delete;
    CHostMediaRecord &operator=(const CHostMediaRecord &) = delete;

    static bool ValidMediaRecord(const CHostMediaRecord *r) { return r != nullptr && r->magic_ == HMR_MAGIC_ID; }
    MediaState GetMediaState() const { return state_; }
    void SetMediaState(MediaState s);
    void SaveMediaState(MediaState s) { saved_state_ = s; }
    MediaState RestoreMediaState() const { return saved_state_; }
    CIPI_single_offer *GetMediaSingleOffer() { return &offer_; }
    void SetMediaSingleOffer(const CIPI_single_offer *o);
    void ClearMediaSingleOffer();
    CHostMediaStream *GetAudioMediaStream() { return &streams_[0]; }
    CHostMediaStream *GetImageMediaStream() { return &streams_[1]; }
    // "audio" or "image" (any case); the image stream is the audio one
    // unless the call uses unique media ports. Null for another class.
    CHostMediaStream *GetMediaStream(const char *media_class);
    CHostMediaStream *GetActiveMediaStream() const { return active_; }
    void SetActiveMediaStream(CHostMediaStream *s) { active_ = s; }
    CHostMediaStream *FindActiveMediaStream();
    void SetAllMediaStreamsInactive();
    bool IsSwitchEventPending() const;
    bool GetInitialSwitchSetupState() const { return setup_done_; }
    void SetInitialSwitchSetupState(bool v) { setup_done_ = v; }

    // The requests, to {7, 1, module, machine} of address; the context is
    // the call record, named to the board by its reference (HOST_CONTEXT).
    bool SendSwitchConnectPacket(CHostMediaStream *s, CHostCallRecord *context, m_tovk_addr address);
    bool SendRtpSwitchConnectPacket(CHostMediaStream *s, CHostCallRecord *context, m_tovk_addr address);
    bool SendUdptlSwitchConnectPacket(CHostMediaStream *s, CHostCallRecord *context, m_tovk_addr address);
    bool SendSwitchDisconnectPacket(CHostMediaStream *s, CHostCallRecord *context, m_tovk_addr address);
    // The length of the last request formed (0: none could be formed).
    uint32_t LastRequestLength() const { return last_length_; }
    // The board's code of an SDES suite name; 0 for a suite it has none for.
    static int32_t SrtpSuiteCode(const char *suite);

private:
    uint32_t GetModuleNum() const;
    uint32_t GetChannelNum() const;
    bool Send(CHostMediaStream *s, args_packet *pa, m_tovk_addr address, const char *who);

    MediaState state_ = -1;
    MediaState saved_state_ = -1;
    uint32_t magic_ = HMR_MAGIC_ID;
    CIPI_single_offer offer_;
    CHostMediaStream streams_[NumberOfMediaStreams];
    CHostMediaStream *active_ = nullptr;
    CHostMediaController *controller_;
    bool setup_done_ = false;
    uint32_t last_length_ = 0;
};

#endif
