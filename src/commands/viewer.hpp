#pragma once
// Shows a certificate in the desktop's certificate viewer.
#include "commands/answer.hpp"
#include "util/encoding.hpp"

namespace commands {

// Writes the DER bytes to "kavrel_cert.cer" in the private temporary folder
// and starts the desktop's default application for application/pkix-cert on
// it, without waiting for it. Blocking: runs on the worker pool.
Answer open_cert_viewer_blocking(util::Bytes der);

}  // namespace commands
