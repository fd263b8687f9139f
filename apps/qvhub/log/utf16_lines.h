// Turns the bytes of a UTF-16LE trace file, in whatever pieces they arrive, into its lines in
// UTF-8. A line ends with the code unit U+000A, the U+000D before it dropped; the bytes after
// the last line end (half a code unit among them) are held until their line is complete.
// Belongs to the thread that uses it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Utf16LineSplitter {
 public:
  // A line that runs past this many bytes without ending is handed on in pieces of this size,
  // so that a file without line ends cannot take all memory.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

  // Takes the next bytes of the file and appends each line they complete to *lines.
  void Append(std::string_view bytes, std::vector<std::string>* lines);
  // How many bytes of an unfinished line are held.
  std::size_t held() const { return held_.size(); }
  // The unfinished line as text (half a code unit as U+FFFD), for a file that will not grow any
  // more; nullopt when nothing is held. Empties the holder.
  std::optional<std::string> TakeUnfinished();
  // Forgets what is held (the file was cut short).
  void Clear();

 private:
  std::string held_;         // the unfinished line's bytes; held_[0] is at an even file offset
  std::size_t scanned_ = 0;  // how many of held_'s bytes were searched for a line end (even)
};

// UTF-16LE bytes as UTF-8: a lone surrogate, or an odd last byte, becomes U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes);
