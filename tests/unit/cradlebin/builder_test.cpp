// CradleBinBuilder and the readers: discovery rules, checks, read failures with
// and without the concurrent pre-read, the log events, and the locating rules of
// extract_metadata / extract_payload.
#include "tamsel/cradlebin/builder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "tamsel/cradlebin/validator.hpp"
#include "testing/temp_dir.hpp"

namespace tamsel::cradlebin {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

std::string read(const fs::path& p) { return testing::read_bytes(p); }

// Collects "level message" lines from the library for the life of the object.
class CapturedLog {
public:
    // Swaps the process-wide default logger for one that writes into stream_, and keeps the old
    // one to put back. The pattern leaves out the time and the logger name, so the lines can be
    // compared exactly.
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("test", sink);
        // A new logger lets info and above through; debug is needed for the line that names a
        // found flintBin.
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    // The destructor body runs before the members are destroyed, so the default logger stops
    // pointing at stream_ while the stream still exists.
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::logger> previous_;
};

// A leading "alpha-" and a trailing ".flintbin" are taken off, and what remains is the target.
// alpha.flintbin and alphax-aarch64 start with the corvel name but have no dash right after it, so
// nothing is taken from their front. A name in another case, or one that is not UTF-8, is left
// out; a directory is listed like a file.
TEST(Discovery, NamesBecomeTargets) {
    TempDir d;
    for (const char* name : {"alpha-x86_64-unknown-linux-musl", "alpha-aarch64-unknown-linux-musl.flintbin",
                             "alpha.flintbin", "alphax-aarch64", "beta-x86_64", "README.md", "Alpha-x", "alpha-\xFF"}) {
        d.write(name, "bin");
    }
    fs::create_directory(d.path() / "alpha-dir");
    CradleBinBuilder b("alpha", "1.0.0");
    b.flintbins_dir(d.path());
    ASSERT_TRUE(b.discover_flintbins());
    std::map<std::string, std::string> got;
    for (const auto& [t, p] : b.flintbins()) got[t] = p.filename().string();
    EXPECT_EQ(got, (std::map<std::string, std::string>{
                       {"x86_64-unknown-linux-musl", "alpha-x86_64-unknown-linux-musl"},
                       {"aarch64-unknown-linux-musl", "alpha-aarch64-unknown-linux-musl.flintbin"},
                       {"alpha", "alpha.flintbin"},
                       {"alphax-aarch64", "alphax-aarch64"},
                       {"dir", "alpha-dir"},
                   }));
    EXPECT_EQ(b.flintbins().at("alpha"), d.path() / "alpha.flintbin");
}

// alpha-x and alpha-x.flintbin both give the target x. Directory order is unspecified, so the test
// accepts either file as the survivor. The second discovery must drop the earlier entries, or x
// would stay beside y.
TEST(Discovery, LaterDuplicateReplacesAndRediscoveryStartsOver) {
    TempDir d;
    d.write("alpha-x", "1");
    d.write("alpha-x.flintbin", "2");
    CradleBinBuilder b("alpha", "1");
    b.flintbins_dir(d.path());
    ASSERT_TRUE(b.discover_flintbins());
    ASSERT_EQ(b.flintbins().size(), 1u);
    const auto name = b.flintbins().at("x").filename();
    EXPECT_TRUE(name == "alpha-x" || name == "alpha-x.flintbin");
    fs::remove(d.path() / "alpha-x");
    fs::remove(d.path() / "alpha-x.flintbin");
    d.write("alpha-y", "3");
    ASSERT_TRUE(b.discover_flintbins());
    EXPECT_EQ(b.flintbins().size(), 1u);
    EXPECT_TRUE(b.flintbins().contains("y"));
}

// A directory without a match and a missing directory have messages of their own, while a path
// that is a regular file passes on the system's ENOTDIR text.
TEST(Discovery, Failures) {
    TempDir d;
    d.write("beta-x", "b");
    CradleBinBuilder b("alpha", "1");
    b.flintbins_dir(d.path());
    EXPECT_EQ(b.discover_flintbins().error().message(),
              "No flintBins found for corvel 'alpha' in " + d.path().string());
    b.flintbins_dir(d.path() / "missing");
    EXPECT_EQ(b.discover_flintbins().error().message(),
              "flintBins directory not found: " + (d.path() / "missing").string());
    b.flintbins_dir(d.path() / "beta-x");
    const auto e = b.discover_flintbins().error();
    EXPECT_EQ(e.message(), "I/O error: Not a directory (os error 20)");
    EXPECT_EQ(e.cause(), "Not a directory (os error 20)");
}

// Letters and numerals from several scripts pass, among them an Arabic digit, a superscript and a
// Roman numeral, along with dash, underscore and the empty name. Other symbols, a no-break space
// and bytes that are not UTF-8 fail.
TEST(Checks, CorvelNames) {
    for (const char* ok : {"alpha", "my-corvel", "my_corvel", "", "caf\u00e9", "\u0663", "x\u00b2", "\u216b",
                           "\u03b1\u03bb\u03c6\u03b1", "\u5317\u4eac"}) {
        EXPECT_TRUE(is_valid_corvel_name(ok)) << ok;
    }
    for (const char* bad : {"al pha", "a.b", "a/b", "dna\U0001F9EC", "tab\t", "\xFF", "a\u00a0b", "a+b"}) {
        EXPECT_FALSE(is_valid_corvel_name(bad)) << bad;
    }
}

// The check is looser than full semver: a leading v and missing parts are accepted. The Arabic
// digit one fails here, although names accept such digits.
TEST(Checks, Versions) {
    for (const char* ok : {"1.0.0", "v2", "2", "1.0", "1.0.0-beta"}) EXPECT_TRUE(is_valid_version(ok)) << ok;
    for (const char* bad : {"latest", "", "v", "\u0661"}) EXPECT_FALSE(is_valid_version(bad)) << bad;
}

// dir must stay declared before dist: members are initialised in that order, and dist is built
// from dir's path.
struct Built {
    TempDir dir;
    fs::path dist;
    Built() : dist(dir.path() / "dist") { fs::create_directory(dist); }
};

TEST(Build, DefaultOutputNameAndCheckOrder) {
    EXPECT_EQ(CradleBinBuilder("alpha", "1.2.0").output_path(), "alpha-1.2.0.cradle");
    Built t;
    // The name is checked before anything is read: the missing flintBin is never touched.
    CradleBinBuilder b("al pha", "x");
    b.output(t.dir.path() / "o.cradle");
    EXPECT_EQ(b.build().error().kind(), CradleBinError::Kind::InvalidCorvelName);
    CradleBinBuilder v("alpha", "latest");
    v.output(t.dir.path() / "o.cradle");
    EXPECT_EQ(v.build().error().message(), "Invalid version 'latest': must be valid semver (e.g., 1.0.0)");
    EXPECT_FALSE(v.build().error().cause());
    EXPECT_FALSE(fs::exists(t.dir.path() / "o.cradle"));
}

TEST(Build, ReadFailuresWithAndWithoutPreRead) {
    Built t;
    t.dir.write("dist/alpha-good", "ok");
    fs::create_directory(t.dist / "alpha-folder");  // listed like a file; reading it fails
    for (const PreRead pre : {PreRead::on, PreRead::off}) {
        CradleBinBuilder b("alpha", "1");
        b.flintbins_dir(t.dist).output(t.dir.path() / "o.cradle").pre_read(pre);
        ASSERT_TRUE(b.discover_flintbins());
        const auto e = b.build().error();
        // Without the pre-read the same file fails when the archive comes to it.
        EXPECT_EQ(e.message(), "I/O error: Is a directory (os error 21)");
        EXPECT_EQ(e.cause(), "Is a directory (os error 21)");
        EXPECT_FALSE(fs::exists(t.dir.path() / "o.cradle"));
    }
    // The pre-read runs beside the rest of the build; a failure of it still wins over one that the
    // build meets before waiting for it, here an output folder that is not there.
    CradleBinBuilder lost("alpha", "1");
    lost.flintbins_dir(t.dist).output(t.dir.path() / "missing" / "o.cradle");
    ASSERT_TRUE(lost.discover_flintbins());
    EXPECT_EQ(lost.build().error().message(), "I/O error: Is a directory (os error 21)");
    fs::remove(t.dist / "alpha-folder");
    ASSERT_TRUE(lost.discover_flintbins());
    EXPECT_EQ(lost.build().error().message(), "I/O error: No such file or directory (os error 2)");
    fs::create_symlink("gone", t.dist / "alpha-gone");
    for (const PreRead pre : {PreRead::on, PreRead::off}) {
        CradleBinBuilder b("alpha", "1");
        b.flintbins_dir(t.dist).output(t.dir.path() / "o.cradle").pre_read(pre);
        ASSERT_TRUE(b.discover_flintbins());
        EXPECT_EQ(b.build().error().message(), "I/O error: No such file or directory (os error 2)");
    }
}

TEST(Build, AFileWhoseContentDisagreesWithItsSizeIsNotPacked) {
    // /proc files stat with size 0 and read with content, as a file growing under the build would.
    Built t;
    t.dir.write("dist/alpha-good", "ok");
    fs::create_symlink("/proc/self/stat", t.dist / "alpha-proc");
    for (const PreRead pre : {PreRead::on, PreRead::off}) {
        CradleBinBuilder b("alpha", "1");
        b.flintbins_dir(t.dist).output(t.dir.path() / "o.cradle").pre_read(pre);
        ASSERT_TRUE(b.discover_flintbins());
        const auto e = b.build().error();
        EXPECT_EQ(e.message(), "Failed to create archive: " + (t.dist / "alpha-proc").string() +
                                   " changed while the cradleBin was being built")
            << (pre == PreRead::on ? "pre-read on" : "pre-read off");
        EXPECT_FALSE(fs::exists(t.dir.path() / "o.cradle"));
    }
}

TEST(Build, ManyFilesReadConcurrentlyKeepTheirContents) {
    Built t;
    std::map<std::string, std::string> want;
    for (int i = 0; i < 24; ++i) {
        // Sizes run from 1 to 94,278 bytes in steps of 4099, and each file has its own letter, so
        // swapped, cut or mixed-up content cannot match.
        std::string data(static_cast<std::size_t>(i) * 4099 + 1, static_cast<char>('a' + i));
        t.dir.write("dist/alpha-t" + std::to_string(i), data);
        want["flintbins/alpha-t" + std::to_string(i)] = data;
    }
    CradleBinBuilder b("alpha", "1");
    b.flintbins_dir(t.dist).output(t.dir.path() / "o.cradle");
    ASSERT_TRUE(b.discover_flintbins());
    ASSERT_TRUE(b.build());
    auto payload = extract_payload(t.dir.path() / "o.cradle");
    ASSERT_TRUE(payload);
    // Unpack with gzip from the system and compare every entry through the tar listing.
    const fs::path gz = t.dir.path() / "p.tgz";
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // tar opens it.
    std::ofstream(gz, std::ios::binary) << *payload;
    const fs::path out = t.dir.path() / "x";
    fs::create_directory(out);
    // tar must exit with 0 before the files are compared; otherwise ASSERT stops the test here,
    // rather than letting it report 24 wrong files.
    ASSERT_EQ(std::system(("tar -xzf '" + gz.string() + "' -C '" + out.string() + "'").c_str()), 0);
    for (const auto& [name, data] : want) EXPECT_EQ(read(out / name), data) << name;
}

// The whole sequence is the command's, pinned end to end; here only what PreRead::off changes in it.
TEST(Build, WithoutPreReadNoPreReadingIsLogged) {
    Built t;
    t.dir.write("dist/alpha-x", "x");
    CapturedLog log;
    CradleBinBuilder b("alpha", "1.0.0");
    b.flintbins_dir(t.dist).output(t.dir.path() / "o.cradle").pre_read(PreRead::off);
    ASSERT_TRUE(b.discover_flintbins());
    ASSERT_TRUE(b.build());
    const auto lines = log.lines();
    const auto archive = std::ranges::find(lines, "info Creating payload archive");
    ASSERT_NE(archive, lines.end());
    EXPECT_EQ(*std::next(archive), "info Creating self-extracting wrapper");
}

TEST(Build, ReplacementScriptAndEmptyMap) {
    Built t;
    // The script has no newline at its end, and the expected text has one before the start marker:
    // the builder adds it, or the marker would be glued to the last command.
    const fs::path script = t.dir.write("wrap.sh", "#!/bin/bash\necho mine");
    const fs::path out = t.dir.path() / "o.cradle";
    CradleBinBuilder b("alpha", "1");
    b.output(out).wrapper_template(script);
    ASSERT_TRUE(b.build());  // no discovery: a cradleBin without flintBins
    const std::string data = read(out);
    EXPECT_TRUE(data.starts_with("#!/bin/bash\necho mine\n__METADATA_START__\n[cradle]\n")) << data.substr(0, 60);
    auto m = extract_metadata(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cradle.architecture_count, 0u);
    EXPECT_TRUE(m->architectures.empty());
    auto p = extract_payload(out);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->empty());

    const fs::path bad = t.dir.write("bad.sh", "#!/bin/bash\n\xFF\n");
    // The same builder runs again with just the template changed, so both errors below come from
    // reading the script.
    b.wrapper_template(bad);
    EXPECT_EQ(b.build().error().message(), "I/O error: stream did not contain valid UTF-8");
    b.wrapper_template(t.dir.path() / "none.sh");
    EXPECT_EQ(b.build().error().message(), "I/O error: No such file or directory (os error 2)");
    // Failures before the output is opened leave the earlier file as it was.
    EXPECT_EQ(read(out), data);
}

TEST(Build, PathThatIsNotUtf8CannotGoIntoTheMetadata) {
    Built t;
    // The file name alpha-x is valid UTF-8, so discovery takes it; the directory's 0xFF byte
    // matters when the full path has to be written as metadata text.
    const fs::path odd = t.dir.path() / "d\xFF";
    fs::create_directory(odd);
    std::ofstream(odd / "alpha-x") << "x";
    CradleBinBuilder b("alpha", "1");
    b.flintbins_dir(odd).output(t.dir.path() / "o.cradle");
    ASSERT_TRUE(b.discover_flintbins());
    const auto e = b.build().error();
    EXPECT_EQ(e.message(), "Failed to serialize metadata: path contains invalid UTF-8 characters");
    EXPECT_EQ(e.cause(), "path contains invalid UTF-8 characters");
}

TEST(Build, ReplacedOutputBecomesExecutableAndOutputDirIsNotCreated) {
    Built t;
    const fs::path out = t.dir.write("o.cradle", "old");
    ::chmod(out.c_str(), 0640);
    CradleBinBuilder b("alpha", "1");
    b.output(out);
    ASSERT_TRUE(b.build());
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::mask,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    b.output(t.dir.path() / "no" / "o.cradle");
    const auto missing = b.build();
    EXPECT_EQ(missing.error().kind(), CradleBinError::Kind::Io);
    EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().cause(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(t.dir.path() / "no"));
}

TEST(Readers, LocatingRules) {
    struct Case {
        std::string file;
        const char* metadata_error;  // nullptr: reads
        std::optional<std::string> payload;
    };
    const std::string meta =
        "[cradle]\ncorvel = \"a\"\nversion = \"1\"\ncreated = \"t\"\narchitecture_count = 1\n"
        "[architectures]\nx = \"p\"\n";
    const std::string good = "#!/bin/bash\n# __EMBEDDED_PAYLOAD__ inside a line\n\n__METADATA_START__\n" + meta +
                             "\n__METADATA_END__\n__EMBEDDED_PAYLOAD__\n";
    const Case cases[] = {
        {good + "PAY\nLOAD", nullptr, "PAY\nLOAD"},
        {good, nullptr, ""},
        {good.substr(0, good.size() - 1), nullptr, std::nullopt},
        {"__EMBEDDED_PAYLOAD__\nx", "Validation failed: Metadata start marker not found", "x"},
        {"short", "Validation failed: Metadata start marker not found", std::nullopt},
        {"", "Validation failed: Metadata start marker not found", std::nullopt},
        {"__METADATA_END__\n__METADATA_START__\n" + meta, "Validation failed: Metadata end marker not found",
         std::nullopt},
        {"__METADATA_END__ __METADATA_START__\n" + meta + "__METADATA_END__", nullptr, std::nullopt},
        {"__METADATA_START____METADATA_END__", "Failed to parse metadata: missing table `cradle`", std::nullopt},
        {"__METADATA_START__\n\u2003" + meta + "\u3000\n__METADATA_END__", nullptr, std::nullopt},
        {"__METADATA_START__\nab\xC3\n__METADATA_END__",
         "Validation failed: Metadata not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3", std::nullopt},
        {"x__EMBEDDED_PAYLOAD__\n\n__EMBEDDED_PAYLOAD__\nrest", "Validation failed: Metadata start marker not found",
         "rest"},
        // Markers across the reader's 256 KiB chunks, and metadata longer than a reader holds.
        {std::string((256 << 10) - 9, '#') + "\n__METADATA_START__\n" + meta + "__METADATA_END__\n" +
             "__EMBEDDED_PAYLOAD__\ntail",
         nullptr, "tail"},
        {std::string((256 << 10) - 30, '#') + good + "x", nullptr, "x"},
        {"__METADATA_START__\n#" + std::string(METADATA_LIMIT, 'x') + "\n" + meta + "__METADATA_END__",
         "Validation failed: Metadata end marker not found within 1048576 bytes of the start marker", std::nullopt},
    };
    TempDir d;
    for (const auto& c : cases) {
        const fs::path file = d.write("case.cradle", c.file);
        auto m = extract_metadata(file);
        const std::string shown = c.file.substr(0, 80);
        if (c.metadata_error == nullptr) {
            EXPECT_TRUE(m) << shown << "\n" << m.error().message();
        } else {
            ASSERT_FALSE(m) << shown;
            EXPECT_EQ(m.error().message(), c.metadata_error);
        }
        const auto payload = extract_payload(file);
        ASSERT_EQ(payload.has_value(), c.payload.has_value()) << shown;
        if (payload) {
            EXPECT_EQ(*payload, *c.payload);
        } else {
            EXPECT_EQ(payload.error().message(), "Payload boundary marker not found in cradleBin file");
        }
    }
}

TEST(Readers, FileErrorsAndTheMissingFileResults) {
    TempDir d;
    const auto e = extract_payload(d.path() / "none").error();
    EXPECT_EQ(e.message(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(extract_metadata(d.path() / "none").error().cause(), "No such file or directory (os error 2)");
    d.write("nomarker", "#!/bin/bash\n");
    EXPECT_EQ(extract_payload(d.path() / "nomarker").error().message(),
              "Payload boundary marker not found in cradleBin file");

    // The validator does not stop at the first failure: a missing file still gives seven results
    // in a fixed order, each with the message of its own step.
    const auto results = validate_cradlebin(d.path() / "none");
    ASSERT_EQ(results.size(), 7u);
    const std::string enoent = "No such file or directory (os error 2)";
    const std::vector<std::pair<std::string, std::string>> want = {
        {"File exists", "cradleBin file not found"},
        {"File executable", "Cannot read permissions: " + enoent},
        {"Shebang present", "Failed to read file: " + enoent},
        {"Payload boundary found", "Failed to read: " + enoent},
        {"Metadata extraction", "I/O error: " + enoent},
        {"Payload extraction", "I/O error: " + enoent},
        {"Architecture count", "I/O error: " + enoent},
    };
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(results[i].name, want[i].first);
        EXPECT_FALSE(results[i].passed);
        EXPECT_EQ(results[i].error, want[i].second);
    }
}

}  // namespace
}  // namespace tamsel::cradlebin
