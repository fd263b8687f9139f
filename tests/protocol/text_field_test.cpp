// Setting and reading the fixed UTF-16 text fields, and the identity texts.
#include <qvelsocketctrl/text_field.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <qvelsocketctrl/identity_text.h>

namespace {

TEST(TextField, SetsATextThatFitsAndZeroFillsTheRest) {
  char16_t field[50];
  std::fill_n(field, 50, u'#');
  ASSERT_TRUE(SetText(field, "Gearwright \xE4\xB8\xAD"));
  EXPECT_EQ(TextView(field), u"Gearwright \u4E2D");
  // The text is ten letters, a space and one character that takes three bytes in UTF-8 but one
  // UTF-16 unit, so 12 units. Every unit from 12 on must have lost its '#'.
  EXPECT_TRUE(std::all_of(field + 12, field + 50, [](char16_t u) { return u == 0; }));
  EXPECT_EQ(GetText(field), "Gearwright \xE4\xB8\xAD");
}

TEST(TextField, RefusesATextThatDoesNotFitAndKeepsTheField) {
  char16_t field[50] = u"kept";
  EXPECT_TRUE(SetText(field, std::string(49, 'a')));
  // With the terminator, 50 letters would need 51 units. The refusal must leave the 49 letters of
  // the call before in place.
  EXPECT_FALSE(SetText(field, std::string(50, 'b')));
  EXPECT_EQ(GetText(field), std::string(49, 'a'));
  // 48 letters and one character of two units: 50 units.
  EXPECT_FALSE(SetText(field, std::string(48, 'c') + "\xF0\x9F\x98\x80"));
  // The length 3 keeps the NUL inside the string. Such a text is refused, since a reader would see
  // only "a".
  EXPECT_FALSE(SetText(field, std::string("a\0b", 3)));
  EXPECT_EQ(GetText(field), std::string(49, 'a'));
}

TEST(TextField, CutsAtTheLimitWithoutSplittingAPair) {
  char16_t field[50];
  // Unlike SetText, this writes what fits, and false reports that something was lost.
  EXPECT_FALSE(SetTextCut(field, std::string(60, 'd')));
  EXPECT_EQ(GetText(field), std::string(49, 'd'));
  EXPECT_EQ(field[49], u'\0');

  // The pair would take units 48 and 49: it is left out whole.
  EXPECT_FALSE(SetTextCut(field, std::string(48, 'e') + "\xF0\x9F\x98\x80"));
  EXPECT_EQ(GetText(field), std::string(48, 'e'));
  EXPECT_EQ(field[48], u'\0');

  // 47 letters and a pair make exactly 49 units, so nothing is cut and the call returns true.
  EXPECT_TRUE(SetTextCut(field, std::string(47, 'f') + "\xF0\x9F\x98\x80"));
  EXPECT_EQ(GetText(field), std::string(47, 'f') + "\xF0\x9F\x98\x80");

  EXPECT_FALSE(SetTextCut(field, std::string("up to\0here", 10)));
  EXPECT_EQ(GetText(field), "up to");
}

TEST(TextField, ReadsUpToTheFirstNulAndNeverPastTheLimit) {
  char16_t field[50];
  std::fill_n(field, 50, u'x');
  EXPECT_EQ(GetText(field), std::string(49, 'x'));  // no NUL: as a receiver would cut it
  EXPECT_EQ(TextView(field).size(), 49u);
  field[2] = u'\0';
  EXPECT_EQ(GetText(field), "xx");
  // A lone surrogate has no UTF-8 form, so it is read as U+FFFD, the bytes EF BF BD. The 'x' in
  // unit 1 still follows.
  field[0] = char16_t{0xD800};  // a lone surrogate
  EXPECT_EQ(GetText(field), "\xEF\xBF\xBDx");
}

TEST(IdentityText, NullGuidIsFiveGroupsOfZeros) {
  EXPECT_EQ(GuidToString(GUID{}), "00000000-0000-0000-0000-000000000000");
  // The first three fields are printed as numbers and the last eight bytes in order, two before
  // the final dash and six after it, all in lower case.
  const GUID guid{0xABCDEF01, 0x2345, 0x6789, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89}};
  EXPECT_EQ(GuidToString(guid), "abcdef01-2345-6789-abcd-ef0123456789");
}

TEST(IdentityText, AddressIsItsFourBytesInMemoryOrder) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5000);
  const unsigned char bytes[4] = {192, 168, 1, 20};
  // The bytes are copied in network order, so the expected text is the same on any host.
  std::memcpy(&address.sin_addr, bytes, 4);
  EXPECT_EQ(FormatIPAddress(address), "192.168.1.20");
  ASSERT_EQ(inet_pton(AF_INET, "255.0.10.1", &address.sin_addr), 1);
  EXPECT_EQ(FormatIPAddress(address), "255.0.10.1");
}

}  // namespace
