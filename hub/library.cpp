// The library's version, so that the shared library has a symbol before the hub lands.
namespace qvelsocketctrl {
const char* Version() { return "0.1.0"; }
}  // namespace qvelsocketctrl
