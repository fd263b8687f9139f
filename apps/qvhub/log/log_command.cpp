// qvhub log [FILE...] [-n N] [-f] [--json] [--dir DIR]: the trace files, readable.
#include "apps/qvhub/log/log_command.h"
#include "apps/qvhub/common/visible_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/qvhub/common/host_options.h"
#include "apps/qvhub/common/station_signals.h"
#include "apps/qvhub/log/log_directory.h"
#include "apps/qvhub/log/log_output.h"
#include "apps/qvhub/log/trace_file_order.h"
#include "apps/qvhub/log/trace_follow.h"
#include "apps/qvhub/log/trace_view.h"

namespace {

constexpr std::size_t kFollowLines = 10;  // what --follow shows first without -n

struct LogOptions {
  HostOptions host;
  std::string dir;
  std::vector<std::string> files;  // checked names of trace files; none = all five
  int lines = 0;
  bool lines_given = false;
  bool follow = false;
  bool json = false;
};

void Warn(const std::string& problem) {
  std::cerr << "qvhub: " << VisibleText(problem) << '\n';
}

std::vector<std::size_t> ChosenFiles(const std::vector<std::string>& names) {
  std::vector<std::size_t> files;
  for (const std::string& name : names) {
    if (const auto index = TraceFileIndex(name)) files.push_back(*index);
  }
  if (names.empty()) {
    for (std::size_t i = 0; i < kTraceFileNames.size(); ++i)
      files.push_back(i);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int OutputFailure(const LogOutput& output) {
  return output.reader_gone() ? kExitOk : Report(kExitFailure, "cannot write to standard output");
}

// The message for a first print that found no file at all.
std::string NothingFound(const std::string& dir, const std::vector<std::size_t>& files) {
  if (!IsFolder(dir)) return "the log folder " + dir + " does not exist (or is not a folder)";
  std::string names;
  for (const std::size_t file : files) {
    if (!names.empty()) names += ", ";
    names += kTraceFileNames[file];
  }
  return "no trace file in " + dir + " (looked for " + names + ")";
}

int RunLog(const LogOptions& options) {
  std::string dir = options.dir;
  if (dir.empty()) {
    if (const int status = StationLogDirectory(options.host, &dir); status != kExitOk) {
      return status;
    }
  } else if (dir.back() != '/') {
    dir += '/';
  }
  const std::vector<std::size_t> files = ChosenFiles(options.files);
  std::optional<std::size_t> count;
  if (options.lines_given) {
    count = static_cast<std::size_t>(options.lines);
  } else if (options.follow) {
    count = kFollowLines;
  }
  const int stop_fd = options.follow ? StopSignalFd() : -1;
  if (options.follow && stop_fd < 0)
    return Report(kExitFailure, "cannot watch for SIGINT and SIGTERM");
  // A reader that goes away (qvhub log | head) ends the output, not the program.
  std::signal(SIGPIPE, SIG_IGN);

  TraceView view(dir, files, count, Warn);
  if (view.found() == 0 && !options.follow) return Report(kExitFailure, NothingFound(dir, files));
  LogOutput output(options.json, files.size() > 1);
  if (!view.Print([&](const TraceLine& line) { return output.Write(line); }) || !output.Flush()) {
    return OutputFailure(output);
  }
  if (!options.follow) return view.failed() ? kExitFailure : kExitOk;

  if (!IsFolder(dir)) Warn("the log folder " + dir + " does not exist yet; waiting for it");
  TraceFollower follower(dir, Warn);
  view.HandTo(&follower);
  bool written = true;
  follower.Run(stop_fd, [&](const std::vector<TraceLine>& lines) {
    for (const TraceLine& line : lines) {
      if (!output.Write(line)) return written = false;
    }
    return written = output.Flush();
  });
  ::close(stop_fd);
  return written ? kExitOk : OutputFailure(output);
}

const CLI::Validator& TraceFileName() {
  static const CLI::Validator validator(
      [](std::string& text) -> std::string {
        if (TraceFileIndex(text)) return {};
        const std::string shown = text.size() > 60 ? text.substr(0, 60) + "..." : text;
        return "'" + shown + "' is not a trace file; the trace files are " + TraceFileNameList();
      },
      "");
  return validator;
}

constexpr const char* kExamples = R"(Examples:
  qvhub log                        every trace file, merged by time
  qvhub log -n 20 test.log         the last 20 lines of test.log
  qvhub log -f                     the last 10 lines, then new lines as they are written
  qvhub log --json -f -n 0         new lines only, one JSON object per line
  qvhub log --dir /srv/qvel/logs testrecevie.log testClient.log

Lines are printed in UTF-8, after their file's name and ": " unless one FILE is named.
--json prints {"file": NAME, "ts": "2024-05-01T12:00:00.000+02:00" or null, "line": TEXT} per
line: ts is the line's local time stamp in RFC 3339, line the text after it (the whole line when
it has no stamp). See docs/qvhub.md.
)";

}  // namespace

void AddLogCommand(CLI::App& app, CommandAction* selected) {
  auto options = std::make_shared<LogOptions>();
  CLI::App* log = app.add_subcommand(
      "log",
      "print the hub's trace files as UTF-8 lines: merged by time, the last N, or followed as "
      "they grow");
  log->add_option("FILE", options->files,
                  "the trace files to read (default: all five): " + TraceFileNameList())
      ->type_name("FILE")
      ->check(TraceFileName());
  log->add_option("-n,--lines", options->lines,
                  "print only the last N lines of the merged view (default: all of them; 10 "
                  "with --follow)")
      ->type_name("N")
      ->check(NonNegativeNumber("a number of lines"));
  log->add_flag("-f,--follow", options->follow,
                "after printing, print new lines as they are written, following each file by "
                "name across moves and re-creation, until SIGINT or SIGTERM");
  log->add_flag("--json", options->json, "print one JSON object per line");
  log->add_option("--dir", options->dir,
                  "the folder of the trace files (default: the station's log folder, the one its "
                  "device database names, else $QVEL_HOME/logs/)")
      ->type_name("DIR")
      ->check(PathText());
  AddHomeOption(*log, &options->host);
  AddDatabaseOption(*log, &options->host);
  log->footer(kExamples);
  log->callback([selected, options, log] {
    options->lines_given = log->count("-n") > 0;
    *selected = [options] { return RunLog(*options); };
  });
}
