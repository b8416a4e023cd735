/*
 * Checks the file layer and the permission guard in two settings. The GuardPlain tests run in the
 * current process; the GuardPrivileged tests need an effective user root over another real user,
 * so they skip themselves unless GuardSetuid starts this same binary again under setpriv with the
 * fixture paths in the environment. That parent builds the fixture first and inspects owners,
 * modes and contents once the child has ended, so file names such as new.yaml and profiles/sub
 * must agree in both halves.
 */
#include "core/guard.h"

#include "core/profile_import.h"
#include "engine/config/test_fakes.h"
#include "engine/constant/path.h"

#include "engine/common/clock/clock.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/file_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace bk::core {
namespace {

using support::slurp;
using support::spit;

using support::TempDir;

// Goes through openOutputFile so that its mode and path rules are what gets tested; the descriptor
// is closed on return.
Status writeAll(const std::string& path, std::string_view s) {
  BK_TRY(auto fd, openOutputFile(path));
  if (::write(fd.get(), s.data(), s.size()) != static_cast<ssize_t>(s.size())) return Fail("short write");
  return {};
}

// Uses lstat, so a link reports itself and not its target. A missing path leaves the zeroed
// struct, mode 0 and uid 0, and so fails a check for uid 1000.
struct stat statOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// A plain core (root itself, or any ordinary user) does plain file work.
TEST(GuardPlain, PlainFileOperations) {
  if (isPrivileged()) GTEST_SKIP() << "runs unprivileged";
  auto dir = TempDir::Create("guard").value();
  // An existing output is truncated with its mode kept; a new one is 0600.
  std::string old = dir->Sub("old.yaml");
  // The old text is longer than "new", so the read below would show leftover bytes if the open did
  // not truncate.
  spit(old, "a much longer previous content");
  ::chmod(old.c_str(), 0644);
  ASSERT_TRUE(writeAll(old, "new"));
  EXPECT_EQ(slurp(old), "new");
  EXPECT_EQ(statOf(old).st_mode & 0777, 0644u);
  std::string fresh = dir->Sub("fresh.yaml");
  ASSERT_TRUE(writeAll(fresh, "x"));
  EXPECT_EQ(statOf(fresh).st_mode & 0777, 0600u);

  auto r = readFile(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "new");
  EXPECT_FALSE(readFile(dir->Sub("missing")));

  // A FIFO is refused at once instead of blocking the reader.
  std::string fifo = dir->Sub("fifo");
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = readFile(fifo);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "not a regular file: " + fifo);

  ASSERT_TRUE(makeOutputDirs(dir->Sub("a/b/c"), 0750));
  EXPECT_TRUE(S_ISDIR(statOf(dir->Sub("a/b/c")).st_mode));
  // The intermediate directory is checked too: the mode applies to each level created, not just
  // the last one. A umask of 022 leaves 0750 unchanged.
  EXPECT_EQ(statOf(dir->Sub("a/b")).st_mode & 0777, 0750u);
  ASSERT_TRUE(renameOutput(fresh, dir->Sub("a/b/c/moved")));
  EXPECT_TRUE(outputExists(dir->Sub("a/b/c/moved")));
  ASSERT_TRUE(removeOutput(dir->Sub("a/b/c/moved")));
  EXPECT_FALSE(outputExists(dir->Sub("a/b/c/moved")));

  EXPECT_TRUE(isAllowedHomeDir(dir->str()));
  EXPECT_FALSE(isAllowedHomeDir(""));
  // Not privileged: the guard never runs a pass.
  EXPECT_EQ(syncDirectoryPermissions(dir->str(), 1000, 1000), 0);
}

// Drives the guard by a fake clock: ten pokes within one wait must give two passes, one for the
// first poke and one for the nine that followed.
TEST(GuardPlain, PokesCoalesceIntoTwoPasses) {
  ScopedFakeClock clock;
  boost::asio::io_context io;
  // Keeps io.run() from returning while the guard has nothing queued; it is released at the end,
  // before the join.
  auto work = boost::asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  std::atomic<int> passes{0};
  // Not atomic itself: the pass writes it before incrementing passes, so the test thread may read
  // it once it has seen the count.
  std::string seen;
  {
    PermissionGuard g([&](const std::string& dir) {
      seen = dir;
      ++passes;
    });
    g.setDirectory("/home/x");
    g.start(io.get_executor());
    // Waits in real time, up to about 2 s, until the task sleeps on the fake clock. Advancing
    // earlier would move the time before the task had set its deadline.
    auto waitSleepers = [&](std::size_t n) {
      for (int i = 0; i < 2000 && clock->Sleepers() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(clock->Sleepers(), n);
    };
    g.poke();
    waitSleepers(1);
    // Nine steps of 100 ms make 900 ms, still inside the 2 s wait, so no pass may have run
    // afterwards.
    for (int i = 0; i < 9; ++i) {
      g.poke();
      clock->Advance(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(passes.load(), 0);
    clock->Advance(std::chrono::milliseconds(1100));  // 2 s after the first poke
    for (int i = 0; i < 2000 && passes.load() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(passes.load(), 1);
    waitSleepers(1);  // the one pending poke
    clock->Advance(std::chrono::seconds(2));
    for (int i = 0; i < 2000 && passes.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(passes.load(), 2);
    // With no poke pending, even 10 s more must not bring a third pass.
    clock->Advance(std::chrono::seconds(10));
    EXPECT_EQ(passes.load(), 2);
    g.stop();
  }
  EXPECT_EQ(seen, "/home/x");
  // Without this reset io.run() would not return and the join would hang.
  work.reset();
  t.join();
}

// The privileged half runs in a child started under setpriv (real user
// 1000, effective user root); the parent checks what it left on disk.
const char* kHomeEnv = "BK_GUARD_TEST_HOME";

// Runs in the setpriv child on the fixture built by GuardSetuid. The steps build on each other:
// new.yaml is created, then must survive the refused rename because the parent looks for it.
TEST(GuardPrivileged, FileLayer) {
  const char* home = std::getenv(kHomeEnv);
  if (!home || !isPrivileged()) GTEST_SKIP() << "runs under setpriv from GuardSetuid";
  std::string h = home;
  std::string outside = std::getenv("BK_GUARD_TEST_OUTSIDE");

  // Has to come first, since acceptance sets the home root that the output calls below go through.
  // The trailing slash must be accepted as well.
  ASSERT_TRUE(isAllowedHomeDir(h + "/"));

  // Inputs: the user's own file is read; a root-owned file, a link to it
  // and a hard link to it are refused, and a FIFO is refused without
  // blocking.
  auto own = readFile(h + "/own.yaml");
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(*own, "mixed-port: 7890\n");
  // Each path fails for its own reason. The hard link has no link to resolve but shares the
  // root-owned inode, so the owner gives it away; the FIFO belongs to the real user, so only its
  // file type can refuse it.
  for (const auto& p : {outside + "/secret", h + "/link-to-secret", h + "/hard-to-secret", h + "/fifo"}) {
    auto r = readFile(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "unsafe input path: " + p);
  }

  // Outputs: beneath home only, new files only, owned by the real user.
  ASSERT_TRUE(writeAll(h + "/new.yaml", "n"));
  EXPECT_FALSE(writeAll(h + "/new.yaml", "again"));  // exists: exclusive create fails
  // Covers a climb through "..", an absolute path in another directory and a system path; the
  // message names the path as it was passed in.
  for (const auto& p : {h + "/../escape.yaml", outside + "/abs.yaml", std::string("/etc/bk-guard-test")}) {
    auto r = openOutputFile(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Message(), "unsafe output path: " + p);
  }
  // A link planted at the output name or on the way out is not followed.
  EXPECT_FALSE(openOutputFile(h + "/link-to-secret"));
  // dirlink points to the outside directory, so following it would create the file there. The
  // parent checks that neither planted.yaml nor moved.yaml appeared.
  EXPECT_FALSE(openOutputFile(h + "/dirlink/planted.yaml"));
  EXPECT_FALSE(makeOutputDirs(h + "/dirlink/sub", 0750));
  EXPECT_FALSE(renameOutput(h + "/new.yaml", h + "/dirlink/moved.yaml"));
  // Takes the last component of the outside path and reaches it through "..": /tmp/b becomes
  // home/../b/secret, which names the real file when both directories share a parent.
  EXPECT_FALSE(removeOutput(h + "/../" + std::string(outside.substr(outside.rfind('/') + 1)) + "/secret"));

  ASSERT_TRUE(makeOutputDirs(h + "/profiles/sub", 0750));
  ASSERT_TRUE(writeAll(h + "/profiles/sub/p.yaml.1.tmp", "p"));
  // The write to a temporary name followed by a rename is the way an output gets replaced, because
  // a privileged create refuses an existing name.
  ASSERT_TRUE(renameOutput(h + "/profiles/sub/p.yaml.1.tmp", h + "/profiles/sub/p.yaml"));
  EXPECT_TRUE(outputExists(h + "/profiles/sub/p.yaml"));
  ASSERT_TRUE(writeAll(h + "/gone.yaml", "g"));
  ASSERT_TRUE(removeOutput(h + "/gone.yaml"));
  EXPECT_FALSE(outputExists(h + "/gone.yaml"));

  // Guard pass over root-owned entries: the directory and the single-link
  // file change, the doubly linked file and the link do not.
  ASSERT_EQ(::mkdir((h + "/guard").c_str(), 0755), 0);
  // The top directory goes to the user beforehand, so the count expected below covers only entries
  // inside it.
  ASSERT_EQ(::chown((h + "/guard").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::mkdir((h + "/guard/rootdir").c_str(), 0755), 0);
  // Written by the helper and not through openOutputFile, so the files stay owned by root and give
  // the pass something to change.
  spit(h + "/guard/single", "1");
  spit(h + "/guard/double", "2");
  ASSERT_EQ(::link((h + "/guard/double").c_str(), (h + "/guard/double2").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (h + "/guard/symlink").c_str()), 0);
  // Of the five entries, rootdir and single count. double and double2 are one inode with two
  // links, and symlink is left alone along with its target.
  EXPECT_EQ(syncDirectoryPermissions(h + "/guard", 1000, 1000), 2);
  EXPECT_EQ(statOf(h + "/guard/rootdir").st_uid, 1000u);
  EXPECT_EQ(statOf(h + "/guard/single").st_uid, 1000u);
  EXPECT_EQ(statOf(h + "/guard/double").st_uid, 0u);
  EXPECT_EQ(statOf(outside + "/secret").st_uid, 0u);
  EXPECT_EQ(syncDirectoryPermissions(h + "/guard", 1000, 1000), 0);  // healthy tree: nothing
}

// Runs whole profile imports in the privileged child, so reading the source and replacing the
// output both pass through the guard's rules.
TEST(GuardPrivileged, Import) {
  const char* home = std::getenv(kHomeEnv);
  if (!home || !isPrivileged()) GTEST_SKIP() << "runs under setpriv from GuardSetuid";
  std::string h = home;
  std::string outside = std::getenv("BK_GUARD_TEST_OUTSIDE");
  ASSERT_TRUE(isAllowedHomeDir(h));
  constant::SetHomeDir(h);
  config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
  // The caller's TMPDIR does not widen what a set-uid core reads.
  auto roots = importPathRoots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1], "/tmp");

  // Each import gets an io_context of its own; run() returns when the coroutine has finished and
  // its result is stored. An empty result means success.
  auto run = [](ImportProfileParams p) {
    boost::asio::io_context io;
    std::string out;
    boost::asio::co_spawn(io, handleImportProfile(std::move(p)), [&](std::exception_ptr, std::string s) { out = s; });
    io.run();
    return out;
  };
  ImportProfileParams p;
  p.source = h + "/own.yaml";
  p.output = h + "/profiles/imported.yaml";
  EXPECT_EQ(run(p), "");
  EXPECT_EQ(slurp(p.output), "mixed-port: 7890\n");
  // A second import replaces it through a new temporary file.
  spit(h + "/own2.yaml", "mixed-port: 7891\n");
  // The helper wrote the file as root, and a root-owned source would be refused, so it must be
  // given to the real user before the import.
  ASSERT_EQ(::chown((h + "/own2.yaml").c_str(), 1000, 1000), 0);
  p.source = h + "/own2.yaml";
  EXPECT_EQ(run(p), "");
  EXPECT_EQ(slurp(p.output), "mixed-port: 7891\n");
  EXPECT_EQ(statOf(p.output).st_uid, 1000u);

  p.source = h + "/hard-to-secret";
  EXPECT_EQ(run(p), "unsafe input path: " + p.source);
  p.source = h + "/own.yaml";
  p.output = h + "/dirlink/planted.yaml";
  // Only some error is required here; the parent confirms that nothing was written behind the
  // link.
  EXPECT_NE(run(p), "");
}

TEST(GuardPrivileged, HomeDirAcceptance) {
  const char* home = std::getenv(kHomeEnv);
  if (!home || !isPrivileged()) GTEST_SKIP() << "runs under setpriv from GuardSetuid";
  // Root-owned directory: refused even though SAFE_PATHS names another.
  EXPECT_FALSE(isAllowedHomeDir(std::getenv("BK_GUARD_TEST_OUTSIDE")));
  EXPECT_FALSE(isAllowedHomeDir(""));
  EXPECT_TRUE(isAllowedHomeDir(home));
}

// Builds the fixture as root, runs the privileged tests in a child with real user 1000, then
// judges the result from the disk and the child's output.
TEST(GuardSetuid, UnderSetpriv) {
  // A real root user is needed to give files to uid 1000 and to let setpriv set the ids.
  if (::getuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  auto home = TempDir::Create("guard-home").value();
  auto outside = TempDir::Create("guard-outside").value();
  ::chmod(home->str().c_str(), 0755);
  ::chmod(outside->str().c_str(), 0755);
  ASSERT_EQ(::chown(home->str().c_str(), 1000, 1000), 0);
  spit(home->Sub("own.yaml"), "mixed-port: 7890\n");
  ASSERT_EQ(::chown(home->Sub("own.yaml").c_str(), 1000, 1000), 0);
  spit(outside->Sub("secret"), "root only");
  ::chmod(outside->Sub("secret").c_str(), 0600);
  ASSERT_EQ(::symlink(outside->Sub("secret").c_str(), home->Sub("link-to-secret").c_str()), 0);
  // A hard link cannot cross file systems, so both temporary directories must lie on the same one.
  ASSERT_EQ(::link(outside->Sub("secret").c_str(), home->Sub("hard-to-secret").c_str()), 0);
  ASSERT_EQ(::symlink(outside->str().c_str(), home->Sub("dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(home->Sub("fifo").c_str(), 0600), 0);
  ::lchown(home->Sub("fifo").c_str(), 1000, 1000);

  std::string self(4096, '\0');
  // readlink returns the length and adds no terminator, so the buffer is cut to the path itself.
  self.resize(::readlink("/proc/self/exe", self.data(), self.size()));
  // The filter picks only the GuardPrivileged tests, which keeps the child from running this test
  // again and starting children of its own.
  auto child = support::Subprocess::Start(
      {"setpriv", "--ruid", "1000", "--rgid", "1000", "--euid", "0", "--egid", "0", "--keep-groups", self,
       "--gtest_filter=GuardPrivileged.*"},
      {std::string(kHomeEnv) + "=" + home->str(), "BK_GUARD_TEST_OUTSIDE=" + outside->str(),
       "SAFE_PATHS=" + home->str()});
  ASSERT_TRUE(child) << child.error().Message();
  auto rc = (*child)->Wait(std::chrono::seconds(60));
  std::string out = (*child)->Output();
  ASSERT_TRUE(rc) << out;
  EXPECT_EQ(*rc, 0) << out;
  // Skipped tests also exit with 0, so the exit code alone proves little. The count is that of the
  // GuardPrivileged tests and must change when one is added.
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;

  // What the privileged child created belongs to the real user.
  for (const auto& p : {home->Sub("new.yaml"), home->Sub("profiles"), home->Sub("profiles/sub"),
                        home->Sub("profiles/sub/p.yaml"), home->Sub("profiles/imported.yaml")}) {
    auto st = statOf(p);
    EXPECT_EQ(st.st_uid, 1000u) << p;
    EXPECT_EQ(st.st_gid, 1000u) << p;
  }
  EXPECT_EQ(statOf(home->Sub("profiles/sub")).st_mode & 0777, 0750u);
  // The 0600 given to the temporary file must survive the rename to the final name.
  EXPECT_EQ(statOf(home->Sub("profiles/sub/p.yaml")).st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(outside->Sub("secret")), "root only");
  struct stat st {};
  EXPECT_NE(::lstat(outside->Sub("planted.yaml").c_str(), &st), 0);
  EXPECT_NE(::lstat(outside->Sub("moved.yaml").c_str(), &st), 0);
}

}  // namespace
}  // namespace bk::core
