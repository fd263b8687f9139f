// --db texts onto DBsSetNode, and the masking of secrets in database messages.
#include <qvelsocketctrl/db/db_uri.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/backend.h"

namespace {

TEST(DbUriTest, PostgresUrisMapOntoTheFields) {
  DBsSetNode node;
  std::string error;
  ASSERT_TRUE(
      DbUriToSetNode("postgresql://station:p%40ss%3Aword@db.example:5433/"
                     "devices?sslmode=disable&connect_timeout=3",
                     &node, &error))
      << error;
  EXPECT_EQ(node.nDBType, kDbTypePostgres);
  EXPECT_EQ(node.strServer, "db.example");
  EXPECT_EQ(node.strPort, "5433");
  EXPECT_EQ(node.strDatabase, "devices");
  EXPECT_EQ(node.strUser, "station");
  EXPECT_EQ(node.strPassword, "p@ss:word");
  EXPECT_EQ(node.strOptions, "connect_timeout='3' sslmode='disable'");  // in libpq's order
  EXPECT_EQ(DescribeSetNode(node), "postgresql://station@db.example:5433/devices");

  ASSERT_TRUE(DbUriToSetNode("postgres://localhost/x", &node, &error));
  EXPECT_EQ(node.strServer, "localhost");
  EXPECT_EQ(node.strPassword, "");
}

TEST(DbUriTest, SqlitePathsAreMadeAbsolute) {
  DBsSetNode node;
  std::string error;
  ASSERT_TRUE(DbUriToSetNode("sqlite:/var/tmp/a.db", &node, &error));
  EXPECT_EQ(node.nDBType, kDbTypeSqlite);
  EXPECT_EQ(node.strDatabase, "/var/tmp/a.db");
  ASSERT_TRUE(DbUriToSetNode("sqlite:rel/b.db", &node, &error));
  EXPECT_EQ(node.strDatabase, (std::filesystem::current_path() / "rel/b.db").string());
  ASSERT_TRUE(DbUriToSetNode("sqlite:", &node, &error));
  EXPECT_EQ(node.strDatabase, "");  // the default file in QVEL_HOME
}

TEST(DbUriTest, BadTextIsRefusedWithoutRepeatingIt) {
  const std::string secret = "Sekr1t-Pa55w0rd";
  for (const std::string& text : {"mysql://u:" + secret + "@h/db",
                                  "postgresql://u:" + secret + "@h:notaport:1/db?x=%zz", secret}) {
    DBsSetNode node;
    std::string error;
    EXPECT_FALSE(DbUriToSetNode(text, &node, &error)) << text;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

TEST(SanitizeDbMessageTest, SecretsAreMaskedAndTheTextIsOneLine) {
  const std::string secret = "Sekr1t";
  const std::string text =
      "connection to server failed: Sekr1t\n  password=other user=u\n"
      "URI postgresql://u:hidden@h/db and password='a b'";
  const std::string clean = SanitizeDbMessage(text, secret);
  EXPECT_EQ(
      clean,
      "connection to server failed: ***; password=*** user=u; URI postgresql://u:***@h/db and "
      "password=***");
  EXPECT_LE(SanitizeDbMessage(std::string(5000, 'x'), "").size(), 403u);
}

TEST(SanitizeDbMessageTest, APasswordInsideAShownNameIsLeftAndMaskedEverywhereElse) {
  const std::vector<std::string> names = {"qvel_station", "devices", "db1.example.net"};
  const struct {
    const char* password;
    const char* text;
    const char* shown;
  } cases[] = {
      {"station", "user \"qvel_station\" said station", "user \"qvel_station\" said ***"},
      {"qvel_station", "for user \"qvel_station\"", "for user \"qvel_station\""},
      {"example", "db1.example.net:5432 example", "db1.example.net:5432 ***"},
      {"vices", "devicesvices", "devices***"},
      {"station_x", "qvel_station_x", "qvel_***"},  // runs past the name: masked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeDbMessage(c.text, c.password, names), c.shown) << c.text;
  }
  DBsSetNode node;
  node.strServer = "db1.example.net,db2.example.net";
  node.strDatabase = "devices";
  node.strUser = "qvel_station";
  EXPECT_EQ(ShownDbNames(node), (std::vector<std::string>{"qvel_station", "devices",
                                                          "db1.example.net", "db2.example.net"}));
}

}  // namespace
