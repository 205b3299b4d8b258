#include "peer_required.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace pyrn_test {

namespace {

bool Set(const char* name) {
  const char* v = getenv(name);
  return v != nullptr && v[0] != '\0' && strcmp(v, "0") != 0 && strcmp(v, "false") != 0;
}

/* Peer programs and their packages, one row each. */
const struct {
  const char* program;
  const char* package;
} kPackages[] = {
    {"baresip", "baresip-core"},            /* the SIP user agent answering calls */
    {"busybox", "busybox-static"},          /* the qemu guest's userland */
    {"convert", "imagemagick"},             /* ImageMagick's converter */
    {"dumpasn1", "dumpasn1"},               /* BER dumps of T.434 files */
    {"fax2tiff", "libtiff-tools"},          /* raw G3 into TIFF Class F */
    {"identify", "imagemagick"},            /* ImageMagick's image reader */
    {"kamailio", "kamailio"},               /* the SIP proxy and registrar */
    {"openssl", "openssl"},                 /* certificates, s_server, s_client */
    {"pbmtog3", "netpbm"},                  /* bitmaps into raw G3 */
    {"pnmtotiff", "netpbm"},                /* bitmaps into TIFF */
    {"qemu-system-x86_64", "qemu-system-x86"}, /* the guest that loads the module */
    {"sipp", "sip-tester"},                 /* scripted SIP peers */
    {"sox", "sox"},                         /* audio files */
    {"tiffcmp", "libtiff-tools"},
    {"tiffcp", "libtiff-tools"},
    {"tiffdump", "libtiff-tools"},
    {"tiffinfo", "libtiff-tools"},
    {"tiffset", "libtiff-tools"},
    {"tifftopnm", "netpbm"},
    {"text2pcap", "wireshark-common"},      /* hex dumps into captures */
    {"tshark", "tshark"},                   /* what the wire carried, decoded */
};

}  // namespace

std::string PackageOfProgram(const std::string& program) {
  for (const auto& row : kPackages)
    if (program == row.program) return row.package;
  return program;
}

bool PeersRequired() {
  const char* ci = getenv("CI");
  bool under_ci = ci != nullptr && (strcmp(ci, "true") == 0 || strcmp(ci, "1") == 0);
  return under_ci || Set("PYRN_REQUIRE_PEERS");
}

std::string FindProgram(const char* name) {
  if (name == nullptr || name[0] == '\0') return "";
  const char* path = getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(':', at);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(at, end - at);
    if (!dir.empty()) {
      std::string p = dir + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    at = end + 1;
  }
  return "";
}

std::string MissingPeerMessage(const std::string& what, const std::string& package) {
  std::string m = what + " is not installed (package " + package + ")";
  if (PeersRequired()) m += "; this run requires every peer (CI or PYRN_REQUIRE_PEERS), scripts/test installs it";
  return m;
}

}  // namespace pyrn_test
