// IPv4 address blocks (a single address or a CIDR block, "10.0.0.5", "10.0.1.0/24") and lists of
// them, as the admission of stations keeps the sources allowed for an identity. Parsing is
// strict: dotted decimal without leading zeros, a prefix of 0 to 32, no bits set past the
// prefix; anything else is refused with its reason.
// Pure functions and values: safe to call from any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct AddressBlock {
  std::uint32_t network = 0;  // host order, the bits past the prefix 0
  int prefix = 32;            // 0 to 32

  bool Contains(std::uint32_t address) const;  // address in host order
  bool operator==(const AddressBlock&) const = default;
};

// The most blocks a list may hold (a list is stored as one text).
inline constexpr std::size_t kMaxAddressBlocks = 64;

// One block: "a.b.c.d" or "a.b.c.d/N". nullopt with the reason in *error.
std::optional<AddressBlock> ParseAddressBlock(std::string_view text, std::string* error);
// Blocks separated by commas and/or blanks (an empty text is the empty list), each once in the
// result, in the order given. nullopt with the reason (naming the block) in *error.
std::optional<std::vector<AddressBlock>> ParseAddressBlocks(std::string_view text,
                                                            std::string* error);
// "a.b.c.d" for a /32, else "a.b.c.d/N".
std::string AddressBlockText(const AddressBlock& block);
// The blocks joined by ",".
std::string AddressBlocksText(const std::vector<AddressBlock>& blocks);
// Whether any block holds the address.
bool AnyBlockContains(const std::vector<AddressBlock>& blocks, const in_addr& address);

}  // namespace net
