#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error
// is the readable text that reaches the caller unchanged.
#include <expected>
#include <string>

namespace util {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace util
