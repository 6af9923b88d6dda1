// The software TSE behind the driver object: a signing device that keeps its whole state in one device
// folder. The folder holds
//   STATE        initialisation state, device id, certificate expiry, the transaction numbers and signature
//                counters reserved so far (both only grow), registered client ids, slow salted hashes of the
//                credentials; one "key=value" line each and a closing SHA-256 check line; replaced atomically
//                on every change, readable by the owner only
//   KEY.PEM      the device's private ECDSA key (P-256), readable by the owner only
//   PUBLIC.PEM   its public key, for whoever checks signatures; never overwritten
//   JOURNAL      one line per signed transaction, appended and flushed to disk before the signature is given;
//                its last line holds the last numbers handed out
//   JOURNAL.TORN lines cut short by a crash, moved out of the journal (never handed out)
//   LOCK         locked during every operation, so two driver objects never interleave counters
// An empty folder is a new device: the first driver object created on it makes the key pair, a device id
// and the state "UNINITIALIZED". Every file is created owner-only from its first byte (the public key
// excepted), through exclusively created temporary files of unpredictable names.
//
// A damaged device refuses, with an error naming the file and the fault, and never writes a counter again,
// so no counter is ever handed out twice: a STATE that is missing beside any other device file or fails its
// check (every operation); a KEY.PEM that does not prove to belong to PUBLIC.PEM (signing; checked when the
// object is created and in the self-test); a JOURNAL whose last entry is beyond the numbers STATE reserved
// (an older STATE), or that is missing once numbers were reserved (signing and self-test). A journal line
// cut short is moved to JOURNAL.TORN and reported by the call that finds it; the next call goes on.
//
// Signatures are ECDSA with SHA-256 over transaction_data(), DER-encoded, as Base64 text.
// The free functions here are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tse {

inline constexpr char kStateFile[] = "STATE";
inline constexpr char kKeyFile[] = "KEY.PEM";
inline constexpr char kPublicKeyFile[] = "PUBLIC.PEM";
inline constexpr char kJournalFile[] = "JOURNAL";
inline constexpr char kTornJournalFile[] = "JOURNAL.TORN";
inline constexpr char kLockFile[] = "LOCK";
inline constexpr char kVersion[] = "SWTSE 1.0";

// What one signature covers.
struct SignedTransaction {
  std::string device_id;
  std::string client_id;
  int64_t transaction = 0;
  int64_t counter = 0;
  std::string start17;   // timestamp_text17 of the start
  std::string finish17;  // timestamp_text17 of the finish
  std::string process;
  std::array<double, 9> values{};
};

// The exact bytes a transaction's signature is made over.
std::string transaction_data(const SignedTransaction& t);

// True when `signature_b64` is a valid signature of `data` by the key in `public_key_pem` (PEM text).
bool verify_signature(const std::string& public_key_pem, std::string_view data, std::string_view signature_b64);

// A public key read once, for checking many signatures; verify() may be called from several threads at once.
class SignatureChecker {
 public:
  explicit SignatureChecker(const std::string& public_key_pem);
  ~SignatureChecker();
  SignatureChecker(const SignatureChecker&) = delete;
  SignatureChecker& operator=(const SignatureChecker&) = delete;
  // False when the PEM text held no public key.
  bool valid() const { return key_ != nullptr; }
  bool verify(std::string_view data, std::string_view signature_b64) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

}  // namespace tse
