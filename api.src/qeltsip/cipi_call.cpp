/* Calls: call-leg callbacks, call commands and channel events. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "cipi_call.h"

#include <osipparser2/osip_parser.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_event_queue.h"
#include "cipi_media.h"
#include "cipi_tls.h"
#include "cipi_trace.h"
#include "cipi_utils.h"
#include "stack/qs_stack.h"

namespace {

const char kSource[] = "cipi_channel";

pthread_t g_stack_thread;
bool g_have_stack_thread = false;

/* The stack thread, or a thread that works for the stack's engine while
 * the stack thread sleeps (a command run where it was given). */
bool on_stack_thread() {
  return (g_have_stack_thread && pthread_equal(pthread_self(), g_stack_thread) != 0) ||
         qs::SelectEngine::InEngine();
}

qs::CallLegMgr& calls() { return CipiChannelMgrStack()->calls(); }
qs::CallLeg* leg_of(CipiChannel* c) { return static_cast<qs::CallLeg*>(c->call_leg); }
CipiChannel* channel_of(qs::CallLeg* l) {
  return l != nullptr ? static_cast<CipiChannel*>(l->owner()) : nullptr;
}

/* A second event record of the thread's own: the inbound INVITE path
 * builds the AlertingInbound and the media event at once. */
CIPI_evt* scratch2() {
  thread_local std::unique_ptr<CIPI_evt> s;
  if (!s) s.reset(new CIPI_evt);
  memset(s.get(), 0, sizeof(CIPI_evt));
  return s.get();
}

CIPI_evt* start_event(CipiChannel* c, int32_t code, CIPI_evt* evt = nullptr) {
  if (evt == nullptr) evt = CipiEventScratch();
  evt->channel = c;
  evt->call_reference = c->host_reference;
  evt->event = code;
  evt->call_transport = c->transport;
  if (qs::CallLeg* l = leg_of(c)) CipiStrncpy(evt->call_id, l->call_id().c_str(), sizeof evt->call_id);
  return evt;
}

void queue_simple(CipiChannel* c, int32_t code) { CipiEventQueueAddEvent(start_event(c, code)); }

int convert(int status) {
  if (status == 0) return 0;
  CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelConvertStatus");
  return status == QS_ERR_ILLEGAL_ACTION ? Error_CIPI_BadFunctionForState : Error_CIPI_System;
}

/* ---- header lists ---- */

struct ListWriter {
  CIPI_sip_header_list* l;
  char* pos;
  char* end;
  CIPI_SIP_HEADER_NODE* last = nullptr;
  bool Add(const std::string& name, const std::string& value) {
    CIPI_SIP_HEADER_NODE* node = &l->first;
    char* p = pos;
    size_t need = name.size() + 1 + value.size() + 1;
    if (last != nullptr) {
      /* a node of its own, aligned, at the write position */
      uintptr_t a = (reinterpret_cast<uintptr_t>(p) + alignof(CIPI_SIP_HEADER_NODE) - 1) &
                    ~(alignof(CIPI_SIP_HEADER_NODE) - 1);
      p = reinterpret_cast<char*>(a);
      if (p + sizeof(CIPI_SIP_HEADER_NODE) > end) return false;
      node = reinterpret_cast<CIPI_SIP_HEADER_NODE*>(p);
      p += sizeof(CIPI_SIP_HEADER_NODE);
    }
    if (p + need > end) return false;
    node->name = p;
    memcpy(p, name.c_str(), name.size() + 1);
    p += name.size() + 1;
    node->value = p;
    memcpy(p, value.c_str(), value.size() + 1);
    p += value.size() + 1;
    node->next = nullptr;
    if (last != nullptr) last->next = node;
    last = node;
    pos = p;
    ++l->count;
    return true;
  }
};

/* The received message's headers, as the host reads them. */
int extract_headers(CipiChannel* c, const qs::Message& m, CIPI_sip_header_list* l, char* call_id) {
  memset(&l->first, 0, sizeof l->first);
  l->count = 0;
  /* the text ends inside the area, never in the record's padding after
   * it, which no copy of the list carries */
  ListWriter w{l, l->area, l->area + sizeof l->area};
  auto fail = [&](const char* name) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
               "CipiChannelExtractSIPHeaders(channel=0x%p): Insufficient memory for SIP header: \"%s\" ",
               static_cast<void*>(c), name);
    return 1;
  };
  if (m.is_request() && !w.Add("Request-URI", m.uri_text())) return fail("Request-URI");
  std::string v;
  if (m.GetHeader(qs::HeaderType::To, 0, &v) && !w.Add("To", v)) return fail("To");
  if (m.GetHeader(qs::HeaderType::From, 0, &v) && !w.Add("From", v)) return fail("From");
  if (m.GetHeader(qs::HeaderType::CallId, 0, &v)) {
    if (call_id != nullptr) CipiStrncpy(call_id, v.c_str(), 256);
    if (!w.Add("Call-ID", v)) return fail("Call-ID");
  }
  if (m.GetHeader(qs::HeaderType::CSeq, 0, &v) && !w.Add("CSeq", v)) return fail("CSeq");
  std::string ct = m.content_type();
  if (!w.Add("Content-Type", ct.empty() ? " " : ct)) return fail("Content-Type");
  if (m.GetHeader(qs::HeaderType::ContentLength, 0, &v)) {
    long n = atol(v.c_str());
    if (n >= 0 && n <= 9999 && !w.Add("Content-Length", std::to_string(n))) return fail("Content-Length");
  }
  static const char* const kOthers[] = {"Via", "Contact", "Record-Route", "Route", "Allow"};
  for (const char* n : kOthers)
    for (int i = 0; m.GetHeaderByName(n, i, &v); ++i)
      if (!w.Add(n, v)) return fail(n);
  const osip_message* raw = m.raw();
  for (int i = 0;; ++i) {
    osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&raw->headers, i));
    if (h == nullptr) break;
    if (h->hname == nullptr) continue;
    if (!w.Add(qs::ExpandCompactName(h->hname), h->hvalue != nullptr ? h->hvalue : ""))
      return fail(h->hname);
  }
  return 0;
}

/* ---- events ---- */

void on_idle(CipiChannel* c, int cause, int subcause, int location, bool try_next) {
  {
    std::lock_guard<std::mutex> hold(c->lock);
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
               "CipiChannelOnIdle: cause=%d, subcause=%d, location=%d, tryNextProxyFlag=%s, "
               "channel->proxy_index=%d, channel->idled=%s",
               cause, subcause, location, try_next ? "true" : "false", c->proxy_index,
               c->idled ? "true" : "false");
    if (c->idled) return;
    c->idled = 1;
  }
  CIPI_evt* evt = start_event(c, Event_CIPI_Idle);
  /* a call the host never saw (refused on arrival) or has let go of is
   * named by no handle: the record returns to the pool with the stack's
   * end alone, and a command naming it could reach the next call */
  if (c->host_released) evt->channel = nullptr;
  evt->u.cause.cause = cause;
  evt->u.cause.subcause = subcause;
  evt->u.cause.location = location;
  /* only a call that was sent through a proxy of the list moves the
   * rotation: inbound and gateway calls never do */
  if (try_next && c->via_proxy &&
      CipiChannelMgrSwitchToNextProxyServerForCalls(c->proxy_index) >= 0)
    evt->u.cause.proxy_count = static_cast<uint8_t>(CipiChannelMgrGetProxyServerCount());
  CipiEventQueueAddEvent(evt);
}

void on_media_parameters(CipiChannel* c, CIPI_evt* media) {
  bool selected;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->sdp_state == 0) {
      c->sdp_state = 2;
      media->event = media->u.offer.count > 0 ? Event_CIPI_MediaOffer : Event_CIPI_DelayedMediaOffer;
      selected = false;
    } else {
      if (c->sdp_state == 1) c->sdp_state = 0;
      media->event = Event_CIPI_MediaSelected;
      selected = true;
    }
    if (c->idled) return;
  }
  if (selected) queue_simple(c, Event_CIPI_MediaAcknowledged);
  CipiEventQueueAddEvent(media);
}

void set_active(CipiChannel* c) {
  bool send;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    send = c->answered == 1;
    c->answered = 1;
  }
  if (send) queue_simple(c, Event_CIPI_Active);
}

/* Reads the SDP of the received message (or the pending provisional
 * response) into the media event; 0, 11 for a body that is not SDP, 13
 * for SDP that cannot be used (the call is then refused). */
int media_decode(CipiChannel* c, qs::CallLeg* l, CIPI_media_offer* offer) {
  offer->ip_family = c->ip_family;
  const qs::Message* m = c->pending_response != nullptr
                             ? static_cast<const qs::Message*>(c->pending_response)
                             : l->received();
  if (m == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiSipMediaDecode");
    return -1;
  }
  std::string body = m->body();
  if (body.empty()) return 0;
  std::string ct = m->content_type();
  if (strncasecmp(ct.c_str(), "application/sdp", 15) != 0) {
    l->outbound()->AddHeader("Accept", "application/sdp");
    c->sip_status = 415;
    c->idle_location = 1;
    c->release_cause = 79;
    if (l->state() == qs::CALL_LEG_STATE_OFFERING) calls().Reject(l, 415);
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
               "CipiSipMediaDecode - Only Content-Type of \"application/sdp\" supported");
    return Error_CIPI_UnsupportedBodyType;
  }
  int rc = CipiMediaDecode(offer, body.c_str());
  for (int i = 0; i < offer->count; ++i) offer->offers[i].ip_family = c->ip_family == 10 ? 10 : offer->offers[i].ip_family;
  if (rc == 0) return 0;
  int status = rc >= 1 && rc <= 3 ? 606 : 400;
  const char* reason = rc == 1 ? "Not Acceptable" : "Invalid SDP Information";
  if (l->state() == qs::CALL_LEG_STATE_OFFERING || l->modify_state() == qs::MODIFY_STATE_REINVITE_RCVD)
    calls().Reject(l, status, reason);
  calls().Terminate(l);
  c->sip_status = status;
  c->idle_location = 1;
  c->release_cause = 79;
  CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiSipMediaDecode");
  return Error_CIPI_BadSDP;
}

std::string uri_user(const std::string& header_value) {
  std::string uri = qs::UriOfNameAddr(header_value);
  size_t colon = uri.find(':');
  size_t at = uri.find('@');
  if (colon == std::string::npos || at == std::string::npos || at < colon) return "";
  return uri.substr(colon + 1, at - colon - 1);
}

uint32_t diversion_reason(const char* params) {
  const char* r = CipiStrCaseStr(params, "reason=");
  if (r == nullptr) return 0;
  r += 7;
  static const struct {
    const char* text;
    uint32_t code;
  } kReasons[] = {{"user-busy", 1}, {"no-answer", 2}, {"unavailable", 9}, {"deflection", 10},
                  {"unconditional", 15}};
  for (const auto& k : kReasons)
    if (CipiStrCaseStr(r, k.text) != nullptr) return k.code;
  return 0;
}

/* The decimal run after "counter=" (at most 255 digits); false when the
 * header has no counter. A value beyond 32 bits saturates. */
bool diversion_counter(const char* params, uint32_t* n) {
  const char* p = CipiStrCaseStr(params, "counter=");
  if (p == nullptr) return false;
  p += 8;
  uint64_t v = 0;
  for (int i = 0; i < 255 && *p >= '0' && *p <= '9'; ++i, ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > 0xffffffffULL) v = 0xffffffffULL;
  }
  *n = static_cast<uint32_t>(v);
  return true;
}

uint32_t add_saturating(uint32_t a, uint32_t b) {
  return a > 0xffffffffu - b ? 0xffffffffu : a + b;
}

void on_alerting_inbound(CipiChannel* c, qs::CallLeg* l) {
  const qs::Message* m = l->received();
  if (m == nullptr) return;
  c->transport = l->transport() == qs::TransportType::Tls ? 3 : l->transport() == qs::TransportType::Tcp ? 2 : 1;
  c->ip_family = static_cast<int16_t>(l->received_from().family() == AF_INET6 ? 10 : 2);
  c->rel100 = l->remote_100rel() == 1 ? 1 : -1;
  CIPI_evt* alert = start_event(c, Event_CIPI_AlertingInbound);
  std::string v;
  if (m->GetHeader(qs::HeaderType::From, 0, &v))
    CipiStrncpy(alert->u.alerting.calling_party, uri_user(v).c_str(), 256);
  CipiStrncpy(alert->u.alerting.called_party, m->uri_user().c_str(), 256);
  alert->u.alerting.ip_family = c->ip_family;
  /* a SIPS Request-URI needs SIP over TLS: refused while TLS is not set up */
  std::string ruri = m->uri_text();
  if (strncasecmp(ruri.c_str(), "sips:", 5) == 0 && CIPI_getTransportTlsEngineHandle() == nullptr) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "Request URI scheme is secure, reject with 416\n");
    c->sip_status = 416;
    c->idle_location = 1;
    calls().Reject(l, 416);
    c->host_released = 1;
    return;
  }
  for (int i = 0; m->GetHeaderByName("Diversion", i, &v); ++i)
    CipiParseDiversionHeader(&alert->u.alerting, v.c_str());
  /* RFC 3892: the referrer of a call that came by REFER, as the first
   * Referred-By header's value (long or compact form) */
  if (m->GetHeaderByName("Referred-By", 0, &v) && !v.empty())
    CipiStrncpy(alert->u.alerting.referred_by, v.c_str(), sizeof alert->u.alerting.referred_by);
  if (CipiChannelMgrGetRFC6913Enabled()) {
    for (int i = 0; m->GetHeaderByName("Accept-Contact", i, &v); ++i) {
      if (v.size() >= 1000) continue;
      int rc = CipiParseAcceptContactHeader(&alert->u.alerting, v.c_str());
      if (rc == 0 || rc == Error_CIPI_InvalidParameter) break;
    }
    int32_t& pref = alert->u.alerting.sip_fax_preference;
    int never_t38 = CipiChannelMgrGetT38Info()->fax_transport_protocol;
    if (pref == 1 && never_t38 == 2) pref = -1;
    if (pref == 2 && never_t38 == 0) pref = -1;
  }
  CIPI_evt* media = start_event(c, 0, scratch2());
  int rc = media_decode(c, l, &media->u.offer);
  if (rc == 0) {
    extract_headers(c, *m, &alert->u.alerting.headers, alert->call_id);
    CipiEventQueueAddEvent(alert);
    on_media_parameters(c, media);
    return;
  }
  /* refused (415, 400, 606): the host never sees the call */
  c->host_released = 1;
}

/* ---- call-leg callbacks ---- */

int resend_request(CipiChannel* c, qs::CallLeg* old);

void on_created(qs::CallLeg* l) {
  CIPI_cmd* cmd = new CIPI_cmd{};
  if (CipiChannelMgrCreateChannel(cmd) != 0 || cmd->channel == nullptr) {
    delete cmd;
    return; /* no channel: the leg is refused at its first state */
  }
  CipiChannel* c = static_cast<CipiChannel*>(cmd->channel);
  delete cmd;
  CipiChannelClean(c, false);
  c->call_leg = l;
  l->set_owner(c);
  l->SetIgnoreNonInitialRecordRoute(CipiChannelMgrGetIgnoreNonInitialRecordRoute());
}

void on_state(qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason r) {
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelMgrOnCallLegStateChanged: hd 0x%p, state %s, reason %s",
             static_cast<void*>(l), CipiGetStackStateName(s), CipiGetStackReasonName(r));
  CipiChannel* c = channel_of(l);
  if (c == nullptr) {
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
               "CipiChannelMgrOnCallLegStateChanged: hAppCallLeg=NULL, hCallLeg=0x%p",
               static_cast<void*>(l));
    if (s == qs::CALL_LEG_STATE_OFFERING)
      calls().Reject(l, 503);
    else if (s != qs::CALL_LEG_STATE_TERMINATED && s != qs::CALL_LEG_STATE_DISCONNECTED)
      calls().Disconnect(l);
    return;
  }
  const qs::Message* m = l->received();
  int status = m != nullptr && !m->is_request() ? m->status() : 0;
  switch (s) {
    case qs::CALL_LEG_STATE_REDIRECTED:
      c->sip_status = status;
      c->idle_location = 5;
      calls().Terminate(l);
      break;
    case qs::CALL_LEG_STATE_UNAUTHENTICATED:
      if (!c->was_connected) queue_simple(c, Event_CIPI_MakeCallAuthenticated);
      else if (calls().Authenticate(l) != QS_OK)
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                   "CipiChannelMgrOnCallLegStateChanged: RvSipcallLegAuthenticate failed, hd 0x%p",
                   static_cast<void*>(l));
      break;
    case qs::CALL_LEG_STATE_OFFERING:
      on_alerting_inbound(c, l);
      break;
    case qs::CALL_LEG_STATE_CONNECTED:
      c->was_connected = 1;
      if (c->drop_when_connected) {
        c->release_cause = 31;
        calls().Disconnect(l);
        break;
      }
      if (l->direction() == qs::CALL_LEG_DIRECTION_INCOMING) {
        /* the ACK of our 2xx: the media are acknowledged, with the SDP the
         * ACK carries (the answer to the offer our 200 made for a delayed
         * offer, RFC 3264 section 5), else empty */
        CIPI_evt* ack = start_event(c, Event_CIPI_MediaAcknowledged, scratch2());
        const qs::Message* m = l->received();
        bool read = m == nullptr || m->body().empty() || media_decode(c, l, &ack->u.offer) == 0;
        bool queue;
        {
          std::lock_guard<std::mutex> hold(c->lock);
          if (c->sdp_state == 2) c->sdp_state = 0;
          queue = read && !c->idled;
        }
        if (queue) CipiEventQueueAddEvent(ack);
        if (!read) break; /* an ACK whose SDP cannot be used ended the call */
      }
      set_active(c);
      break;
    case qs::CALL_LEG_STATE_DISCONNECTED:
      if (r == qs::CALL_LEG_REASON_REQUEST_FAILURE || r == qs::CALL_LEG_REASON_SERVER_FAILURE ||
          r == qs::CALL_LEG_REASON_GLOBAL_FAILURE) {
        if (c->session_timer_retry != 0) break;
        c->sip_status = status;
        c->idle_location = 5;
        on_idle(c, ConvertSIPscToISDNcc(status), status, 5, r != qs::CALL_LEG_REASON_REQUEST_FAILURE);
      } else if (r == qs::CALL_LEG_REASON_DISCONNECTED) {
        c->bye_transc = nullptr;
        on_idle(c, c->release_cause, 200, 1, false);
      } else if (r == qs::CALL_LEG_REASON_LOCAL_TIME_OUT) {
        c->sip_status = 480;
        on_idle(c, ConvertSIPscToISDNcc(480), 480, 3, true);
      } else if (r == qs::CALL_LEG_REASON_LOCAL_CANCELLING) {
        c->sip_status = status;
        on_idle(c, ConvertSIPscToISDNcc(status), status, 3, false);
      }
      break;
    case qs::CALL_LEG_STATE_CANCELLED:
      /* the far end gave up before the answer */
      c->sip_status = 487;
      on_idle(c, ConvertSIPscToISDNcc(487), 487, 5, false);
      break;
    case qs::CALL_LEG_STATE_TERMINATED: {
      c->was_connected = 0;
      if (c->session_timer_retry == 2) {
        c->session_timer_retry = 0;
        l->set_owner(nullptr);
        if (resend_request(c, l) == 0) break;
        on_idle(c, ConvertSIPscToISDNcc(500), 500, 3, false);
        c->call_leg = nullptr;
        CipiChannelMgrDestroyChannel(c, 1);
        break;
      }
      if (c->session_timer_retry == 1) {
        c->session_timer_retry = 0;
        l->set_owner(nullptr);
        CipiChannelMgrDestroyChannel(c, 1);
        break;
      }
      int st = c->sip_status;
      int loc = c->idle_location != 0 ? c->idle_location : 1;
      if (st == 0) {
        CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
                   "CipiChannelMgrOnCallLegStateChanged: Setting SIPcause 502. CallLeg: 0x%p",
                   static_cast<void*>(l));
        st = 502;
        loc = 3;
      }
      on_idle(c, ConvertSIPscToISDNcc(st), st, loc, true);
      l->set_owner(nullptr);
      CipiChannelMgrDestroyChannel(c, 1);
      break;
    }
    case qs::CALL_LEG_STATE_REMOTE_ACCEPTED: {
      CIPI_evt* media = start_event(c, 0, scratch2());
      bool had_early = c->early_media != 0;
      /* the answer is read before the ACK: the ACK's CONNECTED report
       * comes back through this thread at once (and takes the channel
       * lock itself) */
      bool use = media_decode(c, l, &media->u.offer) == 0 && (!had_early || media->u.offer.count > 0);
      if (use) on_media_parameters(c, media);
      calls().Ack(l);
      break;
    }
    case qs::CALL_LEG_STATE_MSG_SEND_FAILURE:
      if (r == qs::CALL_LEG_REASON_503_RECEIVED) {
        c->sip_status = 503;
        c->idle_location = 5;
      }
      calls().Terminate(l);
      break;
    default:
      break;
  }
}

/* A re-offer of ours that failed or timed out: the offer is withdrawn
 * and the host told (CipiChannelOnMediaFailure). */
void media_failure(CipiChannel* c) {
  {
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->sdp_state == 1) c->sdp_state = 0;
    if (c->idled) return;
  }
  /* the cause record names the refusal's SIP status (the host's T.38
   * fallback goes by 415, 488, 603 and 606); none for a time-out */
  CIPI_evt* e = start_event(c, Event_CIPI_MediaRefused);
  memset(&e->u.cause, 0, sizeof e->u.cause);
  const int status = c->reinvite_status;
  c->reinvite_status = 0;
  if (status >= 300) {
    e->u.cause.cause = ConvertSIPscToISDNcc(status);
    e->u.cause.subcause = status;
    e->u.cause.location = 5;
  }
  CipiEventQueueAddEvent(e);
}

void on_modify(qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason r) {
  CipiChannel* c = channel_of(l);
  if (c == nullptr) {
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
               "CipiChannelMgrOnModifyCallLegStateChanged: NULL channel hd 0x%p, state %s, modify state "
               "%s, reason %s",
               static_cast<void*>(l), CipiGetStackStateName(l->state()), CipiGetStackModifyStateName(s),
               CipiGetStackReasonName(r));
    return;
  }
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
             "CipiChannelMgrOnModifyCallLegStateChanged: hd 0x%p, state %s, modify state %s, "
             "reason %s, SDP State=%d",
             static_cast<void*>(l), CipiGetStackStateName(l->state()),
             CipiGetStackModifyStateName(s), CipiGetStackReasonName(r), c->sdp_state);
  switch (s) {
    case qs::MODIFY_STATE_REINVITE_RCVD:
    case qs::MODIFY_STATE_REINVITE_REMOTE_ACCEPTED: {
      CIPI_evt* media = start_event(c, 0, scratch2());
      if (media_decode(c, l, &media->u.offer) == 0) on_media_parameters(c, media);
      break;
    }
    case qs::MODIFY_STATE_REINVITE_RESPONSE_RCVD:
      if (r == qs::CALL_LEG_REASON_REQUEST_FAILURE || r == qs::CALL_LEG_REASON_GLOBAL_FAILURE) {
        c->reinvite_failure = r;
        const qs::Message* m = l->received();
        c->reinvite_status = m != nullptr && !m->is_request() ? m->status() : 0;
      }
      break;
    case qs::MODIFY_STATE_MSG_SEND_FAILURE:
      if (r == qs::CALL_LEG_REASON_NETWORK_ERROR) {
        /* the re-INVITE could not go: its addresses are given up, and the
         * layer answers with IDLE / GIVE_UP_DNS */
        c->dns_state = 0;
        l->GiveUpDns();
        break;
      }
      if (r == qs::CALL_LEG_REASON_LOCAL_TIME_OUT) {
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                   "OnModifyCallLegStateChanged: Timeout during reINVITE Processing - Dropping Call");
        media_failure(c);
      }
      break;
    case qs::MODIFY_STATE_IDLE: {
      int failure = c->reinvite_failure;
      if (r == qs::CALL_LEG_REASON_REMOTE_ACK) {
        queue_simple(c, Event_CIPI_MediaAcknowledged);
      } else if (r == qs::CALL_LEG_REASON_GIVE_UP_DNS) {
        /* the re-INVITE is lost: the host hears of its media first, then
         * the call ends, by the address the call came from if any */
        media_failure(c);
        const qs::TransportAddress& from = l->received_from();
        if (from.len != 0) {
          std::string ip = from.ip();
          CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "Setting Outbound Address to: \"%s\" Port=%d", ip.c_str(),
                     from.port());
          l->SetOutboundAddress(ip.c_str(), from.port(), from.type, true);
        }
        calls().Disconnect(l);
      } else if (r == qs::CALL_LEG_REASON_AUTH_NEEDED) {
        queue_simple(c, Event_CIPI_RenegotiateMediaAuthenticated);
      } else if (r == qs::CALL_LEG_REASON_UNSUPPORTED_AUTH_PARAMS) {
        if (failure == qs::CALL_LEG_REASON_REQUEST_FAILURE) media_failure(c);
      } else if (r == qs::CALL_LEG_REASON_ACK_SENT) {
        if (failure == qs::CALL_LEG_REASON_REQUEST_FAILURE || failure == qs::CALL_LEG_REASON_GLOBAL_FAILURE) {
          if (c->session_timer_retry == 2) {
            /* RFC 4028 section 6: the re-INVITE answered 422 goes again
             * with the peer's Min-SE, carrying the host's media */
            l->SetSessionTimerPreference(c->session_interval, c->session_interval, false);
            queue_simple(c, Event_CIPI_QuerySelectedMedia);
            c->session_timer_retry = 0;
          } else {
            media_failure(c);
          }
        } else if (c->drop_when_connected) {
          c->release_cause = 58;
          calls().Disconnect(l);
        }
      }
      c->reinvite_failure = -1;
      break;
    }
    default:
      break;
  }
}

void on_received(qs::CallLeg* l, const qs::Message* m) {
  CipiChannel* c = channel_of(l);
  CipiChannelMgrCountReceived();
  if (c == nullptr) return;
  if (m->is_request()) {
    if (strcmp(m->method(), "CANCEL") == 0 && l->state() == qs::CALL_LEG_STATE_ACCEPTED)
      c->drop_when_connected = 1;
    return;
  }
  int status = m->status();
  if (status == 422) return;
  if (l->state() != qs::CALL_LEG_STATE_INVITING && l->state() != qs::CALL_LEG_STATE_PROCEEDING) return;
  if (status == 180) {
    queue_simple(c, Event_CIPI_AlertingOutbound);
  } else if (status == 183) {
    CIPI_evt* evt = start_event(c, Event_CIPI_ProceedingOutbound);
    extract_headers(c, *m, &evt->u.headers, nullptr);
    CipiEventQueueAddEvent(evt);
  }
  if (status > 100 && status < 200 && !m->body().empty()) {
    c->early_media = 1;
    c->pending_response = m;
    CIPI_evt* media = start_event(c, 0, scratch2());
    if (media_decode(c, l, &media->u.offer) == 0) on_media_parameters(c, media);
    c->pending_response = nullptr;
  }
}

void on_bye_created(qs::CallLeg* l, qs::Transaction*, bool* take) { *take = channel_of(l) != nullptr; }

void on_bye_state(qs::CallLeg* l, qs::Transaction* t, qs::LegTranscState s) {
  CipiChannel* c = channel_of(l);
  if (c == nullptr) return;
  if (s == qs::LEG_TRANSC_SERVER_REQUEST_RCVD) {
    {
      std::lock_guard<std::mutex> hold(c->lock);
      c->bye_transc = t;
    }
    on_idle(c, ConvertSIPscToISDNcc(200), 200, 5, false);
  } else if (s == qs::LEG_TRANSC_BYE_TERMINATED) {
    std::lock_guard<std::mutex> hold(c->lock);
    c->bye_transc = nullptr;
  }
}

/* RFC 4028 refresh: by UPDATE at once when configured and the peer
 * allows it, else the host is asked for the media (command 15 answers). */
void on_refresh_alert(qs::CallLeg* l) {
  CipiChannel* c = channel_of(l);
  if (c == nullptr) return;
  if (CipiChannelMgrGetSessionTimerRefreshMethod() == 1) {
    if (calls().SessionRefresh(l, "UPDATE") != QS_OK)
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMgrOnSessionTimerRefreshAlertEvHandler");
    return;
  }
  queue_simple(c, Event_CIPI_QuerySelectedMedia);
}

/* A session that expired is ended; a 422 is noted. */
void on_session_notice(qs::CallLeg* l, qs::SessionTimerNotice n, const qs::Message* response) {
  CipiChannel* c = channel_of(l);
  if (c == nullptr) return;
  if (n == qs::SESSION_TIMER_EXPIRED) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelMgrOnSessionTimerNotificationEvHandler: expired");
    calls().Disconnect(l);
  } else if (n == qs::SESSION_TIMER_422_RECEIVED && c->retry_closed == 0) {
    /* RFC 4028 section 6: repeat the request with the Min-SE of the 422 */
    c->retry_closed = 1;
    std::string mse;
    const qs::Message* m = response != nullptr ? response : l->received();
    if (m != nullptr && m->GetHeaderByName("Min-SE", 0, &mse)) {
      /* delta-seconds of any length: one beyond our intervals asks for
       * the largest we keep, never for what is left of it cut short */
      const char* p = mse.c_str();
      while (*p == ' ' || *p == '\t') ++p;
      unsigned long long v = 0;
      bool digits = false;
      for (; *p >= '0' && *p <= '9'; ++p, digits = true)
        v = v > 0x7fffffffULL ? v : v * 10 + static_cast<unsigned>(*p - '0');
      if (digits && v > 0) {
        c->session_interval = static_cast<int32_t>(v > 0x7fffffffULL ? 0x7fffffffULL : v);
        c->session_timer_retry = 2;
      }
    }
  }
}

/* The INVITE again on a new call leg after a 422: the host is asked for
 * the configured media, whose answer (command 16) sends it. */
int resend_request(CipiChannel* c, qs::CallLeg* old) {
  qs::CallLeg* l = calls().CreateLike(old, c);
  if (l == nullptr) return 1;
  l->SetIgnoreNonInitialRecordRoute(CipiChannelMgrGetIgnoreNonInitialRecordRoute());
  l->SetSessionTimerPreference(c->session_interval, c->session_interval, false);
  c->call_leg = l;
  queue_simple(c, Event_CIPI_QueryConfiguredMedia);
  return 0;
}

/* In-call OPTIONS and UPDATE are answered here. */
void on_transc_created(qs::CallLeg*, qs::Transaction* t, bool* take) {
  const std::string& m = t->method();
  *take = m == "OPTIONS" || m == "UPDATE";
}

void on_transc_state(qs::CallLeg* l, qs::Transaction* t, qs::LegTranscState s) {
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
             "CipiChannelMgrOnCallLegTranscStateChangedEvHandler: hd 0x%p, transaction state %d, reason %d",
             static_cast<void*>(l), static_cast<int>(s), 0);
  if (s == qs::LEG_TRANSC_CLIENT_FINAL_RESPONSE_RCVD) {
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "RVSIP_CALL_LEG_TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD");
    CipiChannel* c = channel_of(l);
    if (c == nullptr || c->session_timer_retry != 2) return;
    /* an UPDATE answered 422 goes again on a new transaction with the
     * peer's Min-SE as both intervals (RFC 4028 section 6) */
    l->SetSessionTimerPreference(c->session_interval, c->session_interval, false);
    int rc = calls().SessionRefresh(l, "UPDATE");
    if (rc != QS_OK) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                 "CipiChannelMgrOnCallLegTranscStateChangedEvHandler: SessionRefresh(UPDATE) failed, rv=%d", rc);
      return;
    }
    c->retry_closed = 0;
    c->session_timer_retry = 0;
    return;
  }
  if (s == qs::LEG_TRANSC_SERVER_FINAL_RESPONSE_SENT) {
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "RVSIP_CALL_LEG_TRANSC_STATE_SERVER_GEN_FINAL_RESPONSE_SENT");
    return;
  }
  if (s != qs::LEG_TRANSC_SERVER_REQUEST_RCVD) return;
  if (t->method() == "OPTIONS") {
    static const std::vector<std::pair<std::string, std::string>> kAnswer = {
        {"Allow", "INVITE"}, {"Allow", "ACK"},     {"Allow", "CANCEL"},
        {"Allow", "BYE"},    {"Allow", "OPTIONS"}, {"Accept", "application/sdp"}};
    calls().RespondInCall(l, t, 200, kAnswer);
  } else {
    const qs::Message* m = t->received();
    std::string len;
    bool empty = m != nullptr && (!m->GetHeader(qs::HeaderType::ContentLength, 0, &len) || atol(len.c_str()) < 1);
    calls().RespondInCall(l, t, empty ? 200 : 488);
  }
}

/* Every call message just before it leaves. */
int on_msg_to_send(qs::CallLeg* l, qs::Message* m) {
  CipiChannel* c = channel_of(l);
  osip_message* raw = m->raw();
  if (!m->is_request() && m->status() == 606) {
    /* the Warning goes first among the message's headers */
    osip_header_t* h = nullptr;
    if (osip_header_init(&h) == 0) {
      h->hname = osip_strdup("Warning");
      h->hvalue = osip_strdup("306 \"Secure RTP/RTP mismatch\"");
      osip_list_add(&raw->headers, h, 0);
      osip_message_force_update(raw);
    }
  }
  if (m->is_request()) {
    for (int i = 0;; ++i) {
      osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&raw->headers, i));
      if (h == nullptr) break;
      if (h->hname != nullptr && strcasecmp(h->hname, "Max-Forwards") == 0) {
        osip_list_remove(&raw->headers, i);
        osip_header_free(h);
        --i;
      }
    }
    m->AddHeader("Max-Forwards", std::to_string(CipiChannelMgrGetMaxForwards()).c_str());
    osip_message_force_update(raw);
  }
  const char* ua = CipiChannelMgrGetUserAgent();
  if (ua[0] != '\0' && m->CountHeaderByName("User-Agent") == 0) m->AddHeader("User-Agent", ua);
  int identity = CipiChannelMgrGetRFC3325Identity();
  if ((identity == 1 || identity == 2) && m->is_request() && strcmp(m->method(), "INVITE") == 0 &&
      raw->from != nullptr && raw->from->url != nullptr && raw->from->url->username != nullptr) {
    /* RFC 3325: the caller's identity, unless it is the anonymous default */
    std::string id = std::string(raw->from->url->username) + "@" +
                     (raw->from->url->host != nullptr ? raw->from->url->host : "");
    if (id != "anonymous@anonymous.invalid" && m->CountHeaderByName("P-Asserted-Identity") == 0 &&
        m->CountHeaderByName("P-Preferred-Identity") == 0) {
      bool sips = CipiChannelMgrGetSipTransportProtocol() == 3 && CipiChannelMgrGetSipsSipURIScheme() == 0;
      m->AddHeader("Privacy", "none");
      m->AddHeader(identity == 1 ? "P-Asserted-Identity" : "P-Preferred-Identity",
                   (std::string(sips ? "<sips:" : "<sip:") + id + ">").c_str());
    }
  }
  if (c != nullptr) {
    /* RFC 3261 18.1.1: a request within 200 bytes of the path MTU (1500)
     * goes by TCP when TCP is enabled; the call stays on TCP afterwards */
    if (CipiChannelMgrGetSipOverTcpEnabled() && c->transport != 2 && c->transport != 3) {
      int size = m->EncodedSize();
      size = size > 0 ? size + 42 : 0;
      if (size > 1300) {
        l->ForceTcp();
        CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
                   "CipiChannelMgrOnCallLegMsgToSend: SIP message for channel=0x%p(%d) set to TCP",
                   static_cast<void*>(c), size);
        c->transport = 2;
      }
    } else if (c->transport == 2) {
      l->ForceTcp();
    }
  }
  CipiChannelMgrCountSent();
  return 0;
}

/* NAT: the IPv4 hosts of the From, the first Via and our Contact of a
 * call message become the configured NAT SIP address, and so does an IPv4
 * host in an asserted or preferred identity. Host names stay. */
void replace_host(char** host, const char* nat) {
  if (host == nullptr || *host == nullptr || !CipiIsIPv4(*host)) return;
  osip_free(*host);
  *host = osip_strdup(nat);
}

void on_final_dest(qs::CallLeg*, qs::Message* m) {
  const char* nat = CipiChannelGetNatSIPAddress();
  if (nat == nullptr || nat[0] == '\0') return;
  osip_message* raw = m->raw();
  if (m->is_request()) {
    if (raw->from != nullptr && raw->from->url != nullptr) replace_host(&raw->from->url->host, nat);
    osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&raw->vias, 0));
    if (via != nullptr) replace_host(&via->host, nat);
  }
  osip_contact_t* ct = static_cast<osip_contact_t*>(osip_list_get(&raw->contacts, 0));
  if (ct != nullptr && ct->url != nullptr) replace_host(&ct->url->host, nat);
  for (int i = 0;; ++i) {
    osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&raw->headers, i));
    if (h == nullptr) break;
    if (h->hname == nullptr || h->hvalue == nullptr ||
        (strcasecmp(h->hname, "P-Asserted-Identity") != 0 && strcasecmp(h->hname, "P-Preferred-Identity") != 0))
      continue;
    std::string v = h->hvalue;
    size_t at = v.find('@');
    size_t start = at == std::string::npos ? 0 : at + 1;
    std::string host = v.substr(start);
    size_t stop = host.find_first_of(":;>");
    if (!CipiIsIPv4(host.substr(0, stop).c_str())) continue;
    v = v.substr(0, start) + nat + ">";
    osip_free(h->hvalue);
    h->hvalue = osip_strdup(v.c_str());
  }
  osip_message_force_update(raw);
}

/* NAT for the library's own out-of-call OPTIONS (translateOptionsNetwork-
 * Addresses): the IPv4 hosts of From and the first Via. */
void on_standalone_dest(qs::Transaction*, qs::Message* m) {
  const char* nat = CipiChannelGetNatSIPAddress();
  if (nat == nullptr || nat[0] == '\0' || !m->is_request() || strcmp(m->method(), "OPTIONS") != 0) return;
  osip_message* raw = m->raw();
  if (raw->from != nullptr && raw->from->url != nullptr)
    replace_host(&raw->from->url->host, nat);
  else
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "translateFromAddress: Message doesn't contain a From header.");
  osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&raw->vias, 0));
  if (via != nullptr)
    replace_host(&via->host, nat);
  else
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "translateViaAddress: Via header not found.");
  osip_message_force_update(raw);
}

/* ---- commands ---- */

/* The host's offer as the body of the leg's next message, with the Route
 * of the configuration; a re-offer keeps the session id and counts the
 * version up. 0, or 1 when it cannot be written. */
int put_offer(CipiChannel* c, qs::CallLeg* l, CIPI_media_offer* offer) {
  qs::Message* out = l->outbound();
  const char* route = CipiChannelGetRoute();
  if (route[0] != '\0') out->AddHeader("Route", (std::string("<") + route + ">").c_str());
  if (c->sdp_session_id != 0 && c->sdp_session_version != 0) {
    offer->session_id = c->sdp_session_id;
    offer->session_version = c->sdp_session_version + 1;
  }
  char text[2048];
  if (CipiMediaEncode(offer, text, sizeof text) != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelSetMediaStream");
    return 1;
  }
  if (text[0] != '\0') out->SetBody("application/sdp", text, strlen(text));
  c->sdp_session_id = static_cast<uint32_t>(offer->session_id);
  c->sdp_session_version = static_cast<uint32_t>(offer->session_version);
  return 0;
}

/* The host's answer to RenegotiateMediaAuthenticated: the re-INVITE that
 * was challenged goes again with credentials from the authenticator and
 * the host's offer. Without a challenged re-INVITE this is set-media in
 * mode 0 (nothing is sent on a connected call). */
int renegotiate_authenticated(CipiChannel* c, qs::CallLeg* l, CIPI_media_offer* offer);

int set_media_stream(CipiChannel* c, qs::CallLeg* l, CIPI_media_offer* offer, int mode) {
  std::lock_guard<std::mutex> hold(c->lock);
  qs::CallLegState s = l->state();
  qs::ModifyState m = l->modify_state();
  bool m_defined = s == qs::CALL_LEG_STATE_CONNECTED;
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
             "CipiChannelSetMediaStream: SDP state:%d, idled:%d, mode:%d, CallLeg State:%s (%d), "
             "Modify State:%s (%d)",
             c->sdp_state, c->idled, mode, CipiGetStackStateName(s), s, CipiGetStackModifyStateName(m), m);
  if (mode == 0 && s == qs::CALL_LEG_STATE_CONNECTED && m == qs::MODIFY_STATE_IDLE) {
    c->sdp_state = 0;
    return 0;
  }
  /* an SDP that does not go out is not ours: on a failure it leaves the
   * leg's next message, and the session version it took is given back
   * (RFC 3264 section 8: each SDP sent counts one up from the last) */
  uint32_t kept_id = c->sdp_session_id, kept_version = c->sdp_session_version;
  auto not_sent = [&] {
    l->ResetOutbound();
    c->sdp_session_id = kept_id;
    c->sdp_session_version = kept_version;
  };
  if (put_offer(c, l, offer) != 0) {
    not_sent();
    return 1;
  }
  int rc = 0;
  bool sent = true;
  if (m_defined && m == qs::MODIFY_STATE_IDLE) {
    rc = calls().Modify(l);
  } else if (s == qs::CALL_LEG_STATE_IDLE && mode == 4) {
    c->retry_closed = 0;
    rc = calls().Connect(l);
  } else if ((s == qs::CALL_LEG_STATE_OFFERING || m == qs::MODIFY_STATE_REINVITE_RCVD) && mode == 1) {
    l->ResetOutbound();
    queue_simple(c, Event_CIPI_MediaRefused);
    return 0;
  } else if (s == qs::CALL_LEG_STATE_OFFERING || m == qs::MODIFY_STATE_REINVITE_RCVD) {
    rc = calls().Accept(l);
  } else if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) {
    rc = calls().Ack(l);
    if (rc != QS_OK) not_sent();
    return convert(rc);
  } else if (m_defined) {
    /* a re-INVITE of either side is under way: nothing can carry this
     * offer, and it must not ride on the leg's next message */
    l->ResetOutbound();
    queue_simple(c, Event_CIPI_MediaRefused);
    return 0;
  } else {
    sent = false; /* a call being placed: the SDP goes with its INVITE */
  }
  if (rc != 0) not_sent();
  if (rc == QS_ERR_ILLEGAL_ACTION) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelSetMediaStream");
    return Error_CIPI_BadFunctionForState;
  }
  if (rc != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelSetMediaStream");
    return 2;
  }
  (void)sent;
  if (c->sdp_state == 0)
    c->sdp_state = 1;
  else if (c->sdp_state == 2)
    c->sdp_state = 0;
  return 0;
}

int renegotiate_authenticated(CipiChannel* c, qs::CallLeg* l, CIPI_media_offer* offer) {
  const qs::Message* r = l->received();
  bool challenged = l->state() == qs::CALL_LEG_STATE_CONNECTED && l->modify_state() == qs::MODIFY_STATE_IDLE &&
                    r != nullptr && !r->is_request() && (r->status() == 401 || r->status() == 407) &&
                    strcmp(r->cseq_method().c_str(), "INVITE") == 0;
  if (!challenged) return set_media_stream(c, l, offer, 0);
  std::lock_guard<std::mutex> hold(c->lock);
  if (put_offer(c, l, offer) != 0) return 1;
  c->reinvite_failure = -1;
  int rc = calls().Authenticate(l);
  if (rc != QS_OK) {
    l->ResetOutbound();
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
               "CipiChannelMgrOnModifyCallLegStateChanged: RvSipcallLegAuthenticate failed, hd 0x%p, rv = %d",
               static_cast<void*>(l), rc);
    return 1;
  }
  c->sdp_state = 1; /* the offer is out again */
  return 0;
}

/* A destination fit for a Request-URI and a To: no URI headers ("?")
 * and none of maddr, ttl and method, which RFC 3261's table of 19.1.1
 * keeps out of both (19.1.5: a URI's headers and method build another
 * request). Any '?' is refused (a user part's own, which RFC 3261 allows,
 * is told from headers by nothing safer); the user part may hold ';'
 * (tel parameters), so parameters are read only after it. */
bool plain_destination(const char* text) {
  if (strchr(text, '?') != nullptr) return false;
  const char* rest = strchr(text, '@');
  if (rest == nullptr) {
    rest = text;
    if (strncasecmp(rest, "<", 1) == 0) ++rest;
    if (strncasecmp(rest, "sips:", 5) == 0)
      rest += 5;
    else if (strncasecmp(rest, "sip:", 4) == 0)
      rest += 4;
  }
  static const char* const kRefused[] = {"maddr", "ttl", "method"};
  for (const char* p = strchr(rest, ';'); p != nullptr; p = strchr(p + 1, ';')) {
    const char* name = p + 1;
    while (*name == ' ' || *name == '\t') ++name;
    size_t n = strcspn(name, "=;> \t");
    for (const char* r : kRefused)
      if (n == strlen(r) && strncasecmp(name, r, n) == 0) return false;
  }
  return true;
}

int make_call(CipiChannel* c, CIPI_outbound_call* call) {
  int pref = CipiChannelMgrGetIPFamilyPreference();
  c->ip_family = static_cast<int16_t>(pref == 0 ? 2 : pref == 1 ? 10 : (call->ip_family == 10 ? 10 : 2));
  int configured = CipiChannelMgrGetSipTransportProtocol();
  int asked = call->transport;
  bool tls_asked = asked == 3 || (asked == 0 && configured == 3);
  if (tls_asked && (!CipiChannelMgrGetSipTlsEnabled() || CIPI_getTransportTlsEngineHandle() == nullptr ||
                    CipiChannelMgrStack()->tls() == nullptr)) {
    /* a call that asks for TLS goes over TLS or not at all: while TLS is
     * off or not set up it fails and nothing is sent; it never falls
     * back to UDP or TCP */
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall failed - SIP over TLS is not set up");
    return Error_CIPI_BadTransport;
  }
  if (!tls_asked && CipiChannelMgrGetSipTlsEnabled())
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
               "CipiChannelMakeCall() CipiChannelMgrGetSipTransportProtocol overriding TLS setting");
  if (tls_asked) {
    c->transport = 3;
  } else if (CipiChannelMgrGetSipOverTcpEnabled()) {
    c->transport = asked == 2 || (asked == 0 && configured == 2) ? 2 : 1;
  } else if (asked == 0 || asked == 1) {
    c->transport = 1;
  } else {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall failed - Invalid Transport Specified");
    return Error_CIPI_BadTransport;
  }
  char from_text[257], dest_text[261];
  memcpy(from_text, call->from, 256);
  from_text[256] = '\0';
  memcpy(dest_text, call->destination, 260);
  dest_text[260] = '\0';
  if (strpbrk(from_text, "\r\n") != nullptr || strpbrk(dest_text, "\r\n") != nullptr) {
    /* a From or destination with a line break would add headers */
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall: From or destination holds CR or LF");
    return Error_CIPI_InvalidParameter;
  }
  if (!plain_destination(dest_text)) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
               "CipiChannelMakeCall: destination carries URI headers or a maddr, ttl or method parameter");
    return Error_CIPI_InvalidParameter;
  }
  char from[256], dest[256];
  CipiConvertToSIPURI(from, from_text[0] != '\0' ? from_text : CipiChannelGetFrom(), sizeof from,
                      CipiChannelMgrUseSips());
  if (from[0] == '\0') {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall");
    return 1;
  }
  CipiConvertToSIPURI(dest, dest_text, sizeof dest, CipiChannelMgrUseSips());
  if (dest[0] == '\0') {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall");
    return 1;
  }
  qs::CallLeg* l = leg_of(c);
  qs::TransportType tt = c->transport == 3   ? qs::TransportType::Tls
                         : c->transport == 2 ? qs::TransportType::Tcp
                                             : qs::TransportType::Udp;
  /* the Request-URI decides where a call without proxy or gateway goes */
  l->SetTransport(tt);
  char host[256];
  uint16_t port = 0;
  int index = CipiChannelMgrGetCurrentProxyServerForCalls(host, &port);
  if (index >= 0) {
    CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
               "CipiChannelMakeCall: Proxy for this call: proxy_index=%d, proxy_server=%s, proxy_port=%d",
               index, host, port);
    if (l->SetOutboundAddress(host, port, tt, false) != QS_OK) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall");
      return 1;
    }
    UpdateSIPURI(dest, sizeof dest, host, port);
    c->proxy_index = index;
    c->via_proxy = 1;
  } else if (CipiChannelGetCurrentGateway() != nullptr) {
    const char* gw = CipiChannelGetCurrentGateway();
    uint16_t gport = CipiChannelGetCurrentGatewayPort();
    if (strchr(dest, '@') == nullptr && l->SetOutboundAddress(gw, gport, tt, false) != QS_OK) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall");
      return 1;
    }
    UpdateSIPURI(dest, sizeof dest, gw, gport);
  } else if (CipiChannelGetNumberOfGateways() > 1) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelMakeCall - No Gateway Available");
    return Error_CIPI_NoGatewayAvailable;
  }
  const char* contact = c->ip_family == 10 ? CipiChannelGetContactV6() : CipiChannelGetContact();
  if (contact[0] != '\0') {
    std::string lc = contact;
    if (c->transport == 3) lc += ";transport=tls";
    else if (c->transport == 2) lc += ";transport=tcp";
    l->set_local_contact(lc);
  }
  /* RFC 6913 fax feature tag */
  const CIPI_T38Info* t38 = CipiChannelMgrGetT38Info();
  int kind = call->fax_kind;
  const char* tag = nullptr;
  if (CipiChannelMgrGetRFC6913Enabled()) {
    if (kind == 0) tag = t38->fax_transport_protocol == 2 ? "passthrough" : "t38";
    else if (kind == 1) {
      if (t38->fax_transport_protocol == 2) return Error_CIPI_InvalidParameter;
      tag = "t38";
    } else if (kind == 2) {
      if (t38->fax_transport_protocol == 0) return Error_CIPI_InvalidParameter;
      tag = "passthrough";
    }
  } else if (kind != 0 && kind != 3) {
    return Error_CIPI_InvalidParameter;
  }
  if (tag != nullptr)
    l->outbound()->AddHeader("Accept-Contact", (std::string("*;+sip.fax=\"") + tag + "\"").c_str());
  for (int i = 0; i < c->user_header_count; ++i)
    l->outbound()->AddHeader(c->user_headers[i].name, c->user_headers[i].value);
  l->SetTimers(static_cast<uint32_t>(CipiChannelMgrGetT1Timeout()), CipiChannelMgrGetMaxInviteRetransmissions());
  std::string from_h = strchr(from, '<') ? from : std::string("<") + from + ">";
  std::string to_h = strchr(dest, '<') ? dest : std::string("<") + dest + ">";
  int rc = convert(calls().Make(l, from_h.c_str(), to_h.c_str()));
  if (rc == 0) {
    CIPI_evt* evt = start_event(c, Event_CIPI_OutboundInitiated);
    evt->u.offer = call->offer;
    CipiEventQueueAddEvent(evt);
  }
  return rc;
}

int drop_call(CipiChannel* c, qs::CallLeg* l, int cause, int subcause, int reason) {
  qs::CallLegState s = l->state();
  qs::ModifyState m = l->modify_state();
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource,
             "CipiChannelDropCall: cause=%d, subcause=%d, reason=%d, State=%s(%d), ModifyState=%s(%d)",
             cause, subcause, reason, CipiGetStackStateName(s), s, CipiGetStackModifyStateName(m), m);
  int status = subcause != 0 ? subcause
               : reason == 1 ? CipiChannelMgrGetRejectCallNotAnswered()
               : reason == 2 ? CipiChannelMgrGetRejectUnsupportedMedia()
               : reason == 3 ? CipiChannelMgrGetRejectT38Renegotiation()
               : reason == 4 ? 415
               : reason == 5 ? 416
                             : ConvertISDNccToSIPsc(cause);
  int rc = 0;
  if (m == qs::MODIFY_STATE_IDLE || m == qs::MODIFY_STATE_MSG_SEND_FAILURE) {
    switch (s) {
      case qs::CALL_LEG_STATE_OFFERING:
        CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: REJECT: SIPCause=%d", status);
        c->sip_status = status;
        c->idle_location = 1;
        rc = calls().Reject(l, status);
        break;
      case qs::CALL_LEG_STATE_INVITING:
        /* RFC 3261 9.1: the CANCEL waits for a provisional response; the
         * call leg remembers the drop (a 200 that comes instead is ACKed
         * and ended with BYE) */
        CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: CANCEL when the call proceeds");
        rc = calls().Disconnect(l);
        break;
      case qs::CALL_LEG_STATE_UNAUTHENTICATED:
        CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: TERMINATE in State %s",
                   CipiGetStackStateName(s));
        rc = calls().Terminate(l);
        break;
      case qs::CALL_LEG_STATE_ACCEPTED:
      case qs::CALL_LEG_STATE_CONNECTED:
      case qs::CALL_LEG_STATE_REMOTE_ACCEPTED:
        CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: DISCONNECT");
        rc = calls().Disconnect(l);
        break;
      case qs::CALL_LEG_STATE_PROCEEDING:
        CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: CANCEL");
        rc = calls().Disconnect(l);
        break;
      case qs::CALL_LEG_STATE_PROCEEDING_TIMEOUT:
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelDropCall: Unable to Drop Call in This State %s",
                   CipiGetStackStateName(s));
        break;
      case qs::CALL_LEG_STATE_REDIRECTED:
      case qs::CALL_LEG_STATE_MSG_SEND_FAILURE:
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelDropCall: TERMINATE in State %s",
                   CipiGetStackStateName(s));
        rc = calls().Terminate(l);
        break;
      default:
        break;
    }
  } else if (m == qs::MODIFY_STATE_REINVITE_RCVD) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: Modify REJECT: SIPCause=%d", status);
    rc = calls().Reject(l, status);
  } else if (m == qs::MODIFY_STATE_REINVITE_REMOTE_ACCEPTED) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: Modify ACK DISCONNECT");
    rc = calls().Ack(l);
    if (rc == 0) rc = calls().Disconnect(l);
  } else if (m != qs::MODIFY_STATE_REINVITE_SENT) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelDropCall: Modify DISCONNECT");
    rc = calls().Disconnect(l);
  }
  c->release_cause = cause;
  return convert(rc);
}

int release_call(CipiChannel* c, int cause) {
  c->release_cause = cause;
  qs::CallLeg* l = leg_of(c);
  qs::Transaction* t;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    t = static_cast<qs::Transaction*>(c->bye_transc);
    c->bye_transc = nullptr;
  }
  /* the BYE's answer reports back through this thread, which takes the
   * channel lock itself */
  if (t != nullptr && l != nullptr) {
    if (calls().ByeAccept(l, t) != QS_OK) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelReleaseCall:0x%p,0x%p", static_cast<void*>(l),
                 static_cast<void*>(t));
      return Error_CIPI_BadFunctionForState;
    }
  }
  return 0;
}

/* SRTP master keys for the host's offer (25 inbound, 26 outbound): every
 * empty key of the first description (all of them for 26) is generated,
 * and for 25 the later descriptions carry the first one's keys. A random
 * generator that fails fails the command with 1 and queues nothing. */
int srtp_keys(CipiChannel* c, const CIPI_media_offer& in, int32_t code) {
  CIPI_evt* evt = start_event(c, code == Command_CIPI_GenerateInboundSrtpKeys
                                     ? Event_CIPI_InboundSrtpInitiated
                                     : Event_CIPI_OutboundSrtpInitiated);
  CIPI_media_offer& o = evt->u.offer;
  o = in;
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "CipiChannelSendSrtpInitiated: media num_offers = %d", o.count);
  int count = o.count < 0 ? 0 : (o.count > 10 ? 10 : o.count);
  for (int r = 0; r < count; ++r) {
    CIPI_single_offer& d = o.offers[r];
    int mki = 1;
    int nc = d.crypto_count < 0 ? 0 : (d.crypto_count > 10 ? 10 : d.crypto_count);
    for (int i = 0; i < nc; ++i) {
      CIPI_crypto_line& cl = d.crypto[i];
      int nk = cl.key_count < 0 ? 0 : (cl.key_count > 4 ? 4 : cl.key_count);
      for (int k = 0; k < nk; ++k) {
        CIPI_inline_parameter& key = cl.keys[k];
        if (r == 0 || code == Command_CIPI_GenerateOutboundSrtpKeys) {
          if (CipiGenerateSrtpKeys(&key) != 0) {
            memset(evt, 0, sizeof *evt); /* no key material stays behind */
            return 1;
          }
          key.mki_value = key.mki_length != 0 ? mki++ : 0;
        } else {
          const CIPI_single_offer& first = o.offers[0];
          if (i >= first.crypto_count || k >= first.crypto[i].key_count) continue;
          const CIPI_inline_parameter& src = first.crypto[i].keys[k];
          int kb = src.master_key_length / 8, sb = src.master_salt_length / 8;
          if (kb > 32) kb = 32;
          if (sb > 16) sb = 16;
          if (kb > 0) memcpy(key.master_key, src.master_key, static_cast<size_t>(kb));
          if (sb > 0) memcpy(key.master_salt, src.master_salt, static_cast<size_t>(sb));
          memcpy(key.key_text, src.key_text, sizeof key.key_text);
        }
      }
    }
  }
  CipiEventQueueAddEvent(evt);
  memset(evt, 0, sizeof *evt);
  return 0;
}

int call_command(CipiChannel* c, CIPI_cmd* cmd, bool created) {
  /* the record may have gone back to the pool while the command waited
   * for this thread */
  if (!CipiChannelMgrIsChannel(c)) return Error_CIPI_BadCall;
  qs::CallLeg* l = leg_of(c);
  int32_t code = cmd->command;
  if (code == Command_CIPI_Release && c->host_released) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiChannelReleaseCall: 0x%p is released already",
               static_cast<void*>(c));
    return Error_CIPI_BadFunctionForState;
  }
  if (code == Command_CIPI_GenerateInboundSrtpKeys || code == Command_CIPI_GenerateOutboundSrtpKeys) {
    int rc = srtp_keys(c, cmd->u.offer, code);
    if (rc != 0 && created) {
      CipiChannelMgrDiscardChannel(c);
      cmd->channel = nullptr;
    }
    return rc;
  }
  if (l == nullptr && code == Command_CIPI_MakeCall) {
    l = calls().Create(c);
    if (l == nullptr) return 1;
    c->call_leg = l;
    l->SetIgnoreNonInitialRecordRoute(CipiChannelMgrGetIgnoreNonInitialRecordRoute());
  }
  if (l == nullptr) {
    if (code == Command_CIPI_Release) {
      c->release_cause = static_cast<int32_t>(cmd->u.release_cause);
      CipiChannelMgrDestroyChannel(c, 0);
      return 0;
    }
    return Error_CIPI_BadFunctionForState;
  }
  switch (code) {
    case Command_CIPI_MakeCall: {
      int rc = set_media_stream(c, l, &cmd->u.call.offer, 0);
      if (rc == 0) rc = make_call(c, &cmd->u.call);
      if (rc != 0 && l->state() == qs::CALL_LEG_STATE_IDLE) {
        calls().Discard(l);
        c->call_leg = nullptr;
        if (created) {
          CipiChannelMgrDiscardChannel(c);
          cmd->channel = nullptr;
        }
      }
      return rc;
    }
    case Command_CIPI_MakeCallAuthenticated: {
      int rc = set_media_stream(c, l, &cmd->u.call.offer, 0);
      if (rc != 0) return rc;
      return calls().Authenticate(l) == QS_OK ? 0 : 1;
    }
    case Command_CIPI_SetMediaStream:
      return set_media_stream(c, l, &cmd->u.offer, 0);
    case Command_CIPI_RenegotiateMedia:
      return set_media_stream(c, l, &cmd->u.offer, 1);
    case Command_CIPI_RenegotiateMediaAuthenticated:
      return renegotiate_authenticated(c, l, &cmd->u.call.offer);
    case Command_CIPI_QuerySelectedMedia:
      /* the host's media for a session refresh: a re-INVITE */
      return set_media_stream(c, l, &cmd->u.query.offer, 3);
    case Command_CIPI_QueryConfiguredMedia:
      /* the host's media for the INVITE repeated after a 422 */
      return set_media_stream(c, l, &cmd->u.query.offer, 4);
    case Command_CIPI_AnswerCall:
      set_active(c);
      return 0;
    case Command_CIPI_SendAlerting: {
      std::string contact = c->ip_family == 10 ? CipiChannelGetContactV6() : CipiChannelGetContact();
      if (!contact.empty())
        l->set_local_contact(contact + (c->transport == 3   ? ";transport=tls"
                                        : c->transport == 2 ? ";transport=tcp"
                                                            : ""));
      return convert(calls().Provisional(l, 180, c->rel100 == 1));
    }
    case Command_CIPI_SendAccepted:
      return convert(calls().Provisional(l, 100, false));
    case Command_CIPI_DropCall:
    case Command_CIPI_ResetCall:
      return drop_call(c, l, static_cast<int>(cmd->u.drop.cause), static_cast<int>(cmd->u.drop.subcause),
                       cmd->u.drop.reason);
    case Command_CIPI_RefuseMediaOffer: {
      int rc = drop_call(c, l, static_cast<int>(cmd->u.drop.cause), 0, cmd->u.drop.reason);
      c->sdp_state = 0;
      return rc;
    }
    case Command_CIPI_MediaSelectAckDrop:
      c->drop_when_connected = 1;
      /* fall through */
    case Command_CIPI_MediaSelectAck:
      if (l->state() == qs::CALL_LEG_STATE_CONNECTED) {
        if (l->modify_state() == qs::MODIFY_STATE_REINVITE_REMOTE_ACCEPTED) return convert(calls().Ack(l));
        if (l->modify_state() == qs::MODIFY_STATE_REINVITE_RCVD) return convert(calls().Accept(l));
      }
      return 0;
    case Command_CIPI_Release: {
      int rc = release_call(c, static_cast<int>(cmd->u.release_cause));
      CipiChannelMgrDestroyChannel(c, 0);
      return rc;
    }
    default:
      return 2;
  }
}

}  // namespace

void CipiParseDiversionHeader(CIPI_alerting* a, const char* value) {
  if (a == nullptr || value == nullptr) return;
  const char* u = strstr(value, "sip:");
  if (u != nullptr)
    u += 4;
  else if ((u = strstr(value, "sips:")) != nullptr)
    u += 5;
  else
    return;
  const char* at = strchr(u, '@');
  if (at == nullptr) return;
  std::string user(u, static_cast<size_t>(at - u));
  if (user.size() > 255) user.resize(255);
  uint32_t counter = 0;
  bool has_counter = diversion_counter(at, &counter);
  if (a->first_redirecting_party[0] == '\0') {
    CipiStrncpy(a->first_redirecting_party, user.c_str(), sizeof a->first_redirecting_party);
    a->first_redirection_reason = diversion_reason(at);
    if (has_counter) a->redirection_counter = add_saturating(a->redirection_counter, counter);
    if (CipiChannelMgrGetRedirectAsCallingParty()) {
      CipiStrncpy(a->calling_party, a->first_redirecting_party, sizeof a->calling_party);
      const char* pr = CipiStrCaseStr(at, "privacy=");
      if (pr != nullptr) a->presentation_indicator = CipiStrCaseStr(pr, "off") != nullptr ? 1 : 0;
      const char* sc = CipiStrCaseStr(at, "screen=");
      if (sc != nullptr) a->presentation_indicator = CipiStrCaseStr(sc, "yes") != nullptr ? 1 : 0;
    }
    if (CipiChannelMgrGetRedirectAsCalledParty())
      CipiStrncpy(a->called_party, a->first_redirecting_party, sizeof a->called_party);
  } else {
    CipiStrncpy(a->last_redirecting_party, user.c_str(), sizeof a->last_redirecting_party);
    a->last_redirection_reason = diversion_reason(at);
    a->redirection_counter = add_saturating(a->redirection_counter, has_counter ? counter : 1);
  }
}

int CipiParseAcceptContactHeader(CIPI_alerting* a, const char* value) {
  if (a == nullptr || value == nullptr) return 6;
  a->sip_fax_preference = 0;
  const char* tag = CipiStrCaseStr(value, "sip.fax");
  if (tag == nullptr) return 6;
  const char* q = strchr(tag, '"');
  if (q == nullptr) return 6;
  ++q;
  int meaning;
  if (CipiStrnicmp(q, "t38", 3) == 0)
    meaning = 1;
  else if (CipiStrnicmp(q, "passthrough", 11) == 0)
    meaning = 2;
  else {
    a->sip_fax_preference = -1;
    return Error_CIPI_InvalidParameter;
  }
  if (CipiStrCaseStr(q, "require") != nullptr) a->sip_fax_preference = meaning;
  return 0;
}

int CipiChannelExtractSIPHeaders(const qs::Message& m, CIPI_sip_header_list* list, char* call_id) {
  return extract_headers(nullptr, m, list, call_id);
}

void CipiHeaderListRebase(CIPI_sip_header_list* l) {
  if (l->count <= 0 || l->first.name == nullptr) {
    l->count = 0;
    memset(&l->first, 0, sizeof l->first);
    return;
  }
  /* the first entry's name was written at the start of the text area */
  const char* old_area = l->first.name;
  const char* old_end = old_area + sizeof l->area;
  char* base = l->area;
  auto move = [&](const void* p) -> char* {
    const char* q = static_cast<const char*>(p);
    if (q < old_area || q >= old_end) return nullptr;
    return base + (q - old_area);
  };
  /* a text that reached the area's end unterminated (not built here)
   * ends there in this copy */
  base[sizeof l->area - 1] = '\0';
  CIPI_SIP_HEADER_NODE* node = &l->first;
  int kept = 0;
  for (int i = 0; i < l->count && node != nullptr; ++i) {
    char* name = move(node->name);
    char* value = move(node->value);
    if (name == nullptr || value == nullptr) break;
    node->name = name;
    node->value = value;
    ++kept;
    if (i + 1 == l->count || node->next == nullptr) {
      node->next = nullptr;
      break;
    }
    char* next = move(node->next);
    if (next == nullptr || next + sizeof(CIPI_SIP_HEADER_NODE) > base + sizeof l->area) {
      node->next = nullptr;
      break;
    }
    node->next = reinterpret_cast<CIPI_SIP_HEADER_NODE*>(next);
    node = node->next;
  }
  l->count = kept;
}

void CipiCallInstall(qs::Stack* stack) {
  g_stack_thread = pthread_self();
  g_have_stack_thread = true;
  qs::CallLegEvents ev;
  ev.created = on_created;
  ev.state_changed = on_state;
  ev.modify_state_changed = on_modify;
  ev.msg_received = on_received;
  ev.msg_to_send = on_msg_to_send;
  ev.final_dest_resolved = on_final_dest;
  ev.bye_created = on_bye_created;
  ev.bye_state_changed = on_bye_state;
  ev.session_refresh_alert = on_refresh_alert;
  ev.session_notification = on_session_notice;
  ev.transc_created = on_transc_created;
  ev.transc_state_changed = on_transc_state;
  stack->calls().SetEvents(ev);
  stack->transactions().SetFinalDestResolved(on_standalone_dest);
}

int CipiRunOnStack(std::function<int()> fn, std::chrono::milliseconds wait) {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return 1;
  if (on_stack_thread()) return fn();
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, abandoned = false, done = false;
    int rc = 1;
  };
  auto w = std::make_shared<Wait>();
  s->engine().Post([w, fn = std::move(fn)] {
    {
      std::lock_guard<std::mutex> hold(w->m);
      if (w->abandoned) return;
      w->started = true;
    }
    int rc = fn();
    std::lock_guard<std::mutex> hold(w->m);
    w->rc = rc;
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> hold(w->m);
  if (!w->cv.wait_for(hold, wait, [&] { return w->done; })) {
    if (!w->started) {
      w->abandoned = true;
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "the stack thread did not take the command");
      return 1;
    }
    w->cv.wait(hold, [&] { return w->done; });
  }
  return w->rc;
}

bool CipiCallIsCommand(int32_t code) {
  switch (code) {
    case Command_CIPI_AnswerCall:
    case Command_CIPI_DropCall:
    case Command_CIPI_MakeCall:
    case Command_CIPI_MediaSelectAck:
    case Command_CIPI_Release:
    case Command_CIPI_RenegotiateMedia:
    case Command_CIPI_QuerySelectedMedia:
    case Command_CIPI_QueryConfiguredMedia:
    case Command_CIPI_SendAlerting:
    case Command_CIPI_SetMediaStream:
    case Command_CIPI_RefuseMediaOffer:
    case Command_CIPI_MakeCallAuthenticated:
    case Command_CIPI_RenegotiateMediaAuthenticated:
    case Command_CIPI_ResetCall:
    case Command_CIPI_SendAccepted:
    case Command_CIPI_MediaSelectAckDrop:
    case Command_CIPI_GenerateInboundSrtpKeys:
    case Command_CIPI_GenerateOutboundSrtpKeys:
      return true;
    default:
      return false;
  }
}

namespace {

/* The bytes of a command record that its command reads: the union's member
 * for the commands with a small one or none, and for a call the offer's
 * descriptions in use (the first always) with what follows them. The
 * rest of the copy is left as it was, unread. */
void CopyUsed(const CIPI_cmd& cmd, CIPI_cmd* r) {
  const size_t head = offsetof(CIPI_cmd, u);
  switch (cmd.command) {
    case Command_CIPI_DropCall:
    case Command_CIPI_ResetCall:
    case Command_CIPI_RefuseMediaOffer:
      memcpy(r, &cmd, head + sizeof cmd.u.drop);
      return;
    case Command_CIPI_Release:
      memcpy(r, &cmd, head + sizeof cmd.u.release_cause);
      return;
    case Command_CIPI_AnswerCall:
    case Command_CIPI_SendAlerting:
    case Command_CIPI_SendAccepted:
    case Command_CIPI_MediaSelectAck:
    case Command_CIPI_MediaSelectAckDrop:
      memcpy(r, &cmd, head);
      return;
    case Command_CIPI_MakeCall: {
      const CIPI_media_offer& o = cmd.u.call.offer;
      size_t n = o.count > 1 && o.count <= 10 ? static_cast<size_t>(o.count) : 1;
      if (o.count > 10) n = 10;
      const char* base = reinterpret_cast<const char*>(&cmd);
      const char* used_end = reinterpret_cast<const char*>(&o.offers[n]);
      const char* tail = reinterpret_cast<const char*>(&o.session_id);
      memcpy(r, &cmd, static_cast<size_t>(used_end - base));
      memcpy(reinterpret_cast<char*>(r) + (tail - base), tail, sizeof cmd - static_cast<size_t>(tail - base));
      return;
    }
    default:
      memcpy(r, &cmd, sizeof cmd);
  }
}

/* Command records for the stack thread's copies, kept for reuse: a new
 * 87 KB record per command, freed on the other thread, had the C
 * library's heap grow and shrink around it, every page faulted in again. */
class CommandCopies {
 public:
  std::shared_ptr<CIPI_cmd> Copy(const CIPI_cmd& cmd) {
    CIPI_cmd* r = nullptr;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (!m_free.empty()) {
        r = m_free.back();
        m_free.pop_back();
      }
    }
    if (r == nullptr) r = new (std::nothrow) CIPI_cmd;
    if (r == nullptr) return nullptr;
    CopyUsed(cmd, r);
    return std::shared_ptr<CIPI_cmd>(r, [this](CIPI_cmd* done) { GiveBack(done); });
  }

 private:
  static const size_t kKept = 64;
  void GiveBack(CIPI_cmd* r) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_free.size() < kKept) {
        if (m_free.capacity() < kKept) m_free.reserve(kKept);
        m_free.push_back(r);
        return;
      }
    }
    delete r;
  }
  std::mutex m_lock;
  std::vector<CIPI_cmd*> m_free;
};

/* Never destroyed: a copy may come back while the process exits. */
CommandCopies& command_copies() {
  static CommandCopies* copies = new CommandCopies;
  return *copies;
}

}  // namespace

int CipiCallCommand(CipiChannel* c, CIPI_cmd* cmd, bool created) {
  if (on_stack_thread()) return call_command(c, cmd, created);
  /* A call command runs on the host's thread that gives it, while the
   * stack thread sleeps (the engine's lock keeps the two from working on
   * the stack at once), on the host's record; when the stack thread is at
   * work, it is handed over and waited for. */
  if (qs::Stack* s = CipiChannelMgrStack()) {
    struct Here {
      CipiChannel* c;
      CIPI_cmd* cmd;
      bool created;
      int rc;
    } here{c, cmd, created, 1};
    if (s->engine().RunIfIdle([](void* a) {
          Here* h = static_cast<Here*>(a);
          h->rc = call_command(h->c, h->cmd, h->created);
        }, &here))
      return here.rc;
  }
  /* the stack thread works on a copy of its own, so a command it takes
   * late never reaches into the host's record */
  std::shared_ptr<CIPI_cmd> copy = command_copies().Copy(*cmd);
  if (!copy) return Error_CIPI_System;
  int rc = CipiRunOnStack([c, copy, created] { return call_command(c, copy.get(), created); },
                          std::chrono::seconds(10));
  cmd->channel = copy->channel;
  return rc;
}

int CipiRunOnStackThread(std::function<int()> fn) { return CipiRunOnStack(std::move(fn), std::chrono::seconds(10)); }
