/*
 * Implements the four kinds of single matcher and the factory that picks one. New copies the
 * pattern into the matcher, or compiles it for a regular expression, so nothing refers to the
 * caller's string afterwards. Match works on that stored form without changing it, and String
 * gives the pattern back with a prefix for its kind.
 */
#include "engine/component/geodata/strmatcher/strmatcher.h"

#include <re2/re2.h>

#include <cstdlib>
#include <cstdio>

namespace bk::component::geodata::strmatcher {

namespace {

class fullMatcher final : public Matcher {
 public:
  explicit fullMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override { return name == p_; }
  std::string String() const override { return "full:" + p_; }

 private:
  std::string p_;
};

class substrMatcher final : public Matcher {
 public:
  explicit substrMatcher(std::string p) : p_(std::move(p)) {}
  // An empty pattern is found at position 0 and so matches every name.
  bool Match(std::string_view name) const override { return name.find(p_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + p_; }

 private:
  std::string p_;
};

class domainMatcher final : public Matcher {
 public:
  explicit domainMatcher(std::string p) : p_(std::move(p)) {}
  bool Match(std::string_view name) const override {
    if (!name.ends_with(p_)) return false;
    if (name.size() == p_.size()) return true;
    // The size test above keeps this index from going below zero. For pattern "example.com",
    // "a.example.com" has '.' at index 1 and matches, while "aexample.com" has 'a' at index 0 and
    // does not.
    return name[name.size() - p_.size() - 1] == '.';
  }
  std::string String() const override { return "domain:" + p_; }

 private:
  std::string p_;
};

class regexMatcher final : public Matcher {
 public:
  explicit regexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view name) const override {
    // PartialMatch is unanchored, so an expression meant for the whole name needs its own ^ and $.
    return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

}  // namespace

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return std::make_shared<fullMatcher>(std::string(pattern));
    case Type::Substr:
      return std::make_shared<substrMatcher>(std::string(pattern));
    case Type::Domain:
      return std::make_shared<domainMatcher>(std::string(pattern));
    case Type::Regex: {
      RE2::Options opts;
      // RE2 would otherwise log a bad expression itself; here the failure reaches the caller
      // through the returned error.
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
      if (!re->ok()) return Fail(Error(fmt::format("error parsing regexp: {}", re->error())));
      return std::make_shared<regexMatcher>(std::move(re));
    }
  }
  std::fputs("Unknown type\n", stderr);
  std::abort();
}

}  // namespace bk::component::geodata::strmatcher
