// Installs a web dashboard from a zip or tar.gz archive. The archive is
// unpacked into a temporary folder first; only a complete, safe extraction
// replaces the dashboard folder's content.
#pragma once

#include "engine/common/errors/error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace bk::component::updater {

enum class CompressionType { Unknown = 0, Zip = 1, TarGz = 2 };
std::string_view String(CompressionType t);

// Limits on what one archive may unpack to; settable for tests.
struct ExtractLimits {
  std::uint64_t max_bytes = 512ull << 20;
  std::uint64_t max_entries = 100'000;
};
void SetExtractLimits(ExtractLimits limits);

class UIUpdater {
 public:
  // The folder comes from a profile: it must be a safe path, the name may
  // hold no separator or "..", and the folder is never the home directory.
  static Result<std::unique_ptr<UIUpdater>> New(std::string_view external_ui, std::string_view external_ui_url,
                                                std::string_view external_ui_name);

  // Only when automatic download is on and the folder is empty or missing;
  // failures go to the log.
  void AutoDownloadUI();
  Status DownloadUI();

  const std::string& Path() const { return external_ui_path_; }
  bool AutoDownload() const { return auto_download_ui_; }

 private:
  UIUpdater() = default;
  Status DownloadLocked();

  std::string external_ui_url_;
  std::string external_ui_path_;
  bool auto_download_ui_ = false;
  std::mutex mutex_;
};

// Unpacks a zip or tar.gz archive into dest (created). Exposed for tests.
Status Extract(std::string_view data, const std::string& dest);

// The updater of the applied configuration; the controller's UI route asks
// it for a forced download. Replaced on every apply.
void SetCurrentUIUpdater(std::shared_ptr<UIUpdater> u);
std::shared_ptr<UIUpdater> CurrentUIUpdater();

}  // namespace bk::component::updater
