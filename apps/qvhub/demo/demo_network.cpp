#include "apps/qvhub/demo/demo_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include <qvelsocketctrl/ServerInfoDlg.h>
#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/command_codes.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>
#include <qvelsocketctrl/settings.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kServerPort = 5000;

sockaddr_in Address(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// True when a server could listen on ip:5000 now (nobody else listens there).
bool PortIsFree(const std::string& ip) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in address = Address(ip, kServerPort);
  const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// True when a settings write succeeded; otherwise says which key could not be written.
bool WrittenOrSaid(LSTATUS status, const std::string& key, std::string* error) {
  if (status == ERROR_SUCCESS) return true;
  *error = "cannot write the registry key " + key + ": " + settings::StatusText(status);
  return false;
}

GUID FixedIdentity(const std::string& text) {
  return qv::GuidFromText(text).value_or(GUID{});
}

}  // namespace

// ---- StationThread ----

// The host's owner window of one station: journals what the hub tells its owner and runs the
// work that the narrator hands to the station's thread.
class StationThread::OwnerWindow : public CWnd {
 public:
  // wParam: a std::function<void()>*; lParam 1 when the window owns it (posted work).
  static constexpr UINT kRunMessage = WM_USER + 0x321;

  explicit OwnerWindow(StationThread& station) : station_(station) {}

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    Tap(msg, wParam, lParam);
    DemoEvent event;
    switch (msg) {
      case kRunMessage: {
        auto* work = reinterpret_cast<std::function<void()>*>(wParam);
        std::unique_ptr<std::function<void()>> owned(lParam != 0 ? work : nullptr);
        (*work)();
        return 0;
      }
      case WM_QVEL_INIT_ANSWER:
        event.kind = DemoEventKind::kInitAnswer;
        station_.Journal(std::move(event));
        return 0;
      case WM_QVEL_CLIENT_COMMAND:
      case WM_QVEL_SERVER_COMMAND: {
        if (wParam == 0) return 0;
        // The record is valid only during this call: the journal keeps a copy.
        const tagQVELCTaskCmdInfo record = *reinterpret_cast<const tagQVELCTaskCmdInfo*>(wParam);
        event.kind = msg == WM_QVEL_CLIENT_COMMAND ? DemoEventKind::kClientCommand
                                                   : DemoEventKind::kServerCommand;
        event.record = record;
        station_.Journal(std::move(event));
        if (msg == WM_QVEL_CLIENT_COMMAND && station_.onClientCommand) {
          station_.onClientCommand(station_, record);
        }
        return 0;
      }
      case WM_QVEL_DEAD_STATIONS:
        event.kind = DemoEventKind::kDeadStations;
        if (wParam != 0) event.guids = *reinterpret_cast<const CStringArray*>(wParam);
        if (lParam != 0) event.names = *reinterpret_cast<const CStringArray*>(lParam);
        station_.Journal(std::move(event));
        return 0;
      default:
        return CWnd::WindowProc(msg, wParam, lParam);
    }
  }

 private:
  // The notification as a station host prints it, for the demo's console.
  void Tap(UINT msg, WPARAM wParam, LPARAM lParam) {
    HostOutput* tap = station_.eventTap;
    if (tap == nullptr) return;
    switch (msg) {
      case WM_QVEL_INIT_ANSWER:
        tap->Owner(msg, nullptr, nullptr, nullptr);
        break;
      case WM_QVEL_CLIENT_COMMAND:
      case WM_QVEL_SERVER_COMMAND:
        if (wParam != 0) {
          tap->Owner(msg, reinterpret_cast<const tagQVELCTaskCmdInfo*>(wParam), nullptr, nullptr);
        }
        break;
      case WM_QVEL_DEAD_STATIONS: {
        std::vector<std::string> guids, names;
        if (wParam != 0) guids = *reinterpret_cast<const CStringArray*>(wParam);
        if (lParam != 0) names = *reinterpret_cast<const CStringArray*>(lParam);
        tap->Owner(msg, nullptr, &guids, &names);
        break;
      }
      default:
        break;
    }
  }

  StationThread& station_;
};

StationThread::StationThread(std::string name, DemoJournal& journal)
    : name_(std::move(name)), journal_(journal) {}

StationThread::~StationThread() {
  if (thread_.joinable()) {
    RequestStop();
    Join(std::chrono::seconds(30));
  }
}

bool StationThread::Start(const DBsSetNode& node, std::string* error) {
  std::promise<std::string> created;
  std::future<std::string> creation = created.get_future();
  std::promise<void> ended;
  ended_ = ended.get_future();
  thread_ =
      std::thread([this, node, created = std::move(created), ended = std::move(ended)]() mutable {
        Main(node, std::move(created));
        ended.set_value();
      });
  const std::string failure = creation.get();
  if (failure.empty()) return true;
  thread_.join();
  *error = name_ + ": " + failure;
  return false;
}

void StationThread::Main(DBsSetNode node, std::promise<std::string> created) {
  owner_ = std::make_unique<OwnerWindow>(*this);
  if (!owner_->CreateEx()) {
    created.set_value("its owner window could not be created");
    return;
  }
  hub_ = std::make_unique<CQVELSocketCtrlWnd>();
  hub_->SetDBSetParam(node, DBsSetNode{});
  if (!hub_->Create(owner_.get())) {
    hub_.reset();
    owner_.reset();
    created.set_value("the hub could not be created (the device database " + node.strDatabase +
                      " could not be opened)");
    return;
  }
  HookServerDialog();
  created.set_value("");
  qv::RunMessageLoop();
  // The stop work has destroyed the hub; the owner window goes on its own thread.
  owner_.reset();
}

void StationThread::HookServerDialog() {
  CServerInfoDlg& dialog = hub_->ServerInfoDlg();
  dialog.onLinkInfoAdded = [this](const std::string& line) {
    DemoEvent event;
    event.kind = DemoEventKind::kLinkInfo;
    event.text = line;
    Journal(std::move(event));
    if (eventTap != nullptr) eventTap->LinkInfo(line);
  };
  if (eventTap != nullptr) {
    // With what each line tells of, for the console; the journal takes the line as before.
    dialog.onLinkEvent = [this](const std::string& line, const LinkInfoSubject& subject) {
      DemoEvent event;
      event.kind = DemoEventKind::kLinkInfo;
      event.text = line;
      Journal(std::move(event));
      eventTap->LinkInfo(line, &subject);
    };
  }
  // The device list shows only addresses and sockets; the dialog's copy of the table, read in
  // the same call on the dialog's thread, tells who is behind each line.
  dialog.onDeviceListRefreshed = [this, &dialog](const std::vector<std::string>& lines) {
    DemoEvent event;
    event.kind = DemoEventKind::kLinks;
    for (const tagSocketLinkInfo& link : dialog.LinkCopy()) {
      event.links.push_back({link.strDeviceName, FormatIPAddress(link), link.guidDevice});
    }
    Journal(std::move(event));
    if (eventTap != nullptr) eventTap->Devices(lines);
  };
}

void StationThread::Run(std::function<void()> work) {
  owner_->SendMessage(OwnerWindow::kRunMessage, reinterpret_cast<WPARAM>(&work), 0);
}

void StationThread::Post(std::function<void()> work) {
  // A message to a window that is gone is dropped: the work is then freed here.
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  if (owner_->PostMessage(OwnerWindow::kRunMessage, reinterpret_cast<WPARAM>(owned.get()), 1)) {
    owned.release();
  }
}

void StationThread::PostOperation(std::string operation,
                                  std::function<int(CQVELSocketCtrlWnd&)> op) {
  Post([this, operation = std::move(operation), op = std::move(op)] {
    DemoEvent event;
    event.kind = DemoEventKind::kOperation;
    event.text = operation;
    event.result = hub_ ? op(*hub_) : 0;
    Journal(std::move(event));
  });
}

void StationThread::RequestStop() {
  if (!thread_.joinable() || !owner_) return;
  Post([this] {
    hub_.reset();  // the hub's orderly stop: sockets released, workers ended
    qv::PostQuitMessage(0);
  });
}

bool StationThread::Join(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return true;
  if (ended_.wait_for(bound) != std::future_status::ready) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

void StationThread::Journal(DemoEvent event) {
  event.host = name_;
  journal_.Append(std::move(event));
}

// ---- BareStation ----

BareStation::~BareStation() {
  Vanish();
}

bool BareStation::Connect(const std::string& localIp, const std::string& serverIp,
                          const GUID& identity, std::string* error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = name_ + ": cannot create a socket: " + std::strerror(errno);
    return false;
  }
  const sockaddr_in local = Address(localIp, 0);
  const sockaddr_in server = Address(serverIp, kServerPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    *error = name_ + ": cannot connect from " + localIp + " to " + serverIp +
             ":5000: " + std::strerror(errno);
    close(fd);
    return false;
  }
  tagQVELCTaskCmdInfo init;
  init.nCmd = CMD_STATION_INIT;
  init.guidDevice = identity;
  const auto image = EncodeMessage(init);
  std::size_t sent = 0;
  while (sent < image.size()) {
    const ssize_t n = send(fd, image.data() + sent, image.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      *error = name_ + ": cannot send its init: " + std::strerror(errno);
      close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  fd_ = fd;
  reader_ = std::thread(&BareStation::ReadAnswer, this, fd);
  return true;
}

void BareStation::ReadAnswer(int fd) {
  std::uint8_t image[kMessageSize];
  std::size_t have = 0;
  const auto deadline = DemoClock::now() + std::chrono::seconds(60);
  while (have < kMessageSize && !stopReading_ && DemoClock::now() < deadline) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) != 1) continue;
    const ssize_t n = recv(fd, image + have, kMessageSize - have, 0);
    if (n <= 0) return;  // closed or failed: no answer to tell of
    have += static_cast<std::size_t>(n);
  }
  if (have < kMessageSize) return;
  DemoEvent event;
  event.kind = DemoEventKind::kBareAnswer;
  event.host = name_;
  event.record = DecodeMessage(image);
  journal_.Append(std::move(event));
}

void BareStation::Vanish() {
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  const int fd = fd_.exchange(-1);
  if (fd < 0) return;
  const linger reset{1, 0};  // close with RST, no orderly FIN
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// ---- DemoNetwork ----

DemoNetwork::~DemoNetwork() {
  if (!stopped_) Stop(std::chrono::seconds(30));
}

bool DemoNetwork::Prepare(std::string* error) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  std::string pattern = (temp / "qvhub-demo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot create a temporary folder in " + temp.string() + ": " + std::strerror(errno);
    return false;
  }
  plan_.home = pattern;
  plan_.database = plan_.home + "/devices.db";
  qv::SetQvelHomeOverride(plan_.home);
  if (!PickAddresses(error)) return false;

  // What each module station does, in the order of the settings module's list.
  const char* const duties[] = {"the tape-deck control module",
                                "the peripheral device control module",
                                "the matrix switcher module", "the task monitor module"};
  const std::string prefix = plan_.mainIp.substr(0, plan_.mainIp.rfind('.') + 1);
  int set = 1;
  for (const settings::ModuleStation& module : settings::ModuleStations()) {
    plan_.stations.push_back({std::string(module.name), duties[set - 1],
                              FixedIdentity(std::string(module.identity)),
                              prefix + std::to_string(10 + set), set, false});
    ++set;
  }
  plan_.stations.push_back({"Ingest-1", "an ingest station named from the device database",
                            qv::NewGuid(), prefix + std::to_string(10 + set), set, true});
  plan_.bare = {"Uplink-2",
                "a bare TCP station (no hub), named from the device database",
                qv::NewGuid(),
                prefix + "20",
                0,
                true};

  CQVELCDBControl db;
  if (db.OpenQVELManageDB(databaseNode()) == 0) {
    *error = "cannot open the device database " + plan_.database + ": " + db.LastStatus().message;
    return false;
  }
  for (const DemoStationPlan* station : {&plan_.stations.back(), &plan_.bare}) {
    const DbStatus added = db.AddDevice(station->identity, station->name);
    if (!added.ok()) {
      *error = "cannot add " + station->name + " to the device database: " + added.message;
      return false;
    }
  }
  db.CloseQVELManageDB();

  for (const DemoStationPlan& station : plan_.stations) {
    const settings::ClientSettings values{
        plan_.mainIp, plan_.backupIp, station.address, station.name, 5, station.set};
    if (!WrittenOrSaid(settings::WriteClientSettings(station.set, values),
                       settings::ClientKeyPath(station.set), error)) {
      return false;
    }
  }
  return true;
}

// Random addresses in 127.100-149.0-249.x, so that two demos at once, or a server left
// listening, do not meet: every 127.x.y.z is loopback on Linux.
bool DemoNetwork::PickAddresses(std::string* error) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> second(100, 149);
  std::uniform_int_distribution<int> third(0, 249);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string prefix =
        "127." + std::to_string(second(random)) + "." + std::to_string(third(random)) + ".";
    if (PortIsFree(prefix + "1") && PortIsFree(prefix + "2")) {
      plan_.mainIp = prefix + "1";
      plan_.backupIp = prefix + "2";
      return true;
    }
  }
  *error = "no free pair of loopback addresses for the servers on port 5000 (50 tried)";
  return false;
}

DBsSetNode DemoNetwork::databaseNode() const {
  DBsSetNode node;
  node.nDBType = kDbTypeSqlite;
  node.strDatabase = plan_.database;
  return node;
}

bool DemoNetwork::CreateHubs(std::string* error) {
  main_ = std::make_unique<StationThread>("main", journal_);
  main_->eventTap = mainServerEvents_;
  backup_ = std::make_unique<StationThread>("backup", journal_);
  if (!main_->Start(databaseNode(), error) || !backup_->Start(databaseNode(), error)) return false;
  for (const DemoStationPlan& station : plan_.stations) {
    stations_.push_back(std::make_unique<StationThread>(station.name, journal_));
  }
  for (auto& station : stations_) {
    if (!station->Start(databaseNode(), error)) return false;
  }
  bare_ = std::make_unique<BareStation>(plan_.bare.name, journal_);
  return true;
}

bool DemoNetwork::StartServer(StationThread& server, const std::string& ip, std::string* error) {
  if (!WrittenOrSaid(settings::WriteServerSettings({ip}), settings::ServerKeyPath(), error)) {
    return false;
  }
  server.Run([&server] {
    DemoEvent event;
    event.kind = DemoEventKind::kOperation;
    event.text = "InitLocalSocket";
    event.result = server.Hub().InitLocalSocket(1, 0);
    server.Journal(std::move(event));
  });
  return true;
}

StationThread* DemoNetwork::station(const std::string& name) {
  for (auto& station : stations_) {
    if (station->name() == name) return station.get();
  }
  return nullptr;
}

std::vector<std::string> DemoNetwork::Stop(std::chrono::milliseconds boundPerHub) {
  stopped_ = true;
  std::vector<std::string> problems;
  // The stations stop together, then the servers: each hub's destructor releases its sockets
  // and waits for its workers.
  auto stopAll = [&](const std::vector<StationThread*>& hubs) {
    for (StationThread* hub : hubs)
      hub->RequestStop();
    for (StationThread* hub : hubs) {
      if (!hub->Join(boundPerHub)) {
        problems.push_back(hub->name() + " did not stop within " +
                           std::to_string(boundPerHub.count() / 1000) + " s");
        leftRunning_ = true;
      }
    }
  };
  std::vector<StationThread*> clients;
  for (auto& station : stations_)
    clients.push_back(station.get());
  stopAll(clients);
  std::vector<StationThread*> servers;
  if (main_) servers.push_back(main_.get());
  if (backup_) servers.push_back(backup_.get());
  stopAll(servers);
  if (bare_) bare_->Vanish();

  if (!plan_.home.empty()) {
    std::error_code ec;
    fs::remove_all(plan_.home, ec);
    if (ec)
      problems.push_back("cannot remove the temporary home " + plan_.home + ": " + ec.message());
  }
  qv::SetQvelHomeOverride("");
  return problems;
}
