// Pasted node text (a document, a list of entries, share links or a base64
// list of them) into proxy entries, each proven by building its outbound.
#pragma once

#include "engine/common/errors/error.h"
#include "engine/common/structure/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace bk::core::config {

struct parseNodesInvalidItem {
  std::string name;
  std::string error;
};

struct parseNodesOutcome {
  std::vector<structure::Value> proxies;
  std::vector<parseNodesInvalidItem> invalid;
  std::string error;  // empty when at least one entry is usable
};

std::vector<structure::Value> nodeMappings(const structure::Value& doc);
parseNodesOutcome parseNodes(std::string_view text);
// The action's answer: {"proxies", "invalid", "invalidItems", "error"}.
std::string handleParseNodes(std::string_view text);

}  // namespace bk::core::config
