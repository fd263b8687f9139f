// QVEL_EXPORT marks what the shared library exports: the public class, the records' functions
// and the operations a host uses. Everything else is built with hidden visibility.
#pragma once

#if defined(QVEL_BUILDING_LIBRARY)
#define QVEL_EXPORT __attribute__((visibility("default")))
#else
#define QVEL_EXPORT
#endif
