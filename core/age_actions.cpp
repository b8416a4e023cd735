#include "core/age_actions.h"

#include "core/dispatcher.h"
#include "core/lifecycle.h"
#include "engine/common/text/json_writer.h"
#include "engine/component/age/age.h"

#include <nlohmann/json.hpp>

namespace bk::core {

namespace {

namespace asio = boost::asio;

asio::awaitable<void> handleGenerateAgeKeyPair(const Call& c) {
  const auto& d = c.action().data;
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
  nlohmann::json j = nlohmann::json::parse(c.text(), nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    data = j.value("data", std::string());
    key = j.value("age-secret-key", std::string());
  }
  std::string plain;
  {
    auto guard = co_await ageMu().Lock();
    std::vector<std::string> keys;
    if (!key.empty()) keys.push_back(key);
    // A failure's reason is not reported: it may speak of the key.
    if (auto r = age::DecryptBytes(data, keys)) plain = std::move(*r);
  }
  c.answer(std::move(plain));
}

}  // namespace

void installAgeHandlers() {
  registerHandler("generateAgeKeyPair", handleGenerateAgeKeyPair);
  registerHandler("convertAgeSecretKeyToPublicKey", handleConvertAgeSecretKey);
  registerHandler("decryptAgeConfig", handleDecryptAgeConfig);
}

}  // namespace bk::core
