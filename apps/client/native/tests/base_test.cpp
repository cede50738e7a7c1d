// The shared utilities of src/base: UTF-8, hex, base64, the errno text, the
// atomic file write, the allocator's policy and the fatal-signal report.
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/fd.h"
#include "base/heap.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
    const std::string R = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"ascii", "ascii"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xffz", "a" + R + "z"},
        {"\xc0\x80", R + R},                      // overlong
        {"\xed\xa0\x80", R + R + R},              // surrogate
        {"\xe2\x82", R},                          // truncated at the end
        {"\xe2\x82z", R + "z"},                   // truncated in the middle
        {"\xf4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
        {"\xf0\x9f\x98", R},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8::lossy(in), out);
    EXPECT_EQ(utf8::lossy("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Utf8, ValidPrefixStopsAtTheFirstFault) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes, lossy;
        size_t valid_prefix;
    };
    const std::vector<Case> cases = {
        {"plain", "plain", 5},
        {"caf\xE9", "caf" + r, 3},
        {"a\xF0\x9F\x98", "a" + r, 1},                  // a cut four-byte sequence is one replacement
        {"\xED\xA0\x80z", r + r + r + "z", 0},            // a surrogate is three
        {"\xC0\xAF", r + r, 0},                           // an overlong form
        {"\xF4\x90\x80\x80", r + r + r + r, 0},           // above U+10FFFF
        {"ok\xE2\x82\xAC\xFF", "ok\xE2\x82\xAC" + r, 5},
        {"a long run of ascii text\xFF", "a long run of ascii text" + r, 24},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.bytes), c.lossy) << c.bytes;
        EXPECT_EQ(utf8::valid_prefix(c.bytes), c.valid_prefix) << c.bytes;
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid_prefix == c.bytes.size()) << c.bytes;
    }
    EXPECT_TRUE(utf8::has_replacement("a" + r));
    EXPECT_FALSE(utf8::has_replacement("caf\xC3\xA9"));
}

TEST(Utf8, CheckNamesTheFirstFault) {
    struct Case {
        std::string bytes;
        const char* expect;  // "" for valid
    };
    const Case cases[] = {
        {"plain", ""},
        {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", ""},
        {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        // Past a long ASCII run (read eight bytes at a time) the index still counts from 0.
        {"0123456789abcdefghij\xc3", "incomplete utf-8 byte sequence from index 20"},
        {"0123456789abcdef\xc3\xa9" "0123456789\xff", "invalid utf-8 sequence of 1 bytes from index 28"},
    };
    for (const auto& c : cases) {
        auto r = utf8::check(c.bytes);
        if (!*c.expect) EXPECT_FALSE(r.has_value()) << *r;
        else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, c.expect);
        }
    }
}

TEST(Utf8, TrimCutsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(utf8::trim(" \t name\xE2\x80\x83\n"), "name");        // em space, tab, newline
    EXPECT_EQ(utf8::trim("\xC2\xA0" "a b\xE3\x80\x80"), "a b");          // no-break and ideographic space
    EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");   // zero-width space is not white space
    EXPECT_EQ(utf8::trim(" \xE2\x80\xA8 "), "");
    std::string out;
    for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) utf8::append(out, cp);
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    char32_t cp;
    EXPECT_EQ(utf8::decode_at(out, 3, cp), 3u);
    EXPECT_EQ(cp, U'\u20ac');
}

TEST(Hex, ReadsEitherCaseAndNamesTheFirstBadByte) {
    struct Case {
        const char* text;
        const char* expect;  // hex of the bytes, or "!" + the error
    };
    const Case cases[] = {
        {"", ""},
        {"00ff", "00ff"},
        {"ABcd", "abcd"},
        {"abc", "!Odd number of digits"},
        {"0g", "!Invalid character 'g' at position 1"},
        {"g0", "!Invalid character 'g' at position 0"},
        {"zg", "!Invalid character 'z' at position 0"},
        {"0", "!Odd number of digits"},
        {"0z1", "!Odd number of digits"},
        {"00 1", "!Invalid character ' ' at position 2"},
        {"0\n", "!Invalid character '\\n' at position 1"},
        {"0\xff", "!Invalid character '\\u{ff}' at position 1"},
        {"0123456789abcdefABCDEF0x00zz", "!Invalid character 'x' at position 23"},
    };
    for (const auto& c : cases) {
        auto r = hex::decode(c.text);
        if (c.expect[0] == '!') {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.expect + 1);
        } else {
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(hex::encode(*r), c.expect);
        }
    }
}

// Every length around the sixteen digits decoded at a time, every byte
// value, either case, and a non-digit at every position.
TEST(Hex, EveryLengthAndPositionReadsAsDigitByDigit) {
    auto by_hand = [](const std::string& bytes, const char* digits) {
        std::string out;
        for (unsigned char b : bytes) out += std::string{digits[b >> 4], digits[b & 15]};
        return out;
    };
    for (size_t n = 0; n <= 40; ++n) {
        SCOPED_TRACE(n);
        std::string bytes;
        for (size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 97 + n * 31 + (i == 3 ? 0xff : 0)) & 0xff);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        const std::string lower = hex::encode(p, n);
        std::string upper = "X", appended = "{\"ok\":\"";
        hex::append_upper(upper, p, n);
        hex::append(appended, p, n);
        EXPECT_EQ(lower, by_hand(bytes, "0123456789abcdef"));
        EXPECT_EQ(upper, "X" + by_hand(bytes, "0123456789ABCDEF"));
        EXPECT_EQ(appended, "{\"ok\":\"" + lower);
        std::string back;
        for (const std::string& text : {lower, upper.substr(1)}) {
            ASSERT_TRUE(hex::decode_bytes(text, back));
            EXPECT_EQ(back, bytes);
            auto decoded = hex::decode(text);
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
        }
        for (size_t at = 0; at < lower.size(); ++at)
            for (char bad : {'g', 'G', '/', ':', '@', '`', ' ', '\xb0', '\0'}) {
                std::string text = lower;
                text[at] = bad;
                EXPECT_FALSE(hex::decode_bytes(text, back)) << at;
                EXPECT_EQ(back, "");
                auto decoded = hex::decode(text);
                ASSERT_FALSE(decoded.has_value());
                EXPECT_NE(decoded.error().find("at position " + std::to_string(at)), std::string::npos) << decoded.error();
            }
    }
}

TEST(Base64, EncodesPaddedWithTheStandardAlphabet) {
    EXPECT_EQ(base64::encode(""), "");
    EXPECT_EQ(base64::encode("A"), "QQ==");
    EXPECT_EQ(base64::encode("\xfb\xff"), "+/8=");
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(*base64::decode(base64::encode(all)), all);
    // Every length of tail (none, one and two bytes past whole groups),
    // against the codec of libsodium.
    for (size_t n = 0; n < 70; ++n) {
        std::string bytes;
        for (size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 73 + n * 31) & 0xff);
        std::string theirs(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(theirs.data(), theirs.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n,
                          sodium_base64_VARIANT_ORIGINAL);
        theirs.pop_back();
        EXPECT_EQ(base64::encode(bytes), theirs) << n;
        EXPECT_EQ(*base64::decode(theirs), bytes) << n;
    }
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The names in a folder, so a test can tell that no temporary file is left.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AtomicFile, WritesWholeFilesAndLeavesNoTemporaryBehind) {
    testing_support::TempDir dir;
    sys::Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(atomic_file::write(fd.get(), "a.txt", "first", 0600));
    ASSERT_TRUE(atomic_file::write(fd.get(), "a.txt", "second", 0600));
    EXPECT_EQ(slurp(dir.file("a.txt")), "second");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "a private file stays private";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.txt"});

    // Staged files go in only when committed; dropped, they leave nothing.
    {
        auto staged = atomic_file::Staged::write(fd.get(), "a.txt", "never", 0600);
        ASSERT_TRUE(staged);
    }
    EXPECT_EQ(slurp(dir.file("a.txt")), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.txt"});

    // Without replace an existing name is refused and kept.
    auto staged = atomic_file::Staged::write(fd.get(), "a.txt", "third", 0600);
    ASSERT_TRUE(staged);
    auto refused = staged->commit(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().step, atomic_file::Step::Rename);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(slurp(dir.file("a.txt")), "second");
    auto fresh = atomic_file::Staged::write(fd.get(), "b.txt", "new", 0600);
    ASSERT_TRUE(fresh && fresh->commit(false));
    EXPECT_EQ(slurp(dir.file("b.txt")), "new");
}

TEST(AtomicFile, NamesTheStepThatFailed) {
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir.file("sub"));
    sys::Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder in the target's place cannot be renamed over.
    auto onto_dir = atomic_file::write(fd.get(), "sub", "x", 0600);
    ASSERT_FALSE(onto_dir);
    EXPECT_EQ(onto_dir.error().step, atomic_file::Step::Rename);
    EXPECT_EQ(onto_dir.error().code, EISDIR);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
    // No folder to create the temporary file in.
    auto nowhere = atomic_file::write(-1, "a.txt", "x", 0600);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().step, atomic_file::Step::Create);
    EXPECT_EQ(nowhere.error().code, EBADF);
}

TEST(OsError, NamesTheErrorAndItsNumber) {
    EXPECT_EQ(os_error(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace

namespace {

volatile bool g_never = false;

// Deep enough to run out of any thread's stack; not a tail call.
[[gnu::noinline]] int recurse_forever(int depth) {
    if (g_never) return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return recurse_forever(depth + 1) + frame[0];
}

// Under the allocator's policy, a block of an answer's size (a long
// conversation's 44 MB) touched, freed and touched again: ends the process
// with 0 when the second one took almost no fresh pages.
[[noreturn]] void reuse_a_large_block() {
    heap::keep_freed_memory();
    constexpr size_t size = 44u << 20;
    auto faults_of_one = [] {
        rusage before{};
        rusage after{};
        ::getrusage(RUSAGE_SELF, &before);
        auto* p = static_cast<volatile char*>(std::malloc(size));
        for (size_t i = 0; i < size; i += 4096) p[i] = 1;
        std::free(const_cast<char*>(p));
        ::getrusage(RUSAGE_SELF, &after);
        return after.ru_minflt - before.ru_minflt;
    };
    const long first = faults_of_one();
    const long again = faults_of_one();
    std::fprintf(stderr, "page faults: %ld, then %ld\n", first, again);
    std::exit(again < static_cast<long>(size / 4096 / 20) ? 0 : 1);
}

// Run in a child: the policy is the whole process's.
TEST(HeapDeathTest, ALargeFreedBlockServesTheNextWithoutPageFaults) {
    EXPECT_EXIT(reuse_a_large_block(), ::testing::ExitedWithCode(0), "page faults");
}

TEST(PanicDeathTest, AStackOverflowStillLeavesItsCrashLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler runs on its own stack, so the report is written before
    // the signal ends the process.
    EXPECT_DEATH(
        {
            panic::install_process_handlers();
            recurse_forever(0);
        },
        "thread 'main' panicked at <unknown>:\nfatal signal SIGSEGV");
    // The same on a thread the native core starts.
    EXPECT_DEATH(
        {
            panic::install_process_handlers();
            std::thread([] {
                panic::set_thread_name("worker");
                recurse_forever(0);
            }).join();
        },
        "thread 'worker' panicked at <unknown>:\nfatal signal SIGSEGV");
    // A thread a library started (the web engine's GPU thread, say) goes
    // by the name the kernel knows it by, not the main thread's.
    EXPECT_DEATH(
        {
            panic::install_process_handlers();
            std::thread([] {
                (void)pthread_setname_np(pthread_self(), "InProcGpuThread");
                std::raise(SIGSEGV);
            }).join();
        },
        "thread 'InProcGpuThread' panicked at <unknown>:\nfatal signal SIGSEGV");
}

TEST(PanicDeathTest, AFatalSignalWritesItsFramesAfterItsLineWhenAsked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // One frame a line, as "binary(+offset) [address]".
    EXPECT_DEATH(
        {
            panic::install_process_handlers(true);
            std::raise(SIGSEGV);
        },
        "fatal signal SIGSEGV\n[^\n]*\\[0x[0-9a-f]+\\]\n");
}

}  // namespace
