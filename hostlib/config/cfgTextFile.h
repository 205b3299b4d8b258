/* A text buffer bound to a file through the standard I/O library. Reading
 * splits the file into lines and notes each line's own line end; writing
 * puts each line back with its own line end (or one kind for all). */
#ifndef CFG_TEXT_FILE_H
#define CFG_TEXT_FILE_H

#include <stdio.h>

#include "cfgTextBuffer.h"
#include "pyrn_export.h"

class PYRN_API cfgTextFile : public cfgTextBuffer {
 public:
  cfgTextFile();
  explicit cfgTextFile(const cfgString& path);
  /* Closes an open stream without writing. */
  ~cfgTextFile() override;

 protected:
  bool existsHook() const override;
  bool openHook(const cfgString& name, cfgTextBufferOpenMode mode) override;
  bool closeHook() override;
  bool readHook() override;
  bool writeHook(cfgTextFileType type) override;

 private:
  FILE* m_stream;
  bool m_writeFailed; /* the last write of this stream did not complete */
  bool m_written;     /* the stream holds the buffer from an earlier write */
};

#endif
