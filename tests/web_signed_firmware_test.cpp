// SPDX-License-Identifier: MIT
// Signed boot images through the real visiond: keys and signatures made by
// Debian's minisign, images and signatures uploaded over HTTP, then
// /system/upgrade and the flash files compared byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "wait.h"
#include "web_board.h"

using namespace testing_support;
using nlohmann::json;

namespace {

const char *const kNames[] = {"env.img", "idblock.img", "uboot.img", "recovery.img"};

std::string flash(int i) { return "dev/mtdblock" + std::to_string(i); }
std::string image(int i) { return std::string("userdata/firmware/") + kNames[i]; }

// Key pairs and signatures, made by minisign in a folder of their own.
class Signer {
  public:
    Signer() {
        char templ[] = "/tmp/signed-firmware-XXXXXX";
        if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp");
        dir_ = templ;
    }
    ~Signer() { run_shell("rm -rf '" + dir_ + "'"); }

    // A new key pair without a password; gives the key id minisign printed.
    std::string make_key(const std::string &name) {
        EXPECT_EQ(run_shell("minisign -G -W -p '" + dir_ + "/" + name + ".pub' -s '" + dir_ + "/" + name +
                            ".key' < /dev/null > /dev/null"),
                  0);
        std::string pub = public_key(name);
        const std::string label = "minisign public key ";
        size_t at = pub.find(label);
        EXPECT_NE(at, std::string::npos) << pub;
        if (at == std::string::npos) return "";
        return pub.substr(at + label.size(), pub.find('\n', at) - at - label.size());
    }
    std::string public_key(const std::string &name) const { return read_whole_file(dir_ + "/" + name + ".pub"); }

    // The .minisig text of `content` signed as the file `file_name`, as
    // "minisign -S" makes it (legacy: "minisign -S -l").
    std::string sign(const std::string &key, const std::string &file_name, const std::string &content,
                     bool legacy = false) {
        const std::string path = dir_ + "/" + file_name;
        run_shell("rm -f '" + path + "' '" + path + ".minisig'");
        write(path, content);
        EXPECT_EQ(run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + dir_ + "/" + key +
                            ".key' -m '" + path + "' < /dev/null > /dev/null"),
                  0);
        return read_whole_file(path + ".minisig");
    }

  private:
    static void write(const std::string &path, const std::string &content) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    std::string dir_;
};

std::string image_content(int i) { return "BOOT" + std::to_string(i) + std::string(5000 + 311 * i, 'a' + i); }

class SignedFirmware : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signer = new Signer;
        id_a = signer->make_key("a");
        id_b = signer->make_key("b");
    }
    static void TearDownTestSuite() {
        delete signer;
        signer = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(id_a.empty());
        ASSERT_EQ(id_a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id_a;
        ASSERT_NE(id_a, id_b);
        reset_flash();
    }
    void reset_flash() {
        for (int i = 0; i < 4; ++i) board.root.write_file(flash(i), "FLASH" + std::to_string(i));
    }
    void install_key(const std::string &name) {
        board.root.write_file("oem/usr/share/keys/" + name + ".pub", signer->public_key(name));
    }
    // One upload segment at offset 0, as the admin page sends a small file.
    void upload(const std::string &name, const std::string &content) {
        HttpResponse r = board.post("/upload/firmware?name=" + name + "&offset=0", content);
        ASSERT_EQ(r.status, 200) << name;
        ASSERT_EQ(r.body, "0") << name;
    }
    void upload_signed(int i, const std::string &key, bool legacy = false) {
        upload(kNames[i], image_content(i));
        upload(std::string(kNames[i]) + ".minisig", signer->sign(key, kNames[i], image_content(i), legacy));
    }
    json firmware_info() {
        HttpResponse r = board.get("/info/firmware");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        return json::parse(r.body, nullptr, false);
    }
    std::map<std::string, json> images_by_name() {
        std::map<std::string, json> by_name;
        const json info = firmware_info();
        for (const json &i : info["images"]) by_name[i["name"].get<std::string>()] = i;
        return by_name;
    }
    bool logged(const std::string &text) {
        return board.visiond().wait_err("]:" + text + "\n", scaled(std::chrono::seconds(10)));
    }
    void expect_nothing_written() {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(board.root.read_file(flash(i)), "FLASH" + std::to_string(i)) << i;
    }

    static Signer *signer;
    static std::string id_a, id_b;
    WebBoard board;
};

Signer *SignedFirmware::signer = nullptr;
std::string SignedFirmware::id_a;
std::string SignedFirmware::id_b;

TEST_F(SignedFirmware, SignedImagesAreWrittenByteForByteAndTheLogNamesTheKey) {
    install_key("a");
    board.start();
    for (int i : {0, 2, 3}) upload_signed(i, "a");

    json info = firmware_info();
    EXPECT_EQ(info["keyed"], true);
    EXPECT_EQ(info["keys"], json::array({id_a}));
    ASSERT_EQ(info["images"].size(), 3u) << info.dump();
    for (const json &i : info["images"]) {
        EXPECT_EQ(i["signature"], "good") << i.dump();
        EXPECT_EQ(i["key"], id_a);
        EXPECT_EQ(i["text"], "signed by key " + id_a);
    }

    HttpResponse r = board.get("/system/upgrade");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(board.root.read_file(flash(i)), i == 1 ? "FLASH1" : image_content(i)) << i;
        EXPECT_FALSE(board.root.exists(image(i)));
        EXPECT_FALSE(board.root.exists(image(i) + ".minisig"));
    }
    EXPECT_TRUE(logged("env.img: signed by key " + id_a + ", written to /dev/mtdblock0")) << board.visiond().err();
    EXPECT_TRUE(logged("recovery.img: signed by key " + id_a + ", written to /dev/mtdblock3"));
    EXPECT_TRUE(firmware_info()["images"].empty());
}

// Each fault beside a good image: nothing is written, every image and
// signature stays, and the log says why for the faulty image alone.
TEST_F(SignedFirmware, AnyBadImageKeepsThemAllAndAnswersMinusOne) {
    install_key("a");
    board.start();
    const std::string uboot = image_content(2);
    const std::string good_uboot_sig = signer->sign("a", "uboot.img", uboot);
    std::string forged_comment = good_uboot_sig;
    forged_comment.replace(forged_comment.find("file:uboot.img"), 14, "file:uboot.img\tversion:9");
    struct Case {
        const char *what;
        std::string content;     // uploaded as uboot.img
        std::string signature;   // uploaded as uboot.img.minisig, "" for none
        std::string log;         // after "uboot.img: "
        const char *state;       // in /info/firmware
    };
    const std::vector<Case> cases = {
        {"unsigned", uboot, "", "no signature", "missing"},
        {"tampered", uboot + "x", good_uboot_sig, "signature does not match", "mismatch"},
        {"trusted comment edited", uboot, forged_comment, "signature does not match", "mismatch"},
        {"another key's signature", uboot, signer->sign("b", "uboot.img", uboot), "signature by an unknown key",
         "unknown-key"},
        {"another image's signature", uboot, signer->sign("a", "uboot.img", image_content(1)),
         "signature does not match", "mismatch"},
        {"wrongly named: the env image as uboot.img", image_content(0), signer->sign("a", "env.img", image_content(0)),
         "signature is for another image (env.img)", "other-image"},
        {"garbage", uboot, "untrusted comment: x\nRWQ=\ntrusted comment: y\n!!!\n", "signature is malformed",
         "malformed"},
        {"truncated", uboot, good_uboot_sig.substr(0, 120), "signature is malformed", "malformed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        board.root.remove(image(2) + ".minisig");
        upload_signed(0, "a");
        upload("uboot.img", c.content);
        if (!c.signature.empty()) upload("uboot.img.minisig", c.signature);

        std::map<std::string, json> shown = images_by_name();
        EXPECT_EQ(shown["env.img"]["signature"], "good");
        EXPECT_EQ(shown["uboot.img"]["signature"], c.state) << shown["uboot.img"].dump();
        EXPECT_EQ(shown["uboot.img"]["text"], c.log);

        HttpResponse r = board.get("/system/upgrade");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "-1");
        EXPECT_TRUE(logged("uboot.img: " + c.log)) << board.visiond().err();
        expect_nothing_written();
        EXPECT_EQ(board.root.read_file(image(0)), image_content(0));
        EXPECT_TRUE(board.root.exists(image(0) + ".minisig"));
        EXPECT_EQ(board.root.read_file(image(2)), c.content);
        EXPECT_EQ(board.root.read_file(image(2) + ".minisig"), c.signature);
    }
    EXPECT_EQ(board.visiond().err().find("env.img: "), std::string::npos) << "the good image is not blamed";
    EXPECT_EQ(board.visiond().err().find("written to"), std::string::npos);
}

TEST_F(SignedFirmware, EitherOfTwoKeysIsEnoughAndLegacySignaturesHold) {
    install_key("a");
    install_key("b");
    board.start();
    upload_signed(0, "a");
    upload_signed(1, "b");
    upload_signed(2, "b", true);  // minisign -l: the signature is over the image itself

    std::map<std::string, json> shown = images_by_name();
    EXPECT_EQ(firmware_info()["keys"], json::array({id_a, id_b}));
    EXPECT_EQ(shown["env.img"]["key"], id_a);
    EXPECT_EQ(shown["idblock.img"]["key"], id_b);
    EXPECT_EQ(shown["uboot.img"]["signature"], "good");

    EXPECT_EQ(board.get("/system/upgrade").body, "0");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(board.root.read_file(flash(i)), image_content(i)) << i;
    EXPECT_EQ(board.root.read_file(flash(3)), "FLASH3");
    EXPECT_TRUE(logged("env.img: signed by key " + id_a + ", written to /dev/mtdblock0"));
    EXPECT_TRUE(logged("idblock.img: signed by key " + id_b + ", written to /dev/mtdblock1"));
    EXPECT_TRUE(logged("uboot.img: signed by key " + id_b + ", written to /dev/mtdblock2"));
}

// The signature states are behind the same guards as /info/version.
TEST_F(SignedFirmware, TheImageListNeedsTheBoardsHostAndTheLogin) {
    install_key("a");
    board.start();
    upload_signed(2, "a");
    HttpResponse anonymous = http_request(board.anonymous("/info/firmware"));
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.body.find("uboot.img"), std::string::npos);
    HttpRequest wrong_host = board.request("/info/firmware");
    wrong_host.host = "localhost:" + std::to_string(board.visiond().port());
    EXPECT_EQ(http_request(wrong_host).status, 401);
    HttpRequest wrong_password = board.request("/info/firmware");
    wrong_password.password = "not-it";
    EXPECT_EQ(http_request(wrong_password).status, 401);
    EXPECT_EQ(firmware_info()["images"][0]["name"], "uboot.img");
}

// A key file that cannot be read does not turn the checks off.
TEST_F(SignedFirmware, AnUnreadableKeyFileStillRefusesEverything) {
    board.root.write_file("oem/usr/share/keys/broken.pub", "untrusted comment: cut\nRWQ\n");
    board.start();
    upload_signed(2, "a");
    json info = firmware_info();
    EXPECT_EQ(info["keyed"], true);
    EXPECT_EQ(info["unreadable_keys"], json::array({"broken.pub"}));
    EXPECT_EQ(board.get("/system/upgrade").body, "-1");
    EXPECT_TRUE(logged("uboot.img: signature by an unknown key"));
    expect_nothing_written();
    EXPECT_TRUE(board.root.exists(image(2)));
}

// Without a key the upgrade is as it always was: unsigned images written,
// a signature file neither needed nor looked at.
TEST_F(SignedFirmware, WithoutAKeyUnsignedImagesAreWrittenAsBefore) {
    board.start();
    upload("env.img", image_content(0));
    upload_signed(2, "a");
    upload("recovery.img", image_content(3));
    upload("recovery.img.minisig", "garbage");
    json info = firmware_info();
    EXPECT_EQ(info["keyed"], false);
    ASSERT_EQ(info["images"].size(), 3u);
    for (const json &i : info["images"]) {
        EXPECT_EQ(i["signature"], "unchecked");
        EXPECT_EQ(i["text"], "unsigned images are accepted (no key installed)");
    }
    EXPECT_EQ(board.get("/system/upgrade").body, "0");
    for (int i : {0, 2, 3}) {
        EXPECT_EQ(board.root.read_file(flash(i)), image_content(i));
        EXPECT_FALSE(board.root.exists(image(i)));
    }
    EXPECT_EQ(board.visiond().err().find("signed by key"), std::string::npos);
    EXPECT_EQ(board.visiond().err().find("signature"), std::string::npos);
}

// An upload into the firmware folder while an upgrade runs waits for it: the
// bytes written to flash are the bytes that were checked, never an image
// replaced between its check and its write.
TEST_F(SignedFirmware, AnUploadDuringTheUpgradeCannotSwapTheCheckedImage) {
    install_key("a");
    const std::string waiting = board.root.path("dd-waiting");
    const std::string go = board.root.path("dd-go");
    board.install_tool("dd", "#!/bin/sh\ncase \"$*\" in *uboot.img*) touch '" + waiting + "';"
                             " n=0; while [ ! -e '" + go + "' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done;; esac\n"
                             "exec /bin/dd \"$@\"\n");
    board.start();
    upload_signed(2, "a");
    HttpResponse upgrade;
    std::thread upgrader([&] { upgrade = board.get("/system/upgrade"); });
    ASSERT_TRUE(wait_until([&] { return board.root.exists("dd-waiting"); }, scaled(std::chrono::seconds(20))));
    const std::string swapped = "NOT THE SIGNED IMAGE" + std::string(4000, 'z');
    HttpResponse late;
    std::thread uploader([&] { late = board.post("/upload/firmware?name=uboot.img&offset=0", swapped); });
    // Long enough for the upload to land if nothing held it back.
    std::this_thread::sleep_for(scaled(std::chrono::milliseconds(700)));
    board.root.write_file("dd-go", "");
    upgrader.join();
    uploader.join();
    EXPECT_EQ(upgrade.body, "0");
    EXPECT_TRUE(board.root.read_file(flash(2)) == image_content(2)) << "flash holds the image sent during the upgrade";
    EXPECT_EQ(late.body, "0");  // taken once the upgrade was over, as a new image
    EXPECT_TRUE(board.root.read_file(image(2)) == swapped);
    EXPECT_EQ(images_by_name()["uboot.img"]["signature"], "missing");
}

// A power cut while a verified upgrade writes the last image: the images
// written before it are gone, the one being written stays with its
// signature, and the next upgrade after power-up checks and writes it.
TEST_F(SignedFirmware, PowerCutDuringAVerifiedWriteLeavesTheImageForTheNextUpgrade) {
    install_key("a");
    const std::string marker = board.root.path("dd-started");
    board.install_tool("dd", "#!/bin/sh\ncase \"$*\" in *recovery.img*) /bin/dd \"$@\" bs=1000 count=1 2>/dev/null;"
                             " touch '" + marker + "'; exec sleep 600;; esac\nexec /bin/dd \"$@\"\n");
    board.start();
    upload_signed(0, "a");
    upload_signed(3, "a");
    HttpRequest r = board.request("/system/upgrade");
    r.timeout_ms = 1500;
    http_request(r);  // the write hangs: no answer
    ASSERT_TRUE(wait_until([&] { return board.root.exists("dd-started"); }, scaled(std::chrono::seconds(20))));
    board.visiond().kill_now();  // the power cut: visiond and its shell and dd with it

    EXPECT_EQ(board.root.read_file(flash(0)), image_content(0));
    EXPECT_FALSE(board.root.exists(image(0)));
    EXPECT_EQ(board.root.read_file(flash(3)), image_content(3).substr(0, 1000));  // half written
    EXPECT_EQ(board.root.read_file(image(3)), image_content(3));
    EXPECT_TRUE(board.root.exists(image(3) + ".minisig"));

    board.root.remove("bin/dd");
    board.start();
    EXPECT_EQ(images_by_name()["recovery.img"]["signature"], "good");
    EXPECT_EQ(board.get("/system/upgrade").body, "0");
    EXPECT_EQ(board.root.read_file(flash(3)), image_content(3));
    EXPECT_FALSE(board.root.exists(image(3)));
}

}  // namespace
