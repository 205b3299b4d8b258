/* A compact regular-expression compiler and matcher with its own dialect
 * ("." "^" "$" "[...]" "*" "+" "\(\)" "\1".."\9" "\<" "\>"), and the
 * configuration validators built on it. */
#ifndef CIPI_REGEX_H
#define CIPI_REGEX_H

#include <stdint.h>

struct CipiRegex {
  uint8_t nfa[1024]; /* the compiled program */
  bool valid;
  const char* bol;        /* start of the text being matched */
  const char* bopat[10];  /* group starts; 0 is the whole match */
  const char* eopat[10];
  unsigned long budget; /* match steps left in this exec */
};

void CipiRegexInit(CipiRegex* re);
/* Null on success, else the error text. A null or empty pattern reuses the
 * program compiled before. */
const char* CipiRegexCompile(CipiRegex* re, const char* pattern);
/* 1 when the program matches somewhere in the text, else 0 (also for an
 * impossible operation code, which is reported on the error stream, and
 * when the backtracking would take more than a million steps). */
int CipiRegexExec(CipiRegex* re, const char* text);

/* The module-wide program of the library, under a lock. */
const char* re_comp(const char* pattern);
int re_exec(const char* text);

extern "C" {
int validate_sip_uri(const char* value);
int validate_sip_phone(const char* value);
int validate_sip_email(const char* value);
int validate_ip_interface(const char* value);
int validate_ip_interfaceV6(const char* value);
int cipi_not_empty(const char* value);
}

#endif
