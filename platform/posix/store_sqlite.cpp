// The store as an SQLite database: one row per key (its whole path) and one
// per value. A top key runs one transaction from its creation or opening to
// its close: one that writes so that a crash in between leaves the rollback
// journal to undo it, one that reads so that all its reads see one moment.
#include "platform/store.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// Value types, numbered as the registry numbers them.
constexpr int kTypeString = 1;
constexpr int kTypeDword = 4;

constexpr int kBusyTimeoutMs = static_cast<int>(kStoreBusyWaitMs);

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS store_keys("
    "  path TEXT NOT NULL PRIMARY KEY COLLATE NOCASE) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS store_values("
    "  key TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;";

// One connection, shared by a top key and the keys below it.
struct Session {
  sqlite3* db = nullptr;
  bool writable = false;  // a transaction is open for the top key's changes
  bool failed = false;    // the transaction was lost: nothing more is written
  bool ended = false;     // the top key is closed
  bool reading = false;   // a read transaction is open for the top key
  int keys = 0;           // open keys on this session
  uint64_t changes = 0;   // keys added or deleted: a key's list of subkeys is stale
};

}  // namespace

struct StoreKey {
  Session* session;
  bool top;
  std::string path;  // whole path from the store's root
  // The subkeys' names, read at once by the first StoreEnumKey: one query
  // instead of one per index, and within the session's transaction a list
  // that no other program's change shifts.
  std::vector<std::string> children;
  bool childrenRead = false;
  uint64_t childrenAt = 0;  // the session's changes when they were read
};

namespace {

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

bool NonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// The database file's path, or an empty text when no home is known.
std::string DatabasePath() {
  if (const char* store = std::getenv("FLASHLOADER_STORE"); NonEmpty(store)) return store;
  const char* suffix = "/flashloader/devices.sqlite";
  // A relative XDG_STATE_HOME is to be ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); IsAbsolute(state))
    return std::string(state) + suffix;
  const char* home = std::getenv("HOME");
  if (!NonEmpty(home)) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        NonEmpty(found->pw_dir))
      return std::string(found->pw_dir) + "/.local/state" + suffix;
    return std::string();
  }
  return std::string(home) + "/.local/state" + suffix;
}

// Creates the folders on the way to `file` that are missing.
bool MakeParentFolders(const std::string& file) {
  size_t end = file.rfind('/');
  if (end == std::string::npos || end == 0) return true;
  std::string folder = file.substr(0, end);
  for (size_t i = 1; i <= folder.size(); ++i) {
    if (i != folder.size() && folder[i] != '/') continue;
    std::string part = folder.substr(0, i);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }
  void Text(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Text(int index, const char* text) {
    sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT);
  }
  void Int(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  int Step() { return sqlite3_step(stmt_); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void CloseSession(Session* session) {
  sqlite3_close_v2(session->db);
  delete session;
}

void ReleaseSession(Session* session) {
  if (--session->keys == 0) CloseSession(session);
}

// A write that failed may have taken the whole transaction with it (a full
// disk, an I/O error); then nothing more may be written, or it would be kept
// on its own outside the transaction.
void NoteWriteFailure(Session* session) {
  if (sqlite3_get_autocommit(session->db)) session->failed = true;
}

bool Writable(const StoreKey* key) {
  return key && key->session->writable && !key->session->failed && !key->session->ended;
}

// `parent`'s path joined with `subKey`, when every component of `subKey` is
// 1 to kStoreMaxKeyName characters.
bool JoinPath(const StoreKey* parent, const char* subKey, std::string* path) {
  if (subKey == nullptr || subKey[0] == '\0') return false;
  size_t run = 0;
  for (const char* p = subKey;; ++p) {
    if (*p == kStoreSeparator || *p == '\0') {
      if (run == 0 || run > kStoreMaxKeyName) return false;
      run = 0;
      if (*p == '\0') break;
    } else {
      ++run;
    }
  }
  *path = parent ? parent->path + kStoreSeparator + subKey : std::string(subKey);
  return true;
}

bool KeyExists(sqlite3* db, const std::string& path) {
  Statement select(db, "SELECT 1 FROM store_keys WHERE path = ?1");
  if (!select.ok()) return false;
  select.Text(1, path);
  return select.Step() == SQLITE_ROW;
}

// Adds `path` and every key above it that is missing.
bool InsertKeyPath(Session* session, const std::string& path) {
  Statement insert(session->db, "INSERT OR IGNORE INTO store_keys(path) VALUES(?1)");
  if (!insert.ok()) return false;
  ++session->changes;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != kStoreSeparator) continue;
    sqlite3_reset(insert.get());
    insert.Text(1, path.substr(0, i));
    if (insert.Step() != SQLITE_DONE) {
      NoteWriteFailure(session);
      return false;
    }
  }
  return true;
}

Session* OpenWriteSession() {
  std::string file = DatabasePath();
  if (file.empty() || !MakeParentFolders(file)) return nullptr;
  auto* session = new Session;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(file.c_str(), &session->db, flags, nullptr) != SQLITE_OK ||
      sqlite3_db_readonly(session->db, "main") != 0) {
    CloseSession(session);
    return nullptr;
  }
  sqlite3_busy_timeout(session->db, kBusyTimeoutMs);
  if (!Exec(session->db, "BEGIN IMMEDIATE")) {
    CloseSession(session);
    return nullptr;
  }
  if (!Exec(session->db, kSchema)) {
    Exec(session->db, "ROLLBACK");
    CloseSession(session);
    return nullptr;
  }
  session->writable = true;
  return session;
}

Session* OpenReadSession() {
  std::string file = DatabasePath();
  if (file.empty()) return nullptr;
  auto* session = new Session;
  // Read-write when possible, so that a journal left by a crashed writer is
  // rolled back rather than making the store unreadable.
  if (sqlite3_open_v2(file.c_str(), &session->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(session->db);
    session->db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &session->db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      CloseSession(session);
      return nullptr;
    }
  }
  sqlite3_busy_timeout(session->db, kBusyTimeoutMs);
  // Every read of the top key and of the keys below it in one transaction:
  // it takes its snapshot at its first read, and writers commit after it.
  session->reading = Exec(session->db, "BEGIN");
  return session;
}

StoreKey* NewKey(Session* session, bool top, std::string path) {
  ++session->keys;
  auto* key = new StoreKey{session, top, std::move(path), {}, false, 0};
  return key;
}

// The range of paths below `path`: above path + separator and below path +
// the character after the separator, which the NOCASE index serves.
void BindBelow(Statement& statement, int first, const std::string& path) {
  statement.Text(first, path + kStoreSeparator);
  statement.Text(first + 1, path + static_cast<char>(kStoreSeparator + 1));
}

// The row of a value, stepped onto it: SQLITE_ROW when there is one.
int SelectValue(Statement& select, const StoreKey* key, const char* name) {
  if (!select.ok()) return SQLITE_ERROR;
  select.Text(1, key->path);
  select.Text(2, name);
  return select.Step();
}

int SetValue(StoreKey* key, const char* name, int type, const char* text, uint32_t number) {
  if (!Writable(key) || name == nullptr) return kStoreFailed;
  Statement insert(key->session->db,
                   "INSERT OR REPLACE INTO store_values(key, name, type, data) "
                   "VALUES(?1, ?2, ?3, ?4)");
  if (!insert.ok()) return kStoreFailed;
  insert.Text(1, key->path);
  insert.Text(2, name);
  insert.Int(3, type);
  if (type == kTypeString)
    insert.Text(4, text);
  else
    insert.Int(4, number);
  if (insert.Step() != SQLITE_DONE) {
    NoteWriteFailure(key->session);
    return kStoreFailed;
  }
  return kStoreOk;
}

}  // namespace

int StoreCreateKey(StoreKey* parent, const char* subKey, StoreKey** key) {
  if (key == nullptr) return kStoreFailed;
  *key = nullptr;
  std::string path;
  if (!JoinPath(parent, subKey, &path)) return kStoreFailed;
  if (parent) {
    if (!Writable(parent) || !InsertKeyPath(parent->session, path)) return kStoreFailed;
    *key = NewKey(parent->session, false, std::move(path));
    return kStoreOk;
  }
  Session* session = OpenWriteSession();
  if (!session) return kStoreFailed;
  if (!InsertKeyPath(session, path)) {
    Exec(session->db, "ROLLBACK");
    CloseSession(session);
    return kStoreFailed;
  }
  *key = NewKey(session, true, std::move(path));
  return kStoreOk;
}

int StoreOpenKey(StoreKey* parent, const char* subKey, StoreKey** key) {
  if (key == nullptr) return kStoreFailed;
  *key = nullptr;
  std::string path;
  if (!JoinPath(parent, subKey, &path)) return kStoreFailed;
  if (parent) {
    if (parent->session->ended || !KeyExists(parent->session->db, path)) return kStoreFailed;
    *key = NewKey(parent->session, false, std::move(path));
    return kStoreOk;
  }
  Session* session = OpenReadSession();
  if (!session) return kStoreFailed;
  if (!KeyExists(session->db, path)) {
    CloseSession(session);
    return kStoreFailed;
  }
  *key = NewKey(session, true, std::move(path));
  return kStoreOk;
}

int StoreSetString(StoreKey* key, const char* name, const char* text) {
  if (text == nullptr) return kStoreFailed;
  return SetValue(key, name, kTypeString, text, 0);
}

int StoreSetDword(StoreKey* key, const char* name, uint32_t value) {
  return SetValue(key, name, kTypeDword, nullptr, value);
}

int StoreGetString(StoreKey* key, const char* name, char* buffer, size_t size) {
  if (!key || key->session->ended || name == nullptr || buffer == nullptr || size == 0)
    return kStoreFailed;
  Statement select(key->session->db,
                   "SELECT type, data FROM store_values WHERE key = ?1 AND name = ?2");
  if (SelectValue(select, key, name) != SQLITE_ROW) return kStoreFailed;
  sqlite3_stmt* row = select.get();
  if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || sqlite3_column_int64(row, 0) != kTypeString)
    return kStoreFailed;
  int dataType = sqlite3_column_type(row, 1);
  if (dataType != SQLITE_TEXT && dataType != SQLITE_BLOB) return kStoreFailed;
  // The bytes as stored, without conversion; the text ends at its first NUL.
  const void* data = sqlite3_column_blob(row, 1);
  int bytes = sqlite3_column_bytes(row, 1);
  size_t length = 0;
  if (data != nullptr && bytes > 0) {
    const char* text = static_cast<const char*>(data);
    size_t limit = static_cast<size_t>(bytes) < size - 1 ? static_cast<size_t>(bytes) : size - 1;
    while (length < limit && text[length] != '\0') ++length;
    std::memcpy(buffer, text, length);
  }
  buffer[length] = '\0';
  return kStoreOk;
}

int StoreGetDword(StoreKey* key, const char* name, uint32_t* value) {
  if (!key || key->session->ended || name == nullptr || value == nullptr) return kStoreFailed;
  Statement select(key->session->db,
                   "SELECT type, data FROM store_values WHERE key = ?1 AND name = ?2");
  if (SelectValue(select, key, name) != SQLITE_ROW) return kStoreFailed;
  sqlite3_stmt* row = select.get();
  if (sqlite3_column_type(row, 0) != SQLITE_INTEGER || sqlite3_column_int64(row, 0) != kTypeDword ||
      sqlite3_column_type(row, 1) != SQLITE_INTEGER)
    return kStoreFailed;
  int64_t number = sqlite3_column_int64(row, 1);
  if (number < 0 || number > 0xFFFFFFFFll) return kStoreFailed;
  *value = static_cast<uint32_t>(number);
  return kStoreOk;
}

int StoreEnumKey(StoreKey* key, uint32_t index, char* name, size_t size) {
  if (name != nullptr && size > 0) name[0] = '\0';
  if (!key || key->session->ended || name == nullptr || size == 0) return kStoreFailed;
  if (!key->childrenRead || key->childrenAt != key->session->changes) {
    // The keys just below: the path, a separator, and no further separator.
    Statement select(key->session->db,
                     "SELECT substr(path, length(?1) + 2) AS child FROM store_keys "
                     "WHERE path > ?2 AND path < ?3 "
                     "AND instr(substr(path, length(?1) + 2), ?4) = 0 "
                     "ORDER BY child COLLATE NOCASE");
    if (!select.ok()) return kStoreFailed;
    const char separator[2] = {kStoreSeparator, '\0'};
    select.Text(1, key->path);
    BindBelow(select, 2, key->path);
    select.Text(4, separator);
    std::vector<std::string> children;
    int step;
    while ((step = select.Step()) == SQLITE_ROW) {
      const unsigned char* child = sqlite3_column_text(select.get(), 0);
      if (child != nullptr && child[0] != '\0')
        children.emplace_back(reinterpret_cast<const char*>(child));
    }
    if (step != SQLITE_DONE) return kStoreFailed;
    key->children = std::move(children);
    key->childrenRead = true;
    key->childrenAt = key->session->changes;
  }
  if (index >= key->children.size()) return kStoreFailed;
  const std::string& child = key->children[index];
  if (child.size() >= size) return kStoreFailed;
  std::memcpy(name, child.c_str(), child.size() + 1);
  return kStoreOk;
}

int StoreDeleteKey(StoreKey* parent, const char* subKey) {
  std::string path;
  if (!JoinPath(parent, subKey, &path)) return kStoreFailed;
  StoreKey* top = nullptr;
  Session* session = nullptr;
  if (parent) {
    if (!Writable(parent)) return kStoreFailed;
    session = parent->session;
  } else {
    session = OpenWriteSession();
    if (!session) return kStoreFailed;
    top = NewKey(session, true, path);
  }
  bool done = true;
  for (const char* sql : {"DELETE FROM store_values WHERE key = ?1 OR (key > ?2 AND key < ?3)",
                          "DELETE FROM store_keys WHERE path = ?1 OR (path > ?2 AND path < ?3)"}) {
    Statement erase(session->db, sql);
    if (!erase.ok()) {
      done = false;
      break;
    }
    erase.Text(1, path);
    BindBelow(erase, 2, path);
    if (erase.Step() != SQLITE_DONE) {
      NoteWriteFailure(session);
      done = false;
      break;
    }
  }
  ++session->changes;
  if (top == nullptr) return done ? kStoreOk : kStoreFailed;
  if (!done) session->failed = true;
  return StoreCloseKey(top) == kStoreOk && done ? kStoreOk : kStoreFailed;
}

int StoreCloseKey(StoreKey* key) {
  if (key == nullptr) return kStoreOk;
  Session* session = key->session;
  int result = kStoreOk;
  if (key->top && !session->ended) {
    session->ended = true;
    if (session->reading) {
      Exec(session->db, "COMMIT");
    } else if (session->writable) {
      if (session->failed) {
        result = kStoreFailed;
      } else if (!Exec(session->db, "COMMIT")) {
        result = kStoreFailed;
      }
      // After a failed commit (or a lost transaction) take back whatever is
      // still pending; a no-op when nothing is.
      if (result != kStoreOk && !sqlite3_get_autocommit(session->db)) Exec(session->db, "ROLLBACK");
    }
  }
  delete key;
  ReleaseSession(session);
  return result;
}

const char* StorePortPart(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash ? slash + 1 : name;
}

int StoreLocation(char* out, size_t size) {
  std::string path = DatabasePath();
  if (path.empty() || out == nullptr || path.size() >= size) return kStoreFailed;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return kStoreOk;
}

}  // namespace platform
