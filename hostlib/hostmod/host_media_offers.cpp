// The media controller's SDP offers: building the host's own offer from its
// configuration (codecs, telephone events per RFC 4733, a T.38 image
// description, SDES crypto lines per RFC 4568), comparing a remote offer
// with it and choosing the description to answer with (RFC 3264), the
// answer to a capabilities offer, the keys the library generated, the
// remote RTP parameters, and the offer traces (a key only by its length).
#include <strings.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_media_stream.h"
#include "host_module.h"
#include "host_util.h"

// The format must be a string literal, since the "[%X,%X] " prefix is pasted onto it. The macro
// also calls GetModuleNum() and GetChannelNum() unqualified, so it works inside the controller's
// methods but not in the free helpers below.
#define HMC_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

namespace {

// These limits bound the walks over the fixed arrays of an offer, so none may exceed the declared
// size of its array.
constexpr int kMaxOffers = 10, kMaxFormats = 10, kMaxParams = 15, kMaxCrypto = 10, kMaxKeys = 4;
constexpr uint32_t kFamilyIpv4 = 2, kFamilyIpv6 = 10;

// Counts in an offer may come from the remote side, so they are clamped before they steer a loop:
// with a maximum of 10, -3 gives 0 and 12 gives 10.
int bounded(int32_t n, int max) { return n < 0 ? 0 : (n > max ? max : n); }
int offers_of(const CIPI_media_offer *o) { return bounded(o->count, kMaxOffers); }
int formats_of(const CIPI_single_offer *d) { return bounded(d->format_count, kMaxFormats); }
int params_of(const CIPI_single_offer *d) { return bounded(d->parameter_count, kMaxParams); }
int crypto_of(const CIPI_single_offer *d) { return bounded(d->crypto_count, kMaxCrypto); }

// Compares whole names without regard to case and stops after 50 characters, so a 50-byte field
// that is full and has no NUL is not overrun. "PCMU" equals "pcmu", but "pcm" does not.
bool same50(const char *a, const char *b) { return strncasecmp(a, b, 50) == 0; }

void put_text(char *to, size_t size, const char *from)
{
    // The precision limits how much of the source is read, which matters when it has no NUL;
    // snprintf then terminates the result. A null source gives an empty text, and size must be at
    // least 1.
    std::snprintf(to, size, "%.*s", int(size - 1), from != nullptr ? from : "");
}

// A text of a fixed field that need not hold its NUL.
std::string field(const char *f, size_t size) { return std::string(f, strnlen(f, size)); }

// The connection address of a family: the second media address when the
// family is its family and it is set, else the first.
const char *address_for(const CHostCallRecord *r, uint32_t family)
{
    const char *a2 = r->GetMediaIpAddress2();
    if (family == r->GetMediaIpFamily2() && a2 != nullptr && a2[0] != 0)
        return a2;
    // The result is never null, so callers can copy it without a test; with no address set it is
    // an empty text.
    return r->GetMediaIpAddress() != nullptr ? r->GetMediaIpAddress() : "";
}

void append_printf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_printf(std::string &out, const char *format, ...)
{
    // A piece longer than the buffer is cut: vsnprintf returns the length it wanted, so for 600
    // characters the append below takes 511. A negative result appends nothing.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0)
        out.append(buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

// Prints the counts as they stand but walks only the clamped number of entries, so a format count
// of 12 shows as 12 followed by ten formats. Text fields go through field() because they may lack
// a NUL.
void SingleOfferToString(int i, const CIPI_single_offer *d, std::string &out)
{
    if (d == nullptr)
        return;
    append_printf(out, "  [%d]:new media stream=%s\n", i, d->continuation == 0 ? "Yes" : "No");
    append_printf(out, "  [%d]:media class=%s\n", i, field(d->media_class, sizeof d->media_class).c_str());
    append_printf(out, "  [%d]:media transport=%s(%d)\n", i, GetCipiMediaTransportName(d->transport), d->transport);
    append_printf(out, "  [%d]:media address=%s\n", i,
                  field(d->connection_address, sizeof d->connection_address).c_str());
    append_printf(out, "  [%d]:media port=%d\n", i, int(d->port));
    append_printf(out, "  [%d];media ip family=%d\n", i, int(d->ip_family));
    append_printf(out, "  [%d]:Number media subclasses=%d\n", i, int(d->format_count));
    for (int f = 0; f < formats_of(d); ++f) {
        append_printf(out, "    [%d]:format=%s\n", f, field(d->formats[f].name, 50).c_str());
        append_printf(out, "    [%d]:payload=%d\n", f, int(d->formats[f].payload_type));
    }
    append_printf(out, "  [%d]Number media parameters=%d\n", i, int(d->parameter_count));
    for (int p = 0; p < params_of(d); ++p) {
        append_printf(out, "    [%d]:name=%s\n", p, field(d->parameters[p].name, 50).c_str());
        append_printf(out, "    [%d]:value=%s\n", p, field(d->parameters[p].value, 50).c_str());
    }
    if (d->crypto_count > 0) {
        append_printf(out, "  [%d]Number crypto lines=%d\n", i, int(d->crypto_count));
        for (int c = 0; c < crypto_of(d); ++c) {
            const CIPI_crypto_line &l = d->crypto[c];
            append_printf(out, "    [%d]:crypto suite=%s\n", c, field(l.crypto_suite, sizeof l.crypto_suite).c_str());
            for (int k = 0; k < bounded(l.key_count, kMaxKeys); ++k)
                append_printf(out, "        base64key size=%d\n",
                              int(strnlen(l.keys[k].key_text, sizeof l.keys[k].key_text)));
        }
    }
}

}  // namespace

// ---- Traces ----

void CHostMediaController::TraceMediaOffer(const char *label, const CIPI_media_offer *offer)
{
    // The level is tested first so that the text is not built when nobody will see it.
    if (!EccIsTracing(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE) || offer == nullptr)
        return;
    std::string out;
    append_printf(out, "[%X,%X] %s\n", GetModuleNum(), GetChannelNum(), label != nullptr ? label : "");
    append_printf(out, "Number media offers=%d\n", int(offer->count));
    for (int i = 0; i < offers_of(offer); ++i)
        SingleOfferToString(i, &offer->offers[i], out);
    // The text holds strings taken from the offer, so it is passed as an argument; used as the
    // format itself, a percent sign in it would be read as a directive. The whole offer goes out
    // in one call.
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "%s", out.c_str());
}

// A null label leaves out the heading line with the module and channel numbers, and the
// description is traced alone.
void CHostMediaController::TraceSingleOffer(const char *label, int index, const CIPI_single_offer *d)
{
    if (!EccIsTracing(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE) || d == nullptr)
        return;
    std::string out;
    if (label != nullptr)
        append_printf(out, "[%X,%X] %s\n", GetModuleNum(), GetChannelNum(), label);
    SingleOfferToString(index, d, out);
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "%s", out.c_str());
}

// ---- Building the local offer ----

void CHostMediaController::SetOfferID(CIPI_media_offer *offer)
{
    if (offer == nullptr)
        return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // NTP seconds (since 1900) as RFC 4566 suggests for o= lines.
    offer->session_id = static_cast<unsigned long>(ts.tv_sec) + 2208988800UL;
    // The division drops the part below a microsecond: 123456789 ns becomes 123456000.
    offer->session_version = static_cast<unsigned long>(ts.tv_nsec / 1000) * 1000UL;
}

namespace {

// Appends the descriptions of a kind in one family; false when one had to
// be left out.
bool append_kind(CHostMediaController *c, CIPI_media_offer *offer, const char *kind, uint32_t family)
{
    // A null kind adds nothing and counts as whole, which also keeps a null pointer away from the
    // %s of the callers' warnings.
    if (kind == nullptr)
        return true;
    // The lengths 6 and 4 take in the terminating NUL, so only the exact word matches, in either
    // case. An unknown kind adds nothing and still returns true.
    const bool audio = strncasecmp(kind, "audio", 6) == 0;
    const bool image = strncasecmp(kind, "image", 6) == 0;
    const bool all = strncasecmp(kind, "all", 4) == 0;
    // The Add calls below stand to the left of the &&, so each one runs even when an earlier one
    // has already failed.
    bool whole = true;
    if (audio || all)
        whole = c->AddAudioMediaOffer(offer, family) && whole;
    if (image || all)
        whole = c->AddImageMediaOffer(offer, family) && whole;
    return whole;
}

}  // namespace

// The families in order of the call's preference: ipv4_only (and any
// unknown value), ipv6_only, ipv4_preferred, ipv6_preferred. An offer that
// cannot hold every description keeps them in building order (the
// preferred family first) and says so once.
int CHostMediaController::QueryDeviceMediaCapabilities(CIPI_media_offer *offer, const char *kind)
{
    // A zero in the second place means there is no second family. Without a call record the
    // preference counts as 0, which gives IPv4 alone.
    uint32_t families[2] = {kFamilyIpv4, 0};
    switch (m_call_record != nullptr ? m_call_record->GetMediaIpFamilyPreference() : 0) {
    case 1: families[0] = kFamilyIpv6; break;
    case 2: families[1] = kFamilyIpv6; break;
    case 3: families[0] = kFamilyIpv6; families[1] = kFamilyIpv4; break;
    default: break;
    }
    if (offer == nullptr)
        return 1;
    // The Add methods append at offer->count, and callers pass uninitialised locals, so the offer
    // must be cleared before anything is added.
    std::memset(offer, 0, sizeof(*offer));
    SetOfferID(offer);
    bool whole = true;
    for (uint32_t family : families)
        if (family != 0)
            whole = append_kind(this, offer, kind, family) && whole;
    if (!whole)
        HMC_TRACE(ECC_TRACE_WARNING, "QueryDeviceMediaCapabilities: hmc=0x%p, offer cut at %d descriptions, kind=%s",
                  static_cast<void *>(this), kMaxOffers, kind);
    // The result is 1 on every path, even for a null or a cut offer, so it tells the caller
    // nothing about success.
    return 1;
}

// Builds for the one family the caller names and ignores the call's preference; clearing, stamping
// and the warning work as in QueryDeviceMediaCapabilities.
int CHostMediaController::QueryDeviceMediaCapabilitiesEx(CIPI_media_offer *offer, const char *kind, uint32_t family)
{
    if (offer == nullptr)
        return 1;
    std::memset(offer, 0, sizeof(*offer));
    SetOfferID(offer);
    if (!append_kind(this, offer, kind, family))
        HMC_TRACE(ECC_TRACE_WARNING, "QueryDeviceMediaCapabilities: hmc=0x%p, offer cut at %d descriptions, kind=%s",
                  static_cast<void *>(this), kMaxOffers, kind);
    return 1;
}

// Each codec row, up to eight and ending at the first null, becomes a description of its own with
// a single format. Telephone events follow as a further audio description. False means the offer
// filled up and something was left out.
bool CHostMediaController::AddAudioMediaOffer(CIPI_media_offer *offer, uint32_t family)
{
    CHostModule *hm = m_call_record != nullptr ? m_call_record->GetHostModule() : nullptr;
    bool whole = true;
    for (int row = 0; row < 8 && hm != nullptr; ++row) {
        const char *codec = hm->GetRtpCodec(row);
        if (codec == nullptr)
            break;
        // For example, with kind "all", two families, five codecs and telephone events, the first
        // family takes 5 + 1 + 1 = 7 places. The second then gets three codecs, and its remaining
        // codecs, events and image are dropped.
        if (offer->count >= kMaxOffers) {
            whole = false;
            break;
        }
        CIPI_single_offer &d = offer->offers[offer->count];
        std::memset(&d, 0, sizeof d);
        put_text(d.media_class, sizeof d.media_class, "audio");
        // The first description starts as plain RTP because there is none before it to look at.
        // Once UpdateSingleOffer has given it a crypto line, the audio descriptions after it
        // become SAVP. CompareSingleOffer can raise the plain one later if the remote side asks
        // for SAVP.
        d.transport = (offer->count > 0 && offer->offers[0].crypto_count > 0) ? CIPI_TRANSPORT_RTP_SAVP
                                                                             : CIPI_TRANSPORT_RTP;
        ++offer->count;
        // The media class must be set before this call, because UpdateSingleOffer picks the port,
        // and decides on crypto lines, by it.
        UpdateSingleOffer(&d, family);
        d.format_count = 1;
        put_text(d.formats[0].name, sizeof d.formats[0].name, codec);
        d.formats[0].payload_type = 255;
    }
    const QZxRTPInfo *rtp = hm != nullptr ? hm->GetRTPInfo() : nullptr;
    // Either setting is enough to advertise the events, even when there is no codec row at all.
    if (rtp != nullptr && (rtp->rfc_2833_outgoing_advertise == 1 || rtp->rfc_2833_enabled == 1)) {
        if (offer->count >= kMaxOffers)
            return false;
        CIPI_single_offer &d = offer->offers[offer->count];
        std::memset(&d, 0, sizeof d);
        put_text(d.media_class, sizeof d.media_class, "audio");
        d.transport = (offer->count > 0 && offer->offers[0].crypto_count > 0) ? CIPI_TRANSPORT_RTP_SAVP
                                                                             : CIPI_TRANSPORT_RTP;
        ++offer->count;
        UpdateSingleOffer(&d, family);
        d.format_count = 1;
        put_text(d.formats[0].name, sizeof d.formats[0].name, "telephone-event");
        d.formats[0].payload_type = 101;
        d.parameter_count = 1;
        // This is the parameter name that CompareMediaOffer looks for in a remote description, so
        // the two spellings must stay the same.
        put_text(d.parameters[0].name, 50, "TelephoneEvents");
        put_text(d.parameters[0].value, 50, "0-15");
    }
    return whole;
}

// Adds one UDPTL description and returns false only when the offer is full. A missing media record
// costs the T.38 parameters but not the description.
bool CHostMediaController::AddImageMediaOffer(CIPI_media_offer *offer, uint32_t family)
{
    if (offer->count >= kMaxOffers)
        return false;
    CIPI_single_offer &d = offer->offers[offer->count];
    std::memset(&d, 0, sizeof d);
    put_text(d.media_class, sizeof d.media_class, "image");
    d.transport = CIPI_TRANSPORT_UDPTL;
    ++offer->count;
    UpdateSingleOffer(&d, family);
    d.format_count = 1;
    put_text(d.formats[0].name, sizeof d.formats[0].name, "t38");
    d.formats[0].payload_type = 100;
    // The offer builders make their record the active one before they query, so that this test
    // passes.
    if (CHostMediaRecord::ValidMediaRecord(m_active_media_record))
        ConvertT38ParamsToMediaOffer(&d, GetT38Info());
    else
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessMediaOfferT38Params:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this),
                  static_cast<void *>(m_active_media_record));
    return true;
}

// Stamps the host's own family, address, port and SRTP settings on a description. It serves both
// fresh descriptions and the copies made by SelectMediaOffer, so it overwrites whatever address
// and port were there. An unexpected class keeps its port but has already received the family and
// address.
void CHostMediaController::UpdateSingleOffer(CIPI_single_offer *d, uint32_t family)
{
    if (d == nullptr || m_call_record == nullptr)
        return;
    d->ip_family = int16_t(family);
    put_text(d->connection_address, sizeof d->connection_address, address_for(m_call_record, family));
    if (same50(d->media_class, "audio")) {
        d->port = uint16_t(m_call_record->GetMediaAudioIpPort());
    } else if (same50(d->media_class, "image")) {
        d->port = uint16_t(m_call_record->GetMediaImageIpPort());
    } else {
        HMC_TRACE(ECC_TRACE_ERROR, "UpdateSingleOffer:Unexpected media class:hcr=0x%p, hmc=0x%p, class=%s",
                  static_cast<void *>(m_call_record), static_cast<void *>(this),
                  field(d->media_class, sizeof d->media_class).c_str());
        return;
    }
    if (!same50(d->media_class, "audio") || !m_call_record->HasSRTPInfo())
        return;
    const QZxSRTPInfo *s = m_call_record->GetSRTPInfo();
    d->crypto_count = 1;
    CIPI_crypto_line &l = d->crypto[0];
    // A tag that is already set is kept: a copy from SelectMediaOffer may carry the one
    // CryptoMatch took from the other side. A fresh description was zeroed and gets 1.
    if (l.tag == 0)
        l.tag = 1;
    std::snprintf(l.crypto_suite, sizeof l.crypto_suite, "%.49s", s->srtp_crypto_suite);
    l.key_count = bounded(s->srtp_num_keys, kMaxKeys);
    for (int k = 0; k < l.key_count; ++k) {
        // Only lengths and lifetimes are filled in here, the lengths in bits. The key and salt
        // bytes arrive later through UpdateMediaOfferWithSrtpKeys.
        CIPI_inline_parameter &key = l.keys[k];
        key.master_key_length = s->srtp_master_key_len;
        key.master_salt_length = s->srtp_salting_key_len;
        key.lifetime = s->srtp_lifetime;
        key.lifetime_above_17 = s->srtcp_lifetime;
        key.mki_length = s->srtp_mki_len;
    }
    l.kdr = uint32_t(s->srtp_kdr);
    l.wsh = uint32_t(s->srtp_window_size);
    l.unencrypted_srtp = uint32_t(s->srtp_unencrypted_flag);
    l.unencrypted_srtcp = uint32_t(s->srtcp_unencrypted_flag);
    l.unauthenticated_srtp = uint32_t(s->srtp_unauthenticated_flag);
}

// Returns the first valid record in the unset state but does not reserve it. The caller must
// change its state at once, or the next call will return the same record.
CHostMediaRecord *CHostMediaController::GetAvailableMediaRecord()
{
    for (CHostMediaRecord *r : m_media_records)
        if (CHostMediaRecord::ValidMediaRecord(r) && r->GetMediaState() == kMediaStateUnset)
            return r;
    HMC_TRACE(ECC_TRACE_ERROR, "No media record available: hcr=0x%p, hmc=0x%p", static_cast<void *>(m_call_record),
              static_cast<void *>(this));
    return nullptr;
}

// Claims a record, builds the local offer for an incoming call and stores it, moving the record
// from state 11 to 12. Fax transport 0 or 1 offers audio and image, 2 offers audio alone, and any
// other value fails.
bool CHostMediaController::GetInboundMediaOffer()
{
    CHostMediaRecord *r = GetAvailableMediaRecord();
    if (r == nullptr)
        return false;
    r->SetMediaState(11);
    // This must come before the query, since AddImageMediaOffer takes T.38 parameters only when
    // the active record is valid.
    m_active_media_record = r;
    CIPI_media_offer local;
    bool built = true;
    switch (m_call_record->GetFaxTransportProtocol()) {
    case 0:
    case 1: (void)QueryDeviceMediaCapabilities(&local, "all"); break;
    case 2: (void)QueryDeviceMediaCapabilities(&local, "audio"); break;
    default: built = false; break;
    }
    if (!built) {
        // Undoes the claim, so that GetAvailableMediaRecord can find the record again and no stale
        // pointer stays active.
        m_active_media_record = nullptr;
        r->SetMediaState(kMediaStateUnset);
        return false;
    }
    SetMediaOffer(&local);
    r->SetMediaState(12);
    return true;
}

// Works like GetInboundMediaOffer with states 13 and 14, but offers only the family selected for
// the call, and either image or audio, never both.
bool CHostMediaController::GetOutboundMediaOffer()
{
    CHostMediaRecord *r = GetAvailableMediaRecord();
    if (r == nullptr)
        return false;
    // Any selected family other than IPv6, including one not yet set, is taken as IPv4.
    const uint32_t family = m_call_record->GetMediaIpFamilySelected() == kFamilyIpv6 ? kFamilyIpv6 : kFamilyIpv4;
    r->SetMediaState(13);
    m_active_media_record = r;
    CIPI_media_offer local;
    bool built = true;
    switch (m_call_record->GetFaxTransportProtocol()) {
    case 0:
    case 1:
        (void)QueryDeviceMediaCapabilitiesEx(&local, GetT38Info()->t38_initial_media != 0 ? "image" : "audio", family);
        break;
    case 2: (void)QueryDeviceMediaCapabilitiesEx(&local, "audio", family); break;
    default: built = false; break;
    }
    if (!built) {
        m_active_media_record = nullptr;
        r->SetMediaState(kMediaStateUnset);
        return false;
    }
    SetMediaOffer(&local);
    r->SetMediaState(14);
    return true;
}

// Needs pcmu or pcma among the formats, so a description holding only telephone-event does not
// pass. A null description is accepted and gives false.
bool CHostMediaController::VerifyMediaForAudio(const CIPI_single_offer *d)
{
    return d != nullptr && same50(d->media_class, "audio") &&
           (d->transport == CIPI_TRANSPORT_RTP || d->transport == CIPI_TRANSPORT_RTP_SAVP) &&
           (SearchForMediaFormat("pcmu", d) || SearchForMediaFormat("pcma", d));
}

// ---- Comparing offers ----

bool CHostMediaController::CryptoMatch(const CIPI_single_offer *remote, CIPI_single_offer *local)
{
    // The remote lines form the outer loop, so the remote side's order of preference decides. The
    // local line takes over the accepted tag: if the remote offers suite A as tag 1 and B as tag 2
    // and the host has only B, the local tag becomes 2.
    for (int r = 0; r < crypto_of(remote); ++r)
        for (int l = 0; l < crypto_of(local); ++l)
            if (strncasecmp(remote->crypto[r].crypto_suite, local->crypto[l].crypto_suite,
                            sizeof remote->crypto[r].crypto_suite) == 0) {
                local->crypto[l].tag = remote->crypto[r].tag;
                return true;
            }
    return false;
}

// Decides whether two descriptions can be joined, and changes L on the way: its transport and
// crypto tag may be altered even when a later test fails. The order of the arguments matters,
// because only R's port is tested and only L is adapted.
bool CHostMediaController::CompareSingleOffer(const CIPI_single_offer *R, CIPI_single_offer *L)
{
    bool ok = R->port != 0 && same50(R->media_class, L->media_class);
    if (ok && R->transport != L->transport) {
        // Transports may differ in one case only: R wants SAVP and L is plain RTP with a crypto
        // line. The reverse does not match.
        ok = R->transport == CIPI_TRANSPORT_RTP_SAVP && L->transport == CIPI_TRANSPORT_RTP && L->crypto_count > 0;
        if (ok) {
            L->transport = CIPI_TRANSPORT_RTP_SAVP;
            HMC_TRACE(ECC_TRACE_VERBOSE, "CompareSingleOffer: Changing local transport from AVP to SAVP");
        }
    }
    ok = ok && R->ip_family == L->ip_family && R->non_sendrecv == 0;
    // If R has crypto lines, a suite must match. If only L has them, the pair passes unless SRTP
    // is enforced for the call. If neither has any, there is nothing to test.
    if (ok) {
        if (crypto_of(R) > 0)
            ok = CryptoMatch(R, L);
        else if (crypto_of(L) > 0)
            ok = !(m_call_record->HasSRTPInfo() && m_call_record->GetSRTPInfo()->srtp_enforce != 0);
    }
    // One common format name is enough. Payload numbers are not compared, since the two sides may
    // number the same format differently.
    if (ok) {
        bool format = false;
        for (int i = 0; i < formats_of(R) && !format; ++i)
            for (int j = 0; j < formats_of(L) && !format; ++j)
                format = same50(R->formats[i].name, L->formats[j].name);
        ok = format;
    }
    // For an image the T.38 parameters have the last word: the pair matches only if processing
    // them succeeds.
    if (ok)
        return same50(R->media_class, "image") ? ProcessMediaOfferT38Params(R) : true;
    // An image description that failed still has its T.38 parameters processed. The current event
    // is set to the media offer for that call and restored afterwards, and the pair stays
    // unmatched whatever the result.
    if (VerifyMediaForImage(R)) {
        const CIPI_evt_id saved = m_current_media_event;
        m_current_media_event = Event_CIPI_MediaOffer;
        (void)ProcessMediaOfferT38Params(R);
        m_current_media_event = saved;
    }
    return false;
}

void CHostMediaController::CompareMediaOffer(CIPI_media_offer *remote, CIPI_single_offer **remote_match,
                                             CIPI_media_offer *local, CIPI_single_offer **local_match,
                                             int32_t *event_kind, unsigned *event_payload)
{
    *remote_match = nullptr;
    *local_match = nullptr;
    *event_kind = NoTelephoneEvents;
    *event_payload = 0;
    HMC_TRACE(ECC_TRACE_VERBOSE, "CompareMediaOffer: num local offer=%d(%s), num remote offer=%d", int(local->count),
              "", int(remote->count));
    int matched = -1;
    uint32_t matched_family = 0;
    // The comparison stands before the test of matched, so every pair is compared even after a
    // match: two remote and three local descriptions make six calls, with their effects on the
    // local offer. The first matching pair is the one kept.
    for (int i = 0; i < offers_of(remote); ++i)
        for (int j = 0; j < offers_of(local); ++j)
            if (CompareSingleOffer(&remote->offers[i], &local->offers[j]) && matched < 0) {
                matched = i;
                // Going through uint16_t prevents sign extension: a family of -1 would become
                // 65535, not 4294967295.
                matched_family = uint32_t(uint16_t(remote->offers[i].ip_family));
                *remote_match = &remote->offers[i];
                *local_match = &local->offers[j];
            }
    if (matched < 0)
        return;
    // The later pairs may have given the matched local crypto lines the tag
    // of another remote line; the answer names the line it accepts
    // (RFC 4568 section 5.1.2).
    if (crypto_of(*remote_match) > 0)
        (void)CryptoMatch(*remote_match, *local_match);
    const CIPI_single_offer *m = *remote_match;
    // The other remote descriptions are turned into answers in place. One stays open only if it
    // carries usable telephone events for the matched stream; the rest get port 0, which refuses a
    // stream in RFC 3264. The matched one is skipped, so its port remains valid for the comparison
    // below.
    for (int i = 0; i < offers_of(remote); ++i) {
        if (i == matched)
            continue;
        CIPI_single_offer &d = remote->offers[i];
        if (m_call_record->GetRTPInfo()->rfc_2833_enabled == 0) {
            d.port = 0;
        } else {
            bool examined = false;
            int32_t kind = NoTelephoneEvents;
            for (int p = 0; p < params_of(&d); ++p) {
                // Events must share the matched description's port and use an 8000 Hz clock.
                // Leaving the loop here keeps examined false, so the description is refused below.
                if (d.port != m->port || d.telephone_event_clock_rate != 8000)
                    break;
                if (std::strncmp(d.parameters[p].name, "TelephoneEvents", 50) != 0)
                    continue;
                examined = true;
                // This points into the description itself, so the rewrite of "0-16" below changes
                // the text that is answered.
                char *value = d.parameters[p].value;
                const std::string v = field(value, 50);
                // Reset for each parameter, so a later TelephoneEvents value that is not
                // understood, such as "0-9", refuses the description even after a good one.
                kind = NoTelephoneEvents;
                if (v.find("0-11") != std::string::npos) {
                    kind = TelephoneEvents0to11;
                } else if (v.find("0-15") != std::string::npos || v.empty()) {
                    // An empty value counts as the full range 0-15.
                    kind = TelephoneEvents0to15;
                } else if (v.find("0-16") != std::string::npos) {
                    // The host goes no further than event 15, so a range of 0-16 is accepted but
                    // answered as "0-15".
                    kind = TelephoneEvents0to15;
                    put_text(value, 50, "0-15");
                }
                if (kind != NoTelephoneEvents) {
                    *event_kind = kind;
                    *event_payload = d.formats[0].payload_type;
                }
            }
            if (!examined || kind == NoTelephoneEvents)
                d.port = 0;
        }
        // Refused descriptions get the host's address as well. An open one also takes the matched
        // local port, since its events travel with that audio.
        put_text(d.connection_address, sizeof d.connection_address, address_for(m_call_record, matched_family));
        if (d.port != 0)
            d.port = (*local_match)->port;
    }
}

// Fills the answer to a capabilities offer. The outer offer sets the order of the result: the
// remote's when its flag is zero, otherwise the host's. Descriptions are appended at
// selected->count, which is not cleared here, so the caller must initialise it.
void CHostMediaController::SelectMediaOffer(CIPI_media_offer *offered, CIPI_media_offer *local,
                                            CIPI_media_offer *selected)
{
    const bool slave = offered->master_slave != 0;
    HMC_TRACE(ECC_TRACE_VERBOSE, "SelectMediaOffer:hcr=0x%p, hmc=0x%p, remote=%d(%s)",
              static_cast<void *>(m_call_record), static_cast<void *>(this), int(offered->master_slave),
              slave ? "slave" : "master");
    CIPI_media_offer *outer = slave ? local : offered;
    CIPI_media_offer *inner = slave ? offered : local;
    for (int i = 0; i < offers_of(outer); ++i) {
        CIPI_single_offer &o = outer->offers[i];
        // CompareSingleOffer turns down a first argument whose port is 0, so the outer description
        // is given a nonzero one. This overwrites the port in the caller's offer.
        o.port = 65535;
        for (int j = 0; j < offers_of(inner); ++j) {
            if (!CompareSingleOffer(&o, &inner->offers[j]))
                continue;
            if (selected->count >= 0 && selected->count < kMaxOffers) {
                CIPI_single_offer &s = selected->offers[selected->count++];
                s = inner->offers[j];
                // The copy may come from the remote offer, so the host's own address, port and
                // SRTP settings must replace what it carried.
                UpdateSingleOffer(&s, uint32_t(uint16_t(o.ip_family)));
            }
            break;
        }
    }
}

// Entries are compared by position, so the same formats in another order are unequal. IP family,
// payload numbers and crypto lines are not compared.
bool CHostMediaController::EqualSingleOffer(const CIPI_single_offer *a, const CIPI_single_offer *b)
{
    if (!same50(a->media_class, b->media_class) || a->transport != b->transport)
        return false;
    const size_t la = strnlen(a->connection_address, sizeof a->connection_address);
    const size_t lb = strnlen(b->connection_address, sizeof b->connection_address);
    if (la != lb || strncasecmp(a->connection_address, b->connection_address, la) != 0)
        return false;
    // The counts must agree before the loops, because those are bounded by a alone and index b
    // with the same numbers.
    if (a->port != b->port || a->format_count != b->format_count || a->parameter_count != b->parameter_count)
        return false;
    for (int i = 0; i < formats_of(a); ++i)
        if (!same50(a->formats[i].name, b->formats[i].name))
            return false;
    for (int i = 0; i < params_of(a); ++i)
        if (!same50(a->parameters[i].name, b->parameters[i].name) ||
            !same50(a->parameters[i].value, b->parameters[i].value))
            return false;
    return true;
}

bool CHostMediaController::EqualMediaOffer(const CIPI_media_offer *a, const CIPI_media_offer *b)
{
    if (a->count != b->count)
        return false;
    for (int i = 0; i < offers_of(a); ++i)
        if (!EqualSingleOffer(&a->offers[i], &b->offers[i]))
            return false;
    return true;
}

// A looser test than EqualSingleOffer: an empty address or a port of 0 on either side fits
// anything. Each format of a must occur in b, but b may have more, so {pcmu} against {pcmu, pcma}
// passes and the reverse fails.
bool CHostMediaController::CompatibleSingleOffer(const CIPI_single_offer *a, const CIPI_single_offer *b)
{
    if (!same50(a->media_class, b->media_class) || a->transport != b->transport)
        return false;
    if (a->connection_address[0] != 0 && b->connection_address[0] != 0 &&
        strncasecmp(a->connection_address, b->connection_address, sizeof a->connection_address) != 0)
        return false;
    if (a->port != 0 && b->port != 0 && a->port != b->port)
        return false;
    const bool image = same50(a->media_class, "image");
    for (int i = 0; i < formats_of(a); ++i) {
        bool found = false;
        for (int j = 0; j < formats_of(b) && !found; ++j)
            found = same50(a->formats[i].name, b->formats[j].name);
        // Image descriptions must also agree in their T.38 parameters; for audio, parameters are
        // not compared.
        if (found && image)
            found = EqualT38Params(a, b);
        if (!found)
            return false;
    }
    return true;
}

// ---- Keys and remote parameters ----

void CHostMediaController::UpdateMediaOfferWithSrtpKeys(CIPI_evt *evt)
{
    if (evt == nullptr)
        return;
    // The event's kind is not tested before u.offer is read, so the caller must pass an event that
    // carries an offer.
    const CIPI_media_offer &e = evt->u.offer;
    // Keys are assigned purely by position, so offers of different length cannot be paired and
    // nothing is copied. Further down, a mismatch skips only the description or crypto line
    // concerned.
    if (e.count != m_media_offer.count) {
        HMC_TRACE(ECC_TRACE_WARNING, "UpdateMediaOfferWithSrtpKeys:hcr=0x%p, hmc=0x%p Received bad SRTP keys for event=%s(%d)",
                  static_cast<void *>(m_call_record), static_cast<void *>(this), GetCipiEventName(evt->event),
                  int(evt->event));
        HMC_TRACE(ECC_TRACE_WARNING, "UpdateMediaOfferWithSrtpKeys: media offers=%d, event offers=%d",
                  int(m_media_offer.count), int(e.count));
        return;
    }
    const QZxSRTPInfo *s = m_call_record->GetSRTPInfo();
    // The configured lengths are in bits: 128 gives 16 key bytes and 112 gives 14 salt bytes. The
    // clamps to 32 and 16 limit the copies below.
    const int key_bytes = bounded(s->srtp_master_key_len / 8, 32);
    const int salt_bytes = bounded(s->srtp_salting_key_len / 8, 16);
    for (int i = 0; i < offers_of(&m_media_offer); ++i) {
        CIPI_single_offer &d = m_media_offer.offers[i];
        const CIPI_single_offer &ed = e.offers[i];
        if (d.crypto_count != ed.crypto_count) {
            HMC_TRACE(ECC_TRACE_WARNING,
                      "UpdateMediaOfferWithSrtpKeys:hcr=0x%p, hmc=0x%p Received wrong num_crypto_lines for event=%s(%d)",
                      static_cast<void *>(m_call_record), static_cast<void *>(this), GetCipiEventName(evt->event),
                      int(evt->event));
            continue;
        }
        for (int c = 0; c < crypto_of(&d); ++c) {
            CIPI_crypto_line &l = d.crypto[c];
            const CIPI_crypto_line &el = ed.crypto[c];
            // The tag is taken before the key counts are compared, so it changes even when the
            // keys of this line are then skipped.
            l.tag = el.tag;
            if (l.key_count != el.key_count) {
                HMC_TRACE(ECC_TRACE_WARNING,
                          "UpdateMediaOfferWithSrtpKeys:hcr=0x%p, hmc=0x%p Received wrong num_srtp_keys for event=%s(%d)",
                          static_cast<void *>(m_call_record), static_cast<void *>(this),
                          GetCipiEventName(evt->event), int(evt->event));
                continue;
            }
            for (int k = 0; k < bounded(l.key_count, kMaxKeys); ++k) {
                std::memcpy(l.keys[k].master_key, el.keys[k].master_key, size_t(key_bytes));
                std::memcpy(l.keys[k].master_salt, el.keys[k].master_salt, size_t(salt_bytes));
                l.keys[k].mki_value = el.keys[k].mki_value;
            }
        }
    }
}

// Passes the codec and packet time of a remote audio description to the stream. If the description
// fails VerifyMediaForAudio, the stream keeps its earlier settings.
void CHostMediaController::ProcessRemoteRtpParams(CHostMediaStream *stream, const CIPI_single_offer *d)
{
    if (stream == nullptr || !VerifyMediaForAudio(d))
        return;
    // Clears what an earlier description may have left; without a ptime parameter the packet time
    // stays 0. Codecs 0 and 8 are the static RTP payload types of PCMU and PCMA.
    stream->SetAudioCodec(0);
    stream->SetAudioPTime(0);
    for (int i = 0; i < formats_of(d); ++i) {
        if (same50(d->formats[i].name, "pcmu")) {
            stream->SetAudioCodec(0);
            HMC_TRACE(ECC_TRACE_VERBOSE, "ProcessRemoteRtpParams: hmc=0x%p, hms=0x%p, codec=CALL_SW_ULAW64_DEF",
                      static_cast<void *>(this), static_cast<void *>(stream));
        } else if (same50(d->formats[i].name, "pcma")) {
            stream->SetAudioCodec(8);
            HMC_TRACE(ECC_TRACE_VERBOSE, "ProcessRemoteRtpParams: hmc=0x%p, hms=0x%p, codec=CALL_SW_ALAW64_DEF",
                      static_cast<void *>(this), static_cast<void *>(stream));
        }
    }
    for (int p = 0; p < params_of(d); ++p) {
        if (!same50(d->parameters[p].name, "ptime"))
            continue;
        // The value may fill its field without a NUL, so a terminated copy is parsed.
        const int ptime = int(ReadSdpNumber(field(d->parameters[p].value, 50).c_str()));
        stream->SetAudioPTime(ptime);
        HMC_TRACE(ECC_TRACE_VERBOSE, "ProcessRemoteRtpParams: hmc=0x%p, hms=0x%p, ptime=%d", static_cast<void *>(this),
                  static_cast<void *>(stream), ptime);
    }
}
