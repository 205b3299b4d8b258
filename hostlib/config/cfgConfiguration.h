/* The configuration tree: reader and writer of INI-style text files.
 *
 * A file is a sequence of lines: section headers "[a/b]" with '/'-separated
 * paths, items "name = value" (also "name: value" or "name value"),
 * comment lines starting with ';' or '#', blank lines, and backslash
 * continuation lines. Values read back have environment variables
 * expanded ($NAME, $(NAME), ${NAME}).
 *
 * The tree keeps two structures side by side: sections and items, each
 * list ordered by name without regard to case, and the line list, every
 * logical line in file order. Each section and item points at its own
 * line; writing an item rewrites or inserts its line; storing walks the
 * line list. A line that no write touched is stored exactly as it was
 * read: its physical lines, continuation marks and line ends included.
 *
 * One thread at a time per configuration; strings handed out share
 * buffers with the tree and stay on that thread.
 */
#ifndef CFG_CONFIGURATION_H
#define CFG_CONFIGURATION_H

#include <stdarg.h>
#include <stdint.h>

#include "cfgContainers.h"
#include "cfgHelpers.h"
#include "cfgString.h"
#include "cfgTextBuffer.h"
#include "pyrn_export.h"

const uint64_t CFG_MAGIC_ID = 0xbc4c4f4bULL;

/* Report kinds; also the bits of the report mask. */
enum cfg_callback_reason {
  cfg_reason_warning = 1,
  cfg_reason_error = 2,
  cfg_reason_info = 4,
  cfg_reason_trace = 16,
};

/* The record handed to the report callback. */
struct cfg_context {
  void* user_data;             /* the user context given at construction */
  void* reserved1;             /* left zero */
  void* reserved2;             /* left zero */
  long report_line;            /* line of the report, -1 when it concerns no line */
  const char* report_text;     /* the message, valid only during the callback */
  unsigned long warning_count; /* counted before each warning is delivered */
  unsigned long error_count;   /* counted before each error is delivered */
};

typedef int (*cfg_callback)(cfg_callback_reason reason, cfg_context* context);

class cfgConfiguration;
class cfgSection;
class cfgItem;

/* One logical line of the file. */
struct PYRN_API cfgLineList {
  explicit cfgLineList(const cfgString& t);

  cfgString text;          /* the logical text (continuations joined, items normalised) */
  cfgStringArray comments; /* comments attached by cfgConfiguration::comment */
  cfgLineList* next;
  cfgLineList* prev;
  bool commentsFirst;      /* attached comments are stored before the line */

  /* Bookkeeping of the tree. */
  cfgItem* item;           /* the item this line holds (or repeats) */
  cfgSection* lineOf;      /* the section whose line this is */
  cfgSection* headerOf;    /* the section this header line names */
  bool repeat;             /* a later line of a repeated item */

  /* The physical lines as read, kept while no write touched the line. */
  bool pristine;
  cfgString raw;
  long rawType;
  cfgStringArray rawMore;  /* continuation lines */
  ArrayOfLongs rawMoreTypes;
  long eolType;            /* line end of the last physical line; -1 for new lines */
  bool openMark;           /* ends in a continuation mark that had no line to join */
};

/* A section's items or subsections, kept in name order (ignoring case). */
class PYRN_API cfgItems {
 public:
  unsigned long count() const { return m_array.count(); }
  cfgItem* operator[](unsigned long i) const { return static_cast<cfgItem*>(m_array.item(i)); }
  unsigned long add(cfgItem* item);
  unsigned long index(cfgItem* item) const;
  void remove(cfgItem* item);
  cfgItem* find(const cfgString& name) const;

 private:
  ArrayOfVoidPointers m_array;
};

class PYRN_API cfgSections {
 public:
  unsigned long count() const { return m_array.count(); }
  cfgSection* operator[](unsigned long i) const {
    return static_cast<cfgSection*>(m_array.item(i));
  }
  unsigned long add(cfgSection* section);
  unsigned long index(cfgSection* section) const;
  void remove(cfgSection* section);
  cfgSection* find(const cfgString& name) const;
  void clear() { m_array.clear(); }

 private:
  ArrayOfVoidPointers m_array;
};

PYRN_API int CompareItems(const void* a, const void* b);
PYRN_API int CompareSections(const void* a, const void* b);

class PYRN_API cfgItem {
 public:
  cfgItem(cfgSection* section, const cfgString& name, int lineNumber);
  ~cfgItem();
  cfgItem(const cfgItem&) = delete;
  cfgItem& operator=(const cfgItem&) = delete;

  /* Sets the value and rebuilds the line; nothing happens when the value
   * is already the same text. */
  void value(const cfgString& v, bool markDirty);
  void dirty(bool flag);
  void line(cfgLineList* l);

  const cfgString& name() const { return m_name; }
  const cfgString& value() const { return m_value; }
  cfgSection* section() const { return m_section; }
  cfgLineList* line() const { return m_line; }
  int lineNumber() const { return m_lineNumber; }
  bool dirty() const { return m_dirty; }
  bool hasValue() const { return m_hasValue; }

 private:
  friend class cfgConfiguration;
  friend class cfgSection;

  cfgString lineText() const;
  void setParsedValue(const cfgString& v);
  void dropRepeats();

  cfgString m_name;
  cfgString m_value;
  cfgString m_separator;
  cfgSection* m_section;
  bool m_escape;
  int m_lineNumber;
  cfgLineList* m_line;
  bool m_hasValue;
  bool m_dirty;
  ArrayOfVoidPointers m_repeats; /* later lines of a repeated item, in order */
};

class PYRN_API cfgSection {
 public:
  cfgSection(cfgConfiguration* cfg, cfgSection* parent, const cfgString& name);
  ~cfgSection();
  cfgSection(const cfgSection&) = delete;
  cfgSection& operator=(const cfgSection&) = delete;

  cfgItem* findItem(const cfgString& name) const { return m_items.find(name); }
  cfgSection* findSubsection(const cfgString& name) const { return m_sections.find(name); }
  cfgItem* addItem(const cfgString& name, int lineNumber);
  cfgSection* addSubsection(const cfgString& name);
  bool deleteItem(const cfgString& name);
  void deleteSubsection(cfgSection* sub);
  bool deleteSubsectionByName(const cfgString& name);
  void rename(const cfgString& newName);
  bool empty() const { return m_items.count() == 0 && m_sections.count() == 0; }
  cfgString fullname() const;
  void dirty(bool flag);

  cfgLineList* sectionLine();
  cfgLineList* lastItemLine();
  cfgLineList* lastSectionLine();
  void lastItem(cfgItem* item);
  void lastSection(cfgSection* section);
  void line(cfgLineList* l);

  const cfgString& name() const { return m_name; }
  cfgSection* parent() const { return m_parent; }
  cfgConfiguration* cfg() const { return m_cfg; }
  const cfgItems& items() const { return m_items; }
  const cfgSections& sections() const { return m_sections; }
  bool dirty() const { return m_dirty; }
  cfgLineList* line() const { return m_line; }
  cfgItem* lastItem() const { return m_lastItem; }
  cfgSection* lastSection() const { return m_lastSection; }

 private:
  friend class cfgConfiguration;

  void removeItemLines(cfgItem* item);
  void deleteLeaf(cfgSection* sub);
  void removeOwnHeaders();
  void rewriteHeaders();
  bool contains(const cfgSection* s) const;

  cfgConfiguration* m_cfg;
  cfgSection* m_parent;
  cfgItems m_items;
  cfgSections m_sections;
  cfgString m_name;
  bool m_dirty;
  cfgLineList* m_line;
  cfgItem* m_lastItem;
  cfgSection* m_lastSection;
  ArrayOfVoidPointers m_oldHeaders; /* earlier header lines of a repeated section */
};

class PYRN_API cfgConfiguration {
 public:
  cfgConfiguration(bool recordDefaults, int reportMask, cfg_callback callback, void* userContext,
                   char separator, bool escape);
  /* A dead or invalid object is left alone (its text is printed on the
   * standard error stream), so a second destruction frees nothing twice. */
  ~cfgConfiguration();
  cfgConfiguration(const cfgConfiguration&) = delete;
  cfgConfiguration& operator=(const cfgConfiguration&) = delete;

  /* Parses the buffer into the tree: 0 on success, -1 on failure. */
  int load(cfgTextBuffer& buffer);

  bool read(const cfgString& path, cfgString& value, bool lower = false);
  bool read(const cfgString& path, cfgString& value, const cfgString& dflt, bool lower = false);
  bool read(const cfgString& path, cfgString& value, const char* dflt, bool lower = false);
  bool read(const cfgString& path, char& value);
  bool read(const cfgString& path, unsigned char& value);
  bool read(const cfgString& path, int& value);
  bool read(const cfgString& path, unsigned& value);
  bool read(const cfgString& path, long& value);
  bool read(const cfgString& path, unsigned long& value);
  bool read(const cfgString& path, double& value);
  bool read(const cfgString& path, bool& value);
  bool read(const cfgString& path, char& value, char dflt);
  bool read(const cfgString& path, unsigned char& value, unsigned char dflt);
  bool read(const cfgString& path, int& value, int dflt);
  bool read(const cfgString& path, unsigned& value, unsigned dflt);
  bool read(const cfgString& path, long& value, long dflt);
  bool read(const cfgString& path, unsigned long& value, unsigned long dflt);
  bool read(const cfgString& path, double& value, double dflt);
  bool read(const cfgString& path, bool& value, bool dflt);

  bool write(const cfgString& path, const cfgString& value);
  bool write(const cfgString& path, const char* value);
  bool write(const cfgString& path, char value);
  bool write(const cfgString& path, unsigned char value);
  bool write(const cfgString& path, int value);
  bool write(const cfgString& path, unsigned value);
  bool write(const cfgString& path, long value);
  bool write(const cfgString& path, unsigned long value);
  bool write(const cfgString& path, double value);
  bool write(const cfgString& path, bool value);

  bool evarsAreExpanded() const;
  void evarsAreExpanded(bool flag);
  bool defaultsAreRecorded() const;
  void defaultsAreRecorded(bool flag);
  cfgString expandEV(const cfgString& text) const;
  char separator() const;
  bool escapeCC() const;

  void rootPath();
  bool path(const cfgString& p);
  const cfgString& path() const { return m_currentPath; }

  bool firstSection(cfgString& name, long& index) const;
  bool nextSection(cfgString& name, long& index) const;
  bool firstItem(cfgString& name, long& index) const;
  bool nextItem(cfgString& name, long& index) const;
  unsigned long itemCount(bool recursive) const;
  unsigned long sectionCount(bool recursive) const;
  bool hasSection(const cfgString& path);
  bool hasItem(const cfgString& path);
  bool isDirty() const;
  int lineNumber(const cfgString& path);

  void comment(const cfgString& text, const cfgString& path, bool before);
  bool store(cfgTextBuffer& buffer, bool force);
  bool dump(cfgTextBuffer& buffer);
  bool renameItem(const cfgString& oldName, const cfgString& newName);
  bool renameSection(const cfgString& oldName, const cfgString& newName);
  bool deleteItem(const cfgString& path, bool deleteEmptySection);
  bool deleteSection(const cfgString& path);

  int warning(long line, const char* format, ...) CFG_PRINTF(3, 4);
  int error(long line, const char* format, ...) CFG_PRINTF(3, 4);
  int info(const char* format, ...) CFG_PRINTF(2, 3);
  int trace(const char* format, ...) CFG_PRINTF(2, 3);

  const cfg_context& context() const { return m_context; }
  cfgSection* root() { return m_root; }
  cfgSection* currentSection() { return m_current; }

 private:
  friend class cfgSection;
  friend class cfgItem;

  int report(cfg_callback_reason reason, long line, bool setLine, const char* format,
             va_list args);
  bool tracing() const { return (m_mask & cfg_reason_trace) && m_callback; }

  cfgLineList* LineListAppend(cfgLineList* l);
  cfgLineList* LineListInsert(const cfgString& text, cfgLineList* after);
  void LineListRemove(cfgLineList* l);
  void splitPath(const cfgString& text, cfgStringArray& components);
  bool doReadString(const cfgString& path, cfgString& value);
  bool doWriteString(const cfgString& path, const cfgString& value);
  template <typename T>
  bool readSigned(const cfgString& path, T& value);
  template <typename T>
  bool readUnsigned(const cfgString& path, T& value);
  void parseItem(cfgLineList* l, unsigned long start, long lineNo);
  int parseHeader(cfgLineList* l, unsigned long start, long lineNo, bool& skip);
  void forgetSection(cfgSection* s);

  uint64_t m_tag;
  bool m_recordDefaults;
  int m_mask;
  cfg_callback m_callback;
  char m_separatorChar;
  bool m_escape;
  bool m_expandVariables;
  cfg_context m_context;
  cfgLineList* m_head;
  cfgLineList* m_tail;
  cfgString m_currentPath;
  cfgSection* m_root;
  cfgSection* m_current;
  cfgString m_separator; /* the separator as a shared one-character string */
};

/* Moves a configuration to the section of an item path for the duration of
 * one operation: the item name is the text after the last '/', the section
 * path the text before it ("/" when the only '/' leads). */
class PYRN_API cfgConfigurationPathChanger {
 public:
  cfgConfigurationPathChanger(cfgConfiguration& cfg, const cfgString& path);
  ~cfgConfigurationPathChanger();
  cfgConfigurationPathChanger(const cfgConfigurationPathChanger&) = delete;
  cfgConfigurationPathChanger& operator=(const cfgConfigurationPathChanger&) = delete;

  const cfgString& name() const { return m_name; }

 private:
  cfgConfiguration& m_cfg;
  cfgString m_name;
  cfgString m_savedPath;
  bool m_restore;
};

#endif
