// The input reader's thread between a source and the video loop: packets in order, a wait that
// ends empty-handed, the failed read that ends the reading, and a stop while the source waits.
#include "app/input_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace velkor {
namespace {

// A source of `packets` one-byte packets (the byte is the packet's number), then a failure or,
// when `wait_at_end`, a wait until Interrupt, as a source reconnecting for ever does.
class CountingSource : public IInputSource {
 public:
  CountingSource(int packets, bool wait_at_end) : packets_(packets), wait_at_end_(wait_at_end) {}
  const char* Name() const override { return "CountingSource"; }
  bool Open() override { return true; }
  void Close() override {}
  SourceDescriptor Describe() const override { return SourceDescriptor(); }
  std::string LastError() const override { return "camera gone"; }
  bool SupportsPacketRead() const override { return true; }
  bool ReadPacket(CompressedPacket* packet) override {
    if (next_ < packets_) {
      packet->bytes = {static_cast<uint8_t>(next_.fetch_add(1))};
      packet->data = packet->bytes.data();
      packet->size = 1;
      reconnects_ = static_cast<uint64_t>(next_.load());
      return true;
    }
    while (wait_at_end_ && !interrupted_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }
  uint64_t Reconnects() const override { return reconnects_.load(); }
  void Interrupt() override { interrupted_ = true; }
  int read() const { return next_.load(); }

 private:
  const int packets_;
  const bool wait_at_end_;
  std::atomic<int> next_{0};  // read by the test while the reader reads
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<bool> interrupted_{false};
};

TEST(InputReader, HandsOverThePacketsInOrderThenTheFailure) {
  // More packets than the queue holds: the reader waits for room and loses none.
  CountingSource source(3 * static_cast<int>(InputReader::kCapacity), false);
  InputReader reader(&source);
  reader.Start();
  for (int i = 0; i < 3 * static_cast<int>(InputReader::kCapacity); ++i) {
    InputItem item;
    ASSERT_TRUE(reader.Pop(&item, 10000)) << "packet " << i;
    ASSERT_FALSE(item.failed);
    ASSERT_EQ(item.packet.size, 1u);
    EXPECT_EQ(item.packet.data[0], i);
    EXPECT_EQ(item.input.reconnects, static_cast<uint64_t>(i + 1)) << "the source as of the read";
  }
  InputItem last;
  ASSERT_TRUE(reader.Pop(&last, 10000));
  EXPECT_TRUE(last.failed);
  EXPECT_EQ(last.error, "camera gone");
  InputItem none;
  EXPECT_FALSE(reader.Pop(&none, 50)) << "nothing follows a failure";
  reader.Stop();
}

TEST(InputReader, StopEndsAReadThatWaitsForTheSource) {
  CountingSource source(2, true);
  InputReader reader(&source);
  reader.Start();
  InputItem item;
  ASSERT_TRUE(reader.Pop(&item, 10000));
  ASSERT_TRUE(reader.Pop(&item, 10000));
  EXPECT_FALSE(reader.Pop(&item, 100)) << "the source waits: no item";
  reader.Stop();  // returns only once the thread has ended
  EXPECT_EQ(source.read(), 2);
  reader.Stop();  // twice is fine
}

TEST(InputReader, StopWhileTheQueueIsFullEndsTheReader) {
  CountingSource source(1000, false);
  InputReader reader(&source);
  reader.Start();
  while (source.read() < static_cast<int>(InputReader::kCapacity)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.Stop();
  EXPECT_LE(source.read(), static_cast<int>(InputReader::kCapacity) + 1);
}

}  // namespace
}  // namespace velkor
