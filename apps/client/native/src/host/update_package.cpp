/*
 * Unpacks a new version into a temporary folder beside the installed one, then swaps the two by
 * renaming. The package is read twice, first to measure it and then to write it, and each name and
 * link target is checked before it reaches the disk. A failure up to the swap removes the
 * temporary folder and leaves the installed version where it was. After a successful swap the
 * caller gets the path of the old version, which is still on disk.
 */
#include "host/update_package.h"

#include "base/os_error.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace update_package {
namespace {

// Frees the reader on every way out. Creation can fail and leave a null pointer, which
// open_package() tests before use; unpack() does the same for the writer.
struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
    const char* s = archive_error_string(a);
    // The library may have no message, and a std::string must not be built from a null pointer.
    return s ? s : "unknown archive error";
}

// A path inside the package: relative, no "..", leading "./" dropped. Empty
// for the package's root itself.
Result<std::string> inside_path(std::string_view path) {
    const std::string whole(path);
    if (path.starts_with('/')) return fail("the update package holds an absolute path: " + whole);
    std::string out;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // Empty parts and "." vanish, so "./bin//app/" becomes "bin/app" and "./" becomes the
        // empty string. A ".." is refused even where it would stay inside, as in "a/../b".
        if (part.empty() || part == ".") continue;
        if (part == "..") return fail("the update package holds a path that leads out: " + whole);
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// A symbolic link may only point to a relative place without "..".
bool link_stays_inside(std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    size_t start = 0;
    // The test is `<=` because a target ending in a slash leaves `start` equal to the size; the
    // last part is then empty and the loop ends.
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        std::string_view part = target.substr(start, slash == std::string_view::npos ? target.npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Moves one entry's data block by block. Each block carries its own offset, so gaps in a sparse
// file stay in place.
Result<void> copy_data(archive* in, archive* out) {
    for (;;) {
        const void* buf;
        size_t size;
        la_int64_t offset;
        int rc = archive_read_data_block(in, &buf, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        // The library's status codes fall as they get worse, so anything below ARCHIVE_WARN is a
        // failure while a mere warning is let through.
        if (rc < ARCHIVE_WARN) return fail("the update package is damaged: " + archive_text(in));
        if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN)
            return fail("cannot write the update: " + archive_text(out));
    }
}

Result<void> open_package(ReadArchive& in, const std::string& archive_path) {
    if (!in.a) return fail("cannot unpack the update: out of memory");
    // Only the gzip filter and the tar format are turned on; a zip file, for example, is not
    // recognised.
    archive_read_support_filter_gzip(in.a);
    archive_read_support_format_tar(in.a);
    if (archive_read_open_filename(in.a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return fail("cannot open the update package: " + archive_text(in.a));
    return {};
}

// Reads the package's headers only, so that one over the limits is refused
// before anything of it is written. A tar entry never gives more data than
// its header says.
Result<void> check_limits(const std::string& archive_path) {
    ReadArchive in;
    TRY_VOID(open_package(in, archive_path));
    uint64_t entries = 0;
    uint64_t bytes = 0;
    for (;;) {
        archive_entry* entry;
        int rc = archive_read_next_header(in.a, &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (rc < ARCHIVE_WARN) return fail("the update package is damaged: " + archive_text(in.a));
        // Counted before the comparison, so a package with exactly kMaxEntries entries passes and
        // the next entry is refused.
        if (++entries > kMaxEntries)
            return fail("the update package holds more than " + std::to_string(kMaxEntries) + " entries");
        // The total is within the limit before each addition and one size is below 2^63, so the
        // unsigned sum cannot wrap before it is tested.
        if (const la_int64_t size = archive_entry_size(entry); size > 0) bytes += static_cast<uint64_t>(size);
        if (bytes > kMaxUnpackedBytes) return fail("the update package unpacks to more than 1 GiB");
    }
}

// Writes the package below `into`. Each name is cleaned and then prefixed with that folder. As a
// second guard, the disk writer refuses to write through symbolic links and does not replace a
// file that an earlier entry made.
Result<void> unpack(const std::string& archive_path, const std::string& into) {
    TRY_VOID(check_limits(archive_path));
    ReadArchive in;
    DiskWriter out;
    if (!out.a) return fail("cannot unpack the update: out of memory");
    // The measuring pass read its archive to the end, so the package is opened again with a new
    // reader.
    TRY_VOID(open_package(in, archive_path));
    // Absolute paths are refused above, on the package's own names: the
    // library's flag for them would refuse the absolute destination too.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_NO_OVERWRITE);
    for (;;) {
        archive_entry* entry;
        int rc = archive_read_next_header(in.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail("the update package is damaged: " + archive_text(in.a));
        const char* name = archive_entry_pathname(entry);
        TRY(rel, inside_path(name ? name : ""));
        const mode_t type = archive_entry_filetype(entry);
        // Tested before the type, since a hard link's entry need not have a type of its own. Its
        // target names another entry of the package, so it is cleaned and prefixed in the same
        // way: "./bin/a" becomes `into` plus "/bin/a". A symbolic link's target is checked but
        // kept as written, because it is resolved from where the link lies.
        if (const char* hard = archive_entry_hardlink(entry)) {
            TRY(target, inside_path(hard));
            if (target.empty()) return fail("the update package holds a link that leads out: " + rel);
            archive_entry_set_hardlink(entry, (into + "/" + target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(target))
                return fail("the update package holds a link that leads out: " + rel);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return fail("the update package holds an entry that is neither file, folder nor link: " + rel);
        }
        if (rel.empty()) continue;  // the package's root: `into` itself
        archive_entry_set_pathname(entry, (into + "/" + rel).c_str());
        if (archive_write_header(out.a, entry) < ARCHIVE_WARN) return fail("cannot unpack the update: " + archive_text(out.a));
        // Folders, links and empty files have no data to copy; their header is enough.
        if (archive_entry_size(entry) > 0) TRY_VOID(copy_data(in.a, out.a));
        if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) return fail("cannot unpack the update: " + archive_text(out.a));
    }
    // The library puts off some folder attributes until the close, so errors can still appear
    // here. Unlike the steps above, even a warning fails the unpack.
    if (archive_write_close(out.a) != ARCHIVE_OK) return fail("cannot unpack the update: " + archive_text(out.a));
    return {};
}

// A name beside `dir` that nothing holds yet.
std::string aside_name(const fs::path& dir) {
    const std::string base = dir.string() + ".old-" + std::to_string(std::time(nullptr));
    std::string name = base;
    std::error_code ec;
    // Tries "app.old-1700000000", then the same name with "-1", "-2" and so on. The status is that
    // of the link itself, so a dangling link also counts as taken.
    for (int i = 1; fs::symlink_status(name, ec).type() != fs::file_type::not_found; ++i) name = base + "-" + std::to_string(i);
    return name;
}

// Removes what an unpack made. A folder whose mode the package set without
// the owner's read, write or search bit can be neither listed nor emptied,
// so every folder is given those bits back, from the top down, first.
void discard_unpacked(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> folders{dir};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        // A folder gets its bits back before it is listed, and only then are its subfolders found.
        // Links are not followed, so folders outside the unpacked tree keep their modes.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        std::error_code entry_ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (it->symlink_status(entry_ec).type() == fs::file_type::directory) folders.push_back(it->path());
    }
    fs::remove_all(dir, ec);
}

// Flushes the directory's entries so that the renames survive a power loss. Failures are ignored,
// as the swap has already been made.
void sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<std::string> install(const std::string& archive, const std::string& app_dir, const std::string& executable) {
    std::error_code ec;
    // Resolves links and trailing slashes, so the real folder is renamed rather than a link to it,
    // and parent_path() gives the folder that holds it.
    const fs::path dir = fs::canonical(app_dir, ec);
    if (ec) return fail("cannot find the application directory: " + ec.message());
    const fs::path parent = dir.parent_path();
    // For /opt/app this is "/opt/.app.new-XXXXXX", whose last six characters mkdtemp replaces in
    // place. A folder beside the old one can be renamed into its place, which would fail across
    // file systems.
    std::string fresh_template = (parent / ("." + dir.filename().string() + ".new-XXXXXX")).string();
    if (!::mkdtemp(fresh_template.data())) return fail("cannot write to " + parent.string() + ": " + os_error(errno));
    const fs::path fresh = fresh_template;
    auto discard = [&] { discard_unpacked(fresh); };

    if (auto r = unpack(archive, fresh.string()); !r) {
        discard();
        return fail(r.error());
    }
    struct stat st{};
    // The program must be a regular file, or a link that leads to one, with its owner's execute
    // bit set. This is tested while the installed version is still untouched.
    if (::stat((fresh / executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        discard();
        return fail("the update package does not hold the program " + executable);
    }
    const std::string aside = aside_name(dir);
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
        // Saved at once, because the clean-up makes system calls of its own that can overwrite
        // errno.
        const int err = errno;
        discard();
        return fail("cannot move the old version aside: " + os_error(err));
    }
    // The application's path is vacant between the two renames. If this one fails, the old version
    // is moved back to its name before the new one is removed.
    if (::rename(fresh.c_str(), dir.c_str()) != 0) {
        const int err = errno;
        ::rename(aside.c_str(), dir.c_str());
        discard();
        return fail("cannot move the new version in place: " + os_error(err));
    }
    sync_dir(parent);
    return aside;
}

}  // namespace update_package
