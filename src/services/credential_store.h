#pragma once
// Secrets kept by the operating system's credential store: the Secret Service (libsecret) on
// Linux, the Keychain on macOS, the Credential Manager on Windows. One small interface, so the
// account code does not care which one answers.
#include <memory>
#include <optional>
#include <string>

namespace lumenfield {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored under `name`: "" when none is stored, nullopt when the store did not
    // answer (no Secret Service running, locked and no way to unlock, ...).
    virtual std::optional<std::string> read(const std::string& name) = 0;
    // Stores `secret` under `name`, replacing any previous one; false when the store did not take it.
    virtual bool write(const std::string& name, const std::string& secret) = 0;
    // Removes the secret under `name`; true also when there was none. False when the store did
    // not answer, so the secret may still be there.
    virtual bool remove(const std::string& name) = 0;
};

// The platform's store. Every call is bounded in time (a store that does not answer within a
// few seconds counts as absent). Safe to use from any thread.
CredentialStore& system_credential_store();

}  // namespace lumenfield
