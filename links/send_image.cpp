// Whole-image sends.
#include "links/send_image.h"

SendResult SendImage(SOCKET sock, const MessageImage& image) {
  const int size = static_cast<int>(image.size());
  const int first = net::Send(sock, image.data(), size);
  if (first == size) return SendResult::kDelivered;
  if (first == SOCKET_ERROR) return SendResult::kFailed;
  int sent = 0;
  // If 400 of 1060 bytes went out, the other 660 must follow here; stopping short leaves a cut
  // image, hence kBrokenStream rather than kFailed.
  const int rest = net::SendAll(sock, image.data() + first, size - first, kCompleteImageMs, &sent);
  return rest == size - first ? SendResult::kDelivered : SendResult::kBrokenStream;
}
