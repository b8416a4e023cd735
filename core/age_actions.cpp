/*
 * Connects the age encryption functions to named core actions. installAgeHandlers registers the
 * handlers; three of them do their work and answer within the call, while ageCrypt hands its work
 * to the blocking executor and replies later. Both decryption paths hold the lock from ageMu()
 * around age::DecryptBytes; encryption and key handling run without it.
 */
#include "core/age_actions.h"

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/json_writer.h"
#include "engine/component/age/age.h"

#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <cctype>

namespace bk::core {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> handleGenerateAgeKeyPair(const Call& c) {
  const auto& d = c.action().data;
  // Only this exact string selects the hybrid pair; missing data or any other value gives X25519.
  bool hybrid = d && d->is_string() && d->get_ref<const std::string&>() == "mlkem768x25519";
  auto pair = hybrid ? age::GenHybridKeyPair() : age::GenX25519KeyPair();
  if (!pair) {
    c.answer(pair.error(), -1);
    co_return;
  }
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject().Key("public-key").String(pair->public_key).Key("secret-key").String(pair->secret_key).EndObject();
  c.answer(JsonText{std::move(out)});
}

asio::awaitable<void> handleConvertAgeSecretKey(const Call& c) {
  std::vector<std::string> keys{c.text()};
  auto pub = age::ToPublicKeys(keys);
  if (!pub) {
    c.answer(pub.error(), -1);
  } else if (pub->empty()) {
    c.answer(Error("no public keys found"), -1);
  } else {
    c.answer((*pub)[0]);
  }
  co_return;
}

asio::awaitable<void> handleDecryptAgeConfig(const Call& c) {
  // Undecodable JSON: the whole text is the data.
  std::string data = c.text(), key;
  // With exceptions turned off, a parse failure yields a discarded value, tested below.
  nlohmann::json j = nlohmann::json::parse(c.text(), nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    // An object without "data" gives an empty text, not the whole input.
    data = j.value("data", std::string());
    key = j.value("age-secret-key", std::string());
  }
  std::string plain;
  {
    // The inner block releases the lock before the answer is sent.
    auto guard = co_await ageMu().Lock();
    std::vector<std::string> keys;
    if (!key.empty()) keys.push_back(key);
    // A failure's reason is not reported: it may speak of the key.
    if (auto r = age::DecryptBytes(data, keys)) plain = std::move(*r);
  }
  // After a failed decryption plain is still empty, so the answer is an empty text.
  c.answer(std::move(plain));
}

constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::size_t kReleaseMemoryAbove = 1 << 20;

std::string trimSpace(std::string_view s) {
  // Takes unsigned char because isspace is undefined for negative values, which bytes above 127
  // can be as plain char.
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Takes its arguments by value because it runs on after the handler that spawned it has returned.
asio::awaitable<void> runAgeCrypt(std::function<void(std::string)> reply, std::string data) {
  std::string answer = co_await HandleAgeCrypt(std::move(data));
  reply(std::move(answer));
}

}  // namespace

// Reports failures inside the returned JSON: both keys are written, with "data" empty on an error
// and "error" empty on success.
asio::awaitable<std::string> HandleAgeCrypt(std::string data) {
  std::string mode, input;
  std::vector<std::string> keys;
  // Undecodable fields stay empty.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    if (auto it = j.find("mode"); it != j.end() && it->is_string()) mode = it->get<std::string>();
    if (auto it = j.find("data"); it != j.end() && it->is_string()) input = it->get<std::string>();
    if (auto it = j.find("keys"); it != j.end() && it->is_array()) {
      for (const auto& k : *it) {
        // Entries that are not strings, or are blank after trimming, are left out.
        if (!k.is_string()) continue;
        std::string t = trimSpace(k.get_ref<const std::string&>());
        if (!t.empty()) keys.push_back(std::move(t));
      }
    }
  }
  bool large = input.size() > kReleaseMemoryAbove;
  Result<std::string> r;
  if (mode == "encrypt") {
    r = age::EncryptBytes(input, keys);
  } else {
    std::string armored = trimSpace(input);
    // Checked before the lock is taken, so text without the armor header neither waits for it nor
    // reaches the decoder.
    if (!armored.starts_with(kArmorHeader)) {
      r = std::unexpected(Error("not age encrypted"));
    } else {
      auto guard = co_await ageMu().Lock();
      r = age::DecryptBytes(armored, keys);
    }
  }
  std::string out;
  text::JsonWriter w(out);
  w.BeginObject();
  w.Key("data").String(r ? *r : std::string());
  w.Key("error").String(r ? std::string() : r.error().Message());
  w.EndObject();
  // After an input above 1 MiB, asks the allocator to give free heap memory back to the system.
  if (large) malloc_trim(0);
  co_return out;
}

void installAgeHandlers() {
  registerHandler("generateAgeKeyPair", handleGenerateAgeKeyPair);
  registerHandler("convertAgeSecretKeyToPublicKey", handleConvertAgeSecretKey);
  registerHandler("decryptAgeConfig", handleDecryptAgeConfig);
  registerHandler("ageCrypt", [](const Call& c) -> asio::awaitable<void> {
    async::Spawn(async::Runtime::Default().Blocking().get_executor(), runAgeCrypt(c.reply(), c.text()));
    co_return;
  });
}

}  // namespace bk::core
