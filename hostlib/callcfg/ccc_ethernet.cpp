/* Ethernet sections (module.<id>/ethernet.<n>): which IP versions a board's
 * Ethernet port uses and its addresses, given directly, taken from a named
 * host interface or, when the section names neither, from the host's first
 * suitable interface; netmask,
 * gateway, broadcast, ARP time-out, media port range and link settings. */
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include "ccc_parser.h"
#include "cfgHelpers.h"

namespace {

const char kV4Placeholder[] = "0.0.0.0";
const char kV6Placeholder[] = "[0:0:0:0:0::0:0:0]";

struct Where {
  long mod;
  long port;
};

void copy(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src); }

/* How the address search of one family ended. */
enum class Found { kAddress, kUnconfigured, kRefused };

/* True when the module's media may run on this host's own stack: a
 * virtual board's model, or no model at all (the board found at start-up
 * decides; call control refuses a loopback address on hardware there).
 * Only a module that names a hardware model is known to have an Ethernet
 * port of its own, which a loopback address can never reach. */
bool may_use_loopback(const QZxModuleInfo* r) {
  return r->model[0] == '\0' || cfg_strncmpi(r->model, "QZ770", 5) == 0;
}

/* A configured address of the family: it parses, and it is neither the
 * unspecified address nor (unless the media stay on this host) loopback. */
bool acceptable(const QZxModuleInfo* r, const char* cand, QZxIPFamily family) {
  sockaddr_in6 storage;
  socklen_t size = sizeof storage;
  if (CECC_SysDep::ConvertStringToIPAddress(cand, family, reinterpret_cast<sockaddr*>(&storage),
                                            &size) != 0)
    return false;
  if (CECC_SysDep::IsUnspecifiedIPAddress(cand, family)) return false;
  return !CECC_SysDep::IsLoopbackIPAddress(cand, family) || may_use_loopback(r);
}

/* Why acceptable() refused the address. */
const char* refusal(const char* cand, QZxIPFamily family) {
  if (CECC_SysDep::IsLoopbackIPAddress(cand, family))
    return "a loopback address serves only a virtual board (its media run on this host)";
  if (CECC_SysDep::IsUnspecifiedIPAddress(cand, family)) return "the unspecified address";
  return family == QZX_IP_FAMILY_V4 ? "not an IPv4 address" : "not an IPv6 address";
}

/* The candidate address of one family (IPv4 or IPv6). An address
 * the file names (an interface or an address) is used as it is or refused
 * with an error that names the key and its value: it is never replaced by
 * another interface. Only a port that names neither takes the host's
 * default adapter. An unspecified IPv4 address on a hardware board leaves
 * the port unconfigured. */
Found find_address(ccc_handle* h, const QZxModuleInfo* r, const Where& w, QZxIPFamily family,
                   char* cand) {
  const bool v4 = family == QZX_IP_FAMILY_V4;
  const char* fam = v4 ? "IPv4" : "IPv6";
  const char* if_key = v4 ? "ip_interface" : "ip_interfaceV6";
  const char* addr_key = v4 ? "ip_address" : "ip_addressV6";
  cfgConfiguration& cfg = *h->cfg;
  cand[0] = '\0';
  char name[256] = "";
  ccc_read_string_setting(h, if_key, "", name, sizeof name, 0);
  if (name[0] != '\0') {
    int rc = CECC_SysDep::ConvertAdapterNameToIpAddress(h->netif, name, cand, 128, family);
    if (rc < 0) {
      cfg.error(-1, "module.%lx/ethernet.%lx %s = %s: error reading %s adapter information",
                w.mod, w.port, if_key, name, fam);
      return Found::kRefused;
    }
    if (rc > 0) {
      cfg.error(-1, "module.%lx/ethernet.%lx %s = %s: no %s address on that interface", w.mod,
                w.port, if_key, name, fam);
      return Found::kRefused;
    }
    if (!acceptable(r, cand, family)) {
      cfg.error(-1, "module.%lx/ethernet.%lx %s = %s: address %s refused, %s", w.mod, w.port,
                if_key, name, cand, refusal(cand, family));
      return Found::kRefused;
    }
    cfg.info("module.%lx/ethernet.%lx %s configured using %s", w.mod, w.port, fam, if_key);
    return Found::kAddress;
  }
  ccc_read_string_setting(h, addr_key, "", cand, 128, 0);
  if (v4 && CECC_SysDep::IsUnspecifiedIPAddress(cand, family) &&
      cfg_strncmpi(r->model, "QZ770", 5) != 0 &&
      (r->model[0] != '\0' || vb_firm_tmp_len(h, cfg.path().c_str()) == 0)) {
    cfg.info("module.%lx/ethernet.%lx IPv4 address NOT configured - Unspecified IP address",
             w.mod, w.port);
    return Found::kUnconfigured;
  }
  /* the unspecified address on a virtual board asks for the default */
  if (cand[0] != '\0' && !CECC_SysDep::IsUnspecifiedIPAddress(cand, family)) {
    if (!acceptable(r, cand, family)) {
      cfg.error(-1, "module.%lx/ethernet.%lx %s = %s: address refused, %s", w.mod, w.port,
                addr_key, cand, refusal(cand, family));
      return Found::kRefused;
    }
    cfg.info("module.%lx/ethernet.%lx %s configured using %s", w.mod, w.port, fam, addr_key);
    return Found::kAddress;
  }
  cand[0] = '\0';
  int rc = CECC_SysDep::ConvertAdapterNameToIpAddress(h->netif, "", cand, 128, family);
  if (rc < 0) {
    cfg.error(-1, "Error reading %s default adapter information", fam);
    cand[0] = '\0';
  } else if (rc > 0) {
    cfg.warning(-1, "Could not find an %s default adapter", fam);
    cand[0] = '\0';
  } else if (!CECC_SysDep::IsValidIpAddress(cand, family)) {
    cfg.warning(-1, "Invalid %s address for default adapter", fam);
    cand[0] = '\0';
  }
  if (cand[0] != '\0')
    cfg.info("module.%lx/ethernet.%lx %s configured using default", w.mod, w.port, fam);
  return Found::kAddress;
}

/* Stores an IPv6 candidate without brackets and scope suffix. */
void store_v6(QZxEthernetInfo& e, char* dst, const char* cand) {
  char text[128];
  if (cand[0] == '[') {
    copy(text, sizeof text, cand + 1);
    char* close = strchr(text, ']');
    if (close) *close = '\0';
  } else {
    copy(text, sizeof text, cand);
  }
  char* pct = strchr(text, '%');
  if (pct) {
    e.ipv6_scope_id = static_cast<int32_t>(strtol(pct + 1, nullptr, 10));
    *pct = '\0';
  }
  copy(dst, 128, text);
}

}  // namespace

int vb_firm_tmp_len(ccc_handle* h, const char* path) {
  if (!ccc_handle_ok(h) || path == nullptr) return 0;
  /* the module section: the path up to and including its second '/' */
  cfgString p(path);
  unsigned long first = p.find('/');
  unsigned long second = first == cfgString::npos ? cfgString::npos : p.find('/', first + 1);
  cfgString module = second == cfgString::npos ? p : p.substr(0, second + 1);
  cfgConfigurationPathChanger at(*h->cfg, module);
  char text[255] = "";
  ccc_read_string_setting(h, "vb_firm", nullptr, text, sizeof text, 0);
  return static_cast<int>(strlen(text));
}

int ccc_read_ethernet_port_settings(ccc_handle* h, int64_t id, int64_t n) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  if (n < 1 || n > 2) return -1;
  cfgConfigurationPathChanger at(
      *h->cfg, ccc_section_path(h, "module", id, "ethernet", n));
  QZxEthernetInfo& e = r->ethernet[n];
  Where w{static_cast<long>(id), static_cast<long>(n)};
  e.ipv6_scope_id = 0;
  r->ethernet_count += 1;
  int64_t pref = 0, raw = 0;
  ccc_read_enumerated_setting(h, "ip_preference", ccc_ip_preference_symbols, &pref, 0, 0, &raw);
  if (pref < 0 || pref > 3) pref = 0;
  e.ip_preference = static_cast<int32_t>(pref);
  h->ip_preference = static_cast<uint32_t>(pref);
  const bool v6first = pref == QZX_IPV6_ONLY || pref == QZX_IPV6_PREFERRED;
  copy(e.primary_address, sizeof e.primary_address, v6first ? kV6Placeholder : kV4Placeholder);
  if (pref >= 2)
    copy(e.secondary_address, sizeof e.secondary_address,
         v6first ? kV4Placeholder : kV6Placeholder);
  e.address_count = pref >= 2 ? 2 : 1;

  char cand[128];
  if (pref != QZX_IPV6_ONLY) {
    Found f = find_address(h, r, w, QZX_IP_FAMILY_V4, cand);
    if (f == Found::kUnconfigured) {
      e.address_count = 0;
      return 0;
    }
    if (f == Found::kRefused) {
      e.address_count = 0;
      return -1;
    }
    h->cfg->info("module.%lx/ethernet.%lx IPv4 configured using \"%s\"", w.mod, w.port, cand);
    copy(pref == QZX_IPV6_PREFERRED ? e.secondary_address : e.primary_address, 128, cand);
  }
  if (pref != QZX_IPV4_ONLY) {
    if (find_address(h, r, w, QZX_IP_FAMILY_V6, cand) == Found::kRefused) {
      e.address_count = 0;
      return -1;
    }
    const char* pct = strchr(cand, '%');
    if (pct)
      h->cfg->info("module.%lx/ethernet.%lx IPv6 configured using \"%.*s%%%%%s\"", w.mod, w.port,
                   static_cast<int>(pct - cand), cand, pct + 1);
    else
      h->cfg->info("module.%lx/ethernet.%lx IPv6 configured using \"%s\"", w.mod, w.port, cand);
    store_v6(e, pref == QZX_IPV4_PREFERRED ? e.secondary_address : e.primary_address, cand);
  }

  ccc_read_string_setting(h, "ip_netmask", nullptr, e.ip_netmask, 128, 1);
  ccc_read_string_setting(h, "ip_gateway", "", e.ip_gateway, 128, 0);
  ccc_read_string_setting(h, "ip_broadcast", "", e.ip_broadcast, 128, 0);
  long v = 0;
  ccc_read_number_setting(h, "ip_arp_timeout", 0L, 1000000L, 10L, 0, &v);
  e.ip_arp_timeout = static_cast<int32_t>(v);
  int64_t k = e.ethernet_speed;
  raw = k;
  if (ccc_read_enumerated_setting(h, "ethernet_speed", ccc_ethernet_speed_symbols, &k, 0, 0, &raw) !=
      -1)
    e.ethernet_speed = static_cast<int32_t>(k);
  k = raw = e.ethernet_duplex;
  if (ccc_read_enumerated_setting(h, "ethernet_duplex", ccc_ethernet_duplex_symbols, &k, 0, 0,
                                  &raw) != -1)
    e.ethernet_duplex = static_cast<int32_t>(k);
  k = raw = e.ethernet_flow_control;
  if (ccc_read_enumerated_setting(h, "ethernet_flow_control", ccc_ethernet_flow_control_symbols, &k,
                                  0, 0, &raw) != -1)
    e.ethernet_flow_control = static_cast<int32_t>(k);
  ccc_read_number_setting(h, "media_port_min", 1024L, 64536L, 56000L, 1, &v);
  e.media_port_min = static_cast<int32_t>(v);
  ccc_read_number_setting(h, "media_port_max", 2023L, 65535L, 57000L, 1, &v);
  e.media_port_max = static_cast<int32_t>(v);
  return 0;
}

int ccc_write_ethernet_port_settings(ccc_handle* h, int64_t id, int64_t n) {
  QZxModuleInfo* r = get_module_with_checks(h, id);
  if (r == nullptr) return -1;
  if (n < 1 || n > 2) return -1;
  cfgConfigurationPathChanger at(
      *h->cfg, ccc_section_path(h, "module", id, "ethernet", n));
  const QZxEthernetInfo& e = r->ethernet[n];
  ccc_write_string_setting(h, "ip_address", e.primary_address);
  ccc_write_string_setting(h, "ip_netmask", e.ip_netmask);
  ccc_write_string_setting(h, "ip_gateway", e.ip_gateway);
  ccc_write_string_setting(h, "ip_broadcast", e.ip_broadcast);
  ccc_write_number_setting(h, "ip_arp_timeout", e.ip_arp_timeout);
  ccc_write_number_setting(h, "media_port_min", e.media_port_min);
  ccc_write_number_setting(h, "media_port_max", e.media_port_max);
  ccc_write_enumerated_setting(h, "ethernet_speed", ccc_ethernet_speed_symbols, e.ethernet_speed);
  ccc_write_enumerated_setting(h, "ethernet_duplex", ccc_ethernet_duplex_symbols, e.ethernet_duplex);
  ccc_write_enumerated_setting(h, "ethernet_flow_control", ccc_ethernet_flow_control_symbols,
                               e.ethernet_flow_control);
  return 0;
}
