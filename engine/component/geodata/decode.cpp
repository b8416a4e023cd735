// The streaming search of the memory-conserving loader.
#include "engine/component/geodata/loader.h"
#include "engine/component/geodata/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bk::component::geodata {

// The errors are function-local statics, built on first use, so callers get a reference that stays
// valid.
const Error& ErrCodeNotFound() {
  static const Error e("code not found");
  return e;
}
const Error& ErrFailedToReadBytes() {
  static const Error e("failed to read bytes");
  return e;
}
const Error& ErrFailedToReadExpectedLenBytes() {
  static const Error e("failed to read expected length of bytes");
  return e;
}
const Error& ErrInvalidGeodataFile() {
  static const Error e("invalid geodata file");
  return e;
}
const Error& ErrInvalidGeodataVarInt() {
  static const Error e("invalid geodata varint length");
  return e;
}

namespace {

constexpr std::size_t kBufSize = 16384;

// A forward reader over a file descriptor with one 16 KiB buffer.
class FileScanner {
 public:
  explicit FileScanner(int fd) : fd_(fd), buf_(kBufSize) {}
  // The scanner owns the descriptor, so each return in Decode closes it.
  ~FileScanner() { ::close(fd_); }

  // 1 byte read, 0 at end of file, -1 on error.
  int Byte(std::uint8_t& out) {
    // Refills only once the buffer is used up. A failed read and the end of the file both stop
    // here, and fill_error_ tells them apart.
    if (pos_ == len_ && Fill() <= 0) return fill_error_ ? -1 : 0;
    out = buf_[pos_++];
    return 1;
  }
  // Reads exactly n bytes into out; false at end of file or error.
  bool Read(std::uint8_t* out, std::size_t n, bool& error) {
    error = false;
    while (n > 0) {
      if (pos_ == len_ && Fill() <= 0) {
        error = fill_error_;
        return false;
      }
      // A request may span several buffers; each round copies what is left in this one, at most n
      // bytes.
      std::size_t take = std::min(n, len_ - pos_);
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + take), out);
      pos_ += take;
      out += take;
      n -= take;
    }
    return true;
  }
  // Skips n bytes: from the buffer when they are there, else by seeking.
  bool Skip(std::uint64_t n) {
    if (n <= len_ - pos_) {
      pos_ += static_cast<std::size_t>(n);
      return true;
    }
    // The descriptor already stands at the end of the buffered data, so only the part beyond it is
    // sought. With 100 bytes buffered and 250 to skip, the seek is 150.
    const std::uint64_t beyond = n - (len_ - pos_);
    // The buffer no longer matches the file position and must be dropped, or the next read would
    // return old bytes.
    pos_ = len_ = 0;
    // Seeking past the end succeeds; the next read then reports the end of the file.
    return ::lseek(fd_, static_cast<off_t>(beyond), SEEK_CUR) >= 0;
  }

 private:
  ssize_t Fill() {
    ssize_t n;
    // A read interrupted by a signal is repeated instead of being reported as an error.
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    fill_error_ = n < 0;
    pos_ = 0;
    len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool fill_error_ = false;
};

// Reads a varint, keeping its bytes. End of file gives "code not found".
Status ReadVarint(FileScanner& s, std::uint64_t& value, std::vector<std::uint8_t>& raw) {
  value = 0;
  raw.clear();
  for (int i = 0;; ++i) {
    std::uint8_t b = 0;
    int r = s.Byte(b);
    if (r < 0) return Fail(ErrFailedToReadBytes());
    if (r == 0) return Fail(ErrCodeNotFound());
    // Nine bytes carry 63 bits, so a tenth may add only one more: its value must be 0 or 1, and an
    // eleventh byte is refused.
    if (i >= 10 || (i == 9 && b > 1)) return Fail(ErrInvalidGeodataVarInt());
    raw.push_back(b);
    // Low groups come first: 0xAC 0x02 gives 44 + (2 << 7) = 300. A clear top bit ends the number.
    value |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) return Ok();
  }
}

Status ExpectTag(FileScanner& s) {
  std::uint8_t b = 0;
  int r = s.Byte(b);
  if (r < 0) return Fail(ErrFailedToReadBytes());
  if (r == 0) return Fail(ErrCodeNotFound());
  // 0x0A is protobuf field 1 with a length (1 << 3 | 2). It opens both an entry and the code
  // inside it, so a file that puts another field first is refused here.
  if (b != 0x0A) return Fail(ErrInvalidGeodataFile());
  return Ok();
}

}  // namespace

// Walks the entries without loading the file and returns the body of the one whose code matches,
// ignoring case. The outer tag and length are left out. Reaching the end of the file means "code
// not found".
Result<std::string> Decode(const std::string& path, std::string_view code) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("failed to open file: {}, base error: {}", path, FileError("open", path, errno).Message());
  struct stat st{};
  // If the size can't be read it counts as 0, and the checks below then refuse any entry with a
  // non-empty code.
  const std::uint64_t file_size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  FileScanner s(fd);
  std::vector<std::uint8_t> lraw, craw;
  std::string entry_code;
  while (true) {
    BK_CHECK(ExpectTag(s));
    std::uint64_t L = 0;
    BK_CHECK(ReadVarint(s, L, lraw));
    BK_CHECK(ExpectTag(s));
    std::uint64_t C = 0;
    BK_CHECK(ReadVarint(s, C, craw));
    // Taken from the bytes actually read, since a varint may be written longer than its value
    // needs.
    const std::uint64_t V = craw.size();
    // The code field must lie inside its entry, and neither may claim more
    // bytes than the file has.
    if (C > file_size || 1 + V + C > L) return Fail(ErrInvalidGeodataFile());
    entry_code.resize(static_cast<std::size_t>(C));
    bool err = false;
    if (!s.Read(reinterpret_cast<std::uint8_t*>(entry_code.data()), entry_code.size(), err)) {
      return Fail(err ? ErrFailedToReadBytes() : ErrCodeNotFound());
    }
    // Cannot wrap below zero after the check above. For L = 20, V = 1 and C = 2, 16 bytes remain.
    const std::uint64_t rest = L - 1 - V - C;
    if (EqualFoldASCII(entry_code, code)) {
      // Checked before L bytes are reserved. Entries that are skipped allocate nothing for their
      // body and need no such check.
      if (L > file_size) return Fail(ErrFailedToReadExpectedLenBytes());
      std::string out;
      out.reserve(static_cast<std::size_t>(L));
      out.push_back('\x0A');
      // Tag, length and code were consumed while searching, so they are put back in front to make
      // the body complete.
      out.append(craw.begin(), craw.end());
      out += entry_code;
      out.resize(static_cast<std::size_t>(L));
      if (!s.Read(reinterpret_cast<std::uint8_t*>(out.data()) + (1 + V + C), static_cast<std::size_t>(rest), err)) {
        return Fail(err ? ErrFailedToReadBytes() : ErrFailedToReadExpectedLenBytes());
      }
      return out;
    }
    if (!s.Skip(rest)) return Fail(ErrFailedToReadBytes());
  }
}

}  // namespace bk::component::geodata
