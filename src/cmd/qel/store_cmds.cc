// The store and library commands: search, install, list, remove, shared.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/timefmt.h"
#include "cli/flags.h"
#include "cli/outside_text.h"
#include "cli/progress.h"
#include "cli/table.h"
#include "cmd/qel/clients.h"
#include "cmd/qel/commands.h"
#include "qel/library/library.h"
#include "qel/library/shared.h"
#include "qel/store/store_client.h"

namespace qelcli {

using base::Fail;

namespace {

// One line on `out`.
void println(std::FILE* out, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fputc('\n', out);
}

// A per-item failure line on the error stream. The output stream is
// flushed first so that, on one terminal, the lines appear in the order
// they happened.
void itemFailed(const Invocation& inv, std::string_view ref, std::string_view why) {
  std::fflush(inv.out);
  // Line breaks at the end of the reason are cut, so the newline of the format is the only one
  // that ends the entry.
  fmt::print(inv.err, "  ✗ {}: {}\n", cli::visibleLine(ref), cli::visible(base::TrimRightChars(why, "\r\n")));
  std::fflush(inv.err);
}

// The installed agents, or none when they cannot be listed: only the
// "installed" marks depend on them.
std::vector<qel::InstalledAgent> installedOrNone() {
  auto list = qel::ListInstallRecords();
  if (!list) return {};
  return std::move(*list);
}

// An install with its bundle download shown on the error stream's
// terminal line (nothing off a terminal), the line ended before the
// outcome is printed.
template <typename F>
auto installShowingProgress(const Invocation& inv, const qel::Client& client, std::string_view ref, F install) {
  // Text still buffered for the output stream goes out first, so it stands above the progress
  // drawn on the error stream.
  std::fflush(inv.out);
  cli::progressLine line(inv.err, cli::isTerminal(inv.err), std::string(ref));
  // The progress callback is set on a copy, since the caller's client is const. It holds a
  // reference to the local line, so it must not be called once this function has returned.
  qel::Client watched = client;
  watched.HTTP.BundleProgress = [&line](int64_t got, int64_t total) { line.update(got, total); };
  auto res = install(watched);
  line.finish();
  return res;
}

}  // namespace

// Searches the store without a login and prints the hits as a table. The installed agents are read
// only after a search that found something, and failing to read them costs the marks, not the
// command.
base::Status cmdSearch(const Invocation& inv) {
  cli::FlagSet fs("search");
  std::string sort, category;
  int64_t limit = 0;
  fs.StringVar(sort, "sort", "new", "order: new or popular");
  fs.StringVar(category, "category", "", "only this category");
  fs.IntVar(limit, "n", 25, "maximum results");
  auto words = cli::parseFlagsCollectingArgs(fs, inv.args);
  if (!words) return Fail(words.error());

  qel::SearchOptions opts;
  // The words left beside the flags form one query with single spaces between them: "search pdf
  // tools" asks for "pdf tools", and no words at all give an empty query.
  opts.Query = base::Join(*words, " ");
  opts.Category = category;
  opts.Sort = sort;
  opts.Limit = limit;
  auto res = anonClient(inv.globals).Search(inv.ctx, opts);
  if (!res) return Fail(res.error());
  if (res->Agents.empty()) {
    println(inv.out, "No agents found.");
    return {};
  }

  // Refs are lowercased here and again at the lookup below, so an installed "Acme/Tool" also marks
  // a hit spelled "acme/tool".
  std::set<std::string> installed;
  for (const auto& a : installedOrNone()) installed.insert(base::ToLower(a.Manifest.Ref));

  cli::tableWriter tw(inv.out);
  // The fourth heading is empty on purpose of layout: that column holds the "installed" mark. Each
  // row has to supply the same five cells, with an empty one where there is no mark.
  tw.Write("AGENT\tVERSION\tDOWNLOADS\t\tDESCRIPTION\n");
  for (const auto& a : res->Agents) {
    // The description goes through visible before clamp, so the limit of 70 applies to the text as
    // shown and not to the raw text.
    tw.Printf("{}\t{}\t{}\t{}\t{}\n", cli::visibleLine(a.Ref), cli::visibleLine(a.Version), a.Downloads,
              installed.contains(base::ToLower(a.Ref)) ? "installed" : "", cli::clamp(cli::visible(a.Description), 70));
  }
  // Flushed before the hint, which belongs below the table. If the table cannot be written, that
  // error is the result and the hint is left out.
  if (auto st = tw.Flush(); !st) return st;
  println(inv.out, "\nInstall one with: orvel install <owner/name>");
  return {};
}

// Installs the refs one after another. A ref that fails is reported and counted while the rest go
// on, so with three refs and a failing second one, two are installed and the command ends with "1
// of 3 install(s) failed". An interrupt ends the loop instead, and what was installed before it
// stays.
base::Status cmdInstall(const Invocation& inv) {
  cli::FlagSet fs("install");
  auto refs = cli::parseFlagsCollectingArgs(fs, inv.args);
  if (!refs) return Fail(refs.error());
  if (refs->empty()) return Fail(base::Error::New("usage: orvel install <owner/name> [<owner/name> …]"));

  const qel::Client client = anonClient(inv.globals);
  size_t failed = 0;
  for (const auto& ref : *refs) {
    auto res =
        installShowingProgress(inv, client, ref, [&](const qel::Client& c) { return qel::Install(inv.ctx, c, ref); });
    // Stopped by the person: said once, by main, not as a failed item.
    if (!res && inv.ctx.Done()) return Fail(inv.ctx.Err());
    // Only a failure without an interrupt gets here, so it concerns this ref alone.
    if (!res) {
      itemFailed(inv, ref, res.error().message());
      failed++;
      continue;
    }
    const qel::InstallManifest& m = res->Manifest;
    fmt::print(inv.out, "{} {} {}\n", res->Upgraded ? "Updated" : "Installed", cli::visibleLine(m.Ref),
               cli::visibleLine(m.Version));
    fmt::print(inv.out, "  {} file(s), sha256 {}\n", m.FileCount, cli::visibleLine(cli::shortDigest(m.BundleSHA256)));
    if (m.HasRequirements)
      println(inv.out, "  Python dependencies are installed into the agent's own environment on its first run.");
    fmt::print(inv.out, "  Run it:  orvel run {}\n", cli::visibleLine(m.Ref));
    std::fflush(inv.out);
  }
  if (failed > 0) return Fail(base::Errorf("{} of {} install(s) failed", failed, refs->size()));
  return {};
}

// Here the records are the whole answer, so failing to read them fails the command, unlike in the
// searches, where they only add marks.
base::Status cmdList(const Invocation& inv) {
  cli::FlagSet fs("list");
  if (auto st = fs.Parse(inv.args); !st) return st;
  auto list = qel::ListInstallRecords();
  if (!list) return Fail(list.error());
  if (list->empty()) {
    println(inv.out, "Nothing installed yet. Find an agent with: orvel search");
    return {};
  }
  // The comparison goes byte by byte, so capitals come before small letters: "Zed/a" is listed
  // ahead of "acme/a".
  std::stable_sort(list->begin(), list->end(), [](const qel::InstalledAgent& a, const qel::InstalledAgent& b) {
    return a.Manifest.Ref < b.Manifest.Ref;
  });
  cli::tableWriter tw(inv.out);
  tw.Write("AGENT\tVERSION\tINSTALLED\n");
  for (const auto& a : *list) {
    // Stays empty when the record has no positive install time, so the cell is blank and does not
    // show a day in 1970. Otherwise it is the day in local time, which can differ from the UTC
    // day.
    std::string day;
    if (a.Manifest.InstalledAt > 0) {
      base::SysTime t{std::chrono::seconds(a.Manifest.InstalledAt)};
      day = base::FormatLocal(t, "%Y-%m-%d");
    }
    tw.Printf("{}\t{}\t{}\n", cli::visibleLine(a.Manifest.Ref), cli::visibleLine(a.Manifest.Version), day);
  }
  return tw.Flush();
}

// Counts failures and goes on as cmdInstall does; agents already removed stay removed when a later
// ref fails.
base::Status cmdRemove(const Invocation& inv) {
  cli::FlagSet fs("remove");
  auto refs = cli::parseFlagsCollectingArgs(fs, inv.args);
  if (!refs) return Fail(refs.error());
  if (refs->empty()) return Fail(base::Error::New("usage: orvel remove <owner/name>"));
  size_t failed = 0;
  for (const auto& ref : *refs) {
    // Remove is not given the context, so an interrupt is looked for between removals: one under
    // way runs to its end, and the next is not begun.
    if (inv.ctx.Done()) return Fail(inv.ctx.Err());
    auto removed = qel::Remove(ref);
    if (!removed) {
      itemFailed(inv, ref, removed.error().message());
      failed++;
      continue;
    }
    fmt::print(inv.out, "Removed {}\n", cli::visibleLine(removed->Manifest.Ref));
    // Sent out per item, so a finished removal shows at once even where the stream is buffered,
    // such as in a pipe.
    std::fflush(inv.out);
  }
  if (failed > 0) return Fail(base::Errorf("{} of {} removal(s) failed", failed, refs->size()));
  return {};
}

namespace {

base::Status sharedList(const Invocation& inv, const qel::Client& client) {
  auto shared = client.SharedWithMe(inv.ctx);
  if (!shared) return Fail(shared.error());
  if (shared->Agents.empty()) {
    println(inv.out, "Nothing is shared with you right now.");
    return {};
  }
  std::set<std::string> installed;
  for (const auto& a : installedOrNone()) {
    // A record can outlast the access to its agent. Such a record does not count as installed, so
    // an agent that is shared again shows no mark until it is installed again. The match is by
    // agent ID, not by ref.
    if (!a.Manifest.AccessRemoved) installed.insert(a.Manifest.AgentID);
  }
  cli::tableWriter tw(inv.out);
  tw.Write("AGENT\tSHARED BY\tVERSION\t\n");
  for (const auto& a : shared->Agents) {
    // An owner without a login is named by e-mail address.
    const std::string& by = a.OwnerLogin.empty() ? a.OwnerEmail : a.OwnerLogin;
    tw.Printf("{}\t{}\t{}\t{}\n", cli::visibleLine(a.Ref), cli::visibleLine(by), cli::visibleLine(a.Version),
              installed.contains(a.AgentID) ? "installed" : "");
  }
  if (auto st = tw.Flush(); !st) return st;
  println(inv.out, "\nInstall one with: orvel shared install <owner/name>");
  return {};
}

// SyncShared does the work and this function reports it. Lost access is a result and not a
// failure, so the status is still success.
base::Status sharedCheck(const Invocation& inv, const qel::Client& client) {
  auto report = qel::SyncShared(inv.ctx, client);
  if (!report) return Fail(report.error());
  if (report->Checked == 0) {
    println(inv.out, "Nothing installed from a share.");
  } else if (report->Removed.empty() && report->Restored.empty()) {
    println(inv.out, "Everything shared with you is still shared.");
  }
  for (const auto& ref : report->Removed)
    fmt::print(inv.out,
               "Access removed: {} was switched off and its downloaded copy deleted. Your own data was kept.\n",
               cli::visibleLine(ref));
  for (const auto& ref : report->Restored)
    fmt::print(inv.out,
               "Access restored: {} is shared with you again; run `orvel shared install {}` to bring it back.\n",
               cli::visibleLine(ref), cli::visibleLine(ref));
  return {};
}

// The list of shared agents is fetched once and serves every ref. It must stay unchanged during
// the loop, because match points into it.
base::Status sharedInstall(const Invocation& inv, const qel::Client& client, const std::vector<std::string>& refs) {
  if (refs.empty()) return Fail(base::Error::New("usage: orvel shared install <owner/name> [<owner/name> …]"));
  auto shared = client.SharedWithMe(inv.ctx);
  if (!shared) return Fail(shared.error());
  size_t failed = 0;
  for (const auto& ref : refs) {
    const qel::SharedAgent* match = nullptr;
    for (const auto& a : shared->Agents) {
      // A ref fits in any letter case, an agent ID only exactly. The search runs to the end of the
      // list, so if several entries fit, the last one is used.
      if (base::EqualFold(a.Ref, ref) || a.AgentID == ref) match = &a;
    }
    // Counted as a failed install, though no download is tried, and the next ref still gets its
    // turn.
    if (!match) {
      itemFailed(inv, ref, "not shared with you");
      failed++;
      continue;
    }
    auto res = installShowingProgress(inv, client, ref,
                                      [&](const qel::Client& c) { return qel::InstallShared(inv.ctx, c, *match); });
    // As in cmdInstall, an interrupt ends the whole command with the context's error and is not
    // listed as a failed item.
    if (!res && inv.ctx.Done()) return Fail(inv.ctx.Err());
    if (!res) {
      itemFailed(inv, ref, res.error().message());
      failed++;
      continue;
    }
    const qel::InstallManifest& m = res->Manifest;
    fmt::print(inv.out, "Installed {} {}, shared by {}\n", cli::visibleLine(m.Ref), cli::visibleLine(m.Version),
               cli::visibleLine(m.SharedByLabel()));
    fmt::print(inv.out,
               "  It has not been reviewed by orvel-store; you will be asked before its first run.\n"
               "  Run it:  orvel run {}\n",
               cli::visibleLine(m.Ref));
    std::fflush(inv.out);
  }
  if (failed > 0) return Fail(base::Errorf("{} of {} install(s) failed", failed, refs.size()));
  return {};
}

}  // namespace

base::Status cmdShared(const Invocation& inv) {
  cli::FlagSet fs("shared");
  auto words = cli::parseFlagsCollectingArgs(fs, inv.args);
  if (!words) return Fail(words.error());
  // Signed in first: a signed-out person hears that, whatever they asked.
  auto client = authClient(inv.globals);
  if (!client) return Fail(client.error());
  const std::string sub = words->empty() ? std::string() : words->front();
  if (sub.empty() || sub == "list") return sharedList(inv, *client);
  if (sub == "check") return sharedCheck(inv, *client);
  // The first word is known to be "install" here, so begin() + 1 is valid. With no words after it
  // the list is empty, and sharedInstall answers with its usage line.
  if (sub == "install") return sharedInstall(inv, *client, std::vector<std::string>(words->begin() + 1, words->end()));
  return Fail(
      base::Errorf("unknown shared command {} (try: orvel shared, orvel shared install <ref>, orvel shared check)",
                   base::Quote(sub)));
}

}  // namespace qelcli
