// GoogleTest matchers for Result<T, E>, so that a failed check shows the
// error's message text instead of "Value of: r.has_value()":
//
//   EXPECT_THAT(parse(text), IsOk());
//   EXPECT_THAT(parse(text), IsOkAndHolds(Field(&Template::tokens, SizeIs(2))));
//   EXPECT_THAT(copy(a, b), IsErrorWith("checksum mismatch"));
//   EXPECT_THAT(copy(a, b), IsErrorWith(HasSubstr("Permission denied")));
//
// An error's text is its `message`, a member or a member function.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace trovana {

namespace test::internal {

template <typename E>
std::string error_text(const E& error) {
  if constexpr (requires { error.message(); })
    return std::string(error.message());
  else
    return error.message;
}

template <typename R>
using ValueOf = std::remove_cvref_t<decltype(std::declval<const R&>().value())>;

template <typename R>
class IsOkImpl : public ::testing::MatcherInterface<const R&> {
 public:
  void DescribeTo(std::ostream* out) const override { *out << "holds a value"; }
  void DescribeNegationTo(std::ostream* out) const override { *out << "is an error"; }
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const override {
    if (result.has_value()) return true;
    *listener << "which is an error";
    return false;
  }
};

template <typename R>
class IsOkAndHoldsImpl : public ::testing::MatcherInterface<const R&> {
 public:
  template <typename Inner>
  explicit IsOkAndHoldsImpl(const Inner& inner)
      : inner_(::testing::SafeMatcherCast<const ValueOf<R>&>(inner)) {}

  void DescribeTo(std::ostream* out) const override {
    *out << "holds a value that ";
    inner_.DescribeTo(out);
  }
  void DescribeNegationTo(std::ostream* out) const override {
    *out << "is an error, or holds a value that ";
    inner_.DescribeNegationTo(out);
  }
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const override {
    if (!result.has_value()) {
      *listener << "which is an error";
      return false;
    }
    ::testing::StringMatchResultListener inner_listener;
    const bool matches = inner_.MatchAndExplain(result.value(), &inner_listener);
    if (!inner_listener.str().empty()) *listener << "whose value " << inner_listener.str();
    return matches;
  }

 private:
  const ::testing::Matcher<const ValueOf<R>&> inner_;
};

template <typename R>
class IsErrorWithImpl : public ::testing::MatcherInterface<const R&> {
 public:
  explicit IsErrorWithImpl(::testing::Matcher<const std::string&> text) : text_(std::move(text)) {}

  void DescribeTo(std::ostream* out) const override {
    *out << "is an error whose message ";
    text_.DescribeTo(out);
  }
  void DescribeNegationTo(std::ostream* out) const override {
    *out << "holds a value, or is an error whose message ";
    text_.DescribeNegationTo(out);
  }
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const override {
    if (result.has_value()) {
      *listener << "which holds a value";
      return false;
    }
    return text_.MatchAndExplain(error_text(result.error()), listener);
  }

 private:
  const ::testing::Matcher<const std::string&> text_;
};

class IsOkMatcher {
 public:
  template <typename R>
  operator ::testing::Matcher<const R&>() const {
    return ::testing::Matcher<const R&>(new IsOkImpl<R>());
  }
};

template <typename Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}
  template <typename R>
  operator ::testing::Matcher<const R&>() const {
    return ::testing::Matcher<const R&>(new IsOkAndHoldsImpl<R>(inner_));
  }

 private:
  Inner inner_;
};

class IsErrorWithMatcher {
 public:
  explicit IsErrorWithMatcher(::testing::Matcher<const std::string&> text)
      : text_(std::move(text)) {}
  template <typename R>
  operator ::testing::Matcher<const R&>() const {
    return ::testing::Matcher<const R&>(new IsErrorWithImpl<R>(text_));
  }

 private:
  ::testing::Matcher<const std::string&> text_;
};

}  // namespace test::internal

namespace test {

// The result holds a value.
inline internal::IsOkMatcher IsOk() { return {}; }

// The result holds a value that `inner` (a matcher or a value) matches.
template <typename Inner>
internal::IsOkAndHoldsMatcher<Inner> IsOkAndHolds(Inner inner) {
  return internal::IsOkAndHoldsMatcher<Inner>(std::move(inner));
}

// The result is an error whose message is `text`, or matches it.
inline internal::IsErrorWithMatcher IsErrorWith(::testing::Matcher<const std::string&> text) {
  return internal::IsErrorWithMatcher(std::move(text));
}

}  // namespace test

// Failure messages show a result as its value or its error's message (the
// matchers' explanations leave it to this).
template <typename T, typename E>
void PrintTo(const Result<T, E>& result, std::ostream* out) {
  if (!result.has_value()) {
    *out << "error \"" << test::internal::error_text(result.error()) << "\"";
    return;
  }
  if constexpr (std::is_void_v<T>) {
    *out << "success";
  } else {
    *out << "value " << ::testing::PrintToString(result.value());
  }
}

}  // namespace trovana
