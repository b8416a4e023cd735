/*
 * Creates a uniquely named directory, writes files below it, and deletes the whole tree when the
 * owning object is destroyed.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace bk::support {

Result<std::unique_ptr<TempDir>> TempDir::Create(std::string_view tag) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / fmt::format("bk-{}-XXXXXX", tag)).string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return Failf("temp dir: {}", std::strerror(errno));
  return std::unique_ptr<TempDir>(new TempDir(tmpl));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

Status TempDir::Write(std::string_view name, std::string_view content) const {
  const std::filesystem::path p = Sub(name);
  std::error_code ec;
  // The result in ec isn't checked: if a parent is missing, opening the file fails and the stream
  // test below reports it.
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) return Failf("temp dir: write {}", p.string());
  return Ok();
}

}  // namespace bk::support
