/*
 * Finds, fetches, verifies and installs a newer release, in three steps that hand state to one
 * another. check() reads the manifest and keeps its entry in pending_; download() fetches and
 * verifies that entry's package and records the file in downloaded_; install() takes that file and
 * sets installed_, after which downloads and installs are refused until a restart. Each step holds
 * the busy flag for its whole run, while the mutex is taken just for short reads and writes of the
 * shared fields. The version helpers decide what counts as newer, and https_get carries both
 * transfers under a size cap.
 */
#include "host/updater.h"

#include "base/os_error.h"
#include "host/minisign.h"
#include "host/update_package.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <functional>
#include <vector>

namespace fs = std::filesystem;

namespace host {
namespace {

// ---- versions --------------------------------------------------------------

struct Version {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; none for a release
};

// A number here has no leading zero: "0" and "10" pass, "01" and "" do not. compare() relies on
// this to order numbers by their length.
bool is_number(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == s.npos && (s.size() == 1 || s[0] != '0');
}

// Empty pieces are kept, so "1..2" gives "1", "", "2" and an empty text gives one empty piece; the
// callers' checks then refuse them. The views point into `s` and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == s.npos ? s.npos : end - start));
        if (end == s.npos) return out;
        start = end + 1;
    }
}

bool is_identifier(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") == s.npos;
}

// Cuts the text from the outside in. "v1.2.3-rc.1+b5" loses the "v", then "b5" is checked and
// dropped, then "rc" and "1" go to `pre`, and "1.2.3" is left for the three numbers. The build
// part is not stored, so two versions that differ in it alone compare as equal.
Result<Version> parse_version(std::string_view text) {
    const std::string whole(text);
    auto bad = [&] { return fail("invalid version in the release manifest: " + whole); };
    if (text.starts_with('v')) text.remove_prefix(1);
    // The build part goes first because it may itself hold a dash: in "1.2.3+a-b" the dash does
    // not start a pre-release.
    if (size_t plus = text.find('+'); plus != text.npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!is_identifier(id)) return bad();
        text = text.substr(0, plus);
    }
    Version v;
    if (size_t dash = text.find('-'); dash != text.npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            if (!is_identifier(id)) return bad();
            // An identifier made of digits alone must be a proper number, so "rc.01" is refused
            // while "rc.0a" is allowed.
            if (id.find_first_not_of("0123456789") == id.npos && !is_number(id)) return bad();
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return bad();
    unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
    for (size_t i = 0; i < 3; ++i) {
        if (!is_number(core[i])) return bad();
        // The digits are already checked, so what can still fail here is a number too large for
        // the type; it is refused, not wrapped.
        auto [p, ec] = std::from_chars(core[i].data(), core[i].data() + core[i].size(), *parts[i]);
        if (ec != std::errc()) return bad();
    }
    return v;
}

// Precedence of semantic versions: -1, 0 or 1.
int compare(const Version& a, const Version& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // With equal numbers a release ranks above its own pre-releases: 1.2.0 is newer than
    // 1.2.0-rc.1. Two releases are equal.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string &x = a.pre[i], &y = b.pre[i];
        const bool xn = is_number(x), yn = is_number(y);
        if (xn && yn) {
            // Without leading zeros the longer number is the larger one, so "2" comes before "10"
            // with no conversion and no overflow. Numbers of equal length fall through to the text
            // comparison below, which orders digits correctly.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters: 1.0.0-1 is older than
            // 1.0.0-alpha.
            return xn ? -1 : 1;
        }
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.pre.size() == b.pre.size()) return 0;
    // All shared identifiers are equal, so the longer list is newer: rc.1 comes after rc.
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- https -----------------------------------------------------------------

void init_curl_once() {
    // Global setup has to run once before any handle is made, even if two threads start transfers
    // together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's own parser reads the address, so the answer agrees with what the transfer will do.
// With flags of 0 an address without a scheme is an error, not a guess, and counts as not https.
bool is_https(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    char* scheme = nullptr;
    bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https";
    curl_free(scheme);
    curl_url_cleanup(u);
    return ok;
}

// The state on_data keeps between calls. `got` never exceeds `cap`, and `too_large` tells a
// refusal for size from a refusal by the sink, which libcurl reports alike.
struct Transfer {
    std::size_t cap;
    std::size_t got = 0;
    bool too_large = false;
    std::function<bool(const char*, std::size_t)> sink;
};

// libcurl's write callback: returning fewer bytes than were offered aborts the transfer.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Subtracting first avoids an overflow in got + n. With a cap of 65536 and 65000 bytes taken,
    // a block of 1000 exceeds the 536 left and none of it reaches the sink.
    if (n > t->cap - t->got) {
        t->too_large = true;
        return 0;
    }
    t->got += n;
    return t->sink(data, n) ? n : 0;
}

// `what` and `cap_text` serve the error messages alone; `cap_text` is not derived from `cap`, so
// change the two together.
struct Limits {
    std::size_t cap;
    long total_ms;  // 0: no limit on the whole, only on stalls
    const char* what;
    const char* cap_text;
};

// GET over https only (redirects too), the body handed to `sink`.
Result<void> https_get(const std::string& url, const UpdaterSettings& settings, const std::string& agent,
                       const Limits& limits, std::function<bool(const char*, std::size_t)> sink) {
    init_curl_once();
    CURL* h = curl_easy_init();
    if (!h) return fail("cannot start the download");
    std::unique_ptr<CURL, void (*)(CURL*)> owned(h, curl_easy_cleanup);
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t{limits.cap, 0, false, std::move(sink)};
    CURLcode rc = CURLE_OK;
    // The first option that fails stays in `rc` and the later ones are skipped, so one check
    // before the transfer covers them all. An option this libcurl does not know, such as the https
    // restriction, therefore stops the request.
    auto set = [&](auto opt, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    set(CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    // The manifest gets 30 seconds in all. The package passes 0, since a large file on a slow line
    // may take long, and is ended by the stall rule below instead.
    if (limits.total_ms) set(CURLOPT_TIMEOUT_MS, limits.total_ms);
    // A download slower than 1 KiB/s for 30 s has stalled.
    set(CURLOPT_LOW_SPEED_LIMIT, 1024L);
    set(CURLOPT_LOW_SPEED_TIME, 30L);
    // A body announced larger than the cap is refused before any of it is
    // written; one that comes without a length is cut in on_data.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.cap));
    set(CURLOPT_WRITEFUNCTION, on_data);
    set(CURLOPT_WRITEDATA, &t);
    if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
    if (rc != CURLE_OK) return fail(std::string("cannot start the download: ") + curl_easy_strerror(rc));
    rc = curl_easy_perform(h);
    // Tested before the general error, because a body cut in on_data would otherwise be reported
    // as a plain write error.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return fail(std::string(limits.what) + " is larger than " + limits.cap_text);
    if (rc != CURLE_OK)
        return fail(std::string("cannot fetch ") + limits.what + ": " + (*errbuf ? errbuf : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl counts an answer such as 404 as a completed transfer. Its body has already gone to
    // the sink by now, so a caller must throw away what it collected whenever this function fails.
    if (status != 200) return fail(std::string("cannot fetch ") + limits.what + ": the server answered " + std::to_string(status));
    return {};
}

// A missing key and a value that is not a string both become null, so a malformed date or note
// does not block an update.
Json optional_text(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? Json(it->get<std::string>()) : Json(nullptr);
}

}  // namespace

Result<bool> is_newer_version(const std::string& a, const std::string& b) {
    TRY(va, parse_version(a));
    TRY(vb, parse_version(b));
    return compare(va, vb) > 0;
}

Result<void> check_signed_version(const std::string& trusted_comment, const std::string& manifest_version,
                                  const std::string& current) {
    if (!trusted_comment.starts_with(kSignedVersionPrefix))
        return fail("the update's signature names no version: its trusted comment must read \"tarnwick <version>\"");
    // The comparison is of text, not of precedence: a signed "v1.2.0" does not match a manifest's
    // "1.2.0", although both parse to the same version.
    const std::string signed_version = trusted_comment.substr(kSignedVersionPrefix.size());
    if (signed_version != manifest_version)
        return fail("the update is signed as version " + signed_version + ", not " + manifest_version);
    TRY(newer, is_newer_version(signed_version, current));
    if (!newer) return fail("the update is signed as version " + signed_version + ", not newer than " + current);
    return {};
}

Result<std::optional<UpdateEntry>> read_manifest(const std::string& text, const std::string& current) {
    // Exceptions are turned off for the parse; bad JSON comes back as a discarded value.
    const auto m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return fail("the release manifest is not a JSON object");
    auto version = m.find("version");
    if (version == m.end() || !version->is_string()) return fail("the release manifest names no version");
    TRY(newer, is_newer_version(version->get<std::string>(), current));
    // Decided before the platform is looked up: a manifest without an entry for this platform is
    // an error only when its version is newer.
    if (!newer) return std::optional<UpdateEntry>();
    auto platforms = m.find("platforms");
    const nlohmann::json* entry = nullptr;
    if (platforms != m.end() && platforms->is_object())
        if (auto it = platforms->find(kPlatform); it != platforms->end() && it->is_object()) entry = &*it;
    if (!entry) return fail(std::string("the release manifest has no ") + kPlatform + " entry");
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
        return fail(std::string("the ") + kPlatform + " entry needs a url and a signature");
    if (!is_https(url->get<std::string>())) return fail("the update's address is not https");
    UpdateEntry out{version->get<std::string>(), url->get<std::string>(), signature->get<std::string>(),
                    optional_text(m, "pub_date"), optional_text(m, "notes")};
    return std::optional<UpdateEntry>(std::move(out));
}

// Holds the busy flag for a scope. exchange() returns the earlier value, so just one of two
// competing callers sees false and gets `held`. The destructor clears the flag only for that
// holder; otherwise a refused caller would release the operation still running.
struct Updater::Busy {
    std::atomic<bool>& flag;
    bool held;
    explicit Busy(std::atomic<bool>& f) : flag(f), held(!f.exchange(true)) {}
    ~Busy() {
        if (held) flag = false;
    }
};

Updater::Updater(UpdaterSettings settings, std::string current_version, InstallTarget target)
    : settings_(std::move(settings)), current_(std::move(current_version)), target_(std::move(target)) {}

std::string Updater::user_agent() const { return "tarnwick-updater/" + current_; }

Result<void> Updater::configured() const {
    if (settings_.server.empty() || settings_.pubkey.empty()) return fail("updates are not configured for this build");
    if (!is_https(settings_.server)) return fail("the release server's address is not https");
    return {};
}

Result<Json> Updater::check() {
    TRY_VOID(configured());
    Busy busy(busy_);
    if (!busy.held) return fail("an update is already being fetched");
    // kManifestPath begins with a slash, so those at the end of the server address are dropped.
    std::string server = settings_.server;
    while (server.ends_with('/')) server.pop_back();
    std::string text;
    TRY_VOID(https_get(server + kManifestPath, settings_, user_agent(), {kMaxManifestBytes, 30000, "the release manifest", "64 KiB"},
                       [&](const char* d, std::size_t n) {
                           text.append(d, n);
                           return true;
                       }));
    TRY(entry, read_manifest(text, current_));
    std::lock_guard lock(mu_);
    // Overwritten even when nothing newer was found, so an entry from an earlier check cannot be
    // downloaded afterwards. A check that fails returns before this and leaves the earlier entry.
    pending_ = entry;
    if (!entry) return Json(nullptr);
    Json out = Json::object();
    out["version"] = entry->version;
    out["currentVersion"] = current_;
    out["date"] = entry->date;
    out["body"] = entry->body;
    return out;
}

// Everything that can be refused without the network is tried first: state, key, signature, signed
// version, then the temporary file. From there on each failure removes the file, and downloaded_
// changes only at the end, so an earlier verified package survives a failed download.
Result<Json> Updater::download() {
    TRY_VOID(configured());
    Busy busy(busy_);
    if (!busy.held) return fail("an update is already being fetched");
    std::optional<UpdateEntry> entry;
    {
        std::lock_guard lock(mu_);
        if (installed_) return fail("an update is already installed: restart tarnwick to use it");
        entry = pending_;
    }
    if (!entry) return fail("no update to download: check for updates first");
    TRY(key, minisign::read_public_key(settings_.pubkey));
    TRY(signature, minisign::read_signature(entry->signature));
    // The signed version decides before anything is fetched.
    TRY_VOID(minisign::verify_trusted_comment(key, signature));
    TRY_VOID(check_signed_version(signature.trusted_comment, entry->version, current_));

    // Beside the application directory: the place the install writes to, so
    // a directory this process cannot write fails before anything is fetched.
    const fs::path parent = fs::path(target_.app_dir).parent_path();
    std::string path = (parent / ".tarnwick-update-XXXXXX.tar.gz").string();
    // The 7 is the length of ".tar.gz", which must stay behind the six X characters. The call
    // writes the chosen name into `path` itself.
    const int fd = ::mkostemps(path.data(), 7, O_CLOEXEC);
    if (fd < 0) return fail("cannot write to " + parent.string() + ": " + os_error(errno));
    auto discard = [&] { ::unlink(path.c_str()); };
    int write_error = 0;
    auto fetched = https_get(entry->url, settings_, user_agent(), {kMaxPackageBytes, 0, "the update package", "256 MiB"},
                             [&](const char* d, std::size_t n) {
                                 while (n > 0) {
                                     ssize_t w = ::write(fd, d, n);
                                     // An interrupted write took nothing and is repeated; a short
                                     // one advances `d` and `n` and goes round again.
                                     if (w < 0 && errno == EINTR) continue;
                                     if (w <= 0) {
                                         // A write of 0 bytes sets no errno, so a full disk is
                                         // assumed; write_error must be nonzero for the check
                                         // after the transfer to see it.
                                         write_error = w < 0 ? errno : ENOSPC;
                                         return false;
                                     }
                                     d += w;
                                     n -= static_cast<std::size_t>(w);
                                 }
                                 return true;
                             });
    // errno is saved before close(), which may change it.
    const int sync_error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Comes before the check of `fetched`: a sink that returns false fails the transfer too, and
    // the disk's own error says more than libcurl's.
    if (write_error) {
        discard();
        return fail("cannot write the update package: " + os_error(write_error));
    }
    if (!fetched) {
        discard();
        return fail(fetched.error());
    }
    if (sync_error) {
        discard();
        return fail("cannot write the update package: " + os_error(sync_error));
    }
    // Reads the finished file back, so the signature is checked against what is on disk, not
    // against the bytes as they arrived.
    if (auto verified = minisign::verify_file(key, signature, path); !verified) {
        discard();
        return fail(verified.error());
    }
    std::lock_guard lock(mu_);
    // Only one verified package is kept; without this a repeated download would leave the earlier
    // file behind.
    if (!downloaded_.empty()) ::unlink(downloaded_.c_str());
    downloaded_ = path;
    return Json(nullptr);
}

// The package is taken out of downloaded_ and deleted whether or not the install succeeds. After a
// failure pending_ is still set, so download() can run again without a new check.
Result<Json> Updater::install() {
    Busy busy(busy_);
    if (!busy.held) return fail("an update is already being fetched");
    std::string package;
    {
        std::lock_guard lock(mu_);
        if (installed_) return fail("an update is already installed: restart tarnwick to use it");
        package = std::exchange(downloaded_, std::string());
    }
    if (package.empty()) return fail("no verified update to install: download it first");
    auto installed = update_package::install(package, target_.app_dir, target_.executable);
    ::unlink(package.c_str());
    if (!installed) return fail(installed.error());
    std::lock_guard lock(mu_);
    installed_ = true;
    pending_.reset();
    return Json(nullptr);
}

// Each step takes the busy flag itself. Holding it here as well would make both refuse.
Result<Json> Updater::download_and_install() {
    TRY_VOID(download());
    return install();
}

}  // namespace host
