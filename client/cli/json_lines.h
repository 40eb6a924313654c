// --json: JSON Lines for scripts, one object per entry or failure, written
// with the protocol's record codec. Every string in the output is valid
// UTF-8; a name whose bytes were not (the helper sends U+FFFD in their place)
// is flagged with "invalid_utf8": true, since `name` and `path` then differ
// from the name on the remote side.
//
// `mode` is the helper's mode word and `st_mode` the POSIX one; `mtime_ns`
// loses its last digits in tools that read numbers as doubles (jq), so the
// time is also given as a UTC text (`mtime`) and in whole seconds (`mtime_s`).
//
// Where the helper reports them, an entry also has `dev`, `gid`, `ino`,
// `nlink` and `uid`, and a link `target` (its bytes that are not UTF-8
// replaced by U+FFFD, as in names); without them these members are absent.
//
//   {"invalid_utf8":false,"mode":420,"mode_string":"-rw-r--r--",
//    "mtime":"2024-05-01T09:12:44.123456789Z","mtime_ns":...,"mtime_s":1714554764,
//    "name":"hosts","path":"/etc/hosts","size":174,"st_mode":33188,"type":"file"}
//   {"errno":"EACCES","error":"open /root: permission denied","path":"/root"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/lib/client.h"
#include "protocol/messages.h"

namespace peekfs::cli {

class Output;

// One entry: `meta` describes the file at `path`, whose last component is
// `name`; `target` is a link's target, where it was read.
void writeJsonEntry(Output& out, std::string_view path, std::string_view name,
                    const listEntry& meta, const std::optional<std::string>& target = std::nullopt);
// A du line: the entry and the bytes of everything under it, itself included.
void writeJsonTotal(Output& out, std::string_view path, std::string_view name,
                    const listEntry& meta, int64_t totalSize);
// A failure about `path`: the helper's error name (empty for a failure that
// is not the helper's) and message.
void writeJsonError(Output& out, std::string_view path, const client::Error& error);
// A failure of our own about `path` (an unusable name, a depth bound).
void writeJsonProblem(Output& out, std::string_view path, std::string_view message);

// True when `s` came with bytes that were not valid UTF-8: the helper
// replaces them with U+FFFD.
bool hasReplacementCharacter(std::string_view s);

}  // namespace peekfs::cli
