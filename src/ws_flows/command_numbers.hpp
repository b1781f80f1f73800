#pragma once
// The numbers pages send in "Command", and those the enrollment replies carry.
namespace ws_server::command {

inline constexpr int kRegister = 1;
inline constexpr int kLogin = 2;
inline constexpr int kEncryptUpload = 3;
inline constexpr int kBulkSign = 4;
inline constexpr int kEnrollRequest = 8;  // key pair and certificate request
inline constexpr int kEnrollStore = 9;    // the issued certificate stored
inline constexpr int kEnrollRequestReply = 81;
inline constexpr int kEnrollStoreReply = 91;
inline constexpr int kVersion = 99;

}  // namespace ws_server::command
