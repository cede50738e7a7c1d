/*
 * Runs parse_options on argument lists and reads back either the filled Options or the error text.
 * The defaults come first, then one call that sets many options together, then the address forms
 * and the refusals. A refusal shows as a non-empty error, so tests that go on to read the options
 * check that it is empty where it matters.
 */
#include "options.h"

#include <gtest/gtest.h>

using namespace node;

TEST(Options, Defaults) {
    const ParsedOptions p = parse_options({});
    ASSERT_TRUE(p.error.isEmpty());
    EXPECT_EQ(p.options.host, "127.0.0.1");
    EXPECT_EQ(p.options.port, 9000);
    EXPECT_EQ(p.options.ping_interval_ms, 30000);
    EXPECT_EQ(p.options.max_per_address, 64);
    EXPECT_EQ(p.options.max_sockets, 20000);
    EXPECT_TRUE(p.options.ice_servers.isEmpty());
    EXPECT_FALSE(p.options.test_controls);
    EXPECT_TRUE(p.options.pinging);
    EXPECT_EQ(p.options.challenge, ChallengeMode::Normal);
}

// Where the Defaults test checks the same field, the value here differs from the default, so an
// option that is parsed but not stored fails.
TEST(Options, EveryOption) {
    const ParsedOptions p = parse_options({"--listen", "0.0.0.0:9100", "--version", "0.9", "--geo", "51.5,-0.1,London,England,GB",
                                           "--list-node", "wss://a.example", "--list-node", "ws://127.0.0.1:9001,40.7,-74.0",
                                           "--ice-server", "stun:10.200.0.1:3478", "--ping-interval", "500", "--test-controls",
                                           "--no-ping", "--challenge", "bad-nonce", "--public-url", "ws://192.168.1.5:9100",
                                           "--max-per-address", "8", "--max-sockets", "100"});
    ASSERT_TRUE(p.error.isEmpty()) << p.error.toStdString();
    const Options& o = p.options;
    EXPECT_EQ(o.host, "0.0.0.0");
    EXPECT_EQ(o.port, 9100);
    EXPECT_EQ(o.version, "0.9");
    // Stops the test when no position was parsed, since the next lines dereference it.
    ASSERT_TRUE(o.geo);
    EXPECT_DOUBLE_EQ(o.geo->lat, 51.5);
    EXPECT_DOUBLE_EQ(o.geo->lng, -0.1);
    EXPECT_EQ(o.geo->country, "GB");
    // A repeated --list-node adds to the list in the order given. The position after the address
    // is optional: without one the node is kept and its geo stays empty.
    ASSERT_EQ(o.listed_nodes.size(), 2u);
    EXPECT_EQ(o.listed_nodes[0].url, "wss://a.example");
    EXPECT_FALSE(o.listed_nodes[0].geo);
    EXPECT_EQ(o.listed_nodes[1].url, "ws://127.0.0.1:9001");
    ASSERT_TRUE(o.listed_nodes[1].geo);
    EXPECT_DOUBLE_EQ(o.listed_nodes[1].geo->lat, 40.7);
    EXPECT_DOUBLE_EQ(o.listed_nodes[1].geo->lng, -74.0);
    EXPECT_EQ(o.ice_servers, QStringList{"stun:10.200.0.1:3478"});
    EXPECT_EQ(o.ping_interval_ms, 500);
    EXPECT_TRUE(o.test_controls);
    EXPECT_FALSE(o.pinging);
    EXPECT_EQ(o.challenge, ChallengeMode::BadNonce);
    EXPECT_EQ(o.public_url, "ws://192.168.1.5:9100");
    EXPECT_EQ(o.max_per_address, 8);
    EXPECT_EQ(o.max_sockets, 100);
}

TEST(Options, ListenForms) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port, and are
    // not part of the stored host.
    EXPECT_EQ(parse_options({"--listen", "[::1]:9000"}).options.host, "::1");
    // Port 0 is accepted; to the socket API it means a free port of the system's choice.
    EXPECT_EQ(parse_options({"--listen", "localhost:0"}).options.port, 0);
    EXPECT_EQ(parse_options({"--listen", "192.168.1.20:9000"}).options.host, "192.168.1.20");
}

TEST(Options, RefusedArguments) {
    // Each row breaks one rule: a missing value, a port above 65535, a latitude above 90, a
    // position of three parts where two or five are taken, a trailing comma, an empty address, a
    // wrong scheme, a limit of zero, a word where a number belongs, an unknown option.
    const std::vector<QStringList> cases = {
        {"--listen"},
        {"--listen", "9000"},
        {"--listen", "host.example:9000"},
        {"--listen", "127.0.0.1:70000"},
        {"--geo", "91,0"},
        {"--geo", "1,2,3"},
        {"--list-node", "http://a.example"},
        {"--list-node", "ws://a.example,"},
        {"--list-node", "ws://a.example,91,0"},
        {"--list-node", ",1,2"},
        {"--ice-server", "http://a.example"},
        {"--ping-interval", "fast"},
        {"--challenge", "sometimes"},
        {"--public-url", "a.example"},
        {"--max-per-address", "0"},
        {"--max-sockets", "many"},
        {"--bogus"},
    };
    // Only the presence of an error is checked, so its wording is free to change.
    for (const QStringList& args : cases)
        EXPECT_FALSE(parse_options(args).error.isEmpty()) << args.join(' ').toStdString();
}

TEST(Options, HelpNamesTheTestControls) {
    EXPECT_TRUE(parse_options({"--help"}).options.help);
    const QString help = help_text();
    // Plain substring checks: the words may stand anywhere in the help.
    for (const char* word : {"--listen", "--version", "--geo", "--list-node", "--test-controls", "/admin/ping",
                             "/admin/challenge", "/admin/inject", "/admin/close", "--no-ping", "--challenge", "--max-per-address",
                             "--max-sockets"})
        EXPECT_TRUE(help.contains(word)) << word;
}
