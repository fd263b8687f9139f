#include <qvelsocketctrl/db/db_uri.h>

#include <libpq-fe.h>

#include <filesystem>
#include <system_error>
#include <vector>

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
  text += PostgresServers(node);
  text += "/" + node.strDatabase;
  return text;
}

std::string PostgresServers(const DBsSetNode& node) {
  const auto split = [](const std::string& list) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = list.find(',', start);
      items.push_back(list.substr(start, comma - start));
      if (comma == std::string::npos) return items;
      start = comma + 1;
    }
  };
  const std::vector<std::string> hosts = split(node.strServer);
  const std::vector<std::string> ports = split(node.strPort);
  std::string text;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    const std::string& port = ports.size() == hosts.size() ? ports[i] : ports.front();
    if (i > 0) text += ",";
    if (host.empty()) {
      text += "(local socket)";
    } else {
      text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    }
    text += ":" + (port.empty() ? std::string("5432") : port);
  }
  return text;
}
