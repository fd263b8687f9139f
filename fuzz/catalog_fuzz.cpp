// Text catalogs on arbitrary content, parsed and then loaded as the user's language: every kept
// entry has a valid key and valid UTF-8 text and survives a rewrite, every refused line is named,
// and after the load every built-in text used as a format still takes the values its callers
// pass (a catalog text that does not fit falls back), so filling it can never take a wrong value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/uilib/format.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "uilib/catalog.h"
#include "uilib/embedded_resources.h"

namespace {

using uilib_internal::ParseCatalog;
using uilib_internal::ParsedCatalog;

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool IsKey(const std::string& key) {
  if (key.empty() || key[0] < 'A' || key[0] > 'Z') return false;
  for (char c : key)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

const ParsedCatalog& English() {
  static const ParsedCatalog* const english = new ParsedCatalog(
      ParseCatalog(uilib_internal::FindEmbeddedResource("catalogs/en.txt").value_or(""), "en.txt"));
  return *english;
}

std::size_t Lines(std::string_view content) {
  std::size_t lines = 0;
  while (!content.empty()) {
    ++lines;
    const std::size_t end = content.find('\n');
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
  }
  return lines;
}

// Loads content as the catalog of the language "fz" from the catalog folder.
void LoadAsLanguage(std::string_view content) {
  static const std::string* const folder = [] {
    const std::string path = FuzzHome() + "/catalogs";
    std::filesystem::create_directories(path);
    setenv("QVEL_CATALOG_DIR", path.c_str(), 1);
    setenv("LANGUAGE", "fz", 1);
    return new std::string(path);
  }();
  {
    std::ofstream file(*folder + "/fz.txt", std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // The load reports each refused line on standard error: too much for a fuzzing run, so it
  // writes to /dev/null while it loads (this target has one thread).
  std::fflush(stderr);
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY);
  FUZZ_CHECK(saved >= 0 && null >= 0);
  dup2(null, 2);
  QVReloadTranslations();
  dup2(saved, 2);
  close(saved);
  close(null);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const ParsedCatalog parsed = ParseCatalog(content, "fuzz.txt");
  FUZZ_CHECK(parsed.texts.size() + parsed.problems.size() <= Lines(content));
  std::string rewritten;
  for (const auto& [key, text] : parsed.texts) {
    FUZZ_CHECK(IsKey(key));
    FUZZ_CHECK(qv::IsValidUtf8(text));
    rewritten += key + "\t" + Escaped(text) + "\n";
  }
  for (const std::string& problem : parsed.problems)
    FUZZ_CHECK(problem.rfind("fuzz.txt:", 0) == 0);
  const ParsedCatalog again = ParseCatalog(rewritten, "again");
  FUZZ_CHECK(again.problems.empty());
  FUZZ_CHECK(again.texts == parsed.texts);

  LoadAsLanguage(content);
  FUZZ_CHECK(QVTranslationLanguage() == "fz");
  for (const auto& [key, english] : English().texts) {
    const std::string text = QVTranslate(key, 0, 1);
    const FormatConversions reference = ParseFormatConversions(english);
    const FormatConversions loaded = ParseFormatConversions(text);
    FUZZ_CHECK(loaded.valid && loaded.kinds == reference.kinds);
    const auto given = parsed.texts.find(key);
    // The catalog's text is taken exactly when it fits, else the built-in one stays.
    if (given != parsed.texts.end() && FormatTakes(given->second, reference.kinds))
      FUZZ_CHECK(text == given->second);
    else
      FUZZ_CHECK(text == english);
    // Filled with the values its callers pass.
    std::vector<FormatArg> args;
    for (FormatKind kind : reference.kinds)
      args.push_back(kind == FormatKind::kText ? FormatArg("Station \xE4\xB8\xAD") : FormatArg(42));
    QVFormat(key, args);
  }
  // Keys the built-in catalog does not have are taken as they are.
  for (const auto& [key, text] : parsed.texts) {
    if (English().texts.count(key) == 0) FUZZ_CHECK(QVTranslate(key, 0, 1) == text);
  }
  return 0;
}
