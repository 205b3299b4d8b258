/* Hostile bytes as a datagram reaching the call-leg layer (and, for a
 * response, the registration client's reading of a 2xx's expiry): INVITE, ACK,
 * responses to INVITE and in-dialog requests (BYE, CANCEL, PRACK, UPDATE)
 * are read for their tags, Contact, Record-Route, RSeq, RAck,
 * Session-Expires and Require; an offered call is answered with a reliable
 * 180 and a 200 so later inputs find a dialog. The Request-URI and the
 * Contact are read as addresses too (ports beyond 16 bits are refused).
 * Answers go to the discard port of 127.0.0.1. */
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "qs_stack.h"

namespace {

qs::Stack* stack() {
  static std::unique_ptr<qs::Stack> s = [] {
    qs::StackConfig cfg;
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.maxCallLegs = 4;
    cfg.maxTransactions = 32;
    cfg.manualAckOn2xx = true;
    cfg.supportedExtensionList = "100rel";
    auto st = qs::Stack::Construct(cfg);
    qs::CallLegEvents ev;
    qs::Stack* raw = st.get();
    ev.state_changed = [raw](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
      if (s == qs::CALL_LEG_STATE_OFFERING) {
        raw->calls().Provisional(l, 180, true);
        raw->calls().Accept(l);
      } else if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) {
        raw->calls().Ack(l);
      }
    };
    ev.modify_state_changed = [raw](qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason) {
      if (s == qs::MODIFY_STATE_REINVITE_RCVD) raw->calls().Accept(l);
    };
    ev.transc_created = [](qs::CallLeg*, qs::Transaction*, bool* take) { *take = false; };
    st->calls().SetEvents(ev);
    return st;
  }();
  return s.get();
}

/* A registration client whose REGISTER went to the discard port: hostile
 * 2xx answers are read for their granted expiry. */
qs::RegClient* registration() {
  static qs::RegClient* c = [] {
    qs::RegClient* r = stack()->registrations().Create(nullptr);
    r->SetExpires(600);
    stack()->registrations().Make(r, "sip:a@127.0.0.1", "sip:a@127.0.0.1", "sip:127.0.0.1:9",
                                  "Contact:<sip:a@127.0.0.1:5060>");
    return r;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qs::Stack* s = stack();
  if (s == nullptr) return 0;
  qs::TransportAddress from;
  if (!qs::MakeAddress("127.0.0.1", 9, &from)) return 0;
  qs::Message* m = qs::Message::Parse(reinterpret_cast<const char*>(data), size);
  if (m != nullptr && !m->is_request()) s->registrations().GrantedExpiry(*registration(), *m);
  if (m != nullptr) {
    qs::TransportAddress a;
    std::string contact;
    if (m->is_request()) qs::UriAddress(m->uri_text(), &a);
    if (m->GetHeader(qs::HeaderType::Contact, 0, &contact)) qs::UriAddress(qs::UriOfNameAddr(contact), &a);
  }
  if (m != nullptr && !s->calls().OnMessage(m, from)) s->transactions().OnMessage(m, from);
  /* posted work (TERMINATED reports) and due timers */
  s->engine().Wait(0);
  /* the leg count stays bounded: beyond four calls an INVITE gets 503 */
  return 0;
}
