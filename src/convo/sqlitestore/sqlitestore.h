// The conversation store: chat conversations and their messages in one
// SQLite file, "conversations.db", in a data folder. A conversation belongs
// to a tenant, expires when it has not been appended to for the store's
// lifetime, and keeps its messages in a strictly increasing time order. The
// records and their rules (roles, message sizes, titles, list sizes,
// lifetimes) are those of package convo.
//
// A Store has one open connection; every operation takes it for its whole
// run, so operations from several tasks are serialised and each Append is
// one transaction. Operations honour their context (waiting for the
// connection, and inside a running statement). After Close every operation
// fails with an error wrapping ErrClosed; a statement running when Close is
// called is interrupted and fails the same way. Every value reaches SQL as a
// bound parameter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "convo/convo.h"

namespace SQLite {
class Database;
}

namespace convo::sqlitestore {

// "database is closed": an operation on a closed Store.
extern const base::Error ErrClosed;

// "database is damaged": SQLite found the file corrupt or not a database.
// A failure for that reason wraps it, with SQLite's own message as text.
extern const base::Error ErrDamaged;

// Where a Store reads the current time; tests pass a fixed or stepping clock.
using Clock = std::function<base::SysTime()>;

class Store;
namespace internal {
struct StorePeer;
}

// Opens (and creates when missing) "conversations.db" in `dataDir`: the
// folder and its parents are made with mode 0700, the file is created 0600
// and set to 0600 on every opening, the connection runs with a busy
// time-out of 5000 ms, foreign keys on and the write-ahead log, and the
// tables and indexes are created when missing. `ttlDays` is the lifetime
// that every append gives a conversation (below 1: 30 days). An empty `now`
// reads the system clock. Errors: "qel: create history dir: %w", "qel:
// create history db: %w", "qel: open history db: %w", "qel: history schema:
// %w". The Store is shared so that a caller may hand it to tasks that
// outlive its own reference; Close ends it for all of them.
base::Result<std::shared_ptr<Store>> Open(std::string_view dataDir, int ttlDays, Clock now = nullptr);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new conversation of `tenant`, titled NormalizeTitle(title), with no
  // messages. It expires `ttl` from now when positive, after the store's
  // lifetime when zero, and is expired from the start when negative. An
  // empty tenant wraps ErrInvalidRequest ("...: tenant is required");
  // "qel: create conversation: %w".
  base::Result<convo::Conversation> Create(const base::Context& ctx, std::string_view tenant, std::string_view title,
                                           std::string_view agentRef, std::chrono::nanoseconds ttl);

  // The tenant's unexpired conversation with that id, with its message
  // count. A missing or expired one is ErrConversationNotFound itself;
  // "qel: get conversation: %w".
  base::Result<convo::Conversation> Get(const base::Context& ctx, std::string_view tenant,
                                        std::string_view conversationID);

  // The tenant's conversations, newest update first, at most
  // NormalizeLimit(limit) of them; expired ones only when asked for.
  // "qel: list conversations: %w"; a failure while reading the rows is
  // returned as it is.
  base::Result<std::vector<convo::Conversation>> List(const base::Context& ctx, std::string_view tenant, int limit,
                                                      bool includeExpired);

  // Appends the messages in one transaction, after every message the
  // conversation holds: each gets a time one microsecond after the one
  // before, and the conversation's update time and expiry move forward.
  // Every message is checked with ValidateMessage before anything is
  // written (that error is returned as it is); roles go through
  // NormalizeRole. A failed append stores nothing and moves no time. An
  // empty list returns at once with nothing. Errors: ErrConversationNotFound,
  // "qel: begin append: %w", "qel: read last message time: %w", "qel:
  // insert message: %w", "qel: touch conversation: %w", "qel: commit
  // append: %w". Answers the stored messages in the given order.
  base::Result<std::vector<convo::Message>> Append(const base::Context& ctx, std::string_view tenant,
                                                   std::string_view conversationID,
                                                   const std::vector<convo::NewMessage>& messages);

  // The newest `limit` messages of the tenant's unexpired conversation (40
  // when 0 or less; no upper bound), oldest first, ties by message id.
  // Get's failure is returned as it is; "qel: list messages: %w"; a failure
  // while reading the rows is returned as it is.
  base::Result<std::vector<convo::Message>> Messages(const base::Context& ctx, std::string_view tenant,
                                                     std::string_view conversationID, int limit);

  // Deletes every conversation and message, of every tenant, in one
  // transaction, with their bytes overwritten in the file; then folds the
  // write-ahead log into the file and empties it. The file itself stays:
  // another process that has it open sees an empty store and goes on
  // writing to it. A checkpoint that a reader in another process holds
  // back is finished by a later one. Errors: "qel: clear history: %w".
  base::Status Clear(const base::Context& ctx);

  // Closes the database; later calls fail with ErrClosed. Safe to call more
  // than once and while other tasks use the store.
  void Close();

  // The database file's path.
  const std::string& Path() const { return path_; }

  struct Conn;  // the connection and its lock

 private:
  friend base::Result<std::shared_ptr<Store>> Open(std::string_view, int, Clock);
  friend struct internal::StorePeer;
  Store(std::string path, int ttlDays, Clock now);

  std::string path_;
  int ttlDays_;
  Clock now_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace convo::sqlitestore
