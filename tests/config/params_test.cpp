// The registry parameters: the server's listening address and the numbered client sets.
#include <gtest/gtest.h>

#include <string>

#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>
#include "tests/support/hub_test_support.h"
#include "tests/support/test_net.h"

namespace {

using qvtest::HubUnderTest;
using qvtest::TempHome;

const char* const kServerKey = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\SKParam";

// Takes the key path as well, so a test can build a client set value by value and leave one out,
// with type and bytes of its choice.
void WriteRaw(const std::string& path, const char* name, DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                               REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  qv::RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                    static_cast<DWORD>(bytes.size()));
  qv::RegCloseKey(key);
}

// Gives the bytes of a text as the registry stores it: low byte first and no terminator. "S3"
// becomes 53 00 33 00.
std::string Utf16Bytes(const std::string& text) {
  std::string bytes;
  for (char16_t u : qv::Utf8ToUtf16(text)) {
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// The order of the members matters: the hub is built from home, and the peer from the hub. They
// are destroyed in reverse, so the hub is gone before the home it uses.
struct Fixture : testing::Test {
  TempHome home;
  HubUnderTest t{home};
  CQVELSocketCtrlWndTestPeer peer{*t.hub};
};

using ServerAddress = Fixture;

TEST_F(ServerAddress, MissingKeyGivesNothing) {
  // The member is filled first so that the empty text below proves the failed read cleared it, and
  // not that it was never set.
  peer.SetLocalIP("stale");
  EXPECT_EQ(peer.GetIPAddressParam(), 0);
  EXPECT_EQ(peer.LocalIP(), "");
}

TEST_F(ServerAddress, BlanksAroundTheAddressAreRemoved) {
  // Blanks, tabs and line ends go from both ends here, unlike the texts of a client set, which
  // keep their leading blanks.
  qvtest::StoreLocalIP(" \t127.0.0.5 \r\n");
  EXPECT_EQ(peer.GetIPAddressParam(), 1);
  EXPECT_EQ(peer.LocalIP(), "127.0.0.5");
}

TEST_F(ServerAddress, SetStoresUtf16WithoutTerminator) {
  peer.SetLocalIP("10.1.2.3");
  EXPECT_EQ(peer.SetIPAddressParam(), 1);
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE data[64];
  // The length goes in as the size of the buffer and comes back as the number of bytes stored.
  DWORD type = 0, length = sizeof data;
  ASSERT_EQ(qv::RegQueryValueEx(key, "localip", nullptr, &type, data, &length), ERROR_SUCCESS);
  qv::RegCloseKey(key);
  EXPECT_EQ(type, REG_SZ);
  // The comparison includes the length: eight characters make 16 bytes, and a stored terminator
  // would make it 18 and fail.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), Utf16Bytes("10.1.2.3"));
}

using ClientSet = Fixture;

TEST_F(ClientSet, TrailingBlanksGoLeadingBlanksStay) {
  // The server address has blanks on both sides and the name has one at its end, so both halves of
  // the trimming rule show in one read.
  qvtest::StoreClientSet(1, "  127.1.1.1  ", "127.1.1.2", "127.1.1.3", "Station A ", 5, 7);
  EXPECT_EQ(peer.GetClientParam(1), 1);
  EXPECT_EQ(peer.ServerIP(), "  127.1.1.1");
  EXPECT_EQ(peer.ClientName(), "Station A");
  EXPECT_EQ(peer.ClientPreTime(), 5);
  EXPECT_EQ(peer.ClientVTRCom(), 7);
}

TEST_F(ClientSet, AMissingValueFailsButEverythingElseIsRead) {
  const std::string path = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam3";
  WriteRaw(path, "serverip", REG_SZ, Utf16Bytes("127.3.0.1"));
  WriteRaw(path, "backserverip", REG_SZ, Utf16Bytes("127.3.0.2"));
  WriteRaw(path, "clientip", REG_SZ, Utf16Bytes("127.3.0.3"));
  WriteRaw(path, "clientname", REG_SZ, Utf16Bytes("S3"));
  // The length is given because the literal holds zero bytes; without it the string would end
  // after the 09.
  WriteRaw(path, "clientpretime", REG_DWORD, std::string("\x09\x00\x00\x00", 4));
  // Five of the six values are there. The result reports the gap, yet the values that were found
  // still reach the members, and the missing number reads as 0.
  EXPECT_EQ(peer.GetClientParam(3), 0);
  EXPECT_EQ(peer.ClientIP(), "127.3.0.3");
  EXPECT_EQ(peer.ClientPreTime(), 9);
  EXPECT_EQ(peer.ClientVTRCom(), 0);
}

TEST_F(ClientSet, RoundTripsTextsUpTo255CharactersAndRefusesLongerOnes) {
  // 255 characters is the longest text that is accepted, so this sits exactly on the limit.
  const std::string longest(255, 'n');
  qvtest::StoreClientSet(2, "a", "b", "c", longest, -3, 65535);
  ASSERT_EQ(peer.GetClientParam(2), 1);
  // Writes back the members that the read before it filled. The read after it then proves that Set
  // stores what Get can take, including the negative number.
  ASSERT_EQ(peer.SetClientParam(2), 1);
  ASSERT_EQ(peer.GetClientParam(2), 1);
  EXPECT_EQ(peer.ClientName(), longest);
  EXPECT_EQ(peer.ClientPreTime(), -3);
  EXPECT_EQ(peer.ClientVTRCom(), 65535);

  // A text that is too long is not cut to 255 characters: the read fails and the name ends up
  // empty, so the longest name of the previous read does not linger.
  qvtest::StoreClientSet(2, "a", "b", "c", std::string(300, 'x'));
  EXPECT_EQ(peer.GetClientParam(2), 0);
  EXPECT_EQ(peer.ClientName(), "");
}

TEST_F(ClientSet, SetsAreIndependent) {
  qvtest::StoreClientSet(1, "1.1.1.1", "1.1.1.2", "1.1.1.3", "one");
  qvtest::StoreClientSet(2, "2.2.2.1", "2.2.2.2", "2.2.2.3", "two");
  // Set 2 is read before set 1, so the second read must replace the members and not merely find
  // them already right.
  ASSERT_EQ(peer.GetClientParam(2), 1);
  EXPECT_EQ(peer.ClientName(), "two");
  ASSERT_EQ(peer.GetClientParam(1), 1);
  EXPECT_EQ(peer.ClientName(), "one");
}

TEST_F(ClientSet, MissingSetEmptiesTheMembers) {
  qvtest::StoreClientSet(1, "1.1.1.1", "1.1.1.2", "1.1.1.3", "one", 4, 4);
  ASSERT_EQ(peer.GetClientParam(1), 1);
  // The members still hold set 1 at this point, so the empty text and the zero below can only come
  // from this failed read.
  EXPECT_EQ(peer.GetClientParam(9), 0);
  EXPECT_EQ(peer.ServerIP(), "");
  EXPECT_EQ(peer.ClientPreTime(), 0);
}

TEST_F(ClientSet, PreTimeAndControlPortOnlyInTheClientRole) {
  qvtest::StoreClientSet(1, "1.1.1.1", "1.1.1.2", "1.1.1.3", "one", 12, 34);
  EXPECT_EQ(t.hub->GetClientPreTime(1), 0);  // server role after construction
  EXPECT_EQ(peer.ClientName(), "");          // and nothing was read
  t.hub->InitLocalSocket(2, 0);
  EXPECT_EQ(t.hub->GetClientVTRCom(1), 0);
  // In the client role (the connects fail: nothing listens there) the values come from the set.
  qvtest::StoreClientSet(1, qvtest::Ip("127.41.0.1"), qvtest::Ip("127.41.0.2"),
                         qvtest::Ip("127.41.0.3"), "one", 12, 34);
  // The result is not checked because no link is expected. The getters need only the client role
  // and the stored set, not an open connection.
  t.hub->InitLocalSocket(0, 1);
  EXPECT_EQ(t.hub->GetClientPreTime(1), 12);
  EXPECT_EQ(t.hub->GetClientVTRCom(1), 34);
}

}  // namespace
