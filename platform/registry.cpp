// The registry store: keys form a tree of rows (parent id, name) in one SQLite file; the root
// HKEY_LOCAL_MACHINE is id 0. Each call opens its own short-lived connection, so a handle holds
// no file and sees the store's permissions as they are now. The journal is the rollback kind
// (not WAL) so that a reader needs no write right on the file or its folder. For fuzzing, the
// store can instead live in memory on one connection that each call borrows in turn.
#include <qvelsocketctrl/platform/registry.h>
#include <qvelsocketctrl/platform/text.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>

namespace {

constexpr std::uintptr_t kLocalMachineValue = 0x80000002u;
constexpr std::int64_t kRootKeyId = 0;
constexpr int kSchemaVersion = 1;
constexpr int kApplicationId = kRegistryStoreFileId;  // tells a registry store from other files
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxKeyNameBytes = 255;
constexpr std::size_t kMaxValueNameBytes = 16383;
constexpr std::size_t kMaxValueBytes = 1024 * 1024;

constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS registry_keys ("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE (parent, name));"
    "CREATE TABLE IF NOT EXISTS registry_values ("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY (key, name));";

// What an open handle stands for.
struct OpenKey {
  std::string store_path;  // the store file in force when the key was opened
  std::int64_t id = kRootKeyId;
  bool writable = false;
};

// Open handles, by handle value. Values count up from 1 and are never reused.
class HandleTable {
 public:
  HKEY Add(std::shared_ptr<const OpenKey> key) {
    MutexLock lock(mutex_);
    std::uintptr_t value = next_++;
    if ((value & ~std::uintptr_t{0xff}) == 0x80000000u) {  // the predefined keys' range
      next_ = 0x80000100u;
      value = next_++;
    }
    keys_.emplace(value, std::move(key));
    return reinterpret_cast<HKEY>(value);
  }
  std::shared_ptr<const OpenKey> Find(HKEY key) {
    MutexLock lock(mutex_);
    auto found = keys_.find(reinterpret_cast<std::uintptr_t>(key));
    return found == keys_.end() ? nullptr : found->second;
  }
  bool Remove(HKEY key) {
    MutexLock lock(mutex_);
    return keys_.erase(reinterpret_cast<std::uintptr_t>(key)) == 1;
  }

 private:
  Mutex mutex_;
  std::uintptr_t next_ GUARDED_BY(mutex_) = 1;
  std::unordered_map<std::uintptr_t, std::shared_ptr<const OpenKey>> keys_ GUARDED_BY(mutex_);
};

HandleTable& Handles() {
  static HandleTable* table = new HandleTable;  // never destroyed: usable during exit
  return *table;
}

bool IsLocalMachine(HKEY key) {
  return reinterpret_cast<std::uintptr_t>(key) == kLocalMachineValue;
}

// The key a handle names; the root resolves against the QVEL_HOME in force now.
std::shared_ptr<const OpenKey> Resolve(HKEY key) {
  if (IsLocalMachine(key)) {
    auto root = std::make_shared<OpenKey>();
    root->store_path = qv::RegistryFilePath();
    root->id = kRootKeyId;
    root->writable = true;  // as far as the store's permissions allow
    return root;
  }
  if (key == nullptr) return nullptr;
  return Handles().Find(key);
}

// The in-memory store of UseInMemoryRegistryStoreForTesting: one connection, lent to one call
// at a time, never closed, with its prepared statements kept for the next call.
struct MemoryStore {
  std::mutex lender;
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> prepared;  // only while lender is held
};
std::atomic<MemoryStore*> g_memory_store{nullptr};

// The in-memory store when db is its connection, else null.
MemoryStore* MemoryStoreOf(sqlite3* db) {
  MemoryStore* memory = g_memory_store.load(std::memory_order_acquire);
  return memory != nullptr && memory->db == db ? memory : nullptr;
}

bool IsPermissionErrno(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

LSTATUS FromErrno(int error) {
  if (IsPermissionErrno(error)) return ERROR_ACCESS_DENIED;
  if (error == ENOENT || error == ENOTDIR) return ERROR_FILE_NOT_FOUND;
  if (error == ENOSPC) return ERROR_DISK_FULL;
  return ERROR_REGISTRY_IO_FAILED;
}

LSTATUS FromSqlite(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_OUTOFMEMORY;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_SCHEMA:
      return ERROR_BADDB;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
      const int error = db != nullptr ? sqlite3_system_errno(db) : 0;
      return error != 0 ? FromErrno(error) : ERROR_REGISTRY_IO_FAILED;
    }
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// One prepared statement; finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (MemoryStore* memory = MemoryStoreOf(db)) {
      sqlite3_stmt*& kept = memory->prepared[sql];
      if (kept == nullptr)
        rc_ = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &kept, nullptr);
      stmt_ = kept;
      kept_ = true;
      return;
    }
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
      return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int prepare_result() const { return rc_; }
  void Bind(int index, std::int64_t value) { Check(sqlite3_bind_int64(stmt_, index, value)); }
  void Bind(int index, std::string_view text) {
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
  }
  void BindBlob(int index, const void* data, std::size_t size) {
    // A zero-length blob is still a blob, never NULL.
    Check(size == 0
              ? sqlite3_bind_zeroblob(stmt_, index, 0)
              : sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT));
  }
  // SQLITE_ROW, SQLITE_DONE or an error (a failed prepare or bind is reported here).
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) const {
    const auto* text = sqlite3_column_text(stmt_, column);
    return text == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  std::vector<BYTE> Blob(int column) const {
    const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::vector<BYTE>() : std::vector<BYTE>(data, data + size);
  }

 private:
  void Check(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
  }
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;  // the in-memory store's, reset for the next call instead of finalised
  int rc_ = SQLITE_OK;
};

// One connection to the store for the length of one call.
class Store {
 public:
  Store() = default;
  ~Store() {
    if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (!borrowed_.owns_lock()) sqlite3_close_v2(db_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens an existing store for reading. ERROR_FILE_NOT_FOUND when there is none yet.
  LSTATUS OpenForReading(const std::string& path) {
    if (Borrow()) return CheckVersionForReading();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
      return ec ? FromErrno(ec.value()) : ERROR_FILE_NOT_FOUND;
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(db_, rc);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    return CheckVersionForReading();
  }

  // Opens (creating when missing) the store and starts a write transaction.
  LSTATUS OpenForWriting(const std::string& path) {
    if (Borrow()) return BeginWriting();
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec && !std::filesystem::is_directory(folder)) return FromErrno(ec.value());
    // The rollback journal is created beside the file: the folder must be writable too.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return FromErrno(errno);
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(db_, rc);
    if (sqlite3_db_readonly(db_, "main") == 1) return ERROR_ACCESS_DENIED;
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    return BeginWriting();
  }

  LSTATUS Commit() {
    const LSTATUS status = Run("COMMIT");
    if (status == ERROR_SUCCESS) in_transaction_ = false;
    return status;
  }

  sqlite3* db() const { return db_; }

  LSTATUS Exec(const char* sql) {
    return FromSqlite(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
  }
  // One statement without results.
  LSTATUS Run(const char* sql) {
    Statement statement(db_, sql);
    return FromSqlite(db_, statement.Step());
  }

 private:
  // Takes the in-memory store's connection when there is one (held until the call ends).
  bool Borrow() {
    MemoryStore* memory = g_memory_store.load(std::memory_order_acquire);
    if (memory == nullptr) return false;
    borrowed_ = std::unique_lock<std::mutex>(memory->lender);
    db_ = memory->db;
    return true;
  }

  LSTATUS CheckVersionForReading() {
    int version = 0;
    if (const LSTATUS status = ReadVersion(&version); status != ERROR_SUCCESS) return status;
    if (version == 0) return ERROR_FILE_NOT_FOUND;  // created but never written
    return version == kSchemaVersion ? ERROR_SUCCESS : ERROR_BADDB;
  }

  // Starts the write transaction, creating the schema in a new (or empty) store.
  LSTATUS BeginWriting() {
    if (const LSTATUS status = Run("BEGIN IMMEDIATE"); status != ERROR_SUCCESS) return status;
    in_transaction_ = true;
    int version = 0;
    if (const LSTATUS status = ReadVersion(&version); status != ERROR_SUCCESS) return status;
    if (version == kSchemaVersion) return ERROR_SUCCESS;
    if (version != 0) return ERROR_BADDB;
    // A new (or empty) file: refuse a database that belongs to something else.
    Statement tables(db_, "SELECT count(*) FROM sqlite_schema");
    if (const int step = tables.Step(); step != SQLITE_ROW) return FromSqlite(db_, step);
    if (tables.Int(0) != 0) return ERROR_BADDB;
    if (const LSTATUS status = Exec(kSchemaSql); status != ERROR_SUCCESS) return status;
    return Exec(("PRAGMA application_id = " + std::to_string(kApplicationId) +
                 "; PRAGMA user_version = " + std::to_string(kSchemaVersion))
                    .c_str());
  }

  LSTATUS ReadVersion(int* version) {
    Statement application(db_, "PRAGMA application_id");
    int step = application.Step();
    if (step != SQLITE_ROW) return FromSqlite(db_, step);
    const std::int64_t id = application.Int(0);
    Statement user_version(db_, "PRAGMA user_version");
    step = user_version.Step();
    if (step != SQLITE_ROW) return FromSqlite(db_, step);
    *version = static_cast<int>(user_version.Int(0));
    if (id != 0 && id != kApplicationId) return ERROR_BADDB;
    if (id == 0 && *version != 0) return ERROR_BADDB;
    return ERROR_SUCCESS;
  }

  sqlite3* db_ = nullptr;
  std::unique_lock<std::mutex> borrowed_;  // held while db_ is the in-memory store's
  bool in_transaction_ = false;
};

// Splits "A\B\C" into its names. Null or "" gives no names. Empty names, or names that are too
// long, make the path invalid.
std::optional<std::vector<std::string>> SplitKeyPath(const char* subKey) {
  std::vector<std::string> names;
  if (subKey == nullptr || subKey[0] == '\0') return names;
  std::string_view rest(subKey);
  while (true) {
    const std::size_t slash = rest.find('\\');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name.size() > kMaxKeyNameBytes) return std::nullopt;
    names.emplace_back(name);
    if (slash == std::string_view::npos) return names;
    rest.remove_prefix(slash + 1);
  }
}

std::string_view ValueNameOf(const char* valueName) {
  return valueName == nullptr ? std::string_view() : std::string_view(valueName);
}

// The child's id, nullopt when there is none; errors go to *status.
std::optional<std::int64_t> FindChild(Store& store, std::int64_t parent, const std::string& name,
                                      LSTATUS* status) {
  Statement find(store.db(), "SELECT id FROM registry_keys WHERE parent = ?1 AND name = ?2");
  find.Bind(1, parent);
  find.Bind(2, name);
  const int step = find.Step();
  if (step == SQLITE_ROW) return find.Int(0);
  *status = step == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : FromSqlite(store.db(), step);
  return std::nullopt;
}

// A new subkey needs a parent handle opened for writing (or the root).
bool MayWrite(const OpenKey& key) {
  return key.writable;
}
bool WantsWrite(REGSAM desired) {
  return (desired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
}

HKEY NewHandle(const OpenKey& parent, std::int64_t id, bool writable) {
  auto key = std::make_shared<OpenKey>();
  key->store_path = parent.store_path;
  key->id = id;
  key->writable = writable;
  return Handles().Add(std::move(key));
}

// Copies `size` bytes out under the Win32 length rules.
LSTATUS CopyOut(const BYTE* source, std::size_t size, BYTE* data, DWORD* dataLength) {
  if (data != nullptr && dataLength == nullptr) return ERROR_INVALID_PARAMETER;
  if (dataLength == nullptr) return ERROR_SUCCESS;
  const DWORD room = *dataLength;
  *dataLength = static_cast<DWORD>(size);
  if (data == nullptr) return ERROR_SUCCESS;
  if (size > room) return ERROR_MORE_DATA;
  if (size != 0) std::memcpy(data, source, size);
  return ERROR_SUCCESS;
}

LSTATUS CopyName(const std::string& text, char* name, DWORD* nameLength) {
  if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  const DWORD room = *nameLength;
  *nameLength = static_cast<DWORD>(text.size());
  if (text.size() + 1 > room) return ERROR_MORE_DATA;
  std::memcpy(name, text.data(), text.size());
  name[text.size()] = '\0';
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS qv::RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM desired,
                         PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  (void)options;  // REG_OPTION_OPEN_LINK and friends have no meaning here
  const auto parent = Resolve(key);
  if (parent == nullptr) return ERROR_INVALID_HANDLE;
  const auto names = SplitKeyPath(subKey);
  if (!names) return ERROR_INVALID_PARAMETER;

  const bool writable = WantsWrite(desired);
  Store store;
  LSTATUS status = writable ? store.OpenForWriting(parent->store_path)
                            : store.OpenForReading(parent->store_path);
  if (status != ERROR_SUCCESS) return status;
  std::int64_t id = parent->id;
  for (const std::string& name : *names) {
    const auto child = FindChild(store, id, name, &status);
    if (!child) return status;
    id = *child;
  }
  *result = NewHandle(*parent, id, writable);
  return ERROR_SUCCESS;
}

LSTATUS qv::RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* keyClass,
                           DWORD options, REGSAM desired, const void* security, PHKEY result,
                           DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (reserved != 0 || keyClass != nullptr || security != nullptr ||
      options != REG_OPTION_NON_VOLATILE) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto parent = Resolve(key);
  if (parent == nullptr) return ERROR_INVALID_HANDLE;
  const auto names = SplitKeyPath(subKey);
  if (!names) return ERROR_INVALID_PARAMETER;

  const bool writable = WantsWrite(desired);
  if (!writable) {
    // An existing key opens for reading without any write right.
    HKEY opened = nullptr;
    const LSTATUS status = qv::RegOpenKeyEx(key, subKey, 0, desired, &opened);
    if (status == ERROR_SUCCESS) {
      *result = opened;
      if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
      return status;
    }
    if (status != ERROR_FILE_NOT_FOUND) return status;
  }

  Store store;
  LSTATUS status = store.OpenForWriting(parent->store_path);
  if (status != ERROR_SUCCESS) return status;
  std::int64_t id = parent->id;
  bool created = false;
  for (const std::string& name : *names) {
    if (const auto child = FindChild(store, id, name, &status)) {
      id = *child;
      continue;
    }
    if (status != ERROR_FILE_NOT_FOUND) return status;
    if (!MayWrite(*parent)) return ERROR_ACCESS_DENIED;
    Statement insert(store.db(), "INSERT INTO registry_keys (parent, name) VALUES (?1, ?2)");
    insert.Bind(1, id);
    insert.Bind(2, name);
    if (const int step = insert.Step(); step != SQLITE_DONE) return FromSqlite(store.db(), step);
    id = sqlite3_last_insert_rowid(store.db());
    created = true;
  }
  if (created) {
    status = store.Commit();
    if (status != ERROR_SUCCESS) return status;
  }
  *result = NewHandle(*parent, id, writable);
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LSTATUS qv::RegQueryValueEx(HKEY key, const char* valueName, DWORD* reserved, DWORD* type,
                            BYTE* data, DWORD* dataLength) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && dataLength == nullptr) return ERROR_INVALID_PARAMETER;
  const auto open = Resolve(key);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  Store store;
  if (const LSTATUS status = store.OpenForReading(open->store_path); status != ERROR_SUCCESS) {
    return status;
  }
  Statement read(store.db(), "SELECT type, data FROM registry_values WHERE key = ?1 AND name = ?2");
  read.Bind(1, open->id);
  read.Bind(2, ValueNameOf(valueName));
  const int step = read.Step();
  if (step == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (step != SQLITE_ROW) return FromSqlite(store.db(), step);
  if (type != nullptr) *type = static_cast<DWORD>(read.Int(0));
  const std::vector<BYTE> bytes = read.Blob(1);
  return CopyOut(bytes.data(), bytes.size(), data, dataLength);
}

LSTATUS qv::RegSetValueEx(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                          const BYTE* data, DWORD dataLength) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  if (data == nullptr && dataLength != 0) return ERROR_INVALID_PARAMETER;
  if (dataLength > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  if ((type == REG_DWORD && dataLength != 4) || (type == REG_QWORD && dataLength != 8)) {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string_view name = ValueNameOf(valueName);
  if (name.size() > kMaxValueNameBytes) return ERROR_INVALID_PARAMETER;
  const auto open = Resolve(key);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (!open->writable) return ERROR_ACCESS_DENIED;
  Store store;
  if (const LSTATUS status = store.OpenForWriting(open->store_path); status != ERROR_SUCCESS) {
    return status;
  }
  Statement write(store.db(),
                  "INSERT OR REPLACE INTO registry_values (key, name, type, data)"
                  " VALUES (?1, ?2, ?3, ?4)");
  write.Bind(1, open->id);
  write.Bind(2, name);
  write.Bind(3, static_cast<std::int64_t>(type));
  write.BindBlob(4, data, dataLength);
  if (const int step = write.Step(); step != SQLITE_DONE) return FromSqlite(store.db(), step);
  return store.Commit();
}

LSTATUS qv::RegDeleteValue(HKEY key, const char* valueName) {
  const auto open = Resolve(key);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (!open->writable) return ERROR_ACCESS_DENIED;
  Store store;
  if (const LSTATUS status = store.OpenForWriting(open->store_path); status != ERROR_SUCCESS) {
    return status;
  }
  Statement erase(store.db(), "DELETE FROM registry_values WHERE key = ?1 AND name = ?2");
  erase.Bind(1, open->id);
  erase.Bind(2, ValueNameOf(valueName));
  if (const int step = erase.Step(); step != SQLITE_DONE) return FromSqlite(store.db(), step);
  if (sqlite3_changes(store.db()) == 0) return ERROR_FILE_NOT_FOUND;
  return store.Commit();
}

namespace {

// Steps a listing query of key's store (sql binds the key's id as ?1 and the index as ?2) to the
// row at index, left in *list. ERROR_NO_MORE_ITEMS past the end, or for the root before any
// store exists.
LSTATUS StepListing(HKEY key, DWORD index, const char* sql, Store* store,
                    std::optional<Statement>* list) {
  const auto open = Resolve(key);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (const LSTATUS status = store->OpenForReading(open->store_path); status != ERROR_SUCCESS) {
    return status == ERROR_FILE_NOT_FOUND && open->id == kRootKeyId ? ERROR_NO_MORE_ITEMS : status;
  }
  list->emplace(store->db(), sql);
  (*list)->Bind(1, open->id);
  (*list)->Bind(2, static_cast<std::int64_t>(index));
  const int step = (*list)->Step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return FromSqlite(store->db(), step);
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS qv::RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                         char* keyClass, DWORD* classLength, void* lastWriteTime) {
  if (reserved != nullptr || keyClass != nullptr || classLength != nullptr ||
      lastWriteTime != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  Store store;
  std::optional<Statement> list;
  const LSTATUS status = StepListing(
      key, index,
      "SELECT name FROM registry_keys WHERE parent = ?1 ORDER BY name, id LIMIT 1 OFFSET ?2",
      &store, &list);
  if (status != ERROR_SUCCESS) return status;
  return CopyName(list->Text(0), name, nameLength);
}

LSTATUS qv::RegEnumValue(HKEY key, DWORD index, char* valueName, DWORD* valueNameLength,
                         DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataLength) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  if (valueName == nullptr || valueNameLength == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && dataLength == nullptr) return ERROR_INVALID_PARAMETER;
  Store store;
  std::optional<Statement> list;
  const LSTATUS status =
      StepListing(key, index,
                  "SELECT name, type, data FROM registry_values WHERE key = ?1 ORDER BY name"
                  " LIMIT 1 OFFSET ?2",
                  &store, &list);
  if (status != ERROR_SUCCESS) return status;
  const LSTATUS named = CopyName(list->Text(0), valueName, valueNameLength);
  if (type != nullptr) *type = static_cast<DWORD>(list->Int(1));
  const std::vector<BYTE> bytes = list->Blob(2);
  const LSTATUS copied = CopyOut(bytes.data(), bytes.size(), data, dataLength);
  return named != ERROR_SUCCESS ? named : copied;
}

LSTATUS qv::RegCloseKey(HKEY key) {
  if (IsLocalMachine(key)) return ERROR_SUCCESS;
  return Handles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

void qv::UseInMemoryRegistryStoreForTesting() {
  if (g_memory_store.load(std::memory_order_acquire) != nullptr) return;
  auto* memory = new MemoryStore;  // never destroyed: usable during exit
  if (sqlite3_open_v2(":memory:", &memory->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    std::abort();
  }
  g_memory_store.store(memory, std::memory_order_release);
}

LSTATUS qv::RegSetTextValue(HKEY key, const char* valueName, std::string_view text) {
  const std::string bytes = qv::Utf16LeBytes(text);
  return qv::RegSetValueEx(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<DWORD>(bytes.size()));
}

LSTATUS qv::RegSetDwordValue(HKEY key, const char* valueName, DWORD value) {
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                         static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return qv::RegSetValueEx(key, valueName, 0, REG_DWORD, bytes, 4);
}
