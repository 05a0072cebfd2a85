#include "dev_server.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "connection_guard.h"
#include "dev_store.h"
#include "image_summary.h"
#include "services/json_limits.h"

namespace lumenfield::devserver {

namespace {

// Thirty days, 2592000 seconds, counted from the moment a completed sign-in is collected and not
// from its approval.
constexpr std::int64_t TOKEN_LIFETIME_SECONDS = 30 * 24 * 3600;
constexpr int RECENT_ANNOTATIONS = 10;
constexpr const char* JSON_TYPE = "application/json";

// Writes two lowercase digits per byte, high half first, so 0xAF becomes "af". The lowercase form
// matters because digests are compared as text elsewhere.
std::string hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0f]);
    }
    return out;
}

// The result has twice as many characters as bytes: 16 bytes give a 32-character id. A failing
// generator throws, so no predictable id or token is ever handed out; the request then ends in the
// exception handler's 500.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes");
    return hex(buf.data(), buf.size());
}

// Gives 64 hexadecimal characters. Tokens are stored and looked up under this form, so changing it
// would make every stored token unknown.
std::string sha256_hex(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("digest failed");
    return hex(md, len);
}

// Quotes are escaped too, so the result fits inside a quoted attribute as well as in text. Each
// input character is visited once, so the "&" of an inserted entity is not escaped again.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    // Text that is empty or all whitespace has no first character to keep and gives an empty
    // string, which callers treat the same as a missing value.
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The replace handler turns invalid UTF-8 into the replacement character. With the default handler
// dump would throw, and the answer would become a 500.
void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

void send_json(httplib::Response& res, int status, const OrderedJson& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), JSON_TYPE);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, Json{{"error", message}});
}

std::string lower(std::string s) {
    // Passing a negative char to tolower is undefined, so bytes above 0x7F are converted to
    // unsigned first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The media type of the request body, lower-cased, without parameters.
std::string media_type(const httplib::Request& req) {
    std::string type = req.get_header_value("Content-Type");
    // "Application/JSON; charset=utf-8" becomes "application/json". Without a semicolon find gives
    // npos and substr keeps the whole value; a missing header gives an empty type.
    return lower(trim(type.substr(0, type.find(';'))));
}

// The request body as a JSON object; otherwise answers 415 or 400 and returns nullopt. Only
// "application/json" is taken: a web page cannot send that type to another site without the
// browser asking first, so no page the user visits can post to this server behind their back.
std::optional<OrderedJson> json_body(const httplib::Request& req, httplib::Response& res) {
    if (media_type(req) != JSON_TYPE) {
        send_error(res, 415, "Request body must be sent as application/json.");
        return std::nullopt;
    }
    // Measured on the raw text before a document is built, because later steps such as dump
    // recurse into nested values and deep nesting would cost stack.
    if (json_nesting_exceeds(req.body)) {
        send_error(res, 400, "Request body is nested too deeply.");
        return std::nullopt;
    }
    // The last argument turns parse exceptions off; a syntax error comes back as a discarded
    // value, which is tested next.
    auto doc = OrderedJson::parse(req.body, nullptr, false);
    if (doc.is_discarded()) {
        send_error(res, 400, "Request body is not valid JSON.");
        return std::nullopt;
    }
    if (!doc.is_object()) {
        send_error(res, 400, "Request body must be a JSON object.");
        return std::nullopt;
    }
    return doc;
}

// A shape check, not proof that the address exists: 1 to 254 bytes, exactly one '@' that is not
// first, a dot somewhere after it, and no dot at the end. Spaces, control characters, angle
// brackets and double quotes are refused; bytes above 0x7F pass.
bool is_plausible_email(const std::string& email) {
    if (email.empty() || email.size() > 254) return false;
    auto at = email.find('@');
    if (at == 0 || at == std::string::npos || email.find('@', at + 1) != std::string::npos) return false;
    if (email.find('.', at) == std::string::npos || email.back() == '.') return false;
    for (unsigned char c : email)
        if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"') return false;
    return true;
}

// An integer member, 0 when absent; nullopt when present but not an integer.
std::optional<std::int64_t> index_member(const OrderedJson& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return 0;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>();
    // A client may write a whole number as a float: 3.0 is taken as 3, while 2.5 is truncated to
    // 2, differs from the original and gives nullopt.
    if (it->is_number_float()) {
        double v = it->get<double>();
        if (v == static_cast<double>(static_cast<std::int64_t>(v))) return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

// The query-string counterpart of index_member: an absent parameter is 0, but one that is present
// and empty is an error.
std::optional<std::int64_t> index_param(const httplib::Request& req, const char* key) {
    if (!req.has_param(key)) return 0;
    const std::string v = req.get_param_value(key);
    // At most 18 characters keeps stoll in range, since eighteen nines are still below the 64-bit
    // maximum of about 9.2e18. stoll therefore cannot throw here.
    if (v.empty() || v.size() > 18) return std::nullopt;
    std::size_t i = (v[0] == '-') ? 1 : 0;
    // A lone "-" has no digits and is refused before the loop, which would otherwise accept it
    // without looking at anything.
    if (i == v.size()) return std::nullopt;
    for (; i < v.size(); ++i)
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
    return std::stoll(v);
}

// Texts for failures that arrive without a message of their own. A status not listed falls back by
// class: 502 gives the server error text, 418 the general one.
const char* status_text(int status) {
    switch (status) {
        case 400: return "Bad request.";
        case 401: return "Sign in is required.";
        case 403: return "Forbidden.";
        case 404: return "Not found.";
        case 405: return "Method not allowed.";
        case 409: return "Conflict.";
        case 413: return "Request body is too large.";
        case 415: return "Unsupported media type.";
        default: return status >= 500 ? "Internal server error." : "Request failed.";
    }
}

const std::string SIGN_IN_PAGE_STYLE =
    "<style>body{font-family:sans-serif;max-width:28em;margin:4em auto;padding:0 1em;color:#222}"
    "input{width:100%;padding:.5em;margin:.5em 0 1em;box-sizing:border-box}button{padding:.5em 1.2em;margin-right:.5em}"
    ".note{color:#666;font-size:.9em}</style>";

// The title is escaped here but body_html is inserted as it is, so callers must escape every value
// they put into it.
std::string page(const std::string& title, const std::string& body_html) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) + "</title>" +
           SIGN_IN_PAGE_STYLE + "</head><body><h1>" + html_escape(title) + "</h1>" + body_html +
           "<p class=\"note\">Lumenfield development server. Not a real account service.</p></body></html>";
}

}  // namespace

struct DevServer::Impl {
    // Must stay declared before store: members are initialised in declaration order, and store is
    // opened from options.database after the constructor argument has been moved into options.
    DevServerOptions options;
    DevStore store;
    httplib::Server server;
    // Zero until bind has succeeded. The URL, Host and Origin checks read it at call time, so they
    // see the port really in use.
    int port = 0;
    // Made anew for each server object, so an approve form loaded before a restart is refused
    // afterwards and the page has to be opened again.
    const std::string form_secret = random_hex(32);
    // The last AI requests as received, without their pictures (in memory only).
    static constexpr std::size_t AI_REQUESTS_KEPT = 50;
    // Guards ai_requests, which worker threads append to while the listing route may be reading
    // it.
    std::mutex ai_mutex;
    std::deque<OrderedJson> ai_requests;

    explicit Impl(DevServerOptions o) : options(std::move(o)), store(options.database) {}

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

    // ------------------------------------------------------------------ request bodies

    // Reads the body however it is framed (length, chunks, or until the connection closes) and
    // stops at the limit: the length header alone would let chunked and unframed bodies through.
    // A body over the limit is read on (and thrown away) for a while so the client sees the 413
    // instead of a broken connection.
    httplib::Server::HandlerWithContentReader with_body(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
            std::string body;
            std::size_t seen = 0;
            bool too_large = false;
            const std::size_t limit = options.max_body_bytes;
            bool complete = read([&](const char* data, std::size_t n) {
                seen += n;
                // After the first overflow no later piece is kept, even one that would fit;
                // otherwise a body with a hole in it could be put together.
                if (!too_large && body.size() + n <= limit) {
                    body.append(data, n);
                    return true;
                }
                too_large = true;
                body.clear();
                // Returning false stops the read. With a limit of 1000 bytes, up to 4000 are
                // drained before the server gives up on the client.
                return seen <= 4 * limit;
            });
            // Tested before `complete`, because giving up on an oversized body also makes the read
            // report failure and would answer 400. A 413 already in the response comes from the
            // library's own length check.
            if (too_large || res.status == 413) {
                // Part of the body may still be unread on the socket. On a kept-alive connection
                // those bytes would be taken for the start of the next request.
                res.set_header("Connection", "close");
                return send_error(res, 413, status_text(413));
            }
            if (!complete) return send_error(res, 400, "The request body could not be read.");
            // The request is const, so the handler gets a copy that carries the body just read.
            httplib::Request full = req;
            full.body = std::move(body);
            // The library does not parse form fields when a content reader is used. They are added
            // to the parameters here, which is where approve_sign_in looks for them.
            if (media_type(full) == "application/x-www-form-urlencoded") httplib::detail::parse_query_text(full.body, full.params);
            handler(full, res);
        };
    }

    // ------------------------------------------------------------------ the browser page

    // The origins this server's own pages have.
    bool is_own_origin(const std::string& origin) const {
        const std::string suffix = ":" + std::to_string(port);
        // The whole origin must be equal, so with port 8080 neither another port nor a longer host
        // name that starts the same way matches.
        for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
            if (origin == host + suffix) return true;
        return false;
    }

    // A form post names where it came from in Origin (or, from older browsers, Referer); a
    // foreign one is refused. Programs that send neither are judged by the form token alone.
    bool from_own_page(const httplib::Request& req) const {
        // Origin alone decides when it is present, and Referer is not consulted. The opaque origin
        // "null" equals none of the server's own and is refused.
        if (req.has_header("Origin")) return is_own_origin(req.get_header_value("Origin"));
        if (req.has_header("Referer")) {
            std::string referer = req.get_header_value("Referer");
            // Skips past "://" so that the slash found is the one starting the path; everything
            // before it is the origin. If there is no such slash, the whole value is compared.
            auto slash = referer.find('/', referer.find("://") == std::string::npos ? 0 : referer.find("://") + 3);
            return is_own_origin(referer.substr(0, slash));
        }
        return true;
    }

    // Put into the approve form by the page; a page elsewhere cannot read it.
    std::string form_token(const std::string& session_id) const { return sha256_hex(form_secret + ":" + session_id); }

    // The time taken does not depend on where the texts differ. CRYPTO_memcmp needs equal lengths,
    // so these are compared first; only the length can show through timing.
    static bool same_text(const std::string& a, const std::string& b) {
        return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }

    // ------------------------------------------------------------------ authentication

    static std::string bearer_token(const httplib::Request& req) {
        std::string value = req.get_header_value("Authorization");
        // The scheme and its space take seven characters, so anything shorter cannot hold a token.
        // An empty result stands for no credentials, whether the header is missing, malformed or
        // of another scheme.
        if (value.size() < 7) return {};
        std::string scheme = value.substr(0, 7);
        for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme != "bearer ") return {};
        return trim(value.substr(7));
    }

    // The caller's account; answers 401 and returns nullopt when `required` and there is none.
    std::optional<std::int64_t> authenticate(const httplib::Request& req, httplib::Response& res, bool required) {
        std::string token = bearer_token(req);
        // When sign-in is optional a missing token leaves the response untouched, and the caller
        // goes on without an account.
        if (token.empty()) {
            if (required) send_error(res, 401, "Sign in is required.");
            return std::nullopt;
        }
        auto account = store.token_account(sha256_hex(token), now_seconds());
        // An unknown token is an error only where sign-in is required; the optional routes treat
        // its sender as anonymous.
        if (!account && required)
            send_error(res, 401, "Your Lumenfield session is no longer valid. Please sign in again.");
        return account;
    }

    // Builds the same account summary for /me and for the snapshot sent with a new token, so a
    // change here affects both. An account that no longer exists gives an empty object.
    OrderedJson profile(std::int64_t account_id) {
        auto account = store.account(account_id);
        OrderedJson out = OrderedJson::object();
        if (!account) return out;
        out["account"] = {{"id", account->id},
                          {"email", account->email},
                          {"first_name", account->first_name},
                          {"full_name", account->full_name}};
        OrderedJson recent = OrderedJson::array();
        for (auto& r : store.recent_records("annotation", account_id, RECENT_ANNOTATIONS)) recent.push_back(r.body);
        // The count comes from its own query and not from the size of the recent list, which is
        // requested with a limit of ten.
        out["annotations"] = {{"recent", recent}, {"count", store.count_records("annotation", account_id)}};
        out["selections"] = {{"count", store.count_records("selection", account_id)}};
        return out;
    }

    // ------------------------------------------------------------------ desktop sign-in

    void start_sign_in(const httplib::Request& req, httplib::Response& res) {
        auto body = json_body(req, res);
        if (!body) return;
        // The token goes only to the program that started the sign-in: it alone knows the
        // verifier whose digest it sends here (the session id travels in the browser's address).
        auto challenge = body->find("code_challenge");
        auto method = body->find("code_challenge_method");
        // A SHA-256 digest is 32 bytes, hence 64 hexadecimal characters. Only the length is tested
        // here; the text must be lowercase to match at polling, because it is compared with
        // sha256_hex output.
        if (challenge == body->end() || !challenge->is_string() || challenge->get<std::string>().size() != 64 ||
            method == body->end() || *method != "sha256")
            return send_error(res, 400, "code_challenge (the SHA-256 of a verifier, in hexadecimal) is required.");
        std::string session_id = random_hex(16);
        std::int64_t expires = now_seconds() + options.sign_in_lifetime_seconds;
        store.create_sign_in(session_id, *body, expires);
        // The decision is stored before the answer goes out, yet the answer still says "pending".
        // The client follows its usual path and receives the token at its next poll.
        if (options.auto_approve) {
            // One account per device: the same machine id always signs in to the same account.
            std::string machine_id;
            if (auto it = body->find("machine_id"); it != body->end() && it->is_string()) machine_id = *it;
            // The first 12 digits of the digest name the account, so the address is stable without
            // showing the machine id. Requests without a string machine_id all share one account.
            std::string email = "dev-" + sha256_hex(machine_id).substr(0, 12) + "@lumenfield.test";
            store.decide_sign_in(session_id, "completed", store.find_or_create_account(email).id);
        }
        send_json(res, 200,
                  OrderedJson{{"session_id", session_id},
                              {"auth_url", base_url() + "/desktop-auth/page?session_id=" + session_id},
                              {"expires_at", iso_time(expires)},
                              {"status", "pending"}});
    }

    void poll_sign_in(const httplib::Request& req, httplib::Response& res) {
        std::string session_id = trim(req.get_param_value("session_id"));
        if (session_id.empty()) return send_error(res, 400, "session_id is required.");
        auto sign_in = store.sign_in(session_id);
        // A collected sign-in is answered just like an unknown one.
        if (!sign_in || sign_in->consumed)
            return send_json(res, 200, Json{{"status", "not_found"}, {"reason", "This sign-in request was not found. Start again."}});
        // The verifier is checked before any status is given, so a program that knows only the
        // session id learns nothing about the decision.
        if (!same_text(sha256_hex(req.get_param_value("code_verifier")), sign_in->code_challenge))
            return send_error(res, 403, "This sign-in was started by another program.");
        // Comes before the expiry check, so a declined sign-in keeps reporting the refusal even
        // after its time has run out.
        if (sign_in->status == "denied")
            return send_json(res, 200, Json{{"status", "denied"}, {"reason", "Sign-in was declined in the browser."}});
        // A completed sign-in nobody collected expires like a pending one: its token is never made.
        if (now_seconds() >= sign_in->expires_at)
            return send_json(res, 200, Json{{"status", "expired"}, {"reason", "This sign-in request has expired. Start again."}});
        if (sign_in->status == "pending") return send_json(res, 200, Json{{"status", "pending"}});
        // Completed: the token is handed out exactly once.
        if (!sign_in->account_id || !store.consume_sign_in(session_id))
            return send_json(res, 200, Json{{"status", "not_found"}, {"reason", "This sign-in request was not found. Start again."}});
        // Reached only when consume_sign_in has succeeded, so a poll that loses that step makes no
        // token. The plain token exists only in this answer; the store receives its digest.
        std::string token = random_hex(32);
        std::int64_t expires = now_seconds() + TOKEN_LIFETIME_SECONDS;
        store.add_token(sha256_hex(token), *sign_in->account_id, expires);
        send_json(res, 200,
                  OrderedJson{{"status", "completed"},
                              {"app_token", token},
                              {"expires_at", iso_time(expires)},
                              {"snapshot", profile(*sign_in->account_id)}});
    }

    void sign_in_page(const httplib::Request& req, httplib::Response& res) {
        std::string session_id = trim(req.get_param_value("session_id"));
        // An empty id is not looked up and is treated like an unknown one.
        auto sign_in = session_id.empty() ? std::nullopt : store.sign_in(session_id);
        res.status = 200;
        // The same test as in approve_sign_in, so the form is shown only while a decision could
        // still be stored. Unknown, decided and expired requests get the same page.
        if (!sign_in || sign_in->status != "pending" || now_seconds() >= sign_in->expires_at) {
            res.set_content(page("Sign-in not pending",
                                 "<p>This sign-in request is not waiting for approval. Start again from Lumenfield.</p>"),
                            "text/html; charset=utf-8");
            return;
        }
        // The session id comes from the address and must be escaped; the form token is pure
        // hexadecimal and needs no escaping. The Deny button carries formnovalidate because the
        // required e-mail field would otherwise keep the browser from submitting it empty.
        std::string form =
            "<p>Enter the e-mail address of the development account to sign in with. The account is created "
            "if it does not exist.</p>"
            "<form method=\"post\" action=\"/desktop-auth/approve\">"
            "<input type=\"hidden\" name=\"session_id\" value=\"" + html_escape(session_id) + "\">"
            "<input type=\"hidden\" name=\"form_token\" value=\"" + form_token(session_id) + "\">"
            "<label>E-mail address<input type=\"email\" name=\"email\" required autofocus></label>"
            "<button type=\"submit\" name=\"action\" value=\"approve\">Approve</button>"
            "<button type=\"submit\" name=\"action\" value=\"deny\" formnovalidate>Deny</button>"
            "</form>";
        res.set_content(page("Continue with Lumenfield", form), "text/html; charset=utf-8");
    }

    void approve_sign_in(const httplib::Request& req, httplib::Response& res) {
        std::string session_id = trim(req.get_param_value("session_id"));
        std::string action = req.get_param_value("action");
        // Lowercasing makes spellings that differ only in case lead to the same account.
        std::string email = lower(trim(req.get_param_value("email")));
        // Escapes the text because the success message contains the address the user typed; page
        // takes care of the title.
        auto html = [&](int status, const std::string& title, const std::string& text) {
            res.status = status;
            res.set_content(page(title, "<p>" + html_escape(text) + "</p>"), "text/html; charset=utf-8");
        };
        // Only the form of this server's own page may decide: a page elsewhere that learned a
        // session id must not sign that computer in to an account of its choosing.
        if (!from_own_page(req) || session_id.empty() || !same_text(req.get_param_value("form_token"), form_token(session_id)))
            return html(403, "Not allowed", "Approve the sign-in from the page Lumenfield opened.");
        // Looked up again because the request may have expired or been decided in another tab
        // since the form was shown.
        auto sign_in = store.sign_in(session_id);
        if (!sign_in || sign_in->status != "pending" || now_seconds() >= sign_in->expires_at)
            return html(404, "Sign-in not pending", "This sign-in request is not waiting for approval.");
        // Handled before the address is checked, since declining needs no e-mail. Any other action
        // value counts as approval.
        if (action == "deny") {
            store.decide_sign_in(session_id, "denied", std::nullopt);
            return html(200, "Sign-in declined", "You can close this page.");
        }
        if (!is_plausible_email(email)) return html(400, "Check the address", "Enter a valid e-mail address.");
        auto account = store.find_or_create_account(email);
        store.decide_sign_in(session_id, "completed", account.id);
        html(200, "You're signed in", "Signed in as " + account.email + ". You can return to Lumenfield.");
    }

    void revoke_session(const httplib::Request& req, httplib::Response& res) {
        // Checking first means that a token which is already invalid gets a 401 and not a success.
        if (!authenticate(req, res, true)) return;
        // Ends only the session whose token was sent; other tokens of the account are not passed
        // to the store.
        store.revoke_token(sha256_hex(bearer_token(req)));
        send_json(res, 200, Json{{"ok", true}});
    }

    void me(const httplib::Request& req, httplib::Response& res) {
        auto account = authenticate(req, res, true);
        if (!account) return;
        send_json(res, 200, profile(*account));
    }

    // ------------------------------------------------------------------ annotations and selections

    void list_records(const std::string& kind, const httplib::Request& req, httplib::Response& res) {
        auto account = authenticate(req, res, true);
        if (!account) return;
        std::string image_key = req.get_param_value("image_key");
        if (image_key.empty()) return send_error(res, 400, "image_key is required.");
        // Absent indexes mean 0, so a request with only image_key lists the plane 0, 0, 0.
        auto t = index_param(req, "t_index"), z = index_param(req, "z_index"), c = index_param(req, "c_index");
        if (!t || !z || !c) return send_error(res, 400, "t_index, z_index and c_index must be integers.");
        std::vector<std::string> keys{image_key};
        // Annotations may also be stored under an older key for the same image, so both are
        // searched. An equal legacy key is not added again, and selections ignore the parameter.
        if (kind == "annotation") {
            std::string legacy = req.get_param_value("legacy_image_key");
            if (!legacy.empty() && legacy != image_key) keys.push_back(legacy);
        }
        OrderedJson items = OrderedJson::array();
        for (auto& r : store.list_records(kind, *account, keys, *t, *z, *c)) items.push_back(r.body);
        // The limit is sent along with the items so that a client can tell how much room is left
        // before create_record answers 409.
        send_json(res, 200, OrderedJson{{"items", items}, {"limit_per_slide", options.limit_per_slide}});
    }

    void create_record(const std::string& kind, const httplib::Request& req, httplib::Response& res) {
        auto account = authenticate(req, res, true);
        if (!account) return;
        auto body = json_body(req, res);
        if (!body) return;
        auto key = body->find("image_key");
        if (key == body->end() || !key->is_string() || key->get<std::string>().empty())
            return send_error(res, 400, "image_key is required.");
        // The indexes may be left out or null, which index_member reads as 0; a string such as "3"
        // is refused.
        auto t = index_member(*body, "t_index"), z = index_member(*body, "z_index"), c = index_member(*body, "c_index");
        if (!t || !z || !c) return send_error(res, 400, "t_index, z_index and c_index must be integers.");
        Record r;
        r.account_id = *account;
        r.image_key = key->get<std::string>();
        r.t_index = *t;
        r.z_index = *z;
        r.c_index = *c;
        // The limit applies to one account, kind, image key and plane. With a limit of 20, the
        // record that finds 19 present is accepted and the next one gets 409.
        if (static_cast<int>(store.list_records(kind, *account, {r.image_key}, *t, *z, *c).size()) >=
            options.limit_per_slide)
            return send_error(res, 409,
                              "This plane already holds the limit of " + std::to_string(options.limit_per_slide) +
                                  (kind == "annotation" ? " annotations." : " saved selections."));
        r.id = random_hex(16);
        std::string now = iso_time(now_seconds());
        r.body = OrderedJson::object();
        // The server owns the id and both timestamps. They are set here, and a client's members
        // with those names are dropped by the loop; everything else is stored as sent.
        r.body["id"] = r.id;
        for (auto it = body->begin(); it != body->end(); ++it)
            if (it.key() != "id" && it.key() != "created_at" && it.key() != "updated_at") r.body[it.key()] = it.value();
        // A project name given only inside metadata is copied to the top level, so readers find it
        // in one place. One already at the top level wins, even if the two differ.
        if (kind == "annotation" && !r.body.contains("project_name")) {
            auto meta = r.body.find("metadata");
            if (meta != r.body.end() && meta->is_object() && meta->contains("project_name"))
                r.body["project_name"] = (*meta)["project_name"];
        }
        r.body["created_at"] = now;
        r.body["updated_at"] = now;
        store.insert_record(kind, r);
        // The record is wrapped under its kind, so the answer has an "annotation" or a "selection"
        // member.
        send_json(res, 201, OrderedJson{{kind, r.body}});
    }

    void update_record(const std::string& kind, const httplib::Request& req, httplib::Response& res) {
        auto account = authenticate(req, res, true);
        if (!account) return;
        auto body = json_body(req, res);
        if (!body) return;
        std::string id = req.matches[1];
        auto r = store.record(kind, *account, id);
        // Another account's record is reported exactly like a missing one.
        if (!r) return send_error(res, 404, kind == "annotation" ? "Annotation not found." : "Selection not found.");
        // The merge is shallow: a member in the request replaces the stored one whole, nested
        // objects included, and members not mentioned stay. A null is stored as null and does not
        // remove the member.
        for (auto it = body->begin(); it != body->end(); ++it) {
            if (it.key() == "id" || it.key() == "created_at" || it.key() == "updated_at") continue;
            r->body[it.key()] = it.value();
        }
        // The merged body is validated, not the request alone, because a partial update may leave
        // image_key out or overwrite it with something unusable. On failure update_record is never
        // reached.
        auto key = r->body.find("image_key");
        if (key == r->body.end() || !key->is_string() || key->get<std::string>().empty())
            return send_error(res, 400, "image_key is required.");
        auto t = index_member(r->body, "t_index"), z = index_member(r->body, "z_index"), c = index_member(r->body, "c_index");
        if (!t || !z || !c) return send_error(res, 400, "t_index, z_index and c_index must be integers.");
        // The key and indexes are held both in the body and in fields of their own. Copying them
        // back keeps the two in step, so a record whose plane was edited does not stay filed under
        // the old one.
        r->image_key = key->get<std::string>();
        r->t_index = *t;
        r->z_index = *z;
        r->c_index = *c;
        r->body["updated_at"] = iso_time(now_seconds());
        store.update_record(kind, *r);
        send_json(res, 200, OrderedJson{{kind, r->body}});
    }

    void delete_record(const std::string& kind, const httplib::Request& req, httplib::Response& res) {
        auto account = authenticate(req, res, true);
        if (!account) return;
        // The route pattern's one capture group, so it has between 1 and 128 letters, digits,
        // underscores or hyphens.
        std::string id = req.matches[1];
        if (!store.delete_record(kind, *account, id))
            return send_error(res, 404, kind == "annotation" ? "Annotation not found." : "Selection not found.");
        send_json(res, 200, Json{{"ok", true}, {"deleted", id}});
    }

    // ------------------------------------------------------------------ other endpoints

    void ai_analysis(const httplib::Request& req, httplib::Response& res) {
        if (!authenticate(req, res, true)) return;
        auto body = json_body(req, res);
        if (!body) return;
        auto image = body->find("image_base64");
        if (image == body->end() || !image->is_string() || image->get<std::string>().empty())
            return send_error(res, 400, "image_base64 is required.");
        // Each stage needs the result of the one before, so the client learns which failed: member
        // missing, not Base64, or not a JPEG.
        auto bytes = decode_base64(image->get<std::string>());
        if (!bytes) return send_error(res, 400, "image_base64 is not valid Base64.");
        auto summary = summarize_jpeg(*bytes);
        if (!summary) return send_error(res, 400, "The image could not be decoded as a JPEG.");
        // A language that is missing, not a string or empty falls back to this and is not an
        // error. The value is only echoed in the answer.
        std::string language = "English";
        if (auto it = body->find("language"); it != body->end() && it->is_string() && !it->get<std::string>().empty())
            language = *it;
        std::string hint;
        if (auto it = body->find("metadata_hint"); it != body->end() && it->is_string()) hint = *it;
        // The answer reports only the length of the hint; its text is kept just in the list of
        // recent requests.
        const std::size_t hint_length = hint.size();
        {
            std::lock_guard lock(ai_mutex);
            ai_requests.push_back(OrderedJson{{"received_at", iso_time(now_seconds())},
                                              {"language", language},
                                              {"metadata_hint", hint},
                                              {"image", {{"width", summary->width}, {"height", summary->height},
                                                         {"components", summary->components},
                                                         {"jpeg_bytes", bytes->size()}}}});
            // Each request adds one entry, so removing one is enough to hold the list at 50, with
            // the oldest going first.
            if (ai_requests.size() > AI_REQUESTS_KEPT) ai_requests.pop_front();
        }
        char mean[32];
        // Rounded for the sentence only: 127.46 reads as 127.5 there, while the JSON member below
        // keeps the full value.
        std::snprintf(mean, sizeof mean, "%.1f", summary->mean_brightness);
        std::ostringstream text;
        text << "Development server description (not an AI analysis).\n"
             << "Image received: " << summary->width << " x " << summary->height << " pixels, "
             << summary->components << (summary->components == 1 ? " channel" : " channels")
             << ", " << bytes->size() << " bytes of JPEG, mean brightness " << mean << " of 255.\n"
             << "Requested language: " << language << ".\n"
             << "Metadata hint: " << hint_length << " bytes.";
        send_json(res, 200,
                  OrderedJson{{"analysis", text.str()},
                              {"model", "lumenfield-devserver"},
                              {"language", language},
                              {"image", {{"width", summary->width}, {"height", summary->height},
                                         {"components", summary->components},
                                         {"jpeg_bytes", bytes->size()},
                                         {"mean_brightness", summary->mean_brightness}}}});
    }

    void support_request(const httplib::Request& req, httplib::Response& res) {
        // Support is open to people who are not signed in; the request is then stored without an
        // account.
        auto account = authenticate(req, res, false);
        auto body = json_body(req, res);
        if (!body) return;
        // The parsed document is written out again, so what is stored is well-formed JSON. The
        // parser has already refused invalid UTF-8, so dump does not throw over it.
        auto id = store.add_support_request(account, body->dump());
        send_json(res, 200, OrderedJson{{"ok", true}, {"request_id", id}, {"response_time_hours", 24}});
    }

    void events(const httplib::Request& req, httplib::Response& res) {
        auto account = authenticate(req, res, false);
        auto body = json_body(req, res);
        if (!body) return;
        // An event without a string event_name is stored under an empty name and not refused.
        std::string name;
        if (auto it = body->find("event_name"); it != body->end() && it->is_string()) name = *it;
        store.add_event(account, name, body->dump());
        send_json(res, 200, Json{{"ok", true}});
    }

    // Listings for tests and for looking at what a development run sent.
    OrderedJson listing(const std::vector<DevStore::Stored>& rows, const httplib::Request& req, bool with_name) {
        std::string want_name = req.get_param_value("event_name");
        std::string want_machine = req.get_param_value("machine_id");
        OrderedJson items = OrderedJson::array();
        for (const auto& row : rows) {
            // The event_name filter applies only where rows have names; for support requests the
            // parameter has no effect.
            if (with_name && !want_name.empty() && row.event_name != want_name) continue;
            // Rows of a database written before bodies were checked may nest without limit.
            auto body = json_nesting_exceeds(row.body) ? OrderedJson::object() : OrderedJson::parse(row.body, nullptr, false);
            // A row that cannot be parsed is listed with an empty body, so one bad row does not
            // fail the whole listing.
            if (body.is_discarded()) body = OrderedJson::object();
            // Stored bodies are whatever clients sent: "machine_id" may be a number or a map.
            if (!want_machine.empty()) {
                auto it = body.find("machine_id");
                if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>() != want_machine) continue;
            }
            OrderedJson item = {{"id", row.id}, {"received_at", row.received_at}};
            if (with_name) item["event_name"] = row.event_name;
            // Set to null first so that the member is present even for anonymous rows and for
            // accounts that no longer exist.
            item["account_email"] = nullptr;
            if (row.account_id)
                if (auto a = store.account(*row.account_id)) item["account_email"] = a->email;
            item["body"] = body;
            items.push_back(item);
        }
        return OrderedJson{{"items", items}};
    }

    // Registers every handler before the server listens. cpp-httplib tries routes in the order
    // they were added, so new POST, PUT, PATCH or DELETE routes must go above the catch-all ones
    // or they will never be reached.
    void install_routes() {
        using httplib::Request;
        using httplib::Response;
        auto& s = server;
        // Only this machine's own names are accepted as Host, so a web page that rebinds its
        // domain to 127.0.0.1 cannot drive the server from a browser.
        s.set_pre_routing_handler([this](const Request& q, Response& r) {
            // Runs when the headers are in but the body is not yet read, so the body counts
            // against the longer busy limit. It precedes the Host check so that refused requests
            // are timed the same way.
            ConnectionGuard::request_started();
            std::string host = q.get_header_value("Host");
            const std::string port_suffix = ":" + std::to_string(port);
            // The name is accepted with the server's port or with none; a different port is
            // refused.
            for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
                if (host == name + port_suffix || host == name) return httplib::Server::HandlerResponse::Unhandled;
            send_error(r, 403, "Requests must be addressed to 127.0.0.1.");
            return httplib::Server::HandlerResponse::Handled;
        });
        s.Post("/desktop-auth/start", with_body([this](const Request& q, Response& r) { start_sign_in(q, r); }));
        s.Get("/desktop-auth/session", [this](const Request& q, Response& r) { poll_sign_in(q, r); });
        s.Get("/desktop-auth/page", [this](const Request& q, Response& r) { sign_in_page(q, r); });
        s.Post("/desktop-auth/approve", with_body([this](const Request& q, Response& r) { approve_sign_in(q, r); }));
        s.Delete("/me/session", with_body([this](const Request& q, Response& r) { revoke_session(q, r); }));
        s.Get("/me", [this](const Request& q, Response& r) { me(q, r); });

        const std::string id_pattern = "([A-Za-z0-9_-]{1,128})";
        // Each handler captures its own copy of kind, because it outlives the loop. The word also
        // serves as the store's record type and, with an "s", as the path.
        for (const std::string kind : {"annotation", "selection"}) {
            const std::string base = "/me/" + kind + "s";
            s.Get(base, [this, kind](const Request& q, Response& r) { list_records(kind, q, r); });
            s.Post(base, with_body([this, kind](const Request& q, Response& r) { create_record(kind, q, r); }));
            s.Patch(base + "/" + id_pattern, with_body([this, kind](const Request& q, Response& r) { update_record(kind, q, r); }));
            s.Delete(base + "/" + id_pattern, with_body([this, kind](const Request& q, Response& r) { delete_record(kind, q, r); }));
        }

        s.Post("/ai-analysis", with_body([this](const Request& q, Response& r) { ai_analysis(q, r); }));
        s.Post("/support-request", with_body([this](const Request& q, Response& r) { support_request(q, r); }));
        s.Post("/events", with_body([this](const Request& q, Response& r) { events(q, r); }));
        s.Get("/app-config", [this](const Request&, Response& r) { send_json(r, 200, options.app_config); });

        // When this is off the routes do not exist, and a GET to them ends as an ordinary 404. The
        // health check below stays available either way.
        if (options.dev_pages) {
            s.Get("/dev/events", [this](const Request& q, Response& r) { send_json(r, 200, listing(store.events(), q, true)); });
            s.Get("/dev/support-requests",
                  [this](const Request& q, Response& r) { send_json(r, 200, listing(store.support_requests(), q, false)); });
            s.Get("/dev/ai-requests", [this](const Request&, Response& r) {
                std::lock_guard lock(ai_mutex);
                OrderedJson items = OrderedJson::array();
                for (const auto& item : ai_requests) items.push_back(item);
                send_json(r, 200, OrderedJson{{"items", items}});
            });
        }
        s.Get("/dev/health", [](const Request&, Response& r) { send_json(r, 200, Json{{"ok", true}}); });

        // A body sent to a path or method without a route is read within the same limit (and
        // thrown away) rather than whole into memory, whatever its framing.
        auto no_route = with_body([](const Request&, Response& r) { send_error(r, 404, status_text(404)); });
        s.Post(".*", no_route);
        s.Put(".*", no_route);
        s.Patch(".*", no_route);
        s.Delete(".*", no_route);

        // Every failure carries an "error" member, also those cpp-httplib produces itself
        // (unknown route 404, oversized body 413).
        s.set_error_handler([](const Request&, Response& r) {
            // Called for every error status, so the body is filled in only when it is empty;
            // otherwise the specific messages set by the handlers would be lost.
            if (r.body.empty()) send_json(r, r.status, Json{{"error", status_text(r.status)}});
        });
        // The details go to standard error only, while the client sees a fixed text. Exceptions
        // not derived from std::exception have no message to print and give the same 500.
        s.set_exception_handler([](const Request&, Response& r, std::exception_ptr ep) {
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                std::cerr << "Error: " << e.what() << "\n";
            } catch (...) {
            }
            send_json(r, 500, Json{{"error", "Internal server error."}});
        });
        s.set_payload_max_length(options.max_body_bytes);
        // Slow or numerous clients: each wait for data is short, every request's headers have a
        // deadline, and connections are bounded (see ConnectionGuard).
        s.set_read_timeout(2, 0);
        s.set_write_timeout(5, 0);
        // Called when listening starts, by which time the port is bound. The guard therefore finds
        // the listening socket among those already open and does not mistake it for a client. The
        // library owns and deletes the returned object.
        s.new_task_queue = [this] {
            return new ConnectionGuard(options.worker_threads, options.max_connections,
                                       std::chrono::milliseconds(options.header_timeout_ms));
        };
        // Puts the connection back under the header deadline, which then also covers the wait for
        // the next request on it.
        s.set_post_routing_handler([](const Request&, Response&) { ConnectionGuard::request_finished(); });
        // cpp-httplib's default sets SO_REUSEPORT, which lets a second server bind the same port
        // and take half of the connections into its own database. A taken port must be an error.
        s.set_socket_options([](socket_t sock) {
            int yes = 1;
#ifdef _WIN32
            setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
            // Lets a restarted server bind while old connections linger; a live listener still
            // keeps the port to itself.
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
#endif
        });
        // Idle kept-alive connections are closed soon, so stopping the server never waits long.
        s.set_keep_alive_timeout(1);
        if (!options.quiet) {
            // Method, path and status only: queries and headers may hold session ids and tokens.
            s.set_logger([](const Request& q, const Response& r) {
                // Shared by all worker threads, so that lines from simultaneous requests do not
                // mix.
                static std::mutex log_mutex;
                std::lock_guard lock(log_mutex);
                std::cerr << q.method << " " << q.path << " " << r.status << "\n";
            });
        }
    }
};

// The handlers capture a pointer to Impl, so it lives on the heap at an address that does not
// change for as long as the server exists.
DevServer::DevServer(DevServerOptions options) : _impl(std::make_unique<Impl>(std::move(options))) {
    _impl->install_routes();
}

// Defined here because unique_ptr needs the complete Impl type to delete it, and the header only
// declares it.
DevServer::~DevServer() = default;

// Must succeed before run. Port 0 lets the system choose a free one, so callers should use the
// returned number and not the option. Only the loopback address is bound, and failure throws.
int DevServer::bind() {
    if (_impl->options.port == 0) {
        _impl->port = _impl->server.bind_to_any_port("127.0.0.1");
        if (_impl->port <= 0) throw std::runtime_error("Cannot listen on 127.0.0.1.");
    } else {
        if (!_impl->server.bind_to_port("127.0.0.1", _impl->options.port))
            throw std::runtime_error("Cannot listen on 127.0.0.1:" + std::to_string(_impl->options.port) + ".");
        _impl->port = _impl->options.port;
    }
    return _impl->port;
}

// Names a usable address only after bind; before that the port in it is 0.
std::string DevServer::base_url() const { return _impl->base_url(); }

// Blocks the calling thread until stop is called from another one.
void DevServer::run() { _impl->server.listen_after_bind(); }

void DevServer::stop() { _impl->server.stop(); }

}  // namespace lumenfield::devserver
