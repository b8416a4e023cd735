/*
 * Reads whole files through POSIX calls and supplies the home directory paths and the code
 * comparison the loaders use.
 */
#include "engine/component/geodata/read_file.h"

#include "engine/component/geodata/loader.h"
#include "engine/constant/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bk::component::geodata {

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  std::string out;
  struct stat st{};
  // The size is only a hint for reserve. The loop runs until read returns 0, so a file that grows
  // meanwhile is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(FileError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string HomeFile(std::string_view file) { return constant::JoinPath({constant::Path().HomeDir(), file}); }

// Folds A to Z only, independent of the locale: "CN" equals "cn", while bytes above 127 must be
// identical.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace bk::component::geodata
