// Trace message protocol: outgoing templates, escaping and the parser of the
// server's messages.
#include "qelt_msg.h"

#include <expat.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// ---- Vocabularies ----

struct TypeName {
  const char *text;
  MsgTypes type;
};

// MsgTypeMap: the value of the attribute "type" to the message type.
const TypeName kMsgTypeMap[] = {
    {"id", MSG_ID},                                      // client: application name
    {"addfilter", MSG_ADDFILTER},                        // client: a filter and its settings
    {"removefilter", MSG_REMOVEFILTER},                  // client: filter removed
    {"changefilter", MSG_CHANGEFILTER},                  // client: filter renamed
    {"addfiltersettings", MSG_ADDFILTERSETTINGS},        // client: setting appended
    {"changefiltersettings", MSG_CHANGEFILTERSETTINGS},  // client: setting changed
    {"logmsg", MSG_LOGMSG},                              // client: one trace line
    {"filterrequest", MSG_FILTERREQUEST},                // server: set one setting
    {"disableall", MSG_DISABLEALL},                      // server: switch everything off
    {"enableall", MSG_ENABLEALL},                        // server: switch everything on
    {"logfileinfo", MSG_LOGFILEINFO},                    // server: open the local log
};
// A message type added to the enum without a row here, or the reverse, stops the build. The check
// compares counts only, so a duplicated or misspelled row still compiles.
static_assert(std::size(kMsgTypeMap) == MSG_TYPE_COUNT);

// How the text of an element is read.
enum DataKind { DATA_NONE, DATA_TEXT, DATA_ESCAPED, DATA_NUMBER };

// The kind column decides how CommitTarget treats the collected text: copied as it stands, copied
// with the trace escapes undone, or read as digits.
struct NodeName {
  const char *text;
  NodeIDs node;
  DataKind kind;
};

// NodeIDMap: child element name to its field and how its text is read.
const NodeName kNodeIDMap[] = {
    {"appname", NODE_APPNAME, DATA_TEXT},
    {"filtername", NODE_FILTERNAME, DATA_TEXT},
    {"group", NODE_GROUP, DATA_TEXT},
    {"filterid", NODE_FILTERID, DATA_NUMBER},
    {"setting", NODE_SETTING, DATA_NONE},  // attributes only
    {"settingid", NODE_SETTINGID, DATA_NUMBER},
    {"settingtype", NODE_SETTINGTYPE, DATA_NUMBER},
    {"timestamp", NODE_TIMESTAMP, DATA_TEXT},
    {"filename", NODE_FILENAME, DATA_TEXT},
    {"maxsize", NODE_MAXSIZE, DATA_NUMBER},
    {"maxnum", NODE_MAXNUM, DATA_NUMBER},
    {"line", NODE_LINE, DATA_NUMBER},
    {"log", NODE_LOG, DATA_ESCAPED},
    {"value", NODE_VALUE, DATA_NUMBER},
    {"parentid", NODE_PARENTID, DATA_NUMBER},
};
static_assert(std::size(kNodeIDMap) == NODE_COUNT);

// The match is exact and case-sensitive. A null result makes StartElement stop the parse, so an
// unknown type fails the whole message.
const TypeName *FindType(const char *text) {
  for (const auto &t : kMsgTypeMap)
    if (strcmp(t.text, text) == 0) return &t;
  return nullptr;
}

const NodeName *FindNode(const char *text) {
  for (const auto &n : kNodeIDMap)
    if (strcmp(n.text, text) == 0) return &n;
  return nullptr;
}

// ---- Parse state ----

struct ParseState {
  // Kept here because the element handlers receive only this state and need the parser to stop it.
  XML_Parser parser;
  // Number of elements open: 0 before the root, 1 directly inside msg, 2 inside one of its
  // children. The handlers pick their work by this number.
  int depth;
  DataKind kind;
  // Null while no child element is collecting text; CharacterData and CommitTarget then do
  // nothing.
  const NodeName *target;
  uint32_t type;
  // Owned by the caller of ParseMsg. Strings and settings stored in it are heap copies that
  // ReturnMsg frees.
  MsgFields *record;
  std::string text;  // character data of the current target, joined
};

// Overwrites the pointers without freeing them, so a record that still holds strings or settings
// from an earlier parse must go through ReturnMsg first.
void ClearRecord(MsgFields *r) {
  memset(r, 0, sizeof *r);
  // The absent markers replace the zeros of the memset so that Present can tell a missing element
  // from a number that was sent. The log sizes have no marker and simply start at 0.
  r->filter_id = kMsgAbsent32;
  r->setting_id = kMsgAbsent64;
  r->line = kMsgAbsent32;
  r->value = kMsgAbsent32;
  r->parent_id = kMsgAbsent32;
  r->setting_type = kMsgAbsent32;
}

// Uses malloc because ReturnMsg releases the fields with free. When memory runs out the result is
// null, which Present later treats as a missing field.
char *CopyText(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Freeing the old value first lets an element occur twice in one message: the last one wins and
// nothing leaks.
void StoreText(char **field, const std::string &s) {
  free(*field);
  *field = CopyText(s);
}

// Reads at most 11 characters after leading blanks as an unsigned decimal
// 32-bit number; false when there is no digit.
bool ReadNumber(const std::string &s, uint32_t *out) {
  // No sign is accepted, so "-1" has no digit and returns false, leaving *out untouched. Anything
  // after the digits is ignored: "12abc" reads as 12.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  // Eleven digits fit easily in 64 bits, so the sum itself cannot overflow. The cast at the end
  // keeps the low 32 bits: 4294967297 becomes 1.
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && digits < 11 && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  if (digits == 0) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Reads every digit after leading blanks as an unsigned decimal number of
// at most limit: the log sizes are taken whole, never cut to 11 characters
// nor wrapped. 1 read, 0 no digit, -1 more than limit.
int ReadLimitedNumber(const std::string &s, uint64_t limit, uint64_t *out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  uint64_t v = 0;
  size_t digits = 0;
  bool too_large = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests v * 10 + d > limit without computing the product, which could overflow. With limit
    // 4294967295 and v 429496729, the digit 5 gives 4294967290 / 10 = 429496729 and is accepted,
    // while 6 gives 429496728 and is refused. The subtraction needs a limit of at least 9.
    if (v > (limit - d) / 10) too_large = true;
    // After the limit is passed v stays frozen while the loop runs through the remaining digits,
    // and the result is -1 whatever follows.
    if (!too_large) v = v * 10 + d;
  }
  if (digits == 0) return 0;
  if (too_large) return -1;
  *out = v;
  return 1;
}

// Runs when a child element closes, because expat may deliver its text in several pieces and only
// then is the text whole.
void CommitTarget(ParseState *st) {
  // An empty element stores nothing, so it counts the same as one that was never sent.
  if (!st->target || st->text.empty()) return;
  MsgFields *r = st->record;
  const NodeIDs node = st->target->node;
  // The two log sizes leave the common number path because they need the full range check and a
  // flag that separates "too large" from "not given".
  if (st->kind == DATA_NUMBER && (node == NODE_MAXSIZE || node == NODE_MAXNUM)) {
    const bool size = node == NODE_MAXSIZE;
    uint64_t v = 0;
    const int got = ReadLimitedNumber(st->text, size ? UINT64_MAX : UINT32_MAX, &v);
    // Value and flag are set together, so a repeated element replaces both. Text without a digit
    // (got is 0) changes neither.
    if (got > 0) {
      (size ? r->max_size : r->max_num) = v;
      (size ? r->max_size_unfit : r->max_num_unfit) = false;
    } else if (got < 0) {
      (size ? r->max_size : r->max_num) = 0;
      (size ? r->max_size_unfit : r->max_num_unfit) = true;
    }
    return;
  }
  if (st->kind == DATA_NUMBER) {
    uint32_t v;
    if (!ReadNumber(st->text, &v)) return;
    switch (node) {
      case NODE_FILTERID: r->filter_id = v; break;
      case NODE_SETTINGID: r->setting_id = v; break;
      case NODE_SETTINGTYPE: r->setting_type = v; break;
      case NODE_LINE: r->line = v; break;
      case NODE_VALUE: r->value = v; break;
      case NODE_PARENTID: r->parent_id = v; break;
      default: break;
    }
    return;
  }
  std::string text = st->text;
  if (st->kind == DATA_ESCAPED) {
    // Undoes the three single-character replacements of QeltEscapeTraceText: "a$b" becomes "a<b".
    // The "[alt-e]" marks for line breaks stay in the text.
    for (char &c : text) {
      if (c == '$') c = '<';
      else if (c == '%') c = '>';
      else if (c == '^') c = '&';
    }
  }
  // The application name and the filter name share one field; the message type tells which of them
  // it holds.
  switch (node) {
    case NODE_APPNAME:
    case NODE_FILTERNAME: StoreText(&r->name, text); break;
    case NODE_GROUP: StoreText(&r->group, text); break;
    case NODE_TIMESTAMP: StoreText(&r->timestamp, text); break;
    case NODE_FILENAME: StoreText(&r->file_name, text); break;
    case NODE_LOG: StoreText(&r->log, text); break;
    default: break;
  }
}

// Reads the attributes of a "setting" element into a new Setting appended
// to the record's list; a setting without name or id is dropped.
void ParseFilterSetting(MsgFields *r, const XML_Char **attrs) {
  const char *name = nullptr;
  bool have_id = false;
  int64_t id = 0;
  bool init = false, def = false;
  // Expat passes attributes as alternating name and value pointers ending in a null, hence the
  // step of two. Their order does not matter and unknown ones are skipped.
  for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) {
    const char *key = attrs[i], *val = attrs[i + 1];
    if (strcmp(key, "id") == 0) {
      id = strtoll(val, nullptr, 10);
      have_id = true;
    } else if (strcmp(key, "name") == 0) {
      name = val;
    } else if (strcmp(key, "initvalue") == 0) {
      // Any nonzero number counts as on, so '2' is stored the same as '1'. Text that is not a
      // number reads as 0, and so does a missing attribute.
      init = strtoll(val, nullptr, 10) != 0;
    } else if (strcmp(key, "defvalue") == 0) {
      def = strtoll(val, nullptr, 10) != 0;
    }
  }
  if (!name || !have_id) return;
  auto *s = static_cast<Setting *>(calloc(1, sizeof(Setting)));
  if (!s) return;
  // The attribute strings belong to expat and last only for the duration of the handler, so the
  // name has to be copied.
  s->name = strdup(name);
  if (!s->name) {
    free(s);
    return;
  }
  s->id = id;
  s->initvalue = init;
  s->defvalue = def;
  // Walks to the end of the list so that settings keep their document order. The calloc above has
  // already made the new last node's next pointer null.
  Setting **tail = &r->settings;
  while (*tail) tail = &(*tail)->next;
  *tail = s;
}

void XMLCALL StartElement(void *user, const XML_Char *name, const XML_Char **attrs) {
  auto *st = static_cast<ParseState *>(user);
  // The type must be the first attribute of the root. Any other root gets past this point with its
  // type still MSG_NO_TYPE and is refused at the end by the default case of ValidateMessage.
  if (st->depth == 0 && strcmp(name, "msg") == 0 && attrs[0] && strcmp(attrs[0], "type") == 0 &&
      attrs[1]) {
    const TypeName *t = FindType(attrs[1]);
    if (!t) {
      st->kind = DATA_NONE;
      // Stopping for good makes XML_Parse return an error, so ParseMsg reports kMsgErrXml and
      // never reaches the validation.
      XML_StopParser(st->parser, XML_FALSE);
      return;
    }
    st->type = t->type;
  } else if (st->depth == 1) {
    // Children of msg are checked strictly: one unknown name rejects the message. A new element
    // therefore needs its row in kNodeIDMap before a peer may send it.
    const NodeName *n = FindNode(name);
    if (!n) {
      st->kind = DATA_NONE;
      st->target = nullptr;
      XML_StopParser(st->parser, XML_FALSE);
      return;
    }
    // A setting carries everything in its attributes, so it is finished here. The null target
    // keeps its text and its end tag from storing anything.
    if (n->node == NODE_SETTING) {
      ParseFilterSetting(st->record, attrs);
      st->kind = DATA_NONE;
      st->target = nullptr;
    } else {
      st->kind = n->kind;
      st->target = n;
      st->text.clear();
    }
  }
  st->depth++;
}

void XMLCALL EndElement(void *user, const XML_Char *) {
  auto *st = static_cast<ParseState *>(user);
  // The depth is still the one inside the closing element, so 2 means a direct child of msg. The
  // commit must come before the lines below clear the target and text.
  if (st->depth == 2) CommitTarget(st);
  st->depth--;
  st->target = nullptr;
  st->kind = DATA_NONE;
  st->text.clear();
}

void XMLCALL CharacterData(void *user, const XML_Char *s, int len) {
  auto *st = static_cast<ParseState *>(user);
  // Only the direct text of a child element counts.
  if (!st->target || len <= 0 || st->depth != 2) return;
  // A piece that would take the text past 1048576 bytes is dropped whole, and parsing goes on
  // without an error.
  if (st->text.size() + static_cast<size_t>(len) > 1u << 20) return;  // cap per element
  st->text.append(s, static_cast<size_t>(len));
}

bool Present(uint32_t v) { return v != kMsgAbsent32; }
bool Present(uint64_t v) { return v != kMsgAbsent64; }
// An empty string counts as missing, but one holding only blanks is present.
bool Present(const char *s) { return s && *s; }

std::string Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // Returns the full length the text needs even when it did not fit. A 600-character result gives
  // n = 600, a second buffer of 601 bytes with room for the NUL, and a final resize back to 600.
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again for the second
  // pass.
  va_start(ap, fmt);
  vsnprintf(&out[0], out.size(), fmt, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Length of the valid UTF-8 sequence at p (1 to 4) that XML may carry, or 0.
size_t Utf8Length(const unsigned char *p) {
  unsigned c = p[0];
  if (c < 0x80) {
    // Of the control characters below 0x20, XML 1.0 permits only tab, line feed and carriage
    // return.
    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') return 1;
    return 0;
  }
  size_t n;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Each continuation byte adds six bits. For E2 82 AC the code point grows from 0x2 to 0x82 to
  // 0x20AC.
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that really needs that many bytes. C0 80
  // decodes to 0, below 0x80, and is refused as overlong.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF) return 0;          // overlong or beyond Unicode
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;           // surrogates
  if (cp == 0xFFFE || cp == 0xFFFF) return 0;           // not XML characters
  return n;
}

}  // namespace

// ---- Parser ----

CQeltMsgParser::~CQeltMsgParser() { FiniParser(); }

// Repeated calls keep the existing parser. It is created once and reused by each ParseMsg call
// until FiniParser.
int CQeltMsgParser::InitParser() {
  std::lock_guard<std::mutex> lock(parser_lock_);
  if (!parser_) parser_ = XML_ParserCreate(nullptr);
  return parser_ ? 0 : QELTLOG_E_PARSER_INIT;
}

// Waits for a running ParseMsg to leave the lock. Later parses return kMsgErrLock until InitParser
// is called again.
void CQeltMsgParser::FiniParser() {
  std::lock_guard<std::mutex> lock(parser_lock_);
  if (parser_) XML_ParserFree(parser_);
  parser_ = nullptr;
}

int CQeltMsgParser::ParseMsg(const char *text, uint32_t *type, MsgFields *record,
                             QeltParserReportFn report, void *report_context) {
  // This is the one exit that leaves *type and the record untouched. After every other failure the
  // record has been cleared and may hold fields read before the error, so it still needs
  // ReturnMsg.
  if (!text || !*text || !record || !type) return kMsgErrNoText;
  std::lock_guard<std::mutex> lock(parser_lock_);
  *type = MSG_NOT_PARSED;
  ClearRecord(record);
  if (!parser_) return kMsgErrLock;
  // The reset also drops the handlers and the user data, which is why they are set again for every
  // message.
  XML_ParserReset(parser_, nullptr);
  // Lives on this stack frame, so both exits below take the pointer out of the parser again.
  ParseState st{parser_, 0, DATA_NONE, nullptr, MSG_NO_TYPE, record, std::string()};
  XML_SetUserData(parser_, &st);
  XML_SetElementHandler(parser_, StartElement, EndElement);
  XML_SetCharacterDataHandler(parser_, CharacterData);
  size_t len = strlen(text);
  if (len > INT32_MAX) len = INT32_MAX;
  // The whole message goes in as one final piece, so a document that is cut off is an error. A
  // stop requested by StartElement also ends up here.
  if (XML_Parse(parser_, text, static_cast<int>(len), XML_TRUE) != XML_STATUS_OK) {
    if (report) {
      char buf[256];
      snprintf(buf, sizeof buf, "%s at line %d\n", XML_ErrorString(XML_GetErrorCode(parser_)),
               static_cast<int>(XML_GetCurrentLineNumber(parser_)));
      // Called with the parser lock held, and that mutex is not recursive: the report function
      // must not call back into this parser.
      report(report_context, 0, buf);
    }
    XML_SetUserData(parser_, nullptr);
    return kMsgErrXml;
  }
  XML_SetUserData(parser_, nullptr);
  *type = st.type;
  // The type is handed out before the validation, so a caller can see which message was
  // incomplete. After an XML error it stays MSG_NOT_PARSED.
  return ValidateMessage(st.type, record);
}

// Checks only that the fields each type needs are present. Extra fields are accepted, and the
// values themselves are not judged.
int ValidateMessage(uint32_t type, const MsgFields *r) {
  if (!r) return kMsgErrNoText;
  switch (type) {
    case MSG_ID:
      return Present(r->name) ? 0 : kMsgErrId;
    case MSG_ADDFILTER:
      return Present(r->filter_id) && Present(r->parent_id) && Present(r->setting_type) &&
                     Present(r->name) && Present(r->group)
                 ? 0
                 : kMsgErrAddFilter;
    case MSG_REMOVEFILTER:
      return Present(r->filter_id) ? 0 : kMsgErrRemoveFilter;
    case MSG_CHANGEFILTER:
      return Present(r->filter_id) && Present(r->name) ? 0 : kMsgErrChangeFilter;
    case MSG_ADDFILTERSETTINGS:
      // One usable setting is enough. Those that ParseFilterSetting dropped never reach the list,
      // so a message holding only such settings fails here.
      return Present(r->filter_id) && r->settings ? 0 : kMsgErrAddFilterSettings;
    case MSG_CHANGEFILTERSETTINGS:
      return Present(r->filter_id) && r->settings ? 0 : kMsgErrChangeFilterSettings;
    case MSG_LOGMSG:
      return Present(r->filter_id) && Present(r->setting_id) && Present(r->timestamp) &&
                     Present(r->log)
                 ? 0
                 : kMsgErrLogMsg;
    case MSG_FILTERREQUEST:
      return Present(r->filter_id) && Present(r->setting_id) && Present(r->value)
                 ? 0
                 : kMsgErrFilterRequest;
    case MSG_DISABLEALL:
    case MSG_ENABLEALL:
      return 0;
    case MSG_LOGFILEINFO:
      // Only the file name is required; maximum size and count may be left out and then stay 0.
      return Present(r->file_name) ? 0 : kMsgErrFilterRequest;
    default:
      return kMsgErrType;
  }
}

void DeleteSettings(Setting *s) {
  while (s) {
    // The link must be read before its node is freed.
    Setting *next = s->next;
    free(s->name);
    free(s);
    s = next;
  }
}

// Frees what the record points to, not the record itself. The pointers are cleared, so a second
// call does nothing; the numeric fields keep their values.
void ReturnMsg(MsgFields *r) {
  if (!r) return;
  DeleteSettings(r->settings);
  r->settings = nullptr;
  for (char **p : {&r->name, &r->group, &r->timestamp, &r->file_name, &r->log}) {
    free(*p);
    *p = nullptr;
  }
}

// ---- Escaping ----

std::string QeltXmlEscape(const char *text) {
  std::string out;
  // Null gives an empty string, so the templates below may pass optional names straight in.
  if (!text) return out;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    switch (*p) {
      case '&': out += "&amp;"; ++p; continue;
      case '<': out += "&lt;"; ++p; continue;
      case '>': out += "&gt;"; ++p; continue;
      case '\'': out += "&apos;"; ++p; continue;
      case '"': out += "&quot;"; ++p; continue;
      default: break;
    }
    size_t n = Utf8Length(p);
    if (n == 0 || *p == '\n' || *p == '\r' || *p == '\t') {
      // Attribute values would fold line breaks and tabs into blanks.
      out += n == 0 ? '?' : ' ';
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char *>(p), n);
    p += n;
  }
  return out;
}

bool QeltEscapeTraceText(const char *text, std::string *out, size_t limit) {
  const auto *p = reinterpret_cast<const unsigned char *>(text ? text : "");
  while (*p) {
    // Seven is the length of "[alt-e]", the longest piece added in one step, so the output always
    // stays below limit. With limit 100 a step may start at size 92 and end at 99, but not at 93.
    // What out already holds counts too, and text added before the cut stays.
    if (out->size() + 7 >= limit) return false;
    switch (*p) {
      case '<': *out += '$'; ++p; continue;
      case '>': *out += '%'; ++p; continue;
      case '&': *out += '^'; ++p; continue;
      case '\n': *out += "[alt-e]"; ++p; continue;
      default: break;
    }
    // Tabs and carriage returns pass unchanged here, unlike in QeltXmlEscape, because this text
    // goes into an element and not into an attribute.
    size_t n = Utf8Length(p);
    if (n == 0) {
      *out += '?';
      ++p;
      continue;
    }
    out->append(reinterpret_cast<const char *>(p), n);
    p += n;
  }
  return true;
}

bool QeltLogLineText(const char *text, std::string *out, size_t limit) {
  for (const char *p = text ? text : ""; *p; ++p) {
    // Same reserve as in QeltEscapeTraceText. Here only line breaks are replaced, which keeps an
    // entry on one line; markup characters and other bytes are copied as they are.
    if (out->size() + 7 >= limit) return false;
    if (*p == '\n')
      *out += "[alt-e]";
    else
      *out += *p;
  }
  return true;
}

// ---- Templates ----

std::string FormatIdMsg(const char *app_name) {
  return "<msg type='id'>\n\t<appname>" + QeltXmlEscape(app_name) + "</appname>\n</msg>\n";
}

std::string FormatAddFilterHead(uint32_t id, const char *name, const char *group, uint32_t kind,
                                uint32_t parent_id) {
  // Leaves the msg element open: the caller appends the setting lines and then the closing tag.
  // The escaped temporaries live until the full expression ends, so their c_str pointers stay
  // valid throughout the Printf call.
  return Printf("<msg type='addfilter'>\n\t<filterid>%u</filterid>\n\t<filtername>%s</filtername>"
                "\n\t<group>%s</group>\n\t<settingtype>%u</settingtype>\n\t<parentid>%u"
                "</parentid>\n",
                id, QeltXmlEscape(name).c_str(), QeltXmlEscape(group).c_str(), kind, parent_id);
}

std::string FormatAddFilterSettingLine(const SettingEntry &s) {
  return Printf("\t<setting id='%" PRId64 "' name='%s' initvalue='%d' defvalue='%d'/>\n",
                static_cast<int64_t>(s.key), QeltXmlEscape(s.name).c_str(), s.value,
                s.def_value);
}

std::string FormatRemoveFilterMsg(uint32_t id) {
  return Printf("<msg type='removefilter'>\n\t<filterid>%u</filterid>\n</msg>\n", id);
}

std::string FormatChangeFilterMsg(const char *name, uint32_t id) {
  return Printf("<msg type='changefilter'>\n\t<filtername>%s</filtername>\n\t<filterid>%u"
                "</filterid>\n</msg>\n",
                QeltXmlEscape(name).c_str(), id);
}

std::string FormatAddFilterSettingsMsg(uint32_t id, QeltSettingKey key, const char *name,
                                       int32_t init_value, int32_t def_value) {
  return Printf("<msg type='addfiltersettings'>\n\t<filterid>%u</filterid>\n\t<setting id='%" PRId64
                "' name='%s' initvalue='%d' defvalue='%d'/>\n</msg>\n",
                id, static_cast<int64_t>(key), QeltXmlEscape(name).c_str(), init_value,
                def_value);
}

std::string FormatChangeFilterSettingsMsg(uint32_t id, QeltSettingKey key, int32_t value) {
  // The name is a filler, since ParseFilterSetting drops a setting without one. The default value
  // is not sent, so a parser of this message reads it as 0.
  return Printf("<msg type='changefiltersettings'>\n\t<filterid>%u</filterid>\n\t<setting id='%" PRId64
                "' name='%s' initvalue='%d'/>\n</msg>\n",
                id, static_cast<int64_t>(key), "n/a", value);
}

int FormatLogMsg(uint32_t id, QeltSettingKey key, const char *timestamp, const char *file_name,
                 uint32_t line, const char *text, std::string *out) {
  *out = Printf("<msg type='logmsg'>\n\t<filterid>%u</filterid>\n\t<settingid>%d</settingid>\n\t"
                "<timestamp>%s</timestamp>\n\t<filename>%s</filename>\n\t<line>%d</line>\n\t<log>",
                id, static_cast<int32_t>(static_cast<uint32_t>(key)),
                QeltXmlEscape(timestamp).c_str(),
                file_name && *file_name ? QeltXmlEscape(file_name).c_str() : " ",
                static_cast<int32_t>(line));
  // The head alone can use up the budget through a long file name. Then out is emptied and there
  // is nothing to send, whereas a cut text below returns the same code with a complete, shorter
  // message; callers tell the two apart by whether out is empty.
  if (out->size() >= kLogMsgBudget) {
    out->clear();
    return QELTLOG_E_TRUNCATED;
  }
  // The budget covers head and text together. The closing tags are added even after a cut, so the
  // message stays well formed, and their 14 bytes come on top of the budget.
  bool whole = QeltEscapeTraceText(text, out, kLogMsgBudget);
  *out += "</log>\n</msg>\n";
  return whole ? 0 : QELTLOG_E_TRUNCATED;
}
