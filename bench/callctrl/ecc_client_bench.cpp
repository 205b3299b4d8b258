// Call-control figures of the application side: decoding one call-state
// event of an inbound call with every number, name and identity at its
// limit, a call-progress result of a clearing cause, and adding the
// chunks of a set of SIP headers (900-byte blocks) to an application's
// buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ecc_client.h"
#include "ecc_proto.h"
#include "tovk_pkt.h"

namespace {

void put_tag(std::vector<unsigned char> &cmd, args_packet &pa, uint32_t id, uint32_t type, const void *data,
             uint32_t len)
{
    (void)cmd;
    pa.tag_id = id;
    pa.tag_type = type;
    pa.tag_data_len = len;
    pa.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
    (void)TovkIntFormAddTag(&pa);
}

void BM_DecodeIncomingCallEvent(benchmark::State &state)
{
    std::vector<unsigned char> cmd(TOVK_PKT_MAX_SIZE * 4);
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_ECC;
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = ECCEV_BCHANNEL_STATE_CHANGE;
    pa.cmd_ptr = cmd.data();
    (void)TovkIntFormCmd(&pa, 0);
    const uint32_t st = VSMI_INCOMING_ALERTING;
    put_tag(cmd, pa, ECCTAG_BCHANNEL_STATE, ECCTYPE_U8, reinterpret_cast<void *>(uintptr_t(st)), 0);
    const std::string number(ECC_MAX_NUMBER, '5'), name(ECC_MAX_NAME, 'N'), referred(600, 'r');
    for (uint32_t id : {ECCTAG_CALLED_PARTY, ECCTAG_CALLING_PARTY, ECCTAG_REDIRECT_PARTY})
        put_tag(cmd, pa, id, ECCTYPE_TEXT, number.c_str(), uint32_t(number.size() + 1));
    put_tag(cmd, pa, ECCTAG_NAME_IDENT, ECCTYPE_TEXT, name.c_str(), uint32_t(name.size() + 1));
    put_tag(cmd, pa, ECCTAG_REFERRED_ID, ECCTYPE_TEXT, referred.c_str(), uint32_t(referred.size() + 1));
    args_packet parsed;
    std::memset(&parsed, 0, sizeof(parsed));
    parsed.cmd_ptr = cmd.data();
    parsed.cmd_len = pa.cmd_len;
    parsed.facility = TOVK_FAC_ECC;
    if (TovkIntParseCmd(&parsed) != 0) {
        state.SkipWithError("command not parsed");
        return;
    }
    std::unique_ptr<LINE_STRUCT> line(new LINE_STRUCT());
    EccCallEvent ev;
    for (auto _ : state) {
        GetStateChangeInfo(line.get(), &parsed, &ev, nullptr, nullptr);
        benchmark::DoNotOptimize(ev.state);
    }
}
BENCHMARK(BM_DecodeIncomingCallEvent);

void BM_CauseToFcp(benchmark::State &state)
{
    unsigned cause = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(MapIsdnCauseCodeToFCPval(cause));
        cause = (cause + 1) & 127;
    }
}
BENCHMARK(BM_CauseToFcp);

// 40 headers of about 100 bytes, delivered in 900-byte chunks with names
// and values split where the chunks end.
void BM_SipHeaderCollection(benchmark::State &state)
{
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "X-Header-" + std::to_string(i);
        text.push_back('\0');
        text += std::string(80, 'v');
        text.push_back('\0');
    }
    std::unique_ptr<LINE_STRUCT> line(new LINE_STRUCT());
    std::vector<char> buf(16384);
    for (auto _ : state) {
        args_cc cc{};
        cc.sip_headers_buf = buf.data();
        cc.sip_headers_buf_size = uint32_t(buf.size());
        EccSipCollection col;
        EccResetSIPHeaderBuffer(line.get(), &cc);
        col.started = true;
        // Whole headers per chunk: the flags a module gives complete ones.
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t name_end = text.find('\0', pos);
            const size_t value_end = text.find('\0', name_end + 1);
            EccSipChunk chunk{uint32_t(value_end + 1 - pos), 0x0F, reinterpret_cast<const uint8_t *>(text.data() + pos)};
            EccCollectSIPHeaderChunk(line.get(), &cc, chunk, &col, true);
            pos = value_end + 1;
        }
        EccCalculateSIPHeaderBufferMemoryUsed(&cc);
        benchmark::DoNotOptimize(cc.sip_headers_buf_size);
    }
    state.SetItemsProcessed(state.iterations() * 40);
}
BENCHMARK(BM_SipHeaderCollection);

}  // namespace
BENCHMARK_MAIN();
