/*
 * Checks the byte layout of encrypted annotation files and how failed reads and writes behave.
 * Each test calls deployment() before it makes an encryption object, because the constructor needs
 * the configured key material. Most cases write with one object and read with another, so that
 * only the key, the salt and the stored bytes connect the two. Failures must show both the
 * exception and the exact log output.
 */
#include "symmetric_encryption.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/factory/annotation_file.hpp"

#include "calibration_files.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <sys/resource.h>

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar::factory;
using namespace vexlar::factory::test;
using vexlar::common::level;

namespace {

// The derivation is the same at any count; a small one keeps the tests of the format quick.
EncryptionArgs const quick{.iterations = 1000};

std::size_t files_in(fs::path const& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A failed read: the error line, Crypto++'s exception, no text.
void expect_refused(std::function<std::string()> const& decrypt, std::string const& what) {
    // The capture spans just the one call, and its whole content is compared, so a second log line
    // would fail the test as surely as a missing one.
    hspex_test::scoped_capture capture;
    EXPECT_THROW(decrypt(), CryptoPP::Exception) << what;
    EXPECT_EQ(capture.entries(), (std::vector<hspex_test::capturing_sink::entry>{
                                     {level::error, "Could not read Annotation File.", "hspex_libs"}}))
        << what;
}

}  // namespace

TEST(AnnotationFile, TheStoredFormatIsSaltCiphertextAndMac) {
    deployment();
    SymmetricEncryption const writer(SymmetricEncryption::from_string("k"), quick);
    fs::path const folder = scratch_folder() / "format";
    fs::create_directories(folder);
    writer.encrypt_file("", folder / "empty.dac");
    writer.encrypt_file(std::string(17, 'x'), folder / "17.dac");
    // An empty text still gets a full block of padding: 64 bytes of salt, 16 of ciphertext and 32
    // of MAC make 112. Seventeen bytes need two blocks, hence 64 + 32 + 32 = 128.
    EXPECT_EQ(fs::file_size(folder / "empty.dac"), 112u);
    EXPECT_EQ(fs::file_size(folder / "17.dac"), 128u);

    SymmetricEncryption reader(SymmetricEncryption::from_string("k"), quick);
    EXPECT_EQ(reader.decrypt_file(folder / "empty.dac"), "");
    std::string const stored = read_file(folder / "17.dac");
    // The second read on this object: its keys already exist, so decrypt_stored() takes the branch
    // that derives them again.
    EXPECT_EQ(reader.decrypt_blob(stored), std::string(17, 'x'));
    auto const salt = reader.get_salt();
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(salt.data()), salt.size()), stored.substr(0, 64));
    EXPECT_EQ(salt, writer.get_salt());

    // The same object writes the same bytes again; another object draws another salt.
    writer.encrypt_file(std::string(17, 'x'), folder / "again.dac");
    EXPECT_EQ(read_file(folder / "again.dac"), stored);
    SymmetricEncryption const other(SymmetricEncryption::from_string("k"), quick);
    other.encrypt_file(std::string(17, 'x'), folder / "other.dac");
    EXPECT_NE(read_file(folder / "other.dac"), stored);

    // In memory: ciphertext and MAC only, read by an object made with the writer's salt.
    SymmetricEncryption const with_salt(SymmetricEncryption::from_string("k"), writer.get_salt(), quick);
    // encrypt() returns no salt, so the reading object must be given the writer's salt beforehand.
    EXPECT_EQ(with_salt.decrypt(writer.encrypt(delta_text)), delta_text);
    // The keys and the IV depend on the salt, not on the call, so encrypting in memory gives the
    // same bytes that follow the salt in the file.
    EXPECT_EQ(writer.encrypt(std::string(17, 'x')), stored.substr(64));

    pugi::xml_document document;
    document.load_string(R"(<configuration annotation_key="k"/>)");
    EXPECT_EQ(SymmetricEncryption::from_xml(document.child("configuration"), "annotation_key"),
              SymmetricEncryption::from_string("k"));
}

TEST(AnnotationFile, DamagedBytesAndWrongKeysAreRefusedAfterTheErrorLine) {
    deployment();
    SymmetricEncryption const writer(SymmetricEncryption::from_string("k"), quick);
    fs::path const file = scratch_folder() / "init.dac";
    writer.encrypt_file(delta_text, file);
    std::string const stored = read_file(file);
    // The 96 bytes of ciphertext mean that the text has 80 to 95 bytes. The positions changed
    // below rely on this layout of 192 bytes.
    ASSERT_EQ(stored.size(), 64u + 96u + 32u);

    SymmetricEncryption reader(SymmetricEncryption::from_string("k"), quick);
    // Both ends of the salt (0 and 63), two bytes of the ciphertext (64 and 100) and both ends of
    // the MAC (160 and 191). A changed salt byte is noticed because it leads to other keys, and so
    // to another MAC.
    for (std::size_t const at :
         {std::size_t{0}, std::size_t{63}, std::size_t{64}, std::size_t{100}, stored.size() - 32, stored.size() - 1}) {
        std::string changed = stored;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        expect_refused([&] { return reader.decrypt_blob(changed); }, "byte " + std::to_string(at) + " changed");
    }
    // Without its last byte, the final 32 bytes start one byte early, at 159, and no longer line
    // up with the MAC.
    expect_refused([&] { return reader.decrypt_blob(stored.substr(0, stored.size() - 1)); }, "cut by one byte");
    // The MAC is intact here but belongs to 96 bytes of ciphertext, not to none.
    expect_refused([&] { return reader.decrypt_blob(stored.substr(0, 64) + stored.substr(stored.size() - 32)); },
                   "salt and MAC only");
    expect_refused([&] { return reader.decrypt_file(scratch_folder() / "missing.dac"); }, "missing file");

    SymmetricEncryption wrong(SymmetricEncryption::from_string("K"), quick);
    expect_refused([&] { return wrong.decrypt_file(file); }, "wrong key");
    // The same reader has just refused several inputs, some with a changed salt. It must still
    // read the good file, since each read takes its salt and keys from its own input.
    EXPECT_EQ(reader.decrypt_file(file), delta_text);
}

TEST(AnnotationFile, ConcurrentWritersOfAFreshObjectUseTheSameKeys) {
    deployment();
    SymmetricEncryption const writer(SymmetricEncryption::from_string("k"), quick);
    std::string first;
    std::string second;
    // Both threads may reach the first derivation together. Had each derived on its own, one could
    // encrypt with keys the other was still writing.
    std::thread other([&] { second = writer.encrypt(delta_text); });
    first = writer.encrypt(delta_text);
    other.join();
    EXPECT_EQ(first, second);
    SymmetricEncryption const reader(SymmetricEncryption::from_string("k"), writer.get_salt(), quick);
    EXPECT_EQ(reader.decrypt(first), delta_text);
}

TEST(AnnotationFile, TheFreeFunctionsReadWhatTheyWrite) {
    deployment();
    fs::path const file = scratch_folder() / "init.dac";
    encrypt_annotation_file(delta_text, file, "");  // an empty key is a key too
    EXPECT_EQ(decrypt_annotation_file(file, ""), delta_text);
    EXPECT_EQ(decrypt_annotation_blob(read_file(file), ""), delta_text);
    // The salt comes from the file, so the key text is all that differs from the successful read
    // above.
    expect_refused([&] { return decrypt_annotation_blob(read_file(file), "k"); }, "wrong key");
}

TEST(AnnotationFile, AFailedWriteLeavesTheTargetAsItWas) {
    deployment();
    SymmetricEncryption const writer(SymmetricEncryption::from_string("k"), quick);
    fs::path const folder = scratch_folder() / "failing";
    fs::create_directories(folder);
    write_file(folder / "init.dac", "the file before");

    // Files of this process may not grow beyond 100 bytes while the write runs.
    std::signal(SIGXFSZ, SIG_IGN);
    // Kept so that the limit can be put back before the files are checked and written again. With
    // SIGXFSZ ignored, a write beyond the limit returns an error instead of ending the process.
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limited = previous;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
    // The output would be 64 + 1008 + 32 = 1104 bytes, far beyond 100.
    limited.rlim_cur = 100;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    {
        hspex_test::scoped_capture capture;
        EXPECT_THROW(writer.encrypt_file(std::string(1000, 'x'), folder / "init.dac"), vexlar::common::exception_base);
        EXPECT_EQ(capture.entries(), (std::vector<hspex_test::capturing_sink::entry>{
                                         {level::error, "Could not write encrypted stream.", "hspex_libs"}}));
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    EXPECT_EQ(read_file(folder / "init.dac"), "the file before");
    // The target is the only entry left, so the failed write has also removed its temporary file.
    EXPECT_EQ(files_in(folder), 1u);

    // The same object works again once the limit is lifted. Its 1000 bytes are padded to 63
    // blocks, 1008 bytes.
    writer.encrypt_file(std::string(1000, 'x'), folder / "init.dac");
    EXPECT_EQ(fs::file_size(folder / "init.dac"), 64u + 1008u + 32u);
    EXPECT_EQ(files_in(folder), 1u);
}
