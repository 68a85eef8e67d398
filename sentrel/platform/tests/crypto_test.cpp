#include "sentrel/platform/crypto.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sentrel::platform {
namespace {

Sha256Digest oneShot(const std::string& bytes) {
    Sha256Digest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

// However the bytes are cut into pieces, the stream's digest is the digest of all of them in
// order; and a stream gives its digest once.
TEST(Sha256Stream, DigestsAllPiecesInOrderAndFinishesOnce) {
    const std::string bytes(200000, 'q');
    std::string varied = bytes;
    for (std::size_t i = 0; i < varied.size(); i += 97) varied[i] = static_cast<char>(i);
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::size_t> pieces;  // lengths of the pieces added, the rest in the last
    } cases[] = {
        {"nothing", "", {}},
        {"one_piece", varied, {}},
        {"an_empty_piece_among_others", varied, {0, 10, 0, 65536}},
        {"many_small_pieces", varied, std::vector<std::size_t>(1000, 7)},
        {"uniform_bytes", bytes, {65536, 65536}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sha256Stream stream;
        std::size_t offset = 0;
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        for (std::size_t length : c.pieces) {
            stream.add({data + offset, length});
            offset += length;
        }
        stream.add({data + offset, c.bytes.size() - offset});
        EXPECT_EQ(stream.finish(), oneShot(c.bytes));
        EXPECT_EQ(stream.finish(), std::nullopt);
    }
    // Bytes in another order are other bytes.
    Sha256Stream swapped;
    swapped.add({reinterpret_cast<const std::uint8_t*>("bc"), 2});
    swapped.add({reinterpret_cast<const std::uint8_t*>("a"), 1});
    EXPECT_NE(swapped.finish(), oneShot("abc"));
}

}  // namespace
}  // namespace sentrel::platform
