// The registry store: value round trips, the read-buffer rules, missing keys, case, handles,
// enumeration, concurrent writers in several processes, and a writer without rights.
#include <qvelsocketctrl/platform/registry.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/text.h>

namespace {

// Path below HKEY_LOCAL_MACHINE that most tests here work on. Some open it in another letter case,
// since key lookup must ignore case.
constexpr const char* kClientKey = "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam1";

std::vector<BYTE> Utf16Bytes(const std::string& text) {
  const std::u16string units = qv::Utf8ToUtf16(text);
  std::vector<BYTE> bytes;
  for (const char16_t unit : units) {
    bytes.push_back(static_cast<BYTE>(unit & 0xff));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

// Lays a DWORD out low byte first whatever the host's byte order: 5 gives 05 00 00 00 and
// 0xfffffffe gives fe ff ff ff.
std::vector<BYTE> DwordBytes(DWORD value) {
  return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
          static_cast<BYTE>(value >> 24)};
}

// Gives each test a new, empty home folder, so no registry file exists until the test writes one.
// The home override is state of the whole process, and forked children inherit it along with
// home_.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's final name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qv-registry-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home_ = pattern;
    qv::SetQvelHomeOverride(home_);
  }
  void TearDown() override {
    qv::SetQvelHomeOverride("");
    // A test may have left the folder read-only (0555). Without write permission on it, remove_all
    // could not delete the entries inside for an ordinary user.
    chmod(home_.c_str(), 0700);
    std::filesystem::remove_all(home_);
  }

  // Opens the key with full access, creating it and its missing parents. The caller closes the
  // handle. It uses EXPECT because ASSERT cannot be used in a function that returns a value, so
  // after a failure the caller may get nullptr.
  HKEY CreateKey(const char* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, disposition),
              ERROR_SUCCESS);
    return key;
  }

  // Stores one value through a handle of its own and closes it, so the reads that follow go
  // through a fresh handle. An empty vector may pass a null data pointer, which is accepted
  // because the size is 0; null with a size above 0 is refused.
  void WriteValue(const char* path, const char* name, DWORD type, const std::vector<BYTE>& data) {
    HKEY key = CreateKey(path);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(qv::RegSetValueEx(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    EXPECT_EQ(qv::RegCloseKey(key), ERROR_SUCCESS);
  }

  std::string home_;
};

struct ValueCase {
  const char* name;
  DWORD type;
  std::vector<BYTE> data;
};

// Writes all the cases first and reads them back afterwards, so a value that overwrote another in
// the same key would show up.
TEST_F(RegistryTest, EveryValueKindReadsBackWithItsTypeAndBytes) {
  // The cases cover the edges: non-ASCII text, a string of no bytes, a DWORD with its top bit set,
  // binary data with zeros inside that string handling would cut short, and the empty name, which
  // is the key's default value.
  const std::vector<ValueCase> cases = {
      {"serverip", REG_SZ, Utf16Bytes("127.0.0.5")},
      {"clientname", REG_SZ, Utf16Bytes("演播室 Studio 1")},
      {"empty", REG_SZ, {}},
      {"clientpretime", REG_DWORD, DwordBytes(5)},
      {"clientvtrcom", REG_DWORD, DwordBytes(0xfffffffe)},
      {"blob", REG_BINARY, {0, 1, 0, 255, 0}},
      {"wide", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"", REG_SZ, Utf16Bytes("the default value")},
  };
  for (const ValueCase& value : cases)
    WriteValue(kClientKey, value.name, value.type, value.data);

  // Another spelling of the same path opens the same key.
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\Zemrak Image\\QVELSOCKETCTRL\\clparam1",
                             0, KEY_READ, &key),
            ERROR_SUCCESS);
  for (const ValueCase& value : cases) {
    SCOPED_TRACE(value.name);
    // 99 is none of the types used in the cases, so the comparison below also shows that the call
    // really filled in the type.
    DWORD type = 99;
    DWORD length = 0;
    // A null data buffer asks for the size only: the call succeeds and puts the value's byte count
    // in length.
    ASSERT_EQ(qv::RegQueryValueEx(key, value.name, nullptr, &type, nullptr, &length),
              ERROR_SUCCESS);
    EXPECT_EQ(type, value.type);
    EXPECT_EQ(length, value.data.size());
    // The 0xcc filling makes stray writes visible. The length goes in as the buffer's capacity and
    // comes back as the value's size, so buffer[length] is the first byte that must be untouched.
    std::vector<BYTE> buffer(512, 0xcc);
    length = 512;
    ASSERT_EQ(qv::RegQueryValueEx(key, value.name, nullptr, &type, buffer.data(), &length),
              ERROR_SUCCESS);
    ASSERT_EQ(length, value.data.size());
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + length), value.data);
    EXPECT_EQ(buffer[length], 0xcc) << "nothing is written past the value";
  }
  // Value names compare without regard to case too.
  DWORD length = 0;
  EXPECT_EQ(qv::RegQueryValueEx(key, "SERVERIP", nullptr, nullptr, nullptr, &length),
            ERROR_SUCCESS);
  EXPECT_EQ(length, 18u);
  EXPECT_EQ(qv::RegCloseKey(key), ERROR_SUCCESS);
}

// Tests both sides of a 512-byte buffer: 300 characters need 600 bytes and do not fit, while 256
// characters need exactly 512 and do.
TEST_F(RegistryTest, AValueLongerThanTheBufferIsMoreData) {
  WriteValue(kClientKey, "long", REG_SZ, Utf16Bytes(std::string(300, 'a')));
  WriteValue(kClientKey, "fits", REG_SZ, Utf16Bytes(std::string(256, 'b')));
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  BYTE buffer[512];
  DWORD type = 0;
  DWORD length = sizeof buffer;
  EXPECT_EQ(qv::RegQueryValueEx(key, "long", nullptr, &type, buffer, &length), ERROR_MORE_DATA);
  // On ERROR_MORE_DATA the length holds the size needed, so a caller can allocate that much and
  // ask again. The type is reported as well.
  EXPECT_EQ(length, 600u);
  EXPECT_EQ(type, REG_SZ);
  // The failed call left 600 in length. Unless it is set again, the next call would be told that
  // the buffer is larger than it is.
  length = sizeof buffer;
  EXPECT_EQ(qv::RegQueryValueEx(key, "fits", nullptr, &type, buffer, &length), ERROR_SUCCESS);
  EXPECT_EQ(length, 512u);
  // A buffer without a length is refused rather than written blindly.
  EXPECT_EQ(qv::RegQueryValueEx(key, "fits", nullptr, &type, buffer, nullptr),
            ERROR_INVALID_PARAMETER);
  qv::RegCloseKey(key);
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFoundAndReadingCreatesNothing) {
  // Starts as a non-null dummy so that the check below proves a failed open sets the handle to
  // nullptr.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  DWORD length = 0;
  // The predefined root can be queried directly, without opening it first.
  EXPECT_EQ(qv::RegQueryValueEx(HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, &length),
            ERROR_FILE_NOT_FOUND);
  // Neither the open nor the query may create the store's file; only writing does.
  EXPECT_FALSE(std::filesystem::exists(qv::RegistryFilePath()));

  // From here on the file exists, so the not-found results below come from looking up the key or
  // value and not from a missing file.
  WriteValue(kClientKey, "serverip", REG_SZ, Utf16Bytes("10.0.0.1"));
  EXPECT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\CLParam2",
                             0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(qv::RegQueryValueEx(key, "clientvtrcom", nullptr, nullptr, nullptr, &length),
            ERROR_FILE_NOT_FOUND);
  qv::RegCloseKey(key);
}

TEST_F(RegistryTest, CreateTellsNewFromExistingAndMakesTheParents) {
  DWORD disposition = 0;
  HKEY key = CreateKey(kClientKey, &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  qv::RegCloseKey(key);
  // Differs from kClientKey only in letter case, so it must open the existing key and not create a
  // second one.
  key = CreateKey("Software\\Zemrak Image\\QVELSocketCtrl\\clparam1", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  qv::RegCloseKey(key);
  // The parents exist and can be opened on their own, and relative to each other.
  HKEY parent = nullptr;
  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMRAK IMAGE", 0, KEY_READ, &parent),
            ERROR_SUCCESS);
  HKEY child = nullptr;
  // The path is resolved from the parent handle, so it begins below "ZEMRAK IMAGE" and not at the
  // root.
  EXPECT_EQ(qv::RegOpenKeyEx(parent, "QVELSocketCtrl\\CLParam1", 0, KEY_READ, &child),
            ERROR_SUCCESS);
  qv::RegCloseKey(child);
  qv::RegCloseKey(parent);
}

TEST_F(RegistryTest, HandlesAndArgumentsAreChecked) {
  HKEY key = CreateKey(kClientKey);
  const std::vector<BYTE> three = {1, 2, 3};
  // A REG_DWORD must be exactly 4 bytes, so 3 are refused although the pointer is valid.
  EXPECT_EQ(qv::RegSetValueEx(key, "n", 0, REG_DWORD, three.data(), 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(qv::RegSetValueEx(key, "n", 0, REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(qv::RegCloseKey(key), ERROR_SUCCESS);
  // A closed handle stays invalid: closing it again, reading and writing through it all report
  // that, and none of them reaches the key.
  EXPECT_EQ(qv::RegCloseKey(key), ERROR_INVALID_HANDLE);
  DWORD length = 0;
  EXPECT_EQ(qv::RegQueryValueEx(key, "n", nullptr, nullptr, nullptr, &length),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(qv::RegSetValueEx(key, "n", 0, REG_BINARY, three.data(), 3), ERROR_INVALID_HANDLE);

  HKEY other = nullptr;
  // The doubled backslash leaves an empty name between two separators, which is refused.
  EXPECT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\Empty", 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_INVALID_PARAMETER);
  // One key name of 256 characters, a character more than the 255 that Windows allows.
  EXPECT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::string(256, 'k').c_str(), 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_INVALID_PARAMETER);

  // A handle opened for reading does not write.
  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &other), ERROR_SUCCESS);
  EXPECT_EQ(qv::RegSetValueEx(other, "n", 0, REG_BINARY, three.data(), 3), ERROR_ACCESS_DENIED);
  // Creating a subkey counts as writing to the parent, so a handle opened with KEY_READ cannot do
  // it even when the new key asks for full access.
  HKEY created = nullptr;
  EXPECT_EQ(
      qv::RegCreateKeyEx(other, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
      ERROR_ACCESS_DENIED);
  qv::RegCloseKey(other);
}

// Subkeys come back by name and not by creation: SKParam is written first, yet CLParam1 is listed
// first. Only direct children are listed, so the values inside them do not appear at this level.
TEST_F(RegistryTest, EnumerationListsSubkeysAndValues) {
  WriteValue("SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl\\SKParam", "localip", REG_SZ,
             Utf16Bytes("127.0.0.5"));
  WriteValue(kClientKey, "clientpretime", REG_DWORD, DwordBytes(7));
  WriteValue(kClientKey, "serverip", REG_SZ, Utf16Bytes("1.2.3.4"));
  HKEY key = nullptr;
  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEMRAK IMAGE\\QVELSocketCtrl", 0,
                             KEY_READ, &key),
            ERROR_SUCCESS);
  std::vector<std::string> names;
  char name[256];
  // The loop has no bound of its own. It ends at ERROR_NO_MORE_ITEMS, and the ASSERT leaves the
  // test on any other failure, so it cannot spin.
  for (DWORD index = 0;; ++index) {
    // Capacity on the way in, name length without the terminator on the way out, so it must be set
    // again for each item.
    DWORD length = sizeof name;
    const LSTATUS status =
        qv::RegEnumKeyEx(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_EQ(length, std::strlen(name));
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"CLParam1", "SKParam"}));
  char tiny[4];
  DWORD tiny_length = sizeof tiny;
  EXPECT_EQ(qv::RegEnumKeyEx(key, 0, tiny, &tiny_length, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // "CLParam1" has 8 characters and does not fit in 4. The length reported is the name's own,
  // without its terminator, so a retry needs room for 9.
  EXPECT_EQ(tiny_length, 8u);
  qv::RegCloseKey(key);

  ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD length = sizeof name;
  DWORD type = 0;
  BYTE data[16];
  DWORD data_length = sizeof data;
  ASSERT_EQ(qv::RegEnumValue(key, 0, name, &length, nullptr, &type, data, &data_length),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "clientpretime");
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(std::vector<BYTE>(data, data + data_length), DwordBytes(7));
  length = sizeof name;
  // Null data and data length are allowed when only the name and type are wanted.
  ASSERT_EQ(qv::RegEnumValue(key, 1, name, &length, nullptr, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "serverip");
  length = sizeof name;
  EXPECT_EQ(qv::RegEnumValue(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  qv::RegCloseKey(key);
}

TEST_F(RegistryTest, DeletedValuesAreGone) {
  WriteValue(kClientKey, "serverip", REG_SZ, Utf16Bytes("1.2.3.4"));
  HKEY key = CreateKey(kClientKey);
  // CreateKey above found the key already there and gave the write access that deleting needs. The
  // first delete uses another spelling of the name, so the second finds nothing left.
  EXPECT_EQ(qv::RegDeleteValue(key, "SERVERIP"), ERROR_SUCCESS);
  EXPECT_EQ(qv::RegDeleteValue(key, "serverip"), ERROR_FILE_NOT_FOUND);
  DWORD length = 0;
  EXPECT_EQ(qv::RegQueryValueEx(key, "serverip", nullptr, nullptr, nullptr, &length),
            ERROR_FILE_NOT_FOUND);
  qv::RegCloseKey(key);
}

// Several processes and threads write at once; every write lands whole.
TEST_F(RegistryTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  // 4 processes with 2 threads each make 25 writes per thread, 200 values in all. The threads of
  // process p share the key W<p> and are kept apart by their value names.
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kWrites = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The parent has started no threads and not yet used the store in this test, so each child
    // opens it for itself and they compete from the first write.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      std::vector<std::thread> threads;
      // One char per thread, so each writes its own element without a lock. A vector<bool> packs
      // several flags into one word, and the threads would race on it.
      std::vector<char> results(kThreads, 1);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([p, t, &results] {
          for (int i = 0; i < kWrites; ++i) {
            const std::string path = std::string(kClientKey) + "\\W" + std::to_string(p);
            HKEY key = nullptr;
            // The key is opened and closed again for each write, so key creation and handle use
            // compete too, not just the storing of values.
            if (qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr) != ERROR_SUCCESS) {
              results[t] = 0;
              return;
            }
            const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
            // The value tells the process and the round: p = 2 and i = 7 store 2007.
            const std::vector<BYTE> data = DwordBytes(static_cast<DWORD>(p * 1000 + i));
            if (qv::RegSetValueEx(key, name.c_str(), 0, REG_DWORD, data.data(), 4) !=
                ERROR_SUCCESS) {
              results[t] = 0;
            }
            qv::RegCloseKey(key);
          }
        });
      }
      for (auto& thread : threads)
        thread.join();
      for (char result : results)
        ok = ok && result != 0;
      // Leaves without running the fixture's TearDown, which would delete the home folder while
      // the others still write. The exit status is all the parent learns from the child.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All writers must have ended before the values are read; otherwise a late write would look like
  // a lost one.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  for (int p = 0; p < kProcesses; ++p) {
    HKEY key = nullptr;
    const std::string path = std::string(kClientKey) + "\\W" + std::to_string(p);
    ASSERT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "t" + std::to_string(t) + "v" + std::to_string(i);
        BYTE data[4];
        DWORD length = sizeof data;
        ASSERT_EQ(qv::RegQueryValueEx(key, name.c_str(), nullptr, nullptr, data, &length),
                  ERROR_SUCCESS)
            << path << " " << name;
        EXPECT_EQ(std::vector<BYTE>(data, data + 4), DwordBytes(static_cast<DWORD>(p * 1000 + i)));
      }
    }
    qv::RegCloseKey(key);
  }
}

// What a process without write rights gets. Run in a child so that root can drop its rights.
TEST_F(RegistryTest, AWriterWithoutRightsIsDeniedAndCanStillRead) {
  WriteValue(kClientKey, "serverip", REG_SZ, Utf16Bytes("1.2.3.4"));
  // Permission bits do not stop root, so as root the child changes its user instead; for an
  // ordinary user the modes of the file and folder are taken away.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chmod(home_.c_str(), 0755), 0);  // others may enter and read, not write
  } else {
    ASSERT_EQ(chmod(qv::RegistryFilePath().c_str(), 0444), 0);
    ASSERT_EQ(chmod(home_.c_str(), 0555), 0);
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    // 77 cannot be mistaken for a result: the five checks add up to 31 at most.
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    // One bit per check, so the exit status names the ones that failed: 3 means that neither
    // create call was denied as expected.
    int failures = 0;
    HKEY key = nullptr;
    // The key already exists, so this shows that merely asking for write access to it is denied.
    if (qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr) != ERROR_ACCESS_DENIED) {
      failures |= 1;
    }
    if (qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr) != ERROR_ACCESS_DENIED) {
      failures |= 2;
    }
    const std::vector<BYTE> data = DwordBytes(1);
    if (qv::RegSetValueEx(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, data.data(), 4) !=
        ERROR_ACCESS_DENIED) {
      failures |= 4;
    }
    if (qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      failures |= 8;
    } else {
      DWORD length = 0;
      if (qv::RegQueryValueEx(key, "serverip", nullptr, nullptr, nullptr, &length) !=
              ERROR_SUCCESS ||
          length != 14) {
        failures |= 16;
      }
      qv::RegCloseKey(key);
    }
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "cannot switch to the user nobody (uid 65534) here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bit mask): " << WEXITSTATUS(status);
  // Nothing was stored by the denied writer.
  HKEY key = nullptr;
  EXPECT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

// A foreign file gives an error of its own, ERROR_BADDB, for both create and open, and is not
// passed off as a missing key.
TEST_F(RegistryTest, AFileThatIsNotAStoreIsRefused) {
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the first registry call.
  std::ofstream(qv::RegistryFilePath())
      << "this is not a database, just text long enough to look at";
  HKEY key = nullptr;
  EXPECT_EQ(qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &key, nullptr),
            ERROR_BADDB);
  EXPECT_EQ(qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key), ERROR_BADDB);
}

// The fuzzers' store: the same calls and results, nothing on disk, concurrent callers serialised
// on its one connection. In a child, since the switch lasts for the rest of the process.
TEST_F(RegistryTest, TheInMemoryStoreBehavesAsTheFileAndWritesNothing) {
  WriteValue(kClientKey, "serverip", REG_SZ, Utf16Bytes("1.2.3.4"));  // in the file, not seen
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // This folder does not exist. The last check looks for it again, so a store that still wrote
    // files there would be noticed.
    qv::SetQvelHomeOverride(home_ + "/elsewhere");
    qv::UseInMemoryRegistryStoreForTesting();
    int failed = 0;
    HKEY key = nullptr;
    if (qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) != ERROR_FILE_NOT_FOUND)
      failed |= 1;
    constexpr int kThreads = 4;
    constexpr int kWrites = 50;
    std::vector<std::thread> writers;
    std::vector<char> wrote(kThreads, 1);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &wrote] {
        // Each thread keeps one handle to its own key for all 50 writes, so several handles are in
        // use at once over the shared connection.
        HKEY mine = nullptr;
        const std::string path = std::string(kClientKey) + "\\T" + std::to_string(t);
        if (qv::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &mine, nullptr) != ERROR_SUCCESS) {
          wrote[t] = 0;
          return;
        }
        for (int i = 0; i < kWrites; ++i) {
          // The value tells the thread and the round: t = 3 and i = 49 store 3049. Reading it back
          // against DwordBytes also checks the byte layout this helper stores.
          if (qv::RegSetDwordValue(mine, ("v" + std::to_string(i)).c_str(), t * 1000 + i) !=
              ERROR_SUCCESS)
            wrote[t] = 0;
        }
        qv::RegCloseKey(mine);
      });
    }
    for (auto& writer : writers)
      writer.join();
    for (const char ok : wrote)
      if (ok == 0) failed |= 2;
    for (int t = 0; t < kThreads; ++t) {
      const std::string path = std::string(kClientKey) + "\\T" + std::to_string(t);
      if (qv::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        failed |= 4;
        continue;
      }
      for (int i = 0; i < kWrites; ++i) {
        BYTE data[4];
        DWORD length = sizeof data;
        if (qv::RegQueryValueEx(key, ("v" + std::to_string(i)).c_str(), nullptr, nullptr, data,
                                &length) != ERROR_SUCCESS ||
            std::vector<BYTE>(data, data + 4) != DwordBytes(static_cast<DWORD>(t * 1000 + i)))
          failed |= 8;
      }
      char name[8];
      DWORD nameLength = sizeof name;
      // The values have the indexes 0 to 49, so index 50 must be past the end; anything else means
      // that extra values were stored.
      if (qv::RegEnumValue(key, kWrites, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_NO_MORE_ITEMS)
        failed |= 16;
      qv::RegCloseKey(key);
    }
    if (std::filesystem::exists(home_ + "/elsewhere")) failed |= 32;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bit mask): " << WEXITSTATUS(status);
}

// Follows the order of precedence: the override, then QVEL_HOME, then the built-in default. An
// empty override counts as none, which is how the fixture's TearDown clears it.
TEST(QvelHomeTest, OverrideWinsOverTheEnvironmentAndPathsFollow) {
  setenv("QVEL_HOME", "/tmp/qv-env-home/", 1);
  qv::SetQvelHomeOverride("");
  EXPECT_EQ(qv::QvelHome(), "/tmp/qv-env-home");
  qv::SetQvelHomeOverride("/tmp/qv-override//");
  // Trailing slashes are dropped, however many there are, so the paths below join with a single
  // one.
  EXPECT_EQ(qv::QvelHome(), "/tmp/qv-override");
  EXPECT_EQ(qv::RegistryFilePath(), "/tmp/qv-override/registry.db");
  EXPECT_EQ(qv::DefaultDatabasePath(), "/tmp/qv-override/devices.db");
  // The log folder keeps its closing slash, unlike the home folder, so a file name can be appended
  // directly.
  EXPECT_EQ(qv::DefaultLogDirectory(), "/tmp/qv-override/logs/");
  qv::SetQvelHomeOverride("");
  unsetenv("QVEL_HOME");
  EXPECT_EQ(qv::QvelHome(), kDefaultQvelHome);
}

}  // namespace
