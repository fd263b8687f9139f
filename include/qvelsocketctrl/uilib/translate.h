// Resource keys to display texts. English is built in; the language comes from LANGUAGE, then
// LC_ALL, LC_MESSAGES, LANG (zh* selects zh_CN); QVEL_CATALOG_DIR may hold further catalogs
// (NAME.txt) that override the built-in ones. A catalog text whose conversions differ from the
// built-in English text's is refused when loaded, so a text used as a format always takes the
// values its callers pass.
// Every function is safe to call from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include <qvelsocketctrl/uilib/format.h>

// The display text for key in the current language; the key itself when no catalog has it. The
// two integers are the ones every caller passes (0 and 1); they do not change the result.
QVEL_EXPORT std::string QVTranslate(std::string key, int nReserved, int nDefault);

// The display text for key used as a format with args (see FormatDisplayText).
QVEL_EXPORT std::string QVFormat(const std::string& key, std::initializer_list<FormatArg> args);
QVEL_EXPORT std::string QVFormat(const std::string& key, std::span<const FormatArg> args);

// Reads the environment and the catalogs again. Texts looked up after it returns come from the
// new load. (Normally the first lookup loads them once.)
QVEL_EXPORT void QVReloadTranslations();

// The catalog in use: "en", "zh_CN", or the name of a catalog in QVEL_CATALOG_DIR.
QVEL_EXPORT std::string QVTranslationLanguage();

// What the last load refused, one line per refused entry (also printed to stderr at load).
QVEL_EXPORT std::vector<std::string> QVTranslationProblems();
