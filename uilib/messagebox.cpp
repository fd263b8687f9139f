#include <qvelsocketctrl/uilib/messagebox.h>

#include <cstdio>
#include <utility>

#include <qvelsocketctrl/platform/mutex.h>

namespace ns_QVCommCtrl {
namespace {

Mutex sink_mutex;
MessageBoxSink installed_sink GUARDED_BY(sink_mutex);

// The box as one line: its line breaks become " / ".
std::string OneLine(const std::string& text) {
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A "\r\n" pair counts as one break: "a\r\nb" becomes "a / b".
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line += " / ";
    } else {
      line.push_back(c);
    }
  }
  return line;
}

}  // namespace

MessageBoxSink SetMessageBoxSink(MessageBoxSink sink) {
  MutexLock lock(sink_mutex);
  return std::exchange(installed_sink, std::move(sink));
}

int QVMessageBox(const std::string& text, const void* /*colorScheme*/, const std::string& caption,
                 UINT style, int timeoutMs) {
  MessageBoxSink sink;
  {
    MutexLock lock(sink_mutex);
    // The sink is copied under the lock and called after it is released, so a sink may itself show
    // a box or replace the sink without deadlock.
    sink = installed_sink;
  }
  MessageBoxRequest request{caption, text, style, timeoutMs};
  if (sink) return sink(request);
  std::fprintf(stderr, "[%s] %s\n", OneLine(caption).c_str(), OneLine(text).c_str());
  return IDOK;
}

}  // namespace ns_QVCommCtrl
