/*
 * Keeps named secrets in the platform's own store: Windows Credential Manager, the macOS Keychain,
 * or the Secret Service through libsecret. The preprocessor picks one class, and
 * system_credential_store hands out its single instance. The three classes answer alike: read
 * gives nullopt when the store fails and an empty string when there is no entry, write replaces an
 * existing entry, and remove counts an absent one as success.
 */
#include "services/credential_store.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <wincred.h>
#include <vector>
#elif defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#else
#include <libsecret/secret.h>
#endif

namespace lumenfield {

namespace {

// Part of the lookup key on Windows and macOS, so a change would leave existing entries unfound;
// with libsecret it appears only in the label.
constexpr const char* SERVICE_NAME = "Lumenfield";

#if defined(_WIN32)

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // The first call only counts the UTF-16 units. With an explicit byte length, neither the count
    // nor the output includes a terminator; a length of zero would be an error, hence the early
    // return.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

class WindowsCredentialStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& name) override {
        PCREDENTIALW cred = nullptr;
        if (!CredReadW(target(name).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
            if (GetLastError() == ERROR_NOT_FOUND) return std::string();
            return std::nullopt;
        }
        std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
        // Wipes the buffer the system allocated before it is freed; the returned string still
        // holds the secret.
        SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
        CredFree(cred);
        return secret;
    }
    bool write(const std::string& name, const std::string& secret) override {
        std::wstring t = target(name);
        std::vector<BYTE> blob(secret.begin(), secret.end());
        CREDENTIALW cred{};
        cred.Type = CRED_TYPE_GENERIC;
        cred.TargetName = t.data();
        cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
        cred.CredentialBlob = blob.data();
        // The entry survives logoff and is visible to this user's later sessions on this computer,
        // without roaming to others.
        cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
        bool ok = CredWriteW(&cred, 0) != FALSE;
        SecureZeroMemory(blob.data(), blob.size());
        return ok;
    }
    bool remove(const std::string& name) override {
        if (CredDeleteW(target(name).c_str(), CRED_TYPE_GENERIC, 0)) return true;
        return GetLastError() == ERROR_NOT_FOUND;
    }

private:
    static std::wstring target(const std::string& name) { return widen(std::string(SERVICE_NAME) + ":" + name); }
};

#elif defined(__APPLE__)

class KeychainCredentialStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& name) override {
        CFMutableDictionaryRef query = base_query(name);
        CFDictionarySetValue(query, kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(query, kSecMatchLimit, kSecMatchLimitOne);
        CFTypeRef result = nullptr;
        OSStatus status = SecItemCopyMatching(query, &result);
        CFRelease(query);
        if (status == errSecItemNotFound) return std::string();
        if (status != errSecSuccess || !result) return std::nullopt;
        auto data = static_cast<CFDataRef>(result);
        std::string secret(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                           static_cast<std::size_t>(CFDataGetLength(data)));
        CFRelease(result);
        return secret;
    }
    bool write(const std::string& name, const std::string& secret) override {
        CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.data()),
                                      static_cast<CFIndex>(secret.size()));
        CFMutableDictionaryRef query = base_query(name);
        CFMutableDictionaryRef update = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
        CFDictionarySetValue(update, kSecValueData, data);
        // Updates first because SecItemAdd fails on an existing item. `update` holds just the new
        // value; an existing item keeps its other attributes, and the accessibility below is given
        // only to a new one.
        OSStatus status = SecItemUpdate(query, update);
        if (status == errSecItemNotFound) {
            CFDictionarySetValue(query, kSecValueData, data);
            CFDictionarySetValue(query, kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
            status = SecItemAdd(query, nullptr);
        }
        CFRelease(update);
        CFRelease(query);
        CFRelease(data);
        return status == errSecSuccess;
    }
    bool remove(const std::string& name) override {
        CFMutableDictionaryRef query = base_query(name);
        OSStatus status = SecItemDelete(query);
        CFRelease(query);
        return status == errSecSuccess || status == errSecItemNotFound;
    }

private:
    // Builds the class, service and account match shared by read, write and remove. The caller
    // owns the result and must release it; service and account can be released here because the
    // dictionary retains its values.
    static CFMutableDictionaryRef base_query(const std::string& name) {
        CFMutableDictionaryRef q = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
        CFStringRef service = CFStringCreateWithCString(nullptr, SERVICE_NAME, kCFStringEncodingUTF8);
        CFStringRef account = CFStringCreateWithCString(nullptr, name.c_str(), kCFStringEncodingUTF8);
        CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
        CFDictionarySetValue(q, kSecAttrService, service);
        CFDictionarySetValue(q, kSecAttrAccount, account);
        CFRelease(service);
        CFRelease(account);
        return q;
    }
};

#else

// Items are found by the name alone; the label is what a keyring manager shows.
const SecretSchema* token_schema() {
    // Static because libsecret gets a pointer to it. With SECRET_SCHEMA_NONE the schema name is
    // stored and matched too, so renaming it would hide existing items.
    static const SecretSchema schema = {
        "org.lumenfield.Credential",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

// A call that waits for the keyring (a prompt nobody answers, a daemon that hangs) is cancelled
// after this long, and the store counts as absent.
constexpr std::chrono::seconds STORE_DEADLINE{8};

// Runs `call` with a GCancellable that is cancelled when the deadline passes.
template <class Call>
auto with_deadline(Call call) {
    GCancellable* cancellable = g_cancellable_new();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Sleeps until `done` is set or 8 seconds pass. wait_for returns false only when time ran out
    // with `done` still false; a call that is then cancelled returns with an error, which the
    // methods below report as nullopt or false.
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, STORE_DEADLINE, [&] { return done; })) g_cancellable_cancel(cancellable);
    });
    auto result = call(cancellable);
    {
        // Set under the mutex, so the change cannot fall between the watchdog's check and its wait
        // and leave it sleeping to the deadline.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    // The join must come before the unref and the return: the watchdog uses `cancellable` and the
    // other locals by reference.
    watchdog.join();
    g_object_unref(cancellable);
    return result;
}

class SecretServiceStore final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& name) override {
        return with_deadline([&](GCancellable* cancellable) -> std::optional<std::string> {
            GError* error = nullptr;
            // The attributes are name and value pairs ended by nullptr. No secret and no error
            // means no such item.
            gchar* secret = secret_password_lookup_sync(token_schema(), cancellable, &error, "name", name.c_str(),
                                                        nullptr);
            if (error) {
                g_error_free(error);
                return std::nullopt;
            }
            if (!secret) return std::string();
            std::string out(secret);
            secret_password_free(secret);
            return out;
        });
    }
    bool write(const std::string& name, const std::string& secret) override {
        const std::string label = std::string(SERVICE_NAME) + " account token";
        return with_deadline([&](GCancellable* cancellable) {
            GError* error = nullptr;
            gboolean ok = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     secret.c_str(), cancellable, &error, "name", name.c_str(),
                                                     nullptr);
            if (error) g_error_free(error);
            return ok != FALSE && !error;
        });
    }
    bool remove(const std::string& name) override {
        return with_deadline([&](GCancellable* cancellable) {
            GError* error = nullptr;
            // The return value is also false when nothing matched, so only `error` tells a failure
            // from an absent item.
            secret_password_clear_sync(token_schema(), cancellable, &error, "name", name.c_str(), nullptr);
            if (!error) return true;
            g_error_free(error);
            return false;
        });
    }
};

#endif

}  // namespace

// The store is built on the first call, which C++ guards against concurrent callers, and the
// reference stays valid until program exit.
CredentialStore& system_credential_store() {
#if defined(_WIN32)
    static WindowsCredentialStore store;
#elif defined(__APPLE__)
    static KeychainCredentialStore store;
#else
    static SecretServiceStore store;
#endif
    return store;
}

}  // namespace lumenfield
