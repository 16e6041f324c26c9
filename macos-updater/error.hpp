// The error value of the updater and the result type that carries it.
//
// An error is a text; an operation that adds context puts its own words, a
// colon and a space before the cause's text, and keeps the cause attached so
// that callers and tests can see what it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zunor {

struct error {
  std::string Text;                    // full text: "context: cause"
  std::shared_ptr<const error> Cause;  // null at the root
};

template <class T>
class [[nodiscard]] result : public std::expected<T, error> {
 public:
  using std::expected<T, error>::expected;
};

// A root error with no cause.
inline std::unexpected<error> fail(std::string text) {
  return std::unexpected<error>(error{std::move(text), nullptr});
}

// An error that adds context to cause: "context: " + cause.Text.
inline std::unexpected<error> wrap(std::string context, error cause) {
  std::string text = std::move(context) + ": " + cause.Text;
  return std::unexpected<error>(
      error{std::move(text), std::make_shared<const error>(std::move(cause))});
}

// A system error: the call and what it touched, then strerror(errnum). The
// cause is the bare system text, so that callers can wrap it as it stands.
std::unexpected<error> systemError(std::string context, int errnum);

// The system's own text for errnum, as strerror gives it.
std::string systemText(int errnum);

}  // namespace zunor
