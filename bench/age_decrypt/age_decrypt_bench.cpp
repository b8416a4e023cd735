// Armored decryption of a 50 MB file: our DecryptBytes against `age -d`, on
// the same file in one run. The file is encrypted once by the age tool.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/component/age/age.h"

namespace {

namespace fs = std::filesystem;
// Decimal megabytes, 50,000,000 bytes. The decrypt benchmarks also compare each result's size with
// this.
constexpr size_t kSize = 50 * 1000 * 1000;

// Prepares a directory with a key and an armored file, using the external age tools. A failed step
// returns early with ok still false, so a benchmark must test ok before it uses the other fields.
struct Fixture {
  fs::path dir;
  std::string key_text;
  std::string armored_path;
  bool ok = false;

  Fixture() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/age_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    std::string plain = (dir / "plain").string();
    {
      // The inner scope closes the stream, which flushes the last bytes to disk before age reads
      // the file.
      std::ofstream f(plain, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
      for (size_t done = 0; done < kSize; done += block.size()) {
        // The last write is cut to the remainder: 47 full blocks of 1,048,576 bytes make
        // 49,283,072, and the 48th write adds 716,928.
        f.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), kSize - done)));
      }
    }
    std::string key = (dir / "key.txt").string();
    armored_path = (dir / "file.age").string();
    if (system(("age-keygen -o " + key + " 2>/dev/null").c_str()) != 0) return;
    std::ifstream kf(key);
    std::stringstream ss;
    ss << kf.rdbuf();
    key_text = ss.str();
    // 14 is the length of the "# public key: " label, so the text starts at the key itself; the
    // next line cuts it at the line end.
    std::string pub = key_text.substr(key_text.find("# public key: ") + 14);
    pub = pub.substr(0, pub.find('\n'));
    if (system(("age -e -a -r " + pub + " -o " + armored_path + " " + plain).c_str()) != 0) return;
    // The key file has to stay, because BM_AgeTool passes its path to the tool.
    fs::remove(plain);
    ok = true;
  }
  // Also runs after a failed setup, since the constructor returns normally. dir is empty when
  // mkdtemp failed, and then there is nothing to remove.
  ~Fixture() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string KeyPath() const { return (dir / "key.txt").string(); }
};

// Built on the first call and shared by the three benchmarks, so the slow encryption runs once;
// the directory is removed at program exit.
Fixture& Get() {
  static Fixture f;
  return f;
}

std::string ReadAll(const std::string& path) {
  std::string data(fs::file_size(path), '\0');
  std::ifstream f(path, std::ios::binary);
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void BM_DecryptBytes(benchmark::State& state) {
  auto& f = Get();
  if (!f.ok) {
    state.SkipWithError("age tools not available");
    return;
  }
  // Read before the loop, so the timing covers decryption without file access.
  std::string data = ReadAll(f.armored_path);
  std::vector<std::string> keys{f.key_text};
  for (auto _ : state) {
    auto r = bk::age::DecryptBytes(data, keys);
    if (!r || r->size() != kSize) {
      state.SkipWithError("decryption failed");
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Reading the file included, as the tool must.
void BM_DecryptBytesFromFile(benchmark::State& state) {
  auto& f = Get();
  if (!f.ok) {
    state.SkipWithError("age tools not available");
    return;
  }
  std::vector<std::string> keys{f.key_text};
  for (auto _ : state) {
    auto r = bk::age::DecryptBytes(ReadAll(f.armored_path), keys);
    if (!r || r->size() != kSize) {
      state.SkipWithError("decryption failed");
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_AgeTool(benchmark::State& state) {
  auto& f = Get();
  if (!f.ok) {
    state.SkipWithError("age tools not available");
    return;
  }
  // Each iteration also pays for a shell, the start of the process and its reading of the file;
  // the output is discarded.
  std::string cmd = "age -d -i " + f.KeyPath() + " -o /dev/null " + f.armored_path;
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("age -d failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// Wall time is needed for comparison with the tool, whose work happens in a child process and is
// missing from this process's CPU time.
BENCHMARK(BM_DecryptBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_DecryptBytesFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_AgeTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
