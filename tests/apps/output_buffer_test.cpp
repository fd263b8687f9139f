// A station host's gathered standard output: a reader of the pipe sees a line within 50 ms while
// the host is idle (never flushed by its loop), lines of many threads arrive whole and in order,
// and nothing is lost at a flush or at the end.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/qvhub/station/output_buffer.h"

namespace {

using namespace std::chrono_literals;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    for (const int fd : fds_)
      ::close(fd);
  }
  int writeEnd() const { return fds_[1]; }

  // What the pipe holds within `timeout`, read until `bytes` came; nullopt when they did not.
  std::optional<std::string> Read(std::size_t bytes, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (text.size() < bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd readable{fds_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[65536];
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }
  // Whether anything can be read at once.
  bool Readable() {
    pollfd readable{fds_[0], POLLIN, 0};
    return ::poll(&readable, 1, 0) == 1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(OutputBuffer, AnIdleHostsLineReachesAPipeReaderWithin50Ms) {
  Pipe pipe;
  OutputBuffer out(pipe.writeEnd());
  // Once while the buffer has just been made, once after a quiet while (its thread asleep).
  for (const auto quiet : {0ms, 200ms}) {
    std::this_thread::sleep_for(quiet);
    const auto written = std::chrono::steady_clock::now();
    out.Line(R"({"event":"owner","msg":9035})");
    const std::optional<std::string> seen = pipe.Read(29, 50ms);
    ASSERT_TRUE(seen.has_value()) << "after a quiet " << quiet.count() << " ms";
    EXPECT_EQ(*seen, "{\"event\":\"owner\",\"msg\":9035}\n");
    EXPECT_LE(std::chrono::steady_clock::now() - written, 50ms);
  }
}

TEST(OutputBuffer, LinesOfManyThreadsArriveWholeAndInOrderAndAFlushWritesAtOnce) {
  Pipe pipe;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    OutputBuffer out(pipe.writeEnd());
    std::string all;
    std::thread reader([&] { all = pipe.Read(kThreads * kLines * 12, 20s).value_or(""); });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&out, t] {
        for (int i = 0; i < kLines; ++i) {
          char line[16];
          std::snprintf(line, sizeof line, "t%d %08d", t, i);  // 11 bytes and the newline
          out.Line(line);
        }
      });
    }
    for (std::thread& writer : writers)
      writer.join();
    out.Flush();
    reader.join();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines * 12));
    std::vector<int> next(kThreads, 0);
    for (std::size_t at = 0; at < all.size(); at += 12) {
      ASSERT_EQ(all[at], 't');
      ASSERT_EQ(all[at + 11], '\n');
      const int thread = all[at + 1] - '0';
      ASSERT_EQ(std::stoi(all.substr(at + 3, 8)), next[thread]++) << "thread " << thread;
    }

    out.Line("flushed");
    out.Flush();
    EXPECT_TRUE(pipe.Readable());  // no wait for the bound
    EXPECT_EQ(pipe.Read(8, 1s).value_or(""), "flushed\n");
    out.Line("at the end");
  }
  EXPECT_EQ(pipe.Read(11, 1s).value_or(""), "at the end\n");  // the destructor wrote it
}

}  // namespace
