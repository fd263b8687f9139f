// Resource keys to display texts: built-in English and Chinese, the language from the locale
// variables, catalogs from QVEL_CATALOG_DIR, refusal of texts that do not take the right values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/uilib/translate.h>

namespace {

// Its text takes two texts and an integer, in that order; the catalog tests below offer
// replacements that break this.
constexpr const char* kDisconnect = "IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT";
constexpr const char* kFailCode = "IDS_MATRIXSWITCHSERVER_FAILCODE";

// Sets the locale variables and the catalog folder for one test; puts them back afterwards.
class TranslationTest : public ::testing::Test {
 protected:
  // The order matters: saved_ is filled in this order, and TearDown matches the two by index.
  static constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG",
                                               "QVEL_CATALOG_DIR"};

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = getenv(name);
      // Copies the value before unsetenv, after which the pointer from getenv may no longer be
      // used. An unset variable is stored as nullopt, which keeps it distinct from one set to an
      // empty string.
      saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // A neutral locale, so that a test which sets nothing else gets English whatever the machine's
    // own settings are.
    setenv("LANG", "C.UTF-8", 1);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i])
        setenv(kVariables[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kVariables[i]);
    }
    if (!catalog_dir_.empty()) std::filesystem::remove_all(catalog_dir_);
    // Comes after the variables are restored and the folder is removed, so the texts loaded for
    // this test do not carry over to the next one.
    QVReloadTranslations();
  }

  // Writes NAME.txt into a fresh catalog folder and points QVEL_CATALOG_DIR at it.
  void WriteCatalog(const std::string& name, const std::string& content) {
    // The first call creates the folder; later calls in the same test add their files to it.
    if (catalog_dir_.empty()) {
      // mkdtemp replaces the X characters in place, so this must be a writable array and not a
      // pointer to a literal.
      char pattern[] = "/tmp/uilib-catalogs-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      catalog_dir_ = pattern;
      setenv("QVEL_CATALOG_DIR", pattern, 1);
    }
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the test reloads the translations.
    std::ofstream(catalog_dir_ + "/" + name + ".txt", std::ios::binary) << content;
  }

  std::vector<std::optional<std::string>> saved_;
  std::string catalog_dir_;
};

TEST_F(TranslationTest, EnglishIsTheDefault) {
  // The variables and catalogs take effect on a reload, so each test calls this after changing
  // them and before its first lookup.
  QVReloadTranslations();
  EXPECT_EQ(QVTranslationLanguage(), "en");
  EXPECT_EQ(QVTranslate(kFailCode, 0, 1), "Failure code: %d");
  EXPECT_EQ(QVFormat(kDisconnect, {"Crosswright", "10.0.0.7", 1234}),
            "Device Crosswright (10.0.0.7, socket 1234) disconnected");
  EXPECT_EQ(QVTranslate("IDS_SERVERMESSAGE_DLGTITLE", 0, 1), "Server information");
}

// LANG is still C.UTF-8 from SetUp; LANGUAGE alone must be enough to switch to Chinese.
TEST_F(TranslationTest, ChineseFromLanguageWithACLocale) {
  setenv("LANGUAGE", "zh_CN", 1);
  QVReloadTranslations();
  EXPECT_EQ(QVTranslationLanguage(), "zh_CN");
  EXPECT_EQ(QVTranslate("IDS_SERVERMESSAGE_LINKINFO_STATIC", 0, 1), "连接信息列表");
  EXPECT_EQ(QVTranslate("IDS_CLENTMINUTE_STATIC", 0, 1), "秒");
  EXPECT_EQ(QVFormat(kDisconnect, {"Gearwright", "10.0.0.9", 77}),
            "设备 Gearwright（10.0.0.9，套接字 77）已断开连接");
  // The built-in Chinese catalog fits the English texts entry for entry.
  EXPECT_TRUE(QVTranslationProblems().empty());
}

// LANGUAGE is asked first, then LC_ALL, then LANG. A null entry means the variable is unset. The
// region is not compared, so zh_TW and plain zh both lead to zh_CN, and a language without a
// catalog falls back to English.
TEST_F(TranslationTest, TheLocaleVariablesChooseTheLanguageInOrder) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh_CN"}, {nullptr, "zh_TW.UTF-8", "en_US.UTF-8", "zh_CN"},
      {nullptr, "C", "zh_CN.UTF-8", "en"},      // LC_ALL wins over LANG
      {"fr:zh", nullptr, "C.UTF-8", "zh_CN"},   // no French: the next one in the list
      {"en_GB", nullptr, "zh_CN.UTF-8", "en"},  // LANGUAGE wins
      {"klingon", nullptr, "POSIX", "en"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case set, since a null entry below sets nothing.
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    if (c.language) setenv("LANGUAGE", c.language, 1);
    if (c.lc_all) setenv("LC_ALL", c.lc_all, 1);
    setenv("LANG", c.lang, 1);
    QVReloadTranslations();
    EXPECT_EQ(QVTranslationLanguage(), c.expected)
        << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " " << c.lang;
  }
}

// The key comes back as the text, and QVFormat ignores the values because the key contains no
// conversions.
TEST_F(TranslationTest, AnUnknownKeyIsItsOwnText) {
  QVReloadTranslations();
  EXPECT_EQ(QVTranslate("IDS_NOT_A_KEY_OF_OURS", 0, 1), "IDS_NOT_A_KEY_OF_OURS");
  EXPECT_EQ(QVFormat("IDS_NOT_A_KEY_OF_OURS", {"x", 1}), "IDS_NOT_A_KEY_OF_OURS");
}

// A catalog line is checked on its own, so refused lines do not stop the good ones around them
// from taking effect.
TEST_F(TranslationTest, ACatalogTextThatDoesNotTakeItsValuesIsRefused) {
  // Each refused line leaves the text beneath it: the built-in Chinese one.
  WriteCatalog("zh_CN",
               "IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT\t%s is gone\n"               // too few
               "IDS_MATRIXSWITCHSERVER_DEVICETESTFAILED\t%d %s %s\n"                 // order
               "IDS_UPLOADTASKSET_SERVERSOCKSENDCMDERROR\t%s %s %d %d\n"             // too many
               "IDS_MATRIXSWITCHSERVER_FAILCODE\t代码 %s\n"                          // kind
               "IDS_MATRIXSWITCHSERVER_DEVICECONNECTNOINIT\t%s %s %n\n"              // malformed
               "IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS\t注册：%s，%s，%d\n"  // fits
               "IDS_SERVERMESSAGE_DLGTITLE\t服务器\\t信息\n"
               "not a line of a catalog\n");
  // WriteCatalog has set the folder, but the zh_CN file is used because the language is Chinese.
  setenv("LANGUAGE", "zh_CN", 1);
  QVReloadTranslations();
  EXPECT_EQ(QVFormat(kDisconnect, {"A", "10.0.0.1", 5}), "设备 A（10.0.0.1，套接字 5）已断开连接");
  EXPECT_EQ(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICETESTFAILED", {"A", "10.0.0.1", 5}),
            "设备 A（10.0.0.1，套接字 5）未响应连接测试，已被移除");
  EXPECT_EQ(QVFormat("IDS_UPLOADTASKSET_SERVERSOCKSENDCMDERROR", {"A", "10.0.0.1", 5}),
            "向设备 A（10.0.0.1，套接字 5）发送命令失败");
  // The catalog's "%s" was refused for a value that is an integer, so the built-in text with its
  // own wording appears.
  EXPECT_EQ(QVFormat(kFailCode, {-1}), "错误代码：-1");
  EXPECT_EQ(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICECONNECTNOINIT", {"A", "10.0.0.1", 5}),
            "设备 A（10.0.0.1，套接字 5）注册失败，连接被拒绝");
  EXPECT_EQ(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS", {"A", "10.0.0.1", 5}),
            "注册：A，10.0.0.1，5");
  // The file holds a backslash followed by the letter t inside the text, which the catalog reader
  // turns into a real tab. The bare tab before it separates key and text.
  EXPECT_EQ(QVTranslate("IDS_SERVERMESSAGE_DLGTITLE", 0, 1), "服务器\t信息");
  // Five texts that do not fit their values, plus the line that is not a catalog entry.
  EXPECT_EQ(QVTranslationProblems().size(), 6u);
}

// The English catalog lies over the built-in English texts and is held to the same rule: "Error
// %s" is refused because the built-in text takes an integer, while the title takes no values and
// is replaced.
TEST_F(TranslationTest, AnEnglishCatalogIsCheckedAgainstTheBuiltInTexts) {
  WriteCatalog("en",
               "IDS_MATRIXSWITCHSERVER_FAILCODE\tError %s\n"
               "IDS_SETCLIENT_TITLE\tStation settings\n");
  QVReloadTranslations();
  EXPECT_EQ(QVFormat(kFailCode, {5}), "Failure code: 5");
  EXPECT_EQ(QVTranslate("IDS_SETCLIENT_TITLE", 0, 1), "Station settings");
  ASSERT_EQ(QVTranslationProblems().size(), 1u);
  EXPECT_NE(QVTranslationProblems()[0].find("IDS_MATRIXSWITCHSERVER_FAILCODE"), std::string::npos);
}

TEST_F(TranslationTest, LookupsFromSeveralThreadsDuringAReload) {
  setenv("LANGUAGE", "zh_CN", 1);
  QVReloadTranslations();
  std::vector<std::thread> readers;
  // The readers count mismatches here instead of each reporting a failure, and the total is
  // checked once they have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // Each of the four readers makes 2000 lookups while the test thread reloads 20 times. The
    // language does not change, so each lookup must give the Chinese text, even one that falls in
    // the middle of a reload.
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (QVFormat(kFailCode, {i}) != "错误代码：" + std::to_string(i)) ++wrong;
    });
  }
  for (int i = 0; i < 20; ++i)
    QVReloadTranslations();
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
