// QVEL_EXPORT marks the public API that the shared library exports: the hub's class, the records'
// functions and the operations a host uses. The library is built with hidden visibility, so
// nothing else leaves it. On a host's side the mark is harmless: it names imported symbols.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QVEL_EXPORT __attribute__((visibility("default")))
#else
#define QVEL_EXPORT
#endif
