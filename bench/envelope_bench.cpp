// Streams a file through one Rijndael-256-CBC implementation, or makes its
// ".enc" envelope, for bench/envelope.sh to time.
//   kk_envelope_bench cbc ours|table|aesni|mcrypt IN OUT
//   kk_envelope_bench enc CERT.der IN OUT
#include <mcrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "ws_codec/envelope.hpp"
#include "ws_codec/rijndael256.hpp"

namespace {

// Must stay a multiple of 32, the cipher's block size: each chunk before the last goes to the
// engine unpadded.
constexpr std::size_t kChunk = 1 << 20;

int usage() {
    std::fprintf(stderr, "usage: kk_envelope_bench cbc ours|table|aesni|mcrypt IN OUT\n"
                         "       kk_envelope_bench enc CERT.der IN OUT\n");
    return 2;
}

// Reads IN in chunks, hands each to `encrypt` (whole blocks; the last call
// gets the padded tail) and writes the result to OUT.
template <class Encrypt>
int stream_file(const char* in_path, const char* out_path, Encrypt encrypt) {
    std::ifstream in(in_path, std::ios::binary);
    std::ofstream out(out_path, std::ios::binary);
    if (!in || !out) return 1;
    // The extra 32 bytes leave room for the padding when the last read comes close to filling the
    // chunk.
    util::Bytes buf(kChunk + 32);
    for (bool done = false; !done;) {
        in.read(reinterpret_cast<char*>(buf.data()), kChunk);
        auto got = static_cast<std::size_t>(in.gcount());
        // A read that fills the chunk exactly does not set eof, so a file of exactly 1 MiB takes a
        // second pass with got = 0, which writes one block of 32 padding bytes.
        done = in.eof();
        if (done) {  // envelope padding: n bytes of value n, n = 1..32
            // With got = 100, 100 % 32 is 4, so n is 28 and the total becomes 128, four whole
            // blocks.
            auto n = static_cast<std::uint8_t>(32 - got % 32);
            std::memset(buf.data() + got, n, n);
            got += n;
        }
        encrypt(buf.data(), got);
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(got));
    }
    return out ? 0 : 1;
}

int cbc(const std::string& engine, const char* in, const char* out) {
    ws_server::Rijndael256Key key{};
    ws_server::Rijndael256Iv iv{};
    // A fixed pattern (1, 8, 15, ...) gives each engine the same key, so their outputs for one
    // input can be compared byte for byte.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    if (engine == "mcrypt") {
        MCRYPT td = mcrypt_module_open(const_cast<char*>("rijndael-256"), nullptr, const_cast<char*>("cbc"), nullptr);
        if (td == MCRYPT_FAILED) return 1;
        mcrypt_generic_init(td, key.data(), static_cast<int>(key.size()), iv.data());
        // The mcrypt handle is initialised once, before the stream, and carries the CBC chain from
        // chunk to chunk; encryption happens in place in the chunk buffer.
        int rc = stream_file(in, out, [&](std::uint8_t* p, std::size_t n) { mcrypt_generic(td, p, static_cast<int>(n)); });
        mcrypt_generic_deinit(td);
        mcrypt_module_close(td);
        return rc;
    }
    using Engine = ws_server::Rijndael256::Engine;
    Engine e = engine == "table" ? Engine::Table : engine == "aesni" ? Engine::AesNi : ws_server::Rijndael256::best_engine();
    ws_server::Rijndael256 cipher(key, e);
    // The cipher may settle on another engine than the one asked for. Stopping here keeps a timing
    // from being credited to the wrong engine.
    if (cipher.engine() != e) {
        std::fprintf(stderr, "engine %s not available here\n", engine.c_str());
        return 1;
    }
    // stream_file passes whole blocks only, so n / 32 loses nothing. The iv lives outside the
    // lambda and the same buffer is passed for every chunk.
    return stream_file(in, out, [&](std::uint8_t* p, std::size_t n) { cipher.cbc_encrypt(iv.data(), p, p, n / 32); });
}

int enc(const char* cert_path, const char* in_path, const char* out_path) {
    std::ifstream cert_file(cert_path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    util::Bytes cert((std::istreambuf_iterator<char>(cert_file)), std::istreambuf_iterator<char>());
    std::ifstream in(in_path, std::ios::binary);
    std::ofstream out(out_path, std::ios::binary);
    if (!in || !out) return 1;
    auto done = ws_server::build_enc_stream(in, out, cert);
    if (!done) std::fprintf(stderr, "%s\n", done.error().c_str());
    return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return usage();
    std::string mode = argv[1];
    if (mode == "cbc") return cbc(argv[2], argv[3], argv[4]);
    if (mode == "enc") return enc(argv[2], argv[3], argv[4]);
    return usage();
}
