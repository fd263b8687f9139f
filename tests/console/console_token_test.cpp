// The console's token file: only a regular file of this user alone, holding a usable first line,
// gives a token; every other file is refused with its reason and its text never shown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/qvhub/console/console_token.h"

namespace {

namespace fs = std::filesystem;

const std::string kToken = "0123456789abcdef0123456789abcdef";

class TokenFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

struct Refusal {
  const char* name;
  const char* text;
  mode_t mode;
  const char* reason;
};

TEST_F(TokenFile, IsRefusedUnlessItIsThisUsersAloneAndHoldsAUsableToken) {
  const Refusal cases[] = {
      {"open", "", 0644, "may be read or written by others (mode 0644)"},
      {"group", "", 0620, "chmod 600 "},
      {"short", "0123456789\n", 0600, "holds no usable token"},
      {"blank inside", "01234567 89abcdef01\n", 0600, "holds no usable token"},
      {"too long", "", 0600, "is longer than 4096 bytes"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    if (text.empty()) text = std::string(c.name) == "too long" ? std::string(5000, 'a') : kToken;
    const std::string path = Write(c.name, text, c.mode);
    std::string token = "stale";
    std::string error;
    EXPECT_FALSE(ReadTokenFile(path, &token, &error));
    EXPECT_EQ(token, "");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(error.find(kToken), std::string::npos) << "the refusal shows the token: " << error;
  }
}

TEST_F(TokenFile, ALinkAFolderOrNoFileIsRefused) {
  const std::string real = Write("real", kToken + "\n", 0600);
  const std::string link = dir_ + "/link";
  fs::create_symlink(real, link);
  fs::create_directory(dir_ + "/folder");
  ::chmod((dir_ + "/folder").c_str(), 0700);
  for (const std::string& path : {link, dir_ + "/folder", dir_ + "/none"}) {
    std::string token;
    std::string error;
    EXPECT_FALSE(ReadTokenFile(path, &token, &error)) << path;
    EXPECT_EQ(token, "");
    EXPECT_NE(error.find(path), std::string::npos) << error;
  }
}

TEST_F(TokenFile, ANewTokenIsWrittenForThisUserAloneAndReadBack) {
  const std::string path = dir_ + "/console.token";
  std::string error;
  ASSERT_TRUE(WriteNewTokenFile(path, &error)) << error;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string token;
  ASSERT_TRUE(ReadTokenFile(path, &token, &error)) << error;
  EXPECT_EQ(token.size(), 64u);
  // Blanks at the line's ends and the lines after it are not the token's.
  const std::string spaced = Write("spaced", "  " + kToken + " \r\nsecond line\n", 0600);
  ASSERT_TRUE(ReadTokenFile(spaced, &token, &error)) << error;
  EXPECT_EQ(token, kToken);
}

}  // namespace
