/* Text buffers: a named list of lines, each with the kind of line end it
 * had or is to get. Where the lines come from and go to is decided by
 * five virtual hooks; this base class keeps them in memory only, and
 * cfgTextFile binds the hooks to a file. */
#ifndef CFG_TEXT_BUFFER_H
#define CFG_TEXT_BUFFER_H

#include "cfgContainers.h"
#include "cfgString.h"
#include "pyrn_export.h"

/* Line-end kind of a line. */
enum cfgTextFileType {
  typeNone = 0, /* no line end: the last line of a file without a final line feed */
  typeUnix = 1, /* line feed */
  typeDos = 2,  /* carriage return and line feed */
};

class PYRN_API cfgTextBuffer {
 public:
  enum cfgTextBufferOpenMode { modeRead = 0, modeWrite = 1 };
  static constexpr cfgTextFileType typeDefault = typeUnix;

  cfgTextBuffer();
  explicit cfgTextBuffer(const cfgString& name);
  virtual ~cfgTextBuffer();

  cfgTextBuffer(const cfgTextBuffer&) = delete;
  cfgTextBuffer& operator=(const cfgTextBuffer&) = delete;

  /* The line-end text of a kind; throws for an unknown kind. */
  static cfgString eol(cfgTextFileType type);
  /* The text with its line ends converted to the kind. */
  static cfgString translate(const cfgString& text, cfgTextFileType type);

  bool exists() const { return existsHook(); }
  bool create();
  bool create(const cfgString& name);
  bool open();
  bool open(const cfgString& name);
  bool close();
  /* Splits text at the line ends of the kind into lines of typeUnix; the
   * text keeps the piece after the last line end. */
  bool read(cfgString& text, cfgTextFileType type);
  bool write(cfgTextFileType type) { return writeHook(type); }
  cfgTextFileType guessType() const;
  void addLine(const cfgString& text, cfgTextFileType type);

  const cfgString& line(unsigned long idx) const { return m_lines[idx]; }
  cfgTextFileType lineType(unsigned long idx) const {
    return static_cast<cfgTextFileType>(m_types.item(idx));
  }
  unsigned long lineCount() const { return m_lines.count(); }
  const char* name() const { return m_name.c_str(); }
  cfgTextBufferOpenMode mode() const { return m_mode; }

  bool good() const { return (m_opened || m_created) && exists(); }
  bool bad() const { return !(m_opened || m_created) || !exists(); }
  bool fail() const { return !good(); }
  bool eof() const { return m_lines.count() <= 1; }

 protected:
  virtual bool existsHook() const { return true; }
  virtual bool openHook(const cfgString& name, cfgTextBufferOpenMode mode) { return true; }
  virtual bool closeHook() { return true; }
  virtual bool readHook() { return true; }
  virtual bool writeHook(cfgTextFileType type) { return true; }

  const cfgString& nameString() const { return m_name; }

 private:
  cfgString m_name;
  ArrayOfLongs m_types;
  cfgStringArray m_lines;
  unsigned long m_readPosition;
  bool m_opened;
  bool m_created;
  cfgTextBufferOpenMode m_mode;
};

#endif
