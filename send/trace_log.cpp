// The diagnostic trace files: UTF-16LE lines appended with one write each.
#include <cstdio>

#include "hub/QVELSocketCtrlWnd.h"
#include "platform/file.h"
#include "platform/text.h"

void CQVELSocketCtrlWnd::WriteTraceLog(const std::string& fileName, const std::string& text) {
  const std::string bytes = Utf16LeBytes(text);
  const std::string path = m_strLogPath + fileName;
  const AppendResult appended = AppendToFile(path, bytes.data(), bytes.size());
  if (appended.written) return;
  // The line goes nowhere; say so once per file so that an operator can fix the folder.
  MutexLock lock(m_traceMutex);
  if (m_failedTraceFiles.insert(path).second) {
    std::fprintf(stderr,
                 "qvelsocketctrl: cannot write the trace file %s (%s); its lines are lost\n",
                 path.c_str(), appended.reason.c_str());
  }
}
