// Files and local time for the trace logs. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

// Appends the bytes to the file with one write (O_APPEND: shared by every writer, in this process
// or another), creating the file when missing. False when it cannot be opened or written.
bool AppendToFile(const std::string& path, const void* data, std::size_t size);
// The current local time as "%Y-%m-%d %H:%M:%S".
std::string LocalTimeStamp();
