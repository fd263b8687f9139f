// IPv4 address blocks: what the strict parser takes and refuses, how a list reads back, and
// which addresses a block holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/address_block.h"

namespace {

TEST(AddressBlock, TakesAddressesAndBlocksAndRefusesEverythingElse) {
  const struct {
    const char* text;
    const char* normalised;  // null: refused
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"10.0.0.5/32", "10.0.0.5"},
      {"10.0.1.0/24", "10.0.1.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.5/24", nullptr},
      {"10.0.0.256", nullptr},
      {"010.0.0.1", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.1.", nullptr},
      {"10.0.0.1/", nullptr},
      {"10.0.0.1/33", nullptr},
      {"10.0.0.1/08", nullptr},
      {"10.0.0.1/8x", nullptr},
      {"", nullptr},
      {" 10.0.0.1", nullptr},
      {"::1", nullptr},
      {"1000000000.0.0.1", nullptr},
      {"10.0.0.1/-1", nullptr},
      {"10.0.0.-1", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto block = net::ParseAddressBlock(c.text, &error);
    if (c.normalised == nullptr) {
      EXPECT_FALSE(block) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
    } else {
      ASSERT_TRUE(block) << c.text << ": " << error;
      EXPECT_EQ(net::AddressBlockText(*block), c.normalised);
    }
  }
  std::string error;
  net::ParseAddressBlock("10.0.0.5/24", &error);
  EXPECT_NE(error.find("10.0.0.0/24"), std::string::npos) << error;
}

TEST(AddressBlock, AListReadsBackNormalisedOnceEachAndNamesTheBadBlock) {
  std::string error;
  const auto blocks = net::ParseAddressBlocks(" 10.0.0.5, 10.0.1.0/24 10.0.0.5/32,,", &error);
  ASSERT_TRUE(blocks) << error;
  EXPECT_EQ(net::AddressBlocksText(*blocks), "10.0.0.5,10.0.1.0/24");
  EXPECT_TRUE(net::ParseAddressBlocks("", &error)->empty());
  EXPECT_FALSE(net::ParseAddressBlocks("10.0.0.5,10.0.0.x", &error));
  EXPECT_NE(error.find("10.0.0.x"), std::string::npos) << error;
}

TEST(AddressBlock, ABlockHoldsExactlyTheAddressesUnderItsPrefix) {
  const auto blocks = net::ParseAddressBlocks("10.0.1.0/24,192.168.7.9", nullptr);
  ASSERT_TRUE(blocks);
  const auto holds = [&](const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return net::AnyBlockContains(*blocks, address);
  };
  EXPECT_TRUE(holds("10.0.1.0"));
  EXPECT_TRUE(holds("10.0.1.255"));
  EXPECT_FALSE(holds("10.0.2.0"));
  EXPECT_FALSE(holds("10.0.0.255"));
  EXPECT_TRUE(holds("192.168.7.9"));
  EXPECT_FALSE(holds("192.168.7.8"));
  EXPECT_TRUE(net::ParseAddressBlock("0.0.0.0/0", nullptr)->Contains(0xdeadbeef));
  EXPECT_FALSE(net::AnyBlockContains({}, in_addr{}));
}

}  // namespace
