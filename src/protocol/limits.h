// The protocol's version and fixed limits, shared by the helper and its
// clients. None of them is configurable; HELLO only reports them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace peekfs {

// The only protocol version there is.
inline constexpr int64_t protocolVersion = 1;

// Requests that may run at once; HELLO may ask for fewer.
inline constexpr int64_t maxInFlightLimit = 64;

// Every frame starts with a 13-byte header.
inline constexpr size_t frameHeaderSize = 13;
// A READ_DATA body starts with an 8-byte data header.
inline constexpr size_t dataHeaderSize = 8;
// Data bytes in one READ_DATA: 16 MiB.
inline constexpr size_t maxReadLength = 16777216;
// The largest payload in either direction: a READ_DATA body holding
// maxReadLength bytes.
inline constexpr size_t maxFramePayload = dataHeaderSize + maxReadLength;
static_assert(maxFramePayload == 16777224);

// Directories named by one LIST.
inline constexpr size_t maxListPaths = 64;

// The largest LIST_PAGE reply body (extension "list_pages"): a page ends
// before an entry that could take it past this.
inline constexpr size_t maxListPageBytes = 256 * 1024;

// The longest link target READLINK gives (extension "readlink"); Linux
// keeps them below 4096 bytes.
inline constexpr size_t maxLinkTarget = 65536;

// The `message` of an ERROR is cut to this many bytes.
inline constexpr size_t maxErrorMessage = 65536;

}  // namespace peekfs
