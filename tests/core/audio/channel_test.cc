// The channel between the caller and the audio thread: first in, first out, unbounded, and
// telling each end when the other is gone.
#include "channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using velmora::audio::make_channel;
using velmora::audio::Receiver;
using velmora::audio::Sender;

namespace {

// The whole batch is sent before the first receive, on the same thread, so a channel that made
// send() wait for room would hang here.
TEST(ChannelTest, DeliversEveryMessageInOrderWithoutBlockingTheSender) {
  auto [sender, receiver] = make_channel<int>();
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(sender.send(i));
  for (int i = 0; i < kCount; ++i) {
    auto message = receiver.receive();
    ASSERT_TRUE(message.has_value());
    ASSERT_EQ(*message, i);
  }
}

TEST(ChannelTest, SendFailsOnceTheReceiverIsGone) {
  struct Case {
    const char* name;
    bool destroy;  // destroy the receiver rather than close it
  };
  for (const Case& c : {Case{"closed", false}, Case{"destroyed", true}}) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = make_channel<std::string>();
    ASSERT_TRUE(sender.send("before"));
    if (c.destroy) {
      // Moving the receiver into this inner scope lets its destructor run at the closing brace,
      // before the send below; the structured binding itself lives until the end of the loop body.
      Receiver<std::string> gone = std::move(receiver);
    } else {
      receiver.close();
    }
    EXPECT_FALSE(sender.send("after"));
  }
}

TEST(ChannelTest, ReceiverGetsWhatWasQueuedThenNothingOnceTheSenderIsGone) {
  auto [sender, receiver] = make_channel<std::string>();
  ASSERT_TRUE(sender.send("last words"));
  sender.close();
  EXPECT_EQ(receiver.receive(), std::optional<std::string>("last words"));
  EXPECT_EQ(receiver.receive(), std::nullopt);
  // Asked twice, because the end must be a lasting state and not a single answer.
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveWaitsForAMessageFromAnotherThread) {
  auto [sender, receiver] = make_channel<int>();
  std::thread other([s = std::move(sender)]() mutable {
    // The pause makes it likely that receive() is already waiting when the message comes. Should
    // this thread run first, the message is queued and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send(7);
  });
  EXPECT_EQ(receiver.receive(), std::optional<int>(7));
  other.join();
}

TEST(ChannelTest, WaitingReceiveEndsWhenTheSenderGoesOnAnotherThread) {
  auto [sender, receiver] = make_channel<int>();
  std::thread other([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // This has to wake a receiver that is already waiting, or the receive below would never
    // return.
    s.close();
  });
  EXPECT_EQ(receiver.receive(), std::nullopt);
  other.join();
}

TEST(ChannelTest, MovedEndsKeepTheChannelAndReplacedEndsCloseTheirOwn) {
  auto [first_sender, first_receiver] = make_channel<int>();
  auto [second_sender, second_receiver] = make_channel<int>();
  Sender<int> sender = std::move(first_sender);
  ASSERT_TRUE(sender.send(1));
  // NOLINTNEXTLINE(bugprone-use-after-move): what a moved-from end does is the point here
  EXPECT_FALSE(first_sender.send(2)) << "a moved-from end is closed";

  // Replacing an end closes the channel it belonged to.
  sender = std::move(second_sender);
  // The 1 was queued before its only sender was replaced, so it is still delivered, and only then
  // does the channel report its end.
  EXPECT_EQ(first_receiver.receive(), std::optional<int>(1));
  EXPECT_EQ(first_receiver.receive(), std::nullopt);
  ASSERT_TRUE(sender.send(3));
  Receiver<int> receiver = std::move(second_receiver);
  EXPECT_EQ(receiver.receive(), std::optional<int>(3));
}

TEST(ChannelTest, ReceiveUntilTellsAMessageATimeOutAndAClosedChannelApart) {
  using Wait = Receiver<int>::Wait;
  auto [sender, receiver] = make_channel<int>();
  std::optional<int> got;
  // receive_until() takes a point in time, not a duration, so it is worked out anew for each call;
  // a shared one would be past after the first time-out.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(30); };
  EXPECT_EQ(receiver.receive_until(soon(), got), Wait::TimedOut);
  EXPECT_EQ(got, std::nullopt);
  ASSERT_TRUE(sender.send(4));
  EXPECT_EQ(receiver.receive_until(soon(), got), Wait::Message);
  EXPECT_EQ(got, std::optional<int>(4));
  sender.close();
  EXPECT_EQ(receiver.receive_until(soon(), got), Wait::Closed);
  // The optional still held 4 from the call before, so this shows that a closed channel empties
  // it.
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChannelTest, AnotherSenderKeepsTheChannelOpenUntilBothAreGone) {
  using Wait = Receiver<int>::Wait;
  auto [sender, receiver] = make_channel<int>();
  Sender<int> second = sender.another();
  sender.close();
  std::optional<int> got;
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(30); };
  EXPECT_EQ(receiver.receive_until(soon(), got), Wait::TimedOut) << "one sender is still there";
  // Nothing calls close() here: the sender lives in the lambda and goes with it when the thread
  // ends. Joining before the receives means that both the 9 and the closing have happened by then.
  std::thread other([s = std::move(second)]() mutable { s.send(9); });
  other.join();
  EXPECT_EQ(receiver.receive_until(soon(), got), Wait::Message);
  EXPECT_EQ(got, std::optional<int>(9));
  EXPECT_EQ(receiver.receive_until(soon(), got), Wait::Closed) << "the last sender went with its thread";
}

}  // namespace
