// Context carries cancellation and a deadline down a call chain, as the
// "ctx" of every long operation. Children end with their parent. Callbacks
// registered with OnDone run once when the context ends (for example to kill
// a child process or wake a blocked HTTP transfer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context Background();

  // True once the context has ended.
  bool Done() const;
  // Empty while running; ErrCanceled or ErrDeadline (by identity) once ended.
  Error Err() const;
  bool DeadlinePassed() const { return Err().Is(ErrDeadline); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` passes; returns Done().
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once if it already has). The
  // returned id removes the callback with RemoveOnDone. Callbacks run on the
  // thread that ends the context and must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  std::shared_ptr<State> state() const { return state_; }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Ends a context made by WithCancel/WithTimeout; safe to call more than once.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : state_(std::move(s)) {}
  void operator()() const;

 private:
  std::shared_ptr<Context::State> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, Clock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, Clock::duration timeout);

// Cancels the context when the scope ends.
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc f) : f_(std::move(f)) {}
  ~ScopedCancel() { f_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace base
