// Test helper: a check of what a user without root meets, run where the
// tests run (as root in CI). The body runs in a forked child that drops to
// the unprivileged user "nobody" (uid and gid 65534, no supplementary
// groups) before it starts, so that a permission the code under test must
// be refused is refused for real.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// The user the child becomes when the tests run as root.
inline constexpr unsigned kUnprivilegedID = 65534;

// Runs `body` in a forked child without root. `dir` is a new empty folder
// that the child owns (made by the parent, given to the child's user, and
// removed with all it holds afterwards); the body keeps its files there,
// since the test's own folders belong to root. GoogleTest assertions work
// as usual inside: every failure in the child (and a throw, or a child that
// cannot drop root, dies or does not end within `bound_seconds`) fails the
// calling test in the parent with the child's message. Run as another user
// already, the child only forks. The body must not start threads that
// outlive it; the child ends with _exit, running no destructors of the
// parent's objects.
void RunUnprivileged(const std::function<void(const std::string& dir)>& body, int bound_seconds = 120);

}  // namespace testsupport
