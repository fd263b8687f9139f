// Per-process loopback address blocks for the tests.
#include "tests/support/test_net.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>

namespace qvtest {
namespace {

// Blocks: second octet 150..199 (the demo picks 100..149, the fuzzers 200..249), each split into
// 16 ranges of 16 third octets: 800 blocks of 16 x 254 addresses.
constexpr int kFirstOctet = 150;
constexpr int kOctets = 50;
constexpr int kRangesPerOctet = 16;
constexpr int kBlocks = kOctets * kRangesPerOctet;
constexpr int kHostsPerBlock = 16 * 254;

struct Block {
  int second = 0;     // second octet
  int thirdBase = 0;  // first third octet
  int nextHost = 0;   // addresses handed out so far
  std::map<std::string, std::string, std::less<>> given;
};

std::string LockDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  dir += "/qvtest-loopback";
  ::mkdir(dir.c_str(), 01777);
  ::chmod(dir.c_str(), 01777);  // shared by every user's test runs
  return dir;
}

// Takes the first free block, starting at a random one; the lock's descriptor stays open (and
// is closed on exec, so a child program never holds it) until the process ends.
Block TakeBlock() {
  const std::string dir = LockDirectory();
  std::random_device seed;
  const int start = static_cast<int>(seed() % kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    const int index = (start + i) % kBlocks;
    const std::string path = dir + "/block-" + std::to_string(index);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      Block block;
      block.second = kFirstOctet + index / kRangesPerOctet;
      block.thirdBase = (index % kRangesPerOctet) * 16;
      return block;
    }
    ::close(fd);
  }
  std::fprintf(stderr, "qvtest: every loopback block under %s is taken\n", dir.c_str());
  std::abort();
}

std::mutex& BlockMutex() {
  static std::mutex mutex;
  return mutex;
}

Block& TheBlock() {
  static Block block = TakeBlock();
  return block;
}

}  // namespace

std::string Ip(std::string_view logical) {
  std::lock_guard<std::mutex> lock(BlockMutex());
  Block& block = TheBlock();
  if (auto found = block.given.find(logical); found != block.given.end()) return found->second;
  if (block.nextHost >= kHostsPerBlock) {
    std::fprintf(stderr, "qvtest: more than %d loopback addresses in one test process\n",
                 kHostsPerBlock);
    std::abort();
  }
  const int host = block.nextHost++;
  std::string address = "127." + std::to_string(block.second) + "." +
                        std::to_string(block.thirdBase + host / 254) + "." +
                        std::to_string(host % 254 + 1);
  block.given.emplace(std::string(logical), address);
  return address;
}

std::string BlockText() {
  std::lock_guard<std::mutex> lock(BlockMutex());
  const Block& block = TheBlock();
  return "127." + std::to_string(block.second) + "." + std::to_string(block.thirdBase) + ".0/20";
}

}  // namespace qvtest
