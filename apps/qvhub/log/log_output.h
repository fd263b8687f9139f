// The lines of qvhub log on standard output: as text (the line, after its file's name and ": "
// when several files are shown; control characters shown as U+FFFD), or one JSON object per
// line (docs/qvhub.md).
// Only on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "apps/qvhub/log/trace_line.h"
#include "apps/qvhub/log/trace_stamp.h"

class LogOutput {
 public:
  LogOutput(bool json, bool with_file_names);

  // False when standard output does not take the line.
  bool Write(const TraceLine& line);
  // Hands on what is buffered; false as Write.
  bool Flush();
  // After a failure: true when the reader of the output went away (a closed pipe), which ends
  // the command without an error.
  bool reader_gone() const { return reader_gone_; }

 private:
  bool Put(std::string_view text);

  bool json_;
  bool with_file_names_;
  bool reader_gone_ = false;
  Rfc3339Renderer times_;
};
