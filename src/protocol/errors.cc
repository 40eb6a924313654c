/*
 * Translates between the protocol's error names, their wire text and the system's error numbers,
 * all from one constant table. Lookups by enum value index the table directly, while lookups by
 * text scan its rows.
 */
#include "protocol/errors.h"

#include <errno.h>

#include <array>

namespace peekfs {
namespace {

struct NameRow {
  ErrorName name;
  std::string_view text;
  int number;
};

// In the order of the enum, so that a name indexes its own row.
constexpr std::array<NameRow, 8> kNames = {{
    {ErrorName::kEACCES, "EACCES", EACCES},
    {ErrorName::kEIO, "EIO", EIO},
    {ErrorName::kEISDIR, "EISDIR", EISDIR},
    {ErrorName::kENOENT, "ENOENT", ENOENT},
    {ErrorName::kENOTDIR, "ENOTDIR", ENOTDIR},
    {ErrorName::kELOOP, "ELOOP", ELOOP},
    {ErrorName::kEPROTO, "EPROTO", EPROTO},
    {ErrorName::kESTALE, "ESTALE", ESTALE},
}};

// Moving a row or an enumerator without the other breaks the build here; otherwise rowOf would
// return another name's text and number. The loop walks the rows, so a new enumerator needs its
// row added too.
constexpr bool rowsFollowTheEnum() {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (static_cast<size_t>(kNames[i].name) != i) return false;
  }
  return true;
}
static_assert(rowsFollowTheEnum());

const NameRow& rowOf(ErrorName name) {
  return kNames[static_cast<size_t>(name)];
}

}  // namespace

std::string_view errorNameText(ErrorName name) {
  return rowOf(name).text;
}

std::optional<ErrorName> parseErrorName(std::string_view text) {
  for (const NameRow& row : kNames) {
    if (row.text == text) return row.name;
  }
  return std::nullopt;
}

int errnoValue(ErrorName name) {
  return rowOf(name).number;
}

int errnoValue(std::string_view text) {
  auto name = parseErrorName(text);
  // "EPERM" has no row, for example, and so becomes EIO.
  return name ? errnoValue(*name) : EIO;
}

}  // namespace peekfs
