// The IPv4 address-block lists of admission (qvhub devices allow, the module stations' sources)
// on arbitrary texts: the parser accepts exactly what a reading of the rules written apart from it
// accepts (dotted decimal without leading zeros, a prefix of 0 to 32, no bits past it, blocks
// separated by commas and blanks, at most 64 different), with the same blocks in order; a list
// read back from its text is the same list; and a block holds exactly the addresses whose bits
// under its prefix are its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/address_block.h"

namespace {

struct Reference {
  std::uint32_t network;
  int prefix;
  bool operator==(const Reference&) const = default;
};

// A decimal run of digits with no leading zero, at most maxValue.
std::optional<std::uint32_t> Decimal(std::string_view text, std::uint32_t maxValue) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= maxValue ? std::optional(value) : std::nullopt;
}

std::optional<Reference> ReadBlock(std::string_view token) {
  std::string_view address = token;
  int prefix = 32;
  if (const std::size_t slash = token.find('/'); slash != std::string_view::npos) {
    address = token.substr(0, slash);
    const std::string_view digits = token.substr(slash + 1);
    if (digits.size() > 2) return std::nullopt;
    const auto value = Decimal(digits, 32);
    if (!value) return std::nullopt;
    prefix = static_cast<int>(*value);
  }
  std::uint32_t network = 0;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = address.find('.', start);
    const std::string_view part = address.substr(start, dot == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : dot - start);
    const auto octet = Decimal(part, 255);
    if (!octet) return std::nullopt;
    network = (network << 8) | *octet;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  const std::uint64_t hostMask = prefix == 32 ? 0 : ((std::uint64_t{1} << (32 - prefix)) - 1);
  if ((network & hostMask) != 0) return std::nullopt;
  return Reference{network, prefix};
}

std::optional<std::vector<Reference>> ReadList(std::string_view text) {
  std::vector<Reference> list;
  std::string token;
  const auto finish = [&]() -> bool {
    if (token.empty()) return true;
    const auto block = ReadBlock(token);
    token.clear();
    if (!block) return false;
    for (const Reference& seen : list) {
      if (seen == *block) return true;
    }
    if (list.size() == net::kMaxAddressBlocks) return false;
    list.push_back(*block);
    return true;
  };
  for (const char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!finish()) return std::nullopt;
    } else {
      token += c;
    }
  }
  if (!finish()) return std::nullopt;
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto parsed = net::ParseAddressBlocks(text, &error);
  const auto reference = ReadList(text);
  FUZZ_CHECK(parsed.has_value() == reference.has_value());
  if (!parsed) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(parsed->size() == reference->size());
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    FUZZ_CHECK((*parsed)[i].network == (*reference)[i].network);
    FUZZ_CHECK((*parsed)[i].prefix == (*reference)[i].prefix);
  }
  // Read back from its text, the list is the same.
  const std::string written = net::AddressBlocksText(*parsed);
  const auto again = net::ParseAddressBlocks(written, nullptr);
  FUZZ_CHECK(again && *again == *parsed);
  // An address from the input's last bytes: a block holds it exactly when its top bits match.
  std::uint32_t address = 0;
  for (std::size_t i = 0; i < 4 && i < size; ++i)
    address = (address << 8) | data[size - 1 - i];
  for (const net::AddressBlock& block : *parsed) {
    const std::uint64_t hostMask =
        block.prefix == 32 ? 0 : ((std::uint64_t{1} << (32 - block.prefix)) - 1);
    FUZZ_CHECK(block.Contains(address) == ((address & ~hostMask) == block.network));
    FUZZ_CHECK(block.Contains(block.network));
  }
  return 0;
}
