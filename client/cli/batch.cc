// batch: many commands over one session, read from a file or standard input,
// as `sftp -b` runs them. Every line is parsed and checked before the first
// runs, so that a mistyped script runs nothing; then each runs in turn and
// its exit status is reported on standard error. The batch stops at the
// first command that fails, unless -k is given or the line starts with '-'.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "base/io.h"
#include "client/cli/commands.h"
#include "client/cli/usage.h"

namespace peekfs::cli {
namespace {

constexpr size_t kMaxBatchBytes = size_t{16} << 20;

struct BatchLine {
  size_t number = 0;  // from 1
  std::string text;
  bool mayFail = false;  // written with a leading '-'
  Options options;
};

// The words of a line as a POSIX shell splits them: blanks separate, '...'
// keeps everything, "..." keeps all but \" \\ \$ \`, a backslash outside
// quotes keeps the next character, and '#' at the start of a word begins a
// comment. Nothing is expanded.
Result<std::vector<std::string>> splitLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '#' && !inWord) break;
    inWord = true;
    if (c == '\\') {
      if (++i < line.size()) word += line[i];
      continue;
    }
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return Status::Invalid("a quote (') is not closed");
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
      continue;
    }
    if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`").find(line[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += line[i];
      }
      if (i >= line.size()) return Status::Invalid("a quote (\") is not closed");
      continue;
    }
    word += c;
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

Result<std::string> readScript(const std::string& path) {
  int fd = STDIN_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::System(errno, "cannot open '" + path + "'");
  }
  std::string text;
  char buf[65536];
  Status failure;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Status::System(errno, "cannot read '" + path + "'");
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxBatchBytes) {
      failure = Status::Invalid("'" + path + "' is larger than 16 MiB");
      break;
    }
  }
  if (fd != STDIN_FILENO) ::close(fd);
  if (!failure.ok()) return failure;
  return text;
}

std::string describe(const Status& s) {
  std::string why = s.message();
  if (s.code() == Status::Code::kSystem) why += std::string(": ") + strerror(s.sysErrno());
  return why;
}

// Every command line of the script, parsed and checked.
Result<std::vector<BatchLine>> parseScript(std::string_view text, const Options& global) {
  std::vector<BatchLine> lines;
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    std::string where = "line " + std::to_string(number) + ": ";
    Result<std::vector<std::string>> words = splitLine(raw);
    if (!words.ok()) return Status::Invalid(where + words.status().message());
    if (words->empty()) continue;
    BatchLine line{number, std::string(raw), false, Options()};
    std::string name = (*words)[0];
    if (name.starts_with('-') && name.size() > 1) {
      line.mayFail = true;
      name.erase(0, 1);
    }
    const Command* command = findCommand(name);
    if (command == nullptr) return Status::Invalid(where + "unknown command '" + name + "'");
    if (command->run == nullptr && command->runLocal != runHelp) {
      return Status::Invalid(where + "'" + name + "' cannot run in a batch");
    }
    if (command->name == "batch") return Status::Invalid(where + "a batch cannot run a batch");
    line.options.route = global.route;
    line.options.timeout = global.timeout;
    line.options.command = command;
    words->erase(words->begin());
    if (Status s = parseCommandWords(*command, *words, line.options); !s.ok()) {
      return Status::Invalid(where + s.message());
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

Result<std::vector<BatchLine>> loadScript(const Options& options) {
  std::string path = options.args.empty() ? "-" : options.args[0];
  Result<std::string> text = readScript(path);
  if (!text.ok()) return Status::Invalid(describe(text.status()));
  return parseScript(*text, options);
}

// Runs one line against the session; its exit status.
int runLine(Context& batch, const BatchLine& line) {
  const Options& o = line.options;
  if (o.commandHelp || o.command->runLocal == runHelp) {
    std::string text = o.commandHelp            ? commandHelpText(*o.command)
                       : o.args.empty()         ? helpText()
                       : findCommand(o.args[0]) ? commandHelpText(*findCommand(o.args[0]))
                                                : std::string();
    if (text.empty()) {
      reportMessage("help: unknown command '" + o.args[0] + "'");
      return 2;
    }
    batch.out.text(text);
    return 0;
  }
  Context ctx{batch.client, batch.out, o};
  return o.command->run(ctx);
}

}  // namespace

Status checkBatch(const Options& options) {
  // A script on standard input can be read only once: it is checked as it runs.
  if (options.args.empty() || options.args[0] == "-") return Status::Ok();
  Result<std::vector<BatchLine>> lines = loadScript(options);
  return lines.ok() ? Status::Ok() : std::move(lines).status();
}

int runBatch(Context& ctx) {
  Result<std::vector<BatchLine>> lines = loadScript(ctx.options);
  if (!lines.ok()) {
    reportMessage("batch: " + lines.status().message());
    return 2;
  }
  bool keepGoing = ctx.options.flags.has("keep-going");
  int status = 0;
  for (const BatchLine& line : *lines) {
    int s = runLine(ctx, line);
    (void)ctx.out.flush();
    reportMessage("batch: line " + std::to_string(line.number) + ": exit status " +
                  std::to_string(s) + ": " + line.text);
    if (ctx.out.failed()) return 1;
    if (s == 0) continue;
    // A command that failed may have lost the connection: then nothing more can run.
    if (client::Outcome<std::chrono::nanoseconds> alive = ctx.client.ping();
        !alive.ok() && alive.error().isTransport()) {
      reportMessage("batch: the session with the helper ended; the rest is not run");
      return status == 0 ? s : status;
    }
    if (!line.mayFail && status == 0) status = s;
    if (!line.mayFail && !keepGoing) break;
  }
  return status;
}

}  // namespace peekfs::cli
