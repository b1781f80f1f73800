#pragma once
// The answer of one revocation source (OCSP or the CRL) and the texts that
// reach the user.
#include <string>

namespace revocation {

inline constexpr const char* kRevokedByOcsp = "Гэрчилгээ хүчингүй болсон (revoked, OCSP)";
inline constexpr const char* kRevokedByCrl = "Гэрчилгээ хүчингүй болсон (revoked, CRL)";
inline constexpr const char* kNoAnswer = "Гэрчилгээний хүчинтэйг шалгах боломжгүй (OCSP/CRL холбогдсонгүй)";

struct StatusAnswer {
    enum class Kind { good, revoked, none };
    Kind kind = Kind::none;
    std::string text;  // the failure text of a revoked answer

    static StatusAnswer good() { return {Kind::good, {}}; }
    static StatusAnswer revoked(std::string text) { return {Kind::revoked, std::move(text)}; }
    static StatusAnswer none() { return {}; }
    bool answered() const { return kind != Kind::none; }
};

}  // namespace revocation
