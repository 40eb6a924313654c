// The JSON bodies of requests and replies. Each record declares its members
// once, in json::Record<R>; the codec decodes and encodes from that declaration.
// Server and client share these records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json.h"

namespace peekfs {

// The route by which the client reached this process: the first four members
// of every file request, and the identity of an open handle.
struct routeRequest {
  std::string Node;
  std::string Environment;
  std::string Target;
  std::string Container;
};

template <class R>
constexpr std::array<json::Member<R>, 4> routeMembers() {
  return {json::field<R, &R::Node>("node"), json::field<R, &R::Environment>("environment"),
          json::field<R, &R::Target>("target"), json::field<R, &R::Container>("container")};
}

struct helloRequest {
  int64_t ProtocolVersion = 0;
  int64_t MaxInFlight = 0;
  int64_t MaxFrameBytes = 0;
  // The extensions asked for (protocol/extensions.h); absent in a HELLO
  // that asks for none.
  std::optional<std::vector<std::string>> Extensions = {};
};

struct helloReply {
  int64_t MaxFrameBytes = 0;
  int64_t MaxInFlight = 0;
  int64_t ProtocolVersion = 0;
  // Those accepted of the extensions asked for; written only when asked.
  std::optional<std::vector<std::string>> Extensions = {};
};

// What the extensions "stat_ids" and "change_time" add to OPEN_REPLY,
// STAT_REPLY and the entries of listings, last in each record; absent in a
// session without them.
#define PEEKFS_EXTRA_MEMBERS          \
  std::optional<uint64_t> Dev = {};   \
  std::optional<uint32_t> Gid = {};   \
  std::optional<uint64_t> Ino = {};   \
  std::optional<uint64_t> Nlink = {}; \
  std::optional<uint32_t> Uid = {};   \
  std::optional<int64_t> CtimeNs = {}

template <class R>
constexpr std::array<json::Member<R>, 6> extraMembers() {
  return {json::field<R, &R::Dev>("dev"), json::field<R, &R::Gid>("gid"),
          json::field<R, &R::Ino>("ino"), json::field<R, &R::Nlink>("nlink"),
          json::field<R, &R::Uid>("uid"), json::field<R, &R::CtimeNs>("ctime_ns")};
}

struct openRequest : routeRequest {
  std::string Path;
};

struct openReply {
  uint64_t Handle = 0;
  uint32_t Mode = 0;
  int64_t MtimeNs = 0;
  int64_t Size = 0;
  PEEKFS_EXTRA_MEMBERS;
};

struct readRequest : routeRequest {
  uint64_t Handle = 0;
  uint64_t Offset = 0;
  uint32_t Length = 0;
};

struct statRequest : routeRequest {
  std::string Path;
};

struct statReply {
  uint32_t Mode = 0;
  int64_t MtimeNs = 0;
  int64_t Size = 0;
  std::string Type;
  PEEKFS_EXTRA_MEMBERS;
};

struct listRequest : routeRequest {
  std::vector<std::string> Paths;
};

struct listEntry {
  uint32_t Mode = 0;
  int64_t MtimeNs = 0;
  std::string Name;
  int64_t Size = 0;
  std::string Type;
  PEEKFS_EXTRA_MEMBERS;
};

struct listResult {
  std::vector<listEntry> Entries;
  std::string Path;
};

struct listReply {
  std::vector<listResult> Results;
};

struct closeRequest : routeRequest {
  uint64_t Handle = 0;
};

struct closeReply {
  uint64_t Handle = 0;
};

// READLINK (extension "readlink"): the target of the symbolic link at Path.
struct readlinkRequest : routeRequest {
  std::string Path;
};

struct readlinkReply {
  std::string Target;  // always exact bytes (json::Strings::kExact)
};

// LIST_PAGE (extension "list_pages"): one page of the directory at Path,
// from the place that Cookie names: "" for the start, else the Next of the
// page before.
struct listPageRequest : routeRequest {
  std::string Path;
  std::string Cookie;
};

struct listPageReply {
  std::vector<listEntry> Entries;  // in the directory's order, not sorted
  std::string Next;                // the cookie of the next page; "" after the last
  std::string Path;
};

// LIST_NAMES (extension "list_names") takes a listRequest and answers as LIST
// does, but each entry holds only these two members: no status is taken for
// it. A client may decode the reply as a listReply, whose entries then have
// only Name and Type set.
struct nameEntry {
  std::string Name;
  std::string Type;  // one of the kindname texts
};

struct errorReply {
  std::string Errno;
  std::string Message;
};

#undef PEEKFS_EXTRA_MEMBERS

}  // namespace peekfs

namespace peekfs::json {

template <>
struct Record<helloRequest> {
  using R = helloRequest;
  static constexpr std::string_view name = "helloRequest";
  static constexpr auto members = json::members<R>(
      field<R, &R::ProtocolVersion>("protocol_version"), field<R, &R::MaxInFlight>("max_in_flight"),
      field<R, &R::MaxFrameBytes>("max_frame_bytes"), field<R, &R::Extensions>("extensions"));
};

template <>
struct Record<helloReply> {
  using R = helloReply;
  static constexpr std::string_view name = "helloReply";
  static constexpr auto members = json::members<R>(
      field<R, &R::Extensions>("extensions"), field<R, &R::MaxFrameBytes>("max_frame_bytes"),
      field<R, &R::MaxInFlight>("max_in_flight"),
      field<R, &R::ProtocolVersion>("protocol_version"));
};

template <>
struct Record<openRequest> {
  using R = openRequest;
  static constexpr std::string_view name = "openRequest";
  static constexpr auto members = json::members<R>(routeMembers<R>(), field<R, &R::Path>("path"));
};

template <>
struct Record<openReply> {
  using R = openReply;
  static constexpr std::string_view name = "openReply";
  static constexpr auto members = json::members<R>(
      extraMembers<R>(), field<R, &R::Handle>("handle"), field<R, &R::Mode>("mode"),
      field<R, &R::MtimeNs>("mtime_ns"), field<R, &R::Size>("size"));
};

template <>
struct Record<readRequest> {
  using R = readRequest;
  static constexpr std::string_view name = "readRequest";
  static constexpr auto members =
      json::members<R>(routeMembers<R>(), field<R, &R::Handle>("handle"),
                       field<R, &R::Offset>("offset"), field<R, &R::Length>("length"));
};

template <>
struct Record<statRequest> {
  using R = statRequest;
  static constexpr std::string_view name = "statRequest";
  static constexpr auto members = json::members<R>(routeMembers<R>(), field<R, &R::Path>("path"));
};

template <>
struct Record<statReply> {
  using R = statReply;
  static constexpr std::string_view name = "statReply";
  static constexpr auto members = json::members<R>(
      extraMembers<R>(), field<R, &R::Mode>("mode"), field<R, &R::MtimeNs>("mtime_ns"),
      field<R, &R::Size>("size"), field<R, &R::Type>("type"));
};

template <>
struct Record<listRequest> {
  using R = listRequest;
  static constexpr std::string_view name = "listRequest";
  static constexpr auto members = json::members<R>(routeMembers<R>(), field<R, &R::Paths>("paths"));
};

template <>
struct Record<listEntry> {
  using R = listEntry;
  static constexpr std::string_view name = "listEntry";
  static constexpr auto members = json::members<R>(
      extraMembers<R>(), field<R, &R::Mode>("mode"), field<R, &R::MtimeNs>("mtime_ns"),
      field<R, &R::Name>("name"), field<R, &R::Size>("size"), field<R, &R::Type>("type"));
};

template <>
struct Record<listResult> {
  using R = listResult;
  static constexpr std::string_view name = "listResult";
  static constexpr auto members =
      json::members<R>(field<R, &R::Entries>("entries"), field<R, &R::Path>("path"));
};

template <>
struct Record<listReply> {
  using R = listReply;
  static constexpr std::string_view name = "listReply";
  static constexpr auto members = json::members<R>(field<R, &R::Results>("results"));
};

template <>
struct Record<closeRequest> {
  using R = closeRequest;
  static constexpr std::string_view name = "closeRequest";
  static constexpr auto members =
      json::members<R>(routeMembers<R>(), field<R, &R::Handle>("handle"));
};

template <>
struct Record<closeReply> {
  using R = closeReply;
  static constexpr std::string_view name = "closeReply";
  static constexpr auto members = json::members<R>(field<R, &R::Handle>("handle"));
};

template <>
struct Record<readlinkRequest> {
  using R = readlinkRequest;
  static constexpr std::string_view name = "readlinkRequest";
  static constexpr auto members = json::members<R>(routeMembers<R>(), field<R, &R::Path>("path"));
};

template <>
struct Record<readlinkReply> {
  using R = readlinkReply;
  static constexpr std::string_view name = "readlinkReply";
  static constexpr auto members = json::members<R>(field<R, &R::Target>("target"));
};

template <>
struct Record<listPageRequest> {
  using R = listPageRequest;
  static constexpr std::string_view name = "listPageRequest";
  static constexpr auto members = json::members<R>(routeMembers<R>(), field<R, &R::Path>("path"),
                                                   field<R, &R::Cookie>("cookie"));
};

template <>
struct Record<listPageReply> {
  using R = listPageReply;
  static constexpr std::string_view name = "listPageReply";
  static constexpr auto members = json::members<R>(
      field<R, &R::Entries>("entries"), field<R, &R::Next>("next"), field<R, &R::Path>("path"));
};

template <>
struct Record<nameEntry> {
  using R = nameEntry;
  static constexpr std::string_view name = "nameEntry";
  static constexpr auto members =
      json::members<R>(field<R, &R::Name>("name"), field<R, &R::Type>("type"));
};

template <>
struct Record<errorReply> {
  using R = errorReply;
  static constexpr std::string_view name = "errorReply";
  static constexpr auto members =
      json::members<R>(field<R, &R::Errno>("errno"), field<R, &R::Message>("message"));
};

}  // namespace peekfs::json
