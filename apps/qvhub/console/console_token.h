// The console's token: what an action (and, where the operator says so, a view) must carry in
// its Authorization header. It lives in a file of the station's user alone; its text is never
// printed, logged or put in a message.
// Plain functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

// The token of path: its first line without blanks at its ends. False with *error when the
// file cannot be read, is not a regular file of the user (or root) alone (mode 0600 or
// stricter), or holds no usable token (16 to 1024 visible ASCII characters).
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

// Writes a new random token (64 hexadecimal digits) to path, replacing the file as a whole,
// mode 0600. False with *error.
bool WriteNewTokenFile(const std::string& path, std::string* error);

// Whether an Authorization header carries the token ("Bearer TOKEN"), compared in a time that
// does not depend on where the two differ.
bool AuthorizationCarries(std::string_view header, std::string_view token);
