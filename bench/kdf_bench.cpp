// Key derivation of the sealed token file beside the same PBKDF2 call made directly through
// OpenSSL, alternating in one run: the ratio shows what our layer adds to the dominant cost of
// every opening (nothing of ours should be on the hot path, so it should be 1.0 within noise).
//
// Usage: kdf_bench [pairs]   (default 7 pairs of one derivation each)
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sentrel/trust/config.h"
#include "sentrel/trust/sealed_store.h"

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

template <typename Body>
double secondsOf(Body&& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sentrel;
    int pairs = argc > 1 ? std::atoi(argv[1]) : 7;
    if (pairs < 1) pairs = 1;

    config = fixedConfiguration("/nonexistent-home");
    const std::string password = "correct horse battery staple";
    const Bytes salt(SEALED_SALT_BYTES, 0x5a);

    std::vector<double> ours;
    std::vector<double> direct;
    bool same = true;
    for (int pair = 0; pair < pairs; ++pair) {
        SecretBytes derived;
        SecretBytes expected(SEALED_KEY_BYTES);
        // Alternate which goes first, so that warm-up and frequency drift fall on both sides.
        auto runOurs = [&] { ours.push_back(secondsOf([&] { derived = deriveKey(password, salt); })); };
        auto runDirect = [&] {
            direct.push_back(secondsOf([&] {
                if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                      static_cast<int>(salt.size()), static_cast<int>(config.KDF_ROUNDS),
                                      EVP_sha512(), static_cast<int>(expected.size()), expected.data()) != 1) {
                    std::fprintf(stderr, "direct PBKDF2 failed\n");
                    std::exit(1);
                }
            }));
        };
        if (pair % 2 == 0) {
            runOurs();
            runDirect();
        } else {
            runDirect();
            runOurs();
        }
        same = same && derived == expected;
    }

    double oursMedian = median(ours);
    double directMedian = median(direct);
    std::printf("PBKDF2-HMAC-SHA512, %u rounds, 32-byte key, %d pairs alternating\n", config.KDF_ROUNDS, pairs);
    std::printf("deriveKey          median %.4f s\n", oursMedian);
    std::printf("PKCS5_PBKDF2_HMAC  median %.4f s\n", directMedian);
    std::printf("ratio (deriveKey / direct) %.3f\n", oursMedian / directMedian);
    std::printf("keys identical: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
