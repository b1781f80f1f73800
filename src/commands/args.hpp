#pragma once
// Reading a command's arguments: each parameter from its camelCase key of the
// one arguments object, in declared order, the first that cannot be read
// ending the command before any work with
//   "invalid args `{key}` for command `{command}`: {reason}",
// the reason being "command {command} missing required key {key}" for an
// absent key (or arguments that are no object) and the value
// reader's message otherwise (a null given for a required parameter is a
// value of the wrong type). Keys that name no parameter are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkcs11/cert_info.hpp"
#include "pkcs11/types.hpp"
#include "signing/pdf/placement.hpp"
#include "util/encoding.hpp"
#include "util/result.hpp"
#include "util/secure_buffer.hpp"

namespace commands {

template <class T>
using ValueReader = util::Result<T> (*)(const nlohmann::json& value);

// One parameter: its key, how its value is read, and whether it may be
// absent (then T is std::optional of what the reader gives).
template <class T>
struct Param {
    using Value = T;
    std::string_view key;
    util::Result<T> (*read)(const nlohmann::json& value);
};

// The value readers.
util::Result<std::string> read_text(const nlohmann::json& value);
util::Result<util::SecureString> read_secret(const nlohmann::json& value);  // a PIN: never copied about
util::Result<std::uint64_t> read_u64(const nlohmann::json& value);
util::Result<util::Bytes> read_bytes(const nlohmann::json& value);
util::Result<bool> read_bool(const nlohmann::json& value);
util::Result<std::vector<std::string>> read_text_list(const nlohmann::json& value);
util::Result<pkcs11::TokenInfo> read_token(const nlohmann::json& value);
util::Result<pkcs11::CertInfo> read_cert(const nlohmann::json& value);
util::Result<signing::pdf::Placement> read_placement(const nlohmann::json& value);

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);

// The value of `key`, or none when it is absent (or `args` is no object).
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);

template <class T>
Param<T> required(std::string_view key, util::Result<T> (*read)(const nlohmann::json&)) {
    return {key, read};
}

// An optional parameter: absent and null both read as none.
template <class T>
struct OptionalParam {
    using Value = std::optional<T>;
    std::string_view key;
    util::Result<T> (*read)(const nlohmann::json& value);
};
template <class T>
OptionalParam<T> optional(std::string_view key, util::Result<T> (*read)(const nlohmann::json&)) {
    return {key, read};
}

namespace detail {
template <class T>
util::Result<T> read_one(std::string_view command, const nlohmann::json& args, const Param<T>& p) {
    const nlohmann::json* value = find_arg(args, p.key);
    if (value == nullptr) return util::fail(invalid_args(p.key, command, missing_key(command, p.key)));
    auto read = p.read(*value);
    if (!read) return util::fail(invalid_args(p.key, command, read.error()));
    return read;
}
template <class T>
util::Result<std::optional<T>> read_one(std::string_view command, const nlohmann::json& args,
                                        const OptionalParam<T>& p) {
    const nlohmann::json* value = find_arg(args, p.key);
    if (value == nullptr || value->is_null()) return std::optional<T>{};
    auto read = p.read(*value);
    if (!read) return util::fail(invalid_args(p.key, command, read.error()));
    return std::optional<T>(std::move(*read));
}
}  // namespace detail

// Reads every parameter in order; the first failure is the answer.
template <class... P>
util::Result<std::tuple<typename P::Value...>> read_args(std::string_view command, const nlohmann::json& args,
                                                        const P&... params) {
    std::tuple<std::optional<typename P::Value>...> values;
    std::string error;
    auto step = [&](auto& slot, const auto& param) {
        if (!error.empty()) return;
        auto read = detail::read_one(command, args, param);
        if (read) slot.emplace(std::move(*read));
        else error = read.error();
    };
    std::apply([&](auto&... slot) { (step(slot, params), ...); }, values);
    if (!error.empty()) return util::fail(error);
    return std::apply([](auto&... slot) { return std::tuple<typename P::Value...>(std::move(*slot)...); }, values);
}

}  // namespace commands
