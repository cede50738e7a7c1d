// The local file commands through the real dispatcher on real temporary
// trees: chunked reads, confined writes, listings and the save folders.
#include "base/base64.h"
#include "files/name_order.h"
#include "files/paths.h"
#include "files/safe_open.h"
#include "files_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>

using namespace files_test;
using testing_support::TempDir;
using testing_support::TestApp;

namespace {

// Test data in which a read from a wrong offset shows. i * 7 alone would repeat every 256 bytes;
// adding i / 251 shifts each repetition. Byte 0 is 0, while byte 65536 is 65536 / 251 = 261, which
// keeps 5 in its low eight bits.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

// Text that does not decode fails the expectation and gives an empty string, so the test goes on
// to its own comparison.
std::string decoded(const Json& v) {
    auto r = base64::decode(v.get<std::string>());
    EXPECT_TRUE(r.has_value());
    return r ? *r : "";
}

// The numbers are unsigned here, so a test that sends a negative offset writes its arguments out
// by hand.
Json chunk_args(const std::string& path, uint64_t offset, uint64_t length) {
    return {{"path", path}, {"offset", offset}, {"length", length}};
}

TEST(FilesLocal, ReadFileChunkReadsAtMostOneChunkFromTheOffset) {
    TestApp app;
    TempDir tmp;
    std::string root = real(tmp.path());
    // One file is larger than the 262144 bytes a single call returns, the other smaller.
    const std::string big = pattern(300000), small = pattern(100000);
    write_file(root + "/big", big);
    write_file(root + "/small", small);
    // A read needs a grant for the path. The flag is false for a file and true for a folder.
    grant(app, root + "/big", false);
    grant(app, root + "/small", false);

    // A million bytes are asked for, but the answer stops at the limit of one chunk.
    EXPECT_EQ(decoded(app.ok("read_file_chunk", chunk_args(root + "/big", 0, 1000000))), big.substr(0, 262144));
    // Continuing where the first chunk ended gives the remaining 300000 - 262144 = 37856 bytes,
    // fewer than asked for and no error.
    EXPECT_EQ(decoded(app.ok("read_file_chunk", chunk_args(root + "/big", 262144, 262144))), big.substr(262144));
    EXPECT_EQ(decoded(app.ok("read_file_chunk", chunk_args(root + "/small", 65536, 65536))), small.substr(65536));
    // 100000 - 65536 = 34464 bytes are left from this offset.
    EXPECT_EQ(decoded(app.ok("read_file_chunk", chunk_args(root + "/small", 65536, 65536))).size(), 34464u);
    // A length of zero, an offset exactly at the end and one far beyond it all answer with an
    // empty chunk, which a reader can take as the end of the file.
    EXPECT_EQ(app.ok("read_file_chunk", chunk_args(root + "/small", 0, 0)), "");
    EXPECT_EQ(app.ok("read_file_chunk", chunk_args(root + "/small", 100000, 10)), "");
    EXPECT_EQ(app.ok("read_file_chunk", chunk_args(root + "/small", 1ull << 40, 10)), "");
    // The largest u64 becomes negative as the system's signed file offset, so the seek fails
    // instead of counting as past the end.
    EXPECT_EQ(app.err("read_file_chunk", chunk_args(root + "/small", 18446744073709551615ull, 10)),
              "failed to seek: Invalid argument (os error 22)");
    // This file does not exist either, yet the answer speaks only of the missing grant, so it does
    // not reveal whether the file is there.
    EXPECT_EQ(app.err("read_file_chunk", chunk_args(root + "/other", 0, 10)), "file is not user-authorized");
    // Refused while the arguments are converted, before the path is looked at.
    EXPECT_EQ(app.err("read_file_chunk", {{"path", root + "/small"}, {"offset", -1}, {"length", 1}}),
              "invalid args `offset` for command `read_file_chunk`: invalid value: integer `-1`, expected u64");
}

TEST(FilesLocal, AShortReadInTheMiddleIsContinuedUntilTheLengthOrTheEnd) {
    // A pipe hands over only what was written so far: one read would stop
    // at the first piece.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The write end is captured by value, and closing it in this thread is what lets the second
    // read see the end.
    std::thread writer([w = p[1]] {
        for (const char* piece : {"abc", "def", "gh"}) {
            (void)::write(w, piece, std::strlen(piece));
            // The pause makes the pieces arrive apart, so the reader meets the pipe with only part
            // of the data in it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(w);
    });
    // Six bytes take two pieces, "abc" and "def". The second read asks for ten and ends with "gh"
    // once the writer has closed its end.
    auto six = sys::read_full(p[0], 6);
    auto rest = sys::read_full(p[0], 10);
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    writer.join();
    ::close(p[0]);
    ASSERT_TRUE(six && rest);
    EXPECT_EQ(*six, "abcdef");
    EXPECT_EQ(*rest, "gh");
}

TEST(FilesLocal, AGrantedPipeDoesNotStallTheCommand) {
    TestApp app;
    TempDir tmp;
    std::string fifo = real(tmp.path()) + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The seek error below proves that the open returned at once: the pipe was opened, and seeking
    // is the first thing it cannot do.
    grant(app, fifo, false);
    // Without a writer an open for reading would wait for one.
    EXPECT_EQ(app.err("read_file_chunk", chunk_args(fifo, 0, 10)), "failed to seek: Illegal seek (os error 29)");
}

TEST(FilesLocal, ReadOpensTheCheckedPathAndNotALinkSwappedInAfterwards) {
    TestApp app;
    TempDir tmp;
    std::string root = real(tmp.path());
    make_dir(root + "/d");
    write_file(root + "/d/f", "granted");
    write_file(root + "/secret", "secret");
    make_dir(root + "/elsewhere");
    write_file(root + "/elsewhere/f", "secret");
    grant(app, root + "/d", true);
    // The path is checked once while the tree is genuine, and the result is used again after each
    // swap, as if the swap fell between check and open.
    auto canonical = picked(app).readable(root + "/d/f");
    ASSERT_TRUE(canonical.has_value());

    // The file itself replaced by a link after the check.
    ::unlink((root + "/d/f").c_str());
    make_link(root + "/secret", root + "/d/f");
    // The last part of the path is now a link, and the open refuses to follow it.
    EXPECT_EQ(files::open_canonical(*canonical, O_RDONLY).error(), ELOOP);
    // A folder on the way replaced by a link.
    ::unlink((root + "/d/f").c_str());
    ::rmdir((root + "/d").c_str());
    // The new target also holds a file "f", so an open that guarded only the last part of the path
    // would succeed and read "secret".
    make_link(root + "/elsewhere", root + "/d");
    auto fd = files::open_canonical(*canonical, O_RDONLY);
    ASSERT_FALSE(fd.has_value());
    // Which of the two the system reports depends on how the folder is opened; both mean that the
    // link was not followed.
    EXPECT_TRUE(fd.error() == ENOTDIR || fd.error() == ELOOP) << fd.error();
    // Through the command, the link is resolved first and judged by its target.
    EXPECT_EQ(app.err("read_file_chunk", chunk_args(root + "/d/f", 0, 10)), "file is not user-authorized");
}

// A fresh tree for each case. The members are initialised in this order and each needs the one
// before it. The four links cover a file outside the base, a file inside it, a target that does
// not exist and the folder above the base.
struct SaveTree {
    TempDir tmp;
    std::string root = real(tmp.path());
    std::string base = root + "/base";
    SaveTree() {
        make_dir(base);
        make_dir(base + "/inner");
        write_file(root + "/outside.txt", "outside");
        write_file(base + "/existing.txt", "old contents");
        make_link(root + "/outside.txt", base + "/out-link");
        make_link(base + "/existing.txt", base + "/in-link");
        make_link(root + "/missing-target", base + "/dangling");
        make_link(root, base + "/up-link");
    }
};

// The chunk is passed on as given, so tests can send malformed base64 too.
Json chunk_save(const std::string& path, const std::string& b64, bool append, const std::string& base) {
    return {{"path", path}, {"chunkBase64", b64}, {"append", append}, {"baseDir", base}};
}

// Each path is tried on a tree of its own with "aGk=", the base64 of "hi". The outcome depends on
// where the path leads after links and ".." are resolved, not on how it is spelled.
TEST(FilesLocal, SaveFileChunkStaysInsideTheBaseDirectory) {
    struct Case {
        std::string rel;       // the path below the tree's root
        std::string expected;  // "" = success, else the error text ("$" = the tree's root)
    };
    // A ".." counts by what it resolves to: "base/inner/new/.." is still inside, and so gets as
    // far as opening a folder as a file. The dangling link is an error, because its target cannot
    // be resolved and therefore not judged.
    const std::vector<Case> cases = {
        {"base/new.txt", ""},
        {"base/inner/./new.txt", ""},
        {"base/.hidden", ""},  // saves may name dotfiles; only share requests refuse them
        {"base/new/sub/file.txt", ""},
        {"base/existing.txt", ""},
        {"base/in-link", ""},  // a link to a file inside: the file is written
        {"base/../x", "path escapes allowed directory: $/x"},
        {"base/inner/../../x", "path escapes allowed directory: $/x"},
        {"base/out-link", "path escapes allowed directory: $/outside.txt"},
        {"base/up-link/x", "path escapes allowed directory: $/x"},
        {"base/dangling", "failed to canonicalize path: No such file or directory (os error 2)"},
        {"outside.txt", "path escapes allowed directory: $/outside.txt"},
        {"base/inner/new/..", "failed to open file for chunk: Is a directory (os error 21)"},
        {"base/existing.txt/..", "path has no file name"},
    };
    TestApp app;
    for (const auto& c : cases) {
        SaveTree t;
        std::string path = t.root + "/" + c.rel;
        auto r = app.call("save_file_chunk", chunk_save(path, "aGk=", false, t.base));
        std::string expected = c.expected;
        // The tree's root differs from run to run, so the table writes "$" for it.
        if (auto at = expected.find('$'); at != std::string::npos) expected.replace(at, 1, t.root);
        if (expected.empty()) {
            ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error();
            EXPECT_EQ(r.value(), Json(nullptr));
            // Reading through the same path also covers the link inside the base, where the text
            // must arrive in the link's target.
            EXPECT_EQ(read_file(path), "hi") << c.rel;
        } else {
            ASSERT_FALSE(r.has_value()) << c.rel;
            EXPECT_EQ(r.error(), expected) << c.rel;
        }
        // Checked for accepted and refused paths alike: nothing outside the base was changed or
        // created.
        EXPECT_EQ(read_file(t.root + "/outside.txt"), "outside") << c.rel;
        EXPECT_FALSE(exists(t.root + "/missing-target")) << c.rel;
        EXPECT_FALSE(exists(t.root + "/x")) << c.rel;
    }
    SaveTree t;
    EXPECT_EQ(app.err("save_file_chunk", chunk_save("", "aGk=", false, t.base)), "path has no parent directory");
    // The base itself is a dangling link here. Its name is taken, so creating the folder fails,
    // and the link's target is not created in its place.
    EXPECT_EQ(app.err("save_file_chunk", chunk_save(t.base + "/f", "aGk=", false, t.root + "/base/dangling")),
              "failed to create base dir: File exists (os error 17)");
}

// Only a regular file inside the base folder gets its folder opened; the
// headless runner has no desktop, so a path that passed every check ends in
// its refusal, and one that did not in the check's own text.
TEST(FilesLocal, OpenContainingFolderOpensOnlyTheFolderOfAFileInsideTheBase) {
    const std::string passed = "no desktop to open the folder on";
    // "base/in-link" is refused although a save through it is accepted: here the path must name
    // the regular file itself. An absent name and a dangling link also get different texts, since
    // only the link fails at being resolved.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"base/existing.txt", passed},
        {"base/inner/../existing.txt", passed},
        {"base/in-link", "not a received file: $/base/in-link"},
        {"base/out-link", "path escapes allowed directory: $/outside.txt"},
        {"base/../outside.txt", "path escapes allowed directory: $/outside.txt"},
        {"outside.txt", "path escapes allowed directory: $/outside.txt"},
        {"base/up-link/outside.txt", "path escapes allowed directory: $/outside.txt"},
        {"base/inner", "not a received file: $/base/inner"},
        {"base/gone.txt", "the file is no longer there: No such file or directory (os error 2)"},
        {"base/dangling", "failed to canonicalize path: No such file or directory (os error 2)"},
    };
    TestApp app;
    for (const auto& [rel, text] : cases) {
        // The tree is built again for each path, so the expected text is completed with this
        // round's root.
        SaveTree t;
        std::string expected = text;
        if (auto at = expected.find('$'); at != std::string::npos) expected.replace(at, 1, t.root);
        EXPECT_EQ(app.err("open_containing_folder", {{"path", t.root + "/" + rel}, {"baseDir", t.base}}), expected) << rel;
    }
}

TEST(FilesLocal, SaveFileChunkProvesContainmentBeforeCreatingAnyFolder) {
    TestApp app;
    SaveTree t;
    // The third path goes through a folder "new" that does not exist and then climbs out of the
    // base. Creating folders while walking along the path would leave "new" behind, so its absence
    // is checked as well.
    for (const auto& rel : {"base/../made/sub/f", "base/up-link/made/sub/f", "base/new/../../made/f"}) {
        std::string path = t.root + "/" + rel;
        auto err = app.err("save_file_chunk", chunk_save(path, "aGk=", false, t.base));
        EXPECT_EQ(err.rfind("path escapes allowed directory: ", 0), 0u) << rel << ": " << err;
        EXPECT_FALSE(exists(t.root + "/made")) << rel;
        EXPECT_FALSE(exists(t.base + "/new")) << rel;
    }
    // The same through save_file.
    EXPECT_EQ(app.err("save_file", {{"path", t.root + "/base/../made/f"}, {"data", {1}}, {"baseDir", t.base}}),
              "path escapes allowed directory: " + t.root + "/made/f");
    EXPECT_FALSE(exists(t.root + "/made"));
}

TEST(FilesLocal, SaveFileChunkCreatesTheBaseAndAppendsOrReplaces) {
    TestApp app;
    TempDir tmp;
    std::string root = real(tmp.path());
    // None of the three folders exists yet; the first save has to create them all.
    std::string base = root + "/a/b/base";
    std::string target = base + "/f.bin";
    // The chunks decode to "ABC", "DEF" and "X". The last one is sent without append and must cut
    // the file down to one byte, not overwrite only its start.
    app.ok("save_file_chunk", chunk_save(target, "QUJD", true, base));  // append to a missing file creates it
    app.ok("save_file_chunk", chunk_save(target, "REVG", true, base));
    EXPECT_EQ(read_file(target), "ABCDEF");
    app.ok("save_file_chunk", chunk_save(target, "WA==", false, base));
    EXPECT_EQ(read_file(target), "X");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask can only be read by setting it, so it is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // With a mask of 022, for example, this is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    write_file(root + "/plain", "");
    // A regular file stands where a folder of the base path would have to be.
    EXPECT_EQ(app.err("save_file_chunk", chunk_save(root + "/plain/x/f", "", false, root + "/plain/x")),
              "failed to create base dir: Not a directory (os error 20)");
    make_dir(base + "/folder");
    // An empty chunk still opens its target, so a folder is refused even when there is nothing to
    // write.
    EXPECT_EQ(app.err("save_file_chunk", chunk_save(base + "/folder", "", false, base)),
              "failed to open file for chunk: Is a directory (os error 21)");
}

TEST(FilesLocal, Base64IsStandardPaddedAndStrict) {
    struct Case {
        std::string text;
        std::string bytes_or_error;  // "!" prefix = the decoder's error
    };
    // In "QR==" only the first two bits of R's value 17, binary 010001, belong to the byte; the
    // rest must be zero and are not. "QUJ=" fails the same way. Messages give the character's code
    // and its position from zero, so R is 82 at offset 1. "-" belongs to the URL variant of the
    // alphabet, which is not accepted.
    const std::vector<Case> cases = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QQ", "!Invalid padding"},
        {"QUI", "!Invalid padding"},
        {"Q", "!Invalid input length."},
        {"QR==", "!Invalid last symbol 82, offset 1."},
        {"QUJ=", "!Invalid last symbol 74, offset 2."},
        {"Q!==", "!Invalid symbol 33, offset 1."},
        {"QQ==QQ==", "!Invalid symbol 61, offset 2."},
        {"QUJD\n", "!Invalid symbol 10, offset 4."},
        {"QQ=A", "!Invalid symbol 61, offset 2."},
        {"Q===", "!Invalid symbol 61, offset 1."},
        {"-_8=", "!Invalid symbol 45, offset 0."},
    };
    TestApp app;
    TempDir tmp;
    std::string base = real(tmp.path());
    for (const auto& c : cases) {
        auto r = app.call("save_file_chunk", chunk_save(base + "/f", c.text, false, base));
        if (c.bytes_or_error.starts_with("!")) {
            // The decoder's text reaches the caller unchanged behind the command's own prefix.
            EXPECT_EQ(r.error(), "invalid base64 chunk: " + c.bytes_or_error.substr(1)) << c.text;
        } else {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
            EXPECT_EQ(read_file(base + "/f"), c.bytes_or_error) << c.text;
        }
    }
    // Every byte value survives a write and a read back.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // The lengths cover every remainder by three, and with it both forms of padding and none: 255
    // needs no padding, 256 needs two signs.
    for (size_t n : {0, 1, 2, 3, 255, 256}) {
        std::string bytes = all.substr(0, n);
        app.ok("save_file_chunk", chunk_save(base + "/all", base64::encode(bytes), false, base));
        // Writing is governed by the base folder and reading by a grant, so the file just saved
        // still has to be granted.
        grant(app, base + "/all", false);
        EXPECT_EQ(decoded(app.ok("read_file_chunk", chunk_args(base + "/all", 0, 1000))), bytes) << n;
    }
    // The first 16 bits split into 62, 63 and 60, which are "+", "/" and "8". The first two are
    // the symbols that the URL variant replaces.
    EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
}

// Counts hidden entries too, so a leftover temporary file is found whatever its name. Folders
// count as one and are not entered.
int count_entries(const std::string& dir) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
    return n;
}

TEST(FilesLocal, SaveFileWritesThroughAUniqueTemporaryFileAndRenames) {
    TestApp app;
    TempDir tmp;
    std::string base = real(tmp.path());
    // A user's own file where a fixed temporary name would have gone.
    write_file(base + "/doc.tmp", "the user's file");
    write_file(base + "/doc.txt", "old");
    app.ok("save_file", {{"path", base + "/doc.txt"}, {"data", {104, 105}}, {"baseDir", base}});
    EXPECT_EQ(read_file(base + "/doc.txt"), "hi");
    EXPECT_EQ(read_file(base + "/doc.tmp"), "the user's file");
    // Only doc.tmp and doc.txt are left, so the save's own temporary file is gone.
    EXPECT_EQ(count_entries(base), 2);

    // The name that looks like a temporary file is an ordinary target as well.
    app.ok("save_file", {{"path", base + "/doc.tmp"}, {"data", {120}}, {"baseDir", base}});
    EXPECT_EQ(read_file(base + "/doc.tmp"), "x");
    // Empty data still makes a file, and the folders on the way are created.
    app.ok("save_file", {{"path", base + "/new/sub/empty"}, {"data", Json::array()}, {"baseDir", base}});
    EXPECT_EQ(read_file(base + "/new/sub/empty"), "");
    struct stat st;
    ASSERT_EQ(::stat((base + "/doc.txt").c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The renamed file keeps the mode its temporary file had, so that one must already have the
    // permissions of an ordinary new file.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

    // A failed rename (onto a folder) leaves no temporary file behind.
    make_dir(base + "/folder");
    write_file(base + "/folder/keep", "k");
    std::string err = app.err("save_file", {{"path", base + "/folder"}, {"data", {1}}, {"baseDir", base}});
    // Only the step that failed is compared, not the system's reason after it.
    EXPECT_EQ(err.rfind("failed to rename temp file: ", 0), 0u) << err;
    EXPECT_EQ(count_entries(base), 4);  // doc.tmp, doc.txt, new, folder
    // 256 does not fit in a byte and is refused with the arguments rather than cut down to 0.
    EXPECT_EQ(app.err("save_file", {{"path", base + "/f"}, {"data", {256}}, {"baseDir", base}}),
              "invalid args `data` for command `save_file`: invalid value: integer `256`, expected u8");
}

TEST(FilesLocal, ListDirectoryListsFoldersFirstByLowerCasedNameWithoutDotfiles) {
    TestApp app;
    TempDir tmp;
    std::string root = real(tmp.path());
    std::string d = root + "/d";
    make_dir(d);
    write_file(d + "/B", "bb");
    make_dir(d + "/c");
    make_dir(d + "/a");
    write_file(d + "/.hidden", "");
    make_dir(d + "/.git");
    // The literal is split because "b" is a hexadecimal digit and would otherwise be read as part
    // of the escape before it. The same holds for the "a" in the next name.
    write_file(d + "/\xC3\x89" "b", "");  // Éb
    write_file(d + "/\xC3\xA9" "a", "");  // éa: lower-cased both start with é
    make_link(d + "/a", d + "/link-to-dir");
    // The grant is for the parent, which covers the folder "d" inside it.
    grant(app, root, true);

    // The trailing slash in the request must not show up doubled in the paths of the entries.
    Json listing = app.ok("list_directory", {{"path", d + "/"}});
    std::vector<std::string> names;
    for (const auto& e : listing) names.push_back(e["name"]);
    // Folders come first, then the rest compared in lower case. By plain bytes "Éb" would come
    // before "éa", as 0x89 is less than 0xA9; lower-cased, the second letter decides.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "B", "link-to-dir", "\xC3\xA9" "a", "\xC3\x89" "b"}));
    EXPECT_EQ(listing[2], (Json{{"name", "B"}, {"size", 2}, {"is_dir", false}, {"path", d + "/B"}}));
    EXPECT_EQ(listing[0]["is_dir"], true);
    // A link to a folder is listed as what it is, not as its target, and so is sorted among the
    // files.
    EXPECT_EQ(listing[3]["is_dir"], false);
    EXPECT_EQ(listing[3]["size"], (d + "/a").size());  // the link's own length

    // ".." is resolved before the grant is looked up, so this names the folder above the granted
    // one.
    EXPECT_EQ(app.err("list_directory", {{"path", root + "/.."}}), "directory is not user-authorized");
    EXPECT_EQ(app.err("list_directory", {{"path", "/etc"}}), "directory is not user-authorized");
    // "B" lies inside the grant, so the refusal comes from reading it as a folder.
    EXPECT_EQ(app.err("list_directory", {{"path", d + "/B"}}), "failed to read directory: Not a directory (os error 20)");
}

TEST(FilesLocal, NamesAreLowerCasedInFull) {
    EXPECT_EQ(files::lower_case("ABC \xC3\x89T\xC3\x89"), "abc \xC3\xA9t\xC3\xA9");  // ÉTÉ
    // One character becomes two, so the result can have more bytes than the input: two here become
    // three.
    EXPECT_EQ(files::lower_case("\xC4\xB0"), "i\xCC\x87");                            // İ -> i + dot above
    // Sigma has a form of its own at the end of a word, so the first and the last letter, equal in
    // capitals, differ in lower case.
    EXPECT_EQ(files::lower_case("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ -> σας
    EXPECT_EQ(files::lower_case("\xD0\x96"), "\xD0\xB6");                             // Ж -> ж
}

// Points HOME at a test folder for as long as the object lives. The environment belongs to the
// whole process, so the destructor restores it for the tests that follow.
class HomeEnv {
public:
    explicit HomeEnv(const std::string& home) {
        for (const char* k : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(k);
            // The value is copied at once, because the pointer from getenv may not outlive the
            // setenv below. An unset variable is kept apart from an empty one, so it can be unset
            // again.
            saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~HomeEnv() {
        // The casts give both branches the same type, which the conditional expression needs.
        for (auto& [k, v] : saved_) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FilesLocal, SaveFoldersComeFromTheHomeDirectory) {
    TestApp app;
    TempDir tmp;
    std::string home = real(tmp.path());
    HomeEnv env(home);
    EXPECT_EQ(app.ok("get_default_save_dir"), home + "/tarnwick");
    // The second call finds the folder already there and must answer the same without an error.
    EXPECT_EQ(app.ok("get_default_save_dir"), home + "/tarnwick");
    EXPECT_TRUE(exists(home + "/tarnwick"));

    // With no user-dirs.dirs file the answer falls back to Desktop. The path is only named, not
    // created, unlike the save folder above.
    EXPECT_EQ(app.ok("get_downloads_dir"), home + "/Desktop");
    EXPECT_FALSE(exists(home + "/Desktop"));
    make_dir(home + "/.config");
    // The comment line must be skipped and "$HOME" replaced by the home folder.
    write_file(home + "/.config/user-dirs.dirs", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    EXPECT_EQ(app.ok("get_downloads_dir"), home + "/Downloads");
    write_file(home + "/.config/user-dirs.dirs",
               "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n");
    // When both entries are present the desktop folder wins, although the download entry comes
    // first in the file. Its absolute path is taken as it stands.
    EXPECT_EQ(app.ok("get_downloads_dir"), "/srv/desk");

    // HOME becomes a regular file, so no folder can be made below it. HomeEnv saved the original
    // value earlier and still restores that one.
    write_file(home + "/file", "");
    ::setenv("HOME", (home + "/file").c_str(), 1);
    EXPECT_EQ(app.err("get_default_save_dir"), "failed to create save dir: Not a directory (os error 20)");
}

}  // namespace

namespace {

// The headless runner grants paths given on its command line as a pick would.
TEST(FilesLocal, HeadlessRunnerGrantsTheFoldersAndFilesItIsGiven) {
    TempDir io;
    std::string g = real(io.path()) + "/granted";
    make_dir(g);
    write_file(g + "/file", "hi");
    write_file(io.path() + "/single", "one");
    // Three calls: the granted folder, a folder without a grant and the single granted file. The
    // refusal in the middle must not keep the third from being answered.
    write_file(io.file("in"), "list_directory {\"path\":\"" + g + "\"}\nlist_directory {\"path\":\"/etc\"}\n"
                              "stat_file {\"path\":\"" + io.path() + "/single\"}\n");
    std::string cmd = "TARNWICK_DATA_DIR=" + io.path() + "/profile " + TARNWICK_BIN_DIR + "/tarnwick-cmd --grant-dir " + g +
                      " --grant-file " + io.path() + "/single <" + io.file("in") + " 2>/dev/null | grep '^{' >" +
                      io.file("out");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The raw text is compared, so the order of the keys and the one-answer-per-line form are
    // checked too.
    EXPECT_EQ(read_file(io.file("out")),
              "{\"ok\":[{\"name\":\"file\",\"size\":2,\"is_dir\":false,\"path\":\"" + g + "/file\"}]}\n"
              "{\"err\":\"directory is not user-authorized\"}\n"
              "{\"ok\":{\"name\":\"single\",\"size\":3,\"isFile\":true}}\n");
    // The input is empty, so the exit status can only come from the argument that names an absent
    // file.
    std::string bad = std::string(TARNWICK_BIN_DIR) + "/tarnwick-cmd --grant-file " + io.path() + "/missing </dev/null >/dev/null 2>&1";
    int rc = std::system(("TARNWICK_DATA_DIR=" + io.path() + "/profile " + bad).c_str());
    // system() returns a wait status, from which the exit code has to be extracted.
    EXPECT_EQ(WEXITSTATUS(rc), 2);
}

}  // namespace
