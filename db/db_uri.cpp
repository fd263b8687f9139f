#include <qvelsocketctrl/db/db_uri.h>

#include <libpq-fe.h>

#include <filesystem>
#include <system_error>

#include <qvelsocketctrl/platform/home.h>

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A value as libpq's keyword=value syntax quotes it.
std::string Quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

bool DbUriToSetNode(std::string_view uri, DBsSetNode* node, std::string* error) {
  DBsSetNode result;
  if (uri.empty() || StartsWith(uri, "sqlite:")) {
    std::string path(uri.empty() ? std::string_view() : uri.substr(7));
    if (StartsWith(path, "//")) path.erase(0, 2);  // sqlite:///abs/path
    if (!path.empty()) {
      std::error_code ec;
      const auto absolute = std::filesystem::absolute(path, ec);
      if (ec) {
        *error = "--db: the SQLite path cannot be resolved: " + ec.message();
        return false;
      }
      path = absolute.lexically_normal().string();
    }
    result.nDBType = kDbTypeSqlite;
    result.strDatabase = path;
    *node = std::move(result);
    return true;
  }
  if (!StartsWith(uri, "postgresql://") && !StartsWith(uri, "postgres://")) {
    *error = "--db takes sqlite:PATH or postgresql://user:password@host:port/dbname";
    return false;
  }
  const std::string text(uri);
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &parse_error);
  // libpq's message quotes the URI, password and all: it is not shown.
  PQfreemem(parse_error);
  if (options == nullptr) {
    *error = "--db: the PostgreSQL URI is not valid (postgresql://user:password@host:port/dbname)";
    return false;
  }
  result.nDBType = kDbTypePostgres;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    const std::string value = option->val;
    if (keyword == "host") {
      result.strServer = value;
    } else if (keyword == "port") {
      result.strPort = value;
    } else if (keyword == "dbname") {
      result.strDatabase = value;
    } else if (keyword == "user") {
      result.strUser = value;
    } else if (keyword == "password") {
      result.strPassword = value;
    } else {
      if (!result.strOptions.empty()) result.strOptions += ' ';
      result.strOptions += std::string(keyword) + "=" + Quoted(value);
    }
  }
  PQconninfoFree(options);
  *node = std::move(result);
  return true;
}

std::string DescribeSetNode(const DBsSetNode& node) {
  if (node.nDBType == kDbTypeSqlite) {
    return "sqlite:" + (node.strDatabase.empty() ? qv::DefaultDatabasePath() : node.strDatabase);
  }
  if (node.nDBType != kDbTypePostgres) return "database type " + std::to_string(node.nDBType);
  std::string text = "postgresql://";
  if (!node.strUser.empty()) text += node.strUser + "@";
  text += node.strServer;
  if (!node.strPort.empty()) text += ":" + node.strPort;
  text += "/" + node.strDatabase;
  return text;
}
