// The Win32 names for the basic types that host code and the hub use.
// Plain data: safe to use from any thread.
#pragma once

#include <cstdint>

using BOOL = int;
using UINT = unsigned int;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using COLORREF = DWORD;  // 0x00BBGGRR

// A kernel object (an event, a thread) of the platform layer's sync functions (platform/sync.h).
struct KernelObject;
using HANDLE = KernelObject*;

// A window handle: a number that is never reused while the process runs. 0 is no window.
using HWND = std::uint32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr WORD LOWORD(std::uintptr_t v) {
  return static_cast<WORD>(v & 0xffff);
}
constexpr WORD HIWORD(std::uintptr_t v) {
  return static_cast<WORD>((v >> 16) & 0xffff);
}
constexpr DWORD MAKELONG(WORD low, WORD high) {
  return static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16);
}
