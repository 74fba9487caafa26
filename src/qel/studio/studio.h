// Studio: agent folders edited inside the app.
//
// A Studio project is either a folder in the studio root ("studio" in the
// home folder) that holds an agent.yaml, or an agent folder elsewhere that
// the user opened; opened folders are remembered in ".opened.json" in the
// studio root. Nothing is kept in memory: every call looks at the disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentspec/agentspec.h"
#include "base/error.h"

namespace qel {

// Returned when a new project's name is taken: by something at its path in
// the studio root, or by the agent.yaml name of another project.
extern const base::Error ErrStudioNameTaken;
// Returned when no project has the given slug.
extern const base::Error ErrNoSuchStudioProject;

// The largest file written through Studio, in bytes.
inline constexpr int64_t StudioMaxFileBytes = 65536;
// The most editable files a project can reach through Studio.
inline constexpr int StudioMaxFiles = 16;

// The list of opened folders in the studio root.
inline constexpr std::string_view StudioIndexFileName = ".opened.json";
// The lock file beside it that serialises changes of the list across
// processes.
inline constexpr std::string_view StudioIndexLockName = ".opened.lock";

// One project as the Studio pages show it.
struct StudioProject {
  std::string Slug;         // the key in the console's addresses
  std::string Dir;          // the project folder
  bool External = false;    // an opened folder (true) or a folder in the studio root
  std::string Name;         // agent.yaml's name, when it parses
  std::string Version;      // agent.yaml's version, when it parses
  std::string Description;  // agent.yaml's description, when it parses
  std::string Problem;      // empty when agent.yaml parsed; else what went wrong

  bool operator==(const StudioProject&) const = default;
};

// "studio" in the home folder; the home folder's error unchanged when it
// cannot be found.
base::Result<std::string> StudioRoot();

// Creates <studio root>/<name> (0755) with the scaffold files (0644). The
// folder is made exclusively: a name that is taken, also by a create
// running at the same moment, fails with ErrStudioNameTaken and leaves the
// existing folder alone. A failed create leaves no folder behind.
base::Result<StudioProject> CreateStudioProject(std::string_view name, std::string_view description);

// Opens an agent folder anywhere: a folder in the studio root is returned
// as the Studio project it is; any other folder is remembered in
// ".opened.json" (once) and returned as an external project. A blank path
// and a folder without agent.yaml are refused ("qel: %s is not an agent
// folder (it has no agent.yaml)").
base::Result<StudioProject> OpenStudioFolder(std::string_view path);

// Every project (own folders, then opened folders that still hold an
// agent.yaml), sorted by slug. A missing studio root is no error; another
// failure to read it is "qel: read %s: %w".
base::Result<std::vector<StudioProject>> ListStudioProjects();

// The project with exactly this slug, or ErrNoSuchStudioProject.
base::Result<StudioProject> ResolveStudioProject(std::string_view slug);

// Drops an opened folder from ".opened.json"; its files are not touched.
// Projects in the studio root cannot be forgotten (an error says so); an
// unknown slug is ErrNoSuchStudioProject.
base::Status ForgetStudioFolder(std::string_view slug);

// Whether Studio may read, write or delete a file of this name: a plain
// flat name that is "agent.yaml", "requirements.txt" or ends in ".py".
bool EditableFile(std::string_view name);

// The editable files of a folder: "agent.yaml", the others in byte order,
// then "requirements.txt". A symbolic link counts as a file. A folder that
// cannot be read is "qel: read %s: %w".
base::Result<std::vector<std::string>> StudioFiles(const std::string& dir);

// Reads an editable regular file of at most StudioMaxFileBytes; any other
// name is refused, and a link, a larger file or a read failure is
// "qel: read %s: %w".
base::Result<std::string> ReadStudioFile(const std::string& dir, std::string_view name);

// Replaces (or adds) an editable file atomically with mode 0644. Never
// writes through a symbolic link; a new file is refused once the folder
// holds StudioMaxFiles editable files. Each refusal is an error that says
// why; nothing is written then. A write also clears the temporary files
// of this file, a minute old or more, that saves killed part-way left.
base::Status WriteStudioFile(const std::string& dir, std::string_view name, std::string_view text);

// Removes an editable regular file other than agent.yaml; agent.yaml, any
// other name, a missing file and anything but a regular file are refused.
base::Status DeleteStudioFile(const std::string& dir, std::string_view name);

// Loads the folder as an agent: the package and an empty text, or an empty
// package and the reason it does not load.
std::pair<agentspec::Package, std::string> ValidateStudioProject(const std::string& dir);

}  // namespace qel
