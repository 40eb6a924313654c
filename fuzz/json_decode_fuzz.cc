// Decodes arbitrary bytes into request and reply records. Whatever decodes
// must survive a round trip through the writer unchanged, and whatever the
// writer produces, even from strings that are not UTF-8, must decode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/messages.h"

namespace peekfs {
namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

auto routeTie(const routeRequest& r) {
  return std::tie(r.Node, r.Environment, r.Target, r.Container);
}

bool same(const helloRequest& a, const helloRequest& b) {
  return std::tie(a.ProtocolVersion, a.MaxInFlight, a.MaxFrameBytes) ==
         std::tie(b.ProtocolVersion, b.MaxInFlight, b.MaxFrameBytes);
}
bool same(const readRequest& a, const readRequest& b) {
  return routeTie(a) == routeTie(b) &&
         std::tie(a.Handle, a.Offset, a.Length) == std::tie(b.Handle, b.Offset, b.Length);
}
bool same(const listRequest& a, const listRequest& b) {
  return routeTie(a) == routeTie(b) && a.Paths == b.Paths;
}
bool same(const listEntry& a, const listEntry& b) {
  return std::tie(a.Mode, a.MtimeNs, a.Name, a.Size, a.Type) ==
         std::tie(b.Mode, b.MtimeNs, b.Name, b.Size, b.Type);
}
bool same(const listResult& a, const listResult& b) {
  if (a.Path != b.Path || a.Entries.size() != b.Entries.size()) return false;
  for (size_t i = 0; i < a.Entries.size(); ++i) {
    if (!same(a.Entries[i], b.Entries[i])) return false;
  }
  return true;
}
bool same(const listReply& a, const listReply& b) {
  if (a.Results.size() != b.Results.size()) return false;
  for (size_t i = 0; i < a.Results.size(); ++i) {
    if (!same(a.Results[i], b.Results[i])) return false;
  }
  return true;
}

template <class R>
void roundTrip(std::string_view body) {
  R first{};
  if (!json::decode(body, first).ok()) return;
  std::string text = json::encode(first);
  R second{};
  require(json::decode(text, second).ok());
  require(same(first, second));
  require(json::encode(second) == text);
}

// Strings of raw bytes: the writer makes them valid, and from then on they
// are stable.
void writeRawBytes(std::string_view bytes) {
  listRequest raw;
  raw.Node = std::string(bytes);
  raw.Paths = {std::string(bytes), ""};
  listRequest once;
  require(json::decode(json::encode(raw), once).ok());
  require(once.Paths.size() == 2 && once.Paths[0] == once.Node);
  listRequest twice;
  require(json::decode(json::encode(once), twice).ok());
  require(same(once, twice));
}

// Records without a same(): what decodes writes a text that decodes to the
// same text again, with strings either way.
template <class R>
void roundTripText(std::string_view body, json::Strings strings) {
  R first{};
  if (!json::decode(body, first, strings).ok()) return;
  std::string text = json::encode(first, strings);
  R second{};
  require(json::decode(text, second, strings).ok());
  require(json::encode(second, strings) == text);
}

// With exact bytes, any bytes come back exactly as they were.
void exactBytes(std::string_view bytes) {
  readlinkReply raw{std::string(bytes)};
  readlinkReply back;
  require(json::decode(json::encode(raw, json::Strings::kExact), back, json::Strings::kExact).ok());
  require(back.Target == raw.Target);
}

}  // namespace
}  // namespace peekfs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  peekfs::roundTrip<peekfs::helloRequest>(body);
  peekfs::roundTrip<peekfs::readRequest>(body);
  peekfs::roundTrip<peekfs::listRequest>(body);
  peekfs::roundTrip<peekfs::listReply>(body);
  peekfs::writeRawBytes(body);
  for (auto strings : {peekfs::json::Strings::kReplaced, peekfs::json::Strings::kExact}) {
    peekfs::roundTripText<peekfs::helloReply>(body, strings);
    peekfs::roundTripText<peekfs::statReply>(body, strings);
    peekfs::roundTripText<peekfs::listPageRequest>(body, strings);
    peekfs::roundTripText<peekfs::listPageReply>(body, strings);
  }
  peekfs::exactBytes(body);
  return 0;
}
