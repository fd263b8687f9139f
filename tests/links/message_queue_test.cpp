// The message queue: order, the take-handle-remove cycle, and a clear while a worker holds a
// taken element.
#include "links/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>
#include "tests/support/back_pressure_marks.h"

namespace {

// Exercises MessageQueue and the QueueAccount that counts the messages a source has waiting. A
// worker copies the first element together with a ticket, handles the copy while the element stays
// queued, and then removes the element by its ticket; a clear in between makes that ticket void.
// Message puts an id into nCmd so that the tests can tell elements apart. An account is raised by
// Queued and lowered either by the code that removed the message or by Clear.
tagTaskMessageInfo Message(int id) {
  tagTaskMessageInfo message;
  message.cmdInfo.nCmd = id;
  return message;
}

// Looks at the first element without removing it, so repeated calls give the same id. -1 means an
// empty queue, which works because the ids used here are never negative.
int TakeId(const MessageQueue& queue) {
  const std::optional<MessageQueue::Taken> taken = queue.CopyFirst();
  return taken ? taken->message.cmdInfo.nCmd : -1;
}

TEST(MessageQueue, EmptyQueueHasNothingToTakeOrRemove) {
  MessageQueue queue;
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_FALSE(queue.CopyFirst().has_value());
  EXPECT_FALSE(queue.RemoveTaken(1));
  EXPECT_EQ(queue.Clear(), 0);
}

TEST(MessageQueue, TakenElementStaysQueuedAndIsACompleteCopy) {
  MessageQueue queue;
  tagTaskMessageInfo message = Message(7);
  message.linkInfo.sock = 12;
  message.linkInfo.strDeviceName = "Tapewright";
  message.nLinkIndex = 2;
  message.cmdInfo.matrixPara.pointList.arrPoints.resize(2);
  EXPECT_EQ(queue.Append(message), 1);

  std::optional<MessageQueue::Taken> taken = queue.CopyFirst();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->message, message);
  // Emptying the vector nested in the copy must not reach the queued element, so a worker may
  // change what it took.
  taken->message.cmdInfo.matrixPara.pointList.arrPoints.clear();
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_EQ(queue.CopyFirst()->message, message);  // the queued element is its own
}

TEST(MessageQueue, AppendsDuringATakeAreHandledAfterIt) {
  MessageQueue queue;
  queue.Append(Message(1));
  const MessageQueue::Taken taken = *queue.CopyFirst();
  queue.Append(Message(2));
  queue.Append(Message(3));
  EXPECT_TRUE(queue.RemoveTaken(taken.ticket));
  EXPECT_EQ(TakeId(queue), 2);
  EXPECT_TRUE(queue.RemoveTaken(queue.CopyFirst()->ticket));
  EXPECT_EQ(TakeId(queue), 3);
}

TEST(MessageQueue, ClearWhileTakenThenAppendKeepsTheNewElement) {
  MessageQueue queue;
  queue.Append(Message(1));
  queue.Append(Message(2));
  const MessageQueue::Taken taken = *queue.CopyFirst();
  EXPECT_EQ(queue.Clear(), 2);
  EXPECT_EQ(queue.Count(), 0);
  queue.Append(Message(3));

  // Message 3 now stands at the front, where message 1 was. A removal of simply the first element
  // would drop it unhandled; the ticket prevents that.
  EXPECT_FALSE(queue.RemoveTaken(taken.ticket));  // its element is already gone
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_EQ(TakeId(queue), 3);  // handled next
}

TEST(MessageQueue, ItsEventIsSignalledExactlyWhileItHoldsAMessage) {
  MessageQueue queue;
  // A timeout of 0 polls without waiting, and a result of 0 means signalled.
  const auto signalled = [&] { return qv::WaitForSingleObject(queue.NotEmptyEvent(), 0) == 0; };
  EXPECT_FALSE(signalled());
  queue.Append(Message(1));
  queue.Append(Message(2));
  EXPECT_TRUE(signalled());
  EXPECT_TRUE(queue.RemoveTaken(queue.CopyFirst()->ticket));
  // There was no append since the last poll, so neither polling nor a removal may leave the event
  // reset while message 2 is queued. Otherwise a worker waiting on it would sleep with work left.
  EXPECT_TRUE(signalled());  // one left
  EXPECT_TRUE(queue.RemoveTaken(queue.CopyFirst()->ticket));
  EXPECT_FALSE(signalled());
  queue.Append(Message(3));
  EXPECT_TRUE(signalled());
  queue.Clear();
  EXPECT_FALSE(signalled());
}

TEST(MessageQueue, ATicketRemovesOnlyOnce) {
  MessageQueue queue;
  queue.Append(Message(1));
  queue.Append(Message(2));
  const MessageQueue::Taken taken = *queue.CopyFirst();
  EXPECT_TRUE(queue.RemoveTaken(taken.ticket));
  // Message 2 is at the front by now, and a used ticket must not be taken for it.
  EXPECT_FALSE(queue.RemoveTaken(taken.ticket));
  EXPECT_EQ(TakeId(queue), 2);
}

// One thread appends, a worker takes, handles and removes, a third clears now and then.
// Every message is either handled and removed or dropped by a clear, none twice, in order.
TEST(MessageQueue, ConcurrentAppendTakeAndClearLoseNothing) {
  MessageQueue queue;
  constexpr int kMessages = 20000;
  std::atomic<bool> appending{true};
  std::atomic<int> dropped{0};

  std::thread appender([&] {
    for (int id = 0; id < kMessages; ++id)
      queue.Append(Message(id));
    // Cleared only after the last append: the other two loops rely on no message coming once this
    // reads false.
    appending = false;
  });
  std::thread clearer([&] {
    while (appending) {
      // Counts what each clear took out, including an element the worker has copied but not yet
      // removed.
      dropped += queue.Clear();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  int removed = 0;
  int last_taken = -1;
  bool in_order = true;
  // The flag is read before the count, and the order matters: if it is already false, no append
  // can follow and an empty queue is the end. Read the other way round, the last appends could
  // fall between the two checks and be left behind.
  while (appending || queue.Count() > 0) {
    const std::optional<MessageQueue::Taken> taken = queue.CopyFirst();
    if (!taken) {
      std::this_thread::yield();
      continue;
    }
    // Each take is a later message than the one before: nothing is handled twice.
    if (taken->message.cmdInfo.nCmd <= last_taken) in_order = false;
    last_taken = taken->message.cmdInfo.nCmd;
    // A false result means that a clear took the element while it was being handled. It is already
    // in `dropped`, so counting it here would push the sum past kMessages.
    if (queue.RemoveTaken(taken->ticket)) ++removed;
  }
  appender.join();
  clearer.join();

  EXPECT_TRUE(in_order);
  EXPECT_EQ(removed + dropped.load(), kMessages);
  EXPECT_EQ(queue.Count(), 0);
}

}  // namespace

namespace {

TEST(MessageQueue, ASourcesAccountIsSettledByTheRemovalAndByAClear) {
  MessageQueue queue;
  auto source = std::make_shared<Connection>(SOCKET{77}, sockaddr_in{});
  for (int id = 0; id < 3; ++id) {
    // Counted before the append, so the account already includes the message by the time a worker
    // could remove it.
    source->account().Queued();
    queue.Append(Message(id), source);
  }
  EXPECT_EQ(source->account().Waiting(), 3);
  const MessageQueue::Taken taken = *queue.CopyFirst();
  // The removal hands the source back but leaves its account alone: Waiting goes from 3 to 2
  // through the single Removed call below.
  const MessageQueue::Removal removal = queue.RemoveTaken(taken.ticket);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal.source, source);  // the remover settles it
  removal.source->account().Removed();
  EXPECT_EQ(source->account().Waiting(), 2);
  // Clear settles the accounts itself: its two messages bring Waiting from 2 to 0 with no call to
  // Removed.
  EXPECT_EQ(queue.Clear(), 2);
  EXPECT_EQ(source->account().Waiting(), 0);
}

TEST(QueueAccount, PausesAtTheHighMarkAndResumesAtTheLowMark) {
  QueueAccount account;
  for (int i = 1; i < documented::kHighWaterMark; ++i)
    EXPECT_FALSE(account.Queued()) << i;
  EXPECT_TRUE(account.Queued());
  EXPECT_EQ(account.Room(), 0);
  int resumes = 0;
  for (int i = documented::kHighWaterMark; i > 0; --i)
    resumes += account.Removed() ? 1 : 0;
  EXPECT_EQ(resumes, 1);  // once, on reaching the low mark
  EXPECT_TRUE(account.AtLowWater());
  EXPECT_EQ(account.Room(), documented::kHighWaterMark);
}

}  // namespace
