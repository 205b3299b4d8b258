// The media controller's T.38 attribute rules: reading and writing the
// attributes of an image description (T.38 Annex D, RFC 4612), the answer
// to a remote T.38 offer, the check of a remote answer, and the equality
// of two descriptions' attributes.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "ecc_trace.h"
#include "host_call_record.h"
#include "host_media_controller.h"
#include "host_media_record.h"
#include "host_util.h"

// Moves T.38 settings between the name/value parameters of a media description and the numeric
// fields of QZxT38Info, and settles or checks them for a call. An incoming description is parsed
// over a copy of the current settings. The current media event then decides whether that copy is
// fitted to our limits (an offer) or only tested (a selection), and the copy is stored back. The
// literal_values setting chooses between two forms throughout: literal bit rate with the iaf
// datagram size, or coded bit rate with the send datagram size. The writer and the comparison use
// the same fields.
#define HMC_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

namespace {

// The count comes with the description, so it is clamped before it bounds a loop over the
// parameters: -1 gives 0, and 20 gives 15.
int parameter_count(const CIPI_single_offer *d)
{
    return d->parameter_count < 0 ? 0 : (d->parameter_count > 15 ? 15 : d->parameter_count);
}

// A parameter's value as a text ended within its 50 bytes, or null.
const char *value_of(const CIPI_single_offer *d, const char *name, char (&buf)[51])
{
    // The pointer found leads into the description, where a value filling its whole field has no
    // closing zero. Copying all 50 bytes and setting byte 51 to zero lets the number and name
    // readers stop in time. The result lives in the caller's buf and is overwritten by the next
    // call with that buffer.
    const char *v = CHostMediaController::FindT38Param(d, name);
    if (v == nullptr)
        return nullptr;
    std::memcpy(buf, v, 50);
    buf[50] = 0;
    return buf;
}

// Text longer than 49 characters is cut, which leaves room for the closing zero in a 50-byte
// field.
void put(CIPI_media_parameter &p, const char *name, const char *value)
{
    std::snprintf(p.name, sizeof p.name, "%.49s", name);
    std::snprintf(p.value, sizeof p.value, "%.49s", value);
}

void put(CIPI_media_parameter &p, const char *name, long value)
{
    // 24 bytes hold the longest 64-bit long: a sign, 19 digits and the zero.
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    put(p, name, text);
}

// A negative number counts as very large here: -1 compares as 4294967295, so a negative literal
// bit rate is above an ordinary limit and gets replaced by it.
bool above_unsigned(int32_t a, int32_t b) { return uint32_t(a) > uint32_t(b); }

}  // namespace

// Names match without regard to case, and the first match wins when a name is repeated. The result
// points into d, so it lasts no longer than d and may lack a closing zero; value_of makes the
// terminated copy. Null means that the attribute is absent or an argument was null.
const char *CHostMediaController::FindT38Param(const CIPI_single_offer *d, const char *name)
{
    if (d == nullptr || name == nullptr)
        return nullptr;
    const int n = parameter_count(d);
    for (int i = 0; i < n; ++i)
        if (strncasecmp(d->parameters[i].name, name, sizeof(d->parameters[i].name)) == 0)
            return d->parameters[i].value;
    return nullptr;
}

// Overlays the description on what info already holds. An absent bit rate, rate management,
// buffer, datagram or error correction leaves its field alone, so the caller's starting values act
// as defaults. The version and the three flags are the exception: absence sets them to 0.
void CHostMediaController::ConvertMediaOfferToT38Params(QZxT38Info *info, const CIPI_single_offer *d)
{
    if (info == nullptr || d == nullptr)
        return;
    char buf[51];
    const char *v = value_of(d, "T38FaxVersion", buf);
    info->t38_fax_version = v != nullptr ? ReadSdpNumber(v) : 0;
    if ((v = value_of(d, "T38MaxBitRate", buf)) != nullptr) {
        // Both forms are filled from the same text, because literal_values is not looked at until
        // the values are negotiated or compared.
        info->t38_max_bit_rate = GetT38FaxMaxBitRate(v);
        info->literal_bit_rate = ReadSdpNumber(v);
    }
    // A flag counts as set whatever its value: the library writes a set
    // flag bare and leaves a clear one out.
    info->t38_fax_fill_bit_removal = FindT38Param(d, "T38FaxFillBitRemoval") != nullptr ? 1 : 0;
    info->t38_fax_transcoding_MMR = FindT38Param(d, "T38FaxTranscodingMMR") != nullptr ? 1 : 0;
    info->t38_fax_transcoding_JBIG = FindT38Param(d, "T38FaxTranscodingJBIG") != nullptr ? 1 : 0;
    if ((v = value_of(d, "T38FaxRateManagement", buf)) != nullptr)
        info->t38_fax_rate_management = GetT38FaxRateManagement(v);
    if ((v = value_of(d, "T38FaxMaxBuffer", buf)) != nullptr)
        info->t38_fax_max_buffer = ReadSdpNumber(v);
    // One attribute feeds both datagram fields; the negotiation step later puts our own iaf size
    // back when literal values are off.
    if ((v = value_of(d, "T38FaxMaxDatagram", buf)) != nullptr)
        info->t38_fax_max_datagram_send = info->t38_fax_max_datagram_iaf = ReadSdpNumber(v);
    if ((v = value_of(d, "T38FaxUdpEC", buf)) != nullptr)
        info->t38_fax_udp_EC = GetT38FaxUdpEC(v);
}

// Does nothing unless d passes VerifyMediaForImage. Otherwise it replaces the whole parameter
// list, and info itself stays unchanged even where the bit rate written is lowered.
void CHostMediaController::ConvertT38ParamsToMediaOffer(CIPI_single_offer *d, const QZxT38Info *info)
{
    if (d == nullptr || info == nullptr || !VerifyMediaForImage(d))
        return;
    // Must equal the number of slots filled below, 0 to 8: readers go by this count, so a slot
    // added without raising it would go unseen.
    d->parameter_count = 9;
    CIPI_media_parameter *p = d->parameters;
    put(p[0], "T38FaxVersion", long(info->t38_fax_version));
    if (info->literal_values != 0) {
        put(p[1], "T38MaxBitRate", long(info->literal_bit_rate));
    } else if (info->t38_fax_version < 3 && info->t38_max_bit_rate > 5) {
        // A code stands for (code + 1) * 2400 bps, so 5 is 14400 and 6 would be 16800. Versions
        // below 3 are held to 14400.
        HMC_TRACE(ECC_TRACE_VERBOSE,
                  "ConvertT38ParamsToMediaOffer: hmc=0x%p, t38_max_bit_rate %d bps too large due to t38_fax_version "
                  "of %d. Setting the T38 max bit rate to 14400 bps.",
                  static_cast<void *>(this), int((info->t38_max_bit_rate + 1) * 2400), int(info->t38_fax_version));
        put(p[1], "T38MaxBitRate", "14400");
    } else {
        put(p[1], "T38MaxBitRate", GetT38FaxMaxBitRate(int(info->t38_max_bit_rate)));
    }
    put(p[2], "T38FaxFillBitRemoval", GetT38FaxFillBitRemoval(int(info->t38_fax_fill_bit_removal)));
    put(p[3], "T38FaxTranscodingMMR", GetT38FaxTranscodingMMR(int(info->t38_fax_transcoding_MMR)));
    put(p[4], "T38FaxTranscodingJBIG", GetT38FaxTranscodingJBIG(int(info->t38_fax_transcoding_JBIG)));
    put(p[5], "T38FaxRateManagement", GetT38FaxRateManagement(int(info->t38_fax_rate_management)));
    put(p[6], "T38FaxMaxBuffer", long(info->t38_fax_max_buffer));
    put(p[7], "T38FaxMaxDatagram",
        long(info->literal_values != 0 ? info->t38_fax_max_datagram_iaf : info->t38_fax_max_datagram_send));
    put(p[8], "T38FaxUdpEC", GetT38FaxUdpEC(int(info->t38_fax_udp_EC)));
}

// Needs a valid active media record, and m_current_media_event already set to the event that
// brought d. The return value tells whether the remote description is acceptable.
bool CHostMediaController::ProcessMediaOfferT38Params(const CIPI_single_offer *d)
{
    if (!CHostMediaRecord::ValidMediaRecord(m_active_media_record) || d == nullptr) {
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessMediaOfferT38Params:invalid media record: hcr=0x%p, hmc=0x%p, hmr=0x%p",
                  static_cast<void *>(m_call_record), static_cast<void *>(this),
                  static_cast<void *>(m_active_media_record));
        return false;
    }
    // Starting from the current settings gives attributes missing from d a value. Work must be a
    // copy, since the unmodified settings serve as the limits in the calls below.
    QZxT38Info work = *GetT38Info();
    ConvertMediaOfferToT38Params(&work, d);
    bool answer = false;
    switch (m_current_media_event) {
    case Event_CIPI_MediaOffer:
    case Event_CIPI_RemoteCapabilities:
    case Event_CIPI_MediaCapabilitiesOffer:
    case Event_CIPI_MediaAcknowledged: answer = ProcessOfferedT38Params(&work, GetT38Info()); break;
    case Event_CIPI_MediaSelected: answer = ProcessSelectedT38Params(&work, GetT38Info()); break;
    default:
        // Leaves before SetT38Info, so an unexpected event does not change the stored settings.
        HMC_TRACE(ECC_TRACE_ERROR, "ProcessMediaOfferT38Params:unexpected media event: hcr=0x%p, hmc=0x%p, event=%s(%d)",
                  static_cast<void *>(m_call_record), static_cast<void *>(this),
                  GetCipiEventName(m_current_media_event), int(m_current_media_event));
        return false;
    }
    // Reached for a refused selection as well: the values parsed from it are stored although the
    // answer is false.
    SetT38Info(&work);
    return answer;
}

// Fits the offer to our limits instead of refusing it, so the result is true in every case. A
// value that is invalid or above conf's becomes conf's, and a lower valid one stands.
bool CHostMediaController::ProcessOfferedT38Params(QZxT38Info *work, const QZxT38Info *conf)
{
    // Settled before the bit rate, because the 14400 limit below depends on the agreed version.
    // With version 3 offered and 0 in conf, the result is 0 and the limit applies.
    if (!VerifyT38FaxVersion(work->t38_fax_version) || work->t38_fax_version > conf->t38_fax_version)
        work->t38_fax_version = conf->t38_fax_version;
    if (conf->literal_values != 0) {
        if (!VerifyT38FaxIAFMaxBitRate(work->literal_bit_rate) ||
            above_unsigned(work->literal_bit_rate, conf->literal_bit_rate))
            work->literal_bit_rate = conf->literal_bit_rate;
        if (!VerifyT38FaxMaxDatagramIAF(work->t38_fax_max_datagram_iaf) ||
            work->t38_fax_max_datagram_iaf > conf->t38_fax_max_datagram_iaf)
            work->t38_fax_max_datagram_iaf = conf->t38_fax_max_datagram_iaf;
    } else {
        if (!VerifyT38FaxMaxBitRate(work->t38_max_bit_rate) || work->t38_max_bit_rate > conf->t38_max_bit_rate)
            work->t38_max_bit_rate = conf->t38_max_bit_rate;
        // Taking the lower rate is not enough, as both sides may allow more than the agreed
        // version does. With code 13 on both sides (33600 bps) and version 0, the answer drops to
        // code 5, 14400 bps.
        if (work->t38_fax_version < 3 && work->t38_max_bit_rate > 5) {
            HMC_TRACE(ECC_TRACE_VERBOSE,
                      "ProcessOfferedT38Params: hmc=0x%p, T38MaxBitRate %d too large due to T38FaxVersion of %d. "
                      "Setting the T38 max bit rate to 14400 bps.",
                      static_cast<void *>(this), int((work->t38_max_bit_rate + 1) * 2400),
                      int(work->t38_fax_version));
            work->t38_max_bit_rate = 5;
        }
        if (!VerifyT38FaxMaxDatagramSend(work->t38_fax_max_datagram_send) ||
            work->t38_fax_max_datagram_send > conf->t38_fax_max_datagram_send)
            work->t38_fax_max_datagram_send = conf->t38_fax_max_datagram_send;
        // Parsing wrote the remote datagram size into this field too; without literal values our
        // own is kept.
        work->t38_fax_max_datagram_iaf = conf->t38_fax_max_datagram_iaf;
    }
    // Each option only when both sides have it.
    auto both = [](int32_t w, int32_t c) { return (w == 0 || w == 1) && w == c ? w : 0; };
    // An offered 1 against a configured 0 gives 0, and only 1 on both sides gives 1.
    work->t38_fax_fill_bit_removal = both(work->t38_fax_fill_bit_removal, conf->t38_fax_fill_bit_removal);
    work->t38_fax_transcoding_MMR = both(work->t38_fax_transcoding_MMR, conf->t38_fax_transcoding_MMR);
    work->t38_fax_transcoding_JBIG = both(work->t38_fax_transcoding_JBIG, conf->t38_fax_transcoding_JBIG);
    // The gateway passes TCF on, and protects with redundancy.
    work->t38_fax_rate_management = 9;
    // The answer states our own buffer size, whatever size the offer named.
    work->t38_fax_max_buffer = conf->t38_fax_max_buffer;
    work->t38_fax_udp_EC = 6;
    return true;
}

// Tests the remote side's choice and stops at the first setting that fails, with a trace naming
// it. Nothing is lowered to fit, unlike in ProcessOfferedT38Params. Only the version is compared
// with conf; the others are tested on their own.
bool CHostMediaController::ProcessSelectedT38Params(QZxT38Info *work, const QZxT38Info *conf)
{
    const bool iaf = conf->literal_values != 0;
    // Done ahead of the checks because the caller stores work even after a false return.
    if (!iaf)
        work->t38_fax_max_datagram_iaf = conf->t38_fax_max_datagram_iaf;
    if (!VerifyT38FaxVersion(work->t38_fax_version) || work->t38_fax_version > conf->t38_fax_version) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax version: %d, max %d", int(work->t38_fax_version),
                  int(conf->t38_fax_version));
        return false;
    }
    if (iaf && !VerifyT38FaxIAFMaxBitRate(work->literal_bit_rate)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax max iaf bit rate: (%d)", int(work->literal_bit_rate));
        return false;
    }
    if (!iaf && !VerifyT38FaxMaxBitRate(work->t38_max_bit_rate)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax max bit rate: %s(%d)",
                  GetT38FaxMaxBitRate(int(work->t38_max_bit_rate)), int(work->t38_max_bit_rate));
        return false;
    }
    if (!VerifyT38FaxFillBitRemoval(work->t38_fax_fill_bit_removal)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax fill bit removal: %s(%d)",
                  GetT38FaxFillBitRemoval(int(work->t38_fax_fill_bit_removal)), int(work->t38_fax_fill_bit_removal));
        return false;
    }
    if (!VerifyT38FaxTranscodingMMR(work->t38_fax_transcoding_MMR)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax transcoding MMR: %s(%d)",
                  GetT38FaxTranscodingMMR(int(work->t38_fax_transcoding_MMR)), int(work->t38_fax_transcoding_MMR));
        return false;
    }
    if (!VerifyT38FaxTranscodingJBIG(work->t38_fax_transcoding_JBIG)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax transcoding JBIG: %s(%d)",
                  GetT38FaxTranscodingJBIG(int(work->t38_fax_transcoding_JBIG)), int(work->t38_fax_transcoding_JBIG));
        return false;
    }
    // The same fixed codes that ProcessOfferedT38Params answers with, 9 here and 6 for error
    // correction below, are the only ones accepted.
    if (work->t38_fax_rate_management != 9) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax rate management: %s(%d)",
                  GetT38FaxRateManagement(int(work->t38_fax_rate_management)), int(work->t38_fax_rate_management));
        return false;
    }
    // Only a lower bound applies: 63 is refused and 64 passes.
    if (work->t38_fax_max_buffer < 64) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax max buffer: min=%d, max=%d, recv=%d", 64,
                  int(conf->t38_fax_max_buffer), int(work->t38_fax_max_buffer));
        return false;
    }
    if (!iaf && !VerifyT38FaxMaxDatagramSend(work->t38_fax_max_datagram_send)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax max datagram send: min=%d, max=%d, recv=%d", 1,
                  int(conf->t38_fax_max_datagram_send), int(work->t38_fax_max_datagram_send));
        return false;
    }
    if (iaf && !VerifyT38FaxMaxDatagramIAF(work->t38_fax_max_datagram_iaf)) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 IAF fax max datagram send: min=%d, max=%d, recv=%d", 1,
                  int(conf->t38_fax_max_datagram_iaf), int(work->t38_fax_max_datagram_iaf));
        return false;
    }
    if (work->t38_fax_udp_EC != 6) {
        HMC_TRACE(ECC_TRACE_VERBOSE, "Invalid T38 fax UDP EC: %s(%d)", GetT38FaxUdpEC(int(work->t38_fax_udp_EC)),
                  int(work->t38_fax_udp_EC));
        return false;
    }
    return true;
}

bool CHostMediaController::EqualT38Params(const CIPI_single_offer *a, const CIPI_single_offer *b)
{
    // Zeroed first so that an attribute missing from both sides compares equal. A null description
    // leaves its record all zero, so two nulls are equal as well.
    QZxT38Info x{}, y{};
    ConvertMediaOfferToT38Params(&x, a);
    ConvertMediaOfferToT38Params(&y, b);
    if (x.t38_fax_version != y.t38_fax_version || x.t38_fax_fill_bit_removal != y.t38_fax_fill_bit_removal ||
        x.t38_fax_transcoding_MMR != y.t38_fax_transcoding_MMR ||
        x.t38_fax_transcoding_JBIG != y.t38_fax_transcoding_JBIG ||
        x.t38_fax_rate_management != y.t38_fax_rate_management)
        return false;
    // With literal values, the bit rate, buffer, datagram size and error correction may differ and
    // the descriptions still count as equal. Without a call record the mode is not consulted and
    // the full comparison follows.
    if (m_call_record != nullptr && GetT38Info()->literal_values != 0)
        return true;
    return x.t38_max_bit_rate == y.t38_max_bit_rate && x.t38_fax_max_buffer == y.t38_fax_max_buffer &&
           x.t38_fax_max_datagram_send == y.t38_fax_max_datagram_send && x.t38_fax_udp_EC == y.t38_fax_udp_EC;
}
