#include <qvelsocketctrl/uilib/translate.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <qvelsocketctrl/platform/mutex.h>
#include "uilib/catalog.h"
#include "uilib/embedded_resources.h"

namespace {

// Applies to catalog files only, not to embedded ones. A file of exactly 4194304 bytes is still
// read.
constexpr std::size_t kMaxCatalogBytes = 4 * 1024 * 1024;

// One load of the catalogs: immutable once built, shared by every lookup that started after it.
struct Translations {
  std::string language;
  std::unordered_map<std::string, std::string> texts;
  std::vector<std::string> problems;
};

Mutex translations_mutex;
std::shared_ptr<const Translations> current_translations GUARDED_BY(translations_mutex);

// An unset variable and an empty one look the same to the callers.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string KindsText(const std::vector<FormatKind>& kinds) {
  if (kinds.empty()) return "no values";
  std::string text;
  for (FormatKind kind : kinds) {
    if (!text.empty()) text += ' ';
    text += kind == FormatKind::kText ? "%s" : "%d";
  }
  return text;
}

// A file that cannot be opened gives nothing and leaves problem empty, which the loader takes as
// "no such catalog" and passes over silently; only an oversized file sets problem.
std::optional<std::string> ReadCatalogFile(const std::string& path, std::string& problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content;
  char buffer[8192];
  // The last, short block makes read() fail but still counts bytes, hence the second test. A file
  // of 10000 bytes gives 8192, then 1808 with a failed read, then 0, which ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (content.size() > kMaxCatalogBytes) {
      problem = path + ": larger than 4 MiB, not read";
      return std::nullopt;
    }
  }
  return content;
}

// A catalog name as it may appear in a file name: letters, digits and '_' only.
bool IsSafeCatalogName(const std::string& name) {
  // The name becomes part of a path, so '/' and '.' must stay out of it to keep the lookup inside
  // the catalog directory.
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

bool CatalogExists(const std::string& name, const std::string& directory) {
  if (uilib_internal::FindEmbeddedResource("catalogs/" + name + ".txt")) return true;
  if (directory.empty()) return false;
  std::ifstream file(directory + "/" + name + ".txt");
  return static_cast<bool>(file);
}

// The catalog a locale name selects, or nothing when none is available for it.
std::optional<std::string> CatalogForLocale(std::string locale, const std::string& directory) {
  // Drops the encoding and modifier: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty()) return std::nullopt;
  // Matched by prefix and returned without checking that a catalog exists, as zh is below; English
  // texts are the base of every load anyway.
  if (locale == "C" || locale == "POSIX" || locale.rfind("en", 0) == 0) return "en";
  if (locale.rfind("zh", 0) == 0) return "zh_CN";
  if (!IsSafeCatalogName(locale)) return std::nullopt;
  if (CatalogExists(locale, directory)) return locale;
  // Falls back from region to language: "de_AT" tries "de". Without a '_' the two are equal and
  // the second search is skipped.
  const std::string language = locale.substr(0, locale.find('_'));
  if (language != locale && CatalogExists(language, directory)) return language;
  return std::nullopt;
}

// The first candidate with a catalog wins. With LANGUAGE "fr:de" and LANG "en_US.UTF-8" the order
// is fr, de, en, so a lone de.txt selects "de".
std::string ChooseLanguage(const std::string& directory) {
  std::vector<std::string> candidates;
  std::stringstream list(Environment("LANGUAGE"));
  for (std::string entry; std::getline(list, entry, ':');)
    if (!entry.empty()) candidates.push_back(entry);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = Environment(name);
    if (!value.empty()) {
      candidates.push_back(value);
      // Only the first of the three that is set counts; the others are not tried even if it has no
      // catalog.
      break;
    }
  }
  for (const std::string& candidate : candidates)
    if (auto catalog = CatalogForLocale(candidate, directory)) return *catalog;
  return "en";
}

// Lays one catalog over texts. An entry for a key of the built-in English catalog is taken
// only when it takes the same values in the same order.
void Overlay(Translations& translations, const std::map<std::string, std::string>& reference,
             std::string_view content, const std::string& source) {
  uilib_internal::ParsedCatalog catalog = uilib_internal::ParseCatalog(content, source);
  for (std::string& problem : catalog.problems)
    translations.problems.push_back(std::move(problem));
  for (auto& [key, text] : catalog.texts) {
    const auto built_in = reference.find(key);
    // A key unknown to the English catalog has nothing to be compared with and is taken as it is.
    if (built_in != reference.end()) {
      const FormatConversions expected = ParseFormatConversions(built_in->second);
      const FormatConversions given = ParseFormatConversions(text);
      if (!given.valid || given.kinds != expected.kinds) {
        translations.problems.push_back(source + ": " + key + " refused: it takes " +
                                        (given.valid
                                             ? KindsText(given.kinds)
                                             : "a malformed conversion (" + given.error + ")") +
                                        ", the built-in text takes " + KindsText(expected.kinds));
        // Skipping the entry leaves the text of the layer below in force for this key.
        continue;
      }
    }
    translations.texts[key] = std::move(text);
  }
}

std::shared_ptr<const Translations> LoadTranslations() {
  auto translations = std::make_shared<Translations>();
  const std::string directory = Environment("QVEL_CATALOG_DIR");

  const std::string_view english =
      uilib_internal::FindEmbeddedResource("catalogs/en.txt").value_or("");
  uilib_internal::ParsedCatalog reference =
      uilib_internal::ParseCatalog(english, "built-in en.txt");
  for (std::string& problem : reference.problems)
    translations->problems.push_back(std::move(problem));
  // Copied, not moved: the overlays below still need the English texts to compare against.
  translations->texts.insert(reference.texts.begin(), reference.texts.end());

  translations->language = ChooseLanguage(directory);
  const std::string file_name = translations->language + ".txt";
  // The English texts are already in place, but an en.txt in the catalog directory is still laid
  // over them below.
  if (translations->language != "en") {
    if (auto built_in = uilib_internal::FindEmbeddedResource("catalogs/" + file_name))
      Overlay(*translations, reference.texts, *built_in, "built-in " + file_name);
  }
  if (!directory.empty()) {
    const std::string path = directory + "/" + file_name;
    std::string problem;
    if (auto content = ReadCatalogFile(path, problem))
      Overlay(*translations, reference.texts, *content, path);
    else if (!problem.empty())
      translations->problems.push_back(problem);
  }
  for (const std::string& problem : translations->problems)
    std::fprintf(stderr, "qvelsocketctrl: text catalog: %s\n", problem.c_str());
  return translations;
}

std::shared_ptr<const Translations> CurrentTranslations() {
  MutexLock lock(translations_mutex);
  // Loading under the lock makes simultaneous first lookups wait for one load instead of each
  // doing their own.
  if (!current_translations) current_translations = LoadTranslations();
  return current_translations;
}

}  // namespace

std::string QVTranslate(std::string key, int /*nReserved*/, int /*nDefault*/) {
  const std::shared_ptr<const Translations> translations = CurrentTranslations();
  const auto found = translations->texts.find(key);
  return found != translations->texts.end() ? found->second : key;
}

// For a key without a text, the key itself becomes the format.
std::string QVFormat(const std::string& key, std::span<const FormatArg> args) {
  return FormatDisplayText(QVTranslate(key, 0, 1), args);
}

std::string QVFormat(const std::string& key, std::initializer_list<FormatArg> args) {
  return QVFormat(key, std::span<const FormatArg>(args.begin(), args.size()));
}

void QVReloadTranslations() {
  // Loaded before the lock is taken, so other threads keep reading the old set while files are
  // read and parsed.
  std::shared_ptr<const Translations> fresh = LoadTranslations();
  MutexLock lock(translations_mutex);
  current_translations = std::move(fresh);
}

std::string QVTranslationLanguage() {
  // The temporary shared pointer keeps the set alive until the returned string has been copied.
  return CurrentTranslations()->language;
}

std::vector<std::string> QVTranslationProblems() {
  return CurrentTranslations()->problems;
}
