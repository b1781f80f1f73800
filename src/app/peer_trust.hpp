#pragma once
// Trust anchors for the program's HTTPS peers that the installation does not
// name itself: the announcement feed, the update server and the portals that
// bulk signing and encrypted uploads talk to. They verify against the system store unless
// KAVRELKEY_CA_FILE names a PEM file, which then holds the only certificates
// they are trusted with (development and tests, where the peers run on
// loopback with throwaway certificates). Verification is never turned off.
#include <filesystem>

namespace run {

// The file KAVRELKEY_CA_FILE names, or an empty path for the system store.
std::filesystem::path peer_ca_file();

}  // namespace run
