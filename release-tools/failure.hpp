// Why a command did not do what it was asked, in the three kinds its exit
// status tells apart. Callers test the kind, never the text.
#pragma once

#include <expected>
#include <utility>

#include "error.hpp"

namespace zunor::release {

enum class failureKind {
  failed,     // an input could not be read or used, or an operation failed: exit status 1
  rejected,   // the updater would refuse the manifest or the package: exit status 1
  unchecked,  // the release host could not be asked, so nothing is decided: exit status 3
};

struct commandFailure {
  // Any plain error is a failure; a rejection or a failure to check says so.
  // The conversion is implicit so that an error passes up as it stands.
  // cppcheck-suppress noExplicitConstructor
  commandFailure(error e) : Error(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  commandFailure(failureKind kind, error e) : Kind(kind), Error(std::move(e)) {}

  failureKind Kind = failureKind::failed;
  error Error;
};

template <class T>
using commandResult = std::expected<T, commandFailure>;

}  // namespace zunor::release
