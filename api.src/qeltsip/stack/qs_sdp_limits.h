/* The SDP reader's limits, apart from the SDP objects so that code which
 * only sets them needs no parser's declarations. */
#ifndef QS_SDP_LIMITS_H
#define QS_SDP_LIMITS_H

namespace qs {

/* What a description may hold before the reader spends anything on it;
 * counted by one pass over the text (ScanLimits) ahead of the parse. */
struct SdpLimits {
  int max_media = 10;             /* m= lines */
  int max_formats = 32;           /* formats on one m= line */
  int max_attributes = 1024;      /* a= lines of the whole description */
};

/* Which limit a text breaks. */
enum class SdpExcess { None, Media, Formats, Attributes };

}  // namespace qs

#endif
