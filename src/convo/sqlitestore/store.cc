/*
 * Runs the SQL behind the chat history on one shared connection. An operation takes a Lease, runs
 * its statements inside guarded, which turns exceptions into errors through Conn::cause, and gives
 * the connection back when the Lease leaves scope. While a statement runs, onProgress reads the
 * closing flag and the context kept in Conn, which is how Close and an ended context reach into
 * SQLite. Open has to load the library, create the file and set up the connection before the
 * tables are made. Times are int64 microseconds in SQL and SysTime in the records, converted by
 * toMicros and fromMicros.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>

#include "base/crypto.h"
#include "base/files.h"
#include "convo/sqlitestore/sqlitestore.h"
#include "convo/sqlitestore/store_internal.h"

namespace convo::sqlitestore {

const base::Error ErrClosed = base::Error::New("database is closed");
const base::Error ErrDamaged = base::Error::New("database is damaged");

namespace internal {

// Joins the prefix, the system time in nanoseconds and 8 random bytes as 16 hex digits, giving the
// shape "msg_<nanoseconds>_<16 digits>". The random part keeps ids apart when two are made in the
// same clock tick. The store's own Clock is not used, so a fixed test clock does not repeat the
// time part.
std::string mintID(std::string_view prefix) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{}_{}_{}", prefix, ns, base::HexEncode(base::RandomBytes(8)));
}

// floor rounds towards the past on both sides of the epoch: -1.5 microseconds becomes -2, where
// duration_cast would give -1. Order between times is thus kept across zero.
int64_t toMicros(base::SysTime t) {
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Going from microseconds to nanoseconds multiplies by 1000, which would overflow for far-off
// values, so the input is first clamped to a thousandth of the range. An expiry that addMicros
// saturated at the int64 maximum therefore shows in a record as the latest time SysTime can hold,
// while the column keeps the larger number.
base::SysTime fromMicros(int64_t micros) {
  constexpr int64_t kMax = std::numeric_limits<base::SysTime::rep>::max() / 1000;
  constexpr int64_t kMin = std::numeric_limits<base::SysTime::rep>::min() / 1000;
  micros = std::clamp(micros, kMin, kMax);
  return base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::microseconds(micros)));
}

// Adds without wrapping round: the maximum plus 1 stays the maximum. A sum can only overflow when
// both terms have the same sign, so the sign of b alone tells which end to return. Without this a
// very long lifetime would wrap to a negative expiry and the conversation would count as expired.
int64_t addMicros(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace internal

using internal::addMicros;
using internal::fromMicros;
using internal::mintID;
using internal::toMicros;

// The one connection and the lock that lends it to one operation at a time.
// `mu` guards `busy` and `db`; the holder of the lease uses `db` without it.
struct Store::Conn {
  std::mutex mu;
  std::condition_variable cv;
  // The lease is this flag rather than a held mutex, so that a waiting task can wake up now and
  // then to look at its context. `mu` is held only for the moments in which the flag or `db` is
  // examined or changed.
  bool busy = false;
  // Null until Open has set up the connection, and again after Close.
  std::unique_ptr<SQLite::Database> db;
  // Set by Close: the running statement is interrupted, later leases fail.
  std::atomic<bool> closing{false};
  // The context of the operation holding the lease, read by the progress
  // handler while a statement runs.
  std::atomic<const base::Context*> ctx{nullptr};

  // The cause of a failed statement: the context's end or Close when one of
  // them interrupted it, else SQLite's own message.
  base::Error cause(const std::exception& e, const base::Context& c) const {
    // An interrupted statement fails with a plain SQLite error that does not say who stopped it,
    // so the possible sources are asked first. Close outranks the context: when both apply, the
    // answer is ErrClosed.
    if (closing.load()) return ErrClosed;
    if (c.Done()) return c.Err();
    if (const auto* se = dynamic_cast<const SQLite::Exception*>(&e)) {
      // SQLite may report an extended code, which keeps the primary code in its low byte. For
      // example 267 & 0xff is 11, which is SQLITE_CORRUPT, so the variants of a damaged file are
      // recognised too.
      const int code = se->getErrorCode() & 0xff;
      if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return base::Wrapf(ErrDamaged, "{}", e.what());
    }
    return base::Error::New(e.what());
  }
};

namespace {

constexpr int kBusyTimeoutMs = 5000;
// How often (in virtual machine steps) a running statement checks whether
// its context ended or the store is closing.
constexpr int kProgressSteps = 1000;
// How often a task waiting for the connection checks its context.
constexpr auto kLeasePoll = std::chrono::milliseconds(20);

// SQLite calls this on the thread that runs the statement, and a nonzero answer interrupts it;
// guarded then turns the resulting exception into the right cause. The pointer is loaded once, so
// the null check and the use see the same context. It is null while no lease is held, as when Open
// creates the tables.
int onProgress(void* p) {
  auto* conn = static_cast<Store::Conn*>(p);
  if (conn->closing.load()) return 1;
  const base::Context* ctx = conn->ctx.load();
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

// The connection for one operation; released when it goes.
class Lease {
 public:
  // Waits until the connection is free, then claims it under `mu`, so two tasks cannot both see it
  // idle. The context is checked even when there was no wait, so an ended one never starts a
  // statement. Only its address is kept, so the context must outlive the Lease.
  static base::Result<Lease> Take(Store::Conn& conn, const base::Context& ctx) {
    std::unique_lock lock(conn.mu);
    while (conn.busy) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      // Nothing notifies the condition variable when a context ends, hence the timed wait: a
      // cancelled task notices within about 20 ms even if the connection stays busy.
      conn.cv.wait_for(lock, kLeasePoll);
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Checked after the wait, because the store may have been closed meanwhile; tasks queued
    // behind a running operation then get ErrClosed.
    if (conn.db == nullptr || conn.closing.load()) return base::Fail(ErrClosed);
    conn.busy = true;
    conn.ctx.store(&ctx);
    return Lease(conn);
  }
  // Emptying the source leaves one owner. Otherwise the destructor of the moved-from object, on
  // the way out of Take, would release the connection while the operation was still using it.
  Lease(Lease&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (conn_ == nullptr) return;
    // The context goes before the flag. Once busy is false another task may take the lease and
    // store its own context, and a late null would wipe that one, so its statement could no longer
    // be cancelled.
    conn_->ctx.store(nullptr);
    {
      std::lock_guard lock(conn_->mu);
      conn_->busy = false;
    }
    // Both tasks in Take and a Close may be waiting on this one variable, so all are woken and
    // each tests its own condition again.
    conn_->cv.notify_all();
  }
  SQLite::Database& db() const { return *conn_->db; }

 private:
  explicit Lease(Store::Conn& conn) : conn_(&conn) {}
  Store::Conn* conn_;
};

// Runs `fn` (which returns a Result), turning an exception of the SQL
// layer into a failure with its cause.
template <typename F>
auto guarded(const Store::Conn& conn, const base::Context& ctx, F&& fn) -> decltype(fn()) {
  // A failure that fn returns itself passes through unchanged; only exceptions go through cause.
  // The ctx given here should be the one the Lease was taken with, since the progress handler
  // stops statements by that one.
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Fail(conn.cause(e, ctx));
  }
}

// Run in order on every opening, with the referenced table before the one that refers to it. IF
// NOT EXISTS leaves an existing table exactly as it is, so a column added to the text here would
// not appear in files that already have the table. The cascade works only because Open turns
// foreign keys on for the connection.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS conversations ("
    " conversation_id TEXT PRIMARY KEY,"
    " tenant_id TEXT NOT NULL,"
    " title TEXT NOT NULL DEFAULT '',"
    " agent_ref TEXT NOT NULL DEFAULT '',"
    " created_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_conversations_tenant_updated ON conversations (tenant_id, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_conversations_expires ON conversations (expires_at)",
    "CREATE TABLE IF NOT EXISTS conversation_messages ("
    " message_id TEXT PRIMARY KEY,"
    " conversation_id TEXT NOT NULL REFERENCES conversations (conversation_id) ON DELETE CASCADE,"
    " tenant_id TEXT NOT NULL,"
    " role TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " run_id TEXT NOT NULL DEFAULT '',"
    " created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_conversation_messages_thread ON conversation_messages (conversation_id, "
    "created_at)",
    "CREATE INDEX IF NOT EXISTS idx_conversation_messages_run ON conversation_messages (tenant_id, run_id)",
};

// The column order is a contract with readConversation, which reads by position from 0 to 7, the
// last being the message count. The text ends in a space and names the table c, so that callers
// can append their WHERE clause.
constexpr const char* kConversationColumns =
    "SELECT c.conversation_id, c.tenant_id, c.title, c.agent_ref, c.created_at, c.updated_at, c.expires_at,"
    " (SELECT COUNT(*) FROM conversation_messages m WHERE m.conversation_id = c.conversation_id)"
    " FROM conversations c ";

convo::Conversation readConversation(SQLite::Statement& q) {
  convo::Conversation c;
  c.ConversationID = q.getColumn(0).getString();
  c.TenantID = q.getColumn(1).getString();
  c.Title = q.getColumn(2).getString();
  c.AgentRef = q.getColumn(3).getString();
  c.CreatedAt = fromMicros(q.getColumn(4).getInt64());
  c.UpdatedAt = fromMicros(q.getColumn(5).getInt64());
  c.ExpiresAt = fromMicros(q.getColumn(6).getInt64());
  c.MessageCount = static_cast<int>(q.getColumn(7).getInt64());
  return c;
}

// Reads by position, in the order of the SELECT in Store::Messages. The statement must stand on a
// row, that is, executeStep has just returned true.
convo::Message readMessage(SQLite::Statement& q) {
  convo::Message m;
  m.MessageID = q.getColumn(0).getString();
  m.ConversationID = q.getColumn(1).getString();
  m.TenantID = q.getColumn(2).getString();
  m.Role = q.getColumn(3).getString();
  m.Content = q.getColumn(4).getString();
  m.RunID = q.getColumn(5).getString();
  m.CreatedAt = fromMicros(q.getColumn(6).getInt64());
  return m;
}

// The unexpired conversation, read through `db` (the connection, or the
// connection inside an open transaction). Throws on SQL failures.
std::optional<convo::Conversation> getConversation(SQLite::Database& db, std::string_view tenant, std::string_view id,
                                                   int64_t now) {
  // The comparison is strict: with an expiry of 1000, the conversation is found at 999 and gone at
  // 1000. A conversation of another tenant gives the same empty answer as one that does not exist.
  SQLite::Statement q(db, std::string(kConversationColumns) +
                              "WHERE c.conversation_id = ?1 AND c.tenant_id = ?2 AND c.expires_at > ?3");
  q.bind(1, std::string(id));
  q.bind(2, std::string(tenant));
  q.bind(3, static_cast<int64_t>(now));
  if (!q.executeStep()) return std::nullopt;
  return readConversation(q);
}

// A lifetime longer than microseconds can count (millions of days) is the
// longest they can.
int64_t ttlMicros(int ttlDays) {
  using std::chrono::microseconds;
  const std::chrono::hours ttl = convo::NormalizeTTL(ttlDays);
  // The comparison is made in hours because converting first could overflow. The limit is
  // 2562047788 hours, which the day count of an int can exceed; anything below it fits. The usual
  // 30 days are 720 hours, or 2592000000000 microseconds.
  if (ttl >= std::chrono::duration_cast<std::chrono::hours>(microseconds::max())) return microseconds::max().count();
  return std::chrono::duration_cast<microseconds>(ttl).count();
}

}  // namespace

base::Result<std::shared_ptr<Store>> Open(std::string_view dataDir, int ttlDays, Clock now) {
  // Before anything is written: without the library there is no store.
  if (auto loaded = internal::LoadSqlite(); !loaded) {
    return base::Fail(base::Wrap(loaded.error(), "qel: open history db"));
  }
  const std::string dir(dataDir);
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(base::Wrap(st.error(), "qel: create history dir"));
  std::string path = base::JoinPath(dir, "conversations.db");
  // O_EXCL makes the file only when it is missing, with its narrow mode from the first moment, and
  // EEXIST is the normal case on later openings. The descriptor is closed at once because SQLite
  // opens the path itself, below, without the flag that would let it create the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return base::Fail(base::Wrap(base::PathError("open", path, errno), "qel: create history db"));
  }
  // Only a file gets the mode: a folder in its place is not ours to change
  // (the opening below refuses it).
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::chmod(path.c_str(), 0600);

  // Done before the Store is built, since its operations call now_ without testing whether it is
  // empty.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<Store> s(new Store(path, ttlDays, std::move(now)));
  Store::Conn& conn = *s->conn_;
  base::Context background = base::Context::Background();
  // No Lease is needed here, as no other task has the Store yet. conn.db is set last, so a failure
  // on the way leaves it null.
  auto opened = guarded(conn, background, [&]() -> base::Status {
    auto db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE);
    // Comes first so that the statements after it, the switch to the write-ahead log among them,
    // wait for a lock held by another process instead of failing at once.
    db->exec(fmt::format("PRAGMA busy_timeout = {}", kBusyTimeoutMs));
    db->exec("PRAGMA foreign_keys = ON");
    SQLite::Statement wal(*db, "PRAGMA journal_mode = WAL");
    while (wal.executeStep()) {
    }
    // The handler keeps the address of conn for as long as the connection lives. That address is
    // stable because Conn sits on the heap behind a unique_ptr, and it stays valid because the
    // database is a member of Conn.
    sqlite3_progress_handler(db->getHandle(), kProgressSteps, onProgress, &conn);
    conn.db = std::move(db);
    return {};
  });
  if (!opened) return base::Fail(base::Wrap(opened.error(), "qel: open history db"));

  auto migrated = guarded(conn, background, [&]() -> base::Status {
    for (const char* stmt : kSchema) conn.db->exec(stmt);
    return {};
  });
  if (!migrated) {
    // The error was worked out before this call. Had closing been set earlier, cause would have
    // answered ErrClosed and hidden the real reason.
    s->Close();
    return base::Fail(base::Wrap(migrated.error(), "qel: history schema"));
  }
  return s;
}

Store::Store(std::string path, int ttlDays, Clock now)
    : path_(std::move(path)), ttlDays_(ttlDays), now_(std::move(now)), conn_(std::make_unique<Conn>()) {}

Store::~Store() { Close(); }

void Store::Close() {
  // Set before waiting, so that a running statement sees it at its next progress check and stops.
  // Set afterwards, Close would have to sit out the whole statement.
  conn_->closing.store(true);
  std::unique_lock lock(conn_->mu);
  // The database must not go away under the task that holds the lease. The wait lets go of `mu`,
  // which the Lease needs in order to clear the flag. A task must not call Close while it holds a
  // Lease itself, as it would wait for itself forever.
  conn_->cv.wait(lock, [&] { return !conn_->busy; });
  conn_->db.reset();
}

base::Result<convo::Conversation> Store::Create(const base::Context& ctx, std::string_view tenant,
                                                std::string_view title, std::string_view agentRef,
                                                std::chrono::nanoseconds ttl) {
  if (tenant.empty())
    return base::Fail(base::Wrapf(convo::ErrInvalidRequest, "{}: tenant is required", convo::ErrInvalidRequest));
  const int64_t now = toMicros(now_());
  int64_t lifetime;
  if (ttl > std::chrono::nanoseconds::zero()) {
    // Rounded up so that a positive lifetime never becomes zero: 1 ns gives 1 microsecond. Zero
    // would set the expiry equal to now, which the strict comparison treats as expired. The
    // negative case rounds down for the mirrored reason, -1 ns giving -1.
    lifetime = std::chrono::ceil<std::chrono::microseconds>(ttl).count();
  } else if (ttl == std::chrono::nanoseconds::zero()) {
    lifetime = ttlMicros(ttlDays_);
  } else {
    lifetime = std::chrono::floor<std::chrono::microseconds>(ttl).count();
  }

  convo::Conversation c;
  c.ConversationID = mintID("conv");
  c.TenantID = std::string(tenant);
  c.Title = convo::NormalizeTitle(title);
  c.AgentRef = std::string(agentRef);
  // Taken from the rounded microseconds, not from the clock's own value, so the record returned
  // here equals what Get later reads from the row.
  c.CreatedAt = c.UpdatedAt = fromMicros(now);
  const int64_t expires = addMicros(now, lifetime);
  c.ExpiresAt = fromMicros(expires);

  auto lease = Lease::Take(*conn_, ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "qel: create conversation"));
  auto inserted = guarded(*conn_, ctx, [&]() -> base::Status {
    SQLite::Statement q(lease->db(),
                        "INSERT INTO conversations (conversation_id, tenant_id, title, agent_ref, created_at, "
                        "updated_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)");
    q.bind(1, c.ConversationID);
    q.bind(2, c.TenantID);
    q.bind(3, c.Title);
    q.bind(4, c.AgentRef);
    q.bind(5, static_cast<int64_t>(now));
    q.bind(6, static_cast<int64_t>(expires));
    q.exec();
    return {};
  });
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "qel: create conversation"));
  return c;
}

base::Result<convo::Conversation> Store::Get(const base::Context& ctx, std::string_view tenant,
                                             std::string_view conversationID) {
  const int64_t now = toMicros(now_());
  auto lease = Lease::Take(*conn_, ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "qel: get conversation"));
  // Two layers come back: a failed Result means that the SQL failed, while a good one with an
  // empty optional means that no such row exists. They are told apart below because only the first
  // gets the prefix.
  auto got = guarded(*conn_, ctx, [&]() -> base::Result<std::optional<convo::Conversation>> {
    return getConversation(lease->db(), tenant, conversationID, now);
  });
  if (!got) return base::Fail(base::Wrap(got.error(), "qel: get conversation"));
  if (!*got) return base::Fail(convo::ErrConversationNotFound);
  return std::move(**got);
}

base::Result<std::vector<convo::Conversation>> Store::List(const base::Context& ctx, std::string_view tenant, int limit,
                                                           bool includeExpired) {
  const int64_t now = toMicros(now_());
  limit = convo::NormalizeLimit(limit);
  auto lease = Lease::Take(*conn_, ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "qel: list conversations"));

  // Preparing and binding is the query; stepping through it reads the rows.
  std::optional<SQLite::Statement> q;
  // q is declared after the lease and so destroyed before it: the statement is finalised while
  // this task still owns the connection.
  auto prepared = guarded(*conn_, ctx, [&]() -> base::Status {
    // Asked for expired ones too, no bound at all: a lifetime far in the
    // negative puts an expiry before any fixed bound.
    q.emplace(lease->db(), std::string(kConversationColumns) + "WHERE c.tenant_id = ?1" +
                               (includeExpired ? "" : " AND c.expires_at > ?2") +
                               " ORDER BY c.updated_at DESC, c.conversation_id DESC LIMIT ?3");
    q->bind(1, std::string(tenant));
    // Because the parameters are numbered, the limit stays ?3 whether or not the clause with ?2 is
    // in the text.
    if (!includeExpired) q->bind(2, static_cast<int64_t>(now));
    q->bind(3, static_cast<int64_t>(limit));
    return {};
  });
  if (!prepared) return base::Fail(base::Wrap(prepared.error(), "qel: list conversations"));
  return guarded(*conn_, ctx, [&]() -> base::Result<std::vector<convo::Conversation>> {
    std::vector<convo::Conversation> out;
    while (q->executeStep()) out.push_back(readConversation(*q));
    return out;
  });
}

base::Result<std::vector<convo::Message>> Store::Append(const base::Context& ctx, std::string_view tenant,
                                                        std::string_view conversationID,
                                                        const std::vector<convo::NewMessage>& messages) {
  for (const auto& m : messages) ORVEL_TRY(convo::ValidateMessage(m));
  // Returns before the conversation is looked up, so an empty list succeeds even for an id that
  // does not exist.
  if (messages.empty()) return std::vector<convo::Message>{};

  auto lease = Lease::Take(*conn_, ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "qel: begin append"));
  SQLite::Database& db = lease->db();

  // Immediate: the write lock is taken (or waited for) at the start, so a
  // writer in another process cannot make the read-then-write fail midway.
  std::optional<SQLite::Transaction> tx;
  // The optional lets the constructor run inside guarded while the transaction lives on after the
  // lambda. Being declared after the lease, it also rolls back before the connection is given up.
  auto begun = guarded(*conn_, ctx, [&]() -> base::Status {
    tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE);
    return {};
  });
  if (!begun) return base::Fail(base::Wrap(begun.error(), "qel: begin append"));
  // Leaving early drops `tx`, which rolls the transaction back.

  const int64_t now = toMicros(now_());
  // The clock was read after the write lock was obtained, so time spent waiting for another writer
  // counts, both for the expiry test and for the new message times.
  auto got = guarded(*conn_, ctx, [&]() -> base::Result<std::optional<convo::Conversation>> {
    return getConversation(db, tenant, conversationID, now);
  });
  if (!got) return base::Fail(base::Wrap(got.error(), "qel: get conversation"));
  if (!*got) return base::Fail(convo::ErrConversationNotFound);
  const convo::Conversation& conv = **got;

  auto last = guarded(*conn_, ctx, [&]() -> base::Result<std::optional<int64_t>> {
    SQLite::Statement q(db, "SELECT MAX(created_at) FROM conversation_messages WHERE conversation_id = ?1");
    q.bind(1, conv.ConversationID);
    // MAX over no rows still yields one row, holding NULL, so the null test is what recognises a
    // conversation without messages.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getInt64();
  });
  if (!last) return base::Fail(base::Wrap(last.error(), "qel: read last message time"));
  // Keeps times strictly increasing when the clock stands still or runs backwards. With a last
  // message at 5000 and now at 4990, the new ones start at 5001 and three of them get 5001, 5002
  // and 5003; with now at 6000 they start at 6000.
  const int64_t base_time = (*last && now <= **last) ? addMicros(**last, 1) : now;

  std::vector<convo::Message> stored;
  stored.reserve(messages.size());
  auto inserted = guarded(*conn_, ctx, [&]() -> base::Status {
    SQLite::Statement q(db,
                        "INSERT INTO conversation_messages (message_id, conversation_id, tenant_id, role, content, "
                        "run_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (size_t j = 0; j < messages.size(); j++) {
      convo::Message m;
      m.MessageID = mintID("msg");
      m.ConversationID = conv.ConversationID;
      m.TenantID = std::string(tenant);
      m.Role = convo::NormalizeRole(messages[j].Role);
      m.Content = messages[j].Content;
      m.RunID = messages[j].RunID;
      const int64_t at = addMicros(base_time, static_cast<int64_t>(j));
      m.CreatedAt = fromMicros(at);
      // The statement is prepared once and reused. SQLite refuses new bindings on a statement that
      // has been stepped, so it is reset first; every parameter is then bound anew.
      q.reset();
      q.bind(1, m.MessageID);
      q.bind(2, m.ConversationID);
      q.bind(3, m.TenantID);
      q.bind(4, m.Role);
      q.bind(5, m.Content);
      q.bind(6, m.RunID);
      q.bind(7, static_cast<int64_t>(at));
      q.exec();
      stored.push_back(std::move(m));
    }
    return {};
  });
  if (!inserted) return base::Fail(base::Wrap(inserted.error(), "qel: insert message"));

  const int64_t updated_before = toMicros(conv.UpdatedAt);
  // The update time must grow even if the clock did not: with 9000 stored, a base time of 9001 is
  // used as it is, while 9000 or less gives 10000, one millisecond on.
  const int64_t updated = base_time > updated_before ? base_time : addMicros(updated_before, 1000);
  // Counted with the store's lifetime from the new update time. A special ttl given to Create thus
  // lasts only until the first append.
  const int64_t expires = addMicros(updated, ttlMicros(ttlDays_));
  auto touched = guarded(*conn_, ctx, [&]() -> base::Status {
    SQLite::Statement q(db,
                        "UPDATE conversations SET updated_at = ?1, expires_at = ?2"
                        " WHERE conversation_id = ?3 AND tenant_id = ?4");
    q.bind(1, static_cast<int64_t>(updated));
    q.bind(2, static_cast<int64_t>(expires));
    q.bind(3, conv.ConversationID);
    q.bind(4, std::string(tenant));
    q.exec();
    return {};
  });
  if (!touched) return base::Fail(base::Wrap(touched.error(), "qel: touch conversation"));

  auto committed = guarded(*conn_, ctx, [&]() -> base::Status {
    tx->commit();
    return {};
  });
  if (!committed) return base::Fail(base::Wrap(committed.error(), "qel: commit append"));
  return stored;
}

base::Result<std::vector<convo::Message>> Store::Messages(const base::Context& ctx, std::string_view tenant,
                                                          std::string_view conversationID, int limit) {
  // Get takes and releases its own lease, so it must finish before the Take below; a lease cannot
  // be taken twice by one task. Another operation may run between the two: after a Clear there,
  // the result is an empty list and not an error.
  ORVEL_ASSIGN_OR_RETURN(convo::Conversation conv, Get(ctx, tenant, conversationID));
  if (limit <= 0) limit = convo::kDefaultHistoryMessages;

  auto lease = Lease::Take(*conn_, ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "qel: list messages"));
  std::optional<SQLite::Statement> q;
  auto prepared = guarded(*conn_, ctx, [&]() -> base::Status {
    q.emplace(lease->db(),
              "SELECT message_id, conversation_id, tenant_id, role, content, run_id, created_at"
              " FROM conversation_messages WHERE conversation_id = ?1 AND tenant_id = ?2"
              " ORDER BY created_at DESC, message_id DESC LIMIT ?3");
    q->bind(1, conv.ConversationID);
    q->bind(2, std::string(tenant));
    q->bind(3, static_cast<int64_t>(limit));
    return {};
  });
  if (!prepared) return base::Fail(base::Wrap(prepared.error(), "qel: list messages"));
  auto rows = guarded(*conn_, ctx, [&]() -> base::Result<std::vector<convo::Message>> {
    std::vector<convo::Message> out;
    while (q->executeStep()) out.push_back(readMessage(*q));
    return out;
  });
  if (!rows) return rows;
  // The query sorts newest first so that LIMIT keeps the latest rows. Of messages at times 1 to 5
  // with a limit of 2 it yields 5, 4, turned here into 4, 5.
  std::reverse(rows->begin(), rows->end());
  return rows;
}

base::Status Store::Clear(const base::Context& ctx) {
  auto lease = Lease::Take(*conn_, ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "qel: clear history"));
  SQLite::Database& db = lease->db();
  auto cleared = guarded(*conn_, ctx, [&]() -> base::Status {
    // What is deleted is overwritten, so that cleared turns leave the file
    // and not only its tables.
    db.exec("PRAGMA secure_delete = ON");
    struct Restore {
      SQLite::Database& db;
      ~Restore() {
        try {
          db.exec("PRAGMA secure_delete = OFF");
        } catch (...) {
        }
      }
    } restore{db};
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec("DELETE FROM conversation_messages");
    db.exec("DELETE FROM conversations");
    tx.commit();
    return {};
  });
  if (!cleared) return base::Fail(base::Wrap(cleared.error(), "qel: clear history"));
  // The log still holds the deleted rows' old pages until it is folded in
  // and emptied. A reader elsewhere may hold it back (the pragma reports
  // that, not fails); the next checkpoint completes it.
  (void)guarded(*conn_, ctx, [&]() -> base::Status {
    // Runs after the commit because SQLite cannot checkpoint inside an open write transaction. Its
    // result is dropped: the rows are already deleted, so Clear has succeeded either way.
    SQLite::Statement q(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    while (q.executeStep()) {
    }
    return {};
  });
  return {};
}

namespace internal {

base::Result<std::string> StorePeer::Pragma(Store& s, std::string_view name) {
  base::Context background = base::Context::Background();
  auto lease = Lease::Take(*s.conn_, background);
  if (!lease) return base::Fail(lease.error());
  return guarded(*s.conn_, background, [&]() -> base::Result<std::string> {
    SQLite::Statement q(lease->db(), fmt::format("PRAGMA {}", name));
    if (!q.executeStep()) return std::string();
    return q.getColumn(0).getString();
  });
}

}  // namespace internal

}  // namespace convo::sqlitestore
