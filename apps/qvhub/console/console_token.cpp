// The console's token file and its comparison.
#include "apps/qvhub/console/console_token.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "apps/qvhub/common/owner_only_file.h"
#include "tls/certificates.h"

namespace {

constexpr std::size_t kMaxFileBytes = 4096;
constexpr std::size_t kShortestToken = 16;
constexpr std::size_t kLongestToken = 1024;

bool IsTokenText(std::string_view text) {
  if (text.size() < kShortestToken || text.size() > kLongestToken) return false;
  for (const char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  token->clear();
  std::string text;
  if (!ReadOwnerOnlyFile("the console's token file", path, kMaxFileBytes, &text, error)) {
    return false;
  }
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0)
    line.remove_suffix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())) != 0)
    line.remove_prefix(1);
  if (!IsTokenText(line)) {
    *error = fmt::format(
        "the console's token file {} holds no usable token (its first line must be 16 to 1024 "
        "visible characters without blanks)",
        path);
    return false;
  }
  *token = std::string(line);
  return true;
}

bool WriteNewTokenFile(const std::string& path, std::string* error) {
  unsigned char random[32];
  std::size_t filled = 0;
  while (filled < sizeof random) {
    const ssize_t got = ::getrandom(random + filled, sizeof random - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = fmt::format("cannot make a token: {}", std::strerror(errno));
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string text;
  for (const unsigned char byte : random)
    text += fmt::format("{:02x}", byte);
  text += '\n';
  // Written beside the file and renamed over it, so that no reader sees half a token.
  return certs::WriteFile(path, text, true, true, error);
}

bool AuthorizationCarries(std::string_view header, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  if (token.empty() || header.size() < kScheme.size()) return false;
  // The scheme's name is case-insensitive; it is no secret.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(header[i])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(kScheme[i])));
    if (a != b) return false;
  }
  std::string_view given = header.substr(kScheme.size());
  while (!given.empty() && given.front() == ' ')
    given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ')
    given.remove_suffix(1);
  // Every byte of the token is looked at whatever the given text is: the time says nothing of
  // where the two differ (only, as any compare, whether the lengths match).
  unsigned char difference = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return difference == 0;
}
