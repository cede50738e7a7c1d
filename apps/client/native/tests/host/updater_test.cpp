// The updater against a real release server: Python's https server on
// 127.0.0.1 with the build's test certificate, packages signed by Debian's
// minisign. One row per release the server offers; every row that fails
// leaves the install directory and its parent as they were.
#include "host/updater.h"

#include "base/base64.h"
#include "host/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;


namespace {

// A file that is missing or cannot be opened reads as the empty string, with no error, so a wrong
// path shows up later as a failed comparison.
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Missing parent folders are made first. The stream is a temporary that closes at the end of its
// statement, so the whole text is in the file before the function returns and the server or
// minisign can read it at once.
void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// For the shell commands given to run(). The path itself must hold no single quote, which would
// end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The function returns void because ASSERT_EQ needs that. A failed command ends run() alone: the
// failure is recorded, but the caller carries on with its next statement.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// One member of a package. The rows fill it by position, so the order of the fields matters;
// whatever a row leaves out makes a plain file with mode 0644.
struct Entry {
    std::string path;
    std::string content;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string link = {};  // a symbolic link's target
    uint64_t zeros = 0;     // that many zero bytes after `content`
};

// Packs the entries in the order given, which some rows depend on, and takes their paths as they
// are, so that a row can pack ../x or an absolute path.
void write_package(const fs::path& path, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        // A tar header comes before its data and carries the size, so the zeros written in pieces
        // below have to be counted here already.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size() + e.zeros));
        archive_write_header(a, entry);
        if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        // The zeros go out in blocks of 1 MiB, the last one cut to what is left, so an entry of a
        // gigabyte needs no gigabyte of memory.
        const std::string zeros(1 << 20, '\0');
        for (uint64_t left = e.zeros; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
            archive_write_data(a, zeros.data(), n);
            left -= n;
        }
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the gzip stream. The file has to be
    // complete here, because publish() signs it next.
    archive_write_close(a);
    archive_write_free(a);
}

// Every path under `dir` with its content (its size when large), its link
// target or "<dir>".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Two snapshots compare equal when paths, contents and link targets agree; permission bits and
    // times are not part of them.
    std::map<std::string, std::string> out;
    // The iterator does not descend through links to directories, so a link cannot lead the walk
    // out of the tree.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), dir).string();
        // Links are tested first, since is_directory and file_size follow them: a link to a file
        // would pass for the file, and one with no target would make file_size throw.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "<dir>";
        else if (it->file_size() > (1 << 20)) out[rel] = "<" + std::to_string(it->file_size()) + " bytes>";
        else out[rel] = read_text(it->path());
    }
    return out;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to choose a free one;
    // getsockname then reads back which it was. As listen is not called, a connection to that port
    // is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

const fs::path kCert = fs::path(TARNWICK_UPDATE_TEST_DIR) / "server.pem";
const fs::path kCertKey = fs::path(TARNWICK_UPDATE_TEST_DIR) / "server.key";
const fs::path kServerScript = fs::path(TARNWICK_REPO_DIR) / "tests/update/release_server.py";

// What one row publishes; each row changes some of it.
struct Release {
    std::string version = "1.0.1";
    // The no_program row erases the second entry, so the program has to stay there. Rows that add
    // a bad entry append it, so these good ones come before it in the archive.
    std::vector<Entry> entries = {
        {"./", "", AE_IFDIR, 0755, ""},
        {"./tarnwick", "#!/bin/sh\necho new\n", AE_IFREG, 0755, ""},
        {"./data.txt", "new", AE_IFREG, 0644, ""},
        {"./extensions/marker", "1.0.1", AE_IFREG, 0644, ""},
        {"./extensions/link", "", AE_IFLNK, 0777, "marker"},
    };
    std::optional<std::string> signed_version;  // the trusted comment's version; none: `version`
    bool minisign_comment = false;  // signed with minisign's own trusted comment, no version in it
    bool legacy = false;        // minisign -l: the package itself is signed ("Ed")
    bool other_key = false;     // signed by a key the build does not trust
    // Runs between signing and writing the manifest. It may change the package on disk or the
    // signature's text; the text it leaves is what the manifest carries.
    std::function<void(const fs::path& package, std::string& minisig)> after_signing;
    // The key under which the manifest lists the package; another value leaves this build without
    // an entry.
    std::string platform = host::kPlatform;
    std::string url_prefix;     // another start for the package's address
    std::string package_redirect;   // "http" or "https": the package's address answers 302 to that scheme
    bool manifest_redirect_http = false;  // the manifest's address answers 302 to http
    bool unsized_manifest = false;  // the manifest comes without a Content-Length
    std::string notes = "fixes";
    bool server_down = false;
    bool unwritable = false;    // the install directory's parent refuses writes
    bool other_user = false;    // installs as another user, for whom permission bits hold
};

// One case of the table: how its release differs from the default one, and what must come of it.
// With a null change the default release is published as it is.
struct Row {
    const char* name;
    std::function<void(Release&)> change;
    const char* error;  // a part of the failure's text; null: the update installs
    bool at_check;      // the check fails already (else the download or install)
};

// googletest finds this by argument-dependent lookup, so it has to stay in Row's namespace.
// Without it a row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The keys, the server and the temporary root are made once and shared by the rows. A row stays
// apart from the others through its name, which is both its folder on the server and its folder
// under installs.
class UpdaterRows : public testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the six X, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/tarnwick-updater-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        // Readable by everyone: the unwritable row runs as another user.
        fs::permissions(root_, fs::perms(0755));
        // Two key pairs without a password (-W): the updater is given the public half of the
        // first, and the second signs for the row with another key. Standard input is /dev/null,
        // so that minisign cannot sit waiting for a prompt.
        for (const char* name : {"trusted", "other"})
            run("minisign -G -W -p " + quoted(root_ / (std::string(name) + ".pub")) + " -s " +
                quoted(root_ / (std::string(name) + ".sec")) + " >/dev/null 2>&1 </dev/null");
        // The folder exists before the server is started on it.
        serve_root_ = root_ / "srv";
        fs::create_directories(serve_root_);
        start_server();
    }
    static void TearDownTestSuite() {
        // The pid is -1 before a start and after a failed fork, and kill with -1 would signal
        // every process this user may signal.
        if (server_pid_ > 0) {
            ::kill(server_pid_, SIGTERM);
            ::waitpid(server_pid_, nullptr, 0);
        }
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Forks the Python server and waits for the first line of its output, which is the port.
    // publish() builds its addresses from that port, so this has to be done before a row runs.
    static void start_server() {
        int out[2], in[2];
        ASSERT_EQ(::pipe(out), 0);
        ASSERT_EQ(::pipe(in), 0);
        server_pid_ = ::fork();
        // The child takes its pipe ends as standard input and output and becomes the server. execl
        // returns only on failure, and _exit then leaves without running the test program's exit
        // handlers. The parent closes its copy of the output's write end, so a child that dies
        // early gives end of file below and not an endless wait.
        if (server_pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", kServerScript.c_str(), "--root", serve_root_.c_str(), "--cert",
                    kCert.c_str(), "--key", kCertKey.c_str(), "--watch-stdin", nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        // The write end stays open for the server's life: it ends with this process.
        FILE* f = ::fdopen(out[0], "r");
        // fgets blocks until the server has written its line. Text that is not a number becomes 0
        // through atoi, which the check for a port above 0 catches.
        char line[32] = {};
        ASSERT_TRUE(std::fgets(line, sizeof line, f)) << "the release server did not start";
        port_ = std::atoi(line);
        ASSERT_GT(port_, 0);
    }

    static std::string pubkey(bool other = false) {
        // The whole .pub file is encoded, its comment line included, just as the manifest carries
        // the whole signature file.
        return base64::encode(read_text(root_ / (other ? "other.pub" : "trusted.pub")));
    }

    // Publishes `release` under /NAME on the server; returns the updater's settings.
    static host::UpdaterSettings publish(const std::string& name, const Release& release) {
        // The order of the steps matters: the package is written, then signed, then changed by the
        // row, and only then described in the manifest, so a row can make package and signature
        // disagree.
        const fs::path dir = serve_root_ / name;
        const fs::path package = dir / "package.tar.gz";
        fs::create_directories(dir);
        write_package(package, release.entries);
        const fs::path key = root_ / (release.other_key ? "other.sec" : "trusted.sec");
        // The default release gives -t 'tarnwick 1.0.1'. With signed_version 0.9.0 and version
        // 99.0.0 the comment says 0.9.0 while the manifest says 99.0.0. Without -t minisign writes
        // a trusted comment of its own.
        const std::string comment =
            release.minisign_comment ? "" : " -t 'tarnwick " + release.signed_version.value_or(release.version) + "'";
        run("minisign -S " + std::string(release.legacy ? "-l " : "") + "-s " + quoted(key) + " -m " + quoted(package) +
            " -x " + quoted(dir / "package.minisig") + comment + " >/dev/null 2>&1 </dev/null");
        // The signature is taken into a string, so a row's edit reaches the manifest while the
        // package.minisig file stays as minisign wrote it.
        std::string minisig = read_text(dir / "package.minisig");
        if (release.after_signing) release.after_signing(package, minisig);
        const std::string host = "127.0.0.1:" + std::to_string(port_);
        const std::string base = "https://" + host + "/" + name;
        std::string url = release.url_prefix.empty() ? base + "/package.tar.gz"
                                                     : release.url_prefix + "/" + name + "/package.tar.gz";
        // The manifest then names moved.tar.gz, for which no file is written; the redirect leads
        // to the real package. Host and port stay the same, so the scheme is what differs between
        // the https row and the http row.
        if (!release.package_redirect.empty()) {
            url = base + "/moved.tar.gz";
            redirects_["/" + name + "/moved.tar.gz"] =
                release.package_redirect + "://" + host + "/" + name + "/package.tar.gz";
        }
        if (release.manifest_redirect_http)
            redirects_["/" + name + "/releases/latest.json"] = "http://" + host + "/" + name + "/releases/latest.json";
        if (release.unsized_manifest) unsized_.push_back("/" + name + "/releases/latest.json");
        // Both lists grow from row to row and are written out whole each time. Their paths begin
        // with the row's name, so what earlier rows left there does not touch this one.
        write_text(serve_root_ / "redirects.json", redirects_.dump());
        write_text(serve_root_ / "unsized.json", unsized_.dump());
        // The address and the signature sit under the platform's name, and the signature is the
        // base64 of the complete minisig text.
        Json manifest = {{"version", release.version},
                         {"notes", release.notes},
                         {"pub_date", "2025-06-01T12:00:00Z"},
                         {"platforms", {{release.platform, {{"url", url}, {"signature", base64::encode(minisig)}}}}}};
        write_text(dir / "releases/latest.json", manifest.dump());
        // The updater gets the folder's address and finds releases/latest.json below it. For a
        // server that is down the files are published all the same, but the address points at a
        // port nobody listens on.
        const std::string server =
            release.server_down ? "https://127.0.0.1:" + std::to_string(closed_port()) : base;
        // The trusted key is handed over in every case, also when the package was signed with the
        // other one; that mismatch is what the another_key row tests.
        return {server, pubkey(), kCert.string()};
    }

    // The running program's directory: app/ with the program and a data file.
    static fs::path install_dir(const std::string& name) {
        // The program's folder gets a parent of its own, so a snapshot of that parent also shows
        // whatever an update leaves beside app.
        const fs::path app = root_ / "installs" / name / "app";
        write_text(app / "tarnwick", "#!/bin/sh\necho old\n");
        fs::permissions(app / "tarnwick", fs::perms(0755));
        write_text(app / "data.txt", "old");
        // Set explicitly, whatever the umask, so that the rows run as another user can reach app.
        fs::permissions(app.parent_path(), fs::perms(0755));
        fs::permissions(app.parent_path().parent_path(), fs::perms(0755));
        return app;
    }

    // Static, because googletest makes a new fixture object for each row while the server and the
    // keys have to last for the whole suite.
    static inline fs::path root_;
    static inline fs::path serve_root_;
    static inline pid_t server_pid_ = -1;
    static inline int port_ = 0;
    static inline Json redirects_ = Json::object();  // the server's redirects.json
    static inline Json unsized_ = Json::array();     // and its unsized.json
};

// The check, then download-and-install: the first failure's text, or "".
// `version`: the version the check should find; empty: none.
std::string check_and_install(host::Updater& updater, const std::string& version) {
    // A check has three outcomes: an error, a JSON null when there is nothing newer, or an object
    // that describes the update.
    auto checked = updater.check();
    if (!checked) return "check: " + checked.error();
    if (version.empty()) return checked->is_null() ? "" : "check found " + checked->dump();
    // This text starts with neither "check: " nor "install: ", so a row that expects an error does
    // not take it for one.
    if (!checked->is_object()) return "check found nothing";
    EXPECT_EQ((*checked)["version"], version);
    EXPECT_EQ((*checked)["currentVersion"], "1.0.0");
    EXPECT_EQ((*checked)["date"], "2025-06-01T12:00:00Z");
    // Reached only after a check that found an update. The prefix tells the caller which of the
    // two steps failed, which the row's at_check is compared with.
    auto installed = updater.download_and_install();
    return installed ? "" : "install: " + installed.error();
}

// As another user (root ignores permission bits), in a child process; the
// install directory's parent writable for that user or not.
std::string check_and_install_unprivileged(host::Updater& updater, const fs::path& parent, const std::string& version,
                                           bool writable) {
    // The child's result comes back as text through this pipe, since a forked process cannot hand
    // a string to its parent's memory.
    int p[2];
    if (::pipe(p) != 0) return "no pipe";
    // As root the test owns the parent folder, so another user can write there only once it is
    // open to everyone. Left at 0755 it refuses that user, which is what the unwritable row needs.
    if (writable && ::geteuid() == 0) fs::permissions(parent, fs::perms(0777));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The group is dropped first, because after setuid the process no longer has the right to
        // change it. If the user cannot be changed, the child leaves without writing, and the
        // parent gets an empty text, which no row that expects an error accepts.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
        } else if (!writable) {
            // Without root there is no other user to become, so the write bit is taken from the
            // folder's owner instead.
            fs::permissions(parent, fs::perms(0555));
        }
        const std::string out = check_and_install(updater, version);
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[512];
    // Reads until end of file, which comes once the child has exited, because the parent closed
    // its own write end. Reading comes before waitpid, so a long text cannot fill the pipe and
    // leave both sides waiting.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
    // Undoes 0777 as well as 0555, so the folder can be cleared away by its owner afterwards.
    fs::permissions(parent, fs::perms(0755));
    return out;
}

// A fixed place outside the temporary root, which the snapshots do not cover; the test therefore
// looks for it separately.
const fs::path kAbsoluteTarget = "/tmp/tarnwick-updater-absolute-entry";

// Builds the row's release, publishes it, runs the updater as version 1.0.0 and compares the first
// failure with the row. A failing row must also leave the parent folder as the snapshot found it.
TEST_P(UpdaterRows, InstallsOnlyASignedNewerPackage) {
    const Row& row = GetParam();
    Release release;
    if (row.change) row.change(release);
    const fs::path app = install_dir(row.name);
    const fs::path parent = app.parent_path();
    // Taken before the updater exists, so anything it adds, changes or forgets to remove shows as
    // a difference.
    const auto before = snapshot(parent);

    host::Updater updater(publish(row.name, release), "1.0.0", {app.string(), "tarnwick"});
    // Only the equal_version row publishes 1.0.0, and there the check has to find nothing. A
    // malformed version such as 1.0 counts as an expected update here, but its check fails before
    // that matters.
    const bool expect_update = release.version != "1.0.0";
    const std::string found = expect_update ? release.version : "";
    const std::string failure = release.unwritable || release.other_user
                                    ? check_and_install_unprivileged(updater, parent, found, !release.unwritable)
                                    : check_and_install(updater, found);

    if (!row.error) {
        ASSERT_EQ(failure, "");
        // A check that finds nothing must not touch the folder either.
        if (!expect_update) {
            EXPECT_EQ(snapshot(parent), before);
            return;
        }
        EXPECT_EQ(read_text(app / "data.txt"), "new");
        // Read through the link: it gives the text of extensions/marker, so the link's relative
        // target still holds in the installed folder.
        EXPECT_EQ(read_text(app / "extensions/link"), "1.0.1");
        EXPECT_TRUE(fs::is_symlink(app / "extensions/link"));
        EXPECT_TRUE(fs::status(app / "tarnwick").permissions() >= fs::perms::owner_exec);
        // The old version moved aside, whole; nothing else left beside it.
        std::vector<fs::path> beside;
        for (const auto& e : fs::directory_iterator(parent)) beside.push_back(e.path());
        // Exactly app and the folder moved aside. It is an assertion because the next line reads
        // both elements.
        ASSERT_EQ(beside.size(), 2u);
        // A directory iterator gives no fixed order, so the one that is not app is picked.
        const fs::path aside = beside[0] == app ? beside[1] : beside[0];
        EXPECT_TRUE(aside.filename().string().starts_with("app.old-")) << aside;
        EXPECT_EQ(read_text(aside / "data.txt"), "old");
        return;
    }
    EXPECT_TRUE(failure.starts_with(row.at_check ? "check: " : "install: ")) << failure;
    EXPECT_NE(failure.find(row.error), std::string::npos) << failure;
    // The snapshot starts at the parent, so a half-unpacked folder or a downloaded file left
    // beside app fails the row as well.
    EXPECT_EQ(snapshot(parent), before) << failure;
    EXPECT_FALSE(fs::exists(kAbsoluteTarget));
}

// One byte more at the end is enough, because the signature was made over the package as it was
// before.
void tamper_package(const fs::path& package, std::string&) { std::ofstream(package, std::ios::app) << "x"; }

// Sparse: the file system holds none of its bytes.
void grow_package_past_the_cap(const fs::path& package, std::string&) {
    // One byte over the cap. The changed file no longer fits its signature either, but the row
    // expects the size error, so the cap has to take effect first.
    fs::resize_file(package, host::kMaxPackageBytes + 1);
}

void edit_trusted_comment(const fs::path&, std::string& minisig) {
    // Fits the default release, whose comment names 1.0.1; if the text were not found, replace
    // would throw. The package's own signature stays valid, and it is minisign's second signature,
    // which covers the trusted comment, that no longer matches.
    const std::string from = "trusted comment: tarnwick 1.0.1";
    minisig.replace(minisig.find(from), from.size(), "trusted comment: tarnwick 9.9.9");
}

// A row's name becomes a folder, a part of the address and the test's name, so it has to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Releases, UpdaterRows,
    testing::Values(
        Row{"prehashed_signature", nullptr, nullptr, false},
        Row{"legacy_signature", [](Release& r) { r.legacy = true; }, nullptr, false},
        Row{"equal_version", [](Release& r) { r.version = "1.0.0"; }, nullptr, false},
        Row{"package_changed_after_signing", [](Release& r) { r.after_signing = tamper_package; },
            "signature does not match the package", false},
        Row{"legacy_package_changed_after_signing",
            [](Release& r) {
                // The same change as in the row above, but with the signature made over the
                // package itself rather than its hash, so both ways of verifying are covered.
                r.legacy = true;
                r.after_signing = tamper_package;
            },
            "signature does not match the package", false},
        Row{"another_key", [](Release& r) { r.other_key = true; }, "signed with another key", false},
        Row{"edited_trusted_comment", [](Release& r) { r.after_signing = edit_trusted_comment; },
            "trusted comment does not match", false},
        Row{"no_platform_entry", [](Release& r) { r.platform = "darwin-aarch64"; }, "has no linux-x86_64 entry", true},
        Row{"http_url", [](Release& r) { r.url_prefix = "http://127.0.0.1:1"; }, "address is not https", true},
        Row{"bad_version", [](Release& r) { r.version = "1.0"; }, "invalid version in the release manifest: 1.0",
            true},
        Row{"oversized_manifest", [](Release& r) { r.notes = std::string(70 * 1024, 'n'); },
            "the release manifest is larger than 64 KiB", true},
        Row{"server_down", [](Release& r) { r.server_down = true; }, "cannot fetch the release manifest", true},
        Row{"entry_leading_out", [](Release& r) { r.entries.push_back({"../x", "escaped"}); },
            "a path that leads out: ../x", false},
        Row{"absolute_entry", [](Release& r) { r.entries.push_back({kAbsoluteTarget.string(), "escaped"}); },
            "an absolute path", false},
        Row{"link_leading_out",
            [](Release& r) { r.entries.push_back({"./escape", "", AE_IFLNK, 0777, "../../outside"}); },
            "a link that leads out", false},
        Row{"no_program", [](Release& r) { r.entries.erase(r.entries.begin() + 1); },
            "does not hold the program tarnwick", false},
        Row{"unwritable_directory", [](Release& r) { r.unwritable = true; }, "cannot write to", false},
        // What an unpack made goes, even folders the package locked its
        // owner out of; what a package may unpack to is bounded.
        Row{"locked_folder_before_a_failure",
            [](Release& r) {
                // Root would get into these folders whatever their mode, so the row runs as
                // another user.
                r.other_user = true;
                // The file comes before its folder's entry, so it is already there when the mode
                // 0000 shuts the folder.
                r.entries.push_back({"./locked/inner", "x"});
                r.entries.push_back({"./locked/", "", AE_IFDIR, 0000});
                // Mode 0600 lacks the search bit, so even the owner cannot reach a file inside.
                // Here the folder comes before its file, the other way round from the locked one.
                r.entries.push_back({"./unsearchable/", "", AE_IFDIR, 0600});
                r.entries.push_back({"./unsearchable/inner", "x"});
                // The expected error is this entry's, so the ones before it must not fail first.
                // The clean-up then has to remove both folders in spite of their modes, or the
                // snapshots differ.
                r.entries.push_back({"../x", "escaped"});
            },
            "a path that leads out: ../x", false},
        Row{"unpacks_past_1_GiB",
            [](Release& r) {
                // The zeros alone equal the limit, and the default files add 19 + 3 + 5 = 27
                // bytes, which takes the total over it. Zeros compress to very little, so the
                // package itself stays far below its own size cap.
                r.entries.push_back({"./zeros", "", AE_IFREG, 0644, "", update_package::kMaxUnpackedBytes});
            },
            "the update package unpacks to more than 1 GiB", false},
        Row{"over_100000_entries",
            [](Release& r) {
                // As many empty files as the limit allows, on top of the five default entries, so
                // the count ends five over.
                for (uint64_t k = 0; k < update_package::kMaxEntries; ++k) r.entries.push_back({"./many/" + std::to_string(k), ""});
            },
            "the update package holds more than 100000 entries", false},
        // The version in the signed trusted comment is the one that counts.
        Row{"older_package_under_a_newer_manifest",
            [](Release& r) {
                // The manifest promises a newer version than 1.0.0, but the signed package is an
                // older one. The check reads the manifest alone and passes; the install must
                // refuse.
                r.version = "99.0.0";
                r.signed_version = "0.9.0";
            },
            "the update is signed as version 0.9.0, not 99.0.0", false},
        Row{"signed_as_the_running_version", [](Release& r) { r.signed_version = "1.0.0"; },
            "the update is signed as version 1.0.0, not 1.0.1", false},
        Row{"signed_as_another_newer_version", [](Release& r) { r.signed_version = "1.0.2"; },
            "the update is signed as version 1.0.2, not 1.0.1", false},
        Row{"signed_version_written_otherwise",
            [](Release& r) {
                // Both spellings mean the same version, and the leading v is valid in a manifest,
                // yet the row must fail: the signed version is compared as text.
                r.version = "v1.0.1";
                r.signed_version = "1.0.1";
            },
            "the update is signed as version 1.0.1, not v1.0.1", false},
        Row{"comment_without_a_version", [](Release& r) { r.minisign_comment = true; },
            "the update's signature names no version", false},
        // Redirects stay on https; the caps hold with and without a length.
        Row{"package_redirected_to_https", [](Release& r) { r.package_redirect = "https"; }, nullptr, false},
        Row{"package_redirected_to_http", [](Release& r) { r.package_redirect = "http"; },
            "cannot fetch the update package", false},
        Row{"manifest_redirected_to_http", [](Release& r) { r.manifest_redirect_http = true; },
            "cannot fetch the release manifest", true},
        Row{"package_over_256_MiB", [](Release& r) { r.after_signing = grow_package_past_the_cap; },
            "the update package is larger than 256 MiB", false},
        Row{"oversized_manifest_without_a_length",
            [](Release& r) {
                // 70 * 1024 is 71680 bytes of notes against a cap of 65536. With no length
                // announced, the excess can only be noticed while the manifest is being read.
                r.notes = std::string(70 * 1024, 'n');
                r.unsized_manifest = true;
            },
            "the release manifest is larger than 64 KiB", true}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(UpdaterSettings, WithoutServerOrKeyNothingIsChecked) {
    // The fields are the server's address, the public key and the certificate. An empty address or
    // an empty key is enough to turn updates off, and both methods must say so, the second even
    // without a check before it.
    for (const host::UpdaterSettings& s : {host::UpdaterSettings{"", "key", ""}, host::UpdaterSettings{"https://x", "", ""}}) {
        host::Updater updater(s, "1.0.0", {"/nonexistent/app", "tarnwick"});
        EXPECT_EQ(updater.check().error(), "updates are not configured for this build");
        EXPECT_EQ(updater.download_and_install().error(), "updates are not configured for this build");
    }
    // The error has to be about the scheme and not about a failed connection, so the address is
    // refused before anything is fetched.
    host::Updater plain({"http://127.0.0.1:1", "key", ""}, "1.0.0", {"/nonexistent/app", "tarnwick"});
    EXPECT_EQ(plain.check().error(), "the release server's address is not https");
}

TEST(UpdaterVersions, TheSignedVersionIsTheManifestsAndNewer) {
    struct Case {
        const char* comment;
        const char* manifest;
        const char* error;  // null: accepted
    };
    // What follows "tarnwick " is taken exactly as it stands: a second space or a trailing one
    // becomes part of the version and no longer equals the manifest's. Equal texts are not enough
    // either: 1.0.0 is refused because 1.0.0 is already running, and 1.1 because it lacks a third
    // number.
    for (const Case& c : {Case{"tarnwick 1.0.1", "1.0.1", nullptr},
                          Case{"tarnwick 2.0.0-rc.1", "2.0.0-rc.1", nullptr},
                          Case{"tarnwick 1.0.0", "1.0.0", "the update is signed as version 1.0.0, not newer than"},
                          Case{"tarnwick 0.9.0", "0.9.0", "the update is signed as version 0.9.0, not newer than"},
                          Case{"tarnwick 1.0.1 ", "1.0.1", "the update is signed as version 1.0.1 , not 1.0.1"},
                          Case{"tarnwick  1.0.1", "1.0.1", "the update is signed as version  1.0.1, not 1.0.1"},
                          Case{"tarnwick 1.0.1+b7", "1.0.1", "the update is signed as version 1.0.1+b7, not 1.0.1"},
                          Case{"Tarnwick 1.0.1", "1.0.1", "the update's signature names no version"},
                          Case{"timestamp:1700000000\tfile:package.tar.gz\thashed", "1.0.1",
                               "the update's signature names no version"},
                          Case{"tarnwick 1.1", "1.1", "invalid version in the release manifest: 1.1"}}) {
        auto r = host::check_signed_version(c.comment, c.manifest, "1.0.0");
        // The expected text need only be the beginning of the message. r.error() may be named here
        // although r may hold a value, because googletest evaluates the streamed part only when
        // the expectation fails.
        if (!c.error) EXPECT_TRUE(r.has_value()) << c.comment << ": " << r.error();
        else EXPECT_TRUE(!r && r.error().starts_with(c.error)) << c.comment << ": " << (r ? "accepted" : r.error());
    }
}

TEST(UpdaterVersions, OrderAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    // Numbers compare as numbers, so 1.10.0 is above 1.9.0 and rc.10 above rc.9, while words
    // compare by letters, so rc is above beta. A release is above its own pre-releases, and what
    // follows a plus does not count.
    for (const Case& c : {Case{"1.0.1", "1.0.0", true}, Case{"v1.0.1", "1.0.0", true}, Case{"1.0.0", "1.0.0", false},
                          Case{"0.9.9", "1.0.0", false}, Case{"1.10.0", "1.9.0", true}, Case{"1.0.0", "1.0.0-rc.1", true},
                          Case{"1.0.0-rc.1", "1.0.0", false}, Case{"1.0.0-rc.10", "1.0.0-rc.9", true},
                          Case{"1.0.0-rc.1", "1.0.0-beta", true}, Case{"1.0.0+build.5", "1.0.0", false}})
        EXPECT_EQ(host::is_newer_version(c.a, c.b), c.newer) << c.a << " vs " << c.b;
    // Text that is not a full version is not newer than anything: too few or too many numbers, a
    // leading zero, a letter, nothing at all, or a pre-release that is empty or a number with a
    // leading zero.
    for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.x", "", "1.0.0-", "1.0.0-01"})
        EXPECT_FALSE(host::is_newer_version(bad, "1.0.0")) << bad;
}

}  // namespace
