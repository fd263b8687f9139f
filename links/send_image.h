// Putting one whole 1060-byte message image on a connection. Every sender of the hub uses it, so
// that a connection never carries part of a message followed by another message.
// Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>

#include <qvelsocketctrl/codec.h>
#include "platform/socket.h"

using MessageImage = std::array<std::uint8_t, kMessageSize>;

enum class SendResult {
  kDelivered,     // the whole image is on the stream
  kFailed,        // nothing went out (socket error, or the buffer stayed full)
  kBrokenStream,  // part of the image went out and the rest could not follow in time
};

// How long a sender waits for buffer space to complete an image it has begun.
constexpr int kCompleteImageMs = 2000;

// Sends the image: at once when the socket's buffer has room, completing a short send within
// kCompleteImageMs. A full buffer that never takes a first byte fails at once (a station that
// stopped reading must not hold up the caller).
SendResult SendImage(SOCKET sock, const MessageImage& image);
