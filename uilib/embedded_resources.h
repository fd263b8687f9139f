// Internal: the resource files (dialog templates, catalogs) compiled into the library.
// Immutable data: safe to read from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace uilib_internal {

struct EmbeddedResource {
  const char* name;  // path below resources/, for example "catalogs/en.txt"
  const unsigned char* data;
  std::size_t size;
};

// Every embedded resource, in build order.
std::span<const EmbeddedResource> EmbeddedResources();

// The content of the named resource, or nothing when it is not embedded.
inline std::optional<std::string_view> FindEmbeddedResource(std::string_view name) {
  for (const EmbeddedResource& resource : EmbeddedResources())
    if (name == resource.name)
      return std::string_view(reinterpret_cast<const char*>(resource.data), resource.size);
  return std::nullopt;
}

}  // namespace uilib_internal
