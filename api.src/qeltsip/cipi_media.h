/* SDP settings of the media module: the o=, s=, i=, u=, e= and p= values,
 * the origin addresses and whether several m= lines are written. The
 * offer and answer records and their SDP come with the call channel. */
#ifndef CIPI_MEDIA_H
#define CIPI_MEDIA_H

struct CipiMediaSettings {
  char user_name[256];
  char session_name[256];
  char session_description[256];
  char description_uri[256];
  char email[256];
  char phone[256];
  char origin[256];
  char origin_v6[256];
  bool multiple_m_lines;
};

void CipiMediaReset();
const CipiMediaSettings& CipiMediaGetSettings();
int CipiMediaSetUserName(const char* v);
int CipiMediaSetSessionName(const char* v);
int CipiMediaSetSessionDescription(const char* v);
int CipiMediaSetDescriptionURI(const char* v);
int CipiMediaSetEmail(const char* v);
int CipiMediaSetPhone(const char* v);
/* "true"/"false"; empty is ignored (0); other texts refused (1). */
int CipiMediaSetMultipleMLines(const char* v);
int CipiMediaSetOrigin(const char* address);
int CipiMediaSetOriginV6(const char* address);
/* Registers the SDP attributes the media code reads by name. */
int CipiMediaRegisterAttributes();
bool CipiMediaIsSpecialAttribute(const char* name);

#endif
