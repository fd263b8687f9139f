// The demo network's parts: the plan (names, identities, loopback addresses), a hub on a thread
// of its own (StationThread), a bare TCP station that can vanish (BareStation), and the network
// that sets them up in a temporary home and takes them down again (DemoNetwork).
// Each class says which thread may call it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include "apps/qvhub/demo/demo_journal.h"
#include "apps/qvhub/station/host_output.h"

// One client station of the plan.
struct DemoStationPlan {
  std::string name;         // the station's name (clientname)
  std::string duty;         // what it is, for the narration: "the tape-deck control module"
  GUID identity;            // its identity GUID: a module's fixed one, else its database entry's
  std::string address;      // its own loopback address (clientip)
  int set = 0;              // its client parameter set N (CLParamN)
  bool inDatabase = false;  // named from the device database rather than a fixed identity
};

// Who is where. Filled by DemoNetwork::Prepare.
struct DemoPlan {
  std::string home;                       // the temporary QVEL_HOME
  std::string database;                   // its SQLite device database
  std::string mainIp;                     // the main server's listening address
  std::string backupIp;                   // the backup server's listening address
  std::vector<DemoStationPlan> stations;  // the hub stations
  DemoStationPlan bare;                   // the bare station that dies
};

// StationThread: one hub of the demo network with its host's owner window, both owned by a
// thread of their own that runs their message loop, so every hub call happens on its window
// thread as in a host program. What the owner hears and what the server dialog shows goes to
// the journal.
// Start, Run, Post, PostOperation and Stop are called from the narrator's thread (one at a time);
// Hub() and the hooks only on the station's own thread.
class StationThread {
 public:
  StationThread(std::string name, DemoJournal& journal);
  ~StationThread();
  StationThread(const StationThread&) = delete;
  StationThread& operator=(const StationThread&) = delete;

  // Also told every notification of the owner and every line of the server dialog, as a
  // station host prints them (the demo's console follows the main server through it). Set
  // before Start.
  HostOutput* eventTap = nullptr;

  // Called for every 0x234A the owner hears (after it is journalled). Set and called on the
  // station's thread only (set it with Run).
  std::function<void(StationThread&, const tagQVELCTaskCmdInfo&)> onClientCommand;

  // Starts the thread and creates the hub over the database on it. False with *error when the
  // hub cannot be created (the thread has then ended).
  bool Start(const DBsSetNode& node, std::string* error);
  // Runs work on the station's thread and returns when it is done.
  void Run(std::function<void()> work);
  // Queues work for the station's thread and returns at once.
  void Post(std::function<void()> work);
  // Queues one hub operation; its result is journalled as kOperation named `operation`.
  void PostOperation(std::string operation, std::function<int(CQVELSocketCtrlWnd&)> op);
  // Queues the hub's destruction (its orderly stop) after the work queued before, then ends the
  // thread. Returns at once; Join waits for it.
  void RequestStop();
  // Waits for the thread to end; false when it did not within the bound (it is then left running,
  // and the process must not return from main).
  bool Join(std::chrono::milliseconds bound);

  const std::string& name() const { return name_; }
  CQVELSocketCtrlWnd& Hub() { return *hub_; }  // station's thread only
  void Journal(DemoEvent event);               // any thread: the event under this station's name

 private:
  class OwnerWindow;
  void Main(DBsSetNode node, std::promise<std::string> created);
  void HookServerDialog();

  const std::string name_;
  DemoJournal& journal_;
  std::thread thread_;
  std::future<void> ended_;
  // Made on the station's thread before Start returns, used there; the narrator only sends and
  // posts to the window (safe from any thread).
  std::unique_ptr<OwnerWindow> owner_;
  std::unique_ptr<CQVELSocketCtrlWnd> hub_;
};

// BareStation: a station that is no hub, only a TCP socket: it connects to a server, announces
// itself with CMD_STATION_INIT, reads the answer (journalled as kBareAnswer) and, when told,
// vanishes with a reset, the way a station that loses power or is pulled off the network does.
// Connect and the destructor on the narrator's thread; Vanish on any one thread.
class BareStation {
 public:
  BareStation(std::string name, DemoJournal& journal) : name_(std::move(name)), journal_(journal) {}
  ~BareStation();
  BareStation(const BareStation&) = delete;
  BareStation& operator=(const BareStation&) = delete;

  // Connects from localIp to serverIp:5000 and sends the init with the identity. False with
  // *error when the connection or the send fails.
  bool Connect(const std::string& localIp, const std::string& serverIp, const GUID& identity,
               std::string* error);
  // Closes the connection at once with a reset (no orderly close). Safe to call twice.
  void Vanish();

 private:
  void ReadAnswer(int fd);

  const std::string name_;
  DemoJournal& journal_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> stopReading_{false};
  std::thread reader_;
};

// DemoNetwork: the whole network: a temporary home with its registry store and SQLite device
// database, the two server hubs, the hub stations and the bare station.
// Only on the narrator's thread.
class DemoNetwork {
 public:
  explicit DemoNetwork(DemoJournal& journal) : journal_(journal) {}
  ~DemoNetwork();  // Stop, if not done
  DemoNetwork(const DemoNetwork&) = delete;
  DemoNetwork& operator=(const DemoNetwork&) = delete;

  // Makes the temporary home, picks free loopback addresses, adds the database stations to the
  // device table and writes every station's client parameter set. False with *error.
  bool Prepare(std::string* error);
  // Where the main server's events go besides the journal (the demo's console); before
  // CreateHubs.
  void SetMainServerEvents(HostOutput* events) { mainServerEvents_ = events; }
  // Creates the hubs on their threads (no sockets yet). False with *error.
  bool CreateHubs(std::string* error);
  // Writes the server's listening address to SKParam and selects the server role on its thread
  // (the address is read at that moment, so the two servers are started one after the other).
  // The status is journalled as kOperation "InitLocalSocket" under the server's name. False with
  // *error when the address cannot be stored.
  bool StartServer(StationThread& server, const std::string& ip, std::string* error);

  const DemoPlan& plan() const { return plan_; }
  StationThread& mainServer() { return *main_; }
  StationThread& backupServer() { return *backup_; }
  std::vector<std::unique_ptr<StationThread>>& stations() { return stations_; }
  StationThread* station(const std::string& name);
  BareStation& bare() { return *bare_; }
  DBsSetNode databaseNode() const;

  // Destroys every hub (stations first, then the servers), closes the bare station and removes
  // the home. Returns what went wrong, one text each; a hub that did not stop within the bound
  // is named (its thread is left running: the caller must end the process without unwinding).
  std::vector<std::string> Stop(std::chrono::milliseconds boundPerHub);
  // True when a hub thread was left running by Stop.
  bool leftThreadsRunning() const { return leftRunning_; }

 private:
  bool PickAddresses(std::string* error);

  DemoJournal& journal_;
  DemoPlan plan_;
  std::unique_ptr<StationThread> main_;
  std::unique_ptr<StationThread> backup_;
  std::vector<std::unique_ptr<StationThread>> stations_;
  std::unique_ptr<BareStation> bare_;
  bool stopped_ = false;
  bool leftRunning_ = false;
  HostOutput* mainServerEvents_ = nullptr;
};
