// Signed and unsigned helper programs the build makes for tests, and the keys they are signed
// with. Everything lives in the build tree, under SENTREL_BINARY_DIR "/test-fixtures":
//
//   keys/anchor.key          the test anchor key pair (files: "private <hex>\npublic <hex>\n");
//                            write testAnchorPublicKeyHex() into an anchors file to trust it
//   keys/untrusted.key       a second key pair that no anchors file names
//   op/signed                stand-in `op`, team "2BUA8C4S2C", signed with the test anchor
//   op/other-team            the same code, team "OTHERTEAM1", signed with the test anchor
//   op/untrusted-key         the same code, team "2BUA8C4S2C", signed with the untrusted key
//   op/tampered              op/signed with one code byte changed after signing (still runs)
//   unsigned/fake-op         the same code, unsigned
//   peer/probe               peer-probe (see sentrel/tests/fixtures/peer_probe.cpp), team
//                            "adhoc", signed with the build's ad-hoc key
//   peer/probe-variant       a differently built peer-probe, signed the same way: another hash
//   peer/probe-tampered      peer/probe with one code byte changed after signing (still runs)
//   unsigned/peer-probe      peer/probe's code, unsigned
//   unsigned/peer-probe-variant
//   peer/frame-peer          frame-peer (see sentrel/tests/fixtures/frame_peer.cpp), signed
//                            like peer/probe
//   peer/frame-peer-variant  a differently built frame-peer, signed the same way
//   unsigned/frame-peer, unsigned/frame-peer-variant
//   SENTREL_BINARY_DIR "/sentrel/daemon_loop_test"  the daemon-loop tests themselves, signed ad hoc
//                            like `sentrel` (a daemon forked from them admits the test as its client)
//
// The stand-in `op` prints its arguments one a line and exits 0 unless files under its HOME
// steer it and record its runs (sentrel/tests/fixtures/fake_op.cpp). The build's signed `sentrel`
// is SENTREL_BINARY_DIR "/sentrel/sentrel"; the signing tool is SENTREL_BINARY_DIR
// "/tools/sentrel-sign" (see tools/sign/sentrel_sign.cpp for its commands). CMake users: the
// functions sentrel_signed_copy, sentrel_damaged_copy and sentrel_peer_fixture in
// sentrel/signing.cmake make more.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>

namespace sentrel::testing {

#ifndef SENTREL_BINARY_DIR
#error "SENTREL_BINARY_DIR names the build tree (test programs get it from the build)"
#endif

inline const std::string FIXTURE_DIR = std::string(SENTREL_BINARY_DIR) + "/test-fixtures";
inline const std::string SIGNED_SENTREL = std::string(SENTREL_BINARY_DIR) + "/sentrel/sentrel";
inline const std::string SIGNING_TOOL = std::string(SENTREL_BINARY_DIR) + "/tools/sentrel-sign";

// The given fixture's absolute path, e.g. fixturePath("op/signed").
inline std::string fixturePath(const std::string& name) { return FIXTURE_DIR + "/" + name; }

// The public key of a key pair file, as the 64 hex digits of an anchors-file line.
inline std::string publicKeyHexOf(const std::string& keyFile) {
    std::ifstream in(keyFile);
    std::string label, privateHex, publicLabel, publicHex;
    in >> label >> privateHex >> publicLabel >> publicHex;
    if (!in || publicLabel != "public" || publicHex.size() != 64) throw std::runtime_error("no key pair in " + keyFile);
    return publicHex;
}

inline std::string testAnchorPublicKeyHex() { return publicKeyHexOf(fixturePath("keys/anchor.key")); }
inline std::string untrustedPublicKeyHex() { return publicKeyHexOf(fixturePath("keys/untrusted.key")); }

}  // namespace sentrel::testing
