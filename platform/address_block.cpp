// IPv4 address blocks and their lists.
#include "platform/address_block.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace net {
namespace {

constexpr std::size_t kMaxBlockText = 18;  // "255.255.255.255/32"

// A decimal number of 1 to maxDigits digits, no leading zero, at most maxValue; advances *at.
std::optional<std::uint32_t> Number(std::string_view text, std::size_t* at, int maxDigits,
                                    std::uint32_t maxValue) {
  const std::size_t begin = *at;
  std::uint32_t value = 0;
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' &&
         *at - begin < static_cast<std::size_t>(maxDigits)) {
    value = value * 10 + static_cast<std::uint32_t>(text[*at] - '0');
    ++*at;
  }
  const std::size_t digits = *at - begin;
  if (digits == 0 || (digits > 1 && text[begin] == '0') || value > maxValue) return std::nullopt;
  return value;
}

std::string Shown(std::string_view text) {
  std::string shown;
  for (const char c : text.substr(0, 40)) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7f ? c : '?';
  }
  return text.size() > 40 ? shown + "..." : shown;
}

bool IsSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t';
}

}  // namespace

bool AddressBlock::Contains(std::uint32_t address) const {
  if (prefix == 0) return true;
  const std::uint32_t mask = prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  return (address & mask) == network;
}

std::optional<AddressBlock> ParseAddressBlock(std::string_view text, std::string* error) {
  const auto refuse = [&](const std::string& why) -> std::optional<AddressBlock> {
    if (error != nullptr) *error = fmt::format("'{}' {}", Shown(text), why);
    return std::nullopt;
  };
  if (text.empty()) return refuse("is empty");
  if (text.size() > kMaxBlockText) return refuse("is not an IPv4 address or block");
  std::size_t at = 0;
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') {
        return refuse("is not an IPv4 address or block (a.b.c.d or a.b.c.d/N)");
      }
      ++at;
    }
    const std::optional<std::uint32_t> octet = Number(text, &at, 3, 255);
    if (!octet) return refuse("is not an IPv4 address or block (a.b.c.d or a.b.c.d/N)");
    address = (address << 8) | *octet;
  }
  AddressBlock block{address, 32};
  if (at < text.size()) {
    if (text[at] != '/') return refuse("is not an IPv4 address or block (a.b.c.d or a.b.c.d/N)");
    ++at;
    const std::optional<std::uint32_t> prefix = Number(text, &at, 2, 32);
    if (!prefix || at != text.size()) return refuse("has no prefix length of 0 to 32 after '/'");
    block.prefix = static_cast<int>(*prefix);
  }
  const std::uint32_t hostBits = block.prefix == 32 ? 0 : (0xffffffffu >> block.prefix);
  if ((address & hostBits) != 0) {
    const AddressBlock meant{address & ~hostBits, block.prefix};
    return refuse(
        fmt::format("has bits set past its prefix (the block is {})", AddressBlockText(meant)));
  }
  return block;
}

std::optional<std::vector<AddressBlock>> ParseAddressBlocks(std::string_view text,
                                                            std::string* error) {
  std::vector<AddressBlock> blocks;
  std::size_t at = 0;
  while (at < text.size()) {
    if (IsSeparator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !IsSeparator(text[end]))
      ++end;
    const std::optional<AddressBlock> block = ParseAddressBlock(text.substr(at, end - at), error);
    if (!block) return std::nullopt;
    if (std::find(blocks.begin(), blocks.end(), *block) == blocks.end()) {
      if (blocks.size() == kMaxAddressBlocks) {
        if (error != nullptr) *error = fmt::format("more than {} blocks", kMaxAddressBlocks);
        return std::nullopt;
      }
      blocks.push_back(*block);
    }
    at = end;
  }
  return blocks;
}

std::string AddressBlockText(const AddressBlock& block) {
  const std::uint32_t a = block.network;
  std::string text =
      fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  if (block.prefix != 32) text += fmt::format("/{}", block.prefix);
  return text;
}

std::string AddressBlocksText(const std::vector<AddressBlock>& blocks) {
  std::string text;
  for (const AddressBlock& block : blocks) {
    if (!text.empty()) text += ',';
    text += AddressBlockText(block);
  }
  return text;
}

bool AnyBlockContains(const std::vector<AddressBlock>& blocks, const in_addr& address) {
  const std::uint32_t host = ntohl(address.s_addr);
  return std::any_of(blocks.begin(), blocks.end(),
                     [host](const AddressBlock& block) { return block.Contains(host); });
}

}  // namespace net
