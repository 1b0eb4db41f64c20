/*
 * Checks fw::Url against tables that pair an input with the serialization it must produce. The
 * parsing tests hand their tables to one helper, which parses each input, compares href() with the
 * expected text, and parses that href once more to see that it no longer changes. The last two
 * tests run their own loops, one over the component getters and one over origin(). No state passes
 * between tests or rows, so a row can be added or moved freely within its table.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "fw/url.hpp"

namespace {

using namespace std::literals;

// An input and the href the WHATWG URL Standard gives it; nullptr where parsing fails.
struct Case {
    // A string_view keeps the length, so rows written with the sv suffix can hold NUL bytes. Built
    // from a plain literal, the first row of the stripping test would end at its leading "\0" and
    // arrive as an empty input.
    std::string_view input;
    const char* href;
};

// Runs a whole table. A failed ASSERT returns from this function, so the rows after it go
// unchecked, while a failed EXPECT lets the loop go on. The calling test continues in both cases.
void expect_hrefs(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // All rows fail at the same source lines, so the trace is what tells which input was being
        // parsed.
        SCOPED_TRACE(testing::Message() << "input: \"" << c.input << "\"");
        const auto url = fw::Url::parse(c.input);
        if (!c.href) {
            // gtest evaluates the streamed text only when the expectation fails, which here means
            // url holds a value, so the dereference never meets an empty result.
            EXPECT_FALSE(url) << "parsed as " << url->href();
            // A null href must not reach the comparisons below, which read it as a string.
            continue;
        }
        ASSERT_TRUE(url) << "expected " << c.href;
        // An EXPECT, so a wrong serialization is reported and the round trip is still tried.
        EXPECT_EQ(url->href(), c.href);
        // The serialization is a fixed point of the parser.
        const auto again = fw::Url::parse(url->href());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->href(), url->href());
    }
}

// Two separate steps are tested. Bytes from 0x00 to 0x20 are cut from both ends only, then tab,
// line feed and carriage return are removed wherever they stand, even inside the scheme or the
// host. An input that ends up empty has no scheme and fails.
TEST(UrlParse, StripsOuterControlsAndSpacesAndRemovesTabsAndNewlines) {
    // One row splits its literal after "\x01" because a hex escape takes in every hex digit that
    // follows: written in one piece, "\x01b" would be the single byte 0x1b. The same split appears
    // in later tables wherever a hex digit follows an escape.
    expect_hrefs({
        {"\0\x1f http://Example.com/ \x1f\0"sv, "http://example.com/"},
        {"ht\ttp://exa\nmple.com/a\rb"sv, "http://example.com/ab"},
        {" \t\n ivlo:path \r\n"sv, "ivlo:path"},
        {"http://h/a\x01"
         "b c\x7f"sv,
         "http://h/a%01b%20c%7F"},     // inner controls are encoded
        {"\x7fhttp://h/"sv, nullptr},  // DEL is not a C0 control
        {" \t "sv, nullptr},
        {""sv, nullptr},
    });
}

TEST(UrlParse, Schemes) {
    expect_hrefs({
        {"HTTP://EXAMPLE.COM", "http://example.com/"},
        {"HtTpS://a", "https://a/"},
        {"IVLO://Open/X?Y#Z", "ivlo://Open/X?Y#Z"},
        {"ivlo://open/x?y#z", "ivlo://open/x?y#z"},
        {"ivlo:path", "ivlo:path"},
        {"ivlo:/a/b", "ivlo:/a/b"},
        {"ivlo://", "ivlo://"},
        {"ivlo:///x", "ivlo:///x"},
        {"ivlo://?q", "ivlo://?q"},
        {"mailto:a@b", "mailto:a@b"},
        {"web+demo-1.x:y", "web+demo-1.x:y"},
        {"a:", "a:"},
        {"1http://x", nullptr},
        {"-a:b", nullptr},
        {"ht tp://x", nullptr},
        {"ht%74p://x", nullptr},
        {"http", nullptr},
        {":foo", nullptr},
        {"//example.com/", nullptr},  // relative: there is no base URL
        {"/path", nullptr},
    });
}

TEST(UrlParse, SpecialAuthorityAndEmptyHosts) {
    expect_hrefs({
        {"http:example.com/a", "http://example.com/a"},
        {"http:/example.com/", "http://example.com/"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {"https:///\\//x", "https://x/"},
        {"ftp://h", "ftp://h/"},
        {"wss://h", "wss://h/"},
        {"http://h", "http://h/"},
        {"http://h?q", "http://h/?q"},
        {"http://h#f", "http://h/#f"},
        // Special schemes other than file need a host.
        {"http://", nullptr},
        {"http:///", nullptr},
        {"ws://", nullptr},
        {"http://?x", nullptr},
        {"http://#x", nullptr},
        {"http://:80/", nullptr},
        {"http://user@/x", nullptr},
        {"http://@/", nullptr},
        // file and non-special schemes may have an empty host.
        {"file://", "file:///"},
        {"file:", "file:///"},
        {"file:///", "file:///"},
        {"ivlo://", "ivlo://"},
        {"ivlo://:80/", nullptr},
        {"ivlo://u@", nullptr},
    });
}

// The port is compared as a number, so "0080" is 80 and is dropped for http. Only the scheme's own
// default is dropped: 443 stays on http, and 80 stays on "ivlo", which has no default. A colon
// with no digits after it means no port.
TEST(UrlParse, Ports) {
    // The range check must hold while digits are still being added up. In 16-bit arithmetic 65536
    // would wrap to 0 and 99999999999999999999 to 65535, and both would pass as ports.
    expect_hrefs({
        {"http://h:80/", "http://h/"},
        {"http://h:0080", "http://h/"},
        {"https://h:443", "https://h/"},
        {"ws://h:80", "ws://h/"},
        {"wss://h:443", "wss://h/"},
        {"ftp://h:21", "ftp://h/"},
        {"http://h:443/", "http://h:443/"},
        {"https://h:80", "https://h:80/"},
        {"ivlo://h:80/", "ivlo://h:80/"},
        {"http://h:/", "http://h/"},
        {"http://h:", "http://h/"},
        {"http://h:0", "http://h:0/"},
        {"http://h:65535", "http://h:65535/"},
        {"http://h:8080?q", "http://h:8080/?q"},
        {"http://h:8080\\x", "http://h:8080/x"},
        {"http://h:65536", nullptr},
        {"http://h:99999999999999999999", nullptr},
        {"http://h:8a", nullptr},
        {"http://h:-1", nullptr},
        {"http://h: 1", nullptr},
        {"ivlo://h:1\\x", nullptr},  // a backslash ends the port only in special URLs
        {"file://h:80/", nullptr},   // file URLs have no port
    });
}

// Percent-decoding comes before the check for forbidden characters, so an escape cannot carry one
// in: "a%2Fb" becomes "a/b" and is refused. A "%" that starts no valid escape stays a "%", which
// is itself forbidden, so "a%" fails just as "a%25b" does.
TEST(UrlParse, DomainsAreLowerCasedPercentDecodedAndChecked) {
    expect_hrefs({
        {"http://ExAmPlE.CoM", "http://example.com/"},
        {"http://ex%41mple.com", "http://example.com/"},
        {"http://%65%78%61%6d%70%6c%65.com/", "http://example.com/"},
        {"http://a_b-c~d.x/", "http://a_b-c~d.x/"},
        {"http://a!$&'()*+,;=b/", "http://a!$&'()*+,;=b/"},
        {"http://a.b./", "http://a.b./"},
        {"http://../", "http://../"},
        {"http://a\\b", "http://a/b"},
        // Forbidden domain code points, raw or percent-encoded.
        {"http://a b/", nullptr},
        {"http://a<b/", nullptr},
        {"http://a>b/", nullptr},
        {"http://a^b/", nullptr},
        {"http://a|b/", nullptr},
        {"http://a[b/", nullptr},
        {"http://a]b/", nullptr},
        {"http://a%/", nullptr},
        {"http://a%20b/", nullptr},
        {"http://a%25b/", nullptr},
        {"http://a%00b/", nullptr},
        {"http://a%01b/", nullptr},
        {"http://a%7Fb/", nullptr},
        {"http://a%2Fb/", nullptr},
        {"http://a%3Ab/", nullptr},
        {"http://a%40b/", nullptr},
    });
}

// Each part may be decimal, octal after a leading 0, or hexadecimal after 0x, and the last part
// fills all the bytes that remain. In "192.168.257" two bytes remain, and 257 is 1 * 256 + 1,
// which gives 192.168.1.1. A bare "0x" counts as 0.
TEST(UrlParse, Ipv4InEveryNumberForm) {
    // The last label alone decides whether a host must be an address. "09.com" ends in "com" and
    // stays a domain, while "foo.09" ends in digits and therefore fails instead of falling back to
    // a domain. The limit on the last part depends on its place: "1.2.65536" fails because two
    // bytes hold at most 65535. Earlier parts stop at 255.
    expect_hrefs({
        {"http://127.0.0.1", "http://127.0.0.1/"},
        {"http://0x7f.1", "http://127.0.0.1/"},
        {"http://0X7F.0.0.1", "http://127.0.0.1/"},
        {"http://0177.0.0.01", "http://127.0.0.1/"},
        {"http://2130706433", "http://127.0.0.1/"},
        {"http://0x7F000001", "http://127.0.0.1/"},
        {"http://017700000001", "http://127.0.0.1/"},
        {"http://127.1", "http://127.0.0.1/"},
        {"http://127.0.1", "http://127.0.0.1/"},
        {"http://192.168.257", "http://192.168.1.1/"},
        {"http://1.2.65535", "http://1.2.255.255/"},
        {"http://0x.0x.0", "http://0.0.0.0/"},
        {"http://00", "http://0.0.0.0/"},
        {"http://1.2.3.4.", "http://1.2.3.4/"},
        {"http://4294967295", "http://255.255.255.255/"},
        {"http://%31%32%37.1", "http://127.0.0.1/"},
        {"http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1/"},
        {"file://127.1/x", "file://127.0.0.1/x"},
        // Not ending in a number: a domain.
        {"http://09.com", "http://09.com/"},
        {"http://0x7f.1a/", "http://0x7f.1a/"},
        {"ivlo://127.1/", "ivlo://127.1/"},  // opaque hosts are never addresses
        // Ending in a number but not an address.
        {"http://4294967296", nullptr},
        {"http://0x100000000", nullptr},
        {"http://99999999999999999999999", nullptr},
        {"http://256.0.0.1", nullptr},
        {"http://1.2.3.256", nullptr},
        {"http://1.2.65536", nullptr},
        {"http://0x100.1", nullptr},
        {"http://1.2.3.4.5", nullptr},
        {"http://1.2.3.09", nullptr},
        {"http://08", nullptr},
        {"http://1..2", nullptr},
        {"http://foo.1", nullptr},
        {"http://foo.09", nullptr},
        {"http://foo.0x", nullptr},
    });
}

TEST(UrlParse, Ipv6WithCompressionAndEmbeddedIpv4) {
    expect_hrefs({
        {"http://[::1]", "http://[::1]/"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        {"http://[1:0::]", "http://[1::]/"},
        {"http://[::]", "http://[::]/"},
        {"http://[ABCD:EF01:2345:6789:ABCD:EF01:2345:6789]", "http://[abcd:ef01:2345:6789:abcd:ef01:2345:6789]/"},
        {"http://[0001:0002::0003]", "http://[1:2::3]/"},
        {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},       // the longest run
        {"http://[1:0:0:2:0:0:3:4]", "http://[1::2:0:0:3:4]/"},     // the first of equal runs
        {"http://[1:0:1:0:1:0:1:0]", "http://[1:0:1:0:1:0:1:0]/"},  // single zeros stay
        {"http://[::127.0.0.1]", "http://[::7f00:1]/"},
        {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/"},
        {"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/"},
        {"http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:102:304]/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"ivlo://[::1]/", "ivlo://[::1]/"},
        {"file://[::1]/x", "file://[::1]/x"},
        {"http://[::1", nullptr},
        {"http://[::1]x", nullptr},
        {"http://[]", nullptr},
        {"http://[:1]", nullptr},
        {"http://[1:]", nullptr},
        {"http://[1::2::3]", nullptr},
        {"http://[1:2:3:4:5:6:7:8:9]", nullptr},
        {"http://[1:2:3:4:5:6:7]", nullptr},
        {"http://[12345::]", nullptr},
        {"http://[g::]", nullptr},
        {"http://[::1 ]", nullptr},
        {"http://[::1.2.3]", nullptr},
        {"http://[::1.2.3.4.5]", nullptr},
        {"http://[::01.2.3.4]", nullptr},
        {"http://[::1.2.3.256]", nullptr},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", nullptr},
        {"ivlo://[::1", nullptr},
    });
}

// A non-special host is kept as written except that controls and non-ASCII bytes are
// percent-encoded. A "%" is allowed here, unlike in a domain. A backslash does not end the host as
// it would for http, so it is read as part of it and refused.
TEST(UrlParse, OpaqueHostsForNonSpecialSchemes) {
    expect_hrefs({
        {"ivlo://Open/x", "ivlo://Open/x"},  // not lower-cased
        {"ivlo://%41b/", "ivlo://%41b/"},    // not decoded
        {"ivlo://a%b/", "ivlo://a%b/"},
        {"ivlo://ü/", "ivlo://%C3%BC/"},  // no IDNA, C0-control encoded
        {"ivlo://a\x01"
         "b/",
         "ivlo://a%01b/"},
        {"ivlo://a!$'()*+,;=~_/", "ivlo://a!$'()*+,;=~_/"},
        {"ivlo://a b/", nullptr},
        {"ivlo://a<b/", nullptr},
        {"ivlo://a^b/", nullptr},
        {"ivlo://a|b/", nullptr},
        {"ivlo://a[b/", nullptr},
        {"ivlo://a\\b/", nullptr},
    });
}

// A "." segment is skipped and ".." removes the segment before it, if there is one. "/a/./b/../c"
// collects a, then b, drops b and adds c. When the dot segment is the last one an empty segment
// takes its place, so "/a/b/.." keeps its final slash. "%2e" in either case counts as a dot.
TEST(UrlParse, PathDotSegments) {
    expect_hrefs({
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/a/b/.", "http://h/a/b/"},
        {"http://h/..", "http://h/"},
        {"http://h/../../a", "http://h/a"},
        {"http://h/a/%2e/b", "http://h/a/b"},
        {"http://h/a/%2E%2e/b", "http://h/b"},
        {"http://h/a/b/.%2E", "http://h/a/"},
        {"http://h/a/%2e./b", "http://h/b"},
        {"http://h/a/.?q", "http://h/a/?q"},
        {"http://h/a/..#f", "http://h/#f"},
        {"http://h\\a\\..\\b", "http://h/b"},
        {"http://h/a/%2e%2", "http://h/a/%2e%2"},
        {"http://h/a/...", "http://h/a/..."},
        {"http://h/a/..b", "http://h/a/..b"},
        {"http://h//a//", "http://h//a//"},
        {"ivlo://h/a/../b", "ivlo://h/b"},
        {"ivlo://h/a\\..\\b", "ivlo://h/a\\..\\b"},  // a backslash is not a separator here
        {"ivlo://h", "ivlo://h"},
        {"ivlo:/a/./b/../c", "ivlo:/a/c"},
        // Without a host, "/." keeps an empty first segment from reading as a host.
        {"ivlo:/.//x", "ivlo:/.//x"},
        {"ivlo:/a/..//x", "ivlo:/.//x"},
        {"ivlo://h/..//x", "ivlo://h//x"},
    });
}

// A drive letter is exactly one ASCII letter followed by ":" or "|", and "|" is rewritten to ":".
// That is why "CC|" and "1:" stay ordinary segments. The drive, once first in the path, is not
// removed by "..", so "C:/../../x" ends as "C:/x".
TEST(UrlParse, FileUrlsAndWindowsDriveLetters) {
    expect_hrefs({
        {"file:///C|/x", "file:///C:/x"},
        {"file:C|/x", "file:///C:/x"},
        {"file:/c|", "file:///c:"},
        {"file://C|/x", "file:///C:/x"},  // a drive letter, not a host
        {"file://c:", "file:///c:"},
        {"file:///C:/../../x", "file:///C:/x"},  // ".." stops at the drive
        {"file:///C:/..", "file:///C:/"},
        {"file:///x/C|/y", "file:///x/C|/y"},  // only the first segment
        {"file:///CC|/", "file:///CC|/"},
        {"file:///1:/", "file:///1:/"},
        {"file://h/C:/x", "file://h/C:/x"},
        {"http://h/C|/x", "http://h/C|/x"},
        {"file://localhost/x", "file:///x"},
        {"file://LocalHost/x", "file:///x"},
        {"file://Host.Example/share", "file://host.example/share"},
        {"file:\\\\server\\share", "file://server/share"},
        {"file:x", "file:///x"},
        {"file:/x", "file:///x"},
        {"file:..", "file:///"},
        {"file:?q", "file:///?q"},
        {"file:#f", "file:///#f"},
        {"file://a b/", nullptr},
        {"file://u@h/", nullptr},
    });
}

// Each component has its own set of characters to encode, so one character can come out in several
// ways: "^" is encoded in paths and userinfo but not in queries or fragments, and the backtick in
// fragments but not in queries.
TEST(UrlParse, PercentEncodeSets) {
    // Escapes already in the input, such as "%7e" and "%41", are left alone, including the case of
    // their digits. Encoding their "%" again would make the href grow on every parse and fail the
    // round trip.
    expect_hrefs({
        // C0 control set: opaque paths.
        {"ivlo:\x01"
         "a\x1f\x7f~ü\"<>`{}^|' b",
         "ivlo:%01a%1F%7F~%C3%BC\"<>`{}^|' b"},
        // Path set, special or not.
        {"http://h/a b\"<>`{}^|'[]:@;=!$&()*+,~%7e", "http://h/a%20b%22%3C%3E%60%7B%7D%5E|'[]:@;=!$&()*+,~%7e"},
        {"ivlo://h/ ^'ü", "ivlo://h/%20%5E'%C3%BC"},
        // Special-query set encodes the apostrophe; the query set does not.
        {"http://h/?a b\"<>'`{}^|[]?ü", "http://h/?a%20b%22%3C%3E%27`{}^|[]?%C3%BC"},
        {"ivlo://h/?a b\"<>'`", "ivlo://h/?a%20b%22%3C%3E'`"},
        // Fragment set.
        {"http://h/#a b\"<>`'{}^|#?ü", "http://h/#a%20b%22%3C%3E%60'{}^|#?%C3%BC"},
        // Userinfo set.
        {"http://a b\"<>`{}^|;=[]!$&'()*+,~%41:p:q@h/",
         "http://a%20b%22%3C%3E%60%7B%7D%5E%7C%3B%3D%5B%5D!$&'()*+,~%41:p%3Aq@h/"},
        {"ivlo://a\\b@h", "ivlo://a%5Cb@h"},
    });
}

// Only the one space directly before "?" or "#" is encoded, so "a  ?q" keeps its first space and
// gives "a %20?q". In "a \t?q" the tab is removed beforehand, which puts the space next to the
// "?".
TEST(UrlParse, OpaquePathSpaces) {
    expect_hrefs({
        {"ivlo:a b", "ivlo:a b"},
        {"ivlo:a  b", "ivlo:a  b"},
        {"ivlo:a ?q", "ivlo:a%20?q"},  // would be lost if the query were removed
        {"ivlo:a #f", "ivlo:a%20#f"},
        {"ivlo:a  ?q", "ivlo:a %20?q"},
        {"ivlo:a \t?q", "ivlo:a%20?q"},
        {"ivlo:a ", "ivlo:a"},  // trailing spaces are stripped first
    });
}

// The last "@" ends the userinfo and the first ":" splits it. In "a:b@c:d@h" the user is a and the
// password is "b@c:d", whose "@" and ":" are then encoded. Separators with nothing to separate
// vanish, so "user:@h" loses its colon and ":@h" loses both.
TEST(UrlParse, Credentials) {
    expect_hrefs({
        {"http://user:pass@h/", "http://user:pass@h/"},
        {"http://user:@h/", "http://user@h/"},
        {"http://:pass@h/", "http://:pass@h/"},
        {"http://:@h/", "http://h/"},
        {"http://@h/", "http://h/"},
        {"http://a@b@h/", "http://a%40b@h/"},
        {"http://a:b@c:d@h/", "http://a:b%40c%3Ad@h/"},
        {"http://ü:ü@h", "http://%C3%BC:%C3%BC@h/"},
        {"http://u@h:8080/", "http://u@h:8080/"},
        {"ivlo://u:p@h/x", "ivlo://u:p@h/x"},
        {"mailto:u:p@h", "mailto:u:p@h"},  // an opaque path, not credentials
        {"http://user@", nullptr},
        {"http://user:pass@", nullptr},
        {"http://u@:80/", nullptr},
    });
}

// The steps run in a fixed order: percent-decode, map and convert to ASCII, look for forbidden
// characters, then test for IPv4. The late checks matter because mapping can create what they look
// for, such as a "<" or the ASCII digits of 127.0.0.1.
TEST(UrlParse, InternationalDomains) {
    expect_hrefs({
        {"http://Bücher.example/", "http://xn--bcher-kva.example/"},
        {"http://B%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
        {"http://faß.de/", "http://xn--fa-hia.de/"},  // non-transitional: ß is kept
        {"http://ＥＸＡＭＰＬＥ．com/", "http://example.com/"},
        {"http://a。b｡c/", "http://a.b.c/"},
        {"http://１２７.0.0.1/", "http://127.0.0.1/"},      // mapped, then read as IPv4
        {"http://a%C2%ADb/", "http://ab/"},                 // soft hyphen is ignored
        {"http://-a.bücher/", "http://-a.xn--bcher-kva/"},  // CheckHyphens is false
        {"file://bücher/x", "file://xn--bcher-kva/x"},
        {"http://XN--Bcher-KVA.example/", "http://xn--bcher-kva.example/"},
        {"http://bücher.xn--a-ecp/", nullptr},     // "xn--a-ecp" is not valid Punycode
        {"http://☃.net/", "http://xn--n3h.net/"},  // symbols are valid in UTS46
        {"http://\u05D0.a/", "http://xn--4db.a/"},
        {"http://\u05D0.1a/", nullptr},     // in a Bidi domain name every label obeys the Bidi rule
        {"http://a\uFF1Cb.com/", nullptr},  // maps to the forbidden "<"
        {"http://%C2%AD/", nullptr},        // empty once mapped
        {"http://%FF/", nullptr},           // not UTF-8
        {"http://a%C3/", nullptr},
        {"http://a\u200Db/", nullptr},  // CheckJoiners
        {"http://\u05D0a/", nullptr},   // CheckBidi
        {"http://ü.a b/", nullptr},
        {"http://ü%20/", nullptr},
    });
}

// An ASCII domain with no "xn--" label is only lower-cased; one with such a label goes through
// UTS46 whole, so each of those labels must decode and pass the checks.
TEST(UrlParse, AceLabelsMustDecodeToValidLabels) {
    // A single bad label refuses the whole domain, as in "xn--a.xn--nxasmq6b". A label given in
    // encoded form is held to more than one typed as Unicode: "xn--wca" fails since its "Ü" would
    // still need mapping, while the raw capital in "Bücher" is simply mapped.
    expect_hrefs({
        {"https://ab--c.Example/", "https://ab--c.example/"},
        {"https://xn--nxasmq6b/", "https://xn--nxasmq6b/"},
        {"https://XN--NXASMQ6B.com/", "https://xn--nxasmq6b.com/"},
        {"https://xn--ls8h/", "https://xn--ls8h/"},                // 💩
        {"https://xn--ls8h.A_B/", "https://xn--ls8h.a_b/"},        // UseSTD3ASCIIRules is false
        {"https://%78n--nxasmq6b/", "https://xn--nxasmq6b/"},      // percent-decoded first
        {"https://xn--a---kp0a/", "https://xn--a---kp0a/"},        // "a†--": CheckHyphens is false
        {"https://xn--nxasmq6b./", "https://xn--nxasmq6b./"},      // the trailing dot is kept
        {"https://a..xn--nxasmq6b/", "https://a..xn--nxasmq6b/"},  // VerifyDnsLength is false
        {"https://xn--nxasmq6b.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
         "https://xn--nxasmq6b.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/"},
        {"https://xn--11b2ezcs70k/", "https://xn--11b2ezcs70k/"},  // ZWNJ after a virama
        {"https://a.xn--4db/", "https://a.xn--4db/"},
        {"https://xn--/", nullptr},
        {"https://XN--/", nullptr},
        {"https://a.xn--/", nullptr},
        {"https://xn--a/", nullptr},     // U+0080 is disallowed
        {"https://a.xn--zz/", nullptr},  // not Punycode of any code point
        {"https://xn--ls8h=/", nullptr},
        {"https://xn--abc-/", nullptr},      // decodes to ASCII alone
        {"https://xn--xn---3ra/", nullptr},  // decodes to "xn--ü"
        {"https://xn--wca/", nullptr},       // "Ü": a decoded label must need no mapping
        {"https://xn--a.xn--nxasmq6b/", nullptr},
        {"https://xn--ab-m1t/", nullptr},  // "a", ZWJ, "b": CheckJoiners
        {"https://xn--1ug/", nullptr},     // a lone ZWJ
        {"https://xn--a-zhc/", nullptr},   // "\u05D0a": CheckBidi
        {"https://xn--4db.1a/", nullptr},  // "\u05D0.1a": the Bidi rule across labels
        {"file://xn--/x", nullptr},
        // Opaque hosts of other schemes get no IDNA at all.
        {"ivlo://xn--/", "ivlo://xn--/"},
        {"ivlo://xn--a.ü/", "ivlo://xn--a.%C3%BC/"},
    });
}

// A sequence cut short gives one U+FFFD for all the bytes that could still have begun a character.
// After E0 the next byte must be at least A0, so in E0 80 each byte is replaced on its own. After
// ED it must be at most 9F, hence three for ED A0 80.
TEST(UrlParse, IllFormedUtf8ReadsAsReplacementCharacters) {
    expect_hrefs({
        {"http://h/\xFF", "http://h/%EF%BF%BD"},
        {"http://h/\xE2\x82", "http://h/%EF%BF%BD"},  // truncated: one U+FFFD
        {"http://h/\xF0\x9F\x98", "http://h/%EF%BF%BD"},
        {"http://h/\xE0\x80", "http://h/%EF%BF%BD%EF%BF%BD"},       // overlong: two
        {"ivlo:\xED\xA0\x80", "ivlo:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate: three
        {"http://h/\xC3\xBC\xC3", "http://h/%C3%BC%EF%BF%BD"},
        {"http://h/?\xFF#\xFF", "http://h/?%EF%BF%BD#%EF%BF%BD"},
    });
}

TEST(UrlComponents, Getters) {
    struct Row {
        const char* input;
        const char* scheme;
        const char* username;
        const char* password;
        // Without the port, which has its own getter. An IPv6 host keeps its brackets.
        const char* host;
        int port;  // -1: none
        const char* pathname;
        // Begins with "?" unless it is empty. An empty query and a missing one look the same here,
        // and hash below treats fragments likewise.
        const char* search;
        const char* hash;
        bool special;
        bool opaque;
    };
    const Row rows[] = {
        {"https://user:pa ss@EXAMPLE.com:8080/a/./b?q=1#frag", "https", "user", "pa%20ss", "example.com", 8080, "/a/b",
         "?q=1", "#frag", true, false},
        {"http://[::1]:80/", "http", "", "", "[::1]", -1, "/", "", "", true, false},
        {"wss://h:443", "wss", "", "", "h", -1, "/", "", "", true, false},
        {"http://h/?#", "http", "", "", "h", -1, "/", "", "", true, false},  // empty query and fragment
        {"ivlo://open/x?y#z", "ivlo", "", "", "open", -1, "/x", "?y", "#z", false, false},
        {"ivlo://h:80", "ivlo", "", "", "h", 80, "", "", "", false, false},
        {"ivlo:path?", "ivlo", "", "", "", -1, "path", "", "", false, true},
        {"mailto:a@b", "mailto", "", "", "", -1, "a@b", "", "", false, true},
        {"file:///C:/x", "file", "", "", "", -1, "/C:/x", "", "", true, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.input);
        const auto url = fw::Url::parse(r.input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->scheme(), r.scheme);
        EXPECT_EQ(url->username(), r.username);
        EXPECT_EQ(url->password(), r.password);
        EXPECT_EQ(url->host(), r.host);
        // Port 0 is a valid port, so only a negative number stands for none.
        EXPECT_EQ(url->port(), r.port < 0 ? std::nullopt : std::optional<uint16_t>(r.port));
        EXPECT_EQ(url->pathname(), r.pathname);
        EXPECT_EQ(url->search(), r.search);
        EXPECT_EQ(url->hash(), r.hash);
        EXPECT_EQ(url->is_special(), r.special);
        EXPECT_EQ(url->has_opaque_path(), r.opaque);
    }
}

// A tuple origin is the scheme, the host and a port that is not the default. Credentials and path
// are left out. Everything else gives the text "null", including file, although that scheme is
// special.
TEST(UrlOrigin, TupleOriginsAndOpaqueOnes) {
    const std::pair<const char*, const char*> rows[] = {
        {"https://Example.com:443/x", "https://example.com"},
        {"http://h:8080/x", "http://h:8080"},
        {"ws://h/", "ws://h"},
        {"ftp://u:p@h:21/", "ftp://h"},
        {"http://[::1]:81/", "http://[::1]:81"},
        {"blob:https://a.example:8443/uuid", "https://a.example:8443"},
        {"BLOB:HTTP://H/", "http://h"},
        {"blob:ws://h/", "null"},
        {"blob:ivlo://x/y", "null"},
        {"blob:bad", "null"},
        {"ivlo://open/x", "null"},
        {"file:///x", "null"},
        {"mailto:a@b", "null"},
    };
    for (const auto& [input, origin] : rows) {
        SCOPED_TRACE(input);
        const auto url = fw::Url::parse(input);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->origin(), origin);
    }
}

}  // namespace
