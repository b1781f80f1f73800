#pragma once
// Errors are values: every fallible operation returns Result<T>. Its error is
// the readable text that reaches the caller unchanged, plus a kind that code
// reacts to; nothing compares error texts.
//
// Error is a std::string (the text, exactly as pages and logs see it) that
// also carries its Kind, so code that only passes texts on (returns, stores
// them as std::string) keeps working. A caller that adds what it was doing
// uses context(), which keeps the kind; a text built with + is of kind Other.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace util {

// The error types live in a namespace of their own so that argument-dependent
// lookup on an error never brings in util::fail and outbids a caller's own
// helper of that name.
namespace error_types {

class Error : public std::string {
public:
    // What a caller may need to react to; Other for everything else.
    enum class Kind {
        Other,
        TokenBusy,         // a token operation could not have its turn in time
        WrongPin,          // the token refused the PIN (any of the wrong_pin texts)
        PinLocked,         // the PIN is blocked
        NotFound,          // no such token, key or certificate
        MechanismRefused,  // the token refused this way of signing; another may work
        Io,                // a file or folder could not be read, written or made
        Parse,             // input that is not well-formed (JSON, records)
        Network,           // the peer could not be reached or answered wrongly
        Timeout,           // the peer did not answer in time
        AnswerIncomplete,  // the peer's answer began but its body did not arrive whole
        Revoked,           // a certificate in the chain is revoked
        Join,              // a worker job ended without a result (threw, never ran)
    };

    Error() = default;
    Error(std::string text) : std::string(std::move(text)) {}  // NOLINT: implicit, kind Other
    Error(const char* text) : std::string(text) {}              // NOLINT
    Error(Kind kind, std::string text) : std::string(std::move(text)), kind_(kind) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return *this; }

    // The same error told in a caller's words: "prefix: text", of the same
    // kind. This is how a caller adds what it was doing; building the text
    // with + would make an error of kind Other.
    Error context(std::string_view prefix) const {
        std::string text;
        text.reserve(prefix.size() + 2 + size());
        text.append(prefix).append(": ").append(*this);
        return Error(kind_, std::move(text));
    }

private:
    Kind kind_ = Kind::Other;
};

// What fail() gives: becomes the failure of any Result, and of any expected
// or unexpected whose error is a plain text (which then keeps the text only).
class Failure {
public:
    explicit Failure(Error error) : error_(std::move(error)) {}

    const Error& error() const { return error_; }

    template <class E>
        requires std::is_constructible_v<E, const Error&>
    operator std::unexpected<E>() const {  // NOLINT: implicit by design
        return std::unexpected<E>(error_);
    }
    template <class T, class E>
        requires std::is_constructible_v<E, const Error&>
    operator std::expected<T, E>() const {  // NOLINT: implicit by design
        return std::unexpected<E>(error_);
    }

private:
    Error error_;
};

// Shows an error as its text (test output).
inline void PrintTo(const Error& error, std::ostream* os) { *os << '"' << error.text() << '"'; }

}  // namespace error_types

using error_types::Error;
using error_types::Failure;
using Kind = Error::Kind;

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline Failure fail(std::string text) { return Failure(Error(std::move(text))); }
inline Failure fail(const char* text) { return Failure(Error(text)); }
// Passing an error on keeps its kind.
inline Failure fail(Error error) { return Failure(std::move(error)); }
inline Failure fail(Kind kind, std::string text) { return Failure(Error(kind, std::move(text))); }

// The kind of a failed result; Other for a success or a plain-text error.
template <class T, class E>
Kind kind_of(const std::expected<T, E>& result) {
    if constexpr (std::is_same_v<E, Error>) {
        if (!result) return result.error().kind();
    }
    return Kind::Other;
}

}  // namespace util
