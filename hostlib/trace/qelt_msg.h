// Trace message protocol: the small XML documents that the trace client and
// the trace server exchange, one per frame.
//
// A message is one root element "msg" whose attribute "type" names it, with
// one child element per field. The client writes its messages from fixed
// templates; the server's messages are read with an expat parser.
#ifndef QELT_MSG_H
#define QELT_MSG_H

#include <cstdint>
#include <mutex>
#include <string>

#include "qelt_filter.h"
#include "qeltlog.h"

// Message types, by the value of the attribute "type".
enum MsgTypes : uint32_t {
  MSG_ID = 0,
  MSG_ADDFILTER = 1,
  MSG_REMOVEFILTER = 2,
  MSG_CHANGEFILTER = 3,
  MSG_ADDFILTERSETTINGS = 4,
  MSG_CHANGEFILTERSETTINGS = 5,
  MSG_LOGMSG = 6,
  MSG_FILTERREQUEST = 7,
  MSG_DISABLEALL = 8,
  MSG_ENABLEALL = 9,
  MSG_LOGFILEINFO = 10,
  MSG_TYPE_COUNT = 11,
  MSG_NOT_PARSED = 11,      // until a document has been parsed without error
  MSG_NO_TYPE = 65535       // parsed, but no root "msg" with a first attribute "type"
};

// Child elements of a message.
enum NodeIDs : uint32_t {
  NODE_APPNAME, NODE_FILTERNAME, NODE_GROUP, NODE_FILTERID, NODE_SETTING, NODE_SETTINGID,
  NODE_SETTINGTYPE, NODE_TIMESTAMP, NODE_FILENAME, NODE_MAXSIZE, NODE_MAXNUM, NODE_LINE,
  NODE_LOG, NODE_VALUE, NODE_PARENTID, NODE_COUNT
};

// Parser codes.
constexpr int kMsgErrNoText = -1001;
constexpr int kMsgErrXml = -1004;
constexpr int kMsgErrId = -1010;
constexpr int kMsgErrAddFilter = -1011;
constexpr int kMsgErrChangeFilter = -1012;
constexpr int kMsgErrAddFilterSettings = -1013;
constexpr int kMsgErrChangeFilterSettings = -1014;
constexpr int kMsgErrLogMsg = -1015;
constexpr int kMsgErrFilterRequest = -1016;
constexpr int kMsgErrType = -1017;
constexpr int kMsgErrRemoveFilter = -1019;
constexpr int kMsgErrLock = -1020;

constexpr uint32_t kMsgAbsent32 = 0xFFFFFFFFu;
constexpr uint64_t kMsgAbsent64 = ~uint64_t{0};

// One "setting" element of a parsed message.
struct Setting {
  char *name;
  int64_t id;
  bool initvalue;
  bool defvalue;
  Setting *next;
};

// The parsed record; texts are heap copies freed by ReturnMsg.
struct MsgFields {
  char *name;
  char *group;
  uint32_t filter_id;
  Setting *settings;
  uint64_t setting_id;
  char *timestamp;
  char *file_name;
  uint64_t max_size;
  uint64_t max_num;
  // A maxsize beyond 64 bits, or a maxnum beyond the 32-bit file counter,
  // leaves its field at 0 and sets its flag: the receiver refuses it.
  bool max_size_unfit;
  bool max_num_unfit;
  uint32_t line;
  char *log;
  uint32_t value;
  uint32_t parent_id;
  uint32_t setting_type;
};

// Report function of the parser: (context, parser level 0..2, text).
typedef void (*QeltParserReportFn)(void *context, int level, const char *text);

// The expat parser with its vocabularies. One parser serves many messages,
// one at a time: every operation holds the parser lock for its whole run,
// and the parser is reset before each message.
class CQeltMsgParser {
 public:
  CQeltMsgParser() = default;
  ~CQeltMsgParser();
  CQeltMsgParser(const CQeltMsgParser &) = delete;
  CQeltMsgParser &operator=(const CQeltMsgParser &) = delete;

  int InitParser();
  void FiniParser();
  // Parses one document into record; type receives the message type.
  // Returns 0 or a parser code; the caller frees the record with ReturnMsg.
  int ParseMsg(const char *text, uint32_t *type, MsgFields *record, QeltParserReportFn report,
               void *report_context);

 private:
  std::mutex parser_lock_;
  struct XML_ParserStruct *parser_ = nullptr;
};

int ValidateMessage(uint32_t type, const MsgFields *record);
void ReturnMsg(MsgFields *record);
void DeleteSettings(Setting *settings);

// ---- Messages from the client ----

// Longest text a frame can carry.
constexpr size_t kMsgMaxText = 8191;
// Budget of a logmsg before its closing "</log>\n</msg>\n".
constexpr size_t kLogMsgBudget = 8178;
// Budget of an addfilter before its closing "</msg>\n".
constexpr size_t kAddFilterBudget = 8185;

// Standard XML escaping for names, groups and other texts in elements and
// single-quoted attributes; control characters and bytes that are not UTF-8
// become '?', so that every message stays well-formed.
std::string QeltXmlEscape(const char *text);

// Appends the trace text of a logmsg to out: '<' '$', '>' '%', '&' '^',
// newline "[alt-e]"; characters XML cannot carry become '?'. Stops before a
// character once out.size() + 7 is not below limit. Returns false when text
// was dropped.
bool QeltEscapeTraceText(const char *text, std::string *out, size_t limit);

// Appends a trace text for the local log: newlines as "[alt-e]" only.
bool QeltLogLineText(const char *text, std::string *out, size_t limit);

std::string FormatIdMsg(const char *app_name);
std::string FormatAddFilterHead(uint32_t id, const char *name, const char *group, uint32_t kind,
                                uint32_t parent_id);
std::string FormatAddFilterSettingLine(const SettingEntry &setting);
std::string FormatRemoveFilterMsg(uint32_t id);
std::string FormatChangeFilterMsg(const char *name, uint32_t id);
std::string FormatAddFilterSettingsMsg(uint32_t id, QeltSettingKey key, const char *name,
                                       int32_t init_value, int32_t def_value);
std::string FormatChangeFilterSettingsMsg(uint32_t id, QeltSettingKey key, int32_t value);
// Builds a logmsg. Returns 0, or -2 when the text was cut (out holds the
// cut message) or the fixed beginning did not fit (out empty).
int FormatLogMsg(uint32_t id, QeltSettingKey key, const char *timestamp, const char *file_name,
                 uint32_t line, const char *text, std::string *out);

#endif
