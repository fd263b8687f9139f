// The options that say where a station's state lives (--home, --db), shared by every
// sub-command that touches it, and the checks of the values that commands take.
// Only on the main thread.
#pragma once

#include <string>

#include <qvelsocketctrl/db/QVELCDBControl.h>

namespace CLI {
class App;
class Validator;
}  // namespace CLI

struct HostOptions {
  std::string home;  // --home DIR: wins over QVEL_HOME
  std::string db;    // --db URI: sqlite:PATH or postgresql://...; "" = see DatabaseSetNode
};

// How a station host runs (qvhub server, qvhub client).
struct StationHostMode {
  bool json = false;     // --json: one JSON object per event
  bool service = false;  // --service: no standard input; exit 1 when the role cannot start
  std::string metrics;   // --metrics ADDR:PORT: where /metrics is served ("" = nowhere)
  std::string http;      // --http ADDR:PORT or PORT: where the console is served ("" = nowhere)
};

void AddHomeOption(CLI::App& command, HostOptions* options);
void AddDatabaseOption(CLI::App& command, HostOptions* options);
// --json, --service, --metrics and --http.
void AddStationModeOptions(CLI::App& command, StationHostMode* mode);

// ADDR:PORT split: a dotted IPv4 address and a port 1..65535 (checked by MetricsAddress).
bool SplitAddressPort(const std::string& text, std::string* address, int* port);
// The console's place: ADDR:PORT, or PORT alone for 127.0.0.1:PORT.
bool SplitConsoleAddress(const std::string& text, std::string* address, int* port);

// The options given before the last sub-command word ("qvhub devices --db URI list"); a
// sub-command's own options win over them.
HostOptions& EarlierHostOptions();

// Makes --home the folder in force (as an absolute path). Returns kExitOk or a reported status.
int ApplyHome(const HostOptions& options);

// The database settings in force: --db, else $QVEL_DB, else the URI file of the home
// ($QVEL_HOME/database.uri), else the home's SQLite file. Returns kExitOk or a reported status;
// the message never holds the password.
int DatabaseSetNode(const HostOptions& options, DBsSetNode* node);

// Opens the device database the options name. Returns kExitOk or a reported status; the message
// never holds the password.
int OpenDatabase(const HostOptions& options, CQVELCDBControl* db);

// What every station host does first: makes --home the folder in force, reads the database
// settings (DatabaseSetNode) into *node
// and checks that the database opens (for a clear message; the hub opens it again for itself).
// Returns kExitOk or a reported status.
int PrepareStationHost(const HostOptions& options, DBsSetNode* node);

// The hint that ends every message about a missing right.
std::string RightsHint();

// Checks for option values: a dotted IPv4 address; a GUID (lower-cased on the way); a whole
// number from 0 to INT32_MAX (`what` names it in the message: "a set number"); a station or
// device name.
const CLI::Validator& Ipv4Address();
// ADDR:PORT, a dotted IPv4 address and a TCP port.
const CLI::Validator& AddressAndPort();
// ADDR:PORT or PORT (the console's place).
const CLI::Validator& ConsoleAddress();
const CLI::Validator& GuidText();
CLI::Validator NonNegativeNumber(const std::string& what);
const CLI::Validator& StationName();
// A folder path: valid UTF-8 without control characters.
const CLI::Validator& PathText();
