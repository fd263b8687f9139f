// A small file that must be its user's alone because it holds a secret (a database URI with its
// password, the console's token): opened without following a link and checked on the open
// descriptor, so that nothing can be swapped in between the check and the read.
// Plain functions; safe on any thread.
#pragma once

#include <cstddef>
#include <string>

// The whole file at path. False with a one-line *error naming what and path (never what the file
// holds) when it cannot be opened or read, is not a regular file, belongs to another user than
// this one or root, may be read or written by group or others, or is longer than maxBytes;
// *missing tells whether it does not exist at all.
bool ReadOwnerOnlyFile(const std::string& what, const std::string& path, std::size_t maxBytes,
                       std::string* text, std::string* error, bool* missing = nullptr);
