/*
 * Sends actions through the dispatcher as the app would and checks what comes back at the answer
 * sink. Handlers may hand their work to the blocking pool and return at once, so a test starts an
 * action with run and then blocks in waitFor until the answer with that id arrives. The handlers,
 * the sink and the home directory are process-wide, so each test installs what it needs and puts
 * the home directory back at the end.
 */
#include "core/profile_handlers.h"

#include "core/config_actions.h"
#include "core/dispatcher.h"
#include "engine/common/async/runtime.h"
#include "engine/config/test_fakes.h"
#include "engine/constant/path.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

namespace bk::core {
namespace {

// The actions answer from the blocking pool; collect what reaches the link.
class Answers {
 public:
  // The sink captures this and can be called on pool threads, so the object must stay in place
  // while it is installed.
  Answers() {
    setAnswerSink([this](const ActionResult& r) {
      std::lock_guard lk(mu_);
      got_.push_back(r);
      cv_.notify_all();
    });
  }
  ~Answers() { setAnswerSink(nullptr); }
  // The predicate is checked before the first sleep, so an answer that came early is found. After
  // ten seconds without a match the result is empty, and if an id repeats, the latest answer wins.
  std::optional<ActionResult> waitFor(const std::string& id) {
    std::unique_lock lk(mu_);
    std::optional<ActionResult> out;
    cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      for (const auto& r : got_) {
        if (r.id == id) out = r;
      }
      return out.has_value();
    });
    return out;
  }

 private:
  // Guards got_, which the sink fills while the test thread scans it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ActionResult> got_;
};

// Returns when the handler coroutine has ended, which can be before the answer exists.
void run(Action a) {
  boost::asio::io_context io;
  async::Spawn(io, handleAction(std::move(a)));
  io.run();
}

// The prefix tells an Error answer from a plain string with the same words; other types, such as
// bool, give "?".
std::string text(const ActionResult& r) {
  if (auto* s = std::get_if<std::string>(&r.data)) return *s;
  if (auto* e = std::get_if<Error>(&r.data)) return "error: " + e->Message();
  return "?";
}

TEST(ProfileHandlers, ActionsAnswerThroughTheDispatcher) {
  installProfileHandlers();
  config::SetProxyBuilders(config::testing_fakes::FakeBuilders());
  auto home = support::TempDir::Create("handlers").value();
  std::string oldHome = constant::Path().HomeDir();
  constant::SetHomeDir(home->str());
  Answers answers;
  std::ofstream(home->Sub("src.yaml")) << "mixed-port: 7890\n";
  nlohmann::json imp{{"source", home->Sub("src.yaml")}, {"output", home->Sub("p/out.yaml")}};
  // The parameters travel as a JSON string that itself contains JSON text, hence the dump inside a
  // json value.
  run(Action{"1", "importProfile", nlohmann::json(imp.dump())});
  auto a1 = answers.waitFor("1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(text(*a1), "");
  EXPECT_EQ(a1->code, 0);

  // Import reports a decoding failure as ordinary text.
  run(Action{"2", "importProfile", nlohmann::json("not json")});
  auto a2 = answers.waitFor("2");
  ASSERT_TRUE(a2);
  EXPECT_NE(text(*a2), "");

  nlohmann::json merge{{"output", home->Sub("m.yaml")}, {"members", nlohmann::json::array()}};
  run(Action{"3", "mergeProfiles", nlohmann::json(merge.dump())});
  auto a3 = answers.waitFor("3");
  ASSERT_TRUE(a3);
  // Unlike import, merge fails with an Error, which gives code -1.
  EXPECT_EQ(text(*a3), "error: no profiles to merge");
  EXPECT_EQ(a3->code, -1);

  run(Action{"4", "krsPrepare", std::nullopt});
  auto a4 = answers.waitFor("4");
  ASSERT_TRUE(a4);
  EXPECT_EQ(nlohmann::json::parse(text(*a4))["error"], "missing");
  run(Action{"5", "cancelKrsLookup", std::nullopt});
  auto a5 = answers.waitFor("5");
  ASSERT_TRUE(a5);
  EXPECT_EQ(std::get<bool>(a5->data), true);
  // The name leads out of its directory and gets an empty answer.
  run(Action{"6", "krsDump", nlohmann::json("../x.krs")});
  auto a6 = answers.waitFor("6");
  ASSERT_TRUE(a6);
  EXPECT_EQ(text(*a6), "");
  constant::SetHomeDir(oldHome);
}

TEST(ProfileHandlers, ExportLaysFileProvidersIntoTheProxyList) {
  // Both sets are needed: the profile handlers supply the file reader and the provider expander
  // for the export.
  installConfigHandlers();
  installProfileHandlers();
  auto home = support::TempDir::Create("export").value();
  std::string oldHome = constant::Path().HomeDir();
  constant::SetHomeDir(home->str());
  std::ofstream(home->Sub("sub.yaml")) << "proxies:\n  - {name: F, type: ss, server: 127.0.0.1, port: 1}\n";
  std::ofstream(home->Sub("p.yaml")) << "mixed-port: 7890\nproxies:\n  - {name: own, type: direct}\n"
                                        "proxy-providers:\n  f: {type: file, path: sub.yaml}\nrules:\n  - MATCH,DIRECT\n";
  Answers answers;
  nlohmann::json req{{"path", home->Sub("p.yaml")},
                     {"output", home->Sub("out/p.json")},
                     {"expand-providers", true},
                     {"providers-path", home->Sub("providers")}};
  run(Action{"e1", "exportConfig", nlohmann::json(req.dump())});
  auto a = answers.waitFor("e1");
  ASSERT_TRUE(a);
  EXPECT_EQ(text(*a), "");
  std::ifstream in(home->Sub("out/p.json"));
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing without exceptions lets the assertion below print the offending text.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << ss.str();
  std::vector<std::string> names;
  for (const auto& p : j["proxies"]) names.push_back(p["name"]);
  // The profile's own proxies come first, then the provider's, and the provider section itself is
  // gone.
  EXPECT_EQ(names, (std::vector<std::string>{"own", "F"}));
  EXPECT_FALSE(j.contains("proxy-providers"));
  constant::SetHomeDir(oldHome);
}

}  // namespace
}  // namespace bk::core
