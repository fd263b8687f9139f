# Writes a C++ source that holds the given resource files as byte arrays, so that the library
# finds its dialog templates and catalogs without an install path.
# Inputs: RESOURCE_ROOT (folder), FILES (names relative to it, separated by '|'), OUTPUT.
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  file(READ "${RESOURCE_ROOT}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A terminating zero keeps the array non-empty for an empty file; it is not counted in size.
  string(APPEND arrays "constexpr unsigned char kResource${index}[] = {${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", kResource${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from resources/ by uilib/embed_resources.cmake: do not edit.
#include \"uilib/embedded_resources.h\"

namespace {
${arrays}
constexpr uilib_internal::EmbeddedResource kTable[] = {
${table}};
}  // namespace

namespace uilib_internal {
std::span<const EmbeddedResource> EmbeddedResources() { return kTable; }
}  // namespace uilib_internal
")
file(WRITE "${OUTPUT}" "${content}")
