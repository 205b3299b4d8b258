// Forming a call record's SETUP_IND after a run of 30 SIP headers, and
// the PCM_CONN requests of a media stream (plain RTP, secure RTP with 4
// keys each way, UDPTL), in microseconds per operation. The facility has
// no driver session, so every packet is formed in full and its send is
// refused at once: the figures are the forming. After the runs the
// program gives the size of the secure-RTP request for every pair of key
// counts and both families: each fits one 1024-byte packet or is refused.
// CompareMediaOffer of two 10-description offers (the remote one copied
// afresh each time, as an event handler does; the copy alone is measured
// beside it). A T.38 MediaOffer event on a waiting audio call to its UDPTL
// PCM_CONN (the offer answered and acknowledged).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "host_media_controller.h"
#include "host_media_record.h"

namespace {

void fill_headers(CIPI_sip_header_list *l, int n)
{
    std::memset(l, 0, sizeof *l);
    l->count = n;
    char *at = l->area;
    CIPI_SIP_HEADER_NODE *nodes = reinterpret_cast<CIPI_SIP_HEADER_NODE *>(l->area + 2048);
    for (int i = 0; i < n; ++i) {
        CIPI_SIP_HEADER_NODE *node = i == 0 ? &l->first : &nodes[i - 1];
        node->name = at;
        at += std::sprintf(at, "X-Header-%02d", i) + 1;
        node->value = at;
        at += std::sprintf(at, "value-%02d-abcdefghij", i) + 1;
        node->next = i + 1 < n ? &nodes[i] : nullptr;
    }
}

struct Call {
    CHostIPCC facility;
    std::unique_ptr<CHostCallRecord> record;
    Call()
    {
        const m_tovk_addr cc{19, 2, 5, 0};
        record.reset(new CHostCallRecord(&facility, 5, 3, 4000, 4002, "192.168.1.10", 2, "", 2, &cc));
        facility.GetActiveList().AddToTail(record.get());
    }
};

void keys(CIPI_crypto_line *l, int n)
{
    std::memset(l, 0, sizeof *l);
    std::snprintf(l->crypto_suite, sizeof l->crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_80");
    l->key_count = n;
    for (int k = 0; k < n; ++k) {
        l->keys[k].master_key_length = 128;
        l->keys[k].master_salt_length = 112;
        l->keys[k].lifetime = 31;
        l->keys[k].mki_length = 4;
        l->keys[k].mki_value = k + 1;
    }
}

void stream(CHostMediaStream *s, uint32_t family, int tx, int rx, uint8_t cls)
{
    s->SetLocalMediaIpFamily(family);
    s->SetLocalMediaIpAddress(family == 10 ? "2001:db8::10" : "192.168.1.10");
    s->SetRemoteMediaIpAddress(family == 10 ? "2001:db8::20" : "192.168.1.20");
    s->SetLocalMediaIpPort(4000);
    s->SetRemoteMediaIpPort(5004);
    s->SetSwitchConnectMode(3);
    s->SetSwitchConnectClass(cls);
    keys(s->GetLocalCryptoLine(), tx);
    keys(s->GetRemoteCryptoLine(), rx);
}

void BM_SetupIndAfter30Headers(benchmark::State &state)
{
    Call c;
    std::unique_ptr<CIPI_alerting> a(new CIPI_alerting);
    std::memset(a.get(), 0, sizeof *a);
    std::snprintf(a->called_party, sizeof a->called_party, "%s", "sip:100@192.168.1.1");
    std::snprintf(a->calling_party, sizeof a->calling_party, "%s", "sip:200@192.168.1.2");
    a->ip_family = 2;
    fill_headers(&a->headers, 30);
    c.record->SetIncomingCallDetails(a.get());
    c.record->SetCallState(CHostCallRecord::InboundDetected);
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.record->SendEventPacket(23));
        benchmark::DoNotOptimize(c.record->SendEventPacket(1));
    }
}
BENCHMARK(BM_SetupIndAfter30Headers)->Unit(benchmark::kMicrosecond);

void BM_PcmConn(benchmark::State &state, int tx, int rx, uint8_t cls)
{
    Call c;
    CHostMediaRecord *m = c.record->GetHostMediaController()->GetMediaRecord();
    CHostMediaStream *s = m->GetAudioMediaStream();
    stream(s, 2, tx, rx, cls);
    for (auto _ : state)
        benchmark::DoNotOptimize(m->SendSwitchConnectPacket(s, c.record.get(), c.record->GetTovkAddress()));
    state.counters["bytes"] = double(m->LastRequestLength());
}
BENCHMARK_CAPTURE(BM_PcmConn, plain_rtp, 0, 0, CHostMediaStream::kClassRtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PcmConn, srtp_4_4, 4, 4, CHostMediaStream::kClassRtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PcmConn, udptl, 0, 0, CHostMediaStream::kClassUdptl)->Unit(benchmark::kMicrosecond);

// Ten audio descriptions of one family: the remote one with nine codecs the
// host does not have before pcmu, the local one with pcmu last.
void ten_descriptions(CIPI_media_offer *o, bool remote)
{
    static const char *const other[] = {"g722", "g729", "gsm", "ilbc", "opus", "speex", "g726-32", "amr", "l16"};
    std::memset(o, 0, sizeof *o);
    o->count = 10;
    for (int i = 0; i < 10; ++i) {
        CIPI_single_offer &d = o->offers[i];
        std::snprintf(d.media_class, sizeof d.media_class, "%s", "audio");
        d.transport = CIPI_TRANSPORT_RTP;
        d.port = uint16_t(remote ? 5000 + 2 * i : 4000);
        d.ip_family = 2;
        std::snprintf(d.connection_address, sizeof d.connection_address, "%s", remote ? "10.1.2.3" : "192.168.1.10");
        d.format_count = 1;
        std::snprintf(d.formats[0].name, sizeof d.formats[0].name, "%s", i < 9 ? other[(i + (remote ? 0 : 4)) % 9] : "pcmu");
    }
}

void BM_CompareMediaOffer(benchmark::State &state)
{
    Call c;
    CHostMediaController *hmc = c.record->GetHostMediaController();
    std::unique_ptr<CIPI_media_offer> remote(new CIPI_media_offer), work(new CIPI_media_offer),
        local(new CIPI_media_offer);
    ten_descriptions(remote.get(), true);
    ten_descriptions(local.get(), false);
    const bool compare = state.range(0) != 0;
    for (auto _ : state) {
        std::memcpy(work.get(), remote.get(), sizeof *work);
        if (compare) {
            CIPI_single_offer *rm = nullptr, *lm = nullptr;
            int32_t kind = 0;
            unsigned payload = 0;
            hmc->CompareMediaOffer(work.get(), &rm, local.get(), &lm, &kind, &payload);
            benchmark::DoNotOptimize(rm);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CompareMediaOffer)->Arg(1)->Arg(0)->ArgNames({"compare"})->Unit(benchmark::kMicrosecond);

// A far end's T.38 re-INVITE on an audio call that waits for it: the
// MediaOffer event answered, its acknowledgement, and the UDPTL PCM_CONN
// formed (the send is refused: no driver session).
void BM_T38OfferToUdptlConnect(benchmark::State &state)
{
    Call c;
    CHostCallRecord *r = c.record.get();
    CHostMediaController *hmc = r->GetHostMediaController();
    CHostMediaRecord *m = hmc->GetMediaRecord();
    hmc->SetActiveMediaRecord(m);
    r->SetCallDirection(CHostCallRecord::Inbound);
    r->SetCallState(CHostCallRecord::Active);
    r->SetT38Connect(true);
    std::unique_ptr<CIPI_media_offer> local(new CIPI_media_offer);
    (void)hmc->QueryDeviceMediaCapabilitiesEx(local.get(), "image", 2);
    std::unique_ptr<CIPI_evt> offer(new CIPI_evt), ack(new CIPI_evt);
    std::memset(offer.get(), 0, sizeof *offer);
    offer->event = Event_CIPI_MediaOffer;
    offer->u.offer.count = 1;
    offer->u.offer.offers[0] = local->offers[0];
    std::snprintf(offer->u.offer.offers[0].connection_address, 256, "%s", "192.168.1.20");
    offer->u.offer.offers[0].port = 6100;
    std::memset(ack.get(), 0, sizeof *ack);
    ack->event = Event_CIPI_MediaAcknowledged;
    std::unique_ptr<CIPI_evt> work(new CIPI_evt);
    CIPI_single_offer audio;
    std::memset(&audio, 0, sizeof audio);
    std::snprintf(audio.media_class, sizeof audio.media_class, "%s", "audio");
    for (auto _ : state) {
        state.PauseTiming();
        CHostMediaStream *s = m->GetAudioMediaStream();
        stream(s, 2, 0, 0, CHostMediaStream::kClassRtp);
        s->SetMediaState(CHostMediaStream::MediaConnected);
        // the call's image port (unique ports): its local end connected at set-up
        CHostMediaStream *image = m->GetImageMediaStream();
        stream(image, 2, 0, 0, CHostMediaStream::kClassUdptl);
        image->SetLocalMediaIpPort(4002);
        image->SetSwitchConnectMode(2);
        image->SetMediaState(CHostMediaStream::MediaConnected);
        m->SetMediaSingleOffer(&audio);
        m->SetMediaState(CHostMediaController::kMediaWaitRenegotiate);
        hmc->SetMediaOffer(local.get());
        std::memcpy(work.get(), offer.get(), sizeof *work);
        state.ResumeTiming();
        hmc->ProcessCIPIMediaEvents(work.get());
        hmc->ProcessCIPIMediaEvents(ack.get());
        benchmark::DoNotOptimize(m->LastRequestLength());
    }
    state.counters["bytes"] = double(m->LastRequestLength());
    state.counters["udptl"] = m->GetImageMediaStream()->GetSwitchConnectMode() == 3;
}
BENCHMARK(BM_T38OfferToUdptlConnect)->Unit(benchmark::kMicrosecond);

// The size of the secure-RTP request for every pair of key counts and both
// families, formed before the runs.
struct SrtpSize {
    uint32_t family;
    int tx, rx;
    unsigned bytes;
};

std::vector<SrtpSize> srtp_sizes()
{
    Call c;
    CHostMediaRecord *m = c.record->GetHostMediaController()->GetMediaRecord();
    CHostMediaStream *s = m->GetAudioMediaStream();
    std::vector<SrtpSize> sizes;
    for (uint32_t family : {2u, 10u})
        for (int tx = 1; tx <= 4; ++tx)
            for (int rx = 1; rx <= 4; ++rx) {
                stream(s, family, tx, rx, CHostMediaStream::kClassRtp);
                (void)m->SendSwitchConnectPacket(s, c.record.get(), c.record->GetTovkAddress());
                sizes.push_back({family, tx, rx, unsigned(m->LastRequestLength())});
            }
    return sizes;
}

}  // namespace

// After the runs, the secure-RTP sizes, as text and as rows
// "srtp_pcm_conn/<family>/<tx keys>/<rx keys>".
int main(int argc, char **argv)
{
    const std::vector<SrtpSize> sizes = srtp_sizes();
    return pyrn::bench::run_with_figures(argc, argv, [&](const pyrn::bench::Measured &, pyrn::bench::Figures &f) {
        f.say("secure-RTP PCM_CONN sizes (bytes; 0 = refused, past 1024):\n");
        for (const SrtpSize &z : sizes) {
            const char *family = z.family == 10 ? "IPv6" : "IPv4";
            f.say("  %s tx %d rx %d: %u\n", family, z.tx, z.rx, z.bytes);
            f.row(std::string("srtp_pcm_conn/") + family + "/" + std::to_string(z.tx) + "/" + std::to_string(z.rx),
                  {{"bytes", double(z.bytes)}});
        }
    });
}
