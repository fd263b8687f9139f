// Reading the home's database URI file, refused unless it is the owner's alone.
#include "apps/qvhub/common/database_uri_file.h"

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/text.h>
#include "apps/qvhub/common/owner_only_file.h"

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

}  // namespace

std::string DatabaseUriFilePath() {
  return qv::QvelHome() + "/database.uri";
}

bool ReadDatabaseUriFile(std::string* uri, std::string* error) {
  uri->clear();
  const std::string path = DatabaseUriFilePath();
  std::string text;
  bool missing = false;
  if (!ReadOwnerOnlyFile("the database URI file", path, kMaxFileBytes, &text, error, &missing)) {
    if (missing) error->clear();  // no file: no URI, and nothing wrong
    return missing;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = qv::TrimBoth(std::string_view(text).substr(start, end - start));
    if (!line.empty() && line.front() != '#') {
      *uri = line;
      return true;
    }
    start = end + 1;
  }
  *error = path + " holds no database URI (one line: sqlite:PATH or postgresql://...)";
  return false;
}
