// A host of the installed library: creates a hub, starts the server role on the stored listening
// address, has a raw station register with it, and destroys the hub.
// usage: consumer_host STATION-IP SERVER-IP (QVEL_HOME holds SKParam localip = SERVER-IP)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>

namespace {

constexpr std::size_t kRecordSize = 1060;

class Owner : public CWnd {};

// Connects from stationIp, sends the registration of a module station (a fixed identity that
// needs no database entry) and waits for the server's answer: true when it came.
bool RegisterStation(const char* stationIp, const char* serverIp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{}, server{};
  local.sin_family = server.sin_family = AF_INET;
  server.sin_port = htons(5000);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool answered = false;
  if (inet_pton(AF_INET, stationIp, &local.sin_addr) == 1 &&
      inet_pton(AF_INET, serverIp, &server.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    std::uint8_t record[kRecordSize] = {};
    record[0] = 1;                     // nCmd: the station's init
    std::memset(record + 4, 0xff, 4);  // nReserved -1
    const std::uint8_t identity[16] = {0x44, 0x44, 0x44, 0xa4, 0x55, 0xb5, 0x66, 0xc6,
                                       0xd7, 0x77, 0xe8, 0x88, 0x88, 0x88, 0x88, 0x88};
    std::memcpy(record + 8, identity, sizeof identity);
    std::size_t got = 0;
    if (::send(fd, record, sizeof record, 0) == static_cast<ssize_t>(sizeof record)) {
      ssize_t n = 0;
      while (got < kRecordSize && (n = ::recv(fd, record + got, kRecordSize - got, 0)) > 0)
        got += static_cast<std::size_t>(n);
    }
    answered = got == kRecordSize && record[0] == 2;  // the init answer
  }
  ::close(fd);
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer_host STATION-IP SERVER-IP\n");
    return 2;
  }
  Owner owner;
  owner.CreateEx();
  auto* hub = new CQVELSocketCtrlWnd;
  hub->SetDBSetParam(DBsSetNode{}, DBsSetNode{});
  if (!hub->Create(&owner)) {
    std::fprintf(stderr, "consumer_host: the hub could not be created\n");
    return 1;
  }
  const QVELC_SOCKET_LINKSTATUS status = hub->InitLocalSocket(1, 0);
  if (status != LINKSTATUS_ALL) {
    std::fprintf(stderr, "consumer_host: the server role did not start (status %d)\n", status);
    return 1;
  }
  std::atomic<int> registered{-1};
  std::thread station([&] { registered = RegisterStation(argv[1], argv[2]) ? 1 : 0; });
  for (int i = 0; i < 150 && registered < 0; ++i)
    qv::PumpMessages(100);  // the hub's socket events run on this thread
  station.join();
  delete hub;  // the orderly stop
  std::printf("consumer_host: status %d, station %s\n", status,
              registered == 1 ? "registered" : "not registered");
  return registered == 1 ? 0 : 1;
}
